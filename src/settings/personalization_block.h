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
//     "Context" - Babbage's engine,
//     punched cards
//
// Recognition is strict: a text is a block only when every non-blank line belongs to it, so
// ordinary typing is never mistaken for one. Curly quotes and en or em dashes are accepted
// because mail programs rewrite the straight ones. Context comes last and takes every line
// after it, whatever those lines look like.
//
// Pure text functions on UTF-8; no widgets, any thread.
#include <map>
#include <string>

namespace quillora::settings {

// The keys of the personalization section, in block order.
inline constexpr const char* PERSONALIZATION_KEYS[] = {"first_name", "last_name", "languages",
                                                       "occupation", "context"};

// key -> value.
using PersonalizationFields = std::map<std::string, std::string>;

// The block Copy writes: the header, then one line per key in block order (absent keys as ""),
// joined by line feeds with none after the last line.
std::string _format_personalization_block(const PersonalizationFields& fields);

// The fields a block names; empty when text is not a block.
PersonalizationFields _parse_personalization_block(const std::string& text);

}  // namespace quillora::settings
