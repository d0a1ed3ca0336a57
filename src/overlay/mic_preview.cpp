#include "overlay/mic_preview.h"

#include <portaudio.h>

#include "audio/portaudio_access.h"
#include "overlay/waveform_styles.h"

namespace quillora {

MicPreviewEngine::MicPreviewEngine() {
    PaStream* stream = nullptr;
    try {
        // No cast: a callback of any other signature would not compile here.
        // At the device's high latency: a preview may lag a few blocks.
        stream = portaudio_open_default_input(1, RATE, BLOCK_FRAMES, &MicPreviewEngine::_callback,
                                              this, InputLatency::high);
        portaudio_start(stream);
    } catch (const std::exception& e) {
        if (stream) portaudio_close(stream, false);
        error_ = e.what();
        return;
    }
    stream_ = stream;
}

MicPreviewEngine::~MicPreviewEngine() {
    close();
}

int MicPreviewEngine::_callback(const void* input, void*, unsigned long frames,
                                const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                                void* self) {
    // Status flags (overflows) are ignored: a preview only needs the recent level.
    if (input)
        static_cast<MicPreviewEngine*>(self)->history_.add_samples(static_cast<const float*>(input),
                                                                   frames);
    return paContinue;
}

std::vector<float> MicPreviewEngine::bins() {
    return history_._compute_bins_fixed_axis(styles::N_BINS);
}

void MicPreviewEngine::close() {
    if (!stream_) return;
    auto* stream = static_cast<PaStream*>(stream_);
    stream_ = nullptr;
    // Pa_StopStream returns only after the last callback has finished. Errors are of no use here.
    Pa_StopStream(stream);
    portaudio_close(stream, false);
}

}  // namespace quillora
