#pragma once
// One line the worker reads from its standard input: a JSON object naming its command in
// "cmd", with the command's text fields beside it.
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillora {

struct WorkerCommand {
    std::string name;  // "transcribe", "transcribe_path", "load", "quit", or another (ignored)
    Json fields;       // the whole object
    // A text field, or "" when it is missing or not a string.
    std::string text(const char* key) const;
    // A text field, or nothing when it is missing or not a string.
    std::optional<std::string> optional_text(const char* key) const;
    // The strings of a list field; empty when it is missing or not a list (a command from an
    // older resident process has none). Anything in it that is not a string is passed over.
    std::vector<std::string> text_list(const char* key) const;
};

// The command on a line; nothing for a blank line or one that is not a JSON object.
std::optional<WorkerCommand> parse_worker_command(const std::string& line);

}  // namespace quillora
