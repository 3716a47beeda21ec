#pragma once
// Keyboard shortcuts and mouse-wheel bindings spelled for the running system:
// Command on macOS, Control elsewhere; sequences in the "<Modifier-key>" event
// notation the windows bind with. Each operation takes the system, defaulting
// to the one the program runs on.
#include <optional>
#include <string>
#include <vector>

#include "fiscora/utils/platform/host_system.h"

namespace fiscora {

// One mouse-wheel event: the button number of X11 wheel clicks (4 up, 5 down)
// or the wheel delta of other systems.
struct WheelEvent {
    std::optional<int> num;
    std::optional<int> delta;
};

class PlatformKeyboardManager {
public:
    static std::string get_platform_shortcut_sequence(const std::string& key,
                                                      HostSystem system = current_host_system());
    static std::string get_modifier_symbol(HostSystem system = current_host_system());
    static std::string get_modifier_name(HostSystem system = current_host_system());

    static std::string get_search_shortcut_sequence(HostSystem system = current_host_system());
    static std::string get_search_shortcut_display(HostSystem system = current_host_system());

    static std::string get_zoom_in_shortcut_sequence(HostSystem system = current_host_system());
    static std::vector<std::string> get_zoom_in_shortcut_sequences(HostSystem system = current_host_system());
    static std::string get_zoom_out_shortcut_sequence(HostSystem system = current_host_system());
    static std::vector<std::string> get_zoom_out_shortcut_sequences(HostSystem system = current_host_system());

    static std::vector<std::string> get_scroll_wheel_events(HostSystem system = current_host_system());
    static std::vector<std::string> get_zoom_scroll_modifier_events(HostSystem system = current_host_system());
    static std::string get_zoom_scroll_modifier_event(HostSystem system = current_host_system());

    // Scroll units of one wheel event: button 4 or a positive delta scrolls
    // back by `step`, button 5 or a negative delta forward; anything else 0.
    // A step of zero or less counts as 1.
    static int get_scroll_units_from_event(const WheelEvent& event, int step = 1);
};

}  // namespace fiscora
