#pragma once
// The one gate for everything taken from a document, a message, an archive or
// a server that becomes part of a path: dates as validated numbers, codes as
// UUID-shaped text in one form, file names as single safe components, and a
// final check that the joined path stays inside its folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fiscora::path_safety {

struct CalendarDate {
    int year = 0;
    int month = 0;
    int day = 0;
};

// A real calendar date written exactly "YYYY-MM-DD" (year 0001 to 9999);
// nothing for any other text ("2024-13-01", "2024-02-30", "../../x-01-01").
std::optional<CalendarDate> parse_iso_date(std::string_view text);

// Four-digit year and two-digit month texts of validated numbers; nothing out of range.
std::optional<std::string> year_component(int year);
std::optional<std::string> month_component(int month);
// The same from texts: only "YYYY" (1 to 9999) and "MM"/"M" (1 to 12) digits.
std::optional<std::string> year_component(std::string_view text);
std::optional<std::string> month_component(std::string_view text);

// The one path form of a generation code: upper-case, hyphenated 8-4-4-4-12.
// Only UUID-shaped codes qualify: 32 hexadecimal digits, bare or with the four
// hyphens in their places, optionally inside braces and after "urn:uuid:".
std::optional<std::string> code_component(std::string_view generation_code);

// A name that may stand as one component inside a folder: not empty, not "."
// or "..", no separator, no NUL and no control character. Nothing otherwise.
std::optional<std::string> name_component(std::string_view name);

// A file or folder name built from a business name or code, fit for every
// file system we write to: characters Windows, macOS or Linux refuse
// (separators, `<>:"|?*`, control characters) become "_", surrounding blanks
// and trailing dots go, and the name is cut to 150 bytes on a character
// boundary. An empty result or a reserved device name (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, in any case and with any extension) gives `fallback`
// cleaned the same way, "_" when that is unusable too.
std::string export_name(std::string_view name, std::string_view fallback);

// True when `path`, taken lexically, lies inside `base` (or is `base`).
bool is_inside(const std::filesystem::path& base, const std::filesystem::path& path);

// `base` / `component` when the component passes name_component and the
// result stays inside `base`; nothing otherwise.
std::optional<std::filesystem::path> child(const std::filesystem::path& base, std::string_view component);

}  // namespace fiscora::path_safety
