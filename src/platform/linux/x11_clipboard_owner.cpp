/*
 * Owns the X11 CLIPBOARD selection, and PRIMARY when asked, on its own Xlib connection, and serves
 * the text from a background thread. connect() opens the display, creates a hidden input-only
 * window, interns the atoms, makes a wake pipe and starts run(). set_text() leaves a request under
 * the mutex, pokes the pipe, and waits up to 3 s while the thread takes ownership with a server
 * timestamp. From then on the thread answers SelectionRequest events and drops ownership on
 * SelectionClear. Once Xlib reports a lost connection through the lost flag, the thread stops and
 * every later set_text throws.
 */
#include "platform/linux/x11_clipboard_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/linux/x11_display.h"
#include "util/log.h"

namespace quillora::x11 {
namespace {

// OWN_TIMEOUT bounds set_text's whole wait, which includes the up to 1 s wait for a server
// timestamp in server_time.
constexpr auto OWN_TIMEOUT = std::chrono::seconds(3);
constexpr auto SERVER_TIME_TIMEOUT = std::chrono::seconds(1);

}  // namespace

struct ClipboardOwner::Impl {
    Display* dpy = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, text_plain = 0, time_property = 0;
    // The write end lets other threads wake run() out of poll; the read end is polled beside the X
    // connection.
    int wake[2] = {-1, -1};
    std::thread thread;
    // Set when the connection is lost (the server went away): Xlib then calls on_lost instead of
    // ending the process, and the thread stops.
    std::atomic<bool> lost{false};

    // The mutex guards stop, request, request_done and request_error; answered wakes set_text when
    // request_done turns true.
    std::mutex mutex;
    std::condition_variable answered;
    bool stop = false;
    // A request to take the selections, and its answer; guarded by mutex.
    std::optional<std::pair<std::string, bool>> request;
    bool request_done = false;
    std::string request_error;

    // The serving thread's own state.
    std::string text;
    Time owned_since = CurrentTime;
    bool own_clipboard = false, own_primary = false;

    ~Impl() {
        // Stop is set under the lock and the pipe is poked so poll returns; run() then sees stop
        // and returns, and the join finishes before the display the thread uses is closed.
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            poke();
            thread.join();
        }
        // WORKAROUND: Xlib waits forever on its own lock when a display whose server went away
        // is closed, so a lost connection is left as it is (once per server that went away).
        if (dpy && !lost) {
            if (window) XDestroyWindow(dpy, window);
            XCloseDisplay(dpy);
            unregister_display(dpy);
        }
        // The pipe is closed only after the thread has ended, so run() never polls a closed
        // descriptor.
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void poke() {
        const char c = 0;
        // One byte is enough to wake poll. With the pipe non-blocking, a full pipe makes the write
        // fail without blocking, and the bytes already waiting still wake the thread.
        [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
    }

    // The server's time now: ICCCM asks owners for a real timestamp, not CurrentTime. Waits
    // without blocking in Xlib, so a server that goes away meanwhile ends the wait.
    std::optional<Time> server_time() {
        // Appending zero bytes changes no data, yet the server still sends a PropertyNotify
        // carrying its current time; the window's PropertyChangeMask makes that event arrive.
        XChangeProperty(dpy, window, time_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(dpy);
        const auto deadline = std::chrono::steady_clock::now() + SERVER_TIME_TIMEOUT;
        XEvent event;
        // Checks the event queue, then polls the socket for at most 50 ms, until the 1 s deadline
        // or a lost connection.
        while (!lost && std::chrono::steady_clock::now() < deadline) {
            if (XCheckTypedWindowEvent(dpy, window, PropertyNotify, &event))
                return event.xproperty.time;
            pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
        return std::nullopt;
    }

    std::string take(const std::string& new_text, bool also_primary) {
        text = new_text;
        const std::optional<Time> now = server_time();
        if (!now) return "the X server did not answer";
        owned_since = *now;
        // Both selections are claimed with the same server timestamp, which answer() compares
        // against.
        XSetSelectionOwner(dpy, clipboard, window, owned_since);
        if (also_primary) XSetSelectionOwner(dpy, XA_PRIMARY, window, owned_since);
        // Ownership is read back because XSetSelectionOwner reports no failure; only a missing
        // CLIPBOARD counts as an error, while PRIMARY is best effort.
        own_clipboard = XGetSelectionOwner(dpy, clipboard) == window;
        own_primary = also_primary && XGetSelectionOwner(dpy, XA_PRIMARY) == window;
        if (!own_clipboard) return "the X server did not give us the clipboard";
        return "";
    }

    void answer(const XSelectionRequestEvent& request_event) {
        // A property of None tells the requestor that the request was refused; it is replaced only
        // when a target is served.
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = dpy;
        reply.requestor = request_event.requestor;
        reply.selection = request_event.selection;
        reply.target = request_event.target;
        reply.time = request_event.time;
        reply.property = None;
        // Very old clients name no property: the target's name serves.
        const Atom property =
            request_event.property == None ? request_event.target : request_event.property;
        const bool owned = (request_event.selection == clipboard && own_clipboard) ||
                           (request_event.selection == XA_PRIMARY && own_primary);
        // Requests stamped before ownership began are refused, so a request meant for an earlier
        // owner is not answered with this text.
        const bool in_time = request_event.time == CurrentTime || request_event.time >= owned_since;
        if (owned && in_time) {
            if (request_event.target == targets) {
                // Advertises four targets: TARGETS, TIMESTAMP and the two UTF-8 text forms.
                const Atom list[] = {targets, timestamp, utf8, text_plain};
                XChangeProperty(dpy, request_event.requestor, property, XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(list),
                                int(std::size(list)));
                reply.property = property;
            } else if (request_event.target == timestamp) {
                const long time = long(owned_since);
                XChangeProperty(dpy, request_event.requestor, property, XA_INTEGER, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(&time), 1);
                reply.property = property;
            } else if ((request_event.target == utf8 || request_event.target == text_plain) &&
                       long(text.size()) <= max_bytes()) {
                XChangeProperty(dpy, request_event.requestor, property, request_event.target, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                int(text.size()));
                reply.property = property;
            }
        }
        // A reply is sent in every case, so the requestor never waits for an answer that does not
        // come.
        XSendEvent(dpy, request_event.requestor, False, NoEventMask,
                   reinterpret_cast<XEvent*>(&reply));
        // A requestor gone meanwhile is its own business: the error is recorded, not fatal.
        XSync(dpy, False);
    }

    // The most one property change may carry (a dictation is far below it).
    long max_bytes() const {
        long words = XExtendedMaxRequestSize(dpy);
        if (words == 0) words = XMaxRequestSize(dpy);
        // The request limit is in 4-byte words, and 100 bytes are kept back for the request's own
        // header: with the basic limit of 65535 words this allows 262140 - 100 = 262040 bytes.
        return words * 4 - 100;
    }

    void handle(const XEvent& event) {
        if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
        } else if (event.type == SelectionClear) {
            // Another client took it: the text is theirs to serve now.
            if (event.xselectionclear.selection == clipboard) own_clipboard = false;
            if (event.xselectionclear.selection == XA_PRIMARY) own_primary = false;
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "x11-clipboard");
        try {
            for (;;) {
                // XPending also reads whatever waits on the socket, so events already received are
                // handled before poll blocks again.
                while (!lost && XPending(dpy)) {
                    XEvent event;
                    XNextEvent(dpy, &event);
                    if (!lost) handle(event);
                }
                // When the connection is lost, any waiting set_text is released with an error
                // before the thread returns.
                if (lost) {
                    log_line("[platform] the X server of the clipboard went away");
                    std::lock_guard lock(mutex);
                    request_done = true;
                    request_error = "the X server of the clipboard went away";
                    answered.notify_all();
                    return;
                }
                pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
                // A poll error other than EINTR ends run(); from then on set_text can only time
                // out.
                if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
                if (fds[1].revents & POLLIN) {
                    char buf[64];
                    // The pipe is non-blocking, so it is drained until empty and the next poll
                    // blocks again.
                    while (::read(wake[0], buf, sizeof buf) > 0) {
                    }
                }
                std::optional<std::pair<std::string, bool>> wanted;
                {
                    std::lock_guard lock(mutex);
                    if (stop) return;
                    // The swap takes the request and leaves it empty, so each request is handled
                    // once; a newer set_text before the swap replaces the older one.
                    wanted.swap(request);
                }
                if (wanted) {
                    std::string error = take(wanted->first, wanted->second);
                    // A connection lost during take overrides take's own message.
                    if (lost) error = "the X server of the clipboard went away";
                    std::lock_guard lock(mutex);
                    request_done = true;
                    request_error = error;
                    answered.notify_all();
                }
            }
        } catch (...) {
            log_line("[platform] X11 clipboard stopped: " + describe_current_exception());
        }
    }
};

std::unique_ptr<ClipboardOwner> ClipboardOwner::connect(const std::string& display) {
    install_error_handler();
    auto impl = std::make_unique<Impl>();
    impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!impl->dpy) return nullptr;
    register_display(impl->dpy);
    Display* dpy = impl->dpy;
    // The handler only sets lost, so Xlib calls it instead of ending the process. impl.get() stays
    // valid when impl moves into the ClipboardOwner, because only the pointer moves.
    XSetIOErrorExitHandler(
        dpy, [](Display*, void* data) { static_cast<Impl*>(data)->lost = true; }, impl.get());
    const std::string name = DisplayString(dpy);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    // An unmapped 1x1 input-only window placed off-screen; it exists to own the selections and to
    // receive the PropertyNotify that server_time waits for.
    impl->window = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent,
                                 InputOnly, CopyFromParent, CWEventMask, &attributes);
    impl->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    impl->targets = XInternAtom(dpy, "TARGETS", False);
    impl->timestamp = XInternAtom(dpy, "TIMESTAMP", False);
    impl->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    impl->text_plain = XInternAtom(dpy, "text/plain;charset=utf-8", False);
    impl->time_property = XInternAtom(dpy, "_QUILLORA_TIME", False);
    // The sync makes sure the window and atoms exist on the server before the thread starts using
    // them.
    XSync(dpy, False);
    // If the pipe cannot be made, impl is destroyed with no thread running, so its destructor
    // closes the display.
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    Impl* raw = impl.get();
    // A raw pointer is enough: ~Impl joins the thread before the Impl object goes away.
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<ClipboardOwner>(new ClipboardOwner(std::move(impl), name));
}

ClipboardOwner::ClipboardOwner(std::unique_ptr<Impl> impl, std::string name)
    : impl_(std::move(impl)), name_(std::move(name)) {}

ClipboardOwner::~ClipboardOwner() = default;

bool ClipboardOwner::connected() const {
    return !impl_->lost;
}

void ClipboardOwner::set_text(const std::string& text, bool also_primary) {
    // Fails at once on a lost connection instead of waiting out the full timeout.
    if (impl_->lost) throw std::runtime_error("the X server of the clipboard went away");
    std::unique_lock lock(impl_->mutex);
    // The request and its done flag are set under the same lock, so run() never sees the new
    // request paired with the previous answer.
    impl_->request = std::make_pair(text, also_primary);
    impl_->request_done = false;
    impl_->poke();
    // The predicate guards against spurious wakeups and against an answer given before the wait
    // began.
    if (!impl_->answered.wait_for(lock, OWN_TIMEOUT, [&] { return impl_->request_done; }))
        throw std::runtime_error("the X11 clipboard did not answer in time");
    // An empty error means CLIPBOARD is now owned; PRIMARY may still have been refused.
    if (!impl_->request_error.empty()) throw std::runtime_error(impl_->request_error);
}

}  // namespace quillora::x11
