#include "util/number_text.h"

#include <charconv>

namespace quillora {
namespace {

template <class... Format>
std::string to_text(double value, Format... format) {
    char buf[400];  // the longest fixed text of a double with a few decimals fits
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format...);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

std::string fixed_decimals(double value, int decimals) {
    return to_text(value, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
}

std::string general_number(double value) {
    return to_text(value, std::chars_format::general, 6);
}

std::optional<double> parse_number(std::string_view text) {
    // Leading white space and a "+" were accepted by strtod, which stored files were read with.
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
        text.remove_prefix(1);
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace quillora
