/*
 * Runs a disposable Wayland desktop for end-to-end tests: a private session bus, a notification
 * monitor, a headless compositor (sway, mutter or KWin), and on request a microphone, an
 * accessibility bus and desktop portals, all kept under one session root folder. As root every
 * program runs as a dedicated system user through runuser, otherwise as the current user; each
 * goes through as_user with a cleared environment that includes the marker variable. The
 * destructor uses that marker, read from /proc, to find and end everything the session started.
 * start() must run first, because environment() adds the display, bus and server entries only once
 * they are known.
 */
#include "support/wayland_session.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "util/json.h"

namespace quillora::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every process of a session carries this variable, set to the session's folder.
constexpr const char* MARKER = "QUILLORA_WAYLAND_SESSION";
// A fresh virtual keyboard's first key is lost while the focused client takes its keymap, so
// wtype waits this long (ms) before its first key.
constexpr const char* KEYMAP_SETTLE_MS = "200";

// The effective uid decides whether programs run through runuser as the test user and whether
// files under the root are handed to that user.
bool is_root() {
    return ::geteuid() == 0;
}

bool on_path(const std::string& program) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    // The system folders are appended because useradd and other administration tools often live
    // there without being on an ordinary PATH; empty entries are skipped and a program must be
    // executable to count.
    path += ":/usr/sbin:/sbin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// Returns the reason for the first missing requirement, or nullopt when a session of this kind can
// run.
std::optional<std::string> find_unavailable(Compositor compositor) {
    std::vector<std::string> programs = {"dbus-daemon", "dbus-monitor", "dbus-send"};
    if (compositor == Compositor::sway)
        programs.insert(programs.end(), {"sway", "swaymsg", "foot", "wtype", "wl-copy", "wl-paste",
                                         "grim", "dunst"});
    else if (compositor == Compositor::mutter)
        programs.insert(programs.end(), {"mutter", "Xwayland"});
    else
        programs.insert(programs.end(), {"kwin_wayland", "wl-copy", "wl-paste", "dunst"});
    if (is_root()) programs.insert(programs.end(), {"runuser", "useradd"});
    for (const auto& program : programs)
        if (!on_path(program))
            return program + " is not installed (scripts/install-deps installs it)";
    if (!is_root()) return std::nullopt;  // the session runs as ourselves
    if (::getpwnam(QUILLORA_TEST_USER)) return std::nullopt;
    // Two suites may start at once: one of them makes the user, under a lock.
    const int lock = ::open("/tmp/quillora-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Checked again under the lock, because another suite may have made the user while this one
    // waited.
    if (!::getpwnam(QUILLORA_TEST_USER))
        run_capture({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                     "--shell", "/usr/sbin/nologin", "--comment", "Quillora test sessions",
                     QUILLORA_TEST_USER});
    if (lock >= 0) ::close(lock);
    // Success is judged by looking the user up, not by useradd's exit code.
    if (!::getpwnam(QUILLORA_TEST_USER))
        return std::string("the user ") + QUILLORA_TEST_USER + " does not exist and useradd failed";
    return std::nullopt;
}

std::string slurp_file(const fs::path& path) {
    std::error_code ec;
    // A missing file reads as empty, so polling a log before its program has written anything
    // simply keeps waiting.
    return fs::exists(path, ec) ? read_file(path) : "";
}

// The parent of pid from /proc, 0 when it has gone.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');  // the name may hold spaces and parentheses
    if (close == std::string::npos) return 0;
    std::stringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // Fields after the name are the state and then the parent pid: for a line such as "42 (a b) S
    // 7 ...", rest holds " S 7 ..." and the parent is 7.
    rest >> state >> parent;
    return parent;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are processes; entries such as self are skipped, and an unreadable
        // /proc gives an empty list.
        if (name.find_first_not_of("0123456789") == std::string::npos)
            out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

// pid and everything below it in the process tree.
std::vector<pid_t> tree_of(pid_t root) {
    std::vector<pid_t> out = {root};
    bool grew = true;
    // The process list is read once and scanned until a pass adds nothing, because a child can
    // come before its parent in the listing.
    const std::vector<pid_t> pids = all_pids();
    while (grew) {
        grew = false;
        for (pid_t pid : pids)
            if (std::find(out.begin(), out.end(), pid) == out.end() &&
                std::find(out.begin(), out.end(), parent_of(pid)) != out.end()) {
                out.push_back(pid);
                grew = true;
            }
    }
    return out;
}

bool alive(pid_t pid) {
    // A zombie has no environment and no state worth waiting for.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    // The state letter comes right after the closing parenthesis and a space, so for a zombie " Z
    // " starts at exactly close + 1.
    return close != std::string::npos && line.find(" Z ", close) != close + 1;
}

// SIGTERM, a grace period, then SIGKILL for whatever is left.
void end_all(const std::function<std::vector<pid_t>()>& find) {
    // find is asked again at every step, so processes that appear after the first signal still get
    // SIGKILL; the second wait's outcome is not checked.
    for (pid_t pid : find()) ::kill(pid, SIGTERM);
    if (wait_until([&] { return find().empty(); }, 5s)) return;
    for (pid_t pid : find()) ::kill(pid, SIGKILL);
    wait_until([&] { return find().empty(); }, 5s);
}

// The focused node of a sway tree, null when none is focused.
const Json* focused_node(const Json& node) {
    // Depth-first over tiled and floating children; the first node marked focused is returned.
    if (node.value("focused", false)) return &node;
    for (const char* list : {"nodes", "floating_nodes"})
        if (node.contains(list))
            for (const auto& child : node[list])
                if (const Json* found = focused_node(child)) return found;
    return nullptr;
}

}  // namespace

std::string FootTarget::text() const {
    // Reads the file as it stands, empty before cat has created it.
    return slurp_file(file_);
}

std::string FootTarget::wait_text(const std::string& expected,
                                  std::chrono::milliseconds timeout) const {
    // The text is returned whether or not expected showed up in time; the caller compares it.
    wait_until([&] { return text().find(expected) != std::string::npos; }, timeout);
    return text();
}

std::optional<std::string> WaylandSession::unavailable(Compositor compositor) {
    static std::mutex mutex;
    // One cached answer per compositor, indexed by its enum value; the mutex makes concurrent
    // first calls run the check once.
    static std::optional<std::string> reasons[3];
    static bool asked[3] = {false, false, false};
    std::lock_guard lock(mutex);
    const int i = static_cast<int>(compositor);
    if (!asked[i]) reasons[i] = find_unavailable(compositor);
    asked[i] = true;
    return reasons[i];
}

WaylandSession::WaylandSession(Compositor compositor) : compositor_(compositor) {
    if (auto why = unavailable(compositor))
        throw std::runtime_error("no Wayland session here: " + *why);
    // As root the session belongs to the test user, otherwise to whoever runs the tests.
    const passwd* pw = is_root() ? ::getpwnam(QUILLORA_TEST_USER) : ::getpwuid(::getuid());
    if (!pw) throw std::runtime_error("cannot look up the session's user");
    user_ = pw->pw_name;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    for (const fs::path& dir : {home() / ".local" / "share", home() / ".config", home() / ".cache",
                                runtime_dir(), bin_dir(), root() / "files"})
        fs::create_directories(dir);
    // The runtime folder is set to owner-only access, replacing whatever mode it was made with.
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    give_to_user(root());
}

WaylandSession::~WaylandSession() {
    const fs::path session = root();
    // Everything that carries this session's marker is ended first; the runner trees and reaping
    // follow.
    end_all([&] { return processes_of(session); });
    // The runners (runuser) end with their child; anything left is ended with them.
    for (Subprocess& p : processes_) {
        if (p.running())
            end_all([&] {
                std::vector<pid_t> left;
                for (pid_t pid : tree_of(p.pid()))
                    if (alive(pid)) left.push_back(pid);
                return left;
            });
        // Each runner is reaped here even when it has already exited.
        p.wait();
    }
    // The scope folders, empty once their processes have gone.
    for (const fs::path& scope : scopes_) ::rmdir(scope.c_str());
}

fs::path WaylandSession::data_dir() const {
    return home() / ".local" / "share" / "Sayvane";
}

std::vector<std::string> WaylandSession::environment() const {
    std::vector<std::string> env = {
        "HOME=" + home().string(),
        "XDG_RUNTIME_DIR=" + runtime_dir().string(),
        "XDG_DATA_HOME=" + (home() / ".local" / "share").string(),
        "XDG_CONFIG_HOME=" + (home() / ".config").string(),
        "XDG_CACHE_HOME=" + (home() / ".cache").string(),
        "XDG_SESSION_TYPE=wayland",
        std::string("XDG_CURRENT_DESKTOP=") + (compositor_ == Compositor::mutter ? "GNOME"
                                               : compositor_ == Compositor::kwin ? "KDE"
                                                                                 : "sway"),
        "LANG=C.UTF-8",
        "PATH=" + bin_dir().string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "HF_HUB_OFFLINE=1",  // nothing in a session may reach the network
        std::string(MARKER) + "=" + root().string(),
    };
    // Entries for the display, bus, sound server and X are added only once set, so an environment
    // taken before start() names none of them.
    if (!wayland_display_.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland_display_);
    if (!swaysock_.empty()) env.push_back("SWAYSOCK=" + swaysock_);
    if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    if (!pulse_server_.empty()) env.push_back("PULSE_SERVER=" + pulse_server_);
    if (!x_display_.empty()) env.push_back("DISPLAY=" + x_display_);
    if (!xauthority_.empty()) env.push_back("XAUTHORITY=" + xauthority_);
    if (accessibility_) env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    return env;
}

std::vector<std::string> WaylandSession::as_user(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& extra_env) const {
    std::vector<std::string> env = environment();
    for (const auto& extra : extra_env) {
        // The name keeps its '=' so that an extra LANG=... replaces only LANG and not a variable
        // whose name merely starts with LANG.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    std::vector<std::string> out;
    if (is_root()) out = {"runuser", "-u", user_, "--"};
    // env -i drops the inherited environment, so the program sees only the listed variables.
    out.insert(out.end(), {"env", "-i"});
    out.insert(out.end(), env.begin(), env.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void WaylandSession::give_to_user(const fs::path& path) const {
    if (!is_root()) return;
    auto own = [&](const fs::path& p) {
        // lchown changes a symlink itself rather than its target.
        if (::lchown(p.c_str(), uid_, gid_) != 0)
            throw std::runtime_error("cannot give " + p.string() + " to " + user_);
    };
    own(path);
    // symlink_status keeps a link to a directory from being walked as one.
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& entry : fs::recursive_directory_iterator(path)) own(entry.path());
}

fs::path WaylandSession::copy_in(const fs::path& source, const fs::path& dest_dir) const {
    // Copies land in the session's files folder unless a destination is given, replacing an
    // earlier copy of the same name.
    const fs::path dir = dest_dir.empty() ? root() / "files" : dest_dir;
    fs::create_directories(dir);
    const fs::path dest = dir / source.filename();
    fs::copy(source, dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    give_to_user(dest);
    // Folders copied from a read-only tree stay readable; the user may also add to them.
    fs::permissions(dest, fs::perms::owner_all, fs::perm_options::add);
    return dest;
}

fs::path WaylandSession::install_app() const {
    const fs::path exe = copy_in(test::bin_dir() / "quillora", bin_dir());
    // The window icon and the acknowledgments live beside the executable in a build tree.
    for (const char* resource : {"quillora.svg", "THIRD_PARTY_LICENSES.txt"}) {
        std::error_code ec;
        // Each resource is copied only when the build tree has it.
        if (fs::exists(test::bin_dir() / resource, ec))
            copy_in(test::bin_dir() / resource, bin_dir());
    }
    return exe;
}

RunResult WaylandSession::run(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extra_env) const {
    // Runs to completion as the session user and captures its output.
    return run_capture(as_user(argv, extra_env));
}

pid_t WaylandSession::start_process(const std::vector<std::string>& argv, const std::string& log,
                                    const std::vector<std::string>& extra_env) {
    // A relative log name is taken inside the session root.
    const fs::path log_path = fs::path(log).is_absolute() ? fs::path(log) : root() / log;
    // Its output goes to a file, so nothing ever blocks on a full pipe.
    std::vector<std::string> sh = {"sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh",
                                   log_path.string()};
    const std::vector<std::string> user_argv = as_user(argv, extra_env);
    sh.insert(sh.end(), user_argv.begin(), user_argv.end());
    processes_.push_back(Subprocess::spawn(sh));
    // The pid returned is the wrapper's, which exec turns into the runner; end_process takes this
    // pid.
    return processes_.back().pid();
}

void WaylandSession::end_process(pid_t pid) {
    auto it = std::find_if(processes_.begin(), processes_.end(),
                           [&](const Subprocess& p) { return p.pid() == pid; });
    // A pid not started here is ignored.
    if (it == processes_.end()) return;
    end_all([&] {
        std::vector<pid_t> left;
        for (pid_t p : tree_of(pid))
            if (alive(p)) left.push_back(p);
        return left;
    });
    // The whole tree is ended before the runner is reaped and forgotten.
    it->wait();
    processes_.erase(it);
}

std::string WaylandSession::slurp(const std::string& name) const {
    return slurp_file(root() / name);
}

bool WaylandSession::name_owned(const std::string& bus_name) const {
    // The reply is checked as text for "boolean true", so a bus that cannot be reached also counts
    // as no owner.
    return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + bus_name})
               .out.find("boolean true") != std::string::npos;
}

void WaylandSession::start(const std::string& extra_config) {
    // The bus listens on a fixed socket in the runtime folder, so its address is known before the
    // daemon starts.
    bus_address_ = "unix:path=" + (runtime_dir() / "bus").string();
    start_process({"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_},
                  "dbus.log");
    auto bus_up = [&] {
        return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"})
                   .exit_code == 0;
    };
    // GetId answers only once the daemon serves clients.
    if (!wait_until(bus_up, 30s))
        throw std::runtime_error("the session bus did not start: " + slurp("dbus.log"));
    // Records every notification posted on the bus; started before anything posts one.
    start_process(
        {"dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"},
        "notifications.log");
    // Any output in the monitor's log is taken as the sign that it is connected and listening.
    if (!wait_until([&] { return !slurp("notifications.log").empty(); }, 30s))
        throw std::runtime_error("dbus-monitor did not start");
    // The mutter path returns here, so no dunst is started for it.
    if (compositor_ == Compositor::mutter) return start_mutter();
    if (compositor_ == Compositor::kwin)
        start_kwin();
    else
        start_sway(extra_config);

    // A desktop has a notification server; dunst shows them as a layer surface.
    start_process({"dunst"}, "dunst.log");
    auto notifier_up = [&] { return name_owned("org.freedesktop.Notifications"); };
    // dunst counts as up once it owns the notification name on the bus.
    if (!wait_until(notifier_up, 30s))
        throw std::runtime_error("dunst did not take the notification service: " +
                                 slurp("dunst.log"));
}

void WaylandSession::start_sway(const std::string& extra_config) {
    const fs::path config = root() / "sway.conf";
    // A single headless output of OUTPUT_W by OUTPUT_H at the origin; extra_config is appended
    // after it.
    write_file(config, "output HEADLESS-1 resolution " + std::to_string(OUTPUT_W) + "x" +
                           std::to_string(OUTPUT_H) + " position 0 0\n" +
                           // No X11 at all: clients must be native Wayland ones.
                           "xwayland disable\n" + extra_config + "\n");
    give_to_user(config);
    start_process({"sway", "-c", config.string()}, "sway.log",
                  {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
    // Its sockets appear in the private runtime folder: the display and the IPC.
    const bool up = wait_until(
        [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(runtime_dir(), ec)) {
                const std::string name = entry.path().filename().string();
                // The display socket is the wayland- entry that is not its lock file; the IPC
                // socket is kept by its full path.
                if (name.rfind("wayland-", 0) == 0 && entry.path().extension() != ".lock")
                    wayland_display_ = name;
                if (name.rfind("sway-ipc.", 0) == 0) swaysock_ = entry.path().string();
            }
            // Both sockets found is not enough: swaymsg must also get an answer over IPC.
            return !wayland_display_.empty() && !swaysock_.empty() &&
                   swaymsg({"-t", "get_version"}).exit_code == 0;
        },
        60s);
    if (!up) throw std::runtime_error("sway did not start: " + slurp("sway.log"));
}

void WaylandSession::start_mutter() {
    start_process({"mutter", "--headless", "--wayland", "--virtual-monitor",
                   std::to_string(OUTPUT_W) + "x" + std::to_string(OUTPUT_H), "--wayland-display",
                   "wayland-0"},
                  "mutter.log");
    // The X display's number is mutter's choice (the first free one on this machine).
    const std::string x_line = "Using public X11 display ";
    const bool up = wait_until(
        [&] {
            std::error_code ec;
            const std::string log = slurp("mutter.log");
            const auto at = log.find(x_line);
            if (at == std::string::npos || !fs::exists(runtime_dir() / "wayland-0", ec))
                return false;
            const auto start = at + x_line.size();
            // The display runs from after the prefix up to the first comma, space or newline, so
            // "Using public X11 display :1, ..." yields ":1".
            x_display_ = log.substr(start, log.find_first_of(", \n", start) - start);
            for (const auto& entry : fs::directory_iterator(runtime_dir(), ec))
                if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
                    xauthority_ = entry.path().string();
            // Up only when Xwayland's auth file exists too, since X clients need XAUTHORITY as
            // well as DISPLAY.
            return !xauthority_.empty();
        },
        60s);
    if (!up) throw std::runtime_error("mutter did not start: " + slurp("mutter.log"));
    wayland_display_ = "wayland-0";

    const fs::path fifo = root() / "keyboard.fifo";
    // The keyboard script reads key lines from this fifo; the fifo belongs to the session user so
    // the script can open it.
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo.string());
    give_to_user(fifo);
    const fs::path script = copy_in(QUILLORA_MUTTER_KEYBOARD_SCRIPT);
    start_process({"/usr/bin/python3", script.string(), fifo.string()}, "keyboard.log");
    // The script writes "ready" to its log once it can press keys.
    if (!wait_until([&] { return slurp("keyboard.log").find("ready") != std::string::npos; }, 30s))
        throw std::runtime_error("mutter's keyboard did not come up: " + slurp("keyboard.log"));
}

void WaylandSession::press_keys(const std::vector<int>& evdev_codes) const {
    auto answered = [&] {
        const std::string log = slurp("keyboard.log");
        size_t n = 0;
        for (size_t at = log.find("ok\n"); at != std::string::npos; at = log.find("ok\n", at + 1))
            ++n;
        return n;
    };
    // The script answers each line with "ok", so the count taken before writing tells when this
    // line has been handled.
    const size_t before = answered();
    std::string line;
    // Codes go on one line, each followed by a space: {29, 46} becomes "29 46 \n".
    for (int code : evdev_codes) line += std::to_string(code) + " ";
    line += "\n";
    {
        // Leaving the scope closes the stream, which flushes the line to the script.
        std::ofstream fifo(root() / "keyboard.fifo");
        fifo << line;
    }
    if (!wait_until([&] { return answered() > before; }, 10s))
        throw std::runtime_error("mutter's keyboard did not take the keys: " +
                                 slurp("keyboard.log"));
}

RunResult WaylandSession::swaymsg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"swaymsg"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs as the session user, with the SWAYSOCK that environment() supplies.
    return run(argv);
}

std::string WaylandSession::focused_app_id() const {
    // Parsing without exceptions turns bad output into a value that is not an object, which ends
    // up as an empty id.
    const Json tree = Json::parse(swaymsg({"-t", "get_tree"}).out, nullptr, false);
    const Json* node = tree.is_object() ? focused_node(tree) : nullptr;
    return node && node->contains("app_id") && (*node)["app_id"].is_string()
               ? (*node)["app_id"].get<std::string>()
               : "";
}

FootTarget WaylandSession::start_foot_target(const std::string& name) {
    const fs::path file = root() / (name + ".txt");
    // Raw and silent: each key reaches cat at once, and nothing is echoed back.
    const pid_t runner =
        start_process({"foot", "sh", "-c", "stty -icanon -echo; exec cat > \"$0\"", file.string()},
                      name + "-foot.log");
    auto ready = [&] {
        std::error_code ec;
        if (!fs::exists(file, ec)) return false;
        const Json tree = Json::parse(swaymsg({"-t", "get_tree"}).out, nullptr, false);
        const Json* node = tree.is_object() ? focused_node(tree) : nullptr;
        // Ready only when sway's focused window has a pid inside this runner's process tree, so
        // keys typed afterwards go to this terminal.
        if (!node || !node->contains("pid") || !(*node)["pid"].is_number()) return false;
        const std::vector<pid_t> ours = tree_of(runner);
        return std::find(ours.begin(), ours.end(), (*node)["pid"].get<pid_t>()) != ours.end();
    };
    if (!wait_until(ready, 30s))
        throw std::runtime_error("foot never took the focus: " + slurp(name + "-foot.log"));
    return FootTarget(file);
}

void WaylandSession::type(const std::string& text) const {
    // "--" keeps text that starts with a dash from being read as an option.
    const RunResult r = run({"wtype", "-s", KEYMAP_SETTLE_MS, "--", text});
    if (r.exit_code != 0) throw std::runtime_error("wtype failed: " + r.err);
}

void WaylandSession::press(const std::string& chord) const {
    std::vector<std::string> parts;
    std::stringstream in(chord);
    for (std::string part; std::getline(in, part, '+');) parts.push_back(part);
    if (parts.empty()) throw std::invalid_argument("empty chord");
    std::vector<std::string> argv = {"wtype", "-s", KEYMAP_SETTLE_MS};
    // Every part but the last is held as a modifier, the last is the key, and the modifiers are
    // released in reverse: "ctrl+shift+v" gives -M ctrl -M shift -k v -m shift -m ctrl.
    for (size_t i = 0; i + 1 < parts.size(); ++i) argv.insert(argv.end(), {"-M", parts[i]});
    argv.insert(argv.end(), {"-k", parts.back()});
    for (size_t i = parts.size() - 1; i-- > 0;) argv.insert(argv.end(), {"-m", parts[i]});
    const RunResult r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error("wtype failed: " + r.err);
}

std::string WaylandSession::clipboard() const {
    const RunResult r = run({"wl-paste", "--no-newline"});
    // A failed paste reads as an empty clipboard.
    return r.exit_code == 0 ? r.out : "";
}

void WaylandSession::set_clipboard(const std::string& text) {
    // In the foreground, as a process of ours: it serves the text until something replaces it.
    start_process({"wl-copy", "--foreground", "--", text}, "wl-copy.log");
    // Waits until a paste reads back exactly this text.
    if (!wait_until([&] { return clipboard() == text; }, 10s))
        throw std::runtime_error("wl-copy did not take the clipboard: " + slurp("wl-copy.log"));
}

void WaylandSession::set_clipboard(const std::string& data, const std::string& mime_type) {
    const fs::path file = root() / "clipboard-data";
    // The data goes through a file handed to the session user and reaches wl-copy on its standard
    // input, so its bytes never pass through the command line.
    write_file(file, data);
    start_process({"sh", "-c", "exec wl-copy --foreground --type \"$1\" < \"$0\"",
                   copy_in(file).string(), mime_type},
                  "wl-copy-data.log");
    if (!wait_until(
            [&] {
                // Done only when a paste asking for this same type returns the same bytes.
                return run({"wl-paste", "--no-newline", "--type", mime_type}).out == data;
            },
            10s))
        throw std::runtime_error("wl-copy did not take the clipboard: " +
                                 slurp("wl-copy-data.log"));
}

void WaylandSession::screenshot(const fs::path& path) const {
    // grim (KWin's own service under KWin) writes as the user, into the session; the copy goes
    // where the test wants it.
    const fs::path shot = root() / "screenshot.png";
    const RunResult r =
        compositor_ == Compositor::kwin
            ? run({"/usr/bin/python3", copy_in(QUILLORA_KWIN_SCREENSHOT_SCRIPT).string(),
                   shot.string()})
            : run({"grim", shot.string()});
    if (r.exit_code != 0) throw std::runtime_error("the screenshot failed: " + r.err);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The shot is taken inside the session and then copied out, replacing any file at path.
    fs::copy_file(shot, path, fs::copy_options::overwrite_existing);
}

std::string WaylandSession::notifications() const {
    // The raw dbus-monitor text of every Notify call since start().
    return slurp("notifications.log");
}

bool WaylandSession::notification_posted(const std::string& fragment) const {
    // A substring search of that text, so a fragment of a title or body is enough.
    return notifications().find(fragment) != std::string::npos;
}

void WaylandSession::start_microphone() {
    const fs::path dir = root() / "pulse";
    // This call sets the PULSE_ variables in this process, which the getenv calls below then read;
    // it must come first.
    const std::vector<std::string> command = private_pulse_command(dir, home());
    give_to_user(dir);
    give_to_user(home() / ".asoundrc");
    // Kept so that environment() points every later session program at the same daemon.
    pulse_server_ = getenv("PULSE_SERVER");
    // The daemon is the user's, as on a desktop; this process reaches it as a client too.
    start_process(command, "pulse.log",
                  {std::string("PULSE_RUNTIME_PATH=") + getenv("PULSE_RUNTIME_PATH"),
                   std::string("PULSE_STATE_PATH=") + getenv("PULSE_STATE_PATH")});
    if (!private_pulse_ready())
        throw std::runtime_error("PulseAudio did not come up: " + slurp("pulse.log"));
}

void WaylandSession::play(const fs::path& wav) const {
    // Runs as this process, not as the session user, and reaches the daemon through the
    // PULSE_SERVER set earlier.
    const RunResult r = run_capture({"paplay", "--device=vmic", wav.string()});
    if (r.exit_code != 0) throw std::runtime_error("paplay failed: " + r.err);
}

void WaylandSession::start_accessibility() {
    start_process({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, "at-spi.log");
    auto bus_up = [&] { return name_owned("org.a11y.Bus"); };
    if (!wait_until(bus_up, 30s))
        throw std::runtime_error("the accessibility bus did not start: " + slurp("at-spi.log"));
    // Only programs started after this get the Qt accessibility variable from environment().
    accessibility_ = true;
}

namespace {
const fs::path PORTAL_FRONTEND = "/usr/libexec/xdg-desktop-portal";
const fs::path PORTAL_BACKENDS = "/usr/share/xdg-desktop-portal/portals";
const fs::path PORTAL_KDE_BACKEND = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
}  // namespace

std::optional<std::string> WaylandSession::desktop_portals_unavailable(Compositor compositor) {
    std::error_code ec;
    if (!fs::exists(PORTAL_FRONTEND, ec))
        return "xdg-desktop-portal is not installed (scripts/install-deps installs it)";
    // KDE needs its own backend, its portal file and root; the other compositors need the GNOME
    // portal file and the activation tool.
    if (compositor == Compositor::kwin) {
        if (!fs::exists(PORTAL_KDE_BACKEND, ec) || !fs::exists(PORTAL_BACKENDS / "kde.portal", ec))
            return "xdg-desktop-portal-kde is not installed (scripts/install-deps installs it)";
        if (!is_root())
            return "only root can put the app in an app scope without a user manager, and KDE's "
                   "portal binds no shortcut for an app without one";
        return std::nullopt;
    }
    if (!fs::exists(PORTAL_BACKENDS / "gnome.portal", ec))
        return "xdg-desktop-portal-gnome is not installed (scripts/install-deps installs it)";
    if (!on_path("dbus-update-activation-environment"))
        return "dbus-update-activation-environment is not installed";
    return std::nullopt;
}

void WaylandSession::start_desktop_portals() {
    // Copies these variables from the command's environment into the bus's environment for
    // activated services, so services the bus starts on demand find the display and the user's
    // folders.
    const RunResult told =
        run({"dbus-update-activation-environment", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY",
             "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME",
             "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "LANG", "PATH"});
    if (told.exit_code != 0)
        throw std::runtime_error("dbus-update-activation-environment failed: " + told.err);
    const fs::path backends = root() / "portals";
    fs::create_directories(backends);
    if (compositor_ == Compositor::kwin) {
        // Under KWin only the KDE portal is offered, and its backend must own its bus name before
        // the frontend starts.
        copy_in(PORTAL_BACKENDS / "kde.portal", backends);
        // Its dialogs are Qt 5 windows on this compositor.
        start_process({PORTAL_KDE_BACKEND.string()}, "portal-kde.log", {"QT_QPA_PLATFORM=wayland"});
        const bool up =
            wait_until([&] { return name_owned("org.freedesktop.impl.portal.desktop.kde"); }, 60s);
        if (!up)
            throw std::runtime_error("xdg-desktop-portal-kde did not start: " +
                                     slurp("portal-kde.log"));
    }
    for (const char* backend : {"gnome.portal", "gtk.portal"}) {
        // Under KWin the loop ends at once, so no GNOME or GTK portal is offered there.
        if (compositor_ == Compositor::kwin) break;
        std::error_code ec;
        if (fs::exists(PORTAL_BACKENDS / backend, ec)) copy_in(PORTAL_BACKENDS / backend, backends);
    }
    give_to_user(backends);
    // XDG_DESKTOP_PORTAL_DIR limits the frontend to the portal files copied into the session.
    start_process({PORTAL_FRONTEND.string(), "--verbose"}, "portal.log",
                  {"XDG_DESKTOP_PORTAL_DIR=" + backends.string()});
    auto portal_up = [&] { return name_owned("org.freedesktop.portal.Desktop"); };
    if (!wait_until(portal_up, 30s))
        throw std::runtime_error("xdg-desktop-portal did not start: " + slurp("portal.log"));
}

std::vector<pid_t> WaylandSession::processes_of(const fs::path& session_root) {
    // Matching the whole marker entry, root included, keeps processes of other sessions out.
    const std::string marker = std::string(MARKER) + "=" + session_root.string();
    std::vector<pid_t> out;
    for (pid_t pid : all_pids()) {
        if (pid == ::getpid()) continue;
        // A process's environ holds NUL-separated entries; an environ that cannot be read gives no
        // entries, so such a process is not counted.
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(in, entry, '\0'))
            if (entry == marker) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

}  // namespace quillora::test
