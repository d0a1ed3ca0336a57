#pragma once
// A pointer device for tests in a headless Wayland session (which has none of its own): moves
// and clicks through the compositor's virtual-pointer protocol, on a connection of its own.
// While it exists the seat has a pointer, so clients bind one and receive its events.
#include <cstdint>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;

namespace quillora::test {

inline constexpr uint32_t BUTTON_LEFT = 0x110;    // BTN_LEFT
inline constexpr uint32_t BUTTON_MIDDLE = 0x112;  // BTN_MIDDLE

class VirtualPointer {
  public:
    // display: a socket name or an absolute path (WAYLAND_DISPLAY's forms).
    explicit VirtualPointer(const std::string& display);
    ~VirtualPointer();
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    // Empty when the pointer works, else why not.
    const std::string& error() const { return error_; }
    // Moves to (x, y) of a layout width x height pixels; true once the compositor has it.
    bool move_to(int x, int y, int width, int height);
    // Presses and releases a button where the pointer is; true once the compositor has it.
    bool click(uint32_t button);

  private:
    bool _sync();
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    uint32_t time_ = 1;
    std::string error_;
};

}  // namespace quillora::test
