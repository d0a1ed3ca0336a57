/*
 * Implements the shared test helpers: scoped temporary folders and HOME, a log sink that collects
 * lines, polling against a deadline, finding the fixtures and the build tree, line reads from a
 * pipe with a timeout, a private PulseAudio microphone, a per-process German C locale and a
 * private session bus. The scoped helpers change process-wide state (the environment, the log
 * sink, the C locale) in their constructors and reset it in their destructors. The other helpers
 * only keep state in what the caller passes them, such as the unread bytes that read_line leaves
 * in pending.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>

#include <fstream>
#include <sstream>
#include <thread>

#include "util/log.h"
#include "util/subprocess.h"

namespace quillora::test {

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it writes into the string's own buffer, and the
    // folder is made with owner-only permissions.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added first so that remove_all can enter and empty folders a test made
    // read-only; the error_code forms keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
    const char* h = getenv("HOME");
    const char* x = getenv("XDG_DATA_HOME");
    // Whether each variable existed is kept apart from its value, so the destructor can unset a
    // variable that was absent instead of leaving it set to an empty string.
    had_home_ = h != nullptr;
    had_xdg_ = x != nullptr;
    old_home_ = h ? h : "";
    old_xdg_ = x ? x : "";
    // dir_ is a member, so its folder already exists when HOME is pointed at it.
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_.path() / ".local" / "share").c_str(), 1);
}

TempHome::~TempHome() {
    if (had_home_)
        setenv("HOME", old_home_.c_str(), 1);
    else
        unsetenv("HOME");
    if (had_xdg_)
        setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

LogCapture::LogCapture() {
    // The sink may be called from any thread that logs, so each append takes the mutex that
    // lines() also takes.
    set_log_sink([this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    // An empty sink stops further calls into this object before its members are destroyed.
    set_log_sink({});
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so callers can iterate it while logging goes on.
    return lines_;
}

bool LogCapture::contains(const std::string& fragment) const {
    for (const auto& l : lines())
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline counts a condition that became true during the final
    // sleep; with a zero timeout the condition runs exactly once.
    return cond();
}

std::filesystem::path shared_dir() {
    const char* d = getenv("QUILLORA_SHARED_DIR");
    // The environment variable wins over the built-in default; a path is returned only when its
    // fixtures subfolder is a directory, otherwise an empty path tells tests to skip.
    if (!d) d = QUILLORA_DEFAULT_SHARED_DIR;
    if (!d || !*d) return {};
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(d) / "fixtures", ec)) return {};
    return d;
}

std::filesystem::path fixture_model_dir() {
    return shared_dir() / "fixtures" / "whisper-synth" / "model";
}

GermanLocale::GermanLocale() {
    // Compiled once; the folder lives until the process ends.
    static const std::pair<std::filesystem::path, std::string> compiled = [] {
        static TempDir dir;
        const auto target = dir / "de_DE.UTF-8";
        RunResult r =
            run_capture({"localedef", "-c", "-i", "de_DE", "-f", "UTF-8", target.string()});
        std::error_code ec;
        if (!std::filesystem::exists(target / "LC_NUMERIC", ec))
            return std::pair{std::filesystem::path(),
                             "localedef could not make de_DE.UTF-8 (is the locales package "
                             "installed?): " +
                                 r.err};
        return std::pair{dir.path(), std::string()};
    }();
    why_ = compiled.second;
    if (compiled.first.empty()) return;
    // The current locale name is saved before any change, so the destructor can restore it.
    previous_ = setlocale(LC_ALL, nullptr);
    // LOCPATH makes setlocale look in the private folder, where the compiled de_DE.UTF-8 lives.
    setenv("LOCPATH", compiled.first.c_str(), 1);
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) {
        why_ = "setlocale refused the compiled de_DE.UTF-8";
        return;
    }
    char probe[16];
    // The switch is judged by its effect: under a comma locale 3.25 printed with one decimal reads
    // 3,2, while a period in the output means numbers were not switched.
    std::snprintf(probe, sizeof probe, "%.1f", 3.25);
    active_ = std::string(probe) == "3,2";
    if (!active_) why_ = std::string("de_DE.UTF-8 writes 3.25 as ") + probe;
}

GermanLocale::~GermanLocale() {
    if (!previous_.empty()) setlocale(LC_ALL, previous_.c_str());
}

std::filesystem::path bin_dir() {
    const char* d = getenv("QUILLORA_BIN_DIR");
    return d ? std::filesystem::path(d) : std::filesystem::path(QUILLORA_DEFAULT_BIN_DIR);
}

std::optional<std::string> read_line(int fd, std::string& pending,
                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // A complete line already held from an earlier read is returned before reading again, so
        // one read that brought several lines serves several calls.
        auto nl = pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // Each wait is capped at 200 ms and the deadline is re-checked after it, so a timeout or a
        // failed poll only loops back to the check.
        if (::poll(&p, 1, int(std::min<long long>(left.count(), 200))) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error ends the wait with no line; bytes of an unfinished line
        // stay in pending.
        if (n <= 0) return std::nullopt;
        pending.append(buf, size_t(n));
    }
}

std::vector<std::string> private_pulse_command(const std::filesystem::path& dir,
                                               const std::filesystem::path& home) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_directories(dir / "state");
    // Set in this process so that pactl, and any child started later, reach this daemon rather
    // than a user's own.
    setenv("PULSE_RUNTIME_PATH", (dir / "run").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir / "state").c_str(), 1);
    const std::string socket = (dir / "native").string();
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // ALSA's default device and mixer both go through PulseAudio, so programs that open the ALSA
    // default record from the daemon's default source.
    write_file(home / ".asoundrc", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    return {"pulseaudio",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "-n",
            "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
            "--load=module-null-sink sink_name=vmic rate=16000 channels=1 format=float32le",
            "--load=module-always-sink"};
}

bool private_pulse_ready() {
    const auto ok = [](const std::vector<std::string>& argv) {
        return run_capture(argv).exit_code == 0;
    };
    // pactl info succeeds once the daemon accepts clients; only then are the default source and
    // sink set, and the chain stops at the first step that fails.
    return wait_until(
               [&] {
                   return ok({"pactl", "info"});
               },
               std::chrono::seconds(30)) &&
           ok({"pactl", "set-default-source", "vmic.monitor"}) &&
           ok({"pactl", "set-default-sink", "vmic"});
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Subprocess start_session_bus(std::string* address) {
    SpawnOptions out;
    out.pipe_stdout = true;
    Subprocess bus =
        Subprocess::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, out);
    char c;
    while (::read(bus.stdout_fd(), &c, 1) == 1 && c != '\n') *address += c;
    if (!address->empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    return bus;
}

}  // namespace quillora::test
