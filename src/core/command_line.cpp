/*
 * Turns the arguments after the program's name into a role and an optional fault, and builds the
 * usage, help and version texts. Only args[0] is matched against the roles. Help, version,
 * settings and toggle refuse any further argument, transcribe and the worker leave the rest to
 * their own readers, and download-model checks its two operands and an optional --again. An
 * unknown first argument yields the tray role with a fault, so a caller that checks fault before
 * role never starts the tray by mistake.
 */
#include "core/command_line.h"

#include "engine/version.h"
#include "engine/whisper_catalog.h"

namespace quillora {
namespace {

std::string model_names() {
    std::string names;
    // The names come from CURATED in their listed order, joined with ", ".
    for (const auto& m : CURATED) names += (names.empty() ? "" : ", ") + std::string(m.name);
    return names;
}

std::string unexpected(const std::string& arg) {
    // Only an argument longer than one character that starts with '-' counts as an option: "-x"
    // gives unknown option -x, while "-" alone gives unexpected argument "-".
    return arg.size() > 1 && arg[0] == '-' ? "unknown option " + arg
                                           : "unexpected argument \"" + arg + "\"";
}

// The first argument the role does not take, from index from on.
std::optional<std::string> refuse_rest(const std::vector<std::string>& args, size_t from) {
    // Only the first extra argument is named, however many follow.
    if (args.size() > from) return unexpected(args[from]);
    return std::nullopt;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& args) {
    // No arguments at all is the tray role without a fault.
    if (args.empty()) return {Role::tray, std::nullopt};
    const std::string& first = args[0];
    if (first == "-h" || first == "--help") return {Role::help, refuse_rest(args, 1)};
    if (first == "--version") return {Role::version, refuse_rest(args, 1)};
    if (first == "--settings") return {Role::settings, refuse_rest(args, 1)};
    if (first == "--toggle") return {Role::toggle, refuse_rest(args, 1)};
    // No fault is ever set here: --transcribe reads its options and paths itself.
    if (first == "--transcribe") return {Role::transcribe, std::nullopt};
    if (first == "--transcription-worker") return {Role::transcription_worker, std::nullopt};
    if (first == "--download-model") {
        // The model selector shows the last line of standard error: these texts name what is
        // missing.
        if (args.size() < 2)
            return {Role::download_model, "--download-model needs a model name and a folder"};
        if (args.size() < 3)
            return {Role::download_model, "--download-model needs a folder after the model name"};
        // "--download-model base DIR --again x" passes this check, and refuse_rest from index 4
        // then names "x".
        if (args.size() > 3 && args[3] != "--again")
            return {Role::download_model, unexpected(args[3])};
        return {Role::download_model, refuse_rest(args, 4)};
    }
    // The role here only matters for the type; the fault makes the caller refuse.
    return {Role::tray, unexpected(first)};
}

std::string usage_text() {
    return "Usage: quillora [--settings]\n"
           "       quillora --toggle\n"
           "       quillora --transcribe [--language CODE] [--model NAME]\n"
           "                             [--format txt|srt|vtt|json]... FILE_OR_FOLDER...\n"
           "       quillora --download-model NAME DIR [--again]\n"
           "       quillora --transcription-worker [NAME]\n"
           "       quillora --help | --version\n";
}

// The data folder is passed in already resolved, so building the help touches no file.
std::string help_text(const std::filesystem::path& data_folder) {
    return usage_text() +
           "\n"
           "Private, local dictation: press the hotkey (Control+Shift+S by default) in any\n"
           "window, speak, press it again (or Esc), and the text is pasted where you were\n"
           "typing. Speech is transcribed on this computer; audio and text never leave it.\n"
           "\n"
           "Roles (chosen by the first argument):\n"
           "  (none)                 start the tray application (quillora-launcher starts it\n"
           "                         with a watchdog that ends it if it hangs)\n"
           "  --settings             open the running app's settings window, or start the app\n"
           "                         with it open\n"
           "  --toggle               ask the running app to do what the hotkey does: start a\n"
           "                         dictation, or stop it and paste (bind it to a key where the\n"
           "                         desktop keeps keys to itself)\n"
           "  --transcribe FILE_OR_FOLDER...\n"
           "                         transcribe audio and video files (folders searched\n"
           "                         recursively) into .txt files beside them, one line per file;\n"
           "                         Control+C stops after cutting the file in hand short\n"
           "      --language CODE    the spoken language (en, de, ...); without it, one of the\n"
           "                         languages ticked in Settings, else detected\n"
           "      --model NAME       the model to use instead of the Transcription tab's\n"
           "      --format LIST      the files written beside each input: txt, srt (SubRip\n"
           "                         subtitles), vtt (WebVTT) or json (timed segments);\n"
           "                         repeat it or separate names with commas (txt by default)\n"
           "      --                 end of options: later arguments are paths\n"
           "  --download-model NAME DIR\n"
           "                         download model NAME into the folder DIR and exit\n"
           "      --again            remove the copy in DIR first and fetch it whole\n"
           "  --transcription-worker [NAME]\n"
           "                         the speech worker the app starts by itself (model NAME,\n"
           "                         base by default), spoken to in JSON lines on its input\n"
           "  -h, --help             show this help and exit\n"
           "  --version              show the version and exit\n"
           "\n"
           "Models: " +
           model_names() +
           "\n"
           "\n"
           "Exit status: 0 on success; 1 when the work failed (a file not transcribed, a\n"
           "download failed, no running app for --toggle, no display for the tray app); 2 for a\n"
           "command line that cannot be used; 130 when --transcribe was stopped by Control+C.\n"
           "\n"
           "Data folder: " +
           data_folder.string() +
           "\n"
           "  ($XDG_DATA_HOME/Sayvane, by default ~/.local/share/Sayvane) holds config.json\n"
           "  (all settings), history.json and recordings/ (past dictations), pending/\n"
           "  (recordings in progress, recovered after a crash), whisper_models/ (downloaded\n"
           "  models) and heartbeat (watched by quillora-launcher).\n";
}

std::string version_text() {
    // APP_VERSION comes from engine/version.h; the result ends with a newline, ready for print.
    return std::string("quillora ") + APP_VERSION + "\n";
}

}  // namespace quillora
