// Storing documents in a period store: classification, protection, the rule
// that a purchase stands in one month only, the metadata merge, the event
// state a document picks up, self-consumption copies and batch results.
//
// The rows of one store (the document, its category row, a self-consumption
// copy and the pending event rows it consumes) change in one write of the
// period file; when the purchase history cannot be written afterwards, the
// rows are put back as they were, so a failure changes nothing.
#include <fmt/format.h>

#include <iostream>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/json_reader_dte_model_detail.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

using namespace dte_model_detail;

namespace {

const std::shared_ptr<spdlog::logger>& store_log() {
    static const auto log = get_logger("fiscora.models.json_reader_dte_model");
    return log;
}

constexpr std::string_view DEFAULT_TABLE = "_default";

std::string original_period_of(const Json& document) {
    if (!document.is_object() || !document.get_object().contains("identificacion"))
        throw std::invalid_argument("The document has no identificacion");
    const Json& identificacion = document.get_object().at("identificacion");
    if (!identificacion.is_object()) throw std::invalid_argument("identificacion is not an object");
    const std::string date = text_or_empty(identificacion.get_object().if_contains("fecEmi"));
    return date.substr(0, std::min<std::size_t>(7, date.size()));
}

// The metadata merge: a stored member comes over when the incoming one is
// missing, or empty or false while the stored one is not.
void merge_stored_metadata(JsonObject& incoming, const Json* stored_document, bool keep_incoming_events) {
    if (stored_document == nullptr) return;
    for (const auto& entry : object_member(*stored_document, "_fiscora")) {
        const std::string_view key = entry.key();
        if (keep_incoming_events && (key == "internal_status" || key == "status_history")) continue;
        const Json* mine = incoming.if_contains(key);
        if (mine == nullptr || (!is_set(mine) && is_set(&entry.value()))) incoming[key] = entry.value();
    }
}

Json amount_or_zero(const JsonObject& row, std::string_view key) {
    const Json* v = row.if_contains(key);
    if (v == nullptr || v->is_null()) return Json(0.0);
    return *v;
}

constexpr std::string_view RETURNED_AMOUNT_KEYS[] = {"returned_net_amount", "returned_vat_amount",
                                                     "returned_exenta",     "returned_gravada",
                                                     "returned_no_sujeta",  "returned_total_amount"};

// The event state a stored document picks up; may change its table.
void apply_event_state(JsonObject& meta, std::string& table, const std::optional<JsonObject>& pending_inv,
                       const std::optional<JsonObject>& pending_ret, const JsonObject& active) {
    auto take_invalidation_category = [&] {
        const Json* category = pending_inv->if_contains("invalidated_category");
        if (!is_set(category)) return;
        if (const auto mapped = category_table(text_or_empty(category))) table = std::string(*mapped);
    };
    auto invalidation_members = [&](JsonObject& status) {
        status["status"] = "invalidated";
        status["invalidation_type"] = "invalidation_event";
        status["invalidation_event_generation_code"] = pending_inv->contains("invalidation_codigo")
                                                           ? pending_inv->at("invalidation_codigo")
                                                           : Json(nullptr);
        status["invalidation_date"] =
            pending_inv->contains("invalidation_fec") ? pending_inv->at("invalidation_fec") : Json(nullptr);
    };
    auto return_members = [&](JsonObject& status) {
        status["return_event_generation_code"] =
            pending_ret->contains("return_codigo") ? pending_ret->at("return_codigo") : Json(nullptr);
        status["return_date"] = pending_ret->contains("return_fec") ? pending_ret->at("return_fec") : Json(nullptr);
        for (const auto key : RETURNED_AMOUNT_KEYS) status[key] = amount_or_zero(*pending_ret, key);
    };
    if (pending_inv && pending_ret) {
        take_invalidation_category();
        JsonObject status;
        invalidation_members(status);
        return_members(status);
        if (is_true(pending_inv->if_contains("period_locked_at_invalidation")))
            status["period_locked_at_invalidation"] = true;
        if (is_true(pending_ret->if_contains("period_locked_at_return"))) status["period_locked_at_return"] = true;
        meta["internal_status"] = std::move(status);
    } else if (pending_inv) {
        take_invalidation_category();
        JsonObject status;
        invalidation_members(status);
        if (is_true(pending_inv->if_contains("period_locked_at_invalidation")))
            status["period_locked_at_invalidation"] = true;
        meta["internal_status"] = std::move(status);
    } else if (pending_ret) {
        JsonObject status;
        status["status"] = "returned";
        return_members(status);
        if (is_true(pending_ret->if_contains("period_locked_at_return"))) status["period_locked_at_return"] = true;
        meta["internal_status"] = std::move(status);
    } else if (!active.empty()) {
        meta["internal_status"] = active;
    }
}

std::string self_copy_table(std::string_view table) {
    return OTHER_PURCHASES_CATEGORIES.contains(table) ? "_consumer_sales" : "_other_purchases";
}

}  // namespace

Json BatchEntry::to_json() const {
    JsonObject out{{"codigo_generacion", codigo_generacion}};
    if (status.empty()) {
        out["category"] = category;
    } else {
        out["status"] = status;
        out["message"] = message;
        if (existing_period) out["existing_period"] = *existing_period;
    }
    return out;
}

Json BatchResults::to_json() const {
    JsonObject out;
    auto list = [](const std::vector<BatchEntry>& entries) {
        JsonArray a;
        for (const auto& e : entries) a.push_back(e.to_json());
        return a;
    };
    out["inserted"] = list(inserted);
    out["updated"] = list(updated);
    out["unchanged"] = list(unchanged);
    out["errors"] = list(errors);
    out["skipped"] = list(skipped);
    return out;
}

BusinessDocuments JsonReaderDteModel::_get_business_documents_map() const {
    BusinessDocuments map;
    if (!business_documents) return map;
    for (const auto& [number, type] : *business_documents) {
        std::string key = UtilsModel::remove_spaces_and_hyphens(number);
        if (!key.empty()) map[key] = type;
    }
    return map;
}

std::string JsonReaderDteModel::_not_belong_message() const {
    if (translation_model != nullptr)
        return translation_model->get_translation("dte_not_belong_to_contributor", {},
                                                  std::string_view("DTE no pertenece al contribuyente"));
    return "DTE no pertenece al contribuyente";
}

std::vector<Json> JsonReaderDteModel::get_documents(const DocumentsQuery& query) const {
    std::vector<Json> out;
    if (!db) return out;
    std::vector<DocId> ids;
    if (query.generation_codes) {
        for (const auto& code : *query.generation_codes)
            if (auto id = uuid_utils::document_id(code)) ids.push_back(*id);
        if (ids.empty()) return out;
    }
    std::string table(DEFAULT_TABLE);
    if (query.category && !query.category->empty()) {
        const auto mapped = category_table(*query.category);
        table = mapped ? std::string(*mapped) : *query.category;
    }
    const EnhancedTable t = db->table(table);
    auto take = [&](const Json& row) {
        try {
            out.push_back(row.get_object().contains("data") ? security_model->decrypt_document(row) : row);
        } catch (const std::exception& e) {
            std::cout << "Error decrypting document: " << e.what() << std::endl;
        }
    };
    if (query.generation_codes) {
        for (const auto& id : ids)
            if (auto row = t.get(id)) take(Json(std::move(row->members)));
    } else {
        // Decrypted straight from the stored rows, without copying them
        // first, and on several threads.
        t.view_all([&](const std::vector<std::string_view>&, const std::vector<const Json*>& rows) {
            std::vector<const Json*> encrypted;
            encrypted.reserve(rows.size());
            for (const Json* row : rows)
                if (row->get_object().contains("data")) encrypted.push_back(row);
            auto decrypted = security_model->decrypt_documents(encrypted);
            out.reserve(rows.size());
            std::size_t next = 0;
            for (const Json* row : rows) {
                if (!row->get_object().contains("data")) {
                    out.push_back(*row);
                    continue;
                }
                auto& one = decrypted[next++];
                if (one.document) out.push_back(std::move(*one.document));
                else std::cout << "Error decrypting document: " << one.error << std::endl;
            }
        });
    }
    const std::string lower = text_utils::ascii_lower(query.category.value_or(""));
    auto starts = [&](std::string_view prefix) { return lower.rfind(prefix, 0) == 0; };
    // Kept by moving into a new list: a moved-over Json copies itself when
    // its memory is not the target's, and each decrypted document has its own.
    auto dropped = [&](const Json& d) {
        if (query.exclude_invalidated && is_document_invalidated(d)) return true;
        if (query.exclude_return_events && is_return_event(d) &&
            (lower.empty() || starts("_returned") || starts("returned") || starts("_invalidated") ||
             starts("invalidated")))
            return true;
        if (query.invalidated_only && !starts("_invalidated_")) {
            if (!is_document_invalidated(d)) return true;
            if (!query.business_exclusive_docs.empty()) {
                const auto seller = get_dte_party_documents(d, "emisor").emisor;
                bool shares = false;
                if (seller)
                    for (const auto& n : seller->numbers()) shares = shares || query.business_exclusive_docs.contains(n);
                if (!shares) return true;
            }
        }
        return false;
    };
    std::vector<Json> kept;
    kept.reserve(out.size());
    for (auto& document : out)
        if (!dropped(document)) kept.push_back(std::move(document));
    return kept;
}

bool JsonReaderDteModel::is_effectively_same_document_for_reinsert(const Json& stored, const Json& incoming,
                                                                   std::string_view target_period,
                                                                   std::string_view date_source) {
    if (!stored.is_object() || !incoming.is_object()) return false;
    const Json* stored_meta = stored.get_object().if_contains("_fiscora");
    if (stored_meta != nullptr && !stored_meta->is_object()) return false;
    const JsonObject& meta = object_or_empty(stored_meta);
    for (const auto& entry : meta)
        if (!_REINSERT_ALLOWED_META_KEYS().contains(std::string_view(entry.key()))) return false;
    if (!text_equals(meta.if_contains("current_period"), target_period)) return false;
    if (!text_equals(meta.if_contains("date_source"), date_source)) return false;
    Json a = stored;
    Json b = incoming;
    clean_internal_fields(a, "_fiscora", _REINSERT_ALLOWED_META_KEYS());
    clean_internal_fields(b, "_fiscora", _REINSERT_ALLOWED_META_KEYS());
    return a == b;
}

InsertCheck JsonReaderDteModel::_can_insert_dte(const std::string& codigo_generacion, const std::string& target,
                                                const std::string& original, bool is_move, bool skip_load_history) {
    if (!skip_load_history) {
        auto months = _get_months_from_period(target);
        if (!original.empty()) months.merge(_get_months_from_period(original));
        _load_history_for_periods(months);
    }
    const auto record = cached_history(codigo_generacion);
    if (!record) return {true, "INSERT", std::nullopt};
    if (is_move) return {true, "INSERT", record->current_period};
    if (record->current_period == target) return {true, "UPDATE", record->current_period};
    return {false, "ERROR_DUPLICATE_PERIOD", record->current_period};
}

StoreOutcome JsonReaderDteModel::set_document(Json& document, const std::string& codigo_generacion,
                                              std::optional<std::string> category, const std::string& date_source,
                                              bool is_move, bool allow_status_update) {
    const auto doc_id = db ? guuid_as_int(codigo_generacion) : std::nullopt;
    if (!db || !doc_id) return {false, "Database connection error or invalid UUID", "ERROR_DB_CONNECTION"};
    const BusinessDocuments business = _get_business_documents_map();
    std::string chosen = category && !category->empty() ? *category : get_category(document, business).value_or("");
    const auto mapped = category_table(chosen);
    if (!mapped) return {false, _not_belong_message(), "DTE_NOT_BELONG"};
    std::string table(*mapped);

    const auto stored = read_document(*doc_id);
    if (stored && !allow_status_update) {
        const auto decision = can_overwrite_dte(*stored);
        if (!decision.allowed) return {false, decision.reason, "DTE_PROTECTED"};
    }

    const std::string target = target_period();
    const std::string original = original_period_of(document);
    const bool purchase = PURCHASES_CATEGORIES.contains(table);
    std::string action;
    if (purchase) {
        const auto check = _can_insert_dte(codigo_generacion, target, original, is_move);
        if (!check.allowed) return {false, check.existing_period.value_or(""), "ERROR_DUPLICATE_PERIOD"};
        action = check.action;
    } else {
        action = db->table().contains(*doc_id) ? "UPDATE" : "INSERT";
    }

    const std::string key = doc_id->to_string();
    std::optional<JsonObject> pending_inv;
    if (table_exists(*db, PENDING_INVALIDATIONS_TABLE)) pending_inv = plain_row(*db, PENDING_INVALIDATIONS_TABLE, *doc_id);
    const std::optional<JsonObject> pending_ret = _get_pending_return_match(*doc_id, codigo_generacion);
    ActiveReturns active;
    if (!pending_inv && !pending_ret && !allow_status_update) active = _find_active_returns_for_dte(codigo_generacion);

    JsonObject& meta = _ensure_internal(document);
    merge_stored_metadata(meta, stored ? &*stored : nullptr, allow_status_update);
    apply_event_state(meta, table, pending_inv, pending_ret, active.aggregate);
    meta["current_period"] = target;
    meta["date_source"] = date_source;
    const bool self = (CONSUMER_SALES_CATEGORIES.contains(table) || OTHER_PURCHASES_CATEGORIES.contains(table)) &&
                      is_self_consumption(document, business);
    if (self) meta["is_self_consumption"] = true;

    std::vector<RowChange> changes;
    const Json record = make_stored_record(document);
    changes.push_back({std::string(DEFAULT_TABLE), key, record});
    changes.push_back({table, key, record});
    const std::string copy_table = self_copy_table(table);
    if (self) changes.push_back({copy_table, key, make_stored_record(document)});
    // Consumed event rows go in the same write as the document.
    if (pending_inv) changes.push_back({std::string(PENDING_INVALIDATIONS_TABLE), key, std::nullopt});
    if (pending_ret) changes.push_back({std::string(PENDING_RETURNS_TABLE), key, std::nullopt});
    const auto before = apply_rows(*db, changes);

    if (purchase) {
        const auto history = _register_dte_history(codigo_generacion, target, original, table, date_source, *doc_id);
        if (!history.ok) {
            restore_rows(*db, before);
            return {false, history.message, "ERROR_HISTORY_UPDATE"};
        }
    }
    if (self && copy_table == "_other_purchases")
        _register_dte_history(codigo_generacion, target, original, "_other_purchases", date_source, *doc_id);
    return {true, action == "INSERT" ? "The document was inserted" : "The document was updated", "SUCCESS"};
}

BatchOutcome JsonReaderDteModel::set_documents_batch(std::vector<BatchItem>& items, const std::string& date_source,
                                                     const BatchRowsHook& with_rows,
                                                     const std::vector<JSONStorage::CompanionChange>& companions) {
    BatchOutcome outcome;
    if (items.empty() || !db) {
        outcome.message = "No documents or database error";
        return outcome;
    }
    const std::string target = target_period();
    // The set must outlive the read of its first month.
    const std::set<YearMonth> target_months = _get_months_from_period(target);
    const YearMonth store_month = *target_months.begin();

    // One load of every history window of the batch.
    std::set<YearMonth> windows = _get_months_from_period(target);
    for (const auto& item : items) {
        try {
            const std::string original = original_period_of(item.document);
            if (!original.empty()) windows.merge(_get_months_from_period(original));
        } catch (const std::exception&) {
        }
    }
    _load_history_for_periods(windows);

    // One look at the period file for the whole batch: which documents it
    // holds already and which event tables it has. Nothing writes the file
    // before the rows of the batch go in, so later reads are only needed for
    // documents that are there.
    bool had_pending_inv = false;
    bool had_pending_ret = false;
    std::set<std::string, std::less<>> present;
    db->storage().view([&](const JsonObject& tables) {
        had_pending_inv = tables.contains(PENDING_INVALIDATIONS_TABLE);
        had_pending_ret = tables.contains(PENDING_RETURNS_TABLE);
        const Json* stored_rows = tables.if_contains(DEFAULT_TABLE);
        if (stored_rows == nullptr || !stored_rows->is_object() || stored_rows->get_object().empty()) return;
        for (const auto& item : items)
            if (const auto id = guuid_as_int(item.codigo_generacion)) {
                std::string key = id->to_string();
                if (stored_rows->get_object().contains(key)) present.insert(std::move(key));
            }
    });
    const BusinessDocuments business = _get_business_documents_map();
    const JsonObject active_map = _get_active_returns_map();

    BatchResults& results = outcome.results;
    std::vector<RowChange> changes;
    std::vector<DocumentInput> history_rows;
    std::vector<HistoryRecord> history_records;
    std::vector<std::string> history_keys;
    std::map<YearMonth, std::vector<DocId>> removals;
    const std::string now = local_iso_now();

    for (auto& item : items) {
        const std::string& code = item.codigo_generacion;
        try {
            const auto doc_id = guuid_as_int(code);
            if (!doc_id) {
                results.errors.push_back({code, "", "ERROR", "Invalid UUID", std::nullopt});
                continue;
            }
            const std::string chosen =
                !item.category.empty() ? item.category : get_category(item.document, business).value_or("");
            const auto mapped = category_table(chosen);
            if (!mapped) {
                results.errors.push_back({code, "", "DTE_NOT_BELONG", _not_belong_message(), std::nullopt});
                continue;
            }
            std::string table(*mapped);
            const std::string key = doc_id->to_string();
            const bool in_store = present.contains(key);
            const auto stored = in_store ? read_document(*doc_id) : std::nullopt;
            if (stored) {
                const auto decision = can_overwrite_dte(*stored);
                if (!decision.allowed) {
                    results.skipped.push_back({code, "", "DTE_PROTECTED", decision.reason, std::nullopt});
                    continue;
                }
            }
            const std::string original = original_period_of(item.document);
            const bool purchase = PURCHASES_CATEGORIES.contains(table);
            std::string action;
            if (purchase) {
                const auto check = _can_insert_dte(code, target, original, false, true);
                if (!check.allowed) {
                    const std::string period = check.existing_period.value_or("");
                    results.errors.push_back(
                        {code, "", "ERROR_DUPLICATE_PERIOD", "DTE already exists in period " + period, period});
                    continue;
                }
                action = check.action;
            } else {
                action = in_store ? "UPDATE" : "INSERT";
            }

            std::optional<JsonObject> pending_inv;
            if (had_pending_inv) pending_inv = plain_row(*db, PENDING_INVALIDATIONS_TABLE, *doc_id);
            const std::optional<JsonObject> pending_ret =
                had_pending_ret ? _get_pending_return_match(*doc_id, code) : std::nullopt;
            JsonObject active;
            if (!pending_inv && !pending_ret) {
                if (const Json* aggregate = active_map.if_contains(code); aggregate != nullptr && aggregate->is_object()) {
                    active = aggregate->get_object();
                    active.erase("contributing_events");
                }
            }

            JsonObject& meta = _ensure_internal(item.document);
            merge_stored_metadata(meta, stored ? &*stored : nullptr, false);
            apply_event_state(meta, table, pending_inv, pending_ret, active);
            const bool self = (CONSUMER_SALES_CATEGORIES.contains(table) ||
                               OTHER_PURCHASES_CATEGORIES.contains(table)) &&
                              is_self_consumption(item.document, business);
            if (self) meta["is_self_consumption"] = true;
            meta["current_period"] = target;
            meta["date_source"] = date_source;

            if (stored && action == "UPDATE" && !pending_inv && !pending_ret && active.empty() && !self &&
                is_effectively_same_document_for_reinsert(*stored, item.document, target, date_source)) {
                results.unchanged.push_back({code, table, "", "", std::nullopt});
                continue;
            }

            const Json record = make_stored_record(item.document);
            changes.push_back({std::string(DEFAULT_TABLE), key, record});
            changes.push_back({table, key, record});
            if (self) changes.push_back({self_copy_table(table), key, make_stored_record(item.document)});
            if (pending_inv) changes.push_back({std::string(PENDING_INVALIDATIONS_TABLE), key, std::nullopt});
            if (pending_ret) changes.push_back({std::string(PENDING_RETURNS_TABLE), key, std::nullopt});

            if (purchase || self) {
                const std::string history_category = self ? "_other_purchases" : table;
                const auto cached = cached_history(code);
                if (cached && cached->year && cached->month &&
                    YearMonth{*cached->year, *cached->month} != store_month)
                    removals[{*cached->year, *cached->month}].push_back(*doc_id);
                const bool same = cached && cached->current_period == target &&
                                  cached->category == history_category && cached->date_source == date_source;
                if (!same) {
                    JsonObject row{{"codigo_generacion", code},       {"current_period", target},
                                   {"original_period", original},     {"category", history_category},
                                   {"date_source", date_source},      {"updated_at", now},
                                   {"created_at", now},               {"moved_from", JsonArray{}}};
                    HistoryRecord rec;
                    rec.current_period = target;
                    rec.original_period = original;
                    rec.category = history_category;
                    rec.date_source = date_source;
                    rec.year = store_month.first;
                    rec.month = store_month.second;
                    rec.moved_from = JsonArray{};
                    history_rows.push_back({*doc_id, std::move(row)});
                    history_records.push_back(std::move(rec));
                    history_keys.push_back(key);
                }
            }
            (action == "UPDATE" ? results.updated : results.inserted).push_back({code, table, "", "", std::nullopt});
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(store_log(), "Error processing document {}: {}", code, e.what());
            results.errors.push_back({code, "", "ERROR_PROCESSING_DOCUMENT", e.what(), std::nullopt});
        }
    }

    // One write of the period file and one of the history rows of the month,
    // forced to disk together; when the history file cannot take its rows,
    // the rows of the period file are put back.
    try {
        std::vector<RowSnapshot> before;
        std::function<std::vector<RowChange>(const JsonObject&)> extra;
        if (with_rows)
            extra = [&](const JsonObject& tables) {
                std::vector<RowChange> rows;
                for (auto& row : with_rows(results, tables))
                    rows.push_back({std::move(row.table), std::move(row.key), std::move(row.value)});
                return rows;
            };
        const bool period_rows = !changes.empty() || with_rows;
        if (history_rows.empty()) {
            if (period_rows)
                JSONStorage::transact_together({{&db->storage(), rows_change(changes, before, extra)}}, nullptr,
                                               companions);
        } else {
            std::size_t replaced = 0;
            try {
                const auto path = history_month_path(store_month.first, store_month.second);
                std::filesystem::create_directories(path.parent_path());
                DocumentStore history(path);
                std::vector<std::pair<JSONStorage*, JSONStorage::RecordsChange>> writes;
                if (period_rows) writes.emplace_back(&db->storage(), rows_change(changes, before, extra));
                writes.emplace_back(&history.storage(), history.table().upsert_multiple_change(history_rows));
                JSONStorage::transact_together(writes, &replaced, companions);
                history.close();
            } catch (const std::exception& e) {
                // Only a history file that failed after the period file was
                // replaced leaves rows to put back.
                if (period_rows && replaced > 0) restore_rows(*db, before);
                throw;
            }
            const std::lock_guard lock(_history_cache->mutex);
            for (std::size_t i = 0; i < history_keys.size(); ++i)
                _history_cache->data[history_keys[i]] = history_records[i];
            _history_cache->loaded_months.insert(store_month);
        }
    } catch (const std::exception& e) {
        outcome.message = std::string("Batch operation failed: ") + e.what();
        return outcome;
    }
    for (const auto& [month_pair, ids] : removals) {
        const auto [y, m] = month_pair;
        try {
            auto store = _get_history_db_for_period(y, m);
            if (!store) throw StoreError("the month file does not exist");
            EnhancedTable table = store->table();
            std::vector<DocId> held;
            for (const auto& id : ids)
                if (table.contains(id)) held.push_back(id);
            if (!held.empty()) table.remove(held);
            store->close();
            std::cout << fmt::format("Removed {} from NEW FORMAT {}-{:02}", held.size(), y, m) << std::endl;
        } catch (const std::exception& e) {
            std::cout << fmt::format("Error removing from NEW FORMAT {}-{:02}: {}", y, m, e.what()) << std::endl;
            try {
                if (auto legacy = _get_legacy_history_db_for_year(y)) {
                    EnhancedTable table = legacy->table();
                    std::vector<DocId> held;
                    for (const auto& id : ids)
                        if (table.contains(id)) held.push_back(id);
                    if (!held.empty()) table.remove(held);
                    legacy->close();
                    std::cout << fmt::format("Removed {} from LEGACY {}", ids.size(), y) << std::endl;
                }
            } catch (const std::exception& e2) {
                std::cout << fmt::format("Error removing from LEGACY {}: {}", y, e2.what()) << std::endl;
            }
        }
    }
    const std::size_t processed = results.inserted.size() + results.updated.size() + results.unchanged.size();
    outcome.ok = true;
    outcome.message = fmt::format("Processed {} documents, {} errors", processed, results.errors.size());
    return outcome;
}

}  // namespace fiscora
