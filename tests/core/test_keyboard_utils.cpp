/*
 * Checks the binding texts, wheel bindings and scroll arithmetic that PlatformKeyboardManager
 * gives for macOS, Windows and Linux. The text and binding getters take the host system as an
 * argument, so one run on one machine covers the three systems. Expected results sit in tables,
 * one row per system or wheel event, and a loop passes the rows to the getters. Where a getter for
 * a list has a twin for a single value, the twin must return the first entry of that list.
 */
#include <gtest/gtest.h>

#include "fiscora/utils/platform/keyboard_utils.h"

using fiscora::HostSystem;
using fiscora::PlatformKeyboardManager;
using fiscora::WheelEvent;
using Strings = std::vector<std::string>;

TEST(PlatformKeyboardManager, TextsOfEachSystem) {
    struct Case {
        HostSystem system;
        const char* symbol;
        const char* name;
        const char* search;
        const char* search_display;
        // Order counts in both lists: vectors compare element by element, and the front entry is
        // also what the single-value getter must return. Moving "<Control-equal>" to the front
        // would fail both checks.
        Strings zoom_in;
        Strings zoom_out;
    };
    const Case cases[] = {
        {HostSystem::MacOS, "\u2318", "Command", "<Command-f>", "\u2318+F",
         {"<Command-plus>", "<Command-equal>", "<Command-KP_Add>"},
         {"<Command-minus>", "<Command-underscore>", "<Command-KP_Subtract>"}},
        {HostSystem::Windows, "Ctrl", "Control", "<Control-f>", "Ctrl+F",
         {"<Control-plus>", "<Control-equal>", "<Control-KP_Add>"},
         {"<Control-minus>", "<Control-underscore>", "<Control-KP_Subtract>"}},
        {HostSystem::Linux, "Ctrl", "Control", "<Control-f>", "Ctrl+F",
         {"<Control-plus>", "<Control-equal>", "<Control-KP_Add>"},
         {"<Control-minus>", "<Control-underscore>", "<Control-KP_Subtract>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlatformKeyboardManager::get_modifier_symbol(c.system), c.symbol);
        EXPECT_EQ(PlatformKeyboardManager::get_modifier_name(c.system), c.name);
        EXPECT_EQ(PlatformKeyboardManager::get_search_shortcut_sequence(c.system), c.search);
        EXPECT_EQ(PlatformKeyboardManager::get_search_shortcut_display(c.system), c.search_display);
        EXPECT_EQ(PlatformKeyboardManager::get_zoom_in_shortcut_sequences(c.system), c.zoom_in);
        EXPECT_EQ(PlatformKeyboardManager::get_zoom_in_shortcut_sequence(c.system), c.zoom_in.front());
        EXPECT_EQ(PlatformKeyboardManager::get_zoom_out_shortcut_sequences(c.system), c.zoom_out);
        EXPECT_EQ(PlatformKeyboardManager::get_zoom_out_shortcut_sequence(c.system), c.zoom_out.front());
    }
    // Only macOS lower-cases the key.
    EXPECT_EQ(PlatformKeyboardManager::get_platform_shortcut_sequence("S", HostSystem::MacOS), "<Command-s>");
    EXPECT_EQ(PlatformKeyboardManager::get_platform_shortcut_sequence("S", HostSystem::Linux), "<Control-S>");
}

// X11 reports wheel turns as presses of buttons 4 and 5, so Linux needs two bindings where the
// other systems need one.
TEST(PlatformKeyboardManager, WheelBindingsOfEachSystem) {
    struct Case {
        HostSystem system;
        Strings wheel;
        Strings zoom;
    };
    const Case cases[] = {
        {HostSystem::MacOS, {"<MouseWheel>"}, {"<Command-MouseWheel>"}},
        {HostSystem::Windows, {"<MouseWheel>"}, {"<Control-MouseWheel>"}},
        {HostSystem::Linux, {"<Button-4>", "<Button-5>"}, {"<Control-Button-4>", "<Control-Button-5>"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlatformKeyboardManager::get_scroll_wheel_events(c.system), c.wheel);
        EXPECT_EQ(PlatformKeyboardManager::get_zoom_scroll_modifier_events(c.system), c.zoom);
        // On Linux this yields only "<Control-Button-4>", one of the two directions; the list
        // getter is needed to bind both.
        EXPECT_EQ(PlatformKeyboardManager::get_zoom_scroll_modifier_event(c.system), c.zoom.front());
    }
}

// The sign gives the direction, negative for up, and the step gives the size. The size of the
// delta plays no part: 120 with step 1 gives -1, while 1 with step 2 gives -2.
TEST(PlatformKeyboardManager, ScrollUnitsOfWheelEvents) {
    struct Case {
        WheelEvent event;
        int step;
        int units;
    };
    const Case cases[] = {
        {{4, std::nullopt}, 3, -3},   // X11 wheel up
        {{5, std::nullopt}, 3, 3},    // X11 wheel down
        {{std::nullopt, -120}, 3, 3}, // Windows wheel down
        {{std::nullopt, 120}, 1, -1},
        {{std::nullopt, 1}, 2, -2},   // macOS small deltas
        {{std::nullopt, std::nullopt}, 3, 0},
        {{std::nullopt, 0}, 3, 0},
        {{1, std::nullopt}, 3, 0},    // another button
        {{4, std::nullopt}, 0, -1},   // a step below 1 counts as 1
        {{std::nullopt, -120}, -5, 1},
        {{5, 120}, 2, 2},             // the button number wins over the delta
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlatformKeyboardManager::get_scroll_units_from_event(c.event, c.step), c.units)
            << "num " << c.event.num.value_or(-1) << " delta " << c.event.delta.value_or(0) << " step " << c.step;
    }
    // With the step left out, wheel down moves one unit.
    EXPECT_EQ(PlatformKeyboardManager::get_scroll_units_from_event({5, std::nullopt}), 1);
}
