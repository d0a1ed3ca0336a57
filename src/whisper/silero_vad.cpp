/*
 * Reads the voice-activity network's weights from a safetensors file into named float vectors,
 * then scores audio window by window. load parses an 8-byte little-endian header length, a JSON
 * header and the raw data after it, and checks each tensor of a fixed set for presence, float32
 * type, shape and bounds. probabilities runs each window through a learned STFT (a convolution
 * whose magnitude is taken), four kernel-3 convolutions, one LSTM cell and a linear head with a
 * sigmoid. The LSTM state and the 64-sample context carry from window to window within one call
 * and start at zero on each call.
 */
#include "whisper/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "whisper/transcriber.h"

namespace quillora::whisper {

// Owns every tensor under its safetensors name. load fills all fifteen before a detector exists,
// so get, whose map lookup throws std::out_of_range on an unknown name, always finds its tensor
// during probabilities.
struct SileroSpeechDetector::Weights {
    std::map<std::string, std::vector<float>> tensors;
    const float* get(const std::string& name) const { return tensors.at(name).data(); }
};

namespace {

// Samples from the end of the previous window kept in front of each new one, so the first STFT
// frame spans the window boundary.
constexpr int kContext = 64;
constexpr int kInput = kContext + kVadWindow;  // 576
constexpr int kPadded = kInput + 64;           // 640, mirrored on the right
// With kPadded at 640, (640 - 256) / 128 + 1 gives 4 STFT frames per window, each 256 taps long
// and 128 samples apart.
constexpr int kStftTaps = 256, kStftHop = 128, kStftFrames = (kPadded - kStftTaps) / kStftHop + 1;
// stft_conv.weight has 258 rows: the first 129 give the real part of each bin, the next 129 the
// imaginary part.
constexpr int kBins = 129, kHidden = 128;

// Dot product with several partial sums so the compiler can vectorise it.
float dot(const float* a, const float* b, int n) {
    // Eight independent accumulators; for n = 256 every element goes through this loop, and the
    // scalar tail below only runs when n is not a multiple of 8.
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
    float total = 0;
    for (; i < n; ++i) total += a[i] * b[i];
    for (float v : s) total += v;
    return total;
}

// Kernel-3 convolution over time with one zero of padding each side, bias and ReLU.
// in: [cin][t_in], out: [cout][t_out].
std::vector<float> conv3_relu(const std::vector<float>& in, int cin, int t_in, const float* w,
                              const float* bias, int cout, int stride, int* t_out) {
    *t_out = (t_in + 2 - 3) / stride + 1;
    // Zero padding written out, so the inner loop has no bounds checks.
    const int width = t_in + 2;
    std::vector<float> padded(static_cast<size_t>(cin) * width, 0.0f);
    // Precondition: in holds cin * t_in values. Each channel is copied one column to the right,
    // leaving columns 0 and t_in + 1 at zero.
    for (int c = 0; c < cin; ++c)
        std::copy(in.begin() + static_cast<long>(c) * t_in,
                  in.begin() + static_cast<long>(c + 1) * t_in,
                  padded.begin() + static_cast<long>(c) * width + 1);
    std::vector<float> out(static_cast<size_t>(cout) * *t_out);
    for (int o = 0; o < cout; ++o) {
        // Weights are laid out [cout][cin][3], so output channel o starts o * cin * 3 floats in.
        const float* wo = w + static_cast<size_t>(o) * cin * 3;
        for (int t = 0; t < *t_out; ++t) {
            float acc[3] = {0, 0, 0};
            // Output step t reads padded columns t*stride to t*stride+2, so t_out works out to
            // (t_in - 1) / stride + 1; for example 4 frames at stride 2 give 2 outputs.
            const float* x = padded.data() + t * stride;
            for (int c = 0; c < cin; ++c) {
                const float* wk = wo + c * 3;
                const float* xc = x + static_cast<size_t>(c) * width;
                acc[0] += wk[0] * xc[0];
                acc[1] += wk[1] * xc[1];
                acc[2] += wk[2] * xc[2];
            }
            out[static_cast<size_t>(o) * *t_out + t] =
                std::max(bias[o] + acc[0] + acc[1] + acc[2], 0.0f);
        }
    }
    return out;
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// Builds the integer from the first eight bytes of b, byte 7 most significant; the caller has
// already checked that b has at least 8 bytes.
uint64_t u64_le(const std::string& b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

}  // namespace

std::unique_ptr<SileroSpeechDetector> SileroSpeechDetector::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot open VAD weights " + path);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 8) throw Error(path + ": truncated VAD weights file");
    const uint64_t header_len = u64_le(bytes);
    // Comparing against size - 8, which cannot underflow after the check above, keeps a huge
    // header_len from wrapping the sum 8 + header_len.
    if (header_len > bytes.size() - 8) throw Error(path + ": truncated VAD weights header");
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(bytes.substr(8, header_len));
    } catch (const std::exception& e) {
        throw Error(path + ": VAD weights header is not JSON: " + e.what());
    }
    const size_t data_at = 8 + header_len;
    // The fixed architecture: each of these tensors must appear with exactly this shape; any other
    // header entries are ignored.
    const std::map<std::string, std::vector<size_t>> shapes = {
        {"stft_conv.weight", {258, 1, kStftTaps}},
        {"conv1.weight", {128, kBins, 3}},
        {"conv1.bias", {128}},
        {"conv2.weight", {64, 128, 3}},
        {"conv2.bias", {64}},
        {"conv3.weight", {64, 64, 3}},
        {"conv3.bias", {64}},
        {"conv4.weight", {128, 64, 3}},
        {"conv4.bias", {128}},
        {"lstm_cell.weight_ih", {4 * kHidden, 128}},
        {"lstm_cell.weight_hh", {4 * kHidden, kHidden}},
        {"lstm_cell.bias_ih", {4 * kHidden}},
        {"lstm_cell.bias_hh", {4 * kHidden}},
        {"final_conv.weight", {1, kHidden, 1}},
        {"final_conv.bias", {1}},
    };
    auto weights = std::make_unique<Weights>();
    for (const auto& [name, shape] : shapes) {
        if (!header.contains(name)) throw Error(path + ": VAD weights lack " + name);
        const auto& t = header[name];
        try {
            // An Error thrown here is not an nlohmann exception, so it passes the catch below
            // unchanged; only missing or wrongly typed JSON fields are rewrapped there.
            if (t.at("dtype") != "F32") throw Error(path + ": " + name + " is not float32");
            if (t.at("shape").get<std::vector<size_t>>() != shape)
                throw Error(path + ": " + name + " has an unexpected shape");
            // Offsets count from data_at, the first byte after the header. The span must be
            // exactly count * 4 bytes (conv1.bias: 128 floats, 512 bytes), and its end must lie
            // within bytes.size() - data_at.
            const auto offsets = t.at("data_offsets").get<std::vector<size_t>>();
            size_t count = 1;
            for (size_t d : shape) count *= d;
            if (offsets.size() != 2 || offsets[1] < offsets[0] ||
                offsets[1] - offsets[0] != count * 4 || offsets[1] > bytes.size() - data_at)
                throw Error(path + ": " + name + " lies outside the file");
            std::vector<float> data(count);
            // memcpy puts no alignment requirement on the data inside the file; floats are taken
            // in the host's byte order.
            std::memcpy(data.data(), bytes.data() + data_at + offsets[0], count * 4);
            weights->tensors.emplace(name, std::move(data));
        } catch (const nlohmann::json::exception& e) {
            throw Error(path + ": bad entry for " + name + ": " + e.what());
        }
    }
    return std::unique_ptr<SileroSpeechDetector>(new SileroSpeechDetector(std::move(weights)));
}

SileroSpeechDetector::SileroSpeechDetector(std::unique_ptr<Weights> weights)
    : w_(std::move(weights)) {}
SileroSpeechDetector::~SileroSpeechDetector() = default;

std::vector<float> SileroSpeechDetector::probabilities(const float* audio, size_t n) const {
    const Weights& w = *w_;
    // Rounds up, so a trailing partial window still gets a probability with zeros past n; n = 0
    // gives an empty result. With 512-sample windows, 1000 samples give 2 windows.
    const size_t windows = (n + kVadWindow - 1) / kVadWindow;
    std::vector<float> out(windows);
    std::vector<float> h(kHidden, 0.0f), c(kHidden, 0.0f), gates(4 * kHidden);
    std::vector<float> x(kPadded, 0.0f), mag(static_cast<size_t>(kBins) * kStftFrames);
    const float* stft = w.get("stft_conv.weight");
    for (size_t win = 0; win < windows; ++win) {
        // Context: the tail of the previous window (zero fill included); zeros at the start.
        std::memmove(x.data(), x.data() + kVadWindow, kContext * sizeof(float));
        for (int i = 0; i < kVadWindow; ++i) {
            const size_t at = win * kVadWindow + i;
            x[kContext + i] = at < n ? audio[at] : 0.0f;
        }
        // Mirrors without repeating the edge sample: x[576] = x[574], x[577] = x[573], and so on
        // for the 64 padding samples.
        for (int k = 0; k < kPadded - kInput; ++k) x[kInput + k] = x[kInput - 2 - k];

        // Magnitudes are stored [bin][frame], the [cin][t_in] layout conv3_relu takes.
        for (int f = 0; f < kStftFrames; ++f) {
            const float* frame = x.data() + f * kStftHop;
            for (int b = 0; b < kBins; ++b) {
                const float re = dot(stft + static_cast<size_t>(b) * kStftTaps, frame, kStftTaps);
                const float im =
                    dot(stft + static_cast<size_t>(b + kBins) * kStftTaps, frame, kStftTaps);
                mag[static_cast<size_t>(b) * kStftFrames + f] = std::sqrt(re * re + im * im);
            }
        }
        // Time lengths go 4, 4, 2, 1, 1 through strides 1, 2, 2, 1, so y4 holds exactly 128
        // values, the width of each weight_ih row.
        int t1, t2, t3, t4;
        const auto y1 = conv3_relu(mag, kBins, kStftFrames, w.get("conv1.weight"),
                                   w.get("conv1.bias"), 128, 1, &t1);
        const auto y2 =
            conv3_relu(y1, 128, t1, w.get("conv2.weight"), w.get("conv2.bias"), 64, 2, &t2);
        const auto y3 =
            conv3_relu(y2, 64, t2, w.get("conv3.weight"), w.get("conv3.bias"), 64, 2, &t3);
        const auto y4 =
            conv3_relu(y3, 64, t3, w.get("conv4.weight"), w.get("conv4.bias"), 128, 1, &t4);

        const float* wih = w.get("lstm_cell.weight_ih");
        const float* whh = w.get("lstm_cell.weight_hh");
        const float* bih = w.get("lstm_cell.bias_ih");
        const float* bhh = w.get("lstm_cell.bias_hh");
        // All 512 gate pre-activations are computed from the previous h before any gate is
        // applied, so h must not change inside this loop.
        for (int g = 0; g < 4 * kHidden; ++g)
            gates[g] = dot(wih + static_cast<size_t>(g) * 128, y4.data(), 128) + bih[g] +
                       dot(whh + static_cast<size_t>(g) * kHidden, h.data(), kHidden) + bhh[g];
        // Gate order: input, forget, cell candidate, output.
        for (int j = 0; j < kHidden; ++j) {
            const float i_g = sigmoid(gates[j]), f_g = sigmoid(gates[kHidden + j]);
            const float g_g = std::tanh(gates[2 * kHidden + j]);
            const float o_g = sigmoid(gates[3 * kHidden + j]);
            c[j] = f_g * c[j] + i_g * g_g;
            h[j] = o_g * std::tanh(c[j]);
        }
        float logit = w.get("final_conv.bias")[0];
        const float* head = w.get("final_conv.weight");
        // The head sees ReLU(h), while the unclipped h is what carries into the next window.
        for (int j = 0; j < kHidden; ++j) logit += head[j] * std::max(h[j], 0.0f);
        out[win] = sigmoid(logit);
    }
    return out;
}

}  // namespace quillora::whisper
