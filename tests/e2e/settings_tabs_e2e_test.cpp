// The settings window's Personalization and History tabs with the real tray application on a
// private desktop, read and pressed through the accessibility bus as a screen reader meets them,
// with the real clipboard (xclip) and real dictations from the virtual microphone. Screenshots
// of both tabs are kept in the build folder for a person to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "accessibility.h"
#include "e2e_session.h"
#include "support/test_support.h"
#include "util/json.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* SETTINGS = "Quillora Settings";
constexpr const char* HOTKEY = "ctrl+shift+s";
constexpr const char* SETTINGS_HOTKEY = "ctrl+shift+comma";

const std::string BLOCK =
    "Quillora \u2014 personalization\n\"First name\" - Ada\n\"Last name\" - Lovelace\n"
    "\"Languages\" - English, French\n\"Occupation\" - Analyst\n"
    "\"Context\" - Babbage's engine\npunched cards";

RunResult python(const char* script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv);
}
RunResult tabs(const std::vector<std::string>& args) {
    return python(QUILLORA_TABS_SCRIPT, args);
}

struct TextPart {
    std::string role, name, text;
};

// Every showing part of the settings window that holds text, in reading order.
std::vector<TextPart> texts() {
    std::vector<TextPart> parts;
    RunResult r = tabs({"texts", SETTINGS});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        Json j = Json::parse(line);
        parts.push_back({j["role"], j["name"], j["text"].is_string() ? j["text"] : ""});
    }
    return parts;
}

std::string dump(const std::vector<TextPart>& parts) {
    std::string all;
    for (const TextPart& p : parts) all += p.role + " '" + p.name + "' = '" + p.text + "'\n";
    return all;
}

// The text of the input named name; nothing when there is none.
std::optional<std::string> text_of(const std::vector<TextPart>& parts, const std::string& name) {
    for (const TextPart& p : parts)
        if (p.role == "text" && p.name == name) return p.text;
    return std::nullopt;
}

// Index in reading order of the first label whose name starts with prefix, or -1.
int position_of(const std::vector<TextPart>& parts, const std::string& prefix) {
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].name.rfind(prefix, 0) == 0) return int(i);
    return -1;
}

// Puts text on the real clipboard (xclip keeps it until another owner takes it).
void set_clipboard(const std::string& text) {
    RunResult r = run_capture(
        {"sh", "-c", "printf %s \"$0\" | xclip -selection clipboard >/dev/null 2>&1", text});
    if (r.exit_code != 0) throw std::runtime_error("xclip failed: " + r.err);
}

Json read_json(const fs::path& path) {
    return Json::parse(test::read_file(path));
}

struct SettingsTabsTest : ::testing::Test {
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<AccessibilityBus> bus;
    fs::path shots;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        desktop = std::make_unique<Desktop>();
        bus = std::make_unique<AccessibilityBus>();
        desktop->place_model(test::fixture_model_dir());
        // Past onboarding, so no first-run window stands in front.
        test::write_file(desktop->data_dir() / "config.json", R"({"onboarded": true})");
        shots = artifact_dir() / "settings-tabs";
    }

    void TearDown() override {
        if (!HasFailure() || !desktop) return;
        keep_logs_of_failed_test(desktop->root());
    }

    void start(App& app) {
        ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
        ASSERT_TRUE(app.wait_log("[transcribe] worker ready", 120s)) << app.log();
    }

    // Opens (or brings forward) the settings window on the tab.
    void open_settings_on(const std::string& tab) {
        press(SETTINGS_HOTKEY);
        ASSERT_EQ(atspi({"tree", SETTINGS, "30"}).exit_code, 0)
            << "the settings window never showed";
        ASSERT_EQ(tabs({"tab", SETTINGS, tab}).exit_code, 0) << "no tab " << tab;
        std::this_thread::sleep_for(500ms);  // the tab's page becomes the showing one
    }

    // Replaces the private executable (as an upgrade would) by a script that runs each new worker
    // through pipeline, a shell command in which "$REAL" is the real executable, and ends the warm
    // workers so that the next dictation starts one through it. Returns the real executable.
    fs::path route_new_workers_through(App& app, const std::string& pipeline) {
        const fs::path exe = App::executable(*desktop);
        const fs::path real = exe.parent_path() / "quillora.real";
        std::vector<pid_t> workers = processes_running(exe);
        std::erase(workers, app.pid());
        fs::copy_file(exe, real);
        const fs::path script = exe.parent_path() / "wrapper.sh";
        test::write_file(script, "#!/bin/sh\nREAL='" + real.string() +
                                     "'\n"
                                     "if [ \"$1\" = --transcription-worker ]; then\n  " +
                                     pipeline +
                                     "\n  exit\n"
                                     "fi\n"
                                     "exec \"$REAL\" \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        fs::rename(script, exe);
        for (pid_t pid : workers) ::kill(pid, SIGKILL);
        EXPECT_FALSE(workers.empty());
        return real;
    }

    // One dictation of the words into the target window, waiting until history has n entries.
    // kept, when given, receives the file that keeps its captured samples.
    void dictate(App& app, TargetWindow& target, const std::string& words, size_t n,
                 fs::path* kept = nullptr) {
        const fs::path speech = make_speech(desktop->root(), words);
        target.activate();
        // The app drops its own focus window a moment after the window manager has moved the
        // focus; until then the hotkey counts as typed into the app's own window.
        std::this_thread::sleep_for(1s);
        press(HOTKEY);
        static int count = 0;
        auto capture =
            wait_capture(*desktop, desktop->root() / ("capture-" + std::to_string(++count)));
        ASSERT_TRUE(capture) << "no samples reached the pending folder\n" << app.log();
        if (kept) *kept = *capture;
        desktop->play(speech);
        ASSERT_TRUE(wait_growth(*capture, 8000 * sizeof(float)));
        press(HOTKEY);
        ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == n; }, 120s))
            << app.log();
    }
};

TEST_F(SettingsTabsTest,
       ABlockPastedIntoFirstNameFillsEverySettingCopyGivesItBackAndThePromptFollows) {
    TargetWindow target(desktop->root(), "prompt-target");
    App app(*desktop);
    start(app);
    open_settings_on("Personalization");

    desktop->screenshot(shots / "personalization-empty.png");
    ASSERT_EQ(tabs({"focus", SETTINGS, "First name"}).exit_code, 0) << dump(texts());
    set_clipboard(BLOCK);
    press("ctrl+v");

    const fs::path config = desktop->data_dir() / "config.json";
    const Json expected = {{"first_name", "Ada"},
                           {"last_name", "Lovelace"},
                           {"languages", "English, French"},
                           {"occupation", "Analyst"},
                           {"context", "Babbage's engine\npunched cards"}};
    ASSERT_TRUE(test::wait_until(
        [&] {
            if (!fs::exists(config)) return false;
            const Json saved = read_json(config).value("personalization", Json::object());
            return std::all_of(
                expected.items().begin(), expected.items().end(),
                [&](const auto& kv) { return saved.value(kv.key(), Json()) == kv.value(); });
        },
        30s))
        << (fs::exists(config) ? test::read_file(config) : "no config.json") << app.log();

    std::vector<TextPart> parts = texts();
    EXPECT_EQ(text_of(parts, "First name"), "Ada") << dump(parts);
    EXPECT_EQ(text_of(parts, "Last name"), "Lovelace");
    EXPECT_EQ(text_of(parts, "Languages you commonly speak"), "English, French");
    EXPECT_EQ(text_of(parts, "Occupation"), "Analyst");
    EXPECT_EQ(text_of(parts,
                      "Particular names, objects, software, etc. that you use and describe in "
                      "context"),
              "Babbage's engine\npunched cards");
    desktop->screenshot(shots / "personalization.png");

    set_clipboard("something else");
    ASSERT_EQ(tabs({"press", SETTINGS, "Copy"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] { return desktop->clipboard() == BLOCK; }, 10s))
        << desktop->clipboard();

    // The next dictation's worker command, recorded on its way in.
    const fs::path commands = desktop->root() / "worker-commands.log";
    const fs::path real =
        route_new_workers_through(app, "tee -a '" + commands.string() + "' | \"$REAL\" \"$@\"");

    dictate(app, target, "a dictation with a personal prompt", 1);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(commands); }, 10s)) << app.log();
    // The dictation's last command: its finish when it went to the worker while recorded, else
    // the one-shot transcription of the whole recording.
    Json transcribe;
    std::istringstream lines(test::read_file(commands));
    for (std::string line; std::getline(lines, line);) {
        Json j = Json::parse(line, nullptr, false);
        const std::string cmd = j.is_object() ? j.value("cmd", "") : "";
        if (cmd == "transcribe" || cmd == "stream_finish") transcribe = j;
    }
    ASSERT_TRUE(transcribe.is_object()) << test::read_file(commands);
    EXPECT_EQ(transcribe["initial_prompt"],
              "Speaker: Ada Lovelace. Occupation: Analyst. Languages: English, French. "
              "Babbage's engine\npunched cards");
    kill_processes_running(real);
}

// "Languages I dictate in" ticked as a person does it (a click into the list, the language's name
// typed, Space), read back through the accessibility bus and saved to config.json; the next
// dictation is transcribed in the ticked language, not the one detection picks for it.
TEST_F(SettingsTabsTest, ATickedDictationLanguageIsSavedAndTheNextDictationIsInIt) {
    TargetWindow target(desktop->root(), "language-target");
    App app(*desktop);
    start(app);
    open_settings_on("Personalization");
    const char* LIST = "Languages I dictate in";
    RunResult centre = tabs({"centre", SETTINGS, "list", LIST});
    ASSERT_EQ(centre.exit_code, 0) << dump(texts());
    int x = 0, y = 0;
    std::istringstream(centre.out) >> x >> y;
    run_capture({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(500ms);
    run_capture({"xdotool", "type", "--delay", "40", "German"});
    press("space");

    const fs::path config = desktop->data_dir() / "config.json";
    ASSERT_TRUE(test::wait_until(
        [&] {
            return fs::exists(config) &&
                   read_json(config)["whisper"]["languages"] == Json::parse(R"(["de"])");
        },
        30s))
        << (fs::exists(config) ? test::read_file(config) : "no config.json") << app.log();
    // The tick as a screen reader reads it (the list's own rows: the Transcription tab's language
    // popup has a German row too), and the line under the title saying what it means.
    const std::vector<Part> parts = window_parts(SETTINGS);
    const auto list = std::find_if(parts.begin(), parts.end(), [&](const Part& p) {
        return p.role == "list" && p.name == LIST;
    });
    ASSERT_NE(list, parts.end()) << texts_of(parts);
    const std::vector<Part> rows(list + 1, parts.end());
    for (const char* name : {"German", "English", "Persian", "Tibetan"}) {
        const Part* row = find(rows, "list item", name);
        ASSERT_TRUE(row) << name << "\n" << texts_of(parts);
        EXPECT_EQ(row->checked, std::string(name) == "German") << name;
    }
    EXPECT_GE(position_of(texts(), "Always German: the language is not detected."), 0)
        << dump(texts());
    desktop->screenshot(shots / "personalization-languages.png");

    fs::path capture;
    dictate(app, target, "a dictation in the language of my choice", 1, &capture);
    ASSERT_FALSE(HasFatalFailure());
    const std::string text = read_history(*desktop).at(0).text;
    EXPECT_TRUE(app.log().find("[worker] language: de (allowed: de)") != std::string::npos)
        << app.log();
    // The same audio: German when German is given, something else when detection chooses.
    EXPECT_EQ(worker_transcript(*desktop, capture, text, 1, "de"), text);
    EXPECT_NE(worker_transcript(*desktop, capture, text, 1), text);
}

// A leftover recording that gave no text at the start's recovery is a row like any other:
// "(no text)", its audio a WAV that sox can play, and Delete takes entry and WAV away.
TEST_F(SettingsTabsTest, ARecoveredRecordingWithoutTextIsARowThatDeletes) {
    const std::vector<float> silence(2 * 16000, 0.0f);
    leave_pending_recording(*desktop, "c0ffee000003", silence);
    App app(*desktop);
    start(app);
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 120s))
        << app.log();
    const HistoryItem item = read_history(*desktop).at(0);
    ASSERT_EQ(item.text, "(no text)");
    const RunResult info = run_capture({"soxi", "-D", item.audio_path});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NEAR(std::stod(info.out.empty() ? "0" : info.out), 2.0, 0.01);

    open_settings_on("History");
    EXPECT_TRUE(test::wait_until([&] { return position_of(texts(), "(no text)") >= 0; }, 10s))
        << dump(texts());
    desktop->screenshot(shots / "history-no-text.png");
    ASSERT_EQ(tabs({"press", SETTINGS, "Delete", "0"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] { return read_history(*desktop).empty(); }, 10s));
    EXPECT_FALSE(fs::exists(item.audio_path));
    EXPECT_TRUE(test::wait_until([&] { return position_of(texts(), "(no text)") < 0; }, 10s))
        << dump(texts());
}

TEST_F(SettingsTabsTest, HistoryRowsNewestFirstCopyDeleteAndALiveDictation) {
    TargetWindow target(desktop->root(), "history-target");
    App app(*desktop);
    start(app);
    dictate(app, target, "the first dictation for the history", 1);
    dictate(app, target, "the second dictation for the history", 2);
    const std::vector<HistoryItem> items = read_history(*desktop);
    const Json history = read_json(desktop->data_dir() / "history.json");
    const std::string newest = history[0]["timestamp"], older = history[1]["timestamp"];
    ASSERT_NE(newest, older);

    open_settings_on("History");
    std::vector<TextPart> parts = texts();
    const int first = position_of(parts, newest), second = position_of(parts, older);
    ASSERT_GE(first, 0) << dump(parts);
    ASSERT_GE(second, 0) << dump(parts);
    EXPECT_LT(first, second) << "not newest first\n" << dump(parts);
    desktop->screenshot(shots / "history.png");

    // Copy of the older row.
    set_clipboard("something else");
    ASSERT_EQ(tabs({"press", SETTINGS, "Copy", "1"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] { return desktop->clipboard() == items[1].text; }, 10s))
        << desktop->clipboard() << " vs " << items[1].text;

    // Delete of the older row: the row, its entry and its WAV go.
    ASSERT_FALSE(items[1].audio_path.empty());
    ASSERT_TRUE(fs::exists(items[1].audio_path));
    ASSERT_EQ(tabs({"press", SETTINGS, "Delete", "1"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 10s));
    EXPECT_FALSE(fs::exists(items[1].audio_path));
    EXPECT_TRUE(fs::exists(items[0].audio_path));
    EXPECT_TRUE(test::wait_until([&] { return position_of(texts(), older) < 0; }, 10s))
        << dump(texts());
    EXPECT_GE(position_of(texts(), newest), 0);

    // A dictation made while the tab is open shows at the top without reopening it.
    dictate(app, target, "a third dictation while the tab is open", 2);
    const std::string latest = read_json(desktop->data_dir() / "history.json")[0]["timestamp"];
    ASSERT_TRUE(test::wait_until(
        [&] {
            parts = texts();
            const int top = position_of(parts, latest);
            return top >= 0 && top < position_of(parts, newest);
        },
        10s))
        << dump(parts);
    press(SETTINGS_HOTKEY);  // forward again for the picture
    std::this_thread::sleep_for(1s);
    desktop->screenshot(shots / "history-live.png");

    // A double-click on the newest row opens its full text in a transcript window.
    RunResult centre = tabs({"centre", SETTINGS, "*", "Open the full text", "0"});
    ASSERT_EQ(centre.exit_code, 0) << dump(texts());
    std::istringstream xy(centre.out);
    std::string x, y;
    xy >> x >> y;
    run_capture({"xdotool", "mousemove", x, y, "click", "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(test::wait_until(
        [&] {
            // The window list is JSON with non-ASCII characters escaped.
            RunResult r = atspi({"windows"});
            return r.out.find("Transcript \\u2014 " + latest) != std::string::npos;
        },
        10s))
        << atspi({"windows"}).out;
    std::this_thread::sleep_for(500ms);
    desktop->screenshot(shots / "transcript-window.png");
}

// Corrections set as a person does it: one typed into the Personalization tab's fields and added
// with Return, the others and the layout words switch arriving in a pasted block. The next
// dictation's worker is the real one, its transcript replaced on the way out by a known sentence
// (what the fixture model hears is not words), so what is pasted and kept can be checked exactly.
TEST_F(SettingsTabsTest, ADictationIsPastedWithTheUsersCorrectionsAndHistoryKeepsWhatWasHeard) {
    TargetWindow target(desktop->root(), "corrections-target");
    App app(*desktop);
    start(app);
    open_settings_on("Personalization");

    ASSERT_EQ(tabs({"focus", SETTINGS, "First name"}).exit_code, 0) << dump(texts());
    set_clipboard("\"Correction\" - e mail \u2192 e-mail\n\"Spoken layout words\" - on");
    press("ctrl+v");
    const fs::path config = desktop->data_dir() / "config.json";
    ASSERT_TRUE(test::wait_until(
        [&] {
            if (!fs::exists(config)) return false;
            const Json saved = read_json(config).value("personalization", Json::object());
            return saved.value("spoken_layout_words", false) == true &&
                   saved["corrections"].size() == 1;
        },
        30s))
        << (fs::exists(config) ? test::read_file(config) : "no config.json") << app.log();

    ASSERT_EQ(tabs({"focus", SETTINGS, "Heard"}).exit_code, 0);
    run_capture({"xdotool", "type", "--delay", "40", "quill ora"});
    ASSERT_EQ(tabs({"focus", SETTINGS, "Write instead"}).exit_code, 0);
    run_capture({"xdotool", "type", "--delay", "40", "Quillora"});
    press("Return");
    ASSERT_TRUE(test::wait_until(
        [&] { return read_json(config)["personalization"]["corrections"].size() == 2; }, 30s))
        << test::read_file(config);
    EXPECT_EQ(read_json(config)["personalization"]["corrections"],
              Json::parse(R"([{"heard": "e mail", "written": "e-mail"},
                              {"heard": "quill ora", "written": "Quillora"}])"));
    EXPECT_TRUE(text_of(texts(), "Write instead")) << dump(texts());
    // The editor lies below the fold: the wheel brings it into view for the screenshot.
    RunResult at = tabs({"centre", SETTINGS, "text", "Occupation"});
    ASSERT_EQ(at.exit_code, 0) << dump(texts());
    int x = 0, y = 0;
    std::istringstream(at.out) >> x >> y;
    run_capture({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
                 "15", "5"});
    std::this_thread::sleep_for(500ms);
    desktop->screenshot(shots / "personalization-corrections.png");

    const std::string heard = "quill ora writes. New paragraph. E mail me";
    route_new_workers_through(
        app,
        "\"$REAL\" \"$@\" | sed -u '/\"resp\": \"transcribe\", \"ok\": true/s/\"text\": "
        "\".*\"}$/\"text\": \"" +
            heard + "\"}/'");
    dictate(app, target, "a dictation to be corrected", 1);

    const Json entry = read_json(desktop->data_dir() / "history.json").at(0);
    EXPECT_EQ(entry["text"], "Quillora writes.\n\nE-mail me") << app.log();
    EXPECT_EQ(entry["metadata"]["heard"], heard);
    EXPECT_TRUE(test::wait_until([&] { return !target.text().empty(); }, 30s));
    EXPECT_EQ(desktop->clipboard(), "Quillora writes.\n\nE-mail me");
    EXPECT_EQ(target.text().rfind("Quillora writes.", 0), 0u) << target.text();
    kill_processes_running(App::executable(*desktop).parent_path() / "quillora.real");
}

}  // namespace
