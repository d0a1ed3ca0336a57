// The model selector's switch: the green dot and whisper.model change only after the model is
// on disk and loaded; a failed download or load leaves both as they were and says why.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <map>
#include <optional>

#include "settings/model_selector.h"
#include "storage/config.h"
#include "support/test_support.h"
#include "util/main_queue.h"

using namespace quillora;
using namespace quillora::settings;

namespace {

// Creates the QApplication once through a function-static pointer that is never deleted. argc and
// argv are static because QApplication keeps references to them for its whole life.
// QT_QPA_PLATFORM is set before construction because Qt picks the platform plugin then, and a
// value already in the environment is left alone.
QApplication& gui_app() {
    static int argc = 1;
    static char name[] = "settings_tests";
    static char* argv[] = {name, nullptr};
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Every model gets the same 100 MB size, so only the name, the label and whether it is on disk
// differ between entries.
ModelInfo model(const std::string& name, const std::string& label, bool downloaded) {
    ModelInfo m;
    m.name = name;
    m.label = label;
    m.size_mb = 100;
    m.downloaded = downloaded;
    return m;
}

// A catalogue of three models (base configured and on disk), with the download and the swap
// held until the test answers them.
struct Rig {
    test::TempDir dir;
    // The configuration file lives in the temporary folder, so each Rig starts from its own empty
    // configuration.
    Config config{dir.path() / "config.json", 60};
    // Indices matter to the tests: 0 is tiny, 1 is base (the configured one) and 2 is small. So
    // _step(-1) from base reaches tiny and _step(+1) reaches small.
    std::vector<ModelInfo> catalogue = {model("tiny", "Cricket", false),
                                        model("base", "Sparrow", true),
                                        model("small", "Fox", false)};
    // Holds the completion callback of the latest download or download-again request. The test
    // calls it later to finish the download with success or an error text.
    DownloadCallback download_done;
    // The swap's progress reporter, kept so stage() can feed it "loading", "ready" or "error: …"
    // as the service would.
    std::function<void(const std::string&)> report;
    // Ordered log of download, download-again and swap requests, so a test can assert both which
    // steps ran and in what order.
    std::vector<std::string> events;
    std::map<std::string, std::string> damage;  // what the service says of a model's files
    // When false, get_swap returns an empty Swap, which stands for there being no dictation
    // service to load a model into.
    bool has_service = true;
    std::unique_ptr<ModelSelector> selector;

    // gui_app() runs first because the selector builds widgets. whisper.model is set to base
    // before the selector exists, so the selector starts on base.
    Rig() {
        gui_app();
        config.set({"whisper", "model"}, "base");
        ModelSelectorDeps deps;
        // Returns the vector as it is at call time, so a test that edits catalogue changes what
        // later calls report.
        deps.list_models = [this] { return catalogue; };
        // Records the request and keeps the callback without calling it, so the download stays
        // pending until the test answers.
        deps.download = [this](const std::string& name, DownloadCallback done,
                               DownloadProgressCallback) {
            events.push_back("download " + name);
            download_done = std::move(done);
        };
        // Asked for the swap function each time. It only logs the request and keeps the reporter,
        // so loading never finishes by itself.
        deps.get_swap = [this]() -> ModelSelectorDeps::Swap {
            if (!has_service) return {};
            return [this](const std::string& name, std::function<void(const std::string&)> r) {
                events.push_back("swap " + name);
                report = std::move(r);
            };
        };
        deps.chip_brand = [] { return std::string("Test CPU"); };
        // nullopt means the service reports nothing wrong with that model's files. Otherwise it
        // returns the stored reason text.
        deps.damage = [this](const std::string& name) -> std::optional<std::string> {
            const auto found = damage.find(name);
            if (found == damage.end()) return std::nullopt;
            return found->second;
        };
        // Logged with its own prefix so a test can tell a fresh copy of a damaged model from a
        // first download.
        deps.download_again = [this](const std::string& name, DownloadCallback done,
                                     DownloadProgressCallback) {
            events.push_back("download again " + name);
            download_done = std::move(done);
        };
        selector = std::make_unique<ModelSelector>(config, deps);
    }
    // Reads a second Config from the same file, so it sees only what has reached disk and not the
    // in-memory value of rig.config.
    std::string saved_model() {
        Config on_disk(config.path());
        return on_disk.get({"whisper", "model"}, "").get<std::string>();
    }
    // The slider's index of the model that is actually loaded; 1 is base at the start.
    int loaded() { return selector->slider()->loaded(); }
    std::string info() { return selector->info_line()->text().toStdString(); }
    std::string status() { return selector->status_line()->text().toStdString(); }
    // report runs the selector's handler for that stage. drain_main_queue then runs whatever that
    // handler posted, so the checks that follow see the finished result.
    void stage(const std::string& s) {
        report(s);
        drain_main_queue();
    }
};

// Moving from base to tiny, which is not on disk, makes Switch request only a download. The swap
// is requested after the download succeeds. The loaded index and the saved model change only on
// "ready".
TEST(ModelSelector, AMissingModelIsDownloadedThenLoadedAndOnlyThenActiveAndSaved) {
    Rig rig;
    rig.selector->_step(-1);
    rig.selector->_do_switch();
    EXPECT_EQ(rig.events, (std::vector<std::string>{"download tiny"}));
    EXPECT_TRUE(rig.selector->spinning());
    EXPECT_FALSE(rig.selector->switch_button()->isEnabled());

    // tiny is marked on disk before the download reports success, so any later list_models call
    // agrees with the outcome.
    rig.catalogue[0].downloaded = true;
    // true with nullopt is a successful download with no error text.
    rig.download_done(true, std::nullopt);
    drain_main_queue();
    EXPECT_EQ(rig.events, (std::vector<std::string>{"download tiny", "swap tiny"}));
    EXPECT_EQ(rig.loaded(), 1);
    rig.stage("loading");
    EXPECT_EQ(rig.status(), "Loading Cricket in the background…");
    EXPECT_EQ(rig.loaded(), 1);
    // While loading, the in-memory configuration still names base; compare the on-disk check after
    // "ready".
    EXPECT_EQ(rig.config.get({"whisper", "model"}, ""), "base");

    rig.stage("ready");
    EXPECT_EQ(rig.status(), "Cricket is ready — no restart needed.");
    EXPECT_EQ(rig.loaded(), 0);
    EXPECT_EQ(rig.saved_model(), "tiny");  // saved at once
    EXPECT_TRUE(rig.selector->switch_button()->isEnabled());
    EXPECT_FALSE(rig.selector->spinning());
}

// Two scenarios, each in its own scope with a fresh Rig: a failed download of small, then a failed
// load of base.
TEST(ModelSelector, AFailedDownloadOrLoadChangesNothingAndSaysWhy) {
    {
        Rig rig;
        rig.selector->_step(+1);
        rig.selector->_do_switch();
        // The raw error text goes to the status line, while the info line gives the general
        // advice.
        rig.download_done(false, "HTTP 404 for Systran/faster-whisper-small");
        drain_main_queue();
        EXPECT_EQ(rig.info(), "Download failed — check your connection and try again.");
        EXPECT_NE(rig.status().find("HTTP 404"), std::string::npos) << rig.status();
        EXPECT_EQ(rig.events, (std::vector<std::string>{"download small"}));
        EXPECT_EQ(rig.loaded(), 1);
        EXPECT_EQ(rig.config.get({"whisper", "model"}, ""), "base");
        EXPECT_TRUE(rig.selector->switch_button()->isEnabled());
        EXPECT_FALSE(rig.selector->spinning());
        // _step(0) does not move the cursor but redraws its info line, replacing the failure
        // message.
        rig.selector->_step(0);  // a move of the cursor brings the info line back
        EXPECT_NE(rig.info().find("Fox"), std::string::npos);
    }
    {
        Rig rig;
        rig.selector->_do_switch();  // base, on disk: no download
        // With no damage entry for base, the error string is shown whole, "error:" prefix
        // included, after "Failed to load Sparrow: ".
        rig.stage("error: model.bin is damaged");
        EXPECT_EQ(rig.status(), "Failed to load Sparrow: error: model.bin is damaged");
        EXPECT_EQ(rig.info(), "Model failed to load — try again.");
        EXPECT_EQ(rig.events, (std::vector<std::string>{"swap base"}));
        EXPECT_EQ(rig.loaded(), 1);
    }
}

// A model whose files the worker refused as damaged: said so with the reason, its button fetches
// a fresh copy and loads it; a copy still damaged afterwards is named as such.
TEST(ModelSelector, ADamagedModelIsShownAsSuchAndDownloadedAgainByItsButton) {
    Rig rig;
    rig.selector->_do_switch();
    // The damage entry is set before the error arrives, so the selector finds base reported as
    // damaged when it handles the failure.
    rig.damage["base"] = "model file base/model.bin is truncated (reading a name at byte 9)";
    rig.stage("error: model file base/model.bin is truncated (reading a name at byte 9)");
    EXPECT_EQ(rig.info(),
              "Sparrow is damaged and cannot be loaded — Download again replaces it with a fresh "
              "copy.");
    EXPECT_EQ(rig.status(),
              "Failed to load Sparrow: model file base/model.bin is truncated (reading a name at "
              "byte 9)");
    // For a damaged model the switch button offers a fresh download instead of a plain switch.
    EXPECT_EQ(rig.selector->switch_button()->text().toStdString(), "Download again");
    // Moving to small shows its own line and clears the status. Moving back to base shows the
    // stored damage reason again.
    rig.selector->_step(+1);  // another model: its own line and an ordinary button
    EXPECT_EQ(rig.selector->switch_button()->text().toStdString(), "Switch");
    EXPECT_EQ(rig.status(), "");
    rig.selector->_step(-1);
    EXPECT_EQ(rig.status(),
              "Why Sparrow is damaged: model file base/model.bin is truncated (reading a name at "
              "byte 9)");

    // With the button reading "Download again", Switch calls download_again and then swaps once
    // the download succeeds, as the logged events show.
    rig.selector->_do_switch();
    rig.download_done(true, std::nullopt);
    drain_main_queue();
    EXPECT_EQ(rig.events,
              (std::vector<std::string>{"swap base", "download again base", "swap base"}));
    // The same damage reported after a fresh copy is named as "still damaged" rather than plain
    // damaged.
    rig.stage("error: model file base/model.bin is truncated (reading a name at byte 9)");
    EXPECT_EQ(rig.info(),
              "Sparrow is still damaged after downloading it again: the copy on the server may be "
              "faulty.");
    EXPECT_EQ(rig.loaded(), 1);

    // Mended: the same button loads the fresh copy.
    rig.selector->_do_switch();
    // Third round: the fresh copy arrives, and the damage entry is cleared before "ready", so the
    // button returns to "Switch".
    rig.download_done(true, std::nullopt);
    drain_main_queue();
    rig.damage.clear();
    rig.stage("ready");
    EXPECT_EQ(rig.status(), "Sparrow is ready — no restart needed.");
    EXPECT_EQ(rig.selector->switch_button()->text().toStdString(), "Switch");
}

// Without a service no swap can run. small is marked on disk and passed to refreshModels, so
// Switch needs no download: the choice is marked loaded (index 2) and saved at once.
TEST(ModelSelector, WithoutADictationServiceTheChoiceIsSavedForTheNextStart) {
    Rig rig;
    rig.has_service = false;
    rig.catalogue[2].downloaded = true;
    rig.selector->slider()->refreshModels(rig.catalogue);
    rig.selector->_step(+1);
    rig.selector->_do_switch();
    drain_main_queue();
    EXPECT_EQ(rig.status(), "Fox selected. Restart the app to start using it.");
    EXPECT_EQ(rig.loaded(), 2);
    EXPECT_EQ(rig.saved_model(), "small");
}

// _starting_index maps "small.en" to small's index 2 and "large-v3" to 5. An unknown or empty name
// gives 1.
TEST(ModelSelector, StartingIndexAndHitTolerance) {
    std::vector<ModelInfo> models;
    for (const char* n : {"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3"})
        models.push_back(model(n, n, false));
    for (auto [configured, index] : std::vector<std::pair<std::string, int>>{
             {"small.en", 2}, {"large-v3", 5}, {"whatever", 1}, {"", 1}})
        EXPECT_EQ(_starting_index(models, configured), index) << configured;
    gui_app();
    // Six marks across a 572-pixel width at 30, 132.4 … 542, that is 30 + 102.4 × i. A click
    // counts within 22 pixels: 52 hits mark 0 and 53 misses.
    _ModelSliderView slider(models, {});
    slider.resize(572, 64);
    EXPECT_EQ(slider.hit_test(30 + 22), 0);
    // 132.4 − 21.9 = 110.5, just inside the 22-pixel reach of mark 1.
    EXPECT_EQ(slider.hit_test(132.4 - 21.9), 1);
    EXPECT_EQ(slider.hit_test(30 + 23), -1);
    // 564 is 22 pixels right of the last mark at 542, so it still hits index 5.
    EXPECT_EQ(slider.hit_test(542 + 22), 5);
}

}  // namespace
