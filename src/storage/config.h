#pragma once
// The configuration store: config.json held in memory over DEFAULTS, changed through get/set/
// update, saved by a debounced autosave that replaces the file atomically. Keys it does not know
// are carried through unchanged.
//
// Thread safety: every operation may be called from any thread. One plain mutex guards the tree
// and is never held while a listener runs or the file is written, so listeners may call back in.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/damaged_file.h"
#include "util/json.h"

namespace quillora {

class OneShotTimer;

// The default tree; also the schema of config.json ("onboarded" is absent until written).
const Json& config_defaults();

// Deep merge: objects under the same key merge; any other override value replaces the base value.
Json deep_merge(const Json& base, const Json& override_value);

class Config {
  public:
    using Listener = std::function<void(Config&)>;
    using Path = std::vector<std::string>;

    static constexpr double AUTOSAVE_DELAY_SEC = 0.5;

    // Loads path (config_path() unless given). Never writes the file.
    explicit Config(std::filesystem::path path = {},
                    double autosave_delay_sec = AUTOSAVE_DELAY_SEC);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // A copy of the value at keys; default_value when a key is missing or a value on the way is
    // not an object. A key present with null gives null.
    Json get(const Path& keys, const Json& default_value = nullptr) const;
    // Stores value at keys, creating missing objects; throws std::invalid_argument without keys
    // and std::runtime_error when a value on the way is not an object.
    void set(const Path& keys, Json value);
    // Replaces the given keys inside one top-level section.
    void update(const std::string& section, const Json& mapping);
    Json snapshot() const;
    void add_listener(Listener listener);
    // Writes the file at once; failures reach the caller.
    void save_now();
    // Re-reads the file over the defaults; unsaved changes are lost and listeners are not told.
    void reload();

    const std::filesystem::path& path() const { return path_; }
    // Told (once, from the saving thread) when a config.json that could not be read has been
    // moved aside by the save that replaces it.
    void set_damaged_file_handler(DamagedFileKeeper::Handler handler) {
        damaged_.set_handler(std::move(handler));
    }

  private:
    void _schedule_save();
    void _write_file();  // caller holds save_state_->mutex
    void _notify();

    std::filesystem::path path_;
    double autosave_delay_sec_;
    mutable std::mutex mutex_;  // guards data_ and save_timer_
    Json data_;
    std::shared_ptr<OneShotTimer> save_timer_;
    // Serialises saves, and tells a timer that has already fired whether its store still exists.
    struct SaveState {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<SaveState> save_state_ = std::make_shared<SaveState>();
    std::mutex listeners_mutex_;
    std::vector<Listener> listeners_;
    DamagedFileKeeper damaged_{"[config]"};
};

// The one shared store, created and loaded on first call.
Config& get_config();

}  // namespace quillora
