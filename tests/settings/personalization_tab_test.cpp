// The Personalization tab as a user meets it: typing saves each field, a pasted block fills the
// fields it names (later, never inside the input's own notification), Copy writes the block,
// and the context placeholder is never saved or copied.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include "tab_fixture.h"

using namespace quillora;
using namespace quillora::settings;

namespace {

// The context box's accessible name, the same on-screen title the parser accepts as a Context
// label.
constexpr const char* CONTEXT_NAME =
    "Particular names, objects, software, etc. that you use and describe in context";

// Same text as the block Copy writes for these fields, so Copy can be compared with it directly.
const std::string BLOCK =
    "Quillora \u2014 personalization\n\"First name\" - Ada\n\"Last name\" - Lovelace\n"
    "\"Languages\" - English, French\n\"Occupation\" - Analyst\n"
    "\"Context\" - Babbage's engine\npunched cards";

// Each test builds its tab through f. field() and context() return nullptr when no widget has that
// accessible name.
struct PersonalizationTabTest : ::testing::Test {
    test::TabFixture f;
    QLineEdit* field(const char* name) { return f.named<QLineEdit>(name); }
    QPlainTextEdit* context() { return f.named<QPlainTextEdit>(CONTEXT_NAME); }

    // Goes through the widget's own paste() so the edit and its change notifications happen as for
    // a user. Input comes from Qt's clipboard, while Copy's output is read from the fake
    // platform's clipboard.
    void paste_into(QWidget* input, const std::string& text) {
        QApplication::clipboard()->setText(QString::fromStdString(text));
        if (auto* line = qobject_cast<QLineEdit*>(input))
            line->paste();
        else
            qobject_cast<QPlainTextEdit*>(input)->paste();
    }
    // Writes straight to the configuration; used before build() so the tab opens with that value
    // as already saved.
    void set_saved(const std::string& key, const std::string& value) {
        f.config->set({"personalization", key}, value);
    }
};

TEST_F(PersonalizationTabTest, ABlockPastedIntoAFieldFillsEveryFieldAfterTheNotification) {
    f.build(_personalization_tab);
    QLineEdit* last = field("Last name");
    ASSERT_TRUE(last && context());
    // The paste lands in Last name. The checks right after show that nothing is parsed or saved
    // until the queued work runs.
    paste_into(last, BLOCK);
    // Nothing is applied inside the field's own notification, and the block is not saved as text.
    EXPECT_EQ(f.setting("personalization", "first_name"), "");
    EXPECT_EQ(f.setting("personalization", "last_name"), "");

    // Applying the block is posted to the main queue; draining runs it and fills every field and
    // setting.
    drain_main_queue();
    EXPECT_EQ(f.setting("personalization", "first_name"), "Ada");
    EXPECT_EQ(f.setting("personalization", "last_name"), "Lovelace");
    EXPECT_EQ(f.setting("personalization", "languages"), "English, French");
    EXPECT_EQ(f.setting("personalization", "occupation"), "Analyst");
    EXPECT_EQ(f.setting("personalization", "context"), "Babbage's engine\npunched cards");
    EXPECT_EQ(field("First name")->text(), "Ada");
    EXPECT_EQ(last->text(), "Lovelace");
    EXPECT_EQ(field("Languages you commonly speak")->text(), "English, French");
    EXPECT_EQ(field("Occupation")->text(), "Analyst");
    EXPECT_EQ(context()->toPlainText(), "Babbage's engine\npunched cards");
    // Applying from code causes no further parsing or saving.
    EXPECT_EQ(drain_main_queue(), 0);

    // Copy gives back the same block.
    f.named<QPushButton>("Copy")->click();
    EXPECT_EQ(f.fake->clipboard(), BLOCK);
}

// First name is saved as Ada and fully selected, so the pasted line replaces its text. Because the
// line is a block, the field goes back to its saved value.
TEST_F(PersonalizationTabTest, ALineForAnotherFieldLeavesTheTypedFieldAtItsSavedValue) {
    set_saved("first_name", "Ada");
    f.build(_personalization_tab);
    QLineEdit* first = field("First name");
    first->selectAll();
    paste_into(first, "\"Occupation\" - teacher");
    drain_main_queue();
    EXPECT_EQ(f.setting("personalization", "occupation"), "teacher");
    EXPECT_EQ(field("Occupation")->text(), "teacher");
    EXPECT_EQ(first->text(), "Ada");
    EXPECT_EQ(f.setting("personalization", "first_name"), "Ada");
}

// The same rule for the multi-line context box: a block line sets Occupation and the context keeps
// its saved text.
TEST_F(PersonalizationTabTest, ALineForAnotherFieldPastedIntoTheContextLeavesTheSavedContext) {
    set_saved("context", "Fjordlight\nTrondheim");
    f.build(_personalization_tab);
    context()->selectAll();
    paste_into(context(), "\"Occupation\" - pilot");
    drain_main_queue();
    EXPECT_EQ(f.setting("personalization", "occupation"), "pilot");
    EXPECT_EQ(context()->toPlainText(), "Fjordlight\nTrondheim");
    EXPECT_EQ(f.setting("personalization", "context"), "Fjordlight\nTrondheim");
}

// Each insert saves at once, with no queue draining, as the two checks show.
TEST_F(PersonalizationTabTest, TypingSavesEachEditAndPlainTextIsKeptAsTyped) {
    f.build(_personalization_tab);
    QLineEdit* occupation = field("Occupation");
    occupation->insert("pil");
    EXPECT_EQ(f.setting("personalization", "occupation"), "pil");
    occupation->insert("ot");
    EXPECT_EQ(f.setting("personalization", "occupation"), "pilot");

    // Labelled lines among other lines are not a block: saved exactly as typed.
    const std::string letter = "Dear team,\n\"First name\" - Ada\nthanks";
    // The first line is not a labelled line, so the whole text is plain typing. Nothing is queued,
    // and the context keeps it verbatim.
    paste_into(context(), letter);
    EXPECT_EQ(drain_main_queue(), 0);
    EXPECT_EQ(f.setting("personalization", "context"), letter);
    EXPECT_EQ(f.setting("personalization", "first_name"), "");
}

// Focus moves into the context box and out again, and processEvents delivers those focus events,
// so any focus handling that touches the placeholder has run before Copy and the save.
TEST_F(PersonalizationTabTest, ThePlaceholderIsNeverSavedOrCopied) {
    f.build(_personalization_tab);
    QPlainTextEdit* ctx = context();
    EXPECT_TRUE(ctx->toPlainText().isEmpty());
    EXPECT_FALSE(ctx->placeholderText().isEmpty());
    ctx->setFocus();
    field("First name")->setFocus();
    QApplication::processEvents();
    field("First name")->insert("Ada");
    f.named<QPushButton>("Copy")->click();
    EXPECT_EQ(f.fake->clipboard(),
              "Quillora \u2014 personalization\n\"First name\" - Ada\n\"Last name\" - \n"
              "\"Languages\" - \n\"Occupation\" - \n\"Context\" - ");
    // Forces the configuration to disk now so the file can be read back.
    f.config->save_now();
    EXPECT_EQ(Json::parse(test::read_file(f.dir / "config.json"))["personalization"]["context"],
              "");
}

// "Languages I dictate in": the dictation model's languages by name; ticking saves their codes
// in whisper.languages, keeping codes this model does not list, and the line under the title
// says what the ticks mean for detection.
TEST_F(PersonalizationTabTest, TickedLanguagesAreSavedAsCodesAndTheirMeaningIsShown) {
    // Saved codes include yue, which the base model does not list, so it must survive edits it
    // cannot show.
    f.config->set({"whisper", "languages"}, Json::parse(R"(["yue", "fr"])"));
    f.build(_personalization_tab);
    auto* list = f.named<QListWidget>("Languages I dictate in");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 99);  // base: no Cantonese
    // Returns nullptr when the list has no row with exactly that name.
    const auto item = [&](const char* name) {
        const auto found = list->findItems(name, Qt::MatchExactly);
        return found.empty() ? nullptr : found.front();
    };
    // Finds the explanation line as the first label whose text contains "detected"; "(none)" makes
    // a missing line visible in the failure.
    const auto summary = [&] {
        for (QLabel* l : f.tab->findChildren<QLabel*>())
            if (l->text().contains("detected")) return l->text().toStdString();
        return std::string("(none)");
    };
    EXPECT_EQ(list->item(0)->text(), "Afrikaans");
    ASSERT_TRUE(item("French") && item("German"));
    EXPECT_EQ(item("French")->checkState(), Qt::Checked);
    EXPECT_EQ(summary(), "Always French: the language is not detected.");

    // Ticked codes are saved first, French then German, and yue, which this list does not show, is
    // kept after them.
    item("German")->setCheckState(Qt::Checked);
    EXPECT_EQ(f.config->get({"whisper", "languages"}), Json::parse(R"(["fr", "de", "yue"])"));
    EXPECT_EQ(summary(), "The language is detected among French and German only.");
    item("French")->setCheckState(Qt::Unchecked);
    item("German")->setCheckState(Qt::Unchecked);
    EXPECT_EQ(f.config->get({"whisper", "languages"}), Json::parse(R"(["yue"])"));
    EXPECT_EQ(summary(), "None ticked: the language is detected among all of them.");

    // A code with no known name is shown as the code itself, and names are joined with commas and
    // a final "and".
    EXPECT_EQ(_languages_summary({"de", "fr", "xx"}),
              "The language is detected among German, French and xx only.");

    // Choosing a model with Cantonese lists it, ticked, and saves nothing.
    f.config->set({"whisper", "model"}, "large-v3-turbo");
    // The model change reaches the tab through the main queue. Cantonese then appears ticked from
    // the saved yue, and the saved codes stay as they were.
    drain_main_queue();
    ASSERT_EQ(list->count(), 100);
    ASSERT_TRUE(item("Cantonese"));
    EXPECT_EQ(item("Cantonese")->checkState(), Qt::Checked);
    EXPECT_EQ(summary(), "Always Cantonese: the language is not detected.");
    EXPECT_EQ(f.config->get({"whisper", "languages"}), Json::parse(R"(["yue"])"));
}

TEST_F(PersonalizationTabTest, CorrectionsAreAddedRemovedSavedAndTravelInTheBlock) {
    f.build(_personalization_tab);
    QLineEdit* heard = field("Heard");
    QLineEdit* written = field("Write instead");
    QListWidget* list = f.named<QListWidget>("Corrections");
    QCheckBox* layout_words = f.named<QCheckBox>("Spoken layout words");
    ASSERT_TRUE(heard && written && list && layout_words);
    // Fills both inputs and presses Add, as a user would.
    auto add = [&](const char* h, const char* w) {
        heard->setText(h);
        written->setText(w);
        f.named<QPushButton>("Add correction")->click();
    };
    // Surrounding spaces are trimmed from the heard words.
    add("  quill ora ", "Quillora");
    add("e mail", "e-mail");
    // Matches the first entry's words in another case, so that entry is replaced in place and
    // stays first.
    add("Quill Ora", "QuillOra");  // the same words again: the entry changes
    EXPECT_EQ(heard->text(), "");  // ready for the next one
    add("   ", "ignored");         // no words: nothing is added and the typing stays
    EXPECT_EQ(written->text(), "ignored");
    EXPECT_EQ(f.config->get({"personalization", "corrections"}),
              Json::parse(R"([{"heard": "Quill Ora", "written": "QuillOra"},
                              {"heard": "e mail", "written": "e-mail"}])"));
    ASSERT_EQ(list->count(), 2);
    // Row 0 is the "Quill Ora" entry, so only "e mail" remains after removal.
    list->setCurrentRow(0);
    f.named<QPushButton>("Remove correction")->click();
    EXPECT_EQ(f.config->get({"personalization", "corrections"}),
              Json::parse(R"([{"heard": "e mail", "written": "e-mail"}])"));
    // Checking the box saves a JSON true; in a copied block this appears as "on".
    layout_words->click();
    EXPECT_EQ(f.config->get({"personalization", "spoken_layout_words"}), true);

    // Copy carries both; a block pasted elsewhere replaces the list and sets the switch.
    f.named<QPushButton>("Copy")->click();
    const std::string copied = f.fake->clipboard();
    EXPECT_NE(copied.find("\"Correction\" - e mail \u2192 e-mail\n\"Spoken layout words\" - on"),
              std::string::npos)
        << copied;
    // Both settings are cleared so the paste below must restore them from the copied text.
    f.config->set({"personalization", "corrections"}, Json::array());
    f.config->set({"personalization", "spoken_layout_words"}, false);
    paste_into(field("Occupation"), copied);
    drain_main_queue();
    EXPECT_EQ(f.config->get({"personalization", "corrections"}),
              Json::parse(R"([{"heard": "e mail", "written": "e-mail"}])"));
    EXPECT_EQ(f.config->get({"personalization", "spoken_layout_words"}), true);
    EXPECT_EQ(list->count(), 1);
    EXPECT_TRUE(layout_words->isChecked());
    // An older block, without them, leaves both alone.
    paste_into(field("Occupation"), BLOCK);
    drain_main_queue();
    EXPECT_EQ(list->count(), 1);
    EXPECT_TRUE(layout_words->isChecked());
    EXPECT_EQ(f.setting("personalization", "occupation"), "Analyst");
}

}  // namespace
