#pragma once
// WaveformOverlay: the small floating window beside the pointer while the user dictates. It
// never takes focus, lets clicks through, stays above other windows, follows the pointer 60
// times a second and redraws the waveform 30 times a second while recording. A watchdog puts it
// back when something outside unmaps it, and rebuilds it when that keeps failing.
//
// Where the toolkit's windows cannot float like that (a Wayland session), the same drawing goes
// to a surface the platform makes, which the compositor places (bottom centre of an output)
// and which therefore does not follow the pointer; where the session offers neither, the
// overlay keeps its states and shows nothing.
//
// Main thread only, except add_audio_samples (the recorder's audio thread).
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "overlay/overlay_interface.h"
#include "overlay/waveform_styles.h"
#include "overlay/waveform_view.h"
#include "platform/platform.h"

namespace quillora {

inline const std::string STATE_IDLE = "idle";
inline const std::string STATE_RECORDING = "recording";
inline const std::string STATE_PROCESSING = "processing";

inline constexpr int CURSOR_OFFSET_X = 25;
inline constexpr int CURSOR_OFFSET_Y_ABOVE = 12;
inline constexpr int FOLLOW_INTERVAL_MS = 16;  // about 60 Hz
inline constexpr int REDRAW_INTERVAL_MS = 33;  // about 30 Hz
inline constexpr int WATCHDOG_REBUILD_TICKS = 60;
inline constexpr int REMAP_EVERY_TICKS = 10;  // an unmapped window is mapped again this often
inline constexpr int SCREEN_MARGIN = 4;
inline constexpr QPoint PARKING_ORIGIN{-9999, -9999};

// Top-left corner (Qt's coordinates, y down) of a window of size w x h placed beside the pointer:
// right of it and above it, clamped to the first screen that contains the pointer (edges
// included) with a margin of 4; the upper bound is applied first so that the lower one wins on a
// screen too small for the window. Unclamped when no screen holds the pointer.
QPoint overlay_origin(QPoint pointer, const std::vector<QRect>& screens, int w, int h);

// The configured style ("general" / "waveform_style"), or "" when absent or not text.
std::string configured_waveform_style();

// Where the overlay is drawn. The default: the toolkit's own window beside the pointer.
struct OverlayHost {
    // False where the session cannot float anything above other windows: nothing is drawn.
    bool can_show = true;
    // The platform's surface of the given size, or none for the toolkit's window; throws when
    // the session needs a surface and cannot make one (nothing is drawn then).
    std::function<std::unique_ptr<OverlaySurface>(int width, int height)> make_surface;
};

class WaveformOverlay : public RecordingOverlay {
  public:
    // Makes the renderer; throwing puts the overlay in classic mode for its whole life.
    using RendererFactory = std::function<std::unique_ptr<styles::StyleRenderer>()>;
    using StyleSource = std::function<std::string()>;
    using OnScreenProbe = std::function<bool(const QWidget&)>;
    // Whether a compositor blends translucent windows (the platform's answer); none: never.
    using CompositingProbe = std::function<bool()>;

    explicit WaveformOverlay(RendererFactory make_renderer = nullptr,
                             StyleSource read_style = configured_waveform_style,
                             CompositingProbe compositing = nullptr, OverlayHost host = {});
    ~WaveformOverlay() override;
    WaveformOverlay(const WaveformOverlay&) = delete;
    WaveformOverlay& operator=(const WaveformOverlay&) = delete;

    void show() override;
    void mark_processing() override;
    void hide() override;
    bool visible() const override { return visible_; }
    void add_audio_samples(const float* samples, size_t count) override;

    const std::string& state() const { return state_; }
    bool themed() const { return renderer_ != nullptr; }
    int WIDTH() const { return themed() ? styles::OW : 80; }
    int HEIGHT() const { return themed() ? styles::OH : 55; }
    const std::string& style() const { return _style; }
    // Whether the current window has soft (alpha) corners rather than a shape cut from the mask.
    bool soft_corners() const { return soft_corners_; }
    // Whether the toolkit's window shows the overlay (else a platform surface, or nothing).
    bool uses_window() const { return can_show_ && !surface_; }

    // The desktop (workspace) changed: re-assert the window while visible. The platform layer
    // calls this on its desktop-change notification.
    void _on_space_changed();

    // Timer bodies, callable directly by tests.
    void _follow_tick();
    void _redraw_tick();

    // For tests: the current window (replaced by a rebuild), the history, the timers, the last
    // frame and a replacement for the on-screen check.
    OverlayView* view() const { return view_; }
    WaveformHistory& history() { return history_; }
    bool follow_timer_active() const { return follow_timer_.isActive(); }
    bool redraw_timer_active() const { return redraw_timer_.isActive(); }
    const QImage& last_frame() const { return last_frame_; }
    int offscreen_ticks() const { return _offscreen_ticks; }
    void set_on_screen_probe(OnScreenProbe probe) { on_screen_ = std::move(probe); }

  private:
    void _create_window();
    void _apply_window_traits();
    void _order_front(bool remap = true);
    void _start_timers();
    void _stop_timers();
    void _watchdog_tick();
    void _rebuild_window();
    void _render_themed_frame();
    void _present();
    bool _on_screen() const;
    QPoint _cursor_anchor() const;

    std::unique_ptr<styles::StyleRenderer> renderer_;
    StyleSource read_style_;
    OnScreenProbe on_screen_;
    CompositingProbe compositing_;
    bool soft_corners_ = false;
    bool can_show_ = true;
    std::unique_ptr<OverlaySurface> surface_;  // when set, the view is drawn into it, never shown
    std::function<std::unique_ptr<OverlaySurface>(int, int)> make_surface_;
    OverlayView* view_ = nullptr;              // the window; owned here, replaced on rebuild
    WaveformHistory history_;
    std::string _style = "sand";
    styles::StyleState _style_state;
    QImage last_frame_;
    bool visible_ = false;
    std::string state_ = STATE_IDLE;
    QTimer follow_timer_, redraw_timer_;
    int _offscreen_ticks = 0;
};

}  // namespace quillora
