/*
 * Checks apply_corrections against a table of replacement cases, against the spoken layout words,
 * and against the two readers that build a Corrections value from the configuration. Each
 * Corrections is passed as a pair of the replacement list and the layout-words switch.
 */
#include "storage/corrections.h"

#include <gtest/gtest.h>

#include "storage/config.h"
#include "support/test_support.h"

using namespace quillora;

namespace {

// One table row: what labels the failure, list is the replacements, heard is the input and written
// is the text expected back.
struct Case {
    const char* what;
    std::vector<Replacement> list;
    const char* heard;
    const char* written;
};

const Case REPLACEMENT_CASES[] = {
    {"empty list", {}, "quill ora is here", "quill ora is here"},
    {"whole words", {{"quill ora", "Quillora"}}, "I use quill ora daily", "I use Quillora daily"},
    {"not inside a longer word",
     {{"ora", "ORA"}},
     "oracle and ora, not fora",
     "oracle and ORA, not fora"},
    {"case-insensitive",
     {{"quill ora", "Quillora"}},
     "QUILL ORA and Quill Ora",
     "Quillora and Quillora"},
    {"capital first letter kept for a lower-case replacement",
     {{"e mail", "e-mail"}},
     "E mail me, then e mail him",
     "E-mail me, then e-mail him"},
    {"punctuation next to a word",
     {{"e mail", "e-mail"}},
     "(e mail), \"e mail\". e mail? e mail's",
     "(e-mail), \"e-mail\". e-mail? e-mail's"},
    {"any run of blanks between words, not a line break",
     {{"quill ora", "Quillora"}},
     "quill  ora / quill\nora",
     "Quillora / quill\nora"},
    {"replacement containing the pattern is not matched again",
     {{"mail", "e-mail"}},
     "mail the mail",
     "e-mail the e-mail"},
    {"no chains between entries", {{"a", "b"}, {"b", "c"}}, "a b", "b c"},
    {"longest phrase first",
     {{"new york", "NY"}, {"new york city", "NYC"}},
     "new york city, new york",
     "NYC, NY"},
    {"Cyrillic, case and boundaries",
     {{"москва", "Москва"}},
     "Москва и москва, не подмосковье",
     "Москва и Москва, не подмосковье"},
    {"Greek capital kept", {{"αθηνα", "αθήνα"}}, "Αθηνα είναι", "Αθήνα είναι"},
    {"accented letters are word characters",
     {{"cafe", "café"}},
     "cafeteria cafe",
     "cafeteria café"},
    {"Chinese has no spaces between words", {{"快乐", "愉快"}}, "我很快乐。", "我很愉快。"},
    {"Japanese next to Latin",
     {{"ソフト", "ソフトウェア"}},
     "Linuxのソフトです",
     "Linuxのソフトウェアです"},
    {"pattern characters stand for themselves",
     {{"c++", "C++"}, {"a.b", "X"}},
     "c++ and aab",
     "C++ and aab"},
    {"a blank entry is passed over", {{"  ", "x"}}, "a b", "a b"},
    {"an empty replacement drops the word and one gap",
     {{"um", ""}},
     "I um think so um. Um yes",
     "I think so. yes"},
    {"decomposed accents match the composed entry",
     {{"café", "Café"}},
     "cafe\u0301 au lait",
     "Café au lait"},
};

TEST(Corrections, ReplacementTable) {
    // Every row runs with layout words switched off, so only the list can change the text.
    for (const Case& c : REPLACEMENT_CASES)
        EXPECT_EQ(apply_corrections(c.heard, {c.list, false}), c.written) << c.what;
}

// Layout words run here with an empty list: "new line" becomes one break and "new paragraph" two,
// and the dictated sentence punctuation around the phrase goes with it.
TEST(Corrections, LayoutWords) {
    struct LayoutCase {
        const char* heard;
        const char* written;
    } cases[] = {
        {"Hello. New paragraph. Next", "Hello.\n\nNext"},
        {"Dear Ada, new line thanks for the engine", "Dear Ada,\nthanks for the engine"},
        {"One new line new line two", "One\n\ntwo"},
        {"Sign here new line", "Sign here\n"},
        {"a newline, b", "a\nb"},
        {"renew line items", "renew line items"},  // not a whole word
        {"Erste Zeile. Neue Zeile. Zweite", "Erste Zeile.\nZweite"},
        {"Bonjour. Nouveau paragraphe. Suite", "Bonjour.\n\nSuite"},
        {"Hola, nueva línea adiós", "Hola,\nadiós"},
    };
    // A trailing "new line" still leaves its break, and "renew line" stays because the phrase must
    // start at a word boundary.
    for (const auto& c : cases)
        EXPECT_EQ(apply_corrections(c.heard, {{}, true}), c.written) << c.heard;
    // Off, the words stay; with a list, the list runs over the text with its breaks.
    EXPECT_EQ(apply_corrections("Hello new line you", {{{"you", "there"}}, false}),
              "Hello new line there");
    // With both on, the list still matches on each side of the inserted break.
    EXPECT_EQ(
        apply_corrections("quill ora new line quill ora", {{{"quill ora", "Quillora"}}, true}),
        "Quillora\nQuillora");
}

TEST(Corrections, ReadFromTheConfigurationWithDefaults) {
    test::TempDir dir;
    // A fresh configuration file holds neither the list nor either switch, so both readers return
    // empty values.
    Config config(dir / "config.json", 60);
    // An older configuration has neither the list nor the switches.
    EXPECT_TRUE(dictation_corrections(config).empty());
    EXPECT_TRUE(file_corrections(config).empty());

    // The list mixes a valid entry, a bare string, an entry whose heard is blank and an entry with
    // no written; the next check shows only the first and last are kept, the last with an empty
    // replacement.
    config.set({"personalization", "corrections"},
               Json::parse(R"([{"heard": "quill ora", "written": "Quillora"}, "junk",
                               {"heard": " ", "written": "x"}, {"heard": "um"}])"));
    config.set({"personalization", "spoken_layout_words"}, true);
    const Corrections dictation = dictation_corrections(config);
    EXPECT_EQ(dictation.replacements,
              (std::vector<Replacement>{{"quill ora", "Quillora"}, {"um", ""}}));
    EXPECT_TRUE(dictation.layout_words);
    // Files: only when switched on, and never the layout words.
    EXPECT_TRUE(file_corrections(config).empty());
    config.set({"whisper", "correct_files"}, true);
    EXPECT_EQ(file_corrections(config).replacements, dictation.replacements);
    EXPECT_FALSE(file_corrections(config).layout_words);

    // Writing the list to JSON and reading it back gives the same entries.
    EXPECT_EQ(replacements_from_json(replacements_to_json(dictation.replacements)),
              dictation.replacements);
}

}  // namespace
