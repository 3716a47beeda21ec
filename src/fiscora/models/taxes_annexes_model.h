#pragma once
// One VAT annex of one business and month: the thirteen annex kinds and their
// column tables, and the model that turns the month's documents into rows by
// running the row strategy registered for the annex key.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fiscora/models/dte_dto.h"
#include "fiscora/utils/decimal.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
class TranslationsModel;
class JsonReaderDteModel;
class BaseAnnexStrategy;
class BaseAnnexExporter;
class AnnexCsvReader;

// What writing an annex file answers.
struct AnnexFileOutcome {
    bool success = false;
    std::optional<std::filesystem::path> path;
};

// The nine amount sums of consumer-sales documents, in column order.
struct ConsumerSalesAmounts {
    Decimal exempt, non_subject, taxed, within_ca, outside_ca, services, free_zone, third_parties, total;
};

// A CSV opened in the first encoding that reads its start.
struct AnnexCsvOpen {
    std::unique_ptr<AnnexCsvReader> reader;
    std::string encoding;
};

// The rules hand-typed paper documents must obey.
struct PhysicalDocumentRules {
    struct DocClasses {
        std::string printer = "1", form = "2", other = "3", dte = "4";
    } doc_classes;
    std::vector<std::string> physical_classes = {"1", "2", "3"};
    struct DocTypes {
        std::string merchandise_declaration = "12", income_mandate = "13", cash_register_receipts = "10";
    } doc_types;
    struct TreasuryDirection {
        std::string nit = "06140108140066", name = "Dirección General de Tesorería";
    } treasury_direction;
    struct InvalidatedDocuments {
        std::vector<std::string> allowed_detail_types = {"A", "X"};
        std::size_t cash_register_series_max_len = 13;
    } invalidated_documents;
};
const PhysicalDocumentRules& PHYSICAL_DOCUMENT_RULES();

struct PhysicalRowCheck {
    bool valid = true;
    std::vector<std::string> errors;
};

// --- rows ---

// A cell: nothing, text, a whole number or an exact decimal.
using AnnexCell = std::variant<std::monostate, std::string, std::int64_t, Decimal>;
using AnnexRow = std::vector<AnnexCell>;

// The text a cell shows: empty for nothing, digits for numbers.
std::string annex_cell_text(const AnnexCell& cell);
bool annex_cell_empty(const AnnexCell& cell);

// What load answers. On a strategy failure headers and rows are both empty
// and `error` says why (and names the document being worked on).
struct AnnexLoad {
    std::vector<std::string> headers;
    std::vector<AnnexRow> rows;
    std::string error;
};

// --- kinds ---

struct AnnexKindEntry {
    std::vector<std::string> headers;
    std::string name_file;
    std::optional<std::string> annex_number;  // none for the invalidated-documents kind
};

struct AnnexKind {
    std::vector<std::string> document_types;
    std::map<std::string, AnnexKindEntry, std::less<>> categories;  // by category key
};

// Annex key -> kind.
const std::map<std::string, AnnexKind, std::less<>>& MAPPINGS_DOC_TYPES();

struct AnnexSpecialColumns {
    std::set<int> date_cols;
    std::optional<int> annex_number_col;
    bool operator==(const AnnexSpecialColumns&) const = default;
};

// Either one entry for the annex key or one per category key.
struct AnnexSpecialColumnsEntry {
    std::optional<AnnexSpecialColumns> entry;
    std::map<std::string, AnnexSpecialColumns, std::less<>> by_category;
};
const std::map<std::string, AnnexSpecialColumnsEntry, std::less<>>& ANNEX_SPECIAL_COLUMNS();

// Identity columns of a kind: columns normalised as NIT, DUI, NRC or NIT-or-NRC,
// and mixed columns whose kind another column names (target -> type column).
struct DgiiFieldMap {
    std::set<int> nit;
    std::set<int> dui;
    std::set<int> nrc;
    std::set<int> nit_or_nrc;
    std::map<int, int> mixed;
    bool operator==(const DgiiFieldMap&) const = default;
};

struct DgiiFieldMapEntry {
    std::optional<DgiiFieldMap> entry;
    std::map<std::string, DgiiFieldMap, std::less<>> by_category;
};
const std::map<std::string, DgiiFieldMapEntry, std::less<>>& DGII_FIELD_MAP();

// Classification columns of the four annexes that carry them.
struct AnnexMetaColumns {
    std::optional<int> provider_index;
    std::optional<int> provider_name_index;
    std::vector<std::pair<std::string, int>> fields;  // in field order
};
const std::map<std::string, AnnexMetaColumns, std::less<>>& ANNEXES_META_COLUMN_MAP();

// --- return-event amounts ---

struct ErSums {
    Decimal net;
    Decimal vat;
    Decimal exenta;
    Decimal no_sujeta;
    Decimal gravadas;
};

// What one return event gives back for the document `target_code` (any form
// of its code). Throws when an amount of a matching item is not a number.
ErSums _get_er_sums(const Json& event, std::string_view target_code);

// --- where the model reads documents ---

// The document controller's part the annexes need: a category of a month and
// the period model of any month of the business.
class AnnexDocumentSource {
public:
    virtual ~AnnexDocumentSource() = default;
    // The month's documents of a category in store order; throws when a
    // stored document cannot become a view.
    virtual std::vector<DteDTO> load(const std::string& year, const std::string& month,
                                     const std::string& category) = 0;
    // The period model of that month, or nothing.
    virtual JsonReaderDteModel* _get_dte_model(const std::string& year, const std::string& month) = 0;
};

// A source that opens the period stores itself (one model per month, kept).
class PeriodStoreDocumentSource : public AnnexDocumentSource {
public:
    PeriodStoreDocumentSource(Session& session, Uint128 business_id);
    ~PeriodStoreDocumentSource() override;
    std::vector<DteDTO> load(const std::string& year, const std::string& month,
                             const std::string& category) override;
    JsonReaderDteModel* _get_dte_model(const std::string& year, const std::string& month) override;

private:
    Session& session_;
    Uint128 business_id_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<JsonReaderDteModel>> models_;
};

// --- the model ---

class TaxesAnnexesModel : public std::enable_shared_from_this<TaxesAnnexesModel> {
public:
    using StrategyFactory = std::function<std::unique_ptr<BaseAnnexStrategy>(TaxesAnnexesModel&)>;
    using SuccessCallback = std::function<void(const AnnexLoad&)>;
    using ErrorCallback = std::function<void(const std::string&)>;

    // std::invalid_argument when the period is no year and month. Without a
    // source the model opens the period stores itself.
    TaxesAnnexesModel(Session& session, std::string year, std::string month, Uint128 business_id,
                      std::string category, std::string annex,
                      std::optional<std::string> consumer_sales_mode = std::nullopt,
                      const TranslationsModel* translation_model = nullptr,
                      std::shared_ptr<AnnexDocumentSource> json_reader_dte_controller = nullptr);

    Session* session = nullptr;
    std::string year;
    std::string month;
    Uint128 business_id;
    std::string category;
    std::string annex;
    std::optional<std::string> consumer_sales_mode;
    const TranslationsModel* translation_model = nullptr;
    std::shared_ptr<AnnexDocumentSource> json_reader_dte_controller;
    bool PREVIUS_TO_LIMIT_FEBRUARY_2024 = false;
    bool PREVIUS_TO_LIMIT_JANUARY_2025 = false;
    std::optional<std::vector<DteDTO>> annex_data;
    bool for_vat_book = false;
    bool apply_er_effects = true;

    // The row strategy of an annex key (replaces an earlier one). Process-wide.
    static void register_strategy(const std::string& annex_key, StrategyFactory factory);
    static void unregister_strategy(const std::string& annex_key);
    // Registers only when the key has no strategy yet.
    static void register_strategy_if_absent(const std::string& annex_key, StrategyFactory factory);

    // Keeps the month's documents of the annex's types that are not invalidated.
    bool get_documents(const std::string& category_key);
    // Documents the caller holds; nothing clears them.
    void set_annex_data(std::optional<std::vector<DteDTO>> documents);
    // Raw DTE maps (or records carrying one as `original_json`), wrapped without category.
    void set_annex_data(const JsonArray& documents);

    // The headers of the kind (std::out_of_range for an unknown pair) and the
    // rows of its strategy; never throws for a failing strategy.
    AnnexLoad load();
    // Runs load on a new thread; callbacks run there. A daemon thread is
    // detached (the answer is then not joinable) and keeps the model alive;
    // the model must be held by a shared_ptr.
    std::thread load_async(SuccessCallback on_success = nullptr, ErrorCallback on_error = nullptr,
                           bool daemon = true);

    // The kinds-table entry of the pair; std::out_of_range when unknown.
    static const AnnexKindEntry& kind_entry(std::string_view annex_key, std::string_view category_key);
    const std::vector<std::string>& headers() const { return kind_entry(annex, category).headers; }

    static AnnexSpecialColumns get_special_columns(std::string_view annex_key,
                                                   std::optional<std::string_view> category_key = std::nullopt);
    static std::string get_annex_number(std::string_view annex_key, std::string_view category_key);
    static DgiiFieldMap get_dgii_field_map(std::string_view annex_key, std::string_view category_key);

    // Nothing for nothing or an invalid value; an empty text is answered unchanged.
    static AnnexCell validate_and_format_dgii_document(std::string_view kind, const AnnexCell& value);
    static std::optional<std::string> validate_and_format_dgii_document(std::string_view kind,
                                                                        std::optional<std::string_view> value);

    static bool is_predictive_annex(std::string_view annex_key);
    bool should_apply_predictive_metadata() const;

    // Counterparty ids as digit texts.
    std::set<std::string> get_unique_provider_ids();
    static std::string _to_provider_id(const AnnexCell& value);
    static std::string _to_provider_id(const Json& value);
    static std::int64_t _to_int_value(const AnnexCell& value);
    static std::int64_t _to_int_value(const Json& value);

    // Book mode deducts no recorded returns; credit notes and events count negative.
    ConsumerSalesAmounts get_consumer_sales_amounts(const std::vector<DteDTO>& documents) const;
    ConsumerSalesAmounts get_consumer_sales_amounts(const std::vector<const DteDTO*>& documents) const;
    ConsumerSalesAmounts get_consumer_sales_amounts(const DteDTO& document) const;

    // --- files ---
    // "<name_file>_<YYYY>_<MM>.<extension>".
    std::string annex_file_name(std::string_view extension) const;
    // Nothing for no rows; a type other than "csv" or "xlsx" fails without
    // writing. `exporter` replaces the writer of the type (tests).
    std::optional<AnnexFileOutcome> generate_file_annex(const std::vector<AnnexRow>& rows, std::string_view file_type,
                                                        const std::filesystem::path& save_path,
                                                        const std::vector<std::string>& headers = {},
                                                        BaseAnnexExporter* exporter = nullptr) const;
    // Failures other than decoding (no file, no permission) reach the caller.
    AnnexCsvOpen open_csv_with_fallback(const std::filesystem::path& file_path) const;

    // --- paper documents and learning ---
    static const PhysicalDocumentRules& physical_document_rules() { return PHYSICAL_DOCUMENT_RULES(); }
    static PhysicalRowCheck validate_physical_document_row(std::string_view annex_key, const AnnexRow& row);
    // Stores each counterparty's most frequent classification of the rows.
    bool update_annexes_metadata(const std::vector<AnnexRow>& rows);

private:
    static std::mutex& registry_mutex();
    static std::map<std::string, StrategyFactory, std::less<>>& registry();
};

}  // namespace fiscora
