// The reading of an autostart entry (a Desktop Entry file) that decides whether the session
// will start it. Input: the entry, then XDG_CURRENT_DESKTOP.
#include <cstdint>

#include "fuzz_support.h"
#include "platform/linux/autostart_entry.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_files(data, size, 2);
    autostart_entry_off(parts[0], parts[1]);
    return 0;
}
