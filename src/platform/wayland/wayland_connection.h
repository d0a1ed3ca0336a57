#pragma once
// A connection of our own to the Wayland compositor, apart from the toolkit's: its registry of
// globals, the seat, and one thread ("wayland-events") that alone reads and dispatches its
// events and runs every request made through call(). Protocol objects therefore live on that
// thread only, and listeners never race with requests; a clipboard we own is served there even
// while the main thread is busy.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct wl_display;
struct wl_registry;
struct wl_seat;

namespace quillora::wayland {

class WaylandConnection {
  public:
    struct Global {
        uint32_t name = 0;
        uint32_t version = 0;
    };

    // Connects to the compositor named by WAYLAND_DISPLAY (or display_name), reads its globals
    // and binds the first seat. Throws std::runtime_error when no compositor answers.
    explicit WaylandConnection(const char* display_name = nullptr);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // The global offering interface, when the compositor has one (read at connection time).
    std::optional<Global> global(const std::string& interface) const;
    // Binds the global offering interface at min(version, what it offers); nullptr when absent.
    // On the event thread (inside call) or before it has anything to do.
    void* bind(const std::string& interface, const void* wl_interface_ptr, uint32_t version);

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }

    // Runs job on the event thread, flushes what it requested, and returns its result (or
    // rethrows its exception). Throws std::runtime_error when the connection is gone or the
    // thread does not get to it within timeout_sec.
    template <class Job>
    auto call(Job job, double timeout_sec = 5.0) -> decltype(job()) {
        using Result = decltype(job());
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        post([promise, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    job();
                    promise->set_value();
                } else {
                    promise->set_value(job());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (future.wait_for(std::chrono::duration<double>(timeout_sec)) !=
            std::future_status::ready)
            throw std::runtime_error("the Wayland connection did not answer in time");
        return future.get();
    }

    // Whether the connection still works (false after a protocol error or a lost compositor).
    bool alive() const;
    // A round trip to the compositor: everything requested before has been handled when it
    // returns. On the event thread only.
    void roundtrip();

  private:
    void post(std::function<void()> task);
    void run();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::map<std::string, Global> globals_;
    int wake_fd_ = -1;

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    bool dead_ = false;
    std::thread thread_;

    friend struct RegistryListener;
};

}  // namespace quillora::wayland
