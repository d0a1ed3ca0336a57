// The Wayland backend against a real compositor (headless sway, no XWayland): the clipboard it
// sets is what other clients read while a terminal has the focus, the chord it sends pastes
// into that terminal, the focused window is named by its app_id, and with the virtual keyboard
// switched off it says so and sends nothing. Under GNOME's compositor (headless mutter), which
// lets no client without the focus set the clipboard, the text goes through XWayland and is what
// the focused native window reads and pastes.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <stdlib.h>

#include "platform/wayland/wayland_platform.h"
#include "support/test_support.h"
#include "support/wayland_session.h"
#include "util/main_queue.h"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file_if(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? read_file(path) : "";
}

// Points this process at the session's compositor, as a client started inside it would be.
struct SessionEnvironment {
    explicit SessionEnvironment(const WaylandSession& session) {
        for (const std::string& entry : session.environment()) {
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "WAYLAND_DISPLAY" && name != "XDG_RUNTIME_DIR" && name != "SWAYSOCK" &&
                name != "DISPLAY" && name != "XAUTHORITY" && name != "XDG_CURRENT_DESKTOP")
                continue;
            set(name, entry.substr(name.size() + 1));
        }
    }
    void set(const std::string& name, const std::string& value) {
        if (const char* old = getenv(name.c_str()))
            saved.emplace_back(name, old);
        else
            saved.emplace_back(name, std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~SessionEnvironment() {
        for (const auto& [name, value] : saved)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

struct WaylandPlatformTest : ::testing::Test {
    std::optional<WaylandSession> session;
    std::optional<SessionEnvironment> env;

    void SetUp() override {
        QUILLORA_REQUIRE_WAYLAND();
        session.emplace();
        session->start();
        env.emplace(*session);
    }
};

TEST_F(WaylandPlatformTest, ClipboardAndChordPasteIntoTheFocusedTerminal) {
    FootTarget foot = session->start_foot_target();
    WaylandPlatform backend;
    EXPECT_TRUE(backend.supports(Capability::synthetic_keys));
    EXPECT_FALSE(backend.supports(Capability::global_key_monitor));
    EXPECT_FALSE(backend.supports(Capability::window_activation));
    EXPECT_TRUE(backend.accessibility_readiness().ok);

    std::optional<TargetApp> focused = backend.capture_frontmost();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->window_class, "foot");

    // Set while foot has the focus, read by another client, and by ourselves.
    backend.set_clipboard_text("dictated ✓ text");
    EXPECT_EQ(session->clipboard(), "dictated ✓ text");
    EXPECT_EQ(backend.clipboard_text(), "dictated ✓ text");
    // Another client's clipboard is read too.
    session->set_clipboard("from elsewhere");
    EXPECT_TRUE(wait_until([&] { return backend.clipboard_text() == "from elsewhere"; }, 5s));

    // The terminal's chord pastes what we hold; a second paste sends the same text again.
    backend.set_clipboard_text("pasted ✓");
    backend.send_paste_chord(PasteChord::control_shift_v, 0.01);
    EXPECT_EQ(foot.wait_text("pasted ✓"), "pasted ✓");
    backend.set_clipboard_text(" twice");
    backend.send_paste_chord(PasteChord::control_shift_v, 0.01);
    EXPECT_EQ(foot.wait_text("pasted ✓ twice"), "pasted ✓ twice");
    // The chord's modifiers were released: typing afterwards is plain text.
    session->type("!");
    EXPECT_EQ(foot.wait_text("pasted ✓ twice!"), "pasted ✓ twice!");
}

TEST_F(WaylandPlatformTest, WithTheVirtualKeyboardSwitchedOffNothingIsSentAndTheReasonSaysSo) {
    FootTarget foot = session->start_foot_target();
    setenv(TEST_NO_VIRTUAL_KEYBOARD_ENV, "1", 1);
    WaylandPlatform backend;
    unsetenv(TEST_NO_VIRTUAL_KEYBOARD_ENV);
    EXPECT_FALSE(backend.supports(Capability::synthetic_keys));
    const Readiness readiness = backend.accessibility_readiness();
    EXPECT_FALSE(readiness.ok);
    EXPECT_NE(readiness.reason.find("Control+V"), std::string::npos) << readiness.reason;
    backend.set_clipboard_text("kept");
    EXPECT_THROW(backend.send_paste_chord(PasteChord::control_shift_v, 0.01), std::runtime_error);
    EXPECT_EQ(session->clipboard(), "kept");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(foot.text(), "");
}

TEST_F(WaylandPlatformTest, TheClipboardIsReadInItsOwnTypeWatchedAndPutBack) {
    WaylandPlatform backend;
    ASSERT_TRUE(backend.supports(Capability::clipboard_restore));
    // Another client's image, bytes that are not text.
    const std::string image("\x89PNG\r\n\x1a\n\0\0\x01\xff image", 18);
    ASSERT_NO_THROW(session->set_clipboard(image, "image/png"));
    ClipboardSnapshot before;
    ASSERT_TRUE(wait_until(
        [&] { return (before = backend.snapshot_clipboard(Selection::clipboard, 1 << 20)).bytes; },
        10s));
    ASSERT_EQ(before.formats.size(), 1u);
    EXPECT_EQ(before.formats[0].mime_type, "image/png");
    EXPECT_EQ(before.formats[0].data, image);

    // A reader of what we set is seen, on the main thread.
    backend.set_clipboard_text("transcript");
    bool read = false;
    backend.watch_clipboard_read(0, [&] { read = true; });
    EXPECT_EQ(session->clipboard(), "transcript");
    EXPECT_TRUE(wait_until([&] { return drain_main_queue(), read; }, 5s));

    // Put back in its own type; another client's copy moves the generation.
    backend.restore_clipboard(Selection::clipboard, before.formats);
    EXPECT_EQ(session->run({"wl-paste", "--no-newline", "--type", "image/png"}).out, image);
    const uint64_t restored = backend.clipboard_generation(Selection::clipboard);
    session->set_clipboard("copied later");
    EXPECT_TRUE(wait_until(
        [&] { return backend.clipboard_generation(Selection::clipboard) != restored; }, 5s));
}

// A dictation's text on GNOME: set while another window has the focus, it reaches that window's
// clipboard and pastes there with Control+V (the keys a desktop's remote-desktop session sends).
TEST(GnomeWaylandPlatform, ClipboardReachesTheFocusedNativeWindowThroughXWayland) {
    QUILLORA_REQUIRE_MUTTER();
    WaylandSession session(Compositor::mutter);
    session.start();
    SessionEnvironment env(session);
    // No session bus for this process: with DISPLAY set, D-Bus would autolaunch one on which the
    // installed desktop portals can be activated, and the backend would then type through them.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    const fs::path target = session.copy_in(test::bin_dir() / "paste_target", session.bin_dir());
    const fs::path typed = session.root() / "typed.txt", clipboard = session.root() / "clip.txt";
    session.start_process({target.string(), typed.string(), (session.root() / "keys.txt").string(),
                           "target", clipboard.string()},
                          "target.log", {"QT_QPA_PLATFORM=wayland"});
    // Its window has the focus once it sees the clipboard of another client.
    ASSERT_EQ(session.run({"sh", "-c", "printf ready | xclip -selection clipboard >/dev/null 2>&1"})
                  .exit_code,
              0);
    ASSERT_TRUE(wait_until([&] { return read_file_if(clipboard) == "ready"; }, 30s))
        << "the window never read the clipboard:\n"
        << read_file_if(session.root() / "target.log")
        << read_file_if(session.root() / "mutter.log")
        << read_file_if(session.root() / "keyboard.log");

    WaylandPlatform backend;
    EXPECT_FALSE(backend.supports(Capability::synthetic_keys));  // no virtual keyboard here
    backend.set_clipboard_text("dictated on GNOME ✓");
    EXPECT_TRUE(wait_until([&] { return read_file_if(clipboard) == "dictated on GNOME ✓"; }, 10s))
        << read_file_if(clipboard);
    backend.set_clipboard_text("second ✓");
    EXPECT_TRUE(wait_until([&] { return read_file_if(clipboard) == "second ✓"; }, 10s))
        << read_file_if(clipboard);
    session.press_keys({KEY_LEFTCTRL, KEY_V});
    EXPECT_TRUE(wait_until([&] { return read_file_if(typed) == "second ✓"; }, 10s))
        << read_file_if(typed);
}

}  // namespace
}  // namespace quillora::test
