// The prepared-weights file: a model served from it computes exactly what the model converted
// from model.bin computes; a file that does not belong (another model, truncated, a damaged
// header, an older layout) is rebuilt rather than used; two first loads at once leave one valid
// file and two working processes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine_fixture.h"
#include "util/subprocess.h"
#include "whisper/int8_matmul.h"
#include "whisper/prepared_weights.h"
#include "whisper/synth_model.h"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using whisper::Model;

struct Loaded {
    std::unique_ptr<Model> model;
    std::vector<std::string> log;
};

Loaded load(const fs::path& dir, const std::string& compute, const fs::path& prepared) {
    Loaded out;
    whisper::ModelOptions options{compute, 1, prepared.string(),
                                  [&out](const std::string& line) { out.log.push_back(line); }};
    out.model = Model::load(dir.string(), options);
    return out;
}

// The encoder output of one fixture clip and every decoding case's tokens.
struct Outputs {
    std::vector<float> encoded;
    std::vector<nlohmann::json> tokens;
};

Outputs run_cases(const Model& model, const std::string& features_file) {
    Outputs out;
    const auto features = load_f32(synth_dir() / "inputs" / features_file);
    const auto enc = model.encode(features, 3000);
    out.encoded = enc.data;
    const auto cases = load_json(synth_dir() / "reference" / "cases.json")["cases"];
    const int language = model.detect_language(enc)[0].id;
    for (const auto& c : cases) {
        std::vector<int> prompt;
        for (const auto& p : c["prompt"]) {
            if (p.is_string()) {  // "<detected>": start of transcript and the language
                prompt.push_back(50258);
                prompt.push_back(language);
            } else {
                prompt.push_back(p.get<int>());
            }
        }
        auto options = whisper::generation_options_from_json(c["options"]);
        options.seed = 7;  // sampling cases repeat exactly
        out.tokens.push_back(model.generate(enc, prompt, options).sequences_ids);
    }
    return out;
}

fs::path only_weights_file(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() != ".lock") found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u) << "files in " << folder;
    return found.empty() ? fs::path() : found.front();
}

// Sets the header's checksum to match it again after a change: a forged file, not a damaged one.
void reseal(std::string& file) {
    std::uint32_t header_bytes = 0;
    std::memcpy(&header_bytes, file.data() + 12, 4);
    std::memset(file.data() + 24, 0, 8);
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < header_bytes; ++i)
        h = (h ^ static_cast<unsigned char>(file[i])) * 1099511628211ull;
    std::memcpy(file.data() + 24, &h, 8);
}

// Where the model shape starts: after the fixed fields and three strings.
std::size_t shape_offset(const std::string& file) {
    std::size_t at = 32;
    for (int i = 0; i < 3; ++i) {
        std::uint32_t n = 0;
        std::memcpy(&n, file.data() + at, 4);
        at += 4 + n;
    }
    return at;
}

whisper::PreparedKey key_for(const fs::path& model_dir, const std::string& compute) {
    return {compute, whisper::model_identity(model_dir / "model.bin"),
            whisper::Int8Matmul::packing_signature()};
}

TEST(PreparedWeights, GiveTheSameEncoderOutputAndTokensAsModelBin) {
    QUILLORA_REQUIRE_SHARED();
    for (const auto& [folder, features] : {std::pair{"model", "en_short.mel80.f32"},
                                           std::pair{"model-mel128", "en_short.mel128.f32"}})
        for (const std::string compute : {"float32", "int8"}) {
            SCOPED_TRACE(std::string(folder) + " " + compute);
            TempDir prepared;
            const Outputs want = run_cases(synth_model(folder, compute), features);
            // The first load writes the file (and serves from it), the second maps it.
            const Loaded first = load(synth_dir() / folder, compute, prepared.path());
            ASSERT_EQ(first.log.size(), 1u);
            EXPECT_NE(first.log[0].find("preparing them from model.bin"), std::string::npos);
            const Loaded second = load(synth_dir() / folder, compute, prepared.path());
            EXPECT_TRUE(second.log.empty()) << second.log[0];
            for (const Loaded* l : {&first, &second}) {
                const Outputs got = run_cases(*l->model, features);
                EXPECT_EQ(got.encoded, want.encoded);  // bit for bit
                EXPECT_EQ(got.tokens, want.tokens);
            }
        }
}

// Each way a prepared file can stop belonging to its model: the next load says why, rebuilds it,
// and the rebuilt file serves the model correctly.
TEST(PreparedWeights, AFileThatDoesNotBelongIsRebuiltNotLoaded) {
    QUILLORA_REQUIRE_SHARED();
    const fs::path model = synth_dir() / "model";
    const Outputs want = run_cases(synth_model("model", "int8"), "en_short.mel80.f32");

    TempDir other_folder;  // the 128-mel model's prepared file, put in this model's place
    load(synth_dir() / "model-mel128", "int8", other_folder.path());
    const std::string other = read_file(only_weights_file(other_folder.path()));

    // Where a layer's compensation lies in this model's file (the layout does not change).
    std::size_t compensation_at = 0;
    {
        TempDir probe;
        load(model, "int8", probe.path());
        const auto file =
            whisper::PreparedFile::open(only_weights_file(probe.path()), key_for(model, "int8"));
        const whisper::WeightPart part =
            file.find("decoder/layer_0/self_attention/linear_1/compensation");
        compensation_at = static_cast<std::size_t>(static_cast<const char*>(part.data) -
                                                   static_cast<const char*>(file.mapping().get()));
    }

    struct Damage {
        const char* name;
        std::function<void(std::string&)> apply;
        const char* reason;
    };
    const std::vector<Damage> damages = {
        {"another model's file", [&](std::string& f) { f = other; }, "another model.bin"},
        {"truncated", [](std::string& f) { f.resize(f.size() - 1000); }, "truncated"},
        {"cut inside its header", [](std::string& f) { f.resize(20); }, "truncated"},
        {"a flipped byte in the header", [](std::string& f) { f[70] ^= 0x20; }, "damaged"},
        {"an older layout version",
         [](std::string& f) {
             // An older engine's file: its version is read before anything else of it.
             const std::uint32_t old = whisper::kPreparedLayoutVersion - 1;
             std::memcpy(f.data() + 8, &old, 4);
         },
         "layout version"},
        {"not a prepared file at all", [](std::string& f) { f = "hello"; }, "truncated"},
        {"a forged negative layer count",
         [](std::string& f) {
             const std::int32_t layers = -5;
             std::memcpy(f.data() + shape_offset(f) + 8 * 4, &layers, 4);
             reseal(f);
         },
         "model shape"},
        {"a forged width the heads do not divide",
         [](std::string& f) {
             const std::int32_t d = 385;
             std::memcpy(f.data() + shape_offset(f), &d, 4);
             reseal(f);
         },
         "model shape"},
        {"a compensation no weights can have, which would overflow the products' sums",
         [&](std::string& f) {
             const std::int32_t forged = -2147467861;
             std::memcpy(f.data() + compensation_at, &forged, 4);
         },
         "compensation -2147467861 of output 0 is impossible"},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        TempDir prepared;
        load(model, "int8", prepared.path());
        const fs::path file = only_weights_file(prepared.path());
        std::string bytes = read_file(file);
        damage.apply(bytes);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        const Loaded reloaded = load(model, "int8", prepared.path());
        ASSERT_EQ(reloaded.log.size(), 1u);
        EXPECT_NE(reloaded.log[0].find(damage.reason), std::string::npos) << reloaded.log[0];
        EXPECT_NE(reloaded.log[0].find("preparing them from model.bin"), std::string::npos);
        const Outputs got = run_cases(*reloaded.model, "en_short.mel80.f32");
        EXPECT_EQ(got.tokens, want.tokens);
        EXPECT_NO_THROW(whisper::PreparedFile::open(file, key_for(model, "int8")));
        EXPECT_TRUE(load(model, "int8", prepared.path()).log.empty());
    }
}

TEST(PreparedWeights, AChangedModelBinMakesItsFileStale) {
    TempDir dir;
    whisper::SynthShape shape;
    shape.n_mels = 8;
    shape.d_model = 32;
    shape.heads = 2;
    shape.encoder_layers = shape.decoder_layers = 1;
    shape.ffn = 64;
    shape.n_audio_ctx = 20;
    shape.n_text_ctx = 64;
    const fs::path model = dir / "model";
    whisper::write_synthetic_model(model.string(), shape);
    const fs::path prepared = dir / "prepared";
    EXPECT_EQ(load(model, "int8", prepared).log.size(), 1u);
    EXPECT_TRUE(load(model, "int8", prepared).log.empty());
    shape.seed += 1;  // same size, other values
    whisper::write_synthetic_model(model.string(), shape);
    const Loaded again = load(model, "int8", prepared);
    ASSERT_EQ(again.log.size(), 1u);
    EXPECT_NE(again.log[0].find("another model.bin"), std::string::npos) << again.log[0];
}

TEST(PreparedWeights, AHubSnapshotIsKnownByTheBlobItLinksTo) {
    TempDir dir;
    const fs::path blobs = dir / "models--org--m" / "blobs";
    const fs::path snapshot = dir / "models--org--m" / "snapshots" / "rev1";
    fs::create_directories(blobs);
    fs::create_directories(snapshot);
    const std::string hash(64, 'a');
    std::ofstream(blobs / hash) << "weights";
    fs::create_symlink(fs::path("..") / ".." / "blobs" / hash, snapshot / "model.bin");
    EXPECT_EQ(whisper::model_identity(snapshot / "model.bin"), "blob " + hash + " size 7");
    const fs::path plain = dir / "plain.bin";
    std::ofstream(plain) << "weights";
    EXPECT_EQ(whisper::model_identity(plain).rfind("file size 7 mtime ", 0), 0u);
}

// Two processes loading one model for the first time at once: the second waits for the first
// one's file and maps it; both work and one valid file is left (no temporary files).
TEST(PreparedWeights, TwoConcurrentFirstLoadsLeaveOneValidFile) {
    QUILLORA_REQUIRE_SHARED();
    const auto tool = bin_dir() / "whisper-run";
    if (!fs::exists(tool)) GTEST_SKIP() << "whisper-run is not built";
    TempDir prepared;
    const fs::path model = synth_dir() / "model";
    SpawnOptions quiet;
    quiet.pipe_stdout = true;
    std::vector<Subprocess> runs;
    for (int i = 0; i < 2; ++i)
        runs.push_back(
            Subprocess::spawn({tool.string(), "bench", "--model", model.string(), "--compute-type",
                               "int8", "--max-length", "4", "--repeat", "1", "--threads", "1",
                               "--prepared-dir", prepared.path().string()},
                              quiet));
    for (auto& r : runs) EXPECT_EQ(r.wait(), 0);
    const fs::path file = only_weights_file(prepared.path());
    EXPECT_EQ(file.extension(), ".weights");
    EXPECT_NO_THROW(whisper::PreparedFile::open(file, key_for(model, "int8")));
    EXPECT_TRUE(load(model, "int8", prepared.path()).log.empty());
}

}  // namespace
}  // namespace quillora::test
