#pragma once
// The command line as a person meets it in a terminal: which role the arguments ask for, the
// usage shown when they are wrong, --help and --version. Reading it starts nothing and touches
// no file, so help and version work without a display and before any set-up.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

enum class Role {
    tray,                  // no argument: the tray application
    settings,              // --settings
    toggle,                // --toggle
    transcribe,            // --transcribe: reads its own options
    download_model,        // --download-model NAME DIR [--again]
    transcription_worker,  // --transcription-worker [NAME]: started by the app itself
    help,                  // -h, --help
    version,               // --version
};

struct CommandLine {
    Role role = Role::tray;
    // Set when the arguments cannot be used: what is wrong, for a line after the usage.
    std::optional<std::string> fault;
};

// args: the arguments after the program's name. Only the first chooses the role; the worker
// ignores what follows its model name (its caller is the app), every other role refuses what
// it does not take.
CommandLine read_command_line(const std::vector<std::string>& args);

// The short synopsis, one line per role.
std::string usage_text();
// Every role and option, the exit statuses and the data folder (data_folder: the resolved one).
std::string help_text(const std::filesystem::path& data_folder);
// "quillora VERSION".
std::string version_text();

}  // namespace quillora
