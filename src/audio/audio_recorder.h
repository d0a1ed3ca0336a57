#pragma once
// Microphone capture for one dictation at a time. Every block the audio layer delivers is kept
// in memory, queued to the recording's crash-safe PendingWriter and handed to on_chunk (the
// overlay's waveform). Two habits of audio layers shape it: blocks of a stream being torn down
// may still arrive after a new recording has begun (each stream is bound to a generation and
// late blocks are dropped), and tearing a stream down can hang (it happens on a detached
// "audio-teardown" thread nobody waits for).
//
// Threads: start, stop, take_pending and clear_pending run on the main thread; the block
// callback runs on the audio layer's thread and takes the block lock only for one append.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/pending_store.h"

namespace quillora {

inline constexpr int RECORDER_SAMPLE_RATE = 16000;
inline constexpr int RECORDER_CHANNELS = 1;
inline constexpr int RECORDER_BLOCKSIZE = 1024;

// One open input stream of an audio layer.
class AudioStream {
  public:
    virtual ~AudioStream() = default;
    virtual void start() = 0;  // throws std::runtime_error when the device cannot start
    // Stops at once without draining, then closes; may hang inside the audio layer. Errors are
    // ignored.
    virtual void abort_and_close() = 0;
};

// Called on the audio thread with interleaved float samples, the frame count, and the layer's
// description of its status flags (empty when none is set).
using StreamCallback = std::function<void(const float* samples, size_t frames, int channels,
                                          const std::string& status)>;

// Opens input streams on the default input device: 16 kHz, 32-bit float, 1024-frame blocks.
class AudioInput {
  public:
    virtual ~AudioInput() = default;
    // Throws std::runtime_error with the audio layer's text when no stream can be opened.
    virtual std::unique_ptr<AudioStream> open_default_input(int sample_rate, int channels,
                                                            int frames_per_block,
                                                            StreamCallback callback) = 0;
};

// The PortAudio input, shared by the whole process. An open that fails while no other stream is
// open reads the devices afresh first (see audio/portaudio_access.h).
std::shared_ptr<AudioInput> portaudio_input();

class AudioRecorder {
  public:
    using ChunkCallback = std::function<void(const float* samples, size_t count)>;

    explicit AudioRecorder(ChunkCallback on_chunk = {}, std::shared_ptr<AudioInput> input = {},
                           std::filesystem::path pending_folder = {});
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Opens the microphone and a fresh pending recording. No effect while recording. On failure
    // nothing is left behind (no stream, no pending files) and the audio layer's error is raised.
    void start();
    // Ends capture and returns every sample accepted since start; empty when not recording.
    std::vector<float> stop();
    // Hands the stopped recording's writer to the caller (who must discard it), or null.
    std::shared_ptr<PendingWriter> take_pending();
    // Discards the current writer (its files are deleted) and forgets it.
    void clear_pending();
    // A copy of the current recording's blocks joined in order.
    std::vector<float> samples_array() const;

    bool recording() const;

    // Keeping the microphone ready: with seconds > 0 a stop leaves the input stream open (its
    // blocks unused) for that long, and a start within it captures from that stream at once
    // instead of opening the device again, which takes tens of milliseconds in which the first
    // word would be lost. 0, the default, closes the stream at every stop. A new value applies
    // from the next stop.
    void set_keep_ready(double seconds);
    // Opens a ready stream now (start-up), when keeping ready is on and there is none; a
    // failure is logged and changes nothing.
    void warm_up();
    // Whether a ready stream is open (for tests).
    bool ready() const;

    struct State;
    struct Ready;

  private:
    static void _abandon_stream_async(std::unique_ptr<AudioStream> stream);
    // Opens a stream on the default input whose blocks go to the recording feeds names.
    std::unique_ptr<AudioStream> _open_stream(std::shared_ptr<std::atomic<uint64_t>> feeds);
    // Keeps stream open as the ready one for keep_ready_sec_, then closes it.
    void _park(std::unique_ptr<AudioStream> stream, std::shared_ptr<std::atomic<uint64_t>> feeds);

    // Shared with the stream callbacks, which may outlive the recorder while a teardown hangs.
    std::shared_ptr<State> state_;
    std::shared_ptr<AudioInput> input_;
    std::filesystem::path pending_folder_;
    std::unique_ptr<AudioStream> stream_;  // main thread only
    // The recording stream_ feeds; a ready stream is given the next recording's number.
    std::shared_ptr<std::atomic<uint64_t>> stream_feeds_;
    double keep_ready_sec_ = 0;     // main thread only
    std::shared_ptr<Ready> ready_;  // shared with the timer that closes it
};

}  // namespace quillora
