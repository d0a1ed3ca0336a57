#pragma once
// Watches the current desktop (workspace): the window manager's _NET_CURRENT_DESKTOP property
// on the root window, on our own X connection watched on the main thread.
#include <functional>
#include <memory>

class QSocketNotifier;

namespace quillora::x11 {

class DesktopWatcher {
  public:
    // Opens the connection and starts watching; throws std::runtime_error when the display
    // cannot be opened. Main thread, with a Qt application running. on_change runs on the main
    // thread each time the current desktop becomes another one.
    explicit DesktopWatcher(std::function<void()> on_change);
    ~DesktopWatcher();
    DesktopWatcher(const DesktopWatcher&) = delete;
    DesktopWatcher& operator=(const DesktopWatcher&) = delete;

    // Handles whatever has arrived (also called by the socket notifier).
    void drain();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::x11
