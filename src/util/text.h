#pragma once
// Plain text helpers shared by the readers of lines and entries.
#include <string>

namespace quillora {

// text without leading and trailing white space (spaces, tabs, line ends, form feeds).
std::string trim(const std::string& text);

// text with &, < and > written as &amp;, &lt; and &gt;, for readers that take them as markup
// (a notification server's body, a WebVTT cue).
std::string escape_markup(const std::string& text);

}  // namespace quillora
