/*
 * Runs every PortAudio set-up call under one process-wide timed mutex and counts the streams
 * opened through it. Open, start and the device check give up after PORTAUDIO_LOCK_WAIT_SEC, while
 * a close may wait as long as needed. initialise_locked terminates and initialises PortAudio again
 * only when a fresh read is asked for and no counted stream is open. The count grows with each
 * successful open and shrinks with each close that got the lock.
 */
#include "audio/portaudio_access.h"

#include <portaudio.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "audio/sound_library_messages.h"
#include "util/log.h"

namespace quillora {
namespace {

// Everything below is guarded by the lock.
struct Library {
    std::timed_mutex lock;
    bool initialised = false;  // we hold one initialisation of PortAudio
    int open_streams = 0;
};

Library& library() {
    // A function-local static is constructed once, on first use, even when threads race for it.
    static Library lib;
    return lib;
}

std::unique_lock<std::timed_mutex> take_lock(bool wait_forever) {
    // The returned lock may not be held; every caller checks owns_lock before touching PortAudio.
    std::unique_lock<std::timed_mutex> held(library().lock, std::defer_lock);
    if (wait_forever)
        held.lock();
    else
        (void)held.try_lock_for(std::chrono::duration<double>(PORTAUDIO_LOCK_WAIT_SEC));
    return held;
}

std::runtime_error busy_error(const std::string& what) {
    return std::runtime_error(what +
                              "the audio system is still closing an earlier stream; try again");
}

// With the lock held. fresh: read the devices again, which only a stream-free moment allows.
// reread: set when the devices were read by this call.
PaError initialise_locked(bool fresh, bool* reread = nullptr) {
    Library& lib = library();
    if (reread) *reread = false;
    if (lib.initialised && !(fresh && lib.open_streams == 0)) return paNoError;
    route_sound_library_messages();
    if (lib.initialised) {
        Pa_Terminate();
        lib.initialised = false;
    }
    PaError err = Pa_Initialize();
    if (err != paNoError) return err;
    lib.initialised = true;
    if (reread) *reread = true;
    return paNoError;
}

std::runtime_error init_error(const std::string& what, PaError err) {
    return std::runtime_error(what + "cannot initialise PortAudio: " + Pa_GetErrorText(err));
}

PaError open_locked(PaStream** stream, int channels, double sample_rate,
                    unsigned long frames_per_block, PaInputCallback* callback, void* user,
                    InputLatency latency) {
    *stream = nullptr;
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    // No default device, or no info for it, is reported as an unavailable device.
    if (!info) return paDeviceUnavailable;
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = channels;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = latency == InputLatency::high ? info->defaultHighInputLatency
                                                           : info->defaultLowInputLatency;
    // No output parameters are given, so the stream is input only.
    PaError err = Pa_OpenStream(stream, &input, nullptr, sample_rate, frames_per_block, paNoFlag,
                                callback, user);
    // A failed open never leaves the caller holding a stream pointer.
    if (err != paNoError) *stream = nullptr;
    return err;
}

}  // namespace

PaStream* portaudio_open_default_input(int channels, double sample_rate,
                                       unsigned long frames_per_block, PaInputCallback* callback,
                                       void* user, InputLatency latency) {
    const std::string what = "cannot open the microphone: ";
    auto held = take_lock(false);
    if (!held.owns_lock()) throw busy_error(what);
    bool reread = false;
    PaError err = initialise_locked(false, &reread);
    if (err != paNoError) throw init_error(what, err);
    PaStream* stream = nullptr;
    err = open_locked(&stream, channels, sample_rate, frames_per_block, callback, user, latency);
    // No retry when this call just initialised PortAudio (the list is already fresh) or when
    // another stream is open (terminating would close it).
    if (err != paNoError && !reread && library().open_streams == 0) {
        // The device list may be older than a sound server or a headset: read it again.
        log_line(std::string("[audio] opening the microphone failed (") + Pa_GetErrorText(err) +
                 "); looking for devices again");
        PaError init = initialise_locked(true);
        if (init != paNoError) throw init_error(what, init);
        err = open_locked(&stream, channels, sample_rate, frames_per_block, callback, user, latency);
    }
    if (err != paNoError) throw std::runtime_error(what + Pa_GetErrorText(err));
    // Counted only after a successful open, and still under the lock.
    ++library().open_streams;
    return stream;
}

void portaudio_start(PaStream* stream) {
    const std::string what = "cannot start the microphone: ";
    auto held = take_lock(false);
    if (!held.owns_lock()) throw busy_error(what);
    PaError err = Pa_StartStream(stream);
    if (err != paNoError) throw std::runtime_error(what + Pa_GetErrorText(err));
}

bool portaudio_close(PaStream* stream, bool wait_forever) {
    if (!stream) return true;
    // A background closer passes wait_forever and blocks here until the lock is free.
    auto held = take_lock(wait_forever);
    if (!held.owns_lock()) {
        log_line("[audio] a stream was left open: the audio system is busy");
        return false;
    }
    Pa_CloseStream(stream);  // errors are of no use here: the stream is gone either way
    // Decremented whatever Pa_CloseStream returned.
    --library().open_streams;
    return true;
}

InputDeviceCheck portaudio_check_default_input() {
    auto held = take_lock(false);
    if (!held.owns_lock())
        return {false, "the audio system is busy closing an earlier stream; check again"};
    // Reads the devices afresh only when no stream is open; otherwise the existing list is
    // consulted.
    PaError err = initialise_locked(true);
    if (err != paNoError) return {false, Pa_GetErrorText(err)};
    return {Pa_GetDefaultInputDevice() != paNoDevice, ""};
}

int portaudio_open_streams() {
    // Waits as long as needed, so tests get the count even while a close holds the lock.
    auto held = take_lock(true);
    return library().open_streams;
}

}  // namespace quillora
