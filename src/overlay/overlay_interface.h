#pragma once
// What the voice pipeline needs of the recording overlay. The floating waveform window
// implements it; tests use a fake.
#include <cstddef>

namespace quillora {

class RecordingOverlay {
public:
    virtual ~RecordingOverlay() = default;
    // Main thread: appear next to the pointer in the recording look.
    virtual void show() = 0;
    // Main thread: freeze into the processing look (a still grey copy of the last frame).
    virtual void mark_processing() = 0;
    // Main thread: disappear.
    virtual void hide() = 0;
    virtual bool visible() const = 0;
    // Audio thread: one captured block for the waveform; holds the overlay's lock only for the
    // append.
    virtual void add_audio_samples(const float* samples, size_t count) = 0;
};

}  // namespace quillora
