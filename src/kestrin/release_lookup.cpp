/*
 * Asks the back end for the newest release and reduces every outcome to a triple of release, error
 * key and error type. fetch_latest_release_info settles the environment, asks the host for its
 * platform and architecture, sends one request and sorts transport failures from HTTP answers,
 * which answer_of judges by status. The formatting helpers turn the server's varied error details
 * into a single line, used for the log here and offered to callers through format_api_detail.
 */
#include "kestrin/release_lookup.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "fiscora/utils/http_client.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/text_utils.h"
#include "kestrin/kestrin_services.h"

namespace kestrin {
namespace {

constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{5000};
constexpr std::chrono::milliseconds DEFAULT_READ_TIMEOUT{15000};
constexpr std::size_t LOGGED_BODY_LIMIT = 500;

// The program registers this logger before it loads the module; spdlog's
// registry lives in its shared library, so both sides see the same one.
std::shared_ptr<spdlog::logger> logger() {
    // Looked up at each use and not cached, with the default logger standing in while no such
    // logger is registered.
    if (auto named = spdlog::get("kestrin")) return named;
    return spdlog::default_logger();
}

// Accepts text that is wholly a positive finite number: "2.5" gives 2500 ms, while "5s", "0", "-1"
// and "inf" give the fallback.
std::chrono::milliseconds seconds_setting(const Settings& settings, const char* name,
                                          std::chrono::milliseconds fallback) {
    const std::string text = settings.get(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0)
        return fallback;
    // Rounding up keeps a tiny positive value from becoming zero: 0.0004 seconds gives 1 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

// Empty as the back end's answers count it: null, false, zero, "", [] and {}.
bool is_empty(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return true;
        case boost::json::kind::bool_: return !value.get_bool();
        case boost::json::kind::int64: return value.get_int64() == 0;
        case boost::json::kind::uint64: return value.get_uint64() == 0;
        case boost::json::kind::double_: return value.get_double() == 0.0;
        case boost::json::kind::string: return value.get_string().empty();
        case boost::json::kind::array: return value.get_array().empty();
        case boost::json::kind::object: return value.get_object().empty();
    }
    return true;
}

// The text it's comes out in double quotes, unescaped. Text holding both kinds of quote gets
// single quotes, with its own single quotes escaped by a backslash.
std::string quoted(std::string_view text) {
    // Single quotes unless the text holds one and no double quote.
    const char quote = (text.find('\'') != std::string_view::npos &&
                        text.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == quote) out += '\\';
                out += c;
        }
    }
    out += quote;
    return out;
}

// Declared apart to carry the default argument, which the definition below must not repeat.
std::string text_form(const boost::json::value& value, bool nested = false);

// Writes values in the style of Python literals, recursing through arrays and objects. A string at
// the top stays bare and is quoted inside a container: {"a": ["x", true, null]} becomes {'a':
// ['x', True, None]}.
std::string text_form(const boost::json::value& value, bool nested) {
    switch (value.kind()) {
        case boost::json::kind::string: {
            std::string_view text = value.get_string();
            return nested ? quoted(text) : std::string(text);
        }
        case boost::json::kind::int64: return std::to_string(value.get_int64());
        case boost::json::kind::uint64: return std::to_string(value.get_uint64());
        case boost::json::kind::double_: return fiscora::json_text::format_double(value.get_double());
        case boost::json::kind::bool_: return value.get_bool() ? "True" : "False";
        case boost::json::kind::null: return "None";
        case boost::json::kind::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value.get_array()) {
                if (!first) out += ", ";
                first = false;
                out += text_form(item, true);
            }
            return out + "]";
        }
        case boost::json::kind::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ", ";
                first = false;
                out += quoted(member.key()) + ": " + text_form(member.value(), true);
            }
            return out + "}";
        }
    }
    return {};
}

std::string json_form(const boost::json::value& value) { return fiscora::json_text::spaced(value); }

// "msg", else "message", else empty text.
std::string message_of(const boost::json::object& object) {
    // An empty "msg" does not end the search; "message" is tried next.
    for (const char* name : {"msg", "message"})
        if (auto* value = object.if_contains(name); value && !is_empty(*value))
            return text_form(*value);
    return {};
}

// Puts one validation error on a line. With msg "field required", loc ["body", "name"] and type
// "missing" it gives: field required (loc=['body', 'name']) [type=missing]. Without a message, the
// first part present stands bare, as in type=missing.
std::string list_element_text(const boost::json::value& element) {
    if (!element.is_object()) return text_form(element);
    const auto& object = element.get_object();
    std::string text = message_of(object);
    // Only null is skipped here, so a location of 0 or [] is still shown, unlike an empty type.
    if (auto* loc = object.if_contains("loc"); loc && !loc->is_null())
        text = text.empty() ? "loc=" + text_form(*loc) : text + " (loc=" + text_form(*loc) + ")";
    if (auto* type = object.if_contains("type"); type && !is_empty(*type))
        text = text.empty() ? "type=" + text_form(*type) : text + " [type=" + text_form(*type) + "]";
    // With no usable member, the whole element is shown as JSON so that it leaves a trace in the
    // joined line.
    if (text.empty()) text = json_form(element);
    return text;
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The first `limit` characters of UTF-8 text (never splitting a character).
std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted. With
        // limit 2, "añb" is cut at byte 3, where the third character starts, and keeps both bytes
        // of ñ.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

ReleaseAnswer failure(const char* key, const char* type) {
    return ReleaseAnswer{std::nullopt, std::string(key), std::string(type)};
}

// Only status 200 with non-empty JSON counts as success. Every other path logs what the server
// said and returns a failure with error type "server".
ReleaseAnswer answer_of(const fiscora::HttpResponse& response) {
    const std::optional<boost::json::value> data = response.json();
    const long status = response.status;
    if (status == 200) {
        // A 200 whose body is {}, [] or yields no JSON carries no release, so it is reported as
        // version not found.
        if (data && !is_empty(*data)) return ReleaseAnswer{data, std::nullopt, std::nullopt};
        std::optional<boost::json::value> detail;
        if (data && data->is_object())
            if (auto* member = data->get_object().if_contains("detail")) detail = *member;
        SPDLOG_LOGGER_ERROR(logger(), "Kestrin fetch_latest_release: 200 but empty data; detail={}",
                            format_api_detail(detail).value_or("(none)"));
        return failure("error_update_remote_version_not_found", "server");
    }

    std::optional<boost::json::value> detail;
    if (data && data->is_object())
        if (auto* member = data->get_object().if_contains("detail"); member && !member->is_null())
            detail = *member;
    // Without a usable "detail" the raw body takes its place, so an HTML error page or a plain
    // sentence still reaches the log.
    if (!detail) detail = boost::json::value(response.body);
    const auto formatted = format_api_detail(detail);
    // Formatting gives nothing when, for example, the detail is blank text; the branch below then
    // logs the start of the body instead.
    if (formatted) {
        SPDLOG_LOGGER_ERROR(logger(), "Kestrin fetch_latest_release: status={} detail={}", status,
                            *formatted);
    } else {
        SPDLOG_LOGGER_ERROR(logger(),
                            "Kestrin fetch_latest_release: status={} response_text (truncated): {}",
                            status, first_characters(response.body, LOGGED_BODY_LIMIT));
    }
    // Only 404 and 500 have keys of their own; a 403 or 503, say, ends as not responding.
    if (status == 404) return failure("error_app_not_found_server", "server");
    if (status == 500) return failure("error_server_internal", "server");
    return failure("error_server_not_responding", "server");
}

}  // namespace

// The array has three elements in every case, with null in unused places, so callers can read it
// by position. A failure gives [null, key, type].
boost::json::value ReleaseAnswer::to_json() const {
    boost::json::array triple;
    triple.push_back(release ? *release : boost::json::value(nullptr));
    triple.push_back(error_key ? boost::json::value(*error_key) : boost::json::value(nullptr));
    triple.push_back(error_type ? boost::json::value(*error_type) : boost::json::value(nullptr));
    return triple;
}

ReleaseAnswer fetch_latest_release_info(const Host& host, const std::string& application_name,
                                        std::optional<bool> use_production) {
    const Environment environment =
        environment_of(host.settings(), host.resolve_use_production(use_production));
    // Both calls stay outside the try block: a HostError must reach the exported function and
    // become KESTRIN_FAILURE, not be reported as a failed update check.
    const std::string platform = host.release_platform();
    const std::string architecture = host.machine_architecture();
    SPDLOG_LOGGER_INFO(logger(), "Checking updates for {} on platform: {} (arch: {})",
                       application_name, platform, architecture);
    try {
        fiscora::HttpClient::Settings transport;
        transport.connect_timeout =
            seconds_setting(host.settings(), CONNECT_TIMEOUT, DEFAULT_CONNECT_TIMEOUT);
        transport.read_timeout = seconds_setting(host.settings(), READ_TIMEOUT, DEFAULT_READ_TIMEOUT);
        // An unset bundle leaves the client's own default in place.
        if (auto ca = host.settings().get(CA_FILE); !ca.empty()) transport.ca_file = ca;
        const fiscora::HttpClient client(transport);

        fiscora::HttpRequest request;
        request.url = environment.base_url + "/release/latest";
        // The architecture is logged above but is not part of the query.
        request.query = {{"application_name", application_name}, {"platform", platform}};
        for (const auto& header : service_headers(environment.api_key))
            request.headers.emplace_back(std::string(header.key()),
                                         std::string(header.value().get_string()));
        const fiscora::HttpResponse response = client.send(request);

        // Transport failures have no server answer to judge, so they get their keys here. An HTTP
        // error status does have one and goes to answer_of together with success.
        switch (response.failure) {
            case fiscora::HttpFailure::unreachable:
                return failure("error_update_server_unreachable", "no_internet");
            case fiscora::HttpFailure::timeout:
                return failure("error_server_timeout", "server");
            case fiscora::HttpFailure::none:
            case fiscora::HttpFailure::http_status:
                return answer_of(response);
            default:
                SPDLOG_LOGGER_ERROR(logger(), "Background check failed (network error): {}",
                                    response.error);
                return failure("error_connection_check_updates", "server");
        }
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger(), "Background check failed: {}", error.what());
        return failure("error_unexpected_check_updates", "server");
    } catch (...) {
        SPDLOG_LOGGER_ERROR(logger(), "Background check failed: unknown error");
        return failure("error_unexpected_check_updates", "server");
    }
}

// Gives one display line, or nothing when there is nothing to show. Strings are trimmed, list
// elements are joined with "; ", and an object yields its message.
std::optional<std::string> format_api_detail(const std::optional<boost::json::value>& detail) {
    if (!detail || detail->is_null()) return std::nullopt;
    try {
        const boost::json::value& value = *detail;
        if (value.is_string()) return non_empty(std::string(fiscora::text_utils::trim(value.get_string())));
        if (value.is_array()) {
            const auto& list = value.get_array();
            if (list.empty()) return std::nullopt;
            std::string joined;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) joined += "; ";
                joined += list_element_text(list[i]);
            }
            return non_empty(std::move(joined));
        }
        if (value.is_object()) {
            std::string message = message_of(value.get_object());
            // An object without a message is shown whole, so even {} gives text and not nothing.
            return message.empty() ? json_form(value) : message;
        }
        // Numbers and booleans arrive here, and false or zero still count as content: false gives
        // "False".
        return non_empty(text_form(value));
    } catch (...) {
        // If formatting throws, the plain text form is tried once more; a second failure gives
        // nothing, so no exception reaches a caller that is already handling an error.
        try {
            return non_empty(text_form(*detail));
        } catch (...) {
            return std::nullopt;
        }
    }
}

}  // namespace kestrin
