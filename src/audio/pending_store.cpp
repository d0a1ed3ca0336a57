/*
 * Streams each recording to disk on a detached writer thread and later finds the recordings an
 * earlier run left behind. PendingWriter::open writes the metadata file and starts writer_thread.
 * write, on the audio thread, only puts a block into the Queue ring and posts its semaphore.
 * stop_writing or the destructor sets end and posts once more, so the thread drains the ring and
 * exits. The Queue is held by shared pointer on both sides, so it outlives the writer when
 * stop_writing stops waiting. scan_orphans reads every settled .pcm file with its metadata,
 * deletes short ones and sorts the rest newest first.
 */
#include "audio/pending_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "storage/paths.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/one_shot_timer.h"

namespace quillora {

// A single-producer single-consumer ring of blocks. The audio thread only copies a shared
// pointer into a preallocated slot and posts the semaphore; the writer thread does the rest.
struct PendingWriter::Queue {
    // All slots exist from the start, so write only assigns a shared pointer into one and never
    // grows the vector.
    explicit Queue(size_t capacity) : slots(capacity) {}
    std::vector<AudioBlock> slots;
    // head and tail only ever grow. A slot is picked by the value modulo capacity, and tail - head
    // is the number of blocks waiting.
    std::atomic<size_t> head{0};  // next slot the writer reads
    std::atomic<size_t> tail{0};  // next slot the audio thread fills
    // One post per queued block plus one for the end; the writer takes one post per pass of its
    // loop.
    std::counting_semaphore<> ready{0};
    // Flipped once with exchange, so only the first of stop_writing and the destructor posts the
    // end.
    std::atomic<bool> closed{false};
    // Tells the writer thread to leave once it finds the ring empty.
    std::atomic<bool> end{false};
    // Set when the ring was full: later blocks are dropped too, so the file stays a gap-free
    // prefix of the recording (the recording itself is still whole in memory).
    std::atomic<bool> overflowed{false};
    // Set at the first block that did not reach the file; the file then stops growing, cut back
    // to the blocks that were written whole.
    std::atomic<bool> failed{false};
    std::mutex done_mutex;
    std::string failure;  // under done_mutex: why, in the system's words
    // Only the first reason is kept; a later failure just leaves failed set.
    void fail(const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(done_mutex);
            if (failure.empty()) failure = why;
        }
        failed.store(true);
    }
    std::condition_variable done_cv;
    // Set by mark_done when the writer thread ends; stop_writing waits on done_cv for it.
    bool done = false;
};

namespace {

void mark_done(PendingWriter::Queue& q) {
    // Setting done and notifying under the mutex means a waiter checking its predicate cannot miss
    // the wake-up.
    std::lock_guard<std::mutex> lock(q.done_mutex);
    q.done = true;
    q.done_cv.notify_all();
}

void writer_thread(std::shared_ptr<PendingWriter::Queue> q, std::filesystem::path pcm_path) {
    set_current_thread_name("pending-writer");
    // "wb" truncates any file already at this path.
    std::FILE* f = std::fopen(pcm_path.c_str(), "wb");
    if (!f) {
        log_line("[pending] could not open " + pcm_path.string() + ": " + std::strerror(errno));
        q->fail(std::strerror(errno));
        mark_done(*q);
        return;
    }
    bool overflow_logged = false;
    // Where the file is cut back to when a write fails part way through a block.
    long written = 0;  // bytes of whole blocks in the file
    for (;;) {
        q->ready.acquire();
        size_t h = q->head.load(std::memory_order_relaxed);
        // The thread leaves only when the ring is empty and end is set, so every block queued
        // before the close is handled first.
        if (h == q->tail.load(std::memory_order_acquire)) {
            if (q->end.load()) break;
            continue;
        }
        // Moving the block out drops the ring's own reference to it.
        AudioBlock block = std::move(q->slots[h % q->slots.size()]);
        // The release store frees the slot, and write's acquire load of head sees it.
        q->head.store(h + 1, std::memory_order_release);
        // After a failed block the file stays a gap-free start of the recording, even when
        // space comes back: a later block would sit at the wrong moment.
        if (!block || q->failed.load()) continue;
        size_t bytes = block->size() * sizeof(float);
        errno = 0;
        // Flushing after each block hands the bytes to the system at once, so a killed process
        // still leaves every whole block in the file.
        if (std::fwrite(block->data(), 1, bytes, f) != bytes || std::fflush(f) != 0) {
            const std::string why = errno ? std::strerror(errno) : "short write";
            log_line("[pending] chunk write failed: " + why +
                     "; later blocks are kept in memory only");
            std::clearerr(f);
            // A block cut short by a full disk would shift every sample after it.
            if (::ftruncate(::fileno(f), written) != 0)
                log_line(std::string("[pending] could not cut back ") + pcm_path.string() + ": " +
                         std::strerror(errno));
            q->fail(why);
            continue;
        }
        written += static_cast<long>(bytes);
        // write sets overflowed when the ring is full. It is recorded here once, after the next
        // block that is written. Because fail also sets failed, the blocks still queued are then
        // passed over.
        if (q->overflowed.load() && !overflow_logged) {
            overflow_logged = true;
            q->fail("the disk fell too far behind");
            log_line(
                "[pending] chunk write failed: the disk fell too far behind; "
                "later blocks are kept in memory only");
        }
    }
    std::fclose(f);
    mark_done(*q);
}

// The attempt count is read on its own: a sample rate that is not usable does not reset it.
int read_attempts(const Json& meta) {
    auto it = meta.find("recovery_attempts");
    if (it == meta.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return v >= 0 && v < 1e6 ? static_cast<int>(v) : 0;
}

// Returns false when the metadata cannot be used. attempts is set before the rate is checked, but
// sample_rate and started are set only on success. A missing "sample_rate" means 16000, and a
// string such as "44100" is parsed as a number.
bool read_metadata(const std::filesystem::path& meta_path, int& sample_rate, std::string& started,
                   int& attempts) {
    try {
        Json meta = Json::parse(read_whole_file(meta_path));
        if (!meta.is_object()) return false;
        attempts = read_attempts(meta);
        int rate = 16000;
        if (auto it = meta.find("sample_rate"); it != meta.end()) {
            double v = 0;
            if (it->is_number()) {
                v = it->get<double>();
            } else if (it->is_string()) {
                const auto number = parse_number(it->get<std::string>());
                if (!number) return false;
                v = *number;
            } else {
                return false;
            }
            // The negated form also rejects NaN.
            if (!(v >= 1 && v < 1e9)) return false;
            rate = static_cast<int>(v);
            if (rate <= 0) return false;
        }
        sample_rate = rate;
        auto it = meta.find("started");
        started = (it != meta.end() && it->is_string()) ? it->get<std::string>() : "";
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

PendingWriter::PendingWriter(int sample_rate, std::filesystem::path folder)
    : id_(new_hex_id()), sample_rate_(sample_rate) {
    // An empty folder means the default pending directory.
    if (folder.empty()) folder = pending_dir();
    pcm_path_ = folder / (id_ + ".pcm");
    meta_path_ = folder / (id_ + ".json");
}

PendingWriter::~PendingWriter() {
    // Lets the writer thread finish what is queued and end; never waits for it.
    if (queue_ && !queue_->closed.exchange(true)) {
        queue_->end.store(true);
        queue_->ready.release();
    }
}

void PendingWriter::open() {
    if (opened_) return;
    // This is outside the try, so a folder that cannot be created is the only error open lets
    // through.
    std::filesystem::create_directories(pcm_path_.parent_path());  // raises to the recorder
    try {
        Json meta = Json::object();
        meta["id"] = id_;
        meta["sample_rate"] = sample_rate_;
        meta["started"] = local_iso_now();
        std::string text = dump_ascii_line(meta);
        std::FILE* f = std::fopen(meta_path_.c_str(), "wb");
        if (!f) throw std::runtime_error(errno_message("cannot create", meta_path_));
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        ok = (std::fclose(f) == 0) && ok;
        // A metadata file that could not be written whole is removed. The recording still goes on,
        // and the scan falls back to defaults.
        if (!ok) {
            const std::string message = errno_message("cannot write", meta_path_);
            std::error_code ec;
            std::filesystem::remove(meta_path_, ec);  // recovery reads no metadata as defaults
            throw std::runtime_error(message);
        }
    } catch (...) {
        // A metadata failure is only logged; the sample file is still written.
        log_line("[pending] meta write failed: " + describe_current_exception());
    }
    // The queue exists only after open, so write and stop_writing before it do nothing.
    queue_ = std::make_shared<Queue>(QUEUE_CAPACITY);
    opened_ = true;
    // The thread gets its own shared pointer to the queue, so it may run past the writer's
    // lifetime.
    std::thread(writer_thread, queue_, pcm_path_).detach();
}

void PendingWriter::write(const AudioBlock& block) noexcept {
    Queue* q = queue_.get();
    // Once overflowed, every later block is dropped, so the file never has a hole.
    if (!q || q->closed.load(std::memory_order_acquire) || q->overflowed.load()) return;
    size_t t = q->tail.load(std::memory_order_relaxed);
    // Full check: with capacity 16384, tail 20000 and head 3616, 16384 blocks wait and the block
    // is refused.
    if (t - q->head.load(std::memory_order_acquire) >= q->slots.size()) {
        q->overflowed.store(true);
        return;
    }
    q->slots[t % q->slots.size()] = block;
    // The release store makes the slot's contents visible before the writer can see the new tail.
    q->tail.store(t + 1, std::memory_order_release);
    q->ready.release();
}

void PendingWriter::stop_writing() {
    // The exchange makes a second call, or a call after the destructor's close, return at once.
    if (!queue_ || queue_->closed.exchange(true)) return;
    queue_->end.store(true);
    queue_->ready.release();
    std::unique_lock<std::mutex> lock(queue_->done_mutex);
    // Returns when done is set or after STOP_WAIT_SEC; after a timeout the thread goes on and
    // closes the file itself.
    queue_->done_cv.wait_for(lock, std::chrono::duration<double>(STOP_WAIT_SEC),
                             [&] { return queue_->done; });
}

bool PendingWriter::complete() const {
    // False before open, since there is no queue then.
    return queue_ && !queue_->failed.load() && !queue_->overflowed.load();
}

std::string PendingWriter::failure() const {
    if (!queue_) return "not started";
    std::lock_guard<std::mutex> lock(queue_->done_mutex);
    return queue_->failure;
}

bool PendingWriter::save_whole(const std::vector<float>& audio) {
    try {
        std::filesystem::create_directories(pcm_path_.parent_path());
        atomic_write_file(pcm_path_, std::string_view(reinterpret_cast<const char*>(audio.data()),
                                                      audio.size() * sizeof(float)));
        std::error_code ec;
        // Metadata is written only when missing, and its "started" is then the time of this save.
        if (!std::filesystem::exists(meta_path_, ec)) {
            Json meta = Json::object();
            meta["id"] = id_;
            meta["sample_rate"] = sample_rate_;
            meta["started"] = local_iso_now();
            atomic_write_file(meta_path_, dump_ascii_line(meta));
        }
        return true;
    } catch (...) {
        log_line("[pending] could not save " + pcm_path_.string() + ": " +
                 describe_current_exception());
        return false;
    }
}

void PendingWriter::discard() {
    // The writer thread is asked to finish first (waiting up to STOP_WAIT_SEC) before the files
    // are removed.
    stop_writing();
    for (const auto& path : {pcm_path_, meta_path_}) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        if (!std::filesystem::remove(path, ec) && ec)
            log_line("[pending] discard failed for " + path.string() + ": " + ec.message());
    }
}

std::vector<OrphanRecording> scan_orphans(double min_seconds, double settle_seconds,
                                          std::filesystem::path folder) {
    namespace fs = std::filesystem;
    if (folder.empty()) folder = pending_dir();
    std::vector<OrphanRecording> found;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return found;
    const auto now = fs::file_time_type::clock::now();

    // Paths are gathered before any file is deleted, so removals do not disturb the directory
    // iteration.
    std::vector<fs::path> pcm_files;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const fs::path& p = entry.path();
        if (p.extension() == ".pcm") pcm_files.push_back(p);
    }
    for (const auto& pcm : pcm_files) {
        std::string bytes;
        try {
            auto mtime = fs::last_write_time(pcm);
            // A file changed within settle_seconds may still be growing, so it is left for a later
            // scan.
            if (std::chrono::duration<double>(now - mtime).count() < settle_seconds) continue;
            bytes = read_whole_file(pcm);
        } catch (...) {
            log_line("[pending] could not read " + pcm.string() + ": " +
                     describe_current_exception());
            continue;
        }
        OrphanRecording orphan;
        orphan.id = pcm.stem().string();
        orphan.pcm_path = pcm;
        orphan.meta_path = folder / (orphan.id + ".json");
        // The result is ignored: on failure the defaults stay, except an attempt count already
        // read.
        if (fs::exists(orphan.meta_path, ec))
            read_metadata(orphan.meta_path, orphan.sample_rate, orphan.started,
                          orphan.recovery_attempts);
        // 4098 bytes give 1024 samples; the 2 extra bytes are ignored.
        orphan.audio.resize(bytes.size() / sizeof(float));  // odd trailing bytes are ignored
        // Not for a file of less than one sample: memcpy's pointers must not be null even then.
        if (!orphan.audio.empty())
            std::memcpy(orphan.audio.data(), bytes.data(), orphan.audio.size() * sizeof(float));
        // With the defaults, a 16000 Hz file under 4800 samples (0.3 s) is deleted. sample_rate is
        // at least 1, so the division is defined.
        if (double(orphan.audio.size()) / double(orphan.sample_rate) < min_seconds) {
            fs::remove(orphan.pcm_path, ec);
            fs::remove(orphan.meta_path, ec);
            continue;
        }
        found.push_back(std::move(orphan));
    }
    // Orphans with a start time come first, ordered by descending string comparison of their start
    // times. Those without one come last, with stable_sort keeping their directory order.
    std::stable_sort(found.begin(), found.end(),
                     [](const OrphanRecording& a, const OrphanRecording& b) {
                         if (a.started.empty() != b.started.empty()) return b.started.empty();
                         return a.started > b.started;
                     });
    return found;
}

void remove_orphan(const OrphanRecording& orphan) {
    std::error_code ec;
    for (const auto& path : {orphan.pcm_path, orphan.meta_path})
        if (std::filesystem::exists(path, ec)) std::filesystem::remove(path, ec);
}

void record_recovery_attempt(OrphanRecording& orphan) {
    Json meta = Json::object();
    try {
        Json old = Json::parse(read_whole_file(orphan.meta_path));
        // Other keys of a readable file are kept as they are.
        if (old.is_object()) meta = std::move(old);
    } catch (...) {
        // Missing or damaged: made afresh from what the scan knows.
    }
    if (!meta.contains("id")) meta["id"] = orphan.id;
    if (!meta.contains("sample_rate")) meta["sample_rate"] = orphan.sample_rate;
    if (!meta.contains("started") && !orphan.started.empty()) meta["started"] = orphan.started;
    // Only this key is always overwritten; id, sample_rate and started are added only when absent.
    meta["recovery_attempts"] = orphan.recovery_attempts + 1;
    atomic_write_file(orphan.meta_path, dump_ascii_line(meta));
    // The in-memory count grows only after the write succeeded, since atomic_write_file throws
    // otherwise.
    ++orphan.recovery_attempts;
}

}  // namespace quillora
