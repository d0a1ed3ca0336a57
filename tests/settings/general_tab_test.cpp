// The General tab on the offscreen platform: the switch that gives the clipboard back.
#include <gtest/gtest.h>
#include <QCheckBox>

#include "tab_fixture.h"

using namespace quillora;

namespace {

// The label text passed to f.named to look up the switch; when the tab lacks it, the lookup
// returns nullptr, as the second block expects.
constexpr const char* RESTORE = "Restore the clipboard after pasting";

TEST(GeneralTabTest, TheClipboardSwitchIsOffByDefaultWritesItsSettingAndShowsOnlyWhereItWorks) {
    {
        test::TabFixture f;
        f.build(&settings::_general_tab);
        QCheckBox* restore = f.named<QCheckBox>(RESTORE);
        ASSERT_NE(restore, nullptr);
        EXPECT_FALSE(restore->isChecked());
        // Each click writes the setting as a string: off to on gives "true", and the next click
        // gives "false".
        restore->click();
        EXPECT_EQ(f.setting("general", "restore_clipboard"), "true");
        restore->click();
        EXPECT_EQ(f.setting("general", "restore_clipboard"), "false");
    }
    {
        test::TabFixture f;
        // The capability is removed before build, so the tab is built without clipboard restore
        // and has no switch at all.
        f.fake->capabilities.erase(Capability::clipboard_restore);
        f.build(&settings::_general_tab);
        EXPECT_EQ(f.named<QCheckBox>(RESTORE), nullptr);
    }
}

}  // namespace
