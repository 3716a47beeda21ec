/*
 * Serves the electronic tax documents of one business for one year and month, together with their
 * encrypted PDFs, and decides from a document's JSON which category table it belongs to. An
 * instance opens the period's store below the business's DTES folder; a read fetches the row there
 * and has the security model decrypt it. The classification methods need only the JSON and the
 * business's own document numbers: they weigh issuer, receiver and the `_fiscora` metadata. The
 * category they yield also picks the folder of the PDF. Once close_db has run, document reads
 * answer nothing, while the PDF methods still work, since they build paths from the period and
 * business id.
 */
#include "fiscora/models/json_reader_dte_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <QString>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/local_time.h"
#include "fiscora/utils/path_safety.h"
#include "fiscora/utils/text_utils.h"
#include "fiscora/utils/uuid_utils.h"

namespace fiscora {

namespace fs = std::filesystem;

namespace {

// Handed out by reference wherever a map is absent, so it has static storage: a local object would
// leave callers with a dangling reference.
const JsonObject EMPTY_OBJECT;

using json_access::member;

// Lets lookups be chained without null checks: with no `_fiscora` member, metadata_of gives the
// empty map, the next if_contains gives null, and this turns null into the empty map again. The
// reference otherwise points into the caller's document and lives only as long as that does.
const JsonObject& object_or_empty(const Json* value) {
    return value != nullptr && value->is_object() ? value->get_object() : EMPTY_OBJECT;
}

const JsonObject& object_member(const Json& value, std::string_view key) { return object_or_empty(member(value, key)); }

// A value as text: strings as they are, other scalars in their JSON form, null as nothing.
std::optional<std::string> text_of(const Json* value) {
    // The number 5 becomes "5" and true becomes "true"; a missing member and an explicit null both
    // give nothing, so callers cannot tell them apart.
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (value->is_string()) return std::string(value->get_string());
    return json_text::compact(*value);
}

std::string text_or_empty(const Json* value) { return text_of(value).value_or(""); }

// Python-style truth of a metadata member: set and not empty, zero or false.
bool is_set(const Json* value) {
    if (value == nullptr) return false;
    // Only emptiness counts for text, so the strings "0" and "false" are set.
    switch (value->kind()) {
        case boost::json::kind::null: return false;
        case boost::json::kind::bool_: return value->get_bool();
        case boost::json::kind::string: return !value->get_string().empty();
        case boost::json::kind::int64: return value->get_int64() != 0;
        case boost::json::kind::uint64: return value->get_uint64() != 0;
        case boost::json::kind::double_: return value->get_double() != 0.0;
        case boost::json::kind::array: return !value->get_array().empty();
        case boost::json::kind::object: return !value->get_object().empty();
    }
    return false;
}

// Stricter than is_set: the text "true" or the number 1 does not count, only a JSON true.
bool is_true(const Json* value) { return value != nullptr && value->is_bool() && value->get_bool(); }

// A number never equals a code here: a type stored as 18 instead of "18" does not match.
bool text_equals(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_string() == expected;
}

const JsonObject& metadata_of(const Json& dte) { return object_member(dte, "_fiscora"); }
const JsonObject& internal_status_of(const Json& dte) {
    return object_or_empty(metadata_of(dte).if_contains("internal_status"));
}
const JsonObject& mh_status_of(const Json& dte) { return object_or_empty(metadata_of(dte).if_contains("mh_status")); }

// Both sides of a number comparison must go through this, or "1234-5" and "12345" would count as
// different documents.
std::string compacted(std::string_view text) { return UtilsModel::remove_spaces_and_hyphens(text); }

// The keys in comparable form. A number that consists only of blanks and hyphens is left out, so
// that an empty issuer number can never match the business.
std::set<std::string, std::less<>> compacted_keys(const BusinessDocuments& documents) {
    std::set<std::string, std::less<>> keys;
    for (const auto& [number, type] : documents) {
        std::string key = compacted(number);
        if (!key.empty()) keys.insert(std::move(key));
    }
    return keys;
}

// Accepts the two shapes a related-documents member may have: a list is copied as it is, a single
// value becomes a list of one, and null becomes an empty list.
JsonArray as_list_of(const Json& value) {
    if (value.is_array()) return value.get_array();
    JsonArray list;
    if (!value.is_null()) list.push_back(value);
    return list;
}

// An absent code is stored as an explicit null, which the duplicate test in _append_status_history
// treats the same as a missing key.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }


// Goes through QString because file names may hold letters beyond ASCII: "Ñ" has to become "ñ",
// which a byte-wise conversion of UTF-8 would not do.
std::string unicode_lower(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

// Accepts only A-Z, 0-9 and underscore. Dots and path separators are refused, so a category can
// name one folder directly below the month and nothing else.
bool is_folder_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// An empty subject document stays unset, so that numbers() does not hand out an empty string to be
// compared.
PartyIdentity identity_of(const SubjectDocuments& documents) {
    PartyIdentity party;
    party.nit = documents.nit;
    party.nrc = documents.nrc;
    if (!documents.subject_document.empty()) party.document = documents.subject_document;
    return party;
}

// Reads a whole file; nothing with the printed reason when it cannot be read.
std::optional<Bytes> read_pdf_source(const fs::path& path) {
    // The error_code form keeps a failing lookup from throwing; an error then reads as "not
    // found".
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        std::cout << "Archivo no encontrado: " << path.string() << std::endl;
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cout << "Error al leer el archivo PDF: the file cannot be opened" << std::endl;
        return std::nullopt;
    }
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::cout << "Error al leer el archivo PDF: read error" << std::endl;
        return std::nullopt;
    }
    return data;
}

// Writes a temporary file beside `path` and renames it over, so a failed write
// never leaves half a file where a stored PDF was.
void write_replacing(const fs::path& path, const Bytes& data) {
    // The suffix is added to the whole name, "X.pdf" becoming "X.pdf.tmp", so the temporary file
    // lies in the same folder for the rename and does not end in ".pdf", which is what
    // add_pdf_listing looks for.
    fs::path temp = path;
    temp += ".tmp";
    {
        // The inner scope closes the stream before the rename below; Windows refuses to rename a
        // file that is still open.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("Cannot write " + temp.string());
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Buffered bytes are pushed out before the state is tested, otherwise a full disk could
        // show up only after the stored PDF had been replaced.
        out.flush();
        if (!out) {
            out.close();
            fs::remove(temp);
            throw std::runtime_error("Cannot write " + temp.string());
        }
    }
    fs::rename(temp, path);
}

}  // namespace

// ------------------------------------------------------------------ categories

std::optional<std::string_view> category_table(std::string_view category) {
    // Takes either spelling, the upper-case name or the table name, and always answers the table
    // name; an unknown category gives nothing.
    for (const auto& c : CATEGORY_NAMES)
        if (c.upper == category || c.table == category) return c.table;
    return std::nullopt;
}

std::optional<std::string_view> category_upper(std::string_view table) {
    for (const auto& c : CATEGORY_NAMES)
        if (c.table == table) return c.upper;
    return std::nullopt;
}

// Depends on the order of CATEGORY_NAMES: entry i of the first four and entry i + 4 describe the
// same category, before and after invalidation. For example a match at index 1 answers the table
// at index 5. Inserting or reordering entries breaks this pairing.
std::optional<std::string_view> upper_to_invalidated(std::string_view upper) {
    for (std::size_t i = 0; i < 4; ++i)
        if (CATEGORY_NAMES[i].upper == upper) return CATEGORY_NAMES[i + 4].table;
    return std::nullopt;
}

// Only the first eight entries count, which are the four categories and their four invalidated
// counterparts that upper_to_invalidated pairs up.
bool is_category_table(std::string_view table) {
    for (std::size_t i = 0; i < 8; ++i)
        if (CATEGORY_NAMES[i].table == table) return true;
    return false;
}

// The comparison is exact text, so a caller has to turn a numeric code into text first, as
// get_dte_party_documents does with text_or_empty.
bool is_doc_type_nit(std::string_view type) { return type == "1" || type == "36" || type == "NIT"; }
bool is_doc_type_dui(std::string_view type) { return type == "2" || type == "13" || type == "DUI"; }

// Reads two shapes: a list of document records, or a map from number to type. Any other value
// gives an empty map, with which no document can be matched to the business.
BusinessDocuments business_documents_from_json(const Json& value) {
    BusinessDocuments documents;
    if (value.is_array()) {
        for (const auto& record : value.get_array()) {
            const Json* number = member(record, "document_number");
            if (number == nullptr || number->is_null()) continue;
            // List numbers are normalised here, and when two records reduce to the same number the
            // later one decides the type.
            std::string key = compacted(text_or_empty(number));
            if (key.empty()) continue;
            documents[key] = text_or_empty(member(record, "document_type"));
        }
    } else if (value.is_object()) {
        // Map keys are taken unchanged, so they must already be free of blanks and hyphens;
        // get_category and is_self_consumption look numbers up in this map directly.
        for (const auto& entry : value.get_object())
            documents[std::string(entry.key())] = text_or_empty(&entry.value());
    }
    return documents;
}

// Returns the numbers that are set, NRC first, then NIT, then the other document. The same number
// can occur twice when two fields hold it; the callers here only test for membership.
std::vector<std::string> PartyIdentity::numbers() const {
    std::vector<std::string> out;
    for (const auto* v : {&nrc, &nit, &document})
        if (*v) out.push_back(**v);
    return out;
}

// ------------------------------------------------------------- DocumentManager

DocumentManager::~DocumentManager() = default;

// Turns a generation code into the key under which its row is stored. A code that is not a UUID
// prints a message and gives nothing, it does not throw.
std::optional<DocId> DocumentManager::guuid_as_int(std::string_view codigo_generacion) {
    auto id = uuid_utils::document_id(codigo_generacion);
    if (!id) std::cout << "Error with UUID: badly formed hexadecimal UUID string" << std::endl;
    return id;
}

// Reads from the store's default table. A given doc_id wins and the code is then ignored; without
// either the answer is nothing. Store and decryption errors are printed and also give nothing, so
// a caller cannot tell a missing document from an unreadable one. Use read_document where the
// exception matters.
std::optional<Json> DocumentManager::get_document(std::optional<std::string> codigo_generacion,
                                                  std::optional<DocId> doc_id) const {
    try {
        if (!db) return std::nullopt;
        if (!doc_id) {
            if (!codigo_generacion) return std::nullopt;
            doc_id = guuid_as_int(*codigo_generacion);
            if (!doc_id) return std::nullopt;
        }
        auto row = db->table().get(*doc_id);
        if (!row) return std::nullopt;
        return security_model->decrypt_document(Json(row->members));
    } catch (const std::exception& e) {
        std::cout << "Error in get_document: " << e.what() << std::endl;
        return std::nullopt;
    }
}

// The decrypted document as JSON text indented by four; nothing in the same cases as get_document.
std::optional<std::string> DocumentManager::get_document_text(std::optional<std::string> codigo_generacion,
                                                              std::optional<DocId> doc_id) const {
    auto document = get_document(std::move(codigo_generacion), doc_id);
    if (!document) return std::nullopt;
    return json_text::indented(*document, 4);
}

// Unlike get_document this takes the table by name and lets exceptions of the store and the
// decryption reach the caller.
std::optional<Json> DocumentManager::read_document(const DocId& doc_id, std::string_view table) const {
    if (!db) return std::nullopt;
    auto row = db->table(std::string(table)).get(doc_id);
    if (!row) return std::nullopt;
    // Without a `data` member the row is not treated as an encrypted record, so it is returned as
    // stored and decryption is not attempted.
    if (!row->members.contains("data")) return Json(std::move(row->members));
    return security_model->decrypt_document(Json(row->members));
}

// Only maps are accepted, since the classification methods look up members by name; anything else
// throws before encryption.
Json DocumentManager::make_stored_record(const Json& dte) const {
    if (!dte.is_object()) throw SecurityError("Only a map can be stored as a document");
    return security_model->encrypt_field(dte);
}

// ---------------------------------------------------------- JsonReaderDteModel

const std::set<std::string, std::less<>>& JsonReaderDteModel::_REINSERT_ALLOWED_META_KEYS() {
    // A function-local static is built on the first call, so it does not depend on the
    // initialisation order of other globals.
    static const std::set<std::string, std::less<>> keys{"current_period", "date_source"};
    return keys;
}

// Opens the store of one period and creates the folders it needs. Folder creation and store
// opening may throw, and no half-built model is left behind in that case.
JsonReaderDteModel::JsonReaderDteModel(Session& session_, std::string year_, std::string month_,
                                       Uint128 business_id_, std::optional<BusinessDocuments> business_documents_)
    : session(&session_), business_id(business_id_), business_documents(std::move(business_documents_)) {
    auto y = path_safety::year_component(std::string_view(year_));
    auto m = path_safety::month_component(std::string_view(month_));
    // Checked before any folder is made, so a bad period leaves nothing on disk. From here on
    // `year` and `month` hold the normalised text, which all paths are built from.
    if (!y || !m) throw std::invalid_argument("Invalid period: " + year_ + "-" + month_);
    year = *y;
    month = *m;
    security_model = std::make_unique<SecurityModel>();
    const fs::path base = business_dtes_path(business_id);
    // The year folder has to exist before the store is opened on a file inside it, and
    // period_file_path in turn needs `year` and `month` to be set already.
    fs::create_directories(base / year);
    db = std::make_unique<DocumentStore>(period_file_path());
    history_base_path = base / "history";
    fs::create_directories(history_base_path);
    // Shared with every other live model of the same business, whatever its period, so changes
    // made through one are seen by the others.
    _history_cache = _shared_history_cache(business_id);
}

JsonReaderDteModel::~JsonReaderDteModel() { close_db(); }

fs::path JsonReaderDteModel::business_dtes_path(const Uint128& business_id) {
    return DATA_PATH() / business_id.to_string() / "DTES";
}

// Business 123 in year "2024" and month "05" gives DATA_PATH()/123/DTES/2024/dte-2024-05.json. The
// month is part of the file name here, while PDFs lie in a month folder.
fs::path JsonReaderDteModel::period_file_path() const {
    return business_dtes_path(business_id) / year / ("dte-" + year + "-" + month + ".json");
}

// Can be called repeatedly, and the destructor calls it as well. Exceptions of the store's close
// are swallowed, because one that left the destructor would end the program.
void JsonReaderDteModel::close_db() {
    if (!db) return;
    try {
        db->close();
    } catch (...) {
    }
    db.reset();
    // Dropped together with the store it belongs to, so no cached data outlives the connection.
    _active_returns_map_cache.reset();
}

// Finds or creates the one cache of a business. The mutex guards only this map of caches; work on
// the returned cache happens outside it. With `drop` the entry is emptied and null is returned:
// models that already hold the old cache keep it alive through their own pointer, and the next
// ordinary call creates a fresh one.
std::shared_ptr<PurchaseHistoryCache> JsonReaderDteModel::_shared_history_cache(const Uint128& business_id, bool drop) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<PurchaseHistoryCache>> caches;
    const std::lock_guard lock(mutex);
    auto& entry = caches["business_" + business_id.to_string()];
    if (!entry) entry = std::make_shared<PurchaseHistoryCache>();
    if (drop) entry.reset();
    return entry;
}

void JsonReaderDteModel::_drop_shared_history_cache(const Uint128& business_id) {
    _shared_history_cache(business_id, true);
}

// --------------------------------------------------------------------- metadata

std::string JsonReaderDteModel::_get_internal_name(std::string_view container) { return std::string(container); }

// Gives write access to the metadata map and creates it when needed. A value that is not a map is
// replaced and thereby lost; a document that is not a map throws.
JsonObject& JsonReaderDteModel::_ensure_internal(Json& document, std::string_view container) {
    if (!document.is_object()) throw std::invalid_argument("A document must be a map");
    auto& members = document.get_object();
    auto* existing = members.if_contains(container);
    if (existing == nullptr || !existing->is_object()) members[container] = JsonObject{};
    // Looked up again and not taken from `existing`, since adding a member can move the storage of
    // a Boost.JSON object. For the same reason the returned reference must not be kept once
    // members are added to the document.
    return members[container].get_object();
}

// Adds one entry to the status history and returns the metadata map for further changes. It does
// not set the current `status` member; that is left to the caller.
JsonObject& JsonReaderDteModel::_append_status_history(Json& document, std::string_view status,
                                                       std::optional<std::string> event_code,
                                                       std::optional<std::string> description,
                                                       bool is_return_invalidated,
                                                       std::optional<std::string> invalidation_event_code,
                                                       std::string_view container) {
    JsonObject& internal = _ensure_internal(document, container);
    Json* history = internal.if_contains("status_history");
    if (history == nullptr || !history->is_array()) {
        internal["status_history"] = JsonArray{};
        history = internal.if_contains("status_history");
    }
    JsonArray& entries = history->get_array();
    const Json event = optional_text(event_code);
    const Json invalidation = optional_text(invalidation_event_code);
    // Only the last entry is compared, and neither time nor description counts. Storing "returned"
    // with the same codes twice in a row leaves one entry, while the sequence returned, active,
    // returned keeps all three.
    if (!entries.empty() && entries.back().is_object()) {
        const JsonObject& last = entries.back().get_object();
        // A key missing from the last entry equals only null. An entry without
        // `is_return_invalidated` therefore differs even from false, and a new entry is added.
        auto same = [&](std::string_view key, const Json& value) {
            const Json* v = last.if_contains(key);
            return v != nullptr ? *v == value : value.is_null();
        };
        if (same("status", Json(status)) && same("event_code", event) &&
            same("is_return_invalidated", Json(is_return_invalidated)) &&
            same("invalidation_event_code", invalidation))
            return internal;
    }
    JsonObject entry;
    entry["status"] = status;
    entry["is_return_invalidated"] = is_return_invalidated;
    entry["event_code"] = event;
    entry["invalidation_event_code"] = invalidation;
    entry["timestamp"] = local_iso_now();
    entry["description"] = description ? *description : "Status changed to " + std::string(status);
    entries.emplace_back(std::move(entry));
    return internal;
}

// Removes the history entries that mention either code and keeps the order of the rest; the status
// fields outside the history stay as they are.
JsonObject& JsonReaderDteModel::_remove_status_history_entries(Json& document, std::optional<std::string> event_code,
                                                               std::optional<std::string> invalidation_event_code,
                                                               std::string_view container) {
    JsonObject& internal = _ensure_internal(document, container);
    Json* history = internal.if_contains("status_history");
    if (history == nullptr || !history->is_array() || history->get_array().empty()) return internal;
    JsonArray kept;
    for (const auto& element : history->get_array()) {
        // Elements that are not maps are dropped along the way, even when no code is given.
        if (!element.is_object()) continue;
        const Json* ev = element.get_object().if_contains("event_code");
        const Json* inv = element.get_object().if_contains("invalidation_event_code");
        // Each code is looked for in both fields, so an entry goes when the code was recorded as
        // the event or as its invalidation. An unset code matches nothing, which also protects
        // entries whose codes are null.
        auto names = [&](const std::optional<std::string>& code) {
            return code && (text_equals(ev, *code) || text_equals(inv, *code));
        };
        if (names(event_code) || names(invalidation_event_code)) continue;
        kept.push_back(element);
    }
    // No empty list is left behind. `history` still points to the list here because nothing has
    // been added to the map since it was looked up.
    if (kept.empty()) internal.erase("status_history");
    else *history = std::move(kept);
    return internal;
}

// Strips the metadata of a document in place and returns the same document. An empty `keep`
// removes the container altogether; otherwise only the named keys survive, and a missing container
// is created empty.
Json& JsonReaderDteModel::clean_internal_fields(Json& document, std::string_view container,
                                                const std::set<std::string, std::less<>>& keep) {
    if (!document.is_object()) return document;
    auto& members = document.get_object();
    if (keep.empty()) {
        members.erase(container);
        return document;
    }
    JsonObject& internal = _ensure_internal(document, container);
    // The step forward happens only for a kept key; after an erase the returned iterator already
    // stands at the next key to test, and advancing again would skip it.
    for (auto it = internal.begin(); it != internal.end();) {
        if (keep.contains(std::string_view(it->key()))) ++it;
        else it = internal.erase(it);
    }
    return document;
}

// ------------------------------------------------------------ issue date, period

std::optional<std::string> JsonReaderDteModel::get_document_issue_date(const Json& dte) {
    // The date is returned as written and not checked; get_document_period does the parsing.
    const JsonObject& identificacion = object_member(dte, "identificacion");
    const Json* date = identificacion.if_contains("fecEmi");
    // The annulment date stands in only for an invalidation event, and only when `fecEmi` is
    // missing, not text or empty. An ordinary document without an issue date gets no date from it.
    if ((date == nullptr || !date->is_string() || date->get_string().empty()) && is_invalidation_event(dte))
        date = identificacion.if_contains("fecAnula");
    if (date == nullptr || !date->is_string()) return std::nullopt;
    return std::string(date->get_string());
}

// Derives the period from the document's own issue date, independent of the period of any open
// model. "2024-05-17" leads to the components of year 2024 and month 5.
PeriodOutcome JsonReaderDteModel::get_document_period(const Json& dte) {
    PeriodOutcome outcome;
    const auto date = get_document_issue_date(dte);
    const auto parsed = date ? path_safety::parse_iso_date(*date) : std::nullopt;
    // Once parsing has succeeded, year and month are in range, which is why the components below
    // are dereferenced without a test.
    if (!parsed) {
        outcome.code = "ERROR_INVALID_DATA";
        outcome.message = "The document's issue date is not a valid date (YYYY-MM-DD): " + date.value_or("");
        return outcome;
    }
    outcome.ok = true;
    outcome.year = *path_safety::year_component(parsed->year);
    outcome.month = *path_safety::month_component(parsed->month);
    return outcome;
}

// Lists the documents an event acts on, each with the period in which it is to be found: one at
// most for an invalidation, one per related document for a return, none for anything else.
std::vector<EventTarget> JsonReaderDteModel::get_event_targets(const Json& dte) {
    std::vector<EventTarget> targets;
    auto add = [&](const Json& block, std::string_view code_key, std::string_view date_key, std::string_view where) {
        const std::string code = text_or_empty(member(block, code_key));
        const std::string date = text_or_empty(member(block, date_key));
        const auto parsed = path_safety::parse_iso_date(date);
        // A target needs both a readable date, which gives its period, and a UUID, which gives its
        // key. An unusable one is logged and skipped so that the remaining targets are still
        // handled.
        if (!parsed || !uuid_utils::document_id(code)) {
            static const auto log = get_logger("fiscora.models.json_reader_dte_model");
            SPDLOG_LOGGER_WARN(log, "Event {} skips its target {} ({}): date '{}' is not a valid date or the code is not a UUID",
                               text_or_empty(object_member(dte, "identificacion").if_contains("codigoGeneracion")),
                               code, where, date);
            return;
        }
        targets.push_back({code, date, *path_safety::year_component(parsed->year),
                           *path_safety::month_component(parsed->month)});
    };
    if (is_invalidation_event(dte)) {
        add(Json(object_member(dte, "documento")), "codigoGeneracion", "fecEmi", "documento.fecEmi");
    } else if (is_return_event(dte)) {
        const Json* related = member(dte, "documentoRelacionado");
        if (related != nullptr && !related->is_null())
            for (const auto& item : as_list_of(*related))
                add(item, "numeroDocumento", "fechaEmision", "documentoRelacionado.fechaEmision");
    }
    return targets;
}

// -------------------------------------------------------------- classification

bool JsonReaderDteModel::is_invalidation_event(const Json& dte) {
    // The key alone decides, even with a null value. This test comes before the one for returns
    // wherever both are made, so a document that fits both is treated as an invalidation.
    return object_member(dte, "motivo").contains("tipoAnulacion");
}

bool JsonReaderDteModel::is_return_event(const Json& dte) {
    // The code "18" is accepted in either member, since a return may carry it as an event type or
    // as a document type.
    const JsonObject& identificacion = object_member(dte, "identificacion");
    return text_equals(identificacion.if_contains("tipoEvento"), "18") ||
           text_equals(identificacion.if_contains("tipoDte"), "18");
}

bool JsonReaderDteModel::is_event_document(const Json& dte) {
    // Any non-empty event type makes the document an event, including types for which this model
    // has no handling of its own.
    return is_invalidation_event(dte) || is_return_event(dte) ||
           is_set(object_member(dte, "identificacion").if_contains("tipoEvento"));
}

bool JsonReaderDteModel::is_unsupported_event(const Json& dte) {
    const Json* event = object_member(dte, "identificacion").if_contains("tipoEvento");
    return event != nullptr && event->is_string() && UNSUPPORTED_EVENTS.contains(event->get_string());
}

std::optional<std::string> JsonReaderDteModel::get_invalidation_type(const Json& dte) {
    // Answers by what a document counts as invalidated, or nothing when it does not. The order of
    // the tests matters: marks that rule invalidation out are read before the evidence for it.
    if (!dte.is_object()) return std::nullopt;
    if (is_invalidation_event(dte)) return "invalidation_event";
    const JsonObject& internal = internal_status_of(dte);
    const JsonObject& mh = mh_status_of(dte);
    // With this mark the answer is nothing, even when the status map says "invalidated".
    if (is_true(internal.if_contains("period_locked_at_invalidation"))) return std::nullopt;
    // is_document_returned reads the same two marks and answers false, so an ordinary document
    // with an invalidated return counts as neither invalidated nor returned.
    if (is_true(internal.if_contains("is_return_invalidated")) ||
        is_set(internal.if_contains("return_invalidation_event_code")))
        return std::nullopt;
    // A stored type takes precedence over one derived from the event codes below.
    if (const Json* type = internal.if_contains("invalidation_type"); is_set(type)) return text_of(type);
    if (is_set(internal.if_contains("invalidation_event_generation_code")) ||
        is_set(internal.if_contains("invalidation_event_code")))
        return "invalidation_event";
    // The mere presence of `invalidacion` is enough here, even if null or empty;
    // has_mh_invalidation_details asks for actual content.
    if (mh.contains("invalidacion") || text_equals(mh.if_contains("status"), "invalidated") ||
        text_equals(internal.if_contains("status"), "invalidated"))
        return "mh_status";
    return std::nullopt;
}

bool JsonReaderDteModel::is_document_invalidated(const Json& dte) { return get_invalidation_type(dte).has_value(); }

// Stricter than is_document_invalidated: the word "invalidated" by itself is not enough, there
// must be a non-empty `invalidacion` member or a date along with it.
bool JsonReaderDteModel::has_mh_invalidation_details(const Json& dte) {
    if (!dte.is_object()) return false;
    const Json* metadata = dte.get_object().if_contains("_fiscora");
    if (metadata != nullptr && !metadata->is_object()) return false;
    const JsonObject& meta = object_or_empty(metadata);
    const Json* mh_value = meta.if_contains("mh_status");
    const JsonObject& mh = object_or_empty(mh_value);
    const JsonObject& internal = object_or_empty(meta.if_contains("internal_status"));
    if (is_set(mh.if_contains("invalidacion"))) return true;
    if (text_equals(mh.if_contains("status"), "invalidated") && is_set(mh.if_contains("invalidation_date")))
        return true;
    // The date may also lie at the top level of the metadata; the status can then come from either
    // of the two status maps.
    if (is_set(meta.if_contains("invalidation_date")) &&
        (text_equals(mh.if_contains("status"), "invalidated") ||
         text_equals(internal.if_contains("status"), "invalidated")))
        return true;
    return false;
}

bool JsonReaderDteModel::is_document_returned(const Json& dte) {
    const JsonObject& internal = internal_status_of(dte);
    // Any of these marks overrides a stored "returned", so the status text alone must not be used
    // to decide whether a document is returned.
    if (is_true(internal.if_contains("period_locked_at_return")) ||
        is_true(internal.if_contains("is_return_invalidated")) ||
        is_set(internal.if_contains("return_invalidation_event_code")))
        return false;
    return text_equals(internal.if_contains("status"), "returned");
}

// The four statuses that block overwriting. A missing status, one that is not text, or any other
// value leaves the document replaceable.
bool JsonReaderDteModel::is_dte_protected(const Json& dte) {
    const Json* status = mh_status_of(dte).if_contains("status");
    if (status == nullptr || !status->is_string()) return false;
    const std::string_view s = status->get_string();
    return s == "success" || s == "adjusted" || s == "rejected" || s == "invalidated";
}

// Status updates pass before the protection is looked at; otherwise a document with status
// "success" could never be marked "invalidated". The refusal text names the status and its details
// for the user.
OverwriteDecision JsonReaderDteModel::can_overwrite_dte(const Json& dte, bool allow_status_update) {
    if (allow_status_update) return {true, "Status update allowed regardless of protection"};
    if (is_dte_protected(dte)) {
        const JsonObject& mh = mh_status_of(dte);
        return {false, "DTE protegido (" + text_or_empty(mh.if_contains("status")) + ": " +
                           text_or_empty(mh.if_contains("details")) + "). Eliminar para modificar."};
    }
    return {true, "El DTE se puede sobreescribir."};
}

// Tests for the key only, so an empty list of adjustments still counts as adjusted.
bool JsonReaderDteModel::is_dte_ajusted(const Json& dte) { return mh_status_of(dte).contains("ajustes"); }

namespace {

std::string adjustment_kind(const Json* type) {
    if (text_equals(type, "05")) return "Nota de Crédito";
    if (text_equals(type, "06")) return "Nota de Débito";
    return "Ajuste";
}

JsonArray as_list(const Json& value) {
    if (value.is_array()) return value.get_array();
    JsonArray list;
    if (!value.is_null()) list.push_back(value);
    return list;
}

// A missing member becomes a JSON null, so the adjustment details always carry a value in each
// field.
Json member_or_null(const Json& value, std::string_view key) {
    const Json* v = member(value, key);
    return v != nullptr ? *v : Json(nullptr);
}

}  // namespace

AdjustmentDetails JsonReaderDteModel::get_adjustment_details(const Json& dte) {
    AdjustmentDetails result;
    const Json* adjustments = mh_status_of(dte).if_contains("ajustes");
    if (adjustments == nullptr) return result;
    // Set before the list is walked: an `ajustes` member that is null or empty gives true with no
    // details.
    result.has_adjustments = true;
    for (const auto& item : as_list(*adjustments)) {
        AdjustmentDetail detail;
        detail.tipo_dte_ref = member_or_null(item, "tipDteRef");
        detail.codigo_generacion_ref = member_or_null(item, "codigoGeneracionRef");
        detail.num_validacion_ref = member_or_null(item, "numValidacionRef");
        detail.fecha_emision = member_or_null(item, "fecHorEmi");
        detail.tipo_descripcion = adjustment_kind(member(item, "tipDteRef"));
        result.details.push_back(std::move(detail));
    }
    return result;
}

std::string JsonReaderDteModel::_generate_adjustment_description(const Json& adjustments) {
    // Null, an empty list or an empty map gives an empty text, without the heading lines.
    if (!is_set(&adjustments)) return {};
    std::string text =
        "DTE transmitido y registrado satisfactoriamente en la DGII.\n"
        "Los datos fueron ajustados posteriormente con:\n";
    int i = 0;
    for (const auto& item : as_list(adjustments)) {
        ++i;
        // "N/A" appears only for a missing member; one that is present but null leaves the place
        // blank.
        const Json* code = member(item, "codigoGeneracionRef");
        const Json* date = member(item, "fecHorEmi");
        text += "\n" + std::to_string(i) + ". " + adjustment_kind(member(item, "tipDteRef")) + ":\n";
        text += "   - Código: " + (code != nullptr ? text_or_empty(code) : std::string("N/A")) + "\n";
        text += "   - Fecha: " + (date != nullptr ? text_or_empty(date) : std::string("N/A")) + "\n";
    }
    text.pop_back();  // no line feed after the last line
    return text;
}

std::string JsonReaderDteModel::get_adjustment_message(const Json& dte) {
    return text_or_empty(mh_status_of(dte).if_contains("adjustments_description"));
}

// Collects the identity numbers of the issuer, the receiver or both. Any other `party` leaves both
// sides unset. A given `dte_type` replaces the type named in the document when looking up the
// blocks.
PartyDocuments JsonReaderDteModel::get_dte_party_documents(const Json& dte, std::string_view party,
                                                           std::optional<std::string> dte_type) {
    PartyDocuments result;
    const std::string type = dte_type ? *dte_type : text_or_empty(object_member(dte, "identificacion").if_contains("tipoDte"));
    const bool event = is_event_document(dte);
    if (party == "emisor" || party == "both") {
        // Events carry the issuer directly under `emisor`; for other documents the block depends
        // on the type and UtilsModel picks it.
        Json block = event ? Json(object_member(dte, "emisor")) : Json(UtilsModel::get_dte_subject_data(dte, type, true));
        result.emisor = identity_of(UtilsModel::get_dte_subject_documents_priority(block, type, true));
    }
    if (party == "receptor" || party == "both") {
        if (event) {
            // An event names the other party in its `documento` block. The number is also entered
            // as NIT when its type says so. Without a number the side is set but holds no numbers,
            // so it matches nobody.
            const JsonObject& documento = object_member(dte, "documento");
            PartyIdentity buyer;
            std::string number = compacted(text_or_empty(documento.if_contains("numDocumento")));
            if (!number.empty()) {
                buyer.document = number;
                if (is_doc_type_nit(text_or_empty(documento.if_contains("tipoDocumento")))) buyer.nit = number;
            }
            result.receptor = buyer;
        } else {
            Json block(UtilsModel::get_dte_subject_data(dte, type, false));
            result.receptor = identity_of(UtilsModel::get_dte_subject_documents_priority(block, type, false));
        }
    }
    return result;
}

// True only for type "01" when the business's numbers appear on both sides. The keys of
// `business_documents` have to be in normalised form for the lookup.
bool JsonReaderDteModel::is_self_consumption(const Json& dte, const BusinessDocuments& business_documents) {
    if (!text_equals(object_member(dte, "identificacion").if_contains("tipoDte"), "01")) return false;
    const auto parties = get_dte_party_documents(dte, "both", "01");
    auto meets = [&](const std::optional<PartyIdentity>& side) {
        if (!side) return false;
        for (const auto& n : side->numbers())
            if (business_documents.contains(n)) return true;
        return false;
    };
    return meets(parties.emisor) && meets(parties.receptor);
}

std::optional<std::string> JsonReaderDteModel::get_document_direction(const Json& dte,
                                                                      const std::set<std::string, std::less<>>& numbers,
                                                                      std::optional<std::string> dte_type) {
    const auto parties = get_dte_party_documents(dte, "both", std::move(dte_type));
    auto meets = [&](const std::optional<PartyIdentity>& side) {
        if (!side) return false;
        for (const auto& n : side->numbers())
            if (numbers.contains(n)) return true;
        return false;
    };
    // The receiver is tested first, so a document in which the business stands on both sides
    // counts as a purchase.
    if (meets(parties.receptor)) return "purchases";
    if (meets(parties.emisor)) return "sales";
    return std::nullopt;
}

namespace {

// Compares only the NIT and NRC of the issuer; an issuer known by another document alone is not
// recognised. `numbers` must come from compacted_keys.
bool business_issued(const Json& dte, const std::set<std::string, std::less<>>& numbers) {
    const JsonObject& emisor = object_member(dte, "emisor");
    for (const char* key : {"nit", "nrc"}) {
        const std::string number = compacted(text_or_empty(emisor.if_contains(key)));
        if (!number.empty() && numbers.contains(number)) return true;
    }
    return false;
}

}  // namespace

// A return can belong to two tables, since each related document is sorted by itself. Issued by
// the business with related types "14", "01" and "14", it gives `_returned_other_purchases`, then
// `_returned_consumer_sales`, and the third adds nothing.
std::vector<std::string> JsonReaderDteModel::get_return_categories(const Json& dte,
                                                                   const BusinessDocuments& business_documents) {
    std::vector<std::string> tables;
    if (!is_return_event(dte)) return tables;
    const bool issued = business_issued(dte, compacted_keys(business_documents));
    const Json* related = member(dte, "documentoRelacionado");
    if (related == nullptr || !is_set(related)) return tables;
    for (const auto& item : as_list(*related)) {
        std::string table = "_returned_other_purchases";
        // Consumer sales need both conditions; a return issued by someone else goes to other
        // purchases whatever the related type is.
        if (issued && std::string(text_utils::trim(text_or_empty(member(item, "tipoDocumento")))) != "14")
            table = "_returned_consumer_sales";
        if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
    }
    return tables;
}

// Finds the category of the invalidated document, in upper case, from the event alone and without
// reading that document. Only the issuer's NIT is compared; without it or without the type there
// is no answer.
std::optional<std::string> JsonReaderDteModel::get_invalidation_category(const Json& dte,
                                                                         const BusinessDocuments& business_documents) {
    const JsonObject& documento = object_member(dte, "documento");
    const std::string type = text_or_empty(documento.if_contains("tipoDte"));
    const std::string nit = compacted(text_or_empty(object_member(dte, "emisor").if_contains("nit")));
    if (type.empty() || nit.empty()) return std::nullopt;
    const bool issued = compacted_keys(business_documents).contains(nit);
    // The invalidated document is itself a return, so the type of the document behind it decides,
    // in line with get_return_categories.
    if (type == "18") {
        if (!issued) return "OTHER_PURCHASES";
        return std::string(text_utils::trim(text_or_empty(documento.if_contains("tipoDocumento")))) == "14"
                   ? "OTHER_PURCHASES"
                   : "CONSUMER_SALES";
    }
    // Not issued by the business means it was received, so only the purchase categories remain.
    if (!issued) return PURCHASES_TYPES.contains(type) ? "PURCHASES" : "OTHER_PURCHASES";
    if (SALES_CONTRIBUTOR_TYPES.contains(type)) return "SALES_CONTRIBUTOR";
    if (CONSUMER_SALES_TYPES.contains(type)) return "CONSUMER_SALES";
    return "OTHER_PURCHASES";
}

// Decides the table of a document: invalidation events first, then returns, then ordinary
// documents by party and type. Nothing means that the business was found on neither side or that a
// needed member is missing.
std::optional<std::string> JsonReaderDteModel::get_category(const Json& dte,
                                                            const BusinessDocuments& business_documents) {
    if (is_invalidation_event(dte)) {
        const auto upper = get_invalidation_category(dte, business_documents);
        if (!upper) return std::nullopt;
        const auto table = upper_to_invalidated(*upper);
        return table ? std::optional<std::string>(*table) : std::nullopt;
    }
    if (is_return_event(dte)) {
        // Only the first table is given; callers that must cover every table of a return need
        // get_return_categories.
        auto tables = get_return_categories(dte, business_documents);
        if (tables.empty()) return std::nullopt;
        return tables.front();
    }
    const Json* type_value = object_member(dte, "identificacion").if_contains("tipoDte");
    if (!is_set(type_value)) return std::nullopt;
    const std::string type = text_or_empty(type_value);
    const auto parties = get_dte_party_documents(dte, "both", type);
    // Looks for the business by NRC, then by the other document, and returns the type registered
    // for the number that matched. The NIT field is not tried on its own.
    auto decide = [&](const std::optional<PartyIdentity>& side) -> std::optional<std::string> {
        if (!side) return std::nullopt;
        for (const auto* number : {&side->nrc, &side->document}) {
            if (!*number) continue;
            auto it = business_documents.find(**number);
            if (it != business_documents.end()) return it->second;
        }
        return std::nullopt;
    };
    // The receiver has priority over the issuer. A match through a DUI always gives other
    // purchases, even when the document type is one of PURCHASES_TYPES.
    if (const auto doc_type = decide(parties.receptor)) {
        return !is_doc_type_dui(*doc_type) && PURCHASES_TYPES.contains(type) ? "_purchases" : "_other_purchases";
    }
    if (decide(parties.emisor)) {
        if (SALES_CONTRIBUTOR_TYPES.contains(type)) return "_sales_contributor";
        if (CONSUMER_SALES_TYPES.contains(type)) return "_consumer_sales";
        return "_other_purchases";
    }
    return std::nullopt;
}

// ------------------------------------------------------------------------- PDFs

std::string JsonReaderDteModel::normalize_category_for_pdf(std::string_view category) {
    // Turns any spelling of a category into its folder name. A known table name gives its
    // upper-case name, other text is merely upper-cased, and an empty category falls to other
    // purchases.
    if (category.empty()) return "OTHER_PURCHASES";
    if (const auto upper = category_upper(category)) return std::string(*upper);
    return QString::fromUtf8(category.data(), static_cast<qsizetype>(category.size())).toUpper().toStdString();
}

std::string JsonReaderDteModel::pdf_listing_key(const fs::path& folder) {
    // Different spellings of one folder have to give the same key, so the path is normalised,
    // trailing slashes are cut and case is folded; a lone "/" is kept.
    std::string key = folder.lexically_normal().generic_string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return unicode_lower(key);
}

void JsonReaderDteModel::add_pdf_listing(PdfListing& listing, const fs::path& folder) {
    const std::string key = pdf_listing_key(folder);
    // A folder is read once per listing. One that cannot be read is entered with no names and is
    // not tried again, so files added later need a new listing.
    if (listing.contains(key)) return;
    auto& names = listing[key];
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = unicode_lower(it->path().filename().string());
        if (name.size() >= 4 && name.ends_with(".pdf")) names.insert(name);
    }
}

// Takes the period as arguments because move_pdf also needs the folder of another period. Nothing
// is returned when a part is unfit for a path; the folder itself need not exist.
std::optional<fs::path> JsonReaderDteModel::_pdf_folder(std::string_view category, std::string_view y,
                                                        std::string_view m) const {
    const std::string folder = normalize_category_for_pdf(category);
    const auto year_text = path_safety::year_component(y);
    const auto month_text = path_safety::month_component(m);
    if (!is_folder_name(folder) || !year_text || !month_text) return std::nullopt;
    return business_dtes_path(business_id) / *year_text / *month_text / folder;
}

// The path inside the model's own period, whether or not the file exists; get_pdf_category adds
// the test for existence.
std::optional<fs::path> JsonReaderDteModel::pdf_path(std::string_view category,
                                                     std::string_view codigo_generacion) const {
    const auto code = path_safety::code_component(codigo_generacion);
    const auto folder = _pdf_folder(category, year, month);
    if (!code || !folder) return std::nullopt;
    return *folder / (*code + ".pdf");
}

namespace {

// Common last step of the three ways to store a PDF. Read errors and empty files print a message
// and give nothing, whereas a failure to write throws.
std::optional<fs::path> store_pdf(const SecurityModel& security, const fs::path& source, const fs::path& destination) {
    auto bytes = read_pdf_source(source);
    if (!bytes || bytes->empty()) {
        std::cout << "El archivo PDF está vacío o no se pudo leer: " << source.string() << std::endl;
        return std::nullopt;
    }
    // Done only after the source has been read, so a missing or empty source leaves no new
    // folders.
    fs::create_directories(destination.parent_path());
    if (security.is_encrypted(*bytes)) {
        // Left encrypted by the mail download: kept byte for byte.
        write_replacing(destination, *bytes);
        return destination;
    }
    auto encrypted = security.encrypt_file(source, *bytes);
    if (!encrypted) return std::nullopt;
    write_replacing(destination, *encrypted);
    return destination;
}

}  // namespace

std::optional<fs::path> JsonReaderDteModel::save_encrypted_pdf(const fs::path& folder, std::string_view category,
                                                               std::string_view codigo_generacion,
                                                               std::optional<std::string> filename) {
    const auto destination = pdf_path(category, codigo_generacion);
    if (!destination) {
        std::cout << "Error al guardar el PDF: the generation code or category cannot name a file" << std::endl;
        return std::nullopt;
    }
    // Without a file name the source is expected to be named after the generation code; the stored
    // file takes the code in either case.
    const std::string base = filename ? *filename : std::string(codigo_generacion);
    const auto source = path_safety::child(folder, base + ".pdf");
    if (!source) {
        std::cout << "Archivo no encontrado: " << (folder / (base + ".pdf")).string() << std::endl;
        return std::nullopt;
    }
    return store_pdf(*security_model, *source, *destination);
}

std::optional<fs::path> JsonReaderDteModel::set_pdf(const fs::path& pdf_file, const Json& dte,
                                                    std::string_view codigo_generacion) {
    // With no business documents the lookup runs on an empty map, so an ordinary document has no
    // category and its PDF is refused.
    const auto category = get_category(dte, business_documents.value_or(BusinessDocuments{}));
    if (!category) {
        std::cout << "PDF dont have a category" << std::endl;
        return std::nullopt;
    }
    const auto destination = pdf_path(*category, codigo_generacion);
    if (!destination) {
        std::cout << "Error al guardar el PDF: the generation code cannot name a file" << std::endl;
        return std::nullopt;
    }
    // The chosen file itself, whatever the case of its extension.
    return store_pdf(*security_model, pdf_file, *destination);
}

// Stores the PDF that shares its base name with a JSON file. The listing made beforehand answers
// whether one exists, so most misses need no access to the disk.
std::optional<fs::path> JsonReaderDteModel::set_pdf_filename_json_directory(const fs::path& json_file,
                                                                            std::string_view category,
                                                                            const PdfListing& listing,
                                                                            std::string_view codigo_generacion,
                                                                            std::optional<fs::path> pdf_folder) {
    const std::string base = unicode_lower(json_file.stem().string());
    fs::path folder = pdf_folder ? *pdf_folder : json_file.parent_path();
    auto entry = listing.find(pdf_listing_key(folder));
    // The JSON file's own folder is tried only when the given folder was never listed. A folder
    // that was listed but lacks the name ends the search.
    if (entry == listing.end() && pdf_folder) {
        entry = listing.find(pdf_listing_key(json_file.parent_path()));
        if (entry != listing.end()) folder = json_file.parent_path();
    }
    const std::string wanted = base + ".pdf";
    if (entry == listing.end() || !entry->second.contains(wanted)) return std::nullopt;
    // The listing holds lower-case names only, so the folder is walked once more for the real
    // spelling: "Venta.json" finds "VENTA.PDF" through the key "venta.pdf".
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (unicode_lower(it->path().filename().string()) != wanted) continue;
        const auto destination = pdf_path(category, codigo_generacion);
        if (!destination) {
            std::cout << "Error al guardar el PDF: the generation code or category cannot name a file" << std::endl;
            return std::nullopt;
        }
        return store_pdf(*security_model, it->path(), *destination);
    }
    std::cout << "Archivo no encontrado: " << (folder / wanted).string() << std::endl;
    return std::nullopt;
}

std::optional<std::string> JsonReaderDteModel::_category_of(const Json* dte,
                                                            std::optional<std::string> category) const {
    // A given category wins and spares the classification; an empty one counts as not given.
    if (category && !category->empty()) return category;
    if (dte == nullptr) return std::nullopt;
    return get_category(*dte, business_documents.value_or(BusinessDocuments{}));
}

// Path of the stored PDF in the current period, or nothing when the category is undecided or no
// regular file is there.
std::optional<fs::path> JsonReaderDteModel::get_pdf_category(const Json* dte, std::string_view codigo_generacion,
                                                             std::optional<std::string> category) const {
    const auto cat = _category_of(dte, std::move(category));
    if (!cat) return std::nullopt;
    const auto path = pdf_path(*cat, codigo_generacion);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
    return path;
}

PdfOutcome JsonReaderDteModel::delete_pdf(const Json* dte, std::string_view codigo_generacion,
                                          std::optional<std::string> category) {
    const auto cat = _category_of(dte, std::move(category));
    if (!cat) {
        std::cout << "PDF dont have a category" << std::endl;
        return {false, "The pdf was not deleted"};
    }
    // The category is already known, so no document is passed. A missing file and a failed removal
    // lead to the same refusal below.
    const auto path = get_pdf_category(nullptr, codigo_generacion, cat);
    std::error_code ec;
    if (path && fs::remove(*path, ec)) return {true, "The pdf was deleted"};
    return {false, "The pdf was not deleted"};
}

// Moves the stored PDF from the model's period to another one under the same category and file
// name. The document's row in the store is not touched, so the caller has to move that itself.
PdfOutcome JsonReaderDteModel::move_pdf(std::string_view category, std::string_view codigo_generacion,
                                        std::string_view to_year, std::string_view to_month) {
    const auto source = get_pdf_category(nullptr, codigo_generacion, std::string(category));
    if (!source) return {false, "The PDF file does not exist in the current period"};
    const auto folder = _pdf_folder(category, to_year, to_month);
    if (!folder) return {false, "Error moving the PDF file"};
    // The target folder must exist for the rename. Errors of these file operations throw, while a
    // missing source or an unfit period is reported in the outcome.
    fs::create_directories(*folder);
    const fs::path destination = *folder / source->filename();
    fs::rename(*source, destination);
    return {true, "The PDF file was moved successfully"};
}

void JsonReaderDteModel::decrypt_and_save_pdf(const fs::path& out_path, const fs::path& stored_pdf) const {
    // Decryption comes before the output file is opened, since opening truncates it; a PDF that
    // cannot be decrypted leaves an existing file as it was.
    auto plain = security_model->decrypt_file(stored_pdf);
    if (!plain) throw SecurityError("The PDF file " + stored_pdf.string() + " could not be decrypted");
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(plain->data()), static_cast<std::streamsize>(plain->size()));
    // Closing writes out the remaining bytes, so the test afterwards also catches a failure at the
    // very end.
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + out_path.string());
}

void JsonReaderDteModel::save_json(const fs::path& out_path, Json& dte) const {
    // Works on the caller's own document, which loses its internal fields too; pass a copy if the
    // metadata is still needed.
    clean_internal_fields(dte);
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << json_text::indented(dte, 4);
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + out_path.string());
}

}  // namespace fiscora
