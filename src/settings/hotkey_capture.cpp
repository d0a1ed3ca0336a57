#include "settings/hotkey_capture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>

#include "platform/keycodes.h"
#include "storage/config.h"
#include "util/log.h"

namespace quillora::settings {
namespace {

bool is_modifier_key(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
        case Qt::Key_unknown:
            return true;
        default:
            return false;
    }
}

// The stored-format code of the physical key pressed: on X11 Qt's native scan code is the X key
// code, which the platform's physical-key table maps; a key outside the table falls back to
// its symbol.
int stored_keycode(const QKeyEvent& event) {
    const int code = x_keycode_to_mac_keycode(event.nativeScanCode());
    return code >= 0 ? code : keysym_to_mac_keycode(event.nativeVirtualKey());
}

// The key's character with Shift applied and no other modifier: Qt names the key by its symbol
// (Shift+1 is "!", a letter is its capital), so printable keys map straight to one character.
std::string key_characters(const QKeyEvent& event) {
    const int key = event.key();
    if (key >= 0x20 && key < 0x01000000 && key != Qt::Key_unknown)
        return QString(QChar(char32_t(key))).toStdString();
    return "";
}

}  // namespace

std::optional<CapturedHotkey> hotkey_from_chord(bool control, bool shift, bool option, bool command,
                                                int keycode, const std::string& chars) {
    CapturedHotkey hk;
    std::string glyphs;
    if (control) hk.modifiers.push_back("control"), glyphs += "⌃";
    if (shift) hk.modifiers.push_back("shift"), glyphs += "⇧";
    if (option) hk.modifiers.push_back("option"), glyphs += "⌥";
    if (command) hk.modifiers.push_back("command"), glyphs += "⌘";
    if (hk.modifiers.empty()) return std::nullopt;
    hk.keycode = keycode;
    hk.display = glyphs + (chars.empty() ? "[" + std::to_string(keycode) + "]"
                                         : QString::fromStdString(chars).toUpper().toStdString());
    return hk;
}

_HotkeyCaptureField::_HotkeyCaptureField(Config& config, QWidget* parent)
    : QLineEdit(parent), config_(config) {
    setReadOnly(true);
    setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::NoFocus);  // never edits or selects text
    setContextMenuPolicy(Qt::NoContextMenu);
    setAccessibleName("Recording hotkey");
    show_resting_text();
}

_HotkeyCaptureField::~_HotkeyCaptureField() {
    end_capture();
}

void _HotkeyCaptureField::show_resting_text() {
    Json disp = config_.get({"hotkey", "display"}, "⌃⇧S");
    const std::string text = disp.is_string() ? disp.get<std::string>() : "⌃⇧S";
    setText(QString::fromStdString("  " + text + "  "));
}

void _HotkeyCaptureField::mousePressEvent(QMouseEvent* event) {
    event->accept();  // not passed on: the field never edits or selects
    begin_capture();
}

void _HotkeyCaptureField::begin_capture() {
    if (capturing_) return;
    capturing_ = true;
    setText("  Press a chord…  ");
    if (!monitor_installed_) {
        qApp->installEventFilter(this);
        monitor_installed_ = true;
    }
}

void _HotkeyCaptureField::end_capture() {
    if (monitor_installed_) {
        qApp->removeEventFilter(this);
        monitor_installed_ = false;
    }
    capturing_ = false;
}

bool _HotkeyCaptureField::eventFilter(QObject*, QEvent* event) {
    if (!capturing_) return false;
    // Claim the press before shortcuts see it, so Control+W or Control+Q become the hotkey
    // rather than closing or quitting.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (is_modifier_key(key->key())) return true;  // a modifier alone waits for the key
    const Qt::KeyboardModifiers m = key->modifiers();
    try {
        const int keycode = stored_keycode(*key);
        const auto chord =
            hotkey_from_chord(m & Qt::ControlModifier, m & Qt::ShiftModifier, m & Qt::AltModifier,
                              m & Qt::MetaModifier, keycode, key_characters(*key));
        // A key the stored format has no code for (Print, Pause, media keys) could only be
        // stored as "no code", which every such key would match: it waits for another chord.
        if (chord && keycode < 0) {
            const QString name = QKeySequence(key->key()).toString(QKeySequence::PortableText);
            log_line("[settings] the key " +
                     (name.isEmpty() ? std::string("pressed") : name.toStdString()) +
                     " has no key code here and cannot be in the hotkey; press another chord");
            return true;
        }
        _on_key(chord);
    } catch (...) {
        log_line("[settings] hotkey capture error: " + describe_current_exception());
        end_capture();
        show_resting_text();
    }
    return true;  // consumed: it reaches no control
}

void _HotkeyCaptureField::_on_key(const std::optional<CapturedHotkey>& chord) {
    if (chord) {
        Json modifiers = Json::array();
        for (const auto& m : chord->modifiers) modifiers.push_back(m);
        config_.update("hotkey", Json{{"keycode", chord->keycode},
                                      {"modifiers", modifiers},
                                      {"display", chord->display}});
        log_line("[settings] hotkey set to " + chord->display);
    }
    end_capture();
    show_resting_text();
}

}  // namespace quillora::settings
