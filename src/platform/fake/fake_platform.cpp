/*
 * Stands in for the operating system in tests. Many Platform calls append one text line to a
 * mutex-guarded call list, and their answers come from public fields that are read without
 * locking. Two selections, index 0 for the clipboard and 1 for primary, each hold a format list,
 * their plain text and a generation counter that each write bumps. Callbacks registered by the
 * code under test are stored under the mutex. Test helpers such as press, change_desktop,
 * read_clipboard and lose_input_device copy the callback under the lock and run it only after the
 * lock is released.
 */
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "storage/paths.h"

namespace quillora {

// Appends in call order under mutex_, so lines recorded from several threads never interleave
// inside one entry.
void FakePlatform::record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
}

// Returns a copy, so a test can inspect the calls while other threads keep recording.
std::vector<std::string> FakePlatform::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Matches the whole line exactly; a prefix does not count.
bool FakePlatform::called(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), line) != calls_.end();
}

void FakePlatform::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::string FakePlatform::clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

std::string FakePlatform::primary() const {
    std::lock_guard lock(mutex_);
    return primary_;
}

std::vector<FakePlatform::Notification> FakePlatform::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

bool FakePlatform::press(int keycode, uint32_t flags, uint64_t time_ms) {
    KeyStroke stroke{keycode, flags};
    stroke.time_ms = time_ms;
    return feed(stroke);
}

bool FakePlatform::release(int keycode, uint64_t time_ms, uint32_t modifier_key) {
    KeyStroke stroke{keycode, 0};
    stroke.released = true;
    stroke.modifier_key = modifier_key;
    stroke.time_ms = time_ms;
    return feed(stroke);
}

// The handler is copied under the lock and called after it is released. The handler may call back
// into the fake, which locks the non-recursive mutex_ again.
bool FakePlatform::feed(const KeyStroke& stroke) {
    KeyMonitorHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler) return false;
    handler(stroke);
    return true;
}

bool FakePlatform::supports(Capability capability) const {
    return capabilities.count(capability) > 0;
}

// The throw comes before record, so a failing call leaves no line and changes nothing. record
// takes mutex_ itself, so the lock here is taken afterwards.
void FakePlatform::set_clipboard_text(const std::string& text, bool also_primary) {
    if (clipboard_throws) throw std::runtime_error("fake clipboard failure");
    record(also_primary ? "set_clipboard_text+primary " + text : "set_clipboard_text " + text);
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    formats_[0] = {{"text/plain", text}};
    ++generation_[0];
    if (also_primary) {
        primary_ = text;
        formats_[1] = {{"text/plain", text}};
        ++generation_[1];
    }
}

namespace {
const char* selection_name(Selection selection) {
    return selection == Selection::primary ? "primary" : "clipboard";
}
int index_of(Selection selection) {
    return selection == Selection::primary ? 1 : 0;
}
// The first text/plain entry wins. With none, such as an image-only copy, the selection's text
// becomes empty.
std::string text_of(const std::vector<ClipboardFormat>& formats) {
    for (const ClipboardFormat& format : formats)
        if (format.mime_type == "text/plain") return format.data;
    return "";
}
}  // namespace

std::vector<ClipboardFormat> FakePlatform::formats(Selection selection) const {
    std::lock_guard lock(mutex_);
    return formats_[index_of(selection)];
}

// Not recorded as a call, but it bumps the generation as a real change of owner would.
void FakePlatform::copy_from_other_program(Selection selection,
                                           std::vector<ClipboardFormat> formats) {
    std::lock_guard lock(mutex_);
    const int i = index_of(selection);
    (i == 0 ? clipboard_ : primary_) = text_of(formats);
    formats_[i] = std::move(formats);
    ++generation_[i];
}

// The watch fires once, because exchange clears it. A window of 0 accepts any reader. For example,
// a watch on window 5 read by window 7 returns false and stays armed; a read by window 5 runs it,
// and the next read returns false.
bool FakePlatform::read_clipboard(uint64_t reader_window) {
    std::function<void()> watch;
    {
        std::lock_guard lock(mutex_);
        if (!read_watch_ || (read_watch_window_ != 0 && read_watch_window_ != reader_window))
            return false;
        watch = std::exchange(read_watch_, nullptr);
    }
    watch();
    return true;
}

// Unlike set_clipboard_text, the call is recorded before the throw check, so a failing snapshot
// still appears in calls().
ClipboardSnapshot FakePlatform::snapshot_clipboard(Selection selection, size_t max_bytes) {
    record(std::string("snapshot_clipboard ") + selection_name(selection));
    if (snapshot_throws) throw std::runtime_error("fake snapshot failure");
    std::lock_guard lock(mutex_);
    ClipboardSnapshot snapshot;
    // The format that pushes the total past max_bytes is counted in bytes but left out, and later
    // formats are not looked at. For example, sizes 10 and 20 with max_bytes 25 give bytes 30,
    // too_large set, and one format.
    for (const ClipboardFormat& format : formats_[index_of(selection)]) {
        snapshot.bytes += format.data.size();
        if (snapshot.bytes > max_bytes) {
            snapshot.too_large = true;
            break;
        }
        snapshot.formats.push_back(format);
    }
    return snapshot;
}

uint64_t FakePlatform::clipboard_generation(Selection selection) {
    std::lock_guard lock(mutex_);
    return generation_[index_of(selection)];
}

// Replaces any earlier watch; this call is not recorded.
void FakePlatform::watch_clipboard_read(uint64_t reader_window, std::function<void()> on_read) {
    if (read_watch_throws) throw std::runtime_error("fake read watch failure");
    std::lock_guard lock(mutex_);
    read_watch_window_ = reader_window;
    read_watch_ = std::move(on_read);
}

// The line lists only MIME types, not data. The restore counts as a write and bumps the
// generation.
void FakePlatform::restore_clipboard(Selection selection,
                                     const std::vector<ClipboardFormat>& formats) {
    std::string line = std::string("restore_clipboard ") + selection_name(selection);
    for (const ClipboardFormat& format : formats) line += " " + format.mime_type;
    record(line);
    std::lock_guard lock(mutex_);
    const int i = index_of(selection);
    (i == 0 ? clipboard_ : primary_) = text_of(formats);
    formats_[i] = formats;
    ++generation_[i];
}

// Unlike clipboard(), this is the Platform method; it returns the clipboard only, never primary,
// and records nothing.
std::string FakePlatform::clipboard_text() {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

std::optional<TargetApp> FakePlatform::capture_frontmost() {
    record("capture_frontmost");
    return frontmost;
}

// Recorded before the throw check. The frontmost change depends only on activate_brings_forward,
// independent of activate_result.
bool FakePlatform::activate(const TargetApp& target) {
    record("activate " + target.name);
    if (activate_throws) throw std::runtime_error("fake activation failure");
    if (activate_brings_forward) frontmost = target;
    return activate_result;
}

// Stores the answer in binding, so later toggle_binding() calls return it.
ToggleBinding FakePlatform::bind_toggle_command(const KeyStroke& chord) {
    record("bind_toggle_command " + std::to_string(chord.keycode) + " " +
           std::to_string(chord.flags));
    binding = bind_result;
    return bind_result;
}

// The changed handler is dropped. The other two are moved into public fields for the test to call.
void FakePlatform::start_desktop_shortcut(const KeyStroke& chord, std::function<void()> activated,
                                          std::function<void()> deactivated,
                                          std::function<void()> /*changed*/) {
    record("start_desktop_shortcut " + std::to_string(chord.keycode) + " " +
           std::to_string(chord.flags));
    shortcut_activated = std::move(activated);
    shortcut_deactivated = std::move(deactivated);
}

// Only records; the shortcut field is left unchanged.
void FakePlatform::change_desktop_shortcut(const KeyStroke& chord) {
    record("change_desktop_shortcut " + std::to_string(chord.keycode) + " " +
           std::to_string(chord.flags));
}

// Grants access at once and runs changed synchronously on the caller's thread, outside any lock.
void FakePlatform::request_keyboard_access(std::function<void()> changed) {
    record("request_keyboard_access");
    keyboard = KeyboardAccess{KeyboardAccess::State::allowed, ""};
    if (changed) changed();
}

// Throws before recording, so a failed injection leaves no paste_chord line.
void FakePlatform::send_paste_chord(PasteChord chord, double /*key_delay_sec*/) {
    if (paste_throws) throw std::runtime_error("fake key injection failure");
    record(std::string("paste_chord ") + paste_chord_name(chord));
}

// A null handler removes the current one and returns true whatever key_monitor_result says. A
// non-null handler is installed only when key_monitor_result is true; otherwise the earlier
// handler stays.
bool FakePlatform::install_key_monitor(KeyMonitorHandler handler) {
    record("install_key_monitor");
    std::lock_guard lock(mutex_);
    if (!handler) {
        handler_ = nullptr;
        return true;
    }
    if (key_monitor_result) handler_ = std::move(handler);
    return key_monitor_result;
}

bool FakePlatform::watch_current_desktop(std::function<void()> on_change) {
    record("watch_current_desktop");
    std::lock_guard lock(mutex_);
    desktop_watcher_ = std::move(on_change);
    return true;
}

// The fake keeps only a weak_ptr to the handle. Once the caller drops the returned handle, the
// watch counts as ended.
std::shared_ptr<void> FakePlatform::watch_input_device(
    std::function<void(const std::string& device)> on_lost) {
    auto handle = std::make_shared<int>(0);
    std::lock_guard lock(mutex_);
    input_lost_ = std::move(on_lost);
    input_watch_ = handle;
    return handle;
}

void FakePlatform::lose_input_device(const std::string& name) {
    std::function<void(const std::string&)> on_lost;
    {
        std::lock_guard lock(mutex_);
        // An ended watch makes the loss a no-op, even when a callback is still stored.
        if (input_watch_.expired()) return;
        on_lost = input_lost_;
    }
    if (on_lost) on_lost(name);
}

bool FakePlatform::change_desktop() {
    std::function<void()> watcher;
    {
        std::lock_guard lock(mutex_);
        watcher = desktop_watcher_;
    }
    if (!watcher) return false;
    watcher();
    return true;
}

bool FakePlatform::compositing_active() {
    return compositing;
}

// Kept twice: as a call line and as a structured entry for notifications().
void FakePlatform::post_notification(const std::string& title, const std::string& text) {
    record("post_notification " + title + " | " + text);
    std::lock_guard lock(mutex_);
    notifications_.push_back({title, text});
}

// This and the following open calls only record and answer true.
bool FakePlatform::open_url(const std::string& url) {
    record("open_url " + url);
    return true;
}

bool FakePlatform::open_folder(const std::filesystem::path& folder) {
    record("open_folder " + folder.string());
    return true;
}

bool FakePlatform::reveal_in_file_manager(const std::filesystem::path& path) {
    record("reveal_in_file_manager " + path.string());
    return true;
}

bool FakePlatform::open_text_file(const std::filesystem::path& file) {
    record("open_text_file " + file.string());
    return true;
}

bool FakePlatform::open_settings_pane(const std::string& pane) {
    record("open_settings_pane " + pane);
    return true;
}

// Not recorded; a pane is ready only when listed in settings_panes.
Readiness FakePlatform::settings_pane_readiness(const std::string& pane) {
    if (settings_panes.count(pane)) return {true, ""};
    return {false, "fake: nothing to open for " + pane};
}

bool FakePlatform::transform_to_ui_element() {
    record("transform_to_ui_element");
    return true;
}

void FakePlatform::set_regular_activation(bool regular) {
    record(regular ? "set_regular_activation true" : "set_regular_activation false");
}

void FakePlatform::begin_activity(const std::string& reason) {
    record("begin_activity " + reason);
}

// prompt changes only the recorded line, not the answer.
bool FakePlatform::accessibility_trusted(bool prompt) {
    record(prompt ? "accessibility_trusted prompt" : "accessibility_trusted");
    return trusted;
}

Readiness FakePlatform::accessibility_readiness() {
    record("accessibility_readiness");
    return {trusted, trusted ? "" : trust_reason};
}

Readiness FakePlatform::microphone_readiness() {
    record("microphone_readiness");
    // Ready only for exactly MIC_AUTHORIZED; any other status returns mic_reason.
    const bool ok = mic_status == MIC_AUTHORIZED;
    return {ok, ok ? "" : mic_reason};
}

int FakePlatform::microphone_status() {
    record("microphone_status");
    return mic_status;
}

void FakePlatform::request_microphone_access() {
    record("request_microphone_access");
}

// The failure answer comes before taking the lock; success returns copies of both lists.
LoginItemResult FakePlatform::list_login_items() {
    record("list_login_items");
    if (login_items_fail) return {false, "fake login items failure", {}};
    std::lock_guard lock(mutex_);
    return {true, "", login_items, off_login_items};
}

// A name already present is not added twice; app_path appears only in the recorded line.
LoginItemResult FakePlatform::add_login_item(const std::string& name,
                                             const std::filesystem::path& app_path) {
    record("add_login_item " + name + " " + app_path.string());
    if (login_items_fail) return {false, "fake login items failure", {}};
    std::lock_guard lock(mutex_);
    if (std::find(login_items.begin(), login_items.end(), name) == login_items.end())
        login_items.push_back(name);
    return {true, "", {}};
}

// Removes the name from both lists; an absent name still succeeds.
LoginItemResult FakePlatform::remove_login_item(const std::string& name) {
    record("remove_login_item " + name);
    if (login_items_fail) return {false, "fake login items failure", {}};
    std::lock_guard lock(mutex_);
    std::erase(login_items, name);
    std::erase(off_login_items, name);
    return {true, "", {}};
}

std::string FakePlatform::processor_name() {
    return processor;
}
std::string FakePlatform::hardware_name() {
    return hardware;
}

std::filesystem::path FakePlatform::executable_dir() {
    return exe_dir;
}
std::filesystem::path FakePlatform::resource_dir() {
    return resources;
}
bool FakePlatform::is_installed() {
    return installed;
}
// Comes from app_support_dir rather than a public field, so tests cannot set it on the fake.
std::filesystem::path FakePlatform::data_dir() {
    return app_support_dir();
}

}  // namespace quillora
