#include "engine/transcription_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/media_decode.h"
#include "engine/subtitles.h"
#include "engine/whisper_catalog.h"
#include "engine/worker_command.h"
#include "storage/paths.h"
#include "util/json.h"
#include "util/log.h"
#include "util/one_shot_timer.h"

#include "whisper/transcriber.h"

namespace quillora {
namespace {

constexpr const char* WHITESPACE = " \t\r\n\f\v";

struct Transcript {
    std::string text;
    double duration = 0.0;
    std::string language;                // as detected or given; "" when nothing was decoded
    std::vector<TimedSegment> segments;  // times from the start of the input
};

// A file cut short by "cancel": its partial transcript is dropped.
struct Cancelled {};

// What a file's transcription tells as it goes, and how it is cut short; a dictation has none.
struct FileWatch {
    std::function<void(double done, double total)> progress;
    std::function<void(const whisper::Segment&)> segment;
    const std::atomic<bool>* cancel = nullptr;
};

// ---- The only place that calls the speech engine. ----
using Model = whisper::WhisperModel;

std::unique_ptr<Model> load_model(const std::string& name) {
    const auto dir = resolve_model(name, models_dir(), "[worker]");
    whisper::LoadOptions options;
    options.compute_type = "int8";
    // The first load of a model writes its prepared weights; later loads (every worker start,
    // a second worker on the same model) map them and share their pages.
    options.prepared_dir = prepared_weights_dir(models_dir()).string();
    options.log = [](const std::string& line) { log_error_line("[worker] " + line); };
    std::unique_ptr<Model> model;
    try {
        model = whisper::WhisperModel::load(dir.string(), options);
    } catch (const whisper::ModelDamaged& e) {
        // The user reads the file's name and the fault; the folder goes to the log.
        log_error_line("[worker] the model in " + dir.string() + " is damaged");
        std::string why = e.what();
        const std::string folder = (dir / "").string();
        for (std::size_t at; (at = why.find(folder)) != std::string::npos;)
            why.erase(at, folder.size());
        throw whisper::ModelDamaged(why);
    }
    try {
        model->warm_up();  // while the user is still speaking, not after the stop key
    } catch (...) {
        log_error_line("[worker] warm-up failed: " + describe_current_exception());
    }
    return model;
}

// A failed load as the app reads it: the reason, and "damaged" when the model's files are at
// fault (a fresh copy may help, loading again will not). Called inside a catch block.
Json load_failure(Json message) {
    message["error"] = describe_current_exception();
    try {
        throw;
    } catch (const whisper::ModelDamaged&) {
        message["damaged"] = true;
    } catch (...) {
    }
    return message;
}

Transcript run_transcribe(Model& model, std::vector<float> audio, const std::string& language,
                          const std::vector<std::string>& languages,
                          const std::string& initial_prompt, const FileWatch& watch = {}) {
    auto cancelled = [&] { return watch.cancel && watch.cancel->load(); };
    if (cancelled()) throw Cancelled{};
    const double seconds = double(audio.size()) / 16000.0;
    whisper::TranscribeOptions options;
    options.vad_filter = true;
    if (!language.empty()) options.language = language;
    options.languages = languages;
    if (!initial_prompt.empty()) options.initial_prompt = initial_prompt;
    // A fixed sampling seed makes transcripts repeatable: tests compare the app's transcript with
    // a worker's for the same audio.
    if (const char* seed = std::getenv("QUILLORA_SAMPLING_SEED"); seed && *seed)
        options.sampling_seed = std::strtoull(seed, nullptr, 10);
    auto result = model.transcribe(std::move(audio), options);
    if (language.empty() && !languages.empty()) {
        std::string allowed;
        for (const std::string& code : languages) allowed += (allowed.empty() ? "" : ", ") + code;
        log_error_line("[worker] language: " + result.info.language + " (allowed: " + allowed +
                       ")");
    }
    // Decoding happens while the segments are consumed: take them all before replying. A file
    // tells its progress as each segment is done and can be cut short between two segments.
    const double total = result.info.duration != 0.0 ? result.info.duration : seconds;
    if (watch.progress) watch.progress(0.0, total);
    std::string text;
    double last_end = 0.0;
    std::vector<TimedSegment> segments;
    while (auto segment = result.segments.next()) {
        text += segment->text;
        last_end = segment->end;
        segments.push_back({segment->start, segment->end, segment->text});
        if (watch.segment) watch.segment(*segment);
        if (watch.progress) watch.progress(std::min(segment->end, total), total);
        if (cancelled()) throw Cancelled{};
    }
    const auto b = text.find_first_not_of(WHITESPACE);
    const auto e = text.find_last_not_of(WHITESPACE);
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    return {text, result.info.duration != 0.0 ? result.info.duration : last_end,
            result.info.language, std::move(segments)};
}
// ----

class ProtocolChannel {
  public:
    // Replies go to a private copy of descriptor 1; descriptor 1 itself then points at standard
    // error, so whatever a library prints can never corrupt the protocol.
    ProtocolChannel() {
        std::fflush(stdout);
        fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0)
            throw std::runtime_error(std::string("cannot open the protocol channel: ") +
                                     std::strerror(errno));
        ::dup2(2, 1);
        // A vanished reader shows up as a failed write, not as a signal that kills mid-work.
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~ProtocolChannel() { ::close(fd_); }
    ProtocolChannel(const ProtocolChannel&) = delete;
    ProtocolChannel& operator=(const ProtocolChannel&) = delete;

    // Writes one whole line straight to the descriptor (no buffer that could hide a failed
    // write); false once the resident process is gone.
    bool send(const Json& message) {
        const std::string line = dump_ascii_line(message) + "\n";
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_ = -1;
};

Json transcribe_failure(const std::string& error) {
    return Json{{"resp", "transcribe"}, {"ok", false}, {"error", error}};
}

// The samples of a raw file; the file is removed once it has been tried, read or not.
std::optional<std::vector<float>> take_raw_file(const std::string& path, std::string& error) {
    std::vector<float> samples;
    int err = 0;
    // Non-blocking, so a path naming a pipe fails at once instead of hanging the worker.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
        // A trailing partial sample is dropped, as a reader of whole floats would.
        try {
            samples.resize(static_cast<size_t>(st.st_size) / sizeof(float));
        } catch (const std::exception&) {  // bad_alloc, or length_error past the vector's limit
            ::close(fd);
            ::unlink(path.c_str());
            error = "Not enough memory to read the recording (" + std::to_string(st.st_size) +
                    " bytes): '" + path + "'";
            return std::nullopt;
        }
        char* dst = reinterpret_cast<char*>(samples.data());
        const size_t want = samples.size() * sizeof(float);
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd, dst + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        samples.resize(got / sizeof(float));
    }
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());  // errors ignored: the file may never have existed
    if (err != 0) {
        error = std::string(std::strerror(err)) + ": '" + path + "'";
        return std::nullopt;
    }
    return samples;
}

// Standard input, read on a thread of its own so that a "cancel" is heard while a file is being
// transcribed. Every other command waits in line for the worker's one thread; a "cancel" only
// raises the flag, which the next command taken from the line lowers again (a cancel always
// arrives before the command after the one it meant).
class CommandInbox {
  public:
    CommandInbox() {
        std::thread([this] { read_main(); }).detach();  // blocked in read() until input ends
    }
    CommandInbox(const CommandInbox&) = delete;
    CommandInbox& operator=(const CommandInbox&) = delete;

    // The next command, or nothing once input has ended and every command was taken.
    std::optional<WorkerCommand> next() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || ended_; });
        if (queue_.empty()) return std::nullopt;
        WorkerCommand cmd = std::move(queue_.front());
        queue_.pop_front();
        cancel_ = false;
        return cmd;
    }

    const std::atomic<bool>& cancel_flag() const { return cancel_; }

  private:
    void read_main() {
        set_current_thread_name("worker-input");
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t pos; (pos = buffer.find('\n')) != std::string::npos;) {
                take(buffer.substr(0, pos));
                buffer.erase(0, pos + 1);
            }
        }
        if (!buffer.empty()) take(buffer);
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    void take(const std::string& line) {
        auto cmd = parse_worker_command(line);
        if (!cmd) return;
        if (cmd->name == "cancel") {
            cancel_ = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(*cmd));
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WorkerCommand> queue_;
    bool ended_ = false;
    std::atomic<bool> cancel_{false};
};

class Worker {
  public:
    Worker(ProtocolChannel& channel, std::string name, std::unique_ptr<Model> model)
        : channel_(channel), name_(std::move(name)), model_(std::move(model)) {}

    // Serves lines until "quit" or the end of input; false when the channel is gone.
    bool serve(CommandInbox& inbox) {
        while (const auto cmd = inbox.next()) {
            const std::string& name = cmd->name;
            if (name == "quit") return true;
            std::optional<Json> reply;
            try {
                if (name == "transcribe")
                    reply = transcribe(*cmd);
                else if (name == "transcribe_path")
                    reply = transcribe_path(*cmd, inbox.cancel_flag());
                else if (name == "load")
                    reply = load(*cmd);
            } catch (...) {
                // Whatever slipped past a command's own handling still gets its answer: the
                // resident process waits for one reply per command.
                const std::string error = describe_current_exception();
                log_error_line("[worker] " + name + " failed: " + error);
                reply = name == "load" ? Json{{"resp", "load"}, {"ok", false}, {"error", error}}
                                       : transcribe_failure(error);
            }
            if (reply && !channel_.send(*reply)) return false;
        }
        return true;
    }

  private:
    Json transcribe(const WorkerCommand& cmd) {
        std::string error;
        auto samples = take_raw_file(cmd.text("audio_path"), error);
        if (!samples) return transcribe_failure(error);
        try {
            Transcript t = run_transcribe(*model_, std::move(*samples), cmd.text("language"),
                                          cmd.text_list("languages"), cmd.text("initial_prompt"));
            return Json{{"resp", "transcribe"}, {"ok", true}, {"text", t.text}};
        } catch (...) {
            return transcribe_failure(describe_current_exception());
        }
    }

    // Tells its progress in "progress" and "segment" events before the reply (an app that does
    // not know them skips them), and ends early on "cancel" with a failure marked "cancelled".
    Json transcribe_path(const WorkerCommand& cmd, const std::atomic<bool>& cancel) {
        FileWatch watch;
        watch.cancel = &cancel;
        watch.progress = [this](double done, double total) {
            send_event(Json{{"event", "progress"}, {"done", done}, {"total", total}});
        };
        watch.segment = [this](const whisper::Segment& s) {
            send_event(
                Json{{"event", "segment"}, {"start", s.start}, {"end", s.end}, {"text", s.text}});
        };
        try {
            std::vector<float> samples = decode_media_file(cmd.text("path"));
            Transcript t = run_transcribe(*model_, std::move(samples), cmd.text("language"),
                                          cmd.text_list("languages"), "", watch);
            // The language and the timed segments are for subtitles; an older app ignores them.
            Json segments = Json::array();
            for (const TimedSegment& s : t.segments)
                segments.push_back({{"start", s.start}, {"end", s.end}, {"text", s.text}});
            return Json{{"resp", "transcribe"},   {"ok", true},
                        {"duration", t.duration}, {"text", t.text},
                        {"language", t.language}, {"segments", std::move(segments)}};
        } catch (const Cancelled&) {
            log_error_line("[worker] file transcription stopped");
            Json reply = transcribe_failure("stopped");
            reply["cancelled"] = true;
            return reply;
        } catch (...) {
            return transcribe_failure(describe_current_exception());
        }
    }

    // An event nobody reads any more ends nothing here: the reply's failed write does.
    void send_event(const Json& event) { channel_.send(event); }

    Json load(const WorkerCommand& cmd) {
        const std::string name = cmd.optional_text("name").value_or(name_);
        log_error_line("[worker] swapping to \"" + name + "\" (" + WORKER_DEVICE + ")\u2026");
        try {
            // The current model serves until the new one is loaded; only then is it released.
            auto fresh = load_model(name);
            model_ = std::move(fresh);
            name_ = name;
            return Json{{"resp", "load"}, {"ok", true}};
        } catch (...) {
            return load_failure(Json{{"resp", "load"}, {"ok", false}});
        }
    }

    ProtocolChannel& channel_;
    std::string name_;
    std::unique_ptr<Model> model_;
};

}  // namespace

int transcription_worker_main(const std::string& model_name) {
    // A worker driven through a pipe ends with that pipe: the terminal's Control+C, which its
    // whole process group receives, is for the process driving it, which then cuts the file
    // short with "cancel" and keeps what is finished.
    if (!::isatty(0)) ::signal(SIGINT, SIG_IGN);
    std::unique_ptr<ProtocolChannel> channel;
    try {
        channel = std::make_unique<ProtocolChannel>();
    } catch (...) {
        log_error_line("[worker] " + describe_current_exception());
        return 1;
    }
    const std::string name = model_name.empty() ? "base" : model_name;
    log_error_line("[worker] loading \"" + name + "\" (" + WORKER_DEVICE + ")\u2026");
    std::unique_ptr<Model> model;
    try {
        model = load_model(name);
    } catch (...) {
        const Json failure = load_failure(Json{{"event", "load_error"}});
        log_error_line("[worker] load failed: " + failure["error"].get<std::string>());
        channel->send(failure);
        return 1;
    }
    if (!channel->send(Json{{"event", "ready"}, {"device", WORKER_DEVICE}, {"model", name}}))
        return 0;
    CommandInbox inbox;
    Worker worker(*channel, name, std::move(model));
    worker.serve(inbox);
    return 0;
}

}  // namespace quillora
