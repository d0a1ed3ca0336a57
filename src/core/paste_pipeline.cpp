#include "core/paste_pipeline.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "core/clipboard_restore.h"
#include "util/log.h"

namespace quillora {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void sleep_sec(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

PasteChord paste_chord_for(const std::optional<TargetApp>& target) {
    if (!target) return DEFAULT_PASTE_CHORD;
    for (const auto& rule : PASTE_CHORD_RULES)
        if (same_name(rule.window_class, target->window_class) ||
            same_name(rule.window_class, target->window_instance))
            return rule.chord;
    return DEFAULT_PASTE_CHORD;
}

std::optional<TargetApp> capture_frontmost() {
    return platform().capture_frontmost();
}

bool reactivate(const std::optional<TargetApp>& target) {
    if (!target) return false;
    try {
        return platform().activate(*target);
    } catch (...) {
        log_line("[paste] reactivate failed: " + describe_current_exception());
        return false;
    }
}

void copy_to_pasteboard(const std::string& text, bool also_primary) {
    platform().set_clipboard_text(text, also_primary);
}

void synth_paste(PasteChord chord) {
    platform().send_paste_chord(chord, KEY_DELAY_SEC);
}

std::string copied_message(PasteChord chord) {
    const char* keys = "Control+V";
    switch (chord) {
        case PasteChord::control_v:
            break;
        case PasteChord::control_shift_v:
            keys = "Control+Shift+V";
            break;
        case PasteChord::shift_insert:
            keys = "Shift+Insert";
            break;
        case PasteChord::command_v:
            keys = "Command+V";
            break;
    }
    return std::string("Copied — press ") + keys + " to paste";
}

PasteOutcome paste_text(const std::string& text, const std::optional<TargetApp>& target,
                        bool reactivate_first, double reactivate_settle_sec,
                        ClipboardRestore* restore) {
    if (text.empty()) return PasteOutcome::nothing;
    const bool use_target = reactivate_first && target.has_value();
    // The window expected to receive the chord: the target once it is forward, otherwise
    // whatever is in front now.
    const std::optional<TargetApp> receiver = use_target ? target : capture_frontmost();
    PasteChord chord = paste_chord_for(receiver);
    uint64_t reader = receiver ? receiver->window : 0;
    // The xterm family pastes PRIMARY; setting it clobbers the user's selection, so only there.
    bool primary = chord == PasteChord::shift_insert;
    if (restore) {
        restore->begin();
        restore->hold(Selection::clipboard);
        if (primary) restore->hold(Selection::primary);
    }
    copy_to_pasteboard(text, primary);
    if (restore) restore->mark_set();
    if (use_target) {
        reactivate(target);
        sleep_sec(reactivate_settle_sec);
        // The chord must fit the window that really has the focus now: the target may have
        // closed or been refused, leaving, say, a terminal where Control+V types a control
        // character.
        if (std::optional<TargetApp> focused = capture_frontmost()) {
            chord = paste_chord_for(focused);
            reader = focused->window;
        }
        if (chord == PasteChord::shift_insert && !primary) {
            if (restore) restore->hold(Selection::primary);
            copy_to_pasteboard(text, true);
            if (restore) restore->mark_set();
        }
    }
    // Watched before the chord: a quick target reads the transcript at once.
    if (restore) restore->arm(reader);
    try {
        synth_paste(chord);
    } catch (...) {
        if (restore) restore->drop();
        // Never reported as pasted: the text waits on the clipboard, and the user is told how
        // to paste it.
        log_line("[paste] not pasted, left on the clipboard: " + describe_current_exception());
        try {
            platform().post_notification("Quillora", copied_message(chord));
        } catch (...) {
            log_line("[paste] notification failed: " + describe_current_exception());
        }
        return PasteOutcome::copied_only;
    }
    log_line(std::string("[paste] pasted with ") + paste_chord_name(chord));
    return PasteOutcome::pasted;
}

}  // namespace quillora
