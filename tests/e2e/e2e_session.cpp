/*
 * Sets up an isolated X desktop for end-to-end tests and drives the application from outside
 * through command-line tools. Desktop's constructor starts its pieces in a fixed order and waits
 * for each to be ready before starting the next; the environment variables it exports (DISPLAY,
 * the bus address, the XDG folders) are inherited by every child spawned later, including the app.
 * Its destructor ends the Child members in reverse. App runs a private copy of the executable with
 * its output appended to a log, and its destructor also kills every process started from that
 * copy. The free helpers poll files, logs and X state through test::wait_until, and talk to a
 * transcription worker with one JSON line per request and per reply over its pipes.
 */
#include "e2e_session.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "engine/hub.h"
#include "engine/whisper_catalog.h"
#include "util/json.h"

namespace quillora::e2e {
namespace fs = std::filesystem;

namespace {

// Fixed snapshot name: place_model creates a snapshots folder of this name and writes the same
// string into refs/main, so the cache lookup resolves to the symlinked fixture files.
constexpr const char* FIXTURE_COMMIT = "5e1f0a3c9b7d2e4f6a8b0c1d3e5f7a9b1c3d5e7f";

// Reads one line with a fresh buffer, so any bytes after the first newline are dropped; a timeout
// or a closed pipe gives "", which callers treat as a failure to start.
std::string first_line(int fd, std::chrono::milliseconds timeout) {
    std::string pending;
    return test::read_line(fd, pending, timeout).value_or("");
}

bool ok(const std::vector<std::string>& argv) {
    return run_capture(argv).exit_code == 0;
}

// Throws with the exit code and stderr of the tool, for steps without which the test means
// nothing.
void must(const std::vector<std::string>& argv) {
    RunResult r = run_capture(argv);
    if (r.exit_code != 0)
        throw std::runtime_error(argv.front() + " failed (" + std::to_string(r.exit_code) +
                                 "): " + r.err);
}

// stdout is piped only when asked, for children whose first output line is read: Xvfb's display
// number, the bus address, the target's window id.
Child spawn(const std::vector<std::string>& argv, bool pipe_stdout = false) {
    SpawnOptions options;
    options.pipe_stdout = pipe_stdout;
    return Child(Subprocess::spawn(argv, options));
}

// A program whose output goes to a file (or nowhere), so nothing ever blocks on a full pipe.
Child spawn_logged(const std::vector<std::string>& argv, const fs::path& log) {
    // The log path arrives as $1 and is shifted away, so "$@" is exactly argv; exec replaces the
    // shell, so the Child's pid and signals reach the program itself, and >> lets a restarted
    // program add to the same log.
    std::vector<std::string> sh = {"sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh",
                                   log.string()};
    sh.insert(sh.end(), argv.begin(), argv.end());
    return spawn(sh);
}

// xprop prints "window id #" only when the root window's check property holds a window, so a
// window manager that has not taken over yet reads as false.
bool wm_alive() {
    RunResult r = run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return r.exit_code == 0 && r.out.find("window id #") != std::string::npos;
}

// Asks the bus daemon itself through NameHasOwner; only a reply of "boolean true" counts as owned.
bool bus_name_owned(const std::string& name) {
    RunResult r = run_capture({"dbus-send", "--session", "--print-reply",
                               "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return r.exit_code == 0 && r.out.find("boolean true") != std::string::npos;
}

// A missing file reads as empty, so polls may begin before the file exists.
std::string slurp(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "";
    return test::read_file(path);
}

// Example: "  hi \n" becomes "hi". An all-whitespace string is emptied by the first erase, and end
// is then npos, so the second erase keeps it empty.
std::string trimmed(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    auto end = s.find_last_not_of(ws);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// One output line per visible window of the app's class; no match prints nothing and gives 0.
size_t visible_app_windows() {
    RunResult r = run_capture({"xdotool", "search", "--onlyvisible", "--classname", "quillora"});
    return size_t(std::count(r.out.begin(), r.out.end(), '\n'));
}

}  // namespace

// Ends the process this Child holds before taking over the other's, so assigning a new spawn to a
// member (as Desktop's retry loops do) never leaves the old process running.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        end();
        process_ = std::move(other.process_);
    }
    return *this;
}

// A Child without a pid returns at once, so end() may run again from the destructor. SIGTERM
// first, SIGKILL after 10 s; wait() reaps either way, and the empty Subprocess marks it ended.
void Child::end() {
    if (process_.pid() <= 0) return;
    if (process_.running()) {
        process_.send_signal(SIGTERM);
        if (!test::wait_until([&] { return !process_.running(); }, 10s))
            process_.send_signal(SIGKILL);
    }
    process_.wait();
    process_ = Subprocess();
}

Desktop::Desktop(bool with_microphone, bool with_tray) {
    const fs::path home = root() / "home", run = root() / "run", pulse = root() / "pulse";
    for (const fs::path& dir : {home / ".local" / "share", home / ".config", run})
        fs::create_directories(dir);
    // Only the owner may enter the runtime folder, as programs using XDG_RUNTIME_DIR expect of it.
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("HF_HUB_OFFLINE", "1", 1);  // nothing here may reach the network
    // Every worker here (the app's and the tests' own) samples its fallback decoding from the
    // same seed, so one audio gives one transcript.
    setenv("QUILLORA_SAMPLING_SEED", "1", 1);
    // Cleared so no client here finds an outside session bus or Wayland display; the private bus
    // address is exported further down.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("WAYLAND_DISPLAY");

    // -displayfd: Xvfb picks a free display number itself, so two tests never race for one.
    // WORKAROUND: on a loaded machine openbox has been seen not to take over the display now and
    // then (a second start gets it going), and, with tests starting side by side, a fresh server
    // that no client could open (a new server gets it going).
    bool wm_up = false;
    // Up to three servers, each with up to two openbox starts; wm_up ends both loops. Spawning
    // into xvfb_ again ends the previous server through Child's move assignment.
    for (int server = 0; server < 3 && !wm_up; ++server) {
        xvfb_ = spawn(
            {"Xvfb", "-displayfd", "1", "-screen", "0",
             std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24", "-nolisten", "tcp"},
            true);
        // With -displayfd 1 Xvfb writes its chosen display number as a line on stdout; "99" gives
        // DISPLAY ":99".
        const std::string number = first_line(xvfb_.process().stdout_fd(), 30s);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        // wm_alive() is checked before each start, so an openbox that came up late is not started
        // twice; the wait also ends early when openbox exits.
        for (int attempt = 0; attempt < 2 && !(wm_up = wm_alive()); ++attempt) {
            wm_ = spawn_logged({"openbox", "--sm-disable"}, root() / "openbox.log");
            test::wait_until([&] { return wm_alive() || !wm_.process().running(); }, 60s);
        }
        // The inner condition is not checked after the last attempt, so an openbox that came up
        // during the final wait is caught here.
        wm_up = wm_up || wm_alive();
    }
    if (!wm_up)
        throw std::runtime_error("openbox did not come up: " + slurp(root() / "openbox.log"));

    // The log path is $0 of sh -c; --print-address=1 makes the bus address the first stdout line,
    // which is read next and exported to every later child.
    bus_ = spawn({"sh", "-c", "exec dbus-daemon --session --nofork --print-address=1 2>>\"$0\"",
                  (root() / "dbus.log").string()},
                 true);
    const std::string address = first_line(bus_.process().stdout_fd(), 30s);
    if (address.empty()) throw std::runtime_error("the session bus did not start");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // Records every notification posted on the bus; started before the daemon that shows them.
    notify_log_ = root() / "notifications.log";
    monitor_ = spawn_logged(
        {"dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"},
        notify_log_);
    // A non-empty log is taken as the monitor running; notification_posted later searches this
    // same file.
    if (!test::wait_until([&] { return !slurp(notify_log_).empty(); }, 30s))
        throw std::runtime_error("dbus-monitor did not start");
    notifier_ = spawn_logged({"dunst"}, root() / "dunst.log");
    // dunst counts as ready once it owns the notification name on the bus; its log goes into the
    // error.
    if (!test::wait_until([] { return bus_name_owned("org.freedesktop.Notifications"); }, 30s))
        throw std::runtime_error("dunst did not take the notification service: " +
                                 slurp(root() / "dunst.log"));

    // The tray host comes up before the app, as on a real desktop.
    if (with_tray)
        tray_ = spawn_logged({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                              "--width", std::to_string(TRAY_W), "--height", std::to_string(TRAY_H),
                              "--transparent", "false", "--SetDockType", "true"},
                             root() / "trayer.log");
    // xdotool search exits non-zero until a window of trayer's class exists.
    if (with_tray && !test::wait_until(
                         [] {
                             return ok({"xdotool", "search", "--classname", "trayer"});
                         },
                         30s))
        throw std::runtime_error("trayer did not start: " + slurp(root() / "trayer.log"));

    // The microphone: a private PulseAudio daemon with a null sink whose monitor is the default
    // source. Without it, the environment still names its socket, so nothing starts a daemon of
    // its own and there is no input device at all.
    pulse_command_ = test::private_pulse_command(pulse, home);
    if (with_microphone) start_microphone();
}

void Desktop::start_microphone() {
    const fs::path pulse = root() / "pulse";
    pulse_ = spawn_logged(pulse_command_, pulse / "daemon.log");
    if (!test::private_pulse_ready())
        throw std::runtime_error("PulseAudio did not come up: " + slurp(pulse / "daemon.log"));
}

Desktop::~Desktop() {
    // The app and its workers are gone by now (App is destroyed first); the rest in reverse.
    pulse_.end();
    tray_.end();
    notifier_.end();
    monitor_.end();
    bus_.end();
    wm_.end();
    xvfb_.end();
}

fs::path Desktop::data_dir() const {
    return root() / "home" / ".local" / "share" / "Sayvane";
}

// Each entry of model_folder is symlinked by absolute path into snapshots/<FIXTURE_COMMIT>, and
// refs/main names that snapshot. A second call on the same desktop throws, as create_symlink does
// not replace existing links.
void Desktop::place_model(const fs::path& model_folder) const {
    const fs::path repo =
        data_dir() / "whisper_models" / hub::repo_folder_name(CT2_REPOS.at("base"));
    fs::create_directories(repo / "snapshots" / FIXTURE_COMMIT);
    fs::create_directories(repo / "refs");
    for (const auto& entry : fs::directory_iterator(model_folder))
        fs::create_symlink(fs::absolute(entry.path()),
                           repo / "snapshots" / FIXTURE_COMMIT / entry.path().filename());
    test::write_file(repo / "refs" / "main", FIXTURE_COMMIT);
}

void Desktop::play(const fs::path& wav) const {
    // The device is a sink of the private daemon; must() throws when paplay fails.
    must({"paplay", "--device=vmic", wav.string()});
}

bool Desktop::notification_posted(const std::string& fragment) const {
    // Plain substring search over the whole monitor log, so a fragment matches anywhere in a
    // printed Notify call's arguments.
    return slurp(notify_log_).find(fragment) != std::string::npos;
}

std::string Desktop::clipboard() const {
    // A failing xclip gives "" rather than an error.
    RunResult r = run_capture({"xclip", "-o", "-selection", "clipboard"});
    return r.exit_code == 0 ? r.out : "";
}

// With TRAY_W 200, TRAY_H 30 and SCREEN_W 1280 the crop is "200x30+1080+0"; +repage drops the
// offset. shot.png gets shot-tray.png beside it.
void Desktop::screenshot(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    must({"import", "-window", "root", path.string()});
    fs::path tray = path;
    tray.replace_filename(path.stem().string() + "-tray.png");
    must({"convert", path.string(), "-crop",
          std::to_string(TRAY_W) + "x" + std::to_string(TRAY_H) + "+" +
              std::to_string(SCREEN_W - TRAY_W) + "+0",
          "+repage", tray.string()});
}

fs::path App::executable(const Desktop& desktop) {
    return desktop.root() / "app" / "quillora";
}

// Copied only when missing, so a second App on the same desktop reuses the copy. The resources are
// copied with an error code, so a missing one is passed over, while a missing executable throws.
fs::path App::install(const Desktop& desktop) {
    const fs::path exe = executable(desktop);
    if (!fs::exists(exe)) {
        fs::create_directories(exe.parent_path());
        fs::copy_file(test::bin_dir() / "quillora", exe);
        // The drawn tray icon needs nothing, but the window icon and the acknowledgments do.
        for (const char* resource : {"quillora.svg", "THIRD_PARTY_LICENSES.txt"}) {
            std::error_code ec;
            fs::copy_file(test::bin_dir() / resource, exe.parent_path() / resource, ec);
        }
    }
    return exe;
}

// An empty executable means the private copy; exe_ is kept so the destructor can find every
// process started from it.
App::App(const Desktop& desktop, const std::string& log_name, const fs::path& executable,
         const std::vector<std::string>& args)
    : exe_(executable.empty() ? install(desktop) : executable), log_(desktop.root() / log_name) {
    std::vector<std::string> argv = {exe_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = spawn_logged(argv, log_);
}

App::~App() {
    child_.end();
    // Workers started from the same file that outlived the app are matched by their /proc exe link
    // and killed.
    kill_processes_running(exe_);
}

std::string App::log() const {
    return slurp(log_);
}

bool App::wait_log(const std::string& fragment, std::chrono::milliseconds timeout) const {
    return test::wait_until([&] { return log().find(fragment) != std::string::npos; }, timeout);
}

// nullopt while the app still runs after timeout; otherwise wait() reaps it and gives its status.
std::optional<int> App::exit_status(std::chrono::milliseconds timeout) {
    if (!test::wait_until([&] { return !running(); }, timeout)) return std::nullopt;
    return child_.process().wait();
}

void App::kill_now() {
    child_.process().send_signal(SIGKILL);
    child_.process().wait();
}

// Compares the exe link of each numeric /proc entry with the canonical path of file, so a relative
// or symlinked path still matches. Entries whose link cannot be read are skipped, and an
// unreadable /proc gives an empty list.
std::vector<pid_t> processes_running(const fs::path& file) {
    std::vector<pid_t> out;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(file, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
        if (!link_ec && exe == target) out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

void kill_processes_running(const fs::path& file) {
    // SIGKILL leaves no process a way to delay; the poll then waits up to 10 s for /proc to list
    // none, without failing if some remain.
    for (pid_t pid : processes_running(file)) ::kill(pid, SIGKILL);
    test::wait_until([&] { return processes_running(file).empty(); }, 10s);
}

TargetWindow::TargetWindow(const fs::path& dir, const std::string& name, int paste_delay_ms)
    : text_file_(dir / (name + ".text")) {
    std::vector<std::string> argv = {(test::bin_dir() / "e2e_target").string(), text_file_.string(),
                                     name};
    if (paste_delay_ms > 0) argv.push_back(std::to_string(paste_delay_ms));
    // The target gets its text file, its name and, only when positive, the paste delay; its first
    // stdout line is its window id in decimal, parsed with stoul.
    process_ = spawn(argv, true);
    const std::string id = first_line(process_.process().stdout_fd(), 30s);
    if (id.empty()) throw std::runtime_error("the target window did not show");
    window_ = std::stoul(id);
}

std::string TargetWindow::text() const {
    return slurp(text_file_);
}

void TargetWindow::activate() const {
    const std::string id = std::to_string(window_);
    // xdotool prints the active window's id in decimal with a newline, hence the comparison with
    // id plus "\n".
    auto active = [&] { return run_capture({"xdotool", "getactivewindow"}).out == id + "\n"; };
    // A request for a window that is not mapped yet is dropped by the window manager, so it is
    // repeated until the window manager reports the window active.
    for (int attempt = 0; attempt < 30; ++attempt) {
        // Up to 30 requests with a 1 s wait after each, so about 30 s before the throw.
        run_capture({"xdotool", "windowactivate", id});
        if (test::wait_until(active, 1s)) return;
    }
    throw std::runtime_error("window " + id + " never became active");
}

fs::path make_speech(const fs::path& dir, const std::string& text,
                     std::optional<double> total_seconds) {
    // Each call gets a new stem (speech1, speech2, ...), so files in the same dir are never
    // overwritten within one process.
    static int counter = 0;
    const std::string stem = "speech" + std::to_string(++counter);
    const fs::path spoken = dir / (stem + "-espeak.wav"), out = dir / (stem + ".wav");
    must({"espeak-ng", "-w", spoken.string(), text});
    std::vector<std::string> argv = {"sox", spoken.string(),  "-r", "16000", "-c",         "1",
                                     "-e",  "floating-point", "-b", "32",    out.string(), "pad",
                                     "0.5"};
    // Padding 30 s of silence, then trim 0 N, gives exactly N s: a 2 s utterance with total 10
    // becomes 0.5 s lead, the speech, then silence up to 10 s. A total longer than the speech plus
    // 30.5 s is not reached.
    if (total_seconds)
        argv.insert(argv.end(), {"30", "trim", "0", std::to_string(*total_seconds)});
    else
        argv.push_back("0.5");
    must(argv);
    return out;
}

// Each key helper goes through must(), so an xdotool failure throws instead of silently sending
// nothing.
void press(const std::string& keys) {
    must({"xdotool", "key", keys});
}

void key_down(const std::string& keys) {
    must({"xdotool", "keydown", keys});
}

void key_up(const std::string& keys) {
    must({"xdotool", "keyup", keys});
}

bool open_tray_menu() {
    // The menu counts as open once the app shows more visible windows than before the click. Each
    // round right-clicks 12 px from the screen's right edge at half the panel height and waits 2
    // s; rounds repeat for up to 30 s while the icon may not be docked yet.
    const size_t windows = visible_app_windows();
    // The icon sits at the right end of the tray host's panel; the context menu opens on it.
    return test::wait_until(
        [&] {
            run_capture({"xdotool", "mousemove", std::to_string(Desktop::SCREEN_W - 12),
                         std::to_string(Desktop::TRAY_H / 2), "click", "3"});
            return test::wait_until([&] { return visible_app_windows() > windows; }, 2s);
        },
        30s);
}

bool quit_from_tray_menu() {
    if (!open_tray_menu()) return false;
    press("Up");  // from no selection, Up selects the last row: "Quit Quillora"
    press("Return");
    return true;
}

std::optional<fs::path> wait_capture(const Desktop& desktop, const fs::path& keep_as,
                                     std::chrono::milliseconds timeout) {
    // The poll ends at the first .pcm holding samples. keep_as must not exist yet, as
    // create_hard_link does not replace a file; when linking fails the poll still ends and nullopt
    // is returned.
    const fs::path pending = desktop.data_dir() / "pending";
    std::optional<fs::path> found;
    test::wait_until(
        [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(pending, ec))
                if (entry.path().extension() == ".pcm" && fs::file_size(entry.path(), ec) > 0 &&
                    !ec) {
                    fs::create_hard_link(entry.path(), keep_as, ec);
                    if (!ec) found = keep_as;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

bool wait_growth(const fs::path& file, uintmax_t bytes, std::chrono::milliseconds timeout) {
    std::error_code ec;
    const uintmax_t start = fs::file_size(file, ec);
    // Measured from the size at the call: 64000 bytes is 1 s of 16 kHz mono float samples.
    return test::wait_until([&] { return fs::file_size(file, ec) >= start + bytes; }, timeout);
}

size_t files_in(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    // Counts every entry, folders included; a missing or unreadable dir gives 0, and an error
    // part-way stops the count there.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

void leave_pending_recording(const Desktop& desktop, const std::string& id,
                             const std::vector<float>& samples) {
    const fs::path pending = desktop.data_dir() / "pending";
    fs::create_directories(pending);
    // Raw host-order floats with no header; the JSON beside it gives the rate. The mtime is set a
    // minute back so the file reads as old enough to recover.
    test::write_file(
        pending / (id + ".pcm"),
        std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
    test::write_file(pending / (id + ".json"),
                     R"({"sample_rate": 16000, "started": "2026-01-01T09:00:00"})");
    fs::last_write_time(pending / (id + ".pcm"),
                        fs::file_time_type::clock::now() - std::chrono::minutes(1));
}

std::vector<HistoryItem> read_history(const Desktop& desktop) {
    std::vector<HistoryItem> out;
    const std::string text = slurp(desktop.data_dir() / "history.json");
    // Parsed without exceptions; a missing or malformed file, or a top level that is not an array,
    // gives an empty list. A field that is absent or not a string stays empty.
    Json doc = Json::parse(text, nullptr, false);
    if (!doc.is_array()) return out;
    for (const auto& entry : doc) {
        HistoryItem item;
        if (entry.contains("text") && entry["text"].is_string()) item.text = entry["text"];
        if (entry.contains("audio_path") && entry["audio_path"].is_string())
            item.audio_path = entry["audio_path"];
        out.push_back(item);
    }
    return out;
}

std::string worker_transcript(const Desktop& desktop, const fs::path& raw_samples,
                              const std::string& expected, int attempts,
                              const std::optional<std::string>& language) {
    // Requests go to stdin and each reply is one JSON line on stdout; stderr is appended to
    // worker.log, with the executable as $0 and the log as $1 of sh -c.
    SpawnOptions options;
    options.pipe_stdin = options.pipe_stdout = true;
    // Its progress and diagnostics go to a file: only the protocol matters here.
    Child worker(Subprocess::spawn(
        {"sh", "-c", "exec \"$0\" --transcription-worker base 2>>\"$1\"",
         App::executable(desktop).string(), (desktop.root() / "worker.log").string()},
        options));
    Subprocess& p = worker.process();
    std::string pending, last;
    // pending carries bytes read past a line end into the next read_line, so it is shared by every
    // read of this worker.
    auto ready = test::read_line(p.stdout_fd(), pending, 120s);
    if (!ready || ready->find("\"ready\"") == std::string::npos)
        throw std::runtime_error("the worker did not become ready: " + ready.value_or("(nothing)"));
    for (int i = 0; i < attempts; ++i) {
        // The worker deletes the file it was given, so each attempt gets a copy.
        const fs::path copy = desktop.root() / ("worker-input-" + std::to_string(i) + ".f32");
        fs::copy_file(raw_samples, copy, fs::copy_options::overwrite_existing);
        // language null lets the worker detect it; initial_prompt is always null, as the app sends
        // it.
        const std::string command = Json{{"cmd", "transcribe"},
                                         {"audio_path", copy.string()},
                                         {"language", language ? Json(*language) : Json()},
                                         {"initial_prompt", nullptr}}
                                        .dump() +
                                    "\n";
        if (::write(p.stdin_fd(), command.data(), command.size()) != ssize_t(command.size()))
            throw std::runtime_error("the worker's input is closed");
        auto reply = test::read_line(p.stdout_fd(), pending, 120s);
        if (!reply) throw std::runtime_error("the worker did not answer");
        Json answer = Json::parse(*reply, nullptr, false);
        // A reply that is not an object or lacks ok true throws with the raw line; otherwise its
        // trimmed text is compared with expected, and a match ends the attempts.
        if (!answer.is_object() || !answer.value("ok", false))
            throw std::runtime_error("the worker failed: " + *reply);
        last = trimmed(answer.value("text", ""));
        if (last == expected) break;
    }
    p.close_stdin();  // the worker ends by itself when its input closes
    // At most 10 s; the Child's destructor ends the worker if it still runs.
    test::wait_until([&] { return !p.running(); }, 10s);
    return last;
}

// Scans the top TRAY_H rows of the rightmost TRAY_W columns, the panel's area on a full screenshot
// and all of a cropped one. Red means red above 200 with green and blue below 110.
int red_pixels_in_tray(const fs::path& screenshot) {
    QImage image(QString::fromStdString(screenshot.string()));
    if (image.isNull()) throw std::runtime_error("cannot read " + screenshot.string());
    int red = 0;
    for (int y = 0; y < Desktop::TRAY_H && y < image.height(); ++y)
        for (int x = image.width() - Desktop::TRAY_W; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 110 && c.blue() < 110) ++red;
        }
    return red;
}

fs::path artifact_dir() {
    return fs::path(QUILLORA_E2E_ARTIFACT_DIR);
}

fs::path keep_logs_of_failed_test(const fs::path& root) {
    // Logs land flat by file name, so logs of the same name from different folders leave only the
    // last one copied.
    const fs::path keep =
        artifact_dir() / "failed" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::create_directories(keep, ec);
    // A session's document portal mounts a file system of its user's that even root may not
    // enter: passed over, so the logs beside it are still kept.
    const fs::recursive_directory_iterator end;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                             ec);
         !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().extension() == ".log" && it->is_regular_file(type_ec))
            fs::copy_file(it->path(), keep / it->path().filename(),
                          fs::copy_options::overwrite_existing, ec);
        // Cleared each step so one failed copy or type check does not stop the walk.
        ec.clear();
    }
    return keep;
}

}  // namespace quillora::e2e
