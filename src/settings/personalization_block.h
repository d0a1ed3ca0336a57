#pragma once
// The personalization block: the five personalization fields as labelled plain text, written by
// the tab's Copy button and recognised when pasted into any of its inputs, so the fields can be
// carried to another computer by mail or chat.
//
//     Quillora — personalization
//     "First name" - Ada
//     "Last name" - Lovelace
//     "Languages" - English, French
//     "Occupation" - Analyst
//     "Correction" - quill ora → Quillora
//     "Correction" - e mail → e-mail
//     "Spoken layout words" - on
//     "Context" - Babbage's engine,
//     punched cards
//
// Recognition is strict: a text is a block only when every non-blank line belongs to it, so
// ordinary typing is never mistaken for one. Curly quotes and en or em dashes are accepted
// because mail programs rewrite the straight ones. Context comes last and takes every line
// after it, whatever those lines look like.
//
// The corrections are written only when there are any, and the layout words switch only when it
// is on, so a block without them is the block older versions write and read. A block that names
// corrections replaces the whole list; one that does not leaves the list alone.
//
// Pure text functions on UTF-8; no widgets, any thread.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/corrections.h"

namespace quillora::settings {

// The keys of the personalization section, in block order.
inline constexpr const char* PERSONALIZATION_KEYS[] = {"first_name", "last_name", "languages",
                                                       "occupation", "context"};

// key -> value. The corrections are under "corrections", one "heard → written" per line; the
// layout words switch under "spoken_layout_words", as "on" or "off".
using PersonalizationFields = std::map<std::string, std::string>;

// The corrections as the block's "corrections" value, and back.
std::string _corrections_value(const std::vector<Replacement>& replacements);
std::vector<Replacement> _corrections_from_value(const std::string& value);
// One correction written "heard → written" ("->" and "=>" are read too); nothing when the heard
// words are blank or there is no arrow.
std::optional<Replacement> _parse_correction(const std::string& text);

// The block Copy writes: the header, then one line per key in block order (absent keys as ""),
// joined by line feeds with none after the last line.
std::string _format_personalization_block(const PersonalizationFields& fields);

// The fields a block names; empty when text is not a block.
PersonalizationFields _parse_personalization_block(const std::string& text);

}  // namespace quillora::settings
