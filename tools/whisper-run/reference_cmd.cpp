// whisper-run reference: encode one feature file, detect the language and run every case of a
// cases file, printing the object the reference library's outputs are stored as, so the two can
// be compared mechanically.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "tool_args.h"
#include "whisper/model.h"
#include "whisper/options_json.h"

namespace whisper_run {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quillora::whisper::Error;

// Opens and parses the file in one go; both an unopenable file and a parse failure become an Error
// naming the path, so the message says which of the two input files is at fault.
nlohmann::json read_json(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw Error("cannot read " + path.string());
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw Error(path.string() + " is not valid JSON: " + e.what());
    }
}

// The features and their shape from the JSON header beside them (FILE.json for FILE.f32).
std::vector<float> read_features(const fs::path& path, int& n_mels, int& frames) {
    // replace_extension swaps only the last extension, so "data/a.f32" reads its header from
    // "data/a.json"; a path with no extension gets ".json" appended.
    fs::path header_path = path;
    header_path.replace_extension(".json");
    const auto header = read_json(header_path);
    if (!header.contains("shape") || header["shape"].size() != 2)
        throw Error(header_path.string() + " has no [n_mels, frames] shape");
    // A missing dtype or byte_order counts as float32 or little; anything else is refused because
    // the file's bytes are copied into floats with no conversion.
    if (header.value("dtype", "float32") != "float32" ||
        header.value("byte_order", "little") != "little")
        throw Error(header_path.string() + ": only little-endian float32 features are read");
    // get<int> throws a json exception for non-numeric entries, which run_reference reports with
    // exit 1.
    n_mels = header["shape"][0].get<int>();
    frames = header["shape"][1].get<int>();
    if (n_mels <= 0 || frames <= 0) throw Error(header_path.string() + " has an empty shape");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    // The file must hold exactly n_mels × frames floats, e.g. 80 × 3000 = 240000 values, 960000
    // bytes; a shorter or longer file is refused rather than read partly.
    const std::size_t expected = static_cast<std::size_t>(n_mels) * frames;
    const auto size = fs::file_size(path);
    if (size != expected * sizeof(float))
        throw Error(path.string() + " holds " + std::to_string(size) + " bytes, its header needs " +
                    std::to_string(expected * sizeof(float)));
    std::vector<float> values(expected);
    // One read fills the whole buffer, since the size check above makes the file exactly as long
    // as values.
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(size));
    return values;
}

// Rounds to a fixed number of decimals, e.g. round_to(0.1234567, 6) = round(123456.7) / 1e6 =
// 0.123457.
double round_to(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

// Takes the first min(8, d_model) values of row frame in the frames × d_model row-major data, each
// rounded to 6 decimals.
std::vector<double> first8(const quillora::whisper::EncoderOutput& e, int frame) {
    std::vector<double> out;
    for (int i = 0; i < std::min(8, e.d_model); ++i)
        out.push_back(round_to(e.data[static_cast<std::size_t>(frame) * e.d_model + i], 6));
    return out;
}

ordered_json encoder_summary(const quillora::whisper::EncoderOutput& e) {
    // Starting min and max at plus and minus infinity lets the first value replace both.
    double sum = 0.0, abs_sum = 0.0, mn = INFINITY, mx = -INFINITY;
    for (float v : e.data) {
        sum += v;
        abs_sum += std::fabs(v);
        mn = std::min<double>(mn, v);
        mx = std::max<double>(mx, v);
    }
    const double n = static_cast<double>(e.data.size());
    const double mean = sum / n;
    double var = 0.0;
    // A second pass sums squared distances from the mean found in the first; dividing by n below
    // gives the population standard deviation.
    for (float v : e.data) var += (v - mean) * (v - mean);
    ordered_json j;
    // Reported with a leading batch dimension of 1.
    j["shape"] = {1, e.frames, e.d_model};
    j["mean"] = round_to(mean, 6);
    j["std"] = round_to(std::sqrt(var / n), 6);
    j["min"] = round_to(mn, 6);
    j["max"] = round_to(mx, 6);
    j["abs_sum"] = round_to(abs_sum, 3);
    j["frame0_first8"] = first8(e, 0);
    // Clamped to the last frame for short encodings, e.g. 50 frames gives frame 49.
    j["frame100_first8"] = first8(e, std::min(100, e.frames - 1));
    j["frame_last_first8"] = first8(e, e.frames - 1);
    return j;
}

}  // namespace

// Loads the model, reads the features and the cases file, encodes once, detects the language, then
// decodes every case from that same encoding and prints the combined object.
int run_reference(const std::vector<std::string>& arg_list) {
    try {
        const Args args(arg_list,
                        {"--model", "--features", "--cases", "--compute-type", "--threads"});
        quillora::whisper::ModelOptions options;
        options.compute_type = args.required("--compute-type");
        options.threads = args.get_int("--threads", 0);
        const auto model = quillora::whisper::Model::load(args.required("--model"), options);
        int n_mels = 0, frames = 0;
        const auto features = read_features(args.required("--features"), n_mels, frames);
        const auto cases = read_json(args.required("--cases"));
        // The cases file is checked before encoding, so a malformed file fails without spending
        // time on the encoder.
        if (!cases.contains("cases") || !cases["cases"].is_array())
            throw Error("the cases file has no \"cases\" list");

        const auto encoded = model->encode(features.data(), n_mels, frames);
        ordered_json out;
        out["encoder"] = encoder_summary(encoded);
        int detected = -1;
        ordered_json langs = ordered_json::array();
        // Only multilingual models detect; for English-only ones "detect_language" stays an empty
        // array and detected stays -1.
        if (model->is_multilingual()) {
            const auto probs = model->detect_language(encoded);
            // The first entry becomes the detected language; at() throws if detect_language
            // returned nothing.
            detected = probs.at(0).id;
            // Each entry is written as a [token, probability] pair with the probability rounded to
            // 9 decimals.
            for (const auto& p : probs) langs.push_back({p.token, round_to(p.probability, 9)});
        }
        out["detect_language"] = langs;
        // Keyed by case name, so a repeated name overwrites the earlier case's result.
        ordered_json results = ordered_json::object();
        const int sot = model->special_tokens().sot;
        for (const auto& c : cases["cases"]) {
            std::vector<int> prompt;
            for (const auto& p : c.at("prompt")) {
                // "<detected>" expands into two ids, sot followed by the detected language token,
                // so the prompt grows by one entry more than the list has.
                if (p.is_string() && p.get<std::string>() == "<detected>") {
                    if (detected < 0) throw Error("an English-only model detects no language");
                    prompt.push_back(sot);
                    prompt.push_back(detected);
                } else if (p.is_number_integer()) {
                    prompt.push_back(p.get<int>());
                } else {
                    throw Error("a prompt entry is neither a token id nor \"<detected>\"");
                }
            }
            // A case without "options" passes an empty object, leaving every setting at what
            // generation_options_from_json gives for it.
            const auto gen_options = quillora::whisper::generation_options_from_json(
                c.value("options", nlohmann::json::object()));
            const auto result = model->generate(encoded, prompt, gen_options);
            ordered_json r;
            // The expanded prompt is echoed so the output shows the ids actually decoded from.
            r["prompt"] = prompt;
            r["sequences_ids"] = result.sequences_ids;
            std::vector<double> scores;
            for (float s : result.scores) scores.push_back(round_to(s, 6));
            r["scores"] = scores;
            r["no_speech_prob"] = round_to(result.no_speech_prob, 9);
            // at() throws for a case with no "name", after its generation has already run.
            results[c.at("name").get<std::string>()] = r;
        }
        out["cases"] = results;
        std::printf("%s\n", out.dump(1).c_str());
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "whisper-run reference: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "whisper-run reference: %s\n", e.what());
        return 1;
    }
}

}  // namespace whisper_run
