/*
 * Draws the overlay on a Wayland connection of its own. create connects, binds wl_compositor,
 * wl_shm and the layer shell from the registry, and makes two shared-memory buffers; a
 * QSocketNotifier then calls dispatch whenever the socket is readable. present copies each frame
 * into frame_ and makes the layer surface on first use. The compositor's configure, frame-done and
 * buffer-release events each call _draw, which commits frame_ only when the surface is configured,
 * no frame callback is pending and a buffer is free. Any connection error latches failed_ through
 * _check_connection, after which presenting does nothing.
 */
#include "platform/wayland/layer_overlay_surface.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "util/log.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace quillora::wayland {

namespace {

// Recovers the surface that each add_listener call below passes as listener data.
LayerOverlaySurface* self(void* data) {
    return static_cast<LayerOverlaySurface*>(data);
}

// Removal of a global is ignored: the bound objects are kept until the destructor.
const wl_registry_listener REGISTRY_LISTENER = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        self(data)->_on_global(registry, name, interface, version);
    },
    [](void*, wl_registry*, uint32_t) {},
};

// The configure's width and height are ignored: the surface always draws at its own fixed size.
const zwlr_layer_surface_v1_listener LAYER_SURFACE_LISTENER = {
    [](void* data, zwlr_layer_surface_v1*, uint32_t serial, uint32_t, uint32_t) {
        self(data)->_on_configure(serial);
    },
    [](void* data, zwlr_layer_surface_v1*) { self(data)->_on_closed(); },
};

const wl_callback_listener FRAME_LISTENER = {
    [](void* data, wl_callback*, uint32_t) { self(data)->_on_frame_done(); },
};

const wl_buffer_listener BUFFER_LISTENER = {
    [](void* data, wl_buffer* buffer) { self(data)->_on_release(buffer); },
};

// WAYLAND_SOCKET counts too, since wl_display_connect(nullptr) uses an inherited socket before
// WAYLAND_DISPLAY.
bool has_wayland_display() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* socket = std::getenv("WAYLAND_SOCKET");
    return (display && *display) || (socket && *socket);
}

// why is optional; callers that pass null just lose the reason.
void set_reason(std::string* why, const std::string& reason) {
    if (why) *why = reason;
}

}  // namespace

std::unique_ptr<LayerOverlaySurface> LayerOverlaySurface::create(int width, int height,
                                                                 std::string* why) {
    // A zero or negative size is a caller error and throws, unlike a missing compositor, which
    // returns null.
    if (width <= 0 || height <= 0) throw std::invalid_argument("overlay surface without a size");
    std::unique_ptr<LayerOverlaySurface> surface(new LayerOverlaySurface(width, height));
    // On failure the half-made surface is destroyed here, and its destructor undoes whatever
    // _connect and _make_buffers had made.
    if (!surface->_connect(why) || !surface->_make_buffers(why)) return nullptr;
    // Without a Qt application there is no event loop to watch the socket; the caller must then
    // call dispatch or roundtrip itself.
    if (QCoreApplication::instance()) {
        const int fd = wl_display_get_fd(surface->display_);
        surface->notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        // The lambda holds a raw pointer; it stays valid because the surface owns the notifier and
        // resets it first in the destructor.
        QObject::connect(surface->notifier_.get(), &QSocketNotifier::activated,
                         [raw = surface.get()] { raw->dispatch(); });
    }
    return surface;
}

// Turns create's null into an exception carrying why, e.g. "the Wayland compositor offers no layer
// shell (zwlr_layer_shell_v1)".
std::unique_ptr<OverlaySurface> make_layer_overlay_surface(int width, int height) {
    std::string why;
    std::unique_ptr<LayerOverlaySurface> surface = LayerOverlaySurface::create(width, height, &why);
    if (!surface) throw std::runtime_error(why);
    return surface;
}

bool LayerOverlaySurface::available(std::string* why) {
    // A 1x1 surface that only connects: no buffers are made, and its destructor disconnects when
    // this returns.
    LayerOverlaySurface probe(1, 1);
    return probe._connect(why);
}

// frame_ counts pixels, not bytes: 400x100 gives 40000 uint32_t values; the size_t casts keep the
// product from overflowing int.
LayerOverlaySurface::LayerOverlaySurface(int width, int height)
    : width_(width), height_(height), frame_(size_t(width) * size_t(height)) {}

LayerOverlaySurface::~LayerOverlaySurface() {
    // The notifier goes first, so no dispatch can run on a half-destroyed surface.
    notifier_.reset();
    // A surface whose wl_display_connect failed has nothing else to release.
    if (!display_) return;
    _unmap();
    for (Buffer& b : buffers_)
        if (b.buffer) wl_buffer_destroy(b.buffer);
    if (pool_memory_) munmap(pool_memory_, pool_size_);
    if (layer_shell_) {
        // The shell's own destructor request exists from version 3 on.
        if (layer_shell_version_ >= 3)
            zwlr_layer_shell_v1_destroy(layer_shell_);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layer_shell_));
    }
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    // The destroy requests above are only queued; flushing sends them before the connection
    // closes.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

bool LayerOverlaySurface::_connect(std::string* why) {
    if (!has_wayland_display()) {
        set_reason(why, "no Wayland display (WAYLAND_DISPLAY is not set)");
        return false;
    }
    // Each early return below leaves display_ and registry_ set, and the destructor releases them.
    display_ = wl_display_connect(nullptr);
    if (!display_) {
        set_reason(why, std::string("the Wayland compositor does not answer (") +
                            std::strerror(errno) + ")");
        return false;
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
    // The roundtrip makes the compositor announce every global now, so _on_global has bound
    // whatever exists before the checks below.
    if (wl_display_roundtrip(display_) < 0) {
        set_reason(why, "the Wayland compositor closed the connection");
        return false;
    }
    if (!compositor_ || !shm_) {
        set_reason(why, "the Wayland compositor offers no wl_compositor or wl_shm");
        return false;
    }
    if (!layer_shell_) {
        set_reason(why, "the Wayland compositor offers no layer shell (zwlr_layer_shell_v1)");
        return false;
    }
    return true;
}

void LayerOverlaySurface::_on_global(wl_registry* registry, uint32_t name, const char* interface,
                                     uint32_t version) {
    const std::string_view which(interface);
    // Only the first global of each interface is bound, and later announcements of the same
    // interface are ignored; versions are capped at what this code uses.
    if (which == wl_compositor_interface.name && !compositor_) {
        // Version 4 adds damage in buffer coordinates.
        compositor_version_ = std::min<uint32_t>(version, 4);
        compositor_ = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, compositor_version_));
    } else if (which == wl_shm_interface.name && !shm_) {
        shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (which == zwlr_layer_shell_v1_interface.name && !layer_shell_) {
        // Capped at 3: the destructor uses zwlr_layer_shell_v1_destroy only from that version on.
        layer_shell_version_ = std::min<uint32_t>(version, 3);
        layer_shell_ = static_cast<zwlr_layer_shell_v1*>(
            wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, layer_shell_version_));
    }
}

// Example: 400x100 gives a stride of 1600 bytes, 160000 bytes per frame and a 320000-byte pool,
// with buffer 0 at offset 0 and buffer 1 at offset 160000.
bool LayerOverlaySurface::_make_buffers(std::string* why) {
    const int stride = width_ * 4;
    const size_t frame_bytes = size_t(stride) * size_t(height_);
    pool_size_ = 2 * frame_bytes;
    // MFD_CLOEXEC keeps the descriptor out of child processes; the compositor receives its own
    // copy through the pool request.
    const int fd = memfd_create("quillora-overlay", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(pool_size_)) != 0) {
        set_reason(why,
                   std::string("no shared memory for the overlay (") + std::strerror(errno) + ")");
        if (fd >= 0) close(fd);
        return false;
    }
    void* memory = mmap(nullptr, pool_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        set_reason(why,
                   std::string("no shared memory for the overlay (") + std::strerror(errno) + ")");
        close(fd);
        return false;
    }
    pool_memory_ = memory;
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, int32_t(pool_size_));
    for (int i = 0; i < 2; ++i) {
        Buffer& b = buffers_[i];
        b.buffer = wl_shm_pool_create_buffer(pool, int32_t(i * frame_bytes), width_, height_,
                                             stride, WL_SHM_FORMAT_ARGB8888);
        b.pixels = reinterpret_cast<uint32_t*>(static_cast<char*>(memory) + i * frame_bytes);
        // Both buffers share one listener; _on_release finds the released buffer by its pointer.
        wl_buffer_add_listener(b.buffer, &BUFFER_LISTENER, this);
    }
    // The buffers keep the pool's memory; neither the pool object nor the descriptor is needed.
    wl_shm_pool_destroy(pool);
    close(fd);
    _flush();
    return _check_connection();
}

// stride is in bytes and may exceed width*4: with width 400 and stride 1664, the last 64 bytes of
// each row are skipped when it is copied into the tightly packed frame_.
void LayerOverlaySurface::present(const uint32_t* pixels, int width, int height, int stride) {
    if (width != width_ || height != height_)
        throw std::invalid_argument("overlay frame of another size than its surface");
    // After a failed connection, frames are dropped without an error, so the caller keeps running
    // without an overlay.
    if (failed_) return;
    for (int y = 0; y < height_; ++y)
        std::memcpy(frame_.data() + size_t(y) * size_t(width_),
                    reinterpret_cast<const char*>(pixels) + size_t(y) * size_t(stride),
                    size_t(width_) * 4);
    // A new frame replaces one still waiting: only the newest is kept.
    frame_waiting_ = true;
    // Without a surface, the frame waits for the first configure, which draws it; otherwise it is
    // drawn now, or later when the pending frame callback or a buffer release allows.
    if (!surface_)
        _map();
    else
        _draw();
    _flush();
}

void LayerOverlaySurface::hide() {
    if (failed_) return;
    // Dropping the waiting frame means the next present starts over on a fresh surface with only
    // its own frame.
    frame_waiting_ = false;
    _unmap();
    _flush();
}

void LayerOverlaySurface::_map() {
    // Each map makes a fresh wl_surface and layer surface; _unmap destroys both, so hide and
    // present cycle through new objects.
    surface_ = wl_compositor_create_surface(compositor_);
    // An empty input region: every click and touch goes to whatever lies below.
    wl_region* nothing = wl_compositor_create_region(compositor_);
    wl_surface_set_input_region(surface_, nothing);
    wl_region_destroy(nothing);
    // No output named: the compositor puts it where the user is (sway: the focused output).
    layer_surface_ = zwlr_layer_shell_v1_get_layer_surface(
        layer_shell_, surface_, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, OVERLAY_NAMESPACE);
    zwlr_layer_surface_v1_add_listener(layer_surface_, &LAYER_SURFACE_LISTENER, this);
    zwlr_layer_surface_v1_set_size(layer_surface_, uint32_t(width_), uint32_t(height_));
    zwlr_layer_surface_v1_set_anchor(layer_surface_, ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM);
    zwlr_layer_surface_v1_set_margin(layer_surface_, 0, 0, OVERLAY_BOTTOM_MARGIN, 0);
    // 0: stays clear of panels that reserve an edge, and reserves nothing itself.
    zwlr_layer_surface_v1_set_exclusive_zone(layer_surface_, 0);
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        layer_surface_, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // The first commit carries no buffer; the compositor answers with a configure.
    wl_surface_commit(surface_);
    // No buffer may be attached until the compositor's configure arrives; _draw checks
    // configured_.
    configured_ = false;
    mapped_ = false;
}

void LayerOverlaySurface::_unmap() {
    // Destroying the pending frame callback means _on_frame_done cannot fire for a surface that is
    // gone.
    if (frame_callback_) wl_callback_destroy(frame_callback_);
    if (layer_surface_) zwlr_layer_surface_v1_destroy(layer_surface_);
    if (surface_) wl_surface_destroy(surface_);
    frame_callback_ = nullptr;
    layer_surface_ = nullptr;
    surface_ = nullptr;
    configured_ = false;
    mapped_ = false;
}

void LayerOverlaySurface::_on_configure(uint32_t serial) {
    // A configure queued before _unmap may still arrive; without a layer surface it is ignored.
    if (!layer_surface_) return;
    zwlr_layer_surface_v1_ack_configure(layer_surface_, serial);
    const bool first = !configured_;
    configured_ = true;
    // Example: the first configure after _map draws the frame that present stored; a later
    // configure with nothing waiting only commits, which applies the ack to the surface.
    if (first || frame_waiting_) {
        frame_waiting_ = true;  // the first buffer must follow the first configure
        _draw();
    } else {
        wl_surface_commit(surface_);
    }
    _flush();
}

void LayerOverlaySurface::_on_closed() {
    // The output went away (or the compositor will not show us any more): the next present
    // makes a new surface, which the compositor puts on an output that exists. Logged once
    // until a frame is shown again, as it repeats while no output exists.
    if (!closed_logged_) log_line("[overlay] the compositor closed the overlay surface");
    closed_logged_ = true;
    _unmap();
    _flush();
}

void LayerOverlaySurface::_on_frame_done() {
    // The callback fires once; clearing it lets _draw commit the frame that waited behind it.
    if (frame_callback_) wl_callback_destroy(frame_callback_);
    frame_callback_ = nullptr;
    _draw();
    _flush();
}

void LayerOverlaySurface::_on_release(wl_buffer* buffer) {
    // Marks the released buffer free, then draws any frame that was waiting for one.
    for (Buffer& b : buffers_)
        if (b.buffer == buffer) b.busy = false;
    _draw();
    _flush();
}

void LayerOverlaySurface::_draw() {
    // One frame in flight: the next waits for the compositor's frame callback, and only the
    // newest waiting frame is ever drawn.
    if (!surface_ || !configured_ || frame_callback_ || !frame_waiting_) return;
    Buffer* free_buffer = nullptr;
    // The loop keeps the last free buffer, so when both are free buffers_[1] is used.
    for (Buffer& b : buffers_)
        if (!b.busy) free_buffer = &b;
    if (!free_buffer) return;  // both still read by the compositor; a release calls us again
    // frame_.size() counts pixels; times 4 gives bytes, one buffer's frame_bytes, since both are
    // width_ x height_.
    std::memcpy(free_buffer->pixels, frame_.data(), frame_.size() * 4);
    wl_surface_attach(surface_, free_buffer->buffer, 0, 0);
    // Version 4 takes damage in buffer coordinates and older versions take it in surface
    // coordinates; either way the whole surface is marked.
    if (compositor_version_ >= 4)
        wl_surface_damage_buffer(surface_, 0, 0, width_, height_);
    else
        wl_surface_damage(surface_, 0, 0, width_, height_);
    frame_callback_ = wl_surface_frame(surface_);
    wl_callback_add_listener(frame_callback_, &FRAME_LISTENER, this);
    wl_surface_commit(surface_);
    // The buffer stays busy until the compositor's release event, which may come after later
    // commits.
    free_buffer->busy = true;
    frame_waiting_ = false;
    mapped_ = true;
    // A frame on screen re-arms the log line of _on_closed.
    closed_logged_ = false;
}

bool LayerOverlaySurface::dispatch() {
    if (failed_) return false;
    // Reads without blocking: the notifier calls this when the socket is readable, and a test
    // may call it at any time.
    while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
    // A zero timeout makes poll report readiness without waiting; when nothing is readable, the
    // prepared read has to be cancelled.
    pollfd readable{wl_display_get_fd(display_), POLLIN, 0};
    if (poll(&readable, 1, 0) > 0)
        wl_display_read_events(display_);
    else
        wl_display_cancel_read(display_);
    // Handles what read_events queued by running the listeners above.
    wl_display_dispatch_pending(display_);
    return _check_connection();
}

bool LayerOverlaySurface::roundtrip() {
    if (failed_) return false;
    // Blocks until the compositor answers; its return value is ignored because _check_connection
    // reads the same error state.
    wl_display_roundtrip(display_);
    return _check_connection();
}

void LayerOverlaySurface::_flush() {
    // Once failed_ is set, or before a display exists, nothing more is sent.
    if (display_ && !failed_) wl_display_flush(display_);
}

bool LayerOverlaySurface::_check_connection() {
    // failed_ latches: after the first error, every call returns false without asking the display
    // again.
    if (failed_) return false;
    const int error = wl_display_get_error(display_);
    if (error == 0) return true;
    failed_ = true;
    mapped_ = false;
    // Disabling the notifier stops further dispatch calls from the socket.
    if (notifier_) notifier_->setEnabled(false);
    std::string reason = std::strerror(error);
    // A protocol error is logged with its code and the failing object's interface, as in "protocol
    // error N on zwlr_layer_surface_v1"; other errors give strerror's text.
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
        reason = "protocol error " + std::to_string(code) + " on " +
                 (interface ? interface->name : "an unknown object");
    }
    log_line("[overlay] the compositor connection failed (" + reason +
             "); no overlay until the app restarts");
    return false;
}

}  // namespace quillora::wayland
