#pragma once
// The program's side of "version.json" in the data folder: whether the texts
// must be rewritten for this program version, recording the version after a
// rewrite, and the installed version the update checks compare with.
#include <filesystem>
#include <string>
#include <string_view>

namespace fiscora {

struct VersionFileRules {
    std::string app_version;                 // the running program's version
    bool dev = false;                        // development build
    bool from_source = false;                // running from the source tree
    std::filesystem::path program_folder;    // where a packaged "Fiscora.exe" would lie
};

// True in a development build; otherwise when the recorded translations
// version (translations_version, else version, else "1.0.0.0"; "0.0.0" for a
// missing or invalid file) differs from the program version as text. Any
// other failure logs a warning and answers true. Never raises.
bool translations_need_rewrite(const std::filesystem::path& version_file, const VersionFileRules& rules);

// Sets version and translations_version to the program version (version kept
// in a development build from the source tree beside a packaged "Fiscora.exe"),
// keeps every other member in its place, writes the file indented by four
// blanks through a temporary file, then deletes `cache_dir`/translations_version.txt.
// A failure logs "Warning: Could not save translations version: ..." and
// leaves the file as it was; false then.
bool save_translations_version(const std::filesystem::path& version_file, const std::filesystem::path& cache_dir,
                               const VersionFileRules& rules);

// `version` of the file, or `app_version` when the file, the member or the
// JSON is missing or unreadable (debug line).
std::string get_local_version(const std::filesystem::path& version_file, std::string_view app_version);

}  // namespace fiscora
