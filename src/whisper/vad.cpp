/*
 * Turns audio into one speech probability per 512-sample window, turns those probabilities into
 * padded speech chunks, cuts the chunks out and maps times in the cut audio back to the original.
 * measure_windows fills each window's loudness and spectral flatness, and probabilities_of scores
 * them against the clip's own noise floor. The cached overload of probabilities measures again
 * only the windows that are not wholly inside the samples shared with the previous call.
 * speech_chunks runs a hysteresis state machine over the probabilities. collect_chunks and
 * SpeechTimestampsMap must get the same chunk list, or the concatenated timeline and the map
 * disagree.
 */
#include "whisper/vad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "whisper/mel.h"

namespace quillora::whisper {
namespace {

// In-place radix-2 FFT for the detector's 512-sample windows.
void fft512(std::vector<std::complex<double>>& a) {
    // Bit-reversal permutation comes first so the butterflies below can work in place. The size
    // must be a power of two, as kVadWindow is.
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Butterfly stages of doubling length: each stage combines element pairs len/2 apart, with
    // twiddle factors wk = w^k.
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2.0 * std::numbers::pi / len);
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                const auto u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

double sigmoid(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

// Loudness (dB) and spectral flatness of windows [from, level.size()).
void measure_windows(const float* audio, size_t n, size_t from, std::vector<double>& level,
                     std::vector<double>& flatness) {
    // The Hann taper is built once per call and only shapes the spectrum; the energy uses the raw
    // samples.
    std::vector<std::complex<double>> spectrum(kVadWindow);
    std::vector<double> hann(kVadWindow);
    for (int i = 0; i < kVadWindow; ++i)
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kVadWindow);
    // Speech energy sits in 250 Hz..4 kHz (31.25 Hz per bin).
    constexpr int lo_bin = 8, hi_bin = 128;
    for (size_t w = from; w < level.size(); ++w) {
        double energy = 0;
        for (int i = 0; i < kVadWindow; ++i) {
            const size_t at = w * kVadWindow + i;
            // The last window usually runs past n, and its missing samples count as zeros. For
            // example, n = 1000 gives two windows, the second holding 488 real samples and 24
            // zeros.
            const double x = at < n ? audio[at] : 0.0;
            energy += x * x;
            spectrum[i] = x * hann[i];
        }
        // Mean power in decibels. The 1e-10 keeps log10 finite, so an all-zero window reads
        // exactly -100 dB, which probabilities_of treats as digital silence.
        level[w] = 10.0 * std::log10(energy / kVadWindow + 1e-10);
        fft512(spectrum);
        double log_sum = 0, sum = 0;
        for (int k = lo_bin; k < hi_bin; ++k) {
            // The 1e-12 keeps log finite on empty bins.
            const double p = std::norm(spectrum[k]) + 1e-12;
            log_sum += std::log(p);
            sum += p;
        }
        constexpr int bins = hi_bin - lo_bin;
        // Geometric over arithmetic mean of bin power: near 1 when power is spread evenly, as in
        // steady noise, and near 0 when a few bins hold it, as in tonal sound.
        flatness[w] = std::exp(log_sum / bins) / (sum / bins);
    }
}

std::vector<float> probabilities_of(const std::vector<double>& level,
                                    const std::vector<double>& flatness) {
    const size_t windows = level.size();
    // Noise floor: a low percentile of the windows that are not digital silence.
    std::vector<double> audible;
    for (double l : level)
        if (l > -90.0) audible.push_back(l);
    double floor = -100.0;
    if (!audible.empty()) {
        // This is the 10th percentile: with 25 audible windows, k = 2 picks the third quietest.
        // Windows at -90 dB or below are left out so stretches of exact zeros do not drag the
        // floor down. With none audible the floor stays -100.
        const size_t k = audible.size() / 10;
        std::nth_element(audible.begin(), audible.begin() + k, audible.end());
        floor = audible[k];
    }
    std::vector<float> out(windows);
    for (size_t w = 0; w < windows; ++w) {
        // Each factor is a soft step that is 0.5 at its centre: -50 dB for loud, 9 dB over the
        // floor for above_floor, flatness 0.3 for tonal. The divisor sets the sharpness; -40 dB
        // gives loud = sigmoid(5) ≈ 0.993. A window scores high only if it is loud and either well
        // above the floor or tonal.
        const double loud = sigmoid((level[w] + 50.0) / 2.0);
        const double above_floor = sigmoid((level[w] - floor - 9.0) / 1.5);
        const double tonal = sigmoid((0.3 - flatness[w]) / 0.05);
        out[w] = static_cast<float>(loud * std::max(above_floor, tonal));
    }
    return out;
}

}  // namespace

std::vector<float> BuiltinSpeechDetector::probabilities(const float* audio, size_t n) const {
    // Ceiling division, so n = 0 gives no windows and an empty result.
    const size_t windows = (n + kVadWindow - 1) / kVadWindow;
    std::vector<double> level(windows), flatness(windows);
    measure_windows(audio, n, 0, level, flatness);
    return probabilities_of(level, flatness);
}

std::vector<float> BuiltinSpeechDetector::probabilities(const float* audio, size_t n,
                                                        Cache& cache) const {
    // Example: 10000 cached samples and a new 20000 that begin with them give 19 reused windows
    // (10000 / 512 rounded down). Window 19 was zero-padded last time, so it is measured again.
    // The cap at cache.level.size() keeps reuse within what was measured.
    const size_t windows = (n + kVadWindow - 1) / kVadWindow;
    // A window whose samples all lie in the common beginning measures the same.
    const size_t reused = std::min(
        {common_prefix(cache.samples, audio, n) / kVadWindow, cache.level.size(), windows});
    // The new samples become the reference for the next call's comparison.
    cache.samples.assign(audio, audio + n);
    // Shrinking first drops stale measures past the reused ones. Growing then makes room for every
    // window, which measure_windows fills from index reused onward.
    cache.level.resize(reused);
    cache.flatness.resize(reused);
    cache.level.resize(windows);
    cache.flatness.resize(windows);
    measure_windows(audio, n, reused, cache.level, cache.flatness);
    return probabilities_of(cache.level, cache.flatness);
}

std::vector<SpeechChunk> speech_chunks(const std::vector<float>& probabilities, size_t n_samples,
                                       const VadOptions& o) {
    const double sr = kSampleRate;
    const long window = kVadWindow;
    // A negative option selects the derived value: threshold 0.5 gives 0.35, and threshold 0.1
    // hits the 0.01 lower bound. Probabilities between the two thresholds neither open nor close
    // speech.
    const float neg_threshold =
        o.neg_threshold < 0 ? std::max(o.threshold - 0.15f, 0.01f) : o.neg_threshold;
    // All lengths below are in samples. With the defaults, pad = 6400 and min_silence = 32000.
    const long min_speech = static_cast<long>(sr * o.min_speech_duration_ms / 1000);
    const long pad = static_cast<long>(sr * o.speech_pad_ms / 1000);
    // The cap leaves room for one window and for padding on both sides. With the default infinity,
    // no chunk is ever cut for length.
    const double max_speech = sr * o.max_speech_duration_s - window - 2.0 * pad;
    const long min_silence = static_cast<long>(sr * o.min_silence_duration_ms / 1000);
    // A silence longer than this (1568 samples) inside a chunk becomes the place to cut it if it
    // grows too long.
    const long min_silence_at_max_speech = static_cast<long>(sr * 98 / 1000);
    const long length = static_cast<long>(n_samples);

    // start = -1 marks that no chunk is open, which the check after the loop relies on.
    struct Open {
        long start = -1, end = -1;
    };
    std::vector<Open> speeches;
    Open current;
    bool triggered = false;
    // temp_end is where the current silence began (0 when none). prev_end is the start of the
    // latest silence longer than 98 ms, and next_start is where speech resumed after it.
    long temp_end = 0, prev_end = 0, next_start = 0;
    auto reset = [&] { prev_end = next_start = temp_end = 0; };
    for (size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const long at = window * static_cast<long>(i);
        // Speech after a dip cancels the pending silence. If a cut point was recorded before it,
        // this window is where a chunk split there would restart.
        if (p >= o.threshold && temp_end) {
            temp_end = 0;
            if (next_start < prev_end) next_start = at;
        }
        if (p >= o.threshold && !triggered) {
            triggered = true;
            current.start = at;
            continue;
        }
        // An over-long chunk is cut at the last long silence if there was one, otherwise hard at
        // this window.
        if (triggered && at - current.start > max_speech) {
            if (prev_end) {
                current.end = prev_end;
                speeches.push_back(current);
                current = {};
                // Still in the silence that was found: wait for speech; else speech resumed.
                if (next_start < prev_end)
                    triggered = false;
                else
                    current.start = next_start;
                reset();
            } else {
                current.end = at;
                speeches.push_back(current);
                current = {};
                reset();
                triggered = false;
                continue;
            }
        }
        if (p < neg_threshold && triggered) {
            if (!temp_end) temp_end = at;
            if (at - temp_end > min_silence_at_max_speech) prev_end = temp_end;
            // Pauses shorter than min_silence stay inside the chunk. With the defaults, a chunk
            // closes only once 32000 samples (2 s) have passed since temp_end, and it ends at
            // temp_end.
            if (at - temp_end < min_silence) continue;
            current.end = temp_end;
            // Chunks no longer than min_speech are dropped; with the default 0, every non-empty
            // one is kept.
            if (current.end - current.start > min_speech) speeches.push_back(current);
            current = {};
            reset();
            triggered = false;
        }
    }
    // Speech still open at the end runs to the last sample.
    if (current.start >= 0 && length - current.start > min_speech) {
        current.end = length;
        speeches.push_back(current);
    }
    // The first chunk gains pad before it (not below 0) and the last gains pad after it (not past
    // length). Between two chunks, a gap under 2 * pad is split evenly: a 4000-sample gap moves
    // each edge by 2000. A wider gap gives each side a full pad.
    for (size_t i = 0; i < speeches.size(); ++i) {
        Open& s = speeches[i];
        if (i == 0) s.start = std::max(0L, s.start - pad);
        if (i + 1 < speeches.size()) {
            Open& next = speeches[i + 1];
            const long gap = next.start - s.end;
            if (gap < 2 * pad) {
                s.end += gap / 2;
                next.start = std::max(0L, next.start - gap / 2);
            } else {
                s.end = std::min(length, s.end + pad);
                next.start = std::max(0L, next.start - pad);
            }
        } else {
            s.end = std::min(length, s.end + pad);
        }
    }
    std::vector<SpeechChunk> out;
    for (const Open& s : speeches)
        out.push_back({static_cast<size_t>(s.start), static_cast<size_t>(s.end)});
    return out;
}

std::vector<float> collect_chunks(const std::vector<float>& audio,
                                  const std::vector<SpeechChunk>& chunks) {
    std::vector<float> out;
    for (const SpeechChunk& c : chunks) {
        // Each chunk's end is clamped to the audio, and a chunk that starts at or past its clamped
        // end adds nothing.
        const size_t end = std::min(c.end, audio.size());
        if (c.start < end) out.insert(out.end(), audio.begin() + c.start, audio.begin() + end);
    }
    return out;
}

// A running sum of the gaps turns each chunk end into a position in the concatenated audio. Chunks
// [16000, 32000) and [48000, 64000) give ends 16000 and 32000, with 1.0 s and 2.0 s of silence
// before them. Chunks are expected in order and without overlap, as speech_chunks yields them.
SpeechTimestampsMap::SpeechTimestampsMap(const std::vector<SpeechChunk>& chunks) {
    size_t previous_end = 0, silent = 0;
    for (const SpeechChunk& c : chunks) {
        silent += c.start - previous_end;
        previous_end = c.end;
        chunk_end_sample_.push_back(c.end - silent);
        silence_before_.push_back(static_cast<double>(silent) / kSampleRate);
    }
}

// The time is placed in the first chunk whose concatenated end lies after it, and that chunk's
// preceding silence is added. In the example above, 1.0 s (sample 16000) maps to 3.0 s, the second
// chunk's start. As an end time it matches the first chunk's end exactly and maps to 2.0 s. Times
// past the last chunk use the last chunk's silence.
double SpeechTimestampsMap::original_time(double seconds, bool is_end) const {
    // With no chunks, the two timelines are the same.
    if (chunk_end_sample_.empty()) return seconds;
    const auto sample = static_cast<size_t>(std::max(0.0, seconds * kSampleRate));
    size_t index;
    const auto exact = std::find(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
    if (is_end && exact != chunk_end_sample_.end()) {
        index = static_cast<size_t>(exact - chunk_end_sample_.begin());
    } else {
        index = static_cast<size_t>(
            std::upper_bound(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample) -
            chunk_end_sample_.begin());
        index = std::min(index, chunk_end_sample_.size() - 1);
    }
    return std::round((silence_before_[index] + seconds) * 100.0) / 100.0;
}

}  // namespace quillora::whisper
