/*
 * Two string helpers: trim cuts the six ASCII blanks off both ends, and escape_markup rewrites the
 * three markup characters as entities.
 */
#include "util/text.h"

namespace quillora {

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    // Empty or all-blank text gives an empty string.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string escape_markup(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace quillora
