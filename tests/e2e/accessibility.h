#pragma once
// Windows of the tray application read and pressed through the accessibility bus, as a screen
// reader meets them (atspi.py with Debian's pyatspi, run by /usr/bin/python3).
#include <string>
#include <vector>

#include "e2e_session.h"

namespace quillora::e2e {

// The accessibility bus on the desktop's session bus, and apps started meanwhile told to use it.
// Make it after the Desktop and before the App.
class AccessibilityBus {
  public:
    AccessibilityBus();
    ~AccessibilityBus();

  private:
    Child launcher_;
};

// One part of a window as the accessibility bus describes it.
struct Part {
    std::string role, name, description;
    bool enabled = false;
    bool showing = false;
    bool checked = false;
    bool selected = false;
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

// Runs atspi.py with args.
RunResult atspi(const std::vector<std::string>& args);
// The parts of window title, in reading order; empty when it does not show within timeout_s.
std::vector<Part> window_parts(const std::string& title, int timeout_s = 60);
// The index-th part with role and name, or null.
const Part* find(const std::vector<Part>& parts, const std::string& role, const std::string& name,
                 int index = 0);
// The first part with this accessible description, or null.
const Part* described(const std::vector<Part>& parts, const std::string& description);
// Every part on a line, for failure messages.
std::string texts_of(const std::vector<Part>& parts);

}  // namespace quillora::e2e
