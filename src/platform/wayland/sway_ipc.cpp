/*
 * Finds the focused window under sway by asking for its layout tree over the i3-ipc socket.
 * sway_socket_path picks the socket, ipc_request sends one request with no payload and reads the
 * whole reply, and focused_window_in_tree walks the parsed JSON for the focused node and turns it
 * into a TargetApp. Failures anywhere in that chain are thrown as exceptions, which
 * sway_focused_window turns into a log line and no result.
 */
#include "platform/wayland/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "util/log.h"

namespace quillora::wayland {
namespace {

// The six bytes that begin every request and reply header, with no terminating zero, so sizeof
// MAGIC is 6.
constexpr char MAGIC[] = {'i', '3', '-', 'i', 'p', 'c'};
// The message type written into the request header; its reply is the JSON tree parsed below.
constexpr uint32_t GET_TREE = 4;
// Applies to each wait for more reply bytes, not to the exchange as a whole.
constexpr int IPC_TIMEOUT_MS = 1000;

int connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero; address is zero-filled, so the copy leaves
    // it terminated.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
    path.copy(address.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL: a peer that has closed gives an error here instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("sway IPC: cannot send");
        data += n;
        size -= size_t(n);
    }
}

void receive_all(int fd, char* data, size_t size) {
    while (size > 0) {
        pollfd pfd = {fd, POLLIN, 0};
        // Each chunk may wait up to IPC_TIMEOUT_MS, so a reply that arrives in many slow chunks
        // can take longer in total.
        if (poll(&pfd, 1, IPC_TIMEOUT_MS) <= 0) throw std::runtime_error("sway IPC: no answer");
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("sway IPC: connection closed");
        data += n;
        size -= size_t(n);
    }
}

// One request and its answer: the magic, the payload's length and the message type (both
// native-endian 32-bit), then the payload.
std::string ipc_request(const std::string& socket_path, uint32_t type) {
    int fd = connect_unix(socket_path);
    if (fd < 0) throw std::runtime_error("sway IPC: cannot connect to " + socket_path);
    try {
        // 14 bytes: six of magic, then the payload length and the type, 4 bytes each; the
        // request's length is 0 since it carries no payload.
        char header[sizeof MAGIC + 8];
        std::memcpy(header, MAGIC, sizeof MAGIC);
        uint32_t length = 0;
        std::memcpy(header + sizeof MAGIC, &length, 4);
        std::memcpy(header + sizeof MAGIC + 4, &type, 4);
        send_all(fd, header, sizeof header);
        // The reply header is read into the same buffer.
        receive_all(fd, header, sizeof header);
        if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0)
            throw std::runtime_error("sway IPC: not an i3-ipc answer");
        std::memcpy(&length, header + sizeof MAGIC, 4);
        // The length is taken from the reply in native byte order, just as the request wrote it.
        std::string payload(length, '\0');
        receive_all(fd, payload.data(), length);
        ::close(fd);
        return payload;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

const Json* find_focused(const Json& node) {
    if (!node.is_object()) return nullptr;
    // Depth first, tiled children before floating ones; the first focused node found is returned
    // without looking further.
    if (node.value("focused", false)) return &node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        auto it = node.find(children);
        if (it == node.end() || !it->is_array()) continue;
        for (const Json& child : *it)
            if (const Json* found = find_focused(child)) return found;
    }
    return nullptr;
}

std::string text_of(const Json& node, const char* key) {
    auto it = node.find(key);
    // A missing or non-string value gives an empty string.
    return it != node.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<TargetApp> focused_window_in_tree(const Json& tree) {
    const Json* focused = find_focused(tree);
    // Outputs and workspaces carry "focused" too; only a window has a process.
    if (!focused || !focused->contains("pid")) return std::nullopt;
    TargetApp app;
    // The id is kept only when it is an unsigned number.
    if (auto id = focused->find("id"); id != focused->end() && id->is_number_unsigned())
        app.window = id->get<uint64_t>();
    if (auto pid = focused->find("pid"); pid->is_number_integer()) app.pid = pid->get<pid_t>();
    app.window_class = text_of(*focused, "app_id");
    if (auto props = focused->find("window_properties");
        app.window_class.empty() && props != focused->end() && props->is_object()) {
        // An XWayland window: named by its X class and instance.
        app.window_class = text_of(*props, "class");
        app.window_instance = text_of(*props, "instance");
    }
    // Example: an XWayland window with no app_id and class "Editor" gets class and name "Editor";
    // with neither app_id nor class, the node's "name" is used.
    app.name = app.window_class.empty() ? text_of(*focused, "name") : app.window_class;
    return app;
}

std::string sway_socket_path() {
    // SWAYSOCK, when set and non-empty, is returned without a trial connection.
    if (const char* path = std::getenv("SWAYSOCK"); path && *path) return path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return "";
    std::error_code ec;
    // ec absorbs a missing or unreadable directory, giving an empty loop instead of an exception;
    // directory order decides between several live sockets.
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("sway-ipc.") || !name.ends_with(".sock")) continue;
        // A trial connection tells a live socket from a stale one; it is closed at once.
        int fd = connect_unix(entry.path().string());
        if (fd < 0) continue;  // a socket left behind by an earlier sway
        ::close(fd);
        return entry.path().string();
    }
    return "";
}

std::optional<TargetApp> sway_focused_window(const std::string& socket_path) {
    try {
        // Each call opens a new connection for its one request.
        return focused_window_in_tree(Json::parse(ipc_request(socket_path, GET_TREE)));
    } catch (...) {
        log_line("[platform] focused window unknown: " + describe_current_exception());
        return std::nullopt;
    }
}

}  // namespace quillora::wayland
