// The clipboard owner a Wayland session without data-control holds on XWayland, here on Xvfb: X
// clients (xclip) read what it holds, another client may take it over, and a server that goes
// away is an error for the next set, never the end of the process.
#include "platform/linux/x11_clipboard_owner.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"
#include "util/subprocess.h"
#include "x11_harness.h"

namespace quillora::test {
namespace {

std::string clipboard(const char* selection, const char* target = "UTF8_STRING") {
    return run_ok({"xclip", "-o", "-selection", selection, "-target", target});
}

TEST(X11ClipboardOwner, ServesItsTextUntilTakenOverAndOutlivesItsServer) {
    std::optional<XSession> x(std::in_place);
    const auto owner = x11::ClipboardOwner::connect();
    ASSERT_TRUE(owner);

    owner->set_text("dictated ✓ text", true);
    EXPECT_EQ(clipboard("clipboard"), "dictated ✓ text");
    EXPECT_EQ(clipboard("clipboard", "text/plain;charset=utf-8"), "dictated ✓ text");
    EXPECT_EQ(clipboard("primary"), "dictated ✓ text");
    const std::string targets = clipboard("clipboard", "TARGETS");
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TIMESTAMP"})
        EXPECT_NE(targets.find(target), std::string::npos) << targets;

    owner->set_text("second", false);
    EXPECT_EQ(clipboard("clipboard"), "second");
    // Another client's copy wins and stays: we never take the clipboard back by ourselves.
    ASSERT_EQ(
        run_capture({"sh", "-c", "printf theirs | xclip -selection clipboard >/dev/null 2>&1"})
            .exit_code,
        0);
    EXPECT_EQ(clipboard("clipboard"), "theirs");
    EXPECT_EQ(clipboard("clipboard"), "theirs");

    x.reset();
    EXPECT_THROW(owner->set_text("after the server", false), std::runtime_error);
    EXPECT_FALSE(owner->connected());
}

}  // namespace
}  // namespace quillora::test
