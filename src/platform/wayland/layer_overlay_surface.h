#pragma once
// LayerOverlaySurface: the recording overlay of a Wayland session, drawn as a layer-shell
// surface on the overlay layer (above every window, full-screen ones included), anchored at the
// bottom centre of the output the compositor chooses (the one with the focus on sway), with no
// keyboard interactivity and an empty input region, so it never takes the focus and every click
// goes to the window below.
//
// It speaks to the compositor on a Wayland connection of its own, watched on the main thread,
// so a protocol error here can only end the overlay, never the toolkit's windows. Frames are
// copied into one of two shared-memory buffers and committed when the compositor asks for the
// next one (frame callbacks); the newest frame waits while it is busy.
//
// Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_display;
struct wl_registry;
struct wl_shm;
struct wl_surface;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;
class QSocketNotifier;

namespace quillora::wayland {

// Distance between the overlay and the bottom edge of the output (or a panel that reserves it).
inline constexpr int OVERLAY_BOTTOM_MARGIN = 48;
// What the compositor is told the surface is for (compositors may match rules on it).
inline constexpr const char* OVERLAY_NAMESPACE = "quillora-overlay";

class LayerOverlaySurface : public OverlaySurface {
  public:
    // A surface of width x height pixels on the compositor that WAYLAND_DISPLAY names. None when
    // no compositor answers or it lacks the layer shell; `why` then says which, for the log.
    static std::unique_ptr<LayerOverlaySurface> create(int width, int height,
                                                       std::string* why = nullptr);
    // Whether the session's compositor offers what the surface needs (asks on a short-lived
    // connection); `why` as for create.
    static bool available(std::string* why = nullptr);

    ~LayerOverlaySurface() override;
    LayerOverlaySurface(const LayerOverlaySurface&) = delete;
    LayerOverlaySurface& operator=(const LayerOverlaySurface&) = delete;

    void present(const uint32_t* pixels, int width, int height, int stride) override;
    void hide() override;
    bool on_screen() const override { return mapped_; }

    // Reads and handles whatever the compositor has sent (the socket notifier does this by
    // itself; tests call it to wait without an event loop). False once the connection failed.
    bool dispatch();
    // Waits until the compositor has handled every request sent so far and their answers are
    // handled here. False once the connection failed.
    bool roundtrip();

    // Callbacks of the protocol listeners (public so the C listeners can reach them).
    void _on_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    void _on_configure(uint32_t serial);
    void _on_closed();
    void _on_frame_done();
    void _on_release(wl_buffer* buffer);

  private:
    struct Buffer {
        wl_buffer* buffer = nullptr;
        uint32_t* pixels = nullptr;
        bool busy = false;  // attached and not yet released by the compositor
    };

    LayerOverlaySurface(int width, int height);
    bool _connect(std::string* why);
    bool _make_buffers(std::string* why);
    void _map();
    void _unmap();
    void _draw();
    void _flush();
    bool _check_connection();

    const int width_, height_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* layer_shell_ = nullptr;
    uint32_t compositor_version_ = 0, layer_shell_version_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;

    void* pool_memory_ = nullptr;
    size_t pool_size_ = 0;
    Buffer buffers_[2];

    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_surface_ = nullptr;
    wl_callback* frame_callback_ = nullptr;
    bool configured_ = false;      // the first configure was acked: buffers may be attached
    bool mapped_ = false;          // a frame was committed since the surface was made
    std::vector<uint32_t> frame_;  // the newest frame, width_ x height_, tightly packed
    bool frame_waiting_ = false;   // frame_ has not been committed yet
    bool failed_ = false;          // the connection broke; the surface stays hidden for good
    bool closed_logged_ = false;   // a close by the compositor was logged since the last frame
};

// create for the platform interface: throws std::runtime_error with the reason when the surface
// cannot be made.
std::unique_ptr<OverlaySurface> make_layer_overlay_surface(int width, int height);

}  // namespace quillora::wayland
