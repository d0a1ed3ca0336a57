/*
 * Serialises ordered JSON for files and protocol lines, and reads loose truth values; both dumps
 * replace invalid UTF-8 instead of throwing.
 */
#include "util/json.h"

namespace quillora {
namespace {
// Invalid UTF-8 must never make a save throw: it is replaced rather than rejected.
constexpr auto HANDLER = Json::error_handler_t::replace;

// Walks containers itself because a compact dump puts no spaces after separators: {"a":[1,2]}
// comes out here as {"a": [1, 2]}.
void append_line_form(const Json& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += Json(key).dump(-1, ' ', true, HANDLER);
            out += ": ";
            append_line_form(item, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            append_line_form(item, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', true, HANDLER);
    }
}
}  // namespace

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, HANDLER); }

std::string dump_ascii_line(const Json& value) {
    std::string out;
    append_line_form(value, out);
    return out;
}

bool json_truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    // Floats are checked before integers so that 0.5 counts as true rather than being truncated to
    // 0.
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_number()) return v.get<long long>() != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    // Reached by binary and discarded values.
    return true;
}

}  // namespace quillora
