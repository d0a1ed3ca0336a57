/*
 * Keeps what each selection held before a paste and puts it back afterwards. A paste calls begin,
 * then hold for each selection, then mark_set after writing the transcript, then arm or drop. arm
 * moves the kept entries to waiting and starts two triggers, a clipboard read watch and a timer
 * posted to the main thread, both tagged with the current serial. Whichever fires first empties
 * waiting through take_waiting, which bumps the serial so the other finds nothing. All list and
 * serial changes happen under State's mutex. The triggers hold only a weak pointer and do nothing
 * once State is gone.
 */
#include "core/clipboard_restore.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/main_queue.h"
#include "util/number_text.h"
#include "util/one_shot_timer.h"

namespace quillora {
namespace {

// What one selection held before the transcript, and its generation once the transcript was on
// it: any other generation means something was put there since.
struct Kept {
    Selection selection;
    std::vector<ClipboardFormat> formats;
    // Stays 0 until mark_set records the selection's generation with the transcript on it.
    uint64_t generation = 0;
};

const char* name_of(Selection selection) {
    return selection == Selection::primary ? "PRIMARY" : "the clipboard";
}

std::string types_of(const std::vector<ClipboardFormat>& formats) {
    std::string types;
    for (const ClipboardFormat& format : formats)
        types += (types.empty() ? "" : ", ") + format.mime_type;
    return types;
}

}  // namespace

struct ClipboardRestore::State {
    double timeout_sec;
    size_t max_bytes;
    mutable std::mutex mutex;
    std::vector<Kept> preparing;  // the paste in progress
    std::vector<Kept> inherited;  // an earlier paste's, taken over by begin
    std::vector<Kept> waiting;    // armed, until given back
    uint64_t serial = 0;          // names the armed give-back; a stale watch or timer is ignored
    std::shared_ptr<OneShotTimer> timer;

    // Takes the armed give-back out (nothing when serial no longer names it).
    std::vector<Kept> take_waiting(uint64_t expected_serial) {
        std::lock_guard lock(mutex);
        // A late watch or timer carries an old serial and gets an empty list, so it gives nothing
        // back.
        if (expected_serial != serial) return {};
        if (timer) timer->cancel();
        timer.reset();
        // Bumping the serial after the take makes whichever trigger comes second stale.
        ++serial;
        return std::exchange(waiting, {});
    }
};

namespace {

// Main thread: puts back what is still ours to put back.
void give_back(const std::shared_ptr<ClipboardRestore::State>& s, uint64_t serial,
               const std::string& when) {
    for (const Kept& kept : s->take_waiting(serial)) {
        try {
            // Any copy since the transcript changes the generation, and that selection is left as
            // it is.
            if (platform().clipboard_generation(kept.selection) != kept.generation) {
                log_line(std::string("[paste] not giving back ") + name_of(kept.selection) +
                         ": something else was put on it since the paste");
                continue;
            }
            platform().restore_clipboard(kept.selection, kept.formats);
            log_line(std::string("[paste] gave back ") + name_of(kept.selection) + " (" +
                     types_of(kept.formats) + ") " + when);
        } catch (...) {
            log_line(std::string("[paste] could not give back ") + name_of(kept.selection) + ": " +
                     describe_current_exception());
        }
    }
}

}  // namespace

ClipboardRestore::ClipboardRestore(double timeout_sec, size_t max_bytes)
    : s_(std::make_shared<State>()) {
    s_->timeout_sec = timeout_sec;
    s_->max_bytes = max_bytes;
}

ClipboardRestore::~ClipboardRestore() {
    // The serial bump under the lock makes any trigger still pending find a mismatch.
    std::lock_guard lock(s_->mutex);
    if (s_->timer) s_->timer->cancel();
    ++s_->serial;
}

void ClipboardRestore::begin() {
    std::lock_guard lock(s_->mutex);
    s_->preparing.clear();
    if (s_->timer) s_->timer->cancel();
    s_->timer.reset();
    ++s_->serial;
    // A waiting give-back becomes inherited, and the serial bump above disarms its triggers.
    s_->inherited = std::exchange(s_->waiting, {});
}

void ClipboardRestore::hold(Selection selection) {
    std::optional<Kept> earlier;
    {
        std::lock_guard lock(s_->mutex);
        // The inherited entry for this selection is taken out even when the selection turns out to
        // be held already.
        for (auto it = s_->inherited.begin(); it != s_->inherited.end(); ++it)
            if (it->selection == selection) {
                earlier = std::move(*it);
                s_->inherited.erase(it);
                break;
            }
        for (const Kept& kept : s_->preparing)
            if (kept.selection == selection) return;  // held already
    }
    // The lock is released for the platform calls and taken again only to store the result.
    Kept kept{selection, {}, 0};
    ClipboardSnapshot snapshot;
    try {
        if (earlier && platform().clipboard_generation(selection) == earlier->generation)
            // Still the earlier transcript: what the user had before it is what comes back.
            snapshot.formats = std::move(earlier->formats);
        else
            snapshot = platform().snapshot_clipboard(selection, s_->max_bytes);
    } catch (...) {
        log_line(std::string("[paste] cannot read ") + name_of(selection) +
                 " to give it back later: " + describe_current_exception());
        return;
    }
    if (snapshot.too_large) {
        log_line(std::string("[paste] ") + name_of(selection) + " holds more than " +
                 general_number(static_cast<double>(s_->max_bytes) / (1 << 20)) +
                 " MB, too much to keep: the transcript will stay on it");
        return;
    }
    if (snapshot.formats.empty()) {
        log_line(std::string("[paste] ") + name_of(selection) +
                 " was empty before the paste: the transcript will stay on it");
        return;
    }
    kept.formats = std::move(snapshot.formats);
    std::lock_guard lock(s_->mutex);
    s_->preparing.push_back(std::move(kept));
}

void ClipboardRestore::mark_set() {
    std::vector<Selection> selections;
    {
        std::lock_guard lock(s_->mutex);
        // The selections are copied under the lock so that the platform queries run without it.
        for (const Kept& kept : s_->preparing) selections.push_back(kept.selection);
    }
    std::vector<uint64_t> generations;
    try {
        for (Selection selection : selections)
            generations.push_back(platform().clipboard_generation(selection));
    } catch (...) {
        // Without it a later copy could not be told from the transcript: nothing comes back.
        log_line("[paste] cannot follow the clipboard, so it is not given back: " +
                 describe_current_exception());
        std::lock_guard lock(s_->mutex);
        s_->preparing.clear();
        return;
    }
    std::lock_guard lock(s_->mutex);
    // Generations match the preparing entries by index; bounding i by both sizes keeps it in
    // range.
    for (size_t i = 0; i < s_->preparing.size() && i < generations.size(); ++i)
        s_->preparing[i].generation = generations[i];
}

void ClipboardRestore::arm(uint64_t reader_window) {
    uint64_t serial;
    {
        std::lock_guard lock(s_->mutex);
        s_->waiting = std::exchange(s_->preparing, {});
        // An earlier paste's selection this one did not touch still comes back when it can.
        for (Kept& kept : s_->inherited) s_->waiting.push_back(std::move(kept));
        s_->inherited.clear();
        // With nothing to give back, no watch or timer is started and the serial stays the same.
        if (s_->waiting.empty()) return;
        serial = ++s_->serial;
    }
    std::weak_ptr<State> weak = s_;
    std::shared_ptr<OneShotTimer> timer;
    try {
        platform().watch_clipboard_read(reader_window, [weak, serial] {
            // Runs when the target reads the transcript; the weak pointer makes it a no-op once
            // State is gone.
            if (auto s = weak.lock()) give_back(s, serial, "after the target read the transcript");
        });
        timer = OneShotTimer::start(
            s_->timeout_sec,
            [weak, serial] {
                // The timer fires on its own thread, so give_back is posted to the main thread.
                post_to_main([weak, serial] {
                    if (auto s = weak.lock())
                        give_back(s, serial,
                                  "after " + general_number(s->timeout_sec) +
                                      " s without a read of the transcript");
                });
            },
            "clipboard-back");
    } catch (...) {
        // Giving back without knowing the target has read the transcript could paste the old
        // contents: the transcript stays.
        log_line(
            "[paste] cannot watch for the target's read, so the clipboard is not given back: " +
            describe_current_exception());
        // Emptying waiting here means pending() reports false and nothing is given back.
        s_->take_waiting(serial);
        return;
    }
    std::lock_guard lock(s_->mutex);
    // The read watch may already have given back between the unlock and here, which bumps the
    // serial; then the new timer is cancelled rather than kept.
    if (s_->serial == serial)
        s_->timer = std::move(timer);
    else
        timer->cancel();  // given back already
}

void ClipboardRestore::drop() {
    std::lock_guard lock(s_->mutex);
    // The log line appears only when something was held or armed.
    if (!s_->waiting.empty() || !s_->preparing.empty())
        log_line("[paste] the transcript stays on the clipboard; nothing is given back");
    s_->preparing.clear();
    s_->inherited.clear();
    s_->waiting.clear();
    if (s_->timer) s_->timer->cancel();
    s_->timer.reset();
    ++s_->serial;
}

bool ClipboardRestore::pending() const {
    std::lock_guard lock(s_->mutex);
    // True from a successful arm until a trigger takes the list or begin or drop clears it.
    return !s_->waiting.empty();
}

ClipboardRestore& clipboard_restore() {
    // Heap-allocated and never deleted, so no destructor runs at process exit.
    static ClipboardRestore* instance = new ClipboardRestore();
    return *instance;
}

}  // namespace quillora
