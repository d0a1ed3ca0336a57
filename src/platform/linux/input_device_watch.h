#pragma once
// Tells when the sound server's input device a recording captures from goes away. The audio
// library reaches the microphone through the sound server's ALSA plugin, which never hears of
// it: the server moves the stream to whatever input is left (often the silent monitor of a dummy
// output), and the recording would go on capturing nothing. This asks the server (PulseAudio,
// or PipeWire's PulseAudio service) which input is the default when the watch starts, and
// listens for that device's removal on a connection of its own.
#include <functional>
#include <memory>
#include <string>

namespace quillora {

// Null when the sound server cannot be reached. on_lost runs once, on the watch's own thread,
// with the device's description ("USB Headset Mono"); it must not end the watch itself.
std::shared_ptr<void> watch_default_input_device(
    std::function<void(const std::string& device)> on_lost);

}  // namespace quillora
