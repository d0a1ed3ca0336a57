#include "tiny_model.h"

#include <vector>

#include "whisper/synth_model.h"

namespace quillora::fuzz {

namespace fs = std::filesystem;

void write_tiny_model(const fs::path& dir, bool float16) {
    whisper::SynthShape shape;
    shape.tiny_vocabulary = true;
    shape.d_model = 8;
    shape.heads = 2;
    shape.encoder_layers = 1;
    shape.decoder_layers = 1;
    shape.ffn = 16;
    // A window of 32 frames and 32 decoder positions: the fuzzer's runs stay in milliseconds.
    shape.n_audio_ctx = 16;
    shape.n_text_ctx = 32;
    shape.float16 = float16;
    whisper::write_synthetic_model(dir.string(), shape);
}

fs::path write_tiny_snapshot(const fs::path& root) {
    const fs::path snapshot = root / "snapshots" / "0123456789abcdef0123456789abcdef01234567";
    write_tiny_model(snapshot);
    const std::string blob = "fedcba9876543210fedcba9876543210fedcba98";
    fs::create_directories(root / "blobs");
    fs::rename(snapshot / "model.bin", root / "blobs" / blob);
    fs::create_symlink(fs::path("..") / ".." / "blobs" / blob, snapshot / "model.bin");
    return snapshot;
}

void exercise_model(whisper::WhisperModel& model) {
    model.warm_up();
    whisper::TranscribeOptions options;
    options.vad_filter = false;
    options.beam_size = 2;
    options.sampling_seed = 1;
    options.initial_prompt = "hello";
    // A quarter second of a buzzing tone (the tiny model's window is shorter than a
    // transcription's, which it refuses; a forged full-size one gets decoded).
    std::vector<float> audio(4000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.1f * static_cast<float>(static_cast<int>((i * i / 7) % 200) - 100) / 100.0f;
    auto result = model.transcribe(std::move(audio), options);
    while (result.segments.next()) {
    }
}

}  // namespace quillora::fuzz
