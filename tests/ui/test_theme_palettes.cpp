#include <gtest/gtest.h>

#include <QRegularExpression>

#include "fiscora/models/register_base_core.h"
#include "fiscora/views/theme.h"

using fiscora::Theme;

namespace {

// Every offered theme name has its own palette, and the window background of
// the filled style sheet matches the style the name is offered under.
TEST(ThemePalettes, EveryOfferedNameHasItsOwnSheet) {
    const QRegularExpression window_bg(R"(QWidget \{\s*background-color: (#[0-9a-fA-F]{6});)");
    for (const auto& [style, names] : fiscora::THEMES_BY_STYLE()) {
        for (const auto& name : names) {
            const Theme& theme = Theme::named(name);
            EXPECT_EQ(theme.name(), name) << "falls back to the default";
            EXPECT_EQ(theme.type(), style) << name;
            const QString sheet = theme.style_sheet("DejaVu Sans", 10);
            EXPECT_FALSE(sheet.contains('@')) << name << ": unfilled colour mark";
            const auto match = window_bg.match(sheet);
            ASSERT_TRUE(match.hasMatch()) << name;
            const int lightness = QColor(match.captured(1)).lightness();
            if (style == "dark")
                EXPECT_LT(lightness, 96) << name;
            else
                EXPECT_GT(lightness, 160) << name;
        }
    }
}

}  // namespace
