#include "x11_harness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace quillora::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

SpawnOptions stdout_piped() {
    SpawnOptions o;
    o.pipe_stdout = true;
    return o;
}

// One line from fd, or "" after timeout.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

void end(Subprocess& process) {
    if (process.pid() <= 0 || !process.running()) return;
    process.send_signal(SIGTERM);
    for (int i = 0; i < 300 && process.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (process.running()) process.send_signal(SIGKILL);
    process.wait();
}

std::string slurp(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "";
    return read_file(path);
}

}  // namespace

XSession::XSession() {
    // -displayfd: Xvfb picks a free display number itself and tells us, so two test processes
    // never race for one.
    xvfb_ = Subprocess::spawn(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        stdout_piped());
    std::string number = read_line(xvfb_.stdout_fd(), std::chrono::seconds(30));
    if (number.empty()) {
        end(xvfb_);
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    // WORKAROUND: on a loaded machine openbox has been seen not to take over the display now
    // and then; a second start gets it going, and its own messages explain a real failure.
    for (int attempt = 0; attempt < 2 && !wm_alive(); ++attempt) {
        end(wm_);
        SpawnOptions quiet;
        quiet.pipe_stderr = true;
        wm_ = Subprocess::spawn({"openbox", "--sm-disable"}, quiet);
        wait_until([&] { return wm_alive() || !wm_.running(); }, 60s);
    }
    if (!wm_alive()) {
        std::string why;
        char buf[4096];
        pollfd p{wm_.stderr_fd(), POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            ssize_t n = ::read(wm_.stderr_fd(), buf, sizeof buf);
            if (n > 0) why.assign(buf, size_t(n));
        }
        end(wm_);
        end(xvfb_);
        throw std::runtime_error("openbox did not come up on " + display_ + ": " + why);
    }
}

bool XSession::wm_alive() const {
    RunResult r = run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return r.exit_code == 0 && r.out.find("window id #") != std::string::npos;
}

XSession::~XSession() {
    end(wm_);
    end(xvfb_);
}

bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

RunResult run_pumping(const std::vector<std::string>& argv) {
    auto result = std::async(std::launch::async, [argv] { return run_capture(argv); });
    pump_until(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30));
    return result.get();
}

std::string run_ok(const std::vector<std::string>& argv) {
    RunResult r = run_capture(argv);
    EXPECT_EQ(r.exit_code, 0) << argv.front() << ": " << r.err;
    return r.out;
}

std::unique_ptr<TargetWindow> TargetWindow::line_edit(const fs::path& dir,
                                                      const std::string& name) {
    auto w = std::unique_ptr<TargetWindow>(new TargetWindow);
    w->text_file_ = dir / (name + ".text");
    w->keys_file_ = dir / (name + ".keys");
    w->process_ = Subprocess::spawn({(bin_dir() / "paste_target").string(), w->text_file_.string(),
                                     w->keys_file_.string(), name},
                                    stdout_piped());
    std::string id = read_line(w->process_.stdout_fd(), std::chrono::seconds(30));
    if (id.empty()) throw std::runtime_error("paste_target did not show its window");
    w->window_ = std::stoul(id);
    return w;
}

std::unique_ptr<TargetWindow> TargetWindow::xterm(const fs::path& dir, const std::string& name) {
    auto w = std::unique_ptr<TargetWindow>(new TargetWindow);
    w->text_file_ = dir / (name + ".text");
    fs::path id_file = dir / (name + ".id");
    // Non-canonical input: cat gets each pasted byte at once, without waiting for a newline.
    std::string script = "echo $WINDOWID > '" + id_file.string() + "'.tmp && mv '" +
                         id_file.string() + "'.tmp '" + id_file.string() +
                         "'; stty -icanon -echo; exec cat > '" + w->text_file_.string() + "'";
    w->process_ = Subprocess::spawn({"xterm", "-title", name, "-e", "sh", "-c", script});
    if (!wait_until([&] { return fs::exists(id_file); }, std::chrono::seconds(30)))
        throw std::runtime_error("xterm did not start");
    // $WINDOWID names xterm's inner widget; the window manager activates its top level, which
    // carries the title.
    std::string found =
        run_capture({"xdotool", "search", "--sync", "--name", "^" + name + "$"}).out;
    if (found.empty()) throw std::runtime_error("xterm's window not found");
    w->window_ = std::stoul(found.substr(0, found.find('\n')));
    return w;
}

TargetWindow::~TargetWindow() {
    end(process_);
}

std::string TargetWindow::text() const {
    return slurp(text_file_);
}
std::string TargetWindow::keys() const {
    return slurp(keys_file_);
}

void TargetWindow::activate() const {
    const std::string id = std::to_string(window_);
    auto active = [&] { return run_capture({"xdotool", "getactivewindow"}).out == id + "\n"; };
    // A request for a window that is not mapped yet is dropped by the window manager, so it is
    // repeated until the window manager reports the window active (it does so once the window
    // really has the focus); a loaded machine can take a while.
    bool ok = false;
    for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
        run_capture({"xdotool", "windowactivate", id});
        ok = wait_until(active, 1s);
    }
    EXPECT_TRUE(ok) << "window " << id << " never became active";
}

}  // namespace quillora::test
