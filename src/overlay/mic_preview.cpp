#include "overlay/mic_preview.h"

#include <portaudio.h>

#include "audio/sound_library_messages.h"
#include "overlay/waveform_styles.h"

namespace quillora {

MicPreviewEngine::MicPreviewEngine() {
    route_sound_library_messages();
    PaError err = Pa_Initialize();
    if (err != paNoError) {
        error_ = Pa_GetErrorText(err);
        return;
    }
    initialised_ = true;
    PaStream* stream = nullptr;
    // The default input at the device's high latency: a preview may lag a few blocks, and the
    // low-latency default made the sound server's client poll so often that it took as much of
    // a core as drawing the previews.
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info) {
        error_ = Pa_GetErrorText(paDeviceUnavailable);
        return;
    }
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = info->defaultHighInputLatency;
    // No cast: a callback of any other signature would not compile here.
    err = Pa_OpenStream(&stream, &input, nullptr, RATE, BLOCK_FRAMES, paNoFlag,
                        &MicPreviewEngine::_callback, this);
    if (err == paNoError) {
        err = Pa_StartStream(stream);
        if (err != paNoError) Pa_CloseStream(stream);
    }
    if (err != paNoError) {
        error_ = Pa_GetErrorText(err);
        return;
    }
    stream_ = stream;
}

MicPreviewEngine::~MicPreviewEngine() {
    close();
    if (initialised_) Pa_Terminate();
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
    Pa_CloseStream(stream);
}

}  // namespace quillora
