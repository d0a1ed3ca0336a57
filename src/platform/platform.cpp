#include "platform/platform.h"

#include <mutex>
#include <stdexcept>

namespace quillora {
namespace {

std::mutex g_mutex;
std::shared_ptr<Platform> g_platform;

}  // namespace

const char* paste_chord_name(PasteChord chord) {
    switch (chord) {
        case PasteChord::control_v:
            return "control_v";
        case PasteChord::control_shift_v:
            return "control_shift_v";
        case PasteChord::shift_insert:
            return "shift_insert";
        case PasteChord::command_v:
            return "command_v";
    }
    return "unknown";
}

Platform& platform() {
    std::lock_guard lock(g_mutex);
    if (!g_platform) throw std::logic_error("no platform backend installed");
    return *g_platform;
}

std::shared_ptr<Platform> install_platform(std::shared_ptr<Platform> backend) {
    std::lock_guard lock(g_mutex);
    std::swap(g_platform, backend);
    return backend;
}

}  // namespace quillora
