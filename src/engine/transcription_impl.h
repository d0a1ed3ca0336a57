#pragma once
// The inside of the transcription service: the worker process it runs (started on demand, read
// by a reader thread, its readiness and its model download followed), the one command exchange
// in flight, the idle unload and the model swap. The service's public operations
// (engine/transcription.cpp) are thin calls into this. The locking rules are those the service
// header states.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/transcription.h"
#include "engine/worker_process.h"
#include "util/json.h"
#include "util/one_shot_timer.h"

namespace quillora {

struct TranscriptionService::Impl : std::enable_shared_from_this<Impl> {
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;

    // A line the reader took from a worker's output, or the end of that output.
    struct Reply {
        uint64_t generation = 0;
        uint64_t index = 0;  // 1 for a worker's first reply, 2 for its second, ...
        bool died = false;   // the end marker: the worker's output ended
        Json message;
        bool event = false;  // a file's progress or segment, told before the reply numbered index
    };

    WorkerLaunch launch;
    ServiceTimings timings;

    std::mutex request_mutex;  // one command exchange at a time; taken before process_mutex

    mutable std::mutex process_mutex;
    std::condition_variable ready_cv;
    std::string model_name;
    std::optional<std::string> device;
    std::shared_ptr<WorkerProcess> worker;
    uint64_t generation = 0;
    uint64_t failed_generation = 0;  // newest worker that reported a load failure
    bool ready_flag = false;
    std::optional<std::string> loaded_name;
    std::string load_error;           // what the newest worker said when its load failed
    bool load_error_damaged = false;  // ... and whether it found the model's files at fault
    std::map<std::string, std::string> damage;  // model name -> why its files were refused
    bool closed = false;                        // the service object is gone: no new workers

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

    void start_worker_locked();
    void reader_main(const std::shared_ptr<WorkerProcess>& w);
    void on_worker_line(WorkerProcess& w, const std::string& raw);
    void on_worker_end(const std::shared_ptr<WorkerProcess>& w);
    std::string model_name_now();
    void push(Reply r);

    // --- a worker fetching its model ---

    void report_download(const ModelDownloadReport& report);
    void on_download_progress(WorkerProcess& w, const DownloadProgress& p);
    // The end of generation's download, if it made one and its end is not told yet; error is
    // empty when the model is loaded.
    void finish_download(uint64_t of_generation, const std::string& error);

    // --- loading and readiness ---

    bool serving_locked() const;  // process_mutex held
    void ensure_loading();
    // why, when given, receives the reason in words meant for the user on failure. A raised
    // stop ends the wait at once (false, why "stopped").
    bool wait_ready(std::string* why = nullptr, const std::atomic<bool>* stop = nullptr);
    bool downloading() const;
    uint64_t current_generation() const;
    bool ready() const;

    // --- one command exchange ---

    // The worker's reply, or nothing when it died, refused the command or did not answer in
    // time. Replies carry no id: the n-th reply of a worker answers its n-th command, so a
    // late reply to a command that gave up is recognised by its number and thrown away.
    // lost, when given, receives why there is no reply, in words meant for the user.
    // on_event receives the events the worker tells about this command before its reply; a
    // raised stop sends the worker "cancel" once, and the reply is still awaited.
    std::optional<Json> send_command(const Json& command, double timeout_sec,
                                     std::string* lost = nullptr,
                                     const std::function<void(const Json&)>& on_event = {},
                                     const std::atomic<bool>* stop = nullptr);

    // A dictation's transcript from the reply to "transcribe" or "stream_finish"; why: the
    // reason for no reply.
    static TranscribeOutcome outcome_of(const std::optional<Json>& reply, const std::string& why);

    // --- idle unload ---

    void cancel_idle_timer();
    void schedule_idle_unload(double delay_sec);
    void on_idle_timer(uint64_t serial);
    std::shared_ptr<WorkerProcess> take_worker();
    // "quit", the grace period, then a kill; the worker is reaped either way.
    void stop(const std::shared_ptr<WorkerProcess>& w);
    void unload();

    // --- a dictation streamed while it is recorded (transcription_dictation.cpp) ---

    // What of a dictation went to which worker.
    struct DictationStream {
        Json begin;                // the stream_begin command
        std::vector<float> audio;  // every sample appended
        uint64_t generation = 0;   // the worker the stream went to; 0: none yet
        size_t sent = 0;           // samples written to that worker
    };
    struct DictationFeed {
        std::mutex mutex;  // taken alone, never together with another lock of the service
        std::condition_variable cv;
        uint64_t serial = 0;  // of the open dictation; 0: none
        uint64_t last_serial = 0;
        bool closing = false;
        DictationStream stream;
        std::mutex thread_mutex;  // taken first: starting and stopping the feed thread
        std::thread thread;
    };
    DictationFeed feed;

    // The ready worker that takes streamed dictations, or null.
    std::shared_ptr<WorkerProcess> streaming_worker();
    // Writes the audio of s not yet sent (the stream's begin first to a worker that has not
    // had it); false when w is no longer the service's worker or cannot be written to.
    bool push_dictation(const std::shared_ptr<WorkerProcess>& w, DictationStream& s);
    void feed_main();
    // Stops the feed thread and takes the dictation `serial` out of the feed: nothing when it
    // is not the open one.
    std::optional<DictationStream> take_dictation(uint64_t serial);

    // --- model swap ---

    std::string run_swap(const std::string& name, const Progress& report);
};

}  // namespace quillora
