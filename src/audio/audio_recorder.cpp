#include "audio/audio_recorder.h"

#include <portaudio.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "audio/portaudio_access.h"
#include "util/log.h"
#include "util/one_shot_timer.h"

namespace quillora {

struct AudioRecorder::State {
    AudioRecorder::ChunkCallback on_chunk;
    std::atomic<bool> recording{false};
    std::atomic<uint64_t> generation{0};
    std::mutex mutex;  // guards blocks and pending, held for one append or one copy
    std::vector<AudioBlock> blocks;
    std::shared_ptr<PendingWriter> pending;

    void on_block(uint64_t bound_generation, const float* samples, size_t frames, int channels,
                  const std::string& status);
};

// The stream kept open between recordings, and the timer that closes it.
struct AudioRecorder::Ready {
    std::mutex mutex;
    std::unique_ptr<AudioStream> stream;
    std::shared_ptr<std::atomic<uint64_t>> feeds;
    std::shared_ptr<OneShotTimer> timer;

    // Hands the stream over (to a start, the timer or the destructor); null when there is none.
    std::unique_ptr<AudioStream> take(std::shared_ptr<std::atomic<uint64_t>>* feeds_out = nullptr) {
        std::lock_guard lock(mutex);
        if (timer) timer->cancel();
        timer.reset();
        if (feeds_out) *feeds_out = std::move(feeds);
        feeds.reset();
        return std::move(stream);
    }
};

void AudioRecorder::State::on_block(uint64_t bound_generation, const float* samples, size_t frames,
                                    int channels, const std::string& status) {
    if (!recording.load() || bound_generation != generation.load()) return;
    if (!status.empty()) log_line("[audio] " + status);
    // The audio layer reuses its block memory after we return: keep a copy of channel 0.
    auto copy = std::make_shared<std::vector<float>>(frames);
    if (samples) {
        for (size_t i = 0; i < frames; ++i) (*copy)[i] = samples[i * size_t(channels)];
    }
    AudioBlock block = std::move(copy);
    std::shared_ptr<PendingWriter> writer;
    {
        std::lock_guard lock(mutex);
        // Checked again under the lock: a stop and a new start may have happened since, and a
        // late block must never land in the newer recording.
        if (!recording.load() || bound_generation != generation.load()) return;
        blocks.push_back(block);
        writer = pending;  // keeps the writer alive while we use it
    }
    if (writer) writer->write(block);
    if (on_chunk) {
        try {
            on_chunk(block->data(), block->size());
        } catch (...) {
            log_line("[audio] on_chunk error: " + describe_current_exception());
        }
    }
}

AudioRecorder::AudioRecorder(ChunkCallback on_chunk, std::shared_ptr<AudioInput> input,
                             std::filesystem::path pending_folder)
    : state_(std::make_shared<State>()),
      input_(std::move(input)),
      pending_folder_(std::move(pending_folder)),
      ready_(std::make_shared<Ready>()) {
    state_->on_chunk = std::move(on_chunk);
}

AudioRecorder::~AudioRecorder() {
    state_->recording.store(false);
    _abandon_stream_async(std::move(stream_));
    _abandon_stream_async(ready_->take());
}

bool AudioRecorder::recording() const {
    return state_->recording.load();
}

void AudioRecorder::start() {
    if (state_->recording.load()) return;
    uint64_t generation;
    {
        std::lock_guard lock(state_->mutex);
        state_->blocks.clear();
        generation = state_->generation.fetch_add(1) + 1;
    }
    try {
        auto writer = std::make_shared<PendingWriter>(RECORDER_SAMPLE_RATE, pending_folder_);
        {
            std::lock_guard lock(state_->mutex);
            state_->pending = writer;
        }
        writer->open();
        if ((stream_ = ready_->take(&stream_feeds_))) {
            // The ready stream runs already: its next block is this recording's first.
            stream_feeds_->store(generation);
            state_->recording.store(true);
            return;
        }
        stream_feeds_ = std::make_shared<std::atomic<uint64_t>>(generation);
        stream_ = _open_stream(stream_feeds_);
        // Set before the stream starts so blocks delivered while it starts are accepted.
        state_->recording.store(true);
        stream_->start();
    } catch (...) {
        state_->recording.store(false);
        _abandon_stream_async(std::move(stream_));
        clear_pending();
        throw;
    }
}

std::vector<float> AudioRecorder::stop() {
    if (!state_->recording.load()) return {};
    // From here the callback drops every block, so the join below never holds it up.
    state_->recording.store(false);
    std::vector<float> samples = samples_array();
    std::shared_ptr<PendingWriter> writer;
    {
        std::lock_guard lock(state_->mutex);
        writer = state_->pending;
    }
    if (writer) writer->stop_writing();
    if (keep_ready_sec_ > 0 && stream_)
        _park(std::move(stream_), std::move(stream_feeds_));
    else
        _abandon_stream_async(std::move(stream_));
    return samples;
}

std::unique_ptr<AudioStream> AudioRecorder::_open_stream(
    std::shared_ptr<std::atomic<uint64_t>> feeds) {
    if (!input_) input_ = portaudio_input();
    std::weak_ptr<State> weak = state_;
    return input_->open_default_input(RECORDER_SAMPLE_RATE, RECORDER_CHANNELS, RECORDER_BLOCKSIZE,
                                      [weak, feeds](const float* samples, size_t frames,
                                                    int channels, const std::string& status) {
                                          if (auto state = weak.lock())
                                              state->on_block(feeds->load(), samples, frames,
                                                              channels, status);
                                      });
}

void AudioRecorder::_park(std::unique_ptr<AudioStream> stream,
                          std::shared_ptr<std::atomic<uint64_t>> feeds) {
    // A number no recording has: the stream's blocks go nowhere until a start gives it one.
    feeds->store(0);
    _abandon_stream_async(ready_->take());
    std::lock_guard lock(ready_->mutex);
    ready_->stream = std::move(stream);
    ready_->feeds = std::move(feeds);
    std::weak_ptr<Ready> weak = ready_;
    ready_->timer = OneShotTimer::start(
        keep_ready_sec_,
        [weak] {
            if (auto ready = weak.lock()) {
                std::unique_ptr<AudioStream> stream;
                {
                    std::lock_guard lock(ready->mutex);
                    stream = std::move(ready->stream);
                    ready->feeds.reset();
                    ready->timer.reset();
                }
                _abandon_stream_async(std::move(stream));
            }
        },
        "mic-ready");
}

void AudioRecorder::set_keep_ready(double seconds) {
    keep_ready_sec_ = seconds;
    // Turned off: a ready stream closes now, not when its time is up.
    if (seconds <= 0) _abandon_stream_async(ready_->take());
}

void AudioRecorder::warm_up() {
    if (keep_ready_sec_ <= 0 || state_->recording.load() || ready()) return;
    auto feeds = std::make_shared<std::atomic<uint64_t>>(0);
    std::unique_ptr<AudioStream> stream;
    try {
        stream = _open_stream(feeds);
        stream->start();
    } catch (...) {
        log_line("[audio] the microphone cannot be kept ready: " + describe_current_exception());
        _abandon_stream_async(std::move(stream));
        return;
    }
    _park(std::move(stream), std::move(feeds));
}

bool AudioRecorder::ready() const {
    std::lock_guard lock(ready_->mutex);
    return ready_->stream != nullptr;
}

std::shared_ptr<PendingWriter> AudioRecorder::take_pending() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->pending);
}

void AudioRecorder::clear_pending() {
    std::shared_ptr<PendingWriter> writer = take_pending();
    if (writer) writer->discard();
}

std::vector<float> AudioRecorder::samples_array() const {
    std::vector<AudioBlock> blocks;
    {
        std::lock_guard lock(state_->mutex);
        blocks = state_->blocks;
    }
    size_t total = 0;
    for (const auto& block : blocks) total += block->size();
    std::vector<float> out;
    out.reserve(total);
    for (const auto& block : blocks) out.insert(out.end(), block->begin(), block->end());
    return out;
}

void AudioRecorder::_abandon_stream_async(std::unique_ptr<AudioStream> stream) {
    if (!stream) return;
    // Stopping a device can deadlock inside the audio system; on its own thread that only parks
    // the thread, which keeps the last reference to the stream.
    std::thread([stream = std::move(stream)]() mutable {
        set_current_thread_name("audio-teardown");
        try {
            stream->abort_and_close();
            stream.reset();
        } catch (...) {
            log_line("[audio] stream teardown error: " + describe_current_exception());
        }
    }).detach();
}

// --- PortAudio ---

namespace {

std::string status_text(PaStreamCallbackFlags flags) {
    std::string text;
    auto add = [&](PaStreamCallbackFlags bit, const char* name) {
        if (!(flags & bit)) return;
        if (!text.empty()) text += ", ";
        text += name;
    };
    add(paInputUnderflow, "input underflow");
    add(paInputOverflow, "input overflow");
    add(paOutputUnderflow, "output underflow");
    add(paOutputOverflow, "output overflow");
    add(paPrimingOutput, "priming output");
    return text;
}

class PortAudioStream : public AudioStream {
  public:
    PortAudioStream(StreamCallback callback, int channels)
        : callback_(std::move(callback)), channels_(channels) {}
    ~PortAudioStream() override {
        if (stream_) portaudio_close(stream_, true);
    }

    void open(int sample_rate, int frames_per_block) {
        stream_ = portaudio_open_default_input(channels_, sample_rate, unsigned(frames_per_block),
                                               &PortAudioStream::trampoline, this);
    }
    void start() override { portaudio_start(stream_); }
    void abort_and_close() override {
        if (!stream_) return;
        // Outside the set-up lock: this is where the audio system can hang.
        Pa_AbortStream(stream_);
        portaudio_close(stream_, true);
        stream_ = nullptr;
    }

  private:
    static int trampoline(const void* input, void*, unsigned long frames,
                          const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags,
                          void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        try {
            self->callback_(static_cast<const float*>(input), size_t(frames), self->channels_,
                            flags ? status_text(flags) : std::string());
        } catch (...) {
            // Nothing may escape into the audio layer's thread.
        }
        return paContinue;
    }

    StreamCallback callback_;
    int channels_;
    PaStream* stream_ = nullptr;
};

class PortAudioInput : public AudioInput {
  public:
    std::unique_ptr<AudioStream> open_default_input(int sample_rate, int channels,
                                                    int frames_per_block,
                                                    StreamCallback callback) override {
        auto stream = std::make_unique<PortAudioStream>(std::move(callback), channels);
        stream->open(sample_rate, frames_per_block);
        return stream;
    }
};

}  // namespace

std::shared_ptr<AudioInput> portaudio_input() {
    static const auto input = std::make_shared<PortAudioInput>();
    return input;
}

}  // namespace quillora
