/*
 * Talks to the desktop portal over one bus connection. request follows the portal's Request
 * pattern: it picks a handle token, subscribes to Response on the path that token predicts, and
 * sends the call without blocking. If the reply names another path, it subscribes there too. A
 * shared Pending runs the handler once, whichever comes first, the Response or a call error. call
 * and version block, and close_session blocks when asked to wait. Every SignalRelay and watcher is
 * a child of owner_. Relays from on_signal live as long as the client; a request's relays are
 * deleted when it finishes.
 */
#include "platform/portal/portal_client.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <stdexcept>

#include "util/log.h"

namespace quillora::portal {
namespace {

// A Response's a{sv} results arrive as a QDBusArgument when read without a known type; a value
// that is already a map is taken as it stands.
QVariantMap map_from(const QVariant& value) {
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

}  // namespace

// Catches every exception, so none escapes into Qt's slot dispatch; a failing handler is only
// logged.
void SignalRelay::deliver(const QDBusMessage& message) {
    try {
        handler_(message);
    } catch (...) {
        log_line("[portal] signal handler failed: " + describe_current_exception());
    }
}

// One request in flight: answered once, by its Response or by the call's failure.
struct PortalClient::Pending {
    ResponseHandler done;
    bool finished = false;
    // One relay per watched path: the predicted one and, when the call's reply names another, that
    // one as well.
    std::vector<SignalRelay*> relays;

    void finish(const Response& response) {
        // Guards against a second answer, such as a Response arriving after the call already
        // failed.
        if (finished) return;
        finished = true;
        // deleteLater rather than delete, because finish usually runs inside a relay's own
        // deliver.
        for (SignalRelay* relay : relays) relay->deleteLater();
        relays.clear();
        try {
            done(response);
        } catch (...) {
            log_line("[portal] response handler failed: " + describe_current_exception());
        }
    }
};

PortalClient::PortalClient(QDBusConnection bus)
    : bus_(std::move(bus)), owner_(std::make_unique<QObject>()) {
    // ":1.42" appears in request paths as "1_42".
    sender_ = bus_.baseService().mid(1).replace('.', '_');
}

PortalClient::~PortalClient() = default;

// Reads the interface's "version" property. Returns 0 when the call fails, when the reply has no
// argument, or when the value is not a number.
uint32_t PortalClient::version(const QString& interface) {
    QDBusMessage get = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH,
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << interface << QString("version");
    const QDBusMessage reply = bus_.call(get, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
    const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    bool ok = false;
    const uint version = value.toUInt(&ok);
    return ok ? version : 0;
}

QString PortalClient::new_token() {
    // The PID plus a per-client counter, such as "quillora_4711_3", so tokens differ between
    // requests and between processes.
    return QString("quillora_%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter_);
}

QString PortalClient::predicted_path(const char* kind, const QString& token) const {
    // Example: kind "request", sender_ "1_42" and token "quillora_4711_3" give
    // "/org/freedesktop/portal/desktop/request/1_42/quillora_4711_3".
    return QString("/org/freedesktop/portal/desktop/%1/%2/%3").arg(kind, sender_, token);
}

void PortalClient::request(const QString& interface, const QString& method, QVariantList args,
                           QVariantMap options, ResponseHandler done) {
    const QString token = new_token();
    // The portal builds the request path from handle_token, which is what lets predicted_path know
    // it in advance.
    options.insert("handle_token", token);
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    auto watch = [this, pending](const QString& path) {
        auto* relay = new SignalRelay(
            [pending](const QDBusMessage& message) {
                const QVariantList values = message.arguments();
                Response response;
                if (!values.isEmpty()) response.code = values.at(0).toUInt();
                if (values.size() > 1) response.results = map_from(values.at(1));
                pending->finish(response);
            },
            owner_.get());
        pending->relays.push_back(relay);
        bus_.connect(PORTAL_SERVICE, path, REQUEST_INTERFACE, "Response", relay,
                     SLOT(deliver(QDBusMessage)));
    };
    // Subscribed before the call: the portal may answer before the call's reply arrives.
    const QString predicted = predicted_path("request", token);
    watch(predicted);

    QDBusMessage message =
        QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, interface, method);
    // The options map always goes last, after the method's own arguments.
    args.append(options);
    message.setArguments(args);
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(message, CALL_TIMEOUT_MS), owner_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner_.get(),
                     [pending, predicted, watch, method](QDBusPendingCallWatcher* call) {
                         call->deleteLater();
                         QDBusPendingReply<QDBusObjectPath> reply = *call;
                         // A failed call ends the request with only error set, such as
                         // "CreateSession: " followed by the bus's error message.
                         if (reply.isError()) {
                             Response failed;
                             failed.error = (method + ": " + reply.error().message()).toStdString();
                             pending->finish(failed);
                             return;
                         }
                         // An older portal may choose another path than the predicted one.
                         const QString handle = reply.value().path();
                         // When the Response has already come, no second relay is made.
                         if (!pending->finished && handle != predicted) watch(handle);
                     });
}

QDBusMessage PortalClient::call(const QString& interface, const QString& method,
                                const QVariantList& args) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, interface, method);
    message.setArguments(args);
    QDBusMessage reply = bus_.call(message, QDBus::Block, CALL_TIMEOUT_MS);
    // Unlike request, this reports failure as an exception; GlobalShortcuts::change catches it.
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw std::runtime_error((method + ": " + reply.errorMessage()).toStdString());
    return reply;
}

void PortalClient::close_session(const QString& session_handle, bool wait) {
    // An empty handle means no session, so nothing is sent.
    if (session_handle.isEmpty()) return;
    QDBusMessage close =
        QDBusMessage::createMethodCall(PORTAL_SERVICE, session_handle, SESSION_INTERFACE, "Close");
    // With wait it blocks until the portal answers or the call times out; otherwise the message
    // goes out and no reply is awaited.
    if (wait)
        bus_.call(close, QDBus::Block, CALL_TIMEOUT_MS);
    else
        bus_.call(close, QDBus::NoBlock);
}

void PortalClient::on_portal_signal(const QString& interface, const QString& name,
                                    std::function<void(const QDBusMessage&)> handler) {
    on_signal(PORTAL_PATH, interface, name, std::move(handler));
}

void PortalClient::on_signal(const QString& path, const QString& interface, const QString& name,
                             std::function<void(const QDBusMessage&)> handler) {
    // The relay stays subscribed until owner_ is destroyed along with the client.
    auto* relay = new SignalRelay(std::move(handler), owner_.get());
    bus_.connect(PORTAL_SERVICE, path, interface, name, relay, SLOT(deliver(QDBusMessage)));
}

}  // namespace quillora::portal
