#pragma once
// Numbers in texts and in lines other programs read, always with a point as the decimal
// separator. printf-style formatting and strtod follow the C locale's LC_NUMERIC, which a Qt
// application takes from the desktop (de_DE writes "3,2"), so neither is used for these.
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// value with exactly decimals digits after the point, as "%.*f" prints it in the C locale.
std::string fixed_decimals(double value, int decimals);
// The shortest of six significant digits, as "%g" prints it in the C locale ("1.9", "0.5").
std::string general_number(double value);
// The whole of text as a number written with a point ("3.5", "-1e3", "16000"); nothing for
// anything else, an empty text or trailing characters included. Leading white space is skipped.
std::optional<double> parse_number(std::string_view text);

}  // namespace quillora
