// tokenizer.json as the model loader reads it, then the uses a transcription makes of it:
// encoding a prompt, decoding ids (in and out of range), the non-speech token list.
#include <cstdint>
#include <string>
#include <vector>

#include "whisper/tokenizer.h"
#include "whisper/transcriber.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto tok = whisper::Tokenizer::from_json_text(
            std::string(reinterpret_cast<const char*>(data), size));
        const auto ids = tok.encode(" Hello, world! It's 12:30 — ça va? 日本語 \xff\xfe");
        std::vector<int> probe = ids;
        for (int id : {-1, 0, 1, 255, 256, 50256, 50257, 51864, 1 << 30}) probe.push_back(id);
        tok.decode(probe);
        tok.non_speech_tokens();
        tok.token_to_id("<|endoftext|>");
    } catch (const whisper::Error&) {
        // Refused with a reason: what a damaged file must give.
    }
    return 0;
}
