#include "storage/corrections.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "storage/config.h"
#include "util/log.h"

namespace quillora {
namespace {

// A character that would make a match part of a longer word, and the characters of the scripts
// written without spaces between words, next to which any match stands as a word of its own.
#define SPACELESS "\\p{Han}\\p{Hiragana}\\p{Katakana}\\p{Thai}\\p{Lao}\\p{Khmer}\\p{Myanmar}"
constexpr const char* WORD_CHAR = "[[\\p{L}\\p{M}\\p{N}_]--[" SPACELESS "]]";
constexpr const char* SPACELESS_CHAR = "[" SPACELESS "]";
#undef SPACELESS

// The spoken layout words, in the languages we support, as (phrase, break).
struct LayoutWord {
    const char* phrase;
    const char* text;
};
constexpr LayoutWord LAYOUT_WORDS[] = {
    {"new paragraph", "\n\n"},  {"new line", "\n"},          {"newline", "\n"},
    {"neuer Absatz", "\n\n"},   {"neue Zeile", "\n"},        {"nouveau paragraphe", "\n\n"},
    {"nouvelle ligne", "\n"},   {"à la ligne", "\n"},        {"nuevo párrafo", "\n\n"},
    {"nueva línea", "\n"},      {"nuovo paragrafo", "\n\n"}, {"nuova riga", "\n"},
    {"novo parágrafo", "\n\n"}, {"nova linha", "\n"},
};

icu::UnicodeString nfc(const std::string& text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return s;
    icu::UnicodeString out = normalizer->normalize(s, status);
    return U_FAILURE(status) ? s : out;
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The words of phrase, each character quoted, joined so that any run of blanks (not line breaks)
// between them matches. Empty when the phrase has no words.
icu::UnicodeString phrase_pattern(const icu::UnicodeString& phrase) {
    icu::UnicodeString body;
    bool pending_gap = false;
    for (int32_t i = 0; i < phrase.length(); i = phrase.moveIndex32(i, 1)) {
        const UChar32 c = phrase.char32At(i);
        if (u_isUWhiteSpace(c)) {
            pending_gap = !body.isEmpty();
            continue;
        }
        if (pending_gap) body.append(u"\\h+");
        pending_gap = false;
        // Only ASCII characters have a meaning in a pattern; the others stand for themselves.
        if (c < 0x80 && !u_isalnum(c)) body.append(u'\\');
        body.append(c);
    }
    return body;
}

struct Alternative {
    icu::UnicodeString pattern;
    icu::UnicodeString written;
    int32_t length;  // of the heard phrase, for longest first
};

bool ends_in_blank(const icu::UnicodeString& s) {
    return s.length() > 0 && u_isUWhiteSpace(s.char32At(s.length() - 1)) &&
           s.char32At(s.length() - 1) != u'\n';
}

// The replacement as written, its first letter capitalised where the words it replaces began
// with a capital and it begins with a lower-case letter.
icu::UnicodeString cased(const icu::UnicodeString& written, const icu::UnicodeString& matched) {
    if (written.isEmpty() || matched.isEmpty()) return written;
    const UChar32 m = matched.char32At(0), w = written.char32At(0);
    if (!(u_isupper(m) || u_istitle(m)) || !u_islower(w)) return written;
    icu::UnicodeString out;
    out.append(u_totitle(w));
    out.append(written, written.moveIndex32(0, 1), INT32_MAX);
    return out;
}

// The compiled form of a pattern, kept for the next transcript: compiling the word classes is
// costly, and the list rarely changes. Patterns are shared by every thread (ICU allows it).
std::shared_ptr<const icu::RegexPattern> compiled(const icu::UnicodeString& pattern) {
    static std::mutex mutex;
    static std::vector<std::pair<icu::UnicodeString, std::shared_ptr<const icu::RegexPattern>>>
        cache;
    std::lock_guard lock(mutex);
    for (const auto& [text, compiled] : cache)
        if (text == pattern) return compiled;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::shared_ptr<const icu::RegexPattern> made(
        icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, parse_error, status));
    if (U_FAILURE(status)) {
        log_line(std::string("[corrections] not applied: ") + u_errorName(status));
        return nullptr;
    }
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.emplace_back(pattern, made);
    return made;
}

// One pass over text: each match of an alternative (the longest where several start at one
// place), as whole words between before and after, is replaced by its text. A match replaced by
// nothing takes the blanks after it along (or, at the end of a sentence, the blanks before it),
// so no double space is left; eat_blanks_after takes them after every match.
icu::UnicodeString replace_all(const icu::UnicodeString& text, std::vector<Alternative> alts,
                               const char16_t* before, const char16_t* after,
                               bool eat_blanks_after) {
    std::stable_sort(alts.begin(), alts.end(), [](const Alternative& a, const Alternative& b) {
        return a.length > b.length;
    });
    const icu::UnicodeString word = icu::UnicodeString::fromUTF8(WORD_CHAR);
    const icu::UnicodeString spaceless = icu::UnicodeString::fromUTF8(SPACELESS_CHAR);
    icu::UnicodeString pattern(before);
    pattern.append(u"(?:(?<!").append(word).append(u")|(?=").append(spaceless).append(u"))(?:");
    for (size_t i = 0; i < alts.size(); ++i)
        pattern.append(i ? u"|(" : u"(").append(alts[i].pattern).append(u")");
    pattern.append(u")(?:(?!").append(word).append(u")|(?<=").append(spaceless).append(u"))");
    pattern.append(after);
    const std::shared_ptr<const icu::RegexPattern> regex = compiled(pattern);
    if (!regex) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(text, status));
    icu::UnicodeString out;
    int32_t copied = 0;
    while (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status), end = matcher->end(status);
        size_t which = 0;
        while (which + 1 < alts.size() && matcher->start(int32_t(which) + 1, status) < 0) ++which;
        const icu::UnicodeString matched = text.tempSubStringBetween(
            matcher->start(int32_t(which) + 1, status), matcher->end(int32_t(which) + 1, status));
        const icu::UnicodeString replacement = cased(alts[which].written, matched);
        out.append(text, copied, start - copied);
        int32_t resume = end;
        if (replacement.isEmpty() || eat_blanks_after) {
            while (resume < text.length() && u_isUWhiteSpace(text.char32At(resume)) &&
                   text.char32At(resume) != u'\n')
                resume = text.moveIndex32(resume, 1);
            const bool sentence_goes_on =
                resume < text.length() && u_isalnum(text.char32At(resume));
            if (replacement.isEmpty() && !sentence_goes_on) {
                resume = end;
                while (ends_in_blank(out)) out.truncate(out.moveIndex32(out.length(), -1));
            }
        }
        out.append(replacement);
        copied = resume;
    }
    if (U_FAILURE(status)) {
        log_line(std::string("[corrections] not applied: ") + u_errorName(status));
        return text;
    }
    out.append(text, copied, text.length() - copied);
    return out;
}

// "Hello. New paragraph. Next" -> "Hello.\n\nNext": the blanks before a layout word go, and so do
// the stop the engine heard after it and the blanks that follow; what came before it stays.
icu::UnicodeString apply_layout_words(const icu::UnicodeString& text) {
    std::vector<Alternative> alts;
    for (const LayoutWord& word : LAYOUT_WORDS) {
        const icu::UnicodeString phrase = nfc(word.phrase);
        alts.push_back(
            {phrase_pattern(phrase), icu::UnicodeString::fromUTF8(word.text), phrase.length()});
    }
    return replace_all(text, std::move(alts), u"\\h*", u"[.,;:!?]?", true);
}

std::string text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string apply_corrections(const std::string& text, const Corrections& corrections) {
    if (corrections.empty() || text.empty()) return text;
    icu::UnicodeString result = nfc(text);
    if (corrections.layout_words) result = apply_layout_words(result);
    std::vector<Alternative> alts;
    for (const Replacement& r : corrections.replacements) {
        const icu::UnicodeString heard = nfc(r.heard);
        icu::UnicodeString pattern = phrase_pattern(heard);
        if (pattern.isEmpty()) continue;
        alts.push_back({pattern, nfc(r.written), heard.length()});
    }
    if (!alts.empty()) result = replace_all(result, std::move(alts), u"", u"", false);
    return utf8(result);
}

std::vector<Replacement> replacements_from_json(const Json& list) {
    std::vector<Replacement> out;
    if (!list.is_array()) return out;
    for (const Json& item : list) {
        if (!item.is_object()) continue;
        Replacement r{text_of(item, "heard"), text_of(item, "written")};
        if (r.heard.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
        out.push_back(std::move(r));
    }
    return out;
}

Json replacements_to_json(const std::vector<Replacement>& replacements) {
    Json list = Json::array();
    for (const Replacement& r : replacements)
        list.push_back(Json{{"heard", r.heard}, {"written", r.written}});
    return list;
}

Corrections dictation_corrections(const Config& config) {
    return {replacements_from_json(config.get({"personalization", "corrections"})),
            json_truthy(config.get({"personalization", "spoken_layout_words"}, false))};
}

Corrections file_corrections(const Config& config) {
    if (!json_truthy(config.get({"whisper", "correct_files"}, false))) return {};
    return {replacements_from_json(config.get({"personalization", "corrections"})), false};
}

}  // namespace quillora
