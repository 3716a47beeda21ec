#pragma once
// Small helpers shared by the period model's storing, event and history code.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscora/models/document_store.h"

#include "fiscora/models/utils_model.h"
#include "fiscora/utils/decimal.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/local_time.h"
#include "fiscora/utils/uuid_utils.h"

namespace fiscora::dte_model_detail {

using json_access::member;

inline const JsonObject& empty_object() {
    static const JsonObject empty;
    return empty;
}

inline const JsonObject& object_or_empty(const Json* value) {
    return value != nullptr && value->is_object() ? value->get_object() : empty_object();
}

inline const JsonObject& object_member(const Json& value, std::string_view key) {
    return object_or_empty(member(value, key));
}

inline std::optional<std::string> text_of(const Json* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (value->is_string()) return std::string(value->get_string());
    return json_text::compact(*value);
}

inline std::string text_or_empty(const Json* value) { return text_of(value).value_or(""); }

// Set and not empty, zero or false.
inline bool is_set(const Json* value) {
    if (value == nullptr) return false;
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

inline bool is_true(const Json* value) { return value != nullptr && value->is_bool() && value->get_bool(); }

inline bool text_equals(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_string() == expected;
}

inline JsonArray list_of(const Json* value) {
    if (value == nullptr || value->is_null()) return {};
    if (value->is_array()) return value->get_array();
    JsonArray list;
    list.push_back(*value);
    return list;
}

// An amount member: numbers exactly from their text, texts through the
// general helper; missing, empty or unreadable values count 0.
inline Decimal amount_of(const Json* value) {
    if (value == nullptr || value->is_null()) return Decimal();
    try {
        if (value->is_number()) return Decimal::from_json(*value);
        if (value->is_string()) return UtilsModel::to_decimal(std::string_view(value->get_string()));
    } catch (const std::exception&) {
    }
    return Decimal();
}

// A stored amount: the nearest double of the two-decimal value.
inline Json amount_json(const Decimal& value) { return Json(value.quantize(2).to_double()); }

using fiscora::local_iso_now;

// The earlier value of one row, to put it back.
struct RowSnapshot {
    std::string table;
    std::string key;
    bool table_existed = false;
    std::optional<Json> value;
};

// One row change of a period file write.
struct RowChange {
    std::string table;
    std::string key;
    std::optional<Json> value;  // nothing: remove the row
};

// The change of a period file that applies the row changes; `before` gets
// the rows as they were, `extra` adds rows worked out from the tables as they
// stood before. Only the named rows are serialized anew; the rest of the
// file keeps the text the store already holds for it.
inline JSONStorage::RecordsChange rows_change(
    const std::vector<RowChange>& changes, std::vector<RowSnapshot>& before,
    const std::function<std::vector<RowChange>(const JsonObject& tables)>& extra = {}) {
    return [&changes, &before, &extra](JsonObject& tables, TouchedRecords& touched) {
        before.clear();
        touched.records.clear();
        bool changed = false;
        std::vector<RowChange> added;
        if (extra) added = extra(tables);
        auto apply = [&](const RowChange& change) {
            Json* table = tables.if_contains(change.table);
            RowSnapshot snap{change.table, change.key, table != nullptr && table->is_object(), std::nullopt};
            if (snap.table_existed)
                if (const Json* row = table->get_object().if_contains(change.key)) snap.value = *row;
            before.push_back(std::move(snap));
            touched.records.emplace_back(change.table, change.key);
            if (change.value) {
                if (table == nullptr || !table->is_object()) {
                    tables[change.table] = JsonObject{};
                    table = tables.if_contains(change.table);
                }
                table->get_object()[change.key] = *change.value;
                changed = true;
            } else if (table != nullptr && table->is_object() && table->get_object().erase(change.key) > 0) {
                changed = true;
            }
        };
        for (const auto& change : changes) apply(change);
        for (const auto& change : added) apply(change);
        return changed;
    };
}

// Applies the changes in one write and answers the rows as they were.
inline std::vector<RowSnapshot> apply_rows(
    DocumentStore& store, const std::vector<RowChange>& changes,
    const std::function<std::vector<RowChange>(const JsonObject& tables)>& extra = {}) {
    std::vector<RowSnapshot> before;
    store.storage().transact_records(rows_change(changes, before, extra));
    return before;
}

// Puts the rows back (the first snapshot of a row wins, the state before any change).
inline void restore_rows(DocumentStore& store, const std::vector<RowSnapshot>& before) {
    store.storage().transact([&](JsonObject& tables) {
        std::set<std::pair<std::string, std::string>> done;
        for (const auto& snap : before) {
            if (!done.insert({snap.table, snap.key}).second) continue;
            Json* table = tables.if_contains(snap.table);
            if (snap.value) {
                if (table == nullptr || !table->is_object()) {
                    tables[snap.table] = JsonObject{};
                    table = tables.if_contains(snap.table);
                }
                table->get_object()[snap.key] = *snap.value;
            } else if (table != nullptr && table->is_object()) {
                table->get_object().erase(snap.key);
            }
        }
        for (const auto& snap : before)
            if (!snap.table_existed) {
                const Json* table = tables.if_contains(snap.table);
                if (table != nullptr && table->is_object() && table->get_object().empty()) tables.erase(snap.table);
            }
        return true;
    });
}

inline std::optional<JsonObject> plain_row(const DocumentStore& store, std::string_view table, const DocId& id) {
    auto row = store.table(std::string(table)).get(id);
    if (!row) return std::nullopt;
    return std::move(row->members);
}

inline bool table_exists(const DocumentStore& store, std::string_view name) {
    for (const auto& t : store.tables())
        if (t == name) return true;
    return false;
}

}  // namespace fiscora::dte_model_detail
