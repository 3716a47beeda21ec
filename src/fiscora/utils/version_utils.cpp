/*
 * Turns dotted version text into vectors of unsigned 64-bit numbers and tells whether one is newer
 * than another. Text is trimmed, checked for its shape and then read digit by digit; bad text is
 * logged and becomes four zeros, so a comparison still has two values to work with. The JSON
 * overloads only convert or check their value and then hand over to the text versions.
 */
#include "fiscora/utils/version_utils.h"

#include <exception>
#include <limits>
#include <string>

#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

const VersionUtils::Version ZERO_VERSION{0, 0, 0, 0};

std::shared_ptr<spdlog::logger> logger() { return get_logger("fiscora.utils.version_utils"); }

bool is_version_text(std::string_view text) {
    std::size_t runs = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0) {
            ++runs;
            digits = 0;
        } else {
            return false;
        }
    }
    // A trailing dot leaves digits at 0 and a lone number leaves runs at 0, so "1." and "7" both
    // fail, while "1.2" ends with one run and one digit and passes.
    return digits > 0 && runs >= 1;
}

// The printed form of a value, as the messages and the comparison show it.
std::string text_form(const Json& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return "None";
        case boost::json::kind::bool_: return value.get_bool() ? "True" : "False";
        case boost::json::kind::string: return std::string(value.get_string());
        case boost::json::kind::int64: return std::to_string(value.get_int64());
        case boost::json::kind::uint64: return std::to_string(value.get_uint64());
        case boost::json::kind::double_: return json_text::format_double(value.get_double());
        default: return json_text::spaced(value);
    }
}

}  // namespace

VersionUtils::Version VersionUtils::parse_version(std::string_view raw) {
    const std::string_view text = text_utils::trim(raw, text_utils::ASCII_BLANKS_AND_SEPARATORS);
    try {
        if (text.empty()) {
            SPDLOG_LOGGER_WARN(logger(), "Empty version string provided");
            return ZERO_VERSION;
        }
        if (!is_version_text(text)) {
            SPDLOG_LOGGER_WARN(logger(), "Invalid version format: '{}'. Expected numeric components separated by dots.",
                               text);
            return ZERO_VERSION;
        }
        Version numbers;
        std::uint64_t current = 0;
        for (char c : text) {
            if (c == '.') {
                numbers.push_back(current);
                current = 0;
                continue;
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, because unsigned arithmetic would wrap silently. With
            // current at 1844674407370955161 a digit 5 still fits the 64-bit maximum, while a
            // digit 6 throws and the whole text becomes the zero version.
            if (current > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                throw std::out_of_range("component too large");
            current = current * 10 + digit;
        }
        // The last component has no dot after it, so the loop has not stored it yet.
        numbers.push_back(current);
        return numbers;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(logger(), "Failed to parse version '{}': {}", raw, e.what());
    }
    return ZERO_VERSION;
}

VersionUtils::Version VersionUtils::parse_version(const Json& value) {
    if (!value.is_string()) {
        SPDLOG_LOGGER_WARN(logger(), "Version value is not a string: {}", text_form(value));
        return ZERO_VERSION;
    }
    const auto& text = value.get_string();
    return parse_version(std::string_view(text.data(), text.size()));
}

bool VersionUtils::is_strictly_newer(std::string_view remote, std::string_view local) {
    try {
        // Vectors compare number by number from the left, so 1.10 beats 1.9, which a text
        // comparison would get wrong.
        return parse_version(remote) > parse_version(local);
    } catch (...) {
        return false;
    }
}

bool VersionUtils::is_strictly_newer(const Json& remote, const Json& local) {
    try {
        // The temporary strings live until the whole call has returned, so the views into them
        // stay valid during parsing.
        return is_strictly_newer(std::string_view(text_form(remote)), std::string_view(text_form(local)));
    } catch (...) {
        return false;
    }
}

}  // namespace fiscora
