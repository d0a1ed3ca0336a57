#pragma once
// The history of dictations: newest first in memory, mirrored to history.json after every
// change, capped at the configured maximum, each entry's audio kept as recordings/<id>.wav.
//
// Thread safety: add runs on transcription and recovery threads while all, delete_entry and
// clear run on the main thread. A recursive mutex guards the list so that listeners, which run on
// the changing thread after the save, may read the store.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/damaged_file.h"
#include "util/json.h"

namespace quillora {

class Config;

struct HistoryEntry {
    std::string id;
    std::string timestamp;
    double duration_sec = 0.0;
    std::string text;
    std::optional<std::string> audio_path;
    Json metadata = Json::object();

    Json to_json() const;
};

// Thrown by HistoryStore::add when history.json could not be written: the entry (named here) stays
// in memory and is written by the next save, unless the caller keeps the recording elsewhere and
// takes it out again. what() is the save's error.
class HistoryNotSaved : public std::runtime_error {
  public:
    HistoryNotSaved(HistoryEntry entry, const std::string& why)
        : std::runtime_error(why), entry(std::move(entry)) {}
    HistoryEntry entry;
};

class HistoryStore {
  public:
    using Listener = std::function<void(HistoryStore&)>;

    // Loads history_path (history_path() unless given); settings come from config.
    explicit HistoryStore(Config& config, std::filesystem::path history_file = {},
                          std::filesystem::path recordings_folder = {});

    // The new entry, or nothing when history is switched off. Errors other than the WAV write
    // (which only drops the audio, its reason put in audio_failure when given) reach the caller;
    // an entry whose save failed stays in memory and is written by the next save (HistoryNotSaved).
    // heard: the transcript before the user's corrections, kept in the entry's metadata ("heard")
    // only when it differs from text.
    std::optional<HistoryEntry> add(const std::vector<float>& audio, int sample_rate,
                                    const std::string& text, const std::string& heard = {},
                                    std::string* audio_failure = nullptr);
    std::vector<HistoryEntry> all() const;
    // Removes the entry with this id ("delete" in the interface; a C++ keyword).
    bool delete_entry(const std::string& id);
    void clear();
    void add_listener(Listener listener);
    // Told (once, from the saving thread) when a history.json that could not be read has been
    // moved aside by the save that replaces it.
    void set_damaged_file_handler(DamagedFileKeeper::Handler handler) {
        damaged_.set_handler(std::move(handler));
    }
    // Moves a history.json that could not be read aside now rather than at the first save.
    // Throws when it cannot be moved.
    void keep_damaged_file_aside();

  private:
    void _load();
    void _save();
    void _notify();

    Config& config_;
    std::filesystem::path path_;
    std::filesystem::path recordings_dir_;
    mutable std::recursive_mutex mutex_;
    std::vector<HistoryEntry> entries_;
    std::mutex save_mutex_;
    std::mutex listeners_mutex_;
    std::vector<Listener> listeners_;
    DamagedFileKeeper damaged_{"[history]"};
};

// The one shared store, created and loaded on first call.
HistoryStore& get_history();

}  // namespace quillora
