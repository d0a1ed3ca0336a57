/*
 * Runs the window loop: next() hands out queued segments and, when the queue is empty, decodes
 * windows from seek_ until one yields segments, the content ends, or the next window would cross
 * the frame limit. Each window is encoded, or the precomputed first window is used, and then
 * decoded by generate_with_fallback across the temperature list. A window judged silent is skipped
 * whole; otherwise its tokens are cut into timed pieces at pairs of timestamp tokens, and the kept
 * pieces' tokens join all_tokens_. prompt_for builds each window's prompt from all_tokens_ after
 * prompt_reset_since_, which decode_window moves forward when conditioning is off or the
 * temperature ran high.
 */
#include "whisper/transcriber_loop.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quillora::whisper {
namespace {

// A timestamp token's index above timestamp_begin times this gives seconds: timestamp_begin + 75
// is 1.50 s.
constexpr double kTimePrecision = 0.02;  // seconds per timestamp step
// Two 0.01 s feature frames make one 0.02 s timestamp step, so index 75 moves the seek by 150
// frames.
constexpr int kInputStride = 2;          // feature frames per timestamp step
constexpr double kFrameSeconds = 0.01;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Trims ASCII whitespace at both ends; text made only of whitespace gives an empty string, which
// decode_window uses to drop blank pieces.
std::string strip(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Empty text, or a zlib failure, gives 0, which never passes the threshold. size starts at
// compressBound, so the buffer always fits, and compress2 writes back the compressed length.
// Example: 100 bytes compressing to 40 give 2.5, above the default 2.4, so that attempt falls
// back.
double compression_ratio(const std::string& text) {
    if (text.empty()) return 0.0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return 0.0;
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

// content_frames is clamped into [0, features_.frames] so seeking never runs past the features.
// all_tokens_ starts with the initial prompt and prompt_reset_since_ at 0, so the first window's
// prompt carries it.
WindowLoop::WindowLoop(WindowBackend& backend, Decode decode, LogMel features, int content_frames,
                       LoopTokens tokens, LoopOptions options,
                       std::optional<EncoderOutput> first_window)
    : backend_(backend),
      decode_(std::move(decode)),
      features_(std::move(features)),
      content_frames_(std::max(0, std::min(content_frames, features_.frames))),
      tokens_(std::move(tokens)),
      options_(std::move(options)),
      first_window_(std::move(first_window)),
      all_tokens_(options_.initial_prompt_tokens) {}

// One window can add no segment (silent, or every piece blank), so windows are decoded until the
// queue has one. The second check stops before a window [seek, seek + kWindowFrames) that would
// pass the frame limit.
std::optional<Segment> WindowLoop::next() {
    while (pending_at_ >= pending_.size()) {
        if (seek_ >= content_frames_) return std::nullopt;
        if (seek_ > frame_limit_ - kWindowFrames) return std::nullopt;
        pending_.clear();
        pending_at_ = 0;
        decode_window();
    }
    return std::move(pending_[pending_at_++]);
}

// Previous text is <|sot_prev|> followed by at most the last budget tokens since the last reset,
// and only when there are any. Example: max_length 448 gives 448 / 2 - 1 = 223, so with 500 tokens
// since the reset, from is the 278th from the start.
std::vector<int> WindowLoop::prompt_for() const {
    std::vector<int> prompt;
    const size_t budget = static_cast<size_t>(options_.max_length / 2 - 1);  // 223 tokens
    if (all_tokens_.size() > prompt_reset_since_) {
        prompt.push_back(tokens_.special.sot_prev);
        const size_t available = all_tokens_.size() - prompt_reset_since_;
        const size_t from = all_tokens_.size() - std::min(available, budget);
        prompt.insert(prompt.end(), all_tokens_.begin() + static_cast<long>(from),
                      all_tokens_.end());
    }
    prompt.insert(prompt.end(), tokens_.sot_sequence.begin(), tokens_.sot_sequence.end());
    if (options_.without_timestamps) prompt.push_back(tokens_.special.no_timestamps);
    return prompt;
}

// Temperatures are tried in order, and the first attempt that needs no fallback is returned. Zero
// uses beam search with one hypothesis; above zero samples best_of hypotheses. When every attempt
// fails, the best average log-prob among attempts within the compression threshold wins, or among
// all of them when none is.
WindowLoop::Attempt WindowLoop::generate_with_fallback(const EncoderOutput& encoded,
                                                       const std::vector<int>& prompt) {
    std::vector<Attempt> all, below_cr;
    GenerationOptions g;
    g.length_penalty = options_.length_penalty;
    g.max_length = options_.max_length;
    g.return_scores = true;
    g.return_no_speech_prob = true;
    g.suppress_blank = options_.suppress_blank;
    g.suppress_tokens = options_.suppress_tokens;
    g.max_initial_timestamp_index =
        static_cast<int>(std::lround(options_.max_initial_timestamp / kTimePrecision));
    g.seed = options_.seed;
    double temperature = 0.0;
    for (const float t : options_.temperatures) {
        temperature = t;
        if (t > 0.0f) {
            g.beam_size = 1;
            g.num_hypotheses = options_.best_of;
            g.sampling_topk = 0;
            g.sampling_temperature = t;
        } else {
            g.beam_size = options_.beam_size;
            g.patience = options_.patience;
            g.num_hypotheses = 1;
            g.sampling_topk = 1;
            g.sampling_temperature = 1.0f;
        }
        const auto t0 = std::chrono::steady_clock::now();
        Attempt a;
        a.result = backend_.generate(encoded, prompt, g);
        timings_.decode_s += seconds_since(t0);
        // An empty sequence stands in for no result, so sequences_ids[0] is valid here and in
        // decode_window.
        if (a.result.sequences_ids.empty()) a.result.sequences_ids.emplace_back();
        const std::vector<int>& ids = a.result.sequences_ids[0];
        timings_.decoded_tokens += static_cast<long>(ids.size());
        const double score = a.result.scores.empty() ? 0.0 : a.result.scores[0];
        // The score is the sum of log-probs (end token included) over len^length_penalty.
        const double len = static_cast<double>(ids.size());
        // Multiplying by len^penalty recovers the log-prob sum; len + 1 counts the end token.
        // Example: penalty 1, 9 tokens, score -0.5 gives -4.5 / 10 = -0.45.
        a.avg_logprob = score * std::pow(len, options_.length_penalty) / (len + 1.0);
        a.temperature = t;
        a.compression_ratio = compression_ratio(strip(decode_(ids)));
        all.push_back(a);

        bool needs_fallback = false;
        if (a.compression_ratio > options_.compression_ratio_threshold)
            needs_fallback = true;
        else
            below_cr.push_back(a);
        if (a.avg_logprob < options_.log_prob_threshold) needs_fallback = true;
        // Judged silent: the window is skipped, another temperature would not help.
        if (a.result.no_speech_prob > options_.no_speech_threshold &&
            a.avg_logprob < options_.log_prob_threshold)
            needs_fallback = false;
        if (!needs_fallback) return a;
    }
    const std::vector<Attempt>& pool = below_cr.empty() ? all : below_cr;
    Attempt best = *std::max_element(pool.begin(), pool.end(), [](const auto& x, const auto& y) {
        return x.avg_logprob < y.avg_logprob;
    });
    // Report the last temperature so the next window's prompt is reset.
    best.temperature = temperature;
    return best;
}

// Times follow seek: seek 3000 frames gives a time offset of 30.0 s, and segment_size shrinks to
// what is left of the content in the last window.
void WindowLoop::decode_window() {
    const int seek = seek_;
    const int segment_size = std::min(kWindowFrames, content_frames_ - seek);
    const double time_offset = seek * kFrameSeconds;
    const double segment_duration = segment_size * kFrameSeconds;

    EncoderOutput encoded;
    if (seek == 0 && first_window_) {
        encoded = std::move(*first_window_);
        first_window_.reset();
    } else {
        const auto t0 = std::chrono::steady_clock::now();
        encoded = backend_.encode(window_features(features_, seek, segment_size));
        timings_.encode_s += seconds_since(t0);
    }
    // Dropped in every case, so the precomputed output is used only while seek is 0.
    first_window_.reset();

    const Attempt attempt = generate_with_fallback(encoded, prompt_for());
    // Silent window: the whole window is skipped, no segment is made and the prompt history is
    // left as it was. The negated comparison also counts a NaN log-prob as low.
    if (attempt.result.no_speech_prob > options_.no_speech_threshold &&
        !(attempt.avg_logprob > options_.log_prob_threshold)) {
        seek_ = seek + segment_size;
        return;
    }

    const int ts_begin = tokens_.special.timestamp_begin;
    std::vector<int> tokens = attempt.result.sequences_ids[0];
    struct Piece {
        double start, end;
        std::vector<int> tokens;
    };
    std::vector<Piece> pieces;
    int next_seek = seek + segment_size;
    if (options_.without_timestamps) {
        // The model may still emit timestamp tokens here; they carry no timing we asked for.
        std::erase_if(tokens, [&](int id) { return id >= ts_begin; });
        pieces.push_back({time_offset, time_offset + segment_duration, tokens});
    } else {
        const auto is_ts = [&](size_t i) { return tokens[i] >= ts_begin; };
        // A cut is each index whose token and predecessor are both timestamps. Example: [<|0.00|>
        // a b <|1.50|> <|1.50|> c <|3.00|>] cuts at 4 and, with its single closing timestamp, at
        // 7, giving 0.00 to 1.50 and 1.50 to 3.00, and the next seek is the window's end.
        const bool single_timestamp_ending =
            tokens.size() >= 2 && !is_ts(tokens.size() - 2) && is_ts(tokens.size() - 1);
        std::vector<size_t> slices;
        for (size_t i = 1; i < tokens.size(); ++i)
            if (is_ts(i) && is_ts(i - 1)) slices.push_back(i);
        if (!slices.empty()) {
            if (single_timestamp_ending) slices.push_back(tokens.size());
            size_t last = 0;
            for (size_t cut : slices) {
                std::vector<int> part(tokens.begin() + static_cast<long>(last),
                                      tokens.begin() + static_cast<long>(cut));
                pieces.push_back({time_offset + (part.front() - ts_begin) * kTimePrecision,
                                  time_offset + (part.back() - ts_begin) * kTimePrecision,
                                  std::move(part)});
                last = cut;
            }
            // Without a closing timestamp the unfinished tail is decoded again from the last one.
            if (!single_timestamp_ending)
                next_seek = seek + (tokens[last - 1] - ts_begin) * kInputStride;
        } else {
            // No timestamp pair: one piece from the window's start, ending at the last timestamp
            // when it is past <|0.00|> (last <|4.20|> gives 4.2 s), else at the window's end.
            double duration = segment_duration;
            int last_ts = -1;
            for (int id : tokens)
                if (id >= ts_begin) last_ts = id;
            if (last_ts > ts_begin) duration = (last_ts - ts_begin) * kTimePrecision;
            pieces.push_back({time_offset, time_offset + duration, tokens});
        }
    }
    // A window that ends on <|0.00|> would be decoded again unchanged, for ever.
    seek_ = next_seek > seek ? next_seek : seek + segment_size;

    // Zero-length or blank pieces are dropped and their tokens stay out of the prompt history.
    // Every kept segment carries the attempt's scores and temperature.
    for (Piece& p : pieces) {
        std::string text = decode_(p.tokens);
        if (p.start == p.end || strip(text).empty()) continue;
        all_tokens_.insert(all_tokens_.end(), p.tokens.begin(), p.tokens.end());
        Segment s;
        s.start = p.start;
        s.end = p.end;
        s.text = std::move(text);
        s.tokens = std::move(p.tokens);
        s.avg_logprob = attempt.avg_logprob;
        s.compression_ratio = attempt.compression_ratio;
        s.no_speech_prob = attempt.result.no_speech_prob;
        s.temperature = attempt.temperature;
        pending_.push_back(std::move(s));
    }
    // A reset makes later prompts hold no text decoded so far. A window where every temperature
    // failed reports the last temperature, 1.0 by default, so it resets too.
    if (!options_.condition_on_previous_text ||
        attempt.temperature > options_.prompt_reset_on_temperature)
        prompt_reset_since_ = all_tokens_.size();
}

}  // namespace quillora::whisper
