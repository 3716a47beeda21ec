#pragma once
// Running sums of the numeric summary fields of a business's stored
// documents, per month and DTE type (table `_totals` of the period file
// DTES/<YYYY>/dte-<YYYY>-<MM>.json) and per year and type (the default table
// of DTES/<YYYY>/dte-<YYYY>-totals.json). A row is keyed by the integer type
// code and holds an encrypted field record of a map summary key -> number.
//
// Amounts are exact decimals rounded half-up to two places after every sum;
// a row whose values are all zero is removed. Events have no totals (the
// controller never hands them over).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscora/models/document_store.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/utils/decimal.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;

// Summary key -> amount, in key order of first appearance.
using TotalsRow = std::vector<std::pair<std::string, Decimal>>;

class JsonReaderDteTotalsModel {
public:
    static constexpr std::string_view EXCLUDE_KEYS[] = {"pagos", "tributos", "cantidadDoc", "condicionOperacion"};

    // Creates DTES/<year> and opens both files. `year` four digits, `month`
    // 1-12 (kept as two digits); std::invalid_argument otherwise. An empty
    // type counts as none.
    JsonReaderDteTotalsModel(Session& session, std::string year, std::string month, Uint128 business,
                             std::optional<std::string> tipo_dte = std::nullopt);
    ~JsonReaderDteTotalsModel();
    JsonReaderDteTotalsModel(const JsonReaderDteTotalsModel&) = delete;
    JsonReaderDteTotalsModel& operator=(const JsonReaderDteTotalsModel&) = delete;

    Session* session = nullptr;
    std::string year;
    std::string month;
    Uint128 business;
    std::optional<int> tipo_dte;

    void close_db();
    bool is_open() const { return db != nullptr; }
    bool year_open() const { return db_total_year != nullptr; }
    DocumentStore* month_store() const { return db.get(); }
    DocumentStore* year_store() const { return db_total_year.get(); }

    // `resumen`, else `cuerpoDocumento`, when it is a non-empty map.
    static std::optional<JsonObject> get_resumen(const Json& dte);
    static JsonObject _normalize_resumen_keys(const Json& block);
    static JsonObject _normalize_totals_dict(const Json& block) { return _normalize_resumen_keys(block); }
    // Numbers only (no excluded keys), rounded to two places.
    static TotalsRow _filter_numeric_totals(const JsonObject& block);
    // The filtered summary of a document; empty without one.
    static TotalsRow document_amounts(const Json& dte);

    std::optional<JsonObject> get_document_totals() const;
    std::optional<std::vector<JsonObject>> get_documents_totals() const;
    std::optional<JsonObject> get_document_totals_year() const;
    std::optional<std::vector<JsonObject>> get_documents_totals_year() const;

    // Adds the documents reported "inserted"; "updated" adds nothing here
    // (the controller hands an update over as the difference of its amounts).
    void set_documents_totals_batch(const std::vector<std::pair<Json, std::string>>& documents);
    void set_document_total(const Json& dte, std::string_view codigo_generacion, std::string_view operation);
    void substract_document_total(const Json& dte);
    void subtract_month_totals_from_year();

    // Adds `delta` (may be negative) to the month and year rows of the
    // model's type. With `skip_without_month_row`, nothing happens when the
    // month has no row of the type (a delete of something never counted).
    void apply_delta(const TotalsRow& delta, bool skip_without_month_row = false);
    // The month row change of a delta, worked out on the period file's
    // tables as they stand inside a change of that file (so the row is
    // written with the documents, in the same rewrite); nothing when the
    // row stays as it is.
    std::optional<StoreRowChange> month_change(const JsonObject& tables, const TotalsRow& delta) const;
    // The year part of a delta (its own file).
    void apply_year_delta(const TotalsRow& delta);
    // Year deltas of several types (by type code) in one write of the year file.
    void apply_year_deltas(const std::map<std::string, TotalsRow>& deltas);
    // The change apply_year_deltas makes, read from `deltas` when it runs (so
    // it can go with the write that works them out).
    JSONStorage::RecordsChange year_change(const std::map<std::string, TotalsRow>& deltas) const;

    static TotalsRow sum(const TotalsRow& a, const TotalsRow& b, int sign = 1);
    static bool all_zero(const TotalsRow& row);
    JsonObject row_to_json(const TotalsRow& row) const;

private:
    std::string key() const;
    TotalsRow decrypt_row(const Json& stored) const;
    std::optional<TotalsRow> read_row(DocumentStore& store, std::string_view table) const;
    void write_row(DocumentStore& store, std::string_view table, const TotalsRow& row);
    std::vector<JsonObject> all_rows(DocumentStore& store, std::string_view table) const;

    std::unique_ptr<DocumentStore> db;
    std::unique_ptr<DocumentStore> db_total_year;
    std::unique_ptr<SecurityModel> security_model;
};

}  // namespace fiscora
