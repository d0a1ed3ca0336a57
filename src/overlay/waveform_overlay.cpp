#include "overlay/waveform_overlay.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWindow>
#include <algorithm>

#include "storage/config.h"
#include "util/log.h"

namespace quillora {

namespace {

// WORKAROUND: a reparenting window manager's frame catches clicks meant for the window below,
// so the overlay bypasses the manager (override-redirect) and keeps itself on top by raising.
constexpr Qt::WindowFlags OVERLAY_FLAGS =
    Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
    Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus;

bool default_on_screen(const QWidget& w) {
    const QWindow* handle = w.windowHandle();
    return w.isVisible() && handle && handle->isExposed();
}

// Without a compositor transparent pixels come out black, so the rounded corners are cut with a
// shape (the pixels at least half covered by the corner mask) instead of alpha.
QRegion corner_shape(const styles::StyleRenderer* renderer, int w, int h) {
    QImage coverage(w, h, QImage::Format_Grayscale8);
    if (renderer) {
        coverage = renderer->MASK_IMG();
    } else {
        coverage.fill(0);
        QPainter p(&coverage);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, w, h).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(path, Qt::white);
    }
    QRegion shape;
    for (int y = 0; y < h; ++y) {
        const uchar* row = coverage.constScanLine(y);
        for (int x = 0; x < w;) {
            while (x < w && row[x] < 128) ++x;
            const int start = x;
            while (x < w && row[x] >= 128) ++x;
            if (x > start) shape += QRect(start, y, x - start, 1);
        }
    }
    return shape;
}

}  // namespace

QPoint overlay_origin(QPoint pointer, const std::vector<QRect>& screens, int w, int h) {
    int x = pointer.x() + CURSOR_OFFSET_X;
    int y = pointer.y() - CURSOR_OFFSET_Y_ABOVE - h;  // bottom edge 12 above the pointer
    for (const QRect& s : screens) {
        const bool inside = s.x() <= pointer.x() && pointer.x() <= s.x() + s.width() &&
                            s.y() <= pointer.y() && pointer.y() <= s.y() + s.height();
        if (!inside) continue;
        x = std::max(std::min(x, s.x() + s.width() - w - SCREEN_MARGIN), s.x() + SCREEN_MARGIN);
        y = std::max(std::min(y, s.y() + s.height() - h - SCREEN_MARGIN), s.y() + SCREEN_MARGIN);
        break;
    }
    return {x, y};
}

std::string configured_waveform_style() {
    Json value = get_config().get({"general", "waveform_style"}, "");
    return value.is_string() ? value.get<std::string>() : std::string();
}

WaveformOverlay::WaveformOverlay(RendererFactory make_renderer, StyleSource read_style,
                                 CompositingProbe compositing, OverlayHost host)
    : read_style_(std::move(read_style)),
      on_screen_(default_on_screen),
      compositing_(std::move(compositing)),
      can_show_(host.can_show) {
    try {
        renderer_ = make_renderer ? make_renderer() : std::make_unique<styles::StyleRenderer>();
        if (!renderer_) throw std::runtime_error("no renderer");
    } catch (...) {
        renderer_.reset();
        log_line("[overlay] styles unavailable (" + describe_current_exception() +
                 ") — classic green overlay");
    }
    follow_timer_.setTimerType(Qt::PreciseTimer);
    follow_timer_.setInterval(FOLLOW_INTERVAL_MS);
    QObject::connect(&follow_timer_, &QTimer::timeout, [this] { _follow_tick(); });
    redraw_timer_.setTimerType(Qt::PreciseTimer);
    redraw_timer_.setInterval(REDRAW_INTERVAL_MS);
    QObject::connect(&redraw_timer_, &QTimer::timeout, [this] { _redraw_tick(); });
    if (!can_show_) {
        log_line("[overlay] this session cannot float a window above others — no overlay");
    } else if (host.make_surface) {
        make_surface_ = std::move(host.make_surface);
        try {
            surface_ = make_surface_(WIDTH(), HEIGHT());
        } catch (...) {
            can_show_ = false;
            log_line("[overlay] no overlay surface (" + describe_current_exception() +
                     ") — no overlay");
        }
    }
    _create_window();
}

WaveformOverlay::~WaveformOverlay() {
    _stop_timers();
    delete view_;
}

void WaveformOverlay::_create_window() {
    // A surface is always blended by its compositor; a view that is never shown needs no shape.
    soft_corners_ = uses_window() ? compositing_ && compositing_() : true;
    view_ = new OverlayView(WIDTH(), HEIGHT(), nullptr, OVERLAY_FLAGS);
    view_->setAttribute(Qt::WA_ShowWithoutActivating);
    view_->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setFixedSize(WIDTH(), HEIGHT());
    // With a compositor the corners fade out through their alpha (an ARGB window); without one
    // they are cut off with a shape.
    if (soft_corners_)
        view_->setAttribute(Qt::WA_TranslucentBackground);
    else
        view_->setMask(corner_shape(renderer_.get(), WIDTH(), HEIGHT()));
    view_->move(PARKING_ORIGIN);
    _apply_window_traits();
}

void WaveformOverlay::_apply_window_traits() {
    if (!uses_window()) return;  // a surface keeps its traits; without one nothing is shown
    // Changing flags would unmap the window, so they are set only when something lost them.
    if (view_->windowFlags() != (view_->windowFlags() | OVERLAY_FLAGS)) {
        const bool was_visible = view_->isVisible();
        view_->setWindowFlags(view_->windowFlags() | OVERLAY_FLAGS);
        if (was_visible) view_->show();
    }
    if (view_->isVisible()) view_->raise();
}

void WaveformOverlay::_order_front(bool remap) {
    if (!uses_window()) {
        _present();  // maps the surface again if the compositor dropped it
        return;
    }
    // Qt may still believe the window shown after someone else unmapped it: map it afresh.
    if (remap && view_->isVisible() && !on_screen_(*view_)) view_->hide();
    if (!view_->isVisible()) view_->show();
    view_->raise();
}

QPoint WaveformOverlay::_cursor_anchor() const {
    std::vector<QRect> screens;
    for (QScreen* s : QGuiApplication::screens()) screens.push_back(s->geometry());
    return overlay_origin(QCursor::pos(), screens, WIDTH(), HEIGHT());
}

void WaveformOverlay::show() {
    // A compositor started or stopped since the window was made: its kind of corners no longer
    // fits, and a window's visual is fixed when it is made.
    if (uses_window() && compositing_ && compositing_() != soft_corners_) _rebuild_window();
    history_.reset();
    if (themed()) {
        std::string style = read_style_ ? read_style_() : std::string();
        _style = styles::is_style(style) ? style : "sand";
        _style_state = {};
        last_frame_ = QImage();
    }
    view_->setSamples(std::vector<float>(WIDTH(), 0.0f));
    state_ = STATE_RECORDING;
    view_->setState(state_);
    if (themed()) _render_themed_frame();
    _offscreen_ticks = 0;
    if (uses_window()) view_->move(_cursor_anchor());
    _apply_window_traits();
    _order_front();
    visible_ = true;
    _start_timers();
}

void WaveformOverlay::mark_processing() {
    if (!visible_) return;
    state_ = STATE_PROCESSING;
    view_->setState(state_);
    redraw_timer_.stop();
    if (themed()) {
        QImage frame =
            renderer_->processing_frame(last_frame_.isNull() ? nullptr : &last_frame_, {0, 0, 0});
        QImage image = _frame_to_nsimage(frame, renderer_->MASK_IMG());
        view_->setFrameImage(&image);
    }
    _present();
}

void WaveformOverlay::hide() {
    _stop_timers();
    if (surface_) surface_->hide();
    view_->hide();
    visible_ = false;
    state_ = STATE_IDLE;
    if (themed()) {
        last_frame_ = QImage();
        view_->setFrameImage(nullptr);
    }
}

void WaveformOverlay::add_audio_samples(const float* samples, size_t count) {
    history_.add_samples(samples, count);
}

void WaveformOverlay::_start_timers() {
    _stop_timers();
    follow_timer_.start();
    redraw_timer_.start();
}

void WaveformOverlay::_stop_timers() {
    follow_timer_.stop();
    redraw_timer_.stop();
}

void WaveformOverlay::_follow_tick() {
    if (!visible_) return;
    try {
        // A surface stays where its compositor put it.
        if (uses_window()) view_->move(_cursor_anchor());
        _watchdog_tick();
    } catch (...) {
        log_line("[overlay] follow tick failed: " + describe_current_exception());
    }
}

bool WaveformOverlay::_on_screen() const {
    if (surface_) return surface_->on_screen();
    return !can_show_ || on_screen_(*view_);  // nothing shown: nothing to put back
}

void WaveformOverlay::_watchdog_tick() {
    if (_on_screen()) {
        _offscreen_ticks = 0;
        return;
    }
    ++_offscreen_ticks;
    _apply_window_traits();
    // A fresh map takes a round trip to the server before the window counts as shown again, and
    // a busy server may need more than one tick: remapping on every tick could keep it unmapped.
    _order_front(_offscreen_ticks % REMAP_EVERY_TICKS == 1);
    if (_offscreen_ticks >= WATCHDOG_REBUILD_TICKS) {
        log_line("[overlay] panel stuck offscreen — rebuilding window");
        _rebuild_window();
        _offscreen_ticks = 0;
    }
}

void WaveformOverlay::_rebuild_window() {
    const std::string state = state_;
    OverlayView* old = view_;
    view_ = nullptr;
    try {
        if (surface_) surface_->hide();
        old->hide();
        old->deleteLater();  // it may be inside one of its own event handlers
    } catch (...) {
        log_line("[overlay] old panel teardown: " + describe_current_exception());
    }
    if (surface_) {
        // A fresh surface on a fresh connection to the compositor; the old one stays when none
        // can be made.
        try {
            surface_ = make_surface_(WIDTH(), HEIGHT());
        } catch (...) {
            log_line("[overlay] overlay surface not remade: " + describe_current_exception());
        }
    }
    _create_window();
    view_->setState(state);
    if (uses_window()) view_->move(_cursor_anchor());
    if (visible_) _order_front();
}

void WaveformOverlay::_redraw_tick() {
    if (!visible_ || state_ != STATE_RECORDING) return;
    try {
        if (themed())
            _render_themed_frame();
        else
            view_->setSamples(history_._downsample_to_view_width(WIDTH()));
        _present();
    } catch (...) {
        log_line("[overlay] redraw failed: " + describe_current_exception());
    }
}

void WaveformOverlay::_render_themed_frame() {
    std::vector<float> bins = history_._compute_bins_fixed_axis(WIDTH());
    std::vector<float> env(bins.size());
    std::transform(bins.begin(), bins.end(), env.begin(), [](float v) { return std::abs(v); });
    last_frame_ = renderer_->render_frame(_style, bins, env, _style_state, {0, 0, 0});
    QImage image = _frame_to_nsimage(last_frame_, renderer_->MASK_IMG());
    view_->setFrameImage(&image);
}

void WaveformOverlay::_present() {
    if (!surface_) return;
    // The view is the one drawing of the overlay; with a surface it paints into an image that is
    // handed over, transparent where its corners are.
    QImage image(WIDTH(), HEIGHT(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    view_->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    surface_->present(reinterpret_cast<const uint32_t*>(image.constBits()), image.width(),
                      image.height(), int(image.bytesPerLine()));
}

void WaveformOverlay::_on_space_changed() {
    if (!visible_) return;
    _apply_window_traits();
    _order_front();
}

}  // namespace quillora
