// The overlay controller on the offscreen platform: placement, the show / processing / hide
// cycle, style choice, classic mode and the watchdog. X11 behaviour is in x11_overlay_test.cpp.
#include <gtest/gtest.h>

#include "gui_app.h"
#include "overlay/waveform_overlay.h"
#include "support/test_support.h"

using namespace quillora;

TEST(OverlayPlacement, BesideThePointerClampedToItsScreen) {
    const QRect single(0, 0, 1280, 800);
    // Two screens stacked vertically: the upper one above the lower one in Qt's y-down space.
    const std::vector<QRect> stacked = {QRect(0, 0, 1280, 800), QRect(0, 800, 1280, 800)};
    struct Case {
        const char* name;
        QPoint pointer;
        std::vector<QRect> screens;
        QPoint expected;
    };
    // For a 100 × 68 window the origin is 25 px right of the pointer and 12 px above it (y =
    // pointer − 80). It is then clamped into the screen holding the pointer with a 4 px margin. At
    // (1280, 0), x = 1305 clamps to 1176 and y = −80 clamps to 4. On the lower stacked screen, y =
    // 725 lies above that screen's top and clamps to 804. With no screen, the origin is left
    // unclamped. On a screen smaller than the window, the margin wins.
    const Case cases[] = {
        {"open space", {300, 400}, {single}, {325, 400 - 12 - 68}},
        {"top-right corner", {1280, 0}, {single}, {1280 - 100 - 4, 4}},
        {"bottom-left corner", {0, 800}, {single}, {25, 800 - 12 - 68}},
        {"top-left corner", {0, 0}, {single}, {25, 4}},
        {"lower of stacked screens, near its top", {1279, 805}, stacked, {1176, 804}},
        {"upper of stacked screens, near its bottom", {10, 799}, stacked, {35, 799 - 80}},
        {"no screen holds the pointer", {-50, -50}, {single}, {-25, -50 - 80}},
        {"screen smaller than the window", {10, 10}, {QRect(0, 0, 60, 40)}, {4, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlay_origin(c.pointer, c.screens, 100, 68), c.expected) << c.name;
}

// SetUp makes sure the process-wide QApplication exists before any widget is built. The style
// callback returns configured, so a test can change the style between shows.
class OverlayTest : public ::testing::Test {
  protected:
    void SetUp() override { test::gui_app(); }
    std::string configured = "sand";
    std::unique_ptr<WaveformOverlay> make() {
        // The lambda captures this, so the overlay must not outlive the fixture; every test keeps
        // it in a local.
        return std::make_unique<WaveformOverlay>(nullptr, [this] { return configured; });
    }
};

// show moves idle to recording, with both timers running and a frame rendered at once.
// mark_processing stops only the redraw timer. hide returns to idle, stops both timers, drops the
// frame image and hides the view.
TEST_F(OverlayTest, ShowRecordingProcessingHideCycle) {
    auto overlay = make();
    EXPECT_FALSE(overlay->visible());
    EXPECT_EQ(overlay->state(), STATE_IDLE);
    EXPECT_TRUE(overlay->themed());

    overlay->show();
    EXPECT_TRUE(overlay->visible());
    EXPECT_EQ(overlay->state(), STATE_RECORDING);
    EXPECT_TRUE(overlay->view()->has_frame_image()) << "show renders a frame at once";
    EXPECT_TRUE(overlay->follow_timer_active() && overlay->redraw_timer_active());

    std::vector<float> loud(4000, 0.5f);
    overlay->add_audio_samples(loud.data(), loud.size());
    overlay->_redraw_tick();
    QImage recorded = overlay->last_frame();
    ASSERT_FALSE(recorded.isNull());

    overlay->mark_processing();
    EXPECT_EQ(overlay->state(), STATE_PROCESSING);
    EXPECT_EQ(overlay->view()->state(), STATE_PROCESSING);
    EXPECT_TRUE(overlay->follow_timer_active());
    EXPECT_FALSE(overlay->redraw_timer_active());
    // Even a direct redraw call produces nothing while processing: last_frame stays equal to the
    // recorded frame.
    overlay->_redraw_tick();  // frozen: no new frame
    EXPECT_EQ(overlay->last_frame(), recorded);

    overlay->hide();
    EXPECT_FALSE(overlay->visible());
    EXPECT_EQ(overlay->state(), STATE_IDLE);
    EXPECT_FALSE(overlay->follow_timer_active() || overlay->redraw_timer_active());
    EXPECT_FALSE(overlay->view()->has_frame_image());
    EXPECT_FALSE(overlay->view()->isVisible());

    // After hide, mark_processing changes neither the state, the visibility nor the follow timer.
    overlay->mark_processing();  // after hide: nothing happens
    EXPECT_EQ(overlay->state(), STATE_IDLE);
    EXPECT_FALSE(overlay->visible());
    EXPECT_FALSE(overlay->follow_timer_active());
}

// Each step first fills the history and moves the gains, so the checks prove that show clears
// both. Names must match exactly: an empty name, an unknown name and a wrong-case name all fall
// back to sand.
TEST_F(OverlayTest, ShowAgainRestartsTheDisplayAndRereadsTheStyle) {
    auto overlay = make();
    struct Step {
        std::string configured, expected;
    };
    const Step steps[] = {{"ember", "ember"}, {"sand", "sand"},  {"", "sand"},
                          {"neon", "sand"},   {"EMBER", "sand"}, {"ember", "ember"}};
    for (const auto& step : steps) {
        configured = step.configured;
        std::vector<float> block(20000, 0.7f);
        overlay->add_audio_samples(block.data(), block.size());
        overlay->history()._compute_bins_fixed_axis(100);
        overlay->show();
        EXPECT_EQ(overlay->style(), step.expected) << "configured '" << step.configured << "'";
        // show renders one frame from an emptied history with fresh gains.
        EXPECT_TRUE(overlay->history().snapshot().empty());
        EXPECT_FLOAT_EQ(overlay->history()._target_amp, 0.1f);
        EXPECT_TRUE(overlay->follow_timer_active() && overlay->redraw_timer_active());
    }
    // The style is read only at show. Changing configured during a recording and then redrawing
    // keeps ember.
    configured = "sand";  // a change during a recording waits for the next show
    overlay->_redraw_tick();
    EXPECT_EQ(overlay->style(), "ember");
}

// A renderer factory that throws puts the overlay into classic mode. It logs the reason, reports
// themed as false and uses the 80 × 55 classic size.
TEST_F(OverlayTest, ClassicModeWhenTheRendererCannotStart) {
    test::LogCapture log;
    WaveformOverlay overlay(
        []() -> std::unique_ptr<styles::StyleRenderer> { throw std::runtime_error("no raster"); });
    EXPECT_TRUE(log.contains("[overlay] styles unavailable (no raster) — classic green overlay"));
    EXPECT_FALSE(overlay.themed());
    EXPECT_EQ(overlay.WIDTH(), 80);
    EXPECT_EQ(overlay.HEIGHT(), 55);
    overlay.show();
    std::vector<float> block(2000, 0.4f);
    overlay.add_audio_samples(block.data(), block.size());
    overlay._redraw_tick();
    // The classic view gets 80 values, one per pixel column. The constant 0.4 input comes out at
    // full height, 1.0.
    ASSERT_EQ(overlay.view()->samples().size(), 80u);
    EXPECT_FLOAT_EQ(overlay.view()->samples()[0], 1.0f);
    overlay.mark_processing();
    EXPECT_EQ(overlay.view()->state(), STATE_PROCESSING);
    // In classic mode, processing only sets the view's state; no frame image is made.
    EXPECT_FALSE(overlay.view()->has_frame_image());
    overlay.hide();
}

// The probe replaces the real on-screen check. While it reports off-screen, the count rises by one
// per follow tick, and the WATCHDOG_REBUILD_TICKS-th tick rebuilds the window and resets the
// count.
TEST_F(OverlayTest, WatchdogRebuildsOncePerSixtyOffscreenTicks) {
    test::LogCapture log;
    auto overlay = make();
    overlay->show();
    overlay->mark_processing();
    bool on_screen = false;
    overlay->set_on_screen_probe([&](const QWidget&) { return on_screen; });
    const OverlayView* first = overlay->view();
    auto rebuilds = [&] {
        int n = 0;
        for (const auto& l : log.lines())
            n += l == "[overlay] panel stuck offscreen — rebuilding window";
        return n;
    };
    for (int i = 0; i < WATCHDOG_REBUILD_TICKS - 1; ++i) overlay->_follow_tick();
    EXPECT_EQ(overlay->offscreen_ticks(), WATCHDOG_REBUILD_TICKS - 1);
    EXPECT_EQ(rebuilds(), 0);
    EXPECT_EQ(overlay->view(), first);

    overlay->_follow_tick();
    EXPECT_EQ(rebuilds(), 1);
    EXPECT_EQ(overlay->offscreen_ticks(), 0);
    // The rebuild makes a new view object, so pointers to the old one must not be used afterwards.
    // The processing state and visibility carry over.
    EXPECT_NE(overlay->view(), first);
    EXPECT_EQ(overlay->view()->state(), STATE_PROCESSING) << "the new window keeps the state";
    EXPECT_TRUE(overlay->view()->isVisible());

    // The count restarts at zero after a rebuild, so a second full run of ticks rebuilds again.
    for (int i = 0; i < WATCHDOG_REBUILD_TICKS; ++i) overlay->_follow_tick();
    EXPECT_EQ(rebuilds(), 2);

    on_screen = true;  // back on screen: the count starts again
    overlay->_follow_tick();
    EXPECT_EQ(overlay->offscreen_ticks(), 0);

    overlay->view()->hide();  // a desktop change re-asserts a visible overlay at once
    overlay->_on_space_changed();
    EXPECT_TRUE(overlay->view()->isVisible());

    // Once the overlay is hidden, neither path shows the view again and the counter stays at zero.
    overlay->hide();  // hidden: neither ticks nor desktop changes bring it back
    on_screen = false;
    overlay->_follow_tick();
    overlay->_on_space_changed();
    EXPECT_FALSE(overlay->view()->isVisible());
    EXPECT_EQ(overlay->offscreen_ticks(), 0);
}

// A platform surface that keeps what it was given: the frames, the hides, and an on-screen
// answer the test sets.
struct SurfaceRecord {
    // Deep copies of every presented frame, in order.
    std::vector<QImage> frames;
    std::vector<std::string> events;  // "present", "hide"
    int made = 0;                     // surfaces the factory made
    // Number of hide calls received by any surface sharing this record.
    int hides = 0;
    // Returned by on_screen; tests flip it to simulate a surface the compositor dropped.
    bool on_screen = true;
};

// Records instead of drawing. It shares its record with the test, so the record stays readable
// after the overlay replaces or destroys the surface.
class RecordingSurface : public OverlaySurface {
  public:
    explicit RecordingSurface(std::shared_ptr<SurfaceRecord> record) : record_(std::move(record)) {}
    void present(const uint32_t* pixels, int width, int height, int stride) override {
        // A QImage built over a caller's buffer does not own that buffer, so copy() takes the
        // pixels before the buffer is reused or freed.
        QImage copy(reinterpret_cast<const uchar*>(pixels), width, height, stride,
                    QImage::Format_ARGB32_Premultiplied);
        record_->frames.push_back(copy.copy());
        record_->events.push_back("present");
    }
    void hide() override {
        ++record_->hides;
        record_->events.push_back("hide");
    }
    bool on_screen() const override { return record_->on_screen; }

  private:
    std::shared_ptr<SurfaceRecord> record_;
};

// The host's factory ignores the requested size, counts each surface made and hands every surface
// the same record.
OverlayHost recording_host(const std::shared_ptr<SurfaceRecord>& record) {
    OverlayHost host;
    host.make_surface = [record](int, int) -> std::unique_ptr<OverlaySurface> {
        ++record->made;
        return std::make_unique<RecordingSurface>(record);
    };
    return host;
}

// Reads alpha from the ARGB32 pixel; corner transparency is checked through it.
int alpha_at(const QImage& frame, int x, int y) {
    return qAlpha(frame.pixel(x, y));
}

// Runs once themed and once classic, with a factory that throws. With a platform host the overlay
// uses no toolkit window, and its view stays parked where it was made.
TEST_F(OverlayTest, OnAPlatformSurfaceEveryDrawingIsPresentedAndTheViewNeverShows) {
    for (bool themed : {true, false}) {
        SCOPED_TRACE(themed ? "themed" : "classic");
        auto record = std::make_shared<SurfaceRecord>();
        WaveformOverlay::RendererFactory renderer;
        if (!themed)
            renderer = []() -> std::unique_ptr<styles::StyleRenderer> {
                throw std::runtime_error("no raster");
            };
        WaveformOverlay overlay(
            renderer, [] { return std::string("sand"); }, nullptr, recording_host(record));
        ASSERT_FALSE(overlay.uses_window());
        const QPoint parked = overlay.view()->pos();

        overlay.show();
        ASSERT_EQ(record->frames.size(), 1u) << "show presents its first frame at once";
        const QImage first = record->frames.back();
        EXPECT_EQ(first.size(), QSize(overlay.WIDTH(), overlay.HEIGHT()));
        // Soft corners through alpha, an opaque middle.
        EXPECT_EQ(alpha_at(first, 0, 0), 0);
        EXPECT_EQ(alpha_at(first, overlay.WIDTH() - 1, overlay.HEIGHT() - 1), 0);
        EXPECT_EQ(alpha_at(first, overlay.WIDTH() / 2, overlay.HEIGHT() / 2), 255);

        std::vector<float> loud(8000);
        // A square wave flipping between ±0.6 every 40 samples, so the redrawn frame must differ
        // from the silent first one.
        for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 40) % 2 ? 0.6f : -0.6f;
        overlay.add_audio_samples(loud.data(), loud.size());
        overlay._redraw_tick();
        overlay._follow_tick();
        // Each redraw presents one frame. A follow tick presents nothing while the surface is on
        // screen, and it never moves the view.
        ASSERT_EQ(record->frames.size(), 2u) << "each redraw is presented; following is not";
        EXPECT_NE(record->frames.back(), first) << "the waveform reached the surface";
        EXPECT_EQ(overlay.view()->pos(), parked) << "a surface does not follow the pointer";

        // mark_processing presents one frame at once, different from the recording frame. Redraws
        // after it present nothing.
        overlay.mark_processing();
        ASSERT_EQ(record->frames.size(), 3u);
        EXPECT_NE(record->frames.back(), record->frames[1]) << "the processing look is shown";
        overlay._redraw_tick();
        EXPECT_EQ(record->frames.size(), 3u) << "frozen while processing";

        overlay.hide();
        EXPECT_EQ(record->hides, 1);
        EXPECT_FALSE(overlay.view()->isVisible()) << "the toolkit window never showed";
    }
}

// With the surface reporting off-screen, the first follow tick presents the frame again. After
// WATCHDOG_REBUILD_TICKS ticks in all, the overlay hides the old surface, makes a second one and
// presents on it. The processing state is kept and the count is reset.
TEST_F(OverlayTest, ASurfaceTheCompositorDroppedIsPresentedAgainThenRemade) {
    test::LogCapture log;
    auto record = std::make_shared<SurfaceRecord>();
    WaveformOverlay overlay(
        nullptr, [] { return std::string("ember"); }, nullptr, recording_host(record));
    overlay.show();
    overlay.mark_processing();
    const size_t shown = record->frames.size();

    record->on_screen = false;
    overlay._follow_tick();
    EXPECT_EQ(record->frames.size(), shown + 1) << "re-presented on the first tick off screen";
    // The loop starts at 1 because the tick above was the first off-screen tick.
    for (int i = 1; i < WATCHDOG_REBUILD_TICKS; ++i) overlay._follow_tick();
    EXPECT_TRUE(log.contains("[overlay] panel stuck offscreen — rebuilding window"));
    EXPECT_EQ(record->hides, 1);
    EXPECT_EQ(record->made, 2) << "the rebuild makes a new surface";
    ASSERT_GE(record->events.size(), 2u);
    EXPECT_EQ(record->events[record->events.size() - 2], "hide")
        << "the rebuild unmaps the old surface, then maps the new one";
    EXPECT_EQ(record->events.back(), "present");
    EXPECT_EQ(overlay.offscreen_ticks(), 0);
    EXPECT_EQ(overlay.view()->state(), STATE_PROCESSING);

    // The surface is back on screen for hide, then off again. A hidden overlay presents nothing on
    // follow ticks or desktop changes.
    record->on_screen = true;
    overlay.hide();
    const size_t after_hide = record->frames.size();
    record->on_screen = false;
    overlay._follow_tick();
    overlay._on_space_changed();
    EXPECT_EQ(record->frames.size(), after_hide) << "a hidden overlay is never brought back";
}

// One host refuses to float a window and the other's surface factory throws. Each logs why, uses
// no window and still runs the full state cycle, with no watchdog rebuild.
TEST_F(OverlayTest, NoOverlayWhereTheSessionCannotFloatOne) {
    struct Case {
        const char* name;
        OverlayHost host;
        const char* logged;
    };
    OverlayHost refused;
    refused.can_show = false;
    OverlayHost failing;
    failing.make_surface = [](int, int) -> std::unique_ptr<OverlaySurface> {
        throw std::runtime_error("the compositor offers no layer shell");
    };
    const Case cases[] = {
        {"no floating overlay here", refused,
         "[overlay] this session cannot float a window above others — no overlay"},
        {"surface cannot be made", failing,
         "[overlay] no overlay surface (the compositor offers no layer shell) — no overlay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        WaveformOverlay overlay(
            nullptr, [] { return std::string("sand"); }, nullptr, c.host);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_FALSE(overlay.uses_window());
        overlay.show();
        EXPECT_TRUE(overlay.visible()) << "the states go on as in any session";
        EXPECT_EQ(overlay.state(), STATE_RECORDING);
        // One tick past the rebuild threshold, showing that the watchdog stays quiet when there is
        // no surface to watch.
        for (int i = 0; i < WATCHDOG_REBUILD_TICKS + 1; ++i) overlay._follow_tick();
        EXPECT_FALSE(log.contains("[overlay] panel stuck offscreen — rebuilding window"));
        overlay.mark_processing();
        EXPECT_EQ(overlay.state(), STATE_PROCESSING);
        EXPECT_FALSE(overlay.view()->isVisible()) << "no toolkit window in its place";
        overlay.hide();
        EXPECT_EQ(overlay.state(), STATE_IDLE);
    }
}
