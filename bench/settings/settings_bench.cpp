// How long the settings window takes from its key to being drawn, and the CPU its live previews
// take while it is open, with the real application on a private Xvfb desktop.
//
// Drawn means: the window's upper part (tab bar, hotkey row, switches; the previews below move)
// on screen matches, to 98 % of its pixels, what a fully drawn window shows there. The reference
// picture comes from a first application instance; a second, fresh instance gives the first open
// (the window is built then) and the later opens. Times run from just before `xdotool key` is
// started; the cost of starting xdotool for a key nobody handles is printed beside them.
//
// CPU: the application's user + system time over 10 s with the window open and the previews
// running (speech playing into the virtual microphone, then silence), beside 10 s with it closed.
//
// Run: build/bench/settings/settings_bench [opens]   (default 8 later opens)
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_timing.h"
#include "e2e_session.h"
#include "support/test_support.h"

using namespace quillora;
using namespace quillora::e2e;
using quillora::bench::Clock;
namespace fs = std::filesystem;

namespace {

std::string settings_window_id() {
    RunResult r =
        run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Quillora Settings$"});
    std::istringstream lines(r.out);
    std::string id;
    std::getline(lines, id);
    return id;
}

QRect window_rect(const std::string& id) {
    RunResult r = run_capture({"xdotool", "getwindowgeometry", "--shell", id});
    int x = 0, y = 0, w = 0, h = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
        if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) h = std::stoi(line.substr(7));
    }
    return QRect(x, y, w, h);
}

// The window's upper part: tabs, hotkey, switches (nothing there moves).
QRect band_of(const QRect& window) {
    return QRect(window.x(), window.y(), window.width(), 150);
}

QImage grab(const QRect& r) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

double matching(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 0;
    long same = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) same += pa[x] == pb[x];
    }
    return double(same) / (a.width() * a.height());
}

// Milliseconds from the key until the band matches the reference; -1 when it never does.
double open_and_time(const QRect& band, const QImage& reference) {
    const auto start = Clock::now();
    press("ctrl+shift+comma");
    while (bench::ms_since(start) < 20000) {
        if (matching(grab(band), reference) >= 0.98) return bench::ms_since(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

void close_window() {
    const std::string id = settings_window_id();
    if (id.empty()) return;
    run_capture({"xdotool", "windowactivate", "--sync", id});
    press("ctrl+w");
    test::wait_until([] { return settings_window_id().empty(); }, std::chrono::seconds(20));
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) {
            stime = std::stol(f);
            break;
        }
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Percent of one core the app used over seconds.
double cpu_percent(pid_t pid, int seconds) {
    const double before = cpu_seconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 100.0 * (cpu_seconds(pid) - before) / (bench::ms_since(start) / 1000.0);
}

void prepare(const Desktop& desktop) {
    const fs::path model = test::fixture_model_dir();
    std::error_code ec;
    if (fs::exists(model, ec)) desktop.place_model(model);
    test::write_file(desktop.data_dir() / "config.json", R"({"onboarded": true})");
}

}  // namespace

int main(int argc, char** argv) {
    const int opens = argc > 1 ? std::atoi(argv[1]) : 8;
    Desktop desktop;
    prepare(desktop);
    int qargc = 1;
    char name[] = "settings_bench";
    char* qargv[] = {name, nullptr};
    QGuiApplication gui(qargc, qargv);
    TargetWindow target(desktop.root(), "another-program");

    // The reference picture, from a first instance.
    QRect band;
    QImage reference;
    {
        App app(desktop, "reference.log");
        if (!app.wait_log("Quillora running.")) {
            std::fprintf(stderr, "the app did not start:\n%s", app.log().c_str());
            return 1;
        }
        app.wait_log("[transcribe] worker ready", std::chrono::seconds(60));
        target.activate();
        press("ctrl+shift+comma");
        if (!test::wait_until([] { return !settings_window_id().empty(); },
                              std::chrono::seconds(30))) {
            std::fprintf(stderr, "no settings window:\n%s", app.log().c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        band = band_of(window_rect(settings_window_id()));
        reference = grab(band);
    }

    App app(desktop, "bench.log");
    app.wait_log("Quillora running.");
    app.wait_log("[transcribe] worker ready", std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<double> xdotool_only;
    for (int i = 0; i < 5; ++i) {
        target.activate();
        const auto start = Clock::now();
        press("shift");
        xdotool_only.push_back(bench::ms_since(start));
    }
    target.activate();
    const double first = open_and_time(band, reference);
    std::vector<double> later;
    for (int i = 0; i < opens; ++i) {
        close_window();
        target.activate();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double ms = open_and_time(band, reference);
        if (ms >= 0) later.push_back(ms);
    }

    // CPU: closed (idle app) beside open with the previews running.
    close_window();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double closed = cpu_percent(app.pid(), 10);
    target.activate();
    press("ctrl+shift+comma");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const fs::path speech = make_speech(desktop.root(),
                                        "the previews follow the voice while the settings window "
                                        "is open and stop when it closes again");
    std::thread speaker([&] { desktop.play(speech); });
    const double open_speech = cpu_percent(app.pid(), 5);
    speaker.join();
    const double open_silence = cpu_percent(app.pid(), 10);
    close_window();

    std::printf("settings window, key to drawn (Xvfb %dx%d)\n", Desktop::SCREEN_W,
                Desktop::SCREEN_H);
    bench::report_ms("reference: xdotool key for an unhandled key", xdotool_only, 1);
    std::printf("%-52s %7.1f ms\n", "first open (window built)", first);
    bench::report_ms("later opens", later, 1);
    std::printf("app CPU, %% of one core:\n");
    std::printf("%-52s %6.1f %%\n", "  window closed (reference)", closed);
    std::printf("%-52s %6.1f %%\n", "  window open, previews, speech playing (5 s)", open_speech);
    std::printf("%-52s %6.1f %%\n", "  window open, previews, silence (10 s)", open_silence);
    return 0;
}
