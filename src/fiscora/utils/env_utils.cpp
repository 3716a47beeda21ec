/*
 * Decides whether this is a development build, from an environment variable first and a marker
 * file second. A missing or unreadable marker, or any exception, yields false, so the answer falls
 * back to production.
 */
#include "fiscora/utils/env_utils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

// Blanks around marker lines, keys, values and the channel name.
constexpr std::string_view BLANKS = text_utils::ASCII_BLANKS_AND_SEPARATORS;

bool marker_says_dev(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !text_utils::is_valid_utf8(content)) return false;

    std::string_view rest(content);
    while (!rest.empty()) {
        const auto end = rest.find_first_of("\r\n");
        std::string_view line = text_utils::trim(rest.substr(0, end), BLANKS);
        // The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would return the
        // same text forever. A CRLF ending yields one extra empty line, which is skipped below.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The first matching key settles the answer, even if a later line says otherwise. Case is
        // ignored, so "fiscora_env=DEV" counts.
        if (text_utils::ascii_upper(text_utils::trim(line.substr(0, eq), BLANKS)) == "FISCORA_ENV")
            return text_utils::ascii_lower(text_utils::trim(line.substr(eq + 1), BLANKS)) == "dev";
    }
    return false;
}

}  // namespace

bool EnvUtils::is_dev_environment() {
    try {
        const char* channel = std::getenv("FISCORA_BUILD_CHANNEL");
        const std::string value = text_utils::ascii_lower(text_utils::trim(channel ? channel : "", BLANKS));
        if (value == "dev") return true;
        if (value == "prod") return false;
        // An unset variable, or a value other than "dev" and "prod", leaves the decision to the
        // marker.
        return marker_says_dev(runtime::base_folder() / "DEV");
    } catch (...) {
        return false;
    }
}

}  // namespace fiscora
