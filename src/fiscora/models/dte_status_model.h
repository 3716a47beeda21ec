#pragma once
// The Ministry of Finance's public status query of one DTE, one request at a
// time with a random pause between requests, and the paced walk over a list of
// documents with waiting and bounded retries. It only asks: recording the
// answers is the period store's job.
//
// The query host is the setting FISCORA_MH_QUERY_URL (base address with its
// scheme); unset it is the public service, empty it turns queries off.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/utils/http_client.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/treeview_dte_columns.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
class TranslationsModel;

inline constexpr int MAX_RETRIES = 3;
inline constexpr std::pair<int, int> DEFAULT_DELAY_RANGE{5, 10};
inline constexpr std::string_view METADATA_KEY_MH_STATUS = "mh_status";

namespace mh_status_tables {
inline constexpr std::string_view PROTECTED[] = {"success", "adjusted", "rejected", "invalidated"};
inline constexpr std::string_view ERROR[] = {"error", "failed", "rejected", "invalidated"};
inline constexpr std::string_view WARNING[] = {"adjusted", "returned"};
inline constexpr std::string_view SUCCESS[] = {"success"};
}  // namespace mh_status_tables

inline constexpr CodeSet PROTECTED_MH_STATUSES{mh_status_tables::PROTECTED};
inline constexpr CodeSet ERROR_MH_STATUSES{mh_status_tables::ERROR};
inline constexpr CodeSet WARNING_MH_STATUSES{mh_status_tables::WARNING};
inline constexpr CodeSet SUCCESS_MH_STATUSES{mh_status_tables::SUCCESS};

inline constexpr std::string_view MH_QUERY_URL_VARIABLE = "FISCORA_MH_QUERY_URL";
inline constexpr std::string_view MH_QUERY_DEFAULT_URL = "https://admin.factura.gob.sv";
inline constexpr std::string_view MH_PRODUCTION_PATH = "/prod/consultas/publica/simple/1";
inline constexpr std::string_view MH_TEST_PATH = "/test/consultas/publica/simple/1";

// The query host setting, without a trailing slash; empty when queries are off.
std::string mh_query_base_url();

// The pause between two requests; times to the whole second.
struct DelayState {
    bool active = false;
    long long seconds = 0;
    std::optional<std::chrono::sys_seconds> start_time;
    std::optional<std::chrono::sys_seconds> end_time;
};

struct MhEndpoint {
    std::string url;       // host and query path
    std::string ambiente;  // the environment code sent
};

// A document to check: a map (codigo_generacion, issue_date, category,
// current_period, reception_stamp, optionally ambiente) or a list row.
using StatusCheckInput = std::variant<Json, DteRow>;

// One yield of the batch walk. A give-up record has no `retries`; the end
// record has only `mh_status`.
struct StatusCheckRecord {
    enum class Kind { check, give_up, end };
    Kind kind = Kind::check;
    Json mh_status;
    int retries = 0;
    Json codigo_generacion;
    Json category;
    Json issue_date;
    Json current_period;

    JsonObject to_json() const;
};

// Returns false to stop the walk.
using StatusCheckSink = std::function<bool(const StatusCheckRecord&)>;

class DteStatusModel {
public:
    // Clock, sleep and draw of the pause; tests replace them.
    struct Hooks {
        std::function<std::chrono::sys_seconds()> now;
        std::function<void(std::chrono::seconds)> sleep;
        std::function<int(int low, int high)> draw;  // both bounds included
    };

    // A range with its bounds the wrong way round is used swapped; negative
    // bounds count as 0.
    DteStatusModel(Session& session, const TranslationsModel& translations, Uint128 business_id,
                   std::pair<int, int> delay_range = DEFAULT_DELAY_RANGE, Hooks hooks = {},
                   HttpClient::Settings http_settings = default_http_settings());

    static HttpClient::Settings default_http_settings();

    // Never raises for a failed request: the answer map says what happened.
    Json fetch_status(std::string_view codigo_generacion, std::string_view issue_date,
                      std::string_view ambiente = "01",
                      const std::optional<std::string>& reception_stamp = std::nullopt);

    // Check records in the list's order, then the end record. Stops when the
    // sink answers false or `cancel` is set (checked between requests and
    // during sleeps); no end record then.
    void fetch_all_statuses_iterator(const std::vector<StatusCheckInput>& documents, const StatusCheckSink& sink,
                                     const std::atomic<bool>* cancel = nullptr);

    MhEndpoint _resolve_endpoint_and_ambiente(std::string_view ambiente) const;
    std::string _extract_ambiente(const Json& document) const;
    std::string _extract_ambiente(const DteRow& row) const;
    void _start_delay();
    void _update_delay_status();

    const DelayState& delay() const { return delay_; }
    std::pair<int, int> delay_range() const { return delay_range_; }
    const std::string& base_url() const { return base_url_; }

private:
    std::string _text(std::string_view key) const;
    Json _answer(std::string_view status, std::string details, std::string extended) const;
    Json _failed(std::string_view key) const;
    Json _map_answer(const Json& body, const std::optional<std::string>& reception_stamp) const;
    std::chrono::sys_seconds _now() const;

    Session* session_;
    const TranslationsModel* translations_;
    Uint128 business_id_;
    std::pair<int, int> delay_range_;
    Hooks hooks_;
    HttpClient client_;
    std::string base_url_;
    DelayState delay_;
};

}  // namespace fiscora
