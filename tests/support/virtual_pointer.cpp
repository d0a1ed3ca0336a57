/*
 * Drives a pointer in a Wayland session through the wlr virtual-pointer protocol on its own
 * connection. The constructor connects, collects the compositor's globals in one roundtrip, binds
 * the virtual-pointer manager and creates a pointer. Failures are recorded in error_ rather than
 * thrown, and move_to and click then return false. Each event is followed by a frame and a
 * roundtrip, so a true result means the compositor has processed it.
 */
#include "support/virtual_pointer.h"

#include <wayland-client.h>

#include <cstring>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace quillora::test {

namespace {

// Binds only the first manager the registry advertises, at version 1; removals of globals are
// ignored.
const wl_registry_listener REGISTRY_LISTENER = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto** manager = static_cast<zwlr_virtual_pointer_manager_v1**>(data);
        if (!*manager &&
            std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
            *manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    },
    [](void*, wl_registry*, uint32_t) {},
};

}  // namespace

VirtualPointer::VirtualPointer(const std::string& display) {
    display_ = wl_display_connect(display.c_str());
    if (!display_) {
        error_ = "cannot connect to the Wayland display " + display;
        return;
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &REGISTRY_LISTENER, &manager_);
    // The roundtrip delivers the registry's globals to the listener, so manager_ is set, if at
    // all, once it returns.
    if (wl_display_roundtrip(display_) < 0 || !manager_) {
        error_ = "the compositor offers no virtual pointer (zwlr_virtual_pointer_manager_v1)";
        return;
    }
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, nullptr);
    // Protocol errors arrive asynchronously, so a roundtrip and an error check are what show
    // whether the compositor accepted the new pointer.
    if (!_sync()) error_ = "the compositor refused a virtual pointer";
}

VirtualPointer::~VirtualPointer() {
    if (!display_) return;
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (manager_) zwlr_virtual_pointer_manager_v1_destroy(manager_);
    if (registry_) wl_registry_destroy(registry_);
    // A final roundtrip makes the destroy requests reach the compositor before the connection
    // closes.
    wl_display_roundtrip(display_);
    wl_display_disconnect(display_);
}

bool VirtualPointer::_sync() {
    return wl_display_roundtrip(display_) >= 0 && wl_display_get_error(display_) == 0;
}

bool VirtualPointer::move_to(int x, int y, int width, int height) {
    if (!pointer_) return false;
    // Each event takes the next timestamp, so timestamps rise strictly from 1.
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, time_++, uint32_t(x), uint32_t(y),
                                            uint32_t(width), uint32_t(height));
    zwlr_virtual_pointer_v1_frame(pointer_);
    return _sync();
}

bool VirtualPointer::click(uint32_t button) {
    if (!pointer_) return false;
    zwlr_virtual_pointer_v1_button(pointer_, time_++, button, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    // The press is confirmed before the release is sent, so the two are never merged into one
    // frame.
    if (!_sync()) return false;
    zwlr_virtual_pointer_v1_button(pointer_, time_++, button, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    return _sync();
}

}  // namespace quillora::test
