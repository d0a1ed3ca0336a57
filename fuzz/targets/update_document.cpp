// The update check's reading of the version document and the version comparison.
// Input: the document's body, then the running version.
#include <cstdint>
#include <stdexcept>

#include "fuzz_support.h"
#include "integration/updater.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_files(data, size, 2);
    try {
        updater::offer_from_body(parts[0], parts[1]);
    } catch (const std::runtime_error&) {
        // Not a JSON object: the check logs it and offers nothing.
    }
    updater::_is_newer(parts[0], parts[1]);
    updater::_is_newer(parts[1], parts[0]);
    return 0;
}
