// A scriptable stand-in for the transcription worker: speaks the same JSON-lines protocol on a
// private copy of standard output, so the service can be driven through failures a real engine
// cannot produce on demand.
//
// Per-worker knobs (environment):
//   FAKE_READY_DELAY_MS  wait before the first load answers
//   FAKE_FAIL_MODELS     comma list of model names whose load fails (first load or "load")
//   FAKE_DAMAGED_MODELS  the same, failing as a model whose files are damaged
//   FAKE_CRASH_ON_LOAD   end with code 2 during the first load, without any event
//   FAKE_SWAP_DELAY_MS   wait inside each "load"
//   FAKE_IGNORE_QUIT     ignore "quit" and the end of input (only a kill ends it)
//   FAKE_PID_DIR         create an empty file named after our pid there
//   FAKE_EMPTY_BELOW     a "transcribe" of fewer samples than this hears nothing (text "  ")
//   FAKE_DOWNLOAD_MS     before the first load, "fetch" the model for this long: a progress
//                        line on standard error for every percent of model.bin, as the worker
//                        writes them, after one line that is not progress
// Per-command knobs, passed as the "language" of a transcription:
//   "delay=MS"  answer after MS milliseconds     "die"  end with code 3 without answering
//   "fail"      ok = false with an error text     "fail-silent"  ok = false, empty error
//   "segments=N"  a "transcribe_path" tells "progress" (0 of the duration first) and N
//               "segment" events " s<i>", each after the first only once a file named like the
//               media with ".go" appended exists (so a test chooses when a stop arrives);
//               "cancel" ends it with a cancelled failure. Standard input is read on a thread
//               of its own, as the worker does.
// A "transcribe" reply describes what arrived: "n=<samples> mode=<octal> name=<ok|bad>
// model=<name> lang=<language> prompt=<prompt>", padded with spaces. "transcribe_path" echoes
// the file's content (a file beginning "CORRUPT" cannot be decoded) with duration size/1000;
// with the language "timed" it also sends language "en" and a segment per word of the content,
// word i from 2i to 2i + 1.5 seconds, and a duration of two seconds a word.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "util/json.h"

namespace {

using quillora::Json;

FILE* proto = nullptr;

// Standard input, read on its own thread: "cancel" raises a flag, every other line waits in line.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool ended = false;
    std::atomic<bool> cancel{false};

    void read_main() {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard<std::mutex> lock(mutex);
            if (line.find("\"cancel\"") != std::string::npos)
                cancel = true;
            else
                lines.push_back(line);
            cv.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        cv.notify_all();
    }

    std::optional<std::string> next() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return !lines.empty() || ended; });
        if (lines.empty()) return std::nullopt;
        std::string line = std::move(lines.front());
        lines.pop_front();
        cancel = false;
        return line;
    }

    // The gate file is there; false when a cancel (or the end of input) came first.
    bool wait_gate(const std::string& gate) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (cancel || ended) return false;
            if (std::filesystem::exists(gate)) return true;
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
};

Inbox inbox;

void send(const Json& message) {
    std::string line = quillora::dump_ascii_line(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), proto);
    std::fflush(proto);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool listed(const char* variable, const std::string& model) {
    std::stringstream list(env(variable));
    std::string item;
    while (std::getline(list, item, ','))
        if (item == model) return true;
    return false;
}

// Why a load of model fails, with "damaged" where its files are at fault; nothing when it works.
std::optional<Json> load_failure(const std::string& model) {
    if (listed("FAKE_DAMAGED_MODELS", model))
        return Json{{"error", "model file " + model + "/model.bin is truncated"},
                    {"damaged", true}};
    if (listed("FAKE_FAIL_MODELS", model)) return Json{{"error", "cannot load " + model}};
    return std::nullopt;
}

std::string text_field(const Json& m, const char* key) {
    auto it = m.find(key);
    return (it != m.end() && it->is_string()) ? it->get<std::string>() : "";
}

// Applies the per-command knobs; returns false when a failure reply was sent.
bool apply_knobs(const std::string& language) {
    if (language.rfind("delay=", 0) == 0) sleep_ms(std::atol(language.c_str() + 6));
    if (language == "die") {
        sleep_ms(200);
        std::_Exit(3);
    }
    if (language == "fail") {
        send({{"resp", "transcribe"}, {"ok", false}, {"error", "engine exploded"}});
        return false;
    }
    if (language == "fail-silent") {
        send({{"resp", "transcribe"}, {"ok", false}, {"error", ""}});
        return false;
    }
    return true;
}

void transcribe(const Json& cmd, const std::string& model) {
    std::string path = text_field(cmd, "audio_path");
    std::string language = text_field(cmd, "language");
    struct stat st {};
    bool have = ::stat(path.c_str(), &st) == 0;
    std::filesystem::path p(path);
    // The resident process's memory file, or the private file that stands in for it.
    std::error_code link_ec;
    const bool memory_file =
        p.parent_path() == "/proc/" + std::to_string(::getppid()) + "/fd" &&
        std::filesystem::read_symlink(p, link_ec).string().rfind("/memfd:quillora-audio", 0) == 0;
    bool name_ok = memory_file ||
                   (p.parent_path() == std::filesystem::temp_directory_path() &&
                    p.filename().string().rfind("sv_audio_", 0) == 0 && p.extension() == ".f32");
    std::error_code ec;
    if (!memory_file) std::filesystem::remove(path, ec);  // the file is ours once read
    if (!have) {
        send({{"resp", "transcribe"}, {"ok", false}, {"error", std::strerror(ENOENT)}});
        return;
    }
    if (!apply_knobs(language)) return;
    if (st.st_size / 4 < std::atol(env("FAKE_EMPTY_BELOW").c_str())) {
        send({{"resp", "transcribe"}, {"ok", true}, {"text", "  "}});
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 0777));
    std::string text = "  n=" + std::to_string(st.st_size / 4) + " mode=" + mode +
                       " name=" + (name_ok ? "ok" : "bad") + " model=" + model +
                       " lang=" + language + " prompt=" + text_field(cmd, "initial_prompt") + "  ";
    send({{"resp", "transcribe"}, {"ok", true}, {"text", text}});
}

void transcribe_path(const Json& cmd, const std::string& model) {
    std::string path = text_field(cmd, "path");
    if (!apply_knobs(text_field(cmd, "language"))) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        send({{"resp", "transcribe"}, {"ok", false}, {"error", std::strerror(ENOENT)}});
        return;
    }
    std::stringstream content;
    content << in.rdbuf();
    std::string data = content.str();
    const std::string language = text_field(cmd, "language");
    if (language.rfind("segments=", 0) == 0) {
        const int n = std::atoi(language.c_str() + 9);
        const double total = double(data.size()) / 1000.0;
        send({{"event", "progress"}, {"done", 0.0}, {"total", total}});
        std::string text;
        for (int i = 0; i < n; ++i) {
            if (i > 0 && !inbox.wait_gate(path + ".go")) {
                send({{"resp", "transcribe"},
                      {"ok", false},
                      {"error", "stopped"},
                      {"cancelled", true}});
                return;
            }
            const double end = total * (i + 1) / n;
            const std::string piece = " s" + std::to_string(i + 1);
            text += piece;
            send({{"event", "segment"}, {"start", total * i / n}, {"end", end}, {"text", piece}});
            send({{"event", "progress"}, {"done", end}, {"total", total}});
        }
        send({{"resp", "transcribe"}, {"ok", true}, {"duration", total}, {"text", text}});
        return;
    }
    if (data.rfind("CORRUPT", 0) == 0) {
        send({{"resp", "transcribe"},
              {"ok", false},
              {"error", "Invalid data found when processing input"}});
        return;
    }
    Json reply{{"resp", "transcribe"},
               {"ok", true},
               {"duration", double(data.size()) / 1000.0},
               {"text", " " + data + " [" + model + "] "}};
    if (text_field(cmd, "language") == "timed") {
        Json segments = Json::array();
        std::istringstream words(data);
        for (std::string word; words >> word;) {
            const double at = 2.0 * static_cast<double>(segments.size());
            segments.push_back({{"start", at}, {"end", at + 1.5}, {"text", " " + word}});
        }
        reply["duration"] = 2.0 * static_cast<double>(segments.size());
        reply["language"] = "en";
        reply["segments"] = segments;
    }
    send(reply);
}

}  // namespace

int main(int argc, char** argv) {
    // The protocol goes over a private copy of standard output; stray prints go to stderr.
    int fd = ::dup(1);
    ::dup2(2, 1);
    proto = ::fdopen(fd, "w");
    std::string model = argc > 2 ? argv[2] : "base";
    if (!env("FAKE_PID_DIR").empty())
        std::ofstream(std::filesystem::path(env("FAKE_PID_DIR")) / std::to_string(::getpid()));

    sleep_ms(std::atol(env("FAKE_READY_DELAY_MS").c_str()));
    if (const long download_ms = std::atol(env("FAKE_DOWNLOAD_MS").c_str()); download_ms > 0) {
        std::fprintf(stderr, "[worker] fetching %s\n", model.c_str());
        for (int percent = 0; percent <= 100; ++percent) {
            std::fprintf(stderr, "[worker] downloading model.bin: %d%% of 145.2 MB\n", percent);
            std::fflush(stderr);
            sleep_ms(download_ms / 100);
        }
    }
    if (!env("FAKE_CRASH_ON_LOAD").empty()) return 2;
    if (std::optional<Json> failure = load_failure(model)) {
        Json event{{"event", "load_error"}};
        event.update(*failure);
        send(event);
        return 1;
    }
    send({{"event", "ready"}, {"device", "cpu-int8"}, {"model", model}});

    const bool ignore_quit = !env("FAKE_IGNORE_QUIT").empty();
    std::thread([] { inbox.read_main(); }).detach();
    while (std::optional<std::string> line = inbox.next()) {
        Json cmd = Json::parse(*line, nullptr, false);
        if (cmd.is_discarded() || !cmd.is_object()) continue;
        std::string name = text_field(cmd, "cmd");
        if (name == "quit") {
            if (ignore_quit) continue;
            break;
        } else if (name == "transcribe") {
            transcribe(cmd, model);
        } else if (name == "transcribe_path") {
            transcribe_path(cmd, model);
        } else if (name == "load") {
            std::string next = text_field(cmd, "name");
            sleep_ms(std::atol(env("FAKE_SWAP_DELAY_MS").c_str()));
            if (std::optional<Json> failure = load_failure(next)) {
                Json reply{{"resp", "load"}, {"ok", false}};
                reply.update(*failure);
                send(reply);
            } else {
                model = next;
                send({{"resp", "load"}, {"ok", true}});
            }
        }
    }
    while (ignore_quit) sleep_ms(1000);
    return 0;
}
