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

class OverlayTest : public ::testing::Test {
  protected:
    void SetUp() override { test::gui_app(); }
    std::string configured = "sand";
    std::unique_ptr<WaveformOverlay> make() {
        return std::make_unique<WaveformOverlay>(nullptr, [this] { return configured; });
    }
};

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
    overlay->_redraw_tick();  // frozen: no new frame
    EXPECT_EQ(overlay->last_frame(), recorded);

    overlay->hide();
    EXPECT_FALSE(overlay->visible());
    EXPECT_EQ(overlay->state(), STATE_IDLE);
    EXPECT_FALSE(overlay->follow_timer_active() || overlay->redraw_timer_active());
    EXPECT_FALSE(overlay->view()->has_frame_image());
    EXPECT_FALSE(overlay->view()->isVisible());

    overlay->mark_processing();  // after hide: nothing happens
    EXPECT_EQ(overlay->state(), STATE_IDLE);
    EXPECT_FALSE(overlay->visible());
    EXPECT_FALSE(overlay->follow_timer_active());
}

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
    configured = "sand";  // a change during a recording waits for the next show
    overlay->_redraw_tick();
    EXPECT_EQ(overlay->style(), "ember");
}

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
    ASSERT_EQ(overlay.view()->samples().size(), 80u);
    EXPECT_FLOAT_EQ(overlay.view()->samples()[0], 1.0f);
    overlay.mark_processing();
    EXPECT_EQ(overlay.view()->state(), STATE_PROCESSING);
    EXPECT_FALSE(overlay.view()->has_frame_image());
    overlay.hide();
}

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
    EXPECT_NE(overlay->view(), first);
    EXPECT_EQ(overlay->view()->state(), STATE_PROCESSING) << "the new window keeps the state";
    EXPECT_TRUE(overlay->view()->isVisible());

    for (int i = 0; i < WATCHDOG_REBUILD_TICKS; ++i) overlay->_follow_tick();
    EXPECT_EQ(rebuilds(), 2);

    on_screen = true;  // back on screen: the count starts again
    overlay->_follow_tick();
    EXPECT_EQ(overlay->offscreen_ticks(), 0);

    overlay->view()->hide();  // a desktop change re-asserts a visible overlay at once
    overlay->_on_space_changed();
    EXPECT_TRUE(overlay->view()->isVisible());

    overlay->hide();  // hidden: neither ticks nor desktop changes bring it back
    on_screen = false;
    overlay->_follow_tick();
    overlay->_on_space_changed();
    EXPECT_FALSE(overlay->view()->isVisible());
    EXPECT_EQ(overlay->offscreen_ticks(), 0);
}
