/*
 * Imports electronic tax documents from JSON files and streams a record for each document or
 * failed file to a sink. load_dtes_from_local_files takes the files in batches, has them decoded
 * and validated, and hands the accepted documents to _execute_batch_insert, which settles period,
 * party and owner before the controller of each business stores them. Partial results come back
 * keyed by code or file path and are merged into the waiting records before the sink sees them.
 * Controllers, the PDF listing and the business id are members shared between batches, so one
 * object should run one import at a time.
 */
#include "fiscora/models/json_reader_user_business_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/record_ids.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/parallel_chunks.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

namespace fs = std::filesystem;

namespace {

// The lookup runs once, on the first call. A logger registered under this name after that is not
// picked up, and the default logger stays in use.
std::shared_ptr<spdlog::logger> log() {
    static auto logger = spdlog::get("json_reader_user_business_model") ? spdlog::get("json_reader_user_business_model")
                                                                          : spdlog::default_logger();
    return logger;
}

// The whole file, read without a stream buffer (which would cost an 8 KB
// allocation per file).
std::string read_source_file(const fs::path& file) {
#ifdef _WIN32
    std::FILE* in = _wfopen(file.c_str(), L"rb");
#else
    std::FILE* in = std::fopen(file.c_str(), "rb");
#endif
    if (in == nullptr) throw std::runtime_error("Cannot read " + file.string());
    // Buffering has to be switched off before the first read on the stream; the C library does not
    // allow it afterwards.
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // When the size can't be determined the buffer starts empty. The first read then takes 0
    // bytes, which equals the buffer size, so the loop below reads the whole file in 4096-byte
    // pieces.
    std::string bytes(ec ? 0 : static_cast<std::size_t>(size), '\0');
    std::size_t filled = std::fread(bytes.data(), 1, bytes.size(), in);
    // A file that grew meanwhile is read to its end.
    char more[4096];
    // Runs on only while the buffer is exactly full. If the first read came up short, filled is
    // below the size, the loop is skipped and the final resize cuts off the unread zero bytes.
    for (std::size_t n; filled == bytes.size() && (n = std::fread(more, 1, sizeof more, in)) > 0; filled = bytes.size())
        bytes.append(more, n);
    std::fclose(in);
    bytes.resize(filled);  // what could be read, as a stream would give it
    return bytes;
}

// The pointer refers into v, so it is valid only while v lives and is not changed. A missing key,
// a non-object v and a member of another type give the same null, which text_of accepts, so the
// two can be chained without checks between them.
const JsonObject* obj(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const Json* m = v.get_object().if_contains(key);
    return m && m->is_object() ? &m->get_object() : nullptr;
}

// Returns a copy, so the result may outlive the document. A number under the key counts as absent,
// the same as a missing key; an empty string counts as present.
std::optional<std::string> text_of(const JsonObject* o, std::string_view key) {
    if (o == nullptr) return std::nullopt;
    const Json* m = o->if_contains(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->get_string());
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of accented UTF-8 letters would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Accepts the forms a filter may arrive in: true, a non-zero integer, "1", or "true" in any letter
// case. A missing key, null, a fraction or another text such as "yes" counts as off.
bool flag(const JsonObject& filters, std::string_view key) {
    const Json* v = filters.if_contains(key);
    if (v == nullptr) return false;
    if (v->is_bool()) return v->get_bool();
    if (v->is_int64()) return v->get_int64() != 0;
    if (v->is_uint64()) return v->get_uint64() != 0;
    if (v->is_string()) return lower(std::string(v->get_string())) == "true" || v->get_string() == "1";
    return false;
}

// Looks in the document itself, then in the copy under original_json, then takes the fallback, and
// ends at "01" when that is empty too. Only a missing or non-string value moves on to the next
// source; the result is trimmed. The temporary Json built for original_json lives until the end of
// its statement, which is enough because text_of copies the string out.
std::string ambiente_of(const Json& dte, const std::string& fallback) {
    std::optional<std::string> value = text_of(obj(dte, "identificacion"), "ambiente");
    if (!value)
        if (const JsonObject* original = obj(dte, "original_json"))
            value = text_of(obj(Json(*original), "identificacion"), "ambiente");
    if (!value) value = fallback.empty() ? std::string("01") : fallback;
    return std::string(text_utils::trim(*value));
}

// Events are tested before tipoDte, so an event gets its own tag even if it also carries a
// document type. A document that has neither yields an empty tag.
std::string tag_of(const Json& dte) {
    if (JsonReaderDteModel::is_invalidation_event(dte)) return "einv";
    if (JsonReaderDteModel::is_return_event(dte)) return "er";
    return text_of(obj(dte, "identificacion"), "tipoDte").value_or("");
}

// Sorts failures by the wording of their message, so changing an exception text can change the
// reported status. "Missing 'correo' in the party block" contains "missing" and counts as invalid
// data, although it is thrown as a plain runtime_error.
bool invalid_data_failure(const std::string& text) {
    const std::string l = lower(text);
    for (const char* word : {"missing", "invalid", "data is none", "identificacion", "fecemi", "codigogeneracion"})
        if (l.find(word) != std::string::npos) return true;
    return false;
}

// Only documents in these categories may be filed under the month of the mail they came with
// instead of their own issue month.
const std::set<std::string, std::less<>> PURCHASE_CATEGORIES{
    "_purchases", "_other_purchases", "_returned_purchases", "_returned_other_purchases", "PURCHASES", "OTHER_PURCHASES"};

// Statuses that the outcome of a controller batch must not overwrite. They matter when two files
// carry the same code: the later one may have replaced the shared result with its own error while
// the earlier one is still pending.
const std::set<std::string, std::less<>> PRE_RESOLVED{"DTE_NOT_BELONG", "ERROR_BATCH_INSERT", "ERROR_INVALID_DATA",
                                                      "ERROR_PROCESSING_DOCUMENT"};

}  // namespace

// ------------------------------------------------------------ the record

Json ImportResultRecord::to_json() const {
    // The presence of origin, not its content, selects the mail shape of the record. That shape
    // leaves out new_contributor and the other optional fields of the ordinary one and sends the
    // amount as a number.
    if (origin) {
        // The amount is kept as text and turned into a number only if it parses as one: "12.50"
        // goes out as a number, while an empty or unparsable text goes out unchanged.
        Json amount = Json(resumen);
        if (!resumen.empty())
            if (auto number = json_text::try_parse(resumen); number && number->is_number()) amount = *number;
        JsonObject mail{{"file_path", file_path},
                        {"codigo_generacion", codigo_generacion},
                        {"contributor", contributor},
                        {"name_business", name_business},
                        {"status", status},
                        {"business_id", business_id},
                        {"resumen", amount},
                        {"origin", *origin},
                        {"compressed_filename", compressed_filename},
                        {"external_link", external_link},
                        {"date", date},
                        {"year", year},
                        {"month", month}};
        if (!tipo_dte.empty()) mail["tipo_dte"] = tipo_dte;
        if (message) mail["message"] = *message;
        return mail;
    }
    JsonObject out{{"file_path", file_path},   {"codigo_generacion", codigo_generacion},
                   {"contributor", contributor}, {"name_business", name_business},
                   {"tipo_dte", tipo_dte},     {"status", status},
                   {"new_contributor", new_contributor}, {"business_id", business_id},
                   {"year", year},             {"month", month},
                   {"resumen", resumen},       {"date", date}};
    // Optional fields are written only when set, so a reader of the JSON can tell an absent value
    // from an empty one.
    if (ambiente) out["ambiente"] = *ambiente;
    if (message) out["message"] = *message;
    // Category has three states: not set leaves the key out, set but empty writes null, and set
    // with text writes the text. The nested optional exists to keep the first two apart.
    if (category) out["category"] = *category ? Json(**category) : Json(nullptr);
    if (existing_period) out["existing_period"] = *existing_period;
    if (fecha_emision) out["fecha_emision"] = *fecha_emision;
    if (has_errors) out["has_errors"] = *has_errors;
    if (dte_processing)
        out["dte_processing"] = JsonObject{{"year_path", dte_processing->first}, {"month_path", dte_processing->second}};
    return out;
}

// Overlays a partial result on the record built while reading. Only keys that are present with the
// expected type overwrite a field, so values the batch step does not supply, such as date, survive
// the merge.
void ImportResultRecord::merge(const JsonObject& p) {
    auto str = [&](const char* key, std::string& field) {
        if (const Json* v = p.if_contains(key); v && v->is_string()) field = std::string(v->get_string());
    };
    // Can set an optional field but not clear it: a null or a non-string value in the partial
    // leaves the earlier value in place.
    auto opt = [&](const char* key, std::optional<std::string>& field) {
        if (const Json* v = p.if_contains(key); v && v->is_string()) field = std::string(v->get_string());
    };
    str("file_path", file_path);
    str("codigo_generacion", codigo_generacion);
    str("contributor", contributor);
    str("name_business", name_business);
    str("tipo_dte", tipo_dte);
    str("status", status);
    str("business_id", business_id);
    str("year", year);
    str("month", month);
    str("resumen", resumen);
    str("date", date);
    opt("ambiente", ambiente);
    opt("message", message);
    opt("existing_period", existing_period);
    opt("fecha_emision", fecha_emision);
    opt("origin", origin);
    str("compressed_filename", compressed_filename);
    str("external_link", external_link);
    if (const Json* v = p.if_contains("new_contributor"); v && v->is_bool()) new_contributor = v->get_bool();
    // Unlike the fields above, a null here is meaningful. It marks the category as known to be
    // empty, which to_json then writes as null instead of dropping the key.
    if (const Json* v = p.if_contains("category")) {
        if (v->is_string())
            category = std::optional<std::string>(std::string(v->get_string()));
        else if (v->is_null())
            category = std::optional<std::string>();
    }
    if (const Json* v = p.if_contains("has_errors"); v && v->is_bool()) has_errors = v->get_bool();
    // A missing half of the pair becomes an empty string, so the pair exists whenever the partial
    // holds the object.
    if (const Json* v = p.if_contains("dte_processing"); v && v->is_object())
        if (const JsonObject* d = &v->get_object())
            dte_processing = std::make_pair(text_of(d, "year_path").value_or(""), text_of(d, "month_path").value_or(""));
}

// ------------------------------------------------------------ the model

JsonReaderUserBusinessModel::JsonReaderUserBusinessModel(Session& session_, TranslationsModel& texts,
                                                         JsonObject dte_filters, std::optional<Uint128> business_id_,
                                                         const Json& business_documents_)
    : session(session_), translation_model(texts), business_id(business_id_) {
    // Fetched once here, with its {tipo_evento} placeholder intact. The placeholder is filled for
    // each unsupported event while files are read, possibly on several threads, which then only
    // read this string.
    dte_event_unsupported_msg = translation_model.get_translation(
        "dte_event_unsupported_msg", {}, "Tipo de evento {tipo_evento} no soportado actualmente");
    business_documents = business_documents_from_json(business_documents_);
    // An array may mix objects carrying document_number with plain number strings; entries of
    // other kinds are skipped. Input that is not an array supplies its numbers through the map
    // parsed just above.
    if (business_documents_.is_array()) {
        for (const auto& entry : business_documents_.get_array()) {
            if (entry.is_object()) {
                if (auto n = text_of(&entry.get_object(), "document_number")) business_documents_set.insert(*n);
            } else if (entry.is_string()) {
                business_documents_set.insert(std::string(entry.get_string()));
            }
        }
    } else {
        for (const auto& [number, type] : business_documents) business_documents_set.insert(number);
    }
    include_test_environment = flag(dte_filters, "include_test_environment");
    include_unsigned = flag(dte_filters, "include_unsigned");
    include_without_reception_stamp = flag(dte_filters, "include_without_reception_stamp");
    export_decrypted_downloads = flag(dte_filters, "export_decrypted_downloads");
    // Pairs each filter with the status it concerns, so it has to be built after the flags have
    // been read.
    error_cases = {{include_unsigned, "ERROR_SIGNATURE"}, {include_without_reception_stamp, "ERROR_RECEPTION_STAMP"}};
    // The controller receives the business id and documents as they stand now, so both must be
    // filled before this point. It also gets the addresses of the session and the translations,
    // which this object holds by reference; both have to outlive it.
    json_reader_dte_controller =
        std::make_unique<JsonReaderDteController>(&session, business_id, business_documents, &translation_model);
    // Without numbers given, those of the business record decide the party.
    if (business_documents_set.empty())
        for (const auto& [number, type] : json_reader_dte_controller->business_documents)
            business_documents_set.insert(number);
}

JsonReaderUserModel& JsonReaderUserBusinessModel::user_model() {
    // Built on first use and then kept, so an import that does not need the user model does not
    // pay for it.
    if (!user_model_) user_model_ = std::make_unique<JsonReaderUserModel>(session, &translation_model, true);
    return *user_model_;
}

// Returns the controller bound to the given business, and may bind one as a side effect. The main
// controller, if it has no business yet, adopts the first id asked for; other ids get controllers
// of their own. For the ids 7, 9, 7 in that order the answers are the main controller, a new one
// for 9, and the main one again.
JsonReaderDteController& JsonReaderUserBusinessModel::controller_for(const Uint128& id) {
    auto& own = *json_reader_dte_controller;
    if (!own.business_id) own.set_business(id);
    if (*own.business_id == id) return own;
    // The lookup inserts an empty slot for an unknown id, and the next line fills it. The
    // controller is held by pointer, so references handed out earlier stay valid when the map
    // grows.
    auto& other = other_controllers_[id];
    if (!other) other = std::make_unique<JsonReaderDteController>(&session, id, BusinessDocuments{}, &translation_model);
    return *other;
}

// ------------------------------------------------------------ parties

std::optional<std::string> JsonReaderUserBusinessModel::get_dte_subject_business(const std::string& direction,
                                                                                 const std::string& tipo_dte,
                                                                                 const Json& dte) {
    // Works out the name of the block that describes the user's own side of the document. An event
    // is recognised by its tag, by its content or by a tipoEvento key, so the result does not rest
    // on the tag alone. The name is no promise that the block exists; the batch step checks that
    // before using it.
    const bool event = tipo_dte == "einv" || tipo_dte == "er" || JsonReaderDteModel::is_invalidation_event(dte) ||
                       (obj(dte, "identificacion") && obj(dte, "identificacion")->contains("tipoEvento"));
    if (direction != "sales" && direction != "purchases") return std::nullopt;
    // An event names its original in `documento`; one without that block
    // (a return event carries its parties) falls through to them.
    if (event && obj(dte, "documento") != nullptr) return "documento";
    // The lambda is called on the spot, so this is a plain bool telling whether the document has a
    // receptor object.
    const bool has = [&](const char* k) { return obj(dte, k) != nullptr; }("receptor");
    if (direction == "sales") {
        if (tipo_dte == "15") return obj(dte, "emisor") ? "emisor" : "donatario";
        return "emisor";
    }
    // These two types may name the other party in a block of their own, and receptor wins when it
    // is present. A purchase of type "14" without receptor gives "sujetoExcluido"; with one it
    // gives "receptor".
    if (tipo_dte == "14") return has ? "receptor" : "sujetoExcluido";
    if (tipo_dte == "15") return has ? "receptor" : "donante";
    return "receptor";
}

// Finds the direction first and then the matching block. When company numbers are known, the
// document itself has to show the direction and the fallback is ignored; a document without one
// gives no result, which the batch step reports as DTE_NOT_BELONG. The fallback counts only when
// no numbers are known.
std::optional<std::string> JsonReaderUserBusinessModel::get_dte_subject_business_by_company_docs(
    const std::string& tipo_dte, const Json& dte, const std::string& fallback) const {
    std::optional<std::string> direction;
    if (!business_documents_set.empty()) {
        std::optional<std::string> type;
        if (auto t = text_of(obj(dte, "identificacion"), "tipoDte")) type = t;
        direction = JsonReaderDteModel::get_document_direction(dte, business_documents_set, type);
    } else {
        direction = fallback;
    }
    if (!direction) return std::nullopt;
    return get_dte_subject_business(*direction, tipo_dte, dte);
}

std::optional<std::pair<std::string, Uint128>> JsonReaderUserBusinessModel::get_business_document(
    const JsonObject& subject) {
    // The order is a preference: nit is tried only if nrc is missing or gives no id. Spaces and
    // hyphens are removed first, so different ways of writing the same number lead to the same id.
    for (const char* key : {"nrc", "nit"}) {
        if (auto value = text_of(&subject, key)) {
            const std::string digits = UtilsModel::remove_spaces_and_hyphens(*value);
            if (auto id = JsonReaderBusinessModel::business_id_of(digits)) return std::make_pair(std::string(key), *id);
        }
    }
    return std::nullopt;
}

JsonObject JsonReaderUserBusinessModel::create_business_data(const JsonObject& subject, const Json& default_theme,
                                                             const std::pair<std::string, Uint128>&) {
    // The thrown text starts with "Missing", and that wording is what makes the batch step report
    // the document as ERROR_INVALID_DATA instead of a processing error.
    const auto required = [&](const char* key) {
        auto value = text_of(&subject, key);
        if (!value) throw std::runtime_error(fmt::format("Missing '{}' in the party block", key));
        return *value;
    };
    const std::string nombre = required("nombre");
    const std::string telefono = required("telefono");
    const std::string correo = required("correo");
    JsonObject mailboxes{
        {"INBOX", JsonObject{{"active", 1}, {"source", "Receiver"}, {"display_name", "inbox"},
                             {"normalized_name", "INBOX"}, {"is_default", 1}}},
        {"SENT", JsonObject{{"active", 0}, {"source", "Sender"}, {"display_name", "sent"},
                            {"normalized_name", "SENT"}, {"is_default", 1}}}};
    // The account starts inactive and without a password, since the document supplies only an
    // address. That address serves both as a field and as the key under email_accounts.
    JsonObject account{{"email_provider", ""},
                       {"email", correo},
                       {"app_password", ""},
                       {"authentication_method", "App Password"},
                       {"status", "Inactive"},
                       {"mailboxes", mailboxes}};
    JsonObject information{{"name_legal", nombre},
                           {"name_business", text_of(&subject, "nombreComercial").value_or("")},
                           {"phone_number", ""},
                           {"cellphone_number", telefono},
                           {"email_accounts", JsonObject{{correo, account}}}};
    // A missing address block leaves this null, which text_of accepts, so the location fields
    // below become empty strings instead of failing the registration.
    const JsonObject* direccion = subject.if_contains("direccion") && subject.at("direccion").is_object()
                                      ? &subject.at("direccion").get_object()
                                      : nullptr;
    JsonObject location{{"country", ""},
                        {"department", text_of(direccion, "departamento").value_or("")},
                        {"municipality", text_of(direccion, "municipio").value_or("")},
                        {"address", text_of(direccion, "complemento").value_or("")},
                        {"district", ""}};
    // Holds one entry for each identity number found, so the list can be empty. A numDocumento is
    // taken only when tipoDocumento is exactly "13"; with another type or none it is ignored.
    JsonArray documents;
    if (auto nrc = text_of(&subject, "nrc"))
        documents.push_back(JsonObject{{"document_type", "Registro de IVA"}, {"document_number", *nrc}, {"document_name", nombre}});
    if (auto nit = text_of(&subject, "nit"))
        documents.push_back(JsonObject{{"document_type", "36"}, {"document_number", *nit}, {"document_name", nombre}});
    if (auto num = text_of(&subject, "numDocumento"); num && text_of(&subject, "tipoDocumento") == "13")
        documents.push_back(JsonObject{{"document_type", "13"}, {"document_number", *num}, {"document_name", nombre}});
    // The defaults are replaced key by key, so a session theme that gives only a style keeps the
    // name set here.
    JsonObject theme{{"name", "litera"}, {"style", "light"}};
    if (const JsonObject* t = obj(default_theme, "theme")) {
        if (const Json* n = t->if_contains("name")) theme["name"] = *n;
        if (const Json* s = t->if_contains("style")) theme["style"] = *s;
    }
    return {{"business_information", information}, {"location", location}, {"documents", documents}, {"theme", theme}};
}

// ------------------------------------------------------------ reading files

std::vector<std::pair<std::optional<Json>, ImportResultRecord>> JsonReaderUserBusinessModel::_process_and_validate_file(
    const fs::path& file, const ImportResultRecord& record) {
    // Gives one pair for each document in the file. An empty first half means the record already
    // carries its final error status; a filled one is a document still to be inserted. The
    // function can run on several threads at once, so it must keep its results in locals and not
    // write to members.
    std::vector<std::pair<std::optional<Json>, ImportResultRecord>> out;
    const std::string name = file.filename().string();
    try {
        const std::string bytes = read_source_file(file);
        DecodeOptions options;
        options.source_hint = file.parent_path().string();
        options.fallback_name = name;
        auto parsed = dte_cleaner_.decode_and_parse(std::string_view(bytes), options);
        if (!parsed || parsed->empty()) {
            ImportResultRecord r = record;
            r.status = "ERROR_INVALID_DATA";
            r.codigo_generacion = name;
            out.emplace_back(std::nullopt, std::move(r));
            return out;
        }
        const ValidationSettings settings{include_test_environment, include_unsigned, include_without_reception_stamp};
        for (auto& result : *parsed) {
            // Each document starts from a fresh copy of the caller's record. An error set for one
            // document therefore does not leak into the next, while the file path is kept in each.
            ImportResultRecord r = record;
            Json dte = std::move(result.data);
            const ValidationOutcome valid = dte_cleaner_.validate_dte(dte, result.data_keys_list, settings);
            if (!valid.passed) {
                r.status = valid.code.value_or("ERROR_INVALID_DATA");
                r.message = valid.message;
                r.codigo_generacion = result.codigo_generacion;
                out.emplace_back(std::nullopt, std::move(r));
                continue;
            }
            if (JsonReaderDteModel::is_unsupported_event(dte)) {
                std::string tipo = "17";
                // The event type may be stored as text or as another JSON value. A string is used
                // as it is and other values in their compact form, so the number 5 shows up in the
                // message as "5".
                if (const JsonObject* ident = obj(dte, "identificacion"))
                    if (const Json* t = ident->if_contains("tipoEvento"))
                        tipo = t->is_string() ? std::string(t->get_string()) : json_text::compact(*t);
                r.status = "DTE_EVENT_UNSUPPORTED";
                r.tipo_dte = "eoe";
                r.message = text_format::fill(dte_event_unsupported_msg, {{"tipo_evento", tipo}});
                r.codigo_generacion = result.codigo_generacion;
                out.emplace_back(std::nullopt, std::move(r));
                continue;
            }
            r.date = result.fecha_emision;
            r.codigo_generacion = result.codigo_generacion;
            // With an empty fallback this ends at "01" if neither the document nor its
            // original_json names a value.
            r.ambiente = ambiente_of(dte, "");
            out.emplace_back(std::move(dte), std::move(r));
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "Error processing {}: {}", file.string(), e.what());
        // One exception discards the documents of this file that were already accepted. If the
        // third of four fails this way, the caller gets a single error record for the file and not
        // two documents plus an error.
        out.clear();
        ImportResultRecord r = record;
        r.status = "ERROR_INVALID_DATA";
        r.codigo_generacion = name;
        r.message = e.what();
        out.emplace_back(std::nullopt, std::move(r));
    }
    return out;
}

// ------------------------------------------------------------ the batch step

std::map<std::string, JsonObject> JsonReaderUserBusinessModel::_execute_batch_insert(
    std::vector<ImportBatchItem>& items, JsonReaderBusinessModel& business_model,
    const std::string& transaction_category, const std::optional<EmailContext>& download_context,
    bool use_email_date, const std::optional<Period>& destination_period) {
    // Keyed by document code, or by file path when no code could be found. Some failures are filed
    // under both keys, so the caller can find them either way.
    std::map<std::string, JsonObject> results;
    std::vector<std::string> order;  // keys in the order filed
    auto file = [&](const std::string& key, JsonObject partial) {
        // A second result for the same key replaces the first, so two files with the same code end
        // up sharing the later outcome.
        if (!results.contains(key)) order.push_back(key);
        results[key] = std::move(partial);
    };
    // A document that passed the checks and waits for its controller. It refers to its item by
    // index, because the document itself is moved out of the item before the insert while the
    // item's record is still needed for the PDF step.
    struct Pending {
        std::string code;
        std::size_t item;
        Uint128 business;
        std::vector<DteBatchItem> inserts;
    };
    std::vector<Pending> pending;
    const std::string fallback = transaction_category.empty() ? "sales" : transaction_category;

    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        // Used in messages and as a result key. An item without a path gets its position instead,
        // such as "item_3".
        const std::string path = !item.record.file_path.empty() ? item.record.file_path : "item_" + std::to_string(i);
        // Declared outside the try block so that the handler can file the error under the code if
        // it was already known when the failure came.
        std::string code;
        // Puts the mail's period on failed downloads, which leave the loop without a period of
        // their own in the partial.
        auto add_download = [&](JsonObject& partial) {
            if (item.download && download_context) {
                partial["year"] = download_context->year_path;
                partial["month"] = download_context->month_path;
            }
        };
        try {
            const Json& dte = item.dte;
            if (dte.is_null()) throw std::invalid_argument("Data is None for file: " + path);
            const JsonObject* ident = obj(dte, "identificacion");
            if (ident == nullptr || ident->empty())
                throw std::invalid_argument("Missing 'identificacion' in data for file: " + path);
            const auto fec = text_of(ident, "fecEmi");
            if (!fec) throw std::invalid_argument("Missing 'fecEmi' in identificacion for file: " + path);
            const std::string tag = tag_of(dte);
            // The code inside the document wins over the one found while reading. The two may
            // differ, which is why some errors are also filed by path.
            code = text_of(ident, "codigoGeneracion").value_or(item.record.codigo_generacion);
            if (code.empty()) throw std::invalid_argument("Missing codigoGeneracion for file: " + path);

            Period period;
            std::string date_source = "DTE";
            // A period chosen by the caller overrides both the document and the mail. The issue
            // date is still required in that case, because it is reported as fecha_emision, but
            // its length is not checked.
            if (destination_period) {
                period = *destination_period;
                date_source = "MANUAL";
            } else {
                if (fec->size() < 7) throw std::invalid_argument("Invalid fecEmi for file: " + path);
                // Cuts the period out of fixed positions: "2024-03-28" gives 2024 and 03. The
                // length check above guarantees that both cuts lie within the text.
                period = {fec->substr(0, 4), fec->substr(5, 2)};
                // Moves a downloaded purchase to the month of its mail, if that was asked for. A
                // purchase issued on 2024-03-28 that arrived in folder 2024-04 is filed under 2024
                // and 04 with source EMAIL. If both months agree, or the document is not a
                // purchase, its own date and the source DTE stay.
                if (item.download && use_email_date && !item.folder_period.empty()) {
                    const auto category = JsonReaderDteModel::get_category(
                        dte, business_id ? controller_for(*business_id).business_documents : business_documents);
                    if (category && PURCHASE_CATEGORIES.contains(*category) && item.folder_period != fec->substr(0, 7)) {
                        period = {item.folder_period.substr(0, 4), item.folder_period.substr(5, 2)};
                        date_source = "EMAIL";
                    }
                }
            }
            const auto subject = get_dte_subject_business_by_company_docs(tag, dte, fallback);
            if (!subject) {
                JsonObject partial{{"status", "DTE_NOT_BELONG"},
                                   {"message", text_format::fill(translation_model.get_translation(
                                                                     "dte_not_belong_to_contributor_description"),
                                                                 {{"codigo_generacion", code}})},
                                   {"codigo_generacion", code},
                                   {"file_path", item.record.file_path}};
                add_download(partial);
                file(code, partial);
                // Filed a second time under the path, because the waiting record may hold a
                // different code and would otherwise not find this result.
                if (code != item.record.file_path && !item.record.file_path.empty()) file(item.record.file_path, partial);
                continue;
            }
            const JsonObject* party = obj(dte, *subject);
            if (party == nullptr)
                throw std::invalid_argument(fmt::format("Missing '{}' subject data for file: {}", *subject, path));
            std::string total;
            // The total only informs the user. A failure to work it out therefore gives "0.00" and
            // does not reject the document.
            try {
                total = DteCatalogModel::get_total_amount(tag, dte).quantize(2).to_string();
            } catch (const std::exception&) {
                total = "0.00";
            }
            Uint128 owner;
            bool new_contributor = false;
            // With a fixed business, the documents that pass the checks go to it. Without one, the
            // owner comes from the party block, and the business is registered on the way if need
            // be.
            if (business_id) {
                owner = *business_id;
            } else {
                const auto document = get_business_document(*party);
                if (!document) throw std::runtime_error("No business document found for file: " + path);
                const JsonObject record = create_business_data(*party, session.DEFAULT_THEME, *document);
                const auto registered = business_model.register_business(Json(record), document->second.to_string());
                if (!registered.business_id) {
                    // Another user's business: the document is not filed.
                    JsonObject partial{{"status", "ERROR_PROCESSING_DOCUMENT"},
                                       {"message", registered.message},
                                       {"codigo_generacion", code},
                                       {"file_path", item.record.file_path}};
                    add_download(partial);
                    file(code, partial);
                    continue;
                }
                owner = *registered.business_id;
                // An id can come back although ok is false. The document is then still filed under
                // that id, but the record does not announce a new contributor.
                new_contributor = registered.ok;
            }
            // Starts with a single empty category, which means one insert without a category. A
            // return event may belong to several categories and then gets one insert for each. The
            // list must not become empty, because the code below reads its last element.
            std::vector<std::optional<std::string>> categories{std::nullopt};
            if (tag == "er") {
                const auto found =
                    JsonReaderDteModel::get_return_categories(dte, controller_for(owner).business_documents);
                if (!found.empty()) categories.assign(found.begin(), found.end());
            }
            JsonObject partial{{"codigo_generacion", code},
                               {"contributor", text_of(party, "nombre").value_or("")},
                               {"name_business", text_of(party, "nombreComercial").value_or("")},
                               {"tipo_dte", tag},
                               {"ambiente", ambiente_of(dte, item.record.ambiente.value_or(""))},
                               {"resumen", total},
                               {"year", period.first},
                               {"month", period.second},
                               {"fecha_emision", *fec},
                               {"status", "SUCCESS"},
                               {"business_id", owner.to_string()},
                               {"new_contributor", new_contributor}};
            // Only the last category is reported here; the controller's result may replace it
            // after the insert.
            partial["category"] = categories.back() ? Json(*categories.back()) : Json(nullptr);
            if (item.download) {
                partial["file_path"] = item.record.file_path;
                partial["has_errors"] = item.has_errors;
                if (download_context)
                    partial["dte_processing"] =
                        JsonObject{{"year_path", download_context->year_path}, {"month_path", download_context->month_path}};
            }
            // Filed as SUCCESS before anything is stored. The insert step below then replaces the
            // status with what the controller reports.
            file(code, partial);
            // The parsed document is not read again here: the last insert takes it over.
            std::vector<DteBatchItem> inserts;
            inserts.reserve(categories.size());
            // Copies the document for each category but the last. With three categories that makes
            // two copies and one move; with one category nothing is copied.
            for (std::size_t c = 0; c + 1 < categories.size(); ++c)
                inserts.push_back({dte, code, tag, date_source, period, categories[c]});
            inserts.push_back({std::move(item.dte), code, tag, date_source, period, categories.back()});
            pending.push_back({code, i, owner, std::move(inserts)});
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(log(), "Error preparing document for batch from file: {}: {}", path, e.what());
            const std::string what = e.what();
            // The exception type decides first and the wording second, so a runtime_error about
            // missing data is still reported as invalid data and not as a processing failure.
            const bool invalid = dynamic_cast<const std::invalid_argument*>(&e) != nullptr || invalid_data_failure(what);
            const std::string key = code.empty() ? path : code;
            JsonObject partial{{"status", invalid ? "ERROR_INVALID_DATA" : "ERROR_PROCESSING_DOCUMENT"},
                               {"message", what},
                               {"codigo_generacion", key},
                               {"file_path", item.record.file_path}};
            add_download(partial);
            file(key, partial);
            if (key != item.record.file_path && !item.record.file_path.empty()) file(item.record.file_path, partial);
        }
    }
    if (pending.empty()) return results;

    // One controller batch per business (an import that registers businesses
    // may meet several): a document is never filed under another's id.
    std::vector<Uint128> owners;
    // Collects each owner once, in the order of first appearance: documents owned by 7, 9 and 7
    // give two batches, 7 and then 9.
    for (const auto& p : pending)
        if (std::find(owners.begin(), owners.end(), p.business) == owners.end()) owners.push_back(p.business);
    for (const auto& owner : owners) {
        try {
            JsonReaderDteController& ctl = controller_for(owner);
            std::vector<DteBatchItem> batch;
            // The inserts are moved out, so those in the pending list must not be read afterwards.
            // The later loops use only the code, the item index and the business.
            for (auto& p : pending)
                if (p.business == owner)
                    for (auto& insert : p.inserts) batch.push_back(std::move(insert));
            const InsertBatchOutcome inserted = ctl.insert_batch(batch);
            if (!inserted.ok) {
                SPDLOG_LOGGER_ERROR(log(), "Batch insert failed: {}", inserted.message);
                // A failed batch marks the pending documents of this owner only. The loop then
                // goes on with the next owner, whose batch is separate.
                for (const auto& p : pending) {
                    if (p.business != owner) continue;
                    auto& partial = results[p.code];
                    if (PRE_RESOLVED.contains(std::string(partial["status"].as_string()))) continue;
                    partial["status"] = "ERROR_BATCH_INSERT";
                    partial["message"] = inserted.message;
                }
                continue;
            }
            // Holds pointers into batch, so batch must neither change nor go away while this map
            // is in use. It gives the event steps below access to the documents of the same batch
            // by code; if a code occurs more than once, the last entry wins.
            std::map<std::string, const Json*> linked;
            for (const auto& b : batch) linked[b.codigo_generacion] = &b.document;
            for (const auto& p : pending) {
                if (p.business != owner) continue;
                auto& partial = results[p.code];
                if (PRE_RESOLVED.contains(std::string(partial["status"].as_string()))) continue;
                auto found = inserted.results.find(p.code);
                if (found == inserted.results.end()) {
                    SPDLOG_LOGGER_WARN(log(), "No detailed result for {} (file {}, mode {}, {} results)", p.code,
                                       items[p.item].record.file_path, items[p.item].download ? "download" : "normal",
                                       inserted.results.size());
                    continue;
                }
                const DteBatchResult& r = found->second;
                // The controller has the last word here, so a document filed as SUCCESS above can
                // still end in another status, with its message and the period it already exists
                // in.
                partial["status"] = r.status;
                if (r.category) partial["category"] = *r.category;
                if (r.status != "SUCCESS") {
                    partial["message"] = r.message;
                    if (r.existing_period && !r.existing_period->empty()) partial["existing_period"] = *r.existing_period;
                    continue;
                }
                const std::string tag = std::string(partial["tipo_dte"].as_string());
                // Follow-up work for events runs only once the event itself was reported as
                // SUCCESS, so a rejected event does not affect other documents.
                if (tag == "einv") _process_invalidations_for_item(p.code, linked);
                if (tag == "er") _process_returns_for_item(p.code, linked);
                // The PDF beside the file.
                if (r.category && r.period && !items[p.item].record.file_path.empty()) {
                    try {
                        const fs::path json_file(items[p.item].record.file_path);
                        fs::path folder = json_file.parent_path();
                        // A download without errors looks for its PDF in the mail folder, built as
                        // location, address, year and month. Local files, and downloads lying in
                        // an error folder, look beside the JSON file instead.
                        if (items[p.item].download && download_context && !items[p.item].has_errors)
                            folder = download_context->download_location / download_context->email /
                                     download_context->year_path / download_context->month_path;
                        // Each folder is listed once per import, when first looked in.
                        JsonReaderDteModel::add_pdf_listing(pdf_listing_, folder);
                        // The model is chosen by the period the controller reports, not by the one
                        // worked out earlier: "2024-04" is split into "2024" and "04".
                        JsonReaderDteModel* model = ctl._get_dte_model(r.period->substr(0, 4), r.period->substr(5, 2), true);
                        model->set_pdf_filename_json_directory(json_file, *r.category, pdf_listing_, p.code, folder);
                    } catch (const std::exception& e) {
                        std::cout << "Error processing PDF for " << p.code << ": " << e.what() << std::endl;
                    }
                }
            }
            ctl._enforce_cache_limit();
        } catch (const std::exception& e) {
            std::cout << (download_context ? "Downloads batch insert failed: " : "Batch insert failed: ") << e.what()
                      << std::endl;
            for (const auto& p : pending) {
                if (p.business != owner) continue;
                results[p.code]["status"] = "ERROR_BATCH_OPERATION";
                results[p.code]["message"] = e.what();
            }
        }
    }
    return results;
}

// ------------------------------------------------------------ the stream

ImportOutcome JsonReaderUserBusinessModel::load_dtes_from_local_files(
    const std::vector<fs::path>& files, const std::string& transaction_category,
    const std::set<fs::path>& visited_folders, std::optional<Uint128> business_id_arg, const ImportSink& sink,
    std::size_t batch_size, bool use_email_date_as_reference, const std::optional<EmailContext>& email_context,
    bool download_mode, std::size_t processed_files) {
    ImportOutcome outcome;
    // A business given to the constructor wins over the argument. If the argument is taken, it
    // stays set for later calls on this object as well.
    if (business_id_arg && !business_id) business_id = business_id_arg;
    JsonReaderBusinessModel business_model(session, &translation_model, business_id);
    // Drops the folder listings of an earlier import, so PDFs added since then are found.
    pdf_listing_.clear();
    // The sink controls the run: a false answer means stop. The total comes first so that a
    // listener can show progress before the first record.
    if (!sink(ImportCount{files.size()})) {
        outcome.cancelled = true;
        return outcome;
    }
    (void)visited_folders;  // the PDF folder of each file is listed when first looked in
    std::optional<EmailContext> download_context;
    std::string folder_period;
    std::unique_ptr<DteCleanerModel> download_cleaner;
    // Download handling needs both the mode and a mail context. With the mode alone, files are
    // read like local ones, though their records still carry has_errors.
    if (download_mode && email_context) {
        download_context = email_context;
        folder_period = email_context->year_path + "-" + email_context->month_path;
        download_cleaner = std::make_unique<DteCleanerModel>();
    }
    // A size of 0 would keep the loop below from advancing.
    if (batch_size == 0) batch_size = 50;
    // Numbering goes on from files handled earlier: with processed_files at 100, the first file
    // here is reported as 101.
    std::size_t count = processed_files;

    // The last batch may be shorter: 120 files with a size of 50 give the ranges 0 to 50, 50 to
    // 100 and 100 to 120, with the end excluded.
    for (std::size_t start = 0; start < files.size(); start += batch_size) {
        const std::size_t end = std::min(files.size(), start + batch_size);
        // Keeps the records in file order. Those with waits set get their status from the batch
        // insert; the others are already final.
        struct Output {
            std::size_t count;
            ImportResultRecord record;
            bool waits;
        };
        std::vector<Output> outputs;
        std::vector<ImportBatchItem> batch;
        // Local files are read, decoded and checked on several threads (the
        // cleaner only reads its settings and guards its memory), then taken
        // in their order. Downloads move their files, so they go one by one.
        using ReadFile = std::vector<std::pair<std::optional<Json>, ImportResultRecord>>;
        const bool downloads = download_mode && email_context;
        // Left empty for downloads, so the parallel pass below has nothing to do and those files
        // are handled in the loop after it.
        std::vector<ReadFile> read(downloads ? 0 : end - start);
        std::vector<std::optional<std::string>> read_failure(read.size());
        // The callback is noexcept, so an exception leaving it would end the program. Failures are
        // therefore stored as text in the slot of their file and thrown again later, in file
        // order. Each call writes only to its own index, which is why no lock is needed.
        parallel_chunks(read.size(), parallel_threads(8), 2, [&](std::size_t k) noexcept {
            try {
                ImportResultRecord record;
                record.file_path = files[start + k].string();
                read[k] = _process_and_validate_file(files[start + k], record);
            } catch (const std::exception& e) {
                read_failure[k] = e.what();
            } catch (...) {
                read_failure[k] = "unknown error";
            }
        });
        for (std::size_t f = start; f < end; ++f) {
            const fs::path& path = files[f];
            ++count;
            ImportResultRecord record;
            record.file_path = path.string();
            // Judged by the path text alone: a downloaded file whose path contains "ERRORS" at
            // some point counts as one that failed before.
            const bool has_errors = download_mode && path.string().find("ERRORS") != std::string::npos;
            if (download_mode) record.has_errors = has_errors;
            try {
                std::vector<std::pair<std::optional<Json>, ImportResultRecord>> parsed;
                if (downloads) {
                    auto got = _process_downloads_file(path, record, *download_cleaner, email_context->year_path,
                                                       email_context->month_path);
                    // An empty answer leaves parsed empty, which the check below turns into an
                    // invalid data record.
                    if (got) parsed = std::move(*got);
                } else {
                    if (read_failure[f - start]) throw std::runtime_error(*read_failure[f - start]);
                    parsed = std::move(read[f - start]);
                }
                if (parsed.empty()) {
                    record.status = "ERROR_INVALID_DATA";
                    record.codigo_generacion = path.filename().string();
                    if (download_mode && email_context) {
                        record.year = email_context->year_path;
                        record.month = email_context->month_path;
                    }
                    outputs.push_back({count, record, false});
                    continue;
                }
                for (auto& [dte, r] : parsed) {
                    if (!dte) {
                        outputs.push_back({count, r, false});
                        continue;
                    }
                    // The record is copied into the item and again into the output, since the
                    // batch step and the final report each need it. Several documents from one
                    // file share the same count.
                    ImportBatchItem item{std::move(*dte), r, count, download_mode, folder_period, has_errors};
                    batch.push_back(std::move(item));
                    outputs.push_back({count, r, true});
                }
            } catch (const std::exception& e) {
                // A failing file costs only its own record; the other files of the batch go on.
                SPDLOG_LOGGER_ERROR(log(), "{} in {} not a valid JSON", e.what(), path.string());
                record.status = "ERROR_INVALID_DATA";
                record.codigo_generacion = path.filename().string();
                record.message = e.what();
                if (download_mode && email_context) {
                    record.year = email_context->year_path;
                    record.month = email_context->month_path;
                }
                outputs.push_back({count, record, false});
            }
        }
        // Collected for one batch at a time, so a code that appears again in a later batch cannot
        // pick up an older result.
        std::map<std::string, JsonObject> results;
        if (!batch.empty())
            results = _execute_batch_insert(batch, business_model, transaction_category, download_context,
                                            use_email_date_as_reference);
        for (auto& out : outputs) {
            if (out.waits) {
                // The code read from the file is tried first and the path second, matching the two
                // keys under which the batch step files its results.
                auto found = results.find(out.record.codigo_generacion);
                if (found == results.end()) found = results.find(out.record.file_path);
                if (found == results.end())
                    SPDLOG_LOGGER_WARN(log(), "No batch insert result for {} (file {}, {} results)",
                                       out.record.codigo_generacion, out.record.file_path, results.size());
                else
                    out.record.merge(found->second);
            }
            // A file from the error folder that has now been imported is no longer needed there.
            // It must be judged after the merge, because the status is not known earlier.
            const bool recovered = download_mode && out.record.status == "SUCCESS" && out.record.has_errors.value_or(false);
            // The answer is kept until the recovered file has been removed, so a cancel at this
            // very record does not leave the file behind to be imported again.
            const bool go_on = sink(ImportRecordEvent{out.count, out.record});
            if (recovered) {
                std::error_code ec;
                // Removal reports through the error code and does not throw, so a locked file
                // leads to a warning and not to the end of the import.
                fs::remove(out.record.file_path, ec);
                if (ec)
                    SPDLOG_LOGGER_WARN(log(), "Could not remove recovered error file {}: {}", out.record.file_path,
                                       ec.message());
            }
            // The batch has already been stored when its records are reported. Cancelling
            // therefore stops the reports and the later batches but does not undo what was filed.
            if (!go_on) {
                outcome.cancelled = true;
                return outcome;
            }
        }
    }
    // The main controller and the ones made for other businesses each hold caches, so both groups
    // have to be cleared at the end.
    json_reader_dte_controller->clear_caches();
    for (auto& [id, ctl] : other_controllers_) ctl->clear_caches();
    return outcome;
}

// ------------------------------------------------------------ businesses of a user

MatchesOutcome JsonReaderUserBusinessModel::get_matches(const Uint128& user_id) const {
    // Ids without a readable record are skipped, and both lists grow together, so the id at a
    // position belongs to the business at the same position. The result may be shorter than the
    // user's list of ids.
    JsonReaderBusinessModel business_model(session, &translation_model);
    MatchesOutcome out;
    for (const auto& id : business_model.get_user_business_ids(user_id))
        if (auto record = business_model.get_business(id)) {
            out.businesses.push_back(std::move(*record));
            out.ids.push_back(id);
        }
    if (out.businesses.empty()) {
        out.message = "No businesses found for the user";
        return out;
    }
    out.ok = true;
    out.message = fmt::format("Found {} businesses for the user", out.businesses.size());
    return out;
}

// Blanks the stored credentials of the user's mail accounts and sets the accounts to inactive. The
// records are loaded first and then changed and written back one by one, so a user without records
// gets an early answer and no write takes place.
CleanOutcome JsonReaderUserBusinessModel::clean_hashed_fields_businesses(const Uint128& user_id) {
    JsonReaderBusinessModel business_model(session, &translation_model);
    CleanOutcome out;
    const auto ids = business_model.get_user_business_ids(user_id);
    std::vector<std::pair<Uint128, JsonObject>> records;
    for (const auto& id : ids)
        if (auto record = business_model.get_business(id)) records.emplace_back(id, std::move(*record));
    if (records.empty()) {
        out.message = "No businesses found for the user";
        std::cout << out.message << std::endl;
        return out;
    }
    for (auto& [id, record] : records) {
        // Records without this block, or without accounts in it, pass through unchanged and are
        // still written back below.
        Json* info = record.if_contains("business_information");
        if (info != nullptr && info->is_object()) {
            Json* accounts = info->get_object().if_contains("email_accounts");
            if (accounts != nullptr && accounts->is_object()) {
                for (auto& entry : accounts->get_object()) {
                    if (!entry.value().is_object()) continue;
                    // A reference into the record, so the assignments change what is written back.
                    // Keys that were absent are created with the blank value.
                    JsonObject& account = entry.value().get_object();
                    account["access_token"] = "";
                    account["refresh_token"] = "";
                    account["app_password"] = "";
                    account["status"] = "Inactive";
                    // The returned ids are derived from the account keys, not from the businesses:
                    // a business with two accounts adds two ids, one without accounts adds none.
                    out.ids.push_back(UtilsModel::string_to_uuid_int(entry.key()));
                }
            }
        }
        // A separate model bound to this business is made for each record, and the whole record is
        // written back under its own id rather than only the changed fields.
        JsonReaderBusinessModel editor(session, &translation_model, id);
        editor.register_business(Json(record), id.to_string());
    }
    out.ok = true;
    out.message = fmt::format("Cleaned hashed fields for user {}", user_id.to_string());
    return out;
}

}  // namespace fiscora
