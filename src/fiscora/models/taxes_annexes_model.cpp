/*
 * Builds the rows of one tax annex for one business and one month. Tables keyed by annex key, some
 * of them also by category, give the accepted document types, the column headings and the
 * positions of special columns. Documents reach annex_data through get_documents or
 * set_annex_data, and one of these must run before load, which otherwise answers with headings
 * alone. load then takes a row strategy from a registry shared by all models and guarded by one
 * mutex, and returns either headings with rows or an error text; load_async does the same on its
 * own thread.
 */
#include "fiscora/models/taxes_annexes_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fiscora/models/annex_strategies.h"
#include "fiscora/models/base_annex_strategy.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("TaxesAnnexesModel"); }

using Headers = std::vector<std::string>;

// The order of these headings is a contract: the zero-based column numbers in
// ANNEX_SPECIAL_COLUMNS, DGII_FIELD_MAP and ANNEXES_META_COLUMN_MAP count into this list. Here 4
// is "NIT o NRC del Proveedor", 15 is "DUI", 16 to 19 are the four classification columns and 20
// is "Número de Anexo". A heading inserted in the middle means shifting all of those numbers.
const Headers PURCHASES_HEADERS = {
    "Fecha de Emision", "Clase de Documento", "Tipo de Documento", "Número de Documento",
    "NIT o NRC del Proveedor", "Nombre del Proveedor", "Compras Internas Exentas y/o No Sujetas",
    "Internaciones Exentas y/o No Sujetas", "Importaciones Exentas y/o No Sujetas", "Compras Internas Gravadas",
    "Internaciones Gravadas de Bienes", "Importaciones Gravadas de Bienes", "Importaciones Gravadas de Servicios",
    "Crédito Fiscal", "Total de Compras", "DUI", "Tipo de Operacion", "Clasificacion", "Sector",
    "Tipo de Costo/Gasto", "Número de Anexo", "Número Control", "Descripción Compra"};

const Headers EXCLUDED_SUBJECTS_HEADERS = {
    "Tipo de Documento", "Número de NIT, DUI u Otro Documento", "Nombre, Razón Social o Denominación",
    "Fecha de Emisión del Documento", "Numero de Serie del Documento", "Número de Documento",
    "Monto de la Operacion", "Monto de la Retencion IVA 13%", "Tipo de Operacion", "Clasificacion", "Sector",
    "Tipo de Costo/Gasto", "Número de Anexo"};

const Headers SALES_CONTRIBUTOR_HEADERS = {
    "Fecha de emision del Documento", "Clase de Documento", "Tipo de Documento", "Número de Resolución",
    "Número de Serie de Documento", "Número de Documento", "Número de Control Interno", "NIT o NRC del cliente",
    "Nombre, Razon Social o Denominacion", "Ventas Exentas", "Ventas No Sujetas", "Ventas Gravadas Locales",
    "Débito Fiscal", "Ventas a Cuenta de Terceros no Domiciliados", "Débito Fiscal por Venta a Cuenta de Terceros",
    "Total Ventas", "DUI del Cliente", "Tipo de Operacion (Renta)", "Tipo Ingreso (Renta)", "Número de Anexo"};

const Headers CONSUMER_SALES_HEADERS = {
    "Fecha de Emision", "Clase de Documento", "Tipo de Documento", "Numero de Resolucion", "Serie de Documento",
    "Numero de Control Interno (Del)", "Numero de Control Interno (Al)", "Numero de Documento (Del)",
    "Numero de Documento (Al)", "Numero de Maquina Registradora", "Ventas Exentas",
    "Ventas Internas Exentas no Sujetas a Proporcionalidad", "Ventas No Sujetas", "Ventas Gravadas Locales",
    "Exportaciones Dentro Area CA", "Exportaciones Fuera Area CA", "Exportaciones Servicios",
    "Ventas Zonas Francas y DPA (Tasa Cero)", "Ventas a Cuenta de Terceros No Domiciliados", "Total Ventas",
    "Tipo de Operacion (Renta)", "Tipo Ingreso (Renta)", "Numero de Anexo"};

const Headers DOMICILED_THIRD_PARTIES_HEADERS = {
    "Nit o NRC del Mandante", "Nombre, Razón Social, o Denominacion del Mandante", "Fecha de Emision del Documento",
    "Tipo de Documento", "Numero de Serie de Documento", "Numero de Resolucion", "Numero de Documento",
    "Monto de Operacion", "IVA de la Operaccion", "Numero de Serie del Comprobante de Liquidación",
    "Número de Resolucion del Comprobante de Liquidacion", "Numero de Comprobante de Liquidación",
    "Fecha de Emision del Comprobante de Liquidacion", "DUI del Mandante", "Número de Anexo"};

const Headers FC161_HEADERS = {"NIT Agente",  "Fecha de Emisión", "Serie de Documento",
                               "Nímero de Documento", "Monto Sujeto", "Monto del Anticipo a Cuenta 2% de IVA",
                               "DUI Agente", "Número de Anexo"};
// The lists of the two sides of one annex differ in length. This one has a resolution column that
// FC161_HEADERS lacks, so its DUI sits at 7 and not at 6, and its annex number at 8 and not at 7;
// hence the tables below need an entry per category.
const Headers FC171_HEADERS = {"NIT Sujeto",          "Fecha de Emisión", "Número de Resolucion",
                               "Serie de Documento",  "Número de Documento", "Monto Sujeto",
                               "Monto de Anticipo a Cuenta 2% de IVA", "DUI Sujeto", "Número de Anexo"};
const Headers FC162_HEADERS = {"NIT Agente",          "Fecha de Emisión", "Tipo de Documento",
                               "Serie de Documento",  "Numero de Documento", "Monto Sujeto",
                               "Monto Retención 1%",  "DUI del Agente", "Número de Anexo"};
const Headers FC170_HEADERS = {"NIT Sujeto",         "Fecha de Emisión",    "Tipo de Documento", "Resolucion",
                               "Serie de Documento", "Numero de Documento", "Monto Sujeto",
                               "Monto Retención 1%", "DUI Sujeto",          "Número de Anexo"};
const Headers FC172_HEADERS = {"NIT Sujeto",         "Fecha de Emisión", "Tipo de Documento", "Serie de Documento",
                               "Resolucion",         "Numero de Documento", "Monto Sujeto",
                               "Monto Retención 13%", "DUI Sujeto",       "Número de Anexo"};
const Headers FC163_HEADERS = {"NIT Agente",          "Fecha de Emisión", "Tipo de Documento",
                               "Serie de Documento",  "Numero de Documento", "Monto Sujeto",
                               "Monto Percepcion 1%", "DUI Agente", "Número de Anexo"};
const Headers FC169_HEADERS = {"NIT Sujeto",         "Fecha de Emisión",    "Tipo de Documento",
                               "Número de Resolucion", "Serie de Documento", "Numero de Documento",
                               "Monto Sujeto",       "Monto Percepción 1%", "DUI Sujeto", "Número de Anexo"};
// This list has neither a date nor an annex number column, which is why its entry in
// ANNEX_SPECIAL_COLUMNS is empty.
const Headers INVALIDATED_HEADERS = {"Número de Resolución", "Clase de Documento", "Desde (preimpreso)",
                                     "Hasta (preimpreso)",   "Tipo de Documento",  "Tipo de Detalle",
                                     "Serie",                "Desde",              "Hasta",
                                     "Código de Generación"};

// Compares against '0' to '9' directly, so letters, punctuation and the bytes of accented UTF-8
// characters are all dropped: "01234567-8" gives "012345678".
std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Empty text is not a number here; callers rely on this to reject a value that held nothing but
// hyphens.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes hyphens only. Inner spaces and letters stay, so a later all_digits check still rejects
// them.
std::string without_hyphens(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '-') out += c;
    return out;
}

// The body items or related entries of an event: a single map counts as a list of one.
std::vector<const Json*> as_list(const Json* value) {
    // The pointers refer into the given value, which must outlive the list. Null, text or a number
    // gives an empty list, so callers can loop without checking first.
    std::vector<const Json*> out;
    if (!value) return out;
    if (value->is_array()) {
        for (const auto& v : value->as_array()) out.push_back(&v);
    } else if (value->is_object()) {
        out.push_back(value);
    }
    return out;
}

// Text comes back without quotes, while other values come back as compact JSON. A document type
// stored as the number 3 therefore reads "3" and does not equal "03".
std::string text_member(const JsonObject& object, std::string_view key) {
    const auto* v = object.if_contains(key);
    if (!v || v->is_null()) return {};
    if (v->is_string()) return std::string(v->as_string());
    return json_text::compact(*v);
}

// Missing, null or empty text counts as zero; other text must be a number.
Decimal amount_of(const JsonObject& item, std::string_view key) {
    const auto* v = item.if_contains(key);
    if (!v || v->is_null()) return Decimal();
    if (v->is_string()) {
        auto text = text_utils::trim(std::string_view(v->as_string()));
        if (text.empty()) return Decimal();
        return Decimal::from_string(text);
    }
    // Booleans are refused here so that the message names the key. The exception is not caught in
    // _get_er_sums and goes on to its caller.
    if (v->is_bool()) throw std::invalid_argument(fmt::format("Amount {} is not a number", key));
    return Decimal::from_json(*v);
}

// The whole trimmed text must be a number: "03" gives 3, while "3a" and blank text throw. The
// range 1 to 12 is checked by the constructor, not here.
int month_value(std::string_view text) {
    auto t = text_utils::trim(text);
    int value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) throw std::invalid_argument("invalid month");
    return value;
}

}  // namespace

std::string annex_cell_text(const AnnexCell& cell) {
    // One overload per alternative of the cell, so a new alternative will not compile until it has
    // a text form here.
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(const Decimal& d) const { return d.to_string(); }
    };
    return std::visit(Visitor{}, cell);
}

// Blank text counts as empty, but a numeric zero does not: a zero amount is a real value in a row.
bool annex_cell_empty(const AnnexCell& cell) {
    if (std::holds_alternative<std::monostate>(cell)) return true;
    if (const auto* s = std::get_if<std::string>(&cell)) return text_utils::trim(*s).empty();
    return false;
}

// --- tables ---

const std::map<std::string, AnnexKind, std::less<>>& MAPPINGS_DOC_TYPES() {
    // Each annex lists the document types that get_documents keeps, then per category the
    // headings, a form name and the annex number. An annex with two categories, such as
    // "vat_perception_1_percent", has a different form and number for each side: "8" for purchases
    // and "9" for sales.
    static const std::map<std::string, AnnexKind, std::less<>> table = {
        {"_purchases", {{"03", "05", "06", "11"}, {{"_purchases", {PURCHASES_HEADERS, "F07_COMPRAS", "3"}}}}},
        {"excluded_subjects", {{"14"}, {{"_other_purchases", {EXCLUDED_SUBJECTS_HEADERS, "F07_C66", "5"}}}}},
        {"_sales_contributor",
         {{"03", "05", "06"}, {{"_sales_contributor", {SALES_CONTRIBUTOR_HEADERS, "F07_VENTASC", "1"}}}}},
        {"_consumer_sales", {{"01", "11"}, {{"_consumer_sales", {CONSUMER_SALES_HEADERS, "F07_VENTASCF", "2"}}}}},
        {"sales_for_domiciled_third_parties",
         {{"01", "03", "11"}, {{"_sales_contributor", {DOMICILED_THIRD_PARTIES_HEADERS, "F07_C108", "4"}}}}},
        {"advance_to_account_2_percent",
         {{"09"},
          {{"_purchases", {FC161_HEADERS, "FC161", "6"}}, {"_sales_contributor", {FC171_HEADERS, "FC171", "11"}}}}},
        {"vat_withholding_1_percent",
         {{"05", "06", "07"},
          {{"_purchases", {FC162_HEADERS, "FC162", "7"}}, {"_sales_contributor", {FC170_HEADERS, "FC170", "10"}}}}},
        {"vat_withholding_13_percent",
         {{"05", "06", "07"}, {{"_sales_contributor", {FC172_HEADERS, "FC172", "12"}}}}},
        {"vat_perception_1_percent",
         {{"03", "05", "06"},
          {{"_purchases", {FC163_HEADERS, "FC163", "8"}}, {"_sales_contributor", {FC169_HEADERS, "FC169", "9"}}}}},
        {"_invalidated_documents",
         {{"01", "03", "04", "05", "06", "07", "08", "09", "11", "14", "15"},
          {{"_sales_contributor", {INVALIDATED_HEADERS, "F07_INVALIDADOS", std::nullopt}}}}},
    };
    return table;
}

const std::map<std::string, AnnexSpecialColumnsEntry, std::less<>>& ANNEX_SPECIAL_COLUMNS() {
    using E = AnnexSpecialColumnsEntry;
    using S = AnnexSpecialColumns;
    // An entry fills either its annex-wide part or its map by category, and the other part stays
    // empty. Going by the heading lists, the set holds the date columns and the single number is
    // the annex number column: "sales_for_domiciled_third_parties" has dates at 2 and 12 and its
    // number at 14.
    static const std::map<std::string, E, std::less<>> table = {
        {"_purchases", E{S{{0}, 20}, {}}},
        {"excluded_subjects", E{S{{3}, 12}, {}}},
        {"_sales_contributor", E{S{{0}, 19}, {}}},
        {"_consumer_sales", E{S{{0}, 22}, {}}},
        {"sales_for_domiciled_third_parties", E{S{{2, 12}, 14}, {}}},
        {"advance_to_account_2_percent", E{std::nullopt, {{"_purchases", S{{1}, 7}}, {"_sales_contributor", S{{1}, 8}}}}},
        {"vat_withholding_1_percent", E{std::nullopt, {{"_purchases", S{{1}, 8}}, {"_sales_contributor", S{{1}, 9}}}}},
        {"vat_withholding_13_percent", E{S{{1}, 9}, {}}},
        {"vat_perception_1_percent", E{std::nullopt, {{"_purchases", S{{1}, 8}}, {"_sales_contributor", S{{1}, 9}}}}},
        {"_invalidated_documents", E{S{{}, std::nullopt}, {}}},
    };
    return table;
}

const std::map<std::string, DgiiFieldMapEntry, std::less<>>& DGII_FIELD_MAP() {
    using E = DgiiFieldMapEntry;
    // Shortens the table below: the arguments are the NIT, DUI and NIT-or-NRC columns and the
    // mixed pairs, while the third member of DgiiFieldMap is left empty throughout.
    auto m = [](std::set<int> nit, std::set<int> dui, std::set<int> nit_or_nrc, std::map<int, int> mixed = {}) {
        return DgiiFieldMap{std::move(nit), std::move(dui), {}, std::move(nit_or_nrc), std::move(mixed)};
    };
    // The column numbers follow the heading lists. For "excluded_subjects" the pair {1, 0} ties
    // column 1, whose number may be a NIT, a DUI or another document, to column 0, which holds the
    // document type.
    static const std::map<std::string, E, std::less<>> table = {
        {"_purchases", E{m({}, {15}, {4}), {}}},
        {"excluded_subjects", E{m({}, {}, {}, {{1, 0}}), {}}},
        {"_sales_contributor", E{m({}, {16}, {7}), {}}},
        {"_consumer_sales", E{m({}, {}, {}), {}}},
        {"sales_for_domiciled_third_parties", E{m({}, {13}, {0}), {}}},
        {"advance_to_account_2_percent",
         E{std::nullopt, {{"_purchases", m({0}, {6}, {})}, {"_sales_contributor", m({0}, {7}, {})}}}},
        {"vat_withholding_1_percent",
         E{std::nullopt, {{"_purchases", m({0}, {7}, {})}, {"_sales_contributor", m({0}, {8}, {})}}}},
        {"vat_withholding_13_percent", E{m({0}, {8}, {}), {}}},
        {"vat_perception_1_percent",
         E{std::nullopt, {{"_purchases", m({0}, {7}, {})}, {"_sales_contributor", m({0}, {8}, {})}}}},
        {"_invalidated_documents", E{m({}, {}, {}), {}}},
    };
    return table;
}

const std::map<std::string, AnnexMetaColumns, std::less<>>& ANNEXES_META_COLUMN_MAP() {
    // The first two numbers are the columns of the counterparty's identifier and name, followed by
    // the column of each classification field. The two sales annexes have no counterparty columns,
    // and get_unique_provider_ids then uses the business itself. Being listed here is also what
    // makes an annex predictive.
    static const std::map<std::string, AnnexMetaColumns, std::less<>> table = {
        {"_purchases",
         {4, 5, {{"doc_operation_type", 16}, {"doc_classification", 17}, {"doc_sector", 18}, {"doc_cost_type", 19}}}},
        {"excluded_subjects",
         {1, 2, {{"doc_operation_type", 8}, {"doc_classification", 9}, {"doc_sector", 10}, {"doc_cost_type", 11}}}},
        {"_sales_contributor", {std::nullopt, std::nullopt, {{"doc_operation_income_type", 17}, {"doc_income_type", 18}}}},
        {"_consumer_sales", {std::nullopt, std::nullopt, {{"doc_operation_income_type", 20}, {"doc_income_type", 21}}}},
    };
    return table;
}

// --- return-event amounts ---

ErSums _get_er_sums(const Json& event, std::string_view target_code) {
    // Adds up what one return event takes from the document target_code. A first pass notes the
    // type of each related document, a second adds the body items that point at the target. An
    // event that is not an object, or has no matching item, gives zero sums.
    ErSums sums;
    if (!event.is_object()) return sums;
    const auto& root = event.as_object();
    // Keyed by the code exactly as related_document_code returns it, without normalize_code. The
    // lookup in the second pass uses the same form, so both passes must go on reading codes with
    // the same call and the same keys.
    std::map<std::string, std::string, std::less<>> related_types;
    for (const Json* entry : as_list(root.if_contains("documentoRelacionado"))) {
        if (!entry->is_object()) continue;
        const auto& e = entry->as_object();
        const std::string code = related_document_code(*entry, "codigoGeneracion", "numeroDocumento");
        // An entry without a code or a type is not recorded; items that point at it are then
        // summed in the branch for types other than 01 and 11.
        if (code.empty() || !e.contains("tipoDocumento")) continue;
        related_types[code] = text_member(e, "tipoDocumento");
    }
    // Both sides of the comparison go through normalize_code, so the caller need not pass the code
    // in normal form.
    const std::string target = BaseAnnexStrategy::normalize_code(target_code);
    for (const Json* item_value : as_list(root.if_contains("cuerpoDocumento"))) {
        if (!item_value->is_object()) continue;
        const auto& item = item_value->as_object();
        const std::string code = related_document_code(*item_value, "codigoGeneracion", "numeroDocumento");
        if (BaseAnnexStrategy::normalize_code(code) != target) continue;
        const Decimal exempt = amount_of(item, "ventaExenta");
        const Decimal taxed = amount_of(item, "ventaGravada");
        const Decimal non_subject = amount_of(item, "ventaNoSuj");
        const Decimal excluded = amount_of(item, "compra");
        Decimal vat;
        // The first non-zero amount wins and the three are not added together: ivaItem 13 with
        // ivaRetenido 1 gives 13. If all are missing or zero, the tax stays zero.
        for (std::string_view key : {"ivaItem", "ivaRetenido", "retencionIva"}) {
            vat = amount_of(item, key);
            if (!vat.is_zero()) break;
        }
        auto it = related_types.find(code);
        const std::string related = it == related_types.end() ? std::string() : it->second;
        // For types 01 and 11 the taxed amount is treated as including the tax, so the tax is
        // taken out before adding. A taxed amount of 113 with tax 13 adds 100 to net and gravadas
        // and 13 to vat.
        if (related == "01" || related == "11") {
            Decimal taxed_net;
            // The net taxed part never goes below zero: it is zero when the taxed amount is zero
            // or negative, and when the tax exceeds it. The tax itself is still added in full.
            if (taxed > Decimal()) {
                taxed_net = taxed - vat;
                if (taxed_net < Decimal()) taxed_net = Decimal();
            }
            sums.net += exempt + taxed_net + non_subject;
            sums.vat += vat;
            sums.exenta += exempt;
            sums.no_sujeta += non_subject;
            sums.gravadas += taxed_net;
        } else {
            // Here the taxed amount is taken as already without tax: 100 with tax 13 adds 100 to
            // net and 13 to vat. "compra" is counted only in this branch, and goes under exenta.
            sums.net += exempt + taxed + non_subject + excluded;
            sums.vat += vat;
            sums.exenta += exempt + excluded;
            sums.no_sujeta += non_subject;
            sums.gravadas += taxed;
        }
    }
    return sums;
}

// --- the period stores as a source ---

PeriodStoreDocumentSource::PeriodStoreDocumentSource(Session& session, Uint128 business_id)
    : session_(session), business_id_(business_id) {}

// Defined here and not in the class because std::unique_ptr needs the complete JsonReaderDteModel
// to destroy it.
PeriodStoreDocumentSource::~PeriodStoreDocumentSource() = default;

// Keeps one reader per year and month and creates it on first use. The key is the text as given,
// so "3" and "03" get separate readers. The source owns the reader, and the returned pointer is
// valid no longer than the source. If construction throws, the slot stays null and the next call
// tries again.
JsonReaderDteModel* PeriodStoreDocumentSource::_get_dte_model(const std::string& year, const std::string& month) {
    auto& model = models_[{year, month}];
    if (!model) model = std::make_unique<JsonReaderDteModel>(session_, year, month, business_id_);
    return model.get();
}

std::vector<DteDTO> PeriodStoreDocumentSource::load(const std::string& year, const std::string& month,
                                                    const std::string& category) {
    auto* model = _get_dte_model(year, month);
    std::vector<DteDTO> out;
    if (!model) return out;
    DocumentsQuery query;
    // An empty category leaves the query without a category filter, and the documents are then
    // wrapped with no category as well.
    if (!category.empty()) query.category = category;
    for (auto& document : model->get_documents(query))
        out.emplace_back(std::move(document), category.empty() ? std::nullopt : std::optional<std::string>(category));
    return out;
}

// --- the model ---

TaxesAnnexesModel::TaxesAnnexesModel(Session& session_in, std::string year_in, std::string month_in,
                                     Uint128 business_id_in, std::string category_in, std::string annex_in,
                                     std::optional<std::string> consumer_sales_mode_in,
                                     const TranslationsModel* translation_model_in,
                                     std::shared_ptr<AnnexDocumentSource> controller)
    : session(&session_in),
      year(std::move(year_in)),
      month(std::move(month_in)),
      business_id(business_id_in),
      category(std::move(category_in)),
      annex(std::move(annex_in)),
      consumer_sales_mode(std::move(consumer_sales_mode_in)),
      translation_model(translation_model_in),
      json_reader_dte_controller(std::move(controller)) {
    // The year must be four characters after trimming, and all of them must parse as one number.
    // Only the check uses the trimmed text; the members keep what the caller passed.
    const auto y = text_utils::trim(year);
    int year_number = 0;
    auto [ptr, ec] = std::from_chars(y.data(), y.data() + y.size(), year_number);
    if (y.size() != 4 || ec != std::errc() || ptr != y.data() + y.size())
        throw std::invalid_argument(fmt::format("Invalid annex period {}-{}", year, month));
    int month_number = 0;
    // The error of month_value is turned into month 0, so that the range check below reports it
    // with the full period in the message.
    try {
        month_number = month_value(month);
    } catch (const std::invalid_argument&) {
        month_number = 0;
    }
    // The length check refuses padded forms such as "003", which would otherwise parse as a valid
    // month.
    if (month_number < 1 || month_number > 12 || text_utils::trim(month).size() > 2)
        throw std::invalid_argument(fmt::format("Invalid annex period {}-{}", year, month));
    // Year and month become one number that sorts by date: January 2024 is 202401 and February
    // 2024 is 202402. The comparisons are strict, so the limit month itself does not count as
    // previous.
    const int period = year_number * 100 + month_number;
    PREVIUS_TO_LIMIT_FEBRUARY_2024 = period < 202402;
    PREVIUS_TO_LIMIT_JANUARY_2025 = period < 202501;
    // Only the consolidated mode of "_consumer_sales" counts as the VAT book, and it switches the
    // return-event effects off; the mode is ignored for every other annex.
    for_vat_book = annex == "_consumer_sales" && consumer_sales_mode == std::optional<std::string>("consolidated");
    apply_er_effects = !for_vat_book;
    // A caller may pass its own source; without one the documents come from the period stores of
    // this business. Neither annex nor category is checked here: kind_entry does that when load
    // runs.
    if (!json_reader_dte_controller)
        json_reader_dte_controller = std::make_shared<PeriodStoreDocumentSource>(session_in, business_id);
}

std::mutex& TaxesAnnexesModel::registry_mutex() {
    // A function-local static is built on first use, thread-safely, so strategies can also be
    // registered while other static objects are still being initialised.
    static std::mutex mutex;
    return mutex;
}

// Returns the bare table without locking, so each caller must hold registry_mutex for as long as
// it uses the reference or an iterator.
std::map<std::string, TaxesAnnexesModel::StrategyFactory, std::less<>>& TaxesAnnexesModel::registry() {
    static std::map<std::string, StrategyFactory, std::less<>> table;
    return table;
}

// Replaces a factory already registered under this key; register_strategy_if_absent leaves it in
// place.
void TaxesAnnexesModel::register_strategy(const std::string& annex_key, StrategyFactory factory) {
    std::lock_guard lock(registry_mutex());
    registry()[annex_key] = std::move(factory);
}

void TaxesAnnexesModel::register_strategy_if_absent(const std::string& annex_key, StrategyFactory factory) {
    std::lock_guard lock(registry_mutex());
    // try_emplace does nothing when the key exists, so a default registered late cannot displace a
    // factory set through register_strategy.
    registry().try_emplace(annex_key, std::move(factory));
}

// An unknown key is ignored. A load that has already copied the factory goes on using its copy.
void TaxesAnnexesModel::unregister_strategy(const std::string& annex_key) {
    std::lock_guard lock(registry_mutex());
    registry().erase(annex_key);
}

// The reference points into a static table and stays valid for the rest of the program. An unknown
// annex or category throws std::out_of_range, which load passes on and get_annex_number turns into
// empty text.
const AnnexKindEntry& TaxesAnnexesModel::kind_entry(std::string_view annex_key, std::string_view category_key) {
    const auto& kinds = MAPPINGS_DOC_TYPES();
    auto kind = kinds.find(annex_key);
    if (kind == kinds.end()) throw std::out_of_range(fmt::format("Unknown annex '{}'", annex_key));
    auto entry = kind->second.categories.find(category_key);
    if (entry == kind->second.categories.end())
        throw std::out_of_range(fmt::format("Unknown category '{}' for annex '{}'", category_key, annex_key));
    return entry->second;
}

// Refills annex_data with the documents of one category whose type suits the annex and which are
// not invalidated. An annex missing from the table accepts no types and so keeps nothing. When the
// answer is false, annex_data is still set, to an empty list, so load will run the strategy and
// not stop at the headings.
bool TaxesAnnexesModel::get_documents(const std::string& category_key) {
    const auto& kinds = MAPPINGS_DOC_TYPES();
    auto kind = kinds.find(annex);
    const std::vector<std::string> no_types;
    const auto& types = kind == kinds.end() ? no_types : kind->second.document_types;
    // Collected apart and assigned at the end, so an exception from the source leaves the earlier
    // annex_data untouched.
    std::vector<DteDTO> kept;
    for (auto& document : json_reader_dte_controller->load(year, month, category_key)) {
        std::string type;
        if (const auto* id = document.original_json.is_object()
                                 ? document.original_json.as_object().if_contains("identificacion")
                                 : nullptr;
            id && id->is_object())
            type = text_member(id->as_object(), "tipoDte");
        // A document without a readable "identificacion" has an empty type, which no annex lists,
        // so it is dropped here as well.
        if (std::find(types.begin(), types.end(), type) == types.end()) continue;
        if (JsonReaderDteModel::is_document_invalidated(document.original_json)) continue;
        kept.push_back(std::move(document));
    }
    annex_data = std::move(kept);
    return !annex_data->empty();
}

// Passing no value returns the model to the state before loading, where load gives headings only;
// an empty list instead means loaded with no documents.
void TaxesAnnexesModel::set_annex_data(std::optional<std::vector<DteDTO>> documents) {
    annex_data = std::move(documents);
}

// Accepts bare documents as well as maps that carry the document under "original_json", and skips
// anything that is not an object. Unlike get_documents it filters neither by type nor by
// invalidation, so the caller must pass a suitable selection.
void TaxesAnnexesModel::set_annex_data(const JsonArray& documents) {
    std::vector<DteDTO> wrapped;
    wrapped.reserve(documents.size());
    for (const auto& item : documents) {
        if (!item.is_object()) continue;
        const auto* original = item.as_object().if_contains("original_json");
        if (original && original->is_object())
            wrapped.emplace_back(*original);
        else
            wrapped.emplace_back(item);
    }
    annex_data = std::move(wrapped);
}

AnnexLoad TaxesAnnexesModel::load() {
    AnnexLoad answer;
    // Stands outside the try block: an unknown annex or category is thrown to the caller even when
    // there is no data, and does not end up in answer.error.
    const auto& entry = kind_entry(annex, category);
    if (!annex_data) {
        answer.headers = entry.headers;
        return answer;
    }
    // Called before the lock below is taken, because the register methods lock the same mutex and
    // std::mutex cannot be locked twice by one thread.
    register_annex_strategies();
    // Declared outside the try block so that the handler can still ask the strategy which document
    // it was working on.
    std::unique_ptr<BaseAnnexStrategy> strategy;
    try {
        // The factory is copied under the lock and called after it is released. Row generation
        // then does not hold up other models, and a factory may itself use the registry.
        StrategyFactory factory;
        {
            std::lock_guard lock(registry_mutex());
            auto it = registry().find(annex);
            if (it != registry().end()) factory = it->second;
        }
        if (!factory) throw std::runtime_error(fmt::format("No row strategy registered for annex '{}'", annex));
        strategy = factory(*this);
        if (!strategy) throw std::runtime_error(fmt::format("No row strategy for annex '{}'", annex));
        // Rows gather in a local list and reach the answer only once generation has finished, so a
        // failure halfway never shows up as a short but valid annex.
        std::vector<AnnexRow> rows;
        strategy->generate_rows([&rows](AnnexRow&& row) {
            rows.push_back(std::move(row));
            return true;
        });
        answer.headers = entry.headers;
        answer.rows = std::move(rows);
    } catch (const std::exception& error) {
        FISCORA_LOG_ERROR_TRACE(logger(), error, "An error occurred while loading annex data");
        answer.headers.clear();
        answer.rows.clear();
        // The code is known only if the strategy was created and had reached a document. An error
        // "bad amount" at document X then reads "bad amount (document X)"; otherwise the message
        // stands alone.
        const std::string code = strategy ? strategy->current_generation_code() : std::string();
        answer.error = code.empty() ? std::string(error.what())
                                    : fmt::format("{} (document {})", error.what(), code);
    }
    return answer;
}

// Runs load on a new thread, and both callbacks run on that thread too, so a user interface must
// pass the result to its own thread. The worker reads annex_data without a lock; leave the model
// unchanged until a callback has come.
std::thread TaxesAnnexesModel::load_async(SuccessCallback on_success, ErrorCallback on_error, bool daemon) {
    // If a shared_ptr owns the model, this copy keeps it alive until the worker ends. Otherwise
    // self is null, the worker has only the raw pointer, and the caller must keep the model alive.
    std::shared_ptr<TaxesAnnexesModel> self = weak_from_this().lock();
    TaxesAnnexesModel* raw = this;
    std::thread worker([self, raw, on_success = std::move(on_success), on_error = std::move(on_error)] {
        // An exception that leaves a thread function ends the program through std::terminate, so
        // whatever on_error throws is logged and goes no further.
        auto report = [&](const std::string& message) {
            if (!on_error) return;
            try {
                on_error(message);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_ERROR(logger(), "Unexpected error in load_async: {}", e.what());
            } catch (...) {
                SPDLOG_LOGGER_ERROR(logger(), "Unexpected error in load_async");
            }
        };
        try {
            // Failures that load catches arrive through on_success with result.error filled in.
            // on_error gets only what escapes load, such as an unknown annex, or what on_success
            // itself throws.
            AnnexLoad result = raw->load();
            if (on_success) on_success(result);
        } catch (const std::exception& e) {
            FISCORA_LOG_ERROR_TRACE(logger(), e, "Unexpected error in load_async");
            report(e.what());
        } catch (...) {
            SPDLOG_LOGGER_ERROR(logger(), "Unexpected error in load_async");
            report("unknown error");
        }
    });
    // After detaching, the returned thread is not joinable. With daemon false the caller must join
    // or detach it, since destroying a joinable std::thread terminates the program.
    if (daemon) worker.detach();
    return worker;
}

AnnexSpecialColumns TaxesAnnexesModel::get_special_columns(std::string_view annex_key,
                                                           std::optional<std::string_view> category_key) {
    const auto& table = ANNEX_SPECIAL_COLUMNS();
    auto it = table.find(annex_key);
    if (it == table.end()) return {};
    // The category's own columns win over the annex-wide ones. "advance_to_account_2_percent" with
    // "_sales_contributor" gives date column 1 and number column 8; without a category it gives an
    // empty result, as it has no annex-wide entry.
    if (category_key) {
        auto sub = it->second.by_category.find(*category_key);
        if (sub != it->second.by_category.end()) return sub->second;
    }
    return it->second.entry.value_or(AnnexSpecialColumns{});
}

std::string TaxesAnnexesModel::get_annex_number(std::string_view annex_key, std::string_view category_key) {
    const AnnexKindEntry* entry = nullptr;
    try {
        entry = &kind_entry(annex_key, category_key);
    } catch (const std::out_of_range&) {
        return {};
    }
    // "_invalidated_documents" has no annex number, so its answer is empty text, the same as for
    // an unknown annex or category.
    if (!entry->annex_number) return {};
    return validate_and_format_dgii_document("ANNEX_NUMBER", std::string_view(*entry->annex_number)).value_or("");
}

DgiiFieldMap TaxesAnnexesModel::get_dgii_field_map(std::string_view annex_key, std::string_view category_key) {
    const auto& table = DGII_FIELD_MAP();
    auto it = table.find(annex_key);
    if (it == table.end()) return {};
    // The order is the reverse of get_special_columns: an annex-wide entry wins and the category
    // is not even looked at.
    if (it->second.entry) return *it->second.entry;
    auto sub = it->second.by_category.find(category_key);
    return sub == it->second.by_category.end() ? DgiiFieldMap{} : sub->second;
}

// No value in the answer means the input was missing or invalid. Blank text is not an error and
// comes back unchanged, so optional columns can stay blank.
std::optional<std::string> TaxesAnnexesModel::validate_and_format_dgii_document(std::string_view kind_in,
                                                                                 std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    const auto trimmed = text_utils::trim(*value);
    if (trimmed.empty()) return std::string(*value);
    const std::string kind = text_utils::ascii_upper(text_utils::trim(kind_in));
    const std::string digits = digits_of(*value);
    // Only the count of digits matters for NIT and DUI, 14 and 9, and any other characters are
    // dropped: "01234567-8" passes as a DUI and becomes "012345678".
    if (kind == "NIT") return digits.size() == 14 ? std::optional(digits) : std::nullopt;
    if (kind == "DUI") return digits.size() == 9 ? std::optional(digits) : std::nullopt;
    // Stricter than NIT: only hyphens may separate the digits, and there is no length check.
    // "12345-6" gives "123456", while "12 345" is refused.
    if (kind == "NRC") {
        std::string plain = without_hyphens(trimmed);
        return all_digits(plain) ? std::optional(plain) : std::nullopt;
    }
    if (kind == "NIT_OR_NRC") {
        // Fourteen digits are taken as a NIT whatever separates them; any other length must meet
        // the NRC rule.
        if (digits.size() == 14) return digits;
        std::string plain = without_hyphens(trimmed);
        return all_digits(plain) ? std::optional(plain) : std::nullopt;
    }
    if (kind == "ANNEX_NUMBER") {
        if (digits.empty() || digits.size() > 2) return std::nullopt;
        return digits;
    }
    // An unknown kind is not checked at all; its text is only trimmed.
    return std::string(trimmed);
}

// The form for cells: empty and blank cells come back as they are, an invalid value becomes an
// empty cell, and a valid one comes back as text even if it was a number. A number has already
// lost its leading zeros, so 12345678 has eight digits and fails as a DUI.
AnnexCell TaxesAnnexesModel::validate_and_format_dgii_document(std::string_view kind, const AnnexCell& value) {
    if (std::holds_alternative<std::monostate>(value)) return value;
    const std::string text = annex_cell_text(value);
    if (text_utils::trim(text).empty()) return value;
    auto result = validate_and_format_dgii_document(kind, std::optional<std::string_view>(text));
    if (!result) return std::monostate{};
    return *result;
}

bool TaxesAnnexesModel::is_predictive_annex(std::string_view annex_key) {
    return ANNEXES_META_COLUMN_MAP().contains(annex_key);
}

// The two purchase annexes use predictions from February 2024 on, the two sales annexes from
// January 2025 on. In December 2024 the answer is thus true for "_purchases" and false for
// "_consumer_sales".
bool TaxesAnnexesModel::should_apply_predictive_metadata() const {
    if (annex == "_purchases" || annex == "excluded_subjects") return !PREVIUS_TO_LIMIT_FEBRUARY_2024;
    if (annex == "_sales_contributor" || annex == "_consumer_sales") return !PREVIUS_TO_LIMIT_JANUARY_2025;
    return false;
}

std::set<std::string> TaxesAnnexesModel::get_unique_provider_ids() {
    std::set<std::string> ids;
    const auto& meta = ANNEXES_META_COLUMN_MAP();
    auto it = meta.find(annex);
    if (it == meta.end() || !annex_data || annex_data->empty()) return ids;
    // Without a counterparty column the classification belongs to the business, so its own
    // identifier is the single answer. This point is reached only when there are documents.
    if (!it->second.provider_index) {
        ids.insert(business_id.to_string());
        return ids;
    }
    const auto column = static_cast<std::size_t>(*it->second.provider_index);
    // Generates the whole annex just to read one column, so each call costs a full load. If load
    // reports an error there are no rows and the set is empty. The range must stay a direct member
    // access on the result, as this is what keeps the temporary alive during the loop.
    for (const auto& row : load().rows) {
        if (row.size() <= column) continue;
        auto id = _to_provider_id(row[column]);
        if (!id.empty()) ids.insert(std::move(id));
    }
    return ids;
}

// Gives one spelling per counterparty by removing spaces and hyphens, so "0614-1" and "06141"
// match. Text with anything but digits left gives an empty identifier, which
// get_unique_provider_ids skips.
std::string TaxesAnnexesModel::_to_provider_id(const AnnexCell& value) {
    if (std::holds_alternative<std::monostate>(value)) return {};
    if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
    std::string plain = UtilsModel::remove_spaces_and_hyphens(annex_cell_text(value));
    return all_digits(plain) ? plain : std::string();
}

std::string TaxesAnnexesModel::_to_provider_id(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_int64()) return std::to_string(value.as_int64());
    if (value.is_uint64()) return std::to_string(value.as_uint64());
    if (value.is_string()) return _to_provider_id(AnnexCell(std::string(value.as_string())));
    // Booleans, fractions, lists and maps go through their JSON text, whose letters, points or
    // brackets fail the digit check and give an empty identifier.
    return _to_provider_id(AnnexCell(json_text::compact(value)));
}

std::int64_t TaxesAnnexesModel::_to_int_value(const AnnexCell& value) {
    struct Visitor {
        std::int64_t operator()(std::monostate) const { return 0; }
        std::int64_t operator()(std::int64_t v) const { return v; }
        std::int64_t operator()(const Decimal& d) const {
            auto text = d.to_string();
            auto dot = text.find('.');
            // Cutting the text at the point truncates towards zero, so 3.9 gives 3 and -3.9 gives
            // -3. If the rest does not fit in 64 bits, from_chars leaves the result at 0.
            if (dot != std::string::npos) text.resize(dot);
            std::int64_t out = 0;
            std::from_chars(text.data(), text.data() + text.size(), out);
            return out;
        }
        std::int64_t operator()(const std::string& s) const {
            auto t = text_utils::trim(s);
            if (t.empty()) return 0;
            // Only the first word is read, so a code followed by its description works: "1
            // Gravada" gives 1. Hyphens inside that word are removed, so "1-2" gives 12, while
            // "1-Gravada" still holds letters and gives 0.
            auto end = std::find_if(t.begin(), t.end(), [](char c) { return text_utils::is_ascii_blank(c); });
            std::string word = without_hyphens(std::string_view(t.data(), static_cast<std::size_t>(end - t.begin())));
            if (!all_digits(word)) return 0;
            std::int64_t out = 0;
            auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
            // A number too large for 64 bits counts as 0, like any other unreadable code.
            return ec == std::errc() ? out : 0;
        }
    };
    return std::visit(Visitor{}, value);
}

std::int64_t TaxesAnnexesModel::_to_int_value(const Json& value) {
    if (value.is_null()) return 0;
    if (value.is_int64()) return value.as_int64();
    if (value.is_uint64()) return static_cast<std::int64_t>(value.as_uint64());
    // The cast drops the fraction, so 3.9 gives 3, in line with the Decimal case above. Text
    // follows the first-word rule of the cell form, and lists and maps give 0.
    if (value.is_double()) return static_cast<std::int64_t>(value.as_double());
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    if (value.is_string()) return _to_int_value(AnnexCell(std::string(value.as_string())));
    return 0;
}

}  // namespace fiscora
