// The overlay meeting the desktop through the Linux backend: the current desktop watched on the
// backend's own connection (openbox switching workspaces), and the overlay's corners with and
// without a compositor. Screenshots of both kinds of corner are kept for a person to look at.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>

#include "overlay/waveform_overlay.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "util/subprocess.h"
#include "x11_harness.h"

using namespace quillora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void pump_for(std::chrono::milliseconds span) {
    test::pump_until([] { return false; }, span);
}

std::string hex_id(WId id) {
    std::ostringstream out;
    out << "0x" << std::hex << id;
    return out.str();
}

// The children of the root window, top-most first, as the X server stacks them.
std::vector<std::string> root_stacking() {
    std::istringstream lines(test::run_ok({"xwininfo", "-root", "-children"}));
    std::vector<std::string> ids;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        if (words >> first && first.starts_with("0x")) ids.push_back(first);
    }
    return ids;
}

bool viewable(WId id) {
    return run_capture({"xwininfo", "-id", std::to_string(id)}).out.find("IsViewable") !=
           std::string::npos;
}

int current_desktop() {
    std::string out = test::run_ok({"xdotool", "get_desktop"});
    return std::stoi(out);
}

// Asks the window manager for another desktop and waits until it is current; a request the
// manager let pass while busy is sent again every few seconds, for as long as a loaded machine
// may keep it busy. False when the desktop never changed, which is the manager's doing and not
// what a test of ours watches for.
bool switch_desktop(int desktop) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        test::run_ok({"xdotool", "set_desktop", std::to_string(desktop)});
        if (test::pump_until([&] { return current_desktop() == desktop; }, 3s)) return true;
    }
    return false;
}

// Shows the window and waits until the server has it mapped. A manager still settling in (its
// start on a loaded machine) has been seen to let the first map request pass unanswered, so the
// request is made again every few seconds, as a person would open the window again.
bool show_until_viewable(QWidget& window) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        window.show();
        if (test::pump_until([&] { return viewable(window.winId()); }, 5s)) return true;
        window.hide();
        pump_for(100ms);
    }
    return false;
}

// A plain white window that stays on every desktop, for the overlay to be seen against.
class WhiteWindow : public QWidget {
  public:
    explicit WhiteWindow(const QRect& geometry) {
        setWindowTitle("white");
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
        setGeometry(geometry);
        show();
        test::pump_until([&] { return windowHandle() && windowHandle()->isExposed(); });
    }
};

std::unique_ptr<WaveformOverlay> make_overlay() {
    return std::make_unique<WaveformOverlay>(
        nullptr, [] { return std::string("ember"); },
        [] { return platform().compositing_active(); });
}

// The overlay's pixels on screen, and the window's own drawing of them.
QImage screen_pixels(const QRect& area) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

fs::path artifact(const std::string& name) {
    fs::path dir = fs::path(QUILLORA_X11_ARTIFACT_DIR);
    fs::create_directories(dir);
    return dir / name;
}

// Shows the overlay frozen (its processing look does not animate) over white beside the
// pointer, keeps a screenshot of the screen around it, and returns the overlay's own pixels.
QImage show_frozen_over_white(WaveformOverlay& overlay, const std::string& screenshot) {
    test::run_ok({"xdotool", "mousemove", "200", "300"});
    overlay.show();
    const QRect area(overlay_origin({200, 300}, {QRect(0, 0, 1280, 800)}, 100, 68), QSize(100, 68));
    EXPECT_TRUE(test::pump_until([&] { return viewable(overlay.view()->winId()); }));
    pump_for(300ms);  // a few frames drawn, then frozen
    overlay.mark_processing();
    pump_for(500ms);
    const QRect around = area.adjusted(-20, -20, 20, 20);
    screen_pixels(around)
        .scaled(around.size() * 4)
        .save(QString::fromStdString(artifact(screenshot).string()));
    return screen_pixels(area);
}

}  // namespace

// The window manager switches workspaces; the backend sees it on its own connection and the
// overlay is put back on top of what was raised over it, only while it is showing.
TEST(X11Desktop, ASwitchOfDesktopReassertsTheShowingOverlay) {
    // Another window that bypasses the manager, as the overlay does: on every desktop, and
    // stacked wherever it is put.
    QWidget cover(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    cover.setGeometry(200, 150, 400, 300);
    auto overlay = make_overlay();
    int changes = 0;
    ASSERT_TRUE(platform().watch_current_desktop([&] {
        ++changes;
        overlay->_on_space_changed();
    }));
    struct Unwatch {
        ~Unwatch() {
            platform().watch_current_desktop({});
            run_capture({"xdotool", "set_desktop", "0"});
        }
    } unwatch;
    const int start = current_desktop();

    // Hidden: a switch is seen, and the overlay stays hidden.
    ASSERT_TRUE(switch_desktop(start + 1)) << "the window manager did not switch";
    ASSERT_TRUE(test::pump_until([&] { return changes == 1; })) << "no desktop change seen";
    EXPECT_FALSE(viewable(overlay->view()->winId()));
    EXPECT_FALSE(overlay->visible());

    test::run_ok({"xdotool", "mousemove", "300", "300"});
    overlay->show();
    const WId id = overlay->view()->winId();
    ASSERT_TRUE(test::pump_until([&] { return viewable(id); }));
    cover.show();
    ASSERT_TRUE(test::pump_until([&] { return viewable(cover.winId()); }));
    auto overlay_on_top = [&] {
        auto order = root_stacking();  // top-most first
        auto ours = std::find(order.begin(), order.end(), hex_id(id));
        auto other = std::find(order.begin(), order.end(), hex_id(cover.winId()));
        return ours != order.end() && other != order.end() && ours < other;
    };
    // Something raises the other window over the overlay behind its back.
    cover.raise();
    ASSERT_TRUE(test::pump_until([&] { return !overlay_on_top(); }, 5s))
        << "the raise did not happen";

    ASSERT_TRUE(switch_desktop(start + 2)) << "the window manager did not switch";
    ASSERT_TRUE(test::pump_until([&] { return changes == 2; })) << "the switch was not seen";
    EXPECT_TRUE(test::pump_until(overlay_on_top, 5s))
        << "the overlay stayed below after the switch";
    EXPECT_TRUE(viewable(id));
    EXPECT_EQ(current_desktop(), start + 2);

    // The same desktop again is no change.
    test::run_ok({"xdotool", "set_desktop", std::to_string(start + 2)});
    pump_for(300ms);
    EXPECT_EQ(changes, 2);
    overlay->hide();
}

// One of our windows opened again while another desktop is current comes to that desktop,
// whether it was left showing on the other one or hidden there.
TEST(X11Desktop, OurWindowComesToTheCurrentDesktop) {
    // Every wait here is for the window manager, which a machine busy with builds can keep
    // waiting for many seconds: the bound only ends a wait for a manager that never answers.
    constexpr auto MANAGER = 60s;
    QWidget window;
    window.setWindowTitle("ours");
    window.resize(300, 200);
    const WId id = window.winId();
    ASSERT_TRUE(show_until_viewable(window)) << "the window manager never mapped the window";
    struct Back {
        ~Back() { run_capture({"xdotool", "set_desktop", "0"}); }
    } back;
    auto desktop_of = [&] {
        RunResult r = run_capture({"xdotool", "get_desktop_for_window", std::to_string(id)});
        return r.exit_code == 0 ? std::stoi(r.out) : -1;
    };
    const int start = current_desktop();
    ASSERT_TRUE(test::pump_until([&] { return desktop_of() == start; }, MANAGER));

    ASSERT_TRUE(switch_desktop(start + 1)) << "the window manager did not switch";
    ASSERT_TRUE(test::pump_until([&] { return !viewable(id); }, MANAGER)) << "left on its desktop";
    EXPECT_TRUE(platform().move_to_current_desktop(id));
    EXPECT_TRUE(
        test::pump_until([&] { return desktop_of() == start + 1 && viewable(id); }, MANAGER));
    EXPECT_EQ(current_desktop(), start + 1);

    window.hide();
    ASSERT_TRUE(test::pump_until([&] { return !viewable(id); }, MANAGER));
    // The switch is done before the window asks which desktop is current.
    ASSERT_TRUE(switch_desktop(start + 2)) << "the window manager did not switch";
    EXPECT_TRUE(platform().move_to_current_desktop(id));
    window.show();
    EXPECT_TRUE(
        test::pump_until([&] { return desktop_of() == start + 2 && viewable(id); }, MANAGER));
    EXPECT_EQ(current_desktop(), start + 2);
}

// Without a compositor the corners are cut with a shape: each pixel is the overlay's or the
// window's below it. With one (xcompmgr) the overlay is an alpha window, and the rim of its
// rounded corners blends with the white below.
TEST(X11Desktop, SoftCornersWithACompositorAndAShapeWithout) {
    WhiteWindow below(QRect(100, 100, 500, 400));
    ASSERT_FALSE(platform().compositing_active());
    auto overlay = make_overlay();
    EXPECT_FALSE(overlay->soft_corners());
    QImage masked = show_frozen_over_white(*overlay, "overlay-corners-shape.png");
    overlay->hide();

    // The corner mask says how much of each pixel the rounded window covers. Where it covers
    // less than half, a shape shows the white below untouched; alpha lets the overlay's rim
    // darken some of those pixels, as a soft edge does.
    const QImage mask = styles::StyleRenderer().MASK_IMG();
    auto darkened_outside_the_shape = [&mask](const QImage& image) {
        int count = 0;
        for (int y = 0; y < mask.height(); ++y)
            for (int x = 0; x < mask.width(); ++x)
                count +=
                    mask.constScanLine(y)[x] < 128 && QColor(image.pixel(x, y)).lightness() < 250;
        return count;
    };
    EXPECT_EQ(QColor(masked.pixel(0, 0)).lightness(), 255) << "the corner does not show the white";
    EXPECT_LT(QColor(masked.pixel(50, 34)).lightness(), 120) << "the overlay is not drawn";
    EXPECT_EQ(darkened_outside_the_shape(masked), 0);

    struct Compositor {
        Subprocess process = Subprocess::spawn({"xcompmgr"});
        ~Compositor() {
            process.send_signal(SIGTERM);
            process.wait();
        }
    } compositor;
    ASSERT_TRUE(test::wait_until([] { return platform().compositing_active(); }, 10s))
        << "xcompmgr did not take the compositing selection";
    // The next show makes a window of the kind that now fits.
    QImage soft = show_frozen_over_white(*overlay, "overlay-corners-soft.png");
    EXPECT_TRUE(overlay->soft_corners());
    EXPECT_EQ(QColor(soft.pixel(0, 0)).lightness(), 255) << "the corner does not show the white";
    EXPECT_LT(QColor(soft.pixel(50, 34)).lightness(), 120) << "the overlay is not drawn";
    EXPECT_GE(darkened_outside_the_shape(soft), 8) << "no soft rim at the corners";
    overlay->hide();
}
