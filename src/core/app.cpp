#include "core/app.h"

#include <cstring>
#include <string>

#include "core/single_instance.h"
#include "core/startup.h"
#include "core/transcribe_command.h"
#include "engine/transcription_worker.h"
#include "engine/whisper_catalog.h"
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
    if (argc < 4) {
        log_error_line(argc < 3 ? "--download-model needs a model name and a folder"
                                : "--download-model needs a folder after the model name");
        return 2;
    }
    const bool again = argc > 4 && std::string(argv[4]) == "--again";
    return download_model_main(argv[2], argv[3], again);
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
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--transcription-worker")
        return run_transcription_worker(argc > 2 ? argv[2] : "base");
    if (first == "--download-model") return run_download_model(argc, argv);
    if (first == "--transcribe") return run_transcribe_command(argc, argv);
    if (first == "--toggle") return run_toggle_command();
    // Shows the running instance's settings, or starts the app with its settings open.
    if (first == "--settings") return run_menu_bar_app(argc, argv, InstanceRequest::settings);
    return run_menu_bar_app(argc, argv);
}

}  // namespace quillora
