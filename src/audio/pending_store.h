#pragma once
// Crash-safe pending recordings: every recording is streamed to pending/<id>.pcm (raw float32
// little-endian, no header) while it is made, with pending/<id>.json holding its metadata, so a
// crash or a forced kill loses nothing. scan_orphans finds what an earlier run left behind.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillora {

// A captured block; never modified after capture, so the recorder's copy is shared, not copied.
using AudioBlock = std::shared_ptr<const std::vector<float>>;

class PendingWriter {
  public:
    // Chooses the id and paths inside folder (pending_dir() unless given); touches no file.
    explicit PendingWriter(int sample_rate = 16000, std::filesystem::path folder = {});
    ~PendingWriter();
    PendingWriter(const PendingWriter&) = delete;
    PendingWriter& operator=(const PendingWriter&) = delete;

    // Creates the folder, writes the metadata and starts the "pending-writer" thread.
    // Throws only when the folder cannot be created.
    void open();
    // Audio thread: enqueues the block. Never blocks, never allocates, never throws, never
    // touches the disk. Ignored once closed.
    void write(const AudioBlock& block) noexcept;
    // Completes and closes the sample file, leaving both files on disk. Idempotent; waits at
    // most 2 seconds for the writer thread (which finishes in the background after that).
    void stop_writing();
    // stop_writing, then deletes both files.
    void discard();
    // True while every block so far is in the file. After a block fails (a full disk) or the
    // disk falls too far behind, the file keeps the gap-free start it has and stops growing.
    bool complete() const;
    // Why the file stopped growing, in the system's words ("No space left on device"), or "".
    std::string failure() const;
    // Writes the whole recording over the sample file at once (after stop_writing), and the
    // metadata when it is missing, each atomically. False, logged, when the disk will not take
    // it; the files on disk are then as they were.
    bool save_whole(const std::vector<float>& audio);

    const std::string& id() const { return id_; }
    int sample_rate() const { return sample_rate_; }
    const std::filesystem::path& pcm_path() const { return pcm_path_; }
    const std::filesystem::path& meta_path() const { return meta_path_; }

    static constexpr double STOP_WAIT_SEC = 2.0;
    // Blocks that may wait for the disk before the file stops growing (about 17 minutes of
    // audio at 64 ms a block); see write().
    static constexpr size_t QUEUE_CAPACITY = 16384;

    struct Queue;

  private:
    std::string id_;
    int sample_rate_;
    std::filesystem::path pcm_path_;
    std::filesystem::path meta_path_;
    std::shared_ptr<Queue> queue_;  // shared with the writer thread, which may outlive us
    bool opened_ = false;
};

struct OrphanRecording {
    std::string id;
    std::vector<float> audio;
    int sample_rate = 16000;
    std::string started;
    // Recovery attempts started on it so far ("recovery_attempts" in its metadata, a key older
    // versions ignore).
    int recovery_attempts = 0;
    std::filesystem::path pcm_path;
    std::filesystem::path meta_path;

    double duration_sec() const {
        return audio.empty() ? 0.0 : double(audio.size()) / double(sample_rate);
    }
};

// Leftover recordings in folder (pending_dir() unless given), newest first. Skips files modified
// less than settle_seconds ago; deletes those shorter than min_seconds.
std::vector<OrphanRecording> scan_orphans(double min_seconds = 0.3, double settle_seconds = 3.0,
                                          std::filesystem::path folder = {});

// Deletes the orphan's files, each only if it exists; failures are ignored.
void remove_orphan(const OrphanRecording& orphan);

// Counts one more recovery attempt, in the orphan and in its metadata file (rewritten whole and
// atomically, keeping its other keys; made afresh when missing or unreadable). Throws
// std::runtime_error when the file cannot be written.
void record_recovery_attempt(OrphanRecording& orphan);

}  // namespace quillora
