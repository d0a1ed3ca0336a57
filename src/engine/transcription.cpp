/*
 * Every public method forwards to the shared Impl, which owns the worker handle, the locks and the
 * timings. transcribe_outcome and transcribe_path both follow the same path: make sure a worker is
 * loading, wait for readiness, build a JSON command, send it with a wait limit, then turn the
 * reply (or its absence) into a result. A model swap runs on a detached thread, and swap_running
 * under handles_mutex admits only one swap at a time. The destructor closes any dictation first,
 * then the idle timer, then the worker.
 */
#include "engine/transcription.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/audio_handoff.h"
#include "engine/transcription_impl.h"
#include "engine/worker_protocol.h"
#include "util/log.h"
#include "util/one_shot_timer.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace quillora {

using worker_protocol::add_languages;
using worker_protocol::cancelled_field;
using worker_protocol::file_timing;
using worker_protocol::number_field;
using worker_protocol::ok_field;
using worker_protocol::optional_text;
using worker_protocol::str_field;

TranscriptionService::TranscriptionService(std::string model_name, WorkerLaunch launch,
                                           ServiceTimings timings)
    : impl_(std::make_shared<Impl>()) {
    impl_->model_name = std::move(model_name);
    impl_->launch = std::move(launch);
    impl_->timings = timings;
}

TranscriptionService::~TranscriptionService() {
    try {
        // Serial 0 matches whichever dictation is open, so any open dictation is ended and its
        // feed thread joined before the worker is stopped.
        impl_->take_dictation(0);  // its feed thread ends
        impl_->cancel_idle_timer();
        std::shared_ptr<WorkerProcess> w;
        {
            std::lock_guard<std::mutex> lock(impl_->process_mutex);
            // closed is set under the process lock before the worker handle is taken out.
            impl_->closed = true;
        }
        w = impl_->take_worker();
        // A worker that has already exited needs no quit or kill.
        if (w && !w->exited()) impl_->stop(w);
    } catch (...) {
        // A destructor must not throw, so every shutdown error is only logged.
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
                                             const std::optional<std::string>& initial_prompt,
                                             const std::vector<std::string>& languages) {
    return transcribe_outcome(audio, language, initial_prompt, languages).text;
}

TranscribeOutcome TranscriptionService::transcribe_outcome(
    const std::vector<float>& audio, const std::optional<std::string>& language,
    const std::optional<std::string>& initial_prompt, const std::vector<std::string>& languages) {
    // An empty buffer gives empty text with no failure, so it reads as silence and no worker is
    // started.
    if (audio.empty()) return {};
    std::string why;
    try {
        impl_->ensure_loading();
    } catch (...) {
        const std::string error = describe_current_exception();
        log_line("[transcribe] failed: " + error);
        return {"", "the speech engine could not be started (" + error + ")"};
    }
    // wait_ready fills why with the user-facing reason when the worker never becomes ready.
    if (!impl_->wait_ready(&why)) return {"", why};
    std::unique_ptr<AudioHandoff> handoff;
    try {
        // The handoff carries the samples to the worker by path; it lives until this function
        // returns, so it outlasts the whole exchange.
        handoff = std::make_unique<AudioHandoff>(audio);
    } catch (...) {
        const std::string error = describe_current_exception();
        log_line("[transcribe] failed: " + error);
        return {"", "the recording could not be handed to the speech engine (" + error + ")"};
    }
    // This sets the reply wait. At 16 kHz, 160 s of audio gives max(300, 640) = 640 s, while 30 s
    // of audio gives max(300, 120) = 300 s with the default timings.
    double seconds = double(audio.size()) / worker_protocol::WORKER_SAMPLE_RATE;
    Json command{{"cmd", "transcribe"},
                 {"audio_path", handoff->path()},
                 {"language", optional_text(language)},
                 {"initial_prompt", optional_text(initial_prompt)}};
    add_languages(command, languages);
    auto reply = impl_->send_command(
        command, std::max(impl_->timings.transcribe_min_wait_sec, 4.0 * seconds), &why);
    return Impl::outcome_of(reply, why);
}

std::pair<std::string, double> TranscriptionService::transcribe_path(
    const std::string& path, const std::optional<std::string>& language,
    const std::vector<std::string>& languages, const FileWatch& watch, FileTiming* timing) {
    impl_->ensure_loading();
    // watch.stop is passed to the wait so that a stop gives up at once; it is then told apart from
    // a load failure.
    if (!impl_->wait_ready(nullptr, watch.stop)) {
        if (watch.stop && watch.stop->load()) throw TranscriptionStopped();
        throw TranscriptionError("Model failed to load");
    }
    Json command{{"cmd", "transcribe_path"}, {"path", path}, {"language", optional_text(language)}};
    add_languages(command, languages);
    // Events arrive on this thread during send_command. Any event other than "progress" is read as
    // a finished segment, and a throwing callback is logged so that the exchange goes on.
    auto on_event = [&watch](const Json& event) {
        try {
            if (str_field(event, "event") == "progress") {
                if (watch.on_progress)
                    watch.on_progress(number_field(event, "done"), number_field(event, "total"));
            } else if (watch.on_segment) {
                watch.on_segment({number_field(event, "start"), number_field(event, "end"),
                                  str_field(event, "text")});
            }
        } catch (...) {
            log_line("[file] progress callback failed: " + describe_current_exception());
        }
    };
    auto reply = impl_->send_command(command, impl_->timings.transcribe_path_wait_sec, nullptr,
                                     on_event, watch.stop);
    // A missing reply, because send_command gave nothing, is reported as a dead worker.
    if (!reply) throw TranscriptionError("Transcription worker died");
    if (cancelled_field(*reply)) throw TranscriptionStopped();
    if (!ok_field(*reply)) {
        std::string error = str_field(*reply, "error");
        log_line("[transcribe] failed: " + error);
        throw TranscriptionError(error.empty() ? "Transcription failed" : error);
    }
    double duration = 0.0;
    auto it = reply->find("duration");
    // duration stays 0 when the reply has none or it is not a number.
    if (it != reply->end() && it->is_number()) duration = it->get<double>();
    // timing is written only after a successful reply, so a failed file leaves the caller's value
    // untouched.
    if (timing) *timing = file_timing(*reply);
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
    // Only the model really loaded is answered at once: after a failed swap the service already
    // names the new model while the old one still serves.
    if (current_loaded_name() == name) {
        report("ready");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(impl_->handles_mutex);
        // A second swap is refused while one runs, and the refusal is reported on the calling
        // thread.
        if (impl_->swap_running) {
            report("error: swap already in progress");
            return;
        }
        impl_->swap_running = true;
    }
    try {
        // The thread holds its own copy of impl_, so it may finish after the service is destroyed.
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
        // If the thread could not be created, the flag is cleared so that later swaps are not
        // refused forever, and the error goes to the caller.
        std::lock_guard<std::mutex> lock(impl_->handles_mutex);
        impl_->swap_running = false;
        throw;
    }
}

void TranscriptionService::schedule_idle_unload(std::optional<double> delay_sec) {
    // With no delay given, the service's own idle_unload_sec is used; its default is
    // IDLE_UNLOAD_SEC.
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
    // Nothing is passed to wait_ready, so no reason is gathered and no stop flag can cut the wait
    // short.
    return impl_->wait_ready();
}

void TranscriptionService::set_download_observer(ModelDownloadObserver observer) {
    std::lock_guard<std::mutex> lock(impl_->observer_mutex);
    impl_->download_observer = std::move(observer);
}

std::optional<std::string> TranscriptionService::current_loaded_name() const {
    std::lock_guard<std::mutex> lock(impl_->process_mutex);
    // loaded_name can differ from model_name, which is only the model the next load or swap aims
    // at.
    return impl_->loaded_name;
}

std::optional<std::string> TranscriptionService::model_damage(const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->process_mutex);
    const auto found = impl_->damage.find(name);
    // A model with no entry in damage, either never refused or since loaded fine, gives nothing.
    if (found == impl_->damage.end()) return std::nullopt;
    return found->second;
}

}  // namespace quillora
