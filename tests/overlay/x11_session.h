#pragma once
// A private X display for one test process: Xvfb on a free display number with openbox, and a
// QApplication on it. Both programs are ended when the process ends.
#include <unistd.h>
#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "util/subprocess.h"

namespace quillora::test {

class X11Session {
  public:
    static X11Session& get() {
        static X11Session session;
        return session;
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    ~X11Session() {
        for (Subprocess* p : {&wm_, &xvfb_}) {
            if (p->pid() > 0 && p->running()) {
                p->send_signal(SIGTERM);
                p->wait();
            }
        }
    }

  private:
    static SpawnOptions stdout_piped() {
        SpawnOptions options;
        options.pipe_stdout = true;
        return options;
    }

    X11Session() {
        try {
            // -displayfd picks a free display and prints its number once the server is ready.
            xvfb_ = Subprocess::spawn(
                {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                stdout_piped());
            std::string number;
            char c;
            while (read(xvfb_.stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
            if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
            const std::string display = ":" + number;
            setenv("DISPLAY", display.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            setenv("XDG_RUNTIME_DIR", runtime_dir_.path().c_str(), 1);  // private, mode 0700
            wm_ = Subprocess::spawn({"openbox", "--sm-disable"});
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (
                run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") ==
                std::string::npos) {
                if (std::chrono::steady_clock::now() > deadline)
                    throw std::runtime_error("openbox did not start");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            static int argc = 1;
            static char name[] = "overlay_x11_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);  // lives until the process ends
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }

    TempDir runtime_dir_;
    Subprocess xvfb_, wm_;
    std::string error_;
};

// Runs the event loop in slices until cond holds or the timeout passes.
inline bool pump_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

inline void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

}  // namespace quillora::test
