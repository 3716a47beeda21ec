#pragma once
// The arithmetic of window sizes and places, apart from any window: screen
// size in, geometry out. The window kit applies the results.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/utils/platform/host_system.h"

namespace fiscora {

// One row of a size preset.
struct SizeConfig {
    double width_pct = 0;
    double height_pct = 0;
    int min_w = 0;
    int min_h = 0;
};

// A preset for the three screen-width bands: up to 1366 pixels, up to 1600, wider.
struct SizePresetBands {
    SizeConfig up_to_1366;
    SizeConfig up_to_1600;
    SizeConfig wider;

    const SizeConfig& for_screen_width(int screen_width) const;
};

using SizePresets = std::map<std::string, SizePresetBands, std::less<>>;

// "small", "medium", "large" and "wide". ("full" maximises instead.)
const SizePresets& DEFAULT_SIZE_PRESETS();

constexpr int SAFE_MARGIN_WIDTH = 100;
constexpr int SAFE_MARGIN_HEIGHT = 100;
constexpr int MACOS_MAXIMIZE_MARGIN_WIDTH = 24;
constexpr int MACOS_MAXIMIZE_MARGIN_HEIGHT = 96;
constexpr int TREEVIEW_MAX_WIDTH_ASSISTANT = 360;
constexpr int TREEVIEW_MAX_WIDTH_PATH = 420;
// Smallest size of a window maximised by computation.
constexpr int MAXIMIZED_MIN_WIDTH = 900;
constexpr int MAXIMIZED_MIN_HEIGHT = 640;

struct ScreenSize {
    int width = 0;
    int height = 0;
};

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const ScreenRect&) const = default;
};

// What a window asks for; the fields default as the window kit's callers expect.
struct GeometryRequest {
    std::string preset = "medium";
    std::optional<int> width = std::nullopt;
    std::optional<int> height = std::nullopt;
    std::optional<int> x = std::nullopt;
    std::optional<int> y = std::nullopt;
    bool center = true;
    int margin_width = SAFE_MARGIN_WIDTH;
    int margin_height = SAFE_MARGIN_HEIGHT;
};

struct WindowGeometry {
    ScreenRect frame;
    int min_width = 0;
    int min_height = 0;

    bool operator==(const WindowGeometry&) const = default;
};

// Size, place and minimum of a window on a screen of `screen`. `current` is
// where the window stands now (kept for a coordinate that is neither given nor
// centred). A preset the table lacks counts as "medium". Preset sizes stay
// within the screen less the margins but are raised to the preset's minimum;
// an explicit size is only cut to the screen less the margins. A centred window
// stands a quarter of the margin height above the middle.
WindowGeometry compute_window_geometry(ScreenSize screen, const GeometryRequest& request, ScreenRect current = {},
                                       const SizePresets& presets = DEFAULT_SIZE_PRESETS());

// A maximised window computed by hand (macOS, or where the system refuses the
// maximised state): the screen less the margins, at least 900 x 640, centred
// across and a third of the free height down. The minimum is 900 x 640.
WindowGeometry compute_maximized_geometry(ScreenSize screen, int margin_width, int margin_height);

// Top-left corner of a toast of `width` x `height`: 20 pixels inside the top
// right of a usable parent (kept on the screen), else near the screen's top
// right corner.
struct ScreenPoint {
    int x = 0;
    int y = 0;
    bool operator==(const ScreenPoint&) const = default;
};
ScreenPoint toast_position(const std::optional<ScreenRect>& usable_parent, ScreenSize screen, int width, int height);

// Opacity of fade step `step` (1 to 6) of a toast: 0.97 * step / 6, at most 0.97.
double toast_fade_opacity(int step);
constexpr int TOAST_FADE_STEPS = 6;
constexpr int TOAST_FADE_INTERVAL_MS = 16;
constexpr double TOAST_OPACITY = 0.97;

// Lines of the scrollable question's text area: one more than the message has
// lines (line breaks plus one), at least 5 and at most 8.
int question_text_lines(std::string_view message);

// Where the status explanation opens over a parent window: 250 pixels left of
// and 200 above the parent's centre (halves dropping fractions).
ScreenPoint status_explanation_position(const ScreenRect& parent);

// One measured row of a list: the pixel width of its text and its nesting level
// (0 for a top-level row).
struct MeasuredRow {
    int text_width = 0;
    int level = 0;
};

// Fitted width of a list column: the widest row (plus 20 pixels per level in the
// tree column) plus the padding (24, 28 on macOS, in the tree column; 12 in
// others), never less than 150.
int fitted_column_width(const std::vector<MeasuredRow>& rows, bool tree_column,
                        HostSystem system = current_host_system());

// The width a scheduled autosize sets: the fitted width, with grow-only the
// larger of it and the current width, then cut to a maximum above 0.
int autosize_target_width(int fitted, int current_width, bool grow_only, std::optional<int> max_width);

// Delay of a scheduled autosize without one given: 125 ms on macOS, 75 elsewhere.
int default_autosize_delay_ms(HostSystem system = current_host_system());

}  // namespace fiscora
