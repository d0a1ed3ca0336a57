#pragma once
// The clipboard through the data-control protocol (ext_data_control_manager_v1, or its wlroots
// predecessor zwlr_data_control_manager_v1): it sets and reads the seat's selection while
// another application has the focus, which the toolkit's own clipboard cannot do on Wayland.
// Lives on the connection's event thread: every call goes through WaylandConnection::call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

#include "platform/wayland/wayland_connection.h"

namespace quillora::wayland {

// The text types offered and asked for, best first.
inline constexpr const char* TEXT_MIME_TYPES[] = {"text/plain;charset=utf-8", "text/plain",
                                                  "UTF8_STRING", "STRING", "TEXT"};

class DataControlClipboard {
  public:
    virtual ~DataControlClipboard() = default;

    // The clipboard of the compositor's preferred data-control protocol, or nothing when it
    // offers neither (or has no seat). On the event thread.
    static std::unique_ptr<DataControlClipboard> create(WaylandConnection& connection);

    // The protocol in use, for logs ("ext_data_control_manager_v1").
    virtual const char* protocol() const = 0;
    virtual bool has_primary() const = 0;
    // Owns the selection (and the primary selection with also_primary, where there is one)
    // with text from now until another client takes it. On the event thread.
    virtual void set_text(const std::string& text, bool also_primary) = 0;
    // Asks the selection's owner for its text: a descriptor to read it from until end of
    // file, or -1 when the selection holds no text. On the event thread; read elsewhere, since
    // the owner may be this very clipboard.
    virtual int request_text() = 0;

    // For giving the clipboard back (primary: the primary selection instead). Event thread,
    // but generation, which any thread may ask.
    // Every type the selection's owner offers.
    virtual std::vector<std::string> offered_types(bool primary) = 0;
    // Asks the owner for one type: a descriptor as request_text gives, or -1.
    virtual int request(bool primary, const std::string& mime_type) = 0;
    // Owns the selection with exactly these types and bytes until another client takes it.
    virtual void set_formats(bool primary, const std::vector<ClipboardFormat>& formats) = 0;
    // Moves whenever we set the selection, and when another client takes it from us.
    virtual uint64_t generation(bool primary) const = 0;
    // Calls on_send once, on the event thread, when a client is sent the contents of a
    // selection we own (the protocol does not say which client); empty removes it.
    virtual void watch_send(std::function<void()> on_send) = 0;
};

// Reads a descriptor until end of file (at most timeout_sec), then closes it.
std::optional<std::string> read_all(int fd, double timeout_sec);

}  // namespace quillora::wayland
