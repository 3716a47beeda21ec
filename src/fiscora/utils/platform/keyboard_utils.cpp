/*
 * Spells keyboard and mouse-wheel bindings as event strings and turns a wheel event into a signed
 * scroll step. Results depend only on the arguments, since no state is kept between calls. The
 * system decides two things: the modifier word, and whether the wheel is bound as numbered buttons
 * or as one wheel event. Shortcut strings with fixed keys go through one helper that keeps the
 * key's case, while a caller's own key is joined separately.
 */
#include "fiscora/utils/platform/keyboard_utils.h"

#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

bool is_mac(HostSystem system) { return system == HostSystem::MacOS; }
// X11 reports wheel clicks as buttons 4 and 5.
bool uses_buttons(HostSystem system) { return system == HostSystem::Linux || system == HostSystem::Other; }

// The modifier joined to each key as written: key names such as "KP_Add" are
// case-sensitive, so they must not pass through the lower-casing of
// get_platform_shortcut_sequence.
std::vector<std::string> sequences(const std::vector<std::string>& keys, HostSystem system) {
    // With the keys "plus" and "KP_Add", macOS gives "<Command-plus>" and "<Command-KP_Add>", in
    // the order of the input.
    const std::string modifier = PlatformKeyboardManager::get_modifier_name(system);
    std::vector<std::string> result;
    for (const auto& key : keys) result.push_back("<" + modifier + "-" + key + ">");
    return result;
}

}  // namespace

std::string PlatformKeyboardManager::get_platform_shortcut_sequence(const std::string& key, HostSystem system) {
    if (is_mac(system)) {
        return "<Command-" + text_utils::ascii_lower(key) + ">";
    }
    return "<Control-" + key + ">";
}

std::string PlatformKeyboardManager::get_modifier_symbol(HostSystem system) {
    return is_mac(system) ? "\u2318" : "Ctrl";
}

std::string PlatformKeyboardManager::get_modifier_name(HostSystem system) {
    return is_mac(system) ? "Command" : "Control";
}

std::string PlatformKeyboardManager::get_search_shortcut_sequence(HostSystem system) {
    return sequences({"f"}, system).front();
}

std::string PlatformKeyboardManager::get_search_shortcut_display(HostSystem system) {
    return is_mac(system) ? "\u2318+F" : "Ctrl+F";
}

std::string PlatformKeyboardManager::get_zoom_in_shortcut_sequence(HostSystem system) {
    return sequences({"plus"}, system).front();
}

std::vector<std::string> PlatformKeyboardManager::get_zoom_in_shortcut_sequences(HostSystem system) {
    // "plus" stays first so that the list begins with the same binding the single-sequence version
    // returns.
    return sequences({"plus", "equal", "KP_Add"}, system);
}

std::string PlatformKeyboardManager::get_zoom_out_shortcut_sequence(HostSystem system) {
    return sequences({"minus"}, system).front();
}

std::vector<std::string> PlatformKeyboardManager::get_zoom_out_shortcut_sequences(HostSystem system) {
    return sequences({"minus", "underscore", "KP_Subtract"}, system);
}

std::vector<std::string> PlatformKeyboardManager::get_scroll_wheel_events(HostSystem system) {
    if (uses_buttons(system)) return {"<Button-4>", "<Button-5>"};
    return {"<MouseWheel>"};
}

std::vector<std::string> PlatformKeyboardManager::get_zoom_scroll_modifier_events(HostSystem system) {
    if (is_mac(system)) return {"<Command-MouseWheel>"};
    // Wheel up and wheel down are separate buttons here, so both need a binding; the other systems
    // need one event for both directions.
    if (uses_buttons(system)) return {"<Control-Button-4>", "<Control-Button-5>"};
    return {"<Control-MouseWheel>"};
}

std::string PlatformKeyboardManager::get_zoom_scroll_modifier_event(HostSystem system) {
    // On a button system this is "<Control-Button-4>" alone; callers that need both directions
    // must use the list.
    return get_zoom_scroll_modifier_events(system).front();
}

int PlatformKeyboardManager::get_scroll_units_from_event(const WheelEvent& event, int step) {
    if (step <= 0) step = 1;
    // The button number is checked before the delta, so it decides when both are set. With a step
    // of 3, button 4 gives -3; with no button, a delta of -120 gives 3, because only the sign of
    // the delta counts.
    if (event.num == 4) return -step;
    if (event.num == 5) return step;
    if (event.delta) {
        if (*event.delta > 0) return -step;
        if (*event.delta < 0) return step;
    }
    return 0;
}

}  // namespace fiscora
