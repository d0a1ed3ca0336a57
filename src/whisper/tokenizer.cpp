/*
 * Loads a byte-level BPE tokenizer from tokenizer.json text and converts between text and token
 * ids. encode passes the text through pre_tokenize, which splits the UTF-8 into code points,
 * classifies them with ICU and groups them by GPT-2's pattern. Each piece's bytes are then mapped
 * to printable text through the shared ByteTable, merged by rank in bpe and looked up in vocab_.
 * decode reverses the byte table and repairs broken UTF-8 with utf8_with_replacement.
 * from_json_text fills all tokenizer state once, and ByteTable is a function-local static built on
 * first use.
 */
#include "whisper/tokenizer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>
#include "whisper/transcriber.h"

namespace quillora::whisper {
namespace {

// Encodes one code point as UTF-8 in 1 to 4 bytes chosen by its range; the callers pass only code
// points below 0x200 from ByteTable, so in practice one or two bytes are written.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one. Follows the ranges of
// well-formed UTF-8 so surrogates and overlong forms count as invalid.
size_t utf8_sequence(std::string_view s, size_t i, char32_t* cp, size_t* valid_prefix) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    *valid_prefix = 0;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F for 2-byte, 0x0F for 3-byte and
    // 0x07 for 4-byte sequences.
    char32_t v = lead & (0x7F >> len);
    size_t k = 1;
    // Stops at the end of the input as well, so a sequence cut off by the end of s is reported as
    // a valid prefix rather than read past the end.
    for (; k < len && i + k < s.size(); ++k) {
        const unsigned char c = b(i + k);
        // Only the second byte has the narrowed range; for example E0 80 fails here because 0x80
        // is below 0xA0, so k stays 1.
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
        v = (v << 6) | (c & 0x3F);
    }
    // The prefix counts the lead byte too: for E2 82 followed by 'A', the loop breaks at 'A' with
    // k == 2, so the caller skips both bytes as one invalid piece.
    if (k < len) {
        *valid_prefix = k;
        return 0;
    }
    *cp = v;
    return len;
}

// bytes.decode("utf-8", errors="replace"): each maximal invalid piece becomes one U+FFFD.
std::string utf8_with_replacement(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t prefix;
        const size_t len = utf8_sequence(s, i, &cp, &prefix);
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips the whole valid prefix at once, or one byte for a bad lead byte, so E2 82 41
            // becomes one U+FFFD followed by 'A'.
            i += std::max<size_t>(1, prefix);
        }
    }
    return out;
}

// GPT-2's reversible byte <-> printable code point table.
struct ByteTable {
    std::string byte_to_text[256];
    std::unordered_map<char32_t, unsigned char> text_to_byte;
    ByteTable() {
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable =
                (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            // Printable bytes map to themselves; the others get 256, 257, ... in byte order, so
            // every byte has a distinct code point and text_to_byte can invert the mapping.
            const char32_t cp = printable ? static_cast<char32_t>(b) : 256 + extra++;
            append_utf8(byte_to_text[b], cp);
            text_to_byte[cp] = static_cast<unsigned char>(b);
        }
    }
};

const ByteTable& byte_table() {
    static const ByteTable table;
    return table;
}

enum class Kind { Letter, Number, Space, Other };

struct CodePoint {
    char32_t cp;
    size_t begin, len;  // bytes in the input
    Kind kind;
};

// Classifies with ICU's general category, so letters of every script count as Letter and all digit
// categories count as Number; a code point that is neither is tested for whitespace, and anything
// left is Other.
Kind kind_of(char32_t cp) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
    if (mask & U_GC_L_MASK) return Kind::Letter;
    if (mask & U_GC_N_MASK) return Kind::Number;
    if (u_isUWhiteSpace(static_cast<UChar32>(cp))) return Kind::Space;
    return Kind::Other;
}

// Records each code point's byte offset and length so pieces can be cut out of the original
// string_view without copying.
std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t prefix;
        size_t len = utf8_sequence(text, i, &cp, &prefix);
        if (len == 0) {  // a stray byte still goes through byte-level BPE, as punctuation
            len = std::max<size_t>(1, prefix);
            out.push_back({0xFFFD, i, len, Kind::Other});
        } else {
            out.push_back({cp, i, len, kind_of(cp)});
        }
        i += len;
    }
    return out;
}

// GPT-2 pre-tokenisation: 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+|
// ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
std::vector<std::string_view> pre_tokenize(std::string_view text) {
    const std::vector<CodePoint> cps = code_points(text);
    std::vector<std::string_view> pieces;
    const size_t n = cps.size();
    auto piece = [&](size_t from, size_t to) {
        pieces.push_back(
            text.substr(cps[from].begin, cps[to - 1].begin + cps[to - 1].len - cps[from].begin));
    };
    for (size_t i = 0; i < n;) {
        // Contractions are matched only in lowercase and only when something follows the
        // apostrophe; "'re", "'ve" and "'ll" need both letters, otherwise the apostrophe falls
        // through to the punctuation rule.
        if (cps[i].cp == '\'' && i + 1 < n) {
            const auto is = [&](size_t k, char c) {
                return i + k < n && cps[i + k].cp == static_cast<char32_t>(c);
            };
            size_t len = 0;
            if (is(1, 's') || is(1, 't') || is(1, 'm') || is(1, 'd'))
                len = 2;
            else if ((is(1, 'r') && is(2, 'e')) || (is(1, 'v') && is(2, 'e')) ||
                     (is(1, 'l') && is(2, 'l')))
                len = 3;
            if (len) {
                piece(i, i + len);
                i += len;
                continue;
            }
        }
        size_t j = i;
        // A single leading space joins the next non-space run, so " hello" becomes one piece.
        if (cps[j].cp == ' ' && j + 1 < n && cps[j + 1].kind != Kind::Space) ++j;
        if (cps[j].kind != Kind::Space) {
            const Kind k = cps[j].kind;
            size_t end = j + 1;
            while (end < n && cps[end].kind == k) ++end;
            piece(i, end);
            i = end;
            continue;
        }
        // Whitespace run: for "  hello", i == 0 sees two spaces, end stops at 2 and is pulled back
        // to 1, giving " " and then " hello"; a run at the end of the text is kept whole.
        size_t end = i;
        while (end < n && cps[end].kind == Kind::Space) ++end;
        // The last space of a run that precedes a word stays with that word.
        if (end < n && end - i > 1) --end;
        piece(i, end);
        i = end;
    }
    return pieces;
}

}  // namespace

namespace {

// A token id: a whole number that is a valid id. Converting any other number to int would be
// undefined (2.5e63) or silently another token (2.5 as 2).
int token_id(const nlohmann::json& value) {
    // Accepts only JSON integers in [0, INT_MAX]; 2.5, -1 and 2147483648 are all rejected before
    // get<int> runs.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned()
             ? value.get<std::uint64_t>() > std::numeric_limits<int>::max()
             : value.get<std::int64_t>() < 0 ||
                   value.get<std::int64_t>() > std::numeric_limits<int>::max()))
        throw Error("tokenizer has a token id that is not a whole number from 0 to " +
                    std::to_string(std::numeric_limits<int>::max()) + ": " + value.dump());
    return value.get<int>();
}

}  // namespace

// Reads the whole file as bytes and prefixes any Error from parsing with the path.
Tokenizer Tokenizer::load(const std::string& tokenizer_json_path) {
    std::ifstream in(tokenizer_json_path, std::ios::binary);
    if (!in) throw Error("cannot read tokenizer " + tokenizer_json_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return from_json_text(text);
    } catch (const Error& e) {
        throw Error(tokenizer_json_path + ": " + e.what());
    }
}

Tokenizer Tokenizer::from_json_text(const std::string& json_text) {
    // A plain (sorted) json object: the insertion-ordered one is quadratic on a 50k-entry vocab.
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json_text);
    } catch (const std::exception& e) {
        throw Error(std::string("tokenizer is not valid JSON: ") + e.what());
    }
    try {
        const nlohmann::json& model = doc.at("model");
        // The vocabulary must be an object; a model without a "type" field is taken as BPE.
        if (!model.at("vocab").is_object()) throw Error("tokenizer vocab is not an object");
        if (model.value("type", std::string("BPE")) != "BPE")
            throw Error("tokenizer model is not BPE");
        Tokenizer t;
        for (const auto& [token, value] : model.at("vocab").items()) {
            const int id = token_id(value);
            t.vocab_[token] = id;
            // With a duplicate id, the last token read wins in id_to_token_, while each text keeps
            // its own vocab_ entry.
            t.id_to_token_[id] = token;
        }
        int rank = 0;
        // Rank follows the file order, so earlier merges win in bpe. A merge is either "a b" or a
        // two-element array joined with one space. With duplicate pairs, emplace keeps the first
        // rank, but rank still advances.
        for (const nlohmann::json& m : model.at("merges")) {
            std::string key;
            if (m.is_string())
                key = m.get<std::string>();
            else
                key = m.at(0).get<std::string>() + " " + m.at(1).get<std::string>();
            t.merge_rank_.emplace(std::move(key), rank++);
        }
        if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
            for (const nlohmann::json& a : doc["added_tokens"]) {
                const int id = token_id(a.at("id"));
                const std::string content = a.at("content").get<std::string>();
                // Added tokens replace the text stored for an id, but emplace leaves any existing
                // text-to-id mapping in vocab_ unchanged.
                t.id_to_token_[id] = content;
                t.vocab_.emplace(content, id);
            }
        }
        const auto eot = t.token_to_id("<|endoftext|>");
        // Without <|endoftext|>, eot_ becomes INT_MAX, so decode keeps every non-negative id it
        // knows.
        t.eot_ = eot ? *eot : std::numeric_limits<int>::max();
        return t;
    } catch (const nlohmann::json::exception& e) {
        // Only nlohmann errors are rewrapped here; Errors from token_id or the checks above
        // propagate with their own message.
        throw Error(std::string("tokenizer.json has an unexpected layout: ") + e.what());
    }
}

std::optional<int> Tokenizer::token_to_id(const std::string& token) const {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

// word is byte-table text, so the lead-byte test only has to split it into whole code points; each
// one starts as its own symbol.
std::vector<std::string> Tokenizer::bpe(const std::string& word) const {
    // Symbols start as single byte-level characters (one code point each).
    std::vector<std::string> symbols;
    for (size_t i = 0; i < word.size();) {
        size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        symbols.push_back(word.substr(i, len));
        i += len;
    }
    // Each round scans all adjacent pairs for the lowest rank, so a word of n symbols costs up to
    // n rounds of n lookups; the loop ends when one symbol remains or no pair has a rank.
    while (symbols.size() > 1) {
        int best = std::numeric_limits<int>::max();
        size_t at = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = merge_rank_.find(symbols[i] + " " + symbols[i + 1]);
            if (it != merge_rank_.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        if (best == std::numeric_limits<int>::max()) break;
        // Merge every occurrence of the best pair, left to right.
        const std::string left = symbols[at], right = symbols[at + 1];
        std::vector<std::string> merged;
        // Matches do not overlap: with a merge "a a", the symbols a a a become "aa" and "a".
        for (size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                ++i;
            } else {
                merged.push_back(symbols[i]);
            }
        }
        symbols = std::move(merged);
    }
    return symbols;
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
    const ByteTable& table = byte_table();
    std::vector<int> ids;
    // The text is treated as ordinary text, so a special token's spelling such as <|endoftext|> is
    // split and merged like any other text.
    for (std::string_view piece : pre_tokenize(text)) {
        std::string word;
        for (unsigned char c : piece) word += table.byte_to_text[c];
        for (const std::string& symbol : bpe(word)) {
            const auto it = vocab_.find(symbol);
            if (it != vocab_.end()) {
                ids.push_back(it->second);
                continue;
            }
            // A merge result missing from the vocabulary: fall back to its byte tokens.
            for (const CodePoint& cp : code_points(symbol)) {
                const auto one = vocab_.find(symbol.substr(cp.begin, cp.len));
                if (one == vocab_.end())
                    throw Error("tokenizer has no token for a byte of '" + std::string(piece) +
                                "'");
                ids.push_back(one->second);
            }
        }
    }
    return ids;
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
    const ByteTable& table = byte_table();
    std::string bytes;
    for (int id : ids) {
        // Ids at or above eot_ are skipped, as are negative ids and ids with no token text.
        if (id < 0 || id >= eot_) continue;
        const auto it = id_to_token_.find(id);
        if (it == id_to_token_.end()) continue;
        for (const CodePoint& cp : code_points(it->second)) {
            const auto b = table.text_to_byte.find(cp.cp);
            // Characters outside the byte table, such as those in added tokens' content, are
            // copied as their own UTF-8 bytes.
            if (b != table.text_to_byte.end())
                bytes += static_cast<char>(b->second);
            else
                bytes.append(it->second, cp.begin, cp.len);
        }
    }
    // Tokens can split a multibyte character, so the joined bytes are repaired only once, at the
    // end.
    return utf8_with_replacement(bytes);
}

std::vector<int> Tokenizer::non_speech_tokens() const {
    std::vector<std::string> symbols;
    for (const char* s :
         {"\"",  "#",  "(",  ")",   "*",   "+",   "/",   ":",  ";",   "<",  "=",  ">",
          "@",   "[",  "\\", "]",   "^",   "_",   "`",   "{",  "|",   "}",  "~",  "「",
          "」",  "『", "』", "<<",  ">>",  "<<<", ">>>", "--", "---", "-(", "-[", "('",
          "(\"", "((", "))", "(((", ")))", "[[",  "]]",  "{{", "}}",  "♪♪", "♪♪♪"})
        symbols.emplace_back(s);
    std::vector<std::string> music = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
    std::set<int> result;
    // " -" and " '" contribute only their first token, whatever their length.
    for (const char* s : {" -", " '"}) {
        const auto ids = encode(s);
        if (!ids.empty()) result.insert(ids[0]);
    }
    for (const auto& group : {std::pair{&symbols, false}, std::pair{&music, true}}) {
        for (const std::string& symbol : *group.first) {
            // Each symbol is tried both bare and after a space, because the two encode to
            // different tokens; a multi-token encoding is skipped unless the symbol is a music
            // sign. The set sorts and removes duplicates.
            for (const std::string& text : {symbol, " " + symbol}) {
                const auto ids = encode(text);
                // Music signs take their first byte token even when they need several.
                if (ids.size() == 1 || (group.second && !ids.empty())) result.insert(ids[0]);
            }
        }
    }
    return {result.begin(), result.end()};
}

}  // namespace quillora::whisper
