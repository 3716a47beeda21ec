#include "fiscora/models/base_annex_strategy.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

using json_access::text_of;
using json_access::member;

std::string generation_code_of(const Json& dte) {
    const auto* id = member(dte, "identificacion");
    return id ? text_of(member(*id, "codigoGeneracion")) : std::string();
}

// The first blank-separated word of a type cell; empty for nothing and zero.
std::string type_word(const AnnexCell& cell) {
    if (std::holds_alternative<std::monostate>(cell)) return {};
    if (const auto* n = std::get_if<std::int64_t>(&cell); n && *n == 0) return {};
    if (const auto* d = std::get_if<Decimal>(&cell); d && d->is_zero()) return {};
    const std::string text = annex_cell_text(cell);
    auto t = text_utils::trim(text);
    auto end = std::find_if(t.begin(), t.end(), [](char c) { return text_utils::is_ascii_blank(c); });
    return std::string(t.begin(), end);
}

}  // namespace

std::string related_document_code(const Json& entry, std::string_view first, std::string_view second) {
    std::string code = text_of(member(entry, first));
    if (text_utils::trim(code).empty()) code = text_of(member(entry, second));
    return std::string(text_utils::trim(code));
}

// --- DocumentIdFormatter ---

DocumentIdFormatter::DocumentIdFormatter(DgiiFieldMap field_map) : field_map_(std::move(field_map)) {}

AnnexRow& DocumentIdFormatter::format_row(AnnexRow& row, const Check& check) const {
    const auto inside = [&row](int column) { return column >= 0 && static_cast<std::size_t>(column) < row.size(); };
    for (const auto& [target, type_column] : field_map_.mixed) {
        if (!inside(target) || !inside(type_column)) continue;
        const std::string type = type_word(row[static_cast<std::size_t>(type_column)]);
        auto& cell = row[static_cast<std::size_t>(target)];
        if (type == "1") cell = check("NIT", cell);
        else if (type == "2") cell = check("DUI", cell);
    }
    const std::pair<const char*, const std::set<int>*> members[] = {
        {"NIT", &field_map_.nit}, {"DUI", &field_map_.dui}, {"NRC", &field_map_.nrc},
        {"NIT_OR_NRC", &field_map_.nit_or_nrc}};
    for (const auto& [kind, columns] : members)
        for (int column : *columns)
            if (inside(column)) row[static_cast<std::size_t>(column)] = check(kind, row[static_cast<std::size_t>(column)]);
    return row;
}

// --- BaseAnnexStrategy ---

BaseAnnexStrategy::BaseAnnexStrategy(TaxesAnnexesModel& model_in)
    : model(model_in),
      headers(TaxesAnnexesModel::kind_entry(model_in.annex, model_in.category).headers),
      special_columns_(TaxesAnnexesModel::get_special_columns(model_in.annex, model_in.category)),
      formatter_(TaxesAnnexesModel::get_dgii_field_map(model_in.annex, model_in.category)) {}

std::string BaseAnnexStrategy::normalize_code(std::string_view code) {
    std::string plain = dash_free_code(text_utils::trim(code));
    return text_utils::ascii_upper(text_utils::trim(plain));
}

std::string BaseAnnexStrategy::dash_free_code(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (char c : code)
        if (c != '-') out += c;
    return out;
}

void BaseAnnexStrategy::working_on(const DteDTO& document) {
    current_generation_code_ = document.generation_code;
}

std::set<std::string> BaseAnnexStrategy::_collect_invalidated_codes() {
    std::set<std::string> codes;
    const auto add = [&codes](std::string_view code) {
        auto normalised = normalize_code(code);
        if (!normalised.empty()) codes.insert(std::move(normalised));
    };
    if (model.annex_data) {
        for (const auto& document : *model.annex_data) {
            const Json& dte = document.original_json;
            if (document.invalidated || JsonReaderDteModel::is_document_invalidated(dte))
                add(document.generation_code.empty() ? generation_code_of(dte) : document.generation_code);
            if (JsonReaderDteModel::is_invalidation_event(dte)) {
                const auto* target = member(dte, "documento");
                if (target) add(text_of(member(*target, "codigoGeneracion")));
            }
        }
    }
    try {
        auto* period = model.json_reader_dte_controller
                           ? model.json_reader_dte_controller->_get_dte_model(model.year, model.month)
                           : nullptr;
        if (period && period->store()) {
            const auto tables = period->store()->tables();
            if (std::find(tables.begin(), tables.end(), PENDING_INVALIDATIONS_TABLE) != tables.end()) {
                period->store()->table(std::string(PENDING_INVALIDATIONS_TABLE))
                    .for_each([&](std::string_view, const Json& row) {
                        std::string code = text_of(member(row, "codigo_generacion"));
                        if (text_utils::trim(code).empty()) code = text_of(member(row, "invalidation_codigo"));
                        add(code);
                    });
            }
        }
    } catch (const std::exception&) {
        // A store that cannot be read only makes the set smaller.
    }
    return codes;
}

bool BaseAnnexStrategy::is_invalidated(const DteDTO& document, const std::set<std::string>& invalidated_codes) {
    if (document.invalidated || JsonReaderDteModel::is_document_invalidated(document.original_json)) return true;
    const std::string code =
        document.generation_code.empty() ? generation_code_of(document.original_json) : document.generation_code;
    return invalidated_codes.contains(normalize_code(code));
}

std::string BaseAnnexStrategy::document_code_cell(const DteDTO& document) const {
    if (!model.for_vat_book) return dash_free_code(document.generation_code);
    return format_dte_generation_code(document.dte_type, document.generation_code);
}

std::string BaseAnnexStrategy::return_event_code_cell(std::string_view target_code) {
    return "ER: " + normalize_code(target_code);
}

std::vector<Json> BaseAnnexStrategy::gather_return_events(const std::vector<std::string>& tables,
                                                          const std::set<std::string>& invalidated_codes) {
    std::vector<Json> events;
    const auto take = [&](Json event, bool flagged) {
        if (!JsonReaderDteModel::is_return_event(event)) return;
        if (flagged || JsonReaderDteModel::is_document_invalidated(event)) return;
        if (invalidated_codes.contains(normalize_code(generation_code_of(event)))) return;
        if (std::find(events.begin(), events.end(), event) != events.end()) return;
        events.push_back(std::move(event));
    };
    if (model.annex_data)
        for (const auto& document : *model.annex_data) take(document.original_json, document.invalidated);
    try {
        auto* period = model.json_reader_dte_controller
                           ? model.json_reader_dte_controller->_get_dte_model(model.year, model.month)
                           : nullptr;
        if (period && period->store()) {
            const auto present = period->store()->tables();
            for (const auto& name : tables) {
                if (std::find(present.begin(), present.end(), name) == present.end()) continue;
                for (const auto& record : period->store()->table(name).all())
                    take(period->security().decrypt_document(Json(record.members)), false);
            }
        }
    } catch (const std::exception&) {
        // What was gathered before the failure is kept.
    }
    return events;
}

std::map<std::string, std::vector<ReturnEventPair>> BaseAnnexStrategy::pair_return_events(
    const std::vector<Json>& events) {
    std::map<std::string, std::vector<ReturnEventPair>> pairs;
    for (const auto& event : events) {
        auto shared = std::make_shared<const Json>(event);
        const auto* related = member(event, "documentoRelacionado");
        std::vector<const Json*> entries;
        if (related && related->is_array()) {
            for (const auto& entry : related->as_array()) entries.push_back(&entry);
        } else if (related && related->is_object()) {
            entries.push_back(related);
        }
        for (const Json* entry : entries) {
            const std::string code = related_document_code(*entry, "codigoGeneracion", "numeroDocumento");
            if (code.empty()) continue;
            pairs[normalize_code(code)].push_back({shared, *entry});
        }
    }
    return pairs;
}

void BaseAnnexStrategy::finish_row(AnnexRow& row) const {
    for (int column : special_columns_.date_cols) {
        if (column < 0 || static_cast<std::size_t>(column) >= row.size()) continue;
        auto& cell = row[static_cast<std::size_t>(column)];
        if (const auto* text = std::get_if<std::string>(&cell)) cell = TaxesAnnexesDateFormat::format_datetime(*text);
    }
    formatter_.format_row(row, [](std::string_view kind, const AnnexCell& value) {
        return TaxesAnnexesModel::validate_and_format_dgii_document(kind, value);
    });
}

namespace {

// A stable sort that reads each key once and moves documents only by
// construction: assigning a JSON value kept in another memory resource copies
// it whole, which made sorting a month of documents cost more than reading it.
template <class KeyOf>
void sort_documents_by(std::vector<DteDTO>& documents, KeyOf key_of) {
    using Key = decltype(key_of(std::declval<const DteDTO&>()));
    std::vector<std::pair<Key, std::size_t>> keyed;
    keyed.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) keyed.emplace_back(key_of(documents[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DteDTO> sorted;
    sorted.reserve(documents.size());
    for (const auto& entry : keyed) sorted.push_back(std::move(documents[entry.second]));
    documents = std::move(sorted);
}

}  // namespace

void BaseAnnexStrategy::sort_for_sales(std::vector<DteDTO>& documents) {
    sort_documents_by(documents, [](const DteDTO& d) { return get_dte_sales_sort_key(d.sort_record()); });
}

void BaseAnnexStrategy::sort_for_purchases(std::vector<DteDTO>& documents) {
    sort_documents_by(documents, [](const DteDTO& d) { return get_dte_purchases_sort_key(d.sort_record()); });
}

}  // namespace fiscora
