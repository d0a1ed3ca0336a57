// Time from paste_text being called to the text being visible in the target window, on a
// private Xvfb display with openbox: the remembered window is behind another one, so each run
// includes activation, the 80 ms settle and the chord. Beside it, the same text pasted by an
// external tool (xdotool's Control+V into the already focused window, clipboard set first) as
// the reference. Run it on a quiet machine; it prints figures and never fails.
#include <stdlib.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "bench_timing.h"
#include "core/paste_pipeline.h"
#include "platform/linux/linux_platform.h"
#include "support/test_support.h"
#include "x11_harness.h"

using namespace quillora;
using bench::Clock;
using bench::ms_since;

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    test::TempDir runtime, dir;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillora-bench-bus", 1);
    test::XSession session;
    QApplication app(argc, argv);
    install_platform(std::make_shared<LinuxPlatform>());

    auto target = test::TargetWindow::line_edit(dir.path(), "target");
    auto other = test::TargetWindow::line_edit(dir.path(), "other");
    target->activate();
    std::optional<TargetApp> remembered = capture_frontmost();
    if (!remembered) {
        std::fprintf(stderr, "no frontmost window\n");
        return 1;
    }

    std::vector<double> ours, reference;
    for (int i = 0; i < runs; ++i) {
        other->activate();
        const std::string token = " p" + std::to_string(i);
        auto start = Clock::now();
        auto done = std::async(std::launch::async, [&] { paste_text(token, remembered); });
        if (!test::pump_until([&] { return ends_with(target->text(), token); }))
            std::fprintf(stderr, "run %d: paste never arrived\n", i);
        ours.push_back(ms_since(start));
        done.get();

        target->activate();
        const std::string ref = " r" + std::to_string(i);
        platform().set_clipboard_text(ref);
        auto ref_start = Clock::now();
        auto ref_done = std::async(std::launch::async, [] {
            return run_capture({"xdotool", "key", "ctrl+v"});
        });
        if (!test::pump_until([&] { return ends_with(target->text(), ref); }))
            std::fprintf(stderr, "run %d: reference paste never arrived\n", i);
        reference.push_back(ms_since(ref_start));
        ref_done.get();
    }
    std::printf("paste latency on Xvfb + openbox (%d runs each)\n", runs);
    bench::report_ms("paste_text into a window behind another", ours, 1);
    bench::report_ms("reference: xdotool ctrl+v, target focused", reference, 1);
    install_platform(nullptr);
    return 0;
}
