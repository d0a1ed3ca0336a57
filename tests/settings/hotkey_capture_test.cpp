// The hotkey field's capture, fed key presses as Qt delivers them on X11 (the native scan code is
// the X key code, the native virtual key the keysym).
#include "settings/hotkey_capture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <algorithm>

#include <gtest/gtest.h>

#include "storage/config.h"
#include "support/test_support.h"
#include "tab_fixture.h"

using namespace quillora;

namespace {

constexpr quint32 X_KEYCODE_OFFSET = 8;  // X key code = evdev code + 8

struct Press {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    quint32 evdev;   // the physical key
    quint32 keysym;  // its symbol
    const char* text;
};

void deliver(QWidget& receiver, const Press& p) {
    QKeyEvent event(QEvent::KeyPress, p.key, p.modifiers, p.evdev + X_KEYCODE_OFFSET, p.keysym, 0,
                    QString::fromUtf8(p.text));
    QApplication::sendEvent(&receiver, &event);
}

}  // namespace

// A key outside the key-code table has no stored code; stored as "no code" it would match every
// such key, so the capture ignores it (with a log line) and waits for a chord it can store.
TEST(HotkeyCapture, AChordOnAKeyWithoutACodeIsIgnoredAndTheCaptureGoesOn) {
    test::tabs_app();
    test::TempDir dir;
    Config config(dir / "config.json", 60);
    QWidget elsewhere;  // presses go to whatever has the focus; the field hears them all
    settings::_HotkeyCaptureField field(config);
    const Json before = config.get({"hotkey"});
    const auto ctrl_shift = Qt::ControlModifier | Qt::ShiftModifier;

    struct Case {
        Press press;
        bool capturing_after;
        Json hotkey_after;  // null: unchanged
    } cases[] = {
        {{"ctrl+shift+Print", Qt::Key_Print, ctrl_shift, 99, 0xff61, ""}, true, nullptr},
        {{"ctrl+shift+Pause", Qt::Key_Pause, ctrl_shift, 119, 0xff13, ""}, true, nullptr},
        {{"ctrl+alt+F21", Qt::Key_F21, Qt::ControlModifier | Qt::AltModifier, 191, 0xffd2, ""},
         true,
         nullptr},
        {{"super+AudioPlay", Qt::Key_MediaPlay, Qt::MetaModifier, 164, 0x1008ff14, ""},
         true,
         nullptr},
        // A key with a code but no character keeps the "[code]" display.
        {{"ctrl+shift+F5", Qt::Key_F5, ctrl_shift, 63, 0xffc2, ""},
         false,
         {{"keycode", 96}, {"modifiers", {"control", "shift"}}, {"display", "⌃⇧[96]"}}},
        {{"ctrl+shift+s", Qt::Key_S, ctrl_shift, 31, 's', "S"},
         false,
         {{"keycode", 1}, {"modifiers", {"control", "shift"}}, {"display", "⌃⇧S"}}},
        // Without modifiers a key ends the capture, code or not.
        {{"Print", Qt::Key_Print, Qt::NoModifier, 99, 0xff61, ""}, false, nullptr},
    };
    Json expected = before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press.what);
        field.begin_capture();
        test::LogCapture log;
        deliver(elsewhere, c.press);
        EXPECT_EQ(field.capturing(), c.capturing_after);
        if (!c.hotkey_after.is_null()) expected = c.hotkey_after;
        EXPECT_EQ(config.get({"hotkey"}), expected);
        const auto lines = log.lines();
        if (c.capturing_after) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) {
                                        return l.find("has no key code") != std::string::npos;
                                    }),
                      1);
            EXPECT_EQ(field.text().trimmed(), "Press a chord…");
        }
    }
    EXPECT_EQ(field.text().toStdString(), "  ⌃⇧S  ");
}
