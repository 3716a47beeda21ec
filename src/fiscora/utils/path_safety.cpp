/*
 * Turns untrusted text into path parts by checking it and rebuilding it in one fixed form. The
 * component functions return nothing for input that does not fit, while export_name repairs a name
 * and always returns something usable as text. The text overloads for year and month check the
 * digits and leave the range to the number overloads. child joins a checked name to a folder and
 * then has is_inside compare the two paths. Nothing here touches the file system.
 */
#include "fiscora/utils/path_safety.h"

#include <chrono>

#include "fiscora/utils/text_utils.h"

namespace fiscora::path_safety {

namespace {

// Accepts ASCII digits only and refuses empty text, which number_of would read as 0.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects digits already checked by all_digits. Callers pass at most four, so the int cannot
// overflow.
int number_of(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<CalendarDate> parse_iso_date(std::string_view text) {
    // The length is tested first, which keeps the fixed indexes and the substr calls below within
    // the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
    if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
    CalendarDate date{number_of(y), number_of(m), number_of(d)};
    // The chrono calendar has a valid year 0, so "0000-01-01" must be refused separately.
    if (date.year < 1) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(date.year),
                                          std::chrono::month(static_cast<unsigned>(date.month)),
                                          std::chrono::day(static_cast<unsigned>(date.day))};
    // Catches month 0 or 13 and days beyond the month's end, leap years included: 2024-02-29
    // passes, 2023-02-29 does not.
    if (!ymd.ok()) return std::nullopt;
    return date;
}

std::optional<std::string> year_component(int year) {
    if (year < 1 || year > 9999) return std::nullopt;
    std::string text = std::to_string(year);
    // The range check above limits the text to four characters, so the subtraction cannot wrap.
    // Year 87 becomes "0087".
    return std::string(4 - text.size(), '0') + text;
}

std::optional<std::string> month_component(int month) {
    if (month < 1 || month > 12) return std::nullopt;
    return month < 10 ? "0" + std::to_string(month) : std::to_string(month);
}

std::optional<std::string> year_component(std::string_view text) {
    if (text.size() != 4 || !all_digits(text)) return std::nullopt;
    return year_component(number_of(text));
}

// "3" and "03" both give "03", so one month has one folder name.
std::optional<std::string> month_component(std::string_view text) {
    if (text.empty() || text.size() > 2 || !all_digits(text)) return std::nullopt;
    return month_component(number_of(text));
}

std::optional<std::string> code_component(std::string_view code) {
    // The prefix goes before the braces, so "urn:uuid:{...}" is accepted while "{urn:uuid:...}"
    // fails the length test.
    if (text_utils::ascii_iequals(code.substr(0, 9), "urn:uuid:")) code.remove_prefix(9);
    if (code.size() >= 2 && code.front() == '{' && code.back() == '}') code = code.substr(1, code.size() - 2);
    std::string hex;
    if (code.size() == 32) {
        hex = code;
    } else if (code.size() == 36) {
        for (std::size_t i = 0; i < code.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // One comparison refuses both a missing hyphen and a hyphen in any other place, which
            // leaves exactly 32 characters in hex.
            if (hyphen_place != (code[i] == '-')) return std::nullopt;
            if (!hyphen_place) hex.push_back(code[i]);
        }
    } else {
        return std::nullopt;
    }
    for (char c : hex)
        if (!is_hex(c)) return std::nullopt;
    hex = text_utils::ascii_upper(hex);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::optional<std::string> name_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Read as unsigned, because UTF-8 bytes above 0x7F would be negative in a signed char and be
    // refused as control characters.
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return std::nullopt;
    }
    // A drive or stream designator ("C:", "a:b") would leave the folder on Windows.
    if (name.find(':') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

namespace {

bool is_reserved_device(std::string_view name) {
    // The stem ends at the first dot, so "con.tar.gz" is tested as "CON".
    const std::string stem = text_utils::ascii_upper(std::string(name.substr(0, name.find('.'))));
    // Windows also ignores blanks before the extension ("NUL .txt").
    std::string_view s = stem;
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s == "CON" || s == "PRN" || s == "AUX" || s == "NUL") return true;
    if (s.size() == 4 && (s.substr(0, 3) == "COM" || s.substr(0, 3) == "LPT") && s[3] >= '1' && s[3] <= '9')
        return true;
    return false;
}

std::string clean_export_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        const bool refused = c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
                             c == '"' || c == '<' || c == '>' || c == '|';
        out.push_back(refused ? '_' : char(c));
    }
    constexpr std::size_t MAX_BYTES = 150;
    if (out.size() > MAX_BYTES) {
        // Steps back while the first dropped byte is a UTF-8 continuation byte. If a two-byte
        // character fills bytes 149 and 150, the cut moves from 150 to 149 and drops it whole.
        std::size_t cut = MAX_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    // Trimming follows the cut, which may itself leave a blank or dot at the end. The device test
    // comes last because trimming can expose such a name: " NUL." becomes "NUL".
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    out.erase(0, first);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    if (is_reserved_device(out)) return {};
    return out;
}

}  // namespace

std::string export_name(std::string_view name, std::string_view fallback) {
    if (auto cleaned = clean_export_name(name); !cleaned.empty()) return cleaned;
    if (auto cleaned = clean_export_name(fallback); !cleaned.empty()) return cleaned;
    return "_";
}

// Compares whole components, so "/a/bc" is not inside "/a/b" although the text begins the same.
bool is_inside(const std::filesystem::path& base, const std::filesystem::path& path) {
    const auto b = base.lexically_normal();
    const auto p = path.lexically_normal();
    auto bi = b.begin(), pi = p.begin();
    for (; bi != b.end(); ++bi, ++pi) {
        if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator
        if (pi == p.end() || *bi != *pi) return false;
    }
    // Normalising leaves ".." only at the front of a relative path. With base ".." the path
    // "../../x" matches the first component and is refused here for the second.
    for (; pi != p.end(); ++pi)
        if (*pi == "..") return false;
    return true;
}

std::optional<std::filesystem::path> child(const std::filesystem::path& base, std::string_view component) {
    const auto name = name_component(component);
    if (!name) return std::nullopt;
    auto joined = base / std::filesystem::path(*name);
    if (!is_inside(base, joined)) return std::nullopt;
    return joined;
}

}  // namespace fiscora::path_safety
