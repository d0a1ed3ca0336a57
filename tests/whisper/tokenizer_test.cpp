// Byte-level BPE against the reference encodings made for the synthetic model's tokenizer.json.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"
#include "util/files.h"
#include "util/json.h"
#include "whisper/tokenizer.h"
#include "whisper/transcriber.h"

namespace quillora::whisper {
namespace {

std::filesystem::path synth() {
    return test::shared_dir() / "fixtures/whisper-synth";
}

// Each case is checked both ways: encoding must give exactly the reference ids, and decoding those
// ids must give the text back byte for byte.
TEST(Tokenizer, EncodesAndDecodesTheReferenceCases) {
    QUILLORA_REQUIRE_SHARED();
    const Tokenizer tok = Tokenizer::load((synth() / "model/tokenizer.json").string());
    const Json cases = Json::parse(read_whole_file(synth() / "reference/tokenizer_cases.json"));
    // An empty case list would let the loop below pass without checking anything.
    ASSERT_FALSE(cases.at("cases").empty());
    for (const Json& c : cases.at("cases")) {
        const std::string text = c.at("text").get<std::string>();
        // Tags any failure in this iteration with the case's text.
        SCOPED_TRACE(text);
        EXPECT_EQ(tok.encode(text), c.at("ids").get<std::vector<int>>());
        EXPECT_EQ(tok.decode(c.at("ids").get<std::vector<int>>()), text);
    }
}

TEST(Tokenizer, DecodeDropsControlTokensAndRepairsBrokenUtf8) {
    QUILLORA_REQUIRE_SHARED();
    const Tokenizer tok = Tokenizer::load((synth() / "model/tokenizer.json").string());
    std::vector<int> ids = tok.encode(" Hello world.");
    // The control and timestamp ids go in front, in this order, so decoding has to drop them
    // wherever they sit in the sequence.
    ids.insert(ids.begin(), {50258, 50259, 50359, 50364});  // sot, en, transcribe, <|0.00|>
    ids.push_back(50414);                                   // <|1.00|>
    ids.push_back(50257);                                   // <|endoftext|>
    EXPECT_EQ(tok.decode(ids), " Hello world.");
    // "é" is two byte tokens; either alone is an invalid sequence shown as U+FFFD.
    const std::vector<int> e_acute = tok.encode("é");
    // The indexing below needs exactly two byte tokens.
    ASSERT_EQ(e_acute.size(), 2u);
    // One lead byte with no continuation byte becomes a single replacement character, whose UTF-8
    // bytes are EF BF BD.
    EXPECT_EQ(tok.decode({e_acute[0]}), "\xEF\xBF\xBD");
    // The stray continuation byte becomes one U+FFFD, and the lead and continuation bytes after it
    // still join into é, so only the invalid sequence is replaced.
    EXPECT_EQ(tok.decode({e_acute[1], e_acute[0], e_acute[1]}),
              "\xEF\xBF\xBD"
              "é");
    // token_to_id gives an optional: a known special token maps to its id, and an unknown string
    // gives nullopt rather than throwing.
    EXPECT_EQ(tok.token_to_id("<|startofprev|>"), 50361);
    EXPECT_EQ(tok.token_to_id("<|no such token|>"), std::nullopt);
}

TEST(Tokenizer, NonSpeechTokensAreTheConfiguredSuppressList) {
    QUILLORA_REQUIRE_SHARED();
    // config.json's list was computed from this tokenizer, plus sot and the task/prev/lm/no-speech
    // controls; what is left must be exactly the blank-symbol list.
    const Tokenizer tok = Tokenizer::load((synth() / "model/tokenizer.json").string());
    const Json config = Json::parse(read_whole_file(synth() / "model/config.json"));
    std::vector<int> expected;
    // Ids from 50257 up, the range of <|endoftext|> and the control ids used in this suite, are
    // dropped, which leaves only the ordinary-token part of the list.
    for (int id : config.at("suppress_ids").get<std::vector<int>>())
        if (id < 50257) expected.push_back(id);
    // The config's order is not assumed, so non_speech_tokens() is expected to come out in
    // ascending order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tok.non_speech_tokens(), expected);
}

// Each malformed file must fail with Error rather than load; the cases cover bad syntax, a missing
// or non-BPE model, a vocab that is no object, and ids that are no valid integer in range.
TEST(Tokenizer, RejectsFilesThatAreNotBpeJson) {
    test::TempDir dir;
    struct Case {
        const char* name;
        const char* content;
    };
    for (const Case c :
         {Case{"not_json", "{ this is not json"}, Case{"no_model", R"({"added_tokens": []})"},
          Case{"wrong_type", R"({"model": {"type": "WordPiece", "vocab": {}}})"},
          Case{"bad_vocab", R"({"model": {"vocab": [1, 2], "merges": []}})"},
          // Ids that are no token id: converting them would be undefined or another token.
          Case{"huge_float_id", R"({"model": {"vocab": {"a": 2.35e63}, "merges": []}})"},
          Case{"fractional_id", R"({"model": {"vocab": {"a": 2.5}, "merges": []}})"},
          Case{"negative_id", R"({"model": {"vocab": {"a": -1}, "merges": []}})"},
          Case{"wide_added_id", R"({"model": {"vocab": {}, "merges": []},
                                    "added_tokens": [{"id": 4294967297, "content": "x"}]})"}}) {
        SCOPED_TRACE(c.name);
        // Each case is written under its own name, so the trace and the file on disk match.
        test::write_file(dir / c.name, c.content);
        EXPECT_THROW(Tokenizer::load((dir / c.name).string()), Error);
    }
    // A path that does not exist fails with the same Error type.
    EXPECT_THROW(Tokenizer::load((dir / "missing.json").string()), Error);
}

}  // namespace
}  // namespace quillora::whisper
