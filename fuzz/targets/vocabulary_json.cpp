// The model folder's vocabulary (vocabulary.json, else vocabulary.txt) as a load reads it, with
// the lookups of the control tokens that follow.
// Input: vocabulary.json, vocabulary.txt (an empty part leaves that file out).
#include <cstdint>

#include "fuzz_support.h"
#include "whisper/model.h"
#include "whisper/model_folder.h"

namespace fs = std::filesystem;
using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dir = fuzz::scratch_dir() / "vocabulary";
    const auto files = fuzz::split_files(data, size, 2);
    fuzz::put_file(dir / "vocabulary.json", files[0], true);
    fuzz::put_file(dir / "vocabulary.txt", files[1], true);
    try {
        const whisper::Vocabulary vocabulary(whisper::read_vocabulary(dir));
        for (const char* token : {"<|endoftext|>", "<|startoftranscript|>", "<|notimestamps|>",
                                  "<|nospeech|>", "", "<|en|>"})
            if (const auto id = vocabulary.find(token)) vocabulary.token(*id);
        if (vocabulary.size() > 0) vocabulary.token(vocabulary.size() - 1);
    } catch (const whisper::Error&) {
        // Refused with a reason: what a damaged file must give.
    }
    return 0;
}
