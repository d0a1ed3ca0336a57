#pragma once
// The desktop portals (org.freedesktop.portal.Desktop on the session bus): how a sandbox-minded
// desktop lets a program act beyond its own windows once the user has agreed. Every method that
// may ask the user returns a request object at once and answers later by its Response signal;
// this client subscribes to the request path it can predict from the handle_token before calling,
// so a quick answer is never missed, and hands the response to a callback.
//
// Main thread only: the callbacks run there, from the Qt event loop.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillora::portal {

inline constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";
inline constexpr const char* SESSION_INTERFACE = "org.freedesktop.portal.Session";
// How long a method call (not the user's answer) may take.
inline constexpr int CALL_TIMEOUT_MS = 5000;

// The end of one request. code: 0 done, 1 cancelled by the user, 2 ended otherwise (the
// portal's codes); a call the portal refused outright comes as code 2 with error set.
struct Response {
    uint32_t code = 2;
    QVariantMap results;
    std::string error;
    bool ok() const { return code == 0; }
};
using ResponseHandler = std::function<void(const Response&)>;

// Hands a D-Bus signal to a function: QtDBus delivers signals only to slots.
class SignalRelay : public QObject {
    Q_OBJECT
  public:
    explicit SignalRelay(std::function<void(const QDBusMessage&)> handler,
                         QObject* parent = nullptr)
        : QObject(parent), handler_(std::move(handler)) {}
  public slots:
    void deliver(const QDBusMessage& message);

  private:
    std::function<void(const QDBusMessage&)> handler_;
};

class PortalClient {
  public:
    explicit PortalClient(QDBusConnection bus);
    ~PortalClient();

    // The version property of interface on the portal, or 0 where the portal does not offer
    // it (no portal, no such interface, no answer). Blocks for at most CALL_TIMEOUT_MS.
    uint32_t version(const QString& interface);

    // A fresh token for handle_token or session_handle_token: unique within this process.
    QString new_token();
    // The object path a request or session made with token will have.
    QString predicted_path(const char* kind, const QString& token) const;

    // Calls interface.method(args..., options) where options gains a handle_token, and calls
    // done once with the request's Response (or a code 2 Response when the call fails).
    void request(const QString& interface, const QString& method, QVariantList args,
                 QVariantMap options, ResponseHandler done);
    // A method that answers at once (no request object); throws std::runtime_error when the
    // portal refuses it. Any thread.
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& args);
    // Closes a session; its absence is no error. With wait, returns once the portal has closed
    // it (so a new session may take its token).
    void close_session(const QString& session_handle, bool wait = false);

    // Subscribes handler to a signal of the portal object for as long as this client lives.
    void on_portal_signal(const QString& interface, const QString& name,
                          std::function<void(const QDBusMessage&)> handler);
    // Subscribes handler to a signal of another object (a session's Closed).
    void on_signal(const QString& path, const QString& interface, const QString& name,
                   std::function<void(const QDBusMessage&)> handler);

    QDBusConnection& bus() { return bus_; }

  private:
    struct Pending;
    QDBusConnection bus_;
    QString sender_;  // the unique name, as it appears in request paths
    uint64_t counter_ = 0;
    std::unique_ptr<QObject> owner_;  // parent of every relay
};

}  // namespace quillora::portal
