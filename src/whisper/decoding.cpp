/*
 * Runs the token search for one request: search builds a LogitsProcessor from the options, then
 * uses greedy or sampling decoding when beam_size is 1 and beam search otherwise. Each step feeds
 * every live row's last token to the runner, applies the processor's penalties, suppressions and
 * timestamp rules to each row's logits, turns them into log-probabilities and picks tokens. Rows
 * that end are retired, and select_rows tells the runner which rows carry on. Forced prefix tokens
 * are taken as given during the first steps. split_prompt and validate_options prepare and check
 * the caller's input beforehand.
 */
#include "whisper/decoding.h"

#include "whisper/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>

namespace quillora::whisper {

namespace {

// The lowest finite float: a disabled logit gets zero weight after softmax yet stays finite, and
// log_sum_exp treats an all-disabled range as having no mass.
constexpr float kDisabled = std::numeric_limits<float>::lowest();
constexpr float kDropped = -1e10f;  // score of beam candidates that must never win

// from is clamped at 0; an empty or reversed range writes nothing.
void disable_range(float* logits, int from, int to) {
    for (int i = std::max(from, 0); i < to; ++i) logits[i] = kDisabled;
}

// Subtracts the maximum before exponentiating so large logits cannot overflow, and sums in double;
// over {2, 2} it gives 2 + log 2, about 2.693.
float log_sum_exp(const float* x, int from, int to) {
    float mx = kDisabled;
    for (int i = from; i < to; ++i) mx = std::max(mx, x[i]);
    if (mx == kDisabled) return kDisabled;
    double sum = 0.0;
    for (int i = from; i < to; ++i) sum += std::exp(static_cast<double>(x[i] - mx));
    return mx + static_cast<float>(std::log(sum));
}

// The per-step logits processing, applied to one row with the tokens it has produced so far
// (the forced prefix included, the prompt and start token not).
class LogitsProcessor {
  public:
    // -1 in suppress_tokens stands for the model config's list, and other negatives are skipped;
    // timestamp rules apply unless the start token is the no-timestamps token.
    LogitsProcessor(const SearchSetup& setup, const GenerationOptions& options)
        : s_(setup), o_(options) {
        for (int id : options.suppress_tokens) {
            if (id == -1)
                suppress_.insert(suppress_.end(), setup.config->suppress_ids.begin(),
                                 setup.config->suppress_ids.end());
            else if (id >= 0)
                suppress_.push_back(id);
        }
        timestamps_ = setup.start_token != setup.special->no_timestamps;
    }

    void apply(float* logits, const std::vector<int>& seq) const {
        const int step = static_cast<int>(seq.size());
        const int vocab = s_.vocab;
        // Each distinct earlier token is penalised once, always downward: with penalty 2, a logit
        // of 3 becomes 1.5 and -3 becomes -6.
        if (o_.repetition_penalty != 1.0f) {
            const std::set<int> seen(seq.begin(), seq.end());
            for (int id : seen) {
                float& v = logits[id];
                v = v < 0.0f ? v * o_.repetition_penalty : v / o_.repetition_penalty;
            }
        }
        if (o_.no_repeat_ngram_size > 0) block_ngrams(logits, seq);
        for (int id : suppress_)
            if (id < vocab) logits[id] = kDisabled;
        const int sample_begin = static_cast<int>(s_.prefix.size());
        // suppress_blank acts only at the first step after the forced prefix.
        if (o_.suppress_blank && step == sample_begin)
            for (int id : s_.config->suppress_ids_begin)
                if (id >= 0 && id < vocab) logits[id] = kDisabled;
        if (timestamps_) apply_timestamp_rules(logits, seq, step, sample_begin);
    }

  private:
    // With n 3 and seq [5 7 9 5 7], the last two tokens 5 7 also occur at j 0, so 9 is disabled;
    // with fewer than n - 1 tokens there is nothing to match.
    void block_ngrams(float* logits, const std::vector<int>& seq) const {
        const int n = o_.no_repeat_ngram_size;
        const int len = static_cast<int>(seq.size());
        if (len + 1 < n) return;
        // Tokens that would repeat an n-gram: those that followed an earlier occurrence of the
        // last n-1 tokens.
        for (int j = 0; j + n - 1 < len; ++j) {
            bool same = true;
            for (int e = 0; e < n - 1 && same; ++e) same = seq[j + e] == seq[len - n + 1 + e];
            if (same) logits[seq[j + n - 1]] = kDisabled;
        }
    }

    void apply_timestamp_rules(float* logits, const std::vector<int>& seq, int step,
                               int sample_begin) const {
        const auto& sp = *s_.special;
        const int vocab = s_.vocab, ts_begin = sp.timestamp_begin;
        logits[sp.no_timestamps] = kDisabled;
        // With no forced prefix, the first token must be a timestamp between timestamp_begin and
        // timestamp_begin + max_initial_timestamp_index; with index 50 that leaves 51 tokens.
        if (step == sample_begin && sample_begin == 0) {
            // The first token is a timestamp no later than the allowed initial one.
            disable_range(logits, 0, ts_begin);
            disable_range(logits, ts_begin + o_.max_initial_timestamp_index + 1, vocab);
            return;
        }
        if (step <= sample_begin) return;
        const int last = seq[step - 1];
        // With only one token after the prefix, penultimate is that same token, so a single
        // leading timestamp counts as a complete pair and text must follow it.
        const int penultimate = step - 1 == sample_begin ? last : seq[step - 2];
        const bool last_ts = last >= ts_begin, penultimate_ts = penultimate >= ts_begin;
        if (last_ts && penultimate_ts) {
            disable_range(logits, ts_begin, vocab);  // a pair is complete: text must follow
        } else if (last_ts) {
            disable_range(logits, 0, sp.eot);  // a closing timestamp or the end must follow
        }
        // Timestamps never go back; after a closed pair or text they must move forward.
        for (int i = step - 1; i >= sample_begin; --i) {
            if (seq[i] >= ts_begin) {
                disable_range(logits, ts_begin, (last_ts && !penultimate_ts) ? seq[i] : seq[i] + 1);
                break;
            }
        }
        if (last_ts && penultimate_ts) return;
        // When the timestamps together are likelier than any single text token, a timestamp
        // must come next. (Comparing log-probabilities: the normaliser cancels out.)
        const float ts_mass = log_sum_exp(logits, ts_begin, vocab);
        const float text_max = row_max(logits, ts_begin);
        if (ts_mass > text_max) disable_range(logits, 0, ts_begin);
    }

    const SearchSetup& s_;
    const GenerationOptions& o_;
    std::vector<int> suppress_;
    bool timestamps_ = true;
};

int argmax(const float* x, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (x[i] > x[best]) best = i;  // ties keep the lowest id
    return best;
}

// Temperature 0 or top-k 1 is plain argmax; top-k 0, negative or at least n weighs the whole
// vocabulary, and anything else only the k best.
int sample(const float* logprobs, int n, const GenerationOptions& o, std::mt19937& rng) {
    if (o.sampling_topk == 1 || o.sampling_temperature == 0.0f) return argmax(logprobs, n);
    if (o.sampling_topk <= 0 || o.sampling_topk >= n) {
        // The whole vocabulary (the transcribe loop's fallback temperatures): one vectorised pass
        // for the weights, then a walk to where the drawn point falls.
        thread_local std::vector<float> weights;
        weights.resize(n);
        const double total =
            sampling_weights(logprobs, n, o.sampling_temperature, kDisabled, weights.data());
        if (!(total > 0.0)) return argmax(logprobs, n);  // nothing left to draw from
        // Returns the token whose running weight first passes the drawn point: weights {0.2, 0,
        // 0.5} with point 0.3 give id 2.
        const double point = std::uniform_real_distribution<double>(0.0, total)(rng);
        double sum = 0.0;
        int last = 0;
        for (int id = 0; id < n; ++id) {
            if (weights[id] == 0.0f) continue;
            sum += weights[id];
            last = id;
            if (point < sum) return id;
        }
        return last;  // only when rounding left the point at the very end
    }
    // Only the k likeliest.
    std::vector<int> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    const int k = o.sampling_topk;
    std::partial_sort(ids.begin(), ids.begin() + k, ids.end(),
                      [&](int a, int b) { return logprobs[a] > logprobs[b]; });
    ids.resize(k);
    std::vector<double> weights(ids.size());
    double mx = -std::numeric_limits<double>::infinity();
    // Weights are exp(logprob / temperature - max), so the best of the k has weight 1, and
    // disabled tokens get 0.
    for (int id : ids)
        mx = std::max(mx, static_cast<double>(logprobs[id]) / o.sampling_temperature);
    for (std::size_t i = 0; i < ids.size(); ++i)
        weights[i] = logprobs[ids[i]] == kDisabled
                         ? 0.0
                         : std::exp(logprobs[ids[i]] / o.sampling_temperature - mx);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    return ids[pick(rng)];
}

// Divides the summed log-probability by length^penalty: -6 over 4 tokens with penalty 1 gives
// -1.5, and penalty 0 leaves the sum as is.
float final_score(float cumulative, std::size_t length, float length_penalty) {
    return cumulative / std::pow(static_cast<float>(length), length_penalty);
}

struct Hypothesis {
    float score = 0.0f;
    std::vector<int> ids;
};

// stable_sort keeps equal scores in the order they finished; the list is then cut to
// num_hypotheses.
void fill_result(std::vector<Hypothesis> hyps, const GenerationOptions& o,
                 GenerationResult& result) {
    std::stable_sort(hyps.begin(), hyps.end(),
                     [](const Hypothesis& a, const Hypothesis& b) { return a.score > b.score; });
    if (static_cast<int>(hyps.size()) > o.num_hypotheses) hyps.resize(o.num_hypotheses);
    for (auto& h : hyps) {
        result.sequences_ids.push_back(std::move(h.ids));
        if (o.return_scores) result.scores.push_back(h.score);
    }
}

// Runs num_hypotheses independent rows from one start: the runner's single row is copied into
// n_rows rows before the first step.
GenerationResult greedy(StepRunner& runner, const SearchSetup& s, const GenerationOptions& o,
                        const LogitsProcessor& proc) {
    GenerationResult result;
    const int n_rows = std::max(1, o.num_hypotheses);
    std::vector<int> alive(n_rows);  // hypothesis index of each runner row
    std::iota(alive.begin(), alive.end(), 0);
    if (n_rows > 1) runner.select_rows(std::vector<int>(n_rows, 0));
    std::vector<std::vector<int>> seqs(n_rows);
    std::vector<float> cum(n_rows, 0.0f);
    std::vector<int> last(n_rows, s.start_token);
    std::mt19937 rng(o.seed ? static_cast<std::mt19937::result_type>(*o.seed)
                            : std::random_device{}());
    std::vector<float> logits;
    const int prefix_len = static_cast<int>(s.prefix.size());
    for (int step = 0; step < s.max_steps && !alive.empty(); ++step) {
        std::vector<int> tokens;
        for (int h : alive) tokens.push_back(last[h]);
        runner.step(tokens, logits);
        // The no-speech probability comes from the first step's raw logits, before any processing,
        // and only when decoding starts at the start-of-transcript token.
        if (step == 0 && o.return_no_speech_prob && s.start_token == s.special->sot)
            result.no_speech_prob = softmax_at(logits.data(), s.vocab, s.special->no_speech);
        std::vector<int> keep;
        for (std::size_t r = 0; r < alive.size(); ++r) {
            const int h = alive[r];
            float* row = logits.data() + r * s.vocab;
            proc.apply(row, seqs[h]);
            log_softmax(row, s.vocab);
            int token;
            if (step < prefix_len) {
                token = s.prefix[step];  // forced tokens count zero
            } else {
                token = sample(row, s.vocab, o, rng);
                cum[h] += row[token];
            }
            last[h] = token;
            // An end-of-text token ends the row and is not stored; during the prefix it is kept
            // like any other forced token.
            if (token == s.special->eot && step >= prefix_len) continue;
            seqs[h].push_back(token);
            keep.push_back(static_cast<int>(r));
        }
        // The runner is narrowed only when some row ended, keep listing survivors by their current
        // runner row; when none survive it is not called.
        if (keep.size() != alive.size()) {
            std::vector<int> next;
            for (int r : keep) next.push_back(alive[r]);
            alive = std::move(next);
            if (!alive.empty()) runner.select_rows(keep);
        }
    }
    std::vector<Hypothesis> hyps;
    for (int h = 0; h < n_rows; ++h)
        hyps.push_back({final_score(cum[h], seqs[h].size(), o.length_penalty), seqs[h]});
    fill_result(std::move(hyps), o, result);
    return result;
}

struct Candidate {
    float score;
    int origin;  // runner row
    int token;
};

// Keeps up to beam_size rows. Each step ranks the best 2 * beam candidates over all rows, walks
// the first beam of them, retires those ending in end-of-text (or every one on the last step) into
// finished, and refills each retired slot from the spare candidates.
GenerationResult beam_search(StepRunner& runner, const SearchSetup& s, const GenerationOptions& o,
                             const LogitsProcessor& proc) {
    GenerationResult result;
    const int beam = o.beam_size, n_cand = 2 * o.beam_size;
    const int prefix_len = static_cast<int>(s.prefix.size());
    // Finished hypotheses needed to stop when a length penalty applies: beam 5 and patience 1.5
    // give lround(7.5) = 8, and never fewer than 1.
    const std::size_t max_finished =
        static_cast<std::size_t>(std::max(1L, std::lround(beam * o.patience)));
    const bool penalised = o.length_penalty != 0.0f;
    std::vector<std::vector<int>> seqs(1);
    std::vector<float> cum(1, 0.0f);
    std::vector<Hypothesis> finished;
    std::vector<float> logits;
    for (int step = 0; step < s.max_steps && !seqs.empty(); ++step) {
        const int rows = static_cast<int>(seqs.size());
        std::vector<int> tokens;
        for (int r = 0; r < rows; ++r)
            tokens.push_back(seqs[r].empty() ? s.start_token : seqs[r].back());
        runner.step(tokens, logits);
        if (step == 0 && o.return_no_speech_prob && s.start_token == s.special->sot)
            result.no_speech_prob = softmax_at(logits.data(), s.vocab, s.special->no_speech);
        // The best 2K (row, token) pairs by cumulative log-probability; ties by flat index.
        // Rows are independent until their candidates meet.
        std::vector<std::vector<int>> ids(rows);
        std::vector<std::vector<float>> log_probs(rows);
        parallel_for(rows, rows > 1, [&](int r) {
            float* row = logits.data() + static_cast<std::size_t>(r) * s.vocab;
            proc.apply(row, seqs[r]);
            top_log_probs(row, s.vocab, n_cand, ids[r], log_probs[r]);
        });
        std::vector<Candidate> cands;
        for (int r = 0; r < rows; ++r)
            for (std::size_t i = 0; i < ids[r].size(); ++i)
                cands.push_back({log_probs[r][i] + cum[r], r, ids[r][i]});
        std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
            return a.score > b.score;  // candidates were added in flat-index order per score tie
        });
        if (static_cast<int>(cands.size()) > n_cand) cands.resize(n_cand);
        // While forcing the prefix, every candidate becomes the forced token taken from row 0; all
        // but the first carry kDropped, so their descendants never outrank it.
        if (step < prefix_len) {
            for (std::size_t k = 0; k < cands.size(); ++k)
                cands[k] = k == 0 ? Candidate{0.0f, 0, s.prefix[step]}
                                  : Candidate{kDropped, 0, s.prefix[step]};
        } else if (step == prefix_len && prefix_len > 0) {
            for (std::size_t k = 1; k < cands.size(); ++k)
                if (cands[k].token == s.special->eot) cands[k] = {kDropped, cands[k].origin, 0};
        }
        const bool last_step = step + 1 == s.max_steps;
        std::vector<Candidate> next;
        // extra starts at the first spare candidate, index beam, and skips end-of-text ones: with
        // beam 2 and candidate 0 ending, candidate 2, or the next one not ending, takes its slot.
        std::size_t extra = beam;
        bool top_finished = false;
        const std::size_t walk = std::min<std::size_t>(beam, cands.size());
        for (std::size_t k = 0; k < walk; ++k) {
            const Candidate& c = cands[k];
            const bool eot = c.token == s.special->eot && step >= prefix_len;
            if (eot || last_step) {
                std::vector<int> ids = seqs[c.origin];
                if (!eot) ids.push_back(c.token);
                finished.push_back({final_score(c.score, ids.size(), o.length_penalty), ids});
                if (k == 0) top_finished = true;
                while (extra < cands.size() && cands[extra].token == s.special->eot) ++extra;
                if (extra < cands.size()) next.push_back(cands[extra++]);
            } else {
                next.push_back(c);
            }
        }
        // With a length penalty, stop once max_finished hypotheses are done; without one, stop
        // when this step's best candidate ended and num_hypotheses have finished.
        const bool done =
            penalised
                ? finished.size() >= max_finished
                : top_finished && finished.size() >= static_cast<std::size_t>(o.num_hypotheses);
        if (done || last_step) break;
        std::vector<int> origins;
        std::vector<std::vector<int>> next_seqs;
        std::vector<float> next_cum;
        for (const auto& c : next) {
            origins.push_back(c.origin);
            next_seqs.push_back(seqs[c.origin]);
            next_seqs.back().push_back(c.token);
            next_cum.push_back(c.score);
        }
        seqs = std::move(next_seqs);
        cum = std::move(next_cum);
        // origins gives, for each new row, the runner row it extends, so the runner can copy that
        // state; one row may be extended more than once.
        if (!origins.empty()) runner.select_rows(origins);
    }
    fill_result(std::move(finished), o, result);
    return result;
}

}  // namespace

float softmax_at(const float* logits, int n, int id) {
    const float mx = *std::max_element(logits, logits + n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i] - mx));
    return static_cast<float>(std::exp(static_cast<double>(logits[id] - mx)) / sum);
}

// After checking ids and finding start-of-transcript, takes the run of ids in [sot, no_timestamps]
// that follows it: the last of that run becomes the start token, everything before it the context
// and everything after it the forced prefix. For [x, sot, lang, task, a, b], with lang and task in
// that range, that gives context [x, sot, lang], start task and prefix [a, b].
PromptSplit split_prompt(const std::vector<int>& prompt, const SpecialTokens& special, int vocab) {
    for (int id : prompt)
        if (id < 0 || id >= vocab)
            throw Error("prompt token id " + std::to_string(id) + " is outside the vocabulary");
    const auto sot = std::find(prompt.begin(), prompt.end(), special.sot);
    if (sot == prompt.end()) throw Error("the prompt has no <|startoftranscript|> token");
    PromptSplit split;
    split.sot_index = static_cast<int>(sot - prompt.begin());
    std::size_t length = split.sot_index + 1;
    while (length < prompt.size() && prompt[length] >= special.sot &&
           prompt[length] <= special.no_timestamps)
        ++length;
    split.context.assign(prompt.begin(), prompt.begin() + length - 1);
    split.start_token = prompt[length - 1];
    split.prefix.assign(prompt.begin() + length, prompt.end());
    return split;
}

// num_hypotheses may exceed beam_size only when beam_size is 1, where it sets the number of greedy
// rows.
void validate_options(const GenerationOptions& o, int vocab) {
    if (o.beam_size < 1) throw Error("beam_size must be at least 1");
    if (o.num_hypotheses < 1) throw Error("num_hypotheses must be at least 1");
    if (o.beam_size > 1 && o.num_hypotheses > o.beam_size)
        throw Error("num_hypotheses cannot exceed beam_size");
    if (o.patience <= 0.0f) throw Error("patience must be positive");
    if (o.max_length < 1) throw Error("max_length must be at least 1");
    if (o.repetition_penalty <= 0.0f) throw Error("repetition_penalty must be positive");
    if (o.no_repeat_ngram_size < 0) throw Error("no_repeat_ngram_size cannot be negative");
    if (o.max_initial_timestamp_index < 0)
        throw Error("max_initial_timestamp_index cannot be negative");
    if (o.sampling_temperature < 0.0f) throw Error("sampling_temperature cannot be negative");
    for (int id : o.suppress_tokens)
        if (id < -1 || id >= vocab)
            throw Error("suppress_tokens holds " + std::to_string(id) + ", outside the vocabulary");
}

GenerationResult search(StepRunner& runner, const SearchSetup& setup,
                        const GenerationOptions& options) {
    LogitsProcessor proc(setup, options);
    GenerationResult result = options.beam_size > 1 ? beam_search(runner, setup, options, proc)
                                                    : greedy(runner, setup, options, proc);
    // When decoding starts after the start-of-transcript token, the no-speech probability is taken
    // from the setup's context pass instead.
    if (options.return_no_speech_prob && setup.start_token != setup.special->sot)
        result.no_speech_prob = setup.context_no_speech_prob;
    return result;
}

}  // namespace quillora::whisper
