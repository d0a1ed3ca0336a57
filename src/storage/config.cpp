/*
 * Holds the app's settings as one JSON object, built from the defaults deep-merged with the file
 * on disk. `get`, `set` and `update` work on that object under `mutex_`. Each change schedules a
 * delayed save and then notifies listeners outside the lock. A one-shot timer writes the file once
 * changes have paused. It shares a separate `save_state_` with the object so that a late timer
 * does nothing after destruction, and `save_now` cannot interleave with it.
 */
#include "storage/config.h"

#include <stdexcept>

#include "storage/paths.h"
#include "util/files.h"
#include "util/log.h"
#include "util/one_shot_timer.h"

namespace quillora {

const Json& config_defaults() {
    // Parsed once, on first call, and shared by every `Config` from then on.
    static const Json defaults = Json::parse(R"({
  "hotkey": {"keycode": 1, "modifiers": ["control", "shift"], "display": "⌃⇧S"},
  "whisper": {"model": "base", "language": null, "file_model": "large-v3-turbo", "languages": [],
              "file_formats": ["txt"], "correct_files": false},
  "personalization": {"first_name": "", "last_name": "", "languages": "", "occupation": "",
                      "context": "", "corrections": [], "spoken_layout_words": false},
  "history": {"enabled": true, "max_items": 100, "store_audio": true},
  "general": {"launch_at_login": true, "show_state_animations": true, "waveform_style": "sand",
              "restore_clipboard": false, "hotkey_mode": "toggle",
              "keep_microphone_ready": false}
})");
    return defaults;
}

// Objects are merged key by key; any other value in the override, including arrays and null,
// replaces the base value. Example: base history {enabled:true, max_items:100} merged with
// {max_items:50} gives {enabled:true, max_items:50}.
Json deep_merge(const Json& base, const Json& override_value) {
    Json result = base;
    for (const auto& [key, value] : override_value.items()) {
        auto it = result.find(key);
        if (it != result.end() && it->is_object() && value.is_object()) {
            *it = deep_merge(*it, value);
        } else {
            result[key] = value;
        }
    }
    return result;
}

Config::Config(std::filesystem::path path, double autosave_delay_sec)
    : path_(path.empty() ? config_path() : std::move(path)),
      autosave_delay_sec_(autosave_delay_sec),
      data_(config_defaults()) {
    reload();
}

Config::~Config() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (save_timer_) save_timer_->cancel();
    }
    // Taking the save mutex blocks until a timer callback already writing finishes. Clearing
    // `alive` makes any callback that started after the cancel return without touching this
    // object.
    std::lock_guard<std::mutex> lock(save_state_->mutex);  // waits for a save that is running
    save_state_->alive = false;
}

void Config::reload() {
    std::filesystem::path folder = path_.parent_path();
    for (const auto& dir : {folder, folder / "recordings", folder / "pending"}) {
        std::error_code ec;
        // Errors are ignored here; a folder that cannot be created shows up later when writing.
        std::filesystem::create_directories(dir, ec);
    }
    Json document = Json::object();
    std::error_code ec;
    damaged_.clear();
    // A missing file is not damage: the defaults are used and nothing is marked.
    if (std::filesystem::exists(path_, ec)) {
        try {
            Json parsed = Json::parse(read_whole_file(path_));
            if (!parsed.is_object()) throw std::runtime_error("top-level value is not an object");
            document = std::move(parsed);
        } catch (...) {
            log_line("[config] read error: " + describe_current_exception() +
                     " — starting from defaults");
            damaged_.mark_damaged(path_);
        }
    }
    // The merge is done before taking the lock, so readers are blocked only for the move.
    Json merged = deep_merge(config_defaults(), document);
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(merged);
}

// Any missing key or non-object along the path yields `default_value`. An empty path returns the
// whole document.
Json Config::get(const Path& keys, const Json& default_value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json* node = &data_;
    for (const auto& key : keys) {
        if (!node->is_object()) return default_value;
        auto it = node->find(key);
        if (it == node->end()) return default_value;
        node = &*it;
    }
    return *node;
}

void Config::set(const Path& keys, Json value) {
    if (keys.empty())
        throw std::invalid_argument("set() requires at least one path key and a value");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Check the whole path first, so a failure changes nothing.
        const Json* probe = &data_;
        // Intermediate keys that are absent stop the probe, since the second pass creates them as
        // objects. Only an existing non-object aborts, before anything is written.
        for (size_t i = 0; i + 1 < keys.size(); ++i) {
            auto it = probe->find(keys[i]);
            if (it == probe->end()) break;
            if (!it->is_object())
                throw std::runtime_error("set(): value at '" + keys[i] + "' is not an object");
            probe = &*it;
        }
        Json* node = &data_;
        for (size_t i = 0; i + 1 < keys.size(); ++i) {
            if (!node->contains(keys[i])) (*node)[keys[i]] = Json::object();
            node = &(*node)[keys[i]];
        }
        (*node)[keys.back()] = std::move(value);
    }
    // Both calls run after the lock is released. Listeners can then call `get` or `snapshot`
    // without deadlocking on the non-recursive mutex.
    _schedule_save();
    _notify();
}

void Config::update(const std::string& section, const Json& mapping) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = data_.find(section);
        if (it != data_.end() && !it->is_object())
            throw std::runtime_error("update(): section '" + section + "' is not an object");
        Json& target = data_[section];
        if (target.is_null()) target = Json::object();
        // Shallow: each key in `mapping` replaces the section's value outright, unlike
        // `deep_merge`.
        for (const auto& [key, value] : mapping.items()) target[key] = value;
    }
    _schedule_save();
    _notify();
}

Json Config::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

void Config::add_listener(Listener listener) {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

void Config::save_now() {
    std::lock_guard<std::mutex> save_lock(save_state_->mutex);
    // Holding the save mutex keeps this write from interleaving with an autosave.
    _write_file();
}

void Config::keep_damaged_file_aside() {
    std::lock_guard<std::mutex> save_lock(save_state_->mutex);
    damaged_.keep_aside_before_replacing();
}

void Config::_write_file() {
    std::filesystem::create_directories(path_.parent_path());
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // `mutex_` is held only to serialise the data; the disk write runs unlocked so `get` and
        // `set` are not held up by I/O.
        text = dump_pretty(data_);
    }
    damaged_.keep_aside_before_replacing();
    atomic_write_file(path_, text);
}

void Config::_schedule_save() {
    // The callback holds its own reference to `save_state_` and checks `alive` under that mutex
    // before using `this`.
    auto fire = [this, state = save_state_] {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->alive) return;
        try {
            _write_file();
        } catch (...) {
            log_line("[config] autosave error: " + describe_current_exception());
        }
    };
    std::lock_guard<std::mutex> lock(mutex_);
    // Each change cancels the pending timer and starts a new one. A burst of edits therefore
    // produces one write, `autosave_delay_sec_` after the last edit.
    if (save_timer_) save_timer_->cancel();
    save_timer_ = OneShotTimer::start(autosave_delay_sec_, std::move(fire), "config-autosave");
}

void Config::_notify() {
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> lock(listeners_mutex_);
        // Listeners are copied and called unlocked, so a listener may register another without
        // deadlock. A throwing listener does not stop the rest.
        listeners = listeners_;
    }
    for (auto& listener : listeners) {
        try {
            listener(*this);
        } catch (...) {
            log_line("[config] listener error: " + describe_current_exception());
        }
    }
}

Config& get_config() {
    // A function-local static, built with the default arguments on first call; initialisation is
    // thread-safe by the language rules.
    static Config config;
    return config;
}

}  // namespace quillora
