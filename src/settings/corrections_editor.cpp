/*
 * Edits the word corrections and the spoken-layout-words switch, both stored under
 * "personalization" in Config. add and remove_selected change list_ in memory, then save writes
 * the whole list back and show_list rebuilds the view from it. Because of this, the view's rows
 * stay in list_'s order, which lets remove_selected use the selected row as an index into list_.
 * The checkbox is written to Config on each click, apart from save.
 */
#include "settings/corrections_editor.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "settings/widget_kit.h"
#include "storage/config.h"
#include "util/text.h"

namespace quillora::settings {
namespace {

constexpr const char* TITLE = "Corrections";
constexpr const char* LAYOUT_WORDS_TITLE = "Spoken layout words";

// An empty replacement reads "(nothing)", so a row looks like "quill ora  →  Quillora" or "um  →
// (nothing)".
QString row_text(const Replacement& r) {
    return QString::fromStdString(r.heard + "  \u2192  " +
                                  (r.written.empty() ? std::string("(nothing)") : r.written));
}

}  // namespace

CorrectionsEditor::CorrectionsEditor(Config& config, int width, QWidget* parent)
    : QWidget(parent), config_(config) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    setFixedWidth(width);

    layout->addWidget(_label(QString(TITLE), bold_style()));
    QLabel* help = _secondary_label(
        "Words the recogniser keeps writing wrong, and what to write instead. They are matched as "
        "whole words in any letter case, in every dictation before it is pasted; History keeps "
        "what was heard too.",
        13, true);
    help->setFixedWidth(width);
    layout->addWidget(help);

    heard_ = _text_field({}, "Heard, e.g. quill ora");
    heard_->setAccessibleName("Heard");
    written_ = _text_field({}, "Write instead, e.g. Quillora");
    written_->setAccessibleName("Write instead");
    // Both texts are trimmed first, so a heard field of only spaces counts as empty in add.
    QPushButton* add_button = _button("Add", [this] {
        add({trim(heard_->text().toStdString()), trim(written_->text().toStdString())});
    });
    add_button->setAccessibleName("Add correction");
    add_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    for (QLineEdit* field : {heard_, written_}) {
        // Each field gets half the width left after the Add button and the two 8-pixel gaps of the
        // row: with width 400 and a button 80 wide, (400 − 16 − 80) / 2 = 152.
        field->setFixedWidth((width - 8 * 2 - add_button->sizeHint().width()) / 2);
        // Enter in either field acts like a click on Add.
        connect(field, &QLineEdit::returnPressed, add_button, &QPushButton::click);
    }
    layout->addWidget(_hstack({heard_, written_, add_button}, 8));

    view_ = new QListWidget;
    view_->setAccessibleName(TITLE);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setFixedSize(width, 90);
    layout->addWidget(view_);

    remove_ = _button("Remove", [this] { remove_selected(); });
    remove_->setAccessibleName("Remove correction");
    remove_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Remove can be used only while a row is selected.
    connect(view_, &QListWidget::currentRowChanged, remove_,
            [this](int row) { remove_->setEnabled(row >= 0); });

    layout_words_ = new QCheckBox(QString(LAYOUT_WORDS_TITLE));
    layout_words_->setAccessibleName(LAYOUT_WORDS_TITLE);
    layout_words_->setToolTip(
        "In dictations, saying \u201cnew line\u201d or \u201cnew paragraph\u201d (also in "
        "German, French, Spanish, Italian and Portuguese) starts a new line or paragraph.");
    on_action(layout_words_, [this](QAbstractButton* sender) {
        // Written at once on each click; save writes only the corrections list.
        config_.set({"personalization", "spoken_layout_words"}, sender->isChecked());
    });
    layout->addWidget(_hstack({remove_, layout_words_}, 16));
    QLabel* layout_help = _secondary_label(
        "With Spoken layout words on, saying \u201cnew line\u201d or \u201cnew paragraph\u201d in "
        "a dictation starts a new line or paragraph.",
        11, true);
    layout_help->setFixedWidth(width);
    layout->addWidget(layout_help);
    reload();
}

void CorrectionsEditor::reload() {
    // Replaces list_ with what Config holds. Nothing is lost, because add and remove_selected save
    // each change as they make it.
    list_ = replacements_from_json(config_.get({"personalization", "corrections"}));
    set_checked(layout_words_,
                json_truthy(config_.get({"personalization", "spoken_layout_words"}, false)));
    show_list();
}

void CorrectionsEditor::add(const Replacement& replacement) {
    if (replacement.heard.empty()) {
        heard_->setFocus();
        return;
    }
    const QString heard = QString::fromStdString(replacement.heard);
    // heard is matched in any letter case. Adding "Quill Ora" when "quill ora" is already listed
    // replaces that entry, heard text included, instead of adding a second one.
    auto same = std::find_if(list_.begin(), list_.end(), [&](const Replacement& r) {
        return QString::fromStdString(r.heard).compare(heard, Qt::CaseInsensitive) == 0;
    });
    if (same != list_.end())
        *same = replacement;
    else
        list_.push_back(replacement);
    save();
    show_list();
    heard_->clear();
    written_->clear();
    heard_->setFocus();
}

void CorrectionsEditor::remove_selected() {
    const int row = view_->currentRow();
    // Guards against no selection (-1) and against a row that list_ does not hold.
    if (row < 0 || row >= int(list_.size())) return;
    list_.erase(list_.begin() + row);
    save();
    show_list();
}

void CorrectionsEditor::save() {
    config_.set({"personalization", "corrections"}, replacements_to_json(list_));
}

void CorrectionsEditor::show_list() {
    view_->clear();
    for (const Replacement& r : list_) view_->addItem(row_text(r));
    // After a rebuild no row is selected, so Remove stays off until currentRowChanged reports a
    // row.
    remove_->setEnabled(false);
}

}  // namespace quillora::settings
