/*
 * Keeps the dictation history in memory, newest first, and mirrors it to a JSON array file after
 * every change. The constructor reads the file once. add, delete_entry and clear change the list
 * under a recursive mutex, then call _save, which serialises writes with a second mutex and
 * replaces the file atomically, then _notify, which runs the listeners from a copy of the list. A
 * recording is deleted only when it lies inside the recordings folder. A file that cannot be read
 * is marked damaged at load and moved aside just before the first write replaces it.
 */
#include "storage/history.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "storage/config.h"
#include "storage/paths.h"
#include "storage/wav.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/number_text.h"

namespace quillora {
namespace {

// Builds an entry while tolerating wrong types: a missing or non-string id gets a fresh UUID, and
// other non-string texts become empty. A duration may be a number or numeric text, so "2.5" gives
// 2.5 while "abc" leaves 0.
HistoryEntry entry_from_json(const Json& j) {
    HistoryEntry e;
    auto text_or = [&](const char* key) -> std::string {
        auto it = j.find(key);
        return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    e.id = text_or("id");
    if (e.id.empty()) e.id = new_uuid4();
    e.timestamp = text_or("timestamp");
    e.text = text_or("text");
    if (auto it = j.find("duration_sec"); it != j.end()) {
        if (it->is_number()) {
            e.duration_sec = it->get<double>();
        } else if (it->is_string()) {
            // Numeric text is accepted; anything else counts as 0.
            if (auto v = parse_number(it->get<std::string>())) e.duration_sec = *v;
        }
    }
    if (auto it = j.find("audio_path"); it != j.end() && it->is_string())
        e.audio_path = it->get<std::string>();
    if (auto it = j.find("metadata"); it != j.end() && it->is_object()) e.metadata = *it;
    return e;
}

// history.json is a file anyone can edit: only a recording of ours is ever deleted through it.
void remove_wav(const HistoryEntry& e, const std::filesystem::path& recordings) {
    // An entry without audio has no file to remove.
    if (!e.audio_path) return;
    if (!is_inside_folder(*e.audio_path, recordings)) {
        log_line("[history] not deleting " + *e.audio_path + ": outside " + recordings.string());
        return;
    }
    std::error_code ec;
    std::filesystem::remove(*e.audio_path, ec);  // a missing or undeletable file is ignored
}

}  // namespace

Json HistoryEntry::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["timestamp"] = timestamp;
    j["duration_sec"] = duration_sec;
    j["text"] = text;
    // A missing audio path is written as null rather than left out.
    j["audio_path"] = audio_path ? Json(*audio_path) : Json(nullptr);
    j["metadata"] = metadata;
    return j;
}

HistoryStore::HistoryStore(Config& config, std::filesystem::path history_file,
                           std::filesystem::path recordings_folder)
    : config_(config),
      path_(history_file.empty() ? history_path() : std::move(history_file)),
      recordings_dir_(recordings_folder.empty() ? recordings_dir() : std::move(recordings_folder)) {
    // Load failures are logged and marked, never thrown, so construction always succeeds.
    _load();
}

void HistoryStore::_load() {
    std::error_code ec;
    // A missing file is an empty history, not damage, so nothing is marked.
    if (!std::filesystem::exists(path_, ec)) return;
    Json doc;
    try {
        doc = Json::parse(read_whole_file(path_));
        // Valid JSON that is not an array, such as an object, is handled like unparsable text: it
        // is logged and marked damaged, and the list stays empty.
        if (!doc.is_array()) throw std::runtime_error("top-level value is not a list");
    } catch (...) {
        log_line("[history] load error: " + describe_current_exception());
        damaged_.mark_damaged(path_);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Elements that are not objects are dropped here and are not written back by later saves.
    for (const auto& element : doc)
        if (element.is_object()) entries_.push_back(entry_from_json(element));
}

std::optional<HistoryEntry> HistoryStore::add(const std::vector<float>& audio, int sample_rate,
                                              const std::string& text, const std::string& heard,
                                              std::string* audio_failure) {
    // The switch is read on every call, and it defaults to on.
    if (!json_truthy(config_.get({"history", "enabled"}, true))) return std::nullopt;
    HistoryEntry entry;
    entry.id = new_hex_id();
    // Seconds from the sample count: 48000 samples at 16000 Hz give 3.0. Empty audio or a rate of
    // 0 or less gives 0 instead of dividing by zero.
    entry.duration_sec =
        (audio.empty() || sample_rate <= 0) ? 0.0 : double(audio.size()) / double(sample_rate);
    entry.text = text;
    // An optional field: older versions carry metadata through without reading it.
    if (!heard.empty() && heard != text) entry.metadata["heard"] = heard;
    // When the WAV write fails, the entry is still recorded, only without audio_path.
    if (json_truthy(config_.get({"history", "store_audio"}, true)) && !audio.empty()) {
        std::filesystem::path wav = recordings_dir_ / (entry.id + ".wav");
        try {
            write_wav_pcm16(wav, audio, sample_rate);
            entry.audio_path = std::filesystem::absolute(wav).string();
        } catch (...) {
            const std::string error = describe_current_exception();
            log_line("[history] wav write failed: " + error);
            if (audio_failure) *audio_failure = error;
        }
    }
    entry.timestamp = local_iso_now();

    Json max_setting = config_.get({"history", "max_items"}, 100);
    // A negative cap is treated as no cap: a typing slip in the file must not wipe the history.
    long long max_items = 100;
    // An integer cap is used as it is. A float is truncated, so 50.9 gives 50, and a negative
    // float or one of at least 1e15 becomes -1 (no cap). A setting that is not a number keeps 100.
    if (max_setting.is_number_float()) {
        // A cap no history reaches is no cap; converting it to an integer would be undefined.
        const double cap = max_setting.get<double>();
        max_items = cap < 0 || cap >= 1e15 ? -1 : static_cast<long long>(cap);
    } else if (max_setting.is_number()) {
        max_items = max_setting.get<long long>();
    }
    std::vector<HistoryEntry> cut;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        entries_.insert(entries_.begin(), entry);
        // A negative cap skips trimming. A cap of 0 removes every entry, the new one included.
        if (max_items >= 0 && entries_.size() > static_cast<size_t>(max_items)) {
            cut.assign(entries_.begin() + max_items, entries_.end());
            entries_.resize(static_cast<size_t>(max_items));
        }
    }
    // Recordings that were cut are deleted after the list lock is released, so readers never wait
    // on disk work.
    for (const auto& e : cut) remove_wav(e, recordings_dir_);
    try {
        _save();
    } catch (...) {
        // The throw skips _notify, so listeners do not hear of an entry that is held only in
        // memory.
        throw HistoryNotSaved(entry, describe_current_exception());
    }
    _notify();
    return entry;
}

std::vector<HistoryEntry> HistoryStore::all() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return entries_;
}

bool HistoryStore::delete_entry(const std::string& id) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const HistoryEntry& e) { return e.id == id; });
        if (it == entries_.end()) return false;
        // The WAV is deleted while the entry is still found under the lock. If the following save
        // throws, the entry has already left memory.
        remove_wav(*it, recordings_dir_);
        entries_.erase(it);
    }
    _save();
    _notify();
    return true;
}

void HistoryStore::clear() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const auto& e : entries_) remove_wav(e, recordings_dir_);
        entries_.clear();
    }
    _save();
    _notify();
}

void HistoryStore::add_listener(Listener listener) {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

void HistoryStore::keep_damaged_file_aside() {
    // Taking the save mutex keeps this move from interleaving with a _save that is writing the
    // same file.
    std::lock_guard<std::mutex> save_lock(save_mutex_);
    damaged_.keep_aside_before_replacing();
}

void HistoryStore::_save() {
    std::lock_guard<std::mutex> save_lock(save_mutex_);
    std::filesystem::create_directories(path_.parent_path());
    std::string text;
    {
        // The list is serialised under its lock but written after the lock is released, so readers
        // wait only for the dump, not for the disk.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Json doc = Json::array();
        for (const auto& e : entries_) doc.push_back(e.to_json());
        text = dump_pretty(doc);
    }
    // This must run before the write, because once the new file replaces the damaged one, its
    // contents are gone.
    damaged_.keep_aside_before_replacing();
    atomic_write_file(path_, text);
}

void HistoryStore::_notify() {
    // The listeners are copied so that one of them may add another listener without deadlocking. A
    // listener that throws is logged, and the rest still run.
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) {
        try {
            listener(*this);
        } catch (...) {
            log_line("[history] listener error: " + describe_current_exception());
        }
    }
}

HistoryStore& get_history() {
    // This function-local static is initialised exactly once, even under concurrent first calls,
    // and takes its settings from the shared config.
    static HistoryStore history(get_config());
    return history;
}

}  // namespace quillora
