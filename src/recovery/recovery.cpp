#include "recovery/recovery.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "audio/pending_store.h"
#include "engine/transcription.h"
#include "platform/platform.h"
#include "storage/history.h"
#include "storage/paths.h"
#include "storage/wav.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/one_shot_timer.h"

namespace quillora {
namespace {

// Characters, not bytes: UTF-8 continuation bytes are not counted.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A recording the worker kept failing on (crashed, timed out, an engine error) is not tried at
// every start for ever: it becomes a WAV file in recordings/failed, which the History tab shows.
// So does one that gave no text where history keeps no audio. Never deleted: if it cannot be
// written, the pending files stay. said begins the log line.
bool move_to_failed(const OrphanRecording& orphan, const std::string& said) {
    const std::filesystem::path wav = failed_recordings_dir() / (orphan.id + ".wav");
    try {
        std::filesystem::create_directories(wav.parent_path());
        write_wav_pcm16(wav, orphan.audio, orphan.sample_rate);
    } catch (...) {
        log_line("[recovery] could not keep " + orphan.id + " as " + wav.string() + ": " +
                 describe_current_exception() + " — it stays in the pending folder");
        return false;
    }
    remove_orphan(orphan);
    log_line(said + " — kept as " + wav.string());
    return true;
}

std::string gave_up(const OrphanRecording& orphan) {
    return "[recovery] gave up on " + orphan.id + " after " +
           std::to_string(orphan.recovery_attempts) + " attempts";
}

// An entry history could not write would be written by a later save, while the recording it holds
// is kept elsewhere (the pending files, or recordings/failed): it is taken out again, so that the
// recording comes back once, not twice. Its own save may fail as the add's did.
void withdraw(HistoryStore& history, const HistoryEntry& entry) {
    try {
        history.delete_entry(entry.id);
    } catch (...) {
    }
}

// A recording without text is still the user's speech and, since the crash, its only copy: it
// goes to history as NO_TEXT with its WAV, or, where history keeps no audio, to recordings/failed.
// False when it could be kept nowhere: then it stays in the pending folder.
bool keep_without_text(const OrphanRecording& orphan, HistoryStore& history) {
    std::optional<HistoryEntry> entry;
    try {
        entry = history.add(orphan.audio, orphan.sample_rate, NO_TEXT);
    } catch (const HistoryNotSaved& e) {
        withdraw(history, e.entry);
        log_line("[recovery] could not add " + orphan.id + " to history: " + e.what());
    } catch (...) {
        log_line("[recovery] could not add " + orphan.id +
                 " to history: " + describe_current_exception());
    }
    if (entry && entry->audio_path) {
        log_line("[recovery] " + orphan.id + " produced no text — kept in history with its audio");
        return true;
    }
    if (entry) history.delete_entry(entry->id);  // an entry without its audio would keep nothing
    return move_to_failed(orphan, "[recovery] " + orphan.id + " produced no text");
}

struct Tally {
    int restored = 0;
    int given_up = 0;
    int without_text = 0;
};

Tally recover_all(std::vector<OrphanRecording> orphans, TranscriptionService& service,
                  HistoryStore& history, const std::optional<std::string>& language,
                  const std::optional<std::string>& initial_prompt,
                  const std::vector<std::string>& languages, const Corrections& corrections) {
    Tally tally;
    std::string clipboard_text;
    for (size_t i = 0; i < orphans.size(); ++i) {
        auto& orphan = orphans[i];
        if (orphan.recovery_attempts >= RECOVERY_MAX_ATTEMPTS) {
            tally.given_up += move_to_failed(orphan, gave_up(orphan));
            continue;
        }
        // Without a model nothing could be heard: the recordings stay for the next start rather
        // than being discarded as silent, and this does not count as an attempt on them.
        bool model_ready = false;
        try {
            model_ready = service.wait_until_ready();
        } catch (...) {
            log_line("[recovery] failed on " + orphan.id + ": " + describe_current_exception());
        }
        if (!model_ready) {
            log_line("[recovery] the speech model is unavailable — keeping " +
                     std::to_string(orphans.size() - i) + " recording(s) for the next start");
            break;
        }
        // Counted before the attempt, so one that takes the whole app down counts too.
        try {
            record_recovery_attempt(orphan);
        } catch (...) {
            ++orphan.recovery_attempts;
            log_line("[recovery] could not count the attempt on " + orphan.id + ": " +
                     describe_current_exception());
        }
        try {
            log_line("[recovery] transcribing " + orphan.id + " (" +
                     fixed_decimals(orphan.duration_sec(), 1) + "s)…");
            // Every pending recording of this program holds 16 kHz audio; the stored rate only
            // goes to history.
            TranscribeOutcome outcome =
                service.transcribe_outcome(orphan.audio, language, initial_prompt, languages);
            if (outcome.failure) {
                // The worker failed, not the speaker: the recording is kept.
                log_line("[recovery] failed on " + orphan.id + ": " + *outcome.failure);
                if (orphan.recovery_attempts >= RECOVERY_MAX_ATTEMPTS)
                    tally.given_up += move_to_failed(orphan, gave_up(orphan));
                else
                    log_line("[recovery] keeping " + orphan.id + " for the next start (attempt " +
                             std::to_string(orphan.recovery_attempts) + " of " +
                             std::to_string(RECOVERY_MAX_ATTEMPTS) + ")");
                continue;
            }
            const std::string text = apply_corrections(outcome.text, corrections);
            if (!text.empty()) {
                try {
                    history.add(orphan.audio, orphan.sample_rate, text, outcome.text);
                } catch (const HistoryNotSaved& e) {
                    // Its pending files are then the only lasting copy: the next start tries again.
                    withdraw(history, e.entry);
                    log_line("[recovery] could not save " + orphan.id + " to history: " + e.what() +
                             " — it stays in the pending folder for the next start");
                    continue;
                }
                ++tally.restored;
                // Newest first: the first transcript obtained is the newest recording's.
                if (clipboard_text.empty()) clipboard_text = text;
                log_line("[recovery] recovered " + orphan.id + ": " +
                         std::to_string(utf8_length(text)) + " chars");
            } else {
                ++tally.without_text;
                if (!keep_without_text(orphan, history)) continue;
            }
        } catch (...) {
            log_line("[recovery] failed on " + orphan.id + ": " + describe_current_exception());
        }
        remove_orphan(orphan);
    }
    if (tally.given_up > 0) {
        try {
            platform().post_notification("Quillora", recovery_gave_up_message(tally.given_up));
        } catch (...) {
        }
    }
    if (tally.restored < 1) {
        // Nothing for the clipboard, but the user spoke: say where that audio went.
        if (tally.without_text > 0) {
            try {
                platform().post_notification("Quillora",
                                             recovery_without_text_message(tally.without_text));
            } catch (...) {
            }
        }
        return tally;
    }
    try {
        platform().set_clipboard_text(clipboard_text);
    } catch (...) {
        log_line("[recovery] clipboard failed: " + describe_current_exception());
    }
    try {
        platform().post_notification("Quillora", recovery_message(tally.restored));
    } catch (...) {
        // A notification that cannot be shown is not worth more than the history entry.
    }
    return tally;
}

}  // namespace

std::string recovery_gave_up_message(int count) {
    return std::to_string(count) + (count == 1 ? " recording" : " recordings") +
           " from an earlier session could not be transcribed after " +
           std::to_string(RECOVERY_MAX_ATTEMPTS) +
           " attempts. The audio is kept: History tab, \"Show failed recordings\".";
}

std::string recovery_without_text_message(int count) {
    return std::to_string(count) + (count == 1 ? " recording" : " recordings") +
           " from your last session gave no text. The audio is kept: History tab.";
}

std::string recovery_message(int count) {
    return "Recovered " + std::to_string(count) + (count == 1 ? " recording" : " recordings") +
           " from your last session — saved to history, latest copied to clipboard.";
}

bool start_recovery(TranscriptionService& service, HistoryStore& history,
                    std::optional<std::string> language, std::optional<std::string> initial_prompt,
                    std::function<void(int)> on_done, double settle_seconds,
                    std::vector<std::string> languages, Corrections corrections) {
    std::vector<OrphanRecording> orphans;
    try {
        orphans = scan_orphans(0.3, settle_seconds);
    } catch (...) {
        log_line("[recovery] scan failed: " + describe_current_exception());
        return false;
    }
    if (orphans.empty()) return false;
    log_line("[recovery] found " + std::to_string(orphans.size()) +
             " pending recording(s) from a previous session");
    std::thread([orphans = std::move(orphans), &service, &history, language = std::move(language),
                 initial_prompt = std::move(initial_prompt), languages = std::move(languages),
                 corrections = std::move(corrections), on_done = std::move(on_done)]() mutable {
        set_current_thread_name("crash-recovery");
        int restored = 0;
        try {
            restored = recover_all(std::move(orphans), service, history, language, initial_prompt,
                                   languages, corrections)
                           .restored;
        } catch (...) {
            log_line("[recovery] failed: " + describe_current_exception());
        }
        // Waiting for the model and transcribing cancelled the idle unload armed at start-up:
        // without this a user who does not dictate would keep the model in memory for good.
        try {
            service.schedule_idle_unload();
        } catch (...) {
            log_line("[recovery] failed: " + describe_current_exception());
        }
        if (on_done) {
            try {
                on_done(restored);
            } catch (...) {
                log_line("[recovery] failed: " + describe_current_exception());
            }
        }
    }).detach();
    return true;
}

}  // namespace quillora
