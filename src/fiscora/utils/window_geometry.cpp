/*
 * Computes window frames, toast places, column widths and autosize delays from plain numbers, with
 * no window involved. Window sizes start from a preset row chosen by screen width, or from the
 * sizes in the request, and are then bounded by the margins and minimums before the position is
 * derived from the final size. The functions keep no state between calls except the built-in
 * preset table, which is created once.
 */
#include "fiscora/utils/window_geometry.h"

#include <algorithm>

namespace fiscora {
namespace {

// Division rounding towards minus infinity, so a window wider than the screen
// gets a negative offset that is then raised to 0.
int floor_div(int a, int b) {
    // Built-in division cuts towards zero: -5 / 2 gives -2 with remainder -1. The signs differ, so
    // q drops to -3.
    int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

const SizeConfig& SizePresetBands::for_screen_width(int screen_width) const {
    // Bounds are inclusive: a width of 1366 takes the first row, 1367 the second.
    if (screen_width <= 1366) return up_to_1366;
    if (screen_width <= 1600) return up_to_1600;
    return wider;
}

const SizePresets& DEFAULT_SIZE_PRESETS() {
    // Built on first use and kept until the program ends, so references and iterators into it stay
    // valid.
    static const SizePresets presets{
        {"small", {{0.65, 0.75, 850, 550}, {0.6, 0.7, 900, 600}, {0.5, 0.65, 950, 650}}},
        {"medium", {{0.7, 0.8, 900, 600}, {0.68, 0.75, 1000, 650}, {0.6, 0.7, 1100, 700}}},
        {"large", {{0.8, 0.85, 1000, 650}, {0.75, 0.8, 1100, 700}, {0.7, 0.75, 1200, 750}}},
        {"wide", {{0.85, 0.7, 1150, 500}, {0.8, 0.65, 1280, 550}, {0.75, 0.6, 1440, 600}}},
    };
    return presets;
}

WindowGeometry compute_window_geometry(ScreenSize screen, const GeometryRequest& request, ScreenRect current,
                                       const SizePresets& presets) {
    const int max_w = screen.width - request.margin_width;
    const int max_h = screen.height - request.margin_height;

    auto preset = presets.find(request.preset);
    if (preset == presets.end()) preset = presets.find("medium");
    // A caller's table may lack "medium" as well; the built-in one has it, so the iterator can be
    // dereferenced below.
    if (preset == presets.end()) preset = DEFAULT_SIZE_PRESETS().find("medium");
    const SizeConfig& config = preset->second.for_screen_width(screen.width);

    const int preset_w = static_cast<int>(screen.width * config.width_pct);
    const int preset_h = static_cast<int>(screen.height * config.height_pct);
    // On a 1920 x 1080 screen with margins of 100, "medium" gives 1152 x 756, above its minimum of
    // 1100 x 700. On a 1024-pixel-wide screen it gives 716, which is raised to 900.
    const int width = request.width ? std::min(*request.width, max_w) : std::max(std::min(preset_w, max_w), config.min_w);
    const int height =
        request.height ? std::min(*request.height, max_h) : std::max(std::min(preset_h, max_h), config.min_h);

    int x = 0;
    int y = 0;
    // One given coordinate turns centring off for both axes; the other one then comes from the
    // current place.
    if (request.center && !request.x && !request.y) {
        x = std::max(0, floor_div(screen.width - width, 2));
        y = std::max(0, floor_div(screen.height - height, 2) - floor_div(request.margin_height, 4));
    } else {
        x = request.x ? std::max(0, *request.x) : current.x;
        y = request.y ? std::max(0, *request.y) : current.y;
    }

    WindowGeometry out;
    out.frame = {x, y, width, height};
    // One explicit dimension is enough to make the chosen size the minimum on both axes, so the
    // user cannot shrink the window below it.
    if (request.width || request.height) {
        out.min_width = std::min(width, max_w);
        out.min_height = std::min(height, max_h);
    } else {
        out.min_width = std::min(config.min_w, width);
        out.min_height = std::min(config.min_h, height);
    }
    return out;
}

// With margins 24 and 96 a 1440 x 900 screen gives 1416 x 804, placed at x 12 and y 32.
WindowGeometry compute_maximized_geometry(ScreenSize screen, int margin_width, int margin_height) {
    const int width = std::max(screen.width - margin_width, MAXIMIZED_MIN_WIDTH);
    const int height = std::max(screen.height - margin_height, MAXIMIZED_MIN_HEIGHT);
    const int x = std::max(0, floor_div(screen.width - width, 2));
    const int y = std::max(0, floor_div(screen.height - height, 3));
    return {{x, y, width, height}, MAXIMIZED_MIN_WIDTH, MAXIMIZED_MIN_HEIGHT};
}

ScreenPoint toast_position(const std::optional<ScreenRect>& parent, ScreenSize screen, int width, int height) {
    if (!parent) return {std::max(0, screen.width - width - 50), 80};
    // The upper bound is raised to 0 because std::clamp requires low <= high, which a toast wider
    // than the screen would break.
    const int x = std::clamp(parent->x + parent->width - width - 20, 0, std::max(0, screen.width - width - 20));
    const int y = std::clamp(parent->y + 20, 0, std::max(0, screen.height - height - 40));
    return {x, y};
}

double toast_fade_opacity(int step) {
    return std::min(TOAST_OPACITY, TOAST_OPACITY * step / TOAST_FADE_STEPS);
}

int question_text_lines(std::string_view message) {
    const int lines = static_cast<int>(std::count(message.begin(), message.end(), '\n')) + 1;
    // A one-line message gets 5 lines, five lines get 6, and seven or more get 8.
    return std::clamp(lines + 1, 5, 8);
}

ScreenPoint status_explanation_position(const ScreenRect& parent) {
    return {parent.x + floor_div(parent.width, 2) - 250, parent.y + floor_div(parent.height, 2) - 200};
}

int fitted_column_width(const std::vector<MeasuredRow>& rows, bool tree_column, HostSystem system) {
    const int indent = tree_column ? 20 : 0;
    const int padding = tree_column ? (system == HostSystem::MacOS ? 28 : 24) : 12;
    int widest = 0;
    // In the tree column a text of 120 pixels at level 2 counts as 160 and, with padding 24, gives
    // 184. No rows at all give 150.
    for (const MeasuredRow& row : rows) widest = std::max(widest, row.text_width + row.level * indent);
    return std::max(widest + padding, 150);
}

int autosize_target_width(int fitted, int current_width, bool grow_only, std::optional<int> max_width) {
    int width = grow_only ? std::max(fitted, current_width) : fitted;
    // The maximum comes last and so wins over grow-only: fitted 200, current 500 and maximum 360
    // give 360.
    if (max_width && *max_width > 0) width = std::min(width, *max_width);
    return width;
}

int default_autosize_delay_ms(HostSystem system) { return system == HostSystem::MacOS ? 125 : 75; }

}  // namespace fiscora
