/*
 * Builds the settings window's widgets and routes every control callback through one guard that
 * catches and logs exceptions. Each `on_*` helper connects a Qt signal to a lambda that hands the
 * user callback to `run_action` or `run_text_change`. Those call `run_guarded`, which logs any
 * failure and returns. The connection's context object is the control itself, so the lambda and
 * its captured callback go away with the control. The `_` factories build labels, fields, buttons,
 * info popovers and stacks with the window's fonts and colours. `TabContainer` sizes a tab's
 * content from the window geometry.
 */
#include "settings/widget_kit.h"

#include <execinfo.h>

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "platform/platform_texts.h"
#include "util/log.h"

namespace quillora::settings {
namespace {

// The stack at the point where a callback's failure was caught, one frame per line.
void log_stack_trace() {
    void* frames[48];
    // At most 48 frames are captured; deeper stacks are cut off at the outermost frames.
    const int n = backtrace(frames, 48);
    char** names = backtrace_symbols(frames, n);
    if (!names) return;
    std::string text = "Traceback (most recent call first):";
    // Starts at 1 to skip the frame of `log_stack_trace` itself.
    for (int i = 1; i < n; ++i) text += std::string("\n  ") + names[i];
    // `backtrace_symbols` returns one malloc'd block for all the names, so a single `free`
    // releases it.
    free(names);
    log_line(text);
}

// The stack is taken inside the catch handler after unwinding, so it shows the path into
// `run_guarded`, not the throw site. Only `run_action` asks for it.
void run_guarded(const char* what, bool with_stack, const std::function<void()>& callback) {
    try {
        callback();
    } catch (...) {
        log_line(std::string("[settings] ") + what + " error: " + describe_current_exception());
        if (with_stack) log_stack_trace();
    }
}

// Lays out its one child TAB_PAD in from each edge; the frame is worked out from the bottom,
// as the window's layout constants are given.
class TabContainer : public QWidget {
  public:
    explicit TabContainer(QWidget* content) : content_(content) {
        content_->setParent(this);
        // 680 - 20 gives a minimum width of 640, the window width less its chrome.
        setMinimumSize(WINDOW_WIDTH - TAB_CHROME, 200);
    }

  protected:
    // Because the padding is equal at top and bottom, the bottom-up conversion lands on the same
    // spot as top-down. For height 500: y = 500 - 16 - 468 = 16.
    void resizeEvent(QResizeEvent* event) override {
        const QSize s = event->size();
        content_->setGeometry(frame_from_bottom_up(
            QRect(TAB_PAD, TAB_PAD, s.width() - 2 * TAB_PAD, s.height() - 2 * TAB_PAD),
            s.height()));
    }

  private:
    QWidget* content_;
};

// Draws a ring with a dot and a bar in the palette's text colour as it is when called. The
// 32-pixel pixmap is shown at 16 pixels, which keeps it sharp on high-density screens.
QIcon info_icon() {
    QPixmap pix(32, 32);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = QApplication::palette().color(QPalette::WindowText);
    p.setPen(QPen(c, 2.4));
    p.drawEllipse(QRectF(3, 3, 26, 26));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(14.3, 8.5, 3.4, 3.4));
    p.drawRoundedRect(QRectF(14.5, 13.5, 3, 10.5), 1.2, 1.2);
    return QIcon(pix);
}

}  // namespace

QRect frame_from_bottom_up(const QRect& frame, int container_height) {
    // Flips y by measuring from the container's top. For a frame at y=10 with height 30 in a
    // 200-high container, the Qt y is 200 - 10 - 30 = 160.
    return QRect(frame.x(), container_height - frame.y() - frame.height(), frame.width(),
                 frame.height());
}

void run_action(const std::function<void()>& callback) {
    run_guarded("action", true, callback);
}
void run_text_change(const std::function<void()>& callback) {
    run_guarded("text-change", false, callback);
}
void run_close_callback(const std::function<void()>& callback) {
    run_guarded("close-callback", false, callback);
}

void on_action(QAbstractButton* control, std::function<void(QAbstractButton*)> callback) {
    if (!control->isCheckable()) {
        QObject::connect(
            control, &QAbstractButton::clicked, control,
            [control, callback = std::move(callback)] { run_action([&] { callback(control); }); });
        return;
    }
    // A click toggles too, so this one signal covers the mouse, the keyboard and the
    // accessibility bus's Toggle action.
    const bool one_of_many = qobject_cast<QRadioButton*>(control) != nullptr;
    QObject::connect(control, &QAbstractButton::toggled, control,
                     [control, one_of_many, callback = std::move(callback)](bool on) {
                         if (one_of_many && !on) return;  // another of its group was chosen
                         run_action([&] { callback(control); });
                     });
}

void set_checked(QAbstractButton* control, bool checked) {
    // The blocker suppresses `toggled` until it goes out of scope, so callbacks wired by
    // `on_action` do not run for changes made in code.
    const QSignalBlocker quiet(control);
    control->setChecked(checked);
}

void on_choice(QComboBox* control, std::function<void(int)> callback) {
    // `activated` comes only from a user's pick, not from `setCurrentIndex`, so setting the index
    // in code does not run the callback.
    QObject::connect(
        control, &QComboBox::activated, control,
        [callback = std::move(callback)](int index) { run_action([&] { callback(index); }); });
}

void on_text_change(QLineEdit* field, std::function<void(const QString&)> callback) {
    // `textEdited` is used rather than `textChanged`, so `setText` in code does not call back.
    QObject::connect(field, &QLineEdit::textEdited, field,
                     [callback = std::move(callback)](const QString& text) {
                         run_text_change([&] { callback(text); });
                     });
}

void on_text_change(QPlainTextEdit* field, std::function<void(const QString&)> callback) {
    // `QPlainTextEdit` has only `textChanged`, which also fires for text set in code. The callback
    // receives the whole text each time.
    QObject::connect(field, &QPlainTextEdit::textChanged, field,
                     [field, callback = std::move(callback)] {
                         run_text_change([&] { callback(field->toPlainText()); });
                     });
}

QColor secondary_label_colour() {
    QColor c = QApplication::palette().color(QPalette::WindowText);
    // The window text colour at 55% opacity, so it stays readable in both light and dark palettes.
    c.setAlphaF(0.55f);
    return c;
}

QLabel* _label(const QString& text, const LabelStyle& style) {
    auto* label = new QLabel(text);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    // Plain text format keeps characters such as `<` from being taken as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(style.size);
    font.setBold(style.bold);
    label->setFont(font);
    if (style.colour) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, *style.colour);
        label->setPalette(pal);
    }
    label->setWordWrap(style.multiline);
    label->setAccessibleName(text);
    return label;
}

void set_label_text(QLabel* label, const QString& text) {
    // A label whose accessible name still equals its shown text counts as named by its text. In
    // that case the name follows the new text; otherwise the name is kept and the text goes into
    // the description.
    if (label->accessibleName() == label->text())
        label->setAccessibleName(text);
    else
        label->setAccessibleDescription(text);
    label->setText(text);
}

QLabel* _secondary_label(const QString& text, int size, bool multiline) {
    return _label(text, LabelStyle{false, secondary_label_colour(), size, multiline});
}

QLineEdit* _text_field(const QString& initial, const QString& placeholder) {
    auto* field = new QLineEdit(initial);
    if (!placeholder.isEmpty()) field->setPlaceholderText(placeholder);
    QFont font = field->font();
    // 13 pixels matches the default label size in `LabelStyle`.
    font.setPixelSize(13);
    field->setFont(font);
    return field;
}

QPushButton* _button(const QString& title, std::function<void()> on_click, bool primary) {
    auto* button = new QPushButton(title);
    button->setAccessibleName(title);
    // Adapts the no-argument `on_click` to `on_action`'s sender-taking callback.
    on_action(button, [on_click = std::move(on_click)](QAbstractButton*) { on_click(); });
    if (primary) {
        button->setDefault(true);
        // A plain window has no default-button handling: Return presses the primary button of
        // the tab on screen (the shortcut of a hidden button does not fire).
        for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
            // Parented to the button, so the shortcut is deleted with it.
            auto* shortcut = new QShortcut(QKeySequence(key), button);
            shortcut->setContext(Qt::WindowShortcut);
            QObject::connect(shortcut, &QShortcut::activated, button, [button] {
                // The check keeps a disabled primary button from being pressed by the keyboard.
                if (button->isVisible() && button->isEnabled()) button->click();
            });
        }
    }
    return button;
}

QToolButton* _info_button(const QString& text, int width) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(info_icon());
    button->setIconSize(QSize(16, 16));
    button->setAccessibleName("About this tab");
    button->setToolTip(
        QString::fromStdString(platform_text("Why this tab exists — and what stays on this Mac")));

    // The popover, built once: the text wrapped to width - 24, with 12 around it. It closes on a
    // click outside it.
    auto* popover = new QFrame(button, Qt::Popup);
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setAccessibleName("About this tab");
    QLabel* label = _label(text, LabelStyle{false, std::nullopt, 12, true});
    label->setParent(popover);
    label->setFixedWidth(width - 24);
    // The label's wrapped height at its fixed width sets the frame size. With the default width of
    // 380, the label is 356 wide and the popover is 380 by that height plus 24.
    const int height = label->heightForWidth(width - 24);
    label->setGeometry(12, 12, width - 24, height);
    popover->setFixedSize(width, height + 24);
    on_action(button, [popover](QAbstractButton* sender) {
        // Below the button, as a popover on its lower edge.
        popover->move(sender->mapToGlobal(QPoint(0, sender->height())));
        popover->show();
    });
    return button;
}

QWidget* _hstack(std::initializer_list<QWidget*> views, int spacing) {
    auto* stack = new QWidget;
    auto* layout = new QHBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // Top alignment keeps shorter views from being centred vertically against taller ones.
    for (QWidget* v : views) layout->addWidget(v, 0, Qt::AlignTop);
    // The trailing stretch takes the leftover width, keeping the views packed at the left edge.
    layout->addStretch(1);
    return stack;
}

QWidget* _vstack(std::initializer_list<QWidget*> views, int spacing) {
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* v : views) layout->addWidget(v, 0, Qt::AlignLeft);
    // The trailing stretch takes the leftover height, keeping the views packed at the top.
    layout->addStretch(1);
    return stack;
}

QLabel* _section_header(const QString& text) {
    return _label(text, LabelStyle{true, std::nullopt, 14, false});
}

QWidget* make_tab_container(QWidget* content) {
    return new TabContainer(content);
}

}  // namespace quillora::settings
