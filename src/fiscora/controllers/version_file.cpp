/*
 * Reads and writes the JSON record that ties the stored texts to a program version.
 * translations_need_rewrite compares the recorded version with the running one,
 * save_translations_version records the new one once the texts are rewritten, and
 * get_local_version reads the installed version from the same record. Nothing is kept between
 * calls: each one reads the file afresh through read_text. They meet bad input differently: the
 * check leans towards a rewrite, the save starts from an empty object, and the read falls back to
 * the caller's version.
 */
#include "fiscora/controllers/version_file.h"

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "fiscora/controllers/startup_support.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/logging_utils.h"

namespace fiscora {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("fiscora.main"); }

// The file's text, or nothing when it does not exist; throws when it cannot be read.
std::optional<std::string> read_text(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::ostringstream buffer;
    // An empty file sets failbit on `buffer` only, and str() then gives an empty string.
    buffer << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return buffer.str();
}

// A member as text: a string as it is, anything else (but null) in its JSON form.
std::string member_text(const JsonObject& object, std::string_view key) {
    // A missing member and a null both become empty text, which the caller reads as "not
    // recorded".
    const Json* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return std::string(value->get_string());
    return json_text::compact(*value);
}

}  // namespace

bool translations_need_rewrite(const fs::path& version_file, const VersionFileRules& rules) {
    if (rules.dev) return true;
    try {
        std::string recorded = "0.0.0";
        if (const auto text = read_text(version_file)) {
            if (const auto parsed = json_text::try_parse(*text)) {
                // Valid JSON of another kind, such as a list, ends in the handler below with a
                // warning, while text that does not parse just keeps "0.0.0".
                if (!parsed->is_object()) throw std::runtime_error("version.json does not hold an object");
                const auto& object = parsed->as_object();
                recorded = member_text(object, "translations_version");
                // An empty string counts as absent: {"translations_version": "", "version": "2.1"}
                // yields "2.1".
                if (recorded.empty()) recorded = member_text(object, "version");
                if (recorded.empty()) recorded = "1.0.0.0";
            }
        }
        // No order is involved: an older program rewrites too, and "1.2" against "1.2.0" is a
        // change.
        if (recorded == rules.app_version) return false;
        SPDLOG_LOGGER_INFO(log(), "Translations version changed from {} to {}; rewriting texts", recorded,
                           rules.app_version);
        return true;
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(log(), "Could not read translations version: {}", error.what());
        return true;
    }
}

bool save_translations_version(const fs::path& version_file, const fs::path& cache_dir,
                               const VersionFileRules& rules) {
    try {
        JsonObject object;
        try {
            if (const auto text = read_text(version_file)) {
                if (auto parsed = json_text::try_parse(*text); parsed && parsed->is_object())
                    object = std::move(parsed->as_object());
            }
        } catch (const std::exception&) {
            // An unreadable file counts as an empty object.
        }
        // The contains() test makes sure the record gets a version even in a development run that
        // starts from an empty object. An error from exists() ends in the outer handler, before
        // anything is written.
        const bool keep_version = rules.dev && rules.from_source && object.contains("version") &&
                                  fs::exists(rules.program_folder / "Fiscora.exe");
        if (!keep_version) object["version"] = rules.app_version;
        // Set in every case, so that the next start of the same version outside development finds
        // equal text and skips the rewrite.
        object["translations_version"] = rules.app_version;
        replace_file_contents(version_file, json_text::indented(object, 4));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(log(), "Warning: Could not save translations version: {}", error.what());
        return false;
    }
    // The record is already written here, so a failed removal does not change the result.
    std::error_code ignored;
    fs::remove(cache_dir / "translations_version.txt", ignored);
    return true;
}

std::string get_local_version(const fs::path& version_file, std::string_view app_version) {
    try {
        if (const auto text = read_text(version_file)) {
            if (const auto parsed = json_text::try_parse(*text); parsed && parsed->is_object()) {
                const Json* version = parsed->as_object().if_contains("version");
                // Stricter than member_text: a number or an empty string is passed over for
                // app_version.
                if (version != nullptr && version->is_string() && !version->get_string().empty())
                    return std::string(version->get_string());
            }
        }
        SPDLOG_LOGGER_DEBUG(log(), "No installed version in {}; using {}", version_file.string(), app_version);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_DEBUG(log(), "Could not read installed version: {}", error.what());
    }
    return std::string(app_version);
}

}  // namespace fiscora
