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

// What log_mel_spectrogram computed for an earlier input: a later input that begins with the
// same samples (a recording that grew) has those frames copied rather than computed again, with
// the same result bit for bit.
struct MelCache {
    std::vector<float> samples;  // the earlier input
    int n_mels = 0;
    std::vector<float> values;  // log10 of each frame's mel energies, [frames][n_mels]
    std::vector<double> peaks;  // each frame's largest log10, before rounding
};
LogMel log_mel_spectrogram(const float* samples, size_t n, int n_mels, size_t padding,
                           MelCache& cache);

// How many leading samples a and b have in common, bit for bit.
size_t common_prefix(const std::vector<float>& a, const float* b, size_t n);

// Frames [start, start + count) of mel, zero-padded (in the normalised domain) to 3000 frames:
// the encoder's input for one window, [n_mels][3000].
std::vector<float> window_features(const LogMel& mel, int start, int count);

}  // namespace quillora::whisper
