/*
 * Parses a command's argument list once into a map of named values and a set of flags, then
 * answers lookups: get, required and get_int read only values, has reads both. Every parse or
 * lookup error is a UsageError, which the commands turn into exit code 2.
 */
#include "tool_args.h"

namespace whisper_run {

Args::Args(const std::vector<std::string>& args, const std::set<std::string>& values,
           const std::set<std::string>& flags) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Flags are tested first, so a name in both sets is treated as a flag; a value is taken
        // verbatim even if it starts with "--", and a repeated option keeps its last value.
        if (flags.count(a)) {
            flags_.insert(a);
        } else if (values.count(a)) {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            values_[a] = args[++i];
        } else {
            throw UsageError("unknown argument " + a);
        }
    }
}

std::string Args::get(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

std::string Args::required(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw UsageError(name + " is required");
    return it->second;
}

int Args::get_int(const std::string& name, int fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    try {
        std::size_t used = 0;
        const int v = std::stoi(it->second, &used);
        // stoi stops at the first non-digit, so this check rejects "4x"; out-of-range text such as
        // "99999999999" also becomes the UsageError below.
        if (used != it->second.size()) throw std::invalid_argument(it->second);
        return v;
    } catch (const std::exception&) {
        throw UsageError(name + " needs a whole number, not \"" + it->second + "\"");
    }
}

}  // namespace whisper_run
