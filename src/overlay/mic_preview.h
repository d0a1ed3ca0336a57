#pragma once
// MicPreviewEngine: a microphone stream of its own for the style previews of the settings
// window, independent of the recorder. It keeps the last three seconds and reduces them to the
// same bars, with the same gains and smoothing, as the overlay's fixed-axis binning.
//
// Construction, bins and close run on the main thread; the audio library calls the block
// callback on its own thread, which only appends under the history's lock.
#include <optional>
#include <string>
#include <vector>

#include "overlay/waveform_view.h"

// The audio library's own type, declared here so that the callback below has exactly the
// signature the library calls (its flags type is unsigned long).
struct PaStreamCallbackTimeInfo;

namespace quillora {

class MicPreviewEngine {
  public:
    static constexpr int PER_BIN = 433;
    static constexpr int RATE = 16000;
    static constexpr unsigned long BLOCK_FRAMES = RATE / 30;  // 533, about 1/30 s

    // Opens and starts the default microphone; never throws: a failure lands in error().
    MicPreviewEngine();
    ~MicPreviewEngine();
    MicPreviewEngine(const MicPreviewEngine&) = delete;
    MicPreviewEngine& operator=(const MicPreviewEngine&) = delete;

    // N_BINS bars in [-1, 1], newest on the right; updates the gains.
    std::vector<float> bins();
    // Stops and closes the stream; when it returns no callback runs any more. Idempotent.
    void close();

    const std::optional<std::string>& error() const { return error_; }
    bool streaming() const { return stream_ != nullptr; }
    WaveformHistory& history() { return history_; }

  private:
    static int _callback(const void* input, void* output, unsigned long frames,
                         const PaStreamCallbackTimeInfo* time_info, unsigned long status,
                         void* self);

    WaveformHistory history_;
    std::optional<std::string> error_;
    void* stream_ = nullptr;  // PaStream*
};

}  // namespace quillora
