#pragma once
// The languages a Whisper model can transcribe, by code and English name, and the user's choice
// among them (whisper.languages in config.json: the languages detection may pick from).
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

class Config;

struct WhisperLanguage {
    std::string_view code;  // "de", as in the model's language token "<|de|>"
    std::string_view name;  // "German"
};

// The languages of the named model, in the order of its language tokens: the 99 of every
// multilingual Whisper model, and Cantonese too for large-v3 and
// large-v3-turbo.
std::vector<WhisperLanguage> model_languages(const std::string& model_name);

// The English name of a language code, or the code itself when it is not a Whisper language.
std::string language_name(const std::string& code);

// whisper.languages: its text items, each once, in order; empty when the key is missing or not a
// list. Empty means every language.
std::vector<std::string> configured_languages(const Config& config);

// How a detected language is chosen, for progress lines: "auto", or "auto among de, fr".
std::string auto_language_label(const std::vector<std::string>& languages);

}  // namespace quillora
