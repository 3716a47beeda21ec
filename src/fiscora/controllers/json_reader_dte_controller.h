#pragma once
// The one way windows and jobs read and change the stored documents of one
// business: a small cache of period models, the totals per month and type,
// the business's period locks, batches grouped by period, moves between
// months with their rollback, and store outcomes turned into result codes
// and texts.
//
// Totals follow the month a document is stored in: an insert adds there, a
// delete subtracts there once the document is gone, a move takes them along
// and an update adds the difference of its amounts.
//
// A controller belongs to the thread that made it; it takes no locks.
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fiscora/models/dte_dto.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/json_reader_dte_totals_model.h"
#include "fiscora/models/status_handler_model.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
class TranslationsModel;

using Period = std::pair<std::string, std::string>;  // ("YYYY", "MM")

// One document handed to insert_batch.
struct DteBatchItem {
    Json document;
    std::string codigo_generacion;
    std::string tipo_dte;  // "01".."15", "einv", "er"
    std::string date_source = "DTE";
    std::optional<Period> destination_period = std::nullopt;
    std::optional<std::string> category = std::nullopt;
};

// What insert_batch says of one generation code.
struct DteBatchResult {
    std::string status;  // SUCCESS or a result code
    std::string message;
    std::optional<std::string> category;
    std::optional<std::string> period;  // "YYYY-MM"
    std::string tipo_dte;
    std::optional<std::string> existing_period;  // PERIOD_LOCKED and store errors only
    Json to_json() const;
};

struct InsertBatchOutcome {
    bool ok = false;
    std::string message;
    std::map<std::string, DteBatchResult> results;  // by generation code
};

struct DteOutcome {
    bool ok = false;
    std::string message;
    std::string code;
};

struct DeleteDteOutcome {
    bool ok = true;  // false: refused (PERIOD_LOCKED)
    std::string message;
    std::string code;
    std::vector<std::string> affected_codes;
};

struct LoadOutcome {
    std::vector<DteDTO> documents;
    std::vector<JsonObject> year_totals;
};

struct CountsOutcome {
    std::size_t documents = 0;
    std::size_t year_totals = 0;
};

class JsonReaderDteController : public PeriodModelAccess {
public:
    static constexpr std::size_t _DTE_MODEL_CACHE_MAX = 6;
    static constexpr std::string_view _INVALIDATED_CATEGORIES[] = {
        "_invalidated_purchases", "_invalidated_other_purchases", "_invalidated_sales_contributor",
        "_invalidated_consumer_sales"};

    // `translation_model` null: the shared text store. The document map, when
    // empty, is read from the business record.
    explicit JsonReaderDteController(Session* session = nullptr, std::optional<Uint128> business_id = std::nullopt,
                                     BusinessDocuments business_documents = {},
                                     TranslationsModel* translation_model = nullptr);
    ~JsonReaderDteController() override;
    JsonReaderDteController(const JsonReaderDteController&) = delete;
    JsonReaderDteController& operator=(const JsonReaderDteController&) = delete;

    Session* session;
    std::optional<Uint128> business_id;
    BusinessDocuments business_documents;
    TranslationsModel* translation_model;
    std::unique_ptr<StatusHandlerModel> status_handler;
    std::unique_ptr<JsonReaderBusinessModel> business_model;
    // Read once at creation; windows replace it after they change a lock.
    JsonObject locked_periods;
    std::vector<std::string> last_affected_codes;
    std::set<Period> last_affected_periods;

    // Sets the business afterwards (an import that registered it); the lock
    // map and the document map are read for it.
    void set_business(const Uint128& id);

    // --- period models ---
    JsonReaderDteModel* _get_dte_model(const std::string& year, const std::string& month, bool bypass_eviction);
    // Through the period models' access: never evicts (the asking model may
    // be the least recently used); the next operation brings the cache back.
    JsonReaderDteModel* _get_dte_model(const std::string& year, const std::string& month) override;
    JsonReaderDteTotalsModel* _get_dte_totals_model(const std::string& year, const std::string& month,
                                                    const std::optional<std::string>& tipo_dte = std::nullopt);
    void _enforce_cache_limit();
    // The cached months, least recently used first.
    std::vector<Period> cached_periods() const;
    bool period_exists(const std::string& year, const std::string& month) override;
    bool period_exists(const std::string& year, int month);
    bool is_period_locked(const std::string& year, const std::string& month) override;
    void clear_caches();

    // --- storing ---
    DteOutcome insert(Json& document, const std::string& codigo_generacion, const std::string& tipo_dte,
                      std::optional<Period> destination_period = std::nullopt,
                      std::optional<std::string> category = std::nullopt, const std::string& date_source = "DTE",
                      bool is_move = false);
    // Never raises.
    InsertBatchOutcome insert_batch(std::vector<DteBatchItem>& items);
    void _substract_totals_batch(const std::vector<Json>& documents);
    DeleteDteOutcome delete_dte(const std::string& year, const std::string& month, const Json& document,
                                const std::string& codigo_generacion, const std::string& tipo_dte,
                                std::optional<std::string> category = std::nullopt, bool is_move = false);
    PeriodRevertOutcome revert_period_events(const std::string& year, const std::string& month);
    DteOutcome move_dte(const std::string& category, const Json& document, const std::string& year,
                        const std::string& month, const std::string& codigo_generacion, const std::string& tipo_dte,
                        const Period& destination, const std::string& date_source = "DTE");
    std::string get_move_dte_error_message(const std::string& code, const std::string& message,
                                           const std::string& origin_period, const std::string& destination_year,
                                           const std::string& destination_month) const;

    // --- reading ---
    bool has_dtes_in_category(const std::string& year, const std::string& month, const std::string& category);
    std::set<std::string> get_invalidated_categories_with_dtes(const std::string& year, const std::string& month);
    std::vector<DocId> get_doc_ids_for_categories(const std::string& year, const std::string& month,
                                                  const std::vector<std::string>& categories);
    // Raises when a document cannot become a DteDTO (logged first).
    LoadOutcome load(const std::string& year, const std::string& month, const std::optional<std::string>& category,
                     bool is_cache_enabled = true,
                     std::optional<std::vector<std::string>> generation_codes = std::nullopt,
                     bool exclude_invalidated = false, bool exclude_return_events = false);
    CountsOutcome get_dte_and_totals_counts(const std::string& year, const std::string& month,
                                            bool is_cache_enabled = true);
    void subtract_period_totals(const std::string& year, const std::string& month);

    // --- MH answers ---
    JsonReaderDteModel::MhStatusOutcome update_status(const std::string& category, const std::string& year,
                                                      const std::string& month, Json& document,
                                                      const std::string& codigo_generacion, Json& mh_answer);
    JsonReaderDteModel::MhStatusOutcome update_mh_statuses_batch(const JsonArray& records);

private:
    struct CacheEntry {
        Period period;
        std::unique_ptr<JsonReaderDteModel> model;
    };
    std::unique_ptr<JsonReaderDteModel> new_model(const std::string& year, const std::string& month) const;
    // Amount changes of a document moving into or out of a month's totals.
    void add_totals(const std::string& year, const std::string& month, const std::string& tipo_dte,
                    const TotalsRow& delta, bool skip_without_month_row = false);
    std::string texts(std::string_view key, std::string_view fallback) const;

    std::list<CacheEntry> _dte_model_cache;
    // Evicted models stay alive (closed) so that a pointer kept by a caller
    // reads as an empty store instead of dangling.
    std::vector<std::unique_ptr<JsonReaderDteModel>> _evicted;
    std::map<std::tuple<std::string, std::string, std::string>, std::unique_ptr<JsonReaderDteTotalsModel>>
        _dte_totals_cache;
};

}  // namespace fiscora
