#pragma once
// Whisper's log-mel front end: 16 kHz samples -> normalised log-mel features [n_mels][frames].
#include <cstddef>
#include <vector>

namespace quillora::whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;        // 25 ms
inline constexpr int kHopLength = 160;      // 10 ms: one feature frame
inline constexpr int kWindowFrames = 3000;  // one 30-second window
inline constexpr int kWindowSamples = kWindowFrames * kHopLength;

// Slaney-style mel filterbank (area-normalised triangles, 0..8 kHz), [n_mels][201] row-major.
std::vector<float> mel_filters(int n_mels);

struct LogMel {
    int n_mels = 0;
    int frames = 0;
    std::vector<float> data;  // [n_mels][frames], row-major
    float at(int mel, int frame) const { return data[static_cast<size_t>(mel) * frames + frame]; }
};

// Log-mel of samples followed by padding zero samples: floor((n + padding) / 160) frames (the
// STFT's last centred frame is dropped). The clamp to (max - 8) uses the maximum over all of
// them. Throws whisper::Error on a non-finite sample or an unsupported n_mels.
LogMel log_mel_spectrogram(const float* samples, size_t n, int n_mels, size_t padding);

// Frames [start, start + count) of mel, zero-padded (in the normalised domain) to 3000 frames:
// the encoder's input for one window, [n_mels][3000].
std::vector<float> window_features(const LogMel& mel, int start, int count);

}  // namespace quillora::whisper
