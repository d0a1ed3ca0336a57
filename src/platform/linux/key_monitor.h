#pragma once
// The global key monitor: XInput2 raw key presses and releases on the root window, seen on our
// own X connection whatever window has the focus, without grabbing (the key still reaches that
// window). Raw events carry no auto-repeat, so a held key is one press and one release. Raw events carry no modifier state, and asking the server when one arrives is racy
// for fast chords, so the modifiers are tracked from XKB state events on the same connection,
// which arrive in order with the keys.
#include <memory>

#include "platform/platform.h"

class QSocketNotifier;

namespace quillora::x11 {

class KeyMonitor {
  public:
    // Opens the connection and selects the events; throws std::runtime_error with the reason
    // when the display lacks XInput 2.2 or XKB. Main thread, with a Qt application running.
    explicit KeyMonitor(KeyMonitorHandler handler);
    ~KeyMonitor();
    KeyMonitor(const KeyMonitor&) = delete;
    KeyMonitor& operator=(const KeyMonitor&) = delete;

    // Handles whatever has arrived (also called by the socket notifier).
    void drain();

    struct Impl;

  private:
    void select_events();  // throws when the display lacks what we need

    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::x11
