/*
 * Keeps sums of documents' numeric summary fields in two encrypted JSON stores, one for a month
 * and one for its year. A document's summary block has its keys renamed and its numbers filtered
 * into a TotalsRow, which sum then folds into the row decrypted from the store. The result is
 * encrypted and written back, or the row is dropped when nothing but zeros remains. The apply
 * methods write at once, while month_change and year_change work out a change for the caller's own
 * write. Both stores live from the constructor to close_db, and work on a single type's row needs
 * tipo_dte, because key() throws without it.
 */
#include "fiscora/models/json_reader_dte_totals_model.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/utils/path_safety.h"

namespace fiscora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view YEAR_TABLE = JsonDatabase::DEFAULT_TABLE;

// Maps variant spellings to one name so that their amounts land in the same sum. The view returned
// is either a literal or the argument itself, so it lives no longer than the caller's key.
std::string_view renamed(std::string_view key) {
    if (key == "ivaRete1") return "ivaRete";
    if (key == "ivaPerci1") return "ivaPerci";
    if (key == "totalIVAretenido") return "totalIvaRetenido";
    return key;
}

bool excluded(std::string_view key) {
    return std::find(std::begin(JsonReaderDteTotalsModel::EXCLUDE_KEYS), std::end(JsonReaderDteTotalsModel::EXCLUDE_KEYS),
                     key) != std::end(JsonReaderDteTotalsModel::EXCLUDE_KEYS);
}

// Numeric strings are not parsed, and a number Decimal rejects counts as no number, so one bad
// field is left out without losing the rest of the row.
std::optional<Decimal> number_of(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    try {
        return Decimal::from_json(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pointer is valid only until the row grows, as an append may move its elements.
Decimal* find(TotalsRow& row, std::string_view key) {
    for (auto& [k, v] : row)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace

JsonReaderDteTotalsModel::JsonReaderDteTotalsModel(Session& session_, std::string year_, std::string month_,
                                                   Uint128 business_, std::optional<std::string> tipo_dte_)
    : session(&session_), business(business_) {
    // Only the checked components go into the folder and file names below; the raw arguments serve
    // just the error text.
    auto y = path_safety::year_component(std::string_view(year_));
    auto m = path_safety::month_component(std::string_view(month_));
    if (!y || !m) throw std::invalid_argument("Invalid period: " + year_ + "-" + month_);
    year = *y;
    month = *m;
    if (tipo_dte_ && !tipo_dte_->empty()) {
        const std::string& t = *tipo_dte_;
        // Three digits at most keep std::stoi in range, and the unsigned char parameter keeps
        // std::isdigit defined for bytes above 127.
        if (t.size() > 3 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
            throw std::invalid_argument("Invalid DTE type: " + t);
        tipo_dte = std::stoi(t);
    }
    security_model = std::make_unique<SecurityModel>();
    const fs::path folder = JsonReaderDteModel::business_dtes_path(business) / year;
    fs::create_directories(folder);
    db = std::make_unique<DocumentStore>(folder / ("dte-" + year + "-" + month + ".json"));
    db_total_year = std::make_unique<DocumentStore>(folder / ("dte-" + year + "-totals.json"));
}

JsonReaderDteTotalsModel::~JsonReaderDteTotalsModel() { close_db(); }

// May be called again, as the destructor does: the pointers are null after the first call.
// Pointers handed out by month_store and year_store dangle from then on.
void JsonReaderDteTotalsModel::close_db() {
    if (db) db->close();
    if (db_total_year) db_total_year->close();
    db.reset();
    db_total_year.reset();
}

// Built from the integer, so a type given as "03" uses the row key "3".
std::string JsonReaderDteTotalsModel::key() const {
    if (!tipo_dte) throw std::logic_error("totals model without a DTE type");
    return std::to_string(*tipo_dte);
}

std::optional<JsonObject> JsonReaderDteTotalsModel::get_resumen(const Json& dte) {
    if (!dte.is_object()) return std::nullopt;
    for (const char* name : {"resumen", "cuerpoDocumento"}) {
        if (const Json* block = dte.get_object().if_contains(name)) {
            if (block->is_object() && !block->get_object().empty()) return block->get_object();
            return std::nullopt;  // present but not a summary map: the body is not looked at
        }
    }
    return std::nullopt;
}

// When two keys end up with one name the later non-null value wins; values are not added. For
// example ivaRete1 = 5 followed by ivaRete = null gives 5, but followed by ivaRete = 7 gives 7.
JsonObject JsonReaderDteTotalsModel::_normalize_resumen_keys(const Json& block) {
    JsonObject out;
    if (!block.is_object()) return out;
    for (const auto& member : block.get_object()) {
        const std::string key(renamed(member.key()));
        Json* existing = out.if_contains(key);
        if (existing == nullptr)
            out[key] = member.value();
        else if (!member.value().is_null())
            *existing = member.value();
    }
    return out;
}

// Zero amounts are kept, so a row can be non-empty and still satisfy all_zero.
TotalsRow JsonReaderDteTotalsModel::_filter_numeric_totals(const JsonObject& block) {
    TotalsRow row;
    for (const auto& member : block) {
        if (excluded(member.key())) continue;
        if (auto value = number_of(member.value())) row.emplace_back(std::string(member.key()), value->quantize(2));
    }
    return row;
}

TotalsRow JsonReaderDteTotalsModel::document_amounts(const Json& dte) {
    const auto resumen = get_resumen(dte);
    if (!resumen) return {};
    return _filter_numeric_totals(_normalize_resumen_keys(*resumen));
}

// A key missing on one side counts as zero there. With sign -1, {x: 1.50} and {x: 0.25, y: 2} give
// {x: 1.25, y: -2.00}.
TotalsRow JsonReaderDteTotalsModel::sum(const TotalsRow& a, const TotalsRow& b, int sign) {
    TotalsRow out = a;
    for (auto& [k, v] : out) v = v.quantize(2);
    for (const auto& [k, v] : b) {
        const Decimal d = sign < 0 ? -v : v;
        if (Decimal* present = find(out, k))
            *present = (*present + d).quantize(2);
        else
            out.emplace_back(k, d.quantize(2));
    }
    return out;
}

// True for an empty row as well, so write_row treats an empty row as one to remove.
bool JsonReaderDteTotalsModel::all_zero(const TotalsRow& row) {
    return std::all_of(row.begin(), row.end(), [](const auto& kv) { return kv.second == Decimal(0); });
}

// Amounts are stored as doubles; decrypt_row rounds them to two places again on reading, so sums
// start from two-place decimals.
JsonObject JsonReaderDteTotalsModel::row_to_json(const TotalsRow& row) const {
    JsonObject out;
    for (const auto& [k, v] : row) out[k] = v.quantize(2).to_double();
    return out;
}

// Goes through the same renaming and filtering as a fresh document, so stored rows and new amounts
// meet under the same key names.
TotalsRow JsonReaderDteTotalsModel::decrypt_row(const Json& stored) const {
    const Json plain = security_model->decrypt_document(stored);
    return _filter_numeric_totals(_normalize_resumen_keys(plain));
}

std::optional<TotalsRow> JsonReaderDteTotalsModel::read_row(DocumentStore& store, std::string_view table) const {
    auto doc = store.table(std::string(table)).get_key(key());
    if (!doc) return std::nullopt;
    return decrypt_row(Json(doc->members));
}

void JsonReaderDteTotalsModel::write_row(DocumentStore& store, std::string_view table, const TotalsRow& row) {
    EnhancedTable t = store.table(std::string(table));
    if (all_zero(row)) {
        if (t.contains_key(key())) t.remove_keys({key()});
        return;
    }
    const Json record = security_model->encrypt_field(Json(row_to_json(row)));
    t.upsert_multiple_keys({DocumentInput{std::nullopt, record, key()}});
}

// The type code is the row's key and is not copied into the result, so callers get the amounts
// without their type.
std::vector<JsonObject> JsonReaderDteTotalsModel::all_rows(DocumentStore& store, std::string_view table) const {
    std::vector<JsonObject> rows;
    for (const auto& doc : store.table(std::string(table)).all()) {
        rows.push_back(row_to_json(decrypt_row(Json(doc.members))));
    }
    return rows;
}

// Empty both when the store is closed and when the type has no row.
std::optional<JsonObject> JsonReaderDteTotalsModel::get_document_totals() const {
    if (!db) return std::nullopt;
    auto row = read_row(*db, TOTALS_TABLE);
    if (!row) return std::nullopt;
    return row_to_json(*row);
}

std::optional<std::vector<JsonObject>> JsonReaderDteTotalsModel::get_documents_totals() const {
    if (!db) return std::nullopt;
    return all_rows(*db, TOTALS_TABLE);
}

std::optional<JsonObject> JsonReaderDteTotalsModel::get_document_totals_year() const {
    if (!db_total_year) return std::nullopt;
    auto row = read_row(*db_total_year, YEAR_TABLE);
    if (!row) return std::nullopt;
    return row_to_json(*row);
}

std::optional<std::vector<JsonObject>> JsonReaderDteTotalsModel::get_documents_totals_year() const {
    if (!db_total_year) return std::nullopt;
    return all_rows(*db_total_year, YEAR_TABLE);
}

void JsonReaderDteTotalsModel::apply_year_delta(const TotalsRow& delta) {
    if (!db_total_year || delta.empty()) return;
    const TotalsRow current = read_row(*db_total_year, YEAR_TABLE).value_or(TotalsRow{});
    write_row(*db_total_year, YEAR_TABLE, sum(current, delta));
}

void JsonReaderDteTotalsModel::apply_year_deltas(const std::map<std::string, TotalsRow>& deltas) {
    if (!db_total_year || deltas.empty()) return;
    db_total_year->storage().transact_records(year_change(deltas));
}

// The lambda holds this and a reference to `deltas`, so both must outlive its run; entries added
// before it runs are included.
JSONStorage::RecordsChange JsonReaderDteTotalsModel::year_change(const std::map<std::string, TotalsRow>& deltas) const {
    return [this, &deltas](JsonObject& tables, TouchedRecords& touched) {
        touched.records.clear();
        Json& table = tables[YEAR_TABLE];
        if (!table.is_object()) table = JsonObject{};
        JsonObject& rows = table.get_object();
        // Stays false when each delta is empty or leaves only zeros for a type that has no row.
        bool changed = false;
        for (const auto& [type, delta] : deltas) {
            if (delta.empty()) continue;
            // Brings "03" to "3", the form key() uses, so both ways of writing reach the same row.
            // A type that does not start with a number makes std::stoi throw.
            const std::string k = std::to_string(std::stoi(type));
            TotalsRow current;
            if (const Json* row = rows.if_contains(k)) current = decrypt_row(*row);
            const TotalsRow next = sum(current, delta);
            if (all_zero(next)) {
                if (rows.erase(k) > 0) changed = true;
            } else {
                rows[k] = security_model->encrypt_field(Json(row_to_json(next)));
                changed = true;
            }
            touched.records.emplace_back(std::string(YEAR_TABLE), k);
        }
        return changed;
    };
}

// The month row is read before anything is written, so a skipped delta leaves both files
// untouched.
void JsonReaderDteTotalsModel::apply_delta(const TotalsRow& delta, bool skip_without_month_row) {
    if (!db || delta.empty()) return;
    const auto current = read_row(*db, TOTALS_TABLE);
    if (skip_without_month_row && (!current || current->empty())) return;
    write_row(*db, TOTALS_TABLE, sum(current.value_or(TotalsRow{}), delta));
    // The year row must exist too, or a subtraction would start one below zero. Taking 10 from a
    // month row of 10 with no year row removes the month row and leaves the year alone.
    if (skip_without_month_row && db_total_year) {
        const auto year_row = read_row(*db_total_year, YEAR_TABLE);
        if (!year_row || year_row->empty()) return;
    }
    apply_year_delta(delta);
}

// Writes nothing itself. A change without a record stands for removal: a stored {x: 5.00} with
// delta {x: -5} gives one.
std::optional<StoreRowChange> JsonReaderDteTotalsModel::month_change(const JsonObject& tables,
                                                                      const TotalsRow& delta) const {
    if (delta.empty()) return std::nullopt;
    TotalsRow current;
    const std::string k = key();
    if (const Json* table = tables.if_contains(TOTALS_TABLE); table != nullptr && table->is_object())
        if (const Json* row = table->get_object().if_contains(k)) current = decrypt_row(*row);
    const TotalsRow next = sum(current, delta);
    if (all_zero(next)) {
        // No amounts were stored, so there is nothing to take away.
        if (current.empty()) return std::nullopt;
        return StoreRowChange{std::string(TOTALS_TABLE), k, std::nullopt};
    }
    return StoreRowChange{std::string(TOTALS_TABLE), k, security_model->encrypt_field(Json(row_to_json(next)))};
}

// Amounts are gathered into one delta first, so each store gets a single row write per batch. A
// document's own type is not looked at: all amounts go to the model's tipo_dte row, so callers
// must group documents by type.
void JsonReaderDteTotalsModel::set_documents_totals_batch(const std::vector<std::pair<Json, std::string>>& documents) {
    if (documents.empty() || !db) return;
    TotalsRow delta;
    bool touched = false;
    for (const auto& [dte, operation] : documents) {
        const TotalsRow amounts = document_amounts(dte);
        if (amounts.empty()) continue;
        if (operation == "inserted") {
            delta = sum(delta, amounts);
            touched = true;
        } else if (operation == "updated") {
            touched = true;
        }
    }
    if (!touched || delta.empty()) return;
    apply_delta(delta);
}

void JsonReaderDteTotalsModel::set_document_total(const Json& dte, std::string_view codigo_generacion,
                                                  std::string_view operation) {
    if (!get_resumen(dte)) {
        std::cout << codigo_generacion << " has no resumen" << std::endl;
        return;
    }
    if (operation != "inserted") return;  // an update keeps the sums as they are
    apply_delta(document_amounts(dte));
}

// Negates the amounts because apply_delta only adds, and asks it to skip types without a month
// row.
void JsonReaderDteTotalsModel::substract_document_total(const Json& dte) {
    if (!get_resumen(dte)) {
        std::cout << "Document with tipo_dte " << (tipo_dte ? std::to_string(*tipo_dte) : std::string("None"))
                  << " has no resumen; skipping totals subtraction" << std::endl;
        return;
    }
    TotalsRow negative;
    for (const auto& [k, v] : document_amounts(dte)) negative.emplace_back(k, -v);
    apply_delta(negative, true);
}

// Covers every type in the month table, so tipo_dte is not needed. The month rows stay as they
// are, so a second call would subtract them again.
void JsonReaderDteTotalsModel::subtract_month_totals_from_year() {
    if (!db || !db_total_year) return;
    for (const auto& doc : db->table(std::string(TOTALS_TABLE)).all()) {
        const TotalsRow month_row = decrypt_row(Json(doc.members));
        if (month_row.empty()) continue;
        EnhancedTable year_table = db_total_year->table(std::string(YEAR_TABLE));
        auto year_doc = year_table.get_key(doc.key);
        // A type without a year row is passed over, so no negative row is created.
        if (!year_doc) continue;
        const TotalsRow next = sum(decrypt_row(Json(year_doc->members)), month_row, -1);
        // A year amount of 130 less a month amount of 100 leaves 30.00; if all amounts cancel out,
        // the row goes.
        if (all_zero(next))
            year_table.remove_keys({doc.key});
        else
            year_table.upsert_multiple_keys(
                {DocumentInput{std::nullopt, security_model->encrypt_field(Json(row_to_json(next))), doc.key}});
    }
}

}  // namespace fiscora
