#include "engine/transcription.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/whisper_catalog.h"
#include "engine/worker_errors.h"
#include "util/json.h"
#include "util/log.h"
#include "util/one_shot_timer.h"
#include "util/subprocess.h"
#include "whisper/kernels.h"

namespace quillora {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int SAMPLE_RATE = 16000;

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string str_field(const Json& m, const char* key) {
    auto it = m.find(key);
    return (it != m.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool ok_field(const Json& m) {
    auto it = m.find("ok");
    return it != m.end() && it->is_boolean() && it->get<bool>();
}

Json optional_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Writes the whole of data with SIGPIPE held back on this thread, so a worker that has gone
// away turns into a failed write instead of ending the resident process.
bool write_all_quietly(int fd, const std::string& data) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool ok = fd >= 0;
    int err = 0;
    size_t off = 0;
    while (ok && off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = errno;
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (err == EPIPE && !sigismember(&old_set, SIGPIPE)) {
        // Consume the signal our write raised before unblocking it.
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return ok;
}

// One worker process. Its Subprocess is touched from the requester, reader, timer and swap
// threads, so every call on it goes through the mutex.
class Worker {
  public:
    Worker(Subprocess proc, uint64_t generation)
        : generation(generation),
          out_fd_(proc.stdout_fd()),
          err_fd_(proc.stderr_fd()),
          proc_(std::move(proc)) {}

    const uint64_t generation;
    uint64_t commands_sent = 0;     // commands that expect a reply; guarded by the process lock
    uint64_t replies_received = 0;  // touched only by the reader thread

    int out_fd() const { return out_fd_; }
    int err_fd() const { return err_fd_; }

    bool write_line(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return write_all_quietly(proc_.stdin_fd(), line);
    }
    void close_input() {
        std::lock_guard<std::mutex> lock(mutex_);
        proc_.close_stdin();
    }
    bool exited() {
        std::lock_guard<std::mutex> lock(mutex_);
        return proc_.try_wait().has_value();
    }
    // Polls for the exit (and reaps it) for up to seconds.
    bool wait_exit(double seconds) {
        auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
        for (;;) {
            if (exited()) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Kills the process unless it has ended, then reaps it.
    void kill_and_reap() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            proc_.send_signal(SIGKILL);
        }
        // SIGKILL cannot be caught, so the exit follows at once; polling keeps the lock short.
        wait_exit(3600.0);
    }

  private:
    const int out_fd_, err_fd_;
    std::mutex mutex_;
    Subprocess proc_;
};

struct Reply {
    uint64_t generation = 0;
    uint64_t index = 0;  // 1 for a worker's first reply, 2 for its second, ...
    bool died = false;   // the end marker: the worker's output ended
    Json message;
};

std::string write_raw_audio(const std::vector<float>& audio) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv_audio_XXXXXX.f32").string();
    // mkstemps creates the file exclusively and readable only by us.
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0)
        throw std::runtime_error("cannot create audio file: " + std::string(std::strerror(errno)));
    const char* p = reinterpret_cast<const char*>(audio.data());
    size_t left = audio.size() * sizeof(float);
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string msg = "cannot write audio file: " + std::string(std::strerror(errno));
            ::close(fd);
            ::unlink(tmpl.c_str());
            throw std::runtime_error(msg);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        std::string msg = "cannot write audio file: " + std::string(std::strerror(errno));
        ::unlink(tmpl.c_str());
        throw std::runtime_error(msg);
    }
    return tmpl;
}

}  // namespace

std::string plain_load_failure(const std::string& model_name, const std::string& error) {
    const std::string model = "the speech model \"" + friendly_label(model_name) + "\"";
    const auto has = [&](const char* fragment) {
        return error.find(fragment) != std::string::npos;
    };
    if (has("unknown model name"))
        return "the model \"" + model_name + "\" chosen in the settings is not one Quillora knows";
    // A download happens only for a model that is not in the models folder yet.
    if (has("cannot reach"))
        return model +
               " is not downloaded yet, and downloading it failed because the download "
               "server cannot be reached (no network connection?)";
    if (has("downloads are switched off"))
        return model + " is not downloaded yet, and downloads are switched off";
    if (has("cannot fetch") || has("cannot list") || has("download of"))
        return model + " is not downloaded yet, and downloading it failed (" + error + ")";
    return model + " could not be loaded (" + error + ")";
}

struct TranscriptionService::Impl : std::enable_shared_from_this<Impl> {
    WorkerLaunch launch;
    ServiceTimings timings;

    std::mutex request_mutex;  // one command exchange at a time; taken before process_mutex

    mutable std::mutex process_mutex;
    std::condition_variable ready_cv;
    std::string model_name;
    std::optional<std::string> device;
    std::shared_ptr<Worker> worker;
    uint64_t generation = 0;
    uint64_t failed_generation = 0;  // newest worker that reported a load failure
    bool ready_flag = false;
    std::optional<std::string> loaded_name;
    std::string load_error;  // what the newest worker said when its load failed
    bool closed = false;     // the service object is gone: no new workers

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Reply> queue;

    // A worker fetching its model: the newest worker that reported download progress, when it
    // last did (the readiness wait counts from then), and whether its end is still to be told.
    uint64_t download_generation = 0;
    Clock::time_point download_activity;
    bool download_open = false;
    // Its end was told: a progress line that the relay reads only after the worker's readiness
    // (the two come on different pipes) must not open it again.
    uint64_t download_told_generation = 0;

    std::mutex observer_mutex;
    ModelDownloadObserver download_observer;

    std::mutex handles_mutex;
    std::shared_ptr<OneShotTimer> idle_timer;
    uint64_t timer_serial = 0;  // bumped by every arm and cancel
    bool swap_running = false;

    // --- worker start and the reader thread ---

    void start_worker_locked() {
        if (closed) throw std::logic_error("transcription service used after destruction");
        ++generation;
        ready_flag = false;
        loaded_name.reset();
        load_error.clear();
        log_line("[transcribe] starting worker for \"" + model_name + "\"…");
        std::string exe = launch.executable.empty() ? current_executable_path() : launch.executable;
        SpawnOptions options;
        options.pipe_stdin = true;
        options.pipe_stdout = true;
        options.pipe_stderr = true;  // relayed to ours, with its download progress taken out
        options.extra_env = launch.extra_env;
        for (const auto& entry : whisper::compute_environment()) {
            const auto name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(options.extra_env.begin(), options.extra_env.end(),
                             [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
                options.extra_env.push_back(entry);
        }
        options.working_dir = std::filesystem::path(exe).parent_path().string();
        auto proc = Subprocess::spawn({exe, "--transcription-worker", model_name}, options);
        auto w = std::make_shared<Worker>(std::move(proc), generation);
        worker = w;
        std::thread([self = shared_from_this(), w] { self->reader_main(w); }).detach();
        std::thread([self = shared_from_this(), w] {
            set_current_thread_name("worker-stderr");
            relay_worker_errors(
                w->err_fd(), [&](const DownloadProgress& p) { self->on_download_progress(*w, p); });
        }).detach();
    }

    // --- a worker fetching its model ---

    void report_download(const ModelDownloadReport& report) {
        std::lock_guard<std::mutex> lock(observer_mutex);
        if (!download_observer) return;
        try {
            download_observer(report);
        } catch (...) {
            log_line("[transcribe] download report failed: " + describe_current_exception());
        }
    }

    void on_download_progress(Worker& w, const DownloadProgress& p) {
        ModelDownloadReport report;
        {
            std::lock_guard<std::mutex> lock(process_mutex);
            if (worker.get() != &w) return;  // a worker already stopped
            if (download_told_generation == w.generation) return;
            download_generation = w.generation;
            download_activity = Clock::now();
            download_open = true;
            report.model = model_name;
        }
        report.progress = p;
        report_download(report);
    }

    // The end of generation's download, if it made one and its end is not told yet; error is
    // empty when the model is loaded.
    void finish_download(uint64_t of_generation, const std::string& error) {
        ModelDownloadReport report;
        {
            std::lock_guard<std::mutex> lock(process_mutex);
            // Told even when no line has come yet: one that comes now is late.
            download_told_generation = std::max(download_told_generation, of_generation);
            if (!download_open || download_generation != of_generation) return;
            download_open = false;
            report.model = model_name;
        }
        report.stage =
            error.empty() ? ModelDownloadReport::Stage::done : ModelDownloadReport::Stage::failed;
        report.error = error;
        report_download(report);
    }

    void reader_main(const std::shared_ptr<Worker>& w) {
        set_current_thread_name("transcribe-reader");
        try {
            std::string buffer;
            char chunk[4096];
            for (;;) {
                ssize_t n = ::read(w->out_fd(), chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                buffer.append(chunk, static_cast<size_t>(n));
                size_t pos;
                while ((pos = buffer.find('\n')) != std::string::npos) {
                    on_worker_line(*w, buffer.substr(0, pos));
                    buffer.erase(0, pos + 1);
                }
            }
            if (!buffer.empty()) on_worker_line(*w, buffer);
        } catch (...) {
            log_line("[transcribe] reader error: " + describe_current_exception());
        }
        on_worker_end(w);
        // The output ends when the worker exits; one that closed it and lingers is ended here,
        // so every worker is reaped.
        if (!w->wait_exit(timings.quit_grace_sec)) w->kill_and_reap();
    }

    void on_worker_line(Worker& w, const std::string& raw) {
        std::string line = trim(raw);
        if (line.empty()) return;
        Json msg = Json::parse(line, nullptr, false);
        if (msg.is_discarded() || !msg.is_object()) return;
        if (msg.contains("event")) {
            std::string event = str_field(msg, "event");
            if (event == "ready") {
                std::string name = str_field(msg, "model"), dev = str_field(msg, "device");
                {
                    std::lock_guard<std::mutex> lock(process_mutex);
                    if (worker.get() != &w) return;  // a worker already stopped
                    device = dev;
                    loaded_name = name;
                    ready_flag = true;
                }
                ready_cv.notify_all();
                log_line("[transcribe] worker ready — \"" + name + "\" on " + dev);
                finish_download(w.generation, "");
            } else if (event == "load_error") {
                log_line("[transcribe] worker load failed: " + str_field(msg, "error"));
                {
                    std::lock_guard<std::mutex> lock(process_mutex);
                    failed_generation = std::max(failed_generation, w.generation);
                    if (worker.get() == &w) {
                        ready_flag = true;
                        loaded_name.reset();
                        load_error = str_field(msg, "error");
                    }
                }
                ready_cv.notify_all();
                finish_download(w.generation,
                                plain_load_failure(model_name_now(), str_field(msg, "error")));
            }
            return;
        }
        if (msg.contains("resp")) push(Reply{w.generation, ++w.replies_received, false, msg});
    }

    void on_worker_end(const std::shared_ptr<Worker>& w) {
        {
            std::lock_guard<std::mutex> lock(process_mutex);
            if (worker == w) {
                // A worker that ends before it announced anything has failed to load: its
                // waiters learn that now rather than after the whole readiness wait.
                if (!ready_flag) failed_generation = std::max(failed_generation, w->generation);
                worker.reset();
                ready_flag = false;
                loaded_name.reset();
            }
        }
        ready_cv.notify_all();
        finish_download(w->generation, "the speech engine stopped while loading the model");
        push(Reply{w->generation, 0, true, Json()});
    }

    std::string model_name_now() {
        std::lock_guard<std::mutex> lock(process_mutex);
        return model_name;
    }

    void push(Reply r) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            queue.push_back(std::move(r));
        }
        queue_cv.notify_all();
    }

    // --- loading and readiness ---

    void ensure_loading() {
        cancel_idle_timer();
        std::lock_guard<std::mutex> lock(process_mutex);
        if (worker && !worker->exited()) return;
        start_worker_locked();
    }

    // why, when given, receives the reason in words meant for the user on failure.
    bool wait_ready(std::string* why = nullptr) {
        std::unique_lock<std::mutex> lock(process_mutex);
        // A load failure of the worker we wait for wakes us even when its exit has already
        // cleared the flag again.
        uint64_t awaited = generation;
        const auto timeout =
            std::chrono::duration_cast<Clock::duration>(Seconds(timings.load_timeout_sec));
        const auto started = Clock::now();
        // A worker still fetching its model (minutes on a slow line) is waited for as long as
        // its download makes progress.
        auto deadline = [&] {
            return download_generation == awaited ? std::max(started, download_activity) + timeout
                                                  : started + timeout;
        };
        bool woke = true;
        while (!(ready_flag || failed_generation >= awaited)) {
            if (Clock::now() >= deadline()) {
                woke = false;
                break;
            }
            ready_cv.wait_until(lock, deadline());
        }
        if (!woke) {
            if (why)
                *why = "the speech model \"" + friendly_label(model_name) +
                       "\" did not finish loading in time";
            lock.unlock();
            log_line("[transcribe] worker never became ready");
            return false;
        }
        if (ready_flag && loaded_name.has_value()) return true;
        if (why)
            *why = load_error.empty() ? "the speech engine stopped while loading the model"
                                      : plain_load_failure(model_name, load_error);
        return false;
    }

    bool downloading() const {
        std::lock_guard<std::mutex> lock(process_mutex);
        return download_open && worker && download_generation == generation;
    }

    uint64_t current_generation() const {
        std::lock_guard<std::mutex> lock(process_mutex);
        return generation;
    }

    bool ready() const {
        std::lock_guard<std::mutex> lock(process_mutex);
        return ready_flag && loaded_name.has_value();
    }

    // --- one command exchange ---

    // The worker's reply, or nothing when it died, refused the command or did not answer in
    // time. Replies carry no id: the n-th reply of a worker answers its n-th command, so a
    // late reply to a command that gave up is recognised by its number and thrown away.
    // lost, when given, receives why there is no reply, in words meant for the user.
    std::optional<Json> send_command(const Json& command, double timeout_sec,
                                     std::string* lost = nullptr) {
        std::string ignored;
        std::string& why = lost ? *lost : ignored;
        why = "the speech engine stopped unexpectedly";
        std::lock_guard<std::mutex> request(request_mutex);
        std::shared_ptr<Worker> w;
        uint64_t index = 0;
        {
            std::lock_guard<std::mutex> lock(process_mutex);
            w = worker;
            if (!w || w->exited()) return std::nullopt;
            {
                std::lock_guard<std::mutex> q(queue_mutex);
                queue.clear();
            }
            if (!w->write_line(dump_ascii_line(command) + "\n")) return std::nullopt;
            index = ++w->commands_sent;
        }
        auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_sec));
        for (;;) {
            auto now = Clock::now();
            if (now >= deadline) {
                log_line("[transcribe] worker response timeout (" + str_field(command, "cmd") +
                         ")");
                why = "the speech engine did not answer in time";
                return std::nullopt;
            }
            auto wait = std::min<Clock::duration>(
                deadline - now,
                std::chrono::duration_cast<Clock::duration>(Seconds(timings.poll_sec)));
            std::unique_lock<std::mutex> q(queue_mutex);
            if (!queue_cv.wait_for(q, wait, [&] { return !queue.empty(); })) {
                q.unlock();
                if (w->exited()) return std::nullopt;
                continue;
            }
            Reply r = std::move(queue.front());
            queue.pop_front();
            q.unlock();
            if (r.generation != w->generation) continue;  // from an earlier worker
            if (r.died) return std::nullopt;
            if (r.index < index) continue;  // late reply to a command that gave up
            return std::move(r.message);
        }
    }

    // --- idle unload ---

    void cancel_idle_timer() {
        std::lock_guard<std::mutex> lock(handles_mutex);
        ++timer_serial;
        if (idle_timer) idle_timer->cancel();
        idle_timer.reset();
    }

    void schedule_idle_unload(double delay_sec) {
        std::lock_guard<std::mutex> lock(handles_mutex);
        if (idle_timer) idle_timer->cancel();
        uint64_t serial = ++timer_serial;
        std::weak_ptr<Impl> weak = weak_from_this();
        idle_timer = OneShotTimer::start(
            delay_sec,
            [weak, serial] {
                if (auto self = weak.lock()) self->on_idle_timer(serial);
            },
            "idle-unload");
    }

    void on_idle_timer(uint64_t serial) {
        {
            std::lock_guard<std::mutex> lock(handles_mutex);
            // Re-armed or cancelled in the instant this timer fired: the newer word wins.
            if (timer_serial != serial) return;
            idle_timer.reset();
        }
        std::unique_lock<std::mutex> request(request_mutex, std::try_to_lock);
        if (!request.owns_lock() || downloading()) {
            // A command is in flight, or the worker is still fetching its model: stopping it now
            // would throw that work away.
            schedule_idle_unload(timings.idle_unload_sec);
            return;
        }
        unload();
    }

    std::shared_ptr<Worker> take_worker() {
        std::lock_guard<std::mutex> lock(process_mutex);
        auto w = std::move(worker);
        worker.reset();
        ready_flag = false;
        loaded_name.reset();
        return w;
    }

    // "quit", the grace period, then a kill; the worker is reaped either way.
    void stop(const std::shared_ptr<Worker>& w) {
        w->write_line(dump_ascii_line(Json{{"cmd", "quit"}}) + "\n");
        w->close_input();
        if (!w->wait_exit(timings.quit_grace_sec)) w->kill_and_reap();
    }

    void unload() {
        auto w = take_worker();
        if (!w || w->exited()) return;
        stop(w);
        log_line("[transcribe] worker stopped — standby (respawns on next hotkey)");
    }

    // --- model swap ---

    std::string run_swap(const std::string& name, const Progress& report) {
        report("loading");
        bool running;
        {
            std::lock_guard<std::mutex> lock(process_mutex);
            model_name = name;  // kept whatever the outcome: the next worker loads it
            running = worker && !worker->exited();
        }
        if (!running) {
            ensure_loading();
            if (!wait_ready()) return "error: model failed to load";
        } else {
            auto reply =
                send_command(Json{{"cmd", "load"}, {"name", name}}, timings.load_timeout_sec);
            const uint64_t loaded_by = current_generation();
            if (!reply) {
                finish_download(loaded_by, "the speech engine stopped while loading the model");
                return "error: worker died";
            }
            if (!ok_field(*reply)) {
                finish_download(loaded_by, plain_load_failure(name, str_field(*reply, "error")));
                return "error: " + str_field(*reply, "error");
            }
            finish_download(loaded_by, "");
            std::lock_guard<std::mutex> lock(process_mutex);
            if (worker) loaded_name = name;
        }
        log_line("[transcribe] swapped → \"" + name + "\"");
        schedule_idle_unload(timings.idle_unload_sec);
        return "ready";
    }
};

TranscriptionService::TranscriptionService(std::string model_name, WorkerLaunch launch,
                                           ServiceTimings timings)
    : impl_(std::make_shared<Impl>()) {
    impl_->model_name = std::move(model_name);
    impl_->launch = std::move(launch);
    impl_->timings = timings;
}

TranscriptionService::~TranscriptionService() {
    try {
        impl_->cancel_idle_timer();
        std::shared_ptr<Worker> w;
        {
            std::lock_guard<std::mutex> lock(impl_->process_mutex);
            impl_->closed = true;
        }
        w = impl_->take_worker();
        if (w && !w->exited()) impl_->stop(w);
    } catch (...) {
        log_line("[transcribe] shutdown error: " + describe_current_exception());
    }
}

std::string TranscriptionService::model_name() const {
    std::lock_guard<std::mutex> lock(impl_->process_mutex);
    return impl_->model_name;
}

void TranscriptionService::set_model_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(impl_->process_mutex);
    impl_->model_name = name;
}

std::optional<std::string> TranscriptionService::device() const {
    std::lock_guard<std::mutex> lock(impl_->process_mutex);
    return impl_->device;
}

void TranscriptionService::ensure_loading() {
    impl_->ensure_loading();
}

std::string TranscriptionService::transcribe(const std::vector<float>& audio,
                                             const std::optional<std::string>& language,
                                             const std::optional<std::string>& initial_prompt) {
    return transcribe_outcome(audio, language, initial_prompt).text;
}

TranscribeOutcome TranscriptionService::transcribe_outcome(
    const std::vector<float>& audio, const std::optional<std::string>& language,
    const std::optional<std::string>& initial_prompt) {
    if (audio.empty()) return {};
    std::string why;
    try {
        impl_->ensure_loading();
    } catch (...) {
        const std::string error = describe_current_exception();
        log_line("[transcribe] failed: " + error);
        return {"", "the speech engine could not be started (" + error + ")"};
    }
    if (!impl_->wait_ready(&why)) return {"", why};
    std::string path;
    try {
        path = write_raw_audio(audio);
    } catch (...) {
        const std::string error = describe_current_exception();
        log_line("[transcribe] failed: " + error);
        return {"", "the recording could not be handed to the speech engine (" + error + ")"};
    }
    double seconds = double(audio.size()) / SAMPLE_RATE;
    Json command{{"cmd", "transcribe"},
                 {"audio_path", path},
                 {"language", optional_text(language)},
                 {"initial_prompt", optional_text(initial_prompt)}};
    auto reply = impl_->send_command(
        command, std::max(impl_->timings.transcribe_min_wait_sec, 4.0 * seconds), &why);
    if (!reply || !ok_field(*reply)) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (!reply) return {"", why};
        const std::string error = str_field(*reply, "error");
        log_line("[transcribe] failed: " + error);
        return {"", error.empty() ? "the speech engine failed"
                                  : "the speech engine failed (" + error + ")"};
    }
    return {trim(str_field(*reply, "text")), std::nullopt};
}

std::pair<std::string, double> TranscriptionService::transcribe_path(
    const std::string& path, const std::optional<std::string>& language) {
    impl_->ensure_loading();
    if (!impl_->wait_ready()) throw TranscriptionError("Model failed to load");
    Json command{{"cmd", "transcribe_path"}, {"path", path}, {"language", optional_text(language)}};
    auto reply = impl_->send_command(command, impl_->timings.transcribe_path_wait_sec);
    if (!reply) throw TranscriptionError("Transcription worker died");
    if (!ok_field(*reply)) {
        std::string error = str_field(*reply, "error");
        log_line("[transcribe] failed: " + error);
        throw TranscriptionError(error.empty() ? "Transcription failed" : error);
    }
    double duration = 0.0;
    auto it = reply->find("duration");
    if (it != reply->end() && it->is_number()) duration = it->get<double>();
    return {trim(str_field(*reply, "text")), duration};
}

void TranscriptionService::swap_model_async(const std::string& name, Progress progress) {
    // A failing progress callback must not end the swap thread or leave the flag set.
    auto report = [progress](const std::string& text) {
        if (!progress) return;
        try {
            progress(text);
        } catch (...) {
            log_line("[transcribe] swap progress callback failed: " + describe_current_exception());
        }
    };
    if (name == model_name() && ready()) {
        report("ready");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(impl_->handles_mutex);
        if (impl_->swap_running) {
            report("error: swap already in progress");
            return;
        }
        impl_->swap_running = true;
    }
    try {
        std::thread([self = impl_, name, report] {
            set_current_thread_name("model-swap");
            std::string outcome;
            try {
                outcome = self->run_swap(name, report);
            } catch (...) {
                outcome = "error: " + describe_current_exception();
            }
            {
                // Cleared before the last report, so a caller reacting to it may swap again.
                std::lock_guard<std::mutex> lock(self->handles_mutex);
                self->swap_running = false;
            }
            report(outcome);
        }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(impl_->handles_mutex);
        impl_->swap_running = false;
        throw;
    }
}

void TranscriptionService::schedule_idle_unload(std::optional<double> delay_sec) {
    impl_->schedule_idle_unload(delay_sec.value_or(impl_->timings.idle_unload_sec));
}

void TranscriptionService::unload() {
    impl_->unload();
}

bool TranscriptionService::ready() const {
    return impl_->ready();
}

bool TranscriptionService::wait_until_ready() {
    impl_->ensure_loading();
    return impl_->wait_ready();
}

void TranscriptionService::set_download_observer(ModelDownloadObserver observer) {
    std::lock_guard<std::mutex> lock(impl_->observer_mutex);
    impl_->download_observer = std::move(observer);
}

std::optional<std::string> TranscriptionService::current_loaded_name() const {
    std::lock_guard<std::mutex> lock(impl_->process_mutex);
    return impl_->loaded_name;
}

}  // namespace quillora
