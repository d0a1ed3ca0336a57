#include "platform/platform_texts.h"

#include <array>
#include <utility>

namespace quillora {
namespace {

// The macOS wording on the left, this platform's (Linux) on the right. A macOS backend would
// keep the left column as it is.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> LINUX_TEXTS = {{
    {"Why this tab exists — and what stays on this Mac",
     "Why this tab exists — and what stays on this computer"},
}};

}  // namespace

std::string platform_text(std::string_view mac_text) {
    for (const auto& [mac, linux_text] : LINUX_TEXTS)
        if (mac == mac_text) return std::string(linux_text);
    return std::string(mac_text);
}

}  // namespace quillora
