#pragma once
// The General tab's live style previews: one view per offered style, fed from a microphone
// stream of their own (MicPreviewEngine) through the overlay's renderer, only while the settings
// window is on screen. The timer ticks 24 times a second and the bars move at every tick (so the
// gains keep the overlay's dynamics per call), but a tick draws one preview, the styles taking
// turns, so each moves 12 times a second; over a quiet microphone only every third turn is drawn;
// a preview that is not on screen (another tab, a minimised window) is not drawn at all. A frame
// costs over a millisecond, and drawing both at every tick took a tenth of a core. The window
// starts them on show and stops them on close; the views and each style's renderer state stay, so
// the next show resumes the same previews.
//
// Main thread only (the engine's audio callback runs on the audio library's thread and only
// appends under its own lock).
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "overlay/mic_preview.h"
#include "overlay/waveform_styles.h"

namespace quillora::settings {

inline constexpr int PREVIEW_FPS = 24;
// Bars all below this (a silent room after the gains) count as a quiet microphone.
inline constexpr float QUIET_BAR = 0.05f;
inline constexpr int QUIET_EVERY = 3;

// Shows the last frame given to it, scaled into its bounds.
class _StylePreviewView : public QWidget {
  public:
    explicit _StylePreviewView(QWidget* parent = nullptr);
    void setImage(QImage image);
    const QImage& image() const { return image_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image_;
};

class StylePreviews {
  public:
    using EngineFactory = std::function<std::unique_ptr<MicPreviewEngine>()>;
    using RendererFactory = std::function<std::unique_ptr<styles::StyleRenderer>()>;

    // Factories default to the real microphone and renderer; tests pass their own.
    explicit StylePreviews(EngineFactory make_engine = {}, RendererFactory make_renderer = {});
    ~StylePreviews();

    // Registers style's view, in style order (the General tab's builder does this).
    void register_view(const std::string& style, _StylePreviewView* view);

    void _start_style_previews();
    void _stop_style_previews();
    void _tick();

    bool running() const { return timer_.isActive(); }
    int frames_drawn() const { return frames_drawn_; }
    int engines_opened() const { return engines_opened_; }
    MicPreviewEngine* engine() const { return engine_.get(); }

  private:
    EngineFactory make_engine_;
    RendererFactory make_renderer_;
    std::vector<std::pair<std::string, _StylePreviewView*>> views_;
    std::map<std::string, styles::StyleState> states_;
    std::unique_ptr<styles::StyleRenderer> renderer_;
    std::unique_ptr<MicPreviewEngine> engine_;
    QTimer timer_;
    int engines_opened_ = 0;
    size_t next_view_ = 0;  // the style whose turn it is
    int quiet_turns_ = 0;   // turns in a row over a quiet microphone
    int frames_drawn_ = 0;
};

}  // namespace quillora::settings
