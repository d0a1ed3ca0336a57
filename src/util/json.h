#pragma once
// JSON in the two textual forms the stored files and the worker protocol use.
// Key order is kept (ordered_json) so files keep the order in which keys were written.
#include <nlohmann/json.hpp>
#include <string>

namespace quillora {

using Json = nlohmann::ordered_json;

// Two-space indented, non-ASCII written as itself, no trailing line end
// (config.json, history.json).
std::string dump_pretty(const Json& value);

// One line, members separated by ", " and keys followed by ": ", non-ASCII escaped as \uXXXX
// (pending metadata, the worker protocol).
std::string dump_ascii_line(const Json& value);

// Truth of a setting read from a hand-edited file: false, null, 0, "" and empty containers are
// false; everything else is true.
bool json_truthy(const Json& value);

}  // namespace quillora
