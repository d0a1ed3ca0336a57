#pragma once
// The transcriber on the synthetic fixture model, and the fixture's clips, for the suites that
// run whole transcriptions.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "whisper/transcriber.h"
#include "whisper/transcriber_wav.h"

namespace quillora::whisper {

inline std::filesystem::path synth() {
    return test::shared_dir() / "fixtures/whisper-synth";
}

// One model for the whole test binary: loading is the slow part.
inline WhisperModel& synth_whisper() {
    static std::unique_ptr<WhisperModel> model =
        WhisperModel::load((synth() / "model").string(), {"int8", 1});
    return *model;
}

inline std::vector<float> clip(const std::string& name) {
    return read_wav_16k_mono((synth() / "inputs" / (name + ".wav")).string());
}

inline std::vector<Segment> drain(SegmentStream& stream) {
    std::vector<Segment> out;
    while (auto s = stream.next()) out.push_back(*s);
    return out;
}

}  // namespace quillora::whisper
