#pragma once
// The X11 clipboard held by a connection and a thread of our own ("x11-clipboard"), for a
// Wayland session whose compositor lets no client without the focus set its clipboard (GNOME's
// mutter offers no data-control): mutter carries an XWayland client's CLIPBOARD to Wayland
// clients, whatever has the focus, so text owned here is what the focused window pastes.
//
// The text is offered as UTF8_STRING and text/plain;charset=utf-8 (with TARGETS and TIMESTAMP)
// until another client takes the selection. A server that goes away ends the thread, never the
// process.
#include <memory>
#include <string>

namespace quillora::x11 {

class ClipboardOwner {
  public:
    // Connects to display ("" for $DISPLAY); nothing when no X server answers there.
    static std::unique_ptr<ClipboardOwner> connect(const std::string& display = "");
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Takes CLIPBOARD (and PRIMARY with also_primary) with text; returns once the server names
    // us the owner. Any thread. Throws std::runtime_error when it does not in time.
    void set_text(const std::string& text, bool also_primary);
    // False once the X server has gone away (every later set_text throws).
    bool connected() const;
    // The display's name, for logs.
    const std::string& display_name() const { return name_; }

  private:
    struct Impl;
    explicit ClipboardOwner(std::unique_ptr<Impl> impl, std::string name);
    std::unique_ptr<Impl> impl_;
    std::string name_;
};

}  // namespace quillora::x11
