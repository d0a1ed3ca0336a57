#include "storage/wav.h"

#include <cmath>
#include <string>

#include "util/files.h"

namespace quillora {
namespace {
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
}  // namespace

int16_t float_to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
    return static_cast<int16_t>(std::trunc(static_cast<double>(clamped) * 32767.0));
}

void write_wav_pcm16(const std::filesystem::path& path, const std::vector<float>& samples,
                     int sample_rate) {
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data_bytes);
    out += "RIFF";
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, static_cast<uint32_t>(sample_rate));
    put_u32(out, static_cast<uint32_t>(sample_rate) * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    for (float s : samples) put_u16(out, static_cast<uint16_t>(float_to_pcm16(s)));

    // Through a temporary and a rename: a write that fails half way (disk full) leaves no
    // partial file that no history entry refers to.
    atomic_write_file(path, out);
}

}  // namespace quillora
