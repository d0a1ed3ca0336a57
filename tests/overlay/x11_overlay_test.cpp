// The overlay window on a real X server with a reparenting window manager: it follows the
// pointer, clamps at the screen edges, never takes focus, lets clicks reach the window below,
// and comes back when something outside unmaps it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <atomic>

#include "overlay/waveform_overlay.h"
#include "support/test_support.h"
#include "util/subprocess.h"
#include "x11_session.h"

using namespace quillora;
using namespace std::chrono_literals;

namespace {

std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_capture(args).out;
}

// Where the X server really has the window, and whether it is mapped.
struct XState {
    QPoint origin{-1, -1};
    bool viewable = false;
};
XState x_state(WId id) {
    XState s;
    std::string out = run_capture({"xwininfo", "-id", std::to_string(id)}).out;
    auto number_after = [&out](const std::string& label) {
        size_t at = out.find(label);
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + label.size()));
    };
    s.origin = {number_after("Absolute upper-left X:"), number_after("Absolute upper-left Y:")};
    s.viewable = out.find("Map State: IsViewable") != std::string::npos;
    return s;
}

class Target : public QWidget {
  public:
    std::atomic<int> presses{0};

  protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class X11OverlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& session = test::X11Session::get();
        if (!session.ok()) GTEST_SKIP() << "no X session for the overlay: " << session.error();
    }
    std::unique_ptr<WaveformOverlay> make_overlay() {
        return std::make_unique<WaveformOverlay>(nullptr, [] { return std::string("ember"); });
    }
};

}  // namespace

TEST_F(X11OverlayTest, FollowsThePointerAndClampsAtTheEdges) {
    auto overlay = make_overlay();
    xdotool({"mousemove", "300", "400"});
    overlay->show();
    struct Move {
        int x, y;
        QPoint expected;
    };
    const Move moves[] = {
        {300, 400, {325, 320}},   {640, 500, {665, 420}}, {1279, 0, {1176, 4}},  // top-right corner
        {2, 799, {27, 719}},                                                     // bottom-left
        {1279, 799, {1176, 719}},
    };
    for (const auto& m : moves) {
        xdotool({"mousemove", std::to_string(m.x), std::to_string(m.y)});
        EXPECT_TRUE(test::pump_until([&] {
            return x_state(overlay->view()->winId()).origin == m.expected;
        })) << "pointer "
            << m.x << "," << m.y << ": window at " << x_state(overlay->view()->winId()).origin.x()
            << "," << x_state(overlay->view()->winId()).origin.y();
    }
    EXPECT_TRUE(x_state(overlay->view()->winId()).viewable);
    overlay->hide();
    EXPECT_TRUE(test::pump_until([&] { return !x_state(overlay->view()->winId()).viewable; }));
}

TEST_F(X11OverlayTest, NeverTakesFocusAndClicksReachTheWindowBelow) {
    Target target;
    target.setWindowTitle("target");
    target.setGeometry(700, 40, 560, 400);
    // WORKAROUND: now and then openbox, just started, leaves the first map request of a window
    // unanswered (the window stays unmapped and unmanaged); asking again settles it.
    bool mapped = false;
    for (int attempt = 0; attempt < 5 && !mapped; ++attempt) {
        target.hide();
        target.show();
        mapped = test::pump_until(
            [&] { return target.windowHandle() && target.windowHandle()->isExposed(); }, 6s);
    }
    ASSERT_TRUE(mapped) << "the target window was never mapped:\n"
                        << run_capture({"xwininfo", "-id", std::to_string(target.winId())}).out;
    const std::string target_id = std::to_string(target.winId());
    xdotool({"windowactivate", "--sync", target_id});
    ASSERT_TRUE(test::pump_until([&] { return xdotool({"getwindowfocus"}).find(target_id) == 0; }))
        << "the target never got focus";

    // Near the top-right corner the clamped overlay lies under the pointer itself.
    const QRect client = target.geometry();
    const QPoint pointer(1240, std::max(client.top() + 6, 30));
    ASSERT_TRUE(client.contains(pointer))
        << "the window manager placed the target at " << client.x() << "," << client.y() << " "
        << client.width() << "x" << client.height();
    xdotool({"mousemove", std::to_string(pointer.x()), std::to_string(pointer.y())});
    auto overlay = make_overlay();
    overlay->show();
    const QPoint origin = overlay_origin(pointer, {QRect(0, 0, 1280, 800)}, 100, 68);
    ASSERT_TRUE(QRect(origin, QSize(100, 68)).contains(pointer));
    ASSERT_TRUE(test::pump_until([&] {
        XState s = x_state(overlay->view()->winId());
        return s.viewable && s.origin == origin;
    }));
    test::pump_for(300ms);
    EXPECT_EQ(xdotool({"getwindowfocus"}).find(target_id), 0u) << "the overlay took the focus";
    EXPECT_FALSE(overlay->view()->isActiveWindow());
    // Not managed, so in no task list: the manager lists the target but not the overlay.
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)overlay->view()->winId());
    const std::string clients = run_capture({"xprop", "-root", "_NET_CLIENT_LIST"}).out;
    EXPECT_EQ(clients.find(hex), std::string::npos) << clients;
    snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)target.winId());
    EXPECT_NE(clients.find(hex), std::string::npos) << clients;

    // The overlay really covers the pointer: its dark ember face, not the light window below.
    const QColor under = QGuiApplication::primaryScreen()
                             ->grabWindow(0, pointer.x(), pointer.y(), 1, 1)
                             .toImage()
                             .pixelColor(0, 0);
    EXPECT_LT(under.lightness(), 90) << "the overlay is not drawn under the pointer";
    const QColor corner = QGuiApplication::primaryScreen()
                              ->grabWindow(0, origin.x(), origin.y() + 67, 1, 1)
                              .toImage()
                              .pixelColor(0, 0);
    EXPECT_GT(corner.lightness(), 180) << "the rounded corner does not show the window below";

    xdotool({"click", "1"});
    EXPECT_TRUE(test::pump_until([&] { return target.presses > 0; }))
        << "the click did not reach the window below the overlay";
    EXPECT_EQ(xdotool({"getwindowfocus"}).find(target_id), 0u);
    overlay->hide();
}

TEST_F(X11OverlayTest, WatchdogMapsTheWindowAgainAfterItWasUnmappedBehindItsBack) {
    auto overlay = make_overlay();
    xdotool({"mousemove", "400", "400"});
    overlay->show();
    const WId id = overlay->view()->winId();
    ASSERT_TRUE(test::pump_until([&] { return x_state(id).viewable; }));
    test::LogCapture log;

    xdotool({"windowunmap", std::to_string(id)});
    ASSERT_FALSE(x_state(id).viewable);  // no events handled yet: really unmapped
    EXPECT_TRUE(test::pump_until([&] { return x_state(id).viewable; }, 5s))
        << "the follow tick never mapped the overlay again";
    EXPECT_EQ(overlay->view()->winId(), id) << "re-shown at once, without a rebuild";
    EXPECT_FALSE(log.contains("rebuilding window"));
    EXPECT_TRUE(overlay->visible());
    overlay->hide();
}
