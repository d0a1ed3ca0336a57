#pragma once
// What giving the clipboard back needs on X11: every format of a selection read and put back
// through Qt's clipboard, a generation per selection that moves with Qt's change signal (our own
// sets, and another program taking the selection from us), and the requests for a selection we
// own, seen on Qt's own X connection by a native event filter. The selection's owner is our
// process, so that is where a paste target's read arrives.
#include <QAbstractNativeEventFilter>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/platform.h"

namespace quillora::x11 {

class ClipboardWatch : public QAbstractNativeEventFilter {
  public:
    // Main thread, with Qt on its xcb platform; throws std::runtime_error otherwise.
    ClipboardWatch();
    ~ClipboardWatch() override;

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

    // Any thread.
    uint64_t generation(Selection selection) const;
    void watch(uint64_t reader_window, std::function<void()> on_read);

  private:
    // Whether window belongs to the program that owns reader: X gives each client its own
    // range of resource ids, so the bits outside the id mask name the client.
    bool same_client(uint64_t window, uint64_t reader) const;

    uint32_t clipboard_atom_ = 0, targets_atom_ = 0, timestamp_atom_ = 0;
    uint32_t resource_id_mask_ = 0;
    std::atomic<uint64_t> generations_[2] = {0, 0};
    std::mutex mutex_;
    uint64_t reader_window_ = 0;
    std::function<void()> on_read_;
};

// Main thread. Every format of selection (see Platform::snapshot_clipboard).
ClipboardSnapshot read_selection(Selection selection, size_t max_bytes);
// Main thread. Puts formats on selection, owned by us.
void write_selection(Selection selection, const std::vector<ClipboardFormat>& formats);

}  // namespace quillora::x11
