// The personalization block: what Copy writes, and which pasted texts are taken as a block (and
// what they set) versus kept as plain typing.
#include <gtest/gtest.h>

#include "settings/personalization_block.h"

using namespace quillora::settings;

namespace {

// One table row. name is streamed on failure so the failing row is identified.
struct Case {
    const char* name;
    std::string text;
    PersonalizationFields expected;  // empty: not a block, the text is plain typing
};

// The five plain fields all filled. context holds a line feed to cover a value that spans lines.
const PersonalizationFields ALL = {{"first_name", "Ada"},
                                   {"last_name", "Lovelace"},
                                   {"languages", "English, French"},
                                   {"occupation", "Analyst"},
                                   {"context", "Babbage's engine\npunched cards"}};

// Exactly what _format_personalization_block(ALL) yields, checked below. A header line, one quoted
// label per field, and Context last so that its second line belongs to it.
const std::string COPIED =
    "Quillora \u2014 personalization\n\"First name\" - Ada\n\"Last name\" - Lovelace\n"
    "\"Languages\" - English, French\n\"Occupation\" - Analyst\n"
    "\"Context\" - Babbage's engine\npunched cards";

// The copied block with every line feed replaced by sep.
std::string joined_by(const std::string& sep) {
    // Builds the text byte by byte; a separator may be a multi-byte UTF-8 string.
    std::string out;
    // '\n' is ASCII and never occurs inside a UTF-8 sequence, so replacing it byte by byte cannot
    // split the em dash or any other character.
    for (char c : COPIED) out += c == '\n' ? sep : std::string(1, c);
    return out;
}

// Rows whose expected map is empty must be rejected whole. Every other row lists exactly the
// fields the parser must set, and no others.
const Case CASES[] = {
    {"copied block", COPIED, ALL},
    {"curly quotes and en dashes",
     "Quillora \u2013 personalization\n\u201cFirst name\u201d \u2013 Ada\n"
     "\u201cOccupation\u201d \u2013 Analyst",
     {{"first_name", "Ada"}, {"occupation", "Analyst"}}},
    {"quotes chosen independently, em dash, no header",
     "\u201dLast name\u201c\u2014Lovelace\n\"Languages\u201d - English",
     {{"last_name", "Lovelace"}, {"languages", "English"}}},
    {"labels in any case with white space inside the quotes",
     "\"  FIRST NAME \" - Ada\n\"\u00a0oCCupation\t\" - Analyst",
     {{"first_name", "Ada"}, {"occupation", "Analyst"}}},
    {"on-screen titles as labels",
     "\"Languages you commonly speak\" - Welsh\n\"Particular names, objects, software, etc. "
     "that you use and describe in context\" - Cardiff",
     {{"languages", "Welsh"}, {"context", "Cardiff"}}},
    {"one line for a single field", "\"Occupation\" - teacher", {{"occupation", "teacher"}}},
    {"nothing after the dash sets the field to empty",
     "\"First name\" -\n\"Last name\" - ",
     {{"first_name", ""}, {"last_name", ""}}},
    {"no space around the dash", "\"Occupation\"-teacher", {{"occupation", "teacher"}}},
    {"values trimmed", "\"Occupation\" -   teacher  \u3000", {{"occupation", "teacher"}}},
    {"a later line replaces an earlier one",
     "\"Occupation\" - a\n\"occupation\" - b",
     {{"occupation", "b"}}},
    {"blank lines before, between and after field lines",
     "\n  \n\"First name\" - Ada\n\n\t\n\"Last name\" - Lovelace\n\n",
     {{"first_name", "Ada"}, {"last_name", "Lovelace"}}},
    {"leading blank lines before the header",
     "\r\n \nsay vane-PERSONALIZATION  \n\"First name\" - Ada",
     {{"first_name", "Ada"}}},
    {"every line after Context is context, field lines too",
     "\"Context\" - first\n\"First name\" - Eve\nfree text",
     {{"context", "first\n\"First name\" - Eve\nfree text"}}},
    {"context keeps inner blank lines and indentation, trimmed as a whole",
     "\"Context\" -   a\n\n  b  \n\n",
     {{"context", "a\n\n  b"}}},
    {"context line breaks become line feeds",
     "\"Context\" - a\r\nb\u2028c",
     {{"context", "a\nb\nc"}}},
    {"empty context",
     "\"First name\" - Ada\n\"Context\" - ",
     {{"first_name", "Ada"}, {"context", ""}}},
    {"line break: CR", joined_by("\r"), ALL},
    {"line break: CR LF", joined_by("\r\n"), ALL},
    {"line break: vertical tab", joined_by("\v"), ALL},
    {"line break: form feed", joined_by("\f"), ALL},
    {"line break: U+001C", joined_by("\x1c"), ALL},
    {"line break: U+001D", joined_by("\x1d"), ALL},
    {"line break: U+001E", joined_by("\x1e"), ALL},
    {"line break: next line", joined_by("\u0085"), ALL},
    {"line break: line separator", joined_by("\u2028"), ALL},
    {"line break: paragraph separator", joined_by("\u2029"), ALL},
    {"corrections accumulate in order, any arrow, values trimmed",
     "\"Correction\" - quill ora \u2192 Quillora\n\"correction\" -  e mail->e-mail \n"
     "\"Corrections\" - um =>",
     {{"corrections", "quill ora \u2192 Quillora\ne mail \u2192 e-mail\num \u2192 "}}},
    {"the layout words switch in words people write",
     "\"Spoken layout words\" - Yes\n\"Occupation\" - x",
     {{"spoken_layout_words", "on"}, {"occupation", "x"}}},
    {"the switch off", "\"Spoken layout words\" - off", {{"spoken_layout_words", "off"}}},
    {"a correction without an arrow", "\"Correction\" - quill ora", {}},
    {"a correction without heard words", "\"Correction\" - \u2192 Quillora", {}},
    {"a switch that is neither on nor off", "\"Spoken layout words\" - maybe", {}},
    // Not blocks: kept as typed.
    {"empty text", "", {}},
    {"plain typing", "Ada", {}},
    {"header alone", "Quillora \u2014 personalization", {}},
    {"header and blank lines", "Quillora - personalization\n\n  \n", {}},
    {"a foreign line before Context", "\"First name\" - Ada\nhello\n\"Context\" - x", {}},
    {"a foreign line first", "Dear me,\n\"First name\" - Ada", {}},
    {"a second header",
     "Quillora - personalization\nQuillora - personalization\n\"Occupation\" - x",
     {}},
    {"an unknown label", "\"First name\" - Ada\n\"Nickname\" - Addie", {}},
    {"an empty label", "\"\" - Ada", {}},
    {"no closing quote", "\"First name - Ada", {}},
    {"no dash", "\"First name\" Ada", {}},
    {"single quotes", "'First name' - Ada", {}},
    {"a header with another product's name", "Dictator - personalization\n\"Occupation\" - x", {}},
    {"a header with text after it", "Quillora - personalization settings\n\"Occupation\" - x", {}},
    {"text before the opening quote", "1. \"Occupation\" - x", {}},
};

// EXPECT_EQ keeps going after a mismatch, so one run reports every failing row.
TEST(PersonalizationBlock, ParsesEveryCaseOfTheTable) {
    for (const Case& c : CASES)
        EXPECT_EQ(_parse_personalization_block(c.text), c.expected) << c.name;
}

// Checks the exact text Copy writes, the position of the optional lines, and that formatting then
// parsing gives back the same fields.
TEST(PersonalizationBlock, CopyWritesTheLabelledLinesAndReadsBackAsTheSameFields) {
    EXPECT_EQ(_format_personalization_block(ALL), COPIED);
    // Absent fields are written empty, and Context is always last.
    EXPECT_EQ(_format_personalization_block({{"occupation", "x"}}),
              "Quillora \u2014 personalization\n\"First name\" - \n\"Last name\" - \n"
              "\"Languages\" - \n\"Occupation\" - x\n\"Context\" - ");
    // Corrections and the switch come before Context, only when there are any and when on, so a
    // block without them is the block an older version writes and reads.
    PersonalizationFields with_corrections = ALL;
    // corrections keeps one entry per line feed, each "heard → written". The formatter turns each
    // into its own "Correction" line in order.
    with_corrections["corrections"] = "quill ora \u2192 Quillora\num \u2192 ";
    with_corrections["spoken_layout_words"] = "on";
    const std::string copied = _format_personalization_block(with_corrections);
    EXPECT_NE(copied.find("\"Occupation\" - Analyst\n\"Correction\" - quill ora \u2192 Quillora\n"
                          "\"Correction\" - um \u2192 \n\"Spoken layout words\" - on\n\"Context\""),
              std::string::npos)
        << copied;
    // The round trip must reproduce the map exactly, the "on" switch and the empty written side of
    // "um" included.
    EXPECT_EQ(_parse_personalization_block(copied), with_corrections);
    // Empty corrections and a switch set to off add no lines, so the output equals COPIED byte for
    // byte.
    with_corrections["corrections"] = "";
    with_corrections["spoken_layout_words"] = "off";
    EXPECT_EQ(_format_personalization_block(with_corrections), COPIED);
    // An empty context must come back as an empty "context" entry, not as a missing key.
    PersonalizationFields with_empty = ALL;
    with_empty["context"] = "";
    EXPECT_EQ(_parse_personalization_block(_format_personalization_block(with_empty)), with_empty);
}

}  // namespace
