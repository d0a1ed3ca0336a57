#pragma once
// The widget kit every settings tab builds from: labels, fields, buttons, info buttons and
// stacks with the settings window's look, the layout constants, the one conversion from
// bottom-up frames to Qt geometry, and the one place where control callbacks are caught.
//
// Qt parents own every widget and every connection's receiver, so no retain lists are needed:
// a control's callback lives exactly as long as the control. Manual layouts place children
// with setGeometry on a plain QWidget (Qt's y already grows downward).
//
// Main thread only.
#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

class QComboBox;
class QPlainTextEdit;

namespace quillora::settings {

inline constexpr int WINDOW_WIDTH = 680;
inline constexpr int WINDOW_HEIGHT = 560;
inline constexpr int TAB_PAD = 16;
inline constexpr int TAB_CHROME = 20;
inline constexpr int TAB_INNER_W = WINDOW_WIDTH - TAB_CHROME - 2 * TAB_PAD;  // 628

// A frame given from the container's lower-left corner (y up) as Qt geometry (y down).
QRect frame_from_bottom_up(const QRect& frame, int container_height);

// --- the single place where control callbacks are caught ---
// Each logs its own line on failure ("[settings] action error: {exc}" followed by the stack,
// "[settings] text-change error: {exc}", "[settings] close-callback error: {exc}") and returns
// normally, so a failing callback never takes the app down and the control stays usable.
void run_action(const std::function<void()>& callback);
void run_text_change(const std::function<void()>& callback);
void run_close_callback(const std::function<void()>& callback);

// Connects a button, switch (check box) or radio button: callback(sender) on every click of a
// push button, and on every change of a switch's or radio button's state, which a screen reader
// makes without a click (a radio button reports only being turned on). Change such a state in
// code with set_checked, which reports nothing.
void on_action(QAbstractButton* control, std::function<void(QAbstractButton*)> callback);
void set_checked(QAbstractButton* control, bool checked);
// Connects a pop-up menu: callback(index) when the user picks an entry.
void on_choice(QComboBox* control, std::function<void(int)> callback);
// Connects a text field: callback(text) after every single edit by the user.
void on_text_change(QLineEdit* field, std::function<void(const QString&)> callback);
void on_text_change(QPlainTextEdit* field, std::function<void(const QString&)> callback);

// The colour of secondary texts (hints, descriptions).
QColor secondary_label_colour();

// --- factories ---
struct LabelStyle {
    bool bold = false;
    std::optional<QColor> colour;  // the default text colour when absent
    int size = 13;                 // pixels (the layouts are in pixels too)
    bool multiline = false;
};
inline LabelStyle bold_style(int size = 13) {
    LabelStyle s;
    s.bold = true;
    s.size = size;
    return s;
}
inline LabelStyle colour_style(QColor colour, int size = 13) {
    LabelStyle s;
    s.colour = colour;
    s.size = size;
    return s;
}
// Static text: not editable, not selectable, no frame; its accessible name is its text.
QLabel* _label(const QString& text, const LabelStyle& style = {});
inline QLabel* _label(const std::string& text, const LabelStyle& style = {}) {
    return _label(QString::fromStdString(text), style);
}
// Changes a label's text after it was built. A label named by its text keeps being named by it;
// one with a name of its own ("Model status") carries the text as its accessible description.
void set_label_text(QLabel* label, const QString& text);
inline void set_label_text(QLabel* label, const std::string& text) {
    set_label_text(label, QString::fromStdString(text));
}
// A secondary-colour note of the given size, optionally wrapping.
QLabel* _secondary_label(const QString& text, int size = 11, bool multiline = false);
// An editable field with the initial text and, when not empty, the placeholder.
QLineEdit* _text_field(const QString& initial = {}, const QString& placeholder = {});
// A push button calling on_click with no arguments; a primary button also answers Return
// while it is visible.
QPushButton* _button(const QString& title, std::function<void()> on_click, bool primary = false);
// A borderless info button ("About this tab") whose click shows text in a popover width wide.
QToolButton* _info_button(const QString& text, int width = 380);
// Stacks aligned to the top-left, the views added in order.
QWidget* _hstack(std::initializer_list<QWidget*> views, int spacing = 8);
QWidget* _vstack(std::initializer_list<QWidget*> views, int spacing = 10);
// A bold 14-pixel label.
QLabel* _section_header(const QString& text);

// A tab's container: content placed TAB_PAD in from every edge (a scroll view for the long tabs,
// a vertical stack for the others), following the window's size.
QWidget* make_tab_container(QWidget* content);

}  // namespace quillora::settings
