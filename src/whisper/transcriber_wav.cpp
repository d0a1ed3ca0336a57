/*
 * Reads a whole WAV file into memory, checks the RIFF/WAVE header and walks the chunks. The first
 * data chunk after a fmt chunk becomes float samples; anything but 16 kHz mono, 16-bit PCM or
 * 32-bit float throws Error.
 */
#include "whisper/transcriber_wav.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "whisper/transcriber.h"

namespace quillora::whisper {
namespace {

// Little-endian reads; the caller keeps at + 4, or at + 2, within the string.
uint32_t u32_at(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 (static_cast<unsigned char>(b[at + 1]) << 8));
}

}  // namespace

std::vector<float> read_wav_16k_mono(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot open audio file " + path);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw Error(path + " is not a RIFF/WAVE file");
    int format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool have_fmt = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const uint32_t size = u32_at(bytes, at + 4);
        const size_t body = at + 8;
        // Compared as a subtraction, so a huge declared size cannot wrap the sum. body never
        // passes the end, since the loop needs at + 8 <= size.
        if (size > bytes.size() - body) throw Error(path + ": truncated chunk '" + id + "'");
        if (id == "fmt " && size >= 16) {
            format = u16_at(bytes, body);
            channels = u16_at(bytes, body + 2);
            rate = u32_at(bytes, body + 4);
            bits = u16_at(bytes, body + 14);
            // For WAVE_FORMAT_EXTENSIBLE, the real format code is the first two bytes of the
            // subformat at body offset 24.
            if (format == 0xFFFE && size >= 26) format = u16_at(bytes, body + 24);
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) throw Error(path + ": data before the format chunk");
            if (channels != 1 || rate != 16000)
                throw Error(path + ": expected 16 kHz mono audio, got " + std::to_string(rate) +
                            " Hz with " + std::to_string(channels) + " channels");
            std::vector<float> out;
            if (format == 1 && bits == 16) {
                out.resize(size / 2);
                for (size_t i = 0; i < out.size(); ++i)
                    out[i] = static_cast<int16_t>(u16_at(bytes, body + 2 * i)) / 32768.0f;
            } else if (format == 3 && bits == 32) {
                out.resize(size / 4);
                // A chunk shorter than one sample holds none (and gives no buffer to copy into).
                if (!out.empty()) std::memcpy(out.data(), bytes.data() + body, out.size() * 4);
            } else {
                throw Error(path + ": unsupported sample format (16-bit PCM or 32-bit float only)");
            }
            return out;
        }
        // Chunk bodies are padded to even length: a chunk of size 3 is followed by the next at
        // body + 4.
        at = body + size + (size & 1);
    }
    throw Error(path + ": no audio data");
}

}  // namespace quillora::whisper
