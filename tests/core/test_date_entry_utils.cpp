// Rules of the guided date fields: reading the text, completion while typing,
// the check on leaving, the part selected on a click, and the calendar grid.
#include <gtest/gtest.h>

#include <string>

#include "fiscora/utils/date_entry_utils.h"

namespace du = fiscora::date_entry_utils;
using namespace std::chrono;

namespace {

// Does not check that the day exists in the month, so the callers must pass real dates.
du::Date ymd(int y, unsigned m, unsigned d) { return du::Date{year{y}, month{m}, day{d}}; }

// Types `keys` one by one at the cursor, as the field would, keeping what the
// aid writes back.
std::vector<std::string> type_keys(std::string text, int cursor, const std::string& keys) {
    // Gets one entry per key, including keys that the aid throws away, so a refused key shows up
    // as a repeated text.
    std::vector<std::string> seen;
    for (const char key : keys) {
        text.insert(static_cast<std::size_t>(cursor), 1, key);
        ++cursor;
        const auto outcome = du::auto_format(text, cursor);
        text = outcome.text;
        // When the aid selects a part, the cursor goes to the end of that selection. The next key
        // is then inserted after it, without replacing the selected characters.
        cursor = outcome.selection ? outcome.selection->second : outcome.cursor;
        seen.push_back(text);
    }
    return seen;
}

// Day and month may have one or two digits, the year must have four, and surrounding spaces are
// refused. A well-formed text still fails when the calendar lacks the day: 29/02 reads in 2024 but
// not in 2025 or 2026.
TEST(DateEntryUtilsTest, ReadsOnlyRealDaysInTheFieldLayout) {
    const std::pair<const char*, std::optional<du::Date>> cases[] = {
        {"15/02/2026", ymd(2026, 2, 15)}, {"1/5/2026", ymd(2026, 5, 1)},   {"29/02/2024", ymd(2024, 2, 29)},
        {"31/04/2026", std::nullopt},     {"29/02/2026", std::nullopt},    {"29/02/2025", std::nullopt},
        {"2026-02-15", std::nullopt},     {"15/02/26", std::nullopt},      {"15/02/20261", std::nullopt},
        {"015/02/2026", std::nullopt},    {"00/01/2026", std::nullopt},    {"15/13/2026", std::nullopt},
        {"", std::nullopt},               {" 15/02/2026", std::nullopt},   {"abc", std::nullopt},
    };
    for (const auto& [text, date] : cases) EXPECT_EQ(du::parse_date(text), date) << '"' << text << '"';
    EXPECT_EQ(du::format_date(ymd(2026, 3, 5)), "05/03/2026");
}

TEST(DateEntryUtilsTest, TypingDigitsInsertsSlashesAndDropsExtraDigits) {
    // The first "1" waits, since it may still become 10 to 19. The "5" completes the day and
    // brings its slash at once, and "02" does the same for the month. The ninth digit finds the
    // year full and leaves the text as it was.
    EXPECT_EQ(type_keys("", 0, "150220269"),
              (std::vector<std::string>{"1", "15/", "15/0", "15/02/", "15/02/2", "15/02/20", "15/02/202",
                                        "15/02/2026", "15/02/2026"}));
    // Letters vanish; a slash after the day's slash is not doubled.
    EXPECT_EQ(type_keys("15/", 3, "a/"), (std::vector<std::string>{"15/", "15/"}));
    // A day of 4 to 9 and a month of 2 to 9 are complete after one digit.
    EXPECT_EQ(type_keys("", 0, "43"), (std::vector<std::string>{"04/", "04/03/"}));
}

// A part takes one digit when a second could not fit. In "1322026" the day takes 13, the month
// takes 2 alone and becomes 02, and 2026 is left for the year. Slashes already in the text end a
// part early, so "15/2" gives 15/02/.
TEST(DateEntryUtilsTest, PastedDigitsAreDealtIntoTheParts) {
    const std::pair<const char*, const char*> cases[] = {
        {"15022026", "15/02/2026"}, {"4122026", "04/12/2026"}, {"150", "15/0"},
        {"1322026", "13/02/2026"},  {"15", "15/"},             {"15/2", "15/02/"},
        {"a1b5", "15/"},
    };
    for (const auto& [pasted, expected] : cases) {
        // The cursor starts at the end of the pasted text and must finish at the end of the
        // rewritten one, whether that grew by slashes and zeros or shrank by dropped letters.
        const auto outcome = du::auto_format(pasted, static_cast<int>(std::string(pasted).size()));
        EXPECT_EQ(outcome.text, expected) << pasted;
        EXPECT_EQ(outcome.cursor, static_cast<int>(outcome.text.size())) << pasted;
    }
}

TEST(DateEntryUtilsTest, TypingOverASelectedPartMovesToTheNextPart) {
    // 15/02/2026 with the day selected, then "4": the day completes at once.
    auto outcome = du::auto_format("4/02/2026", 1);
    EXPECT_EQ(outcome.text, "04/02/2026");
    // Checked with ASSERT because the next line dereferences the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(outcome.selection.has_value());
    // Selections are start and end offsets with the end left out: 3 to 5 is the month, 6 to 10 the
    // year.
    EXPECT_EQ(*outcome.selection, (std::pair{3, 5}));
    // The month selected, then "3".
    outcome = du::auto_format("15/3/2026", 4);
    EXPECT_EQ(outcome.text, "15/03/2026");
    ASSERT_TRUE(outcome.selection.has_value());
    EXPECT_EQ(*outcome.selection, (std::pair{6, 10}));
    // The day selected, then "1" and "2": nothing to change, nothing selected.
    for (const auto& [text, cursor] : {std::pair{"1/02/2026", 1}, std::pair{"12/02/2026", 2}}) {
        outcome = du::auto_format(text, cursor);
        EXPECT_FALSE(outcome.changed) << text;
        EXPECT_EQ(outcome.text, text);
        EXPECT_EQ(outcome.cursor, cursor);
        EXPECT_FALSE(outcome.selection.has_value());
    }
    // A deletion in the middle keeps the cursor inside the shorter text.
    outcome = du::auto_format("15/02/20x26", 8);
    EXPECT_EQ(outcome.text, "15/02/2026");
    // The dropped letter stood right of the cursor, so the eight characters before it have not
    // moved.
    EXPECT_EQ(outcome.cursor, 8);
}

TEST(DateEntryUtilsTest, LeavingTheFieldCompletesOrFallsBackToTheDefault) {
    // The fallback lies in 2026 and the current year is given as 2031, so the year of a result
    // tells which path produced it. Passing the year in also keeps the test independent of the
    // clock.
    const du::Date fallback = ymd(2026, 7, 1);
    const std::pair<const char*, du::Date> cases[] = {
        {"15/02", ymd(2031, 2, 15)},          // one slash: the current year is added
        {" 15/02 ", ymd(2031, 2, 15)},
        {"15/02/", fallback},                 // two slashes are not completed
        {"5/02", fallback},                   // halves must be two characters
        {"", fallback},
        {"31/04/2026", fallback},
        {"abc", fallback},
        {"29/02/2031", fallback},
        {"1/5/2026", ymd(2026, 5, 1)},
        {"15/02/2026", ymd(2026, 2, 15)},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(du::validated_date(text, fallback, 2031), expected) << '"' << text << '"';
    }
    EXPECT_EQ(du::format_date(du::validated_date("1/5/2026", fallback, 2031)), "01/05/2026");
}

// A cursor touching a slash belongs to the part on its own side: 2 is still the day and 3 already
// the month, 5 is the month and 6 the year.
TEST(DateEntryUtilsTest, ClickSelectsThePartUnderTheCursor) {
    const std::pair<int, du::Segment> cases[] = {
        {0, {0, 2}}, {2, {0, 2}}, {3, {3, 5}}, {4, {3, 5}}, {5, {3, 5}}, {6, {6, 10}}, {8, {6, 10}}, {10, {6, 10}},
    };
    for (const auto& [cursor, segment] : cases) {
        EXPECT_EQ(du::segment_at(cursor).start, segment.start) << cursor;
        EXPECT_EQ(du::segment_at(cursor).end, segment.end) << cursor;
    }
}

// The third argument is the first day of the week, counted from Monday as 0 to Sunday as 6.
TEST(DateEntryUtilsTest, MonthGridHasSixWeeksFromTheFirstWeekday) {
    auto grid = du::month_grid(2026, 2, 6);
    ASSERT_EQ(grid.size(), 42u);
    EXPECT_EQ(grid.front(), ymd(2026, 2, 1));
    EXPECT_EQ(weekday{sys_days{grid.front()}}, Sunday);
    // February 2026 begins on a Sunday, so no January days lead the grid. Its 28 days leave 42 -
    // 28 = 14 cells for March.
    EXPECT_EQ(grid.back(), ymd(2026, 3, 14));
    for (std::size_t i = 1; i < grid.size(); ++i) EXPECT_EQ(sys_days{grid[i]} - sys_days{grid[i - 1]}, days{1});

    grid = du::month_grid(2026, 8, 6);
    // 1 August 2026 is a Saturday: six days of July come first, then 31 of August, and 5 cells
    // remain for September.
    EXPECT_EQ(grid.front(), ymd(2026, 7, 26));
    EXPECT_EQ(grid.back(), ymd(2026, 9, 5));
    // Monday first: February 2026 starts in the week of Monday 26 January.
    grid = du::month_grid(2026, 2, 0);
    EXPECT_EQ(grid.front(), ymd(2026, 1, 26));
    EXPECT_EQ(weekday{sys_days{grid.front()}}, Monday);
}

// The wanted day is passed in unchanged for each month and only the result is clamped. That is why
// March is back at 31 after February gave 28.
TEST(DateEntryUtilsTest, FocusDayIsClampedPerMonthAndKept) {
    const unsigned focus = 31;
    EXPECT_EQ(du::target_date(2026, 1, focus), ymd(2026, 1, 31));
    EXPECT_EQ(du::target_date(2026, 2, focus), ymd(2026, 2, 28));
    EXPECT_EQ(du::target_date(2028, 2, focus), ymd(2028, 2, 29));
    EXPECT_EQ(du::target_date(2026, 3, focus), ymd(2026, 3, 31));
    EXPECT_EQ(du::target_date(2026, 4, focus), ymd(2026, 4, 30));
}

TEST(DateEntryUtilsTest, MonthArrowsWrapYearsWithinTheBounds) {
    EXPECT_EQ(du::step_month(2026, 1, -1, 1926, 2126)->year, 2025);
    EXPECT_EQ(du::step_month(2026, 1, -1, 1926, 2126)->month, 12u);
    EXPECT_EQ(du::step_month(2026, 12, 1, 1926, 2126)->year, 2027);
    EXPECT_EQ(du::step_month(2026, 12, 1, 1926, 2126)->month, 1u);
    EXPECT_EQ(du::step_month(2026, 6, 1, 1926, 2126)->month, 7u);
    // Both bounds are valid years themselves; only a step beyond them gives no value.
    EXPECT_FALSE(du::step_month(1926, 1, -1, 1926, 2126).has_value());
    EXPECT_FALSE(du::step_month(2126, 12, 1, 1926, 2126).has_value());
}

// Two separate checks. The first judges half-typed text by its characters and length, so "" and
// "0000" pass. The second reads the finished year, trims spaces and applies the bounds.
TEST(DateEntryUtilsTest, YearPickerTextRules) {
    for (const char* ok : {"", "2", "2026", "0000"}) EXPECT_TRUE(du::is_acceptable_year_text(ok)) << ok;
    for (const char* refused : {"20261", "20a6", "x", " 2026"}) EXPECT_FALSE(du::is_acceptable_year_text(refused)) << refused;
    EXPECT_EQ(du::parse_year(" 2030 ", 1926, 2126), 2030);
    EXPECT_FALSE(du::parse_year("2127", 1926, 2126).has_value());
    EXPECT_FALSE(du::parse_year("", 1926, 2126).has_value());
    EXPECT_FALSE(du::parse_year("20x0", 1926, 2126).has_value());
}

// The header takes the same first weekday number as the grid, so both must be given the same value
// to line up. An unknown language falls back to Spanish, and dates keep day before month in both
// languages.
TEST(DateEntryUtilsTest, CalendarTextsPerLanguage) {
    EXPECT_EQ(du::header_days("es", 6), (std::array<std::string_view, 7>{"Do", "Lu", "Ma", "Mi", "Ju", "Vi", "Sa"}));
    EXPECT_EQ(du::header_days("en", 0), (std::array<std::string_view, 7>{"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"}));
    EXPECT_EQ(du::calendar_language("fr"), "es");
    EXPECT_EQ(du::calendar_texts("en").months[1], "February");
    EXPECT_EQ(du::today_text("es", ymd(2026, 3, 5)), "Hoy: 05/03/2026");
    EXPECT_EQ(du::today_text("en", ymd(2026, 3, 5)), "Today: 05/03/2026");
}

TEST(DateEntryUtilsTest, PopupOpensAboveWhenItWouldLeaveTheScreen) {
    // Field from y 100 to 130, popup 250 high.
    EXPECT_EQ(du::popup_position(40, 100, 130, 250, 1000).y, 132);
    EXPECT_EQ(du::popup_position(40, 100, 130, 250, 1000).x, 40);
    // Below the field the popup would end at 930 + 2 + 250 = 1182, past the screen height of 1000.
    // It goes above instead, with the same gap of 2: 900 - 250 - 2 = 648.
    EXPECT_EQ(du::popup_position(40, 900, 930, 250, 1000).y, 648);
}

}  // namespace
