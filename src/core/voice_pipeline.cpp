#include "core/voice_pipeline.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/clipboard_restore.h"
#include "core/paste_pipeline.h"
#include "engine/languages.h"
#include "storage/config.h"
#include "util/log.h"
#include "util/main_queue.h"
#include "util/number_text.h"

namespace quillora {

struct VoicePipeline::Shared {
    std::shared_ptr<RecordingOverlay> overlay;
    std::shared_ptr<Transcriber> transcriber;
    Config* config = nullptr;
    std::unique_ptr<AudioRecorder> recorder;
    std::atomic<bool> busy{false};
    std::optional<TargetApp> captured_app;  // main thread only
    uint64_t dictation = 0;                 // the engine's number for it; main thread only
    ThreadStarter start_thread;             // main thread only

    std::mutex callbacks_mutex;
    StateCallback on_state_change;
    TranscriptionCallback on_transcription;

    Config& cfg() { return config ? *config : get_config(); }
    void notify_state(const std::string& state);
    void release() { busy.store(false); }
    // The clean-up of a recording that never reaches the engine, in this order.
    void finish_without_transcription(const std::shared_ptr<PendingWriter>& writer);
    // A dictation whose transcription thread could not be started: its recording stays for
    // crash recovery and everything else returns to idle, so later stops are not refused.
    void keep_unstarted_dictation(const std::shared_ptr<PendingWriter>& writer,
                                  const std::string& error);
    static void transcription_step(std::shared_ptr<Shared> self, uint64_t dictation,
                                   std::vector<float> audio, std::optional<TargetApp> target,
                                   std::shared_ptr<PendingWriter> writer);
};

namespace {

// The language the user fixed, if any.
std::optional<std::string> configured_language(const Config& cfg) {
    const Json lang = cfg.get({"whisper", "language"});
    if (lang.is_string() && !lang.get<std::string>().empty()) return lang.get<std::string>();
    return std::nullopt;
}

// How long the microphone stays open between dictations: not at all unless the user asked.
double keep_ready_sec(const Config& config) {
    return json_truthy(config.get({"general", "keep_microphone_ready"}, false))
               ? VoicePipeline::MICROPHONE_READY_SEC
               : 0;
}

// Characters, not bytes: a transcript in any script reports what the user sees.
size_t utf8_length(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A field counts only when it is a non-empty text.
std::optional<std::string> text_field(const Json& section, const char* key) {
    if (!section.is_object()) return std::nullopt;
    auto it = section.find(key);
    if (it == section.end() || !it->is_string()) return std::nullopt;
    std::string value = it->get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
}

// The level compared at the samples' own precision: a recording of float samples at exactly
// the threshold (0.005f, which lies just below 0.005 as a double) counts as speech.
// The user's only sign that a dictation was not lost when nothing was pasted.
void tell_dictation_kept(const std::string& failure) {
    log_line("[pipeline] recording kept for the next start: " + failure);
    try {
        platform().post_notification("Quillora", dictation_kept_message(failure));
    } catch (...) {
        log_line("[pipeline] notification failed: " + describe_current_exception());
    }
}

float rms_level(const std::vector<float>& audio) {
    double sum = 0.0;
    for (float s : audio) sum += double(s) * double(s);
    return float(std::sqrt(sum / double(audio.size())));
}

}  // namespace

std::string dictation_kept_message(const std::string& failure) {
    return "Your dictation was not transcribed: " + failure +
           ". The recording is kept and will be transcribed the next time Quillora starts.";
}

void VoicePipeline::Shared::notify_state(const std::string& state) {
    StateCallback callback;
    {
        std::lock_guard lock(callbacks_mutex);
        callback = on_state_change;
    }
    if (!callback) return;
    try {
        callback(state);
    } catch (...) {
        log_line("[pipeline] state-change callback error: " + describe_current_exception());
    }
}

void VoicePipeline::Shared::finish_without_transcription(
    const std::shared_ptr<PendingWriter>& writer) {
    transcriber->cancel_dictation(dictation);
    if (writer) writer->discard();
    overlay->hide();
    notify_state("idle");
    transcriber->schedule_idle_unload();
    release();
}

void VoicePipeline::Shared::keep_unstarted_dictation(const std::shared_ptr<PendingWriter>& writer,
                                                     const std::string& error) {
    log_line("[pipeline] error: the transcription could not be started: " + error);
    transcriber->cancel_dictation(dictation);
    try {
        if (writer) writer->stop_writing();
    } catch (...) {
        log_line("[pipeline] error: " + describe_current_exception());
    }
    overlay->hide();
    notify_state("idle");
    try {
        transcriber->schedule_idle_unload();
    } catch (...) {
        log_line("[pipeline] error: " + describe_current_exception());
    }
    release();
    tell_dictation_kept("the transcription could not be started (" + error + ")");
}

VoicePipeline::VoicePipeline(std::shared_ptr<RecordingOverlay> overlay,
                             std::shared_ptr<Transcriber> transcriber, Config* config,
                             std::shared_ptr<AudioInput> input)
    : s_(std::make_shared<Shared>()) {
    s_->overlay = std::move(overlay);
    s_->transcriber = std::move(transcriber);
    s_->config = config;
    RecordingOverlay* sink = s_->overlay.get();
    Transcriber* engine = s_->transcriber.get();
    s_->recorder = std::make_unique<AudioRecorder>(
        [sink, engine](const float* samples, size_t count) {
            sink->add_audio_samples(samples, count);
            engine->add_dictation_audio(samples, count);
        },
        std::move(input));
    _set_thread_starter({});
}

void VoicePipeline::_set_thread_starter(ThreadStarter starter) {
    if (!starter)
        starter = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    s_->start_thread = std::move(starter);
}

bool VoicePipeline::is_recording() const {
    return s_->recorder->recording();
}

void VoicePipeline::set_on_state_change(StateCallback callback) {
    std::lock_guard lock(s_->callbacks_mutex);
    s_->on_state_change = std::move(callback);
}

void VoicePipeline::set_on_transcription(TranscriptionCallback callback) {
    std::lock_guard lock(s_->callbacks_mutex);
    s_->on_transcription = std::move(callback);
}

Transcriber& VoicePipeline::transcriber() {
    return *s_->transcriber;
}
RecordingOverlay& VoicePipeline::overlay() {
    return *s_->overlay;
}

void VoicePipeline::warm_microphone() {
    s_->recorder->set_keep_ready(keep_ready_sec(s_->cfg()));
    s_->recorder->warm_up();
    // Switched off, the microphone closes now rather than when its time is up.
    std::weak_ptr<Shared> weak = s_;
    s_->cfg().add_listener([weak](Config& config) {
        if (keep_ready_sec(config) > 0) return;
        post_to_main([weak] {
            if (auto self = weak.lock()) self->recorder->set_keep_ready(0);
        });
    });
}

void VoicePipeline::start() {
    if (s_->recorder->recording()) return;
    s_->captured_app = capture_frontmost();
    log_line("[pipeline] start — frontmost: " +
             (s_->captured_app ? s_->captured_app->name : std::string("unknown")));
    try {
        s_->transcriber->ensure_loading();
    } catch (...) {
        // The speech is recorded all the same: the transcription tries to start the engine
        // again, and a recording it cannot transcribe is kept.
        log_line("[pipeline] speech engine not started: " + describe_current_exception());
    }
    s_->overlay->show();
    try {
        // The engine takes the dictation while it is recorded; the stop finishes it.
        Config& cfg = s_->cfg();
        s_->dictation = s_->transcriber->begin_dictation(
            configured_language(cfg), _build_initial_prompt(cfg), configured_languages(cfg));
        s_->recorder->set_keep_ready(keep_ready_sec(cfg));
        s_->recorder->start();
    } catch (...) {
        s_->transcriber->cancel_dictation(s_->dictation);
        // The recorder has undone its own state; without this the overlay would stay up with
        // nothing recording and no report to take it down.
        s_->overlay->hide();
        throw;
    }
    s_->notify_state("recording");
}

void VoicePipeline::stop_and_transcribe() {
    if (!s_->recorder->recording()) {
        if (s_->overlay->visible()) s_->overlay->hide();
        return;
    }
    bool expected = false;
    if (!s_->busy.compare_exchange_strong(expected, true)) {
        log_line("[pipeline] busy — ignoring stop");
        return;
    }
    std::vector<float> audio = s_->recorder->stop();
    std::shared_ptr<PendingWriter> writer = s_->recorder->take_pending();
    const double seconds = audio.empty() ? 0.0 : double(audio.size()) / 16000.0;
    log_line("[pipeline] captured " + fixed_decimals(seconds, 2) + "s");
    if (audio.empty()) {
        s_->finish_without_transcription(writer);
        return;
    }
    const float rms = rms_level(audio);
    if (rms < float(SILENCE_RMS_THRESHOLD)) {
        log_line("[pipeline] silence (rms=" + fixed_decimals(rms, 5) +
                 ") — skipping transcription");
        s_->finish_without_transcription(writer);
        return;
    }
    s_->overlay->mark_processing();
    s_->notify_state("transcribing");
    try {
        s_->start_thread([self = s_, audio = std::move(audio), target = s_->captured_app, writer,
                          dictation = s_->dictation]() mutable {
            Shared::transcription_step(std::move(self), dictation, std::move(audio),
                                       std::move(target), std::move(writer));
        });
    } catch (...) {
        s_->keep_unstarted_dictation(writer, describe_current_exception());
    }
}

void VoicePipeline::Shared::transcription_step(std::shared_ptr<Shared> self, uint64_t dictation,
                                               std::vector<float> audio,
                                               std::optional<TargetApp> target,
                                               std::shared_ptr<PendingWriter> writer) {
    std::string text;
    std::optional<std::string> failure;  // set when the engine, not the speaker, gave no text
    bool transcribed = false;
    try {
        Config& cfg = self->cfg();
        TranscribeOutcome outcome = self->transcriber->finish_dictation(
            dictation, audio, configured_language(cfg), _build_initial_prompt(cfg),
            configured_languages(cfg));
        transcribed = true;
        text = std::move(outcome.text);
        failure = std::move(outcome.failure);
        if (failure)
            log_line("[pipeline] transcription failed: " + *failure);
        else
            log_line("[pipeline] transcribed: " + std::to_string(utf8_length(text)) + " chars");
        if (!text.empty()) {
            // Given back only where the platform can see the target read the transcript.
            const bool give_back = json_truthy(cfg.get({"general", "restore_clipboard"}, false)) &&
                                   platform().supports(Capability::clipboard_restore);
            paste_text(text, target, true, REACTIVATE_SETTLE_SEC,
                       give_back ? &clipboard_restore() : nullptr);
        }
    } catch (...) {
        const std::string error = describe_current_exception();
        log_line("[pipeline] error: " + error);
        // Without a transcript the speech is only in the pending files: they stay.
        if (!transcribed) failure = "the speech engine failed (" + error + ")";
    }

    post_to_main([self] {
        // A newer dictation may have started meanwhile: its overlay and state stay untouched.
        if (self->recorder->recording()) return;
        self->overlay->hide();
        self->notify_state("idle");
    });
    self->release();

    TranscriptionCallback on_transcription;
    {
        std::lock_guard lock(self->callbacks_mutex);
        on_transcription = self->on_transcription;
    }
    if (on_transcription && !text.empty()) {
        try {
            on_transcription(audio, text);
        } catch (...) {
            log_line("[pipeline] on_transcription error: " + describe_current_exception());
        }
    }
    // Only now, with the dictation in history, may the crash-safety files go. A dictation the
    // engine failed on keeps them: crash recovery transcribes it at the next start.
    try {
        if (writer && failure)
            writer->stop_writing();
        else if (writer)
            writer->discard();
    } catch (...) {
        log_line("[pipeline] error: " + describe_current_exception());
    }
    if (failure) tell_dictation_kept(*failure);
    if (!self->recorder->recording()) self->transcriber->schedule_idle_unload();
}

std::optional<std::string> VoicePipeline::_build_initial_prompt(const Config& cfg) {
    const Json section = cfg.get({"personalization"});
    std::vector<std::string> parts;
    std::string name;
    if (auto first = text_field(section, "first_name")) name = *first;
    if (auto last = text_field(section, "last_name")) name += (name.empty() ? "" : " ") + *last;
    name = trim(name);
    if (!name.empty()) parts.push_back("Speaker: " + name + ".");
    if (auto occupation = text_field(section, "occupation"))
        parts.push_back("Occupation: " + *occupation + ".");
    if (auto languages = text_field(section, "languages"))
        parts.push_back("Languages: " + *languages + ".");
    if (auto context = text_field(section, "context")) parts.push_back(trim(*context));
    std::string prompt;
    for (const auto& part : parts) prompt += (prompt.empty() ? "" : " ") + part;
    prompt = trim(prompt);
    if (prompt.empty()) return std::nullopt;
    return prompt;
}

}  // namespace quillora
