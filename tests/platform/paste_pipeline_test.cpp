/*
 * Checks paste_text against a FakePlatform that records each platform call as a string, so every
 * test asserts the exact order of clipboard, activation, frontmost-capture and chord calls. The
 * chord, and whether the primary selection is also set, follow the window found in front when the
 * chord is sent, not the requested target. Empty text makes no calls. A failed activation is
 * logged and the paste goes on. A clipboard failure reaches the caller before any chord. A failed
 * chord leaves the text copied and sends one notification naming the keys to press.
 */
#include "core/paste_pipeline.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "support/test_support.h"

using namespace quillora;
using Calls = std::vector<std::string>;

namespace {

// Passes cls into both name fields and instance into the third. The numeric fields are fixed, so
// only the names vary between cases.
TargetApp app(const std::string& cls, const std::string& instance = "") {
    return TargetApp{0x400001, 1234, cls, cls, instance};
}

// Member order matters: previous is initialised by installing fake, so fake must be constructed
// first. The destructor reinstalls whatever platform was current before the test.
struct PasteTest : ::testing::Test {
    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
    std::shared_ptr<Platform> previous = install_platform(fake);
    ~PasteTest() override { install_platform(previous); }
};

TEST_F(PasteTest, ChordAndSelectionFollowTheTargetsWindowClass) {
    struct Case {
        std::string cls, instance;
        const char* chord;
        bool primary;
    };
    // The row whose class matches nothing but whose instance does shows that the instance is
    // consulted too. The empty row falls back to control_v without the primary selection.
    const Case cases[] = {
        {"XTerm", "xterm", "shift_insert", true},
        {"URxvt", "urxvt", "shift_insert", true},
        {"Gnome-terminal", "gnome-terminal-server", "control_shift_v", false},
        {"konsole", "konsole", "control_shift_v", false},
        {"Alacritty", "Alacritty", "control_shift_v", false},
        {"Whatever", "kitty", "control_shift_v", false},  // the instance name counts too
        {"firefox", "Navigator", "control_v", false},
        {"", "", "control_v", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls + "/" + c.instance);
        fake->clear_calls();
        // The chord expected here matches the target's own class, so the window captured after
        // activation is the target.
        paste_text("dictated", app(c.cls, c.instance), true, 0.0);
        const std::string set =
            c.primary ? "set_clipboard_text+primary dictated" : "set_clipboard_text dictated";
        EXPECT_EQ(fake->calls(), (Calls{set, "activate " + c.cls, "capture_frontmost",
                                        std::string("paste_chord ") + c.chord}));
    }
}

TEST_F(PasteTest, TheChordFitsTheWindowThatHasTheFocusWhenItIsSent) {
    // The target closed while the user spoke; an xterm has the focus instead.
    fake->frontmost = app("XTerm");
    // The capture now finds the window already in front. The clipboard is set a second time, with
    // the primary selection, and the chord becomes shift_insert to fit that window.
    fake->activate_brings_forward = false;
    paste_text("dictated", app("firefox"), true, 0.0);
    EXPECT_EQ(fake->calls(),
              (Calls{"set_clipboard_text dictated", "activate firefox", "capture_frontmost",
                     "set_clipboard_text+primary dictated", "paste_chord shift_insert"}));
    // And the other way round: an xterm target gone, an ordinary window in front.
    fake->clear_calls();
    fake->frontmost = app("firefox");
    paste_text("dictated", app("XTerm"), true, 0.0);
    // The reverse case sets the clipboard only once, with the primary selection chosen from the
    // target. It is not set again for the window in front; only the chord changes, to control_v.
    EXPECT_EQ(fake->calls(), (Calls{"set_clipboard_text+primary dictated", "activate XTerm",
                                    "capture_frontmost", "paste_chord control_v"}));
}

TEST_F(PasteTest, WithoutTargetThePasteGoesToTheWindowInFrontAtOnce) {
    fake->frontmost = app("XTerm");
    // With no target there is no activate call. The frontmost window is captured first, and the
    // clipboard and chord are chosen for it.
    paste_text("one");
    // No bring-to-front request; the chord suits the window that is in front now.
    EXPECT_EQ(fake->calls(), (Calls{"capture_frontmost", "set_clipboard_text+primary one",
                                    "paste_chord shift_insert"}));

    fake->clear_calls();
    fake->frontmost.reset();
    // Nothing is in front and nothing is activated, so the capture yields the default control_v.
    // This holds even though the target's class alone would have chosen shift_insert.
    paste_text("two", app("XTerm"), /*reactivate_first=*/false);
    EXPECT_EQ(fake->calls(),
              (Calls{"capture_frontmost", "set_clipboard_text two", "paste_chord control_v"}));
    EXPECT_EQ(fake->clipboard(), "two");  // two pastes: only the second text remains
}

TEST_F(PasteTest, EmptyTextTouchesNothing) {
    fake->set_clipboard_text("before");
    // Clears the seeding call so that only paste_text's own calls are checked.
    fake->clear_calls();
    paste_text("", app("firefox"));
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(fake->clipboard(), "before");
}

TEST_F(PasteTest, FailedActivationIsLoggedAndThePasteStillHappens) {
    test::LogCapture log;
    fake->activate_throws = true;
    paste_text("text", app("firefox"), true, 0.0);
    EXPECT_TRUE(log.contains("[paste] reactivate failed: fake activation failure"));
    EXPECT_TRUE(fake->called("paste_chord control_v"));
    // reactivate with no target reports false.
    EXPECT_FALSE(reactivate(std::nullopt));
}

TEST_F(PasteTest, ClipboardFailureReachesTheCallerWithoutAChord) {
    fake->clipboard_throws = true;
    // The clipboard exception propagates out of paste_text unchanged, and nothing after it runs.
    EXPECT_THROW(paste_text("text", app("firefox"), true, 0.0), std::runtime_error);
    EXPECT_FALSE(fake->called("paste_chord control_v"));  // never a chord without the text
}

TEST_F(PasteTest, WhenNoKeysCanBeSentTheTextWaitsOnTheClipboardAndTheUserIsToldOnce) {
    struct Case {
        std::string cls;
        const char* message;
    };
    const Case cases[] = {
        {"firefox", "Copied — press Control+V to paste"},
        {"foot", "Copied — press Control+Shift+V to paste"},  // a Wayland terminal's app_id
        {"XTerm", "Copied — press Shift+Insert to paste"},
    };
    // Every chord fails while this is set. The clipboard still takes the text, and the outcome is
    // copied_only.
    fake->paste_throws = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls);
        test::LogCapture log;
        // Counts before the paste so the check below sees exactly one new notification per failed
        // chord.
        const size_t told = fake->notifications().size();
        fake->frontmost = app(c.cls);
        EXPECT_EQ(paste_text("text", app(c.cls), true, 0.0), PasteOutcome::copied_only);
        EXPECT_EQ(fake->clipboard(), "text");
        ASSERT_EQ(fake->notifications().size(), told + 1);
        EXPECT_EQ(fake->notifications().back().text, c.message);
        // No success line is logged when the chord failed.
        EXPECT_FALSE(log.contains("[paste] pasted"));
    }
    fake->paste_throws = false;
    const size_t told = fake->notifications().size();
    EXPECT_EQ(paste_text("text", app("firefox"), true, 0.0), PasteOutcome::pasted);
    // Once the chord succeeds again, the outcome is pasted and no notification is added.
    EXPECT_EQ(fake->notifications().size(), told);
}

}  // namespace
