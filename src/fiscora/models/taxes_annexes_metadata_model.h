#pragma once
// The remembered classification of each counterparty of one business: the
// local history file DATA/<id>/DTES/ANNEXES/METADATA/annexes_meta.json, and
// the client of the classification service that exchanges the same codes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
struct HttpResponse;

// Field name -> whole-number code, in field order.
using Classification = JsonObject;

// One request's outcome, for the summary line of a pool of single requests.
struct ClassificationStatusEvent {
    std::string status_code;  // "201", "409", "timeout", "connection_error", ...
    std::string detail;
    std::string source;  // individual_private, individual_public, individual_post
};

// Appended to by every task of one pool.
class ClassificationStatusCollector {
public:
    void add(ClassificationStatusEvent event);
    std::vector<ClassificationStatusEvent> events() const;

private:
    mutable std::mutex mutex_;
    std::vector<ClassificationStatusEvent> events_;
};

// An exported counterparty to send.
struct ClassificationProvider {
    std::string provider_id;
    std::string provider_name;
    Classification metadata_values;
};

// An item of a batch creation.
struct ClassificationBatchItem {
    std::string taxpayer_name;
    std::string taxpayer_id;
    std::string annex;
    Classification metadata_values;
};

class TaxesAnnexMetadataModel {
public:
    // Where the pool sizes come from; tests put their own counts in.
    struct ThreadCounts {
        std::function<unsigned()> processors;     // 0 when unknown
        std::function<int()> live_threads;        // all threads of the process, the main one included
    };
    static ThreadCounts system_thread_counts();

    // The configuration comes from the network configuration module (production
    // unless the development switch says otherwise when `use_production` is empty).
    TaxesAnnexMetadataModel(Session& session, Uint128 business_id, std::optional<bool> use_production = std::nullopt,
                            ThreadCounts thread_counts = system_thread_counts());

    static const std::vector<std::string>& ANNEXES_META_FIELDS();
    // Annex key -> (field, sheet column letter) in field order.
    static const std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>>&
    FIELD_TO_COLUMN_MAP();

    std::filesystem::path metadata_path() const;
    const Json& config() const { return config_; }

    // --- history ---
    Classification get_prediction_for_period(const Json& provider_id, std::string_view annex, const Json& target_year,
                                             const Json& target_month);
    std::map<std::string, Classification> get_all_most_frequent_for_providers(
        const std::vector<std::string>& provider_ids, std::string_view annex);
    std::map<std::int64_t, Classification> get_all_most_frequent_for_providers(
        const std::vector<std::int64_t>& provider_ids, std::string_view annex);
    // True when the file was written; never throws.
    bool save_prediction_delta(const Json& provider_id, std::string_view annex, const Json& target_year,
                               const Json& target_month, const Classification& new_metadata);
    void invalidate_cache();

    // --- service ---
    static std::string _normalize_provider_id(const Json& value);
    // "PURCHASE", "SALE" or empty.
    static std::string transaction_type_of(std::string_view annex);
    static JsonObject to_wire_fields(const Classification& metadata, std::string_view transaction_type);
    static Classification from_wire_fields(const JsonObject& record, std::string_view transaction_type);
    static std::string _get_response_detail(const HttpResponse& response);
    static std::string _build_api_error_context(const HttpResponse& response);
    static void _log_grouped_status_events(const std::string& label,
                                           const std::vector<ClassificationStatusEvent>& events);
    int _calculate_max_workers(int request_count) const;
    int worker_budget() const { return max_workers_budget_; }

    std::optional<std::vector<JsonObject>> get_classifications_from_api(
        const std::string& system_key, std::optional<std::string> transaction_type = std::nullopt);
    std::optional<Classification> get_classification_from_api(const std::string& system_key,
                                                              const std::string& taxpayer_id, std::string_view annex,
                                                              bool quiet = false,
                                                              ClassificationStatusCollector* collector = nullptr);
    std::optional<Classification> get_classification_from_api_public(const std::string& tax_id, bool quiet = false,
                                                                     ClassificationStatusCollector* collector = nullptr);
    std::optional<std::map<std::string, Classification>> get_classifications_from_api_public(
        const std::vector<std::string>& tax_ids);
    std::map<std::string, Classification> get_api_predictions_for_providers(const std::string& system_key,
                                                                           std::string_view annex,
                                                                           const std::vector<Json>& provider_ids);
    std::optional<Classification> create_classification_in_api(const std::string& system_key,
                                                               const std::string& taxpayer_name,
                                                               const std::string& taxpayer_id, std::string_view annex,
                                                               const Classification& metadata_values, bool quiet = false,
                                                               ClassificationStatusCollector* collector = nullptr);
    std::optional<std::vector<Classification>> create_classifications_batch_in_api(
        const std::string& system_key, const std::vector<ClassificationBatchItem>& classifications);
    bool post_classifications_for_providers(const std::string& system_key, std::string_view annex,
                                            const std::vector<ClassificationProvider>& providers);

    Uint128 business_id;
    std::string business_id_text;

private:
    const JsonObject& _copy();
    std::optional<std::string> endpoint(std::string_view name) const;
    HttpResponse send(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                      const std::vector<std::pair<std::string, std::string>>& query = {}) const;
    // The error text with the address, the API key and the key removed.
    std::string scrub(std::string text, const std::string& system_key = {}) const;
    template <class Task>
    void run_pool(std::size_t count, const Task& task) const;

    Session* session_;
    Json config_;
    int timeout_seconds_ = 15;
    ThreadCounts thread_counts_;
    int max_workers_budget_ = 1;
    std::optional<JsonObject> copy_;
};

}  // namespace fiscora
