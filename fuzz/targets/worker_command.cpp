// The worker's command lines, one per line of the input, and the fields each command reads.
#include <cstdint>
#include <sstream>

#include "engine/worker_command.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(in, line);) {
        const auto cmd = parse_worker_command(line);
        if (!cmd) continue;
        for (const char* key : {"audio_path", "path", "language", "initial_prompt"}) cmd->text(key);
        cmd->optional_text("name");
    }
    return 0;
}
