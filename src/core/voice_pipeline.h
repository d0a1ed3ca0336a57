#pragma once
// The dictation loop: start remembers the window in front, warms the engine, shows the overlay
// and records; stop_and_transcribe drops empty and silent recordings at once and hands the rest
// to one background thread per dictation, which transcribes, pastes, reports idle, gives the
// dictation to history and only then deletes its crash-safety files. A dictation the engine
// failed on keeps its files for crash recovery, and the user is told why with a notification.
//
// Threads: start, stop_and_transcribe and every state report run on the main thread; the
// transcription step runs on its own detached thread. The busy guard (an atomic flag, released
// by whichever thread finishes the dictation) admits one dictation in processing at a time.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_recorder.h"
#include "engine/transcription.h"
#include "overlay/overlay_interface.h"
#include "platform/platform.h"

namespace quillora {

class Config;

// What the pipeline needs of the speech engine (TranscriptionService provides it; tests fake it).
class Transcriber {
  public:
    virtual ~Transcriber() = default;
    // Starts the worker unless one runs or is starting, and cancels a pending idle unload;
    // returns at once.
    virtual void ensure_loading() = 0;
    // Blocks until the model is ready; the stripped transcript, or why there is none. Without a
    // language, detection picks among languages (every one when it is empty).
    virtual TranscribeOutcome transcribe(const std::vector<float>& audio,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& initial_prompt,
                                         const std::vector<std::string>& languages) = 0;
    // Rearms the idle unload.
    virtual void schedule_idle_unload() = 0;
    // A dictation handed over while it is recorded (blocks from the audio thread: appending
    // only), finished at the stop with the whole recording, or cancelled, by the number its
    // begin gave. Without streaming the finish is transcribe().
    virtual uint64_t begin_dictation(const std::optional<std::string>&,
                                     const std::optional<std::string>&,
                                     const std::vector<std::string>&) {
        return 0;
    }
    virtual void add_dictation_audio(const float*, size_t) {}
    virtual TranscribeOutcome finish_dictation(uint64_t, const std::vector<float>& audio,
                                               const std::optional<std::string>& language,
                                               const std::optional<std::string>& initial_prompt,
                                               const std::vector<std::string>& languages) {
        return transcribe(audio, language, initial_prompt, languages);
    }
    virtual void cancel_dictation(uint64_t) {}
};

// Binds any service with those three operations (TranscriptionService) to the pipeline.
template <class Service>
class TranscriberFor : public Transcriber {
  public:
    explicit TranscriberFor(std::shared_ptr<Service> service) : service_(std::move(service)) {}
    void ensure_loading() override { service_->ensure_loading(); }
    TranscribeOutcome transcribe(const std::vector<float>& audio,
                                 const std::optional<std::string>& language,
                                 const std::optional<std::string>& initial_prompt,
                                 const std::vector<std::string>& languages) override {
        return service_->transcribe_outcome(audio, language, initial_prompt, languages);
    }
    void schedule_idle_unload() override { service_->schedule_idle_unload(); }
    uint64_t begin_dictation(const std::optional<std::string>& language,
                             const std::optional<std::string>& initial_prompt,
                             const std::vector<std::string>& languages) override {
        return service_->begin_dictation(language, initial_prompt, languages);
    }
    void add_dictation_audio(const float* samples, size_t count) override {
        service_->add_dictation_audio(samples, count);
    }
    TranscribeOutcome finish_dictation(uint64_t dictation, const std::vector<float>& audio,
                                       const std::optional<std::string>& language,
                                       const std::optional<std::string>& initial_prompt,
                                       const std::vector<std::string>& languages) override {
        return service_->finish_dictation(dictation, audio, language, initial_prompt, languages);
    }
    void cancel_dictation(uint64_t dictation) override { service_->cancel_dictation(dictation); }
    Service& service() { return *service_; }

  private:
    std::shared_ptr<Service> service_;
};

// The notification text of a dictation whose transcription failed (failure from the engine, in
// words meant for the user); its recording is kept for the next start.
std::string dictation_kept_message(const std::string& failure);

// Something of a dictation that could not be written: what ("the history entry") and why, in the
// system's words ("No space left on device").
struct Unsaved {
    std::string what;
    std::string why;
};
// The one notification telling what of a dictation could not be saved. pasted: its transcript
// reached the clipboard; otherwise failure says why it was not transcribed, and the recording
// is held in memory only.
std::string unsaved_message(const std::vector<Unsaved>& unsaved, bool pasted,
                            const std::string& failure = {});

class VoicePipeline {
  public:
    using StateCallback = std::function<void(const std::string& state)>;
    // text: the transcript with the user's corrections, as pasted; heard: as the engine gave it.
    using TranscriptionCallback = std::function<void(
        const std::vector<float>& audio, const std::string& text, const std::string& heard)>;
    // A history callback that tells what it could not write; a failure it raises counts as
    // "the history entry".
    using HistorySaver = std::function<std::vector<Unsaved>(
        const std::vector<float>& audio, const std::string& text, const std::string& heard)>;

    // config: the store read at each dictation (get_config() when null). input: the audio layer
    // (PortAudio when null); tests pass a fake.
    VoicePipeline(std::shared_ptr<RecordingOverlay> overlay,
                  std::shared_ptr<Transcriber> transcriber, Config* config = nullptr,
                  std::shared_ptr<AudioInput> input = {});
    VoicePipeline(const VoicePipeline&) = delete;
    VoicePipeline& operator=(const VoicePipeline&) = delete;

    void start();
    void stop_and_transcribe();
    bool is_recording() const;

    // "Keep the microphone ready": how long the input stream stays open after start-up and
    // after each dictation, so that the next start captures at once.
    static constexpr double MICROPHONE_READY_SEC = 60;
    // Start-up: opens the ready stream when the setting is on. Main thread.
    void warm_microphone();

    // Set by the menu-bar controller; called on the main thread with "idle", "recording" or
    // "transcribing".
    void set_on_state_change(StateCallback callback);
    // Set by start-up to add a finished dictation to history; called on the transcription
    // thread with non-empty texts only.
    void set_on_transcription(TranscriptionCallback callback);
    void set_history_saver(HistorySaver saver);

    // A recording that was neither transcribed nor written (a full disk) is held in memory and
    // written to the pending folder as soon as the disk takes it: after each dictation and
    // every RETRY_SAVE_SEC meanwhile. How many are held now.
    size_t held_recordings() const;
    static constexpr double RETRY_SAVE_SEC = 30;

    Transcriber& transcriber();
    RecordingOverlay& overlay();

    // Starts the detached transcription thread running task; throws (std::system_error) when no
    // thread can be made. Tests put one in that fails; an empty one restores std::thread.
    using ThreadStarter = std::function<void(std::function<void()> task)>;
    void _set_thread_starter(ThreadStarter starter);

    // The Whisper initial prompt from the personalization fields, or nothing.
    static std::optional<std::string> _build_initial_prompt(const Config& cfg);

    struct Shared;

  private:
    // Shared with transcription threads and posted blocks, which may outlive the pipeline.
    std::shared_ptr<Shared> s_;
};

}  // namespace quillora
