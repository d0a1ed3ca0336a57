/*
 * Runs the speech worker process for the transcription service and carries out every exchange with
 * it. The worker is started on demand with this program's executable and compute environment. A
 * detached reader thread turns each JSON line on the worker's stdout into readiness state or a
 * queued Reply, and a second thread passes stderr download progress to the observer. Callers use
 * ensure_loading then wait_ready, and send_command for one exchange at a time; replies carry no id
 * and are matched to commands by counting. Each start bumps generation, so state, replies and
 * download reports from an earlier worker are recognised and ignored, while an idle timer unloads
 * the worker and run_swap either starts a worker on the new model or sends "load" to the running
 * one.
 */
#include "engine/transcription_impl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "engine/whisper_catalog.h"
#include "engine/worker_errors.h"
#include "engine/worker_protocol.h"
#include "util/log.h"
#include "util/subprocess.h"
#include "util/text.h"
#include "whisper/kernels.h"

namespace quillora {

namespace {
// How often a waiter that can be stopped looks at its stop flag.
constexpr std::chrono::milliseconds STOP_POLL{100};
}  // namespace

using worker_protocol::damaged_field;
using worker_protocol::ok_field;
using worker_protocol::str_field;

// --- worker start and the reader thread ---

void TranscriptionService::Impl::start_worker_locked() {
    // closed is set once the service is gone, so no worker is started for an object that is being
    // destroyed.
    if (closed) throw std::logic_error("transcription service used after destruction");
    // Every Reply and every piece of download state is tagged with this number, so anything that
    // still arrives from an earlier worker fails the generation checks and is dropped.
    ++generation;
    // The readiness state is cleared so that wait_ready waits for this worker's own "ready" or
    // "load_error" and not for a previous worker's.
    ready_flag = false;
    loaded_name.reset();
    load_error.clear();
    load_error_damaged = false;
    log_line("[transcribe] starting worker for \"" + model_name + "\"…");
    // An empty launch.executable means this same program is run again, in worker mode.
    std::string exe = launch.executable.empty() ? current_executable_path() : launch.executable;
    SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;  // relayed to ours, with its download progress taken out
    options.extra_env = launch.extra_env;
    for (const auto& entry : whisper::compute_environment()) {
        // The variable's name including '=', for example "THREADS=" from "THREADS=4"; a compute
        // variable is added only when launch.extra_env does not already set one of that name, so
        // the launch settings win.
        const auto name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(options.extra_env.begin(), options.extra_env.end(),
                         [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
            options.extra_env.push_back(entry);
    }
    options.working_dir = std::filesystem::path(exe).parent_path().string();
    auto proc = Subprocess::spawn({exe, "--transcription-worker", model_name}, options);
    auto w = std::make_shared<WorkerProcess>(std::move(proc), generation);
    worker = w;
    // Both threads hold shared_from_this, so the Impl outlives them, and they hold w, so the
    // worker's pipes stay open until the threads finish.
    std::thread([self = shared_from_this(), w] { self->reader_main(w); }).detach();
    std::thread([self = shared_from_this(), w] {
        set_current_thread_name("worker-stderr");
        relay_worker_errors(w->err_fd(),
                            [&](const DownloadProgress& p) { self->on_download_progress(*w, p); });
    }).detach();
}

// --- a worker fetching its model ---

void TranscriptionService::Impl::report_download(const ModelDownloadReport& report) {
    // Holding observer_mutex serialises the reports from the reader and relay threads and covers
    // the observer while it is called.
    std::lock_guard<std::mutex> lock(observer_mutex);
    if (!download_observer) return;
    try {
        download_observer(report);
    } catch (...) {
        log_line("[transcribe] download report failed: " + describe_current_exception());
    }
}

void TranscriptionService::Impl::on_download_progress(WorkerProcess& w, const DownloadProgress& p) {
    ModelDownloadReport report;
    {
        std::lock_guard<std::mutex> lock(process_mutex);
        // stderr and stdout are separate pipes, so a progress line can be read after
        // finish_download already told this generation's end; told_generation stops such a line
        // from opening the download again.
        if (worker.get() != &w) return;  // a worker already stopped
        if (download_told_generation == w.generation) return;
        download_generation = w.generation;
        // wait_ready counts its timeout from this moment, so a download that keeps making progress
        // keeps extending the wait.
        download_activity = Clock::now();
        download_open = true;
        // The name is copied under the lock, and the observer is then called outside
        // process_mutex.
        report.model = model_name;
    }
    report.progress = p;
    report_download(report);
}

void TranscriptionService::Impl::finish_download(uint64_t of_generation, const std::string& error) {
    ModelDownloadReport report;
    {
        std::lock_guard<std::mutex> lock(process_mutex);
        // Told even when no line has come yet: one that comes now is late.
        download_told_generation = std::max(download_told_generation, of_generation);
        // Only a download opened for this very generation gets an end report, so each download is
        // reported as ended at most once.
        if (!download_open || download_generation != of_generation) return;
        download_open = false;
        report.model = model_name;
    }
    report.stage =
        error.empty() ? ModelDownloadReport::Stage::done : ModelDownloadReport::Stage::failed;
    report.error = error;
    report_download(report);
}

void TranscriptionService::Impl::reader_main(const std::shared_ptr<WorkerProcess>& w) {
    set_current_thread_name("transcribe-reader");
    try {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            // The read blocks until output arrives; 0 means end of file, which comes when the
            // worker exits or closes its stdout.
            ssize_t n = ::read(w->out_fd(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t pos;
            // A partial line stays in buffer until its newline arrives in a later chunk.
            while ((pos = buffer.find('\n')) != std::string::npos) {
                on_worker_line(*w, buffer.substr(0, pos));
                buffer.erase(0, pos + 1);
            }
        }
        // A last line without a newline is still handled.
        if (!buffer.empty()) on_worker_line(*w, buffer);
    } catch (...) {
        log_line("[transcribe] reader error: " + describe_current_exception());
    }
    // This runs even after an exception, so waiters and send_command always learn that this
    // worker's output has ended.
    on_worker_end(w);
    // The output ends when the worker exits; one that closed it and lingers is ended here,
    // so every worker is reaped.
    if (!w->wait_exit(timings.quit_grace_sec)) w->kill_and_reap();
}

void TranscriptionService::Impl::on_worker_line(WorkerProcess& w, const std::string& raw) {
    std::string line = trim(raw);
    if (line.empty()) return;
    Json msg = Json::parse(line, nullptr, false);
    // Blank lines, lines that do not parse and non-object JSON are ignored, so stray text on
    // stdout cannot stop the reader.
    if (msg.is_discarded() || !msg.is_object()) return;
    if (msg.contains("event")) {
        std::string event = str_field(msg, "event");
        if (event == "ready") {
            std::string name = str_field(msg, "model"), dev = str_field(msg, "device");
            {
                std::lock_guard<std::mutex> lock(process_mutex);
                // A "ready" from a worker that was already replaced or stopped must not mark the
                // current one ready.
                if (worker.get() != &w) return;  // a worker already stopped
                device = dev;
                loaded_name = name;
                ready_flag = true;
                // The worker is treated as streaming only when "stream" is exactly true.
                w.streams = msg.contains("stream") && msg["stream"] == true;
                // A successful load clears the damage record for that model.
                damage.erase(name);
            }
            ready_cv.notify_all();
            log_line("[transcribe] worker ready — \"" + name + "\" on " + dev);
            finish_download(w.generation, "");
        } else if (event == "load_error") {
            const std::string error = str_field(msg, "error");
            const bool damaged = damaged_field(msg);
            log_line("[transcribe] worker load failed: " + error);
            std::string name;
            {
                std::lock_guard<std::mutex> lock(process_mutex);
                name = model_name;
                // This is raised even when w is no longer current, so a wait_ready awaiting this
                // generation still wakes up.
                failed_generation = std::max(failed_generation, w.generation);
                if (worker.get() == &w) {
                    // ready_flag with no loaded_name means the worker answered but failed;
                    // wait_ready then reports load_error.
                    ready_flag = true;
                    loaded_name.reset();
                    load_error = error;
                    load_error_damaged = damaged;
                    if (damaged) damage[name] = error;
                }
            }
            ready_cv.notify_all();
            finish_download(w.generation, plain_load_failure(name, error, damaged));
        } else if (event == "progress" || event == "segment") {
            // Told about the command whose reply comes next.
            push(Reply{w.generation, w.replies_received + 1, false, msg, true});
        }
        return;
    }
    // Replies are numbered in arrival order, and replies_received is only changed on this reader
    // thread.
    if (msg.contains("resp")) push(Reply{w.generation, ++w.replies_received, false, msg});
}

void TranscriptionService::Impl::on_worker_end(const std::shared_ptr<WorkerProcess>& w) {
    {
        std::lock_guard<std::mutex> lock(process_mutex);
        // Only the current worker's state is cleared; the end of a replaced worker leaves its
        // successor alone.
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
    // This closes a download that the worker was still making when it died, and does nothing if
    // its end was already told.
    finish_download(w->generation, "the speech engine stopped while loading the model");
    // The died marker wakes a send_command that is waiting for this worker.
    push(Reply{w->generation, 0, true, Json()});
}

std::string TranscriptionService::Impl::model_name_now() {
    std::lock_guard<std::mutex> lock(process_mutex);
    return model_name;
}

void TranscriptionService::Impl::push(Reply r) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queue.push_back(std::move(r));
    }
    // The notify comes after the lock is released, so a woken waiter can take queue_mutex at once.
    queue_cv.notify_all();
}

// --- loading and readiness ---

// A worker that reported a failed load ends by itself: it serves nothing, even before it exits.
bool TranscriptionService::Impl::serving_locked() const {
    // For example, with a worker of generation 3 and failed_generation 3 this returns false, and
    // ensure_loading starts generation 4.
    return worker && !worker->exited() && failed_generation < worker->generation;
}

void TranscriptionService::Impl::ensure_loading() {
    // The idle timer is cancelled first, so it cannot unload the worker that is about to be used.
    cancel_idle_timer();
    std::lock_guard<std::mutex> lock(process_mutex);
    if (serving_locked()) return;
    start_worker_locked();
}

bool TranscriptionService::Impl::wait_ready(std::string* why, const std::atomic<bool>* stop) {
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
        // For example, with a 60 s timeout, a wait that started at t and a last progress report at
        // t+50 s gives a deadline of t+110 s.
        return download_generation == awaited ? std::max(started, download_activity) + timeout
                                              : started + timeout;
    };
    bool woke = true;
    // on_worker_end also raises failed_generation for a worker that dies before it is ready, so
    // such a death ends the wait early.
    while (!(ready_flag || failed_generation >= awaited)) {
        if (stop && stop->load()) {
            if (why) *why = "stopped";
            return false;
        }
        if (Clock::now() >= deadline()) {
            woke = false;
            break;
        }
        // A stop is looked at every tenth of a second.
        ready_cv.wait_until(lock,
                            stop ? std::min(deadline(), Clock::now() + STOP_POLL) : deadline());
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
                                  : plain_load_failure(model_name, load_error, load_error_damaged);
    return false;
}

bool TranscriptionService::Impl::downloading() const {
    std::lock_guard<std::mutex> lock(process_mutex);
    // Only a download by the present worker of the current generation counts.
    return download_open && worker && download_generation == generation;
}

uint64_t TranscriptionService::Impl::current_generation() const {
    std::lock_guard<std::mutex> lock(process_mutex);
    return generation;
}

bool TranscriptionService::Impl::ready() const {
    std::lock_guard<std::mutex> lock(process_mutex);
    return ready_flag && loaded_name.has_value();
}

// --- one command exchange ---

std::optional<Json> TranscriptionService::Impl::send_command(
    const Json& command, double timeout_sec, std::string* lost,
    const std::function<void(const Json&)>& on_event, const std::atomic<bool>* stop) {
    std::string ignored;
    // Every early return leaves a reason in why; the timeout path replaces it with its own.
    std::string& why = lost ? *lost : ignored;
    why = "the speech engine stopped unexpectedly";
    // request_mutex is held for the whole exchange and taken before process_mutex, which keeps the
    // reply counting aligned with the commands sent.
    std::lock_guard<std::mutex> request(request_mutex);
    std::shared_ptr<WorkerProcess> w;
    uint64_t index = 0;
    {
        std::lock_guard<std::mutex> lock(process_mutex);
        w = worker;
        if (!w || w->exited()) return std::nullopt;
        {
            std::lock_guard<std::mutex> q(queue_mutex);
            // The queue is cleared under process_mutex before the write, so leftovers from earlier
            // exchanges are thrown away.
            queue.clear();
        }
        if (!w->write_line(dump_ascii_line(command) + "\n")) return std::nullopt;
        // The n-th command sent waits for the n-th reply.
        index = ++w->commands_sent;
    }
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_sec));
    bool cancel_sent = false;
    for (;;) {
        if (stop && !cancel_sent && stop->load()) {
            // Without a reply: the worker ends the command early and answers it as usual.
            w->write_line(dump_ascii_line(Json{{"cmd", "cancel"}}) + "\n");
            cancel_sent = true;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            log_line("[transcribe] worker response timeout (" + str_field(command, "cmd") + ")");
            why = "the speech engine did not answer in time";
            return std::nullopt;
        }
        auto wait = std::min<Clock::duration>(
            deadline - now, std::chrono::duration_cast<Clock::duration>(Seconds(timings.poll_sec)));
        // The slices are shorter while a stop may still be raised and no cancel has been sent.
        if (stop && !cancel_sent) wait = std::min<Clock::duration>(wait, STOP_POLL);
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
        if (r.event) {
            // Events that belong to an earlier command are dropped.
            if (r.index == index && on_event) on_event(r.message);
            continue;
        }
        if (r.died) return std::nullopt;
        // For example, if command 2 timed out and command 3 was then sent, reply 2 arrives with
        // index 2, which is below 3, so it is skipped.
        if (r.index < index) continue;  // late reply to a command that gave up
        return std::move(r.message);
    }
}

// --- idle unload ---

void TranscriptionService::Impl::cancel_idle_timer() {
    std::lock_guard<std::mutex> lock(handles_mutex);
    // Bumping the serial makes a callback that is already firing see a mismatch and do nothing.
    ++timer_serial;
    if (idle_timer) idle_timer->cancel();
    idle_timer.reset();
}

void TranscriptionService::Impl::schedule_idle_unload(double delay_sec) {
    std::lock_guard<std::mutex> lock(handles_mutex);
    if (idle_timer) idle_timer->cancel();
    uint64_t serial = ++timer_serial;
    // The timer holds only a weak pointer, so it does not keep the Impl alive; if it fires after
    // the Impl is gone, it does nothing.
    std::weak_ptr<Impl> weak = weak_from_this();
    idle_timer = OneShotTimer::start(
        delay_sec,
        [weak, serial] {
            if (auto self = weak.lock()) self->on_idle_timer(serial);
        },
        "idle-unload");
}

void TranscriptionService::Impl::on_idle_timer(uint64_t serial) {
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        // Re-armed or cancelled in the instant this timer fired: the newer word wins.
        if (timer_serial != serial) return;
        idle_timer.reset();
    }
    // try_to_lock means the timer never waits behind a running command.
    std::unique_lock<std::mutex> request(request_mutex, std::try_to_lock);
    if (!request.owns_lock() || downloading()) {
        // A command is in flight, or the worker is still fetching its model: stopping it now
        // would throw that work away.
        schedule_idle_unload(timings.idle_unload_sec);
        return;
    }
    // request_mutex is still held here, so no command can start while the worker is being stopped.
    unload();
}

std::shared_ptr<WorkerProcess> TranscriptionService::Impl::take_worker() {
    std::lock_guard<std::mutex> lock(process_mutex);
    auto w = std::move(worker);
    worker.reset();
    ready_flag = false;
    loaded_name.reset();
    return w;
}

void TranscriptionService::Impl::stop(const std::shared_ptr<WorkerProcess>& w) {
    // Closing stdin after "quit" gives the worker an end of input even if it is not reading
    // commands at that moment.
    w->write_line(dump_ascii_line(Json{{"cmd", "quit"}}) + "\n");
    w->close_input();
    if (!w->wait_exit(timings.quit_grace_sec)) w->kill_and_reap();
}

void TranscriptionService::Impl::unload() {
    auto w = take_worker();
    // A worker that has already exited is reaped by its own reader thread.
    if (!w || w->exited()) return;
    stop(w);
    log_line("[transcribe] worker stopped — standby (respawns on next hotkey)");
}

// --- model swap ---

std::string TranscriptionService::Impl::run_swap(const std::string& name, const Progress& report) {
    report("loading");
    bool running;
    {
        std::lock_guard<std::mutex> lock(process_mutex);
        model_name = name;  // kept whatever the outcome: the next worker loads it
        running = serving_locked();
    }
    if (!running) {
        // When no worker is serving, a new one is started on the new model_name and this call
        // waits for it to be ready.
        ensure_loading();
        if (!wait_ready()) return "error: model failed to load";
    } else {
        // A serving worker loads the new model in place and answers with a "load" reply.
        auto reply = send_command(Json{{"cmd", "load"}, {"name", name}}, timings.load_timeout_sec);
        const uint64_t loaded_by = current_generation();
        if (!reply) {
            finish_download(loaded_by, "the speech engine stopped while loading the model");
            return "error: worker died";
        }
        if (!ok_field(*reply)) {
            const std::string error = str_field(*reply, "error");
            const bool damaged = damaged_field(*reply);
            if (damaged) {
                std::lock_guard<std::mutex> lock(process_mutex);
                damage[name] = error;
            }
            finish_download(loaded_by, plain_load_failure(name, error, damaged));
            return "error: " + error;
        }
        finish_download(loaded_by, "");
        std::lock_guard<std::mutex> lock(process_mutex);
        // loaded_name is set only if a worker still exists, because it may have ended after
        // replying.
        if (worker) loaded_name = name;
        damage.erase(name);
    }
    log_line("[transcribe] swapped → \"" + name + "\"");
    // After a successful swap the idle timer is armed again from this moment.
    schedule_idle_unload(timings.idle_unload_sec);
    return "ready";
}

}  // namespace quillora
