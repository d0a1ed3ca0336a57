#pragma once
// Crash recovery: recordings that an earlier run left in the pending folder (it hung, crashed
// or was killed while recording or transcribing) are transcribed at the next start-up without
// any action by the user, stored in history, the newest transcript put on the clipboard, and
// the user told with a notification. Nothing is pasted: the application the user was dictating
// into is long gone. A recording that gives no text is kept in history as "(no text)" with its
// audio, or in recordings/failed. A failure of the worker is not silence: such a recording is kept
// for the next start, and after RECOVERY_MAX_ATTEMPTS it is kept as a WAV file in
// recordings/failed.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/corrections.h"

namespace quillora {

class TranscriptionService;
class HistoryStore;

// The history text of a recovered recording that gave no text: its audio is kept all the same.
inline constexpr const char* NO_TEXT = "(no text)";

// Recovery attempts a leftover gets before it is moved to recordings/failed as a WAV file.
inline constexpr int RECOVERY_MAX_ATTEMPTS = 3;

// Scans the pending folder on the calling thread (start-up's main thread); when leftovers are
// found, transcribes them on a "crash-recovery" thread and returns true. With nothing found it
// logs nothing, starts nothing and returns false. service and history must outlive the thread;
// on_done, when given, runs on that thread at its very end with the number restored.
// settle_seconds: recordings changed more recently are left alone, as they may be another live
// instance's (see scan_orphans); 0 when no other instance can be running. Without a language,
// detection picks among languages (every one when it is empty), as for a dictation.
// corrections: applied to each transcript as to a dictation's; history keeps both texts.
bool start_recovery(TranscriptionService& service, HistoryStore& history,
                    std::optional<std::string> language = std::nullopt,
                    std::optional<std::string> initial_prompt = std::nullopt,
                    std::function<void(int)> on_done = {}, double settle_seconds = 3.0,
                    std::vector<std::string> languages = {}, Corrections corrections = {});

// The notification's text for count recovered recordings.
std::string recovery_message(int count);
// The notification's text when no recording gave text and count gave none (their audio kept).
std::string recovery_without_text_message(int count);
// The notification's text for count recordings moved to recordings/failed.
std::string recovery_gave_up_message(int count);

}  // namespace quillora
