#pragma once
// The period store of one business and month: where its files lie, the
// document id, the stored (encrypted) form of a document, the `_fiscora`
// metadata helpers, the classification rules of a DTE for a business and the
// encrypted PDF beside each document.
//
// Files under DATA/<business id>/DTES/:
//   <YYYY>/dte-<YYYY>-<MM>.json              the period store
//   <YYYY>/<MM>/<CATEGORY>/<code>.pdf        the encrypted PDFs (raw blobs)
//   history/                                 the purchase history
// Every part of these paths that comes from a document passes path_safety:
// years and months are validated numbers, codes UUID-shaped and written
// upper-case 8-4-4-4-12, category folders known names.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fiscora/models/document_store.h"
#include "fiscora/models/security_model.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/treeview_dte_columns.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
class TranslationsModel;
class DteDTO;

// --- category names ---

struct CategoryName {
    std::string_view upper;
    std::string_view table;
};
// The eleven categories: upper-case name (also the PDF folder) and table name.
inline constexpr CategoryName CATEGORY_NAMES[] = {
    {"PURCHASES", "_purchases"},
    {"OTHER_PURCHASES", "_other_purchases"},
    {"SALES_CONTRIBUTOR", "_sales_contributor"},
    {"CONSUMER_SALES", "_consumer_sales"},
    {"INVALIDATED_PURCHASES", "_invalidated_purchases"},
    {"INVALIDATED_OTHER_PURCHASES", "_invalidated_other_purchases"},
    {"INVALIDATED_SALES_CONTRIBUTOR", "_invalidated_sales_contributor"},
    {"INVALIDATED_CONSUMER_SALES", "_invalidated_consumer_sales"},
    {"RETURNED_PURCHASES", "_returned_purchases"},
    {"RETURNED_OTHER_PURCHASES", "_returned_other_purchases"},
    {"RETURNED_CONSUMER_SALES", "_returned_consumer_sales"},
};

// Either form of a category to its table name (tables map to themselves).
std::optional<std::string_view> category_table(std::string_view category);
// A table name to its upper-case name.
std::optional<std::string_view> category_upper(std::string_view table);
// The invalidated table of a native upper-case name (PURCHASES -> _invalidated_purchases).
std::optional<std::string_view> upper_to_invalidated(std::string_view upper);
// The four native and the four invalidated table names.
bool is_category_table(std::string_view table);

inline constexpr std::string_view PENDING_INVALIDATIONS_TABLE = "_pending_invalidations";
inline constexpr std::string_view PENDING_RETURNS_TABLE = "_pending_returns";
inline constexpr std::string_view TOTALS_TABLE = "_totals";

// Identity-document type values meaning NIT and DUI.
bool is_doc_type_nit(std::string_view type);
bool is_doc_type_dui(std::string_view type);

// The business's identity numbers: number -> type ("Registro de IVA" for the
// NRC, "36" NIT, "13" DUI). The caller (the controller, from the business
// record) fills it.
using BusinessDocuments = std::map<std::string, std::string, std::less<>>;

// The list form ([{"document_number", "document_type"}], numbers without
// blanks and hyphens, records without a number skipped) or the map form
// ({number: type}, keys as given); anything else gives an empty map.
BusinessDocuments business_documents_from_json(const Json& value);

// --- classification records ---

struct PartyIdentity {
    std::optional<std::string> nit;
    std::optional<std::string> nrc;
    std::optional<std::string> document;
    // nrc, nit and document, those that are set.
    std::vector<std::string> numbers() const;
};

struct PartyDocuments {
    std::optional<PartyIdentity> emisor;    // selling side
    std::optional<PartyIdentity> receptor;  // buying side
};

struct OverwriteDecision {
    bool allowed = false;
    std::string reason;
};

struct AdjustmentDetail {
    Json tipo_dte_ref;
    Json codigo_generacion_ref;
    Json num_validacion_ref;
    Json fecha_emision;
    std::string tipo_descripcion;
};

struct AdjustmentDetails {
    bool has_adjustments = false;
    std::vector<AdjustmentDetail> details;
};

// The period a document belongs to by its own issue date.
struct PeriodOutcome {
    bool ok = false;
    std::string year;   // "YYYY"
    std::string month;  // "MM"
    std::string code;   // "ERROR_INVALID_DATA" when not ok
    std::string message;
};

// A document an event names, with its issue date and the period of that date.
struct EventTarget {
    std::string codigo_generacion;
    std::string fecha_emision;  // "YYYY-MM-DD"
    std::string year;
    std::string month;
};

struct PdfOutcome {
    bool ok = false;
    std::string message;
};

// Folder (normalised, lower case) -> lower-case names of its PDF files.
using PdfListing = std::map<std::string, std::set<std::string>, std::less<>>;

// --- purchase history cache ---

// Where the history says a purchase is stored.
struct HistoryRecord {
    std::string current_period;   // "YYYY-MM"
    std::string original_period;  // "YYYY-MM" or empty
    std::string category;
    std::string date_source;
    std::optional<int> year;   // the month file the row stands in
    std::optional<int> month;
    std::optional<JsonArray> moved_from;  // rows written in this process only
    bool legacy = false;                  // taken from an older year file
};

using YearMonth = std::pair<int, int>;

// One business's share of the purchase-history cache, shared by every model
// of that business on every thread: every access holds `mutex`.
struct PurchaseHistoryCache {
    std::recursive_mutex mutex;
    std::map<std::string, HistoryRecord, std::less<>> data;  // by generation code
    std::set<YearMonth> loaded_months;
    std::set<int> loaded_years;
    std::optional<std::string> last_updated;
};

class JsonReaderDteModel;

// What the document controller offers a period model: the other months of
// the business and its period locks. The event rules reach other months only
// through it; a model without one sees only itself.
class PeriodModelAccess {
public:
    virtual ~PeriodModelAccess() = default;
    // Whether the period file of that month exists.
    virtual bool period_exists(const std::string& year, const std::string& month) = 0;
    // The controller's (cached) model of that month; nothing when it cannot be had.
    virtual JsonReaderDteModel* _get_dte_model(const std::string& year, const std::string& month) = 0;
    // Whether that month is locked for the business.
    virtual bool is_period_locked(const std::string& year, const std::string& month) = 0;
};

// --- outcomes of storing and deleting ---

struct StoreOutcome {
    bool ok = false;
    std::string message;
    std::string code;  // SUCCESS, ERROR_DB_CONNECTION, DTE_NOT_BELONG, DTE_PROTECTED,
                       // ERROR_DUPLICATE_PERIOD, ERROR_HISTORY_UPDATE
};

struct InsertCheck {
    bool allowed = false;
    std::string action;  // INSERT, UPDATE, ERROR_DUPLICATE_PERIOD
    std::optional<std::string> existing_period;
};

struct HistoryOutcome {
    bool ok = false;
    std::string message;  // HISTORY_REGISTERED or ERROR_UPDATING_HISTORY: <reason>
};

// One item of a batch store; the category (either form) overrides classification when not empty.
struct BatchItem {
    Json document;
    std::string codigo_generacion;
    std::string category = {};
};

struct BatchEntry {
    std::string codigo_generacion;
    std::string category;  // inserted, updated, unchanged
    std::string status;    // errors, skipped
    std::string message;
    std::optional<std::string> existing_period;  // ERROR_DUPLICATE_PERIOD
    Json to_json() const;
};

struct BatchResults {
    std::vector<BatchEntry> inserted, updated, unchanged, errors, skipped;
    Json to_json() const;
};

// One row of the period file written together with a batch.
struct StoreRowChange {
    std::string table;
    std::string key;
    std::optional<Json> value;  // nothing: remove the row
};
// Rows that belong with a batch (its totals): given the batch's results and
// the period file's tables as they stood before the batch, inside the same
// change, so they cost no rewrite of their own.
using BatchRowsHook = std::function<std::vector<StoreRowChange>(const BatchResults& results, const JsonObject& tables)>;

struct BatchOutcome {
    bool ok = false;
    std::string message;
    // Empty lists when the call was refused at once.
    BatchResults results;
};

// What get_documents reads: a category (either form, or a table name) or
// `_default`, optionally only some generation codes, and its filters.
struct DocumentsQuery {
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> generation_codes;
    bool invalidated_only = false;
    bool exclude_invalidated = false;
    std::set<std::string, std::less<>> business_exclusive_docs;
    bool exclude_return_events = false;
};

struct DeleteOutcome {
    bool ok = false;
    std::string message;
};

// The returned amounts of a target, summed over its active return events.
struct ActiveReturns {
    bool has_active_returns = false;
    JsonObject aggregate;  // internal_status members, without the list of events
};

struct PeriodRevertOutcome {
    std::vector<std::string> codes;
    std::set<std::pair<std::string, std::string>> periods;  // ("YYYY", "MM") other than the model's
};

// --- the base of the period and totals models ---

class DocumentManager {
public:
    virtual ~DocumentManager();

    // The document id of a generation code (32 hexadecimal digits in any case,
    // hyphens and braces allowed); nothing, with "Error with UUID: ..." on
    // standard output, otherwise.
    static std::optional<DocId> guuid_as_int(std::string_view codigo_generacion);

    // The decrypted document of `_default`; nothing when the store is closed,
    // the id is missing or absent, or anything fails ("Error in get_document: ..."
    // on standard output). Never raises: storing code must use read_document.
    std::optional<Json> get_document(std::optional<std::string> codigo_generacion = std::nullopt,
                                     std::optional<DocId> doc_id = std::nullopt) const;
    // The same as JSON text indented by 4, non-ASCII characters kept.
    std::optional<std::string> get_document_text(std::optional<std::string> codigo_generacion = std::nullopt,
                                                 std::optional<DocId> doc_id = std::nullopt) const;

    // The row of `table` with that id: nothing when absent. A row that cannot
    // be decrypted raises SecurityError (key-store errors pass through), so a
    // caller never takes an unreadable row for an absent one. A plain object
    // without `data` is taken as it stands.
    std::optional<Json> read_document(const DocId& doc_id, std::string_view table = JsonDatabase::DEFAULT_TABLE) const;

    // The stored record of a whole DTE (its metadata included).
    Json make_stored_record(const Json& dte) const;

    DocumentStore* store() const { return db.get(); }
    SecurityModel& security() const { return *security_model; }

protected:
    std::unique_ptr<DocumentStore> db;
    std::unique_ptr<SecurityModel> security_model;
};

class JsonReaderDteModel : public DocumentManager {
public:
    // Members of `_fiscora` that a re-insert may change.
    static const std::set<std::string, std::less<>>& _REINSERT_ALLOWED_META_KEYS();

    // Opens (creating when missing) DATA/<business id>/DTES/<YYYY>/dte-<YYYY>-<MM>.json
    // and the history folder. `year` must be four digits and `month` one or
    // two digits of 1 to 12 (std::invalid_argument otherwise, before anything
    // is created); the month is kept as two digits. Folder or file failures
    // are not caught.
    JsonReaderDteModel(Session& session, std::string year, std::string month, Uint128 business_id,
                       std::optional<BusinessDocuments> business_documents = std::nullopt);
    ~JsonReaderDteModel() override;
    JsonReaderDteModel(const JsonReaderDteModel&) = delete;
    JsonReaderDteModel& operator=(const JsonReaderDteModel&) = delete;

    Session* session = nullptr;
    std::string year;
    std::string month;
    Uint128 business_id;
    std::optional<BusinessDocuments> business_documents;
    std::filesystem::path history_base_path;
    std::shared_ptr<PurchaseHistoryCache> _history_cache;
    PeriodModelAccess* json_reader_dte_controller = nullptr;
    // Gives the DTE_NOT_BELONG message when set.
    const TranslationsModel* translation_model = nullptr;
    std::vector<std::string> last_affected_codes;
    std::set<std::pair<std::string, std::string>> last_affected_periods;

    // DATA/<business id>/DTES
    static std::filesystem::path business_dtes_path(const Uint128& business_id);
    std::filesystem::path period_file_path() const;

    // Closes the file; a closed model reads as empty. Idempotent.
    void close_db();
    bool is_open() const { return db != nullptr; }

    // The process-wide purchase-history cache entry "business_<id>".
    static std::shared_ptr<PurchaseHistoryCache> _shared_history_cache(const Uint128& business_id, bool drop = false);
    // Forgets the business's entry (the controller, when it clears its caches);
    // models built before keep the entry they took.
    static void _drop_shared_history_cache(const Uint128& business_id);

    // --- metadata ---
    static std::string _get_internal_name(std::string_view container = "_fiscora");
    // The container, created empty when missing (or not an object). The
    // document must be an object.
    static JsonObject& _ensure_internal(Json& document, std::string_view container = "_fiscora");
    static JsonObject& _append_status_history(Json& document, std::string_view status,
                                              std::optional<std::string> event_code = std::nullopt,
                                              std::optional<std::string> description = std::nullopt,
                                              bool is_return_invalidated = false,
                                              std::optional<std::string> invalidation_event_code = std::nullopt,
                                              std::string_view container = "_fiscora");
    static JsonObject& _remove_status_history_entries(Json& document,
                                                      std::optional<std::string> event_code = std::nullopt,
                                                      std::optional<std::string> invalidation_event_code = std::nullopt,
                                                      std::string_view container = "_fiscora");
    static Json& clean_internal_fields(Json& document, std::string_view container = "_fiscora",
                                       const std::set<std::string, std::less<>>& keep = {});

    // --- the document's own issue date and period ---
    // `identificacion.fecEmi`, else `identificacion.fecAnula` for an
    // invalidation event (the older form of that event); nothing when neither is text.
    static std::optional<std::string> get_document_issue_date(const Json& dte);
    // The period of that date; ERROR_INVALID_DATA unless it is a real date "YYYY-MM-DD".
    static PeriodOutcome get_document_period(const Json& dte);
    // The documents an event names: the invalidated document (`documento`) or
    // each related document of a return. A target whose date is no real date
    // or whose code is no UUID is skipped with a warning naming it; the others
    // are given as usual. Empty for a document that is no event.
    static std::vector<EventTarget> get_event_targets(const Json& dte);

    // --- classification ---
    static bool is_invalidation_event(const Json& dte);
    static bool is_return_event(const Json& dte);
    static bool is_event_document(const Json& dte);
    static bool is_unsupported_event(const Json& dte);
    static std::optional<std::string> get_invalidation_type(const Json& dte);
    static bool is_document_invalidated(const Json& dte);
    static bool has_mh_invalidation_details(const Json& dte);
    static bool is_document_returned(const Json& dte);
    static bool is_dte_protected(const Json& dte);
    static OverwriteDecision can_overwrite_dte(const Json& dte, bool allow_status_update = false);
    static bool is_dte_ajusted(const Json& dte);
    static AdjustmentDetails get_adjustment_details(const Json& dte);
    static std::string _generate_adjustment_description(const Json& adjustments);
    static std::string get_adjustment_message(const Json& dte);
    // `party`: "emisor", "receptor" or "both".
    static PartyDocuments get_dte_party_documents(const Json& dte, std::string_view party = "both",
                                                  std::optional<std::string> dte_type = std::nullopt);
    static bool is_self_consumption(const Json& dte, const BusinessDocuments& business_documents);
    // "purchases", "sales" or nothing.
    static std::optional<std::string> get_document_direction(const Json& dte,
                                                             const std::set<std::string, std::less<>>& numbers,
                                                             std::optional<std::string> dte_type = std::nullopt);
    static std::vector<std::string> get_return_categories(const Json& dte, const BusinessDocuments& business_documents);
    static std::optional<std::string> get_invalidation_category(const Json& dte,
                                                                const BusinessDocuments& business_documents);
    static std::optional<std::string> get_category(const Json& dte, const BusinessDocuments& business_documents);

    // --- PDFs ---
    static std::string normalize_category_for_pdf(std::string_view category);
    // The listing key of a folder: normalised, lower case.
    static std::string pdf_listing_key(const std::filesystem::path& folder);
    // Adds the folder's PDF names to the listing (once).
    static void add_pdf_listing(PdfListing& listing, const std::filesystem::path& folder);

    // The stored PDF path of a code in a category folder of this model's
    // month; nothing when the code is not UUID-shaped or the category is no folder name.
    std::optional<std::filesystem::path> pdf_path(std::string_view category, std::string_view codigo_generacion) const;

    std::optional<std::filesystem::path> save_encrypted_pdf(const std::filesystem::path& folder,
                                                            std::string_view category,
                                                            std::string_view codigo_generacion,
                                                            std::optional<std::string> filename = std::nullopt);
    std::optional<std::filesystem::path> set_pdf(const std::filesystem::path& pdf_file, const Json& dte,
                                                 std::string_view codigo_generacion);
    std::optional<std::filesystem::path> set_pdf_filename_json_directory(
        const std::filesystem::path& json_file, std::string_view category, const PdfListing& listing,
        std::string_view codigo_generacion, std::optional<std::filesystem::path> pdf_folder = std::nullopt);
    std::optional<std::filesystem::path> get_pdf_category(const Json* dte = nullptr,
                                                          std::string_view codigo_generacion = {},
                                                          std::optional<std::string> category = std::nullopt) const;
    PdfOutcome delete_pdf(const Json* dte, std::string_view codigo_generacion,
                          std::optional<std::string> category = std::nullopt);
    // Raises on file-system failures.
    PdfOutcome move_pdf(std::string_view category, std::string_view codigo_generacion, std::string_view year,
                        std::string_view month);
    // Raises when the stored file does not decrypt or cannot be written.
    void decrypt_and_save_pdf(const std::filesystem::path& out_path, const std::filesystem::path& stored_pdf) const;
    // Removes `_fiscora` from the document itself and writes it indented by 4.
    void save_json(const std::filesystem::path& out_path, Json& dte) const;

    // ------------------------------------------------ storing documents

    // The business's identity numbers: `business_documents` as given, else
    // an empty map (the business record is read by the controller).
    BusinessDocuments _get_business_documents_map() const;

    std::vector<Json> get_documents(const DocumentsQuery& query = {}) const;

    // Stores one document (its `_fiscora` container is changed in place).
    // Raises on a missing `identificacion`, a stored row that does not
    // decrypt and failing writes of the period file.
    StoreOutcome set_document(Json& document, const std::string& codigo_generacion,
                              std::optional<std::string> category = std::nullopt,
                              const std::string& date_source = "DTE", bool is_move = false,
                              bool allow_status_update = false);
    // Stores a batch (the items' containers are changed in place): one write
    // of the period file and one of the month's history for the whole batch;
    // a failed history write puts the period file's rows back. Companions
    // go with the write of the period file (JSONStorage::transact_together).
    BatchOutcome set_documents_batch(std::vector<BatchItem>& items, const std::string& date_source = "DTE",
                                     const BatchRowsHook& with_rows = {},
                                     const std::vector<JSONStorage::CompanionChange>& companions = {});

    static bool is_effectively_same_document_for_reinsert(const Json& stored, const Json& incoming,
                                                          std::string_view target_period,
                                                          std::string_view date_source);
    InsertCheck _can_insert_dte(const std::string& codigo_generacion, const std::string& target_period,
                                const std::string& original_period, bool is_move = false,
                                bool skip_load_history = false);

    // "YYYY-MM" of this model.
    std::string target_period() const { return year + "-" + month; }

    // ------------------------------------------------ purchase history

    static std::set<YearMonth> _get_months_from_period(std::string_view period);
    std::unique_ptr<DocumentStore> _get_history_db_for_period(int year, int month) const;
    std::unique_ptr<DocumentStore> _get_legacy_history_db_for_year(int year) const;
    std::filesystem::path history_month_path(int year, int month) const;
    std::filesystem::path history_legacy_path(int year) const;
    void _load_history_for_periods(const std::set<YearMonth>& periods);
    HistoryOutcome _register_dte_history(const std::string& codigo_generacion, const std::string& current_period,
                                         const std::string& original_period, const std::string& category,
                                         const std::string& date_source, const DocId& doc_id);
    bool _delete_from_history(std::optional<std::string> codigo_generacion = std::nullopt,
                              std::optional<std::vector<DocId>> doc_ids = std::nullopt);
    // A copy of the cached record of a code.
    std::optional<HistoryRecord> cached_history(std::string_view codigo_generacion) const;

    // ------------------------------------------------ events

    std::optional<JsonObject> _get_pending_return_match(const DocId& doc_id,
                                                        std::optional<std::string> codigo_generacion = std::nullopt) const;
    void _clear_pending_return_match(const DocId& doc_id, std::optional<std::string> codigo_generacion = std::nullopt);
    // Target generation code -> aggregate (with `contributing_events`).
    const JsonObject& _get_active_returns_map();
    ActiveReturns _find_active_returns_for_dte(const std::string& codigo_generacion,
                                               std::optional<std::string> exclude_er_code = std::nullopt);
    std::vector<std::string> revert_return_event_effects(const Json& event, std::optional<std::string> er_code = std::nullopt);
    std::vector<std::string> revert_invalidation_event_effects(const Json& event,
                                                               std::optional<std::string> inv_code = std::nullopt);
    PeriodRevertOutcome revert_period_events_effects();
    // Raises when the store is closed or the document cannot be classified.
    DeleteOutcome delete_document(const Json& document, std::optional<std::string> category = std::nullopt,
                                  std::optional<std::string> codigo_generacion = std::nullopt, bool is_move = false);

    // --- recording MH answers (json_reader_dte_model_mh_status.cpp) ---
    // Both forms re-read the stored document and merge the answer into its
    // metadata inside one change of the file, so newer stored metadata is
    // never overwritten by a caller's copy. Transient answers ("failed",
    // "waiting", "finished") are not recorded, and an "error" answer does
    // not replace a recorded final one (PROTECTED_MH_STATUSES).
    struct MhStatusOutcome {
        bool ok = false;
        std::string message;
        bool recorded = false;  // the answer was written
    };
    // Writes an answer into a document's metadata. Answers whether the stamp
    // was recovered.
    static bool _apply_mh_status(Json& document, Json& answer);
    // Whether `answer` may replace what `stored` has recorded.
    static bool _mh_answer_recordable(const Json& stored, const Json& answer);
    // `document` is the caller's copy: its metadata is brought up to date on
    // success. `dte_status` is changed as it is recorded.
    MhStatusOutcome update_document_status(std::optional<std::string> category, Json& document,
                                           std::string_view codigo_generacion, Json& dte_status);
    // std::invalid_argument for a category that is no category name.
    MhStatusOutcome update_documents_mh_statuses_batch(std::string_view category,
                                                       const JsonArray& documents_checked);

    // --- extraction of documents (json_reader_dte_model_extract.cpp) ---
    struct ExtractOutcome {
        bool ok = false;
        std::string message;  // the failure's text; empty on success
    };
    // One cell of a list row to export: nothing, a text, a number or a date.
    using ExtractCell = std::variant<std::monostate, std::string, double, std::chrono::year_month_day>;
    using ExtractRow = std::vector<ExtractCell>;
    // Column key -> header text, in column order (only the texts are written).
    using ExtractHeaders = std::vector<std::pair<std::string, std::string>>;

    // Writes each document as `<generation code>.json` (indented by 4, without
    // `_fiscora`; the documents given keep theirs) and its stored PDF decrypted
    // as `<generation code>.pdf`. `period_type` "month" (the default) takes
    // the PDFs from this model's month; "year" puts the documents in folders
    // "01".."12" by their issue month ("00" when it cannot be read) and takes
    // each PDF from the month its document is filed in. With `create_subdir`
    // the files go to `JSON` and `PDF` sub-folders. `category` (either form)
    // overrides each document's own. The first failure ends the extraction;
    // what was written before it stays.
    ExtractOutcome extract_dtes(const std::vector<Json>& documents, const std::filesystem::path& folder,
                                bool create_subdir = false, std::string_view period_type = "month",
                                std::optional<std::string> category = std::nullopt) const;
    ExtractOutcome extract_dtes(const std::vector<DteDTO>& documents, const std::filesystem::path& folder,
                                bool create_subdir = false, std::string_view period_type = "month",
                                std::optional<std::string> category = std::nullopt) const;
    ExtractOutcome extract_dtes(const std::vector<const Json*>& documents, const std::filesystem::path& folder,
                                bool create_subdir = false, std::string_view period_type = "month",
                                std::optional<std::string> category = std::nullopt) const;

    // Writes list rows (in the positions of treeview_dte_columns, meta
    // positions already dropped) as one sheet: a table with the headers, the
    // issue date as a date, the identification as text, the amounts as
    // numbers, and a TOTAL row of SUBTOTAL(109) formulas that follow the
    // table's filter. Text cells are always written as texts. `category` is
    // not used.
    static ExtractOutcome extract_dtes_as_excel(const std::vector<ExtractRow>& rows, const ExtractHeaders& headers,
                                                const std::filesystem::path& path,
                                                std::optional<std::string> category = std::nullopt);
    static ExtractOutcome extract_dtes_as_excel(const std::vector<DteRow>& rows, const ExtractHeaders& headers,
                                                const std::filesystem::path& path,
                                                std::optional<std::string> category = std::nullopt);

private:
    void _write_extracted_json(const Json& document, const std::string& code, const std::filesystem::path& folder) const;
    std::optional<std::filesystem::path> _year_extract_pdf(const Json& document, const std::string& code,
                                                           const std::optional<std::string>& category) const;

    std::optional<JsonObject> _active_returns_map_cache;
    JsonObject _build_active_returns_map(std::optional<std::string> exclude_er_code) const;
    // The target's month is locked, or the stored target carries the mark of
    // a locked month (with `return_mark_only`, only the return mark counts).
    bool _target_locked(const std::string& year, const std::string& month, const Json* stored,
                        bool return_mark_only) const;
    std::string _reinsert_category(JsonReaderDteModel& target_model, const Json& target) const;
    std::string _not_belong_message() const;

    std::optional<std::string> _category_of(const Json* dte, std::optional<std::string> category) const;
    std::optional<std::filesystem::path> _pdf_folder(std::string_view category, std::string_view year,
                                                     std::string_view month) const;
};

}  // namespace fiscora
