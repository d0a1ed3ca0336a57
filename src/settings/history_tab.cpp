// The History tab: the two history switches, the recordings folder, Clear all, and the list of
// dictations, rebuilt after every change of the history from whichever thread made it. When
// crash recovery gave up on a recording, a button shows where its audio was kept.
#include <QCheckBox>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>
#include <functional>

#include "platform/platform.h"
#include "platform/platform_texts.h"
#include "settings/history_list.h"
#include "settings/tabs.h"
#include "settings/widget_kit.h"
#include "storage/config.h"
#include "storage/history.h"
#include "storage/paths.h"
#include "util/log.h"
#include "util/main_queue.h"

namespace quillora::settings {
namespace {

const std::string _HISTORY_INFO =
    "Why this tab exists\n"
    "Every dictation, and its audio when that is switched on, is kept so that you can copy it "
    "again, read it again, or recover text that did not land where you expected. A paste into "
    "the wrong window is never lost.\n\n"
    "Your privacy\n"
    "The history is stored only on this computer, in your data folder, and is never uploaded. "
    "Deleting a row or clearing all removes it permanently.\n\n"
    "You decide: unticking \"Store recording history\" turns history off completely; unticking "
    "only \"Also keep audio files\" keeps the text but drops the audio.";

QCheckBox* history_switch(Config& config, const char* key, const QString& title) {
    auto* sw = new QCheckBox(title);
    sw->setAccessibleName(title);
    sw->setChecked(json_truthy(config.get({"history", key}, true)));
    on_action(sw, [&config, key](QAbstractButton* sender) {
        config.set({"history", key}, sender->isChecked());
    });
    return sw;
}

void reveal_recordings_folder() {
    const std::filesystem::path folder = recordings_dir();
    // The folder appears with the first stored recording; make it so the button always shows
    // where recordings go.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!platform().reveal_in_file_manager(folder))
        log_line("[history] could not show the recordings folder " + folder.string());
}

// Recordings crash recovery could not transcribe, kept as WAV files.
bool has_failed_recordings() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(failed_recordings_dir(), ec))
        if (entry.path().extension() == ".wav") return true;
    return false;
}

void reveal_failed_recordings() {
    if (!platform().reveal_in_file_manager(failed_recordings_dir()))
        log_line("[history] could not show the folder " + failed_recordings_dir().string());
}

// Runs a callback each time the watched widget is shown (the tab chosen, the window opened):
// recovery moves recordings on its own thread, with no change of the history to tell us.
class OnShow : public QObject {
  public:
    OnShow(QWidget* watched, std::function<void()> callback)
        : QObject(watched), callback_(std::move(callback)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) run_action(callback_);
        return false;
    }

  private:
    std::function<void()> callback_;
};

// Asks before everything is deleted for good and runs on_clear when the user agrees. The box is
// opened without waiting for it (no nested event loop), so the button's press returns at once,
// which a screen reader's press action needs; the box deletes itself when it closes.
void confirm_clear(QWidget* parent, std::function<void()> on_clear) {
    auto* box = new QMessageBox(QMessageBox::Warning, "Clear all history?",
                                "This permanently deletes every transcription and its audio file.",
                                QMessageBox::NoButton, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAccessibleName("Clear all history?");
    box->setInformativeText("This cannot be undone.");
    QPushButton* clear = box->addButton("Clear all history", QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    clear->setAccessibleName("Clear all history");
    cancel->setAccessibleName("Cancel");
    box->setDefaultButton(cancel);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [clear, on_clear = std::move(on_clear)](QAbstractButton* answer) {
                         if (answer == clear) run_action(on_clear);
                     });
    box->open();
}

}  // namespace

QWidget* _history_tab(TabContext& ctx) {
    Config& config = ctx.config;
    HistoryStore& history = ctx.history;
    QWidget* dialog_parent = ctx.window;

    auto* list = new HistoryList(history);
    list->setFixedSize(TAB_INNER_W, LIST_H);

    QPushButton* reveal = _button("Reveal recordings folder", [] { reveal_recordings_folder(); });
    reveal->setToolTip(
        QString::fromStdString(platform_text("Shows the recordings folder in the Finder.")));
    QPushButton* clear = _button("Clear all history", [&history, list, dialog_parent] {
        confirm_clear(dialog_parent, [&history, guard = QPointer<HistoryList>(list)] {
            history.clear();
            if (guard) guard->refresh_rows();
        });
    });

    QPushButton* failed = _button("Show failed recordings", [] { reveal_failed_recordings(); });
    failed->setToolTip(
        "Recordings from an earlier session that could not be transcribed after "
        "several tries, kept as audio files.");
    auto update_failed = [guard = QPointer<QPushButton>(failed)] {
        if (guard) guard->setVisible(has_failed_recordings());
    };
    update_failed();

    QLabel* heading = _label(
        QString("Recent transcriptions — Copy a row, double-click to open the full editable text:"),
        LabelStyle{true, {}, 13, true});
    heading->setFixedWidth(TAB_INNER_W);

    auto* stack = new QWidget;
    stack->setAccessibleName("History");
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    for (QWidget* w :
         {_hstack({_secondary_label(QString::fromStdString(
                       platform_text("Stored only on this Mac — nothing is uploaded."))),
                   _info_button(QString::fromStdString(_HISTORY_INFO), 380)},
                  4),
          static_cast<QWidget*>(history_switch(config, "enabled", "Store recording history")),
          static_cast<QWidget*>(
              history_switch(config, "store_audio", "Also keep audio files (.wav)")),
          _hstack({reveal, clear, failed}, 10), static_cast<QWidget*>(heading),
          static_cast<QWidget*>(list)})
        layout->addWidget(w, 0, Qt::AlignLeft);
    layout->addStretch(1);

    list->refresh_rows();
    new OnShow(stack, update_failed);
    // Called on the thread that changed the history (a dictation's, recovery's or the main
    // thread): only posts the rebuild. Never removed: the window lives as long as the app.
    history.add_listener([guard = QPointer<HistoryList>(list), update_failed](HistoryStore&) {
        post_to_main([guard, update_failed] {
            if (guard) run_action([&] { guard->refresh_rows(); });
            update_failed();
        });
    });
    return make_tab_container(stack);
}

}  // namespace quillora::settings
