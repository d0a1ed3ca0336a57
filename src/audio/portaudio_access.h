#pragma once
// PortAudio for the whole process. Two habits of the library shape this unit:
// - It reads the list of devices only when it is initialised, so a process that keeps it
//   initialised never sees a sound server started, or a headset plugged in, after that. Here it
//   is initialised afresh (terminated and initialised again) when an open fails or the devices
//   are asked about, but only while no stream is open: terminating closes every open stream.
// - Its set-up calls (initialise, terminate, open, start, close) are not safe to run at once,
//   and the recorder closes its streams on a teardown thread while the main thread may open the
//   previews' or the next recording's. One lock serialises them. Stopping a stream stays outside
//   the lock, since that is where the audio system can hang; a thread that must not wait long
//   (the main thread) gives up after PORTAUDIO_LOCK_WAIT_SEC with a clear error.
#include <string>

typedef void PaStream;
struct PaStreamCallbackTimeInfo;

namespace quillora {

inline constexpr double PORTAUDIO_LOCK_WAIT_SEC = 3.0;

// PortAudio's own callback type, spelled out so that callers need not include portaudio.h here.
using PaInputCallback = int(const void* input, void* output, unsigned long frames,
                            const PaStreamCallbackTimeInfo* time_info, unsigned long status,
                            void* user);

// low: the device's default low latency (dictation); high: its high latency, for a preview that
// may lag a few blocks, where the low default makes the sound server's client poll so often that
// it costs as much of a core as drawing the previews.
enum class InputLatency { low, high };

// Opens (does not start) a float32 input stream on the default input device. When the open
// fails and no other stream is open, the devices are read afresh and the open is tried once
// more. Throws std::runtime_error beginning "cannot open the microphone: ".
PaStream* portaudio_open_default_input(int channels, double sample_rate,
                                       unsigned long frames_per_block, PaInputCallback* callback,
                                       void* user, InputLatency latency = InputLatency::low);
// Starts an opened stream; throws std::runtime_error beginning "cannot start the microphone: ".
void portaudio_start(PaStream* stream);
// Closes a stream that has been stopped or aborted (or never started). wait_forever: a
// background thread that may wait as long as needed; otherwise false when the lock did not come
// in time, and the stream stays open (no callback runs once it is stopped, so that is safe).
bool portaudio_close(PaStream* stream, bool wait_forever);

// Whether a default input device exists, with the devices read afresh when no stream is open
// (while one is, the list it was opened from). error: set when PortAudio could not be asked.
struct InputDeviceCheck {
    bool found = false;
    std::string error;
};
InputDeviceCheck portaudio_check_default_input();

// Streams opened through this unit and not yet closed (for tests).
int portaudio_open_streams();

}  // namespace quillora
