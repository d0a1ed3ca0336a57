#include "core/app.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/single_instance.h"
#include "core/startup.h"
#include "core/transcribe_command.h"
#include "engine/transcription_worker.h"
#include "engine/whisper_catalog.h"
#include "storage/paths.h"
#include "util/log.h"

namespace quillora {
namespace {

struct ModifierName {
    const char* name;
    uint32_t flag;
};
constexpr ModifierName _MOD_NAME_TO_FLAG[] = {{"control", FLAG_CONTROL},
                                              {"shift", FLAG_SHIFT},
                                              {"option", FLAG_OPTION},
                                              {"command", FLAG_COMMAND}};

int run_transcription_worker(const std::string& model_name) {
    return transcription_worker_main(model_name);
}

int run_download_model(int argc, char** argv) {
    const bool again = argc > 4 && std::string(argv[4]) == "--again";
    return download_model_main(argv[2], argv[3], again);
}

// The usage, then what is wrong as the last line (the model selector shows a failed
// download's last line of standard error).
int refuse_command_line(const std::string& fault) {
    std::fputs(usage_text().c_str(), stderr);
    std::fputs(("quillora: " + fault + "\n").c_str(), stderr);
    std::fflush(stderr);
    return 2;
}

int print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// `--toggle`: the running instance does what the hotkey does. No interface of our own: the
// answer is the exit status, and a message on standard error when nothing was done.
int run_toggle_command() {
    SingleInstance instance;
    switch (instance.deliver(InstanceRequest::toggle)) {
        case Delivery::taken:
            return 0;
        case Delivery::not_running:
            log_error_line("Quillora is not running");
            return 1;
        case Delivery::failed:
            log_error_line("Quillora could not start or stop the dictation (its log says why)");
            return 1;
        case Delivery::no_answer:
            break;
    }
    log_error_line("Quillora is running but did not answer");
    return 1;
}

}  // namespace

uint32_t modifier_flag_for_name(const char* name) {
    for (const auto& m : _MOD_NAME_TO_FLAG)
        if (std::strcmp(m.name, name) == 0) return m.flag;
    return 0;
}

int app_main(int argc, char** argv) {
    // The dispatch comes before any other initialisation: the worker, downloader and batch roles
    // never load the interface or the microphone, nor meet a running instance.
    const CommandLine command =
        read_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (command.fault) return refuse_command_line(*command.fault);
    switch (command.role) {
        case Role::help:
            return print(help_text(app_support_dir()));
        case Role::version:
            return print(version_text());
        case Role::transcription_worker:
            return run_transcription_worker(argc > 2 ? argv[2] : "base");
        case Role::download_model:
            return run_download_model(argc, argv);
        case Role::transcribe:
            return run_transcribe_command(argc, argv);
        case Role::toggle:
            return run_toggle_command();
        case Role::settings:
            // Shows the running instance's settings, or starts the app with its settings open.
            return run_menu_bar_app(argc, argv, InstanceRequest::settings);
        case Role::tray:
            break;
    }
    return run_menu_bar_app(argc, argv);
}

}  // namespace quillora
