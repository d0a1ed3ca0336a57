// Giving the clipboard back after a paste, against the fake platform: when it comes back, what
// comes back, and when the transcript stays.
#include "core/clipboard_restore.h"

#include <gtest/gtest.h>

#include "core/paste_pipeline.h"
#include "platform/fake/fake_platform.h"
#include "support/test_support.h"
#include "util/main_queue.h"

using namespace quillora;
using namespace std::chrono_literals;
using Formats = std::vector<ClipboardFormat>;

namespace {

// Every app built by app() carries TARGET_WINDOW, so only reads from that id count as the target
// reading the transcript.
constexpr uint64_t TARGET_WINDOW = 0x400001;
constexpr uint64_t OTHER_WINDOW = 0x800001;
// The explicit length 16 keeps the embedded NUL bytes, which the const char* constructor would cut
// off at the first one.
const std::string PNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TargetApp app(const std::string& cls) {
    return TargetApp{TARGET_WINDOW, 1234, cls, cls, ""};
}

// Formats must match in order, mime type and bytes, so a restore that reorders them fails.
bool same(const Formats& a, const Formats& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].mime_type != b[i].mime_type || a[i].data != b[i].data) return false;
    return true;
}

struct ClipboardRestoreTest : ::testing::Test {
    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
    // install_platform returns the platform it replaced, which the destructor puts back.
    std::shared_ptr<Platform> previous = install_platform(fake);
    const Formats before{{"text/plain", "copied earlier"}, {"image/png", PNG}};

    ClipboardRestoreTest() { fake->frontmost = app("firefox"); }
    ~ClipboardRestoreTest() override {
        // Draining first runs anything still posted while the fake is installed, not after the
        // swap.
        drain_main_queue();
        install_platform(previous);
    }

    // Runs what the time-out posts to the main thread, until cond holds.
    bool run_main_until(const std::function<bool()>& cond) {
        // The time-out posts its give-back to the main queue, which only runs when drained here on
        // the test thread.
        return test::wait_until(
            [&] {
                drain_main_queue();
                return cond();
            },
            5s);
    }
};

TEST_F(ClipboardRestoreTest, EveryFormatComesBackOnlyOnceTheTargetHasReadTheTranscript) {
    fake->copy_from_other_program(Selection::clipboard, before);
    // A 60 s time-out cannot expire during the test, so only the target's read can trigger the
    // give-back.
    ClipboardRestore restore(60.0);
    EXPECT_EQ(paste_text("dictated", app("firefox"), true, 0.0, &restore), PasteOutcome::pasted);

    // Another program (a clipboard manager) reading the transcript is not the target.
    EXPECT_FALSE(fake->read_clipboard(OTHER_WINDOW));
    drain_main_queue();
    EXPECT_EQ(fake->clipboard(), "dictated");
    EXPECT_TRUE(restore.pending());

    EXPECT_TRUE(fake->read_clipboard(TARGET_WINDOW));
    EXPECT_TRUE(same(fake->formats(Selection::clipboard), before));
    EXPECT_TRUE(fake->called("restore_clipboard clipboard text/plain image/png"));
    EXPECT_FALSE(restore.pending());
    // PRIMARY was never touched, so it is not put back either.
    EXPECT_FALSE(fake->called("snapshot_clipboard primary"));
}

TEST_F(ClipboardRestoreTest, ATargetThatNeverReadsGetsItBackAfterTheTimeOut) {
    fake->copy_from_other_program(Selection::clipboard, before);
    // A 0.05 s time-out expires while run_main_until waits up to 5 s.
    ClipboardRestore restore(0.05);
    paste_text("dictated", app("firefox"), true, 0.0, &restore);
    EXPECT_EQ(fake->clipboard(), "dictated");
    ASSERT_TRUE(run_main_until([&] { return !restore.pending(); }));
    EXPECT_TRUE(same(fake->formats(Selection::clipboard), before));
    // A read arriving after the give-back changes nothing.
    fake->clear_calls();
    fake->read_clipboard(TARGET_WINDOW);
    EXPECT_FALSE(fake->called("restore_clipboard clipboard text/plain image/png"));
}

TEST_F(ClipboardRestoreTest, SomethingCopiedBeforeTheGiveBackIsNeverReplaced) {
    fake->copy_from_other_program(Selection::clipboard, before);
    ClipboardRestore restore(0.05);
    paste_text("dictated", app("firefox"), true, 0.0, &restore);
    const Formats copied{{"text/plain", "copied in between"}};
    fake->copy_from_other_program(Selection::clipboard, copied);
    fake->read_clipboard(TARGET_WINDOW);
    // The condition is always false, so this only drains the main queue for 200 ms, well past the
    // 0.05 s time-out.
    test::wait_until([&] { return (drain_main_queue(), false); }, 200ms);  // past the time-out
    EXPECT_TRUE(same(fake->formats(Selection::clipboard), copied));
    EXPECT_FALSE(restore.pending());
}

TEST_F(ClipboardRestoreTest, AnXtermPasteGivesBackTheClipboardAndPrimary) {
    fake->copy_from_other_program(Selection::clipboard, before);
    const Formats selected{{"text/plain", "selected words"}};
    fake->copy_from_other_program(Selection::primary, selected);
    fake->frontmost = app("XTerm");
    ClipboardRestore restore(60.0);
    paste_text("dictated", app("XTerm"), true, 0.0, &restore);
    // The XTerm paste puts the transcript in PRIMARY, so both selections are snapshotted and
    // restored.
    EXPECT_EQ(fake->primary(), "dictated");
    EXPECT_TRUE(fake->read_clipboard(TARGET_WINDOW));
    EXPECT_TRUE(same(fake->formats(Selection::clipboard), before));
    EXPECT_TRUE(same(fake->formats(Selection::primary), selected));
}

TEST_F(ClipboardRestoreTest, TwoPastesBeforeAReadGiveBackWhatWasThereBeforeBoth) {
    fake->copy_from_other_program(Selection::clipboard, before);
    ClipboardRestore restore(60.0);
    paste_text("first", app("firefox"), true, 0.0, &restore);
    // The second paste must not snapshot "first" as the thing to give back.
    paste_text("second", app("firefox"), true, 0.0, &restore);
    EXPECT_TRUE(fake->read_clipboard(TARGET_WINDOW));
    EXPECT_TRUE(same(fake->formats(Selection::clipboard), before));
}

TEST_F(ClipboardRestoreTest, TheTranscriptStaysWhenThereIsNothingToGiveBack) {
    struct Case {
        const char* what;
        Formats before;
        size_t max_bytes = CLIPBOARD_SNAPSHOT_MAX_BYTES;
        bool snapshot_throws = false;
        bool paste_throws = false;  // no chord could be sent: it waits for a paste by hand
        bool watch_throws = false;  // the target's read cannot be seen
    };
    const Formats big{{"image/png", std::string(2048, 'x')}};
    const Case cases[] = {
        {"empty before", {}},
        {"too large to keep", big, 1024},
        {"unreadable", big, CLIPBOARD_SNAPSHOT_MAX_BYTES, true},
        {"not pasted", big, CLIPBOARD_SNAPSHOT_MAX_BYTES, false, true},
        {"read not watched", big, CLIPBOARD_SNAPSHOT_MAX_BYTES, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake->copy_from_other_program(Selection::clipboard, c.before);
        fake->snapshot_throws = c.snapshot_throws;
        fake->paste_throws = c.paste_throws;
        fake->read_watch_throws = c.watch_throws;
        fake->clear_calls();
        // The 0.02 s time-out expires within the 100 ms drained below, so a restore would have
        // shown up.
        ClipboardRestore restore(0.02, c.max_bytes);
        EXPECT_EQ(paste_text("dictated", app("firefox"), true, 0.0, &restore),
                  c.paste_throws ? PasteOutcome::copied_only : PasteOutcome::pasted);
        // Nothing was snapshotted or it was dropped, so no give-back is pending even straight
        // after the paste.
        EXPECT_FALSE(restore.pending());
        fake->read_clipboard(TARGET_WINDOW);
        test::wait_until([&] { return (drain_main_queue(), false); }, 100ms);
        EXPECT_EQ(fake->clipboard(), "dictated");
        // No case may issue any restore_clipboard call, neither from the read nor from the
        // time-out.
        for (const std::string& call : fake->calls())
            EXPECT_EQ(call.rfind("restore_clipboard", 0), std::string::npos) << call;
    }
}

}  // namespace
