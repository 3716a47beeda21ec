/*
 * Keeps and fetches tax classifications for the counterparties of one business, from two separate
 * sources: a local JSON history file and a web service. History lookups read a lazily loaded copy
 * of the file; saving writes the file in a transaction and then drops that copy. Service calls use
 * a configuration loaded at construction and translate between internal and service field names by
 * transaction type. A few providers are handled one by one on a pool of threads, whose outcomes
 * gather in a locked collector; more go as one batch.
 */
#include "fiscora/models/taxes_annexes_metadata_model.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fiscora/models/document_store.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/security/kestrin_binding.h"
#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/http_client.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("TaxesAnnexMetadataModel"); }

// The largest number of providers still handled by single requests: 3 go one by one on worker
// threads, 4 go as one batch. Lookups and sending both compare with it.
constexpr std::size_t THRESHOLD = 3;

// The configuration without the module: no endpoints, no headers, 15 s.
Json empty_config() {
    JsonObject config;
    config["timeout"] = 15;
    config["headers"] = JsonObject{};
    config["endpoints"] = JsonObject{};
    return config;
}

// Without an explicit choice, production is used unless this is a development environment. Every
// way out returns a JSON object, which is why the class can call config_.as_object() without
// testing the kind first.
Json load_config(std::optional<bool> use_production) {
    try {
        const bool production = use_production.value_or(!EnvUtils::is_dev_environment());
        Json config = kestrin::get_taxes_api_config(production);
        if (config.is_object()) return config;
    } catch (const kestrin::KestrinMissing&) {
        // The configuration is loaded for each model constructed, so the flag keeps this message
        // to one per process.
        static std::once_flag once;
        std::call_once(once, [] { SPDLOG_LOGGER_CRITICAL(logger(), "CRITICAL: Kestrin missing. Taxes API will fail gracefully."); });
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "Error loading classification service configuration: {}", e.what());
    }
    return empty_config();
}

// Reads a whole number from a JSON integer or from text. Doubles, other kinds and unsigned values
// above the signed 64-bit range give nothing, so a caller never sees a rounded or wrapped number.
std::optional<std::int64_t> whole_number(const Json& value) {
    if (value.is_int64()) return value.as_int64();
    if (value.is_uint64() && value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.as_uint64());
    if (value.is_string()) {
        auto t = text_utils::trim(std::string_view(value.as_string()));
        std::int64_t out = 0;
        if (t.empty()) return std::nullopt;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        // The whole trimmed text must be digits with at most a leading minus: "0042" gives 42,
        // while "12a" stops before the end and is refused, as is a number too large for 64 bits.
        if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Strings come out without their quotes and null as empty text; other values become compact JSON,
// so the number 12 gives "12".
std::string text_of(const Json& value) {
    if (value.is_string()) return std::string(value.as_string());
    if (value.is_null()) return {};
    return json_text::compact(value);
}

// The id key of a counterparty: the decimal text of its whole-number value.
std::string id_key(const Json& provider_id) {
    // Numbers and texts of the same value must meet at one key: 123, "123" and "00123" all give
    // "123". Digit texts too long for 64 bits fail in whole_number, so their leading zeros are
    // stripped by hand below to follow the same rule.
    if (auto n = whole_number(provider_id)) return std::to_string(*n);
    if (provider_id.is_string()) {
        auto t = text_utils::trim(std::string_view(provider_id.as_string()));
        if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            auto first = t.find_first_not_of('0');
            return first == std::string_view::npos ? std::string("0") : std::string(t.substr(first));
        }
    }
    return text_of(provider_id);
}

// Leaves only the characters that a URL never needs escaped and writes the other bytes as two hex
// digits: a space, 0x20, becomes "%20". A slash is escaped too, so a value cannot add a level to
// the path. The loop variable is unsigned because a negative char would index outside the hex
// table.
std::string percent_encode(std::string_view segment) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Each segment is encoded on its own and gets its slash here, so callers pass raw values and a
// base without a trailing slash: a base with "a b" and "7" ends in "/a%20b/7".
std::string join_path(std::string base, std::initializer_list<std::string_view> segments) {
    for (auto s : segments) base += "/" + percent_encode(s);
    return base;
}

bool is_absolute_http(std::string_view url) {
    return (url.starts_with("http://") && url.size() > 7) || (url.starts_with("https://") && url.size() > 8);
}

// Describes a request that got no answer. Callers compare the codes "timeout" and
// "connection_error" to pick their log message, so those texts must stay in step with them. The
// error text is used only for other failures and must arrive already scrubbed, since events are
// logged later.
ClassificationStatusEvent transport_event(const HttpResponse& response, std::string source, const std::string& error) {
    if (response.failure == HttpFailure::timeout) return {"timeout", "Timeout", std::move(source)};
    if (response.failure == HttpFailure::unreachable) return {"connection_error", "ConnectionError", std::move(source)};
    return {"unexpected_error", error, std::move(source)};
}

// Pairs of internal name and service name. "operation_type_code" stands for a different internal
// field in purchases than in sales, so a record cannot be translated without its transaction type.
// An unknown type gives an empty table, and with it an empty translation. The tables are static,
// so the returned reference stays valid.
const std::vector<std::pair<std::string, std::string>>& wire_fields(std::string_view transaction_type) {
    static const std::vector<std::pair<std::string, std::string>> purchase = {
        {"doc_operation_type", "operation_type_code"},
        {"doc_classification", "expense_classification_code"},
        {"doc_sector", "sector_code"},
        {"doc_cost_type", "cost_type_code"}};
    static const std::vector<std::pair<std::string, std::string>> sale = {
        {"doc_operation_income_type", "operation_type_code"}, {"doc_income_type", "income_type_code"}};
    static const std::vector<std::pair<std::string, std::string>> none;
    if (transaction_type == "PURCHASE") return purchase;
    if (transaction_type == "SALE") return sale;
    return none;
}

// The kind of an answer that should have been a list.
std::string json_kind_name(const std::optional<Json>& value) {
    // A body that did not parse as JSON is reported as text. Arrays need no case, because the
    // caller asks only after finding that the value is not one; the remaining kinds are the
    // numeric ones.
    if (!value) return "text";
    switch (value->kind()) {
        case boost::json::kind::object: return "object";
        case boost::json::kind::string: return "string";
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        default: return "number";
    }
}

}  // namespace

// --- collector ---

void ClassificationStatusCollector::add(ClassificationStatusEvent event) {
    // Pool threads add events at the same time, so the vector is changed only under the lock.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so the caller can walk through it while other threads still
// add events.
std::vector<ClassificationStatusEvent> ClassificationStatusCollector::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// --- construction and tables ---

TaxesAnnexMetadataModel::ThreadCounts TaxesAnnexMetadataModel::system_thread_counts() {
    // The default sources for sizing the pool. The processor count may be 0 when the platform
    // cannot tell. Live threads are counted from the entries of /proc/self/task, one per thread of
    // this process on Linux; if the directory cannot be read, the error code ends the loop and the
    // count so far is returned.
    return {[] { return std::thread::hardware_concurrency(); },
            [] {
                std::error_code ec;
                int count = 0;
                for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
                     it.increment(ec))
                    ++count;
                return count;
            }};
}

TaxesAnnexMetadataModel::TaxesAnnexMetadataModel(Session& session, Uint128 business_id_in,
                                                 std::optional<bool> use_production, ThreadCounts thread_counts)
    : business_id(business_id_in),
      business_id_text(business_id_in.to_string()),
      session_(&session),
      config_(load_config(use_production)),
      thread_counts_(std::move(thread_counts)) {
    // Only a positive number replaces the timeout the member already has. Text, zero and negative
    // values are ignored, since a limit of no length would be of no use to the requests.
    if (const auto* t = config_.as_object().if_contains("timeout")) {
        if (t->is_int64() && t->as_int64() > 0) timeout_seconds_ = static_cast<int>(t->as_int64());
        else if (t->is_double() && t->as_double() > 0) timeout_seconds_ = static_cast<int>(t->as_double());
    }
    // Requests mostly wait on the network, so twice as many workers as processors are allowed,
    // held between 1 and 32: 4 processors give 8, 24 give 32 instead of 48. An unknown count, or
    // no function to ask, gives 1.
    const unsigned processors = thread_counts_.processors ? thread_counts_.processors() : 0;
    max_workers_budget_ = processors == 0 ? 1 : std::max(1, std::min(32, 2 * static_cast<int>(processors)));
}

// These are the internal names that wire_fields translates, purchases and sales together. A field
// added here also needs a pair there, or it is dropped on the way to and from the service.
const std::vector<std::string>& TaxesAnnexMetadataModel::ANNEXES_META_FIELDS() {
    static const std::vector<std::string> fields = {"doc_operation_type", "doc_classification",       "doc_sector",
                                                    "doc_cost_type",      "doc_operation_income_type", "doc_income_type"};
    return fields;
}

// The same field sits in a different column from annex to annex: doc_classification is in R for
// "_purchases" but in J for "excluded_subjects". The keys are the annex names that
// transaction_type_of knows, so a new annex has to be added in both places. The std::less<>
// comparator allows lookups by string_view without building a string.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>>&
TaxesAnnexMetadataModel::FIELD_TO_COLUMN_MAP() {
    static const std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> table = {
        {"_purchases", {{"doc_operation_type", "Q"}, {"doc_classification", "R"}, {"doc_sector", "S"}, {"doc_cost_type", "T"}}},
        {"excluded_subjects", {{"doc_operation_type", "I"}, {"doc_classification", "J"}, {"doc_sector", "K"}, {"doc_cost_type", "L"}}},
        {"_sales_contributor", {{"doc_operation_income_type", "R"}, {"doc_income_type", "S"}}},
        {"_consumer_sales", {{"doc_operation_income_type", "U"}, {"doc_income_type", "V"}}},
    };
    return table;
}

std::filesystem::path TaxesAnnexMetadataModel::metadata_path() const {
    return JsonReaderDteModel::business_dtes_path(business_id) / "ANNEXES" / "METADATA" / "annexes_meta.json";
}

// --- history ---

const JsonObject& TaxesAnnexMetadataModel::_copy() {
    // The file is read on first use and the result is kept until invalidate_cache(). The empty
    // object is put in place before reading, so a missing or broken file also counts as loaded and
    // is not tried again on each lookup. No lock is taken here; the tasks given to run_pool do not
    // use this copy.
    if (copy_) return *copy_;
    copy_.emplace();
    try {
        const auto path = metadata_path();
        if (std::filesystem::exists(path)) {
            std::ifstream in(path, std::ios::binary);
            if (!in) throw std::runtime_error("cannot open the history file");
            std::stringstream buffer;
            buffer << in.rdbuf();
            Json parsed = json_text::parse(buffer.str());
            if (!parsed.is_object()) throw std::runtime_error("the history file is not a JSON object");
            // A file without this table is an empty history, but a table that is not an object is
            // treated as a broken file.
            if (const auto* table = parsed.as_object().if_contains("_default")) {
                if (!table->is_object()) throw std::runtime_error("the history table is not a JSON object");
                *copy_ = table->as_object();
            }
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "Error preloading metadata cache: {}", e.what());
        // A broken history reads as an empty one, so lookups answer "no prediction" instead of
        // throwing.
        copy_->clear();
    }
    return *copy_;
}

// Ends the life of references obtained from _copy(), so none may be used after this call. The next
// lookup reads the file again.
void TaxesAnnexMetadataModel::invalidate_cache() { copy_.reset(); }

namespace {

// The classification a document gives for a period (see get_prediction_for_period).
Classification prediction_of(const Json* document, std::string_view annex, std::optional<std::int64_t> target) {
    // A document maps each annex to an entry with "most_frequent" and "history", the latter keyed
    // by period such as "202403". A missing document, a missing annex or an entry of another kind
    // gives an empty classification, which callers read as "nothing known".
    if (!document || !document->is_object()) return {};
    const auto* entry = document->as_object().if_contains(annex);
    if (!entry || !entry->is_object() || entry->as_object().empty()) return {};
    const auto& e = entry->as_object();
    Classification most_frequent;
    if (const auto* mf = e.if_contains("most_frequent"); mf && mf->is_object()) most_frequent = mf->as_object();
    if (!target) return most_frequent;
    const auto* history = e.if_contains("history");
    if (!history || !history->is_object() || history->as_object().empty()) return most_frequent;
    std::vector<std::pair<std::int64_t, const Json*>> periods;
    for (const auto& [key, value] : history->as_object()) {
        // Keys that are not whole numbers are passed over. The periods are compared as numbers,
        // and the pointers stay valid because the document is not changed during the lookup.
        auto n = whole_number(Json(std::string_view(key)));
        if (n) periods.emplace_back(*n, &value);
    }
    // Newest first, so the first period not after the target is the closest one. With 202401 and
    // 202403 stored, target 202402 takes 202401 and target 202405 takes 202403; target 202312
    // precedes both and falls back to most_frequent.
    std::sort(periods.begin(), periods.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [period, value] : periods)
        if (period <= *target) return value->is_object() ? value->as_object() : Classification{};
    return most_frequent;
}

// Year times 100 plus month makes periods that sort by date: 2024 and 3 give 202403. Texts work as
// well, so "03" means 3. If either part is not a whole number there is no period, which a lookup
// takes as a request for most_frequent and a save as a reason to refuse.
std::optional<std::int64_t> target_period(const Json& year, const Json& month) {
    auto y = whole_number(year);
    auto m = whole_number(month);
    if (!y || !m) return std::nullopt;
    return *y * 100 + *m;
}

}  // namespace

Classification TaxesAnnexMetadataModel::get_prediction_for_period(const Json& provider_id, std::string_view annex,
                                                                  const Json& target_year, const Json& target_month) {
    // The id may be a number or text with leading zeros; id_key brings both to the key under which
    // the history stores them.
    const auto& copy = _copy();
    return prediction_of(copy.if_contains(id_key(provider_id)), annex, target_period(target_year, target_month));
}

// The result is keyed by the id exactly as the caller wrote it, not by the normalized key: asking
// for "00123" finds the document "123" and returns it under "00123". Providers without a
// classification are left out, so absence from the map means nothing is known.
std::map<std::string, Classification> TaxesAnnexMetadataModel::get_all_most_frequent_for_providers(
    const std::vector<std::string>& provider_ids, std::string_view annex) {
    std::map<std::string, Classification> out;
    const auto& copy = _copy();
    for (const auto& id : provider_ids) {
        auto found = prediction_of(copy.if_contains(id_key(Json(id))), annex, std::nullopt);
        if (!found.empty()) out[id] = std::move(found);
    }
    return out;
}

std::map<std::int64_t, Classification> TaxesAnnexMetadataModel::get_all_most_frequent_for_providers(
    const std::vector<std::int64_t>& provider_ids, std::string_view annex) {
    std::map<std::int64_t, Classification> out;
    const auto& copy = _copy();
    for (auto id : provider_ids) {
        // Integer ids need no id_key, since their decimal text already is the stored key.
        auto found = prediction_of(copy.if_contains(std::to_string(id)), annex, std::nullopt);
        if (!found.empty()) out[id] = std::move(found);
    }
    return out;
}

// Records a classification for one period if it adds something new, and returns true only when it
// was written. The question is asked twice: first on the cached copy, which spares opening the
// store in the common unchanged case, then inside the transaction on the current contents of the
// file.
bool TaxesAnnexMetadataModel::save_prediction_delta(const Json& provider_id, std::string_view annex,
                                                    const Json& target_year, const Json& target_month,
                                                    const Classification& new_metadata) {
    const auto target = target_period(target_year, target_month);
    if (!target) return false;
    // Compares only the fields present in new_metadata; further fields in the stored record do not
    // cause a write.
    const auto needs_write = [&](const Json* document) {
        const auto current = prediction_of(document, annex, target);
        if (current.empty()) return true;
        for (const auto& [field, value] : new_metadata) {
            const auto* now = current.if_contains(field);
            if (!now || *now != value) return true;
        }
        // Equal values are not enough, because they may come from an earlier period or from
        // most_frequent. If only 202401 is stored and the same values arrive for 202403, the
        // record for 202403 is still written. Both pointers are valid here: a non-empty prediction
        // proves that the document and its entry are objects.
        const auto* entry = document->as_object().if_contains(annex);
        const auto* history = entry->as_object().if_contains("history");
        return !history || !history->is_object() || !history->as_object().contains(std::to_string(*target));
    };
    if (!needs_write(_copy().if_contains(id_key(provider_id)))) return false;
    const auto number = whole_number(provider_id);
    // Only whole-number ids are saved, and the key made from the number is the same text that
    // id_key gives when it is looked up.
    if (!number) return false;
    const std::string key = std::to_string(*number);
    bool written = false;
    try {
        const auto path = metadata_path();
        // On the first save for a business the folder may not exist yet; existing folders are left
        // as they are.
        std::filesystem::create_directories(path.parent_path());
        DocumentStore store(path);
        store.storage().transact([&](JsonObject& tables) {
            Json& table_value = tables[JsonDatabase::DEFAULT_TABLE];
            if (table_value.is_null()) table_value = JsonObject{};
            if (!table_value.is_object()) throw StoreError("the history table is not a JSON object");
            auto& table = table_value.as_object();
            // Decided again on what the file holds now: another writer may have come first.
            if (!needs_write(table.if_contains(key))) return false;
            // From here down, a missing or wrongly shaped level is replaced by an empty object,
            // while other annexes and periods keep their data. The table itself is stricter: a
            // value of the wrong kind there throws, so that the records of all providers are not
            // replaced.
            Json& document_value = table[key];
            if (!document_value.is_object()) document_value = JsonObject{};
            auto& document = document_value.as_object();
            Json& entry_value = document[annex];
            if (!entry_value.is_object()) entry_value = JsonObject{};
            auto& entry = entry_value.as_object();
            Json& history = entry["history"];
            if (!history.is_object()) history = JsonObject{};
            // This must come before "most_frequent" is set. Inserting that member into entry may
            // move its members, after which the history reference would no longer be valid.
            history.as_object()[std::to_string(*target)] = new_metadata;
            // No frequency is counted: this holds the values of the latest save, whichever period
            // it was for. It answers lookups without a period and those before the first stored
            // one.
            entry["most_frequent"] = new_metadata;
            written = true;
            return true;
        });
        store.close();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "Error saving prediction delta for provider {}: {}", text_of(provider_id), e.what());
        // The flag may already be true when the exception comes from writing or closing after the
        // lambda has run, so it is taken back here.
        written = false;
    }
    // Dropped even when nothing was written, because the transaction may have found changes by
    // another writer that the cached copy lacks.
    invalidate_cache();
    return written;
}

// --- service: helpers ---

std::string TaxesAnnexMetadataModel::_normalize_provider_id(const Json& value) {
    // Keeps only the digits of a text, so "0614-12" becomes "061412". Leading zeros stay, unlike
    // in id_key, so these ids are for the service and not for history lookups. Null and text
    // without digits give an empty string, which callers must skip.
    if (value.is_null()) return {};
    if (value.is_int64()) return std::to_string(value.as_int64());
    if (value.is_uint64()) return std::to_string(value.as_uint64());
    std::string digits;
    for (char c : text_of(value))
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// An empty result means the annex is unknown; the methods that need a type to build a request
// check for it and skip the request or item.
std::string TaxesAnnexMetadataModel::transaction_type_of(std::string_view annex) {
    if (annex == "_purchases" || annex == "excluded_subjects") return "PURCHASE";
    if (annex == "_sales_contributor" || annex == "_consumer_sales") return "SALE";
    return {};
}

// Values are sent as text, so a doc_sector of 2 in a purchase becomes "sector_code" with "2".
// Fields missing from the metadata are left out, and fields that belong to the other transaction
// type are dropped.
JsonObject TaxesAnnexMetadataModel::to_wire_fields(const Classification& metadata, std::string_view transaction_type) {
    JsonObject out;
    for (const auto& [internal, wire] : wire_fields(transaction_type))
        if (const auto* v = metadata.if_contains(internal)) out[wire] = text_of(*v);
    return out;
}

// The way back keeps each value in the JSON kind the service used, null included. A record with
// none of the known names gives an empty classification.
Classification TaxesAnnexMetadataModel::from_wire_fields(const JsonObject& record, std::string_view transaction_type) {
    Classification out;
    for (const auto& [internal, wire] : wire_fields(transaction_type))
        if (const auto* v = record.if_contains(wire)) out[internal] = *v;
    return out;
}

// Finds the most telling text in an error answer: first the "detail" member of a JSON object, then
// a quoted detail inside a body that is no such object, then the trimmed body itself. A detail
// that is not a string is returned as compact JSON, and an empty body gives empty text.
std::string TaxesAnnexMetadataModel::_get_response_detail(const HttpResponse& response) {
    static const std::regex quoted_detail(R"re("detail"\s*:\s*"([^"]*)")re");
    // The match refers to the text it was found in, so the part wanted is copied out before
    // returning. Without a match the text comes back whole.
    const auto search = [](const std::string& text) {
        std::smatch match;
        if (std::regex_search(text, match, quoted_detail)) return match[1].str();
        return text;
    };
    if (auto parsed = json_text::try_parse(response.body); parsed && parsed->is_object()) {
        if (const auto* d = parsed->as_object().if_contains("detail"); d && !d->is_null()) return text_of(*d);
    }
    const std::string trimmed(text_utils::trim(response.body));
    if (!trimmed.empty()) return search(trimmed);
    return {};
}

std::string TaxesAnnexMetadataModel::_build_api_error_context(const HttpResponse& response) {
    const std::string detail = _get_response_detail(response);
    if (detail.empty()) return fmt::format("status={}", response.status);
    return fmt::format("status={}, detail={}", response.status, detail);
}

// Folds events with the same source, status and detail into one entry with a count, for example
// "3x[individual_private status=404, detail=not found]". Pool requests run quiet, so this single
// line is where their outcomes show up. Without events nothing is logged.
void TaxesAnnexMetadataModel::_log_grouped_status_events(const std::string& label,
                                                         const std::vector<ClassificationStatusEvent>& events) {
    if (events.empty()) return;
    std::map<std::tuple<std::string, std::string, std::string>, int> groups;
    for (const auto& e : events) ++groups[{e.source, e.status_code, e.detail}];
    std::string joined;
    for (const auto& [key, count] : groups) {
        const auto& [source, status, detail] = key;
        if (!joined.empty()) joined += "; ";
        joined += fmt::format("{}x[{} status={}", count, source.empty() ? "unknown" : source, status);
        if (!detail.empty()) joined += ", detail=" + detail;
        joined += "]";
    }
    SPDLOG_LOGGER_INFO(logger(), "{}: {}", label, joined);
}

// Subtracts the threads already alive, apart from the calling one, from the budget, and never
// starts more workers than there are requests. With a budget of 8 and 5 live threads, 4 are
// reserved and 4 remain, so 10 requests get 4 workers and 2 requests get 2. When the budget is
// used up, one worker still runs.
int TaxesAnnexMetadataModel::_calculate_max_workers(int request_count) const {
    if (request_count <= 0) return 1;
    const int live = thread_counts_.live_threads ? thread_counts_.live_threads() : 1;
    const int reserved = std::max(0, live - 1);
    const int available = std::max(1, max_workers_budget_ - reserved);
    return std::max(1, std::min({max_workers_budget_, available, request_count}));
}

// Returns the address configured under this name. Callers must handle an empty result, which is
// the normal case with the fallback configuration; each of them logs it and gives up before
// sending.
std::optional<std::string> TaxesAnnexMetadataModel::endpoint(std::string_view name) const {
    const auto* endpoints = config_.as_object().if_contains("endpoints");
    if (!endpoints || !endpoints->is_object()) return std::nullopt;
    const auto* url = endpoints->as_object().if_contains(name);
    if (!url || !url->is_string()) return std::nullopt;
    std::string text(url->as_string());
    // An address that is not absolute (the empty default) is no endpoint: nothing is sent.
    if (!is_absolute_http(text)) return std::nullopt;
    return text;
}

// Builds a new client for each request, so pool threads calling this at once share no connection
// state and only read the configuration. The timeout is set for connecting and for reading
// separately, so one call may take longer than timeout_seconds_.
HttpResponse TaxesAnnexMetadataModel::send(const std::string& method, const std::string& url,
                                           const std::optional<std::string>& body,
                                           const std::vector<std::pair<std::string, std::string>>& query) const {
    HttpClient::Settings settings;
    settings.connect_timeout = std::chrono::seconds(timeout_seconds_);
    settings.read_timeout = std::chrono::seconds(timeout_seconds_);
    HttpClient client(settings);
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.query = query;
    // The configured headers go with every request, including the public lookups; text_of is
    // needed because a configured value may be a number.
    if (const auto* headers = config_.as_object().if_contains("headers"); headers && headers->is_object())
        for (const auto& [name, value] : headers->as_object()) request.headers.emplace_back(name, text_of(value));
    if (body) request.set_json_body(*body);
    return client.send(request);
}

std::string TaxesAnnexMetadataModel::scrub(std::string text, const std::string& system_key) const {
    std::vector<std::string> secrets;
    // Empty values must stay out of the list: an empty search text matches at every position, and
    // the replacement loop below would never end.
    if (!system_key.empty()) secrets.push_back(system_key);
    if (const auto* headers = config_.as_object().if_contains("headers"); headers && headers->is_object())
        if (const auto* key = headers->as_object().if_contains("x-api-key"); key && key->is_string() && !key->as_string().empty())
            secrets.emplace_back(key->as_string());
    if (const auto* base = config_.as_object().if_contains("base_url"); base && base->is_string() && !base->as_string().empty())
        secrets.emplace_back(base->as_string());
    for (const auto& secret : secrets)
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
            text.replace(at, secret.size(), "REDACTED");
    static const std::regex address(R"(https?://\S+)");
    return std::regex_replace(text, address, "<address>");
}

// Runs task(0) to task(count - 1), each index once, and returns after all have finished. Tasks may
// therefore refer to the caller's local variables, but they run at the same time, so whatever they
// change together needs a lock or an atomic. Indexes are handed out in order; the order of
// finishing is open.
template <class Task>
void TaxesAnnexMetadataModel::run_pool(std::size_t count, const Task& task) const {
    if (count == 0) return;
    const auto workers = static_cast<std::size_t>(_calculate_max_workers(static_cast<int>(count)));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            // The atomic increment returns the old value, so no two workers get the same index.
            // With 3 tasks and 2 workers, they start on 0 and 1, whoever is done first takes 2,
            // and the values from 3 on end the loops.
            for (std::size_t i = next++; i < count; i = next++) {
                // An exception that left the thread function would end the whole process, so it
                // has to be caught here.
                try {
                    task(i);
                } catch (...) {
                    // A task reports its own failure; one failing never stops the others.
                }
            }
        });
    for (auto& t : pool) t.join();
}

// --- service: lookups ---

std::optional<std::vector<JsonObject>> TaxesAnnexMetadataModel::get_classifications_from_api(
    const std::string& system_key, std::optional<std::string> transaction_type) {
    // Fetches the classifications held for this business. An empty list means that the service
    // answered without usable records; no value at all means a failure or a 404.
    const auto base = endpoint("classifications_batch");
    if (!base) {
        SPDLOG_LOGGER_ERROR(logger(), "Missing classifications_batch endpoint in security config.");
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> query;
    if (transaction_type) query.emplace_back("transaction_type", *transaction_type);
    // The key is part of the path, so a transport error text may contain it; that is why such a
    // text passes through scrub before it is logged.
    const auto response = send("GET", join_path(*base, {system_key, business_id_text}), std::nullopt, query);
    if (response.status == 200) {
        auto parsed = response.json();
        if (!parsed || !parsed->is_array()) {
            SPDLOG_LOGGER_ERROR(logger(), "Expected list from API, got {}", json_kind_name(parsed));
            return std::nullopt;
        }
        std::vector<JsonObject> records;
        for (const auto& item : parsed->as_array())
            if (item.is_object()) records.push_back(item.as_object());
        // Records without a numeric id count as 0 and so sort behind those with a positive one.
        const auto id_of = [](const JsonObject& r) {
            const auto* id = r.if_contains("id");
            return id && id->is_number() ? id->to_number<double>() : 0.0;
        };
        // Highest id first, because the loop below keeps only the first record for each taxpayer
        // and type: of ids 7 and 9 for the same pair, 9 stays. The stable sort leaves records with
        // equal ids in the order of the answer.
        std::stable_sort(records.begin(), records.end(),
                         [&](const JsonObject& a, const JsonObject& b) { return id_of(a) > id_of(b); });
        std::set<std::pair<std::string, std::string>> seen;
        std::vector<JsonObject> out;
        for (const auto& record : records) {
            const std::string taxpayer = record.contains("taxpayer_id") ? text_of(record.at("taxpayer_id")) : "";
            const std::string type = record.contains("transaction_type") ? text_of(record.at("transaction_type")) : "";
            if (!seen.insert({taxpayer, type}).second) continue;
            JsonObject mapped = from_wire_fields(record, type);
            // Despite its name, this member carries the service's "tax_id", not its "taxpayer_id",
            // which is used only to spot duplicates. get_api_predictions_for_providers matches on
            // it and then removes it. A null normalizes to an empty id and is skipped there.
            mapped["taxpayer_id"] = record.contains("tax_id") ? record.at("tax_id") : Json(nullptr);
            out.push_back(std::move(mapped));
        }
        fmt::print("Retrieved {} classifications from API for company {}\n", out.size(), business_id_text);
        return out;
    }
    // The order of the tests matters: answered() also covers 404 and 422, so these come first to
    // get their milder log levels.
    if (response.status == 404) {
        SPDLOG_LOGGER_INFO(logger(), "No classifications found for company {}: {}", business_id_text,
                           _build_api_error_context(response));
    } else if (response.status == 422) {
        SPDLOG_LOGGER_WARN(logger(), "Validation error for transaction_type '{}': {}", transaction_type.value_or(""),
                           _build_api_error_context(response));
    } else if (response.answered()) {
        SPDLOG_LOGGER_ERROR(logger(), "Batch classifications API error for company {}: {}", business_id_text,
                            _build_api_error_context(response));
    } else if (response.failure == HttpFailure::timeout) {
        SPDLOG_LOGGER_ERROR(logger(), "Timeout getting classifications for company {}", business_id_text);
    } else if (response.failure == HttpFailure::unreachable) {
        SPDLOG_LOGGER_ERROR(logger(), "Connection error getting classifications for company {}", business_id_text);
    } else {
        SPDLOG_LOGGER_ERROR(logger(), "Unexpected error getting classifications: {}", scrub(response.error, system_key));
    }
    return std::nullopt;
}

// Looks up one taxpayer with the system key. With quiet set, the outcome of the request is not
// logged but still reaches the collector, if there is one; success adds no event. A missing
// endpoint or an unknown annex is logged even then, because no request is made and no event is
// added.
std::optional<Classification> TaxesAnnexMetadataModel::get_classification_from_api(
    const std::string& system_key, const std::string& taxpayer_id, std::string_view annex, bool quiet,
    ClassificationStatusCollector* collector) {
    const std::string source = "individual_private";
    const auto base = endpoint("classification");
    if (!base) {
        SPDLOG_LOGGER_ERROR(logger(), "Missing classification endpoint in security config.");
        return std::nullopt;
    }
    const std::string type = transaction_type_of(annex);
    if (type.empty()) {
        SPDLOG_LOGGER_WARN(logger(), "Cannot map annex '{}' to transaction type", annex);
        return std::nullopt;
    }
    const auto response = send("GET", join_path(*base, {system_key, business_id_text, taxpayer_id, type}), std::nullopt);
    if (response.status == 200) {
        auto parsed = response.json();
        if (parsed && parsed->is_object()) {
            if (!quiet) SPDLOG_LOGGER_INFO(logger(), "Retrieved classification for taxpayer {}", taxpayer_id);
            return from_wire_fields(parsed->as_object(), type);
        }
        // A 200 answer that is not a JSON object counts as a failure, so the caller does not take
        // it for an empty classification.
        const std::string error = "answer is not a JSON object";
        if (!quiet) SPDLOG_LOGGER_ERROR(logger(), "Unexpected error getting classification: {}", error);
        if (collector) collector->add({"unexpected_error", error, source});
        return std::nullopt;
    }
    if (response.answered()) {
        const auto context = _build_api_error_context(response);
        if (!quiet) {
            if (response.status == 404)
                SPDLOG_LOGGER_INFO(logger(), "No classification found for taxpayer {}: {}", taxpayer_id, context);
            else if (response.status == 422)
                SPDLOG_LOGGER_WARN(logger(), "Validation error for taxpayer {}: {}", taxpayer_id, context);
            else
                SPDLOG_LOGGER_ERROR(logger(), "API error for taxpayer {}: {}", taxpayer_id, context);
        }
        if (collector) collector->add({std::to_string(response.status), _get_response_detail(response), source});
        return std::nullopt;
    }
    // Scrubbed before the event is built, because the same text goes both to the log here and to
    // the collector, whose events are logged later.
    const auto event = transport_event(response, source, scrub(response.error, system_key));
    if (!quiet) {
        if (event.status_code == "timeout")
            SPDLOG_LOGGER_ERROR(logger(), "Timeout getting classification for taxpayer {}", taxpayer_id);
        else if (event.status_code == "connection_error")
            SPDLOG_LOGGER_ERROR(logger(), "Connection error getting classification for taxpayer {}", taxpayer_id);
        else
            SPDLOG_LOGGER_ERROR(logger(), "Unexpected error getting classification: {}", event.detail);
    }
    if (collector) collector->add(event);
    return std::nullopt;
}

// Looks a taxpayer up by tax id alone; neither the system key nor the business is part of the
// address. Answers are always read as purchase records, so callers must not use them for sales
// annexes.
std::optional<Classification> TaxesAnnexMetadataModel::get_classification_from_api_public(
    const std::string& tax_id, bool quiet, ClassificationStatusCollector* collector) {
    const std::string source = "individual_public";
    const auto base = endpoint("classification_public");
    if (!base) {
        SPDLOG_LOGGER_ERROR(logger(), "Missing classification_public endpoint in security config.");
        return std::nullopt;
    }
    const auto response = send("GET", join_path(*base, {tax_id}), std::nullopt);
    if (response.status == 200) {
        auto parsed = response.json();
        if (parsed && parsed->is_object()) {
            if (!quiet) SPDLOG_LOGGER_INFO(logger(), "Public lookup succeeded for tax_id {}", tax_id);
            // A copy is needed because a member may be added. A record may carry its code under
            // "operation_type", while wire_fields knows only "operation_type_code"; the longer
            // name wins when both are present.
            JsonObject record = parsed->as_object();
            if (!record.contains("operation_type_code") && record.contains("operation_type")) {
                // Copied first: Boost's operator[] may move the members before the assignment reads them.
                Json operation_type = record.at("operation_type");
                record["operation_type_code"] = std::move(operation_type);
            }
            return from_wire_fields(record, "PURCHASE");
        }
        const std::string error = "answer is not a JSON object";
        if (!quiet) SPDLOG_LOGGER_ERROR(logger(), "Unexpected error on public lookup for tax_id {}: {}", tax_id, error);
        if (collector) collector->add({"unexpected_error", error, source});
        return std::nullopt;
    }
    if (response.answered()) {
        const auto context = _build_api_error_context(response);
        if (!quiet) {
            if (response.status == 404)
                SPDLOG_LOGGER_INFO(logger(), "No public classification found for tax_id {}: {}", tax_id, context);
            else if (response.status == 422)
                SPDLOG_LOGGER_WARN(logger(), "Validation error on public lookup for tax_id '{}': {}", tax_id, context);
            else
                SPDLOG_LOGGER_ERROR(logger(), "Public lookup API error for tax_id {}: {}", tax_id, context);
        }
        if (collector) collector->add({std::to_string(response.status), _get_response_detail(response), source});
        return std::nullopt;
    }
    const auto event = transport_event(response, source, scrub(response.error));
    if (!quiet) {
        if (event.status_code == "timeout")
            SPDLOG_LOGGER_ERROR(logger(), "Timeout on public lookup for tax_id {}", tax_id);
        else if (event.status_code == "connection_error")
            SPDLOG_LOGGER_ERROR(logger(), "Connection error on public lookup for tax_id {}", tax_id);
        else
            SPDLOG_LOGGER_ERROR(logger(), "Unexpected error on public lookup for tax_id {}: {}", tax_id, event.detail);
    }
    if (collector) collector->add(event);
    return std::nullopt;
}

// Asks for many tax ids in one request. An empty map means that the service knows none of them,
// which includes a 404 and an answer without an "items" list; no value means that the request
// failed.
std::optional<std::map<std::string, Classification>> TaxesAnnexMetadataModel::get_classifications_from_api_public(
    const std::vector<std::string>& tax_ids) {
    const auto url = endpoint("classifications_public_batch");
    if (!url) {
        SPDLOG_LOGGER_ERROR(logger(), "Missing classifications_public_batch endpoint in security config.");
        return std::nullopt;
    }
    JsonArray ids;
    for (const auto& id : tax_ids) ids.emplace_back(id);
    JsonObject body;
    body["taxpayer_tax_ids"] = std::move(ids);
    const auto response = send("POST", *url, json_text::compact(body));
    if (response.status == 200) {
        auto parsed = response.json();
        std::map<std::string, Classification> out;
        // Points into parsed, which therefore has to live as long as answer is used, down to the
        // counts in the log line.
        const JsonObject* answer = parsed && parsed->is_object() ? &parsed->as_object() : nullptr;
        if (answer) {
            if (const auto* items = answer->if_contains("items"); items && items->is_array()) {
                for (const auto& item : items->as_array()) {
                    if (!item.is_object()) continue;
                    JsonObject record = item.as_object();
                    if (!record.contains("operation_type_code") && record.contains("operation_type")) {
                        // Copied first: Boost's operator[] may move the members before the assignment reads them.
                        Json operation_type = record.at("operation_type");
                        record["operation_type_code"] = std::move(operation_type);
                    }
                    const auto* taxpayer = record.if_contains("taxpayer_id");
                    if (!taxpayer) continue;
                    // Digits only, the same form that get_api_predictions_for_providers uses, so
                    // its lookup by id finds these keys. If an id occurs twice in the answer, the
                    // later item replaces the earlier one.
                    const std::string key = _normalize_provider_id(*taxpayer);
                    if (key.empty()) continue;
                    out[key] = from_wire_fields(record, "PURCHASE");
                }
            }
        }
        // Prefers the service's own counts and falls back to the sizes known here, for example the
        // number of records read when "found_count" is missing or null.
        const auto count_of = [&](std::string_view name, std::size_t fallback) {
            const auto* v = answer ? answer->if_contains(name) : nullptr;
            return v && !v->is_null() ? text_of(*v) : std::to_string(fallback);
        };
        SPDLOG_LOGGER_INFO(logger(), "Public bulk lookup: {}/{} found", count_of("found_count", out.size()),
                           count_of("requested_count", tax_ids.size()));
        return out;
    }
    if (response.status == 404) {
        SPDLOG_LOGGER_INFO(logger(), "Public bulk lookup returned no records: {}", _build_api_error_context(response));
        return std::map<std::string, Classification>{};
    }
    if (response.status == 400) {
        SPDLOG_LOGGER_WARN(logger(), "Invalid request data on public bulk lookup: {}", _build_api_error_context(response));
    } else if (response.status == 422) {
        SPDLOG_LOGGER_WARN(logger(), "Validation error on public bulk lookup: {}", _build_api_error_context(response));
    } else if (response.answered()) {
        SPDLOG_LOGGER_ERROR(logger(), "Public bulk lookup API error: {}", _build_api_error_context(response));
    } else if (response.failure == HttpFailure::timeout) {
        SPDLOG_LOGGER_ERROR(logger(), "Timeout on public bulk classification lookup");
    } else if (response.failure == HttpFailure::unreachable) {
        SPDLOG_LOGGER_ERROR(logger(), "Connection error on public bulk classification lookup");
    } else {
        SPDLOG_LOGGER_ERROR(logger(), "Unexpected error on public bulk classification lookup: {}", scrub(response.error));
    }
    return std::nullopt;
}

// Collects classifications in two rounds: first those held for this business, then, for purchases
// only, the public ones for ids still missing. Since the second round asks only for the missing
// ids, it does not ask again for what the first one found. The result is keyed by normalized ids,
// not by the values passed in.
std::map<std::string, Classification> TaxesAnnexMetadataModel::get_api_predictions_for_providers(
    const std::string& system_key, std::string_view annex, const std::vector<Json>& provider_ids) {
    std::map<std::string, Classification> result;
    std::vector<std::string> ids;
    for (const auto& raw : provider_ids) {
        auto id = _normalize_provider_id(raw);
        // Different spellings of an id become one request: "12-3", "123" and the number 123 all
        // give "123". The order of first appearance is kept.
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    // Without a system key the public lookup is skipped too.
    if (ids.empty() || system_key.empty()) return result;
    const std::string type = transaction_type_of(annex);
    ClassificationStatusCollector collector;
    std::mutex result_mutex;
    // Decided once on the number of distinct ids and used for both rounds: with 5 ids of which 1
    // is missing, the public round still goes as a batch.
    const bool many = ids.size() > THRESHOLD;
    if (many) {
        // A failure here is only logged; the ids then stay missing and, for purchases, still get
        // their chance in the public round.
        try {
            if (auto records = get_classifications_from_api(system_key, type)) {
                for (auto& record : *records) {
                    const auto* taxpayer = record.if_contains("taxpayer_id");
                    const std::string key = taxpayer ? _normalize_provider_id(*taxpayer) : std::string();
                    // The batch request names no providers, so its answer may hold taxpayers that
                    // were not asked for; they are dropped here.
                    if (key.empty() || std::find(ids.begin(), ids.end(), key) == ids.end()) continue;
                    // The id was added only for this match and is not a classification field, so
                    // it must not reach the caller.
                    record.erase("taxpayer_id");
                    result[key] = std::move(record);
                }
            }
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(logger(), "Batch API GET error for annex {}: {}", annex, e.what());
        }
    } else {
        // Workers append to this list under the lock, and only the calling thread writes to
        // result, after run_pool has joined them. The collector has a lock of its own.
        std::vector<std::pair<std::string, Classification>> found;
        run_pool(ids.size(), [&](std::size_t i) {
            auto record = get_classification_from_api(system_key, ids[i], annex, true, &collector);
            if (record) {
                std::lock_guard lock(result_mutex);
                found.emplace_back(ids[i], std::move(*record));
            }
        });
        for (auto& [id, record] : found) result[id] = std::move(record);
    }
    std::vector<std::string> missing;
    // Presence in the map decides, not content: an id whose record had no known fields counts as
    // found and is not looked up publicly.
    for (const auto& id : ids)
        if (!result.contains(id)) missing.push_back(id);
    if (missing.empty()) return result;
    if (type == "PURCHASE") {
        if (many) {
            try {
                if (auto bulk = get_classifications_from_api_public(missing))
                    for (auto& [id, record] : *bulk) result[id] = std::move(record);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_ERROR(logger(), "Bulk public API error for annex {}: {}", annex, e.what());
            }
        } else {
            std::vector<std::pair<std::string, Classification>> found;
            run_pool(missing.size(), [&](std::size_t i) {
                auto record = get_classification_from_api_public(missing[i], true, &collector);
                if (record) {
                    std::lock_guard lock(result_mutex);
                    found.emplace_back(missing[i], std::move(*record));
                }
            });
            for (auto& [id, record] : found) result[id] = std::move(record);
        }
    }
    // Only the single requests are given the collector, so after the batch route it is empty and
    // nothing is logged. The earlier return loses no events, because with every id found none of
    // the lookups has failed.
    _log_grouped_status_events(fmt::format("ISR individual GET summary for annex {}", annex), collector.events());
    return result;
}

// --- service: creation ---

std::optional<Classification> TaxesAnnexMetadataModel::create_classification_in_api(
    const std::string& system_key, const std::string& taxpayer_name, const std::string& taxpayer_id,
    std::string_view annex, const Classification& metadata_values, bool quiet, ClassificationStatusCollector* collector) {
    // Any returned value, even an empty classification, means that the service created the record;
    // callers test for presence, not for content. Unlike the lookup, refusals made before sending
    // also add an event, so the summary of a pool run accounts for them.
    const std::string source = "individual_post";
    const auto url = endpoint("classification");
    if (!url) {
        SPDLOG_LOGGER_ERROR(logger(), "Missing classification endpoint in security config.");
        if (collector) collector->add({"missing_endpoint", "classification", source});
        return std::nullopt;
    }
    const std::string type = transaction_type_of(annex);
    if (type.empty()) {
        SPDLOG_LOGGER_WARN(logger(), "Cannot map annex '{}' to transaction type", annex);
        if (collector) collector->add({"invalid_annex", std::string(annex), source});
        return std::nullopt;
    }
    JsonObject body;
    body["serialKey"] = system_key;
    body["appType"] = "FISCORA";
    body["companyTaxId"] = business_id_text;
    body["taxpayer_name"] = taxpayer_name;
    body["taxpayer_id"] = taxpayer_id;
    body["transaction_type"] = type;
    // Translated by transaction type, so metadata fields that do not belong to this type are not
    // sent.
    for (auto& [k, v] : to_wire_fields(metadata_values, type)) body[k] = v;
    const auto response = send("POST", *url, json_text::compact(body));
    if (response.status == 201) {
        if (!quiet) SPDLOG_LOGGER_INFO(logger(), "Created classification for taxpayer {}", taxpayer_id);
        // Success is an event here, unlike in the lookups, so the grouped summary shows the
        // created records beside the failures.
        if (collector) collector->add({"201", "", source});
        auto parsed = response.json();
        return parsed && parsed->is_object() ? from_wire_fields(parsed->as_object(), type) : Classification{};
    }
    if (response.answered()) {
        const auto context = _build_api_error_context(response);
        if (!quiet) {
            switch (response.status) {
                case 400: SPDLOG_LOGGER_WARN(logger(), "Invalid request data for taxpayer {}: {}", taxpayer_id, context); break;
                case 409: SPDLOG_LOGGER_WARN(logger(), "Conflict for taxpayer {}: {}", taxpayer_id, context); break;
                case 422: SPDLOG_LOGGER_WARN(logger(), "Validation error for taxpayer {}: {}", taxpayer_id, context); break;
                case 500: SPDLOG_LOGGER_ERROR(logger(), "Internal server error for taxpayer {}: {}", taxpayer_id, context); break;
                default: SPDLOG_LOGGER_ERROR(logger(), "Unexpected API status for taxpayer {}: {}", taxpayer_id, context);
            }
        }
        if (collector) collector->add({std::to_string(response.status), _get_response_detail(response), source});
        return std::nullopt;
    }
    const auto event = transport_event(response, source, scrub(response.error, system_key));
    if (!quiet) {
        if (event.status_code == "timeout")
            SPDLOG_LOGGER_ERROR(logger(), "Timeout creating classification for taxpayer {}", taxpayer_id);
        else if (event.status_code == "connection_error")
            SPDLOG_LOGGER_ERROR(logger(), "Connection error creating classification for taxpayer {}", taxpayer_id);
        else
            SPDLOG_LOGGER_ERROR(logger(), "Unexpected error creating classification: {}", event.detail);
    }
    if (collector) collector->add(event);
    return std::nullopt;
}

// Sends many classifications in one request. No value means that nothing was sent or the request
// failed; after a 201 the returned list may still be empty, when the answer holds no readable
// records.
std::optional<std::vector<Classification>> TaxesAnnexMetadataModel::create_classifications_batch_in_api(
    const std::string& system_key, const std::vector<ClassificationBatchItem>& classifications) {
    if (classifications.empty()) return std::nullopt;
    const auto url = endpoint("classifications_batch");
    if (!url) {
        SPDLOG_LOGGER_ERROR(logger(), "Missing classifications_batch endpoint in security config.");
        return std::nullopt;
    }
    JsonArray items;
    // Grows together with items, so types[i] belongs to the i-th item actually sent. If the second
    // of three entries has an unknown annex, index 1 in both lists is the third entry.
    std::vector<std::string> types;
    for (const auto& c : classifications) {
        const std::string type = transaction_type_of(c.annex);
        if (type.empty()) {
            SPDLOG_LOGGER_WARN(logger(), "Skipping batch item: cannot map annex '{}' to transaction type", c.annex);
            continue;
        }
        JsonObject item;
        item["taxpayer_name"] = c.taxpayer_name;
        item["taxpayer_id"] = c.taxpayer_id;
        item["transaction_type"] = type;
        for (auto& [k, v] : to_wire_fields(c.metadata_values, type)) item[k] = v;
        items.emplace_back(std::move(item));
        types.push_back(type);
    }
    if (items.empty()) return std::nullopt;
    JsonObject body;
    body["serialKey"] = system_key;
    body["appType"] = "FISCORA";
    body["companyTaxId"] = business_id_text;
    body["classification"] = std::move(items);
    const auto response = send("POST", *url, json_text::compact(body));
    if (response.status == 201) {
        auto parsed = response.json();
        // The created records are accepted either as a plain list or inside the "data" member of
        // an object. The pointer refers into parsed.
        const JsonArray* created = nullptr;
        if (parsed && parsed->is_array()) created = &parsed->as_array();
        else if (parsed && parsed->is_object())
            if (const auto* data = parsed->as_object().if_contains("data"); data && data->is_array()) created = &data->as_array();
        std::vector<Classification> out;
        // Answers are matched to the sent items by position, and the double bound covers an answer
        // longer or shorter than the request. Entries that are not objects are skipped, so
        // positions in out need not match those of the request.
        if (created)
            for (std::size_t i = 0; i < created->size() && i < types.size(); ++i)
                if ((*created)[i].is_object()) out.push_back(from_wire_fields((*created)[i].as_object(), types[i]));
        fmt::print("Batch created {} classifications\n", created ? created->size() : 0);
        return out;
    }
    if (response.answered()) {
        const auto context = _build_api_error_context(response);
        switch (response.status) {
            case 400: SPDLOG_LOGGER_WARN(logger(), "Batch invalid request: {}", context); break;
            case 409: SPDLOG_LOGGER_WARN(logger(), "Batch conflict - app_type mismatch: {}", context); break;
            case 422: SPDLOG_LOGGER_WARN(logger(), "Batch validation error: {}", context); break;
            case 404: SPDLOG_LOGGER_INFO(logger(), "Batch API returned no records/system not found: {}", context); break;
            default: SPDLOG_LOGGER_ERROR(logger(), "Batch API returned unexpected response: {}", context);
        }
    } else if (response.failure == HttpFailure::timeout) {
        SPDLOG_LOGGER_ERROR(logger(), "Timeout on batch classification creation");
    } else if (response.failure == HttpFailure::unreachable) {
        SPDLOG_LOGGER_ERROR(logger(), "Connection error on batch classification creation");
    } else {
        SPDLOG_LOGGER_ERROR(logger(), "Unexpected error on batch classification creation: {}", scrub(response.error, system_key));
    }
    return std::nullopt;
}

// Sends the classifications of one annex, as a batch or one by one depending on the number of
// providers. True means that there was a key and at least one provider and sending was attempted;
// it does not say that the service accepted the records. Those outcomes are in the log.
bool TaxesAnnexMetadataModel::post_classifications_for_providers(const std::string& system_key, std::string_view annex,
                                                                 const std::vector<ClassificationProvider>& providers) {
    if (system_key.empty()) {
        SPDLOG_LOGGER_WARN(logger(), "No classification service key available; sending classifications skipped");
        return false;
    }
    if (providers.empty()) return false;
    if (providers.size() > THRESHOLD) {
        std::vector<ClassificationBatchItem> items;
        for (const auto& p : providers) items.push_back({p.provider_name, p.provider_id, std::string(annex), p.metadata_values});
        create_classifications_batch_in_api(system_key, items);
        SPDLOG_LOGGER_INFO(logger(), "Batch POST: {} classifications for annex {}", providers.size(), annex);
        return true;
    }
    ClassificationStatusCollector collector;
    // Atomic because several pool threads may count a success at the same moment.
    std::atomic<int> success{0};
    run_pool(providers.size(), [&](std::size_t i) {
        // run_pool swallows exceptions without a trace, so they are turned into events here;
        // otherwise the provider would be missing from the summary.
        try {
            const auto& p = providers[i];
            if (create_classification_in_api(system_key, p.provider_name, p.provider_id, annex, p.metadata_values, true,
                                             &collector))
                ++success;
        } catch (const std::exception& e) {
            collector.add({"unexpected_error", e.what(), "individual_post"});
        }
    });
    _log_grouped_status_events(fmt::format("ISR individual POST summary for annex {}", annex), collector.events());
    SPDLOG_LOGGER_INFO(logger(), "Individual POST completed: {}/{} classifications for annex {}", success.load(),
                       providers.size(), annex);
    return true;
}

}  // namespace fiscora
