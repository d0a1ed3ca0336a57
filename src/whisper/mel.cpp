/*
 * Turns audio samples into the log-mel features the model reads. Each frame is centred on a
 * multiple of kHopLength and mirrored at the clip's ends, Hann-windowed, transformed by a
 * mixed-radix FFT into a power spectrum, summed through triangular mel filters kept as sparse
 * spans, and taken as log10. All values are then clamped to 8 below the clip's peak and mapped by
 * (v + 4) / 4. The cached variant keeps the previous samples and per-frame values so a recording
 * that grows only recomputes frames whose samples changed. window_features cuts a span of frames
 * into a zero-padded fixed-width window.
 */
#include "whisper/mel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "whisper/transcriber.h"

namespace quillora::whisper {
namespace {

// The non-redundant bins of a real 400-point FFT: 400 / 2 + 1 = 201.
constexpr int kBins = kFftSize / 2 + 1;

// Linear below 1000 Hz at 200/3 Hz per mel (1000 Hz is mel 15), logarithmic above with 27 mels per
// factor of 6.4: 6400 Hz gives 15 + 27 = 42.
double hz_to_mel(double hz) {
    constexpr double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return hz < min_log_hz ? hz / f_sp : min_log_mel + std::log(hz / min_log_hz) / logstep;
}

// Inverse of hz_to_mel: mel 42 gives 1000 * 6.4 = 6400 Hz.
double mel_to_hz(double mel) {
    constexpr double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return mel < min_log_mel ? mel * f_sp : min_log_hz * std::exp(logstep * (mel - min_log_mel));
}

struct Cx {
    double re, im;
};
// Plain arithmetic: std::complex multiplication checks for infinities through a library call.
inline Cx mul(Cx a, Cx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// Mixed-radix FFT for the fixed 400-point frame (2^4 * 5^2), in double so the features stay
// well inside the reference tolerance.
class Fft400 {
  public:
    // twiddle_[k] = e^(-2 pi i k / 400); the roots of any smaller transform of size n are every
    // (400 / n)-th entry.
    Fft400() : twiddle_(kFftSize), scratch_(kFftSize) {
        for (int k = 0; k < kFftSize; ++k) {
            const double a = -2.0 * std::numbers::pi * k / kFftSize;
            twiddle_[k] = {std::cos(a), std::sin(a)};
        }
    }
    // Power |X[k]|^2 of the first 201 bins.
    void power(const double* in, double* out) {
        // A member buffer rather than a local, so one Fft400 must not run two power() calls at
        // once.
        Cx* spectrum = spectrum_;
        recurse(in, spectrum, kFftSize, 1);
        for (int k = 0; k <= kFftSize / 2; ++k)
            out[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
    }

  private:
    // Decimation in time: the n inputs at `stride` split into p interleaved subsequences, each
    // transformed into its own block of m outputs, then combined. Radix 2 is taken while n is
    // even, then 5: 400, 200, 100, 50, 25, 5, 1. One scratch buffer serves every level because a
    // level combines only after its sub-transforms have returned.
    void recurse(const double* in, Cx* out, int n, int stride) {
        if (n == 1) {
            out[0] = {in[0], 0.0};
            return;
        }
        const int p = n % 2 == 0 ? 2 : 5;
        const int m = n / p;
        for (int r = 0; r < p; ++r) recurse(in + r * stride, out + r * m, m, stride * p);
        // step maps W_n^j to twiddle_[j * step], root maps W_p. For n = 25, p = 5: step 16, root
        // 80. Since r * k < n, r * k * step stays below 400.
        const int step = kFftSize / n, root = kFftSize / p;
        Cx* tmp = scratch_.data();
        Cx x[5];
        for (int k = 0; k < m; ++k) {
            x[0] = out[k];
            for (int r = 1; r < p; ++r) x[r] = mul(out[r * m + k], twiddle_[r * k * step]);
            // W_n^(r(k + qm)) = W_n^(rk) W_p^(rq): a p-point DFT of the twiddled inputs.
            for (int q = 0; q < p; ++q) {
                Cx acc = x[0];
                for (int r = 1; r < p; ++r) {
                    const Cx v = mul(x[r], twiddle_[root * ((r * q) % p)]);
                    acc.re += v.re;
                    acc.im += v.im;
                }
                tmp[k + q * m] = acc;
            }
        }
        // Results go through tmp because output k + q * m overwrites a value that later values of
        // k still read.
        std::copy(tmp, tmp + n, out);
    }
    std::vector<Cx> twiddle_, scratch_;
    Cx spectrum_[kFftSize];
};

// The non-zero span of one filter row, starting at bin `first`.
struct SparseFilter {
    int first = 0;
    std::vector<double> weights;
};

// An all-zero row leaves lo at kBins and no weights, so that filter sums to 0 and its log value is
// -10.
std::vector<SparseFilter> sparse_filters(int n_mels) {
    const std::vector<float> dense = mel_filters(n_mels);
    std::vector<SparseFilter> out(n_mels);
    for (int m = 0; m < n_mels; ++m) {
        const float* row = dense.data() + static_cast<size_t>(m) * kBins;
        int lo = 0, hi = kBins - 1;
        while (lo < kBins && row[lo] == 0.0f) ++lo;
        while (hi >= lo && row[hi] == 0.0f) --hi;
        out[m].first = lo;
        for (int k = lo; k <= hi; ++k) out[m].weights.push_back(row[k]);
    }
    return out;
}

}  // namespace

// n_mels + 2 edge frequencies spaced evenly in mel from 0 to half the sample rate; filter i rises
// from f[i] to f[i + 1] and falls to f[i + 2]. norm gives each triangle unit area in Hz (height
// norm, base f[i + 2] - f[i]). Bin k lies at k * kSampleRate / 400 Hz.
std::vector<float> mel_filters(int n_mels) {
    if (n_mels <= 0 || n_mels > 256)
        throw Error("unsupported number of mel bins: " + std::to_string(n_mels));
    const double max_mel = hz_to_mel(kSampleRate / 2.0);
    std::vector<double> f(n_mels + 2);
    for (int i = 0; i < n_mels + 2; ++i) f[i] = mel_to_hz(max_mel * i / (n_mels + 1));
    std::vector<float> out(static_cast<size_t>(n_mels) * kBins, 0.0f);
    for (int i = 0; i < n_mels; ++i) {
        const double norm = 2.0 / (f[i + 2] - f[i]);
        for (int k = 0; k < kBins; ++k) {
            const double hz = static_cast<double>(k) * kSampleRate / kFftSize;
            const double lower = (hz - f[i]) / (f[i + 1] - f[i]);
            const double upper = (f[i + 2] - hz) / (f[i + 2] - f[i + 1]);
            out[static_cast<size_t>(i) * kBins + k] =
                static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
        }
    }
    return out;
}

namespace {

// Features of n samples and padding, their data zeroed; the samples checked first.
LogMel empty_features(const float* samples, size_t n, int n_mels, size_t padding) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(samples[i]))
            throw Error("audio sample " + std::to_string(i) + " is not a finite number");
    LogMel mel;
    mel.n_mels = n_mels;
    mel.frames = static_cast<int>((n + padding) / kHopLength);
    mel.data.assign(static_cast<size_t>(n_mels) * mel.frames, 0.0f);
    return mel;
}

// The input followed by padding zeros, as the centred frames read it: mirrored by half a frame at
// both ends (edge not repeated).
struct Signal {
    const float* samples;
    size_t n;
    long len;  // with the padding
    // Mirror without repeating the edge: with len 10, index -3 reads 3 and 11 reads 2 * 9 - 11 =
    // 7. With len 1 the formula would fold onto itself, hence the single sample.
    double at(long i) const {
        if (len == 1) return samples[0];
        if (i < 0) i = -i;
        if (i >= len) i = 2 * (len - 1) - i;
        if (i < 0 || i >= len) return 0.0;  // clip shorter than half a frame
        // Positions at or past n are the padding zeros.
        return i < static_cast<long>(n) ? samples[i] : 0.0;
    }
};

// The log10 mel energies of one frame at a time.
class FrameLogMel {
  public:
    explicit FrameLogMel(int n_mels)
        : filters_(sparse_filters(n_mels)), window_(kFftSize), frame_(kFftSize), power_(kBins) {
        // Periodic Hann window (divided by kFftSize, not kFftSize - 1).
        for (int i = 0; i < kFftSize; ++i)
            window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kFftSize);
    }
    // Writes frame t's values to out[m * stride]; returns the largest.
    double compute(const Signal& signal, int t, float* out, size_t stride) {
        constexpr long half = kFftSize / 2;
        // Frame t is centred on sample t * kHopLength, so it starts half a frame earlier.
        const long begin = static_cast<long>(t) * kHopLength - half;
        for (int i = 0; i < kFftSize; ++i) frame_[i] = signal.at(begin + i) * window_[i];
        fft_.power(frame_.data(), power_.data());
        double peak = -1e300;
        for (size_t m = 0; m < filters_.size(); ++m) {
            const SparseFilter& f = filters_[m];
            double acc = 0.0;
            for (size_t j = 0; j < f.weights.size(); ++j) acc += f.weights[j] * power_[f.first + j];
            // Power under 1e-10 is floored so silence gives -10 rather than minus infinity.
            const double v = std::log10(std::max(acc, 1e-10));
            out[m * stride] = static_cast<float>(v);
            peak = std::max(peak, v);
        }
        return peak;
    }

  private:
    std::vector<SparseFilter> filters_;
    std::vector<double> window_, frame_, power_;
    Fft400 fft_;
};

// Whisper's normalisation: clamped to (peak - 8), then scaled.
inline float normalised(float v, float floor) {
    // With a peak of 1.5 the floor is -6.5: a value of -10 becomes (-6.5 + 4) / 4 = -0.625.
    return (std::max(v, floor) + 4.0f) / 4.0f;
}

}  // namespace

LogMel log_mel_spectrogram(const float* samples, size_t n, int n_mels, size_t padding) {
    // Built first, so an unsupported n_mels throws before the samples are checked.
    FrameLogMel frames(n_mels);
    LogMel mel = empty_features(samples, n, n_mels, padding);
    if (mel.frames == 0) return mel;
    const Signal signal{samples, n, static_cast<long>(n + padding)};
    // log10 values are kept in the output itself (float is ample for them) so long recordings
    // need no second full-size buffer.
    double peak = -1e300;
    // The output is [n_mels][frames], so frame t writes column t with a stride of frames.
    // Normalising needs the whole clip's peak, hence the second pass.
    for (int t = 0; t < mel.frames; ++t)
        peak = std::max(
            peak, frames.compute(signal, t, mel.data.data() + t, static_cast<size_t>(mel.frames)));
    const float floor = static_cast<float>(peak - 8.0);
    for (float& v : mel.data) v = normalised(v, floor);
    return mel;
}

// Compares bit patterns, so 0.0 and -0.0 differ. Whole 4096-float blocks are compared first, then
// single floats; the result never exceeds either length.
size_t common_prefix(const std::vector<float>& a, const float* b, size_t n) {
    const size_t limit = std::min(a.size(), n);
    constexpr size_t kBlock = 4096;
    size_t at = 0;
    while (at + kBlock <= limit && std::memcmp(a.data() + at, b + at, kBlock * sizeof(float)) == 0)
        at += kBlock;
    while (at < limit && std::memcmp(a.data() + at, b + at, sizeof(float)) == 0) ++at;
    return at;
}

LogMel log_mel_spectrogram(const float* samples, size_t n, int n_mels, size_t padding,
                           MelCache& cache) {
    FrameLogMel frames(n_mels);
    LogMel mel = empty_features(samples, n, n_mels, padding);
    // Frame t reads samples up to t * 160 + 199 (mirrored only at the start): it is the same
    // while those are the same and none of them was the earlier input's padding or end mirror.
    size_t reused = 0;
    // Values depend on the filter bank, so they are reused only for the same n_mels.
    if (cache.n_mels == n_mels) {
        const size_t common = common_prefix(cache.samples, samples, n);
        if (common >= kFftSize / 2)
            reused = std::min((common - kFftSize / 2) / kHopLength + 1, cache.peaks.size());
    }
    reused = std::min(reused, static_cast<size_t>(mel.frames));
    const size_t mels = static_cast<size_t>(n_mels);
    cache.n_mels = n_mels;
    // The signal reads this copy.
    cache.samples.assign(samples, samples + n);
    // Truncating keeps the reused frames' values and peaks; the second resize makes room for the
    // new frames. cache.values is frame-major, [frames][n_mels], so each frame writes contiguously
    // with stride 1.
    cache.values.resize(reused * mels);
    cache.peaks.resize(reused);
    cache.values.resize(static_cast<size_t>(mel.frames) * mels);
    const Signal signal{cache.samples.data(), n, static_cast<long>(n + padding)};
    for (int t = static_cast<int>(reused); t < mel.frames; ++t)
        cache.peaks.push_back(
            frames.compute(signal, t, cache.values.data() + static_cast<size_t>(t) * mels, 1));
    // The peak covers every frame, old and new, so a louder addition lowers the normalised values
    // of earlier frames too.
    double peak = -1e300;
    for (double p : cache.peaks) peak = std::max(peak, p);
    const float floor = static_cast<float>(peak - 8.0);
    // Transposes the cached layout into the [n_mels][frames] output.
    for (int t = 0; t < mel.frames; ++t)
        for (size_t m = 0; m < mels; ++m)
            mel.data[m * mel.frames + t] =
                normalised(cache.values[static_cast<size_t>(t) * mels + m], floor);
    return mel;
}

// Each of the n_mels rows gets `count` frames from `start`; its columns past `count` stay zero,
// and a count of 0 yields an all-zero window.
std::vector<float> window_features(const LogMel& mel, int start, int count) {
    if (start < 0 || count < 0 || start + count > mel.frames || count > kWindowFrames)
        throw Error("feature window out of range");
    std::vector<float> out(static_cast<size_t>(mel.n_mels) * kWindowFrames, 0.0f);
    for (int m = 0; m < mel.n_mels; ++m) {
        const float* src = mel.data.data() + static_cast<size_t>(m) * mel.frames + start;
        std::copy(src, src + count, out.data() + static_cast<size_t>(m) * kWindowFrames);
    }
    return out;
}

}  // namespace quillora::whisper
