/*
 * Reads the fields of one worker command, a JSON object made by parse_worker_command, which also
 * copies its "cmd" text into name; no accessor throws on a missing or mistyped field.
 */
#include "engine/worker_command.h"

namespace quillora {

std::string WorkerCommand::text(const char* key) const {
    return optional_text(key).value_or("");
}

std::optional<std::string> WorkerCommand::optional_text(const char* key) const {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> WorkerCommand::text_list(const char* key) const {
    std::vector<std::string> out;
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_array()) return out;
    for (const Json& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::optional<WorkerCommand> parse_worker_command(const std::string& line) {
    constexpr const char* kWhitespace = " \t\r\n\f\v";
    const auto b = line.find_first_not_of(kWhitespace);
    if (b == std::string::npos) return std::nullopt;
    Json cmd =
        Json::parse(line.substr(b, line.find_last_not_of(kWhitespace) - b + 1), nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) return std::nullopt;
    WorkerCommand out{"", std::move(cmd)};
    // A missing or non-string "cmd" leaves name empty, which the worker treats as an unknown
    // command.
    out.name = out.text("cmd");
    return out;
}

}  // namespace quillora
