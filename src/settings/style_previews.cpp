/*
 * Drives the settings window's style previews from one timer. Start makes the renderer and the
 * microphone engine when they are missing. Each tick reads the engine's bins and draws at most one
 * on-screen view, the views taking turns. Stop closes the engine but keeps the renderer, the views
 * and each style's state, so the next start resumes them.
 */
#include "settings/style_previews.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "overlay/waveform_view.h"
#include "util/log.h"

namespace quillora::settings {

_StylePreviewView::_StylePreviewView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void _StylePreviewView::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

void _StylePreviewView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(rect(), image_);
}

StylePreviews::StylePreviews(EngineFactory make_engine, RendererFactory make_renderer)
    : make_engine_(std::move(make_engine)), make_renderer_(std::move(make_renderer)) {
    // Empty factories fall back to the real microphone engine and renderer.
    if (!make_engine_) make_engine_ = [] { return std::make_unique<MicPreviewEngine>(); };
    if (!make_renderer_) make_renderer_ = [] { return std::make_unique<styles::StyleRenderer>(); };
    timer_.setTimerType(Qt::PreciseTimer);
    // 1000 / 24 = 41.67, rounded to a 42 ms interval.
    timer_.setInterval(static_cast<int>(std::lround(1000.0 / PREVIEW_FPS)));
    // A failing tick is logged and the timer keeps running, so the next tick tries again.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        try {
            _tick();
        } catch (...) {
            log_line("[settings] preview tick error: " + describe_current_exception());
        }
    });
}

StylePreviews::~StylePreviews() {
    _stop_style_previews();
}

void StylePreviews::register_view(const std::string& style, _StylePreviewView* view) {
    views_.emplace_back(style, view);
}

void StylePreviews::_start_style_previews() {
    // A second start while running opens no second engine.
    if (views_.empty() || timer_.isActive()) return;
    try {
        // On failure the timer is not started and renderer_ stays null, so the next start tries
        // again.
        if (!renderer_) renderer_ = make_renderer_();
    } catch (...) {
        log_line("[settings] style previews unavailable: " + describe_current_exception());
        return;
    }
    if (!engine_) {
        engine_ = make_engine_();
        ++engines_opened_;
        // An engine that reports an error is kept, and the timer still starts.
        if (engine_->error()) log_line("[settings] preview mic error: " + *engine_->error());
    }
    timer_.start();
}

void StylePreviews::_stop_style_previews() {
    timer_.stop();
    if (engine_) {
        engine_->close();
        // Releasing the engine makes the next start open a new one, which engines_opened_ counts.
        engine_.reset();
    }
}

namespace {

// Drawing a preview nobody can see is wasted: its tab is not the current one, it is scrolled
// away, or the window is minimised.
bool on_screen(const QWidget* view) {
    return view->isVisible() && !view->visibleRegion().isEmpty() &&
           !(view->window()->windowState() & Qt::WindowMinimized);
}

}  // namespace

void StylePreviews::_tick() {
    if (!engine_ || !renderer_ || views_.empty()) return;
    const std::vector<float> bins = engine_->bins();
    float loudest = 0;
    for (float b : bins) loudest = std::max(loudest, std::fabs(b));
    quiet_turns_ = loudest < QUIET_BAR ? quiet_turns_ + 1 : 0;
    // Over silence the picture barely changes (the shimmer, settling grains): a third of the
    // turns keep it alive. The first quiet turn is drawn, so the bars fall back at once.
    if (quiet_turns_ > 1 && quiet_turns_ % QUIET_EVERY != 1) return;
    for (size_t n = 0; n < views_.size(); ++n) {
        // The search starts at the view whose turn it is and skips views that are off screen;
        // next_view_ may reach views_.size(), which the modulo wraps to 0.
        const size_t at = (next_view_ + n) % views_.size();
        auto& [style, view] = views_[at];
        if (!on_screen(view)) continue;
        std::vector<float> envelope(bins.size());
        for (size_t i = 0; i < bins.size(); ++i) envelope[i] = std::fabs(bins[i]);
        QImage frame =
            renderer_->render_frame(style, bins, envelope, states_[style], styles::Rgb{0, 0, 0});
        view->setImage(_frame_to_nsimage(frame, renderer_->MASK_IMG()));
        ++frames_drawn_;
        next_view_ = at + 1;
        return;
    }
}

}  // namespace quillora::settings
