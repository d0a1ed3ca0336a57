// whisper-run transcribe: the full transcribe loop on a 16 kHz mono WAV file, printing the
// segments, the full text, the language, the duration and where the time went.
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "tool_args.h"
#include "whisper/transcriber.h"
#include "whisper/transcriber_wav.h"

namespace whisper_run {

// Parses every option and reads the WAV file before starting the clock, so load_s covers only
// WhisperModel::load; the transcription is then drained segment by segment and printed with the
// info and timings.
int run_transcribe(const std::vector<std::string>& arg_list) {
    using namespace quillora::whisper;
    try {
        const Args args(arg_list,
                        {"--model", "--audio", "--compute-type", "--language", "--initial-prompt",
                         "--beam-size", "--threads", "--vad-model"},
                        {"--without-timestamps", "--no-vad"});
        LoadOptions load;
        // Unlike the other commands, --compute-type is optional here and falls back to int8.
        load.compute_type = args.get("--compute-type", "int8");
        load.threads = args.get_int("--threads", 0);
        TranscribeOptions options;
        // Language and initial prompt are set only when given; otherwise they keep
        // TranscribeOptions' defaults.
        if (args.has("--language")) options.language = args.get("--language");
        if (args.has("--initial-prompt")) options.initial_prompt = args.get("--initial-prompt");
        options.beam_size = args.get_int("--beam-size", 5);
        // Checked before reading audio or loading the model, so a bad beam size fails at once with
        // exit 2.
        if (options.beam_size < 1) throw UsageError("--beam-size must be at least 1");
        options.without_timestamps = args.has("--without-timestamps");
        options.vad_filter = !args.has("--no-vad");
        // An empty string when --vad-model is not given.
        options.vad_model = args.get("--vad-model");
        const std::string model_dir = args.required("--model");
        std::vector<float> audio = read_wav_16k_mono(args.required("--audio"));

        const auto start = std::chrono::steady_clock::now();
        const auto model = WhisperModel::load(model_dir, load);
        const double load_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The samples are moved in, so audio must not be used after this call.
        Transcription result = model->transcribe(std::move(audio), options);
        nlohmann::ordered_json segments = nlohmann::ordered_json::array();
        std::string text;
        // Pulls segments until next() yields an empty result; the timings are read only after this
        // loop has drained them.
        while (auto s = result.segments.next()) {
            segments.push_back({{"start", s->start},
                                {"end", s->end},
                                {"text", s->text},
                                {"avg_logprob", s->avg_logprob},
                                {"no_speech_prob", s->no_speech_prob},
                                {"temperature", s->temperature}});
            text += s->text;
        }
        // Strips only leading spaces from the joined text, e.g. " Hello there." becomes "Hello
        // there.", and text made only of spaces becomes empty.
        const auto b = text.find_first_not_of(' ');
        text = b == std::string::npos ? std::string() : text.substr(b);
        const TranscribeTimings t = result.segments.timings();
        const nlohmann::ordered_json out = {
            {"segments", segments},
            {"text", text},
            {"language", result.info.language},
            {"language_probability", result.info.language_probability},
            {"duration", result.info.duration},
            {"duration_after_vad", result.info.duration_after_vad},
            {"timings",
             {{"load_s", load_s},
              {"vad_s", t.vad_s},
              {"features_s", t.features_s},
              {"encode_s", t.encode_s},
              {"decode_s", t.decode_s},
              {"decoded_tokens", t.decoded_tokens}}}};
        // Replacement characters rather than an exception for text that is not valid UTF-8.
        std::printf("%s\n",
                    out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "whisper-run transcribe: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "whisper-run transcribe: %s\n", e.what());
        return 1;
    }
}

}  // namespace whisper_run
