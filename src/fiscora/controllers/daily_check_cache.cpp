/*
 * Remembers, per check key, the local date on which a check was last done, so that a caller can
 * run it at most once a day. A question reads and decrypts the whole file and compares the stored
 * text with today's date; a mark reads the map again, sets one entry, encrypts the map and
 * replaces the file. No entries stay in memory between calls, so each call works from what is on
 * disk.
 */
#include "fiscora/controllers/daily_check_cache.h"

#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include <QByteArray>
#include <QCryptographicHash>

#include "fiscora/controllers/startup_support.h"
#include "fiscora/models/security_model.h"
#include "fiscora/utils/logging_utils.h"

namespace fiscora {
namespace fs = std::filesystem;
namespace {

// Only the name of the file derives from it; changing it forgets every check.
constexpr std::string_view STORE_NAME = "fiscora/daily-check-cache/v1";

}  // namespace

std::string DailyCheckCache::local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // A date such as "2024-03-09" takes 10 characters and a terminator, which fit in the 16.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

DailyCheckCache::DailyCheckCache(fs::path cache_dir, Clock today)
    : cache_dir_(std::move(cache_dir)), today_(std::move(today)) {}

std::string DailyCheckCache::file_name() {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(STORE_NAME.data(), static_cast<qsizetype>(STORE_NAME.size())), QCryptographicHash::Sha256);
    return digest.toHex().left(20).toStdString() + ".bin";
}

JsonObject DailyCheckCache::read() const {
    try {
        const fs::path file = path();
        if (!fs::exists(file)) return {};
        std::ifstream in(file, std::ios::binary);
        const Bytes blob{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // An empty file counts as an empty map and does not reach the decryption.
        if (blob.empty()) return {};
        const Json value = SecurityModel().decrypt_field(blob);
        if (value.is_object()) return value.as_object();
        return {};
    } catch (const std::exception& error) {
        std::cout << "Could not read the daily check store: " << error.what() << std::endl;
        return {};
    }
}

bool DailyCheckCache::should_check_today(const std::string& key) const {
    const JsonObject entries = read();
    const Json* date = entries.if_contains(key);
    // A missing key, a value that is not text and any date other than today's all answer true, so
    // an unreadable store makes a check run again instead of being skipped. The test is equality:
    // a stored date later than today also answers true.
    return !(date != nullptr && date->is_string() && date->get_string() == today_());
}

void DailyCheckCache::mark_checked_today(const std::string& key) const {
    if (key.empty()) return;
    const auto log = get_logger("fiscora.main");
    try {
        JsonObject entries = read();
        entries[key] = today_();
        fs::create_directories(cache_dir_);
        const auto blob = SecurityModel().encrypt_field_blob(Json(entries));
        if (!blob || blob->empty()) {
            SPDLOG_LOGGER_WARN(log, "Daily check store not written: nothing to write");
            return;
        }
        replace_file_contents(path(), std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(log, "Daily check store not written: {}", error.what());
    }
}

}  // namespace fiscora
