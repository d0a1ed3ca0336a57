// The headless Wayland session the Wayland suites stand on: what they rely on works there.
#include <gtest/gtest.h>

#include <QImage>
#include <optional>
#include <set>

#include "e2e_session.h"
#include "support/wayland_session.h"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Typing reaches the focused native terminal, a chord fires a sway binding (and not the
// terminal), the clipboard round-trips, screenshots show the screen, and nothing the session
// started outlives it.
TEST(WaylandSession, DrivesANativeSessionAndLeavesNothingBehind) {
    QUILLORA_REQUIRE_WAYLAND();
    std::optional<WaylandSession> session(std::in_place);
    const fs::path root = session->root(), fired = root / "binding-fired";
    // The binding also leaves a process running, which the session must end.
    session->start("bindsym Ctrl+Shift+s exec sh -c 'touch " + fired.string() + "; sleep 600'");

    FootTarget foot = session->start_foot_target();
    EXPECT_EQ(session->focused_app_id(), "foot");
    session->type("typed ✓ text");
    EXPECT_EQ(foot.wait_text("typed ✓ text"), "typed ✓ text");

    session->press("ctrl+shift+s");
    EXPECT_TRUE(wait_until([&] { return fs::exists(fired); }, 10s)) << "the binding never fired";
    session->type("!");
    EXPECT_EQ(foot.wait_text("text!"), "typed ✓ text!") << "the bound chord reached the terminal";

    session->set_clipboard("clip ✓ board");
    EXPECT_EQ(session->clipboard(), "clip ✓ board");

    const fs::path shot = e2e::artifact_dir() / "wayland-session.png";
    session->screenshot(shot);
    QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(WaylandSession::OUTPUT_W, WaylandSession::OUTPUT_H));
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 2u) << "the screenshot is blank";

    ASSERT_FALSE(WaylandSession::processes_of(root).empty());
    session.reset();
    EXPECT_TRUE(WaylandSession::processes_of(root).empty());
}

// What the app needs of the session besides the display: its notifications are seen on the
// session bus, and the virtual microphone is the user's default source.
TEST(WaylandSession, NotificationsAndMicrophoneReachTheUser) {
    QUILLORA_REQUIRE_WAYLAND();
    WaylandSession session;
    session.start();
    const RunResult sent = session.run(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
         "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify",
         "Quillora", "0", "", "Title", "Body ✓", "[]", "{}", "1000"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(wait_until([&] { return session.notification_posted("Body ✓"); }, 10s))
        << session.notifications();

    session.start_microphone();
    const RunResult info = session.run({"pactl", "info"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Default Source: vmic.monitor"), std::string::npos) << info.out;
}

// A native Wayland Qt window (no X server exists) takes typed keys and is read back through the
// accessibility bus, as a screen reader would.
TEST(WaylandSession, ANativeQtWindowTakesKeysAndIsReadThroughTheAccessibilityBus) {
    QUILLORA_REQUIRE_WAYLAND();
    WaylandSession session;
    session.start();
    session.start_accessibility();
    const fs::path target = session.copy_in(bin_dir() / "e2e_target", session.bin_dir());
    const fs::path saved = session.root() / "qt-target.txt";
    session.start_process({target.string(), saved.string(), "Qt target"}, "qt-target.log",
                          {"QT_QPA_PLATFORM=wayland"});
    ASSERT_TRUE(wait_until([&] { return session.focused_app_id() == "e2e_target"; }, 30s))
        << "focused: '" << session.focused_app_id() << "'\n"
        << read_file(session.root() / "qt-target.log");
    session.type("native ✓ text");
    ASSERT_TRUE(wait_until([&] { return read_file(saved) == "native ✓ text"; }, 10s))
        << read_file(saved);

    const RunResult read = session.run({"/usr/bin/python3", "-c",
                                        "import pyatspi\n"
                                        "def walk(n):\n"
                                        "    yield n\n"
                                        "    for i in range(n.childCount):\n"
                                        "        yield from walk(n.getChildAtIndex(i))\n"
                                        "desktop = pyatspi.Registry.getDesktop(0)\n"
                                        "for i in range(desktop.childCount):\n"
                                        "    for node in walk(desktop.getChildAtIndex(i)):\n"
                                        "        if node.getRoleName() == 'text':\n"
                                        "            print(node.queryText().getText(0, -1))\n"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, "native ✓ text\n") << read.err;
}

}  // namespace
}  // namespace quillora::test
