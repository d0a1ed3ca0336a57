#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

namespace quillora {

// Float sample to 16-bit PCM: clamped to [-1, 1], times 32767, fraction dropped (so -32768 never
// occurs).
int16_t float_to_pcm16(float sample);

// Writes a mono 16-bit PCM RIFF/WAVE file, whole or not at all (atomic_write_file). Throws
// std::runtime_error on failure.
void write_wav_pcm16(const std::filesystem::path& path, const std::vector<float>& samples,
                     int sample_rate);

}  // namespace quillora
