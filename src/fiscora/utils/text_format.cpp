/*
 * Replaces brace fields in a text with supplied values and groups integer digits in threes. The
 * initializer-list overload of fill passes its values on to the main one, which scans the text
 * once, left to right, and looks each field up by name or by position. Fields with the "," spec go
 * through grouped_text to group_thousands. No state outlives a call, and inserted values are not
 * scanned again, so braces inside a value come out unchanged.
 */
#include "fiscora/utils/text_format.h"

#include <cctype>

namespace fiscora::text_format {

std::string group_thousands(long long number) {
    // Work on the magnitude as unsigned so the smallest value has no overflow.
    const bool negative = number < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(number)
                                            : static_cast<unsigned long long>(number);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (negative) out.push_back('-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the count of digits still to write is a multiple of three: for
        // 1234567 that is before index 1 (6 left) and index 4 (3 left). The i > 0 test stops a
        // leading comma for lengths such as 6.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

namespace {

// The "," format of a value given as text: only plain integers are grouped.
std::string grouped_text(const FormatValue& value) {
    if (value.integer()) return group_thousands(*value.integer());
    const std::string& text = value.text();
    std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    // Empty text and a lone "-" come back unchanged. The 18-digit cap keeps std::stoll below from
    // throwing, since every 18-digit number fits in a long long.
    if (start == text.size() || text.size() - start > 18) return text;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return text;
    return group_thousands(std::stoll(text));
}

}  // namespace

std::string fill(std::string_view text, const NamedValues& named,
                 const std::vector<FormatValue>& positional) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t next_positional = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::size_t close = text.find('}', i + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const std::string_view field = text.substr(i + 1, close - i - 1);
        // An inner "{" means this brace is literal. Only one character is consumed, so in "{a
        // {name}" the scan still reaches and fills {name}.
        if (field.find('{') != std::string_view::npos) {
            // Not a field: keep the brace and read on.
            out.push_back(c);
            ++i;
            continue;
        }
        std::string_view name = field;
        std::string_view spec;
        if (const auto colon = field.find(':'); colon != std::string_view::npos) {
            name = field.substr(0, colon);
            spec = field.substr(colon + 1);
        }
        const FormatValue* value = nullptr;
        if (name.empty()) {
            // The position advances only when a value is taken; named fields do not use one up.
            if (next_positional < positional.size()) value = &positional[next_positional++];
        } else if (auto it = named.find(name); it != named.end()) {
            value = &it->second;
        }
        if (value == nullptr) {
            // The whole field is copied, braces and spec included.
            out.append(text.substr(i, close - i + 1));
        } else if (spec == ",") {
            out.append(grouped_text(*value));
        } else {
            out.append(value->text());
        }
        i = close + 1;
    }
    return out;
}

std::string fill(std::string_view text, std::initializer_list<FormatValue> positional) {
    return fill(text, NamedValues{}, std::vector<FormatValue>(positional));
}

}  // namespace fiscora::text_format
