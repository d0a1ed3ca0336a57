/*
 * Builds GenerationOptions from a JSON object. It starts from the struct's defaults and overwrites
 * only the keys present, matching each key against the option names exactly. A key that matches no
 * name throws Error, and so does a value whose type does not convert.
 */
#include "whisper/options_json.h"

#include <nlohmann/json.hpp>

namespace quillora::whisper {

GenerationOptions generation_options_from_json(const nlohmann::json& o) {
    // Arrays, strings and other non-objects are rejected before any key is read.
    if (!o.is_object()) throw Error("generation options must be a JSON object");
    GenerationOptions g;
    try {
        // Keys may come in any order; options that are absent keep GenerationOptions' defaults.
        for (const auto& [key, value] : o.items()) {
            if (key == "beam_size")
                g.beam_size = value.get<int>();
            else if (key == "patience")
                g.patience = value.get<float>();
            else if (key == "num_hypotheses")
                g.num_hypotheses = value.get<int>();
            else if (key == "length_penalty")
                g.length_penalty = value.get<float>();
            else if (key == "repetition_penalty")
                g.repetition_penalty = value.get<float>();
            else if (key == "no_repeat_ngram_size")
                g.no_repeat_ngram_size = value.get<int>();
            else if (key == "max_length")
                g.max_length = value.get<int>();
            else if (key == "return_scores")
                g.return_scores = value.get<bool>();
            else if (key == "return_no_speech_prob")
                g.return_no_speech_prob = value.get<bool>();
            else if (key == "max_initial_timestamp_index")
                g.max_initial_timestamp_index = value.get<int>();
            else if (key == "suppress_blank")
                g.suppress_blank = value.get<bool>();
            else if (key == "suppress_tokens")
                // None in the reference library's API means no suppression at all.
                g.suppress_tokens =
                    value.is_null() ? std::vector<int>{} : value.get<std::vector<int>>();
            else if (key == "sampling_topk")
                g.sampling_topk = value.get<int>();
            else if (key == "sampling_temperature")
                g.sampling_temperature = value.get<float>();
            else if (key == "seed")
                g.seed = value.get<std::uint64_t>();
            else
                throw Error("unknown generation option \"" + key + "\"");
        }
    } catch (const nlohmann::json::exception& e) {
        // A value of the wrong type, such as "beam_size": "5", makes get throw a json exception,
        // which is rewrapped here. The unknown-name Error thrown above is not a json exception, so
        // it passes through unchanged.
        throw Error(std::string("bad generation option value: ") + e.what());
    }
    // suppress_tokens set to null becomes an empty list, not the default.
    return g;
}

}  // namespace quillora::whisper
