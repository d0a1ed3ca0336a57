#include "platform/linux/linux_desktop.h"
#include "platform/linux/input_device_watch.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "audio/portaudio_access.h"
#include "storage/paths.h"
#include "util/app_id.h"
#include "util/files.h"
#include "util/log.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace quillora {
namespace fs = std::filesystem;

namespace {

// Starts a desktop tool without waiting for it; a detached thread reaps it.
bool start_detached(const std::vector<std::string>& argv) {
    try {
        auto child = std::make_shared<Subprocess>(Subprocess::spawn(argv));
        std::thread([child] { child->wait(); }).detach();
        return true;
    } catch (...) {
        log_line("[platform] cannot start " + argv.front() + ": " + describe_current_exception());
        return false;
    }
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

constexpr const char* FILE_MANAGER_SERVICE = "org.freedesktop.FileManager1";

// Whether a file manager owns the FileManager1 name or the bus can start one for it.
bool file_manager_on_bus(QDBusConnection& bus) {
    QDBusConnectionInterface* names = bus.interface();
    if (!names) return false;
    if (names->isServiceRegistered(FILE_MANAGER_SERVICE).value()) return true;
    const QDBusReply<QStringList> activatable = names->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(FILE_MANAGER_SERVICE);
}

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Whether a sound server speaking the PulseAudio protocol (PulseAudio, or PipeWire's) answers at
// its local socket; nothing when its address is not a local socket we can try.
std::optional<bool> sound_server_answers() {
    std::string socket_path;
    std::string server = env_text("PULSE_SERVER");
    server = server.substr(0, server.find(' '));  // the first of several addresses
    if (!server.empty()) {
        if (server.starts_with("unix:"))
            socket_path = server.substr(5);
        else if (server.front() == '/')
            socket_path = server;
        else
            return std::nullopt;
    } else if (!env_text("PULSE_RUNTIME_PATH").empty()) {
        socket_path = env_text("PULSE_RUNTIME_PATH") + "/native";
    } else if (!env_text("XDG_RUNTIME_DIR").empty()) {
        socket_path = env_text("XDG_RUNTIME_DIR") + "/pulse/native";
    } else {
        return std::nullopt;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(address.sun_path)) return std::nullopt;
    socket_path.copy(address.sun_path, socket_path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answered;
}

bool is_main_thread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

void set_clipboard_now(const QString& text, bool also_primary) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (also_primary && clipboard->supportsSelection())
        clipboard->setText(text, QClipboard::Selection);
}

}  // namespace

bool program_on_path(const std::string& program) {
    return on_path(program);
}

bool start_detached_tool(const std::vector<std::string>& argv) {
    return start_detached(argv);
}

fs::path autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config" / "autostart";
}

std::string desktop_exec_argument(const std::string& argument) {
    // Quoted: inside the quotes ", `, $ and \ take a backslash. Then the value is a desktop
    // string, where every backslash is doubled, and % starts a field code unless doubled.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else if (c == '\n')
            value += "\\n";
        else if (c == '\t')
            value += "\\t";
        else if (c == '\r')
            value += "\\r";
        else
            value += c;
    }
    return value;
}

std::string cpu_model_from_cpuinfo(const std::string& cpuinfo) {
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon));
        if (key == "model name" || key == "Hardware" || key == "cpu model") {
            std::string value = trim(line.substr(colon + 1));
            if (!value.empty()) return value;
        }
    }
    return "";
}

const std::vector<SoundSettingsTool>& sound_settings_tools() {
    static const std::vector<SoundSettingsTool> tools = {
        {"GNOME", {"gnome-control-center", "sound"}},
        {"KDE", {"systemsettings", "kcm_pulseaudio"}},
        {"", {"pavucontrol", "--tab=4"}},  // its input devices tab
    };
    return tools;
}

std::vector<std::string> sound_settings_command(
    const std::string& current_desktop, const std::function<bool(const std::string&)>& installed) {
    std::vector<std::string> desktops;  // XDG_CURRENT_DESKTOP is a colon-separated list
    std::stringstream words(current_desktop);
    for (std::string word; std::getline(words, word, ':');) desktops.push_back(word);
    for (const SoundSettingsTool& tool : sound_settings_tools()) {
        bool fits = tool.desktop.empty() ||
                    std::find(desktops.begin(), desktops.end(), tool.desktop) != desktops.end();
        if (fits && installed(tool.argv.front())) return tool.argv;
    }
    return {};
}

void LinuxDesktop::set_clipboard_text(const std::string& text, bool also_primary) {
    if (!QCoreApplication::instance())
        throw std::runtime_error("the clipboard needs the application object");
    const QString qtext = QString::fromStdString(text);
    if (is_main_thread()) {
        set_clipboard_now(qtext, also_primary);
        return;
    }
    // The clipboard is not thread-safe: the main thread sets it while we wait, so the text is
    // there before the chord that follows.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [done, qtext, also_primary] {
            set_clipboard_now(qtext, also_primary);
            done->set_value();
        },
        Qt::QueuedConnection);
    if (finished.wait_for(std::chrono::duration<double>(CLIPBOARD_SET_TIMEOUT_SEC)) !=
        std::future_status::ready)
        throw std::runtime_error("the main thread did not set the clipboard in time");
}

std::string LinuxDesktop::clipboard_text() {
    if (!QCoreApplication::instance()) return "";
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
}

// What the notification server said it reads, and the notifications waiting for that answer.
// Shared with the pending question, which may outlive the backend. Main thread only.
struct LinuxDesktop::NotificationState {
    std::optional<bool> body_markup;  // known once the server has answered
    bool asking = false;
    std::vector<std::pair<std::string, std::string>> waiting;  // title, text
};

namespace {

void send_notify(const std::string& title, const std::string& text, bool body_markup) {
    // Typed D-Bus arguments: only the body's markup characters need escaping, and only for a
    // server that reads markup.
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // The desktop-entry hint lets the server show our name and icon and group our
    // notifications under the application.
    const QVariantMap hints{{"desktop-entry", QString(APP_ID)}};
    call << QString("Quillora") << uint(0) << QString() << QString::fromStdString(title)
         << QString::fromStdString(body_markup ? escape_markup(text) : text) << QStringList()
         << hints << int(-1);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.send(call))
        log_line("[platform] notification not delivered: no session bus");
}

}  // namespace

void LinuxDesktop::post_notification(const std::string& title, const std::string& text) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        send_notify(title, text, false);  // no event loop to hear the server's answer in
        return;
    }
    if (!is_main_thread()) {
        // The server's capabilities are asked and remembered on the main thread.
        QMetaObject::invokeMethod(
            app, [this, title, text] { post_notification(title, text); }, Qt::QueuedConnection);
        return;
    }
    if (!notifications_) notifications_ = std::make_shared<NotificationState>();
    std::shared_ptr<NotificationState> state = notifications_;
    if (state->body_markup) {
        send_notify(title, text, *state->body_markup);
        return;
    }
    state->waiting.emplace_back(title, text);
    if (state->asking) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log_line("[platform] notification not delivered: no session bus");
        state->waiting.clear();
        return;
    }
    // Asked once, without blocking: the notifications wait for the answer.
    state->asking = true;
    QDBusMessage ask = QDBusMessage::createMethodCall(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities");
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(ask, NOTIFICATION_CAPABILITIES_TIMEOUT_MS));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [state](QDBusPendingCallWatcher* done) {
                         done->deleteLater();
                         QDBusPendingReply<QStringList> reply = *done;
                         state->asking = false;
                         // No answer: sent as plain text, and asked again next time (a server
                         // started on demand may not have been ready).
                         bool markup = false;
                         if (!reply.isError()) {
                             markup = reply.value().contains("body-markup");
                             state->body_markup = markup;
                         }
                         for (const auto& [t, body] : std::exchange(state->waiting, {}))
                             send_notify(t, body, markup);
                     });
}

bool LinuxDesktop::open_url(const std::string& url) {
    return start_detached({"xdg-open", url});
}

bool LinuxDesktop::open_folder(const fs::path& folder) {
    return start_detached({"xdg-open", folder.string()});
}

bool LinuxDesktop::reveal_in_file_manager(const fs::path& path) {
    // The FileManager1 interface (Nautilus, Dolphin, Nemo, Caja, Thunar...) shows a folder or
    // selects an item; without one, or when it answers with an error, the folder is opened with
    // the default handler.
    const bool is_folder = fs::is_directory(path);
    const fs::path folder = is_folder ? path : path.parent_path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !file_manager_on_bus(bus)) return open_folder(folder);
    QDBusMessage call = QDBusMessage::createMethodCall(
        FILE_MANAGER_SERVICE, "/org/freedesktop/FileManager1", FILE_MANAGER_SERVICE,
        is_folder ? "ShowFolders" : "ShowItems");
    const QString uri =
        QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded);
    call << QStringList{uri} << QString();  // no startup id
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [this, folder](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            if (!done->isError()) return;
            log_line("[platform] file manager refused: " + done->error().message().toStdString());
            open_folder(folder);
        });
    return true;
}

bool LinuxDesktop::open_text_file(const fs::path& file) {
    return start_detached({"xdg-open", file.string()});
}

bool LinuxDesktop::open_settings_pane(const std::string& pane) {
    // X11 has no accessibility permission to grant; sound settings exist on some desktops.
    if (pane != "microphone") return false;
    std::vector<std::string> command =
        sound_settings_command(env_text("XDG_CURRENT_DESKTOP"), on_path);
    return !command.empty() && start_detached(command);
}

Readiness LinuxDesktop::settings_pane_readiness(const std::string& pane) {
    if (pane == "microphone") {
        if (!sound_settings_command(env_text("XDG_CURRENT_DESKTOP"), on_path).empty())
            return {true, ""};
        return {false,
                "No sound settings program was found (GNOME Settings, KDE System Settings or "
                "pavucontrol). Install pavucontrol to choose the microphone."};
    }
    if (pane == "accessibility")
        return {false,
                "There is nothing to switch on in settings: the hotkey and the paste need "
                "an X11 session."};
    return {false, "Not needed on this system."};
}

bool LinuxDesktop::transform_to_ui_element() {
    return true;
}
void LinuxDesktop::set_regular_activation(bool) {}
void LinuxDesktop::begin_activity(const std::string&) {}

int LinuxDesktop::microphone_status() {
    return microphone_readiness().ok ? MIC_AUTHORIZED : MIC_DENIED;
}

Readiness LinuxDesktop::microphone_readiness() {
    // The devices are read afresh for each question unless a stream is open (a recording or a
    // style preview), which reading them again would close: then the list it was opened from
    // answers, and that stream shows a microphone is there.
    const InputDeviceCheck check = portaudio_check_default_input();
    if (!check.error.empty())
        return {false, "The audio system could not be asked for a microphone: " + check.error +
                           ". Check again in a moment."};
    const bool found = check.found;
    if (found) return {true, ""};
    if (sound_server_answers() == false)
        return {false,
                "No microphone was found, and no sound server (PulseAudio or PipeWire) is "
                "running. Start it (for example with \"systemctl --user start pulseaudio\") or "
                "connect a microphone, then check again."};
    return {false,
            "No microphone was found: there is no default input device. Connect a microphone, "
            "or choose an input device in the sound settings, then check again."};
}

void LinuxDesktop::request_microphone_access() {}

LoginItemResult LinuxDesktop::list_login_items() {
    LoginItemResult result{true, "", {}};
    std::error_code ec;
    fs::path dir = autostart_dir();
    if (!fs::exists(dir, ec)) return result;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".desktop") continue;
        std::string content;
        try {
            content = read_whole_file(entry.path());
        } catch (...) {
            continue;
        }
        // What the session will not start is not a login item, however it was switched off.
        if (autostart_entry_off(content, env_text("XDG_CURRENT_DESKTOP")))
            result.off_names.push_back(entry.path().stem().string());
        else
            result.names.push_back(entry.path().stem().string());
    }
    if (ec) return {false, ec.message(), {}};
    return result;
}

LoginItemResult LinuxDesktop::add_login_item(const std::string& name, const fs::path& app_path) {
    if (name.empty() || name.find('/') != std::string::npos)
        return {false, "invalid login item name: " + name, {}};
    // Our own item carries the product's name and icon; any other keeps its name.
    const bool ours = name == APP_ID;
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=" + (ours ? std::string("Quillora") : name) +
        (ours ? "\nIcon=" + std::string(APP_ID) : std::string()) +
        "\nExec=" + desktop_exec_argument(app_path.string()) +
        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    try {
        fs::create_directories(autostart_dir());
        atomic_write_file(autostart_dir() / (name + ".desktop"), entry);
        return {true, "", {}};
    } catch (...) {
        return {false, describe_current_exception(), {}};
    }
}

LoginItemResult LinuxDesktop::remove_login_item(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return {false, "invalid login item name: " + name, {}};
    std::error_code ec;
    fs::remove(autostart_dir() / (name + ".desktop"), ec);
    if (ec) return {false, ec.message(), {}};
    return {true, "", {}};
}

std::string LinuxDesktop::processor_name() {
    try {
        std::string name = cpu_model_from_cpuinfo(read_whole_file("/proc/cpuinfo"));
        if (!name.empty()) return name;
    } catch (...) {
    }
    std::string machine = hardware_name();
    return machine.empty() ? "Unknown" : machine;
}

std::string LinuxDesktop::hardware_name() {
    struct utsname info {};
    if (uname(&info) != 0) return "";
    return info.machine;
}

fs::path LinuxDesktop::executable_dir() {
    return fs::path(current_executable_path()).parent_path();
}

fs::path LinuxDesktop::resource_dir() {
    fs::path installed = executable_dir().parent_path() / "share" / "quillora";
    std::error_code ec;
    return fs::is_directory(installed, ec) ? installed : executable_dir();
}

bool LinuxDesktop::is_installed() {
    std::error_code ec;
    return fs::is_directory(executable_dir().parent_path() / "share" / "quillora", ec);
}

fs::path LinuxDesktop::data_dir() {
    return app_support_dir();
}

std::shared_ptr<void> LinuxDesktop::watch_input_device(
    std::function<void(const std::string& device)> on_lost) {
    return watch_default_input_device(std::move(on_lost));
}

}  // namespace quillora
