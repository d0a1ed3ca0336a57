#pragma once
// Byte-level BPE over a Hugging Face tokenizer.json (the file shipped beside a Whisper model):
// encodes prompt text to token ids and decodes ids back to text.
//
// Thread safety: a loaded Tokenizer is immutable; encode and decode may run concurrently.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillora::whisper {

class Tokenizer {
  public:
    // Throws whisper::Error when the file is missing, not JSON, or not a byte-level BPE model.
    static Tokenizer load(const std::string& tokenizer_json_path);
    static Tokenizer from_json_text(const std::string& json_text);

    // Ids of text without any special token (GPT-2 pre-tokenisation, then BPE merges by rank).
    std::vector<int> encode(std::string_view text) const;
    // Text of the ordinary tokens among ids: ids of <|endoftext|> and above (control, language
    // and timestamp tokens) are left out. Invalid UTF-8 becomes U+FFFD.
    std::string decode(const std::vector<int>& ids) const;
    // Id of a token by its exact text (vocabulary or added tokens).
    std::optional<int> token_to_id(const std::string& token) const;
    // The first token of symbols and music signs that are never speech (the blank-symbol list
    // the decoder suppresses by default), sorted.
    std::vector<int> non_speech_tokens() const;

  private:
    Tokenizer() = default;
    std::vector<std::string> bpe(const std::string& word) const;

    std::unordered_map<std::string, int> vocab_;       // byte-level token text -> id
    std::unordered_map<std::string, int> merge_rank_;  // "left right" -> rank
    std::unordered_map<int, std::string> id_to_token_;
    int eot_ = -1;  // ids from here up are not text
};

}  // namespace quillora::whisper
