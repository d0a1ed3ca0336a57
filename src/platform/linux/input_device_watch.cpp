#include "platform/linux/input_device_watch.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>

#include "util/log.h"

namespace quillora {
namespace {

class InputDeviceWatch {
  public:
    explicit InputDeviceWatch(std::function<void(const std::string&)> on_lost)
        : on_lost_(std::move(on_lost)) {}

    bool start() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillora");
        context_ =
            pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Quillora", props);
        pa_proplist_free(props);
        if (!context_) return false;
        pa_context_set_state_callback(context_, &InputDeviceWatch::on_state, this);
        // No autospawn: a user without a sound server gets no daemon started by us.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        return pa_threaded_mainloop_start(loop_) == 0;
    }

    ~InputDeviceWatch() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

  private:
    static void on_state(pa_context* c, void* user) {
        auto* self = static_cast<InputDeviceWatch*>(user);
        if (pa_context_get_state(c) != PA_CONTEXT_READY) return;
        pa_context_set_subscribe_callback(c, &InputDeviceWatch::on_event, self);
        if (pa_operation* op =
                pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
            pa_operation_unref(op);
        if (pa_operation* op = pa_context_get_server_info(c, &InputDeviceWatch::on_server, self))
            pa_operation_unref(op);
    }

    static void on_server(pa_context* c, const pa_server_info* info, void* user) {
        if (!info || !info->default_source_name) return;
        if (pa_operation* op = pa_context_get_source_info_by_name(
                c, info->default_source_name, &InputDeviceWatch::on_source, user))
            pa_operation_unref(op);
    }

    static void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
        if (eol || !info) return;
        auto* self = static_cast<InputDeviceWatch*>(user);
        self->index_ = info->index;
        self->name_ = info->description ? info->description : info->name;
    }

    static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                         void* user) {
        auto* self = static_cast<InputDeviceWatch*>(user);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility != PA_SUBSCRIPTION_EVENT_SOURCE || kind != PA_SUBSCRIPTION_EVENT_REMOVE ||
            index != self->index_ || self->fired_)
            return;
        self->fired_ = true;
        try {
            self->on_lost_(self->name_);
        } catch (...) {
            log_line("[audio] microphone watch: " + describe_current_exception());
        }
    }

    std::function<void(const std::string&)> on_lost_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    // Touched only on the loop's thread.
    uint32_t index_ = PA_INVALID_INDEX;
    std::string name_;
    bool fired_ = false;
};

}  // namespace

std::shared_ptr<void> watch_default_input_device(
    std::function<void(const std::string& device)> on_lost) {
    auto watch = std::make_shared<InputDeviceWatch>(std::move(on_lost));
    if (!watch->start()) return nullptr;
    return watch;
}

}  // namespace quillora
