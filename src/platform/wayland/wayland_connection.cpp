/*
 * Owns one Wayland connection: the constructor connects, collects the compositor's globals through
 * the registry listener in one round trip, binds the seat and starts the event thread. Other
 * threads reach that thread only through post, which queues a task under the mutex and writes to
 * an eventfd to wake the poll. run drains the queue, dispatches events and waits on both
 * descriptors until stopping_ is set or the connection fails; on failure it marks the connection
 * dead and runs the tasks still queued. The destructor stops and joins the thread before
 * disconnecting.
 */
#include "platform/wayland/wayland_connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/log.h"

namespace quillora::wayland {

// A friend of WaylandConnection so these C callbacks can fill its private globals_; data is the
// connection given to wl_registry_add_listener.
struct RegistryListener {
    static void global(void* data, wl_registry*, uint32_t name, const char* interface,
                       uint32_t version) {
        auto* self = static_cast<WaylandConnection*>(data);
        // The first of each interface counts (a second seat is not used).
        self->globals_.emplace(interface, WaylandConnection::Global{name, version});
    }
    // Removed globals stay in globals_, so global() keeps answering from what was listed.
    static void global_remove(void*, wl_registry*, uint32_t) {}
};

namespace {

const wl_registry_listener REGISTRY_LISTENER = {RegistryListener::global,
                                                RegistryListener::global_remove};

}  // namespace

// The failure message names display_name, else WAYLAND_DISPLAY, else wayland-0, with errno from
// the failed connect.
WaylandConnection::WaylandConnection(const char* display_name) {
    display_ = wl_display_connect(display_name);
    if (!display_)
        throw std::runtime_error(std::string("no Wayland compositor answers at ") +
                                 (display_name                ? display_name
                                  : getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY")
                                                              : "wayland-0") +
                                 ": " + std::strerror(errno));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
    // One round trip lets the registry report every global, so globals_ is filled before the seat
    // is bound.
    if (wl_display_roundtrip(display_) < 0) {
        wl_display_disconnect(display_);
        throw std::runtime_error("the Wayland compositor did not list its globals");
    }
    // seat_ stays null when no wl_seat is offered; VirtualKeyboard::create checks for that.
    seat_ = static_cast<wl_seat*>(bind("wl_seat", &wl_seat_interface, 1));
    // Non-blocking, so the drain read in run never blocks; each write adds one to the counter, and
    // one read returns the total and clears it.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        wl_display_disconnect(display_);
        throw std::runtime_error("cannot make an event descriptor for the Wayland thread");
    }
    // The thread starts last, after every member it uses is set.
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock and the eventfd written, so a thread asleep in poll wakes and
// returns at the top of its loop.
WaylandConnection::~WaylandConnection() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    // The join comes before closing wake_fd_ and disconnecting, since run still uses both.
    if (thread_.joinable()) thread_.join();
    close(wake_fd_);
    // Objects made on the connection go with it: the compositor frees them at disconnection.
    wl_display_disconnect(display_);
}

std::optional<WaylandConnection::Global> WaylandConnection::global(
    const std::string& interface) const {
    auto it = globals_.find(interface);
    if (it == globals_.end()) return std::nullopt;
    return it->second;
}

// The bound version is the smaller one: a global offered at 3 and asked for at 1 binds at 1; asked
// for at 4 it binds at 3.
void* WaylandConnection::bind(const std::string& interface, const void* wl_interface_ptr,
                              uint32_t version) {
    std::optional<Global> offered = global(interface);
    if (!offered) return nullptr;
    return wl_registry_bind(registry_, offered->name,
                            static_cast<const wl_interface*>(wl_interface_ptr),
                            std::min(version, offered->version));
}

bool WaylandConnection::alive() const {
    std::lock_guard lock(mutex_);
    return !dead_;
}

// wl_display_roundtrip dispatches events itself, so listeners may run inside this call.
void WaylandConnection::roundtrip() {
    if (wl_display_roundtrip(display_) < 0)
        throw std::runtime_error("the Wayland compositor closed the connection");
}

// Throws at once on a dead connection, so call never waits for a task that nothing will run;
// otherwise the task is queued and the eventfd wakes run.
void WaylandConnection::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (dead_) throw std::runtime_error("the Wayland connection is closed");
        tasks_.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

void WaylandConnection::run() {
    pthread_setname_np(pthread_self(), "wayland-events");
    const int fd = wl_display_get_fd(display_);
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Swapping under the lock leaves tasks_ empty, and the tasks run outside the lock, so
            // a task may post again without deadlock.
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();  // each catches its own errors (see call)
        // The usual reading pattern of a single reader: dispatch what is queued, then wait for
        // the socket or for a new task.
        while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
        // Sends the requests the tasks just made before the thread sleeps in poll.
        wl_display_flush(display_);
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // An interrupted poll goes round the loop again; any other poll failure ends it.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(display_);
            break;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(display_) < 0) break;
        } else {
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) break;
        // A hung-up socket ends the loop only after what was already read has been dispatched.
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
        // Clears the eventfd counter so the next poll blocks until a new wake.
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(wake_fd_, &count, sizeof count);
        }
    }
    // Zero when the display reports no error, in which case the log line has no reason.
    const int error = wl_display_get_error(display_);
    log_line("[platform] Wayland connection lost" +
             (error ? std::string(": ") + std::strerror(error) : std::string()));
    // dead_ is set under the lock before the orphans run, so post throws from here on and no task
    // joins tasks_ after this swap.
    std::deque<std::function<void()>> orphans;
    {
        std::lock_guard lock(mutex_);
        dead_ = true;
        orphans.swap(tasks_);
    }
    // Waiting callers get their answer: each task reports on a dead connection itself.
    for (auto& task : orphans) task();
}

}  // namespace quillora::wayland
