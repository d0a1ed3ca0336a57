// The History tab: rows newest first at the specified pitch, the list following the history from
// any thread, Copy and Delete, the transcript window, the switches and the recordings folder, and
// a long history that only makes the rows in view.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <thread>

#include "settings/history_list.h"
#include "storage/paths.h"
#include "tab_fixture.h"

using namespace quillora;
using namespace quillora::settings;
namespace fs = std::filesystem;

namespace {

// n entries, newest first: "entry 0" is the newest.
std::string history_json(int n, double duration = 1.0) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
        list.push_back({{"id", "id" + std::to_string(i)},
                        {"timestamp", "2025-01-31T14:05:" + std::to_string(10 + i % 50)},
                        {"duration_sec", duration},
                        {"text", "entry " + std::to_string(i)},
                        {"audio_path", nullptr},
                        {"metadata", Json::object()}});
    return list.dump();
}

struct HistoryTabTest : ::testing::Test {
    std::unique_ptr<test::TabFixture> f;
    HistoryList* list = nullptr;

    void build(const std::string& json) {
        f = std::make_unique<test::TabFixture>(json);
        f->build(_history_tab);
        list = f->tab->findChild<HistoryList*>();
        ASSERT_TRUE(list);
    }
    QLabel* label_with(const QString& text) const {
        for (QLabel* l : f->tab->findChildren<QLabel*>())
            if (l->text() == text && l->isVisible()) return l;
        return nullptr;
    }
};

TEST_F(HistoryTabTest, RowsAreNewestFirstAtTheirPitchAndALongListScrollsFromTheTop) {
    build("[]");
    EXPECT_TRUE(label_with("No history yet. Record something with the hotkey."));
    EXPECT_EQ(list->document_height(), 40);

    build(history_json(3));
    EXPECT_EQ(list->document_height(), 240);
    // Bottom edges 184, 128 and 72 from the bottom of 240: tops 4, 60 and 116.
    EXPECT_EQ(list->row_tops(), (std::map<size_t, int>{{0, 4}, {1, 60}, {2, 116}}));
    EXPECT_TRUE(label_with("entry 0"));

    build(history_json(10));
    EXPECT_EQ(list->document_height(), 568);
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
}

TEST_F(HistoryTabTest, MetaLinePreviewAndCopyOfAnEmptyEntry) {
    Json entries = Json::parse(history_json(2, 3.24));
    entries[1]["text"] = "";
    build(entries.dump());
    EXPECT_TRUE(label_with(QString::fromUtf8("2025-01-31T14:05:10  \u00b7  3.2s")));
    EXPECT_TRUE(label_with("(empty)"));
    f->fake->set_clipboard_text("something");
    f->named<QPushButton>("Copy", 1)->click();
    EXPECT_EQ(f->fake->clipboard(), "");
    f->named<QPushButton>("Copy", 0)->click();
    EXPECT_EQ(f->fake->clipboard(), "entry 0");
    QPushButton* remove = f->named<QPushButton>("Delete");
    EXPECT_EQ(remove->toolTip(), "Delete this transcription");
    EXPECT_TRUE(!remove->icon().isNull() || remove->text() == QString::fromUtf8("\U0001F5D1"));
}

// A German desktop makes printf-style numbers "3,2"; the texts keep their point.
TEST_F(HistoryTabTest, DurationsKeepTheirDecimalPointUnderAGermanLocale) {
    test::GermanLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    build(history_json(1, 3.24));
    EXPECT_TRUE(label_with(QString::fromUtf8("2025-01-31T14:05:10  \u00b7  3.2s")));
    QWidget* window = _open_transcript_window(f->history->all()[0]);
    EXPECT_EQ(window->windowTitle(),
              QString::fromUtf8("Transcript \u2014 2025-01-31T14:05:10 (3.2s)"));
    window->close();
}

TEST_F(HistoryTabTest, ADictationFromAnotherThreadIsPostedAndShowsAtTheTop) {
    build(history_json(1));
    std::thread([&] {
        f->history->add(std::vector<float>(16000, 0.1f), 16000, "fresh words");
    }).join();
    // The listener only posted the rebuild.
    EXPECT_FALSE(label_with("fresh words"));
    drain_main_queue();
    EXPECT_TRUE(label_with("fresh words"));
    EXPECT_EQ(list->row(0)->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly)->text(),
              list->row(0)->accessibleName());
    EXPECT_EQ(list->row_tops().size(), 2u);
}

TEST_F(HistoryTabTest, DeleteRemovesTheRowItsEntryAndItsWav) {
    build("[]");
    auto added = f->history->add(std::vector<float>(16000, 0.1f), 16000, "to delete");
    f->history->add(std::vector<float>(16000, 0.1f), 16000, "to keep");
    drain_main_queue();
    ASSERT_TRUE(added && added->audio_path);
    ASSERT_TRUE(fs::exists(*added->audio_path));
    // The older entry is the second row.
    f->named<QPushButton>("Delete", 1)->click();
    EXPECT_TRUE(label_with("to delete"));  // not torn down inside its own button's action
    drain_main_queue();                    // the delete, then the rebuild it posts
    drain_main_queue();
    EXPECT_FALSE(label_with("to delete"));
    EXPECT_TRUE(label_with("to keep"));
    EXPECT_FALSE(fs::exists(*added->audio_path));
    ASSERT_EQ(f->history->all().size(), 1u);
    EXPECT_EQ(f->history->all()[0].text, "to keep");
}

TEST_F(HistoryTabTest, TheTranscriptWindowIsEditableAndNeverWritesBack) {
    build(history_json(1, 3.24));
    HistoryEntry entry = f->history->all()[0];
    QWidget* a = _open_transcript_window(entry);
    QWidget* b = _open_transcript_window(entry);
    EXPECT_NE(a, b);  // every double-click opens a new window
    EXPECT_EQ(a->windowTitle(), QString::fromUtf8("Transcript \u2014 2025-01-31T14:05:10 (3.2s)"));
    auto* text = a->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->isReadOnly());
    text->moveCursor(QTextCursor::End);
    text->insertPlainText(", edited");
    for (QPushButton* button : a->findChildren<QPushButton*>())
        if (button->text() == "Copy all") button->click();
    EXPECT_EQ(f->fake->clipboard(), "entry 0, edited");
    EXPECT_EQ(f->history->all()[0].text, "entry 0");
    for (QPushButton* button : a->findChildren<QPushButton*>())
        if (button->text() == "Close") button->click();
    EXPECT_FALSE(a->isVisible());
    b->close();
}

TEST_F(HistoryTabTest, SwitchesWriteTheirKeysAndTheFolderIsShownInTheFileManager) {
    build("[]");
    QCheckBox* enabled = f->named<QCheckBox>("Store recording history");
    QCheckBox* audio = f->named<QCheckBox>("Also keep audio files (.wav)");
    ASSERT_TRUE(enabled && audio);
    EXPECT_TRUE(enabled->isChecked());
    audio->click();
    EXPECT_EQ(f->config->get({"history", "store_audio"}), false);
    enabled->click();
    EXPECT_EQ(f->config->get({"history", "enabled"}), false);
    f->named<QPushButton>("Reveal recordings folder")->click();
    EXPECT_TRUE(f->fake->called("reveal_in_file_manager " + recordings_dir().string()))
        << testing::PrintToString(f->fake->calls());
    EXPECT_TRUE(fs::is_directory(recordings_dir()));
}

TEST_F(HistoryTabTest, RecordingsRecoveryGaveUpOnAreOfferedOnlyWhenThereAreSome) {
    build("[]");
    QPushButton* failed = f->named<QPushButton>("Show failed recordings");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->isVisible());
    // Recovery moves one there while the window is closed; opening it shows the button.
    fs::create_directories(failed_recordings_dir());
    test::write_file(failed_recordings_dir() / "bad000000001.wav", "RIFF");
    f->tab->hide();
    f->tab->show();
    QApplication::processEvents();
    ASSERT_TRUE(failed->isVisible());
    failed->click();
    EXPECT_TRUE(f->fake->called("reveal_in_file_manager " + failed_recordings_dir().string()))
        << testing::PrintToString(f->fake->calls());
}

// Presses "Clear all history" and gives back the confirmation it opened. The press must return
// with the box still open: a box that waited for its answer inside the press (a nested event
// loop) is answered with Cancel by the watchdog timer and reported.
QMessageBox* press_clear_all(test::TabFixture& f) {
    bool answered_inside_press = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        answered_inside_press = true;
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->reject();
    });
    watchdog.start(0);
    f.named<QPushButton>("Clear all history")->click();
    watchdog.stop();
    EXPECT_FALSE(answered_inside_press) << "the press waited for the confirmation's answer";
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

void answer(QMessageBox* box, const QString& name) {
    for (QAbstractButton* button : box->buttons())
        if (button->accessibleName() == name) button->click();
    QApplication::processEvents();  // the box deletes itself once closed
}

TEST_F(HistoryTabTest, ClearAllAsksWithoutWaitingAndThenRemovesEverything) {
    build("[]");
    auto added = f->history->add(std::vector<float>(16000, 0.1f), 16000, "keep me");
    drain_main_queue();
    ASSERT_TRUE(added && added->audio_path);

    QMessageBox* box = press_clear_all(*f);
    ASSERT_TRUE(box);
    EXPECT_EQ(f->history->all().size(), 1u);  // nothing happens before the answer
    answer(box, "Cancel");
    EXPECT_EQ(f->history->all().size(), 1u);
    EXPECT_TRUE(label_with("keep me"));

    box = press_clear_all(*f);
    ASSERT_TRUE(box);
    answer(box, "Clear all history");
    EXPECT_TRUE(f->history->all().empty());
    EXPECT_FALSE(fs::exists(*added->audio_path));
    // Rebuilt at once, before the listener's posted rebuild.
    EXPECT_TRUE(label_with("No history yet. Record something with the hotkey."));
}

TEST_F(HistoryTabTest, ALongHistoryMakesOnlyTheRowsInViewAndTheRestOnScroll) {
    build(history_json(1000));
    EXPECT_EQ(list->document_height(), 1000 * ROW_H + 8);
    EXPECT_LT(list->row_tops().size(), 20u);
    EXPECT_TRUE(list->row(0));
    EXPECT_FALSE(list->row(999));
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    ASSERT_TRUE(list->row(999));
    EXPECT_EQ(list->row(999)->y(), 999 * ROW_H + 4);
    EXPECT_FALSE(list->row(0));
    EXPECT_LT(list->row_tops().size(), 20u);
}

}  // namespace
