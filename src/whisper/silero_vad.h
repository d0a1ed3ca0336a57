#pragma once
// The Silero voice-activity network (16 kHz), run in plain C++ from its safetensors weights.
#include <memory>
#include <string>

#include "whisper/vad.h"

namespace quillora::whisper {

// File name the transcriber looks for beside a model when no weights path is given.
inline constexpr const char* kSileroWeightsFile = "silero_vad_16k.safetensors";

class SileroSpeechDetector : public SpeechDetector {
  public:
    // Throws whisper::Error when the file is missing, damaged or has other shapes.
    static std::unique_ptr<SileroSpeechDetector> load(const std::string& safetensors_path);
    ~SileroSpeechDetector() override;
    // Runs the windows in order with the network's state carried from one to the next,
    // starting from zero state for every call.
    std::vector<float> probabilities(const float* audio, size_t n) const override;

    struct Weights;

  private:
    explicit SileroSpeechDetector(std::unique_ptr<Weights> weights);
    std::unique_ptr<Weights> w_;
};

}  // namespace quillora::whisper
