#pragma once
// Imports DTE files into a business's period stores and reports one import
// result record per document: read in batches (50 files by default), decode
// and validate each DTE, decide from the business's identity numbers whether
// it is a sale or a purchase (else DTE_NOT_BELONG), its period and date
// source, store the batch through the document controller (totals and
// purchase history included), link invalidation and return events to their
// originals, store the PDF beside each file. Each batch is stored before its
// records are handed out.
//
// Also: synchronisation of the mail download tree into the period stores
// (json_reader_user_business_model_sync.cpp), the linking of events
// (json_reader_user_business_model_events.cpp) and the user's businesses.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/dte_cleaner_model.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
class TranslationsModel;

// The import result record: one per document (one per file that gave none).
struct ImportResultRecord {
    std::string file_path;
    std::string codigo_generacion;
    std::string contributor;
    std::string name_business;
    std::string tipo_dte;
    std::string status;
    bool new_contributor = false;
    std::string business_id;
    std::string year;
    std::string month;
    std::string resumen;  // the total, two places
    std::string date;
    // Added on the way.
    std::optional<std::string> ambiente;
    std::optional<std::string> message;
    std::optional<std::optional<std::string>> category;  // set: the key is written (null when not stored)
    std::optional<std::string> existing_period;
    std::optional<std::string> fecha_emision;
    std::optional<bool> has_errors;                                    // download mode
    std::optional<std::pair<std::string, std::string>> dte_processing;  // download mode: year_path, month_path
    // Mail results: a set origin ("email_attachment", "compressed_file",
    // "external_link", "text_file") gives the mail form of the record.
    std::optional<std::string> origin;
    std::string compressed_filename;
    std::string external_link;

    // Template fields first, in their order, then the added ones that are set.
    // The mail form: its fixed fields in their order, then `tipo_dte` and
    // `message` once set; `resumen` is the amount as a number once known.
    Json to_json() const;
    // Takes the members a partial record holds.
    void merge(const JsonObject& partial);
};

struct ImportCount {
    std::size_t files = 0;
};
struct ImportRecordEvent {
    std::size_t count = 0;  // running file count; the records of one file share it
    ImportResultRecord record;
};
using ImportEvent = std::variant<ImportCount, ImportRecordEvent>;
// Answers false to stop the import after this event.
using ImportSink = std::function<bool(const ImportEvent&)>;

// Synchronisation: before a month's records, its file count and "YYYY-MM".
struct SyncMonthEvent {
    std::size_t files = 0;
    std::string period;
};
using SyncEvent = std::variant<SyncMonthEvent, ImportRecordEvent>;
using SyncSink = std::function<bool(const SyncEvent&)>;

struct EmailContext {
    std::string email;  // account folder name
    std::filesystem::path download_location;
    std::string year_path;
    std::string month_path;
};

struct ImportOutcome {
    bool ok = true;
    std::string message;
    bool cancelled = false;
};

struct MatchesOutcome {
    bool ok = false;
    std::string message;
    std::vector<JsonObject> businesses;
    std::vector<Uint128> ids;  // the id of each business, same order
};

struct CleanOutcome {
    bool ok = false;
    std::string message;
    std::vector<Uint128> ids;
};

// One DTE waiting for the batch step.
struct ImportBatchItem {
    Json dte;
    ImportResultRecord record;
    std::size_t count = 0;
    // Download mode.
    bool download = false;
    std::string folder_period;  // "YYYY-MM" of the account folder's month
    bool has_errors = false;
};

class JsonReaderUserBusinessModel {
public:
    JsonReaderUserBusinessModel(Session& session, TranslationsModel& translation_model, JsonObject dte_filters = {},
                                std::optional<Uint128> business_id = std::nullopt,
                                const Json& business_documents = JsonObject{});

    Session& session;
    TranslationsModel& translation_model;
    std::string dte_event_unsupported_msg;
    BusinessDocuments business_documents;
    std::set<std::string, std::less<>> business_documents_set;
    std::optional<Uint128> business_id;
    bool include_test_environment = false;
    bool include_unsigned = false;
    bool include_without_reception_stamp = false;
    bool export_decrypted_downloads = false;
    std::vector<std::pair<bool, std::string>> error_cases;
    std::unique_ptr<JsonReaderDteController> json_reader_dte_controller;

    // The stream: ImportCount first (before any file is read), then one
    // record per document. A false from the sink stops after that record;
    // what was stored stays stored.
    ImportOutcome load_dtes_from_local_files(const std::vector<std::filesystem::path>& files,
                                             const std::string& transaction_category,
                                             const std::set<std::filesystem::path>& visited_folders,
                                             std::optional<Uint128> business_id, const ImportSink& sink,
                                             std::size_t batch_size = 50, bool use_email_date_as_reference = false,
                                             const std::optional<EmailContext>& email_context = std::nullopt,
                                             bool download_mode = false, std::size_t processed_files = 0);

    std::vector<std::pair<std::optional<Json>, ImportResultRecord>> _process_and_validate_file(
        const std::filesystem::path& file, const ImportResultRecord& record);
    std::optional<std::vector<std::pair<std::optional<Json>, ImportResultRecord>>> _process_downloads_file(
        const std::filesystem::path& file, const ImportResultRecord& record, DteCleanerModel& cleaner,
        const std::string& year, const std::string& month);

    // Partial records by generation code (and by file path where they differ).
    std::map<std::string, JsonObject> _execute_batch_insert(
        std::vector<ImportBatchItem>& items, JsonReaderBusinessModel& business_model,
        const std::string& transaction_category, const std::optional<EmailContext>& download_context,
        bool use_email_date, const std::optional<Period>& destination_period = std::nullopt);

    static std::optional<std::string> get_dte_subject_business(const std::string& transaction_category,
                                                               const std::string& tipo_dte, const Json& dte);
    std::optional<std::string> get_dte_subject_business_by_company_docs(const std::string& tipo_dte, const Json& dte,
                                                                        const std::string& fallback = "sales") const;
    static JsonObject create_business_data(const JsonObject& subject, const Json& default_theme,
                                           const std::pair<std::string, Uint128>& document);
    static std::optional<std::pair<std::string, Uint128>> get_business_document(const JsonObject& subject);

    MatchesOutcome get_matches(const Uint128& user_id) const;
    CleanOutcome clean_hashed_fields_businesses(const Uint128& user_id);

    // --- event linking ---
    void _process_invalidations_for_item(const std::string& codigo_generacion,
                                         const std::map<std::string, const Json*>& items);
    void _process_returns_for_item(const std::string& codigo_generacion,
                                   const std::map<std::string, const Json*>& items);

    // --- synchronisation ---
    // Fails (ok false, nothing sent) for a missing account folder or one without years.
    ImportOutcome synchronize_dtes_from_downloads(
        const std::string& email, const std::string& transaction_category, std::optional<Uint128> business_id,
        const std::optional<std::string>& target, const std::vector<std::string>& email_selected,
        const std::filesystem::path& download_location, const SyncSink& sink, bool use_email_date_as_reference = false,
        std::size_t batch_size = 50, std::optional<std::chrono::sys_days> start_date = std::nullopt,
        std::optional<std::chrono::sys_days> end_date = std::nullopt,
        const std::vector<std::string>& active_mailboxes = {});
    static std::pair<std::optional<std::string>, std::optional<std::string>> get_last_year_month(
        const std::vector<std::string>& years, const std::string& email, const std::filesystem::path& download_location);

    // Tests start the mailbox tables from a model of their own.
    JsonReaderUserModel& user_model();

private:
    JsonReaderDteController& controller_for(const Uint128& business_id);

    DteCleanerModel dte_cleaner_;
    SecurityModel security_;
    std::unique_ptr<JsonReaderUserModel> user_model_;
    // Controllers of businesses registered by an import without a business.
    std::map<Uint128, std::unique_ptr<JsonReaderDteController>> other_controllers_;
    // Download files that could not be read or decrypted in the current month.
    std::set<std::string> system_failures_;
    PdfListing pdf_listing_;
};

}  // namespace fiscora
