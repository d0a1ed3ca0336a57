#pragma once
// Decoding of audio and video files of any common container and codec into the one sample
// format of the system: mono 32-bit float at 16 000 samples per second.
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora {

inline constexpr int MEDIA_SAMPLE_RATE = 16000;

struct MediaDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes the best audio stream of the file at path, downmixed and resampled. Throws
// MediaDecodeError carrying the decoder's own error text (a missing file, an unknown format,
// a file without audio, a damaged stream).
std::vector<float> decode_media_file(const std::string& path);

}  // namespace quillora
