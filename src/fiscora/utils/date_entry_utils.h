#pragma once
// The rules of the guided day/month/year date fields ("%d/%m/%Y"): reading and
// writing the text, completion while typing, the check on leaving, the part
// selected on a click, and the month grid of the calendar popup. Standard
// types only; the widgets (views/widgets/) apply these to their fields.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fiscora::date_entry_utils {

using Date = std::chrono::year_month_day;

inline constexpr std::string_view DATE_FORMAT = "%d/%m/%Y";

// Today in local time.
Date today();

// The text is a day of one or two digits, "/", a month of one or two digits,
// "/" and a year of exactly four digits, naming a real calendar day.
std::optional<Date> parse_date(std::string_view text);
// Two-digit day and month, four-digit year: "05/03/2026".
std::string format_date(const Date& date);

// --- while typing ---

struct AutoFormatOutcome {
    std::string text;     // the field's new text
    int cursor = 0;       // the cursor position afterwards, in characters
    bool changed = false; // whether the text was rewritten
    // A part to select after the change: [start, end), cursor at end.
    std::optional<std::pair<int, int>> selection;
};

// Completion of the text `text` with the cursor at `cursor` (characters):
// digits dealt into day, month and year, slashes and leading zeros inserted.
AutoFormatOutcome auto_format(std::string_view text, int cursor);

// The part under the cursor: day [0,2), month [3,5) or year [6,10); the
// cursor goes to the end of that part.
struct Segment {
    int start = 0;
    int end = 0;
};
Segment segment_at(int cursor);

// --- on leaving ---

// "15/02" (one "/", both halves two characters) gains "/" and the year.
std::string complete_with_year(std::string_view text, int current_year);
// The date a field ends with: its completed text read as a date, else the default.
Date validated_date(std::string_view text, const Date& default_date, int current_year);

// --- calendar popup ---

struct CalendarTexts {
    std::array<std::string_view, 12> months;
    std::array<std::string_view, 7> weekdays;  // Monday first
    std::string_view today_label;
};
// "es" and "en"; any other language gives the Spanish texts.
const CalendarTexts& calendar_texts(std::string_view language);
// "es" or "en"; anything else becomes "es".
std::string calendar_language(std::string_view language);
// The weekday abbreviations starting on `first_weekday` (0 = Monday .. 6 = Sunday).
std::array<std::string_view, 7> header_days(std::string_view language, int first_weekday = 6);
// "Hoy: 05/03/2026".
std::string today_text(std::string_view language, const Date& today);

unsigned days_in_month(int year, unsigned month);
// The focus day lowered to the length of the month.
Date target_date(int year, unsigned month, unsigned focus_day);
// Six weeks starting on `first_weekday`, the first holding the 1st of the month.
std::vector<Date> month_grid(int year, unsigned month, int first_weekday = 6);

struct YearMonth {
    int year = 0;
    unsigned month = 1;
};
// One month back (delta -1) or forward (+1); nothing when the year would
// leave [min_year, max_year].
std::optional<YearMonth> step_month(int year, unsigned month, int delta, int min_year, int max_year);

// Keystroke filter of the year picker: empty or up to four digits.
bool is_acceptable_year_text(std::string_view text);
// The trimmed text as a year within [min_year, max_year], or nothing.
std::optional<int> parse_year(std::string_view text, int min_year, int max_year);

// Top-left corner of the popup: under the master widget, 2 pixels apart,
// or above it when it would reach below `screen_bottom`.
struct PopupPosition {
    int x = 0;
    int y = 0;
};
PopupPosition popup_position(int master_left, int master_top, int master_bottom, int popup_height,
                             int screen_bottom);

}  // namespace fiscora::date_entry_utils
