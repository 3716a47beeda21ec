/*
 * Asks the MH query service for the state of documents, one request at a time, and turns each
 * result into a JSON map with status, details and extended_details. For a list,
 * fetch_all_statuses_iterator takes the request data from each input, calls fetch_status and
 * passes a record to the sink after each attempt. The shared state is delay_: a request starts a
 * pause, and fetch_status answers "waiting" without sending anything until it has run out. The
 * status steers the loop: "waiting" and "failed" lead to another attempt, while other answers
 * settle the document. Most problems therefore come back as answers and not as exceptions.
 */
#include "fiscora/models/dte_status_model.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <spdlog/spdlog.h>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/status_handler_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/path_safety.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/utils/uuid_utils.h"

namespace fiscora {
namespace {

namespace cols = treeview_dte_columns;

std::shared_ptr<spdlog::logger> logger() { return get_logger("fiscora.models.dte_status_model"); }

// Strips spaces, tabs and line ends from both ends. A text of nothing else must return early,
// because the substring below needs a real first position.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A scalar as text: strings as they are, numbers in their JSON form, null as empty.
std::string scalar_text(const Json* value) {
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return std::string(value->get_string());
    // Maps and lists have no scalar form and come out empty, so callers can treat them like a
    // missing value.
    if (value->is_object() || value->is_array()) return {};
    return json_text::compact(*value);
}

// Decides which optional members _map_answer passes on. Empty texts, lists and maps count as empty
// and so does false, but a number counts as present even when it is 0.
bool is_non_empty(const Json* value) {
    if (value == nullptr || value->is_null()) return false;
    if (value->is_string()) return !value->get_string().empty();
    if (value->is_array()) return !value->get_array().empty();
    if (value->is_object()) return !value->get_object().empty();
    if (value->is_bool()) return value->get_bool();
    return true;
}

// A missing, null or blank value falls back to "01"; any other scalar is used as its trimmed text
// without further checks.
std::string environment_of(const Json* ambiente) {
    std::string text = trimmed(scalar_text(ambiente));
    return text.empty() ? "01" : text;
}

// A position beyond the end of the row and a cell that holds no text both give an empty string, so
// short rows need no separate test.
std::string row_text(const DteRow& row, std::size_t position) {
    if (position >= row.size()) return {};
    if (const auto* text = std::get_if<std::string>(&row[position])) return *text;
    return {};
}

// Both bounds can be drawn, and low must not exceed high, which the constructor ensures for the
// stored range. Each thread has its own engine because a shared one would need a lock.
int default_draw(int low, int high) {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(low, high)(engine);
}

}  // namespace

// An unset variable gives the default address, but one set to blanks gives an empty address, which
// fetch_status takes as queries being switched off. Trailing slashes go because the paths appended
// to it bring their own.
std::string mh_query_base_url() {
    const char* value = std::getenv(std::string(MH_QUERY_URL_VARIABLE).c_str());
    std::string url = value != nullptr ? trimmed(value) : std::string(MH_QUERY_DEFAULT_URL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// An end record has nothing but its status, since it belongs to no document. The retry count is
// written for checks only, so a give_up record names its document without it.
JsonObject StatusCheckRecord::to_json() const {
    JsonObject out;
    out["mh_status"] = mh_status;
    if (kind == Kind::end) return out;
    if (kind == Kind::check) out["retries"] = retries;
    out["codigo_generacion"] = codigo_generacion;
    out["category"] = category;
    out["issue_date"] = issue_date;
    out["current_period"] = current_period;
    return out;
}

HttpClient::Settings DteStatusModel::default_http_settings() {
    HttpClient::Settings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.read_timeout = std::chrono::seconds(20);
    // 4 MiB, that is 4,194,304 bytes, as the limit for one response body.
    settings.max_body_size = 4 * 1024 * 1024;
    return settings;
}

// The session and the translations are kept as pointers and must outlive this object. The base
// address is read once here, so a later change of the environment variable does not reach an
// existing model.
DteStatusModel::DteStatusModel(Session& session, const TranslationsModel& translations, Uint128 business_id,
                               std::pair<int, int> delay_range, Hooks hooks, HttpClient::Settings http_settings)
    : session_(&session),
      translations_(&translations),
      business_id_(business_id),
      hooks_(std::move(hooks)),
      client_(std::move(http_settings)),
      base_url_(mh_query_base_url()) {
    // Negative bounds become 0 and reversed ones are swapped, because the random draw needs low <=
    // high: (5, -3) becomes (5, 0) and then (0, 5).
    int low = std::max(0, delay_range.first);
    int high = std::max(0, delay_range.second);
    if (low > high) std::swap(low, high);
    delay_range_ = {low, high};
}

// All pause arithmetic takes its time from here, so a hook can replace the clock. Without one it
// is the system time cut to whole seconds.
std::chrono::sys_seconds DteStatusModel::_now() const {
    if (hooks_.now) return hooks_.now();
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string DteStatusModel::_text(std::string_view key) const { return translations_->get_translation(key); }

// Gives the locally made answers their common shape; callers add extra members such as error_code
// or seconds_remaining afterwards.
Json DteStatusModel::_answer(std::string_view status, std::string details, std::string extended) const {
    JsonObject answer;
    answer["status"] = status;
    answer["details"] = std::move(details);
    answer["extended_details"] = std::move(extended);
    return answer;
}

// One key selects both texts, with the prefixes "details_" and "extended_details_". The status
// "failed" is what makes the list loop try again, so this suits only errors worth repeating.
Json DteStatusModel::_failed(std::string_view key) const {
    const std::string k(key);
    return _answer("failed", _text("details_" + k), _text("extended_details_" + k));
}

// Draws a new length for each pause and counts it from now. With a range of 0 to 0 the pause ends
// at once and the next check clears it.
void DteStatusModel::_start_delay() {
    const int seconds = hooks_.draw ? hooks_.draw(delay_range_.first, delay_range_.second)
                                    : default_draw(delay_range_.first, delay_range_.second);
    const auto now = _now();
    delay_.active = true;
    delay_.seconds = seconds;
    delay_.start_time = now;
    delay_.end_time = now + std::chrono::seconds(seconds);
}

// No timer runs: the pause is brought up to date only when this is called, so delay_ may look
// active after its end until then. With the end at 12:00:10, a call at 12:00:07 leaves 3 seconds
// and one at 12:00:10 clears the pause.
void DteStatusModel::_update_delay_status() {
    if (!delay_.active || !delay_.end_time) return;
    const auto now = _now();
    if (now >= *delay_.end_time) {
        delay_.active = false;
        delay_.seconds = 0;
    } else {
        delay_.seconds = (*delay_.end_time - now).count();
    }
}

// Outside the development environment the result is the production path with "01", whatever was
// asked. In development, "00" leads to the test path and any other code goes to the production
// path unchanged.
MhEndpoint DteStatusModel::_resolve_endpoint_and_ambiente(std::string_view ambiente) const {
    std::string code = trimmed(ambiente);
    if (code.empty()) code = "01";
    if (EnvUtils::is_dev_environment()) {
        if (code == "00") return {base_url_ + std::string(MH_TEST_PATH), "00"};
        return {base_url_ + std::string(MH_PRODUCTION_PATH), code};
    }
    return {base_url_ + std::string(MH_PRODUCTION_PATH), "01"};
}

// Translates the state named by the service into one of the status words used here. A body that is
// not a map is treated as an empty one and so ends as an answer without a state. The "error"
// answers made here are final for the list loop, which does not ask again.
Json DteStatusModel::_map_answer(const Json& body, const std::optional<std::string>& reception_stamp) const {
    const JsonObject empty;
    const JsonObject& data = body.is_object() ? body.get_object() : empty;
    const Json* estado = data.if_contains("estadoDoc");
    if (estado == nullptr || estado->is_null()) {
        return _answer("error", _text("details_no_status"), _text("extended_details_no_status"));
    }
    // A state of another type is compared in its JSON form, matches none of the known texts and is
    // shown as such in the unknown status message.
    const std::string estado_text = estado->is_string() ? std::string(estado->get_string()) : json_text::compact(*estado);
    std::string status;
    if (estado_text == "Transmitido Satisfactoriamente") status = "success";
    else if (estado_text == "Error") status = "error";
    else if (estado_text == "Rechazado") status = "rejected";
    else if (estado_text == "Invalidado") status = "invalidated";
    else {
        return _answer("error", text_format::fill(_text("details_unknown_status"), {{"status_doc", estado_text}}),
                       _text("extended_details_unknown_status"));
    }
    JsonObject answer;
    answer["status"] = status;
    // The service's own wording is kept in details, while status holds the mapped word that code
    // can test.
    answer["details"] = *estado;
    const Json* description = data.if_contains("descripcionEstado");
    answer["extended_details"] = (description == nullptr || description->is_null()) ? Json("") : *description;
    for (const char* key : {"observaciones", "invalidacion"}) {
        if (const Json* v = data.if_contains(key); is_non_empty(v)) answer[key] = *v;
    }
    // The invalidation date is also copied to the top level, so readers need not look inside
    // invalidacion, which may be a text or a list.
    if (const Json* inv = data.if_contains("invalidacion"); inv != nullptr && inv->is_object()) {
        if (const Json* date = inv->get_object().if_contains("fechaInval"); is_non_empty(date))
            answer["invalidation_date"] = *date;
    }
    for (const char* key : {"fechaProcesado", "ajustes"}) {
        if (const Json* v = data.if_contains(key); is_non_empty(v)) answer[key] = *v;
    }
    // A stamp from the service is passed on only when the caller has none, and a blank one counts
    // as none. The flag tells the caller that the stamp is new to it.
    const bool caller_has_stamp = reception_stamp && !trimmed(*reception_stamp).empty();
    if (const Json* sello = data.if_contains("selloVal"); !caller_has_stamp && is_non_empty(sello)) {
        answer["selloRecepcion"] = *sello;
        answer["reception_stamp_recovered"] = true;
    }
    return answer;
}

// Performs at most one request. The checks run from environment to pause to base address, and each
// can answer before anything is sent; after a request, the response goes through the failure
// cases, the JSON parser and _map_answer.
Json DteStatusModel::fetch_status(std::string_view codigo_generacion, std::string_view issue_date,
                                  std::string_view ambiente, const std::optional<std::string>& reception_stamp) {
    std::string code = trimmed(ambiente);
    if (code.empty()) code = "01";
    // A "00" document must stop here outside development, because _resolve_endpoint_and_ambiente
    // would turn its code into "01" and query production for it. The status is "error", so the
    // list loop does not repeat it.
    if (!EnvUtils::is_dev_environment() && code == "00") {
        DTEStatusHandler handler(*translations_);
        Json answer = _answer("error", handler.get_short_description("ERROR_ENVIRONMENT"),
                              handler.get_long_description("ERROR_ENVIRONMENT"));
        answer.get_object()["error_code"] = "ERROR_ENVIRONMENT";
        return answer;
    }
    // Must run before the test below, or a pause that has already ended would still block the
    // request.
    _update_delay_status();
    if (delay_.active) {
        Json answer = _answer("waiting", _text("details_delay"),
                              text_format::fill(_text("extended_details_delay"), {{"seconds", delay_.seconds}}));
        answer.get_object()["seconds_remaining"] = delay_.seconds;
        return answer;
    }
    if (base_url_.empty()) {
        // Queries are off by setting: nothing is sent and no pause starts.
        return _answer("error", _text("details_mh_query_disabled"), _text("extended_details_mh_query_disabled"));
    }

    const MhEndpoint endpoint = _resolve_endpoint_and_ambiente(code);
    HttpRequest request;
    request.url = endpoint.url;
    request.query = {{"codigoGeneracion", std::string(codigo_generacion)},
                     {"fechaEmi", std::string(issue_date)},
                     {"ambiente", endpoint.ambiente}};
    request.headers = {
        {"accept", "application/json, text/plain, */*"},
        {"accept-encoding", "gzip, deflate, br, zstd"},
        {"accept-language", "es,es-ES;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6"},
        {"referer", base_url_ + "/consultaPublica"},
        {"sec-ch-ua", "\"Chromium\";v=\"140\", \"Not=A?Brand\";v=\"24\""},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", "\"Windows\""},
        {"sec-fetch-dest", "empty"},
        {"sec-fetch-mode", "cors"},
        {"sec-fetch-site", "same-origin"},
        {"user-agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 "
         "Safari/537.36"},
        {"x-kl-saas-ajax-request", "Ajax_Request"},
    };
    const HttpResponse response = client_.send(request);
    // Started before the response is examined, so the pause also follows a timeout, a connection
    // error or an unreadable body.
    _start_delay();

    const std::string where = mask_url(endpoint.url, "host");
    // Timeouts and unreachable hosts get texts of their own, and the remaining failures share one.
    // All of them answer "failed" and so count towards the retry limit of the list loop.
    switch (response.failure) {
        case HttpFailure::none: break;
        case HttpFailure::timeout:
            SPDLOG_LOGGER_ERROR(logger(), "MH status request timed out for {} at {}: {}", codigo_generacion, where,
                                response.error);
            return _failed("request_timeout");
        case HttpFailure::unreachable:
            SPDLOG_LOGGER_ERROR(logger(), "MH status connection error for {} at {}: {}", codigo_generacion, where,
                                response.error);
            return _failed("connection_error");
        default:
            SPDLOG_LOGGER_ERROR(logger(), "MH status request failed for {} at {} (HTTP {}, {}): {}",
                                codigo_generacion, where, response.status, http_failure_name(response.failure),
                                response.error);
            return _failed("request_failed");
    }
    const auto body = json_text::try_parse(response.body);
    // Only the size of an unreadable body is logged, not its content.
    if (!body) {
        SPDLOG_LOGGER_ERROR(logger(), "MH status answer for {} is not JSON ({} bytes)", codigo_generacion,
                            response.body.size());
        return _failed("invalid_json");
    }
    return _map_answer(*body, reception_stamp);
}

// The document's own identificacion decides as soon as it is a map, even if its ambiente is
// missing, which gives "01". The original_json member is consulted only when there is no such map.
std::string DteStatusModel::_extract_ambiente(const Json& document) const {
    if (!document.is_object()) return "01";
    const JsonObject& object = document.get_object();
    if (const Json* identificacion = object.if_contains("identificacion");
        identificacion != nullptr && identificacion->is_object()) {
        return environment_of(identificacion->get_object().if_contains("ambiente"));
    }
    if (const Json* original = object.if_contains("original_json"); original != nullptr && original->is_object()) {
        const Json* identificacion = original->get_object().if_contains("identificacion");
        if (identificacion != nullptr && identificacion->is_object())
            return environment_of(identificacion->get_object().if_contains("ambiente"));
    }
    return "01";
}

// A list row is not asked for its environment directly; the generation code, category and period
// in it are used to find the stored document, which is then read. Whatever cannot be resolved on
// the way ends in "01".
std::string DteStatusModel::_extract_ambiente(const DteRow& row) const {
    if (row.size() <= cols::COL_CURRENT_PERIOD) return "01";
    // A failing file check or database read costs a warning and the default, so one damaged month
    // does not stop the status check of a whole list.
    try {
        const std::string code = row_text(row, cols::COL_GENERATION_CODE);
        const std::string category = row_text(row, cols::COL_CATEGORY);
        const std::string period = row_text(row, cols::COL_CURRENT_PERIOD);
        const auto id = uuid_utils::document_id(code);
        const auto dash = period.find('-');
        if (!id || dash == std::string::npos) return "01";
        const auto year = path_safety::year_component(std::string_view(period).substr(0, dash));
        // Takes two characters after the hyphen: "2024-03" gives year 2024 and month 03, and
        // anything following them is ignored.
        const auto month = path_safety::month_component(std::string_view(period).substr(dash + 1, 2));
        if (!year || !month) return "01";
        // Only an existing month is read: asking must not create period files.
        const auto file = JsonReaderDteModel::business_dtes_path(business_id_) / *year /
                          ("dte-" + *year + "-" + *month + ".json");
        if (!std::filesystem::is_regular_file(file)) return "01";
        JsonReaderDteModel model(*session_, *year, *month, business_id_);
        auto document = model.read_document(*id);
        // When the first read finds nothing, the table named by the row's category is tried,
        // provided that the name leads to a category table.
        if (!document && !category.empty()) {
            const auto table = category_table(category);
            if (table && is_category_table(*table)) document = model.read_document(*id, *table);
        }
        if (document) return _extract_ambiente(*document);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(logger(), "Error extracting ambiente from row document: {}", e.what());
    }
    return "01";
}

// Handles the documents strictly in order and blocks the calling thread, pauses included. It ends
// early when cancel is set or the sink returns false, and in both cases no end record is sent, so
// a caller can tell a stopped run from a finished one.
void DteStatusModel::fetch_all_statuses_iterator(const std::vector<StatusCheckInput>& documents,
                                                 const StatusCheckSink& sink, const std::atomic<bool>* cancel) {
    auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
    // A sleep hook replaces the waiting entirely. Otherwise the wait is cut into steps of 100 ms
    // so that a cancellation is noticed soon, and the steady clock keeps changes of the system
    // time from stretching it.
    auto pause = [&](long long seconds) {
        if (seconds <= 0) return;
        if (hooks_.sleep) {
            hooks_.sleep(std::chrono::seconds(seconds));
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!cancelled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };

    for (const auto& input : documents) {
        StatusCheckRecord record;
        std::string code, issue_date, ambiente;
        std::optional<std::string> stamp;
        if (const auto* map = std::get_if<Json>(&input)) {
            const JsonObject empty;
            const JsonObject& m = map->is_object() ? map->get_object() : empty;
            auto member = [&](const char* key) {
                const Json* v = m.if_contains(key);
                return v != nullptr ? *v : Json(nullptr);
            };
            // The record keeps the values with their original JSON types, null when absent, while
            // the request below uses their text forms.
            record.codigo_generacion = member("codigo_generacion");
            record.issue_date = member("issue_date");
            record.category = member("category");
            record.current_period = member("current_period");
            code = scalar_text(m.if_contains("codigo_generacion"));
            issue_date = scalar_text(m.if_contains("issue_date"));
            if (const Json* s = m.if_contains("reception_stamp"); s != nullptr && s->is_string())
                stamp = std::string(s->get_string());
            // An environment given directly in the map takes precedence over the one found in the
            // document inside it.
            ambiente = trimmed(scalar_text(m.if_contains("ambiente")));
            if (ambiente.empty()) ambiente = _extract_ambiente(*map);
        } else {
            const auto& row = std::get<DteRow>(input);
            code = row_text(row, cols::COL_GENERATION_CODE);
            issue_date = row_text(row, cols::COL_ISSUE_DATE);
            record.codigo_generacion = code;
            record.issue_date = issue_date;
            record.category = row_text(row, cols::COL_CATEGORY);
            record.current_period = row_text(row, cols::COL_CURRENT_PERIOD);
            const std::string s = row_text(row, cols::COL_RECEPTION_STAMP);
            // An empty cell leaves the stamp unset, which lets _map_answer report the one held by
            // the service.
            if (!s.empty()) stamp = s;
            ambiente = _extract_ambiente(row);
        }

        // Counts failures of this document alone. Waiting answers do not add to it, so a long
        // pause cannot use up the attempts.
        int failed = 0;
        while (true) {
            if (cancelled()) return;
            record.kind = StatusCheckRecord::Kind::check;
            record.mh_status = fetch_status(code, issue_date, ambiente, stamp);
            // Set before the current result is counted: the first attempt reports 0, and the one
            // after a first failure reports 1.
            record.retries = failed;
            if (!sink(record)) return;
            // get_object relies on fetch_status returning a map, which holds on each of its return
            // paths.
            const std::string status = scalar_text(record.mh_status.get_object().if_contains("status"));
            if (status != "waiting" && status != "failed") break;
            // The last failure has already gone to the sink as a check, so the sink gets a second,
            // give_up record for the same document before the loop moves on.
            if (status == "failed" && ++failed >= MAX_RETRIES) {
                record.kind = StatusCheckRecord::Kind::give_up;
                record.mh_status = _answer("error", _text("details_max_retries_exceeded"),
                                           _text("extended_details_max_retries_exceeded"));
                if (!sink(record)) return;
                break;
            }
            // After a failure this is the newly drawn pause, after "waiting" the rest of the
            // current one. A settled document does not wait here; instead the next document's
            // first attempt answers "waiting" if the pause is still running.
            pause(delay_.seconds);
        }
    }
    // Reached when the list has been worked through, including documents that were given up, and
    // also for an empty list.
    if (cancelled()) return;
    StatusCheckRecord end;
    end.kind = StatusCheckRecord::Kind::end;
    end.mh_status = _answer("finished", _text("details_all_documents_processed"),
                            _text("extended_details_all_documents_processed"));
    sink(end);
}

}  // namespace fiscora
