/*
 * Reads the files that sit beside model.bin: the vocabulary and the decoder settings. Vocabulary
 * keeps the tokens in id order, plus a second list of ids sorted by token text, so that find can
 * do a binary search. read_vocabulary prefers vocabulary.json and falls back to vocabulary.txt
 * split into lines; either way it appends <|endoftext|> when that token is missing. read_config
 * returns a default ModelConfig when config.json is absent. It checks that every integer list fits
 * in int, and it skips alignment_heads entries that are malformed instead of rejecting them.
 */
#include "whisper/model_folder.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quillora::whisper {

namespace fs = std::filesystem;

// by_text_ lists the ids ordered by their text, which is the order find searches. For example,
// tokens {"b","a","b"} give by_text_ {1,0,2}, so find("b") returns 0.
Vocabulary::Vocabulary(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
    by_text_.resize(tokens_.size());
    for (std::size_t i = 0; i < tokens_.size(); ++i) by_text_[i] = static_cast<int>(i);
    // Stable, so a duplicated text resolves to its lowest id.
    std::stable_sort(by_text_.begin(), by_text_.end(),
                     [this](int a, int b) { return tokens_[a] < tokens_[b]; });
}

const std::string& Vocabulary::token(int id) const {
    if (id < 0 || id >= size())
        throw Error("token id " + std::to_string(id) + " is outside the vocabulary");
    return tokens_[id];
}

std::optional<int> Vocabulary::find(const std::string& text) const {
    // lower_bound returns the first id whose text is not less than the query. A text that is not
    // in the vocabulary lands on a neighbouring entry, so the match is compared before it is
    // returned.
    auto it = std::lower_bound(by_text_.begin(), by_text_.end(), text,
                               [this](int id, const std::string& t) { return tokens_[id] < t; });
    if (it == by_text_.end() || tokens_[*it] != text) return std::nullopt;
    return *it;
}

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

nlohmann::json parse_json(const fs::path& path) {
    try {
        return nlohmann::json::parse(read_text(path));
    } catch (const nlohmann::json::exception& e) {
        throw Error(path.string() + " is not valid JSON: " + e.what());
    }
}

std::vector<int> int_list(const nlohmann::json& config, const char* key) {
    std::vector<int> out;
    // A key that is missing or set to null gives an empty list rather than an error.
    if (!config.contains(key) || config[key].is_null()) return out;
    if (!config[key].is_array()) throw Error(std::string("config.json: ") + key + " is not a list");
    for (const auto& v : config[key]) {
        if (!v.is_number_integer())
            throw Error(std::string("config.json: ") + key + " holds a non-integer");
        // Read wide: a narrowing read would take 4294967297 for token 1.
        const bool fits = v.is_number_unsigned()
                              ? v.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                              : v.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                    v.get<std::int64_t>() <= std::numeric_limits<int>::max();
        if (!fits)
            throw Error(std::string("config.json: ") + key + " holds " + v.dump() +
                        ", outside the vocabulary");
        // This is reached only after the range check, so get<int> cannot wrap a larger value.
        out.push_back(v.get<int>());
    }
    return out;
}

}  // namespace

std::vector<std::string> read_vocabulary(const fs::path& dir) {
    std::vector<std::string> tokens;
    if (fs::exists(dir / "vocabulary.json")) {
        const auto json = parse_json(dir / "vocabulary.json");
        if (!json.is_array()) throw Error("vocabulary.json is not a list of tokens");
        for (const auto& t : json) {
            if (!t.is_string()) throw Error("vocabulary.json holds a token that is not a string");
            tokens.push_back(t.get<std::string>());
        }
    } else if (fs::exists(dir / "vocabulary.txt")) {
        const std::string text = read_text(dir / "vocabulary.txt");
        std::size_t pos = 0;
        // A final newline ends the loop without adding an empty token. Blank lines inside the file
        // become empty tokens: "a\n\nb\n" gives "a", "", "b".
        while (pos < text.size()) {
            const auto nl = text.find('\n', pos);
            if (nl == std::string::npos) {
                tokens.push_back(text.substr(pos));
                break;
            }
            tokens.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        // Files written on Windows end every line in "\r"; only then is it not part of a token.
        const bool crlf =
            !tokens.empty() && std::all_of(tokens.begin(), tokens.end(), [](const std::string& t) {
                return !t.empty() && t.back() == '\r';
            });
        if (crlf)
            for (auto& t : tokens) t.pop_back();
    } else {
        throw Error("model folder " + dir.string() + " has no vocabulary.json or vocabulary.txt");
    }
    // The appended token goes at the end, so its id is the old token count.
    if (std::find(tokens.begin(), tokens.end(), "<|endoftext|>") == tokens.end())
        tokens.push_back("<|endoftext|>");
    return tokens;
}

ModelConfig read_config(const fs::path& dir) {
    ModelConfig config;
    // Without a config.json every list stays empty.
    if (!fs::exists(dir / "config.json")) return config;
    const auto json = parse_json(dir / "config.json");
    if (!json.is_object()) throw Error("config.json is not a JSON object");
    config.suppress_ids = int_list(json, "suppress_ids");
    config.suppress_ids_begin = int_list(json, "suppress_ids_begin");
    config.lang_ids = int_list(json, "lang_ids");
    // An alignment_heads value that is not an array is ignored, and so is any entry that is not a
    // pair of integers.
    if (json.contains("alignment_heads") && json["alignment_heads"].is_array())
        for (const auto& pair : json["alignment_heads"])
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() &&
                pair[1].is_number_integer())
                config.alignment_heads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
    return config;
}

}  // namespace quillora::whisper
