/*
 * Recovers recordings an earlier session left pending. start_recovery scans for them and, when
 * there are any, hands them to a detached thread that runs recover_all. For each recording,
 * recover_all waits for the speech model, then transcribes the recording and adds any non-empty
 * transcript to history. It removes each recording after one attempt, but stops early, leaving the
 * rest on disk, when the model is not ready. If at least one was restored, the first transcript
 * goes to the clipboard and a notification gives the count. The service and history are captured
 * by reference, so they must outlive that thread.
 */
#include "audio/recovery.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "audio/pending_store.h"
#include "engine/transcription.h"
#include "platform/platform.h"
#include "storage/history.h"
#include "util/log.h"
#include "util/one_shot_timer.h"
#include "util/number_text.h"

namespace quillora {
namespace {

// Characters, not bytes: UTF-8 continuation bytes are not counted.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx are skipped: "é" is two bytes, and only the first is counted, so
    // it counts as 1.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

int recover_all(std::vector<OrphanRecording> orphans, TranscriptionService& service,
                HistoryStore& history, const std::optional<std::string>& language,
                const std::optional<std::string>& initial_prompt) {
    int restored = 0;
    std::string clipboard_text;
    for (size_t i = 0; i < orphans.size(); ++i) {
        const auto& orphan = orphans[i];
        // Without a model nothing could be heard: the recordings stay for the next start rather
        // than being discarded as silent.
        bool model_ready = false;
        try {
            // The wait is repeated before every recording. A throw from it is logged and treated
            // like a model that is not ready.
            model_ready = service.wait_until_ready();
        } catch (...) {
            log_line("[recovery] failed on " + orphan.id + ": " + describe_current_exception());
        }
        if (!model_ready) {
            // orphans.size() - i counts this recording and all after it: with 5 orphans and a
            // failure at i = 2, 3 are kept.
            log_line("[recovery] the speech model is unavailable — keeping " +
                     std::to_string(orphans.size() - i) + " recording(s) for the next start");
            break;
        }
        try {
            log_line("[recovery] transcribing " + orphan.id + " (" +
                     fixed_decimals(orphan.duration_sec(), 1) + "s)…");
            // Every pending recording of this program holds 16 kHz audio; the stored rate only
            // goes to history.
            std::string text = service.transcribe(orphan.audio, language, initial_prompt);
            // An empty transcript adds nothing to history, yet the recording is still removed
            // below.
            if (!text.empty()) {
                history.add(orphan.audio, orphan.sample_rate, text);
                ++restored;
                // Newest first: the first transcript obtained is the newest recording's.
                if (clipboard_text.empty()) clipboard_text = text;
                log_line("[recovery] recovered " + orphan.id + ": " +
                         std::to_string(utf8_length(text)) + " chars");
            } else {
                log_line("[recovery] " + orphan.id + " produced no text — discarding");
            }
        } catch (...) {
            log_line("[recovery] failed on " + orphan.id + ": " + describe_current_exception());
        }
        // One attempt each, whatever came of it.
        remove_orphan(orphan);
    }
    // With nothing restored, the clipboard and notification are left alone and 0 is returned.
    if (restored < 1) return 0;
    try {
        // A clipboard failure is only logged: the notification is still posted and the count still
        // returned.
        platform().set_clipboard_text(clipboard_text);
    } catch (...) {
        log_line("[recovery] clipboard failed: " + describe_current_exception());
    }
    try {
        platform().post_notification("Quillora", recovery_message(restored));
    } catch (...) {
        // A notification that cannot be shown is not worth more than the history entry.
    }
    return restored;
}

}  // namespace

std::string recovery_message(int count) {
    return "Recovered " + std::to_string(count) + (count == 1 ? " recording" : " recordings") +
           " from your last session — saved to history, latest copied to clipboard.";
}

bool start_recovery(TranscriptionService& service, HistoryStore& history,
                    std::optional<std::string> language, std::optional<std::string> initial_prompt,
                    std::function<void(int)> on_done, double settle_seconds) {
    std::vector<OrphanRecording> orphans;
    try {
        orphans = scan_orphans(0.3, settle_seconds);
    } catch (...) {
        log_line("[recovery] scan failed: " + describe_current_exception());
        // A failed scan returns false, just as an empty one does, so the caller cannot tell the
        // two apart.
        return false;
    }
    if (orphans.empty()) return false;
    log_line("[recovery] found " + std::to_string(orphans.size()) +
             " pending recording(s) from a previous session");
    // The orphans and options are moved into the thread. service and history are references whose
    // lifetime the caller must guarantee.
    std::thread([orphans = std::move(orphans), &service, &history, language = std::move(language),
                 initial_prompt = std::move(initial_prompt),
                 on_done = std::move(on_done)]() mutable {
        set_current_thread_name("crash-recovery");
        int restored = 0;
        try {
            // If recover_all throws, restored stays 0 and on_done still runs with 0.
            restored = recover_all(std::move(orphans), service, history, language, initial_prompt);
        } catch (...) {
            log_line("[recovery] failed: " + describe_current_exception());
        }
        if (on_done) {
            try {
                // on_done runs on the recovery thread, not the thread that called start_recovery.
                on_done(restored);
            } catch (...) {
                log_line("[recovery] failed: " + describe_current_exception());
            }
        }
    }).detach();
    // True means the recovery thread was started, not that anything was recovered.
    return true;
}

}  // namespace quillora
