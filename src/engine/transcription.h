#pragma once
// The resident process's side of the transcription worker: starts the worker on demand (this
// executable with --transcription-worker NAME), waits for it to become ready, turns calls into
// protocol commands and replies into results, swaps the model inside a running worker and stops
// the worker after a spell without work so that its model memory goes back to the system.
//
// Thread safety: every operation may be called from any thread. One command is in flight per
// service at a time (the request lock, held for a whole exchange); the process lock guards the
// worker handle, its generation, the ready flag and the loaded name, and is always taken after
// the request lock and never held while waiting for a reply. Each service owns its own worker;
// two services run two workers side by side.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/subtitles.h"
#include "engine/whisper_catalog.h"

namespace quillora {

inline constexpr double IDLE_UNLOAD_SEC = 600.0;
inline constexpr double WORKER_LOAD_TIMEOUT = 300.0;

// Waits and delays of a service. The defaults are the product's; tests shorten them.
struct ServiceTimings {
    double idle_unload_sec = IDLE_UNLOAD_SEC;       // default delay of the idle unload
    double load_timeout_sec = WORKER_LOAD_TIMEOUT;  // readiness; the reply to "load"
    double transcribe_min_wait_sec = 300.0;    // "transcribe" waits max(this, 4 x audio seconds)
    double transcribe_path_wait_sec = 3600.0;  // reply to "transcribe_path"
    double poll_sec = 1.0;        // longest single wait before the worker's liveness is tested
    double quit_grace_sec = 3.0;  // wait for the worker to exit after "quit" before killing it
};

// How a worker is started: the program (empty: this executable) with the arguments
// "--transcription-worker" and the model name, plus environment entries ("NAME=value").
struct WorkerLaunch {
    std::string executable;
    std::vector<std::string> extra_env;
};

// A failure of transcribe_path, its text meant for the user: "Model failed to load",
// "Transcription worker died", the worker's own error text, or "Transcription failed".
class TranscriptionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file cut short at the caller's request; its text is "stopped".
class TranscriptionStopped : public TranscriptionError {
  public:
    TranscriptionStopped() : TranscriptionError("stopped") {}
};

// What the caller of transcribe_path hears while the file is worked on, on the calling thread:
// seconds of media done of the total (0 of the total once the file is decoded, then after each
// segment) and each segment as it is finished. A worker of an older build tells neither. Raising
// stop cuts the file short: the worker is asked to end it after the segment in hand, and a
// readiness wait gives up at once.
struct FileWatch {
    std::function<void(double done_sec, double total_sec)> on_progress;
    std::function<void(const TimedSegment&)> on_segment;
    const std::atomic<bool>* stop = nullptr;
};

// What came of one transcription: the trimmed transcript, or why there is none. An empty text
// without a failure is a working model that heard nothing.
struct TranscribeOutcome {
    std::string text;
    std::optional<std::string> failure;  // in words meant for the user, e.g. "the speech engine
                                         // stopped unexpectedly"
};

// A model the worker has to fetch before it can load it (its first use), as the service sees
// it: a report for every progress line, then one when the fetch and load end.
struct ModelDownloadReport {
    enum class Stage { progress, done, failed };
    Stage stage = Stage::progress;
    std::string model;          // the model name the worker loads
    DownloadProgress progress;  // the newest progress line
    std::string error;          // failed: why, in words meant for the user
};
using ModelDownloadObserver = std::function<void(const ModelDownloadReport&)>;

// A worker's load error as the user should read it: "the speech model "Sparrow" is not
// downloaded yet, and downloading it failed because there is no network connection". damaged:
// the worker found the model's files at fault, and the user is told how to get a fresh copy.
std::string plain_load_failure(const std::string& model_name, const std::string& error,
                               bool damaged = false);

class TranscriptionService {
  public:
    using Progress = std::function<void(const std::string&)>;

    explicit TranscriptionService(std::string model_name = "base", WorkerLaunch launch = {},
                                  ServiceTimings timings = {});
    // Stops the worker (as unload does, without waiting for a command in flight to finish).
    ~TranscriptionService();
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    // The model the next started worker loads and swaps aim at. Writing it does not touch a
    // running worker; follow it with unload() to make the next use load the new model.
    std::string model_name() const;
    void set_model_name(const std::string& name);
    // Device label from the last readiness event ("cpu-int8"); nothing before the first.
    std::optional<std::string> device() const;

    // Makes sure a worker runs or is loading; cancels the idle unload. Returns at once.
    // Throws std::runtime_error when the worker cannot be started.
    void ensure_loading();
    void start_loading_async() { ensure_loading(); }

    // The trimmed transcript of 16 kHz mono samples, or "" when the worker fails, stays silent
    // or answers with an error. An empty buffer gives "" without starting a worker.
    // languages: the ones detection may choose from when language is not given (empty: all).
    std::string transcribe(const std::vector<float>& audio,
                           const std::optional<std::string>& language = std::nullopt,
                           const std::optional<std::string>& initial_prompt = std::nullopt,
                           const std::vector<std::string>& languages = {});
    // The same, telling a failure (no worker, no model, the worker died or timed out, an engine
    // error) from an empty transcript. Never throws.
    TranscribeOutcome transcribe_outcome(
        const std::vector<float>& audio, const std::optional<std::string>& language = std::nullopt,
        const std::optional<std::string>& initial_prompt = std::nullopt,
        const std::vector<std::string>& languages = {});
    // A dictation sent to the worker while it is recorded, so that at the stop only its last
    // window is left to transcribe. begin_dictation at the start (its number is returned; a
    // dictation still open is cancelled); add_dictation_audio with each block (any thread, the
    // audio thread included: it only appends under a short lock, a "dictation-feed" thread
    // writes to the worker); finish_dictation at the stop with the whole recording gives what
    // transcribe_outcome of it gives, and is that call when the worker could not take the
    // stream (not ready during the whole recording, restarted since, a build without streams,
    // or another dictation begun since). cancel_dictation drops it. Never throw.
    uint64_t begin_dictation(const std::optional<std::string>& language,
                             const std::optional<std::string>& initial_prompt,
                             const std::vector<std::string>& languages);
    void add_dictation_audio(const float* samples, std::size_t count);
    TranscribeOutcome finish_dictation(uint64_t dictation, const std::vector<float>& audio,
                                       const std::optional<std::string>& language,
                                       const std::optional<std::string>& initial_prompt,
                                       const std::vector<std::string>& languages);
    void cancel_dictation(uint64_t dictation);

    // (trimmed transcript, media seconds) of an audio or video file. Throws TranscriptionError,
    // TranscriptionStopped when watch.stop cut it short. timing, when given, receives the language
    // and the timed segments (none from a worker that does not send them).
    std::pair<std::string, double> transcribe_path(
        const std::string& path, const std::optional<std::string>& language = std::nullopt,
        const std::vector<std::string>& languages = {}, const FileWatch& watch = {},
        FileTiming* timing = nullptr);

    // Loads another model, in the running worker when there is one. progress receives
    // "loading", then "ready" or a text beginning "error: ", on the swap thread (or on the
    // calling thread for an immediate answer).
    void swap_model_async(const std::string& name, Progress progress = {});

    // (Re-)arms the idle unload; no delay means the service's default (600 s).
    void schedule_idle_unload(std::optional<double> delay_sec = std::nullopt);
    // Stops the worker: "quit", up to the quit grace to exit, then killed. May block that long.
    void unload();

    // Receives the reports of every model download a worker of this service makes, on the
    // service's own threads. While a download makes progress the readiness wait goes on: it
    // gives up only when nothing has been heard for the load timeout.
    void set_download_observer(ModelDownloadObserver observer);

    // A model is loaded and the worker is serving.
    bool ready() const;
    // Starts a worker when none runs and blocks until its model is loaded (true) or failed to
    // load or never became ready (false).
    bool wait_until_ready();
    // The model really in memory now; nothing in standby and while loading.
    std::optional<std::string> current_loaded_name() const;
    // Why the model's files were refused as damaged by this service's newest load of it;
    // nothing when they were not, or when a later load of it succeeded.
    std::optional<std::string> model_damage(const std::string& name) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;  // shared with the service's own threads, which may outlive us
};

}  // namespace quillora
