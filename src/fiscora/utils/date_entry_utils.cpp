/*
 * Reads, completes and writes day/month/year text for date fields and computes the contents and
 * position of a calendar popup. While typing, auto_format rebuilds the text and says where cursor
 * and selection go; on leaving, validated_date adds a missing year through complete_with_year and
 * hands the result to parse_date, with a default as the way out. The popup functions work on plain
 * numbers and std::chrono dates. The functions keep no state between calls; what they share is the
 * fixed language tables.
 */
#include "fiscora/utils/date_entry_utils.h"

#include <algorithm>
#include <charconv>

#include <QDate>
#include <QList>
#include <QString>

namespace fiscora::date_entry_utils {

namespace {

using namespace std::chrono;

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Gives one element per character, so that lengths and cursor positions count characters and not
// UTF-8 bytes.
std::u32string to_u32(std::string_view text) {
    const auto ucs4 = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

std::string digits_of(std::u32string_view piece) {
    std::string digits;
    for (const char32_t c : piece) {
        if (is_digit(c)) digits.push_back(static_cast<char>(c));
    }
    return digits;
}

// Returns one piece more than there are slashes, empty ones included, so pieces[0] exists even for
// empty text. The views point into `text`.
std::vector<std::u32string_view> split_slashes(const std::u32string& text) {
    std::vector<std::u32string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(U'/', start);
        if (end == std::u32string::npos) {
            pieces.emplace_back(text.data() + start, text.size() - start);
            return pieces;
        }
        pieces.emplace_back(text.data() + start, end - start);
        start = end + 1;
    }
}

// Gives 0 when nothing can be read or the number exceeds int. The callers limit the length first:
// four digits in parse_date, nine characters in parse_year.
int to_int(std::string_view digits) {
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

std::string two_digits(unsigned value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

}  // namespace

Date today() {
    const QDate now = QDate::currentDate();
    return Date{year{now.year()}, month{static_cast<unsigned>(now.month())}, day{static_cast<unsigned>(now.day())}};
}

std::optional<Date> parse_date(std::string_view text) {
    // d{1,2} "/" m{1,2} "/" yyyy, nothing else.
    std::size_t i = 0;
    // Takes as many digits as it can up to `max` and moves the shared position i, which take_slash
    // continues from. A failure leaves i advanced, which is harmless because the parse stops
    // there.
    auto take_digits = [&](std::size_t min, std::size_t max) -> std::optional<std::string_view> {
        const std::size_t start = i;
        while (i < text.size() && i - start < max && text[i] >= '0' && text[i] <= '9') ++i;
        if (i - start < min) return std::nullopt;
        return text.substr(start, i - start);
    };
    auto take_slash = [&]() {
        if (i < text.size() && text[i] == '/') {
            ++i;
            return true;
        }
        return false;
    };
    const auto d = take_digits(1, 2);
    if (!d || !take_slash()) return std::nullopt;
    const auto m = take_digits(1, 2);
    if (!m || !take_slash()) return std::nullopt;
    const auto y = take_digits(4, 4);
    // Requiring i to stand at the end rejects trailing characters, such as a fifth digit of the
    // year.
    if (!y || i != text.size()) return std::nullopt;
    const Date date{year{to_int(*y)}, month{static_cast<unsigned>(to_int(*m))}, day{static_cast<unsigned>(to_int(*d))}};
    // ok() refuses days like 31/02. Year 0 is valid for std::chrono, so it needs its own test.
    if (!date.ok() || int(date.year()) < 1) return std::nullopt;
    return date;
}

std::string format_date(const Date& date) {
    // to_string does not pad, so year 45 is filled up to "0045" to keep the four digits parse_date
    // demands.
    std::string y = std::to_string(int(date.year()));
    while (y.size() < 4) y.insert(y.begin(), '0');
    return two_digits(unsigned(date.day())) + "/" + two_digits(unsigned(date.month())) + "/" + y;
}

// Splits the text into day, month and year digits, joins them again with slashes, then moves the
// cursor to suit. "1532026" becomes "15/03/2026": 15 fills the day, 3 cannot begin a two-digit
// month and becomes 03, and the rest is the year.
AutoFormatOutcome auto_format(std::string_view text_in, int cursor) {
    const std::u32string text = to_u32(text_in);
    const bool has_slash = text.find(U'/') != std::u32string::npos;
    const std::size_t slashes = static_cast<std::size_t>(std::count(text.begin(), text.end(), U'/'));
    const std::string all_digits = digits_of(text);

    std::string day_part, month_part, year_part;
    // One or two digits without a slash go to the other branch, where "15" becomes "15/" and a
    // lone "1" stays as it is.
    if (!has_slash && all_digits.size() > 2) {
        bool day_done = false, month_done = false;
        for (const char digit : all_digits) {
            if (!day_done) {
                // No day starts with 4 to 9, so such a digit is a complete day and gets its zero.
                // 0 to 3 wait for a second digit.
                if (day_part.empty() && digit >= '4') {
                    day_part = std::string("0") + digit;
                } else {
                    day_part.push_back(digit);
                }
                day_done = day_part.size() == 2;
            } else if (!month_done) {
                // The same for months, where only 0 and 1 can be followed by a second digit.
                if (month_part.empty() && digit >= '2') {
                    month_part = std::string("0") + digit;
                } else {
                    month_part.push_back(digit);
                }
                month_done = month_part.size() == 2;
            } else if (year_part.size() < 4) {
                year_part.push_back(digit);
            }
        }
    } else {
        const auto pieces = split_slashes(text);
        day_part = digits_of(pieces[0]);
        if (pieces.size() > 1) month_part = digits_of(pieces[1]);
        if (pieces.size() > 2) year_part = digits_of(pieces[2]);
        if (day_part.size() == 1 && day_part[0] >= '4') day_part.insert(day_part.begin(), '0');
        if (month_part.size() == 1 && month_part[0] >= '2') month_part.insert(month_part.begin(), '0');
        // Surplus digits are cut within their own part; with slashes present they do not spill
        // into the next one.
        day_part.resize(std::min<std::size_t>(day_part.size(), 2));
        month_part.resize(std::min<std::size_t>(month_part.size(), 2));
        year_part.resize(std::min<std::size_t>(year_part.size(), 4));
    }

    std::string result = day_part;
    if (has_slash) {
        if (!day_part.empty()) result += "/";
        // The second slash appears once the user has typed it or the month is complete: "15/1"
        // stays, while "15/3" becomes "15/03/".
        if (slashes >= 2 || month_part.size() == 2) {
            result += month_part;
            // With an empty month the result already ends in the slash after the day, so "15//" is
            // reduced to "15/" and not given another.
            if (!result.empty() && result.back() != '/') result += "/";
        } else {
            result += month_part;
        }
    } else {
        if (day_part.size() == 2) result += "/";
        result += month_part;
        if (day_part.size() == 2 && month_part.size() == 2) result += "/";
    }
    result += year_part;

    AutoFormatOutcome outcome;
    const int old_length = static_cast<int>(text.size());
    const int new_length = static_cast<int>(result.size());  // ASCII only
    outcome.text = result;
    outcome.cursor = cursor;
    // Text that is already in shape leaves cursor and selection alone, and `changed` stays false.
    if (to_u32(result) == text) return outcome;

    outcome.changed = true;
    // A cursor at the end stays at the end. Elsewhere it moves along with the characters gained,
    // or is held within the shorter text.
    if (cursor == old_length) {
        outcome.cursor = new_length;
    } else if (new_length > old_length) {
        outcome.cursor = cursor + (new_length - old_length);
    } else {
        outcome.cursor = std::min(cursor, new_length);
    }
    // A cursor that lands right after the day moves on to the month. "4/05/2026" with the cursor
    // at 1 becomes "04/05/2026" with the cursor at 2, so [3, 5) is selected and the cursor goes to
    // 5. Being an else-if, the next test does not then carry it on to the year.
    if (outcome.cursor == 2 && new_length >= 3) {
        outcome.selection = std::pair{3, std::min(5, new_length)};
        outcome.cursor = outcome.selection->second;
    } else if (outcome.cursor == 5 && new_length >= 6) {
        outcome.selection = std::pair{6, std::min(10, new_length)};
        outcome.cursor = outcome.selection->second;
    }
    return outcome;
}

// A cursor directly before a slash belongs to the part on its left. The ranges assume the full
// ten-character layout and do not look at the actual text.
Segment segment_at(int cursor) {
    if (cursor <= 2) return {0, 2};
    if (cursor <= 5) return {3, 5};
    return {6, 10};
}

// Checks only the lengths, not that the halves are digits; parse_date sorts that out afterwards.
// It also needs four year digits, so the result can be read only for a current_year from 1000 to
// 9999.
std::string complete_with_year(std::string_view text, int current_year) {
    const std::u32string chars = to_u32(text);
    const std::size_t slash = chars.find(U'/');
    if (slash == std::u32string::npos || chars.find(U'/', slash + 1) != std::u32string::npos) return std::string(text);
    if (chars.size() < 4 || slash != 2 || chars.size() - slash - 1 != 2) return std::string(text);
    return std::string(text) + "/" + std::to_string(current_year);
}

// With current_year 2026, "15/02" gives 15/02/2026, while "31/02" and "5/2" give the default: the
// first is no real day, the second too short to be completed. Trimming comes first because the
// completion counts characters.
Date validated_date(std::string_view text, const Date& default_date, int current_year) {
    const std::string trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
    const auto read = parse_date(complete_with_year(trimmed, current_year));
    return read ? *read : default_date;
}

// --- calendar popup ---

namespace {
// The views refer to string literals, so calendar_texts can hand out references that stay valid
// for the whole run. header_days relies on the weekdays starting with Monday.
constexpr CalendarTexts SPANISH{
    {"Enero", "Febrero", "Marzo", "Abril", "Mayo", "Junio", "Julio", "Agosto", "Septiembre", "Octubre",
     "Noviembre", "Diciembre"},
    {"Lu", "Ma", "Mi", "Ju", "Vi", "Sa", "Do"},
    "Hoy:"};
constexpr CalendarTexts ENGLISH{
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
     "November", "December"},
    {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"},
    "Today:"};
}  // namespace

// Only the exact text "en" selects English; "EN" or "en_US" gives Spanish.
std::string calendar_language(std::string_view language) { return language == "en" ? "en" : "es"; }

const CalendarTexts& calendar_texts(std::string_view language) {
    return language == "en" ? ENGLISH : SPANISH;
}

std::array<std::string_view, 7> header_days(std::string_view language, int first_weekday) {
    const auto& names = calendar_texts(language).weekdays;
    // The double modulo brings negative values into 0 to 6 as well: -1 becomes 6, Sunday.
    const int first = ((first_weekday % 7) + 7) % 7;
    std::array<std::string_view, 7> days{};
    for (int i = 0; i < 7; ++i) days[static_cast<std::size_t>(i)] = names[static_cast<std::size_t>((first + i) % 7)];
    return days;
}

std::string today_text(std::string_view language, const Date& today_date) {
    return std::string(calendar_texts(language).today_label) + " " + format_date(today_date);
}

unsigned days_in_month(int y, unsigned m) {
    return unsigned(year_month_day_last{year{y} / month{m} / last}.day());
}

// A focus day of 31 becomes 28 in February 2026, and 0 becomes 1.
Date target_date(int y, unsigned m, unsigned focus_day) {
    return Date{year{y}, month{m}, day{std::clamp(focus_day, 1u, days_in_month(y, m))}};
}

std::vector<Date> month_grid(int y, unsigned m, int first_weekday) {
    const sys_days first_of_month{year{y} / month{m} / 1};
    const int monday_based = static_cast<int>(weekday{first_of_month}.iso_encoding()) - 1;  // 0 = Monday
    // Number of days shown from the month before. 1 March 2026 is a Sunday: with weeks starting on
    // Sunday the offset is 0, with Monday it is 6 and the grid begins on 23 February.
    const int offset = ((monday_based - first_weekday) % 7 + 7) % 7;
    std::vector<Date> dates;
    dates.reserve(42);
    // At most 6 leading days plus 31 make 37, so 42 cells hold any month and the grid keeps the
    // same height.
    for (int i = 0; i < 42; ++i) dates.emplace_back(first_of_month + days{i - offset});
    return dates;
}

std::optional<YearMonth> step_month(int y, unsigned m, int delta, int min_year, int max_year) {
    // Counted from 0 so that the wrap is plain arithmetic: December 2026 plus one gives 12, which
    // becomes 0 with the year 2027, hence January. The loops also handle steps of more than a
    // year.
    int index = static_cast<int>(m) - 1 + delta;
    int new_year = y;
    while (index < 0) {
        index += 12;
        --new_year;
    }
    while (index > 11) {
        index -= 12;
        ++new_year;
    }
    if (new_year < min_year || new_year > max_year) return std::nullopt;
    return YearMonth{new_year, static_cast<unsigned>(index + 1)};
}

// Accepts unfinished input, so it does not check the year range; parse_year does that for the
// final text.
bool is_acceptable_year_text(std::string_view text) {
    return text.size() <= 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> parse_year(std::string_view text, int min_year, int max_year) {
    const std::string trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
    // Nine characters at most keep the number within int when to_int reads it.
    if (trimmed.empty() || trimmed.size() > 9) return std::nullopt;
    std::size_t start = (trimmed[0] == '+' || trimmed[0] == '-') ? 1 : 0;
    // A sign with no digits after it is not a number.
    if (start == trimmed.size()) return std::nullopt;
    if (!std::all_of(trimmed.begin() + static_cast<std::ptrdiff_t>(start), trimmed.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int value = to_int(std::string_view(trimmed).substr(start));
    if (trimmed[0] == '-') value = -value;
    if (value < min_year || value > max_year) return std::nullopt;
    return value;
}

PopupPosition popup_position(int master_left, int master_top, int master_bottom, int popup_height,
                             int screen_bottom) {
    PopupPosition position{master_left, master_bottom + 2};
    // With the master from 700 to 720, a popup 200 high and the screen ending at 800, the place
    // below would reach 922, so the popup goes to 700 - 200 - 2 = 498.
    if (position.y + popup_height > screen_bottom) position.y = master_top - popup_height - 2;
    return position;
}

}  // namespace fiscora::date_entry_utils
