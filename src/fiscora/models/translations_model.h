#pragma once
// The process-wide text store. The built-in Spanish and English catalogue is
// written into "translations.json" of the data folder at start-up; lookups
// answer from that file. The file carries a fingerprint of its own texts and
// the program version that wrote it, so a damaged, hand-edited or outdated
// file is replaced at the next start.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fiscora/utils/json_text.h"

namespace fiscora {

// The language picker's two maps: code to the language's own name, and back.
struct LanguageNames {
    std::map<std::string, std::string> names_by_code;  // "en" -> "English", "es" -> "Español"
    std::map<std::string, std::string> codes_by_name;  // "English" -> "en", "Español" -> "es"
};

class TranslationsModel {
public:
    static constexpr std::string_view FILE_NAME = "translations.json";
    static constexpr std::string_view LOGGER_NAME = "TranslationModel";

    // The one object of the process. The first call creates the data folder when
    // it is missing and fixes the file path, the language and the rewrite flag;
    // later calls return the same object and change nothing, whatever they pass.
    // Throws when the data folder cannot be created.
    static TranslationsModel& instance(std::string_view lang = "es", bool overwrite = false);

    // Brings the texts file up to date (rewritten when missing, stale or when the
    // rewrite flag is set). Throws when the file cannot be written.
    void set_all_translations();

    // The text of `key` in `lang` (the current language when empty). Never throws:
    // on any failure logs a warning and returns `fallback`, or the key itself
    // when the caller passes no fallback at all (std::nullopt).
    std::string get_translation(std::string_view key, std::string_view lang = {},
                                const std::optional<std::string_view>& fallback =
                                    std::string_view{}) const;

    // Any code is accepted; one without texts makes every default lookup fall back.
    void set_language(std::string_view lang);
    std::string lang() const;
    bool overwrite() const { return overwrite_; }
    const std::filesystem::path& db_translation_path() const { return db_translation_path_; }

    LanguageNames get_languages() const;

    // True when the texts file must be written again.
    bool _requires_refresh() const;
    // SHA-256 (64 lower-case hex digits) of the canonical JSON text of `value`:
    // keys sorted by code point at every level, no blanks, non-ASCII unescaped.
    static std::string _get_content_fingerprint(const Json& value);

    // The built-in catalogue: {"en": {...}, "es": {...}}.
    static const JsonObject& builtin_catalogue();

    // Tests start over with a fresh object (the next instance() call creates it).
    static void reset_for_tests();
    // As above; the next object keeps its texts file in `folder` instead of the
    // data folder, so a test's data folder holds only what the test writes.
    static void reset_for_tests(const std::filesystem::path& folder);

    TranslationsModel(const TranslationsModel&) = delete;
    TranslationsModel& operator=(const TranslationsModel&) = delete;

private:
    TranslationsModel(std::string_view lang, bool overwrite);

    // Document 1 of the file, read once and then kept (the file changes only at start-up).
    std::shared_ptr<const JsonObject> _document() const;

    std::filesystem::path db_translation_path_;
    bool overwrite_ = false;
    mutable std::mutex mutex_;
    std::string lang_;
    mutable std::shared_ptr<const JsonObject> cache_;
};

}  // namespace fiscora
