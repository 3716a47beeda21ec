#pragma once
// Fills the fields of a text from the text store. Texts carry three kinds of
// field: "{name}" (by name), "{}" (by position, left to right) and "{count:,}"
// (an integer with "," between groups of three digits). The store returns texts
// unfilled; every caller fills them here.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fiscora::text_format {

// One value for a field: a text or an integer.
class FormatValue {
public:
    FormatValue(std::string_view text) : text_(text) {}
    FormatValue(const char* text) : text_(text ? text : "") {}
    FormatValue(const std::string& text) : text_(text) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, char>,
                                           int> = 0>
    FormatValue(T number) : text_(std::to_string(number)), integer_(static_cast<long long>(number)) {}

    const std::string& text() const { return text_; }
    const std::optional<long long>& integer() const { return integer_; }

private:
    std::string text_;
    std::optional<long long> integer_;
};

using NamedValues = std::map<std::string, FormatValue, std::less<>>;

// `number` with "," between groups of three digits: 1234567 gives "1,234,567".
std::string group_thousands(long long number);

// Fills named fields from `named` and "{}" fields from `positional` in order.
// A field without a value is left as it stands, so nothing of the text is lost.
std::string fill(std::string_view text, const NamedValues& named,
                 const std::vector<FormatValue>& positional = {});

// Fills the "{}" fields of `text` in order.
std::string fill(std::string_view text, std::initializer_list<FormatValue> positional);

}  // namespace fiscora::text_format
