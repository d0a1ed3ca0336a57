/*
 * Lets a paste hand a selection back through Qt. read_selection copies each MIME format of a
 * selection into a snapshot, up to a byte cap. write_selection gives such formats to Qt, and Qt
 * then owns the selection. ClipboardWatch counts every change Qt signals, keeping one atomic
 * generation per selection. Its native event filter watches SelectionRequest events on Qt's X
 * connection for a one-shot callback armed by watch. That callback is taken under the mutex, so
 * each armed callback runs at most once, and it is queued so that Qt answers the request before it
 * runs.
 */
#include "platform/linux/x11_clipboard_watch.h"

#include <xcb/xcb.h>
#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/log.h"

namespace quillora::x11 {
namespace {

QClipboard::Mode mode_of(Selection selection) {
    return selection == Selection::primary ? QClipboard::Selection : QClipboard::Clipboard;
}

// The slot in generations_ is 0 for CLIPBOARD and 1 for PRIMARY, the same split the change handler
// in the constructor uses.
int index_of(Selection selection) {
    return selection == Selection::primary ? 1 : 0;
}

// Each call is a round trip to the server. A null reply becomes an exception, and a reply that
// does arrive was allocated by xcb with malloc, so it is released with free.
uint32_t intern(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    if (!reply) throw std::runtime_error(std::string("cannot intern the atom ") + name);
    const uint32_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Formats worth keeping: MIME types only. Qt lists the X targets that name none (TARGETS,
// MULTIPLE, COMPOUND_TEXT...) too, and its own image type, which it derives from the real ones.
bool worth_keeping(const QString& format) {
    return format.contains('/') && !format.startsWith("application/x-qt-image");
}

}  // namespace

ClipboardWatch::ClipboardWatch() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) throw std::runtime_error("Qt does not run on an X connection here");
    clipboard_atom_ = intern(connection, "CLIPBOARD");
    targets_atom_ = intern(connection, "TARGETS");
    timestamp_atom_ = intern(connection, "TIMESTAMP");
    // The server's mask of the bits a client may vary in its resource ids; same_client clears
    // these bits so that only the part naming the client is compared.
    resource_id_mask_ = xcb_get_setup(connection)->resource_id_mask;
    // The handler only increments atomics, so generation can read them from any thread while the
    // handler runs in qGuiApp's thread.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, qGuiApp,
                     [this](QClipboard::Mode mode) {
                         if (mode == QClipboard::Clipboard) ++generations_[0];
                         if (mode == QClipboard::Selection) ++generations_[1];
                     });
    QCoreApplication::instance()->installNativeEventFilter(this);
}

ClipboardWatch::~ClipboardWatch() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    if (qGuiApp) QObject::disconnect(QGuiApplication::clipboard(), nullptr, qGuiApp, nullptr);
}

uint64_t ClipboardWatch::generation(Selection selection) const {
    return generations_[index_of(selection)].load();
}

// Arms a single read. A later request from the client owning reader_window, or from any client
// when reader_window is 0, calls on_read once. Calling watch again before that replaces the
// callback.
void ClipboardWatch::watch(uint64_t reader_window, std::function<void()> on_read) {
    std::lock_guard lock(mutex_);
    reader_window_ = reader_window;
    on_read_ = std::move(on_read);
}

bool ClipboardWatch::same_client(uint64_t window, uint64_t reader) const {
    // Example: with a mask of 0x001FFFFF, windows 0x04A00003 and 0x04A1F00C both reduce to
    // 0x04A00000 and count as one client.
    return (window & ~uint64_t{resource_id_mask_}) == (reader & ~uint64_t{resource_id_mask_});
}

bool ClipboardWatch::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
    if (event_type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The high bit of response_type marks an event delivered by SendEvent; masking it treats a
    // sent SelectionRequest like one from the server.
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
    if (request->selection != clipboard_atom_ && request->selection != XCB_ATOM_PRIMARY)
        return false;
    // Asking which formats there are is not reading the transcript yet.
    if (request->target == targets_atom_ || request->target == timestamp_atom_) return false;
    std::function<void()> on_read;
    {
        std::lock_guard lock(mutex_);
        // With no armed callback, or a requestor from another client, the request passes on
        // untouched and the callback stays armed.
        if (!on_read_ || (reader_window_ != 0 && !same_client(request->requestor, reader_window_)))
            return false;
        on_read = std::exchange(on_read_, nullptr);
    }
    // Qt answers the request when this filter returns; the watcher runs after that.
    QMetaObject::invokeMethod(qGuiApp, std::move(on_read), Qt::QueuedConnection);
    return false;
}

// Each format's size is added to snapshot.bytes. The first format that lifts the sum above
// max_bytes sets too_large, ends the loop and is not stored. Example: with a cap of 100 and
// formats of 60 and 50 bytes, only the first is kept. An unsupported PRIMARY or missing data gives
// an empty snapshot.
ClipboardSnapshot read_selection(Selection selection, size_t max_bytes) {
    ClipboardSnapshot snapshot;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (selection == Selection::primary && !clipboard->supportsSelection()) return snapshot;
    const QMimeData* data = clipboard->mimeData(mode_of(selection));
    if (!data) return snapshot;
    QStringList seen;
    for (const QString& format : data->formats()) {
        if (!worth_keeping(format) || seen.contains(format)) continue;
        seen.append(format);
        const QByteArray bytes = data->data(format);
        snapshot.bytes += static_cast<size_t>(bytes.size());
        if (snapshot.bytes > max_bytes) {
            snapshot.too_large = true;
            break;
        }
        snapshot.formats.push_back({format.toStdString(), bytes.toStdString()});
    }
    return snapshot;
}

void write_selection(Selection selection, const std::vector<ClipboardFormat>& formats) {
    auto* data = new QMimeData;
    for (const ClipboardFormat& format : formats)
        data->setData(QString::fromStdString(format.mime_type),
                      QByteArray(format.data.data(), static_cast<qsizetype>(format.data.size())));
    QGuiApplication::clipboard()->setMimeData(data, mode_of(selection));  // takes it over
}

}  // namespace quillora::x11
