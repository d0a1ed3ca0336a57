// The KDE Plasma parts of the headless Wayland session: KWin, its global shortcuts, and an app
// scope for the app as a desktop's launch makes one.
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "support/wayland_session.h"

namespace quillora::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WaylandSession::start_kwin() {
    const fs::path kwin = copy_in("/usr/bin/kwin_wayland", bin_dir());
    start_process(
        {kwin.string(), "--virtual", "--no-lockscreen", "--width", std::to_string(OUTPUT_W),
         "--height", std::to_string(OUTPUT_H), "--socket", "wayland-k"},
        "kwin.log",
        // Its screenshot service serves only programs its desktop entries name; screenshot()
        // is a script.
        {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1"});
    // Up once its socket is there and it serves the global shortcuts on the bus.
    const bool up = wait_until(
        [&] {
            std::error_code ec;
            return fs::exists(runtime_dir() / "wayland-k", ec) &&
                   name_owned("org.kde.kglobalaccel");
        },
        90s);
    if (!up) throw std::runtime_error("kwin_wayland did not start: " + slurp("kwin.log"));
    wayland_display_ = "wayland-k";
}

void WaylandSession::invoke_shortcut(const std::string& component,
                                     const std::string& shortcut) const {
    std::string object = component;
    for (char& c : object)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    const RunResult r =
        run({"dbus-send", "--session", "--print-reply", "--dest=org.kde.kglobalaccel",
             "/component/" + object, "org.kde.kglobalaccel.Component.invokeShortcut",
             "string:" + shortcut});
    if (r.exit_code != 0) throw std::runtime_error("invokeShortcut failed: " + r.err);
}

pid_t WaylandSession::start_in_app_scope(const std::vector<std::string>& argv,
                                         const std::string& log, const std::string& app_id,
                                         const std::vector<std::string>& extra_env) {
    if (::geteuid() != 0) return start_process(argv, log, extra_env);
    // What a user manager would make: the unified hierarchy (libsystemd reads its line), and on
    // a hybrid layout systemd's own too.
    const std::string scope = "user.slice/user-" + std::to_string(uid_) + ".slice/user@" +
                              std::to_string(uid_) + ".service/app.slice/app-" + app_id + "-" +
                              std::to_string(::getpid()) + std::to_string(scopes_.size()) +
                              ".scope";
    std::vector<fs::path> roots;
    std::error_code ec;
    if (fs::exists("/sys/fs/cgroup/cgroup.procs", ec))
        roots = {"/sys/fs/cgroup"};
    else
        for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"})
            if (fs::exists(fs::path(root) / "cgroup.procs", ec)) roots.push_back(root);
    std::string moves;
    for (const fs::path& root : roots) {
        fs::create_directories(root / scope, ec);
        if (ec) return start_process(argv, log, extra_env);
        scopes_.push_back(root / scope);
        moves += "echo $$ > '" + (root / scope / "cgroup.procs").string() + "' && ";
    }
    const fs::path log_path = fs::path(log).is_absolute() ? fs::path(log) : root() / log;
    std::vector<std::string> sh = {"sh", "-c", moves + "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1",
                                   "sh", log_path.string()};
    const std::vector<std::string> user_argv = as_user(argv, extra_env);
    sh.insert(sh.end(), user_argv.begin(), user_argv.end());
    processes_.push_back(Subprocess::spawn(sh));
    return processes_.back().pid();
}

}  // namespace quillora::test
