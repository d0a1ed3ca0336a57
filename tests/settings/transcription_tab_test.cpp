// The Transcription tab: several folders chosen at once in the folder chooser, the Save as
// switches, and a file's result block.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "engine/file_transcribe.h"
#include "tab_fixture.h"

using namespace quillora;
using namespace quillora::settings;

namespace {

QFileDialog* open_file_dialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// A click on index as the user makes it, with modifiers held.
void click(QAbstractItemView* view, const QModelIndex& index, Qt::KeyboardModifiers modifiers) {
    const QPoint at = view->visualRect(index).center();
    const QPoint global = view->viewport()->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                      modifiers);
    QApplication::sendEvent(view->viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                        modifiers);
    QApplication::sendEvent(view->viewport(), &release);
}

TEST(TranscriptionTab, SeveralFoldersAreChosenAtOnceAndTheirMediaAdded) {
    test::TabFixture f;
    f.build(_transcription_tab);
    const std::filesystem::path root = f.dir / "media";
    for (const char* file : {"one/a.wav", "two/b.mp3", "two/deeper/c.m4a", "three/d.ogg"}) {
        std::filesystem::create_directories((root / file).parent_path());
        test::write_file(root / file, "sound");
    }

    f.named<QPushButton>("Choose folder…")->click();  // returns at once: the dialog is open
    QFileDialog* dialog = open_file_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Choose folder(s) — audio inside is found recursively");
    dialog->setDirectory(QString::fromStdString(root.string()));
    auto* view = dialog->findChild<QAbstractItemView*>("listView");
    ASSERT_TRUE(view);
    auto* model = qobject_cast<QFileSystemModel*>(view->model());
    ASSERT_TRUE(model);
    const QModelIndex folder = model->index(QString::fromStdString(root.string()));
    ASSERT_TRUE(test::wait_until([&] {
        QApplication::processEvents();
        return model->rowCount(folder) == 3;
    }));
    auto row = [&](const char* name) {
        return model->index(QString::fromStdString((root / name).string()));
    };
    click(view, row("one"), Qt::NoModifier);
    click(view, row("two"), Qt::ControlModifier);
    QMetaObject::invokeMethod(dialog, "accept");  // its Choose button
    QApplication::processEvents();

    // a.wav from one, b.mp3 and c.m4a from two; nothing from three, which was not chosen.
    EXPECT_TRUE(f.named<QLabel>("3 files selected (e.g. a.wav)"));
}

TEST(TranscriptionTab, SaveAsSwitchesShowAndStoreTheChosenFormats) {
    test::TabFixture f;
    // A name this version does not know is passed over.
    f.config->set({"whisper", "file_formats"}, Json::array({"json", "docx", "srt"}));
    f.build(_transcription_tab);
    auto box = [&](const char* name) {
        auto* b = f.named<QCheckBox>(name);
        EXPECT_TRUE(b) << name;
        return b;
    };
    for (const char* name : {".txt", ".srt", ".vtt", ".json"}) ASSERT_TRUE(box(name));
    EXPECT_FALSE(box(".txt")->isChecked());
    EXPECT_TRUE(box(".srt")->isChecked());
    EXPECT_FALSE(box(".vtt")->isChecked());
    EXPECT_TRUE(box(".json")->isChecked());

    box(".vtt")->click();
    box(".json")->click();
    EXPECT_EQ(f.setting("whisper", "file_formats"), R"(["srt","vtt"])");
    box(".srt")->click();
    box(".vtt")->click();  // the last one on stays on
    EXPECT_TRUE(box(".vtt")->isChecked());
    EXPECT_EQ(f.setting("whisper", "file_formats"), R"(["vtt"])");
    EXPECT_TRUE(std::filesystem::exists(f.dir / "config.json")) << "saved at once";
}

TEST(TranscriptionTab, TheCorrectionsSwitchShowsAndSavesItsSetting) {
    test::TabFixture f;
    f.config->set({"whisper", "correct_files"}, true);
    f.build(_transcription_tab);
    auto* apply = f.named<QCheckBox>("Apply my corrections");
    ASSERT_TRUE(apply);
    EXPECT_TRUE(apply->isChecked());
    apply->click();
    EXPECT_EQ(f.config->get({"whisper", "correct_files"}), false);
    // Inside the tab: nothing to scroll to.
    EXPECT_LE(apply->geometry().bottom(), apply->parentWidget()->height());
}

TEST(TranscriptionTab, AFilesBlockKeepsItsDecimalPointUnderAGermanLocale) {
    test::GermanLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    FileResult done;
    done.path = "/m/talk.wav";
    done.text = "hello there";
    done.duration_sec = 3.24;
    done.output_txt = "/m/talk.txt";
    done.outputs = {"/m/talk.txt", "/m/talk.srt"};
    EXPECT_EQ(_result_block(done),
              "✓ talk.wav (3.2s)\n  → wrote /m/talk.txt, /m/talk.srt\nhello there\n\n");
    FileResult failed;
    failed.path = "/m/gone.m4a";
    failed.error = "File not found";
    EXPECT_EQ(_result_block(failed), "❌ gone.m4a\n   error: File not found\n\n");
    FileResult unsaved = done;  // transcribed, but the disk took only one of its files
    unsaved.outputs = {"/m/talk.srt"};
    unsaved.unwritten = {"/m/talk.txt"};
    EXPECT_EQ(_result_block(unsaved),
              "❌ talk.wav (3.2s)\n   could not write /m/talk.txt\n"
              "  → wrote /m/talk.srt\nhello there\n\n");
}

}  // namespace
