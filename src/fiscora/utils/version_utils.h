#pragma once
// Dotted program versions ("1.1.0.0"): parsing and "is the release newer".
#include <cstdint>
#include <string_view>
#include <vector>

#include "fiscora/utils/json_text.h"

namespace fiscora {

struct VersionUtils {
    using Version = std::vector<std::uint64_t>;

    // The numbers of a version text; (0, 0, 0, 0) with a warning log line when
    // the text is not two or more digit runs separated by dots.
    static Version parse_version(std::string_view text);
    static Version parse_version(const char* text) { return parse_version(std::string_view(text ? text : "")); }
    // The same for a loosely typed value (a service answer): a value that is
    // not a string is (0, 0, 0, 0).
    static Version parse_version(const Json& value);

    // True only when `remote` is greater; a longer version with the same
    // leading numbers is the newer one. Never raises.
    static bool is_strictly_newer(std::string_view remote, std::string_view local);
    static bool is_strictly_newer(const char* remote, const char* local) {
        return is_strictly_newer(std::string_view(remote ? remote : ""), std::string_view(local ? local : ""));
    }
    // Both values are compared by their text forms (a missing value is "None").
    static bool is_strictly_newer(const Json& remote, const Json& local);
};

}  // namespace fiscora
