// The settings window's construction: a tab builder that throws leaves nothing behind, so
// every retry can build the window afresh.
#include <gtest/gtest.h>

#include <QPointer>
#include <stdexcept>

#include "tab_fixture.h"

using namespace quillora;
using namespace quillora::settings;

namespace {

TEST(SettingsWindow, ATabBuilderThatThrowsLeavesNoTabBehind) {
    test::TabFixture f;
    std::vector<QPointer<QWidget>> built;
    std::vector<TabSpec> tabs = {
        {"First",
         [&](TabContext&) {
             built.emplace_back(new QWidget);
             return built.back().data();
         }},
        {"Broken", [](TabContext&) -> QWidget* { throw std::runtime_error("no tab"); }},
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(SettingsWindow(*f.config, *f.history, {}, tabs), std::runtime_error);
        ASSERT_EQ(built.size(), attempt + 1u);
        EXPECT_TRUE(built.back().isNull()) << "attempt " << attempt << " leaked its first tab";
    }
}

}  // namespace
