/*
 * Stands in for the overlay, the transcriber and the audio input, so pipeline tests can run
 * without a screen, a speech engine or a microphone. FakeOverlay and FakeTranscriber report their
 * lifecycle calls as strings through a record callback the test supplies, so one shared list shows
 * the order of calls across both. FakeTranscriber also keeps its own log of dictation handovers
 * and of each transcribe request. A test can hold transcribe calls until it releases them, to
 * check what the pipeline does while a transcription is in flight. FakeAudioInput keeps every
 * stream callback it hands out, and the test pushes blocks into any of them with deliver, at any
 * time.
 */
#pragma once
// Test doubles for the pipeline's neighbours: the overlay, the speech engine and the audio layer.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_recorder.h"
#include "core/voice_pipeline.h"
#include "overlay/overlay_interface.h"

namespace quillora::test {

// Records what the pipeline did to the overlay, in order, into a shared event list.
class FakeOverlay : public RecordingOverlay {
  public:
    // The callback is shared with the other fakes in a test, so show and hide land in the same
    // ordered list as the transcriber's service events.
    explicit FakeOverlay(std::function<void(const std::string&)> record) : record_(record) {}
    void show() override {
        visible_ = true;
        record_("overlay.show");
    }
    void mark_processing() override { record_("overlay.mark_processing"); }
    void hide() override {
        visible_ = false;
        record_("overlay.hide");
    }
    bool visible() const override { return visible_; }
    // Counts under the mutex because samples arrive on the audio callback's thread while the test
    // reads the total from its own thread; the sample data itself is ignored.
    void add_audio_samples(const float*, size_t count) override {
        std::lock_guard lock(mutex_);
        samples_seen_ += count;
    }
    size_t samples_seen() const {
        std::lock_guard lock(mutex_);
        return samples_seen_;
    }

  private:
    std::function<void(const std::string&)> record_;
    bool visible_ = false;
    mutable std::mutex mutex_;
    size_t samples_seen_ = 0;
};

// Answers transcribe with a set text; can hold a call until released.
class FakeTranscriber : public Transcriber {
  public:
    explicit FakeTranscriber(std::function<void(const std::string&)> record) : record_(record) {}
    // One request as the engine saw it: only the number of samples is kept, not the audio,
    // together with the language and prompt hints.
    struct Call {
        size_t samples;
        std::optional<std::string> language, prompt;
        std::vector<std::string> languages;
    };
    // Returned by every transcribe and finish_dictation until the test changes it, with failure
    // beside it.
    std::string answer = "hello world";
    std::optional<std::string> failure;  // the engine's failure, when it has one
    // Checked only after the call is recorded and any hold is released, so a throwing call still
    // shows in calls().
    bool throws = false;

    bool loading_throws = false;  // the worker cannot be started

    // Records before throwing, so the event appears in the shared list even when starting fails.
    void ensure_loading() override {
        record_("service.ensure_loading");
        if (loading_throws) throw std::runtime_error("cannot start worker: Resource busy");
    }
    TranscribeOutcome transcribe(const std::vector<float>& audio,
                                 const std::optional<std::string>& language,
                                 const std::optional<std::string>& prompt,
                                 const std::vector<std::string>& languages) override {
        // The call is recorded before waiting, so a test can see through calls() that the pipeline
        // reached the engine while the call is still held; wait releases the mutex while blocked,
        // so hold, release and calls keep working.
        std::unique_lock lock(mutex_);
        calls_.push_back({audio.size(), language, prompt, languages});
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        if (throws) throw std::runtime_error("engine exploded");
        return {answer, failure};
    }
    void schedule_idle_unload() override { record_("service.schedule_idle_unload"); }

    // The dictation handed over while recorded: "begin N", "finish N (S samples streamed)",
    // "cancel N".
    uint64_t begin_dictation(const std::optional<std::string>&, const std::optional<std::string>&,
                             const std::vector<std::string>&) override {
        // Ids start at 1 and rise with each dictation; the streamed count restarts here, so the
        // finish entry counts only audio added since this begin.
        std::lock_guard lock(mutex_);
        streamed_ = 0;
        dictation_log_.push_back("begin " + std::to_string(++dictations_));
        return dictations_;
    }
    void add_dictation_audio(const float*, size_t count) override {
        std::lock_guard lock(mutex_);
        streamed_ += count;
    }
    // The log line is written in its own scope so the mutex is free again before transcribe locks
    // it; a std::mutex cannot be locked twice by the same thread.
    TranscribeOutcome finish_dictation(uint64_t dictation, const std::vector<float>& audio,
                                       const std::optional<std::string>& language,
                                       const std::optional<std::string>& prompt,
                                       const std::vector<std::string>& languages) override {
        {
            std::lock_guard lock(mutex_);
            dictation_log_.push_back("finish " + std::to_string(dictation) + " (" +
                                     std::to_string(streamed_) + " samples streamed)");
        }
        // A finished dictation therefore behaves like transcribe: it is recorded in calls(), obeys
        // hold and throws, and returns answer and failure.
        return transcribe(audio, language, prompt, languages);
    }
    void cancel_dictation(uint64_t dictation) override {
        std::lock_guard lock(mutex_);
        dictation_log_.push_back("cancel " + std::to_string(dictation));
    }
    std::vector<std::string> dictation_log() const {
        std::lock_guard lock(mutex_);
        return dictation_log_;
    }

    // Every later transcribe blocks after recording its call, until release.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // notify_all wakes every held call at once, not just one.
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }
    // Returns a copy, so the test can inspect it while held calls keep appending.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::vector<std::string> dictation_log_;
    uint64_t dictations_ = 0;
    size_t streamed_ = 0;
    std::function<void(const std::string&)> record_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<Call> calls_;
};

// An audio layer whose streams deliver blocks only when the test says so. Old streams stay
// reachable, so a test can deliver a late block of a stream already handed to teardown.
class FakeAudioInput : public AudioInput {
  public:
    bool fail_open = false;
    bool fail_start = false;

    // fail_start is copied in when the stream is opened, so changing FakeAudioInput::fail_start
    // only affects streams opened afterwards; aborted is atomic so it can be read on a thread
    // other than the one closing the stream.
    struct Stream : AudioStream {
        StreamCallback callback;
        bool fail_start = false;
        std::atomic<bool> aborted{false};
        void start() override {
            if (fail_start) throw std::runtime_error("device busy");
        }
        // Only marks the stream; its callback stays in callbacks_, so deliver can still reach it
        // after teardown.
        void abort_and_close() override { aborted = true; }
    };

    // Throws before anything is stored when fail_open is set, so a failed open leaves opened()
    // unchanged; the EXPECT_EQs fail the test if the pipeline asks for anything but 16 kHz mono in
    // 1024-frame blocks.
    std::unique_ptr<AudioStream> open_default_input(int sample_rate, int channels,
                                                    int frames_per_block,
                                                    StreamCallback callback) override {
        if (fail_open) throw std::runtime_error("no default input device");
        EXPECT_EQ(sample_rate, 16000);
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(frames_per_block, 1024);
        auto stream = std::make_unique<Stream>();
        stream->callback = std::move(callback);
        stream->fail_start = fail_start;
        std::lock_guard lock(mutex_);
        // A copy of the callback, kept apart from the stream object, so it stays callable after
        // the pipeline destroys the stream.
        callbacks_.push_back(stream->callback);
        return stream;
    }
    // Delivers a block to the n-th opened stream (the latest when n is -1).
    void deliver(const std::vector<float>& block, int n = -1, const std::string& status = "") {
        StreamCallback callback;
        {
            std::lock_guard lock(mutex_);
            // n of -1 picks the newest stream; at() throws std::out_of_range for an index past the
            // end, which includes -1 with no stream opened, since size() - 1 then wraps.
            callback = callbacks_.at(n < 0 ? callbacks_.size() - 1 : size_t(n));
        }
        // Runs after the lock is released, so the callback may call opened or open another stream
        // without blocking on the fake's mutex; the block is passed as one channel.
        callback(block.data(), block.size(), 1, status);
    }
    size_t opened() const {
        std::lock_guard lock(mutex_);
        return callbacks_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<StreamCallback> callbacks_;
};

}  // namespace quillora::test
