#pragma once
// The clipboard through the data-control protocol (ext_data_control_manager_v1, or its wlroots
// predecessor zwlr_data_control_manager_v1): it sets and reads the seat's selection while
// another application has the focus, which the toolkit's own clipboard cannot do on Wayland.
// Lives on the connection's event thread: every call goes through WaylandConnection::call.
#include <memory>
#include <optional>
#include <string>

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
};

// Reads a descriptor until end of file (at most timeout_sec), then closes it.
std::optional<std::string> read_all(int fd, double timeout_sec);

}  // namespace quillora::wayland
