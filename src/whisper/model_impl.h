#pragma once
// The inside of a Model, shared by the file that runs it and the one that builds its network.
#include <memory>
#include <mutex>
#include <string>

#include "whisper/model.h"
#include "whisper/network.h"
#include "whisper/prepared_weights.h"  // ModelShape

namespace quillora::whisper {

class WeightSource;

class Model::Impl {
  public:
    std::string compute_type;
    ModelShape shape;
    Encoder encoder;
    Decoder decoder;
    std::unique_ptr<Vocabulary> vocabulary;
    SpecialTokens special;
    ModelConfig config;
    bool multilingual = false;
    int num_languages = 0;
    // Buffers reused across calls (one call at a time; the mutex keeps misuse safe).
    std::mutex work_mutex;
    EncoderWorkspace encoder_workspace;
    DecoderState decoder_state;

    void build(const ModelShape& s, WeightSource& b);
    void find_special_tokens();
};

}  // namespace quillora::whisper
