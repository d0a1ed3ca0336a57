#pragma once
// Reads the 16 kHz mono WAV files the developer tools and tests feed the engine (media decoding
// proper belongs to the worker).
#include <string>
#include <vector>

namespace quillora::whisper {

// Samples of a RIFF/WAVE file holding 16 kHz mono 16-bit PCM (scaled by 1/32768) or 32-bit
// float. Throws whisper::Error for anything else or a damaged file.
std::vector<float> read_wav_16k_mono(const std::string& path);

}  // namespace quillora::whisper
