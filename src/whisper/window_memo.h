#pragma once
// Encoder passes, language detections and decodes of 30-second windows, kept by their exact
// inputs. A transcription of a longer copy of the same recording asks for the same windows
// again: each one whose features and prompt are bit for bit those of before is answered from
// here, every other one (a new window, or one whose features changed because the log-mel floor
// or the speech chunks moved) is computed afresh. The result is thus always the one a
// transcription of the whole input alone would give.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/transcriber_loop.h"
#include "whisper/vad.h"

namespace quillora::whisper {

class WindowMemo {
  public:
    struct Counts {
        int encodes = 0;         // encoder passes run
        int decodes = 0;         // generate calls run
        int reused_decodes = 0;  // generate calls answered from the memo
    };

    explicit WindowMemo(const Model& model);
    WindowMemo(const WindowMemo&) = delete;
    WindowMemo& operator=(const WindowMemo&) = delete;

    // A backend for the window loop that consults the memo first. The encoder runs only when a
    // window's decode is not known (its output is kept until the next pass).
    std::unique_ptr<WindowBackend> backend();

    // The language ranking of the first window's features among allowed_ids, detected once.
    std::vector<LanguageProbability> detect_language(const std::vector<float>& features,
                                                     const std::vector<int>& allowed_ids);

    // Starts a transcription over the (grown) input: windows nobody asked for in the last pass
    // are forgotten and the encoder outputs are let go.
    void begin_pass();

    const Counts& counts() const { return counts_; }

    // The front end's work on the last input (features, the built-in speech filter's measures),
    // of which a grown copy of that input recomputes only the new part.
    MelCache& mel_cache() { return mel_cache_; }
    BuiltinSpeechDetector::Cache& speech_cache() { return speech_cache_; }

  private:
    struct Decode {
        std::vector<int> prompt;
        GenerationOptions options;
        GenerationResult result;
    };
    struct Entry {
        std::size_t hash = 0;
        std::vector<float> features;
        std::optional<EncoderOutput> encoded;
        std::vector<std::pair<std::vector<int>, std::vector<LanguageProbability>>> languages;
        std::vector<Decode> decodes;
        bool used = false;
    };
    class Backend;

    Entry& entry_for(const std::vector<float>& features);
    const EncoderOutput& encoded(Entry& entry);
    GenerationResult generate(Entry& entry, const std::vector<int>& prompt,
                              const GenerationOptions& options);

    const Model& model_;
    std::vector<std::unique_ptr<Entry>> entries_;
    Counts counts_;
    MelCache mel_cache_;
    BuiltinSpeechDetector::Cache speech_cache_;
};

}  // namespace quillora::whisper
