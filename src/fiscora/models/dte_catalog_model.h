/*
 * Holds the fixed code vocabulary of DTE documents as compile-time arrays and declares the
 * functions that label, sort and total documents. The arrays in dte_tables hold the rows; the
 * tables, sets and spans of the same names outside it are views over them, and lookups in the
 * tables and sets go by exact text match. For sorting, a document passes through
 * _extract_sort_field_values to SortFields and from there to a sales or a purchases key, while
 * dte_sort_order gives the positions that sort_dtes copies from. DteCatalogModel offers the sort
 * and category functions as static members that forward to the free ones, next to the amount
 * functions it declares itself.
 */
#pragma once
// The DTE vocabulary (type and event codes, type and category sets, annex code
// tables, display codes, labels, sort order) and the amount rules per type.
// Every table is fixed data; the only state is the tributes breakdown memo.
#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fiscora/utils/decimal.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

// An ordered, immutable map from a code to its text.
struct CodeEntry {
    // Both views point at text held elsewhere, here string literals, so an entry can be copied
    // freely but must not be built from a temporary string.
    std::string_view code;
    std::string_view text;
};

// A view, not a container: copying a table copies a pointer and a length, and the array it was
// built from must outlive it. The arrays below meet this by being constants at namespace scope.
class CodeTable {
public:
    // The length is deduced from the array, so adding a row needs no count to be updated.
    template <std::size_t N>
    constexpr CodeTable(const CodeEntry (&entries)[N]) noexcept : entries_(entries, N) {}  // NOLINT

    // Iteration follows the order in which the rows are written, so moving a row changes what a
    // caller sees when it lists the table.
    constexpr const CodeEntry* begin() const noexcept { return entries_.data(); }
    constexpr const CodeEntry* end() const noexcept { return entries_.data() + entries_.size(); }
    constexpr std::size_t size() const noexcept { return entries_.size(); }
    // Tests whether an entry was found, not its text, so a code with an empty text would still
    // count as present.
    constexpr bool contains(std::string_view code) const noexcept { return find(code).has_value(); }
    // Linear scan with exact comparison, in which leading zeros count: DOC_TYPE.find("03") gives
    // "Comprobante de crédito fiscal", while find("3") gives nullopt. If a code were listed twice,
    // the first row would win.
    constexpr std::optional<std::string_view> find(std::string_view code) const noexcept {
        for (const auto& e : entries_) {
            if (e.code == code) return e.text;
        }
        return std::nullopt;
    }

private:
    std::span<const CodeEntry> entries_;
};

// An immutable set of codes or keys.
class CodeSet {
public:
    // Keeps only a view of the array, under the same lifetime rule as CodeTable.
    template <std::size_t N>
    constexpr CodeSet(const std::string_view (&members)[N]) noexcept : members_(members, N) {}  // NOLINT

    constexpr const std::string_view* begin() const noexcept { return members_.data(); }
    constexpr const std::string_view* end() const noexcept { return members_.data() + members_.size(); }
    constexpr std::size_t size() const noexcept { return members_.size(); }
    // Nothing is trimmed or case-folded, so a set has to list each spelling it accepts.
    constexpr bool contains(std::string_view code) const noexcept {
        for (const auto m : members_) {
            if (m == code) return true;
        }
        return false;
    }

private:
    std::span<const std::string_view> members_;
};

// One entry of a document-type selection: the type code and 1 (selected) or 0.
struct SelectionEntry {
    std::string_view code;
    // A number rather than a bool, matching the 1 or 0 that selection_object puts into its JSON.
    int selected;
};

namespace dte_tables {
// Codes absent here, such as "02", "10", "12" and "13", stand in the DOC_TYPE_ADDITIONAL tables
// instead, so DOC_TYPE.contains returns false for them.
inline constexpr CodeEntry DOC_TYPE[] = {
    {"01", "Factura"},
    {"03", "Comprobante de crédito fiscal"},
    {"04", "Nota de remisión"},
    {"05", "Nota de crédito"},
    {"06", "Nota de débito"},
    {"07", "Comprobante de retención"},
    {"08", "Comprobante de liquidación"},
    {"09", "Documento contable de liquidación"},
    {"11", "Facturas de exportación"},
    {"14", "Factura de sujeto excluido"},
    {"15", "Comprobante de donación"},
};
// Covers the same codes as DOC_TYPE. A type added there needs a row here too, or looking up its
// abbreviation gives nullopt.
inline constexpr CodeEntry DOC_TYPE_ABBREVIATION[] = {
    {"01", "FAE"}, {"03", "CFE"}, {"04", "NRE"},  {"05", "NFE"},  {"06", "NDE"}, {"07", "CRE"},
    {"08", "CDL"}, {"09", "DCL"}, {"11", "FEXE"}, {"14", "FSEE"}, {"15", "CDE"},
};
// Events are kept apart from documents, so "17" and "18" are not found in DOC_TYPE.
inline constexpr CodeEntry EVENT_TYPE[] = {{"17", "Evento de Operaciones Especiales"}, {"18", "Evento de Retorno"}};
inline constexpr CodeEntry EVENT_TYPE_ABBREVIATION[] = {{"17", "EOE"}, {"18", "ER"}};

// Differs from SALES_CONTRIBUTOR_TYPES only in lacking "04".
inline constexpr std::string_view PURCHASES_TYPES[] = {"03", "05", "06", "07", "08", "09"};
inline constexpr std::string_view SALES_CONTRIBUTOR_TYPES[] = {"03", "04", "05", "06", "07", "08", "09"};
// Narrower than the set above: "04", "07", "08" and "09" are left out.
inline constexpr std::string_view SALES_CONTRIBUTOR_DTE_TYPES[] = {"03", "05", "06"};
inline constexpr std::string_view CONSUMER_SALES_TYPES[] = {"01", "11"};
inline constexpr std::string_view COMMON_DTE_TYPES[] = {"01", "03", "04", "05", "06", "14"};
// Shares "01" and "14" with COMMON_DTE_TYPES, but "11" is only in this one, so the two sets are
// not interchangeable.
inline constexpr std::string_view INVOICE_DTE_TYPES[] = {"01", "11", "14"};
// Accepts the event code and the lower-case abbreviation. Matching is exact, so the "ER" of
// EVENT_TYPE_ABBREVIATION is not a member unless it is lower-cased before the test.
inline constexpr std::string_view RETURN_EVENT_TYPES[] = {"18", "er"};
// "17" still has a label in EVENT_TYPE: having a name and being supported are separate questions.
inline constexpr std::string_view UNSUPPORTED_EVENTS[] = {"17"};
inline constexpr std::string_view DISCARDED_STATUSES[] = {"DTE_NOT_BELONG", "DTE_TYPE_INACTIVE",
                                                          "DTE_EVENT_UNSUPPORTED"};

// Categories come in two spellings, upper-case and lower-case with a leading underscore, and both
// must be listed. Returned purchases count as purchases here, but "_invalidated_purchases" does
// not.
inline constexpr std::string_view PURCHASES_CATEGORIES[] = {
    "PURCHASES", "_purchases", "OTHER_PURCHASES", "_other_purchases", "_returned_purchases",
    "_returned_other_purchases"};
inline constexpr std::string_view SALES_CATEGORIES[] = {"CONSUMER_SALES", "_consumer_sales", "SALES_CONTRIBUTOR",
                                                        "_sales_contributor", "_returned_consumer_sales"};
// Not a subset of SALES_CATEGORIES: "_invalidated_consumer_sales" is a member here and not there,
// so passing this test does not imply passing the other.
inline constexpr std::string_view CONSUMER_SALES_CATEGORIES[] = {
    "CONSUMER_SALES", "_consumer_sales", "_returned_consumer_sales", "_invalidated_consumer_sales"};
inline constexpr std::string_view OTHER_PURCHASES_CATEGORIES[] = {
    "OTHER_PURCHASES", "_other_purchases", "_returned_other_purchases", "_invalidated_other_purchases"};
// "_pending_invalidations" is in no other set, so it has neither a sales nor a purchases side.
inline constexpr std::string_view INVALIDATED_TABLES[] = {
    "_invalidated_purchases", "_invalidated_other_purchases", "_invalidated_sales_contributor",
    "_invalidated_consumer_sales", "_pending_invalidations"};
// Wider than SALES_CATEGORIES by the two invalidated names and the third-party one. Keeping a
// separate list lets a category be listed for sales ordering without counting as a sales category.
inline constexpr std::string_view SORT_SALES_CATEGORIES[] = {
    "CONSUMER_SALES", "_consumer_sales", "SALES_CONTRIBUTOR", "_sales_contributor", "_returned_consumer_sales",
    "_invalidated_consumer_sales", "_invalidated_sales_contributor", "sales_for_domiciled_third_parties"};
// The place where "default" and the excluded subjects are listed. No name stands in both sort
// lists, and that must stay so for a category to point to one ordering.
inline constexpr std::string_view SORT_PURCHASES_CATEGORIES[] = {
    "PURCHASES", "_purchases", "OTHER_PURCHASES", "_other_purchases", "_returned_purchases",
    "_returned_other_purchases", "default", "_default", "excluded_subjects", "_excluded_subjects",
    "_invalidated_purchases", "_invalidated_other_purchases"};

// A code has meaning only together with its table. "13" is the DUI here, DUI is "2" in the
// excluded subjects table, and "13" is a "Mandamiento de Ingreso" among the additional purchases.
inline constexpr CodeEntry DOC_ID_TYPE[] = {
    {"36", "NIT"}, {"13", "DUI"}, {"37", "Otro"}, {"03", "Pasaporte"}, {"02", "Carnet de Residente"}};
inline constexpr CodeEntry DOC_ID_TYPE_EXCLUDED_SUBJECTS[] = {{"1", "NIT"}, {"2", "DUI"}, {"3", "Otro Documento"}};
inline constexpr CodeEntry DOC_TYPE_ADDITIONAL_PURCHASES[] = {{"12", "Declaración de Mercancias"},
                                                              {"13", "Mandamiento de Ingreso"}};
inline constexpr CodeEntry DOC_TYPE_ADDITIONAL_CONSUMER_SALES[] = {{"02", "Factura de Venta Simplificada"},
                                                                   {"10", "Tiquetes de Máquinas Registradoras"}};

inline constexpr CodeEntry DOC_CLASS[] = {
    {"1", "Impreso por Imprenta o Tiquetes (aplica para el tipo de documento 03, 05, 06, 11)"},
    {"2", "Formulario único (aplica para el tipo de documento 03, 05, 06, 11)"},
    {"3", "Otros (aplica para el tipo de documento 12 y 13)"},
    {"4", "Documento Tributario Electrónico DTE (aplica para el tipo de documento 03, 05, 06, 11)"},
};

// Expands to three rows without a trailing comma, which the place of use adds. These rows take
// "8", "9" and "0", so they fit only tables whose own codes stop at "7" or earlier.
#define FISCORA_CLOSING_ROWS_2024                                                                              \
    {"8", "Operaciones Informadas en más de 1 anexo"},                                                         \
        {"9", "Excepciones (Instituciones públicas, no incritos a IVA, operaciones no deducibles para renta, " \
              "entre otros.)"},                                                                                \
        {"0", "Cuando se trata de periodos anteriores a febrero 2024"}
// Uses "12" and "13" because DOC_INCOME_TYPE has its own "8", "9" and "10". With the 2024 rows
// there, "8" and "9" would appear twice and find would return only the first of each.
#define FISCORA_CLOSING_ROWS_2025                                                                              \
    {"12", "Ingresos que ya fueron sujetos de retención informados en el F14 y consolidados en F910"},         \
        {"13", "Sujetos pasivos excluidos (art 6. LISR) e ingresos que no constituyen hecho generador del ISR"}, \
        {"0", "Cuando se trata de periodos anteriores a Enero 2025"}

inline constexpr CodeEntry DOC_OPERATION_TYPE[] = {
    {"1", "Gravada"},
    {"2", "No gravada o exenta"},
    {"3", "Excluido o no constituye renta"},
    {"4", "Mixta (Costos/gastos vinculados a rentas gravadas, no gravadas y no constitutivas de renta según la "
          "Ley del ISR)"},
    FISCORA_CLOSING_ROWS_2024,
};
inline constexpr CodeEntry DOC_CLASSIFICATION[] = {{"1", "Costo"}, {"2", "Gasto"}, FISCORA_CLOSING_ROWS_2024};
inline constexpr CodeEntry DOC_SECTOR[] = {
    {"1", "Industria"},
    {"2", "Comercio"},
    {"3", "Agropecuaria"},
    {"4", "Servicios, Profesiones, Artes y Oficios"},
    FISCORA_CLOSING_ROWS_2024,
};
inline constexpr CodeEntry DOC_COST_TYPE[] = {
    {"1", "Gastos de Venta sin Donación"},
    {"2", "Gastos de Administración sin Donación"},
    {"3", "Costos Financieros sin Donación"},
    {"4", "Costo Artículos Producidos/Comprados Importaciones/Internaciones"},
    {"5", "Costo Artículos Producidos/Comprados Interno"},
    {"6", "Costo Indirectos de Fabricación"},
    {"7", "Mano de obra"},
    FISCORA_CLOSING_ROWS_2024,
};
inline constexpr CodeEntry DOC_INCOME_TYPE[] = {
    {"1", "Profesiones, Artes y Oficios"},
    {"2", "Actividades de Servicios"},
    {"3", "Actividades Comerciales"},
    {"4", "Actividades Industriales"},
    {"5", "Actividades Agropecuarias"},
    {"6", "Utilidades y Dividendos"},
    {"7", "Exportaciones de Bienes"},
    {"8", "Servicios Realizados en el Exterior y Utilizados en El Salvador"},
    {"9", "Exportaciones de Servicios"},
    {"10", "Otras Rentas Gravables"},
    FISCORA_CLOSING_ROWS_2025,
};
inline constexpr CodeEntry DOC_OPERATION_INCOME_TYPE[] = {
    {"1", "Gravada"},
    {"2", "No gravada o exenta"},
    {"3", "Excluido o no constituye renta"},
    {"4", "Mixta (Se refiere cuando en un mismo documento se encuentre una operacion gravada y exenta)"},
    FISCORA_CLOSING_ROWS_2025,
};
#undef FISCORA_CLOSING_ROWS_2024
#undef FISCORA_CLOSING_ROWS_2025

inline constexpr CodeEntry DOC_DETAIL_TYPE[] = {
    {"A", "Anulados/Invalidados"}, {"X", "Extraviados"}, {"D", "DTE Invalidado"}};
inline constexpr CodeEntry OPERATION_TYPE_FUEL[] = {{"1", "Compras"}, {"2", "Ventas"}};
inline constexpr CodeEntry FUEL_TYPE[] = {{"1", "Superior"}, {"2", "Regular"}, {"3", "Diésel"}};

// Lists the codes of DOC_TYPE in the same order. An unselected type is written with 0 rather than
// left out, so the code stays visible in the selection.
inline constexpr SelectionEntry DTE_TYPES_DEFAULT_SELECTION[] = {
    {"01", 1}, {"03", 1}, {"04", 1}, {"05", 1}, {"06", 1}, {"07", 1},
    {"08", 1}, {"09", 1}, {"11", 1}, {"14", 1}, {"15", 1},
};
// Differs from the sales selection below only at "14", which is 1 here and 0 there; "04", "07",
// "08" and "09" are off in both.
inline constexpr SelectionEntry SUMMARY_PURCHASES_DTE_SELECTION[] = {
    {"01", 1}, {"03", 1}, {"04", 0}, {"05", 1}, {"06", 1}, {"07", 0},
    {"08", 0}, {"09", 0}, {"11", 1}, {"14", 1}, {"15", 1},
};
inline constexpr SelectionEntry SUMMARY_SALES_DTE_SELECTION[] = {
    {"01", 1}, {"03", 1}, {"04", 0}, {"05", 1}, {"06", 1}, {"07", 0},
    {"08", 0}, {"09", 0}, {"11", 1}, {"14", 0}, {"15", 1},
};
}  // namespace dte_tables

// Has the same name as the raw array and is told apart by its namespace; inside dte_tables the
// plain name would mean the array. Being inline, it is one object shared by the whole program.
inline constexpr CodeTable DOC_TYPE{dte_tables::DOC_TYPE};
inline constexpr CodeTable DOC_TYPE_ABBREVIATION{dte_tables::DOC_TYPE_ABBREVIATION};
inline constexpr CodeTable EVENT_TYPE{dte_tables::EVENT_TYPE};
inline constexpr CodeTable EVENT_TYPE_ABBREVIATION{dte_tables::EVENT_TYPE_ABBREVIATION};

inline constexpr CodeSet PURCHASES_TYPES{dte_tables::PURCHASES_TYPES};
inline constexpr CodeSet SALES_CONTRIBUTOR_TYPES{dte_tables::SALES_CONTRIBUTOR_TYPES};
inline constexpr CodeSet SALES_CONTRIBUTOR_DTE_TYPES{dte_tables::SALES_CONTRIBUTOR_DTE_TYPES};
inline constexpr CodeSet CONSUMER_SALES_TYPES{dte_tables::CONSUMER_SALES_TYPES};
inline constexpr CodeSet COMMON_DTE_TYPES{dte_tables::COMMON_DTE_TYPES};
inline constexpr CodeSet INVOICE_DTE_TYPES{dte_tables::INVOICE_DTE_TYPES};
inline constexpr CodeSet RETURN_EVENT_TYPES{dte_tables::RETURN_EVENT_TYPES};
inline constexpr CodeSet UNSUPPORTED_EVENTS{dte_tables::UNSUPPORTED_EVENTS};
inline constexpr CodeSet DISCARDED_STATUSES{dte_tables::DISCARDED_STATUSES};

inline constexpr CodeSet PURCHASES_CATEGORIES{dte_tables::PURCHASES_CATEGORIES};
inline constexpr CodeSet SALES_CATEGORIES{dte_tables::SALES_CATEGORIES};
inline constexpr CodeSet CONSUMER_SALES_CATEGORIES{dte_tables::CONSUMER_SALES_CATEGORIES};
inline constexpr CodeSet OTHER_PURCHASES_CATEGORIES{dte_tables::OTHER_PURCHASES_CATEGORIES};
inline constexpr CodeSet INVALIDATED_TABLES{dte_tables::INVALIDATED_TABLES};
inline constexpr CodeSet SORT_SALES_CATEGORIES{dte_tables::SORT_SALES_CATEGORIES};
inline constexpr CodeSet SORT_PURCHASES_CATEGORIES{dte_tables::SORT_PURCHASES_CATEGORIES};

inline constexpr CodeTable DOC_ID_TYPE{dte_tables::DOC_ID_TYPE};
inline constexpr CodeTable DOC_ID_TYPE_EXCLUDED_SUBJECTS{dte_tables::DOC_ID_TYPE_EXCLUDED_SUBJECTS};
inline constexpr CodeTable DOC_TYPE_ADDITIONAL_PURCHASES{dte_tables::DOC_TYPE_ADDITIONAL_PURCHASES};
inline constexpr CodeTable DOC_TYPE_ADDITIONAL_CONSUMER_SALES{dte_tables::DOC_TYPE_ADDITIONAL_CONSUMER_SALES};
inline constexpr CodeTable DOC_CLASS{dte_tables::DOC_CLASS};
inline constexpr CodeTable DOC_OPERATION_TYPE{dte_tables::DOC_OPERATION_TYPE};
inline constexpr CodeTable DOC_CLASSIFICATION{dte_tables::DOC_CLASSIFICATION};
inline constexpr CodeTable DOC_SECTOR{dte_tables::DOC_SECTOR};
inline constexpr CodeTable DOC_COST_TYPE{dte_tables::DOC_COST_TYPE};
inline constexpr CodeTable DOC_INCOME_TYPE{dte_tables::DOC_INCOME_TYPE};
inline constexpr CodeTable DOC_OPERATION_INCOME_TYPE{dte_tables::DOC_OPERATION_INCOME_TYPE};
inline constexpr CodeTable DOC_DETAIL_TYPE{dte_tables::DOC_DETAIL_TYPE};
inline constexpr CodeTable OPERATION_TYPE_FUEL{dte_tables::OPERATION_TYPE_FUEL};
inline constexpr CodeTable FUEL_TYPE{dte_tables::FUEL_TYPE};

// Immutable: a user that changes a selection changes its own copy (selection_object).
inline constexpr std::span<const SelectionEntry> DTE_TYPES_DEFAULT_SELECTION{dte_tables::DTE_TYPES_DEFAULT_SELECTION};
inline constexpr std::span<const SelectionEntry> SUMMARY_PURCHASES_DTE_SELECTION{
    dte_tables::SUMMARY_PURCHASES_DTE_SELECTION};
inline constexpr std::span<const SelectionEntry> SUMMARY_SALES_DTE_SELECTION{dte_tables::SUMMARY_SALES_DTE_SELECTION};

// A fresh {"01": 1, "03": 1, ...} object of a selection, in its order.
JsonObject selection_object(std::span<const SelectionEntry> selection);

// --- codes and labels ---

std::string get_dte_abbreviation(std::string_view dte_type);
std::string format_dte_generation_code(std::string_view dte_type, std::string_view generation_code);
std::string resolve_er_display_code(const Json& er_json);
std::string get_dte_type_compact_label(std::string_view doc_type);
std::string get_dte_type_display_label(std::string_view doc_type, bool include_description = true);

bool is_sales_category(std::string_view category);
bool is_purchases_category(std::string_view category);

// --- sort order ---

// The four fields a document sorts by (time "HH:MM:SS", provider upper-cased).
struct SortFields {
    // The keys compare this as text, so the order is chronological only for dates written year
    // first, as in "2025-01-31" before "2025-02-01".
    std::string issue_date;
    // Midnight is the starting value, so where time takes part in the key, a document with no time
    // filled in sorts ahead of the later ones of its date.
    std::string issue_time = "00:00:00";
    std::string provider;
    std::string control_number;
};

// What a document view record contributes to its sort fields.
struct DteSortRecord {
    std::string issue_date;
    std::string issue_time;
    std::string subject_name;
    std::string control_number;
    std::string dte_type;
    std::optional<std::chrono::local_seconds> issue_datetime;
    // Not owned: the Json must stay alive for as long as the record is used.
    const Json* original_json = nullptr;  // the record's DTE JSON, when it holds one
};

// The defaulted comparison goes member by member in declaration order, so the order of these
// fields is the sort rule: date first, then control number, with time playing no part. Numbers
// compare as text, so "10" comes before "9" unless they are zero-padded.
struct SalesSortKey {
    std::string issue_date;
    std::string control_number;
    friend auto operator<=>(const SalesSortKey&, const SalesSortKey&) = default;
};

// The same rule over four fields: two documents of one date at "08:15:00" and "14:00:00" are
// settled by time, and the provider is looked at only when date and time are both equal.
// Reordering the members would change the sort.
struct PurchasesSortKey {
    std::string issue_date;
    std::string issue_time;
    std::string provider;
    std::string control_number;
    friend auto operator<=>(const PurchasesSortKey&, const PurchasesSortKey&) = default;
};

using DteSortKey = std::variant<SalesSortKey, PurchasesSortKey>;

// Map shape: a whole DTE or a flat row of the annexes and books; anything that is
// not an object gives the starting fields.
SortFields _extract_sort_field_values(const Json& doc);
SortFields _extract_sort_field_values(const DteSortRecord& record);

// For a SortFields argument, overload resolution prefers this plain function to the template of
// the same name. That lets the template below call it by the same name without calling itself.
SalesSortKey get_dte_sales_sort_key(const SortFields& fields);
PurchasesSortKey get_dte_purchases_sort_key(const SortFields& fields);
// Variants holding different alternatives compare by position, so a SalesSortKey is less than any
// PurchasesSortKey whatever the dates. Compare keys that were built for the same category.
DteSortKey get_dte_sort_key(const SortFields& fields, std::string_view category = {});

template <class Doc>
SalesSortKey get_dte_sales_sort_key(const Doc& doc) {
    return get_dte_sales_sort_key(_extract_sort_field_values(doc));
}
template <class Doc>
PurchasesSortKey get_dte_purchases_sort_key(const Doc& doc) {
    return get_dte_purchases_sort_key(_extract_sort_field_values(doc));
}
template <class Doc>
DteSortKey get_dte_sort_key(const Doc& doc, std::string_view category = {}) {
    return get_dte_sort_key(_extract_sort_field_values(doc), category);
}

// The stable ascending order of `count` documents whose fields `fields_at(i)` gives.
std::vector<std::size_t> dte_sort_order(std::size_t count, std::string_view category,
                                        const std::function<SortFields(std::size_t)>& fields_at);

// A new list of the documents in sort order; the input is left unchanged.
// `fields_of` turns a document into its sort fields (for view records:
// [](const DteDTO& d) { return _extract_sort_field_values(d.sort_record()); }).
template <class Doc, class FieldsOf>
std::vector<Doc> sort_dtes(const std::vector<Doc>& documents, std::string_view category, FieldsOf fields_of) {
    // Only positions are put in order, so the documents stay in place meanwhile. The lambda
    // borrows documents and fields_of by reference, which holds because both outlive this call.
    const auto order = dte_sort_order(documents.size(), category,
                                      [&](std::size_t i) { return SortFields(fields_of(documents[i])); });
    std::vector<Doc> sorted;
    sorted.reserve(order.size());
    // Each element of the order is an index into the input: {2, 0, 1} yields documents[2],
    // documents[0], documents[1].
    for (const std::size_t i : order) sorted.push_back(documents[i]);
    return sorted;
}
std::vector<Json> sort_dtes(std::span<const Json> documents, std::string_view category = {});
JsonArray sort_dtes(const JsonArray& documents, std::string_view category = {});

// --- amount rules ---

// Amounts of a document, two places each; the breakdown only when asked for.
struct DteAmounts {
    Decimal net_amount;
    Decimal vat_amount;
    Decimal withheld_vat;
    Decimal perceived_vat;
    Decimal total_amount;
    // Tells a breakdown that was filled in from one that was not requested; check it before
    // reading the three fields below.
    bool has_breakdown = false;
    Decimal fovial;
    Decimal cotrans;
    Decimal other_taxes;
};

struct NetVatAmounts {
    Decimal net_amount;
    Decimal vat_amount;
};

// VAT has its own field beside other_taxes, so the two can be read separately.
struct TributosBreakdown {
    Decimal fovial;
    Decimal cotrans;
    Decimal other_taxes;
    Decimal vat;
};

class DteCatalogModel {
public:
    // `resumen`: a summary block that replaces the document's own when it is a
    // non-empty object. Throws DecimalError when a field cannot be read as an amount.
    static DteAmounts get_amounts_doc_type(std::string_view doc_type, const Json& document,
                                           const Json* resumen = nullptr, bool include_tributos_breakdown = false);
    static Decimal get_total_amount(std::string_view doc_type, const Json& document, const Json* resumen = nullptr);
    static NetVatAmounts get_net_vat_amounts(std::string_view doc_type, const Json& document,
                                             const Json* resumen = nullptr);
    // Memoised per distinct list (512 most recently used), shared by all threads.
    static TributosBreakdown get_tributos_breakdown(const Json& tributos);
    static Decimal get_iva_tributos(const Json& tributos);

    // The fiscora:: qualifier is needed here and in the forwarders below: without it the name
    // would resolve to this member, which would call itself without end.
    static bool is_sales_category(std::string_view category) { return fiscora::is_sales_category(category); }
    static bool is_purchases_category(std::string_view category) { return fiscora::is_purchases_category(category); }
    template <class Doc>
    static SalesSortKey get_dte_sales_sort_key(const Doc& doc) {
        return fiscora::get_dte_sales_sort_key(doc);
    }
    template <class Doc>
    static PurchasesSortKey get_dte_purchases_sort_key(const Doc& doc) {
        return fiscora::get_dte_purchases_sort_key(doc);
    }
    template <class Doc>
    static DteSortKey get_dte_sort_key(const Doc& doc, std::string_view category = {}) {
        return fiscora::get_dte_sort_key(doc, category);
    }
    static std::vector<Json> sort_dtes(std::span<const Json> documents, std::string_view category = {}) {
        return fiscora::sort_dtes(documents, category);
    }
    static JsonArray sort_dtes(const JsonArray& documents, std::string_view category = {}) {
        return fiscora::sort_dtes(documents, category);
    }
};

}  // namespace fiscora
