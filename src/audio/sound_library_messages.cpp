/*
 * Diverts the ALSA and JACK libraries' own messages into the debug log.
 * route_sound_library_messages installs the formatting handlers once per process through
 * std::call_once.
 */
#include "audio/sound_library_messages.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/log.h"

namespace quillora {
namespace {

void alsa_message(const char* file, int line, const char* function, int error, const char* format,
                  ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // The message is cut to 511 characters plus its terminator; longer ALSA texts are truncated.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = std::string("[audio] ALSA: ") + (file ? file : "?") + ":" +
                          std::to_string(line) + " (" + (function ? function : "?") + ") " + text;
    // A non-zero ALSA error code adds that library's own description of the error.
    if (error != 0) message += std::string(": ") + snd_strerror(error);
    log_debug_line(message);
}

void jack_message(const char* text) {
    log_debug_line(std::string("[audio] JACK: ") + (text ? text : ""));
}

}  // namespace

void route_sound_library_messages() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(alsa_message);
        // JACK's errors and its information messages share one handler and one prefix.
        jack_set_error_function(jack_message);
        jack_set_info_function(jack_message);
    });
}

}  // namespace quillora
