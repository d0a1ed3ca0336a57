#pragma once
// Texts a user sees that name the operating system ("System Settings", "the Finder", "this Mac")
// are worded per platform, and every such wording is kept in one table (platform_texts.cpp).
// Code looks a text up by its macOS wording and gets this platform's wording, or the text itself
// where the two agree. Placeholders such as {disp} pass through for the caller to fill.
#include <string>
#include <string_view>

namespace quillora {

std::string platform_text(std::string_view mac_text);

}  // namespace quillora
