// Recording the MH status query's answers in the stored documents' metadata.
#include <iostream>
#include <map>
#include <stdexcept>

#include "fiscora/models/dte_status_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/utils/uuid_utils.h"

namespace fiscora {
namespace {

bool has_content(const Json* value) {
    if (value == nullptr || value->is_null()) return false;
    if (value->is_string()) return !value->get_string().empty();
    if (value->is_array()) return !value->get_array().empty();
    if (value->is_object()) return !value->get_object().empty();
    return true;
}

std::string status_of(const Json& answer) {
    if (!answer.is_object()) return {};
    const Json* status = answer.get_object().if_contains("status");
    return status != nullptr && status->is_string() ? std::string(status->get_string()) : std::string();
}

std::optional<DocId> entry_id(const JsonObject& entry) {
    if (const Json* code = entry.if_contains("codigo_generacion"); code != nullptr && code->is_string())
        return uuid_utils::document_id(code->get_string());
    const Json* id = entry.if_contains("doc_id");
    if (id == nullptr) return std::nullopt;
    if (id->is_uint64()) return DocId::from_u64(id->get_uint64());
    if (id->is_int64() && id->get_int64() >= 0) return DocId::from_u64(static_cast<std::uint64_t>(id->get_int64()));
    if (id->is_string()) return DocId::from_string(id->get_string());
    return std::nullopt;
}

JsonObject* table_of(JsonObject& tables, std::string_view name) {
    Json* table = tables.if_contains(name);
    return table != nullptr && table->is_object() ? &table->get_object() : nullptr;
}

// Merges a stored record into the row of `key` (as upsert does), or adds it.
void upsert_row(JsonObject& table, const std::string& key, const Json& record) {
    Json& row = table[key];
    if (!row.is_object()) row = JsonObject();
    for (const auto& member : record.get_object()) row.get_object()[member.key()] = member.value();
}

}  // namespace

bool JsonReaderDteModel::_mh_answer_recordable(const Json& stored, const Json& answer) {
    if (!answer.is_object() || answer.get_object().empty()) return false;
    const std::string status = status_of(answer);
    if (status == "failed" || status == "waiting" || status == "finished") return false;
    if (status == "error") {
        const Json* meta = stored.is_object() ? stored.get_object().if_contains("_fiscora") : nullptr;
        const Json* recorded = meta != nullptr && meta->is_object() ? meta->get_object().if_contains("mh_status")
                                                                     : nullptr;
        if (recorded != nullptr && PROTECTED_MH_STATUSES.contains(status_of(*recorded))) return false;
    }
    return true;
}

bool JsonReaderDteModel::_apply_mh_status(Json& document, Json& answer) {
    JsonObject& meta = _ensure_internal(document);
    if (!answer.is_object()) answer = JsonObject();
    JsonObject& a = answer.get_object();

    bool recovered = false;
    if (auto it = a.find("selloRecepcion"); it != a.end()) {
        Json stamp = it->value();
        a.erase(it);
        if (has_content(&stamp) && !has_content(meta.if_contains("reception_stamp"))) {
            meta["reception_stamp"] = stamp;
            meta["reception_stamp_recovered"] = true;
            a["reception_stamp_recovered"] = true;
            recovered = true;
        }
    }
    if (const Json* adjustments = a.if_contains("ajustes"); has_content(adjustments)) {
        // Inserting members moves the others: take the text before.
        std::string description = _generate_adjustment_description(*adjustments);
        a["status"] = "adjusted";
        a["details"] = "Ajustado";
        a["adjustments_description"] = std::move(description);
    }
    meta[METADATA_KEY_MH_STATUS] = answer;

    Json* internal = meta.if_contains("internal_status");
    JsonObject* internal_object = internal != nullptr && internal->is_object() ? &internal->get_object() : nullptr;
    const bool invalidated = status_of(answer) == "invalidated" || a.contains("invalidacion") ||
                             a.contains("invalidation_date") ||
                             (internal_object != nullptr && status_of(*internal) == "invalidated");
    if (invalidated) {
        std::optional<Json> date;
        if (const Json* d = a.if_contains("invalidation_date"); has_content(d)) {
            date = *d;
        } else if (const Json* inv = a.if_contains("invalidacion"); inv != nullptr && inv->is_object()) {
            if (const Json* f = inv->get_object().if_contains("fechaInval"); has_content(f)) date = *f;
        }
        if (date) {
            if (internal_object != nullptr) (*internal_object)["invalidation_date"] = *date;
            meta["invalidation_date"] = *date;  // last: it may move `internal_status`
        }
    } else {
        if (internal_object != nullptr) internal_object->erase("invalidation_date");
        meta.erase("invalidation_date");
    }
    return recovered;
}

JsonReaderDteModel::MhStatusOutcome JsonReaderDteModel::update_document_status(std::optional<std::string> category,
                                                                               Json& document,
                                                                               std::string_view codigo_generacion,
                                                                               Json& dte_status) {
    const auto id = uuid_utils::document_id(codigo_generacion);
    if (!db || db->closed() || !id) return {false, "Database connection error or invalid UUID"};
    MhStatusOutcome outcome{true, "The document was updated successfully with mh_status", true};
    std::optional<Json> written_metadata;
    try {
        const std::string key = id->to_string();
        db->storage().transact([&](JsonObject& tables) {
            JsonObject* main = table_of(tables, JsonDatabase::DEFAULT_TABLE);
            const Json* row = main != nullptr ? main->if_contains(key) : nullptr;
            if (row == nullptr || !row->is_object()) {
                outcome = {false, "Document not found: " + std::string(codigo_generacion)};
                return false;
            }
            Json stored = row->get_object().contains("data") ? security_model->decrypt_document(*row) : *row;
            if (!_mh_answer_recordable(stored, dte_status)) {
                outcome = {true, "The recorded mh_status was kept", false};
                return false;
            }
            if (!category) category = get_category(stored, business_documents.value_or(BusinessDocuments{}));
            _apply_mh_status(stored, dte_status);
            const Json record = make_stored_record(stored);
            upsert_row(*main, key, record);
            std::optional<std::string_view> category_name = category ? category_table(*category) : std::nullopt;
            if (category_name) {
                Json& table = tables[*category_name];
                if (!table.is_object()) table = JsonObject();
                upsert_row(table.get_object(), key, record);
            }
            for (auto& entry : tables) {
                if (entry.key() == JsonDatabase::DEFAULT_TABLE || (category_name && entry.key() == *category_name))
                    continue;
                if (!entry.value().is_object() || !entry.value().get_object().contains(key)) continue;
                upsert_row(entry.value().get_object(), key, record);
            }
            written_metadata = stored.get_object()["_fiscora"];
            return true;
        });
    } catch (const std::exception& e) {
        return {false, std::string("Error updating document status: ") + e.what()};
    }
    if (written_metadata && document.is_object()) document.get_object()["_fiscora"] = *written_metadata;
    return outcome;
}

JsonReaderDteModel::MhStatusOutcome JsonReaderDteModel::update_documents_mh_statuses_batch(
    std::string_view category, const JsonArray& documents_checked) {
    if (!db || db->closed()) return {false, "Database connection error"};
    const auto category_name = category_table(category);
    if (!category_name) throw std::invalid_argument("Unknown category: " + std::string(category));

    MhStatusOutcome outcome{true, "All documents were updated successfully with mh_status", false};
    try {
        db->storage().transact([&](JsonObject& tables) {
            JsonObject* main = table_of(tables, JsonDatabase::DEFAULT_TABLE);
            if (main == nullptr) return false;
            // Key -> the document as prepared so far (a code listed twice sees its first answer).
            std::map<std::string, Json> prepared_documents;
            std::vector<std::pair<std::string, Json>> prepared;
            for (const auto& item : documents_checked) {
                if (!item.is_object()) continue;
                const JsonObject& entry = item.get_object();
                const auto id = entry_id(entry);
                if (!id) continue;
                const std::string key = id->to_string();
                Json stored;
                if (auto it = prepared_documents.find(key); it != prepared_documents.end()) {
                    stored = it->second;
                } else {
                    const Json* row = main->if_contains(key);
                    if (row == nullptr || !row->is_object()) continue;
                    try {
                        stored = row->get_object().contains("data") ? security_model->decrypt_document(*row) : *row;
                    } catch (const std::exception& e) {
                        // An unreadable row is left as it is.
                        std::cout << "Error reading document " << key << ": " << e.what() << std::endl;
                        continue;
                    }
                }
                const Json* given = entry.if_contains(METADATA_KEY_MH_STATUS);
                Json answer = given != nullptr ? *given : Json(JsonObject());
                if (!_mh_answer_recordable(stored, answer)) continue;
                const std::string stamp = answer.is_object() && answer.get_object().contains("selloRecepcion") &&
                                                  answer.get_object().at("selloRecepcion").is_string()
                                              ? std::string(answer.get_object().at("selloRecepcion").get_string())
                                              : std::string();
                if (_apply_mh_status(stored, answer)) {
                    const Json* code = entry.if_contains("codigo_generacion");
                    std::cout << "Reception stamp recovered: " << stamp << " for "
                              << (code != nullptr && code->is_string() ? std::string(code->get_string()) : key)
                              << std::endl;
                }
                Json record;
                try {
                    record = make_stored_record(stored);
                } catch (const std::exception& e) {
                    outcome = {false, std::string("Error encrypting document: ") + e.what()};
                    return false;
                }
                prepared_documents[key] = stored;
                bool replaced = false;
                for (auto& p : prepared) {
                    if (p.first == key) {
                        p.second = record;
                        replaced = true;
                    }
                }
                if (!replaced) prepared.emplace_back(key, std::move(record));
            }
            if (prepared.empty()) return false;
            for (const auto& [key, record] : prepared) upsert_row(*main, key, record);
            std::cout << "Updated " << prepared.size() << " documents in main DB" << std::endl;
            for (auto& table : tables) {
                if (table.key() == JsonDatabase::DEFAULT_TABLE || !table.value().is_object()) continue;
                JsonObject& rows = table.value().get_object();
                const bool primary = table.key() == *category_name;
                std::size_t written = 0;
                for (const auto& [key, record] : prepared) {
                    if (!primary && !rows.contains(key)) continue;
                    upsert_row(rows, key, record);
                    ++written;
                }
                if (written > 0)
                    std::cout << "Updated " << written << " documents in " << (primary ? "primary" : "secondary")
                              << " category " << std::string(table.key()) << std::endl;
            }
            outcome.recorded = true;
            return true;
        });
    } catch (const std::exception& e) {
        return {false, std::string("Error updating documents: ") + e.what()};
    }
    return outcome;
}

}  // namespace fiscora
