#pragma once
// A private X display for one test process: Xvfb on a display number it picks itself, openbox
// on it, DISPLAY pointing at it, and a Qt application on top (the clipboard and the key monitor
// need one). Plus helpers that start the windows a paste goes into and run X tools.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/subprocess.h"

namespace quillora::test {

class XSession {
  public:
    XSession();  // throws std::runtime_error when Xvfb or openbox does not come up
    ~XSession();
    const std::string& display() const { return display_; }

  private:
    bool wm_alive() const;

    Subprocess xvfb_, wm_;
    std::string display_;
};

// Runs Qt's event loop on this thread until cond holds or timeout passes.
bool pump_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs a program to its end while this thread keeps serving Qt events (xclip asks our process
// for the selection it owns, so the main thread must not block).
RunResult run_pumping(const std::vector<std::string>& argv);
// Runs a program and fails the test when it exits non-zero.
std::string run_ok(const std::vector<std::string>& argv);

// A window of another process: a line edit (paste_target) or an xterm running cat. Ended with
// the object.
class TargetWindow {
  public:
    // A line edit that writes its text and the keys it receives to files in dir.
    static std::unique_ptr<TargetWindow> line_edit(const std::filesystem::path& dir,
                                                   const std::string& name);
    // An xterm whose typed input (unbuffered) is written to a file in dir.
    static std::unique_ptr<TargetWindow> xterm(const std::filesystem::path& dir,
                                               const std::string& name);
    ~TargetWindow();

    unsigned long window() const { return window_; }
    std::string text() const;  // what arrived so far
    std::string keys() const;  // line edit only: one line per key press
    void activate() const;     // brings it forward and waits until it is active

  private:
    Subprocess process_;
    unsigned long window_ = 0;
    std::filesystem::path text_file_, keys_file_;
};

}  // namespace quillora::test
