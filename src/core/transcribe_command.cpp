#include "core/transcribe_command.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio_files.h"
#include "engine/file_progress.h"
#include "engine/file_transcribe.h"
#include "engine/languages.h"
#include "engine/transcription.h"
#include "engine/whisper_catalog.h"
#include "platform/platform_texts.h"
#include "storage/config.h"
#include "storage/corrections.h"
#include "util/log.h"
#include "util/number_text.h"

namespace quillora {
namespace {

constexpr const char* USAGE =
    "usage: quillora --transcribe [--language CODE] [--model NAME] [--format txt|srt|vtt|json] "
    "FILE_OR_FOLDER...";

struct Request {
    std::optional<std::string> language;
    std::optional<std::string> model;
    std::vector<OutputFormat> formats;  // none given: the .txt alone
    std::vector<std::string> paths;
};

// Exit status of a batch stopped by Control+C (or a termination request): 128 + SIGINT, as
// shells report a command the interrupt ended.
constexpr int STOPPED_STATUS = 130;

// Raised by the signal handler, which may touch nothing else.
std::atomic<bool> interrupt_requested{false};

void on_interrupt(int) {
    interrupt_requested.store(true);
}

// Lines from the batch thread and the main thread never interleave; on a terminal the progress
// display is one live line on standard error, cleared before anything else is written. It leaves
// the cursor at its start, so a log line written meanwhile takes its place instead of being
// appended to it.
struct Console {
    std::mutex mutex;
    bool live = false;  // the live line is on the terminal
    const bool terminal = ::isatty(2) == 1;

    void clear_live_locked() {
        if (!live) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        live = false;
    }
};

Console& console() {
    static Console c;
    return c;
}

void say(std::FILE* stream, const std::string& line) {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.clear_live_locked();
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

// The text cut to fit one row of the terminal (counted in characters, not bytes), so that
// redrawing it never scrolls.
std::string fit_terminal_row(const std::string& text) {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return text;
    const size_t room = size.ws_col - 1;
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation
        if (++chars > room) return text.substr(0, i);
    }
    return text;
}

// "[2/5] talk.m4a — 42%, about 3 min left": redrawn in place on a terminal; elsewhere one plain
// line as each file begins and at every tenth of it.
class ProgressDisplay {
  public:
    explicit ProgressDisplay(size_t files) : files_(files) {}

    void update(size_t index, const std::string& path, double done, double total) {
        if (index != index_) {
            index_ = index;
            clock_ = {};
            step_ = -2;
        }
        clock_.update(done, total);
        const std::string text =
            "[" + std::to_string(index + 1) + "/" + std::to_string(files_) + "] " +
            file_progress_text(std::filesystem::path(path).filename().string(), clock_);
        Console& c = console();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.terminal) {
            std::fputs(("\r\033[K" + fit_terminal_row(text) + "\r").c_str(), stderr);
            c.live = true;
        } else {
            const int step = clock_.length_known() ? clock_.percent() / 10 : -1;
            if (step == step_) return;
            step_ = step;
            std::fputs((text + "\n").c_str(), stderr);
        }
        std::fflush(stderr);
    }

  private:
    const size_t files_;
    size_t index_ = SIZE_MAX;
    FileProgressClock clock_;
    int step_ = -2;  // the tenth last printed as a plain line; -1: "starting"
};

// Throws std::invalid_argument with the message for the user. "--" ends the options, so a file
// whose name begins with "--" can still be given.
Request parse(int argc, char** argv) {
    Request r;
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && (arg == "--language" || arg == "--model")) {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty())
                throw std::invalid_argument(arg + " needs a value");
            (arg == "--language" ? r.language : r.model) = argv[++i];
        } else if (options && arg == "--format") {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty())
                throw std::invalid_argument(arg + " needs a value");
            add_output_formats(r.formats, argv[++i]);
        } else if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            r.paths.push_back(arg);
        }
    }
    if (r.paths.empty()) throw std::invalid_argument("no file or folder given");
    if (r.model && !CT2_REPOS.count(*r.model)) {
        std::string known;
        for (const auto& m : CURATED) known += (known.empty() ? "" : ", ") + std::string(m.name);
        throw std::invalid_argument("unknown model \"" + *r.model + "\" (one of: " + known + ")");
    }
    return r;
}

void fill(std::string& text, const std::string& key, const std::string& value) {
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
}

std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The line for one finished file; false when it failed (including a transcript not written).
bool report(const FileResult& r, size_t index, size_t total) {
    const std::string counter = "[" + std::to_string(index) + "/" + std::to_string(total) + "] ";
    if (r.stopped) {
        say(stdout, counter + "⏹ " + r.path + ": stopped, no .txt written");
        return false;
    }
    if (r.error) {
        say(stdout, counter + "❌ " + r.path + ": " + *r.error);
        return false;
    }
    if (!r.unwritten.empty()) {
        say(stdout, counter + "❌ " + r.path + ": transcribed (" +
                        fixed_decimals(r.duration_sec, 1) + "s) but could not write " +
                        joined(r.unwritten));
        return false;
    }
    say(stdout, counter + "✓ " + r.path + " (" + fixed_decimals(r.duration_sec, 1) + "s) → " +
                    joined(r.outputs));
    return true;
}

}  // namespace

int run_transcribe_command(int argc, char** argv) {
    send_log_lines_to_stderr();
    Request request;
    try {
        request = parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        say(stderr, std::string("quillora: ") + e.what());
        say(stderr, USAGE);
        return 2;
    }

    // A path that names nothing and would not be collected (a mistyped folder) is still the
    // user's request: it fails as a missing file instead of vanishing. A pipe, socket or device
    // named by the user is refused whatever its name: reading one could wait for ever.
    size_t refused = 0;
    std::vector<std::string> kept;
    // The worker does not run in this folder, so relative paths are made absolute here.
    for (std::string path : request.paths) {
        std::error_code ec;
        if (auto absolute = std::filesystem::absolute(path, ec); !ec) path = absolute.string();
        const bool folder = std::filesystem::is_directory(path, ec);
        if (auto refusal = folder ? std::nullopt : not_a_regular_file(path)) {
            say(stdout, "❌ " + path + ": " + *refusal);
            ++refused;
        } else if (!folder && !std::filesystem::exists(path, ec) && !has_audio_extension(path)) {
            say(stdout, "❌ " + path + ": File not found");
            ++refused;
        } else {
            kept.push_back(path);
        }
    }
    std::vector<std::string> files;
    add_unique_paths(files, _collect_audio_files(kept));
    if (files.empty()) {
        if (refused) return 1;
        say(stderr, "quillora: no audio or video files among the given paths (looked for " +
                        std::string("extensions such as .wav, .mp3, .m4a, .mp4)"));
        return 2;
    }

    const Config config;
    const std::string model = request.model.value_or(configured_file_model(config));
    // Without --language, detection keeps to the languages the user dictates in.
    const std::vector<std::string> languages =
        request.language ? std::vector<std::string>{} : configured_languages(config);
    const std::string label = friendly_label(model);
    for (const ModelInfo& m : list_models()) {
        if (m.name != model || _downloaded_path(model)) continue;
        std::string notice = platform_text(
            "Downloading {label} ({size_mb} MB) first — one time only, then it stays on this "
            "Mac…");
        fill(notice, "{label}", label);
        fill(notice, "{size_mb}", std::to_string(m.size_mb));
        say(stderr, notice);
    }
    say(stderr, "Transcribing " + std::to_string(files.size()) + " file(s) with " + label +
                    " (language: " + request.language.value_or(auto_language_label(languages)) +
                    ")…");

    TranscriptionService service(model);
    size_t done = 0, failed = refused;
    ProgressDisplay display(files.size());
    BatchWatch watch;
    watch.stop = std::make_shared<std::atomic<bool>>(false);
    watch.on_progress = [&](size_t index, const std::string& path, double done_sec,
                            double total_sec) { display.update(index, path, done_sec, total_sec); };
    // The first Control+C cuts the file in hand short and ends the batch; a second one, with
    // the default action back, ends the process at once.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    auto batch = transcribe_files_async(
        files, service, request.language, languages,
        [&](const FileResult& r) {
            if (!report(r, ++done, files.size())) ++failed;
        },
        {}, request.formats, watch, file_corrections(config));
    while (batch.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (interrupt_requested.load()) watch.stop->store(true);
    service.unload();
    {
        Console& c = console();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.clear_live_locked();
    }
    if (watch.stop->load()) {
        size_t written = 0;
        for (const FileResult& r : batch.get()) written += r.outputs.empty() ? 0 : 1;
        say(stderr, "quillora: stopped — " + std::to_string(written) + " of " +
                        std::to_string(files.size()) + " files transcribed");
        return STOPPED_STATUS;
    }
    if (failed) {
        say(stderr, "quillora: " + std::to_string(failed) + " of " +
                        std::to_string(files.size() + refused) + " files failed");
        return 1;
    }
    return 0;
}

}  // namespace quillora
