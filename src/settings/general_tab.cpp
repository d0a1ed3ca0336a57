#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <algorithm>
#include <thread>

#include "integration/login_item.h"
#include "platform/platform.h"
#include "platform/platform_texts.h"
#include "settings/hotkey_capture.h"
#include "settings/model_selector.h"
#include "settings/style_previews.h"
#include "settings/tabs.h"
#include "settings/widget_kit.h"
#include "storage/config.h"
#include "util/log.h"

namespace quillora::settings {
namespace {

struct StyleChoice {
    const char* name;
    const char* title;
    const char* tagline;
};

// The styles offered, in column order.
constexpr StyleChoice _STYLE_CHOICES[] = {
    {"sand", "Sand Garden", "Calm sand dunes rise with your voice."},
    {"ember", "Ember", "A forge line glows as you speak."},
};

constexpr int COLUMN_W = TAB_INNER_W / 2;  // 314
constexpr int RESTORE_Y = 612;             // the status line's top (560) + 16 + 36
constexpr int DOCUMENT_H = RESTORE_Y + 22 + 16;

bool setting_on(Config& config, const char* key) {
    return json_truthy(config.get({"general", key}, true));
}

QCheckBox* make_switch(QWidget* parent, const QString& title, bool on, const QRect& frame) {
    auto* sw = new QCheckBox(title, parent);
    sw->setAccessibleName(title);
    sw->setChecked(on);
    sw->setGeometry(frame);
    return sw;
}

std::string current_style(Config& config) {
    Json style = config.get({"general", "waveform_style"}, "sand");
    if (!style.is_string() || style.get<std::string>().empty()) return "sand";
    return style.get<std::string>();
}

void place(QWidget* child, QWidget* parent, const QRect& frame) {
    child->setParent(parent);
    child->setGeometry(frame);
}

// The hotkey's two ways of working, beside its field: offered only where the platform sees the
// key being let go, since holding to talk needs the release.
QWidget* hotkey_mode_row(Config& config) {
    auto* row = new QWidget;
    row->setAccessibleName("Hotkey mode");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(_label(QString("Hotkey mode:")));
    const bool hold = config.get({"general", "hotkey_mode"}, "toggle") == "hold";
    struct Mode {
        const char* value;
        const char* title;
    };
    static constexpr Mode MODES[] = {{"toggle", "Press to start, press to stop"},
                                     {"hold", "Hold to talk"}};
    auto radios = std::make_shared<std::vector<std::pair<std::string, QRadioButton*>>>();
    for (const Mode& mode : MODES) {
        auto* radio = new QRadioButton(mode.title, row);
        radio->setAccessibleName(mode.title);
        radio->setChecked(hold == (std::string(mode.value) == "hold"));
        layout->addWidget(radio);
        radios->emplace_back(mode.value, radio);
        on_action(radio, [&config, radios, value = std::string(mode.value)](QAbstractButton*) {
            config.set({"general", "hotkey_mode"}, value);
            for (auto& [v, r] : *radios) set_checked(r, v == value);
        });
    }
    layout->addStretch(1);
    return row;
}

// Where the desktop, not the key monitor, owns the trigger: the hotkey row says so and offers to
// change it there (the desktop's dialog, or a capture whose chord the desktop binds afresh), or
// to add the key to the desktop's keyboard settings.
void add_desktop_trigger_row(Config& config, QWidget* doc, _HotkeyCaptureField* field,
                             QLabel* hint) {
    if (const std::optional<DesktopShortcut> shortcut = platform().desktop_shortcut()) {
        std::string note = "Your desktop owns this shortcut";
        if (shortcut->state == DesktopShortcut::State::bound && !shortcut->trigger.empty())
            note += ": " + shortcut->trigger;
        hint->setText(QString::fromStdString(note + "."));
        auto* change = new QPushButton("Change…", doc);
        change->setAccessibleName("Change the desktop shortcut");
        // Beside the sentence it belongs to: the hotkey mode's row takes the line above.
        hint->ensurePolished();
        const int after_text = hint->fontMetrics().horizontalAdvance(hint->text()) + 12;
        change->setGeometry(std::min(after_text, TAB_INNER_W - 100), 68, 100, 26);
        const bool configurable = shortcut->configurable;
        QObject::connect(change, &QPushButton::clicked, doc, [&config, field, configurable] {
            try {
                // Without a dialog of the desktop's, the next captured chord is bound afresh.
                if (configurable)
                    platform().change_desktop_shortcut(configured_hotkey(config));
                else
                    field->begin_capture();
            } catch (...) {
                log_line("[settings] change shortcut failed: " + describe_current_exception());
            }
        });
        return;
    }
    if (!platform().toggle_binding()) return;
    auto* add = new QPushButton("Add to desktop shortcuts", doc);
    add->setAccessibleName("Add to desktop shortcuts");
    add->setGeometry(140, 42, 180, 26);
    QObject::connect(add, &QPushButton::clicked, doc, [&config, hint] {
        try {
            const ToggleBinding result = platform().bind_toggle_command(configured_hotkey(config));
            hint->setText(QString::fromStdString(result.message));
        } catch (...) {
            log_line("[settings] add shortcut failed: " + describe_current_exception());
        }
    });
}

}  // namespace

QWidget* _general_tab(TabContext& ctx) {
    Config& config = ctx.config;
    auto* doc = new QWidget;  // laid out from the top
    doc->setFixedSize(TAB_INNER_W, DOCUMENT_H);

    place(_label(QString("Recording hotkey"), bold_style()), doc, {0, 16, TAB_INNER_W, 22});
    auto* field = new _HotkeyCaptureField(config);
    place(field, doc, {0, 42, 130, 26});
    if (platform().supports(Capability::key_releases))
        place(hotkey_mode_row(config), doc, {146, 42, TAB_INNER_W - 146, 26});
    QLabel* hint = _secondary_label("Click the field, then press the chord you want.");
    place(hint, doc, {0, 72, TAB_INNER_W, 18});
    add_desktop_trigger_row(config, doc, field, hint);

    QCheckBox* launch = make_switch(doc, "Launch at login", setting_on(config, "launch_at_login"),
                                    {0, 100, COLUMN_W, 22});
    on_action(launch, [&config](QAbstractButton* sender) {
        const bool wanted = sender->isChecked();
        config.set({"general", "launch_at_login"}, wanted);
        // May take seconds; nothing waits for it. A failure is logged by the login item and
        // leaves the switch and the setting as the user wanted: the next start tries again.
        std::thread([wanted] {
            try {
                login_item::set_enabled(wanted);
            } catch (...) {
                log_line("[login-item] change failed: " + describe_current_exception());
            }
        }).detach();
    });
    QCheckBox* animations =
        make_switch(doc, QString::fromStdString(platform_text("Show menu-bar state animations")),
                    setting_on(config, "show_state_animations"), {0, 126, TAB_INNER_W, 22});
    on_action(animations, [&config](QAbstractButton* sender) {
        config.set({"general", "show_state_animations"}, sender->isChecked());
    });
    // Off by default: while on, the microphone is open (and the desktop may say so) for a
    // minute after start-up and after each dictation.
    QCheckBox* ready =
        make_switch(doc, "Keep the microphone ready",
                    json_truthy(config.get({"general", "keep_microphone_ready"}, false)),
                    {COLUMN_W, 100, COLUMN_W, 22});
    ready->setToolTip(
        "Leaves the microphone open for a minute after start-up and after each "
        "dictation, so the first word is never cut off.");
    on_action(ready, [&config](QAbstractButton* sender) {
        config.set({"general", "keep_microphone_ready"}, sender->isChecked());
    });

    place(_label(QString("Recording overlay"), bold_style()), doc, {0, 160, TAB_INNER_W, 22});
    place(_secondary_label("The small animation that follows your cursor while recording."), doc,
          {0, 184, TAB_INNER_W, 16});

    // One column per style: radio button, tagline and live preview. A style name that is not
    // offered leaves every button off until the user picks one.
    auto radios = std::make_shared<std::vector<std::pair<std::string, QRadioButton*>>>();
    const std::string style = current_style(config);
    int column = 0;
    for (const StyleChoice& choice : _STYLE_CHOICES) {
        const int x = COLUMN_W * column++;
        auto* radio = new QRadioButton(choice.title, doc);
        radio->setAccessibleName(choice.title);
        QFont bold = radio->font();
        bold.setPixelSize(13);
        bold.setBold(true);
        radio->setFont(bold);
        radio->setChecked(style == choice.name);
        const QSize fit = radio->sizeHint();
        radio->setGeometry(x + (COLUMN_W - fit.width()) / 2, 208, fit.width(), fit.height());
        radios->emplace_back(choice.name, radio);

        QLabel* tagline = _secondary_label(choice.tagline);
        tagline->setAlignment(Qt::AlignHCenter);
        place(tagline, doc, {x, 232, COLUMN_W, 16});

        auto* preview = new _StylePreviewView(doc);
        preview->setGeometry(x + 107, 254, 100, 68);
        preview->setAccessibleName(QString(choice.title) + " preview");
        ctx.previews.register_view(choice.name, preview);

        on_action(radio, [&config, radios, name = std::string(choice.name)](QAbstractButton*) {
            config.set({"general", "waveform_style"}, name);
            for (auto& [n, r] : *radios) set_checked(r, n == name);
        });
    }

    ModelSelectorViews selector = _build_model_selector(ctx);
    place(selector.label, doc, {0, 338, TAB_INNER_W, 22});
    place(selector.block, doc, {0, 364, TAB_INNER_W, MODEL_SLIDER_H});
    place(selector.hint, doc, {0, 520, TAB_INNER_W, 36});
    place(selector.status, doc, {0, 560, TAB_INNER_W, 36});

    // Offered only where the platform can tell when the paste target has read the transcript.
    if (platform().supports(Capability::clipboard_restore)) {
        QCheckBox* restore =
            make_switch(doc, "Restore the clipboard after pasting",
                        json_truthy(config.get({"general", "restore_clipboard"}, false)),
                        {0, RESTORE_Y, TAB_INNER_W, 22});
        restore->setToolTip(
            "Puts back what the clipboard held before the dictation once the text has been "
            "pasted. Off: the dictated text stays on the clipboard.");
        on_action(restore, [&config](QAbstractButton* sender) {
            config.set({"general", "restore_clipboard"}, sender->isChecked());
        });
    }

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(doc);
    scroll->setAccessibleName("General");
    return make_tab_container(scroll);
}

}  // namespace quillora::settings
