#pragma once
// Client of the back-end's link-extractor service: the community whitelist of
// senders whose mail links lead to DTEs (cached encrypted in "emails.json"),
// and a report of each sender whose link gave a document, at most once per
// sender in 30 days. One instance per process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fiscora/models/document_store.h"
#include "fiscora/models/security_model.h"
#include "fiscora/utils/http_client.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

class LinkExtractorAPIModel : public std::enable_shared_from_this<LinkExtractorAPIModel> {
public:
    static constexpr std::int64_t WHITELIST_THROTTLE_SECONDS = 86400;
    static constexpr std::int64_t TELEMETRY_WINDOW_SECONDS = 2592000;
    static constexpr const char* SYNC_TABLE = "link_extractor_sync";
    static constexpr const char* WHITELIST_TABLE = "link_extractor_whitelist";
    static constexpr const char* TELEMETRY_TABLE = "link_extractor_telemetry";

    // Unix time in seconds.
    using Clock = std::function<std::int64_t()>;

    // The process's one instance; the first call sets it up and later calls
    // ignore their argument. Throws kestrin::KestrinMissing while the network
    // configuration module cannot be loaded (the next call tries again).
    static LinkExtractorAPIModel& instance(std::optional<bool> use_production = std::nullopt);

    // The whitelist entries, possibly none; never throws.
    JsonArray sync_whitelist(bool force = false);
    // Returns at once; may start a report on a thread of its own.
    void report_telemetry_if_needed(const std::string& link_domain, const std::string& sender_email,
                                    bool is_forwarded, bool extracted_success);

    // --- test hooks ---
    static void set_clock_for_tests(Clock clock);
    // Waits until every report thread has ended.
    static void wait_for_reports_for_tests();
    // Waits for reports in flight, then drops the instance (the next call builds anew).
    static void reset_for_tests();

    LinkExtractorAPIModel(const LinkExtractorAPIModel&) = delete;
    LinkExtractorAPIModel& operator=(const LinkExtractorAPIModel&) = delete;
    ~LinkExtractorAPIModel();

private:
    explicit LinkExtractorAPIModel(std::optional<bool> use_production);

    JsonObject read_table(const std::string& name) const;  // takes the table lock
    JsonObject read_table_locked(const std::string& name) const;
    void write_table_locked(const std::string& name, const JsonObject& map);
    void send_report(const std::string& link_domain, const std::string& sender, bool is_forwarded,
                     bool extracted_success);
    static std::int64_t now();

    std::string whitelist_url_;
    std::string telemetry_url_;
    HttpHeaders headers_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<DocumentStore> store_;
    std::unique_ptr<SecurityModel> security_;
    mutable std::mutex tables_mutex_;
    std::set<std::string> reported_;  // lower-case senders, under tables_mutex_
};

}  // namespace fiscora
