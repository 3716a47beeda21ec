// Linking of imported invalidation and return events to the originals they
// name, in the months of the originals' own issue dates; an original not
// stored yet gets a pending row there, which the period store applies when
// it arrives. Marks are written into locked months too, flagged as such.
// Linking never fails the import: failures are logged.
#include <spdlog/spdlog.h>

#include "fiscora/models/json_reader_user_business_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/decimal.h"

namespace fiscora {

namespace {

// The logger is looked up once, on the first call, and kept for the life of the process: one
// registered under this name later is not picked up.
std::shared_ptr<spdlog::logger> log() {
    static auto logger = spdlog::get("json_reader_user_business_model") ? spdlog::get("json_reader_user_business_model")
                                                                          : spdlog::default_logger();
    return logger;
}

// Gives nothing for a value that is not an object, for an absent key and for a member that is not
// text (a number, say), so callers can pass unchecked JSON and test a single optional.
std::optional<std::string> text_member(const Json& v, std::string_view key) {
    if (!v.is_object()) return std::nullopt;
    const Json* m = v.get_object().if_contains(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->get_string());
}

// Reads identificacion.fecEmi; an event without it gives nothing, and both callers then go on with
// an empty date.
std::optional<std::string> issue_date(const Json& dte) {
    if (!dte.is_object()) return std::nullopt;
    const Json* ident = dte.get_object().if_contains("identificacion");
    return ident ? text_member(*ident, "fecEmi") : std::nullopt;
}

// "YYYY-MM-DD" -> ("YYYY", "MM"); nothing for a shorter text.
std::optional<Period> month_of(const std::string& date) {
    // The split follows the dashes, not fixed positions, and digits are not checked: "2024-03-15"
    // gives ("2024", "03"), "2024-3-5" gives the unpadded month "3", and "2024-03" has one dash
    // and gives nothing.
    const auto first = date.find('-');
    if (first == std::string::npos) return std::nullopt;
    const auto second = date.find('-', first + 1);
    if (second == std::string::npos) return std::nullopt;
    return Period{date.substr(0, first), date.substr(first + 1, second - first - 1)};
}

// The document a related entry or a line names: its generation code, else
// the document number (the form the period store reads too).
std::optional<std::string> named_code(const Json& entry) {
    // The document number is read only when the generation code is absent or not text; an empty
    // generation code still wins.
    if (auto code = text_member(entry, "codigoGeneracion")) return code;
    return text_member(entry, "numeroDocumento");
}

// Lets callers loop the same way over an array, a single object or a missing member; anything else
// gives an empty list. The pointers lead into the source JSON, which must outlive the list and
// stay unchanged while it is used.
std::vector<const Json*> as_list(const Json* value) {
    std::vector<const Json*> out;
    if (value == nullptr) return out;
    if (value->is_array())
        for (const auto& v : value->get_array()) out.push_back(&v);
    else if (value->is_object())
        out.push_back(value);
    return out;
}

// Searched for the originals of a return event that has been invalidated.
constexpr std::string_view NATIVE_TABLES[] = {"_purchases", "_other_purchases", "_sales_contributor", "_consumer_sales"};
// Includes tables of return events, because an invalidation can name one of those as well as an
// ordinary document. The "_invalidated_" tables are not in the list, so an original held there
// counts as not found.
constexpr std::string_view INVALIDATION_SEARCH[] = {"_purchases",           "_other_purchases",
                                                    "_sales_contributor",   "_consumer_sales",
                                                    "_returned_purchases",  "_returned_other_purchases",
                                                    "_returned_consumer_sales"};
// Includes the "_invalidated_" tables so that a return still reaches an original that was
// invalidated earlier; such a document gets the return amounts but keeps its "invalidated" status.
constexpr std::string_view RETURN_SEARCH[] = {"_purchases",
                                              "_other_purchases",
                                              "_sales_contributor",
                                              "_consumer_sales",
                                              "_invalidated_purchases",
                                              "_invalidated_other_purchases",
                                              "_invalidated_sales_contributor",
                                              "_invalidated_consumer_sales"};

// Returns the first table in list order that holds the id, so the order of the arrays above
// decides if an id is in more than one. The array is taken by reference to let the compiler deduce
// its length.
template <std::size_t N>
std::optional<std::string> find_table(JsonReaderDteModel& model, const DocId& id, const std::string_view (&tables)[N]) {
    if (!model.is_open()) return std::nullopt;
    for (auto t : tables)
        if (model.store()->table(std::string(t)).contains(id)) return std::string(t);
    return std::nullopt;
}

// The changed document stored again where it was found; its date source stays.
void store_again(JsonReaderDteModel& model, Json& document, const std::string& code, const std::string& table) {
    // Used when the document's own metadata names no date source as text.
    std::string source = "DTE";
    if (const Json* meta = document.is_object() ? document.get_object().if_contains("_fiscora") : nullptr)
        if (auto s = text_member(*meta, "date_source")) source = *s;
    // A refused store is logged and not thrown, so the caller carries on with the event's next
    // related document.
    const StoreOutcome out = model.set_document(document, code, table, source, false, true);
    if (!out.ok) SPDLOG_LOGGER_WARN(log(), "Linked document {} was not stored again: {}", code, out.message);
}

// Keeps one pending row per document id: a later event naming the same document replaces the
// earlier row. Removing first means the new row holds its own members alone, however upsert treats
// a row that exists.
void write_pending(JsonReaderDteModel& model, std::string_view table, const DocId& id, JsonObject row) {
    EnhancedTable t = model.store()->table(std::string(table));
    if (t.contains(id)) t.remove({id});
    t.upsert(id, row);
}

// What one return event gives back of one document. The net is the sum of exenta, gravada and
// no_sujeta; the VAT is kept apart, so the total is net + vat.
struct ReturnSums {
    Decimal net, vat, exenta, no_sujeta, gravada;
};

// An absent or null amount counts as zero, since a line need not carry each of the keys that are
// summed; other values go through UtilsModel::to_decimal.
Decimal amount(const Json& line, std::string_view key) {
    const Json* v = line.is_object() ? line.get_object().if_contains(key) : nullptr;
    if (v == nullptr || v->is_null()) return Decimal(0);
    return UtilsModel::to_decimal(*v);
}

}  // namespace

// Looks up the event by its code in the items, finds the document it names and either marks that
// document invalidated or leaves a pending row for it. When the named document is itself a return
// event, a second step updates the documents that return had referred to.
// json_reader_dte_controller must be set before the call, as it is used without a check and
// outside the try block.
void JsonReaderUserBusinessModel::_process_invalidations_for_item(const std::string& codigo_generacion,
                                                                  const std::map<std::string, const Json*>& items) {
    auto found = items.find(codigo_generacion);
    // A code that is not among the items, or has a null pointer there, is simply passed over.
    if (found == items.end() || found->second == nullptr) return;
    const Json& event = *found->second;
    JsonReaderDteController& ctl = *json_reader_dte_controller;
    try {
        const std::string event_date = issue_date(event).value_or("");
        const Json* documento = event.is_object() ? event.get_object().if_contains("documento") : nullptr;
        if (documento == nullptr) return;
        const auto original_date = text_member(*documento, "fecEmi");
        const auto original_code = text_member(*documento, "codigoGeneracion");
        // Both are needed: the date selects the month's store and the code gives the id within it.
        // Without either there is nowhere to put even a pending row.
        if (!original_date || !original_code) return;
        const auto period = month_of(*original_date);
        if (!period) return;
        JsonReaderDteModel* model = ctl._get_dte_model(period->first, period->second, true);
        const auto id = DocumentManager::guuid_as_int(*original_code);
        // A code that cannot be turned into an id ends the linking before anything is written to
        // the tables.
        if (!id) return;
        const bool locked = ctl.is_period_locked(period->first, period->second);
        const auto table = find_table(*model, *id, INVALIDATION_SEARCH);
        if (!table) {
            JsonObject row{{"codigo_generacion", *original_code},
                           {"invalidation_codigo", codigo_generacion},
                           {"invalidation_type", "invalidation_event"},
                           {"invalidation_fec", event_date}};
            const auto category = JsonReaderDteModel::get_invalidation_category(event, ctl.business_documents);
            // The category is worked out from the event and the business's own documents, because
            // the original is not there to show which table it belongs to. An undecided one is
            // written as null, so the key is present either way.
            row["invalidated_category"] = category ? Json(*category) : Json(nullptr);
            if (locked) row["period_locked_at_invalidation"] = true;
            write_pending(*model, PENDING_INVALIDATIONS_TABLE, *id, std::move(row));
            return;
        }
        auto original = model->read_document(*id, *table);
        if (!original) return;
        // This object replaces the original's internal_status as a whole; members it held before
        // are not merged in, unlike in the return linking below.
        JsonObject status{{"status", "invalidated"},
                          {"invalidation_type", "invalidation_event"},
                          {"invalidation_event_generation_code", codigo_generacion},
                          {"invalidation_date", event_date}};
        if (locked) status["period_locked_at_invalidation"] = true;
        JsonReaderDteModel::_ensure_internal(*original)["internal_status"] = std::move(status);
        store_again(*model, *original, *original_code, *table);

        // The test is for a prefix: "_returned_purchases" matches at position 0 and goes on, while
        // "_purchases" ends here. It relies on the table where the document was found, before it
        // was stored again.
        if (table->rfind("_returned_", 0) != 0) return;
        // The invalidated document is a return event: its originals lose the return.
        for (const Json* related : as_list(original->get_object().if_contains("documentoRelacionado"))) {
            const auto date = text_member(*related, "fechaEmision");
            const auto code = named_code(*related);
            // An incomplete entry is skipped by itself; the other related documents are still
            // handled.
            if (!date || !code) continue;
            const auto rp = month_of(*date);
            const auto rid = DocumentManager::guuid_as_int(*code);
            if (!rp || !rid) continue;
            JsonReaderDteModel* rmodel = ctl._get_dte_model(rp->first, rp->second, true);
            const auto rtable = find_table(*rmodel, *rid, NATIVE_TABLES);
            // No pending row is written at this level: a related document outside the four native
            // tables is left as it is.
            if (!rtable) continue;
            auto doc = rmodel->read_document(*rid, *rtable);
            if (!doc) continue;
            JsonObject& meta = JsonReaderDteModel::_ensure_internal(*doc);
            // Works on a copy, which is put back below. An internal_status that is missing or not
            // an object starts out empty.
            JsonObject internal = meta.contains("internal_status") && meta.at("internal_status").is_object()
                                      ? meta.at("internal_status").get_object()
                                      : JsonObject{};
            // In a locked month the flag is the single change: the return marks stay in force and
            // no history entry is added.
            if (ctl.is_period_locked(rp->first, rp->second)) {
                internal["period_locked_at_invalidation"] = true;
            } else {
                // The returned amounts and the status text are left in place, so this flag is what
                // tells a reader that the return no longer counts.
                internal["is_return_invalidated"] = true;
                internal.erase("invalidation_type");
                internal["return_invalidation_event_code"] = codigo_generacion;
                internal["return_invalidation_date"] = event_date;
                std::optional<std::string> return_code;
                // The return event's code is still in the copied status and goes into the history
                // entry; if it is absent or not text, the entry is made without one.
                if (const Json* rc = internal.if_contains("return_event_generation_code"); rc && rc->is_string())
                    return_code = std::string(rc->get_string());
                JsonReaderDteModel::_append_status_history(*doc, "returned", return_code,
                                                           "Evento de retorno invalidado por " + codigo_generacion, true,
                                                           codigo_generacion);
            }
            // The metadata is fetched again instead of reusing the earlier reference, because the
            // history call may have changed the document in between.
            JsonReaderDteModel::_ensure_internal(*doc)["internal_status"] = std::move(internal);
            store_again(*rmodel, *doc, *code, *rtable);
        }
    } catch (const std::exception& e) {
        // An exception ends the work on this event: related documents already stored keep their
        // changes, the remaining ones are not reached, and the caller gets no sign of it.
        SPDLOG_LOGGER_ERROR(log(), "Error linking invalidation event {} to original DTE: {}", codigo_generacion, e.what());
    }
}

// Works in three passes: collect the type of each related document, add up the event's lines per
// document, then apply each sum to its original or to a pending row. Lines and related entries are
// matched by the exact text of their code, so a different spelling, even in letter case, does not
// match. As above, the controller must already be set.
void JsonReaderUserBusinessModel::_process_returns_for_item(const std::string& codigo_generacion,
                                                            const std::map<std::string, const Json*>& items) {
    auto found = items.find(codigo_generacion);
    if (found == items.end() || found->second == nullptr) return;
    const Json& event = *found->second;
    JsonReaderDteController& ctl = *json_reader_dte_controller;
    try {
        const std::string event_date = issue_date(event).value_or("");
        const auto related = as_list(event.get_object().if_contains("documentoRelacionado"));
        const auto lines = as_list(event.get_object().if_contains("cuerpoDocumento"));
        // Document type by code, needed below to decide whether a line's VAT has to be taken out;
        // if a code is listed twice, the later entry wins.
        std::map<std::string, std::string> types;
        for (const Json* r : related) {
            const auto code = named_code(*r);
            const auto type = text_member(*r, "tipoDocumento");
            if (code && type) types[*code] = *type;
        }
        std::map<std::string, ReturnSums> sums;
        for (const Json* line : lines) {
            const auto target = named_code(*line);
            // A line that names no document cannot be assigned and adds to no sum.
            if (!target) continue;
            const Decimal exenta = amount(*line, "ventaExenta");
            Decimal gravada = amount(*line, "ventaGravada");
            const Decimal no_sujeta = amount(*line, "ventaNoSuj");
            const Decimal compra = amount(*line, "compra");
            const Decimal vat = amount(*line, "ivaItem");
            const auto type = types.find(*target);
            // For these two types the taxed amount is reduced by the line's VAT, so that net + vat
            // does not count it twice. With ventaGravada 113.00 and ivaItem 13.00, gravada becomes
            // 100.00 and the total comes back to 113.00. For another type, or a document not
            // listed as related, 100.00 and 13.00 are taken as they stand and also total 113.00.
            if (type != types.end() && (type->second == "01" || type->second == "11") && vat > Decimal(0)) gravada -= vat;
            ReturnSums& s = sums[*target];
            // The purchase amount has no category of its own: it enters the net here and exenta
            // below. A line with only compra 25.00 gives net 25.00 and exenta 25.00.
            s.net += exenta + gravada + no_sujeta + compra;
            s.vat += vat;
            s.exenta += exenta + compra;
            s.no_sujeta += no_sujeta;
            s.gravada += gravada;
        }
        // The related entries drive this pass, so sums gathered for a code that is not listed
        // among them are not used.
        for (const Json* r : related) {
            const auto date = text_member(*r, "fechaEmision");
            const auto code = named_code(*r);
            if (!date || !code) continue;
            const auto period = month_of(*date);
            const auto id = DocumentManager::guuid_as_int(*code);
            if (!period || !id) continue;
            JsonReaderDteModel* model = ctl._get_dte_model(period->first, period->second, true);
            const bool locked = ctl.is_period_locked(period->first, period->second);
            // A related document that no line names is still linked, with a fresh ReturnSums.
            const ReturnSums s = sums.contains(*code) ? sums.at(*code) : ReturnSums{};
            const auto table = find_table(*model, *id, RETURN_SEARCH);
            if (!table) {
                // The sums are kept as Decimal until here and converted to double once, at the
                // end, so the additions themselves carry no binary rounding.
                JsonObject row{{"codigo_generacion", *code},
                               {"return_codigo", codigo_generacion},
                               {"return_fec", event_date},
                               {"returned_net_amount", s.net.to_double()},
                               {"returned_vat_amount", s.vat.to_double()},
                               {"returned_exenta", s.exenta.to_double()},
                               {"returned_gravada", s.gravada.to_double()},
                               {"returned_no_sujeta", s.no_sujeta.to_double()},
                               {"returned_total_amount", (s.net + s.vat).to_double()}};
                if (locked) row["period_locked_at_return"] = true;
                write_pending(*model, PENDING_RETURNS_TABLE, *id, std::move(row));
                continue;
            }
            auto doc = model->read_document(*id, *table);
            if (!doc) continue;
            JsonObject& meta = JsonReaderDteModel::_ensure_internal(*doc);
            // Existing members are kept and then overwritten one by one, so marks from an earlier
            // invalidation survive the linking of a return.
            JsonObject internal = meta.contains("internal_status") && meta.at("internal_status").is_object()
                                      ? meta.at("internal_status").get_object()
                                      : JsonObject{};
            // Either sign is enough, the recorded status or the table the document lies in. This
            // has to be read before the status is overwritten further down.
            const bool invalidated = text_member(Json(internal), "status") == std::optional<std::string>("invalidated") ||
                                     table->rfind("_invalidated_", 0) == 0;
            // When the model reports active returns for this document, their aggregate is taken in
            // place of this event's own sums; those are used only when it reports none.
            const ActiveReturns active = model->_find_active_returns_for_dte(*code);
            if (active.has_active_returns) {
                for (const auto& member : active.aggregate) internal[member.key()] = member.value();
            } else {
                internal["return_event_generation_code"] = codigo_generacion;
                internal["return_date"] = event_date;
                internal["returned_net_amount"] = s.net.to_double();
                internal["returned_vat_amount"] = s.vat.to_double();
                internal["returned_exenta"] = s.exenta.to_double();
                internal["returned_gravada"] = s.gravada.to_double();
                internal["returned_no_sujeta"] = s.no_sujeta.to_double();
                internal["returned_total_amount"] = (s.net + s.vat).to_double();
            }
            // Invalidation outranks a return: an original found in "_invalidated_purchases" stays
            // "invalidated" even though it now carries return amounts.
            internal["status"] = invalidated ? "invalidated" : "returned";
            // Clears the mark that an earlier invalidated return may have left, since a new return
            // now applies.
            internal["is_return_invalidated"] = false;
            // Set but not cleared here: a flag from an earlier return stays when the month is no
            // longer locked.
            if (locked) internal["period_locked_at_return"] = true;
            // The new status goes into the document before the history entry is appended and
            // before it is stored, so one store carries both.
            JsonReaderDteModel::_ensure_internal(*doc)["internal_status"] = std::move(internal);
            JsonReaderDteModel::_append_status_history(*doc, "returned", codigo_generacion,
                                                       "Evento de retorno " + codigo_generacion + " vinculado");
            store_again(*model, *doc, *code, *table);
        }
    } catch (const std::exception& e) {
        // As with invalidations, originals already updated stay so and the event's remaining ones
        // are not reached.
        SPDLOG_LOGGER_ERROR(log(), "Error linking return event {} to original DTE: {}", codigo_generacion, e.what());
    }
}

}  // namespace fiscora
