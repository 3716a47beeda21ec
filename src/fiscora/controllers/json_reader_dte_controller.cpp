/*
 * Stores, moves, deletes and reads documents by business and month, and keeps the month and year
 * totals in step with them. Work on a month goes through a period model, mostly taken from a small
 * least-recently-used cache; amounts go through totals models as deltas: the full amounts on
 * insert, new minus old on update, negated on removal. Old amounts are therefore read before the
 * store call that replaces or removes a document. The locked periods read when the business is set
 * are consulted by insert, delete and move. A failure in the totals is reported but does not undo
 * a document already stored.
 */
#include "fiscora/controllers/json_reader_dte_controller.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/path_safety.h"
#include "fiscora/utils/text_format.h"

namespace fiscora {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
    // The choice is made once, at the first call, and kept in the static: a logger registered
    // under this name later is not picked up.
    static auto logger = [] {
        auto existing = spdlog::get("json_reader_dte_controller");
        if (existing) return existing;
        auto fallback = spdlog::default_logger();
        return fallback;
    }();
    return logger;
}

bool all_digits(std::string_view text) {
    // Empty text answers false, since all_of alone would accept it. "01" passes and "einv" does
    // not, which is how callers keep such tags out of the totals. The unsigned char parameter
    // matters: isdigit is undefined for negative char values.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_event_tag(std::string_view tag) { return tag == "einv" || tag == "er"; }

// ("YYYY", "MM") of `identificacion.fecEmi`; std::invalid_argument when it has none.
Period issue_period(const Json& document) {
    const Json* ident = document.is_object() ? document.get_object().if_contains("identificacion") : nullptr;
    const Json* fec = ident && ident->is_object() ? ident->get_object().if_contains("fecEmi") : nullptr;
    if (fec == nullptr || !fec->is_string()) throw std::invalid_argument("Missing 'fecEmi' in identificacion");
    const std::string text(fec->get_string());
    // For "2024-03-15" the dashes are at 4 and 7, giving "2024" and "03". "2024-03" has no second
    // dash, so the month runs to the end of the text. The month is returned as written;
    // two_digit_month brings it to its usual form later.
    const auto first = text.find('-');
    const auto second = first == std::string::npos ? std::string::npos : text.find('-', first + 1);
    if (first == std::string::npos) throw std::invalid_argument("Invalid fecEmi: " + text);
    return {text.substr(0, first),
            text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)};
}

// Reads the same field as issue_period but returns the whole text, and nothing instead of an
// exception when it is missing, for the caller that can do without a date.
std::optional<std::string> issue_date_text(const Json& document) {
    const Json* ident = document.is_object() ? document.get_object().if_contains("identificacion") : nullptr;
    const Json* fec = ident && ident->is_object() ? ident->get_object().if_contains("fecEmi") : nullptr;
    if (fec == nullptr || !fec->is_string()) return std::nullopt;
    return std::string(fec->get_string());
}

std::string two_digit_month(const std::string& month) {
    // Text that month_component does not accept is returned as it came, so a bad month is not
    // reported here but goes on into the key or the model.
    auto m = path_safety::month_component(std::string_view(month));
    return m ? *m : month;
}

// Turns the amounts of a document into the delta that takes them out again: 10.5 under a key
// becomes -10.5 under the same key, in the same order.
TotalsRow negated(const TotalsRow& row) {
    TotalsRow out;
    for (const auto& [k, v] : row) out.emplace_back(k, -v);
    return out;
}

}  // namespace

Json DteBatchResult::to_json() const {
    JsonObject out{{"status", status}, {"message", message}};
    // A category or period without a value is written as null, while existing_period is left out
    // altogether. An existing_period holding empty text still counts as present and is written as
    // "".
    out["category"] = category ? Json(*category) : Json(nullptr);
    out["period"] = period ? Json(*period) : Json(nullptr);
    out["tipo_dte"] = tipo_dte;
    if (existing_period) out["existing_period"] = *existing_period;
    return out;
}

// Null pointers select the shared instances; objects passed in are borrowed and must outlive the
// controller. Without a business id no business model is made: until set_business runs, new_model
// throws and is_period_locked answers false.
JsonReaderDteController::JsonReaderDteController(Session* session_, std::optional<Uint128> business_id_,
                                                 BusinessDocuments business_documents_,
                                                 TranslationsModel* translation_model_)
    : session(session_ ? session_ : &Session::instance()),
      business_id(business_id_),
      business_documents(std::move(business_documents_)),
      translation_model(translation_model_ ? translation_model_ : &TranslationsModel::instance()) {
    status_handler = std::make_unique<StatusHandlerModel>(*translation_model);
    if (business_id) set_business(*business_id);
}

JsonReaderDteController::~JsonReaderDteController() {
    try {
        // Closing the models may throw, and an exception leaving a destructor ends the program, so
        // it is swallowed here.
        clear_caches();
    } catch (...) {
    }
}

void JsonReaderDteController::set_business(const Uint128& id) {
    business_id = id;
    business_model = std::make_unique<JsonReaderBusinessModel>(*session, translation_model, id);
    // The lock checks in this class consult the periods read here and do not ask the business
    // model again, so a lock changed in the store shows only once locked_periods is refreshed.
    locked_periods = business_model->get_locked_periods(id);
    // Documents handed to the constructor take precedence; the stored ones are asked for only when
    // there are none.
    if (business_documents.empty()) {
        if (auto docs = business_model->get_business_documents(id))
            business_documents = business_documents_from_json(Json(*docs));
    }
}

std::string JsonReaderDteController::texts(std::string_view key, std::string_view fallback) const {
    return translation_model->get_translation(key, {}, fallback);
}

// ------------------------------------------------------------ period models

std::unique_ptr<JsonReaderDteModel> JsonReaderDteController::new_model(const std::string& year,
                                                                      const std::string& month) const {
    // A period model cannot be built without a business. The caller owns the result, which is not
    // entered in the cache: _get_dte_model adds it there itself, while load,
    // get_dte_and_totals_counts and move_dte can keep one for a single call.
    if (!business_id) throw std::logic_error("The controller has no business");
    std::optional<BusinessDocuments> docs;
    if (!business_documents.empty()) docs = business_documents;
    auto model = std::make_unique<JsonReaderDteModel>(*session, year, month, *business_id, docs);
    model->translation_model = translation_model;
    return model;
}

// The list runs from least to most recently used. A hit is spliced to the back and a new model is
// pushed there, so back() is the wanted one in both cases. Splicing relinks the node without
// moving the entry, so pointers to its model stay good.
JsonReaderDteModel* JsonReaderDteController::_get_dte_model(const std::string& year, const std::string& month,
                                                            bool bypass_eviction) {
    const Period key{year, two_digit_month(month)};
    auto hit = std::find_if(_dte_model_cache.begin(), _dte_model_cache.end(),
                            [&](const CacheEntry& e) { return e.period == key; });
    if (hit != _dte_model_cache.end()) {
        _dte_model_cache.splice(_dte_model_cache.end(), _dte_model_cache, hit);
    } else {
        // new_model runs before the entry is added, so when it throws the cache is as it was.
        _dte_model_cache.push_back({key, new_model(key.first, key.second)});
        // With the bypass the list may grow past its limit until a caller runs
        // _enforce_cache_limit. Without it the eviction takes from the front, so the entry just
        // pushed at the back stays, as long as the limit is at least one.
        if (!bypass_eviction) _enforce_cache_limit();
    }
    JsonReaderDteModel* model = _dte_model_cache.back().model.get();
    model->json_reader_dte_controller = this;
    return model;
}

// For callers that prefer null to an exception. It passes the bypass, so a hit or a new model here
// evicts nothing, and a run of such calls can leave the cache over its limit for a while.
JsonReaderDteModel* JsonReaderDteController::_get_dte_model(const std::string& year, const std::string& month) {
    try {
        return _get_dte_model(year, month, true);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "Error opening period {}-{}: {}", year, month, e.what());
        return nullptr;
    }
}

// An evicted model is closed but not destroyed: it moves to _evicted, so a raw pointer obtained
// earlier still points to an object until clear_caches. Asking for the same period again builds a
// new model. The model has to be moved out before pop_front, which ends the life of the entry that
// `oldest` refers to.
void JsonReaderDteController::_enforce_cache_limit() {
    while (_dte_model_cache.size() > _DTE_MODEL_CACHE_MAX) {
        auto& oldest = _dte_model_cache.front();
        oldest.model->close_db();
        _evicted.push_back(std::move(oldest.model));
        _dte_model_cache.pop_front();
    }
}

// The order is that of eviction: the first period listed is the next one to be closed.
std::vector<Period> JsonReaderDteController::cached_periods() const {
    std::vector<Period> out;
    for (const auto& e : _dte_model_cache) out.push_back(e.period);
    return out;
}

JsonReaderDteTotalsModel* JsonReaderDteController::_get_dte_totals_model(const std::string& year,
                                                                         const std::string& month,
                                                                         const std::optional<std::string>& tipo_dte) {
    if (!business_id) throw std::logic_error("The controller has no business");
    // There is one totals model per year, month and type, and a call without a type is keyed by
    // empty text. Nothing is evicted from this map, and each model sits behind its own unique_ptr,
    // so the returned pointer stays good until clear_caches.
    const auto key = std::make_tuple(year, two_digit_month(month), tipo_dte.value_or(""));
    auto found = _dte_totals_cache.find(key);
    // The lookup comes first because the arguments of emplace are built in any case, which would
    // create a totals model only to throw it away.
    if (found == _dte_totals_cache.end())
        found = _dte_totals_cache
                    .emplace(key, std::make_unique<JsonReaderDteTotalsModel>(*session, year, month, *business_id,
                                                                             tipo_dte))
                    .first;
    return found->second.get();
}

bool JsonReaderDteController::period_exists(const std::string& year, const std::string& month) {
    if (!business_id) return false;
    try {
        // Both parts must be accepted by path_safety before they become part of a path; otherwise
        // the answer is false. "2024" and "03" lead to 2024/dte-2024-03.json under the folder of
        // the business. No period model is opened for the question.
        auto y = path_safety::year_component(std::string_view(year));
        auto m = path_safety::month_component(std::string_view(month));
        if (!y || !m) return false;
        return fs::exists(JsonReaderDteModel::business_dtes_path(*business_id) / *y / ("dte-" + *y + "-" + *m + ".json"));
    } catch (const std::exception&) {
        return false;
    }
}

bool JsonReaderDteController::period_exists(const std::string& year, int month) {
    return period_exists(year, std::to_string(month));
}

bool JsonReaderDteController::is_period_locked(const std::string& year, const std::string& month) {
    // Without a business model there is no list to consult, and the period counts as open.
    if (!business_model) return false;
    return JsonReaderBusinessModel::is_period_locked(locked_periods, year, month);
}

// After this call each model pointer handed out by the two getters dangles, those of evicted
// models included. Stores are closed before their models are destroyed. The history cache is
// dropped by business id through a static call, so the effect is not limited to the models of this
// controller.
void JsonReaderDteController::clear_caches() {
    for (auto& e : _dte_model_cache) e.model->close_db();
    _dte_model_cache.clear();
    _evicted.clear();
    for (auto& [key, model] : _dte_totals_cache) model->close_db();
    _dte_totals_cache.clear();
    if (business_id) JsonReaderDteModel::_drop_shared_history_cache(*business_id);
}

// ------------------------------------------------------------ totals

void JsonReaderDteController::add_totals(const std::string& year, const std::string& month,
                                         const std::string& tipo_dte, const TotalsRow& delta,
                                         bool skip_without_month_row) {
    // Tags such as "einv" and empty deltas end here, before a totals model is looked up or
    // created. Removals pass true for skip_without_month_row, while additions leave it at its
    // default.
    if (!all_digits(tipo_dte) || delta.empty()) return;
    _get_dte_totals_model(year, month, tipo_dte)->apply_delta(delta, skip_without_month_row);
}

// Each document stands alone: one without a usable type or date is passed over in silence, one
// whose totals fail is logged, and the loop goes on. The amounts come from the documents given,
// not from stored copies, and leave the month of their issue date.
void JsonReaderDteController::_substract_totals_batch(const std::vector<Json>& documents) {
    for (const auto& dte : documents) {
        try {
            const Json* ident = dte.is_object() ? dte.get_object().if_contains("identificacion") : nullptr;
            if (ident == nullptr || !ident->is_object()) continue;
            const Json* tipo = ident->get_object().if_contains("tipoDte");
            if (tipo == nullptr || !tipo->is_string() || !all_digits(tipo->get_string())) continue;
            Period period;
            // The inner try separates a bad issue date, which only skips the document, from a
            // failure in the totals, which reaches the log below.
            try {
                period = issue_period(dte);
            } catch (const std::exception&) {
                continue;
            }
            add_totals(period.first, period.second, std::string(tipo->get_string()),
                       negated(JsonReaderDteTotalsModel::document_amounts(dte)), true);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(log(), "Error substracting totals in batch: {}", e.what());
        }
    }
}

void JsonReaderDteController::subtract_period_totals(const std::string& year, const std::string& month) {
    // Unlike the batch above, nothing is caught here: a failure in the totals reaches the caller.
    _get_dte_totals_model(year, month)->subtract_month_totals_from_year();
}

// ------------------------------------------------------------ storing

DteOutcome JsonReaderDteController::insert(Json& document, const std::string& codigo_generacion,
                                           const std::string& tipo_dte, std::optional<Period> destination_period,
                                           std::optional<std::string> category, const std::string& date_source,
                                           bool is_move) {
    // A given destination wins over the issue date. Without one, a document that has no usable
    // fecEmi makes issue_period throw out of this method before anything is stored.
    const Period period = destination_period ? *destination_period : issue_period(document);
    // The "einv" tag is exempt from the lock; any other type is refused in a locked period.
    if (tipo_dte != "einv" && is_period_locked(period.first, period.second))
        return {false, status_handler->get_long_description("PERIOD_LOCKED"), "PERIOD_LOCKED"};
    // The bypass puts off eviction to the end of the method, when the model is no longer needed.
    JsonReaderDteModel* model = _get_dte_model(period.first, period.second, true);
    const bool counted = all_digits(tipo_dte) && !JsonReaderDteModel::is_event_document(document);
    TotalsRow old_amounts;
    // The amounts of the stored copy have to be read before set_document replaces it, or the
    // difference could not be worked out. With 100 stored and 120 arriving, the totals must grow
    // by 20, not by 120. When there is no stored copy, old_amounts stays empty.
    if (counted) {
        if (auto id = DocumentManager::guuid_as_int(codigo_generacion))
            if (auto stored = model->read_document(*id)) old_amounts = JsonReaderDteTotalsModel::document_amounts(*stored);
    }
    const StoreOutcome stored = model->set_document(document, codigo_generacion, category, date_source, is_move);
    if (stored.ok && counted) {
        try {
            const TotalsRow amounts = JsonReaderDteTotalsModel::document_amounts(document);
            // What happened is recognised by the exact message of set_document, so a change of
            // wording there has to be made here too. With a message other than these two the
            // totals stay as they are.
            if (stored.message == "The document was inserted")
                add_totals(period.first, period.second, tipo_dte, amounts);
            else if (stored.message == "The document was updated")
                add_totals(period.first, period.second, tipo_dte,
                           JsonReaderDteTotalsModel::sum(amounts, old_amounts, -1));
        } catch (const std::exception& e) {
            // The document is already stored at this point, so the problem is reported and the
            // outcome still tells of a successful store.
            std::cout << "Error updating totals: " << e.what() << std::endl;
        }
    }
    _enforce_cache_limit();
    return {stored.ok, stored.message, stored.code};
}

// Works in three stages: items are grouped by month and type, each month is stored with one call
// per date source, and year totals that could not travel with a month are written at the end.
// Documents are moved out of `items` for the store call and moved back afterwards. Results are
// keyed by codigo_generacion, so items sharing a code share one result, the last one written.
InsertBatchOutcome JsonReaderDteController::insert_batch(std::vector<DteBatchItem>& items) {
    InsertBatchOutcome outcome;
    if (items.empty()) {
        outcome.ok = true;
        outcome.message = "No documents to process";
        return outcome;
    }
    struct Group {
        Period period;
        std::string tipo;
        std::vector<std::size_t> items;
    };
    // Groups hold indexes into `items`, in the order in which each month and type first appears,
    // so `items` must not be reordered or resized during the call.
    std::vector<Group> groups;
    std::size_t processed = 0, errors = 0;
    try {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            const Period period = item.destination_period ? *item.destination_period : issue_period(item.document);
            // The month is brought to its usual form before comparing, so that different spellings
            // of a month accepted by path_safety end up in the same group.
            const Period key{period.first, two_digit_month(period.second)};
            auto found = std::find_if(groups.begin(), groups.end(),
                                      [&](const Group& g) { return g.period == key && g.tipo == item.tipo_dte; });
            if (found == groups.end()) {
                groups.push_back({key, item.tipo_dte, {}});
                // push_back may reallocate the vector, so the iterator is taken afresh.
                found = std::prev(groups.end());
            }
            found->items.push_back(i);
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "Batch insert operation failed: {}", e.what());
        outcome.ok = false;
        outcome.message = std::string("Batch insert operation failed: ") + e.what();
        // No store call has been made yet: one item without a usable period fails the whole batch,
        // and each code gets the same error.
        for (const auto& item : items)
            outcome.results[item.codigo_generacion] = {"ERROR_BATCH_FAILED", outcome.message, std::nullopt,
                                                       std::nullopt, item.tipo_dte, std::nullopt};
        _enforce_cache_limit();
        return outcome;
    }

    // Groups of one month share the store calls (one per date source), so a
    // batch rewrites each month file once per date source, whatever its types;
    // the year files are written once per batch, beside the last month of
    // their year (or after the months when that month could not take them).
    std::map<std::string, std::pair<std::map<std::string, TotalsRow>, std::string>> year_deltas;  // year -> (type deltas, a month)
    std::vector<Period> months;
    for (const auto& g : groups)
        if (std::find(months.begin(), months.end(), g.period) == months.end()) months.push_back(g.period);
    std::map<std::string, Period> last_month_of;
    // Later months overwrite earlier ones, so the entry is the last month in batch order, not in
    // the calendar: with 2024-03 first and 2024-01 after it, 2024 maps to 2024-01. That is the
    // month whose write will carry the year totals.
    for (const auto& p : months) last_month_of[p.first] = p;
    for (const auto& period : months) {
        const auto& [year, month] = period;
        const std::string period_text = year + "-" + month;
        // Declared outside the try because the handler below needs to know which groups were being
        // stored. The pointers stay good because `groups` no longer changes.
        std::vector<const Group*> open_groups;
        // The month has its own counters so that a failure halfway can discard them and count its
        // documents again, without touching those of other months.
        std::size_t month_processed = 0, month_errors = 0;
        try {
            const bool locked = is_period_locked(year, month);
            for (const auto& group : groups) {
                if (group.period != period) continue;
                if (group.tipo != "einv" && locked) {
                    JsonReaderDteModel* model = _get_dte_model(year, month, true);
                    const std::string text = status_handler->get_short_description("PERIOD_LOCKED");
                    for (std::size_t i : group.items) {
                        const auto& item = items[i];
                        std::string existing;
                        // The check only fills in existing_period for the report; the refusal
                        // stands whatever it says. The first seven characters of "2024-03-15" give
                        // the issue period "2024-03". A document without a date is reported with
                        // empty text.
                        if (auto date = issue_date_text(item.document)) {
                            const auto check =
                                model->_can_insert_dte(item.codigo_generacion, period_text, date->substr(0, 7));
                            existing = check.existing_period.value_or("");
                        }
                        outcome.results[item.codigo_generacion] = {"PERIOD_LOCKED", text,          std::nullopt,
                                                                   period_text,     item.tipo_dte, existing};
                        ++errors;  // refusals stand whatever happens to the rest of the month
                    }
                    continue;
                }
                open_groups.push_back(&group);
            }
            if (open_groups.empty()) continue;
            JsonReaderDteModel* model = _get_dte_model(year, month, true);
            std::vector<std::size_t> month_items;
            for (const Group* g : open_groups) month_items.insert(month_items.end(), g->items.begin(), g->items.end());
            // Collecting by type has mixed up the order of the caller, and sorting the indexes
            // restores it. Types A, B, A at 0, 1, 2 are collected as 0, 2, 1 and go to the store
            // as 0, 1, 2.
            std::sort(month_items.begin(), month_items.end());
            // One store call per date source, in the order they first appear.
            std::vector<std::string> sources;
            for (std::size_t i : month_items)
                if (std::find(sources.begin(), sources.end(), items[i].date_source) == sources.end())
                    sources.push_back(items[i].date_source);
            for (const auto& source : sources) {
                // `members` and `batch` run in parallel: batch[k] holds the document of
                // items[members[k]]. Handing the documents back relies on this, so the two must
                // grow together.
                std::vector<std::size_t> members;
                std::vector<BatchItem> batch;
                std::map<std::string, std::string, std::less<>> type_of;  // code -> type tag
                for (std::size_t i : month_items)
                    if (items[i].date_source == source) {
                        members.push_back(i);
                        // From here until the documents are handed back, the one in `items` is
                        // moved from and must not be read; the other fields of the item stay
                        // usable. A missing category travels as empty text.
                        batch.push_back(
                            {std::move(items[i].document), items[i].codigo_generacion, items[i].category.value_or("")});
                        type_of[items[i].codigo_generacion] = items[i].tipo_dte;
                    }
                // The month's totals are written with the documents (same
                // rewrite of the period file); the year's after it.
                std::map<std::string, TotalsRow> deltas;  // by type
                // The store call runs this with its results and the tables of the month; it fills
                // `deltas` for the year totals and returns the rows to write for the month. It
                // refers to locals of this loop pass and must not be kept beyond the call. The
                // year and month are named in the capture list because C++17 lambdas cannot
                // capture structured bindings by default.
                const BatchRowsHook hook = [&, year = year, month = month](const BatchResults& results, const JsonObject& tables) {
                    std::vector<StoreRowChange> rows;
                    // Starting from nothing keeps amounts from being added twice if the hook is
                    // run again.
                    deltas.clear();
                    try {
                        std::map<std::string, const Json*, std::less<>> by_code;
                        // The pointers lead into `batch`, which must not be resized while the hook
                        // may run.
                        for (const auto& b : batch) by_code[b.codigo_generacion] = &b.document;
                        // Gives the document and its type, or null for what has no place in the
                        // totals: an unknown code, a type that is not all digits, or an event.
                        auto counted_doc = [&](const std::string& code) -> std::pair<const Json*, std::string> {
                            auto doc = by_code.find(code);
                            auto type = type_of.find(code);
                            if (doc == by_code.end() || type == type_of.end() || !all_digits(type->second) ||
                                JsonReaderDteModel::is_event_document(*doc->second))
                                return {nullptr, ""};
                            return {doc->second, type->second};
                        };
                        for (const auto& entry : results.inserted)
                            if (auto [doc, type] = counted_doc(entry.codigo_generacion); doc)
                                deltas[type] = JsonReaderDteTotalsModel::sum(
                                    deltas[type], JsonReaderDteTotalsModel::document_amounts(*doc));
                        // The row found here under the document's id is taken as the copy being
                        // replaced, so the tables must still be as they were before the documents
                        // are written.
                        const Json* def = tables.if_contains(JsonDatabase::DEFAULT_TABLE);
                        for (const auto& entry : results.updated) {
                            auto [doc, type] = counted_doc(entry.codigo_generacion);
                            if (!doc) continue;
                            TotalsRow old;
                            const auto id = DocumentManager::guuid_as_int(entry.codigo_generacion);
                            if (id && def != nullptr && def->is_object())
                                if (const Json* row = def->get_object().if_contains(id->to_string()))
                                    old = JsonReaderDteTotalsModel::document_amounts(
                                        model->security().decrypt_document(*row));
                            // Only the difference is added. For one type, an insert of 50 and an
                            // update from 100 to 130 give a delta of 80. If no earlier row is
                            // found, `old` is empty and the full amounts count.
                            deltas[type] = JsonReaderDteTotalsModel::sum(
                                deltas[type],
                                JsonReaderDteTotalsModel::sum(JsonReaderDteTotalsModel::document_amounts(*doc), old, -1));
                        }
                        for (const auto& [type, delta] : deltas)
                            if (auto change = _get_dte_totals_model(year, month, type)->month_change(tables, delta))
                                rows.push_back(std::move(*change));
                    } catch (const std::exception& e) {
                        // Both are emptied so that no half-summed amount reaches the month or the
                        // year. Returning an empty list in place of an exception keeps a problem
                        // in the totals from stopping the storage of the documents.
                        deltas.clear();
                        rows.clear();
                        std::cout << "Error updating totals for " << period_text << ": " << e.what() << std::endl;
                    }
                    return rows;
                };
                // The documents are lent to the store call, which only adds
                // their metadata; a failed call hands them back as they came.
                std::vector<std::optional<Json>> metadata;
                metadata.reserve(batch.size());
                for (const auto& b : batch) {
                    const Json* meta = b.document.is_object() ? b.document.get_object().if_contains("_fiscora") : nullptr;
                    metadata.push_back(meta != nullptr ? std::optional<Json>(*meta) : std::nullopt);
                }
                // An empty metadata[k] means that the document came without "_fiscora", so
                // whatever was added under it is erased; otherwise the saved value is put back.
                // Both the documents and the saved values are moved, so this can run only once per
                // store call.
                auto hand_back_unchanged = [&] {
                    for (std::size_t k = 0; k < members.size(); ++k) {
                        Json& document = items[members[k]].document;
                        document = std::move(batch[k].document);
                        if (!document.is_object()) continue;
                        if (metadata[k]) document.get_object()["_fiscora"] = std::move(*metadata[k]);
                        else document.get_object().erase("_fiscora");
                    }
                };
                // The year's totals of the whole batch go with the write of
                // its year's last month, so that their wait overlaps the
                // month file's; a year file that cannot take them holds
                // nothing back.
                std::vector<JSONStorage::CompanionChange> companions;
                std::string year_error;
                // Set when the companion change starts running, while year_error is filled in
                // through the pointer given with it. Together they tell apart a year that was not
                // attempted, one that was written and one that failed.
                bool year_ran = false;
                std::map<std::string, TotalsRow> year_sum;
                // Only the last date source of the last month of a year takes the year along. By
                // then the hooks of earlier store calls have left their sums in year_deltas.
                const bool carries_year = last_month_of[year] == period && source == sources.back();
                try {
                    // year_change receives year_sum while it is still empty, and the callback
                    // fills it just before calling `change`. The map therefore has to be seen by
                    // reference and to outlive the store call.
                    JsonReaderDteTotalsModel* year_totals = carries_year ? _get_dte_totals_model(year, month) : nullptr;
                    if (year_totals != nullptr && year_totals->year_store() != nullptr)
                        companions.push_back({&year_totals->year_store()->storage(),
                                              [&, year = year, change = year_totals->year_change(year_sum)](
                                                  JsonObject& tables, TouchedRecords& touched) {
                                                  // With 100 waiting from earlier months and a delta
                                                  // of 20 from this store call for the same type,
                                                  // `change` finds 120 in year_sum.
                                                  year_ran = true;
                                                  // This month's deltas are worked out by then.
                                                  if (auto earlier = year_deltas.find(year); earlier != year_deltas.end())
                                                      year_sum = earlier->second.first;
                                                  for (const auto& [type, delta] : deltas)
                                                      year_sum[type] = JsonReaderDteTotalsModel::sum(year_sum[type], delta);
                                                  return change(tables, touched);
                                              },
                                              &year_error});
                } catch (const std::exception&) {
                    companions.clear();  // written after the months instead
                }
                BatchOutcome stored;
                try {
                    stored = model->set_documents_batch(batch, source, hook, companions);
                } catch (...) {
                    // The documents are in `batch` at this point and would be lost with it; they
                    // go back to the caller before the handler of the month marks its open groups
                    // as failed.
                    hand_back_unchanged();
                    throw;
                }
                // A refused store call fails only the documents of this date source, and the loop
                // goes on with the next one. Sums of earlier months stay in year_deltas.
                if (!stored.ok) {
                    hand_back_unchanged();
                    const std::string message =
                        fmt::format("Batch failed for period {}-{}: {}", year, month, stored.message);
                    for (std::size_t i : members) {
                        outcome.results[items[i].codigo_generacion] = {"ERROR_BATCH_FAILED", message, std::nullopt,
                                                                       period_text, items[i].tipo_dte, std::nullopt};
                        ++month_errors;
                    }
                    continue;
                }
                // Stored documents carry their metadata back to the caller.
                for (std::size_t k = 0; k < members.size(); ++k) items[members[k]].document = std::move(batch[k].document);
                if (year_ran) {
                    // In the year file already, or failed and told.
                    if (!year_error.empty())
                        std::cout << "Error updating year totals for " << year << ": " << year_error << std::endl;
                    // The amounts have had their turn with the year file, so they are removed from
                    // both places; otherwise the loop after the months would add them a second
                    // time.
                    deltas.clear();
                    year_deltas.erase(year);
                }
                // `deltas` still holds something only when the year did not go with this store
                // call. The sums wait here, with one month kept beside them because a totals model
                // is looked up by year and month.
                for (const auto& [type, delta] : deltas) {
                    auto& pending = year_deltas[year];
                    pending.first[type] = JsonReaderDteTotalsModel::sum(pending.first[type], delta);
                    if (pending.second.empty()) pending.second = month;
                }
                enum class Kind { inserted, updated, unchanged, error, skipped };
                // The entries are borrowed from `stored`, which has to live until the results are
                // built. Since later notes overwrite earlier ones, a code listed both as inserted
                // and as an error is reported as an error.
                std::map<std::string, std::pair<Kind, const BatchEntry*>> reports;
                auto note = [&](const std::vector<BatchEntry>& list, Kind kind) {
                    for (const auto& entry : list) reports[entry.codigo_generacion] = {kind, &entry};
                };
                // The store lists kinds apart; within a code the last report wins.
                note(stored.results.inserted, Kind::inserted);
                note(stored.results.updated, Kind::updated);
                note(stored.results.unchanged, Kind::unchanged);
                note(stored.results.errors, Kind::error);
                note(stored.results.skipped, Kind::skipped);
                for (std::size_t i : members) {
                    const auto& item = items[i];
                    DteBatchResult result{"", "", std::nullopt, period_text, item.tipo_dte, std::nullopt};
                    auto found = reports.find(item.codigo_generacion);
                    // A code that the store did not mention in its lists is counted as an error,
                    // so that each document of the batch gets an answer.
                    if (found == reports.end()) {
                        SPDLOG_LOGGER_WARN(log(), "insert_batch: no result_data for {} (period={}-{}) — treating as ERROR",
                                           item.codigo_generacion, year, month);
                        result.status = "ERROR";
                        result.message = "Document processed without a recorded result";
                        result.existing_period = "";
                        ++month_errors;
                    } else {
                        const BatchEntry& entry = *found->second.second;
                        switch (found->second.first) {
                            case Kind::inserted:
                            case Kind::updated:
                            case Kind::unchanged:
                                result.status = "SUCCESS";
                                result.message = found->second.first == Kind::inserted ? "Document inserted successfully"
                                                 : found->second.first == Kind::updated
                                                     ? "Document updated successfully"
                                                     : "Document unchanged - skipped rewrite";
                                // On success the category comes from the store's entry, not from
                                // the item, and existing_period stays without a value, so to_json
                                // leaves it out.
                                result.category = entry.category;
                                ++month_processed;
                                break;
                            case Kind::error:
                                result.status = entry.status.empty() ? "ERROR" : entry.status;
                                result.message = entry.message.empty() ? "Unknown error" : entry.message;
                                // Empty text in place of no value makes the key appear in to_json
                                // for errors.
                                result.existing_period = entry.existing_period.value_or("");
                                ++month_errors;
                                break;
                            // A skipped document counts neither as processed nor as an error, so
                            // the two figures in the final message can add up to less than the
                            // batch.
                            case Kind::skipped:
                                result.status = entry.status.empty() ? "SKIPPED" : entry.status;
                                result.message = entry.message.empty() ? "Document skipped" : entry.message;
                                break;
                        }
                    }
                    outcome.results[item.codigo_generacion] = std::move(result);
                }
            }
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(log(), "Period processing error for {}: {}", period_text, e.what());
            // The partial counts are dropped so that each document of the open groups is counted
            // once, as an error. Documents refused for a locked period are not in open_groups, and
            // their results and their count stand.
            month_processed = 0;
            month_errors = 0;
            for (const Group* g : open_groups)
                for (std::size_t i : g->items) {
                    outcome.results[items[i].codigo_generacion] = {
                        "ERROR_BATCH_FAILED", std::string("Period processing error: ") + e.what(), std::nullopt,
                        period_text, items[i].tipo_dte, std::nullopt};
                    ++month_errors;
                }
        }
        processed += month_processed;
        errors += month_errors;
    }
    // Only years that no month write took along are left here. A failure is reported for its year,
    // and the others are still written.
    for (const auto& [year, pending] : year_deltas) {
        try {
            _get_dte_totals_model(year, pending.second)->apply_year_deltas(pending.first);
        } catch (const std::exception& e) {
            std::cout << "Error updating year totals for " << year << ": " << e.what() << std::endl;
        }
    }
    // This means that the batch ran to its end, not that all documents were stored; the answer for
    // each one is in `results`.
    outcome.ok = true;
    outcome.message = fmt::format("Batch completed: {} processed, {} errors across {} periods", processed, errors,
                                  groups.size());
    _enforce_cache_limit();
    return outcome;
}

// The order matters: the stored copy is read, the document is deleted, and only then do its
// amounts and its PDF go, so a refused deletion leaves both in place. Unlike insert, the lock
// applies here to each type, "einv" included.
DeleteDteOutcome JsonReaderDteController::delete_dte(const std::string& year, const std::string& month,
                                                     const Json& document, const std::string& codigo_generacion,
                                                     const std::string& tipo_dte, std::optional<std::string> category,
                                                     bool is_move) {
    DeleteDteOutcome outcome;
    if (is_period_locked(year, month)) {
        outcome.ok = false;
        outcome.message = status_handler->get_long_description("PERIOD_LOCKED");
        outcome.code = "PERIOD_LOCKED";
        return outcome;
    }
    JsonReaderDteModel* model = _get_dte_model(year, month, true);
    // The model may come from the cache and still hold the lists of an earlier deletion, which
    // would otherwise be reported as effects of this one.
    model->last_affected_codes.clear();
    model->last_affected_periods.clear();
    // The amounts that leave are those of the stored copy, and only when
    // there is one in this month.
    std::optional<Json> stored;
    if (auto id = DocumentManager::guuid_as_int(codigo_generacion)) stored = model->read_document(*id);
    const DeleteOutcome deleted = model->delete_document(document, category, codigo_generacion, is_move);
    if (!deleted.ok) {
        // Nothing left the month: the totals and the PDF stay as they are.
        outcome.ok = false;
        outcome.message = deleted.message;
        outcome.code = "ERROR";
        _enforce_cache_limit();
        return outcome;
    }
    // Whether it is an event is decided on the stored copy, not on the document passed in. A type
    // that is not all digits is turned away later, in add_totals.
    if (stored && !tipo_dte.empty() && !JsonReaderDteModel::is_event_document(*stored)) {
        try {
            add_totals(year, month, tipo_dte, negated(JsonReaderDteTotalsModel::document_amounts(*stored)), true);
        } catch (const std::exception& e) {
            // The document has already gone, so a failure in its totals is logged and the deletion
            // still counts as a success.
            SPDLOG_LOGGER_ERROR(log(), "Error substracting totals of {}: {}", codigo_generacion, e.what());
        }
    }
    model->delete_pdf(&document, codigo_generacion);
    // The lists are copied before the cache limit is enforced and stay in the controller, where
    // they can be read until the next successful deletion replaces them.
    last_affected_periods = model->last_affected_periods;
    last_affected_codes = model->last_affected_codes;
    outcome.affected_codes = last_affected_codes;
    outcome.code = "SUCCESS";
    _enforce_cache_limit();
    return outcome;
}

PeriodRevertOutcome JsonReaderDteController::revert_period_events(const std::string& year, const std::string& month) {
    try {
        JsonReaderDteModel* model = _get_dte_model(year, month, true);
        PeriodRevertOutcome out;
        // A period whose store is not open has nothing to revert and gives a default outcome. So
        // does a failure, which can be told from it only by the log.
        if (model->is_open()) out = model->revert_period_events_effects();
        _enforce_cache_limit();
        return out;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "Error reverting period events for {}-{}: {}", year, month, e.what());
        return {};
    }
}

// The document is stored in the destination first, then its PDF moves, then the origin copy is
// deleted and last the totals change. A failure before the deletion is done thus leaves the origin
// copy in place, and the rollback has only the destination, the PDF and the history to put right.
DteOutcome JsonReaderDteController::move_dte(const std::string& category, const Json& document,
                                             const std::string& year, const std::string& month,
                                             const std::string& codigo_generacion, const std::string& tipo_dte,
                                             const Period& destination, const std::string& date_source) {
    const auto& [dest_year, dest_month_raw] = destination;
    const std::string dest_month = two_digit_month(dest_month_raw);
    if (tipo_dte != "einv" && business_model) {
        // The origin is tested first, so when both periods are locked the origin is the one
        // reported. The "einv" type passes both tests, as it does in insert.
        if (is_period_locked(year, month))
            return {false, fmt::format("Cannot move DTE from a locked period ({}-{}).", year, month),
                    "ORIGIN_PERIOD_LOCKED"};
        if (is_period_locked(dest_year, dest_month))
            return {false, fmt::format("Cannot move DTE to a locked period ({}-{}).", dest_year, dest_month),
                    "TARGET_PERIOD_LOCKED"};
    }
    // These models belong to this call and not to the cache, so no eviction can close them midway.
    // They are declared ahead of the lambda and the try because both the rollback and the final
    // handler use them.
    std::unique_ptr<JsonReaderDteModel> target, origin;
    // The flags record which steps have been completed, so that the rollback undoes those and no
    // others.
    bool inserted = false, pdf_moved = false;
    std::optional<HistoryRecord> prior_history;
    // Each step has its own try: a failure in one does not keep the next from running, and no
    // standard exception leaves the rollback to hide the error being reported.
    auto rollback = [&]() {
        if (inserted && target) {
            try {
                target->delete_document(document, category, codigo_generacion, true);
            } catch (const std::exception&) {
            }
        }
        if (pdf_moved && target) {
            try {
                // The same call as the forward move, made on the destination model with the origin
                // period as its target.
                target->move_pdf(category, codigo_generacion, year, month);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_ERROR(log(), "Could not move the PDF of {} back: {}", codigo_generacion, e.what());
            }
        }
        // The destination insert moved the purchase history; it goes back
        // to the origin so the origin does not refuse the document later.
        if (inserted && origin) {
            try {
                if (auto id = DocumentManager::guuid_as_int(codigo_generacion)) {
                    // An earlier record is registered again with its old periods, category and
                    // date source. If there was none, a record found now came with the insert and
                    // is removed.
                    if (prior_history)
                        origin->_register_dte_history(codigo_generacion, prior_history->current_period,
                                                      prior_history->original_period, prior_history->category,
                                                      prior_history->date_source, *id);
                    else if (target->cached_history(codigo_generacion))
                        target->_delete_from_history(codigo_generacion);
                }
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_ERROR(log(), "Could not restore the history of {}: {}", codigo_generacion, e.what());
            }
        }
    };
    try {
        if (!business_id) throw std::logic_error("The controller has no business");
        origin = new_model(year, month);
        origin->json_reader_dte_controller = this;
        // The months are loaded first so that cached_history has records to look through. The
        // earlier record must be taken before set_document runs on the destination, which can
        // change it.
        origin->_load_history_for_periods(JsonReaderDteModel::_get_months_from_period(origin->target_period()));
        prior_history = origin->cached_history(codigo_generacion);
        target = std::make_unique<JsonReaderDteModel>(*session, dest_year, dest_month, *business_id);
        target->translation_model = translation_model;
        if (!business_documents.empty()) target->business_documents = business_documents;

        // The amounts that leave the origin are those stored there.
        std::optional<TotalsRow> origin_amounts;
        // Read now because the origin copy is deleted further on. Without a stored copy the
        // optional stays empty, and nothing is subtracted from the origin later.
        if (auto id = DocumentManager::guuid_as_int(codigo_generacion))
            if (auto stored_origin = origin->read_document(*id))
                origin_amounts = JsonReaderDteTotalsModel::document_amounts(*stored_origin);
        // If the destination already holds this document, the insert becomes an update, and its
        // old amounts are needed to add only the difference.
        TotalsRow dest_old;
        if (auto id = DocumentManager::guuid_as_int(codigo_generacion))
            if (auto stored = target->read_document(*id)) dest_old = JsonReaderDteTotalsModel::document_amounts(*stored);
        // set_document takes a document it can change, while the caller's is const. The
        // destination amounts are later taken from this copy.
        Json copy = document;
        const StoreOutcome stored = target->set_document(copy, codigo_generacion, category, date_source, true);
        if (!stored.ok) {
            // Nothing has been moved yet, so no rollback is needed. The text of the status handler
            // is used when it knows the code, and the model's own message otherwise.
            auto info = status_handler->get_status_info(stored.code);
            return {false, info ? status_handler->get_long_description(stored.code) : stored.message, stored.code};
        }
        inserted = true;
        try {
            // An outcome that is not ok is only a warning, and the move goes on without the PDF.
            // An exception is treated as a real failure and undoes the insert.
            const PdfOutcome pdf = origin->move_pdf(category, codigo_generacion, dest_year, dest_month);
            if (pdf.ok)
                pdf_moved = true;
            else
                std::cout << "Warning: no PDF moved for " << codigo_generacion << ": " << pdf.message << std::endl;
        } catch (const std::exception& e) {
            rollback();
            return {false,
                    text_format::fill(status_handler->get_long_description("ERROR_ROLLBACK_MOVE"), {{"details", e.what()}}),
                    "ERROR_ROLLBACK_MOVE"};
        }
        const DeleteOutcome removed = origin->delete_document(document, category, codigo_generacion, true);
        if (!removed.ok) {
            rollback();
            return {false,
                    text_format::fill(status_handler->get_long_description("ERROR_ROLLBACK_MOVE"),
                                      {{"details", removed.message}}),
                    "ERROR_ROLLBACK_MOVE"};
        }
        // The amounts go with the document.
        if (all_digits(tipo_dte) && !JsonReaderDteModel::is_event_document(document)) {
            try {
                // With 100 in the origin, the origin gets -100 and the destination +100. If the
                // destination already held 80 for this document, it gets only +20. A failure is
                // reported and the move still succeeds, as the document is in its new place.
                if (origin_amounts) add_totals(year, month, tipo_dte, negated(*origin_amounts), true);
                add_totals(dest_year, dest_month, tipo_dte,
                           stored.message == "The document was updated"
                               ? JsonReaderDteTotalsModel::sum(JsonReaderDteTotalsModel::document_amounts(copy), dest_old, -1)
                               : JsonReaderDteTotalsModel::document_amounts(copy));
            } catch (const std::exception& e) {
                std::cout << "Error moving totals of " << codigo_generacion << ": " << e.what() << std::endl;
            }
        }
        return {true, status_handler->get_short_description("SUCCESS"), "SUCCESS"};
    } catch (const std::exception& e) {
        // The flags make this right at any stage: when the exception came before the insert, the
        // rollback does nothing.
        rollback();
        return {false,
                text_format::fill(status_handler->get_long_description("ERROR_MOVE_FAILED"), {{"details", e.what()}}),
                "ERROR_MOVE_FAILED"};
    }
}

// Turns the codes of move_dte into text for the user; codes other than the two lock ones get the
// general text with `message` filled in. The origin period arrives already joined, while the
// destination comes in parts and is joined here, as in "2024-03".
std::string JsonReaderDteController::get_move_dte_error_message(const std::string& code, const std::string& message,
                                                                const std::string& origin_period,
                                                                const std::string& destination_year,
                                                                const std::string& destination_month) const {
    if (code == "ORIGIN_PERIOD_LOCKED")
        return text_format::fill(
            texts("dte_locked_reassign_error",
                  "El presente DTE se encuentra en el periodo bloqueado {period}, si necesitas reasignarlo, "
                  "desbloquea el periodo correspondiente."),
            {{"period", origin_period}});
    if (code == "TARGET_PERIOD_LOCKED")
        return text_format::fill(
            texts("target_period_locked_error", "El periodo destino {period} se encuentra bloqueado."),
            {{"period", destination_year + "-" + two_digit_month(destination_month)}});
    return text_format::fill(texts("move_dte_failed", "Failed to move document: {message}"), {{"message", message}});
}

// ------------------------------------------------------------ reading

bool JsonReaderDteController::has_dtes_in_category(const std::string& year, const std::string& month,
                                                   const std::string& category) {
    try {
        JsonReaderDteModel* model = _get_dte_model(year, month, false);
        // A period that is not open answers false, and so does any standard exception below, so
        // false does not prove that the category is empty.
        if (!model->is_open()) return false;
        // An empty category stands for the default table. A name that category_table does not know
        // is used as the table name itself.
        std::string table = category.empty() ? std::string(JsonDatabase::DEFAULT_TABLE)
                                             : std::string(category_table(category).value_or(category));
        return model->store()->table(table).size() > 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::set<std::string> JsonReaderDteController::get_invalidated_categories_with_dtes(const std::string& year,
                                                                                     const std::string& month) {
    std::set<std::string> out;
    try {
        JsonReaderDteModel* model = _get_dte_model(year, month, false);
        if (!model->is_open()) return out;
        for (auto name : _INVALIDATED_CATEGORIES)
            if (model->store()->table(std::string(name)).size() > 0) out.insert(std::string(name));
    } catch (const std::exception&) {
        // What was found before the failure is dropped, so the caller gets either the full set or
        // an empty one.
        out.clear();
    }
    return out;
}

std::vector<DocId> JsonReaderDteController::get_doc_ids_for_categories(const std::string& year,
                                                                       const std::string& month,
                                                                       const std::vector<std::string>& categories) {
    std::vector<DocId> ids;
    // Unlike the two methods above, this one lets a failure to open the period reach the caller.
    JsonReaderDteModel* model = _get_dte_model(year, month, false);
    if (!model->is_open()) return ids;
    for (const auto& category : categories) {
        if (category.empty()) continue;
        const std::string table(category_table(category).value_or(category));
        model->store()->table(table).for_each([&](std::string_view key, const Json&) {
            // Keys that do not parse as a number are passed over. Ids are not made unique: a
            // category given twice yields its ids twice.
            if (auto id = Uint128::from_string(key)) ids.push_back(*id);
        });
    }
    return ids;
}

// With the cache enabled the shared models are used and the period becomes the most recent one.
// Without it, models are built for this call only and destroyed on return, and the cache is left
// alone. The raw pointers let the rest of the method treat both cases alike.
LoadOutcome JsonReaderDteController::load(const std::string& year, const std::string& month,
                                          const std::optional<std::string>& category, bool is_cache_enabled,
                                          std::optional<std::vector<std::string>> generation_codes,
                                          bool exclude_invalidated, bool exclude_return_events) {
    LoadOutcome out;
    std::unique_ptr<JsonReaderDteModel> own_model;
    std::unique_ptr<JsonReaderDteTotalsModel> own_totals;
    JsonReaderDteModel* model = nullptr;
    JsonReaderDteTotalsModel* totals = nullptr;
    if (is_cache_enabled) {
        model = _get_dte_model(year, month, false);
    } else {
        own_model = new_model(year, month);
        own_model->json_reader_dte_controller = this;
        model = own_model.get();
    }
    DocumentsQuery query;
    query.category = category;
    query.generation_codes = std::move(generation_codes);
    // rfind from position 0 can match only at the start, so this is a prefix test:
    // "_invalidated_x" passes and "x_invalidated_" does not. No category gives false.
    query.invalidated_only = category && category->rfind("_invalidated_", 0) == 0;
    query.exclude_invalidated = exclude_invalidated;
    query.exclude_return_events = exclude_return_events;
    for (auto& document : model->get_documents(query)) {
        try {
            out.documents.emplace_back(document, category);
        } catch (const std::exception& e) {
            // The code is looked up only for the log, and this word stands in when the document
            // has none. The exception is then passed on, so one document that cannot be converted
            // fails the whole load.
            std::string code = "DESCONOCIDO";
            if (const Json* ident = document.is_object() ? document.get_object().if_contains("identificacion") : nullptr;
                ident && ident->is_object())
                if (const Json* c = ident->get_object().if_contains("codigoGeneracion"); c && c->is_string())
                    code = std::string(c->get_string());
            SPDLOG_LOGGER_ERROR(log(), "Error processing DteDTO for document [codigoGeneracion: {}]: {}", code, e.what());
            throw;
        }
    }
    if (is_cache_enabled) {
        totals = _get_dte_totals_model(year, month);
    } else {
        own_totals = std::make_unique<JsonReaderDteTotalsModel>(*session, year, month, *business_id);
        totals = own_totals.get();
    }
    // If the year file is not open or gives no rows, year_totals keeps its default and the
    // documents are still returned.
    if (totals->year_open())
        if (auto rows = totals->get_documents_totals_year()) out.year_totals = std::move(*rows);
    return out;
}

// Counts rows without building any documents. A store that is not open leaves its figure at the
// default, so one figure can be filled in without the other.
CountsOutcome JsonReaderDteController::get_dte_and_totals_counts(const std::string& year, const std::string& month,
                                                                 bool is_cache_enabled) {
    CountsOutcome out;
    std::unique_ptr<JsonReaderDteModel> own_model;
    std::unique_ptr<JsonReaderDteTotalsModel> own_totals;
    JsonReaderDteModel* model = nullptr;
    JsonReaderDteTotalsModel* totals = nullptr;
    if (is_cache_enabled) {
        model = _get_dte_model(year, month, false);
        totals = _get_dte_totals_model(year, month);
    } else {
        own_model = new_model(year, month);
        own_totals = std::make_unique<JsonReaderDteTotalsModel>(*session, year, month, *business_id);
        model = own_model.get();
        totals = own_totals.get();
    }
    if (model->is_open()) out.documents = model->store()->table().size();
    if (totals->year_open()) out.year_totals = totals->year_store()->table().size();
    return out;
}

JsonReaderDteModel::MhStatusOutcome JsonReaderDteController::update_status(const std::string& category,
                                                                           const std::string& year,
                                                                           const std::string& month, Json& document,
                                                                           const std::string& codigo_generacion,
                                                                           Json& mh_answer) {
    // The limit is enforced on the way in, so an older period may be closed here, but not the one
    // just asked for, which is at the back of the list.
    JsonReaderDteModel* model = _get_dte_model(year, month, false);
    return model->update_document_status(category, document, codigo_generacion, mh_answer);
}

// The category and period are taken from the first record and used for the whole list, so a caller
// must send records of a single category and month.
JsonReaderDteModel::MhStatusOutcome JsonReaderDteController::update_mh_statuses_batch(const JsonArray& records) {
    if (records.empty() || !records.front().is_object()) return {false, "No records to update", false};
    const JsonObject& first = records.front().get_object();
    const Json* category = first.if_contains("category");
    const Json* period = first.if_contains("current_period");
    if (category == nullptr || !category->is_string() || period == nullptr || !period->is_string())
        return {false, "The records give no category or period", false};
    const std::string text(period->get_string());
    // "2024-03" has the year at 0 to 3 and the month at 5 and 6, so seven characters are needed
    // for both parts to be complete; longer text such as "2024-03-15" gives the same month.
    if (text.size() < 7) return {false, "Invalid period: " + text, false};
    JsonReaderDteModel* model = _get_dte_model(text.substr(0, 4), text.substr(5, 2), false);
    return model->update_documents_mh_statuses_batch(category->get_string(), records);
}

}  // namespace fiscora
