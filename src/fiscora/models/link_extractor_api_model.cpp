/*
 * Keeps a whitelist of senders and a record of reported senders in encrypted tables, and talks to
 * the service over HTTP. A whitelist request tries the cached entries, then the throttle, then the
 * network, and a good answer is stored before it is returned. A telemetry report is checked
 * against the senders already reported, runs on a detached thread and is recorded only after a 204
 * answer. One mutex guards both the tables and the in-memory set of reported senders.
 */
#include "fiscora/models/link_extractor_api_model.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "fiscora/models/mail_vocabulary.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/security/kestrin_binding.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("fiscora.models.link_extractor_api_model"); }

// The instance, the clock and the report count have separate mutexes because their uses nest: the
// constructor runs under instance_mutex and calls now(), which takes clock_mutex. A single
// std::mutex would deadlock there.
struct ProcessState {
    std::mutex instance_mutex;
    std::shared_ptr<LinkExtractorAPIModel> instance;
    std::mutex clock_mutex;
    LinkExtractorAPIModel::Clock clock;
    std::mutex reports_mutex;
    std::condition_variable reports_done;
    int reports_in_flight = 0;
};

ProcessState& state() {
    static ProcessState* shared = new ProcessState();  // lives past static destruction for detached reports
    return *shared;
}

std::string text_of(const Json* value) {
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Fractions are cut toward zero, so 15.9 gives 15. A missing or non-numeric value gives 0, which
// the constructor turns into the default timeout or, as a timestamp, treats as long expired.
std::int64_t integer_of(const Json* value) {
    if (!value) return 0;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
    if (value->is_double()) return static_cast<std::int64_t>(value->as_double());
    return 0;
}

// Whitelist senders become link rules and search terms: only whole addresses pass.
bool is_plain_sender(const Json& entry) {
    if (!entry.is_object()) return false;
    const std::string sender = text_of(entry.as_object().if_contains("sender_email"));
    if (sender.empty()) return false;
    // The first address found must equal the whole field, so any text or blanks around it make the
    // entry fail.
    const auto first = mail::first_sender_address(sender);
    return first && *first == sender;
}

}  // namespace

// The lock is held through construction, so two first callers cannot build two instances. The
// private constructor rules out std::make_shared; handing the raw pointer to the shared_ptr still
// prepares shared_from_this for the report threads.
LinkExtractorAPIModel& LinkExtractorAPIModel::instance(std::optional<bool> use_production) {
    ProcessState& shared = state();
    std::lock_guard lock(shared.instance_mutex);
    if (!shared.instance) shared.instance.reset(new LinkExtractorAPIModel(use_production));
    return *shared.instance;
}

std::int64_t LinkExtractorAPIModel::now() {
    ProcessState& shared = state();
    {
        // The test clock runs with clock_mutex held, so it must not call now() or
        // set_clock_for_tests itself.
        std::lock_guard lock(shared.clock_mutex);
        if (shared.clock) return shared.clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void LinkExtractorAPIModel::set_clock_for_tests(Clock clock) {
    std::lock_guard lock(state().clock_mutex);
    state().clock = std::move(clock);
}

void LinkExtractorAPIModel::wait_for_reports_for_tests() {
    ProcessState& shared = state();
    std::unique_lock lock(shared.reports_mutex);
    shared.reports_done.wait(lock, [&] { return shared.reports_in_flight == 0; });
}

void LinkExtractorAPIModel::reset_for_tests() {
    // Report threads own a share of the instance, so it could outlive the reset and write its
    // tables beside a new one. Waiting first prevents that for reports already counted.
    wait_for_reports_for_tests();
    std::lock_guard lock(state().instance_mutex);
    state().instance.reset();
}

LinkExtractorAPIModel::~LinkExtractorAPIModel() = default;

LinkExtractorAPIModel::LinkExtractorAPIModel(std::optional<bool> use_production) {
    const Json config = kestrin::get_link_extractor_api_config(use_production);
    const JsonObject* settings = config.if_object();
    if (!settings) throw std::runtime_error("link-extractor service configuration is not a map");
    if (const auto* endpoints = settings->if_contains("endpoints"); endpoints && endpoints->is_object()) {
        whitelist_url_ = text_of(endpoints->as_object().if_contains("whitelist"));
        telemetry_url_ = text_of(endpoints->as_object().if_contains("telemetry"));
    }
    if (const auto* headers = settings->if_contains("headers"); headers && headers->is_object())
        for (const auto& [name, value] : headers->as_object())
            if (value.is_string()) headers_.emplace_back(std::string(name), std::string(value.as_string()));
    std::int64_t timeout = integer_of(settings->if_contains("timeout"));
    if (timeout <= 0) timeout = 15;
    HttpClient::Settings http;
    http.connect_timeout = std::chrono::seconds(timeout);
    http.read_timeout = std::chrono::seconds(timeout);
    http.max_body_size = 16 * 1024 * 1024;
    http_ = std::make_unique<HttpClient>(http);

    std::filesystem::create_directories(DATA_PATH());
    store_ = std::make_unique<DocumentStore>(DATA_PATH() / "emails.json");
    security_ = std::make_unique<SecurityModel>();

    // The _locked helpers expect the caller to hold tables_mutex_. Expiry is applied here, at
    // construction: with now() at 10,000,000 the cutoff is 7,408,000, so an entry stamped
    // 7,408,000 is kept and one stamped 7,407,999 is dropped.
    std::lock_guard lock(tables_mutex_);
    const JsonObject telemetry = read_table_locked(TELEMETRY_TABLE);
    const std::int64_t cutoff = now() - TELEMETRY_WINDOW_SECONDS;
    JsonObject kept;
    for (const auto& [key, entry] : telemetry) {
        const JsonObject* fields = entry.if_object();
        if (!fields || integer_of(fields->if_contains("timestamp")) < cutoff) continue;
        kept[key] = entry;
        const std::string sender = text_utils::ascii_lower(text_of(fields->if_contains("sender_email")));
        if (!sender.empty()) reported_.insert(sender);
    }
    // kept is a subset, so equal sizes mean nothing expired. A table that could not be read
    // arrives empty and is therefore not overwritten here.
    if (kept.size() != telemetry.size()) write_table_locked(TELEMETRY_TABLE, kept);
}

JsonObject LinkExtractorAPIModel::read_table(const std::string& name) const {
    std::lock_guard lock(tables_mutex_);
    return read_table_locked(name);
}

// Requires tables_mutex_ to be held; read_table would lock the same std::mutex a second time.
// Missing data and a failed decryption both come back as an empty map, so callers cannot tell them
// from an empty table.
JsonObject LinkExtractorAPIModel::read_table_locked(const std::string& name) const {
    try {
        const auto document = store_->table(name).get(DocId::from_u64(1));
        if (!document || !document->members.contains("data")) return {};
        const Json value = security_->decrypt_document(Json(document->members));
        if (!value.is_object()) return {};
        return value.as_object();
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(log(), "Error decrypting table {}: {}", name, error.what());
        return {};
    }
}

void LinkExtractorAPIModel::write_table_locked(const std::string& name, const JsonObject& map) {
    // Encrypting comes before the transaction, so a failure there leaves the file untouched.
    // Document 1 is the one read_table_locked asks for.
    const Json record = security_->encrypt_field(Json(map));
    // Emptying the table and storing document 1 is one change of the file,
    // so no crash leaves the table empty and no other writer comes between.
    store_->storage().transact([&](JsonObject& tables) {
        JsonObject table;
        table["1"] = record;
        tables[name] = std::move(table);
        return true;
    });
}

JsonArray LinkExtractorAPIModel::sync_whitelist(bool force) {
    try {
        if (!force) {
            try {
                const JsonObject cache = read_table(WHITELIST_TABLE);
                if (const auto* entries = cache.if_contains("entries"); entries && entries->is_array()) {
                    JsonArray valid;
                    for (const auto& entry : entries->as_array())
                        if (is_plain_sender(entry)) valid.push_back(entry);
                    // Cached entries are checked again on each read. When none pass, the list is
                    // treated as no cache and the throttle decides whether the service is asked.
                    if (!valid.empty()) {
                        SPDLOG_LOGGER_INFO(log(), "Returning {} cached whitelist entries (auto-trigger).", valid.size());
                        return valid;
                    }
                }
            } catch (const std::exception& error) {
                SPDLOG_LOGGER_ERROR(log(), "Failed to read whitelist cache: {}", error.what());
            }
            const JsonObject sync = read_table(SYNC_TABLE);
            if (const auto* last = sync.if_contains("1"); last && last->is_object()) {
                const auto* at = last->as_object().if_contains("last_sync");
                // With last_sync at 100,000, a call at 186,399 returns nothing and one at 186,400
                // asks the service. A record without last_sync does not throttle.
                if (at && now() - integer_of(at) < WHITELIST_THROTTLE_SECONDS) {
                    SPDLOG_LOGGER_INFO(log(), "Link Extractor Whitelist API sync throttled. Cache was empty but synced within 24h.");
                    return {};
                }
            }
        }

        const HttpResponse response = http_->get(whitelist_url_, {}, headers_);
        if (!response.answered() || response.failure == HttpFailure::request_error ||
            response.failure == HttpFailure::bad_body || response.failure == HttpFailure::too_large) {
            SPDLOG_LOGGER_ERROR(log(), "Link Extractor API: Network error during whitelist sync: {}", response.error);
            return {};
        }
        // The tables are written only for a 200 with a list. Other answers leave last_sync alone,
        // so a refused attempt does not start the 24-hour throttle.
        switch (response.status) {
            case 200: {
                const auto body = response.json();
                if (!body || !body->is_array()) {
                    SPDLOG_LOGGER_ERROR(log(), "Link Extractor API: Unexpected error during whitelist sync: the answer is not a list");
                    return {};
                }
                JsonArray entries;
                std::size_t dropped = 0;
                for (const auto& entry : body->as_array()) {
                    if (is_plain_sender(entry))
                        entries.push_back(entry);
                    else
                        ++dropped;
                }
                if (dropped) SPDLOG_LOGGER_WARN(log(), "Link Extractor API: {} whitelist entries without a valid sender dropped.", dropped);
                // Taken after the request, so a slow answer does not block other table users, and
                // held over both writes, so no reader gets in between. An empty list is stored
                // too, and its last_sync holds back unforced requests for a day.
                std::lock_guard lock(tables_mutex_);
                JsonObject sync, last;
                last["last_sync"] = now();
                sync["1"] = last;
                write_table_locked(SYNC_TABLE, sync);
                JsonObject cache;
                cache["entries"] = entries;
                write_table_locked(WHITELIST_TABLE, cache);
                SPDLOG_LOGGER_INFO(log(), "Link Extractor API: Synced {} whitelist entries.", entries.size());
                return entries;
            }
            case 401:
                SPDLOG_LOGGER_ERROR(log(), "Link Extractor API: Unauthorized (401). Check API keys.");
                break;
            case 422:
                SPDLOG_LOGGER_ERROR(log(), "Link Extractor API: Validation error (422): {}", UtilsModel::obfuscate_email(response.body));
                break;
            case 503:
                SPDLOG_LOGGER_ERROR(log(), "Link Extractor API: Server misconfiguration (503): {}", UtilsModel::obfuscate_email(response.body));
                break;
            default:
                SPDLOG_LOGGER_ERROR(log(), "Link Extractor API: Unexpected error {}: {}", response.status, UtilsModel::obfuscate_email(response.body));
                break;
        }
        return {};
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(log(), "Link Extractor API: Unexpected error during whitelist sync: {}", error.what());
        return {};
    }
}

void LinkExtractorAPIModel::report_telemetry_if_needed(const std::string& link_domain, const std::string& sender_email,
                                                       bool is_forwarded, bool extracted_success) {
    // Trimming and lower-casing give the key form used in reported_, so spellings that differ in
    // case or outer blanks count as one sender.
    const std::string sender =
        text_utils::ascii_lower(text_utils::trim(sender_email, text_utils::JSON_BLANKS));
    if (sender.empty()) return;
    {
        std::lock_guard lock(tables_mutex_);
        if (reported_.count(sender)) return;
    }
    ProcessState& shared = state();
    {
        std::lock_guard lock(shared.reports_mutex);
        // Counting before the thread starts means wait_for_reports_for_tests cannot see zero while
        // a report is being launched.
        ++shared.reports_in_flight;
    }
    // The captured share keeps the instance alive until the detached thread is done, and the
    // strings are copied because the caller's references may be gone by then.
    auto self = shared_from_this();
    try {
        std::thread([self, link_domain, sender, is_forwarded, extracted_success] {
            self->send_report(link_domain, sender, is_forwarded, extracted_success);
            ProcessState& s = state();
            std::lock_guard lock(s.reports_mutex);
            --s.reports_in_flight;
            s.reports_done.notify_all();
        }).detach();
    } catch (const std::exception& error) {
        // No thread exists to lower the count in this case, so it is taken back here; otherwise a
        // waiter would block for good.
        SPDLOG_LOGGER_ERROR(log(), "Could not start the telemetry report: {}", error.what());
        std::lock_guard lock(shared.reports_mutex);
        --shared.reports_in_flight;
        shared.reports_done.notify_all();
    }
}

void LinkExtractorAPIModel::send_report(const std::string& link_domain, const std::string& sender, bool is_forwarded,
                                        bool extracted_success) {
    const std::string masked = UtilsModel::obfuscate_email(sender);
    try {
        SPDLOG_LOGGER_INFO(log(), "Sending telemetry for external link extraction: {}", masked);
        JsonObject body;
        body["link_domain"] = link_domain;
        body["sender_email"] = sender;
        body["is_forwarded"] = is_forwarded;
        body["extracted_success"] = extracted_success;
        const HttpResponse response = http_->post_json(telemetry_url_, json_text::compact(body), headers_);
        // An unanswered request or a status other than 204 returns before anything is recorded, so
        // a later call for the sender tries again.
        if (!response.answered()) {
            SPDLOG_LOGGER_ERROR(log(), "Network error sending telemetry for {}: {}", masked, response.error);
            return;
        }
        if (response.status != 204) {
            SPDLOG_LOGGER_WARN(log(), "Failed to send telemetry. HTTP {}: {}", response.status, UtilsModel::obfuscate_email(response.body));
            return;
        }
        SPDLOG_LOGGER_INFO(log(), "Telemetry accepted for {}", masked);
        // Taken only after the request, so the post does not hold up table users. The sender
        // enters reported_ before the table is written, so a failed write still stops repeats
        // within this process.
        std::lock_guard lock(tables_mutex_);
        reported_.insert(sender);
        JsonObject telemetry = read_table_locked(TELEMETRY_TABLE);
        const std::int64_t at = now();
        bool found = false;
        // New entries get the highest numeric key plus one: keys "1" and "4" give "5", and an
        // empty table gives "1". Keys that do not begin with a number are passed over by the
        // catch.
        std::uint64_t highest = 0;
        for (auto& [key, entry] : telemetry) {
            try {
                highest = std::max<std::uint64_t>(highest, std::stoull(std::string(key)));
            } catch (const std::exception&) {
            }
            JsonObject* fields = entry.if_object();
            if (!fields) continue;
            // A known sender gets a fresh timestamp instead of a second entry, which restarts its
            // 30 days.
            if (text_utils::ascii_lower(text_of(fields->if_contains("sender_email"))) == sender) {
                (*fields)["timestamp"] = at;
                found = true;
            }
        }
        if (!found) {
            JsonObject entry;
            entry["sender_email"] = sender;
            entry["timestamp"] = at;
            telemetry[std::to_string(highest + 1)] = entry;
        }
        write_table_locked(TELEMETRY_TABLE, telemetry);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(log(), "Error sending telemetry for {}: {}", masked, error.what());
    }
}

}  // namespace fiscora
