#pragma once
// Gives the clipboard back after a paste. What the clipboard (and PRIMARY, when the paste goes
// through it) held is read in every format before the transcript goes on it, and put back once
// the paste target has read the transcript, or after a generous wait when it never asks. Slow
// applications read the clipboard well after the chord, so a fixed short delay would paste the
// old contents into them. Whatever was copied in between is never replaced.
//
// A selection that held nothing keeps the transcript: there is nothing to give back, and the
// transcript stays at hand for a paste by hand.
//
// Threads: the paste calls begin, hold, mark_set, arm and drop on its own thread, one paste at a
// time. The give-back runs on the main thread (the read watch, or the time-out posted there);
// nothing waits for it, so the dictation loop is idle again at once.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace quillora {

// How long a give-back waits for the target to read the transcript.
inline constexpr double CLIPBOARD_RESTORE_TIMEOUT_SEC = 5.0;
// The most a snapshot keeps, all formats together; a larger clipboard keeps the transcript.
inline constexpr size_t CLIPBOARD_SNAPSHOT_MAX_BYTES = size_t{64} << 20;

class ClipboardRestore {
  public:
    explicit ClipboardRestore(double timeout_sec = CLIPBOARD_RESTORE_TIMEOUT_SEC,
                              size_t max_bytes = CLIPBOARD_SNAPSHOT_MAX_BYTES);
    ~ClipboardRestore();  // a give-back still waiting never happens
    ClipboardRestore(const ClipboardRestore&) = delete;
    ClipboardRestore& operator=(const ClipboardRestore&) = delete;

    // A paste starts. An earlier paste's give-back that still waits is taken over: the new one
    // gives back what the user had before either of them.
    void begin();
    // Before the transcript goes on selection: keeps what it holds now (or, when it still holds
    // the earlier paste's transcript, what that paste would have given back). Nothing is kept
    // (logged) when it was empty, too large or could not be read.
    void hold(Selection selection);
    // After each time the transcript was put on the selections held.
    void mark_set();
    // Before the chord: gives back once a program owning reader_window (any program when 0)
    // has read the transcript, or after the time-out.
    void arm(uint64_t reader_window);
    // The chord could not be sent: the transcript stays for a paste by hand, nothing is given
    // back.
    void drop();
    // Whether a give-back waits.
    bool pending() const;

    struct State;

  private:
    std::shared_ptr<State> s_;
};

// The process's one instance (never destroyed: its time-out may fire while the process ends).
ClipboardRestore& clipboard_restore();

}  // namespace quillora
