#include "platform/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "ext-data-control-v1-client-protocol.h"
#include "util/log.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quillora::wayland {
namespace {

// The two protocols have the same shape under two sets of names.
struct ExtApi {
    static constexpr const char* MANAGER = "ext_data_control_manager_v1";
    using Manager = ext_data_control_manager_v1;
    using Device = ext_data_control_device_v1;
    using Source = ext_data_control_source_v1;
    using Offer = ext_data_control_offer_v1;
    using DeviceListener = ext_data_control_device_v1_listener;
    using SourceListener = ext_data_control_source_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    static const wl_interface* manager_interface() {
        return &ext_data_control_manager_v1_interface;
    }
    static constexpr uint32_t VERSION = 1;
    static bool primary(uint32_t) { return true; }
    static Device* get_device(Manager* m, wl_seat* s) {
        return ext_data_control_manager_v1_get_data_device(m, s);
    }
    static Source* create_source(Manager* m) {
        return ext_data_control_manager_v1_create_data_source(m);
    }
    static void offer(Source* s, const char* mime) { ext_data_control_source_v1_offer(s, mime); }
    static void destroy(Source* s) { ext_data_control_source_v1_destroy(s); }
    static void destroy(Offer* o) { ext_data_control_offer_v1_destroy(o); }
    static void add_listener(Source* s, const SourceListener* l, void* d) {
        ext_data_control_source_v1_add_listener(s, l, d);
    }
    static void add_listener(Device* s, const DeviceListener* l, void* d) {
        ext_data_control_device_v1_add_listener(s, l, d);
    }
    static void add_listener(Offer* s, const OfferListener* l, void* d) {
        ext_data_control_offer_v1_add_listener(s, l, d);
    }
    static void set_selection(Device* d, Source* s) {
        ext_data_control_device_v1_set_selection(d, s);
    }
    static void set_primary(Device* d, Source* s) {
        ext_data_control_device_v1_set_primary_selection(d, s);
    }
    static void receive(Offer* o, const char* mime, int fd) {
        ext_data_control_offer_v1_receive(o, mime, fd);
    }
};

struct WlrApi {
    static constexpr const char* MANAGER = "zwlr_data_control_manager_v1";
    using Manager = zwlr_data_control_manager_v1;
    using Device = zwlr_data_control_device_v1;
    using Source = zwlr_data_control_source_v1;
    using Offer = zwlr_data_control_offer_v1;
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using SourceListener = zwlr_data_control_source_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    static const wl_interface* manager_interface() {
        return &zwlr_data_control_manager_v1_interface;
    }
    static constexpr uint32_t VERSION = 2;
    // The primary selection came with version 2.
    static bool primary(uint32_t version) { return version >= 2; }
    static Device* get_device(Manager* m, wl_seat* s) {
        return zwlr_data_control_manager_v1_get_data_device(m, s);
    }
    static Source* create_source(Manager* m) {
        return zwlr_data_control_manager_v1_create_data_source(m);
    }
    static void offer(Source* s, const char* mime) { zwlr_data_control_source_v1_offer(s, mime); }
    static void destroy(Source* s) { zwlr_data_control_source_v1_destroy(s); }
    static void destroy(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
    static void add_listener(Source* s, const SourceListener* l, void* d) {
        zwlr_data_control_source_v1_add_listener(s, l, d);
    }
    static void add_listener(Device* s, const DeviceListener* l, void* d) {
        zwlr_data_control_device_v1_add_listener(s, l, d);
    }
    static void add_listener(Offer* s, const OfferListener* l, void* d) {
        zwlr_data_control_offer_v1_add_listener(s, l, d);
    }
    static void set_selection(Device* d, Source* s) {
        zwlr_data_control_device_v1_set_selection(d, s);
    }
    static void set_primary(Device* d, Source* s) {
        zwlr_data_control_device_v1_set_primary_selection(d, s);
    }
    static void receive(Offer* o, const char* mime, int fd) {
        zwlr_data_control_offer_v1_receive(o, mime, fd);
    }
};

// What a source of ours offers: its types and their bytes.
using Contents = std::map<std::string, std::shared_ptr<const std::string>>;

// Writes text to a reader on a thread of its own, so a slow or stuck reader never holds up the
// event thread; the descriptor is closed when done.
void serve(int fd, std::shared_ptr<const std::string> text) {
    std::thread([fd, text] {
        // A reader that went away must not end the process: SIGPIPE is blocked on this thread
        // (where a write raises it), so the write fails with EPIPE instead.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        size_t done = 0;
        while (done < text->size()) {
            ssize_t n = ::write(fd, text->data() + done, text->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        ::close(fd);
    }).detach();
}

template <class Api>
class Clipboard final : public DataControlClipboard {
  public:
    Clipboard(typename Api::Manager* manager, wl_seat* seat, uint32_t version)
        : manager_(manager), version_(version) {
        device_ = Api::get_device(manager_, seat);
        Api::add_listener(device_, &DEVICE_LISTENER, this);
    }

    const char* protocol() const override { return Api::MANAGER; }
    bool has_primary() const override { return Api::primary(version_); }

    void set_text(const std::string& text, bool also_primary) override {
        auto shared = std::make_shared<const std::string>(text);
        Contents contents;
        for (const char* mime : TEXT_MIME_TYPES) contents[mime] = shared;
        own(false, contents);
        if (also_primary && has_primary()) own(true, contents);
    }

    std::vector<std::string> offered_types(bool primary) override {
        typename Api::Offer* offer = primary ? primary_ : selection_;
        if (!offer) return {};
        const auto& mimes = offered_[offer];
        return {mimes.begin(), mimes.end()};
    }

    int request(bool primary, const std::string& mime_type) override {
        typename Api::Offer* offer = primary ? primary_ : selection_;
        if (!offer || !offered_[offer].count(mime_type)) return -1;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        Api::receive(offer, mime_type.c_str(), fds[1]);
        ::close(fds[1]);
        return fds[0];
    }

    void set_formats(bool primary, const std::vector<ClipboardFormat>& formats) override {
        if (primary && !has_primary()) return;
        Contents contents;
        for (const ClipboardFormat& format : formats)
            contents[format.mime_type] = std::make_shared<const std::string>(format.data);
        own(primary, contents);
    }

    uint64_t generation(bool primary) const override { return generations_[primary ? 1 : 0]; }

    void watch_send(std::function<void()> on_send) override { on_send_ = std::move(on_send); }

    int request_text() override {
        if (!selection_) return -1;
        const auto& mimes = offered_[selection_];
        for (const char* mime : TEXT_MIME_TYPES) {
            if (!mimes.count(mime)) continue;
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return -1;
            Api::receive(selection_, mime, fds[1]);
            ::close(fds[1]);  // the request carries a copy
            return fds[0];
        }
        return -1;
    }

  private:
    // Sets a new source of ours as the selection. A source lives until the compositor cancels
    // it (another client, or a newer source of ours, took the selection).
    void own(bool primary, const Contents& contents) {
        typename Api::Source* source = Api::create_source(manager_);
        sources_[source] = std::make_shared<const Contents>(contents);
        Api::add_listener(source, &SOURCE_LISTENER, this);
        for (const auto& [mime, bytes] : contents) Api::offer(source, mime.c_str());
        if (primary)
            Api::set_primary(device_, source);
        else
            Api::set_selection(device_, source);
        current_[primary ? 1 : 0] = source;
        ++generations_[primary ? 1 : 0];
    }

    static void on_send(void* data, typename Api::Source* source, const char* mime, int32_t fd) {
        auto* self = static_cast<Clipboard*>(data);
        auto it = self->sources_.find(source);
        if (it == self->sources_.end() || !it->second->count(mime)) {
            ::close(fd);
            return;
        }
        auto type = it->second->find(mime);
        serve(fd, type->second);
        if (source == self->current_[0] || source == self->current_[1])
            if (auto on_send = std::exchange(self->on_send_, nullptr)) on_send();
    }
    static void on_cancelled(void* data, typename Api::Source* source) {
        auto* self = static_cast<Clipboard*>(data);
        self->sources_.erase(source);
        // Another client took a selection we held.
        for (int i = 0; i < 2; ++i)
            if (self->current_[i] == source) {
                self->current_[i] = nullptr;
                ++self->generations_[i];
            }
        Api::destroy(source);
    }
    static void on_data_offer(void* data, typename Api::Device*, typename Api::Offer* offer) {
        auto* self = static_cast<Clipboard*>(data);
        self->offered_[offer];
        Api::add_listener(offer, &OFFER_LISTENER, self);
    }
    static void on_offer(void* data, typename Api::Offer* offer, const char* mime) {
        static_cast<Clipboard*>(data)->offered_[offer].insert(mime);
    }
    // Each new selection replaces the one before; an offer that is no longer any selection is
    // of no use.
    static void on_selection(void* data, typename Api::Device*, typename Api::Offer* offer) {
        auto* self = static_cast<Clipboard*>(data);
        self->replace(self->selection_, offer);
    }
    static void on_primary(void* data, typename Api::Device*, typename Api::Offer* offer) {
        auto* self = static_cast<Clipboard*>(data);
        self->replace(self->primary_, offer);
    }
    static void on_finished(void* data, typename Api::Device*) {
        log_line("[platform] the compositor ended clipboard control");
        static_cast<Clipboard*>(data)->selection_ = nullptr;
    }
    void replace(typename Api::Offer*& slot, typename Api::Offer* offer) {
        typename Api::Offer* old = slot;
        slot = offer;
        if (old && old != selection_ && old != primary_) {
            offered_.erase(old);
            Api::destroy(old);
        }
    }

    static constexpr typename Api::SourceListener SOURCE_LISTENER = {on_send, on_cancelled};
    static constexpr typename Api::OfferListener OFFER_LISTENER = {on_offer};
    static constexpr typename Api::DeviceListener DEVICE_LISTENER = {on_data_offer, on_selection,
                                                                     on_finished, on_primary};

    typename Api::Manager* manager_;
    typename Api::Device* device_ = nullptr;
    uint32_t version_;
    std::map<typename Api::Source*, std::shared_ptr<const Contents>> sources_;
    typename Api::Source* current_[2] = {nullptr, nullptr};  // ours, while it is the selection
    std::atomic<uint64_t> generations_[2] = {0, 0};
    std::function<void()> on_send_;
    std::map<typename Api::Offer*, std::set<std::string>> offered_;
    typename Api::Offer* selection_ = nullptr;
    typename Api::Offer* primary_ = nullptr;
};

template <class Api>
std::unique_ptr<DataControlClipboard> try_create(WaylandConnection& connection) {
    auto offered = connection.global(Api::MANAGER);
    if (!offered || !connection.seat()) return nullptr;
    auto* manager = static_cast<typename Api::Manager*>(
        connection.bind(Api::MANAGER, Api::manager_interface(), Api::VERSION));
    auto clipboard = std::make_unique<Clipboard<Api>>(manager, connection.seat(),
                                                      std::min(Api::VERSION, offered->version));
    connection.roundtrip();  // the current selection arrives now
    return clipboard;
}

}  // namespace

std::unique_ptr<DataControlClipboard> DataControlClipboard::create(WaylandConnection& connection) {
    if (auto clipboard = try_create<ExtApi>(connection)) return clipboard;
    return try_create<WlrApi>(connection);
}

std::optional<std::string> read_all(int fd, double timeout_sec) {
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

}  // namespace quillora::wayland
