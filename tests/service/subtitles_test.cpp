// Cues built from the engine's segments and the files written from them.
#include "engine/subtitles.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "util/json.h"

namespace quillora {
namespace {

// Renders cues as "[start-end text]" for failure messages only; std::to_string gives six decimals
// and substr keeps five characters, so {0, 2, "a"} prints as "[0.000-2.000 a]".
std::string described(const std::vector<TimedSegment>& cues) {
    std::string out;
    for (const auto& c : cues)
        out += "[" + std::to_string(c.start).substr(0, 5) + "-" +
               std::to_string(c.end).substr(0, 5) + " " + c.text + "]";
    return out;
}

// Traced cases: b starts at 2 inside a's 0 to 3, so it is moved to 3; 9.5 to 12 is cut to 9.5 to
// 10, and 11 to 13 collapses to 10 to 10, so "past" joins "end"; the split halves have equal
// character counts, so the cut falls at 17. A duration of 0 leaves the end of 2 as it is.
TEST(BuildCues, TidiesTheEngineSegmentsIntoCuesAPlayerAccepts) {
    struct Case {
        const char* what;
        std::vector<TimedSegment> segments;
        double duration;
        std::vector<TimedSegment> expected;
    } cases[] = {
        {"texts trimmed, times kept",
         {{0, 2, " Hello there."}, {2.5, 4, " How are you?"}},
         10,
         {{0, 2, "Hello there."}, {2.5, 4, "How are you?"}}},
        {"an overlap starts where the previous cue ends",
         {{0, 3, " a"}, {2, 5, " b"}},
         10,
         {{0, 3, "a"}, {3, 5, "b"}}},
        {"segments out of order are put in order",
         {{5, 6, " b"}, {1, 2, " a"}},
         10,
         {{1, 2, "a"}, {5, 6, "b"}}},
        {"times beyond the audio end with it",
         {{8, 9, " x"}, {9.5, 12, " end"}, {11, 13, " past"}},
         10,
         {{8, 9, "x"}, {9.5, 10, "end past"}}},
        {"a segment left without time joins the previous cue",
         {{0, 2, " a"}, {1, 1.5, " b"}, {3, 2, " c"}},
         10,
         {{0, 2, "a b c"}}},
        {"a first segment without time joins the next",
         {{0, 0, " a"}, {-1, 2, " b"}},
         10,
         {{0, 2, "a b"}}},
        {"empty texts are left out, line ends become spaces",
         {{0, 1, "   "}, {1, 2, " two\nlines\r\n here "}},
         0,
         {{1, 2, "two lines here"}}},
        {"a segment too long in time is split at words, its span shared by characters",
         {{10, 24, " aaaa bbbb cccc dddd eeee ffff"}},
         30,
         {{10, 17, "aaaa bbbb cccc"}, {17, 24, "dddd eeee ffff"}}},
        {"one long word cannot be split",
         {{0, 20, " Supercalifragilistic"}},
         30,
         {{0, 20, "Supercalifragilistic"}}},
    };
    // Sizes are asserted first so the index loop cannot read past either vector.
    for (const auto& c : cases) {
        const auto cues = build_cues(c.segments, c.duration);
        ASSERT_EQ(cues.size(), c.expected.size()) << c.what << ": " << described(cues);
        for (size_t i = 0; i < cues.size(); ++i) {
            EXPECT_NEAR(cues[i].start, c.expected[i].start, 0.001) << c.what << ": " << i;
            EXPECT_NEAR(cues[i].end, c.expected[i].end, 0.001) << c.what << ": " << i;
            EXPECT_EQ(cues[i].text, c.expected[i].text) << c.what << ": " << i;
        }
    }
}

TEST(BuildCues, ALongSegmentBecomesShortCuesThatMeetAndKeepEveryWord) {
    std::string text;
    // i % 7 is zero for word0, word7 … word56, so nine of the sixty words carry a comma.
    for (int i = 0; i < 60; ++i) text += " word" + std::to_string(i) + (i % 7 ? "" : ",");
    text += " déjà vu";  // characters, not bytes, are counted
    const auto cues = build_cues({{3, 40, text}, {41, 42, " next"}}, 50);
    ASSERT_GE(cues.size(), 6u) << described(cues);
    std::string joined;
    for (size_t i = 0; i < cues.size(); ++i) {
        // Two bytes of slack cover "déjà": é and à take two bytes each in UTF-8, while the limit
        // counts characters.
        EXPECT_LE(cues[i].text.size(), MAX_CUE_CHARS + 2) << cues[i].text;  // "é" is two bytes
        EXPECT_LE(cues[i].end - cues[i].start, MAX_CUE_SEC + 0.5) << i;
        EXPECT_LT(cues[i].start, cues[i].end) << i;
        if (i + 1 == cues.size()) continue;  // "next", a segment of its own
        if (i > 0) {
            EXPECT_DOUBLE_EQ(cues[i].start, cues[i - 1].end) << i;
        }
        joined += (joined.empty() ? "" : " ") + cues[i].text;
    }
    // The text has one space before every word, so the cues rejoined with spaces, plus a leading
    // space, must give it back exactly.
    EXPECT_EQ(" " + joined, text);
    EXPECT_DOUBLE_EQ(cues.front().start, 3);
    EXPECT_DOUBLE_EQ(cues[cues.size() - 2].end, 40);
    EXPECT_EQ(cues.back().text, "next");
}

// 59.9996 rounds to 60.000 and carries into the minutes; negative times clamp to zero; 360000 s is
// 100 hours, so the hour field grows past two digits.
TEST(CueTime, WritesHoursMinutesSecondsAndRoundedMilliseconds) {
    struct Case {
        double seconds;
        const char* srt;
    } cases[] = {
        {0, "00:00:00,000"},         {1.5, "00:00:01,500"}, {59.9996, "00:01:00,000"},
        {3661.0123, "01:01:01,012"}, {-2, "00:00:00,000"},  {360000, "100:00:00,000"},
    };
    // The second argument is the separator before the milliseconds: a comma for SRT, a full stop
    // for WebVTT.
    for (const auto& c : cases) EXPECT_EQ(cue_time(c.seconds, ','), c.srt) << c.seconds;
    EXPECT_EQ(cue_time(75.25, '.'), "00:01:15.250");
}

// SRT numbers its cues and keeps the text as is; WebVTT opens with a header, leaves cues
// unnumbered and escapes &, < and >; with no cues only that header remains.
TEST(SubtitleFiles, SrtAndWebVttCarryNumberedOrPlainCues) {
    const std::vector<TimedSegment> cues = {{0.5, 2, "Fish & chips <b>"}, {2, 65.25, "Grüße"}};
    EXPECT_EQ(format_srt(cues),
              "1\n00:00:00,500 --> 00:00:02,000\nFish & chips <b>\n\n"
              "2\n00:00:02,000 --> 00:01:05,250\nGrüße\n\n");
    EXPECT_EQ(format_vtt(cues),
              "WEBVTT\n\n00:00:00.500 --> 00:00:02.000\nFish &amp; chips &lt;b&gt;\n\n"
              "00:00:02.000 --> 00:01:05.250\nGrüße\n\n");
    EXPECT_EQ(format_srt({}), "");
    EXPECT_EQ(format_vtt({}), "WEBVTT\n\n");
}

TEST(SubtitleFiles, JsonHoldsLanguageDurationAndTheSegments) {
    // Times are rounded to three decimals (12.34567 to 12.346, 0.1234 to 0.123), segment text is
    // trimmed, and an empty language is written as null.
    const Json doc = Json::parse(format_json("de", 12.34567, {{0.1234, 2.5, " Guten Tag"}}));
    EXPECT_EQ(doc, Json::parse(R"({"language": "de", "duration": 12.346,
        "segments": [{"start": 0.123, "end": 2.5, "text": "Guten Tag"}]})"));
    const Json empty = Json::parse(format_json("", 0, {}));
    EXPECT_TRUE(empty["language"].is_null());
    EXPECT_EQ(empty["segments"], Json::array());
    // The plain text file is the transcript exactly.
    EXPECT_EQ(format_transcript(OutputFormat::txt, "Guten Tag", "de", 3, {{0, 3, "x"}}),
              "Guten Tag");
}

TEST(OutputFormats, NamesAreReadCommaSeparatedAndRepeatable) {
    std::vector<OutputFormat> formats;
    // Case is ignored and spaces after commas are allowed; srt, given in both calls, is kept once,
    // in the order first seen.
    add_output_formats(formats, "SRT, vtt");
    add_output_formats(formats, "srt,json");
    EXPECT_EQ(format_names(formats), "srt, vtt, json");
    // An unknown name, an empty string, a trailing comma and a semicolon separator each throw;
    // every one gets a fresh vector.
    for (const char* bad : {"doc", "", "srt,", "txt;srt"}) {
        std::vector<OutputFormat> none;
        EXPECT_THROW(add_output_formats(none, bad), std::invalid_argument) << bad;
    }
    try {
        add_output_formats(formats, "docx");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown format \"docx\" (one of: txt, srt, vtt, json)");
    }
}

}  // namespace
}  // namespace quillora
