// Window sizes and places computed from the screen size, without a window.
#include <gtest/gtest.h>

#include "fiscora/utils/window_geometry.h"

namespace {

using fiscora::GeometryRequest;
using fiscora::ScreenRect;
using fiscora::WindowGeometry;

struct SizingCase {
    const char* label;
    int screen_w, screen_h;
    GeometryRequest request;
    WindowGeometry expected;
};

TEST(WindowGeometryTest, PresetsAndExplicitSizesOnCommonScreens) {
    const SizingCase cases[] = {
        {"1366 medium", 1366, 768, {.preset = "medium"}, {{205, 52, 956, 614}, 900, 600}},
        {"1920 medium", 1920, 1080, {.preset = "medium"}, {{384, 137, 1152, 756}, 1100, 700}},
        {"1920 small", 1920, 1080, {.preset = "small"}, {{480, 164, 960, 702}, 950, 650}},
        {"1920 wide", 1920, 1080, {.preset = "wide"}, {{240, 191, 1440, 648}, 1440, 600}},
        // The preset's minimum height wins over the 620 pixels the margin leaves.
        {"1280 large", 1280, 720, {.preset = "large"}, {{128, 10, 1024, 650}, 1000, 650}},
        // A minimum wider than the screen: the window starts at the left edge.
        {"1024 wide", 1024, 768, {.preset = "wide"}, {{0, 90, 1150, 537}, 1150, 500}},
        {"explicit 600x280", 1920, 1080, {.preset = "small", .width = 600, .height = 280},
         {{660, 375, 600, 280}, 600, 280}},
        {"explicit width cut to the margin", 1366, 768, {.width = 1500}, {{50, 52, 1266, 614}, 1266, 614}},
        {"unknown preset is medium", 1366, 768, {.preset = "huge"}, {{205, 52, 956, 614}, 900, 600}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fiscora::compute_window_geometry({c.screen_w, c.screen_h}, c.request), c.expected) << c.label;
    }
}

TEST(WindowGeometryTest, ScreenWidthBandsChangeAtTheirUpperBounds) {
    // "medium" minimum widths: 900 up to 1366, 1000 up to 1600, 1100 beyond.
    const std::pair<int, int> cases[] = {{1366, 900}, {1367, 1000}, {1600, 1000}, {1601, 1100}};
    for (const auto& [screen_w, min_w] : cases) {
        EXPECT_EQ(fiscora::compute_window_geometry({screen_w, 900}, {}).min_width, min_w) << screen_w;
    }
}

TEST(WindowGeometryTest, GivenCoordinatesAndUncentredWindowsKeepTheRest) {
    const ScreenRect current{30, 40, 500, 400};
    // Only x given: y stays where the window is.
    auto g = fiscora::compute_window_geometry({1920, 1080}, {.x = 70}, current);
    EXPECT_EQ(g.frame.x, 70);
    EXPECT_EQ(g.frame.y, 40);
    // Centre off and nothing given: both kept; negative coordinates raised to 0.
    g = fiscora::compute_window_geometry({1920, 1080}, {.center = false}, current);
    EXPECT_EQ((std::pair{g.frame.x, g.frame.y}), (std::pair{30, 40}));
    g = fiscora::compute_window_geometry({1920, 1080}, {.x = -5, .y = -9, .center = false}, current);
    EXPECT_EQ((std::pair{g.frame.x, g.frame.y}), (std::pair{0, 0}));
}

TEST(WindowGeometryTest, MaximisingByComputation) {
    EXPECT_EQ(fiscora::compute_maximized_geometry({1440, 900}, 24, 96), (WindowGeometry{{12, 32, 1416, 804}, 900, 640}));
    EXPECT_EQ(fiscora::compute_maximized_geometry({1920, 1080}, 100, 100),
              (WindowGeometry{{50, 33, 1820, 980}, 900, 640}));
    // A small screen still gets 900 x 640.
    EXPECT_EQ(fiscora::compute_maximized_geometry({800, 600}, 100, 100), (WindowGeometry{{0, 0, 900, 640}, 900, 640}));
}

TEST(WindowGeometryTest, ToastStandsInsideTheParentsTopRightCorner) {
    using fiscora::ScreenPoint;
    EXPECT_EQ(fiscora::toast_position(ScreenRect{100, 100, 1200, 800}, {1920, 1080}, 480, 140), (ScreenPoint{800, 120}));
    // A parent reaching past the right edge: 20 pixels stay free at the screen's edge.
    EXPECT_EQ(fiscora::toast_position(ScreenRect{1000, 100, 1200, 800}, {1920, 1080}, 480, 140),
              (ScreenPoint{1420, 120}));
    // A parent low on the screen: the toast stays 40 pixels above the bottom.
    EXPECT_EQ(fiscora::toast_position(ScreenRect{0, 1000, 800, 600}, {1920, 1080}, 480, 140).y, 900);
    // No usable parent: the screen's top right.
    EXPECT_EQ(fiscora::toast_position(std::nullopt, {1920, 1080}, 480, 140), (ScreenPoint{1390, 80}));
    EXPECT_EQ(fiscora::toast_position(std::nullopt, {400, 300}, 480, 140), (ScreenPoint{0, 80}));
}

TEST(WindowGeometryTest, ToastFadesInSixEqualSteps) {
    const double expected[] = {0.1617, 0.3233, 0.485, 0.6467, 0.8083, 0.97};
    for (int step = 1; step <= fiscora::TOAST_FADE_STEPS; ++step) {
        EXPECT_NEAR(fiscora::toast_fade_opacity(step), expected[step - 1], 0.00005) << step;
    }
    EXPECT_DOUBLE_EQ(fiscora::toast_fade_opacity(9), 0.97);
}

TEST(WindowGeometryTest, QuestionTextAreaIsFiveToEightLinesHigh) {
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "line\n";
    twenty.pop_back();
    EXPECT_EQ(fiscora::question_text_lines(twenty), 8);
    EXPECT_EQ(fiscora::question_text_lines("one line"), 5);
    EXPECT_EQ(fiscora::question_text_lines("a\nb\nc\nd\ne\nf"), 7);
}

TEST(WindowGeometryTest, StatusExplanationStandsRightOfTheParentsCentre) {
    EXPECT_EQ(fiscora::status_explanation_position({100, 50, 1201, 801}), (fiscora::ScreenPoint{450, 250}));
    // Near the screen's corner the offsets go negative; sizing raises them to 0.
    const auto p = fiscora::status_explanation_position({0, 0, 300, 200});
    const auto g = fiscora::compute_window_geometry({1920, 1080}, {.width = 600, .height = 400, .x = p.x, .y = p.y,
                                                                   .center = false});
    EXPECT_EQ(g, (WindowGeometry{{0, 0, 600, 400}, 600, 400}));
}

TEST(WindowGeometryTest, FittedColumnWidths) {
    using fiscora::HostSystem;
    using fiscora::MeasuredRow;
    // A short row is fitted to the 150-pixel floor.
    EXPECT_EQ(fiscora::fitted_column_width({{40, 0}}, true, HostSystem::Linux), 150);
    // A child counts 20 pixels per level in the tree column, none elsewhere.
    const std::vector<MeasuredRow> rows{{200, 0}, {190, 2}};
    EXPECT_EQ(fiscora::fitted_column_width(rows, true, HostSystem::Linux), 190 + 40 + 24);
    EXPECT_EQ(fiscora::fitted_column_width(rows, true, HostSystem::MacOS), 190 + 40 + 28);
    EXPECT_EQ(fiscora::fitted_column_width(rows, false, HostSystem::Linux), 200 + 12);
    EXPECT_EQ(fiscora::fitted_column_width({}, true, HostSystem::Linux), 150);
}

TEST(WindowGeometryTest, AutosizeGrowOnlyAndCap) {
    EXPECT_EQ(fiscora::autosize_target_width(180, 300, true, std::nullopt), 300) << "grow-only never narrows";
    EXPECT_EQ(fiscora::autosize_target_width(180, 300, false, std::nullopt), 180);
    EXPECT_EQ(fiscora::autosize_target_width(500, 300, true, 420), 420);
    EXPECT_EQ(fiscora::autosize_target_width(500, 300, false, 0), 500) << "a maximum of 0 sets no cap";
    EXPECT_EQ(fiscora::default_autosize_delay_ms(fiscora::HostSystem::MacOS), 125);
    EXPECT_EQ(fiscora::default_autosize_delay_ms(fiscora::HostSystem::Linux), 75);
}

}  // namespace
