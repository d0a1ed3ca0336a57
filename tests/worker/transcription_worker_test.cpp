// The real executable as a transcription worker on the synthetic model, driven over its pipes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine/media_decode.h"
#include "engine/whisper_catalog.h"
#include "storage/paths.h"
#include "storage/wav.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "worker_process.h"
#include "worker_support.h"

namespace quillora::test {
namespace {
namespace fs = std::filesystem;

// Keys in the order the Json type iterates them; the expected key lists below are compared as
// ordered vectors, so they rely on that order.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// Any byte of 0x80 or above fails, so a reply line passes only if non-ASCII text in it travels as
// escapes.
bool is_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Places the tiny and base fixture models and decodes one short clip, whose samples feed raw_file
// and the expected durations.
class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        place_fixture_model(models_dir(), "tiny");
        place_fixture_model(models_dir(), "base");
        clip = shared_dir() / "fixtures" / "whisper-synth" / "inputs" / "en_short.wav";
        samples = decode_media_file(clip.string());
    }

    // A raw sample file as the resident process writes it.
    fs::path raw_file(const std::string& name) {
        // Headerless native float bytes. The worker deletes a raw file once it has read it, so
        // each call writes a fresh copy even when the name repeats.
        const fs::path p = tmp / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(float)));
        return p;
    }

    // Reads the readiness event, or skips when this build has no speech engine.
    void expect_ready(WorkerProcess& w, const std::string& model) {
        auto event = w.read_json();
        ASSERT_TRUE(event) << w.stderr_text();
        // value returns "" when there is no error field. A build without the engine answers with
        // this error instead of readiness, and the test is skipped.
        if (event->value("error", "").find("not part of this build") != std::string::npos)
            GTEST_SKIP() << "the speech engine is not in this build";
        // The readiness event must be exactly these four fields, with the model name as given.
        EXPECT_EQ(
            *event,
            (Json{{"event", "ready"}, {"device", "cpu-int8"}, {"model", model}, {"stream", true}}))
            << w.stderr_text();
    }

    TempHome home;
    TempDir tmp;
    fs::path clip;
    std::vector<float> samples;
};

TEST_F(WorkerTest, AnswersCommandsWrittenBeforeReadinessInOrder) {
    WorkerProcess w("tiny");
    const fs::path raw1 = raw_file("sv_audio_1.f32"), raw2 = raw_file("sv_audio_2.f32");
    const fs::path junk = tmp / "junk.m4a";
    // 3000 bytes of one repeated character, which no decoder accepts as media; it must draw a
    // failure reply that names the file.
    write_file(junk, std::string(3000, '\x5a'));
    // Written at once, long before the model is loaded; lines that are not commands are skipped.
    std::vector<std::string> lines = {
        dump_ascii_line(Json{{"cmd", "transcribe"},
                             {"audio_path", raw1.string()},
                             {"language", nullptr},
                             {"initial_prompt", nullptr}}),
        "",
        "   ",
        "not json",
        "[1, 2]",
        "{}",
        "42",
        R"({"cmd": 7})",
        R"({"cmd": "unknown"})",
        dump_ascii_line(
            Json{{"cmd", "transcribe_path"}, {"path", clip.string()}, {"language", ""}}),
        dump_ascii_line(Json{{"cmd", "transcribe"},
                             {"audio_path", (tmp / "gone.f32").string()},
                             {"language", "en"},
                             {"initial_prompt", nullptr}}),
        dump_ascii_line(
            Json{{"cmd", "transcribe_path"}, {"path", junk.string()}, {"language", nullptr}}),
        "\f\v  " +
            dump_ascii_line(Json{{"cmd", "transcribe"},
                                 {"audio_path", raw2.string()},
                                 {"language", ""},
                                 {"initial_prompt", ""}}) +
            "\t",
        dump_ascii_line(Json{{"cmd", "transcribe_path"},
                             {"path", (tmp / "absent.mp3").string()},
                             {"language", nullptr}}),
    };
    // Every line goes out before readiness is read, so the worker must queue commands sent while
    // its model is still loading.
    for (const auto& l : lines) w.send(l);
    expect_ready(w, "tiny");
    // ASSERT and GTEST_SKIP inside expect_ready only leave that helper, so each caller checks both
    // states and returns itself.
    if (HasFatalFailure() || IsSkipped()) return;

    // One entry per line that must be answered, in sending order; the eight lines that are not
    // commands get no reply and so have no entry. Raw-file replies carry only text, while
    // transcribe_path replies add duration, language and segments.
    struct Expected {
        bool ok;
        std::vector<std::string> keys;
        const char* error = "";
    } expected[] = {
        {true, {"resp", "ok", "text"}},
        {true, {"resp", "ok", "duration", "text", "language", "segments"}},
        {false, {"resp", "ok", "error"}, "No such file or directory"},
        {false, {"resp", "ok", "error"}, "junk.m4a"},
        {true, {"resp", "ok", "text"}},
        {false, {"resp", "ok", "error"}, "absent.mp3"},
    };
    for (const auto& e : expected) {
        auto line = w.read_line();
        ASSERT_TRUE(line) << w.stderr_text();
        // Every reply line must be pure ASCII, whatever its content.
        EXPECT_TRUE(is_ascii(*line)) << *line;
        Json reply = Json::parse(*line);
        EXPECT_EQ(reply["resp"], "transcribe") << *line;
        EXPECT_EQ(reply["ok"], e.ok) << *line;
        // The keys are compared in order, so a reply with an extra or missing field fails here.
        EXPECT_EQ(keys_of(reply), e.keys) << *line;
        if (!e.ok) {
            // For a failure, only part of the message is checked: the OS reason for the missing
            // raw file, or the file name for the media ones.
            EXPECT_NE(reply["error"].get<std::string>().find(e.error), std::string::npos) << *line;
        }
        // Only transcribe_path replies carry a duration, which must match the clip's sample count
        // at 16 kHz to within 10 ms.
        if (reply.contains("duration")) {
            EXPECT_NEAR(reply["duration"].get<double>(), samples.size() / 16000.0, 0.01);
            // The segments put together are the transcript, timed inside the file.
            std::string joined;
            double last_end = 0;
            for (const Json& s : reply["segments"]) {
                joined += s["text"].get<std::string>();
                EXPECT_LE(last_end, s["start"].get<double>()) << *line;
                EXPECT_LE(s["start"].get<double>(), s["end"].get<double>()) << *line;
                last_end = s["end"].get<double>();
            }
            EXPECT_LE(last_end, reply["duration"].get<double>() + 0.01) << *line;
            // The joined segment texts, trimmed of spaces at both ends, must equal the reply text;
            // " Hello" and " world." join to " Hello world." and trim to "Hello world.".
            const auto b = joined.find_first_not_of(' '), e = joined.find_last_not_of(' ');
            EXPECT_EQ(b == std::string::npos ? "" : joined.substr(b, e - b + 1), reply["text"])
                << *line;
        }
        if (e.ok) {
            EXPECT_TRUE(reply["text"].is_string()) << *line;
        }
    }
    // Raw files are gone after the read; media files are left alone.
    EXPECT_FALSE(fs::exists(raw1));
    EXPECT_FALSE(fs::exists(raw2));
    // The failed media file and the decoded clip must both still exist after transcribe_path.
    EXPECT_TRUE(fs::exists(junk));
    EXPECT_TRUE(fs::exists(clip));

    // Closing stdin is how the worker is told to finish; it must exit with 0 after answering
    // everything queued.
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
    // Within one second no further line may arrive after the six replies.
    EXPECT_FALSE(w.read_line(std::chrono::seconds(1))) << "stray reply";
    // The load message on stderr ends with an ellipsis character, written as its escape.
    EXPECT_NE(w.stderr_text().find("[worker] loading \"tiny\" (cpu-int8)\u2026"), std::string::npos)
        << w.stderr_text();
}

// The optional "languages" field: with one code the transcript is that language's, as if it had
// been given outright; a command without it, or with anything but a list of codes, detects among
// all languages as before; fields the worker does not know are passed over.
TEST_F(WorkerTest, ALanguageListInTheCommandRestrictsDetection) {
    // A fixed sampling seed, so the same command gives the same text each time and equal texts can
    // be compared.
    ScopedEnv seed("QUILLORA_SAMPLING_SEED", "5");
    WorkerProcess w("tiny");
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    // Sends a raw transcribe command built from the given fields, with a fresh raw copy each time
    // since the worker deletes it, and returns the reply text, or "" when no reply comes.
    auto text = [&](Json command) {
        command["cmd"] = "transcribe";
        command["audio_path"] = raw_file("sv_audio_l.f32").string();
        if (!command.contains("initial_prompt")) command["initial_prompt"] = nullptr;
        w.send_json(command);
        auto reply = w.read_json();
        EXPECT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : w.stderr_text());
        return reply ? reply->value("text", "") : "";
    };
    // The clip forced to German and left to detection must read differently, or the cases below
    // could not tell the two outcomes apart.
    const std::string german = text({{"language", "de"}});
    const std::string detected = text({{"language", nullptr}});
    ASSERT_NE(german, detected) << "the clip must not be detected as German";

    // expected refers to german or detected, which outlive the array.
    struct Case {
        const char* name;
        Json command;
        const std::string& expected;
    } cases[] = {
        {"one allowed language", {{"language", nullptr}, {"languages", {"de"}}}, german},
        {"empty language, one allowed", {{"language", ""}, {"languages", {"de"}}}, german},
        {"unknown codes left out", {{"language", nullptr}, {"languages", {"xx", "de"}}}, german},
        {"a language given wins", {{"language", "de"}, {"languages", {"fr"}}}, german},
        {"no field", {{"language", nullptr}}, detected},
        {"empty list", {{"language", nullptr}, {"languages", Json::array()}}, detected},
        {"not a list", {{"language", nullptr}, {"languages", "de"}}, detected},
        {"no codes in it", {{"language", nullptr}, {"languages", {1, nullptr}}}, detected},
        {"unknown fields", {{"language", nullptr}, {"future", {{"x", 1}}}}, detected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(c.command), c.expected);
    }
    // The log names the chosen language and the allowed list as it was sent, unknown "xx"
    // included.
    EXPECT_NE(w.stderr_text().find("[worker] language: de (allowed: xx, de)"), std::string::npos)
        << w.stderr_text();

    // Files too.
    auto file_text = [&](Json command) {
        // The same language rules must hold for transcribe_path on the clip.
        command["cmd"] = "transcribe_path";
        command["path"] = clip.string();
        w.send_json(command);
        auto reply = w.read_json();
        EXPECT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : w.stderr_text());
        return reply ? reply->value("text", "") : "";
    };
    EXPECT_EQ(file_text({{"language", nullptr}, {"languages", {"de"}}}),
              file_text({{"language", "de"}}));
}

TEST_F(WorkerTest, SwapsModelsAndKeepsTheOldOneWhenALoadFails) {
    WorkerProcess w("tiny");
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    // Each call writes a fresh raw copy and forces English with a prompt; it returns the reply, or
    // an empty optional when none comes.
    auto transcribe = [&] {
        w.send_json({{"cmd", "transcribe"},
                     {"audio_path", raw_file("sv_audio_x.f32").string()},
                     {"language", "en"},
                     {"initial_prompt", "Quillora"}});
        return w.read_json();
    };
    // A working transcription before any load, so a later failure is due to the loads alone.
    const auto baseline = transcribe();
    ASSERT_TRUE(baseline);
    ASSERT_EQ((*baseline)["ok"], true) << *baseline;

    struct Case {
        Json command;
        bool ok;
        const char* error;
    } cases[] = {
        {{{"cmd", "load"}, {"name", "no-such-model"}}, false, "unknown model name"},
        {{{"cmd", "load"}, {"name", "../../../etc"}}, false, "unknown model name"},
        {{{"cmd", "load"}, {"name", "small"}},
         false,
         "HF_HUB_OFFLINE"},  // not downloaded, no network
        {{{"cmd", "load"}, {"name", "base"}}, true, ""},
        {{{"cmd", "load"}, {"name", "base"}}, true, ""},  // the same model again: loaded again
        {{{"cmd", "load"}}, true, ""},                    // no name: the current model
    };
    // After every load, failed or not, a transcription must still succeed; a failed load keeps the
    // current model.
    for (const auto& c : cases) {
        w.send_json(c.command);
        auto reply = w.read_json();
        ASSERT_TRUE(reply) << w.stderr_text();
        EXPECT_EQ((*reply)["resp"], "load");
        EXPECT_EQ((*reply)["ok"], c.ok) << *reply;
        if (!c.ok) {
            EXPECT_NE((*reply)["error"].get<std::string>().find(c.error), std::string::npos)
                << *reply;
        }
        // Whatever happened to the load, the worker still transcribes.
        auto after = transcribe();
        ASSERT_TRUE(after);
        EXPECT_EQ((*after)["ok"], true) << *after;
    }
    // The log must show the swap to base, with the same ellipsis as the first load.
    EXPECT_NE(w.stderr_text().find("[worker] swapping to \"base\" (cpu-int8)\u2026"),
              std::string::npos);
    // After quit the worker must stop reading: the next line is never answered, the exit code is
    // 0, and no stray line follows.
    w.send(R"({"cmd": "quit"})");
    w.send(
        R"({"cmd": "transcribe_path", "path": "x", "language": null})");  // after quit: never read
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_FALSE(w.read_line(std::chrono::seconds(1))) << "stray reply";
}

// A dictation sent block by block while it is recorded ends with the text the one-shot
// transcription of the same recording gives; a swap in the middle carries its audio over to the
// new model, a cancel drops it, a damaged block fails its finish and nothing else.
TEST_F(WorkerTest, ADictationStreamedWhileRecordedGivesTheOneShotText) {
    ScopedEnv seed("QUILLORA_SAMPLING_SEED", "5");
    WorkerProcess w("tiny");
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    // The clip is copied, then samples is rebuilt as clip plus 4000 zero samples (0.25 s) repeated
    // until it holds at least 70 × 16000 = 1,120,000 samples; raw_file then writes this longer
    // recording.
    const std::vector<float> clip_samples = samples;
    samples.clear();
    while (samples.size() < 70 * 16000) {
        samples.insert(samples.end(), clip_samples.begin(), clip_samples.end());
        samples.insert(samples.end(), 4000, 0.0f);
    }
    // The same options go with the one-shot command and with both stream commands, so the two
    // paths must give identical replies.
    const Json options = {
        {"language", nullptr}, {"languages", {"en", "de"}}, {"initial_prompt", "Quillora"}};
    auto with = [&](Json command, const char* name) {
        command["cmd"] = name;
        return command;
    };
    // The one-shot reply on the whole recording is the reference every streamed dictation must
    // equal.
    Json one_shot = with(options, "transcribe");
    one_shot["audio_path"] = raw_file("sv_stream.f32").string();
    w.send_json(one_shot);
    const auto expected = w.read_json();
    ASSERT_TRUE(expected && (*expected)["ok"] == true) << w.stderr_text();

    // Sends samples[from, to) in blocks of up to 1024 samples as base64 of their float bytes; 0 to
    // 2500 goes out as 1024, 1024 and 452.
    auto stream = [&](size_t from, size_t to) {
        for (size_t at = from; at < to; at += 1024) {
            const size_t n = std::min<size_t>(1024, to - at);
            w.send_json({{"cmd", "stream_audio"},
                         {"samples", base64_encode(std::string_view(
                                         reinterpret_cast<const char*>(samples.data() + at),
                                         n * sizeof(float)))}});
        }
    };
    struct Case {
        const char* name;
        bool swap_midway;
    };
    // The test reads nothing after stream_begin or stream_audio, so those commands must not reply,
    // or the read after stream_finish would take the wrong line.
    for (const Case c : {Case{"plain", false}, Case{"model swapped midway", true}}) {
        SCOPED_TRACE(c.name);
        w.send_json(with(options, "stream_begin"));
        stream(0, samples.size() / 2);
        if (c.swap_midway) {
            // Only the load gets a reply in mid-stream; the audio sent before it must carry over
            // to base.
            w.send_json({{"cmd", "load"}, {"name", "base"}});
            const auto loaded = w.read_json();
            ASSERT_TRUE(loaded && (*loaded)["ok"] == true) << w.stderr_text();
        }
        stream(samples.size() / 2, samples.size());
        w.send_json(with(options, "stream_finish"));
        const auto reply = w.read_json();
        ASSERT_TRUE(reply) << w.stderr_text();
        // The whole reply, field by field, must equal the one-shot reply, even after the swap.
        EXPECT_EQ(*reply, *expected);
    }
    // The log must show that audio was encoded while the stream was still arriving.
    EXPECT_NE(w.stderr_text().find("windows encoded ahead"), std::string::npos);

    // Cancelled: nothing is left to finish.
    w.send_json(with(options, "stream_begin"));
    // One second of audio, then a cancel: the finish after it must find no dictation.
    stream(0, 16000);
    w.send_json({{"cmd", "stream_cancel"}});
    w.send_json(with(options, "stream_finish"));
    auto reply = w.read_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], "no dictation was begun");

    // A block that is not base64 fails the dictation's finish; the next dictation works.
    w.send_json(with(options, "stream_begin"));
    // A block that is not valid base64 is accepted without a reply; its failure only shows at
    // stream_finish.
    w.send_json({{"cmd", "stream_audio"}, {"samples", "not base64!"}});
    w.send_json(with(options, "stream_finish"));
    reply = w.read_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], "a block of the recording arrived damaged");
    // A full dictation right after the damaged one must again equal the one-shot reply.
    w.send_json(with(options, "stream_begin"));
    stream(0, samples.size());
    w.send_json(with(options, "stream_finish"));
    reply = w.read_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, *expected);
}

TEST_F(WorkerTest, FetchesAMissingModelFromTheHubBeforeLoadingIt) {
    TempDir served;
    // The served folder is laid out as the repository path the worker asks for, holding a copy of
    // the fixture model files.
    const fs::path repo = served.path() / "Systran" / "faster-whisper-small";
    fs::create_directories(repo);
    for (const auto& f : fs::directory_iterator(fixture_model_dir()))
        fs::copy(f.path(), repo / f.path().filename());
    FakeHub hub(served.path());
    // Network use is switched back on for this worker and pointed at the local fake hub.
    WorkerProcess w("small", {"HF_HUB_OFFLINE=0", "HF_ENDPOINT=" + hub.url()});
    expect_ready(w, "small");
    if (HasFatalFailure() || IsSkipped()) return;
    // Fetched into the models folder, where the catalog finds it.
    EXPECT_TRUE(_downloaded_path("small"));
    EXPECT_NE(w.stderr_text().find("[worker] downloading model.bin"), std::string::npos)
        << w.stderr_text();
    // A repository the server does not have is a failed swap; the worker goes on.
    w.send_json({{"cmd", "load"}, {"name", "medium"}});
    auto reply = w.read_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              (Json{{"resp", "load"},
                    {"ok", false},
                    {"error", "cannot list Systran/faster-whisper-medium: HTTP 404 (not found)"}}));
    // The worker must still transcribe with the small model it fetched.
    w.send_json({{"cmd", "transcribe_path"}, {"path", clip.string()}, {"language", nullptr}});
    reply = w.read_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true) << *reply;
}

TEST_F(WorkerTest, AFailedFirstLoadIsReportedAndEndsWithOne) {
    // A damaged copy of the model under the "medium" name: the answer names the damaged file.
    const fs::path damaged =
        models_dir() / "models--Systran--faster-whisper-medium" / "snapshots" / "abc";
    // A snapshot with the fixture's three JSON files and a model.bin that is only text.
    fs::create_directories(damaged);
    for (const char* f : {"config.json", "tokenizer.json", "vocabulary.json"})
        fs::copy(fixture_model_dir() / f, damaged / f);
    write_file(damaged / "model.bin", "not a model");
    // Only the damaged files are marked so: a fresh copy can mend them, nothing mends the others.
    struct Case {
        const char* name;
        const char* error;
        bool damaged;
    } cases[] = {{"no-such-model", "unknown model name", false},
                 {"large-v3", "HF_HUB_OFFLINE", false},
                 {"medium", "model.bin", true}};
    for (const auto& c : cases) {
        // Each case starts a worker whose first load fails; its only output is one load_error
        // event, and it exits with 1.
        WorkerProcess w(std::string(c.name));
        auto line = w.read_line();
        ASSERT_TRUE(line) << w.stderr_text();
        Json event = Json::parse(*line);
        const std::vector<std::string> keys =
            c.damaged ? std::vector<std::string>{"event", "error", "damaged"}
                      : std::vector<std::string>{"event", "error"};
        // Only the damaged-model case adds the damaged key, in this order after event and error.
        EXPECT_EQ(keys_of(event), keys) << *line;
        if (c.damaged) {
            EXPECT_EQ(event["damaged"], true);
        }
        EXPECT_EQ(event["event"], "load_error");
        EXPECT_NE(event["error"].get<std::string>().find(c.error), std::string::npos) << *line;
        EXPECT_EQ(w.wait_exit(), 1) << c.name;
        EXPECT_FALSE(w.read_line(std::chrono::seconds(1))) << "stray output";
    }
}

TEST_F(WorkerTest, WithoutANameLoadsBaseAndEndsWithZeroWhenInputCloses) {
    // No model name given: base is expected in the readiness event.
    WorkerProcess w(std::nullopt);
    // Closed while a transcription is in progress: it is still answered.
    w.send_json({{"cmd", "transcribe_path"}, {"path", clip.string()}, {"language", nullptr}});
    w.close_stdin();
    expect_ready(w, "base");
    if (HasFatalFailure() || IsSkipped()) return;
    auto reply = w.read_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true) << *reply;
    EXPECT_EQ(w.wait_exit(), 0);
}

// A file tells its progress and its segments before the reply, and "cancel" cuts it short after
// the segment in hand; the worker serves on, and a cancel with nothing in hand changes nothing.
TEST_F(WorkerTest, AFileIsToldAsItGoesAndCancelCutsItShort) {
    // en_long ten times over, a pause after each: many segments.
    const std::vector<float> speech = decode_media_file(
        (shared_dir() / "fixtures" / "whisper-synth" / "inputs" / "en_long.wav").string());
    // en_long ten times, each followed by 24000 zero samples (1.5 s), written as a 16 kHz WAV.
    std::vector<float> long_audio;
    for (int i = 0; i < 10; ++i) {
        long_audio.insert(long_audio.end(), speech.begin(), speech.end());
        long_audio.insert(long_audio.end(), 24000, 0.0f);
    }
    const fs::path long_file = tmp / "long.wav";
    write_wav_pcm16(long_file, long_audio, 16000);
    const double long_total = long_audio.size() / 16000.0;

    WorkerProcess w("tiny");
    // The progress and segment events must come through read_json here, since this test reads and
    // checks them.
    w.keep_file_events = true;
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    // Events until the reply, which is returned.
    auto until_reply = [&](std::vector<Json>& events) -> Json {
        for (;;) {
            auto message = w.read_json();
            if (!message) return Json();
            if (!message->contains("event")) return *message;
            events.push_back(*message);
        }
    };

    // A cancel with nothing running must neither reply nor carry over: the next file is expected
    // to run to a normal end.
    w.send_json({{"cmd", "cancel"}});
    w.send_json({{"cmd", "transcribe_path"}, {"path", long_file.string()}, {"language", "en"}});
    std::vector<Json> events;
    const Json whole = until_reply(events);
    ASSERT_EQ(whole.value("ok", false), true) << whole << w.stderr_text();
    // At least five events, so a cancel after the first segment still leaves a later one to cut.
    ASSERT_GE(events.size(), 5u) << "too few segments to cut one short";
    // The first event is progress 0 out of the full length in seconds.
    EXPECT_EQ(events.front(), (Json{{"event", "progress"}, {"done", 0.0}, {"total", long_total}}));
    std::string text;
    double done = 0.0;
    // Segment events must have exactly these keys and together make the text; progress must never
    // go back or pass the total.
    for (const Json& e : events) {
        if (e["event"] == "segment") {
            EXPECT_EQ(keys_of(e), (std::vector<std::string>{"event", "start", "end", "text"}));
            text += e["text"].get<std::string>();
        } else {
            EXPECT_GE(e["done"].get<double>(), done) << "progress goes forward";
            EXPECT_LE(e["done"].get<double>(), long_total);
            done = e["done"].get<double>();
        }
    }
    const auto b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
    EXPECT_EQ(whole["text"], b == std::string::npos ? "" : text.substr(b, e - b + 1));

    // The same file again, cancelled once its first segment is out.
    w.send_json({{"cmd", "transcribe_path"}, {"path", long_file.string()}, {"language", "en"}});
    // Waits for the first segment; a reply before it fails the test, since there would be nothing
    // left to cancel.
    for (;;) {
        auto message = w.read_json();
        ASSERT_TRUE(message) << w.stderr_text();
        ASSERT_TRUE(message->contains("event")) << "finished before its first segment";
        if ((*message)["event"] == "segment") break;
    }
    w.send_json({{"cmd", "cancel"}});
    events.clear();
    const Json cut = until_reply(events);
    EXPECT_EQ(
        cut,
        (Json{{"resp", "transcribe"}, {"ok", false}, {"error", "stopped"}, {"cancelled", true}}));
    // Fewer than 20 events may follow the cancel, so the worker must stop soon after the segment
    // it is working on.
    EXPECT_LT(events.size(), 20u) << "the cancel was heard late";

    // After the cancel the worker must still transcribe the clip.
    w.send_json({{"cmd", "transcribe_path"}, {"path", clip.string()}, {"language", nullptr}});
    events.clear();
    EXPECT_EQ(until_reply(events).value("ok", false), true) << "it serves on";
}

TEST_F(WorkerTest, EndsWhenTheProtocolChannelIsGone) {
    WorkerProcess w("tiny");
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    // With the reply channel closed, the next command has nowhere to answer; the worker must exit
    // by itself with 0 while stdin is still open.
    w.close_protocol_channel();
    w.send_json({{"cmd", "transcribe_path"}, {"path", "absent.wav"}, {"language", nullptr}});
    // It ends by itself (input still open), and not by a signal.
    auto status = w.wait_exit();
    // wait_exit gives no value while the process is still running.
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
}

TEST_F(WorkerTest, ARawFileTooLargeToHoldIsAnsweredAndTheWorkerServesOn) {
    // A sparse file of 16 TiB: nothing on disk, far more than memory can take.
    const fs::path huge = tmp / "sv_audio_huge.f32";
    std::ofstream(huge).close();
    std::error_code ec;
    // (1 << 44) − 4096 = 17,592,186,040,320 bytes, a multiple of 4 and so a whole number of
    // floats; on a sparse file system no disk space is used.
    fs::resize_file(huge, (uintmax_t(1) << 44) - 4096, ec);
    if (ec) GTEST_SKIP() << "this file system holds no sparse file that large: " << ec.message();
    WorkerProcess w("tiny");
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    w.send_json({{"cmd", "transcribe"},
                 {"audio_path", huge.string()},
                 {"language", nullptr},
                 {"initial_prompt", nullptr}});
    // Queued behind the huge file, this command must still get a successful reply once the first
    // has failed.
    w.send_json({{"cmd", "transcribe"},
                 {"audio_path", raw_file("sv_audio_after.f32").string()},
                 {"language", nullptr},
                 {"initial_prompt", nullptr}});
    auto failed = w.read_json();
    ASSERT_TRUE(failed) << w.stderr_text();
    EXPECT_EQ((*failed)["ok"], false) << *failed;
    // The failure must report lack of memory, and the huge raw file must be removed just as a read
    // one is.
    EXPECT_NE((*failed)["error"].get<std::string>().find("Not enough memory"), std::string::npos)
        << *failed;
    EXPECT_FALSE(fs::exists(huge)) << "a raw file is removed once tried";
    auto next = w.read_json();
    ASSERT_TRUE(next) << w.stderr_text();
    EXPECT_EQ((*next)["ok"], true) << *next;
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
}

TEST_F(WorkerTest, NonAsciiTravelsAsEscapesAndDecodesBack) {
    WorkerProcess w("tiny");
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    // The failure text carries the path, so the reply's text holds these letters.
    const std::string name = "d\u00e9j\u00e0 vu \u2014 \u65e5\u672c \U0001F3A4.wav";
    // This path does not exist, so the failure message carries the name; a copy with an "ok "
    // prefix is then created and must transcribe.
    w.send_json(
        {{"cmd", "transcribe_path"}, {"path", (tmp / name).string()}, {"language", nullptr}});
    fs::copy(clip, tmp / ("ok " + name));
    w.send_json({{"cmd", "transcribe_path"},
                 {"path", (tmp / ("ok " + name)).string()},
                 {"language", nullptr}});
    // The raw line is read so its escapes can be checked before parsing.
    auto failed = w.read_line();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(is_ascii(*failed)) << *failed;
    EXPECT_NE(failed->find("\\u00e9"), std::string::npos) << *failed;
    // Parsing the escapes must give back the exact UTF-8 name.
    EXPECT_NE(Json::parse(*failed)["error"].get<std::string>().find(name), std::string::npos)
        << *failed;
    auto ok = w.read_json();
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["ok"], true) << *ok;
}

TEST_F(WorkerTest, NativeOutputNeverReachesTheProtocolChannel) {
    // The preload writes a line to descriptor 1 on each unlink, and the worker unlinks every raw
    // file it reads, so each transcription makes this noise.
    WorkerProcess w("tiny", {"LD_PRELOAD=" NOISY_PRELOAD});
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    for (int i = 0; i < 2; ++i)
        w.send_json({{"cmd", "transcribe"},
                     {"audio_path", raw_file("sv_audio_n.f32").string()},
                     {"language", nullptr},
                     {"initial_prompt", nullptr}});
    w.close_stdin();
    for (int i = 0; i < 2; ++i) {
        auto line = w.read_line();
        ASSERT_TRUE(line) << w.stderr_text();
        // Both lines read must be transcribe replies; a noise line on the protocol channel would
        // take one of these reads.
        EXPECT_EQ(Json::parse(*line, nullptr, false).value("resp", ""), "transcribe") << *line;
    }
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_FALSE(w.read_line(std::chrono::seconds(1)));
    // The noise must have been sent to stderr instead, which also shows that the preload ran.
    EXPECT_NE(w.stderr_text().find("NATIVE-NOISE"), std::string::npos) << "the preload did not run";
}

// Random and malformed lines never crash the worker nor produce a reply.
TEST_F(WorkerTest, FuzzedLinesAreSkippedSilently) {
    WorkerProcess w("tiny");
    // A fixed seed, so a failing run of random lines can be reproduced.
    std::mt19937 rng(20261216);
    // A value in [0, n) taken by modulo from the generator.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Fragments include a lone surrogate escape, invalid UTF-8 bytes and a number too large for a
    // double.
    const std::vector<std::string> fragments = {
        "{",    "}",         "[",     "]",           "\"cmd\"",  ":",        ",", "\"transcribe_\"",
        "null", "\"loads\"", "1e999", "\"\\ud800\"", "\xff\xfe", "\"path\"", " ", "true"};
    for (int i = 0; i < 400; ++i) {
        std::string line;
        switch (pick(4)) {
            // Newlines are turned into spaces so that every random line stays a single line.
            case 0:  // random bytes, newlines excepted
                for (int n = pick(200); n > 0; --n) {
                    char c = static_cast<char>(rng());
                    line += c == '\n' ? ' ' : c;
                }
                break;
            case 1:  // random token soup
                for (int n = pick(30); n > 0; --n)
                    line += fragments[pick(static_cast<int>(fragments.size()))];
                break;
            // Objects whose cmd is near a command but wrong by case or spacing, empty, or not a
            // string at all; none of them may be answered.
            case 2: {  // objects whose cmd is not a command, or not a text
                Json cmd = Json::object();
                const Json values[] = {
                    "Transcribe",          "QUIT",        "load ", "", 3, nullptr,
                    Json::array({"load"}), Json::object()};
                cmd["cmd"] = values[pick(8)];
                cmd["name"] = "base";
                line = dump_ascii_line(cmd);
                break;
            }
            // A valid load line cut to a random shorter length, never whole, so it must never
            // trigger a load.
            default:  // a valid command cut short
                line = dump_ascii_line(Json{{"cmd", "load"}, {"name", "base"}});
                line.resize(static_cast<size_t>(pick(static_cast<int>(line.size()))));
        }
        w.send(line);
    }
    // 100000 opening brackets test nesting depth; the next line is 2 << 20 = 2,097,152 bytes long.
    w.send(std::string(100000, '['));   // deep nesting
    w.send(std::string(2 << 20, 'x'));  // a very long line
    // The only valid command: a raw file that does not exist, so the only reply expected is a
    // failure.
    w.send_json({{"cmd", "transcribe"},
                 {"audio_path", (tmp / "nothing.f32").string()},
                 {"language", nullptr},
                 {"initial_prompt", nullptr}});
    // Everything is sent and stdin closed before readiness, so all lines are handled after the
    // model has loaded.
    w.close_stdin();
    expect_ready(w, "tiny");
    if (HasFatalFailure() || IsSkipped()) return;
    auto reply = w.read_json();
    ASSERT_TRUE(reply) << w.stderr_text();
    EXPECT_EQ((*reply)["ok"], false) << *reply;
    // The worker must exit with 0 after the junk, and no line may follow the single reply.
    EXPECT_EQ(w.wait_exit(), 0) << w.stderr_text();
    EXPECT_FALSE(w.read_line(std::chrono::seconds(1))) << "stray reply";
}

}  // namespace
}  // namespace quillora::test
