/*
 * Derives display codes, sort order and money amounts from tax documents held as JSON. For
 * sorting, a document or a stored record is first reduced to SortFields, the category then chooses
 * which of those fields form the key, and an index sort yields the order in which the documents
 * are copied. For amounts, the document type selects which keys of the summary or body block are
 * read, with the per-code tax split coming from a process-wide, mutex-guarded cache. Absent or
 * empty input mostly ends as empty text or zero amounts, so callers get a usable value without
 * checking first.
 */
#include "fiscora/models/dte_catalog_model.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

#include <QString>

#include "fiscora/models/utils_model.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

namespace {

// ASCII text takes the cheap path. Anything else goes through QString, because a byte-wise upper
// would leave letters such as "ñ" unchanged and they would then compare as different from "Ñ".
std::string unicode_upper(std::string_view text) {
    if (text_utils::is_ascii(text)) return text_utils::ascii_upper(text);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper().toStdString();
}

using json_access::member;

// A single static null, so the helpers below can return a reference for a missing key without it
// dangling.
const Json& null_json() {
    static const Json null_value;
    return null_value;
}

// The reference points into `object` when the key exists, so it must not outlive that object.
const Json& member_or_null(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v != nullptr ? *v : null_json();
}

// The text of a value as a sort field: missing, null, false, zero and empty give "".
std::string field_text(const Json* value) {
    if (value == nullptr) return {};
    switch (value->kind()) {
        // Trimming makes a blank string such as "  " come out empty, which lets first_field move
        // on to the next candidate.
        case boost::json::kind::string: return std::string(text_utils::trim(value->get_string()));
        case boost::json::kind::int64: return value->get_int64() == 0 ? "" : std::to_string(value->get_int64());
        case boost::json::kind::uint64: return value->get_uint64() == 0 ? "" : std::to_string(value->get_uint64());
        case boost::json::kind::double_:
            return value->get_double() == 0.0 ? "" : json_text::format_double(value->get_double());
        case boost::json::kind::bool_: return value->get_bool() ? "True" : "";
        case boost::json::kind::null: return {};
        case boost::json::kind::array: return value->get_array().empty() ? "" : json_text::compact(*value);
        case boost::json::kind::object: return value->get_object().empty() ? "" : json_text::compact(*value);
    }
    return {};
}

// Order is priority: the first candidate with non-empty text wins. Null pointers are allowed, so
// results of member() can be passed in unchecked.
std::string first_field(std::initializer_list<const Json*> values) {
    for (const Json* v : values) {
        std::string text = field_text(v);
        if (!text.empty()) return text;
    }
    return {};
}

// The name comes from the subject block that UtilsModel picks for this document type; a block
// without "nombre" gives "" so the caller can try another source.
std::string counterpart_name(const Json& dte, std::string_view dte_type) {
    const JsonObject block = UtilsModel::get_dte_subject_data(dte, dte_type, true);
    const auto it = block.find("nombre");
    return it == block.end() ? std::string() : field_text(&it->value());
}

// Last step of both extractors, so that keys from JSON and from records compare alike. "09:30"
// becomes "09:30:00"; without the seconds it would sort before "09:30:00" as a shorter string.
// Upper-casing the provider keeps letter case from affecting the order.
void finish_fields(SortFields& fields) {
    if (fields.issue_time.size() == 5) fields.issue_time += ":00";
    fields.provider = unicode_upper(fields.provider);
}

// Expects text that is already upper case. A prefix counts only when a space or colon follows it:
// "INV 123" and "INV:123" match, while "INV123" and a bare "INV" do not, so a code that merely
// begins with the same letters is not taken as labelled.
bool code_is_known_prefix(std::string_view upper_code) {
    auto carries = [&](std::string_view prefix) {
        return upper_code.size() > prefix.size() && upper_code.substr(0, prefix.size()) == prefix &&
               (upper_code[prefix.size()] == ' ' || upper_code[prefix.size()] == ':');
    };
    for (const auto& e : DOC_TYPE_ABBREVIATION) {
        if (carries(e.text)) return true;
    }
    for (const auto& e : EVENT_TYPE_ABBREVIATION) {
        if (carries(e.text)) return true;
    }
    return carries("INV");
}

std::string normalized_code(std::string_view code) {
    std::string out;
    for (char c : text_utils::trim(code)) {
        if (c != '-') out.push_back(c);
    }
    // The second trim is needed because dropping hyphens can expose spaces: "- ab-1" becomes "
    // ab1" and then "AB1".
    return std::string(text_utils::trim(unicode_upper(out)));
}

// --- amounts ---

Decimal zero() { return Decimal::from_scaled(0, -2); }

// Decides whether a field is worth using before falling back to another key; or_ and else_ depend
// on it.
bool is_set(const Json* value) {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case boost::json::kind::null: return false;
        case boost::json::kind::bool_: return value->get_bool();
        case boost::json::kind::int64: return value->get_int64() != 0;
        case boost::json::kind::uint64: return value->get_uint64() != 0;
        case boost::json::kind::double_: return value->get_double() != 0.0;
        // Only emptiness is tested, so the text "0" counts as set although the number 0 does not.
        case boost::json::kind::string: return !value->get_string().empty();
        default: return true;
    }
}

// Field reads of one block, each through the two-place conversion.
class Fields {
public:
    // Keeps a reference, not a copy; the block must outlive this object.
    explicit Fields(const Json& block) : block_(block) {}

    Decimal amount(std::string_view key) const { return UtilsModel::to_decimal(member_or_null(block_, key)); }
    // `a` when it holds anything but null (zero included), else `b` when set, else 0.
    Decimal else_(std::string_view a, std::string_view b) const {
        // With a = 0 and b = 5 this returns 0, because an explicit zero is an answer. or_ would
        // return 5 for the same numbers.
        const Json* va = member(block_, a);
        if (va != nullptr && !va->is_null()) return UtilsModel::to_decimal(*va);
        const Json* vb = member(block_, b);
        return is_set(vb) ? UtilsModel::to_decimal(*vb) : zero();
    }
    // The first of `a` and `b` that is set, else 0.
    Decimal or_(std::string_view a, std::string_view b) const {
        // A numeric zero in `a` is passed over, so a = 0 and b = 113 gives 113. Use this where
        // zero means the field was not filled in, and else_ where zero must stand.
        const Json* va = member(block_, a);
        if (is_set(va)) return UtilsModel::to_decimal(*va);
        const Json* vb = member(block_, b);
        return is_set(vb) ? UtilsModel::to_decimal(*vb) : zero();
    }
    const Json& tributos() const { return member_or_null(block_, "tributos"); }

private:
    const Json& block_;
};

// Least-recently-used cache of tax splits, shared by all threads. The front of lru_ is the latest
// used, and index_ maps each key to its list node; the two must change together under mutex_.
class TributosMemo {
public:
    static constexpr std::size_t CAPACITY = 512;

    static TributosMemo& instance() {
        static TributosMemo memo;
        return memo;
    }

    std::optional<TributosBreakdown> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        // splice relinks the node without moving it in memory, so the iterator stored in index_
        // stays valid.
        lru_.splice(lru_.begin(), lru_, it->second);
        // Returned by value, copied while the lock is held, so a later eviction cannot affect the
        // caller.
        return it->second->second;
    }

    void store(const std::string& key, const TributosBreakdown& value) {
        std::lock_guard lock(mutex_);
        // The lock is released between find and store, so another thread may have stored the same
        // key meanwhile. The existing value is kept and only its position is refreshed.
        if (const auto it = index_.find(key); it != index_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second);
            return;
        }
        lru_.emplace_front(key, value);
        index_.emplace(key, lru_.begin());
        // Storing a 513th key drops the entry at the back. The index entry goes first because its
        // key is read from the node that pop_back destroys.
        if (lru_.size() > CAPACITY) {
            index_.erase(lru_.back().first);
            lru_.pop_back();
        }
    }

private:
    std::mutex mutex_;
    std::list<std::pair<std::string, TributosBreakdown>> lru_;
    std::unordered_map<std::string, std::list<std::pair<std::string, TributosBreakdown>>::iterator> index_;
};

// Writes tag, length, colon, text: code "20" gives "c2:20". The length keeps neighbouring parts
// apart, so "1" followed by "23" cannot produce the same key as "12" followed by "3".
void append_key_part(std::string& key, char tag, std::string_view text) {
    key += tag;
    key += std::to_string(text.size());
    key += ':';
    key += text;
}

// The number 13 and the text "13" both give "s2:13" and share one cached result, and a missing or
// null value shares the key of "0". This holds only while the amount conversion treats those forms
// alike, so change both together.
void append_value_key(std::string& key, const Json* value) {
    if (value == nullptr || value->is_null()) return append_key_part(key, 's', "0");
    switch (value->kind()) {
        case boost::json::kind::string: return append_key_part(key, 's', value->get_string());
        case boost::json::kind::int64: return append_key_part(key, 's', std::to_string(value->get_int64()));
        case boost::json::kind::uint64: return append_key_part(key, 's', std::to_string(value->get_uint64()));
        case boost::json::kind::double_: return append_key_part(key, 's', json_text::format_double(value->get_double()));
        default: return append_key_part(key, 'j', json_text::compact(*value));  // read differently from text
    }
}

// Lets a code stored as the number 20 match the text "20". No trimming happens here; the tally
// trims and upper-cases afterwards.
std::string code_text(const Json* code) {
    if (code == nullptr || code->is_null()) return {};
    switch (code->kind()) {
        case boost::json::kind::string: return std::string(code->get_string());
        case boost::json::kind::int64: return std::to_string(code->get_int64());
        case boost::json::kind::uint64: return std::to_string(code->get_uint64());
        case boost::json::kind::double_: return json_text::format_double(code->get_double());
        default: return json_text::compact(*code);
    }
}

}  // namespace

JsonObject selection_object(std::span<const SelectionEntry> selection) {
    JsonObject out;
    // emplace does not overwrite, so when a code occurs twice the first entry decides.
    for (const auto& e : selection) out.emplace(e.code, e.selected);
    return out;
}

// Document types are looked up before event types, so a code found in both tables gets the
// document abbreviation. An unknown code gives "".
std::string get_dte_abbreviation(std::string_view dte_type) {
    const std::string_view code = text_utils::trim(dte_type);
    auto lookup = [](std::string_view c) -> std::optional<std::string_view> {
        if (auto a = DOC_TYPE_ABBREVIATION.find(c)) return a;
        return EVENT_TYPE_ABBREVIATION.find(c);
    };
    if (auto a = lookup(code)) return std::string(*a);
    // A lone digit is retried with a leading zero, so "1" is looked up as "01".
    if (code.size() == 1 && code[0] >= '0' && code[0] <= '9') {
        const char padded[2] = {'0', code[0]};
        if (auto a = lookup(std::string_view(padded, 2))) return std::string(*a);
    }
    return {};
}

// Builds the label shown for a generation code: abbreviation, space, then the code in upper case
// without hyphens. With no abbreviation for the type, "ab-12" gives just "AB12".
std::string format_dte_generation_code(std::string_view dte_type, std::string_view generation_code) {
    const std::string_view code = text_utils::trim(generation_code);
    if (code.empty()) return {};
    // A code that already carries a label is returned trimmed but otherwise untouched, so
    // formatting it again does not add a second prefix.
    if (code_is_known_prefix(unicode_upper(code))) return std::string(code);
    std::string bare;
    for (char c : code) {
        if (c != '-') bare.push_back(c);
    }
    bare = unicode_upper(bare);
    const std::string abbreviation = get_dte_abbreviation(dte_type);
    return abbreviation.empty() ? bare : abbreviation + " " + bare;
}

// Chooses one related document to stand for the whole: the first of an invoice type with a usable
// code, otherwise the first with any usable code. Returns "" when there is none, so "ER: " never
// appears alone.
std::string resolve_er_display_code(const Json& er_json) {
    const Json* related = member(er_json, "documentoRelacionado");
    if (related == nullptr) return {};
    std::vector<const Json*> documents;
    // The field may be a single object or a list; both become a list of pointers into er_json so
    // one loop serves the two shapes.
    if (related->is_object()) {
        documents.push_back(related);
    } else if (related->is_array()) {
        for (const Json& d : related->get_array()) documents.push_back(&d);
    }
    std::string preferred, fallback;
    for (const Json* d : documents) {
        if (!d->is_object()) continue;
        const std::string code = normalized_code(field_text(member(*d, "codigoGeneracion")));
        if (code.empty()) continue;
        if (fallback.empty()) fallback = code;
        if (INVOICE_DTE_TYPES.contains(field_text(member(*d, "tipoDocumento")))) {
            preferred = code;
            // Stops at the first invoice, as nothing later can outrank it. The fallback alone does
            // not stop the search, since an invoice may still follow.
            break;
        }
    }
    const std::string& chosen = preferred.empty() ? fallback : preferred;
    return chosen.empty() ? std::string() : "ER: " + chosen;
}

// A type without an abbreviation is shown as its bare code, with no dangling " - ".
std::string get_dte_type_compact_label(std::string_view doc_type) {
    if (auto a = DOC_TYPE_ABBREVIATION.find(doc_type)) return std::string(doc_type) + " - " + std::string(*a);
    return std::string(doc_type);
}

std::string get_dte_type_display_label(std::string_view doc_type, bool include_description) {
    std::string label = get_dte_type_compact_label(doc_type);
    if (include_description) {
        if (auto name = DOC_TYPE.find(doc_type)) label += " - " + std::string(*name);
    }
    return label;
}

bool is_sales_category(std::string_view category) { return !category.empty() && SORT_SALES_CATEGORIES.contains(category); }
bool is_purchases_category(std::string_view category) {
    return !category.empty() && SORT_PURCHASES_CATEGORIES.contains(category);
}

// Reads sort fields from a raw document. Values inside "identificacion" take priority over the
// top-level spellings, and a document that is not an object gives the default fields, so it still
// gets a place in the order.
SortFields _extract_sort_field_values(const Json& doc) {
    SortFields fields;
    if (!doc.is_object()) return fields;
    const Json& ident_raw = member_or_null(doc, "identificacion");
    const Json& ident = ident_raw.is_object() ? ident_raw : null_json();
    fields.issue_date = first_field({member(ident, "fecEmi"), member(doc, "fecEmi"), member(doc, "fecha"),
                                     member(doc, "issue_date")});
    std::string time = first_field({member(ident, "horEmi"), member(doc, "horEmi"), member(doc, "issue_time")});
    // Assigned only when found, so the default time of SortFields survives a document without one.
    if (!time.empty()) fields.issue_time = std::move(time);
    fields.control_number = first_field({member(ident, "numeroControl"), member(doc, "numeroControl"),
                                         member(doc, "control_number"), member(doc, "del_control")});
    fields.provider = first_field({member(doc, "subject_name"), member(doc, "proveedor")});
    // The explicit names come first; the subject block is looked up only when both are empty, as
    // it needs the document type and builds a separate object. A plain "nombre" is the last
    // resort.
    if (fields.provider.empty()) {
        const std::string type = first_field({member(ident, "tipoDte"), member(ident, "tipoEvento"),
                                              member(doc, "tipoDte"), member(doc, "dte_type")});
        fields.provider = counterpart_name(doc, type);
    }
    if (fields.provider.empty()) fields.provider = field_text(member(doc, "nombre"));
    finish_fields(fields);
    return fields;
}

// Reads sort fields from a stored record, filling gaps in order: its own columns, then
// issue_datetime, then the original JSON. A value found earlier is not replaced, except that a
// time of "00:00:00" counts as not given.
SortFields _extract_sort_field_values(const DteSortRecord& record) {
    SortFields fields;
    fields.issue_date = std::string(text_utils::trim(record.issue_date));
    const std::string_view time = text_utils::trim(record.issue_time);
    if (!time.empty()) fields.issue_time = std::string(time);
    fields.provider = std::string(text_utils::trim(record.subject_name));
    fields.control_number = std::string(text_utils::trim(record.control_number));

    if (fields.issue_date.empty() && record.issue_datetime) {
        // floor rather than a cast keeps the time of day non-negative even for moments before
        // 1970.
        const auto day = std::chrono::floor<std::chrono::days>(*record.issue_datetime);
        const std::chrono::year_month_day ymd{day};
        const std::chrono::hh_mm_ss hms{*record.issue_datetime - day};
        char buffer[16];
        // Zero padding makes text order equal date order: 5 March 2024 becomes "2024-03-05", which
        // sorts before "2024-10-01".
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        fields.issue_date = buffer;
        if (fields.issue_time == "00:00:00") {
            std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
            fields.issue_time = buffer;
        }
    }
    // The JSON is consulted only if the date, control number or provider is still empty. An absent
    // time does not trigger it alone, but is filled in when one of the others does.
    const bool missing = fields.issue_date.empty() || fields.control_number.empty() || fields.provider.empty();
    if (missing && record.original_json != nullptr && record.original_json->is_object()) {
        const Json& original = *record.original_json;
        const Json& ident_raw = member_or_null(original, "identificacion");
        const Json& ident = ident_raw.is_object() ? ident_raw : null_json();
        if (fields.issue_date.empty()) fields.issue_date = field_text(member(ident, "fecEmi"));
        if (fields.control_number.empty()) fields.control_number = field_text(member(ident, "numeroControl"));
        if (fields.issue_time == "00:00:00") {
            std::string t = field_text(member(ident, "horEmi"));
            if (!t.empty()) fields.issue_time = std::move(t);
        }
        if (fields.provider.empty()) {
            // The type named in the document wins over the record's dte_type, since it is used to
            // read that same document.
            std::string type = first_field({member(ident, "tipoDte"), member(ident, "tipoEvento")});
            if (type.empty()) type = std::string(text_utils::trim(record.dte_type));
            fields.provider = counterpart_name(original, type);
        }
    }
    finish_fields(fields);
    return fields;
}

// Sales are ordered by date and then control number; time and provider play no part.
SalesSortKey get_dte_sales_sort_key(const SortFields& fields) { return {fields.issue_date, fields.control_number}; }

PurchasesSortKey get_dte_purchases_sort_key(const SortFields& fields) {
    return {fields.issue_date, fields.issue_time, fields.provider, fields.control_number};
}

// Any category outside the sales set, the empty one included, falls to the purchases key of date,
// time, provider and control number.
DteSortKey get_dte_sort_key(const SortFields& fields, std::string_view category) {
    if (is_sales_category(category)) return get_dte_sales_sort_key(fields);
    return get_dte_purchases_sort_key(fields);
}

// Returns positions instead of moving documents, so callers can apply the order to any container.
// Dates "2024-02-01" and "2024-01-15" give {1, 0}. fields_at is called once per index, up front,
// because extraction costs far more than a comparison.
std::vector<std::size_t> dte_sort_order(std::size_t count, std::string_view category,
                                        const std::function<SortFields(std::size_t)>& fields_at) {
    std::vector<DteSortKey> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) keys.push_back(get_dte_sort_key(fields_at(i), category));
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // Stability keeps documents with equal keys in their incoming order. One category applies to
    // the entire run, so all keys have the same shape when compared.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

// Copies the documents into a new vector; the input span is left as it was.
std::vector<Json> sort_dtes(std::span<const Json> documents, std::string_view category) {
    const auto order = dte_sort_order(documents.size(), category,
                                      [&](std::size_t i) { return _extract_sort_field_values(documents[i]); });
    std::vector<Json> sorted;
    sorted.reserve(order.size());
    for (const std::size_t i : order) sorted.push_back(documents[i]);
    return sorted;
}

// Same ordering as the span overload, returning a JSON array.
JsonArray sort_dtes(const JsonArray& documents, std::string_view category) {
    const auto order = dte_sort_order(documents.size(), category,
                                      [&](std::size_t i) { return _extract_sort_field_values(documents[i]); });
    JsonArray sorted;
    sorted.reserve(order.size());
    for (const std::size_t i : order) sorted.push_back(documents[i]);
    return sorted;
}

// --- amount rules ---

TributosBreakdown DteCatalogModel::get_tributos_breakdown(const Json& tributos) {
    TributosBreakdown result{zero(), zero(), zero(), zero()};
    if (!tributos.is_array() || tributos.get_array().empty()) return result;

    std::string key;
    std::vector<const JsonObject*> entries;
    for (const Json& entry : tributos.get_array()) {
        // Skipped entries leave no trace in the key either, so lists that differ only in empty or
        // non-object items share one cached result.
        if (!entry.is_object() || entry.get_object().empty()) continue;
        const JsonObject& e = entry.get_object();
        // These pointers refer into `tributos`, which the caller keeps alive for the whole call.
        entries.push_back(&e);
        const auto code = e.find("codigo");
        const auto value = e.find("valor");
        append_key_part(key, 'c', code_text(code == e.end() ? nullptr : &code->value()));
        append_value_key(key, value == e.end() ? nullptr : &value->value());
    }
    auto& memo = TributosMemo::instance();
    // The key covers every code and value the tally reads, so equal keys mean equal sums. Any
    // further field used below must be added to the key too.
    if (auto cached = memo.find(key)) return *cached;

    for (const JsonObject* e : entries) {
        const auto code_it = e->find("codigo");
        const auto value_it = e->find("valor");
        // Trimmed and upper-cased, so " d1 " counts as D1. The key holds the raw text, which at
        // worst means a second cache entry for the same result.
        const std::string code =
            text_utils::ascii_upper(text_utils::trim(code_text(code_it == e->end() ? nullptr : &code_it->value())));
        const Decimal value = value_it == e->end() ? zero() : UtilsModel::to_decimal(value_it->value());
        if (code == "20") result.vat += value;
        else if (code == "D1") result.fovial += value;
        else if (code == "C8") result.cotrans += value;
        else result.other_taxes += value;
    }
    memo.store(key, result);
    return result;
}

// Returns the value of the first entry whose code is exactly the text "20". Unlike the breakdown
// it neither sums repeats nor accepts a numeric code, and it bypasses the cache.
Decimal DteCatalogModel::get_iva_tributos(const Json& tributos) {
    if (!tributos.is_array()) return zero();
    for (const Json& entry : tributos.get_array()) {
        const Json* code = member(entry, "codigo");
        if (code != nullptr && code->is_string() && code->get_string() == "20") {
            return UtilsModel::to_decimal(member_or_null(entry, "valor"));
        }
    }
    return zero();
}

// Maps each document type to the keys that hold its amounts. An unknown type or an empty summary
// returns zeros, so a zero result alone does not prove the document was read.
DteAmounts DteCatalogModel::get_amounts_doc_type(std::string_view doc_type, const Json& document,
                                                 const Json* resumen, bool include_tributos_breakdown) {
    DteAmounts a{zero(), zero(), zero(), zero(), zero(), include_tributos_breakdown, zero(), zero(), zero()};
    const bool settlement = doc_type == "09";

    const Json* block = nullptr;
    // Type 09 keeps its amounts in the document body, so `resumen` is ignored for it.
    if (settlement) {
        const Json& body = member_or_null(document, "cuerpoDocumento");
        block = body.is_object() ? &body : &null_json();
    } else {
        // A non-empty summary passed by the caller takes precedence over the document's own.
        if (resumen != nullptr && resumen->is_object() && !resumen->get_object().empty()) {
            block = resumen;
        } else {
            block = member(document, "resumen");
        }
        if (block == nullptr || !block->is_object() || block->get_object().empty()) return a;
    }
    const Fields f(*block);

    std::optional<TributosBreakdown> breakdown;
    // Computed on first use and then reused, so types that take nothing from "tributos" skip the
    // work unless the breakdown was asked for.
    auto tributes = [&]() -> const TributosBreakdown& {
        if (!breakdown) breakdown = get_tributos_breakdown(f.tributos());
        return *breakdown;
    };

    bool breakdown_applies = true;
    if (doc_type == "01") {
        a.net_amount = f.amount("subTotal");
        const Decimal total_iva = f.amount("totalIva");
        // The stated total wins; only when it is zero does the sum of the code 20 entries stand in
        // for it.
        a.vat_amount = total_iva.is_zero() ? tributes().vat : total_iva;
        a.withheld_vat = f.else_("ivaRete", "ivaRete1");
        a.perceived_vat = f.else_("ivaPerci", "ivaPerci1");
        a.total_amount = f.or_("montoTotalOperacion", "totalPagar");
    } else if (COMMON_DTE_TYPES.contains(doc_type)) {
        a.net_amount = f.amount("subTotal");
        a.vat_amount = tributes().vat;
        a.withheld_vat = f.else_("ivaRete", "ivaRete1");
        a.perceived_vat = f.else_("ivaPerci", "ivaPerci1");
        a.total_amount = f.or_("montoTotalOperacion", "totalPagar");
    } else if (doc_type == "07") {
        a.net_amount = f.amount("totalSujetoRetencion");
        a.withheld_vat = f.else_("totalIvaRetenido", "totalIVAretenido");
        a.perceived_vat = f.else_("ivaPerci", "ivaPerci1");
        // The total is derived here, not read: 100 subject to withholding plus 1 withheld gives
        // 101.
        a.total_amount = a.net_amount + a.withheld_vat;
    } else if (doc_type == "08") {
        a.net_amount = f.amount("totalGravada");
        a.vat_amount = tributes().vat;
        a.withheld_vat = f.else_("ivaRete", "ivaRete1");
        a.perceived_vat = f.else_("ivaPerci", "ivaPerci1");
        a.total_amount = f.amount("total");
    } else if (settlement) {
        a.net_amount = f.amount("montoSujetoPercepcion");
        a.vat_amount = f.amount("iva");
        a.perceived_vat = f.amount("ivaPercibido");
        a.total_amount = f.amount("liquidoApagar");
    } else if (doc_type == "11") {
        a.net_amount = f.amount("totalGravada");
        a.total_amount = f.amount("montoTotalOperacion");
    } else if (doc_type == "15") {
        a.net_amount = f.amount("valorTotal");
        a.total_amount = a.net_amount;
    } else if (RETURN_EVENT_TYPES.contains(doc_type)) {
        // For these events VAT is read from totalIva, and the extra tax fields stay zero even when
        // the caller asks for the breakdown.
        breakdown_applies = false;
        const Decimal sub_total = f.amount("subTotalVentas");
        // A zero subtotal is rebuilt from its parts: 10 exempt plus 50 taxed, with the other two
        // at zero, gives 60.
        a.net_amount = !sub_total.is_zero() ? sub_total
                                            : f.amount("totalExenta") + f.amount("totalGravada") +
                                                  f.amount("totalNoSuj") + f.amount("totalCompraExcluidos");
        a.vat_amount = f.amount("totalIva");
        a.withheld_vat = f.amount("ivaRete");
        a.total_amount = f.or_("montoTotalOperacion", "totalPagar");
    } else {
        return a;
    }
    if (include_tributos_breakdown && breakdown_applies) {
        const TributosBreakdown& t = tributes();
        a.fovial = t.fovial;
        a.cotrans = t.cotrans;
        a.other_taxes = t.other_taxes;
    }
    return a;
}

// Goes through the full amount rules so the total cannot drift from the one get_amounts_doc_type
// reports.
Decimal DteCatalogModel::get_total_amount(std::string_view doc_type, const Json& document, const Json* resumen) {
    return get_amounts_doc_type(doc_type, document, resumen).total_amount;
}

NetVatAmounts DteCatalogModel::get_net_vat_amounts(std::string_view doc_type, const Json& document,
                                                   const Json* resumen) {
    // One call supplies both figures, so net and VAT come from the same block and the same type
    // rule.
    const DteAmounts a = get_amounts_doc_type(doc_type, document, resumen);
    return {a.net_amount, a.vat_amount};
}

}  // namespace fiscora
