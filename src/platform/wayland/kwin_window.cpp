/*
 * Names the focused KWin window by loading a generated JavaScript file into KWin over the session
 * bus and waiting for the script to call back. kwin_active_window numbers each query and writes
 * the script from kwin_active_window_script into a temporary file. It loads and runs that file
 * through KWin's scripting interface, then blocks in KWinWindowReports::wait until the report
 * slot, which QtDBus runs on the main thread, stores the answer under that number. reports_on
 * registers the receiver once per process, and all queries share it; the script is unloaded after
 * each wait, whether or not an answer came.
 */
#include "platform/wayland/kwin_window.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QObject>
#include <QTemporaryFile>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "util/log.h"

namespace quillora::wayland {
namespace {

// Object path and interface under which KWinWindowReports is exported; the script calls back to
// exactly these, and the interface must match the Q_CLASSINFO name below.
constexpr const char* REPORT_PATH = "/io/quillora/Quillora/KWinWindow";
constexpr const char* REPORT_INTERFACE = "io.quillora.Quillora.KWinWindow";
constexpr const char* SCRIPTING_PATH = "/Scripting";
constexpr const char* SCRIPTING_INTERFACE = "org.kde.kwin.Scripting";
constexpr const char* SCRIPT_INTERFACE = "org.kde.kwin.Script";

// The three names one script sends back, in the order of the report slot's arguments; all are
// empty strings when KWin has no active window.
struct Report {
    std::string app_id, window_class, instance;
};

// Receives the scripts' reports. It lives on the main thread, where QtDBus delivers the calls,
// and hands each report to the thread waiting for it.
class KWinWindowReports : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.quillora.Quillora.KWinWindow")

  public:
    // Blocks the calling thread for up to timeout until the report for query is stored, then takes
    // it out of the map. It returns nothing on timeout, but the erase below still runs: with
    // reports for 3 and 5 stored, wait(5) returns 5 and drops 3, while a report for 6 stays for
    // its own waiter.
    std::optional<Report> wait(long query, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups and also catches a report that arrived
        // before this wait began.
        arrived_.wait_for(lock, timeout, [&] { return reports_.count(query) > 0; });
        std::optional<Report> report;
        if (auto it = reports_.find(query); it != reports_.end()) report = std::move(it->second);
        // Reports of earlier queries came too late for them: dropped with this one.
        reports_.erase(reports_.begin(), reports_.upper_bound(query));
        return report;
    }

  public Q_SLOTS:
    // Called over D-Bus by the script; the query arrives as a decimal string, because the script
    // passes it through js_string, and is parsed back to the number it was written from.
    Q_SCRIPTABLE void report(const QString& query, const QString& app_id,
                             const QString& window_class, const QString& instance) {
        {
            std::lock_guard lock(mutex_);
            reports_[query.toLong()] = {app_id.toStdString(), window_class.toStdString(),
                                        instance.toStdString()};
        }
        // Notified after unlocking; every waiter wakes and checks again for its own query, since
        // several threads may wait at once.
        arrived_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<long, Report> reports_;
};

// The receiver, registered on the bus at its first use; null when it cannot be.
KWinWindowReports* reports_on(QDBusConnection& bus) {
    // Registration is tried once per process under this lock: after a failure tried stays true, so
    // every later query gets null without retrying.
    static std::mutex mutex;
    static KWinWindowReports* reports = nullptr;
    static bool tried = false;
    std::lock_guard lock(mutex);
    if (tried) return reports;
    tried = true;
    auto* made = new KWinWindowReports;  // lives as long as the process
    // QtDBus delivers calls in the thread the object belongs to; moving it to the main thread lets
    // the report slot run there while the asking thread waits.
    made->moveToThread(QCoreApplication::instance()->thread());
    if (!bus.registerObject(REPORT_PATH, made, QDBusConnection::ExportScriptableSlots)) {
        log_line("[platform] KWin's active window cannot be asked: " +
                 bus.lastError().message().toStdString());
        // deleteLater rather than delete, since the object now belongs to the main thread's event
        // loop.
        made->deleteLater();
        return nullptr;
    }
    reports = made;
    return reports;
}

// Quotes text as a JavaScript string literal: quotes and backslashes get a backslash and newlines
// become \n, so a"b becomes "a\"b" with its surrounding quotes.
std::string js_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// A blocking method call to KWin's service; errors and timeouts come back as an ErrorMessage reply
// rather than as an exception, which the callers inspect.
QDBusMessage call(QDBusConnection& bus, const QString& path, const char* interface,
                  const char* method, const QVariantList& arguments, int timeout_ms) {
    QDBusMessage message = QDBusMessage::createMethodCall(KWIN_SERVICE, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, timeout_ms);
}

}  // namespace

std::string kwin_active_window_script(const std::string& service, const std::string& path,
                                      const std::string& interface, long query) {
    // KWin hands a window's names over as strings or as byte arrays (ArrayBuffer), by version.
    return "(function () {\n"
           "    function text(value) {\n"
           "        if (value === undefined || value === null) return \"\";\n"
           "        if (typeof value === \"string\") return value;\n"
           "        try { return String.fromCharCode.apply(null, new Uint8Array(value)); }\n"
           "        catch (e) { return String(value); }\n"
           "    }\n"
           "    var w = workspace.activeClient;\n"
           "    callDBus(" +
           js_string(service) + ", " + js_string(path) + ", " + js_string(interface) +
           ", \"report\", " + js_string(std::to_string(query)) +
           ",\n"
           "             w ? text(w.desktopFileName) : \"\", w ? text(w.resourceClass) : \"\",\n"
           "             w ? text(w.resourceName) : \"\");\n"
           "})();\n";
}

bool kwin_running() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // isServiceRegistered asks the bus daemon whether KWin's name is owned; value() gives that
    // answer.
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(KWIN_SERVICE).value();
}

std::optional<TargetApp> kwin_active_window(double timeout_sec) {
    QCoreApplication* app = QCoreApplication::instance();
    // The report slot runs on the main thread, so waiting there would block the very event loop
    // that must deliver the answer. The main thread, or a process without an application object,
    // therefore gets nothing at once.
    if (!app || QThread::currentThread() == app->thread()) return std::nullopt;
    if (!kwin_running()) return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    KWinWindowReports* reports = reports_on(bus);
    if (!reports) return std::nullopt;
    // Process-wide counter: each call gets a distinct query number. The number keys its report
    // and, with the process id, names the script plugin, so concurrent queries neither take each
    // other's answers nor collide in KWin.
    static std::atomic<long> next_query{0};
    const long query = ++next_query;
    // The same budget applies to each bus call and to the wait separately: with the default 2.0
    // seconds, every step may take up to 2000 ms.
    const int timeout_ms = static_cast<int>(timeout_sec * 1000);

    // KWin reads the script from a file: ours alone (0600), gone when this returns.
    QTemporaryFile file(QDir::tempPath() + "/quillora-kwin-XXXXXX.js");
    if (!file.open()) {
        log_line("[platform] KWin's active window not asked: no script file (" +
                 file.errorString().toStdString() + ")");
        return std::nullopt;
    }
    // The script's callback targets this connection's unique bus name, so the report reaches this
    // process and not another instance.
    file.write(QByteArray::fromStdString(kwin_active_window_script(
        bus.baseService().toStdString(), REPORT_PATH, REPORT_INTERFACE, query)));
    file.flush();
    const QString plugin = QString("quillora-active-window-%1-%2").arg(::getpid()).arg(query);
    const QDBusMessage loaded = call(bus, SCRIPTING_PATH, SCRIPTING_INTERFACE, "loadScript",
                                     {file.fileName(), plugin}, timeout_ms);
    // loadScript answers with the script's id; an answer that is not a reply, or that has no
    // arguments, becomes -1, and a negative id means KWin refused the script.
    const int id = loaded.type() == QDBusMessage::ReplyMessage && !loaded.arguments().isEmpty()
                       ? loaded.arguments().first().toInt()
                       : -1;
    if (id < 0) {
        log_line("[platform] KWin did not load the script that names its active window" +
                 (loaded.type() == QDBusMessage::ErrorMessage
                      ? ": " + loaded.errorMessage().toStdString()
                      : std::string()));
        return std::nullopt;
    }
    const QDBusMessage ran =
        call(bus, QString("/Scripting/Script%1").arg(id), SCRIPT_INTERFACE, "run", {}, timeout_ms);
    if (ran.type() == QDBusMessage::ErrorMessage)  // older KWin: start every loaded script
        call(bus, SCRIPTING_PATH, SCRIPTING_INTERFACE, "start", {}, timeout_ms);
    // Runs in this thread while the main thread's event loop delivers the report.
    std::optional<Report> report = reports->wait(query, std::chrono::milliseconds(timeout_ms));
    // Unloaded whether or not a report came, so a script that never answers does not stay loaded
    // under its plugin name.
    call(bus, SCRIPTING_PATH, SCRIPTING_INTERFACE, "unloadScript", {plugin}, timeout_ms);
    if (!report) {
        log_line("[platform] KWin did not name its active window");
        return std::nullopt;
    }
    // Both empty is what the script sends when workspace.activeClient is null: no active window.
    if (report->app_id.empty() && report->window_class.empty()) return std::nullopt;
    TargetApp target;
    // A Wayland window's class is its app_id; an X window's app id may be empty.
    target.window_class = report->window_class.empty() ? report->app_id : report->window_class;
    target.window_instance = report->instance;
    // Example: a report with app_id "" and class "Editor" gives class and name "Editor"; with
    // app_id "org.example.Editor" and class "editor", each is kept as sent.
    target.name = report->app_id.empty() ? target.window_class : report->app_id;
    return target;
}

}  // namespace quillora::wayland

#include "kwin_window.moc"
