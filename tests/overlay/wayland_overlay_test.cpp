// The overlay on its layer-shell surface in a real headless sway session, over a focused foot:
// where it appears, that frames keep flowing, that clicks and keys go past it to foot, that it
// hides and comes back. Plus the reasons given where no surface can be made.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <cmath>
#include <cstdlib>

#include "overlay/gui_app.h"
#include "overlay/waveform_overlay.h"
#include "platform/wayland/layer_overlay_surface.h"
#include "support/screenshot_diff.h"
#include "support/virtual_pointer.h"
#include "support/wayland_session.h"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable (or removes it, for a null value) for its lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LayerOverlaySurface, SaysWhyItCannotBeMade) {
    struct Case {
        const char* name;
        const char* display;
        const char* reason;
    };
    const Case cases[] = {
        {"no Wayland session", nullptr, "no Wayland display (WAYLAND_DISPLAY is not set)"},
        {"no compositor behind the socket", "/nonexistent/wayland-9",
         "the Wayland compositor does not answer"},
    };
    ScopedEnv no_socket("WAYLAND_SOCKET", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv display("WAYLAND_DISPLAY", c.display);
        std::string why;
        EXPECT_FALSE(wayland::LayerOverlaySurface::available(&why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        why.clear();
        EXPECT_EQ(wayland::LayerOverlaySurface::create(100, 68, &why), nullptr);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_THROW(wayland::make_layer_overlay_surface(100, 68), std::runtime_error);
    }
}

class SwayOverlay : public ::testing::Test {
  protected:
    void SetUp() override {
        QUILLORA_REQUIRE_WAYLAND();
        gui_app();  // the overlay's view paints on the offscreen platform; only the surface shows
        session_.emplace();
        session_->start();
        foot_.emplace(session_->start_foot_target());
        std::string display;
        for (const std::string& entry : session_->environment())
            if (entry.rfind("WAYLAND_DISPLAY=", 0) == 0) display = entry.substr(16);
        ASSERT_FALSE(display.empty());
        if (display.front() != '/') display = (session_->runtime_dir() / display).string();
        display_ = display;
        env_.emplace("WAYLAND_DISPLAY", display_.c_str());
    }

    QImage screenshot(const std::string& name) {
        const fs::path path = session_->root() / (name + ".png");
        session_->screenshot(path);
        QImage image(QString::fromStdString(path.string()));
        EXPECT_FALSE(image.isNull()) << path;
        return image.convertToFormat(QImage::Format_RGB32);
    }

    // Serves the overlay's connection (and timers) while waiting for the screen to show what
    // cond wants; returns the last screenshot.
    QImage wait_for_screen(const std::string& name, const std::function<bool(const QImage&)>& cond,
                           std::chrono::milliseconds timeout = 10s) {
        QElapsedTimer clock;
        clock.start();
        QImage shot;
        do {
            for (int i = 0; i < 5; ++i) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                std::this_thread::sleep_for(10ms);
            }
            shot = screenshot(name);
            if (cond(shot)) break;
        } while (clock.elapsed() < timeout.count());
        return shot;
    }

    std::optional<WaylandSession> session_;
    std::optional<FootTarget> foot_;
    std::string display_;
    std::optional<ScopedEnv> env_;
};

TEST_F(SwayOverlay, FloatsAtTheBottomCentreLetsClicksAndKeysThroughAndHides) {
    WaveformOverlay overlay(
        nullptr, [] { return std::string("sand"); }, nullptr,
        OverlayHost{true, wayland::make_layer_overlay_surface});
    ASSERT_FALSE(overlay.uses_window()) << "the layer shell is there, so a surface is used";
    // Bottom centre of the 1280x800 output, above the margin.
    const QRect expected(
        (WaylandSession::OUTPUT_W - overlay.WIDTH()) / 2,
        WaylandSession::OUTPUT_H - wayland::OVERLAY_BOTTOM_MARGIN - overlay.HEIGHT(),
        overlay.WIDTH(), overlay.HEIGHT());
    const QImage before = screenshot("before");

    overlay.show();
    QImage shown = wait_for_screen(
        "shown", [&](const QImage& s) { return changed_area(before, s) == expected; });
    EXPECT_EQ(changed_area(before, shown), expected);
    EXPECT_EQ(shown.pixel(expected.topLeft()), before.pixel(expected.topLeft()))
        << "the corner is transparent: foot shows through";
    EXPECT_EQ(session_->focused_app_id(), "foot");

    // Speech: the waveform moves, so frames keep reaching the screen.
    std::vector<float> speech(16000);
    for (size_t i = 0; i < speech.size(); ++i)
        speech[i] = 0.5f * std::sin(float(i) * 0.05f) * std::sin(float(i) * 0.0005f);
    overlay.add_audio_samples(speech.data(), speech.size());
    for (int i = 0; i < 5; ++i) overlay._redraw_tick();
    const QImage recording = wait_for_screen(
        "recording", [&](const QImage& s) { return changed_area(shown, s).intersects(expected); });
    EXPECT_TRUE(expected.contains(changed_area(shown, recording)));
    EXPECT_FALSE(changed_area(shown, recording).isEmpty()) << "a later frame never arrived";
    recording.save(QString::fromStdString(
        (fs::path(QUILLORA_OVERLAY_ARTIFACT_DIR) / "wayland-overlay-over-foot.png").string()));

    // A middle click on the overlay pastes foot's primary selection: it reached foot.
    VirtualPointer pointer(display_);
    ASSERT_EQ(pointer.error(), "");
    const RunResult primary =
        session_->run(  // wl-copy stays behind serving the selection: no pipes to wait on
            {"sh", "-c", "wl-copy --primary through </dev/null >/dev/null 2>&1"});
    ASSERT_EQ(primary.exit_code, 0) << primary.err;
    ASSERT_TRUE(pointer.move_to(expected.center().x(), expected.center().y(),
                                WaylandSession::OUTPUT_W, WaylandSession::OUTPUT_H));
    ASSERT_TRUE(pointer.click(BUTTON_MIDDLE));
    EXPECT_EQ(foot_->wait_text("through", 10s), "through") << "the click did not reach foot";
    // Screenshots show the pointer: it goes out of the way.
    ASSERT_TRUE(pointer.move_to(WaylandSession::OUTPUT_W - 1, 0, WaylandSession::OUTPUT_W,
                                WaylandSession::OUTPUT_H));
    session_->type(" typed");
    EXPECT_EQ(foot_->wait_text("through typed", 10s), "through typed");
    EXPECT_EQ(session_->focused_app_id(), "foot");

    overlay.mark_processing();
    overlay.hide();
    const QImage hidden = wait_for_screen(
        "hidden", [&](const QImage& s) { return !changed_area(before, s).intersects(expected); });
    EXPECT_FALSE(changed_area(before, hidden).intersects(expected)) << "still on screen";

    overlay.show();  // a new surface after a hide
    const QImage again = wait_for_screen(
        "again", [&](const QImage& s) { return changed_area(hidden, s) == expected; });
    EXPECT_EQ(changed_area(hidden, again), expected);
    overlay.hide();
}

}  // namespace
}  // namespace quillora::test
