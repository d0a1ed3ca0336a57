// The clipboard given back after a dictation, with the real app on a private desktop: another
// program's image and text (and its PRIMARY text) are back once the target has read the
// transcript, in an xterm and in a slow application that reads the clipboard seconds after the
// paste key, and a copy made before the give-back is never replaced.
#include <gtest/gtest.h>

#include "e2e_session.h"
#include "platform/x11_harness.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* HOTKEY = "ctrl+shift+s";

size_t count_of(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

std::string selection(const char* which, const char* type = "UTF8_STRING") {
    return run_capture({"xclip", "-o", "-selection", which, "-t", type}).out;
}

struct ClipboardE2eTest : ::testing::Test {
    std::unique_ptr<Desktop> desktop;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        desktop = std::make_unique<Desktop>();
        desktop->place_model(test::fixture_model_dir());
        test::write_file(desktop->data_dir() / "config.json",
                         R"({"onboarded": true, "general": {"restore_clipboard": true}})");
    }

    void TearDown() override {
        if (HasFailure() && desktop) keep_logs_of_failed_test(desktop->root());
    }

    // Another program copies text (with png_file: an image beside it, and primary on PRIMARY)
    // and keeps serving it.
    Child copy(const std::string& text, const fs::path& png_file = {},
               const std::string& primary = "") {
        std::vector<std::string> argv = {(test::bin_dir() / "clipboard_owner").string(), text};
        if (!png_file.empty()) argv.insert(argv.end(), {png_file.string(), primary});
        SpawnOptions options;
        options.pipe_stdout = true;
        Child owner(Subprocess::spawn(argv, options));
        std::string pending;
        if (test::read_line(owner.process().stdout_fd(), pending, 30s) != "ready")
            throw std::runtime_error("the clipboard owner did not start");
        return owner;
    }

    // The newest dictation's text, once history holds count of them.
    std::string transcript(size_t count) {
        test::wait_until([&] { return read_history(*desktop).size() >= count; }, 30s);
        const auto items = read_history(*desktop);
        return items.size() == count ? items.front().text : "";
    }

    // One dictation into whatever has the focus; returns once its paste was sent.
    void dictate(App& app, const std::string& words) {
        const size_t pasted = count_of(app.log(), "[paste] pasted with");
        press(HOTKEY);
        auto capture = wait_capture(*desktop, desktop->root() / (words.substr(0, 8) + ".f32"));
        ASSERT_TRUE(capture) << app.log();
        desktop->play(make_speech(desktop->root(), words));
        ASSERT_TRUE(wait_growth(*capture, 8000 * sizeof(float))) << "the capture stopped";
        press(HOTKEY);
        ASSERT_TRUE(test::wait_until(
            [&] { return count_of(app.log(), "[paste] pasted with") > pasted; }, 120s))
            << app.log();
    }
};

TEST_F(ClipboardE2eTest, ImageAndTextComeBackAfterTheTargetReadsAndNeverOverALaterCopy) {
    const fs::path png = desktop->root() / "copied.png";
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("[transcribe] worker ready", 120s)) << app.log();

    {
        SCOPED_TRACE("an xterm, which pastes PRIMARY at once");
        Child owner = copy("copied earlier", png, "selected earlier");
        auto term = test::TargetWindow::xterm(desktop->root(), "term");
        term->activate();
        dictate(app, "this goes into the terminal");
        ASSERT_TRUE(test::wait_until([&] { return !term->text().empty(); }, 30s)) << app.log();
        ASSERT_TRUE(app.wait_log("[paste] gave back the clipboard (", 30s)) << app.log();
        EXPECT_TRUE(app.wait_log("[paste] gave back PRIMARY (text/plain) after the target read"))
            << app.log();
        EXPECT_EQ(term->text(), transcript(1));
        EXPECT_EQ(selection("clipboard"), "copied earlier");
        EXPECT_EQ(selection("clipboard", "image/png"), test::read_file(png));
        EXPECT_EQ(selection("primary"), "selected earlier");
    }
    {
        SCOPED_TRACE("a slow application, which reads the clipboard 2 s after the paste key");
        Child owner = copy("copied again", png, "selected again");
        TargetWindow slow(desktop->root(), "slow", 2000);
        slow.activate();
        const size_t given_back = count_of(app.log(), "[paste] gave back the clipboard");
        dictate(app, "a slow application reads this late");
        // Until it has read the transcript, the transcript stays.
        EXPECT_NE(selection("clipboard"), "copied again");
        ASSERT_TRUE(test::wait_until([&] { return !slow.text().empty(); }, 30s)) << app.log();
        ASSERT_TRUE(test::wait_until(
            [&] { return count_of(app.log(), "[paste] gave back the clipboard") > given_back; },
            30s))
            << app.log();
        EXPECT_EQ(slow.text(), transcript(2));
        EXPECT_EQ(count_of(app.log(), "after the target read the transcript"), 3u) << app.log();
        EXPECT_EQ(selection("clipboard"), "copied again");
        EXPECT_EQ(selection("clipboard", "image/png"), test::read_file(png));
    }
    {
        SCOPED_TRACE("a copy made after the paste, before the give-back");
        // It reads only after the give-back's time-out, so the copy below comes first.
        TargetWindow slow(desktop->root(), "slower", 7000);
        slow.activate();
        dictate(app, "something is copied meanwhile");
        Child owner = copy("copied meanwhile");
        ASSERT_TRUE(app.wait_log(
            "[paste] not giving back the clipboard: something else was put on it", 30s))
            << app.log();
        EXPECT_EQ(selection("clipboard"), "copied meanwhile");
        // What the clipboard held when it read.
        EXPECT_TRUE(test::wait_until([&] { return slow.text() == "copied meanwhile"; }, 30s));
    }
}

}  // namespace
