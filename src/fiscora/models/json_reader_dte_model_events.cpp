// Invalidation and return events: the pending rows of targets not stored
// yet, the active return events of a month and the three after it, undoing
// an event's effect on its targets, and deleting a document.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/json_reader_dte_model_detail.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/path_safety.h"

namespace fiscora {

using namespace dte_model_detail;

namespace {

// The logger is looked up on the first call and kept in a function-local static, so later calls
// return a reference to the same pointer without another lookup.
const std::shared_ptr<spdlog::logger>& events_log() {
    static const auto log = get_logger("fiscora.models.json_reader_dte_model");
    return log;
}

// An empty result means the document states no code; the revert methods then fall back to the code
// their caller passed in.
std::string code_of(const Json& dte) {
    return text_or_empty(object_member(dte, "identificacion").if_contains("codigoGeneracion"));
}

// The generation code a related document of a return event names.
std::string related_code(const Json& related) {
    // numeroDocumento wins here and codigoGeneracion is read only when it is empty. line_code
    // reads the same two fields in the opposite order, so the two helpers are not interchangeable.
    std::string code = text_or_empty(member(related, "numeroDocumento"));
    if (code.empty()) code = text_or_empty(member(related, "codigoGeneracion"));
    return code;
}

// An empty result is meaningful: _build_active_returns_map counts a line without a code towards
// each related document of the event.
std::string line_code(const Json& line) {
    std::string code = text_or_empty(member(line, "codigoGeneracion"));
    if (code.empty()) code = text_or_empty(member(line, "numeroDocumento"));
    return code;
}

// The month of a date "YYYY-MM...", else the fallback.
std::pair<std::string, std::string> month_of_date(const std::string& date, const std::string& year,
                                                  const std::string& month) {
    // Seven characters are the least that hold a year and a month, so both substr calls stay in
    // range: "2024-03-15" gives "2024" and "03". If either part is rejected, both fallback values
    // are used, so a year from the date is never paired with the fallback month.
    if (date.size() >= 7) {
        const auto y = path_safety::year_component(std::string_view(date).substr(0, 4));
        const auto m = path_safety::month_component(std::string_view(date).substr(5, 2));
        if (y && m) return {*y, *m};
    }
    return {year, month};
}

// A row of an event table: a plain DTE as it stands, else decrypted (a row
// that does not decrypt is taken as it stands).
Json event_row(const SecurityModel& security, const JsonObject& row) {
    // A row with identificacion is already readable, and a row without data has nothing to
    // decrypt, so decryption is tried only for a row that has data and lacks identificacion.
    if (row.contains("identificacion") || !row.contains("data")) return Json(row);
    try {
        return security.decrypt_document(Json(row));
    } catch (const std::exception&) {
        return Json(row);
    }
}

// Any read error becomes nullopt, so callers cannot tell an absent document from an unreadable
// one. delete_document needs that difference and therefore has its own try block.
std::optional<Json> read_or_absent(const JsonReaderDteModel& model, const DocId& id) {
    try {
        return model.read_document(id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The linear search keeps the order in which codes were first added, which a set would lose.
void add_unique(std::vector<std::string>& list, const std::string& code) {
    if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
}

// Running totals for one returned document over the events that name it. The amounts and the
// events list accumulate, while event_code and event_date are overwritten and end up describing
// the last event read.
struct ReturnSums {
    Decimal net, vat, exenta, gravada, no_sujeta;
    std::string event_code, event_date;
    JsonArray events;
};

// The keys revert_return_event_effects erases from internal_status once no active return is left.
// "status" is not among them because it may say "invalidated", which has to survive. A new return
// key written to internal_status belongs here too, or it would outlive the return.
constexpr std::string_view RETURN_MARKS[] = {"return_event_generation_code",
                                             "return_date",
                                             "returned_net_amount",
                                             "returned_vat_amount",
                                             "returned_exenta",
                                             "returned_gravada",
                                             "returned_no_sujeta",
                                             "returned_total_amount",
                                             "period_locked_at_return",
                                             "is_return_invalidated",
                                             "return_invalidation_event_code",
                                             "return_invalidation_date"};

// Keys of the aggregate replace those in status and other keys stay. The aggregate carries its own
// "status" of "returned", so callers that need another value must set it after this call.
void overlay(JsonObject& status, const JsonObject& aggregate) {
    for (const auto& entry : aggregate) status[entry.key()] = entry.value();
}

// Puts the internal status back into the document; an empty one goes, and
// its status history with it.
void store_status(Json& document, JsonObject status) {
    // meta refers into document, so the changes below alter the caller's document directly.
    JsonObject& meta = JsonReaderDteModel::_ensure_internal(document);
    if (status.empty()) {
        meta.erase("internal_status");
        meta.erase("status_history");
    } else {
        meta["internal_status"] = std::move(status);
    }
}

// The reverts pass this to set_document so that a document stored again keeps the date source it
// had; "DTE" stands in when none was recorded.
std::string stored_date_source(const Json& document) {
    const std::string source = text_or_empty(object_member(document, "_fiscora").if_contains("date_source"));
    return source.empty() ? "DTE" : source;
}

}  // namespace

// Looks up the row under the document id first, and only then under the id derived from the code,
// if that code parses and gives a different id. A missing pending table counts as no match.
std::optional<JsonObject> JsonReaderDteModel::_get_pending_return_match(const DocId& doc_id,
                                                                        std::optional<std::string> code) const {
    if (!db || !table_exists(*db, PENDING_RETURNS_TABLE)) return std::nullopt;
    if (auto row = plain_row(*db, PENDING_RETURNS_TABLE, doc_id)) return row;
    if (code) {
        const auto other = uuid_utils::document_id(*code);
        if (other && *other != doc_id) return plain_row(*db, PENDING_RETURNS_TABLE, *other);
    }
    return std::nullopt;
}

// Removes what _get_pending_return_match could find: the row under the document id and, if it
// differs, the one under the id of the code. A RowChange without a value deletes the row, and both
// deletions go through one apply_rows call.
void JsonReaderDteModel::_clear_pending_return_match(const DocId& doc_id, std::optional<std::string> code) {
    if (!db || !table_exists(*db, PENDING_RETURNS_TABLE)) return;
    std::vector<RowChange> changes{{std::string(PENDING_RETURNS_TABLE), doc_id.to_string(), std::nullopt}};
    if (code)
        if (const auto other = uuid_utils::document_id(*code); other && *other != doc_id)
            changes.push_back({std::string(PENDING_RETURNS_TABLE), other->to_string(), std::nullopt});
    apply_rows(*db, changes);
}

// Sums the active return events of this month and the next three by target document. The result
// maps a target's generation code to the fields that overlay copies into internal_status, plus
// contributing_events. Passing exclude_er_code gives the map as it would be without that event.
// Without a controller the other months cannot be reached and the map is empty.
JsonObject JsonReaderDteModel::_build_active_returns_map(std::optional<std::string> exclude_er_code) const {
    JsonObject map;
    if (json_reader_dte_controller == nullptr) return map;
    const int y0 = std::stoi(year);
    const int m0 = std::stoi(month);
    std::map<std::string, ReturnSums> sums;
    // std::map sorts by code, so this list remembers the order in which targets were first met and
    // the result is written in that order.
    std::vector<std::string> order;
    // An event stored in two return tables of one month counts once.
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        // The month is made zero-based before dividing so that December stays in its own year.
        // Starting from month 11 of 2024, i = 1 gives 11 / 12 = 0 and 11 % 12 + 1 = 12, so
        // 2024-12; i = 2 gives 12 / 12 = 1 and 12 % 12 + 1 = 1, so 2025-01.
        const std::string ys = fmt::format("{:04}", y0 + (m0 + i - 1) / 12);
        const std::string ms = fmt::format("{:02}", (m0 + i - 1) % 12 + 1);
        // The try block covers one month. Amounts added before an error in that month stay in the
        // sums, and the loop goes on with the next month.
        try {
            if (!json_reader_dte_controller->period_exists(ys, ms)) continue;
            JsonReaderDteModel* model = json_reader_dte_controller->_get_dte_model(ys, ms);
            if (model == nullptr || !model->db) continue;
            for (const auto& name : model->db->tables()) {
                // rfind with position 0 can only match at the start of the name, so this is a
                // prefix test.
                if (name.rfind("_returned", 0) != 0) continue;
                for (const auto& row : model->db->table(name).all()) {
                    // Rows are decrypted with the model of the month they come from, not with the
                    // one building the map.
                    const Json event = event_row(*model->security_model, row.members);
                    if (!is_return_event(event)) continue;
                    const JsonObject& internal = object_or_empty(object_member(event, "_fiscora").if_contains("internal_status"));
                    // Either mark is enough to drop an event: an invalidated return no longer
                    // returns its documents.
                    if (is_true(internal.if_contains("is_return_invalidated")) ||
                        text_equals(internal.if_contains("status"), "invalidated"))
                        continue;
                    const std::string event_code = code_of(event);
                    if (exclude_er_code && event_code == *exclude_er_code) continue;
                    // insert reports false for a code already counted. The set lives outside the
                    // month loop, so a repeat in a later month is skipped as well.
                    if (!seen.insert(event_code).second) continue;
                    const std::string event_date =
                        text_or_empty(object_member(event, "identificacion").if_contains("fecEmi"));
                    const JsonArray lines = list_of(member(event, "cuerpoDocumento"));
                    for (const auto& related : list_of(member(event, "documentoRelacionado"))) {
                        if (!related.is_object()) continue;
                        const std::string target = related_code(related);
                        if (target.empty()) continue;
                        // These totals belong to one event and one target; they are added to the
                        // target's running sums after the line loop.
                        Decimal net, vat, ex, gr, ns;
                        for (const auto& line : lines) {
                            if (!line.is_object()) continue;
                            const std::string lc = line_code(line);
                            // A line that names another document is skipped. A line that names
                            // none is counted for the current target, and again for the other
                            // related documents of the same event.
                            if (!lc.empty() && lc != target) continue;
                            const Decimal l_ex = amount_of(member(line, "ventaExenta"));
                            Decimal l_gr = amount_of(member(line, "ventaGravada"));
                            const Decimal l_ns = amount_of(member(line, "ventaNoSuj"));
                            const Decimal l_vat = amount_of(member(line, "ivaItem"));
                            const Decimal l_comp = amount_of(member(line, "compra"));
                            // The document type comes from the line, then from the related
                            // document, then defaults to "01". It decides whether the VAT has to
                            // be taken out of the taxed amount.
                            std::string type = text_or_empty(member(line, "tipoDocumento"));
                            if (type.empty()) type = text_or_empty(member(related, "tipoDocumento"));
                            if (type.empty()) type = "01";
                            // Consumer invoices state gross amounts.
                            if (CONSUMER_SALES_TYPES.contains(type) && l_vat > Decimal()) l_gr -= l_vat;
                            // The net holds no VAT at this point. For a type in
                            // CONSUMER_SALES_TYPES, a ventaGravada of 113.00 with an ivaItem of
                            // 13.00 has become 100.00, so net grows by 100.00 and vat by 13.00,
                            // and returned_total_amount later comes to 113.00. The compra amount
                            // counts in the net and, below, among the exempt amounts.
                            net += l_ex + l_gr + l_ns + l_comp;
                            vat += l_vat;
                            ex += l_ex + l_comp;
                            gr += l_gr;
                            ns += l_ns;
                        }
                        // The target gets an entry even when no line matched it, so a document
                        // named by an active event counts as returned with amounts of zero.
                        auto [it, created] = sums.try_emplace(target);
                        if (created) order.push_back(target);
                        ReturnSums& s = it->second;
                        // Each sum is rounded to two decimals after every event, so an event's
                        // contribution does not carry finer fractions into the next.
                        s.net = (s.net + net).quantize(2);
                        s.vat = (s.vat + vat).quantize(2);
                        s.exenta = (s.exenta + ex).quantize(2);
                        s.gravada = (s.gravada + gr).quantize(2);
                        s.no_sujeta = (s.no_sujeta + ns).quantize(2);
                        // Events are read in month order, so with several of them the code and
                        // date kept are those of the last one read, while the events list keeps
                        // them all.
                        s.event_code = event_code;
                        s.event_date = event_date;
                        s.events.push_back(Json(event_code));
                    }
                }
            }
        } catch (const std::exception&) {
            // A month that cannot be read ends its own reading only.
        }
    }
    for (const auto& target : order) {
        const ReturnSums& s = sums.at(target);
        // Apart from contributing_events, these keys go into a target's internal_status unchanged.
        // All but "status" also appear in RETURN_MARKS, which is how they are removed again.
        map[target] = JsonObject{{"status", "returned"},
                                 {"return_event_generation_code", s.event_code},
                                 {"return_date", s.event_date},
                                 {"returned_net_amount", amount_json(s.net)},
                                 {"returned_vat_amount", amount_json(s.vat)},
                                 {"returned_exenta", amount_json(s.exenta)},
                                 {"returned_gravada", amount_json(s.gravada)},
                                 {"returned_no_sujeta", amount_json(s.no_sujeta)},
                                 {"returned_total_amount", amount_json((s.net + s.vat).quantize(2))},
                                 {"contributing_events", s.events}};
    }
    return map;
}

// Builds the map on first use and then serves it from the cache. The reference points into the
// cache, so it must not be kept across a call that replaces it, as _find_active_returns_for_dte
// can. Without a controller nothing is cached, so a later call can still build the map.
const JsonObject& JsonReaderDteModel::_get_active_returns_map() {
    if (_active_returns_map_cache) return *_active_returns_map_cache;
    if (json_reader_dte_controller == nullptr) return empty_object();
    _active_returns_map_cache = _build_active_returns_map(std::nullopt);
    return *_active_returns_map_cache;
}

// Tells whether a document still has active returns, optionally as if one event did not exist, and
// hands back a copy of its aggregate. The copy stays valid when the cached map is replaced later.
ActiveReturns JsonReaderDteModel::_find_active_returns_for_dte(const std::string& codigo_generacion,
                                                               std::optional<std::string> exclude_er_code) {
    const JsonObject* map = &_get_active_returns_map();
    const Json* aggregate = map->if_contains(codigo_generacion);
    if (aggregate == nullptr || !aggregate->is_object()) return {};
    if (exclude_er_code) {
        const JsonArray events = list_of(aggregate->get_object().if_contains("contributing_events"));
        const bool listed = std::find(events.begin(), events.end(), Json(*exclude_er_code)) != events.end();
        if (listed) {
            // If the excluded event is the only contributor, nothing is left and the costly
            // rebuild is avoided. With contributors A and B and A excluded, the map must be
            // rebuilt, because the aggregate holds only the joint sums and A's share cannot be
            // subtracted.
            if (events.size() == 1) return {};
            // The rebuilt map replaces the cache, so later lookups on this model also work without
            // the excluded event. aggregate pointed into the old map and has to be looked up
            // again.
            _active_returns_map_cache = _build_active_returns_map(exclude_er_code);
            aggregate = _active_returns_map_cache->if_contains(codigo_generacion);
            if (aggregate == nullptr || !aggregate->is_object()) return {};
        }
    }
    ActiveReturns out{true, aggregate->get_object()};
    // contributing_events serves only the exclusion test above; removing it keeps it out of the
    // internal_status that callers overlay.
    out.aggregate.erase("contributing_events");
    return out;
}

// A target is locked if its period is locked or if its own status says the period was locked when
// the event was applied. With stored null only the period decides. return_mark_only ignores the
// invalidation mark, which the revert of an invalidated return event uses for the documents that
// event returned.
bool JsonReaderDteModel::_target_locked(const std::string& y, const std::string& m, const Json* stored,
                                        bool return_mark_only) const {
    if (json_reader_dte_controller != nullptr && json_reader_dte_controller->is_period_locked(y, m)) return true;
    if (stored == nullptr) return false;
    const JsonObject& internal = object_or_empty(object_member(*stored, "_fiscora").if_contains("internal_status"));
    if (is_true(internal.if_contains("period_locked_at_return"))) return true;
    return !return_mark_only && is_true(internal.if_contains("period_locked_at_invalidation"));
}

// Chooses the table for a document that is stored again after a revert. The classification uses
// the business documents of the target's month, not those of this model. A failed classification,
// or a category that category_table does not know, ends in "_consumer_sales".
std::string JsonReaderDteModel::_reinsert_category(JsonReaderDteModel& target_model, const Json& target) const {
    std::string category;
    if (is_return_event(target)) {
        const auto tables = get_return_categories(target, target_model._get_business_documents_map());
        category = tables.empty() ? "_returned_consumer_sales" : tables.front();
    } else {
        try {
            category = get_category(target, target_model._get_business_documents_map()).value_or("");
        } catch (const std::exception&) {
            category = "_consumer_sales";
        }
    }
    const auto mapped = category_table(category);
    return mapped ? std::string(*mapped) : "_consumer_sales";
}

// Undoes a return event on each document it names and returns the codes of those that were stored
// again. A target that is locked, has an unusable code, or cannot be stored is passed over without
// stopping the rest. The event itself is neither changed nor removed here.
std::vector<std::string> JsonReaderDteModel::revert_return_event_effects(const Json& event,
                                                                         std::optional<std::string> er_code) {
    std::vector<std::string> changed;
    if (!event.is_object()) return changed;
    std::string code = code_of(event);
    // The event's own code is preferred. It selects the history entries to remove and the event to
    // leave out of the active returns.
    if (code.empty()) code = er_code.value_or("");
    for (const auto& related : list_of(member(event, "documentoRelacionado"))) {
        if (!related.is_object()) continue;
        const std::string target_code = related_code(related);
        const auto target_id = uuid_utils::document_id(target_code);
        if (!target_id) continue;
        // The target lives in the month of its own issue date, which may differ from the event's
        // month. Without a usable date this model's month is assumed.
        const auto [ty, tm] = month_of_date(text_or_empty(member(related, "fechaEmision")), year, month);
        JsonReaderDteModel* target_model =
            json_reader_dte_controller != nullptr ? json_reader_dte_controller->_get_dte_model(ty, tm) : this;
        if (target_model == nullptr || !target_model->db) continue;
        auto stored = read_or_absent(*target_model, *target_id);
        // This test comes before any write, so a locked target keeps its pending row as well as
        // its status.
        if (_target_locked(ty, tm, stored ? &*stored : nullptr, false)) continue;
        // The pending row is cleared before the check for a stored document, because a target that
        // has not been stored yet may have nothing but that row.
        target_model->_clear_pending_return_match(*target_id, target_code);
        if (!stored || !stored->is_object()) continue;
        Json document = *stored;
        _remove_status_history_entries(document, code);
        // The event may still be in its table, as it is when revert_period_events_effects calls
        // this, so it has to be excluded by code or it would count as still active.
        const auto others = target_model->_find_active_returns_for_dte(target_code, code);
        JsonObject status = object_or_empty(object_member(document, "_fiscora").if_contains("internal_status"));
        if (others.has_active_returns) {
            // Must be read before overlay, which writes "returned" over the status. An invalidated
            // document stays invalidated even though its return figures change.
            const bool was_invalidated = text_equals(status.if_contains("status"), "invalidated");
            overlay(status, others.aggregate);
            status["status"] = was_invalidated ? "invalidated" : "returned";
            status["is_return_invalidated"] = false;
            store_status(document, std::move(status));
            _append_status_history(document, "returned",
                                   text_of(others.aggregate.if_contains("return_event_generation_code")),
                                   std::string("Actualizado a otro evento de retorno activo"));
        } else {
            // No other return is active, so the return marks go. The status is erased only if it
            // says "returned"; an invalidation keeps its own.
            for (const auto key : RETURN_MARKS) status.erase(key);
            if (text_equals(status.if_contains("status"), "returned")) status.erase("status");
            store_status(document, std::move(status));
        }
        const std::string category = _reinsert_category(*target_model, document);
        try {
            const auto stored_again = target_model->set_document(document, target_code, category,
                                                                 stored_date_source(*stored), false, true);
            // A target that was not stored again is left out of the result and of
            // last_affected_periods, so both report only real changes.
            if (!stored_again.ok) continue;
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(events_log(), "Return event {}: target {} not stored again: {}", code, target_code,
                               e.what());
            continue;
        }
        add_unique(changed, target_code);
        last_affected_periods.insert({ty, tm});
    }
    return changed;
}

namespace {

// With active return events the status takes their aggregate and "returned";
// else a return still held gives "returned".
void restore_return(JsonReaderDteModel& model, const std::string& code, JsonObject& status, Json* document,
                    std::optional<std::string> history_text) {
    // Both reverts of an invalidation end up here after erasing their marks. If there is neither
    // an active return nor a held return code, status stays as the caller left it.
    const auto active = model._find_active_returns_for_dte(code);
    if (active.has_active_returns) {
        overlay(status, active.aggregate);
        status["status"] = "returned";
        if (document != nullptr && history_text) {
            // The status is copied into the document before the history entry is added. Callers
            // still store status themselves afterwards, which covers the paths that do not come
            // through here.
            store_status(*document, status);
            JsonReaderDteModel::_append_status_history(
                *document, "returned", text_of(active.aggregate.if_contains("return_event_generation_code")),
                *history_text);
        }
    } else if (is_set(status.if_contains("return_event_generation_code"))) {
        status["status"] = "returned";
    }
}

}  // namespace

// Undoes an invalidation event on the one document it names. The target may carry an invalidated
// return, a plain invalidation, or both, and it may itself be a return event; in that case the
// documents it returned are restored too. Returns the codes that were stored again.
std::vector<std::string> JsonReaderDteModel::revert_invalidation_event_effects(const Json& event,
                                                                               std::optional<std::string> inv_code) {
    std::vector<std::string> changed;
    if (!event.is_object()) return changed;
    std::string code = code_of(event);
    if (code.empty()) code = inv_code.value_or("");
    const JsonObject& documento = object_member(event, "documento");
    const std::string target_code = text_or_empty(documento.if_contains("codigoGeneracion"));
    const auto target_id = uuid_utils::document_id(target_code);
    if (!target_id) return changed;
    const auto [ty, tm] = month_of_date(text_or_empty(documento.if_contains("fecEmi")), year, month);
    JsonReaderDteModel* target_model =
        json_reader_dte_controller != nullptr ? json_reader_dte_controller->_get_dte_model(ty, tm) : this;
    if (target_model == nullptr || !target_model->db) return changed;
    const auto stored = read_or_absent(*target_model, *target_id);
    if (_target_locked(ty, tm, stored ? &*stored : nullptr, false)) return changed;
    // As in the return revert, the pending row goes before the check for a stored document, since
    // the target may not have been stored yet.
    if (table_exists(*target_model->db, PENDING_INVALIDATIONS_TABLE))
        apply_rows(*target_model->db,
                   {{std::string(PENDING_INVALIDATIONS_TABLE), target_id->to_string(), std::nullopt}});
    if (!stored || !stored->is_object()) return changed;

    Json document = *stored;
    _remove_status_history_entries(document, code);
    const Json* status_value = object_member(document, "_fiscora").if_contains("internal_status");
    const bool target_is_return = is_return_event(document);
    bool target_changed = false;
    if (status_value != nullptr && status_value->is_object()) {
        // A copy is needed: restore_return can replace internal_status inside document, which
        // would leave status_value pointing at the old value.
        JsonObject status = status_value->get_object();
        // First case: the invalidation hit a return. Its marks are erased and the return is made
        // active again. If the target is itself a return event there is nothing to restore on it;
        // the loop further down handles its documents.
        if (is_true(status.if_contains("is_return_invalidated")) ||
            text_equals(status.if_contains("return_invalidation_event_code"), code) || target_is_return) {
            status.erase("is_return_invalidated");
            status.erase("return_invalidation_event_code");
            status.erase("return_invalidation_date");
            if (!target_is_return)
                restore_return(*target_model, target_code, status, &document,
                               fmt::format("Invalidación {} eliminada, retorno reactivado", code));
            target_changed = true;
        }
        if (text_equals(status.if_contains("status"), "invalidated") ||
            text_equals(status.if_contains("invalidation_type"), "invalidation_event") ||
            text_equals(status.if_contains("invalidation_event_generation_code"), code)) {
            // Second case: the document itself was invalidated. The status goes together with its
            // marks, and restore_return then puts back "returned" if a return still applies, so a
            // returned and later invalidated document falls back to returned. No history text is
            // passed, which avoids a second entry.
            for (const char* key : {"status", "invalidation_type", "invalidation_event_generation_code",
                                    "invalidation_date", "period_locked_at_invalidation"})
                status.erase(key);
            restore_return(*target_model, target_code, status, nullptr, std::nullopt);
            target_changed = true;
        }
        // If erasing the marks emptied the status, store_status removes the status history along
        // with it.
        store_status(document, std::move(status));
    }
    JsonObject& meta = _ensure_internal(document);
    // These two marks sit directly under the internal object, beside internal_status, so
    // store_status does not touch them.
    meta.erase("invalidation_date");
    meta.erase("is_invalidation");

    if (target_is_return) {
        // An invalidated return event whose invalidation is undone returns its documents again.
        for (const auto& related : list_of(member(document, "documentoRelacionado"))) {
            if (!related.is_object()) continue;
            const std::string rc = related_code(related);
            const auto rid = uuid_utils::document_id(rc);
            if (!rid) continue;
            const auto [ry, rm] = month_of_date(text_or_empty(member(related, "fechaEmision")), year, month);
            // Without a controller target_model is this model, so the related documents are looked
            // for in the same store.
            JsonReaderDteModel* rmodel =
                json_reader_dte_controller != nullptr ? json_reader_dte_controller->_get_dte_model(ry, rm) : target_model;
            if (rmodel == nullptr || !rmodel->db) continue;
            const auto rstored = read_or_absent(*rmodel, *rid);
            if (!rstored || !rstored->is_object()) continue;
            // Only the period lock and the return lock mark count here; a lock mark from an
            // invalidation of the related document does not stop the return from being restored.
            if (_target_locked(ry, rm, &*rstored, true)) continue;
            Json rdoc = *rstored;
            JsonObject rstatus = object_or_empty(object_member(rdoc, "_fiscora").if_contains("internal_status"));
            // The invalidation marks are cleared first, while return_event_generation_code is
            // kept: restore_return relies on it to set "returned" when the map shows no active
            // return.
            rstatus.erase("is_return_invalidated");
            rstatus.erase("return_invalidation_event_code");
            rstatus.erase("return_invalidation_date");
            restore_return(*rmodel, rc, rstatus, &rdoc, fmt::format("Invalidación {} eliminada, retorno restaurado", code));
            store_status(rdoc, std::move(rstatus));
            try {
                const auto again =
                    rmodel->set_document(rdoc, rc, _reinsert_category(*rmodel, rdoc), stored_date_source(*rstored), false, true);
                if (!again.ok) continue;
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_WARN(events_log(), "Invalidation {}: document {} not stored again: {}", code, rc, e.what());
                continue;
            }
            add_unique(changed, rc);
            last_affected_periods.insert({ry, rm});
        }
    }

    // document is a working copy, so without a change to its status the edits above, including the
    // removed history entries, are dropped and nothing is written.
    if (target_changed) {
        try {
            const auto again = target_model->set_document(document, target_code, _reinsert_category(*target_model, document),
                                                          stored_date_source(*stored), false, true);
            if (again.ok) {
                add_unique(changed, target_code);
                last_affected_periods.insert({ty, tm});
            }
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(events_log(), "Invalidation {}: target {} not stored again: {}", code, target_code,
                               e.what());
        }
    }
    return changed;
}

// Applies the two reverts to all events stored in this month and leaves the events in their
// tables. codes collects the documents that were stored again, without duplicates. A closed store
// gives an empty outcome.
PeriodRevertOutcome JsonReaderDteModel::revert_period_events_effects() {
    PeriodRevertOutcome outcome;
    if (!db) return outcome;
    for (const auto& name : db->tables()) {
        const bool invalidated = name.rfind("_invalidated", 0) == 0;
        const bool returned = name.rfind("_returned", 0) == 0;
        if (!invalidated && !returned) continue;
        for (const auto& row : db->table(name).all()) {
            const Json event = event_row(*security_model, row.members);
            // The table prefix and the kind of event must both match, so rows in these tables that
            // are not events themselves are passed over.
            if (invalidated && is_invalidation_event(event)) {
                for (const auto& c : revert_invalidation_event_effects(event)) add_unique(outcome.codes, c);
                const auto [y, m] = month_of_date(text_or_empty(object_member(event, "documento").if_contains("fecEmi")),
                                                  year, month);
                // Only months other than this one are reported. A target's month is added even
                // when its revert changed nothing, for instance because the target was locked.
                if (y != year || m != month) outcome.periods.insert({y, m});
            } else if (returned && is_return_event(event)) {
                for (const auto& c : revert_return_event_effects(event)) add_unique(outcome.codes, c);
                for (const auto& related : list_of(member(event, "documentoRelacionado"))) {
                    const auto [y, m] = month_of_date(text_or_empty(member(related, "fechaEmision")), year, month);
                    if (y != year || m != month) outcome.periods.insert({y, m});
                }
            }
        }
    }
    return outcome;
}

// Removes a document from the month's tables. Unless it is a move, its event marks are then parked
// in the pending tables, and if it was an event itself its effects are undone. A closed store or a
// missing identificacion throws, and an unusable code returns a failed outcome; in these cases no
// row has been touched.
DeleteOutcome JsonReaderDteModel::delete_document(const Json& document, std::optional<std::string> category,
                                                  std::optional<std::string> codigo_generacion, bool is_move) {
    if (!db) throw StoreError("The period store is closed");
    if (!document.is_object() || !document.get_object().contains("identificacion"))
        throw std::invalid_argument("The document has no identificacion");
    const std::string code = codigo_generacion ? *codigo_generacion : code_of(document);
    // The category is settled before anything is deleted, so an error from get_category leaves the
    // store unchanged.
    const std::string chosen =
        category ? *category : get_category(document, _get_business_documents_map()).value_or("");
    // Cleared before the work starts because the revert methods add to last_affected_periods as
    // they go; otherwise the periods of an earlier deletion would mix in.
    last_affected_periods.clear();
    last_affected_codes.clear();
    const auto doc_id = guuid_as_int(code);
    if (!doc_id) return {false, "Invalid UUID"};
    const std::string key = doc_id->to_string();

    std::optional<Json> stored;
    std::optional<std::string> read_failure;
    try {
        // The document must be read before the removals, since its status and event targets are
        // needed afterwards. A read error is only remembered, so an unreadable document can still
        // be deleted.
        stored = read_document(*doc_id);
    } catch (const std::exception& e) {
        read_failure = e.what();
    }

    // Every document table of the month loses the id (a self-consumption copy
    // or a second return table included); pending rows and totals stay.
    std::vector<RowChange> removals;
    // The list is built from the tables that exist, without checking which of them hold the id.
    for (const auto& name : db->tables()) {
        if (name == PENDING_INVALIDATIONS_TABLE || name == PENDING_RETURNS_TABLE || name == TOTALS_TABLE) continue;
        removals.push_back({name, key, std::nullopt});
    }
    apply_rows(*db, removals);

    std::vector<std::string> codes;
    // A move keeps the document alive elsewhere, so its marks are not parked and its event effects
    // are not undone.
    if (!is_move && (stored || read_failure)) {
        try {
            // Throwing the remembered error again sends it to the handler below, where it is
            // logged like other failures of this stage.
            if (read_failure) throw SecurityError(*read_failure);
            if (!stored->is_object()) throw std::runtime_error("the stored document is not a map");
            const JsonObject& status = object_or_empty(object_member(*stored, "_fiscora").if_contains("internal_status"));
            // The status rows to keep for the deleted document. A document that was returned and
            // then invalidated can meet both conditions and gets a row in each pending table.
            std::vector<RowChange> parked;
            if (text_equals(status.if_contains("status"), "invalidated") ||
                is_set(status.if_contains("invalidation_event_generation_code"))) {
                // Missing values are stored as null, so the row has the same keys whatever the
                // status held. The category is kept because the document's own table row is
                // already gone.
                JsonObject row{{"invalidation_codigo", status.contains("invalidation_event_generation_code")
                                                           ? status.at("invalidation_event_generation_code")
                                                           : Json(nullptr)},
                               {"invalidation_fec",
                                status.contains("invalidation_date") ? status.at("invalidation_date") : Json(nullptr)},
                               {"invalidated_category", chosen},
                               {"period_locked_at_invalidation", is_true(status.if_contains("period_locked_at_invalidation"))}};
                parked.push_back({std::string(PENDING_INVALIDATIONS_TABLE), key, Json(std::move(row))});
            }
            if (text_equals(status.if_contains("status"), "returned") ||
                is_set(status.if_contains("return_event_generation_code"))) {
                JsonObject row{{"codigo_generacion", code},
                               {"return_codigo", status.contains("return_event_generation_code")
                                                     ? status.at("return_event_generation_code")
                                                     : Json(nullptr)},
                               {"return_fec", status.contains("return_date") ? status.at("return_date") : Json(nullptr)}};
                // An amount that is missing or not a number becomes 0.0, so the parked amounts are
                // numeric throughout.
                for (const auto k : {"returned_net_amount", "returned_vat_amount", "returned_exenta", "returned_gravada",
                                     "returned_no_sujeta", "returned_total_amount"}) {
                    const Json* v = status.if_contains(k);
                    row[k] = v != nullptr && v->is_number() ? *v : Json(0.0);
                }
                row["period_locked_at_return"] = is_true(status.if_contains("period_locked_at_return"));
                parked.push_back({std::string(PENDING_RETURNS_TABLE), key, Json(std::move(row))});
            }
            if (!parked.empty()) apply_rows(*db, parked);
            if (is_return_event(*stored)) {
                // The event's own row was removed above, so a map built from now on no longer
                // finds it. The code is passed for events that state none themselves.
                for (const auto& c : revert_return_event_effects(*stored, code)) add_unique(codes, c);
            } else if (is_invalidation_event(*stored)) {
                for (const auto& c : revert_invalidation_event_effects(*stored, code)) add_unique(codes, c);
            }
        } catch (const std::exception& e) {
            // The rows are already deleted by now, so a failure in parking or reverting is logged
            // and the deletion is still reported as done.
            SPDLOG_LOGGER_ERROR(events_log(), "Error handling pending/reversion events on delete: {}", e.what());
        }
    }
    const bool self_copy = stored && stored->is_object() &&
                           is_true(object_member(*stored, "_fiscora").if_contains("is_self_consumption"));
    // The history entry goes only for purchases and for sales marked as self-consumption, and not
    // on a move. The self-consumption mark comes from the stored document, so it is not seen if
    // that could not be read.
    if (!is_move && (PURCHASES_CATEGORIES.contains(chosen) || self_copy)) _delete_from_history(code);
    // Set only at the end, while last_affected_periods was filled by the reverts, so after a
    // successful call the two describe the same deletion.
    last_affected_codes = std::move(codes);
    return {true, "The document was deleted"};
}

}  // namespace fiscora
