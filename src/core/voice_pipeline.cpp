#include "core/voice_pipeline.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/clipboard_restore.h"
#include "core/paste_pipeline.h"
#include "engine/languages.h"
#include "storage/config.h"
#include "storage/corrections.h"
#include "util/log.h"
#include "util/main_queue.h"
#include "util/number_text.h"
#include "util/one_shot_timer.h"

namespace quillora {

struct VoicePipeline::Shared {
    std::shared_ptr<RecordingOverlay> overlay;
    std::shared_ptr<Transcriber> transcriber;
    Config* config = nullptr;
    std::unique_ptr<AudioRecorder> recorder;
    std::atomic<bool> busy{false};
    std::optional<TargetApp> captured_app;  // main thread only
    // The recording's input device being watched, and which recording it is (main thread).
    std::shared_ptr<void> input_watch;
    uint64_t recording_number = 0;
    uint64_t dictation = 0;      // the engine's number for it; main thread only
    ThreadStarter start_thread;  // main thread only

    std::mutex callbacks_mutex;
    StateCallback on_state_change;
    HistorySaver on_transcription;

    // Recordings the disk would not take, with the writer whose files they go to.
    struct Held {
        std::vector<float> audio;
        std::shared_ptr<PendingWriter> writer;
    };
    std::mutex save_mutex;  // taken before held_mutex
    std::mutex held_mutex;
    std::vector<Held> held;
    std::shared_ptr<OneShotTimer> retry_timer;  // under held_mutex
    void hold(std::vector<float> audio, std::shared_ptr<PendingWriter> writer);
    // Writes what is held; rearms the retry while something is left.
    static void save_held(const std::shared_ptr<Shared>& self);

    Config& cfg() { return config ? *config : get_config(); }
    void notify_state(const std::string& state);
    void release() { busy.store(false); }
    // The clean-up of a recording that never reaches the engine, in this order.
    void finish_without_transcription(const std::shared_ptr<PendingWriter>& writer);
    // A dictation whose transcription thread could not be started: its recording stays for
    // crash recovery and everything else returns to idle, so later stops are not refused.
    void keep_unstarted_dictation(const std::shared_ptr<PendingWriter>& writer,
                                  const std::string& error);
    // stop_and_transcribe; lost_device names the microphone that went away, ending it.
    static void stop(const std::shared_ptr<Shared>& self,
                     const std::optional<std::string>& lost_device);
    static void watch_input(const std::shared_ptr<Shared>& self);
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
void notify(const std::string& text) {
    try {
        platform().post_notification("Quillora", text);
    } catch (...) {
        log_line("[pipeline] notification failed: " + describe_current_exception());
    }
}

void tell_dictation_kept(const std::string& failure) {
    log_line("[pipeline] recording kept for the next start: " + failure);
    notify(dictation_kept_message(failure));
}

bool disk_full(const std::string& why) {
    return why.find("No space left on device") != std::string::npos ||
           why.find("Disk quota exceeded") != std::string::npos;
}

float rms_level(const std::vector<float>& audio) {
    double sum = 0.0;
    for (float s : audio) sum += double(s) * double(s);
    return float(std::sqrt(sum / double(audio.size())));
}

}  // namespace

std::string unsaved_message(const std::vector<Unsaved>& unsaved, bool pasted,
                            const std::string& failure) {
    bool full = false;
    std::string list;
    for (size_t i = 0; i < unsaved.size(); ++i) {
        full = full || disk_full(unsaved[i].why);
        list += (i == 0 ? "" : i + 1 == unsaved.size() ? " and " : ", ") + unsaved[i].what;
        if (!disk_full(unsaved[i].why)) list += " (" + unsaved[i].why + ")";
    }
    if (!full && !list.empty()) list[0] = char(std::toupper(static_cast<unsigned char>(list[0])));
    const std::string text = (full ? "The disk is full: " : "") + list + " could not be saved.";
    if (pasted) return text + " Your dictation was pasted and is on the clipboard.";
    return "Your dictation was not transcribed: " + failure + ". " + text +
           " The recording is kept in memory only, and quitting Quillora now would lose it; it "
           "is saved as soon as the disk has room.";
}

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
    if (!callback) return set_history_saver({});
    set_history_saver([callback = std::move(callback)](const std::vector<float>& audio,
                                                       const std::string& text,
                                                       const std::string& heard) {
        callback(audio, text, heard);
        return std::vector<Unsaved>{};
    });
}

void VoicePipeline::set_history_saver(HistorySaver saver) {
    std::lock_guard lock(s_->callbacks_mutex);
    s_->on_transcription = std::move(saver);
}

size_t VoicePipeline::held_recordings() const {
    std::lock_guard lock(s_->held_mutex);
    return s_->held.size();
}

void VoicePipeline::Shared::hold(std::vector<float> audio, std::shared_ptr<PendingWriter> writer) {
    std::lock_guard lock(held_mutex);
    held.push_back({std::move(audio), std::move(writer)});
}

void VoicePipeline::Shared::save_held(const std::shared_ptr<Shared>& self) {
    // One save at a time; a recording stays counted as held until it is on disk.
    std::lock_guard saving(self->save_mutex);
    std::vector<Held> waiting;
    {
        std::lock_guard lock(self->held_mutex);
        waiting = self->held;
    }
    for (const auto& h : waiting) {
        if (!h.writer->save_whole(h.audio)) continue;
        log_line("[pipeline] held recording saved to " + h.writer->pcm_path().string());
        notify(
            "Your dictation that could not be saved is saved now. It will be transcribed the "
            "next time Quillora starts.");
        std::lock_guard lock(self->held_mutex);
        std::erase_if(self->held, [&](const Held& x) { return x.writer == h.writer; });
    }
    std::lock_guard lock(self->held_mutex);
    if (self->held.empty() || (self->retry_timer && self->retry_timer->pending())) return;
    std::weak_ptr<Shared> weak = self;
    self->retry_timer = OneShotTimer::start(
        RETRY_SAVE_SEC,
        [weak] {
            if (auto s = weak.lock()) save_held(s);
        },
        "save-held");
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
    Shared::watch_input(s_);
    s_->notify_state("recording");
}

void VoicePipeline::Shared::watch_input(const std::shared_ptr<Shared>& self) {
    const uint64_t number = ++self->recording_number;
    std::weak_ptr<Shared> weak = self;
    try {
        self->input_watch =
            platform().watch_input_device([weak, number](const std::string& device) {
                post_to_main([weak, number, device] {
                    auto s = weak.lock();
                    if (!s || s->recording_number != number || !s->recorder->recording()) return;
                    stop(s, device);
                });
            });
    } catch (...) {
        log_line("[pipeline] the microphone cannot be watched: " + describe_current_exception());
    }
}

void VoicePipeline::stop_and_transcribe() {
    Shared::stop(s_, std::nullopt);
}

void VoicePipeline::Shared::stop(const std::shared_ptr<Shared>& self,
                                 const std::optional<std::string>& lost_device) {
    if (!self->recorder->recording()) {
        if (self->overlay->visible()) self->overlay->hide();
        return;
    }
    bool expected = false;
    const bool took = self->busy.compare_exchange_strong(expected, true);
    if (!took && !lost_device) {
        log_line("[pipeline] busy — ignoring stop");
        return;
    }
    self->input_watch.reset();
    if (lost_device) {
        log_line("[pipeline] the microphone \"" + *lost_device +
                 "\" went away — ending the dictation");
        // A stream kept ready would be the lost device's.
        self->recorder->set_keep_ready(0);
    }
    std::vector<float> audio = self->recorder->stop();
    std::shared_ptr<PendingWriter> writer = self->recorder->take_pending();
    const double seconds = audio.empty() ? 0.0 : double(audio.size()) / 16000.0;
    log_line("[pipeline] captured " + fixed_decimals(seconds, 2) + "s");
    const float rms = audio.empty() ? 0.0f : rms_level(audio);
    const bool speech = !audio.empty() && rms >= float(SILENCE_RMS_THRESHOLD);
    if (lost_device)
        notify("The microphone \"" + *lost_device + "\" went away during your dictation, so it " +
               (!took    ? "ended there. The recording is kept and will be transcribed the next "
                           "time Quillora starts."
                : speech ? "ended there. What was recorded up to then is transcribed and pasted."
                         : "ended there. Nothing had been said yet."));
    if (!took) {
        // The dictation before it is still being processed: this one waits for the next start.
        self->transcriber->cancel_dictation(self->dictation);
        if (writer) writer->stop_writing();
        self->overlay->hide();
        self->notify_state("idle");
        return;
    }
    if (audio.empty()) {
        self->finish_without_transcription(writer);
        return;
    }
    if (!speech) {
        log_line("[pipeline] silence (rms=" + fixed_decimals(rms, 5) +
                 ") — skipping transcription");
        self->finish_without_transcription(writer);
        return;
    }
    self->overlay->mark_processing();
    self->notify_state("transcribing");
    try {
        self->start_thread([self, audio = std::move(audio), target = self->captured_app, writer,
                            dictation = self->dictation]() mutable {
            Shared::transcription_step(std::move(self), dictation, std::move(audio),
                                       std::move(target), std::move(writer));
        });
    } catch (...) {
        self->keep_unstarted_dictation(writer, describe_current_exception());
    }
}

void VoicePipeline::Shared::transcription_step(std::shared_ptr<Shared> self, uint64_t dictation,
                                               std::vector<float> audio,
                                               std::optional<TargetApp> target,
                                               std::shared_ptr<PendingWriter> writer) {
    std::string text, heard;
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
        heard = text;
        text = apply_corrections(text, dictation_corrections(cfg));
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

    // Every block is queued by now: the writer finishes, so its file says whether it is whole.
    std::vector<Unsaved> unsaved;
    try {
        if (writer) writer->stop_writing();
    } catch (...) {
        log_line("[pipeline] error: " + describe_current_exception());
    }
    if (writer && !writer->complete())
        unsaved.push_back({"the crash-safe copy of the recording", writer->failure()});

    HistorySaver on_transcription;
    {
        std::lock_guard lock(self->callbacks_mutex);
        on_transcription = self->on_transcription;
    }
    if (on_transcription && !text.empty()) {
        try {
            for (auto& u : on_transcription(audio, text, heard)) unsaved.push_back(std::move(u));
        } catch (...) {
            const std::string error = describe_current_exception();
            log_line("[pipeline] on_transcription error: " + error);
            unsaved.push_back({"the history entry", error});
        }
    }
    // Only now, with the dictation in history, may the crash-safety files go. A dictation the
    // engine failed on keeps them: crash recovery transcribes it at the next start. One the disk
    // would not take whole either stays in memory until it can be written.
    const bool held = failure && writer && !writer->complete();
    try {
        if (held)
            self->hold(audio, writer);
        else if (writer && !failure)
            writer->discard();
    } catch (...) {
        log_line("[pipeline] error: " + describe_current_exception());
    }
    if (held) {
        log_line("[pipeline] recording held in memory: " + writer->failure());
        notify(unsaved_message(unsaved, false, *failure));
    } else if (failure) {
        tell_dictation_kept(*failure);
    } else if (!unsaved.empty() && !text.empty()) {
        notify(unsaved_message(unsaved, true));
    }
    save_held(self);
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
