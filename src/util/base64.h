#pragma once
// Standard base64 (RFC 4648, with padding), for binary data inside JSON lines.
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

std::string base64_encode(std::string_view bytes);
// Nothing for text that is not base64 (a stray character, a wrong length or padding).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quillora
