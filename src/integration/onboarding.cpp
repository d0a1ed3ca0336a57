#include "integration/onboarding.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/platform.h"
#include "platform/platform_texts.h"
#include "storage/config.h"
#include "util/log.h"

namespace quillora {

const QColor OnboardingWindow::GREEN(0x1e, 0x8e, 0x3e);
const QColor OnboardingWindow::RED(0xd7, 0x00, 0x15);

namespace {

std::string mic_status_text(int status) {
    switch (status) {
        case MIC_NOT_DETERMINED:
            return "Not asked yet";
        case MIC_RESTRICTED:
            return "Restricted";
        case MIC_DENIED:
            return platform_text("Denied");
        case MIC_AUTHORIZED:
            return "Granted";
        default:
            return std::to_string(status);
    }
}

// A label that is only read: no editing, no selection, no frame, the system font at size.
QLabel* make_label(const std::string& text, int size, bool bold = false, bool secondary = false) {
    auto* label = new QLabel(QString::fromStdString(text));
    QFont font = label->font();
    font.setPixelSize(size);
    font.setBold(bold);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        label->setPalette(palette);
    }
    return label;
}

// How often the rows whose state the desktop decides are read again while the window is open.
constexpr int DESKTOP_STATE_REFRESH_MS = 1000;

// What the window asks of the user, and what the shortcut row is for: a key to bind to the toggle
// command, unless the desktop already holds a shortcut for us.
std::string explanation_text(bool desktop_shortcut) {
    if (desktop_shortcut) return wayland_text("intro:desktop-shortcut");
    return platform_text(
        "Recording, the global hotkey, and pasting into other apps all rely on macOS Privacy "
        "permissions. Grant the ones below, then click Re-check and Finish.");
}

std::string shortcut_row_text(bool desktop_shortcut) {
    if (desktop_shortcut) return wayland_text("shortcut-about:desktop");
    return platform_text("For re-focusing the app you were typing in before paste.");
}

void set_colour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

}  // namespace

bool needs_onboarding() {
    Json onboarded = get_config().get({"onboarded"}, false);
    return !(onboarded.is_boolean() && onboarded.get<bool>());
}

std::string mic_status() {
    return mic_status_text(platform().microphone_status());
}

bool mic_granted() {
    return platform().microphone_status() == MIC_AUTHORIZED;
}

bool ax_granted() {
    return platform().accessibility_trusted(false);
}

std::string automation_status() {
    return platform_text("Prompted on first paste");
}

bool should_show_onboarding(bool trusted, int mic) {
    // Where a key of the desktop must be bound to the toggle command, the user learns how here
    // even when nothing else is missing.
    return needs_onboarding() &&
           (!trusted || mic != MIC_AUTHORIZED || platform().trigger_setup().has_value());
}

// One permission's row: its status, the reason when it is missing, and its settings button.
struct OnboardingWindow::Row {
    QLabel* subtitle = nullptr;
    QLabel* status = nullptr;
    QLabel* reason = nullptr;
    QPushButton* open = nullptr;
    QPushButton* fix = nullptr;
    QHBoxLayout* layout = nullptr;
    QVBoxLayout* text = nullptr;
};

OnboardingWindow::OnboardingWindow(std::function<void()> on_finish)
    : on_finish_(std::move(on_finish)), window_(std::make_unique<QDialog>()) {
    QDialog& w = *window_;
    w.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                     Qt::WindowCloseButtonHint);
    w.setWindowTitle("Welcome to Quillora");

    auto* stack = new QVBoxLayout(&w);
    stack->setContentsMargins(PAD, PAD, PAD, PAD);
    stack->setSpacing(14);
    stack->setSizeConstraint(QLayout::SetNoConstraint);  // the size is set in _fit

    stack->addWidget(make_label(platform_text("Quillora needs three permissions"), 16, true));
    explanation_ = make_label(explanation_text(false), 13, false, true);
    explanation_->setWordWrap(true);
    stack->addWidget(explanation_);

    QLabel* mic_label = make_label("— checking —", 13);
    mic_label->setAccessibleDescription("Microphone status");
    QLabel* ax_label = make_label("— checking —", 13);
    ax_label->setAccessibleDescription("Accessibility status");
    // Where no program may watch the keyboard (Wayland), the third row says how to bind the
    // toggle command instead: nothing re-focuses a window there, and nothing needs to.
    trigger_ = platform().trigger_setup();
    shortcut_state_known_ = trigger_ && (platform().desktop_shortcut().has_value() ||
                                         platform().toggle_binding().has_value());
    QLabel* automation_label = make_label(
        shortcut_state_known_ ? "— checking —"
                              : (trigger_ ? trigger_->instructions : automation_status()),
        13, false, !shortcut_state_known_);
    automation_label->setAccessibleDescription("Automation status");
    if (trigger_) automation_label->setWordWrap(true);
    mic_row_ = std::make_unique<Row>(
        _row("Microphone", "For recording audio. Required.", mic_label, "microphone"));
    ax_row_ = std::make_unique<Row>(
        _row(platform_text("Accessibility (Input Monitoring)"),
             platform_text("For receiving the global recording hotkey. Required."), ax_label,
             "accessibility"));
    automation_row_ =
        std::make_unique<Row>(_row(platform_text("Automation"), shortcut_row_text(false),
                                   automation_label, trigger_ ? "keyboard" : "automation"));
    if (trigger_) _add_trigger_line(*automation_row_, shortcut_state_known_);
    if (trigger_ && platform().keyboard_access())
        _add_fix_button(*ax_row_, "Allow typing into other apps", [this] { _allow_typing(); });
    if (trigger_ && !platform().desktop_shortcut() && platform().toggle_binding())
        _add_fix_button(*automation_row_, "Add the shortcut", [this] { _bind_toggle_command(); });
    if (trigger_ && (platform().keyboard_access() || shortcut_state_known_)) {
        // The desktop answers in its own time (a dialog, a bound shortcut): read it again.
        auto* timer = new QTimer(&w);
        timer->setInterval(DESKTOP_STATE_REFRESH_MS);
        QObject::connect(timer, &QTimer::timeout, &w, [this] {
            if (window_->isVisible()) _fire([this] { refresh(); });
        });
        timer->start();
    }
    for (Row* row : {mic_row_.get(), ax_row_.get(), automation_row_.get()})
        stack->addLayout(row->layout);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* recheck = new QPushButton("Re-check status");
    recheck->setAutoDefault(false);  // Return belongs to Finish alone
    QObject::connect(recheck, &QPushButton::clicked, &w, [this] { _fire([this] { refresh(); }); });
    finish_btn_ = new QPushButton("Finish");
    finish_btn_->setDefault(true);
    QObject::connect(finish_btn_, &QPushButton::clicked, &w,
                     [this] { _fire([this] { _finish(); }); });
    buttons->addWidget(recheck);
    buttons->addWidget(finish_btn_);
    buttons->addStretch(1);
    stack->addLayout(buttons);
    stack->addStretch(1);

    // Every way the window closes (Finish, the title bar's button, Esc) ends in finished.
    QObject::connect(&w, &QDialog::finished, &w, [this] { _on_close(); });
    refresh();
}

OnboardingWindow::~OnboardingWindow() = default;

OnboardingWindow::Row OnboardingWindow::_row(const std::string& title, const std::string& subtitle,
                                             QLabel* status, const std::string& pane) {
    Row row;
    row.status = status;
    row.layout = new QHBoxLayout;
    row.layout->setSpacing(12);
    auto* text = new QVBoxLayout;
    row.text = text;
    text->setSpacing(2);
    text->addWidget(make_label(title, 13, true));
    row.subtitle = make_label(subtitle, 11, false, true);
    row.subtitle->setWordWrap(true);
    text->addWidget(row.subtitle);
    text->addWidget(status);
    row.reason = make_label("", 11, false, true);
    row.reason->setWordWrap(true);
    row.reason->setVisible(false);
    text->addWidget(row.reason);
    row.layout->addLayout(text, 1);

    row.open = new QPushButton("Open Settings");
    row.open->setAutoDefault(false);
    Readiness pane_ready = platform().settings_pane_readiness(pane);
    row.open->setEnabled(pane_ready.ok);
    // The tool tip is also what a screen reader reads for the disabled button.
    if (!pane_ready.ok) row.open->setToolTip(QString::fromStdString(pane_ready.reason));
    QObject::connect(row.open, &QPushButton::clicked, window_.get(),
                     [this, pane] { _fire([this, pane] { _open_settings(pane); }); });
    row.layout->addWidget(row.open, 0, Qt::AlignTop);
    return row;
}

void OnboardingWindow::_add_fix_button(Row& row, const std::string& text,
                                       std::function<void()> action) {
    row.open->setVisible(false);  // the desktop has no settings pane for this; the button fixes it
    row.fix = new QPushButton(QString::fromStdString(text));
    row.fix->setAutoDefault(false);
    QObject::connect(row.fix, &QPushButton::clicked, window_.get(),
                     [action = std::move(action)] { _fire(action); });
    row.layout->addWidget(row.fix, 0, Qt::AlignTop);
}

void OnboardingWindow::_allow_typing() {
    log_line("[onboarding] asking the desktop to allow typing into other apps");
    platform().request_keyboard_access([this] { _fire([this] { refresh(); }); });
    refresh();
}

void OnboardingWindow::_bind_toggle_command() {
    const ToggleBinding result = platform().bind_toggle_command(configured_hotkey(get_config()));
    binding_message_ = result.message;
    log_line("[onboarding] add the shortcut: " + result.message);
    refresh();
}

void OnboardingWindow::_refresh_typing_row() {
    const std::optional<KeyboardAccess> access = platform().keyboard_access();
    const Readiness ax = platform().accessibility_readiness();
    if (!access) {
        // Keys simply work here (a virtual keyboard), or never do.
        _set_status(*ax_row_, ax.ok,
                    wayland_text(ax.ok ? "delivery-status:pasted" : "delivery-status:clipboard"),
                    ax.reason);
        return;
    }
    const char* key = "delivery-status:not-asked";
    switch (access->state) {
        case KeyboardAccess::State::allowed:
            key = "delivery-status:pasted";
            break;
        case KeyboardAccess::State::not_allowed:
            key = "delivery-status:not-allowed";
            break;
        case KeyboardAccess::State::asking:
            key = "delivery-status:asking";
            break;
        case KeyboardAccess::State::not_asked:
            break;
    }
    _set_status(*ax_row_, ax.ok, wayland_text(key), ax.reason);
    if (ax_row_->fix)
        ax_row_->fix->setEnabled(access->state != KeyboardAccess::State::allowed &&
                                 access->state != KeyboardAccess::State::asking);
}

void OnboardingWindow::_refresh_shortcut_row() {
    if (!shortcut_state_known_) return;
    const std::optional<DesktopShortcut> shortcut = platform().desktop_shortcut();
    const bool desktop_holds = shortcut && shortcut->state == DesktopShortcut::State::bound;
    if (manual_binding_) manual_binding_->setVisible(!desktop_holds);
    explanation_->setText(QString::fromStdString(explanation_text(desktop_holds)));
    automation_row_->subtitle->setText(QString::fromStdString(shortcut_row_text(desktop_holds)));
    if (shortcut) {
        switch (shortcut->state) {
            case DesktopShortcut::State::bound:
                _set_status(*automation_row_, true,
                            wayland_text("shortcut-status:desktop") +
                                (shortcut->trigger.empty() ? "" : " (" + shortcut->trigger + ")"),
                            "");
                return;
            case DesktopShortcut::State::starting:
                _set_status(*automation_row_, false, wayland_text("shortcut-status:asking"), "");
                return;
            case DesktopShortcut::State::failed:
                _set_status(*automation_row_, false, wayland_text("shortcut-status:none"),
                            shortcut->message);
                return;
        }
    }
    const std::optional<ToggleBinding> binding = platform().toggle_binding();
    if (!binding) return;
    const bool bound = binding->state == ToggleBinding::State::bound;
    _set_status(*automation_row_, bound,
                wayland_text(bound ? "shortcut-status:command" : "shortcut-status:none"),
                binding_message_.empty() ? binding->message : binding_message_);
    if (automation_row_->fix) automation_row_->fix->setEnabled(!bound);
}

void OnboardingWindow::_add_trigger_line(Row& row, bool with_instructions) {
    manual_binding_ = new QWidget;
    auto* manual = new QVBoxLayout(manual_binding_);
    manual->setContentsMargins(0, 0, 0, 0);
    manual->setSpacing(row.text->spacing());
    if (with_instructions) {
        // The status line shows the state; how to bind the key by hand comes below it.
        QLabel* how = make_label(trigger_->instructions, 11, false, true);
        how->setWordWrap(true);
        manual->addWidget(how);
    }
    // The exact text to put in the desktop's configuration, read-only but selectable, and a
    // button that puts it on the clipboard.
    auto* line_row = new QHBoxLayout;
    line_row->setSpacing(8);
    auto* line = new QLineEdit(QString::fromStdString(trigger_->line));
    line->setReadOnly(true);
    line->setAccessibleName("Command line");
    QFont mono("monospace");
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    line->setFont(mono);
    // Wide enough for the whole line where the row allows it; its start shows otherwise.
    line->setMinimumWidth(QFontMetrics(mono).horizontalAdvance(line->text()) + 12);
    line->setCursorPosition(0);
    auto* copy = new QPushButton("Copy");
    copy->setAutoDefault(false);
    copy->setAccessibleName("Copy command line");
    const std::string text = trigger_->line;
    QObject::connect(copy, &QPushButton::clicked, window_.get(),
                     [text] { _fire([text] { platform().set_clipboard_text(text); }); });
    line_row->addWidget(line, 1);
    line_row->addWidget(copy);
    manual->addLayout(line_row);
    row.text->addWidget(manual_binding_);
}

void OnboardingWindow::_set_status(Row& row, bool granted, const std::string& text,
                                   const std::string& reason) {
    row.status->setText(QString::fromStdString("Status: " + text));
    set_colour(row.status, granted ? GREEN : RED);
    row.reason->setText(QString::fromStdString(reason));
    row.reason->setVisible(!granted && !reason.empty());
}

void OnboardingWindow::refresh() {
    const int mic = platform().microphone_status();
    const bool mic_ok = mic == MIC_AUTHORIZED;
    _set_status(*mic_row_, mic_ok, mic_status_text(mic),
                mic_ok ? "" : platform().microphone_readiness().reason);
    const Readiness ax = platform().accessibility_readiness();
    if (trigger_) {
        // Pasting is not a hard requirement here: without it the text waits on the clipboard.
        _refresh_typing_row();
        _refresh_shortcut_row();
        finish_btn_->setEnabled(mic_ok);
    } else {
        _set_status(*ax_row_, ax.ok, ax.ok ? "Granted" : "Not granted", ax.reason);
        finish_btn_->setEnabled(mic_ok && ax.ok);
    }
    _fit();
}

void OnboardingWindow::_fit() {
    // Fixed width, no resizing; taller than WINDOW_H only when the reasons need the room.
    QLayout* layout = window_->layout();
    layout->activate();
    const int height = std::max(WINDOW_H, layout->totalHeightForWidth(WINDOW_W));
    window_->setFixedSize(WINDOW_W, height);
}

bool OnboardingWindow::finish_enabled() const {
    return finish_btn_->isEnabled();
}

void OnboardingWindow::show() {
    platform().set_regular_activation(true);
    // The window's top left corner sits as far from the screen's bottom left as a window of
    // this size at (200, 200) in bottom-up coordinates would.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window_->move(area.left() + 200,
                      std::max(area.top(), area.bottom() - 200 - window_->height()));
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void OnboardingWindow::_finish() {
    Config& config = get_config();
    config.set({"onboarded"}, true);
    config.save_now();  // on disk before the window closes
    window_->close();
    if (on_finish_) {
        try {
            on_finish_();
        } catch (...) {
            log_line("[onboarding] on_finish error: " + describe_current_exception());
        }
    }
}

void OnboardingWindow::_on_close() {
    try {
        platform().set_regular_activation(false);
    } catch (...) {
        log_line("[onboarding] close error: " + describe_current_exception());
    }
}

void OnboardingWindow::_open_settings(const std::string& pane) {
    if (!platform().open_settings_pane(pane))
        throw std::runtime_error("cannot open the settings for " + pane);
}

void OnboardingWindow::_fire(const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        log_line("[onboarding] action error: " + describe_current_exception());
    }
}

}  // namespace quillora
