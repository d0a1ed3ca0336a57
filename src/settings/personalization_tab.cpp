// The Personalization tab: the four single-line fields and the context view, each saved on every
// edit (the store's debounce turns typing into one write), Copy for the labelled block, and the
// block recognised when pasted into any of the five inputs.
//
// The context view's placeholder is the toolkit's own: it is drawn over an empty view and is
// never part of the text, so it can be neither saved nor copied.
//
// A pasted block is applied later on the main queue, never inside the control's own change
// notification: changing an input while it reports its own edit corrupts the edit.
//
// The corrections (what is heard -> what to write) and the spoken layout words switch travel in
// the block too; their editor is a unit of its own.
//
// "Languages I dictate in" is a list of the dictation model's languages to tick: the ones the
// engine's language detection may pick from (whisper.languages). It is not part of the block.
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <memory>

#include "engine/languages.h"
#include "platform/platform.h"
#include "platform/platform_texts.h"
#include "settings/corrections_editor.h"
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
constexpr const char* LANGUAGES_TITLE = "Languages I dictate in";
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
    void _fill_languages();
    void _follow_model();
    void _languages_changed();
    std::vector<std::string> _ticked_languages() const;
    // Runs task on the main queue after the current notification, unless the tab is gone.
    void post(std::function<void()> task);

    Config& config_;
    std::map<std::string, QLineEdit*> fields_;
    QPlainTextEdit* context_ = nullptr;
    bool setting_context_ = false;                  // a text set from code is not the user's edit
    std::vector<WhisperLanguage> model_languages_;  // the dictation model's
    std::shared_ptr<std::atomic<size_t>> listed_count_ = std::make_shared<std::atomic<size_t>>(0);
    QListWidget* languages_ = nullptr;
    QLabel* languages_summary_ = nullptr;
    CorrectionsEditor* corrections_ = nullptr;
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
        if (key == "corrections" || key == "spoken_layout_words") {
            if (key == "corrections")
                config_.set({"personalization", key},
                            replacements_to_json(_corrections_from_value(value)));
            else
                config_.set({"personalization", key}, value == "on");
            corrections_->reload();
            continue;
        }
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
    fields["corrections"] =
        _corrections_value(replacements_from_json(config_.get({"personalization", "corrections"})));
    fields["spoken_layout_words"] =
        json_truthy(config_.get({"personalization", "spoken_layout_words"}, false)) ? "on" : "off";
    platform().set_clipboard_text(_format_personalization_block(fields));
}

std::vector<WhisperLanguage> _configured_model_languages(const Config& config) {
    const Json model = config.get({"whisper", "model"}, "base");
    return model_languages(model.is_string() ? model.get<std::string>() : "base");
}

// The dictation model's languages by name, the saved ones ticked; filling it is not an edit.
void PersonalizationTab::_fill_languages() {
    const QSignalBlocker quiet(languages_);
    languages_->clear();
    model_languages_ = _configured_model_languages(config_);
    listed_count_->store(model_languages_.size());
    std::vector<WhisperLanguage> languages = model_languages_;
    std::sort(languages.begin(), languages.end(),
              [](const WhisperLanguage& a, const WhisperLanguage& b) { return a.name < b.name; });
    const std::vector<std::string> chosen = configured_languages(config_);
    for (const WhisperLanguage& language : languages) {
        auto* item = new QListWidgetItem(
            QString::fromUtf8(language.name.data(), int(language.name.size())), languages_);
        item->setData(Qt::UserRole,
                      QString::fromUtf8(language.code.data(), int(language.code.size())));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        const bool on = std::find(chosen.begin(), chosen.end(), language.code) != chosen.end();
        item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
}

// A change of dictation model (General tab) may bring languages or take them away.
void PersonalizationTab::_follow_model() {
    if (_configured_model_languages(config_).size() == model_languages_.size()) return;
    _fill_languages();
    set_label_text(languages_summary_, _languages_summary(_ticked_languages()));
}

std::vector<std::string> PersonalizationTab::_ticked_languages() const {
    std::vector<std::string> codes;
    for (int i = 0; i < languages_->count(); ++i)
        if (languages_->item(i)->checkState() == Qt::Checked)
            codes.push_back(languages_->item(i)->data(Qt::UserRole).toString().toStdString());
    return codes;
}

void PersonalizationTab::_languages_changed() {
    // Saved in the list's order. Codes this model does not list (kept from a model with more
    // languages) stay, as the user never unticked them; the engine passes over them.
    const std::vector<std::string> ticked = _ticked_languages();
    std::vector<std::string> codes = ticked;
    for (const std::string& code : configured_languages(config_)) {
        const bool listed = std::any_of(model_languages_.begin(), model_languages_.end(),
                                        [&](const WhisperLanguage& l) { return l.code == code; });
        if (!listed) codes.push_back(code);
    }
    config_.set({"whisper", "languages"}, codes);
    set_label_text(languages_summary_, QString::fromStdString(_languages_summary(ticked)));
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
        if (std::string(spec.key) == "languages") {
            add(_label(QString(LANGUAGES_TITLE), bold_style()));
            languages_ = new QListWidget;
            languages_->setAccessibleName(LANGUAGES_TITLE);
            languages_->setSelectionMode(QAbstractItemView::SingleSelection);
            _fill_languages();
            // Listeners run on the changing thread and stay for the process's life: the count
            // listed is shared with them, and a tab that is gone is passed over.
            config_.add_listener([self = QPointer<PersonalizationTab>(this),
                                  listed = listed_count_](Config& config) {
                if (_configured_model_languages(config).size() == listed->load()) return;
                post_to_main([self] {
                    if (self) self->_follow_model();
                });
            });
            languages_summary_ = _secondary_label(
                QString::fromStdString(_languages_summary(_ticked_languages())), 11, true);
            languages_summary_->setFixedWidth(TAB_INNER_W);
            add(languages_summary_);
            languages_->setFixedSize(TAB_INNER_W, 110);
            connect(languages_, &QListWidget::itemChanged, this,
                    [this](QListWidgetItem*) { _languages_changed(); });
            add(languages_);
        }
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

    corrections_ = new CorrectionsEditor(config_, TAB_INNER_W);
    add(corrections_);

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

std::string _languages_summary(const std::vector<std::string>& codes) {
    if (codes.empty()) return "None ticked: the language is detected among all of them.";
    if (codes.size() == 1)
        return "Always " + language_name(codes[0]) + ": the language is not detected.";
    std::string names;
    for (size_t i = 0; i < codes.size(); ++i)
        names += (i == 0 ? "" : i + 1 == codes.size() ? " and " : ", ") + language_name(codes[i]);
    return "The language is detected among " + names + " only.";
}

QWidget* _personalization_tab(TabContext& ctx) {
    auto* tab = new PersonalizationTab(ctx.config);
    QWidget* content = tab->build();
    tab->setParent(content);
    // The language list makes the tab taller than the window: it scrolls.
    content->setFixedWidth(TAB_INNER_W);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(content);
    scroll->setAccessibleName("Personalization");
    return make_tab_container(scroll);
}

}  // namespace quillora::settings
