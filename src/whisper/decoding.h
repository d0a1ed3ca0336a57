#pragma once
// Decoding under the reference library's rules: prompt split, logits processing (repetition
// penalty, n-gram blocking, suppression, timestamp rules), greedy search, sampling and beam
// search. The network is reached through StepRunner so the search can be tested alone.
#include <vector>

#include "whisper/model.h"

namespace quillora::whisper {

class StepRunner {
  public:
    virtual ~StepRunner() = default;
    // Feeds one token per row at the next position; logits [rows][vocab].
    virtual void step(const std::vector<int>& tokens, std::vector<float>& logits) = 0;
    // Keeps the listed rows in that order (a row may be repeated).
    virtual void select_rows(const std::vector<int>& rows) = 0;
};

// How a prompt splits: tokens run as one pass before decoding, the start token, and the
// forced prefix.
struct PromptSplit {
    std::vector<int> context;  // before the start token (may be empty)
    int start_token = -1;
    std::vector<int> prefix;
    int sot_index = 0;
};

// Throws Error when the prompt has no <|startoftranscript|> or holds ids outside the vocabulary.
PromptSplit split_prompt(const std::vector<int>& prompt, const SpecialTokens& special, int vocab);

// Rejects options that cannot work (beam_size < 1, suppress ids outside the vocabulary, ...).
void validate_options(const GenerationOptions& options, int vocab);

struct SearchSetup {
    const SpecialTokens* special = nullptr;
    const ModelConfig* config = nullptr;
    int vocab = 0;
    int start_token = -1;
    std::vector<int> prefix;
    int max_steps = 0;
    // Softmax of the <|startoftranscript|> position when it came from the context pass.
    float context_no_speech_prob = -1.0f;
};

// Runs the search from a runner holding one row positioned after the context.
GenerationResult search(StepRunner& runner, const SearchSetup& setup,
                        const GenerationOptions& options);

// softmax(logits)[id] of one row.
float softmax_at(const float* logits, int n, int id);

}  // namespace quillora::whisper
