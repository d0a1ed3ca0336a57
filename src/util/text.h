#pragma once
// Plain text helpers shared by the readers of lines and entries.
#include <string>

namespace quillora {

// text without leading and trailing white space (spaces, tabs, line ends, form feeds).
std::string trim(const std::string& text);

}  // namespace quillora
