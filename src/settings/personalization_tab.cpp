// The Personalization tab: the four single-line fields and the context view, each saved on every
// edit (the store's debounce turns typing into one write), Copy for the labelled block, and the
// block recognised when pasted into any of the five inputs.
//
// The context view's placeholder is the toolkit's own: it is drawn over an empty view and is
// never part of the text, so it can be neither saved nor copied.
//
// A pasted block is applied later on the main queue, never inside the control's own change
// notification: changing an input while it reports its own edit corrupts the edit.
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

#include "platform/platform.h"
#include "platform/platform_texts.h"
#include "settings/personalization_block.h"
#include "settings/tabs.h"
#include "settings/widget_kit.h"
#include "storage/config.h"
#include "util/main_queue.h"

namespace quillora::settings {
namespace {

struct FieldSpec {
    const char* key;
    const char* title;
};

// The single-line fields, in screen order; each title is also its placeholder.
constexpr FieldSpec SINGLE_LINE_FIELDS[] = {
    {"first_name", "First name"},
    {"last_name", "Last name"},
    {"languages", "Languages you commonly speak"},
    {"occupation", "Occupation"},
};
constexpr const char* CONTEXT_TITLE =
    "Particular names, objects, software, etc. that you use and describe in context";

constexpr const char* _CONTEXT_PLACEHOLDER =
    "Paste phrases full of names the recogniser might misspell, for example:\n"
    "  • I cut the trailer in DaVinci Resolve and graded it in Fusion.\n"
    "  • My car is a Škoda Octavia Combi with the TSI engine.\n"
    "  • We write Rust and TypeScript, build with Bazel and deploy through Argo CD.\n"
    "  • Siobhan Ní Bhriain leads my team at Fjordlight Analytics in Trondheim.";

constexpr const char* _PERSONALIZATION_INFO =
    "Why this tab exists\n"
    "Whisper spells unusual names, brands and jargon far better when it knows them in advance. "
    "These fields give it a personal vocabulary hint with every recording. Nothing here is ever "
    "added to a transcript as text.\n\n"
    "Your privacy\n"
    "Everything you type here is saved in a local settings file, used only on this computer and "
    "never uploaded. As there is no server to synchronise with, you move these fields with Copy: "
    "e-mail the labelled text to yourself and paste it into any field on the other computer to "
    "fill the fields in. Pasting only some of the labelled lines updates only those fields.";

// The tab's state, on the main thread; owned by the tab's content widget.
class PersonalizationTab : public QObject {
  public:
    explicit PersonalizationTab(Config& config) : config_(config) {}

    QWidget* build();

  private:
    std::string saved(const std::string& key) const {
        Json value = config_.get({"personalization", key}, "");
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    void _field_changed(const std::string& key, const QString& text);
    void _context_changed(const QString& text);
    void _apply_block(const PersonalizationFields& block);
    void _ctx_set(const std::string& value);
    void _copy_all();
    // Runs task on the main queue after the current notification, unless the tab is gone.
    void post(std::function<void()> task);

    Config& config_;
    std::map<std::string, QLineEdit*> fields_;
    QPlainTextEdit* context_ = nullptr;
    bool setting_context_ = false;  // a text set from code is not the user's edit
};

void PersonalizationTab::post(std::function<void()> task) {
    post_to_main([self = QPointer<PersonalizationTab>(this), task = std::move(task)] {
        if (self) run_text_change(task);
    });
}

void PersonalizationTab::_field_changed(const std::string& key, const QString& text) {
    const PersonalizationFields block = _parse_personalization_block(text.toStdString());
    if (block.empty()) {
        config_.set({"personalization", key}, text.toStdString());
        return;
    }
    post([this, key, block] {
        _apply_block(block);
        // The pasted block text leaves a field the block does not name.
        if (!block.count(key)) fields_.at(key)->setText(QString::fromStdString(saved(key)));
    });
}

void PersonalizationTab::_context_changed(const QString& text) {
    if (setting_context_) return;
    const PersonalizationFields block = _parse_personalization_block(text.toStdString());
    if (block.empty()) {
        config_.set({"personalization", "context"}, text.toStdString());
        return;
    }
    post([this, block] {
        _apply_block(block);
        if (!block.count("context")) _ctx_set(saved("context"));
    });
}

void PersonalizationTab::_apply_block(const PersonalizationFields& block) {
    for (const auto& [key, value] : block) {
        config_.set({"personalization", key}, value);
        if (key == "context")
            _ctx_set(value);
        else
            fields_.at(key)->setText(QString::fromStdString(value));
    }
}

void PersonalizationTab::_ctx_set(const std::string& value) {
    setting_context_ = true;
    context_->setPlainText(QString::fromStdString(value));
    setting_context_ = false;
    context_->verticalScrollBar()->setValue(0);
}

void PersonalizationTab::_copy_all() {
    PersonalizationFields fields;
    for (const auto& [key, field] : fields_) fields[key] = field->text().toStdString();
    fields["context"] = context_->toPlainText().toStdString();
    platform().set_clipboard_text(_format_personalization_block(fields));
}

QWidget* PersonalizationTab::build() {
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto add = [layout](QWidget* w) { layout->addWidget(w, 0, Qt::AlignLeft); };

    add(_hstack({_secondary_label(QString::fromStdString(
                     platform_text("Everything here stays on this Mac — nothing is uploaded."))),
                 _info_button(_PERSONALIZATION_INFO, 380)},
                4));

    for (const FieldSpec& spec : SINGLE_LINE_FIELDS) {
        add(_label(QString(spec.title), bold_style()));
        QLineEdit* field = _text_field(QString::fromStdString(saved(spec.key)), spec.title);
        field->setAccessibleName(spec.title);
        field->setFixedWidth(TAB_INNER_W);
        fields_[spec.key] = field;
        on_text_change(field, [this, key = std::string(spec.key)](const QString& text) {
            _field_changed(key, text);
        });
        add(field);
    }

    QLabel* context_title = _label(QString(CONTEXT_TITLE), LabelStyle{true, {}, 13, true});
    context_title->setFixedWidth(TAB_INNER_W);
    add(context_title);
    QLabel* help = _secondary_label(
        "Write in natural language. Whisper uses this as a vocabulary hint, not as a prefix to "
        "your transcripts.",
        13, true);
    help->setFixedWidth(TAB_INNER_W);
    add(help);

    context_ = new QPlainTextEdit;
    context_->setAccessibleName(CONTEXT_TITLE);
    context_->setFixedSize(TAB_INNER_W, 110);
    context_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    context_->setPlaceholderText(_CONTEXT_PLACEHOLDER);
    QFont font = context_->font();
    font.setPixelSize(12);
    context_->setFont(font);
    _ctx_set(saved("context"));
    on_text_change(context_, [this](const QString& text) { _context_changed(text); });
    add(context_);

    QPushButton* copy = _button("Copy", [this] { _copy_all(); });
    copy->setToolTip(
        "Copies every field as labeled text — paste it into any personalization field on another "
        "machine to fill everything in.");
    copy->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QLabel* hint = _secondary_label(
        "Copies all fields as labeled text — paste it on another machine as a full block to fill "
        "everything in one go.",
        11, true);
    hint->setFixedWidth(518);  // wraps at 518 beside the button
    add(_hstack({copy, hint}, 8));
    layout->addStretch(1);
    return stack;
}

}  // namespace

QWidget* _personalization_tab(TabContext& ctx) {
    auto* tab = new PersonalizationTab(ctx.config);
    QWidget* content = tab->build();
    tab->setParent(content);
    content->setAccessibleName("Personalization");
    return make_tab_container(content);
}

}  // namespace quillora::settings
