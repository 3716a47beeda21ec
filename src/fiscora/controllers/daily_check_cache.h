#pragma once
// The once-a-day store: check key -> local date of the last check
// ("YYYY-MM-DD"), kept encrypted with the data key in the cache folder.
#include <filesystem>
#include <functional>
#include <string>

#include "fiscora/utils/json_text.h"

namespace fiscora {

class DailyCheckCache {
public:
    static constexpr const char* UPDATER_RELEASE_CHECK_KEY = "__daily_updater_release_check__";

    // Today's local date as "YYYY-MM-DD".
    using Clock = std::function<std::string()>;
    static std::string local_today();

    // The store in `cache_dir`; `today` gives the current date.
    explicit DailyCheckCache(std::filesystem::path cache_dir, Clock today = &DailyCheckCache::local_today);

    // The first 20 hexadecimal digits of the SHA-256 of our fixed name, and ".bin".
    static std::string file_name();
    std::filesystem::path path() const { return cache_dir_ / file_name(); }

    // True unless the store holds today's date for `key`.
    bool should_check_today(const std::string& key) const;
    // Stores today's date for `key` (an empty key is ignored), keeping the other
    // entries. When nothing can be encrypted or written: a warning, file unchanged.
    void mark_checked_today(const std::string& key) const;

    // The whole map; empty when the file is missing, does not decrypt or is not
    // a map. Other failures are reported on standard output.
    JsonObject read() const;

private:
    std::filesystem::path cache_dir_;
    Clock today_;
};

}  // namespace fiscora
