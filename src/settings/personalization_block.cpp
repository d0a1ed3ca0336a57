#include "settings/personalization_block.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.h"

namespace quillora::settings {
namespace {

// Labels written by Copy, in block order.
constexpr std::pair<const char*, const char*> _PERS_BLOCK_LABELS[] = {
    {"first_name", "First name"}, {"last_name", "Last name"}, {"languages", "Languages"},
    {"occupation", "Occupation"}, {"context", "Context"},
};

// Labels accepted when parsing (trimmed, lower-cased): the block labels and the on-screen titles.
constexpr std::pair<std::string_view, const char*> _PERS_PARSE_LABELS[] = {
    {"first name", "first_name"},
    {"last name", "last_name"},
    {"languages", "languages"},
    {"languages you commonly speak", "languages"},
    {"occupation", "occupation"},
    {"context", "context"},
    {"particular names, objects, software, etc. that you use and describe in context", "context"},
    {"correction", "corrections"},
    {"corrections", "corrections"},
    {"spoken layout words", "spoken_layout_words"},
};

constexpr const char* ARROW = "\u2192";
constexpr const char* ARROWS[] = {ARROW, "->", "=>"};

constexpr const char* HEADER = "Quillora \u2014 personalization";
constexpr std::u32string_view HEADER_NAMES[] = {U"quillora", U"say vane"};

// --- UTF-8 <-> code points (the text comes from the toolkit, so it is valid; a stray byte
// becomes U+FFFD rather than being dropped) ---

std::u32string decode(const std::string& text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + extra >= text.size()) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!ok) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// --- character classes ---

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Every kind of line break, CR LF being handled by the splitter.
bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
           c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Straight and curly double quotes (mail programs curl them).
bool is_quote(char32_t c) {
    return c == U'"' || c == 0x201C || c == 0x201D;
}

// Hyphen-minus, en dash, em dash.
bool is_dash(char32_t c) {
    return c == U'-' || c == 0x2013 || c == 0x2014;
}

char32_t ascii_lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_blank(std::u32string_view line) {
    return trim(line).empty();
}

// Lines split at every line break; a break at the very end starts no further line.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_line_break(text[i])) continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Skips white space from pos.
size_t skip_space(std::u32string_view s, size_t pos) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    return pos;
}

// Whether s continues at pos with word in any letter case; advances pos past it.
bool take_word(std::u32string_view s, size_t& pos, std::u32string_view word) {
    if (s.size() - pos < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (ascii_lower(s[pos + k]) != word[k]) return false;
    pos += word.size();
    return true;
}

// "Quillora — personalization", with any dash, any letter case and any white space around.
bool is_header_line(std::u32string_view line) {
    size_t pos = skip_space(line, 0);
    bool named = false;
    for (std::u32string_view name : HEADER_NAMES) {
        size_t at = pos;
        if (take_word(line, at, name)) {
            pos = at;
            named = true;
            break;
        }
    }
    if (!named) return false;
    pos = skip_space(line, pos);
    if (pos >= line.size() || !is_dash(line[pos])) return false;
    pos = skip_space(line, pos + 1);
    if (!take_word(line, pos, U"personalization")) return false;
    return skip_space(line, pos) == line.size();
}

struct FieldLine {
    std::u32string_view label;
    std::u32string_view value;
};

// `"Label" - value`: optional white space, an opening quote, a label without quotes, a closing
// quote, optional white space, one dash, at most one white-space character, then the value.
std::optional<FieldLine> parse_field_line(std::u32string_view line) {
    size_t pos = skip_space(line, 0);
    if (pos >= line.size() || !is_quote(line[pos])) return std::nullopt;
    const size_t label_start = ++pos;
    while (pos < line.size() && !is_quote(line[pos])) ++pos;
    if (pos >= line.size() || pos == label_start) return std::nullopt;
    const std::u32string_view label = line.substr(label_start, pos - label_start);
    pos = skip_space(line, pos + 1);
    if (pos >= line.size() || !is_dash(line[pos])) return std::nullopt;
    ++pos;
    if (pos < line.size() && is_space(line[pos])) ++pos;
    return FieldLine{label, line.substr(pos)};
}

const char* key_for_label(std::u32string_view label) {
    std::u32string lowered(trim(label));
    for (char32_t& c : lowered) c = ascii_lower(c);
    const std::string wanted = encode(lowered);
    for (const auto& [name, key] : _PERS_PARSE_LABELS)
        if (name == wanted) return key;
    return nullptr;
}

std::string value_of(const PersonalizationFields& fields, const char* key) {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// The lines before Context: one per correction, then the switch when it is on.
void append_correction_lines(std::string& block, const PersonalizationFields& fields) {
    for (const Replacement& r : _corrections_from_value(value_of(fields, "corrections")))
        block += "\n\"Correction\" - " + r.heard + " " + ARROW + " " + r.written;
    if (value_of(fields, "spoken_layout_words") == "on") block += "\n\"Spoken layout words\" - on";
}

// "on" or "off" for the switch's value in any letter case; nothing for anything else.
std::optional<std::string> switch_value(std::u32string_view value) {
    std::u32string lowered(trim(value));
    for (char32_t& c : lowered) c = ascii_lower(c);
    const std::string word = encode(lowered);
    if (word == "on" || word == "yes" || word == "true") return "on";
    if (word == "off" || word == "no" || word == "false") return "off";
    return std::nullopt;
}

}  // namespace

std::optional<Replacement> _parse_correction(const std::string& text) {
    size_t at = std::string::npos, length = 0;
    for (const char* arrow : ARROWS) {
        const size_t found = text.find(arrow);
        if (found < at) {
            at = found;
            length = std::string_view(arrow).size();
        }
    }
    if (at == std::string::npos) return std::nullopt;
    Replacement r{quillora::trim(text.substr(0, at)), quillora::trim(text.substr(at + length))};
    if (r.heard.empty()) return std::nullopt;
    return r;
}

std::string _corrections_value(const std::vector<Replacement>& replacements) {
    std::string value;
    for (const Replacement& r : replacements)
        value += (value.empty() ? "" : "\n") + r.heard + " " + ARROW + " " + r.written;
    return value;
}

std::vector<Replacement> _corrections_from_value(const std::string& value) {
    std::vector<Replacement> out;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find('\n', start);
        if (end == std::string::npos) end = value.size();
        if (auto r = _parse_correction(value.substr(start, end - start))) out.push_back(*r);
        start = end + 1;
    }
    return out;
}

std::string _format_personalization_block(const PersonalizationFields& fields) {
    std::string block = HEADER;
    for (const auto& [key, label] : _PERS_BLOCK_LABELS) {
        if (std::string_view(key) == "context") append_correction_lines(block, fields);
        const auto found = fields.find(key);
        block += std::string("\n\"") + label + "\" - " +
                 (found == fields.end() ? std::string() : found->second);
    }
    return block;
}

PersonalizationFields _parse_personalization_block(const std::string& text) {
    const std::u32string decoded = decode(text);
    const std::vector<std::u32string_view> lines = split_lines(decoded);

    size_t i = 0;
    while (i < lines.size() && is_blank(lines[i])) ++i;
    if (i < lines.size() && is_header_line(lines[i])) ++i;

    PersonalizationFields found;
    std::optional<std::u32string> context;
    for (; i < lines.size(); ++i) {
        const std::u32string_view line = lines[i];
        // Everything after the Context line is context, whatever it looks like.
        if (context) {
            context->push_back(U'\n');
            context->append(line);
            continue;
        }
        if (is_blank(line)) continue;
        const std::optional<FieldLine> field = parse_field_line(line);
        const char* key = field ? key_for_label(field->label) : nullptr;
        if (!key) return {};  // one foreign line: not a block
        if (std::string_view(key) == "context") {
            context = std::u32string(field->value);
        } else if (std::string_view(key) == "corrections") {
            // Each line adds one; a line that is no correction makes the text plain text.
            const auto r = _parse_correction(encode(trim(field->value)));
            if (!r) return {};
            std::string& list = found[key];
            list += (list.empty() ? "" : "\n") + _corrections_value({*r});
        } else if (std::string_view(key) == "spoken_layout_words") {
            const auto on = switch_value(field->value);
            if (!on) return {};
            found[key] = *on;
        } else {
            found[key] = encode(trim(field->value));
        }
    }
    if (context) found["context"] = encode(trim(*context));
    return found;
}

}  // namespace quillora::settings
