#pragma once
// Corrections: the user's list of replacements (what the engine hears -> what to write) applied to
// every transcript before it is pasted or saved, and the spoken layout words ("new line", "new
// paragraph") that a dictation may turn into line breaks.
//
// Matching is by whole words, case-insensitive and Unicode-aware: a replacement never fires inside
// a longer word, and a word of a script written without spaces between words (Chinese, Japanese,
// Thai…) is not held to word boundaries. Every replacement is found in one pass over the text as
// heard, the longest phrase first where several start at one place, so one replacement's output is
// never matched again ("mail" -> "e-mail" stays "e-mail"). Where the replacement begins with a
// lower-case letter and the matched words begin with a capital, the capital is kept.
//
// Pure functions on UTF-8; no Qt; any thread.
#include <string>
#include <vector>

#include "util/json.h"

namespace quillora {

class Config;

struct Replacement {
    std::string heard;    // the words as the engine writes them
    std::string written;  // what to write instead; may be empty (the words are dropped)

    bool operator==(const Replacement&) const = default;
};

struct Corrections {
    std::vector<Replacement> replacements;
    bool layout_words = false;  // "new line", "new paragraph" and their translations

    bool empty() const { return replacements.empty() && !layout_words; }
};

// The text with the corrections applied. Layout words are turned into breaks first, then the
// replacements run over the result. An empty list gives the text unchanged.
std::string apply_corrections(const std::string& text, const Corrections& corrections);

// The replacements of a stored list ([{"heard": …, "written": …}, …]); entries that are not
// objects, or whose heard words are blank, are passed over.
std::vector<Replacement> replacements_from_json(const Json& list);
Json replacements_to_json(const std::vector<Replacement>& replacements);

// What a dictation (or a recovered recording) gets: the list and the layout words switch.
Corrections dictation_corrections(const Config& config);
// What a transcribed file gets: the list when the Transcription tab's switch is on, never the
// layout words (a lecture saying "new line" means it).
Corrections file_corrections(const Config& config);

}  // namespace quillora
