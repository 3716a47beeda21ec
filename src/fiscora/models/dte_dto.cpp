/*
 * Builds a flat, ready-to-use view of one stored tax document from its JSON. Construction takes
 * ownership of the document and runs one derivation pass that fills the identifiers, status,
 * counterparty and amounts; a failure there surfaces as DteDtoError, so no half-filled object
 * escapes. Copies take over the derived fields instead of deriving them again. Two things are
 * shared beyond one object: a process-wide memo of parsed issue dates behind a reader-writer lock,
 * and the item description text, built on first request and shared by an object and its copies.
 */
#include "fiscora/models/dte_dto.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/json/monotonic_resource.hpp>

#include <spdlog/spdlog.h>

#include "fiscora/models/dte_cleaner_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/logging_utils.h"

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("fiscora.models.dte_dto"); }

// Being static, the object outlives every caller, so object_at can hand it out by reference.
const JsonObject& empty_object() {
    static const JsonObject empty;
    return empty;
}

// A missing member and one of another type both give the empty object, so lookups can be chained
// without null checks. The reference points into `parent` and lasts only as long as that object is
// unchanged.
const JsonObject& object_at(const JsonObject& parent, std::string_view key) {
    const Json* v = parent.if_contains(key);
    return v != nullptr && v->is_object() ? v->get_object() : empty_object();
}

// Numbers and booleans become their JSON text, so a type stored as 3 reads as "3". Missing, null,
// object and array members all give an empty string, which callers treat as absent.
std::string text_at(const JsonObject& parent, std::string_view key) {
    const Json* v = parent.if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_object() || v->is_array()) return {};
    return json_text::compact(*v);
}

// Empty text is refused, otherwise an empty document type would be padded to "0" in _derive.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads `count_min`..`count_max` digits at `pos`.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t count_min, std::size_t count_max) {
    std::size_t n = 0;
    int value = 0;
    while (pos + n < text.size() && n < count_max && text[pos + n] >= '0' && text[pos + n] <= '9') {
        value = value * 10 + (text[pos + n] - '0');
        ++n;
    }
    // `pos` moves only on success. The callers ask for at most four digits, so `value` cannot
    // overflow.
    if (n < count_min) return std::nullopt;
    pos += n;
    return value;
}

// Leaves `pos` just after the day, and the caller decides what may follow. Month and day may have
// one digit, so "2024-3-5" is accepted. Each bounds test stands before the `text[pos++]` it
// protects.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text, std::size_t& pos) {
    auto y = read_number(text, pos, 4, 4);
    if (!y || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    auto m = read_number(text, pos, 1, 2);
    if (!m || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    auto d = read_number(text, pos, 1, 2);
    if (!d) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                           std::chrono::day(static_cast<unsigned>(*d))};
    // Digits alone do not make a calendar date: 2023-02-29 gets this far and is refused here.
    if (!date.ok()) return std::nullopt;
    return date;
}

std::optional<std::chrono::local_seconds> parse_date_time(std::string_view text) {
    std::size_t pos = 0;
    const auto date = parse_date(text, pos);
    if (!date || pos >= text.size() || text[pos++] != ' ') return std::nullopt;
    auto h = read_number(text, pos, 1, 2);
    if (!h || pos >= text.size() || text[pos++] != ':') return std::nullopt;
    auto mi = read_number(text, pos, 1, 2);
    if (!mi || pos >= text.size() || text[pos++] != ':') return std::nullopt;
    auto s = read_number(text, pos, 1, 2);
    // Trailing text, such as fractions or a zone, refuses the whole value. Seconds up to 61 pass,
    // and the addition below carries them over: 23:59:60 becomes midnight of the next day.
    if (!s || pos != text.size() || *h > 23 || *mi > 59 || *s > 61) return std::nullopt;
    return std::chrono::local_days(*date) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
           std::chrono::seconds(*s);
}

// The result is midnight of that day; anything after the date refuses it.
std::optional<std::chrono::local_seconds> parse_date_only(std::string_view text) {
    std::size_t pos = 0;
    const auto date = parse_date(text, pos);
    if (!date || pos != text.size()) return std::nullopt;
    return std::chrono::local_seconds(std::chrono::local_days(*date));
}

// Process-wide memo of parsed issue dates; it only grows.
struct DateCache {
    std::shared_mutex mutex;
    // Failed parses are stored too, as empty values, so the same bad text is not parsed again.
    std::map<std::string, std::optional<std::chrono::local_seconds>, std::less<>> entries;
};

DateCache& date_cache() {
    static DateCache cache;
    return cache;
}

// With both texts present, an unreadable time falls back to midnight of the date: "2024-05-01"
// with "abc" gives 2024-05-01 00:00:00. If either text is empty the result is empty, even when the
// date itself is valid.
std::optional<std::chrono::local_seconds> cached_issue_datetime(const std::string& date, const std::string& time) {
    const std::string key = date + " " + time;
    DateCache& cache = date_cache();
    {
        std::shared_lock lock(cache.mutex);
        if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
    }
    std::optional<std::chrono::local_seconds> value;
    if (!date.empty() && !time.empty()) {
        value = parse_date_time(key);
        if (!value) value = parse_date_only(date);
    }
    // Parsing ran without a lock, so another thread may have stored the key meanwhile; emplace
    // then leaves that entry as it is.
    std::unique_lock lock(cache.mutex);
    cache.entries.emplace(key, value);
    return value;
}

std::vector<std::string> top_level_keys(const Json& document) {
    std::vector<std::string> keys;
    if (!document.is_object()) return keys;
    for (const auto& m : document.get_object()) keys.emplace_back(m.key());
    return keys;
}

}  // namespace

// Held through a shared pointer because a once_flag can be neither copied nor moved, while the DTO
// must be copyable.
struct DteDTO::ItemCache {
    std::once_flag once;
    std::string value;
};

std::optional<std::string_view> dte_status_tag(std::string_view raw_status) {
    static constexpr CodeEntry TAG_MAPPING[] = {
        {"error", "error"},       {"rejected", "error"}, {"success", "success"},
        {"invalidated", "error"}, {"adjusted", "warning"}, {"returned", "warning"},
        {"return_invalidated", "warning"},
    };
    return CodeTable(TAG_MAPPING).find(raw_status);
}

bool DteDTO::is_purchase_category(std::string_view category) {
    return category == "_purchases" || category == "_other_purchases" || category == "PURCHASES" ||
           category == "OTHER_PURCHASES";
}

std::size_t DteDTO::date_cache_size() {
    std::shared_lock lock(date_cache().mutex);
    return date_cache().entries.size();
}

// The try block sits in the body, not around the initializers, so `generation_code` can still be
// read in the handler. It is empty if the failure came before it was read, hence the placeholder.
// The original exception stays nested inside the new one.
DteDTO::DteDTO(Json original_json_, std::optional<std::string> category_)
    : original_json(std::move(original_json_)), category(std::move(category_)),
      items_(std::make_shared<ItemCache>()) {
    try {
        _derive();
    } catch (const std::exception& e) {
        FISCORA_LOG_ERROR_TRACE(logger(), e, "Error processing DteDTO [codigoGeneracion: {}]: {}", generation_code,
                                e.what());
        std::throw_with_nested(DteDtoError("Error processing DTE [codigoGeneracion: " +
                                           (generation_code.empty() ? std::string("DESCONOCIDO") : generation_code) +
                                           "]: " + e.what()));
    }
}

// Delegates so that both JSON members of the copy draw on one fresh monotonic resource. That
// resource gives memory back only when it is destroyed, so editing a long-lived copy over and over
// keeps growing it.
DteDTO::DteDTO(const DteDTO& other)
    : DteDTO(other, boost::json::make_shared_resource<boost::json::monotonic_resource>()) {}

// The JSON is copied deeply into `storage`, but `items_` is shared: the description text comes
// from whichever object asks first and then serves them all.
DteDTO::DteDTO(const DteDTO& other, const boost::json::storage_ptr& storage)
    : DteDTOFields(other),
      original_json(other.original_json, storage),
      category(other.category),
      cuerpo_documento(other.cuerpo_documento, storage),
      items_(other.items_) {}

bool DteDTO::_is_purchase() const { return category && is_purchase_category(*category); }

void DteDTO::_derive() {
    if (!original_json.is_object()) throw std::invalid_argument("The stored document is not an object");
    const JsonObject& doc = original_json.get_object();
    const JsonObject& identificacion = object_at(doc, "identificacion");
    // A metadata member that is not an object is a damaged document.
    const Json* meta_value = doc.if_contains("_fiscora");
    // Null passes as if the member were absent, and the status then ends up as NOT_CONSULTED.
    if (meta_value != nullptr && !meta_value->is_object() && !meta_value->is_null())
        throw std::invalid_argument("_fiscora is not an object");
    const JsonObject& meta = object_at(doc, "_fiscora");

    // Read ahead of the steps below so that an error in them can name the document.
    generation_code = text_at(identificacion, "codigoGeneracion");
    control_number = text_at(identificacion, "numeroControl");
    issue_date = text_at(identificacion, "fecEmi");
    issue_time = text_at(identificacion, "horEmi");
    const std::string tipo_dte = text_at(identificacion, "tipoDte");
    const std::string tipo_evento = text_at(identificacion, "tipoEvento");
    dte_type = !tipo_dte.empty() ? tipo_dte : tipo_evento;
    // A single digit is padded, "3" to "03", to match the two-digit codes used in the lookups;
    // event types and longer codes stay as they are.
    dte_type_formatted = all_digits(dte_type) && dte_type.size() < 2 ? "0" + dte_type : dte_type;

    // Tested first, so an invalidation event gets this name whatever its tipoEvento says.
    if (JsonReaderDteModel::is_invalidation_event(original_json)) {
        document_name = "Evento de Invalidación";
    } else if (!tipo_evento.empty()) {
        const auto name = EVENT_TYPE.find(tipo_evento);
        document_name = name ? std::string(*name) : "Evento " + tipo_evento;
    } else {
        const auto name = DOC_TYPE.find(dte_type_formatted);
        document_name = name ? std::string(*name) : "Unknown";
    }

    issue_datetime = cached_issue_datetime(issue_date, issue_time);

    reception_stamp = text_at(meta, "reception_stamp");
    if (reception_stamp.empty())
        reception_stamp = DteCleanerModel::get_reception_stamp(original_json, top_level_keys(original_json));

    // A stored period wins by mere presence, even when null or empty. Otherwise the year and month
    // are cut from the issue date: "2024-05-17" gives "2024-05".
    if (meta.contains("current_period")) current_period = text_at(meta, "current_period");
    else if (!issue_date.empty()) current_period = issue_date.substr(0, 7);

    const JsonObject& internal = object_at(meta, "internal_status");
    const std::string internal_status = text_at(internal, "status");
    // The internal status overrides mh_status. The tag is set directly here, since dte_status_tag
    // would turn "invalidated" into "error" instead of "dark".
    if (internal_status == "invalidated") {
        raw_status = "invalidated";
        status_detail = "Invalidado";
        status_tag = "dark";
    } else if (internal_status == "returned") {
        raw_status = "returned";
        status_detail = "Retornado";
        status_tag = "warning";
    } else {
        const JsonObject& mh = object_at(meta, "mh_status");
        raw_status = text_at(mh, "status");
        status_detail = mh.contains("details") ? text_at(mh, "details") : "No Consultado";
        // Only a document with neither status nor details gets this code; an empty status with
        // other details stays empty.
        if (raw_status.empty() && status_detail == "No Consultado") raw_status = "NOT_CONSULTED";
        status_tag = std::string(dte_status_tag(raw_status).value_or(""));
    }
    invalidated = JsonReaderDteModel::is_document_invalidated(original_json);
    invalidation_type = JsonReaderDteModel::get_invalidation_type(original_json);
    const Json* self = meta.if_contains("is_self_consumption");
    // Only a JSON true counts; 1 or "true" reads as false.
    is_self_consumption = self != nullptr && self->is_bool() && self->get_bool();

    // Counterparty.
    bool purchase = _is_purchase();
    JsonObject subject;
    if (JsonReaderDteModel::is_event_document(original_json)) {
        // Invalidated purchase categories are not known to is_purchase_category, so they are added
        // for events only. The widened flag also steers the document number lookup below.
        purchase = purchase || (category && (*category == "_invalidated_purchases" ||
                                             *category == "_invalidated_other_purchases"));
        subject = object_at(doc, purchase ? "emisor" : "documento");
    } else {
        subject = UtilsModel::get_dte_subject_data(original_json, dte_type_formatted, purchase);
    }
    subject_name = text_at(subject, "nombre");
    const SubjectDocuments numbers =
        UtilsModel::get_dte_subject_documents_priority(Json(subject), dte_type_formatted, purchase);
    subject_document = numbers.subject_document;
    subject_nit = numbers.nit;
    subject_nrc = numbers.nrc;
    subject_dui = numbers.dui;

    // Amounts.
    const Json* resumen_value = doc.if_contains("resumen");
    // Always an object from here on, so the get_object call below cannot throw.
    const Json resumen = resumen_value != nullptr && resumen_value->is_object() ? *resumen_value : Json(JsonObject());
    const DteAmounts amounts = DteCatalogModel::get_amounts_doc_type(dte_type, original_json, &resumen, true);
    net_amount = amounts.net_amount;
    vat_amount = amounts.vat_amount;
    withheld_vat = amounts.withheld_vat;
    perceived_vat = amounts.perceived_vat;
    total_amount = amounts.total_amount;
    fovial = amounts.fovial;
    cotrans = amounts.cotrans;
    other_taxes = amounts.other_taxes;
    const JsonObject& r = resumen.get_object();
    auto amount = [&](std::string_view key) {
        const Json* v = r.if_contains(key);
        return UtilsModel::to_decimal(v != nullptr ? *v : Json(nullptr));
    };
    income_tax = amount("reteRenta");
    compras_exentas_no_sujetas = amount("totalNoSuj") + amount("totalExenta");
    // Sales figures are net of their own discount: totalExenta 100 with descuExenta 10 gives 90.
    // The purchase sum above uses the totals undiscounted.
    ventas_exentas = amount("totalExenta") - amount("descuExenta");
    ventas_no_sujetas = amount("totalNoSuj") - amount("descuNoSuj");
    ventas_gravadas = amount("totalGravada") - amount("descuGravada");

    net_amount_f = net_amount.to_double();
    vat_amount_f = vat_amount.to_double();
    withheld_vat_f = withheld_vat.to_double();
    perceived_vat_f = perceived_vat.to_double();
    income_tax_f = income_tax.to_double();
    fovial_f = fovial.to_double();
    cotrans_f = cotrans.to_double();
    other_taxes_f = other_taxes.to_double();
    total_amount_f = total_amount.to_double();
    // For sales of type 01 the net is worked back from the total: 113 with 13 of VAT and nothing
    // perceived or withheld gives 100.
    ui_net_amount_f = dte_type_formatted == "01" && !_is_purchase()
                          ? total_amount_f - vat_amount_f - perceived_vat_f - withheld_vat_f
                          : net_amount_f;

    if (const Json* items = doc.if_contains("cuerpoDocumento"); items != nullptr && items->is_array())
        cuerpo_documento = items->get_array();
}

// Concurrent callers wait for the first one. If the extraction throws, the flag stays unset and
// the next call tries again.
const std::string& DteDTO::item_descriptions() const {
    std::call_once(items_->once,
                   [&] { items_->value = UtilsModel::extract_item_descriptions(Json(cuerpo_documento), ","); });
    return items_->value;
}

// Looks the counterparty up again and takes nit, then numDocumento, never nrc.
std::string DteDTO::get_subject_document_no_nrc() const {
    const JsonObject subject = UtilsModel::get_dte_subject_data(original_json, dte_type_formatted, _is_purchase());
    std::string number = text_at(subject, "nit");
    if (number.empty()) number = text_at(subject, "numDocumento");
    return UtilsModel::remove_spaces_and_hyphens(number);
}

// The record carries the address of original_json, so this object must outlive it and stay in
// place.
DteSortRecord DteDTO::sort_record() const {
    return {issue_date, issue_time, subject_name, control_number, dte_type, issue_datetime, &original_json};
}

const Json& DteDTO::operator[](std::string_view key) const {
    const Json* v = original_json.get_object().if_contains(key);
    if (v == nullptr) throw std::out_of_range("No member " + std::string(key));
    return *v;
}

bool DteDTO::contains(std::string_view key) const { return original_json.get_object().contains(key); }

// A member that is present but null is returned as null; the fallback serves only missing keys.
Json DteDTO::get(std::string_view key, Json fallback) const {
    const Json* v = original_json.get_object().if_contains(key);
    return v != nullptr ? *v : fallback;
}

Json DteDTO::copy() const { return original_json; }

}  // namespace fiscora
