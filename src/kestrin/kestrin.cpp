// The network configuration module; its operations are exported with C
// linkage and no exception crosses that boundary.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/text_utils.h"
#include "kestrin/kestrin_abi.h"
#include "kestrin/kestrin_host.h"
#include "kestrin/kestrin_services.h"
#include "kestrin/release_lookup.h"

namespace {

// Thrown inside an operation and turned by run() into the JSON error object. It does not derive
// from std::exception, so it needs its own handler there.
struct ArgumentError {
    std::string argument;
    std::string message;
};

// Allocates with malloc because kestrin_free releases with std::free; the two must stay a pair.
// The size counts bytes, plus one for the terminator.
char* copy_text(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// Passes the status through so that a caller can store the text and return in one expression. A
// null out is accepted because kestrin_load may be called without one.
int answer(char** out, int status, const std::string& text) {
    if (out) *out = copy_text(text);
    return status;
}

// Absent becomes nullopt, which leaves the choice to Host::resolve_use_production. A value such as
// 7 throws, so call this inside the lambda given to run(), where the throw becomes a status.
std::optional<bool> flag_argument(int use_production) {
    switch (use_production) {
        case KESTRIN_ENV_DEFAULT: return std::nullopt;
        case KESTRIN_ENV_DEVELOPMENT: return false;
        case KESTRIN_ENV_PRODUCTION: return true;
        default:
            throw ArgumentError{"use_production",
                                "use_production must be true, false or absent, not " +
                                    std::to_string(use_production)};
    }
}

// Runs one operation against the loaded host; turns every error into a status.
template <typename Operation>
int run(char** out, Operation&& operation) {
    // There is nowhere to put a message, so the status alone reports this.
    if (!out) return KESTRIN_ARGUMENT_ERROR;
    *out = nullptr;
    try {
        // The shared pointer keeps this host alive until the operation ends, even if another
        // thread loads a new one meanwhile.
        auto host = kestrin::current_host();
        if (!host) return answer(out, KESTRIN_NOT_LOADED, "kestrin is not loaded");
        return answer(out, KESTRIN_OK, fiscora::json_text::compact(operation(*host)));
    } catch (const ArgumentError& error) {
        boost::json::object detail;
        detail["argument"] = error.argument;
        detail["message"] = error.message;
        return answer(out, KESTRIN_ARGUMENT_ERROR, fiscora::json_text::compact(detail));
    } catch (const std::exception& error) {
        return answer(out, KESTRIN_FAILURE, error.what());
    } catch (...) {
        return answer(out, KESTRIN_FAILURE, "unknown error");
    }
}

}  // namespace

extern "C" {

KESTRIN_EXPORT int kestrin_load(const KestrinHost* host, char** out) {
    if (out) *out = nullptr;
    try {
        std::string error;
        // Every failed load reports KESTRIN_NOT_LOADED, with the reason as plain text and not as
        // JSON.
        if (!kestrin::install_host(host, &error)) return answer(out, KESTRIN_NOT_LOADED, error);
        return answer(out, KESTRIN_OK, "true");
    } catch (const std::exception& error) {
        // An exception while the settings are read comes after install_host has dropped the
        // earlier host, so the module is indeed unloaded here.
        return answer(out, KESTRIN_NOT_LOADED, error.what());
    } catch (...) {
        return answer(out, KESTRIN_NOT_LOADED, "unknown error");
    }
}

KESTRIN_EXPORT void kestrin_free(char* text) { std::free(text); }

KESTRIN_EXPORT int kestrin_get_taxes_api_config(int use_production, char** out) {
    return run(out, [&](const kestrin::Host& host) {
        auto flag = flag_argument(use_production);
        return kestrin::taxes_api_config(
            kestrin::environment_of(host.settings(), host.resolve_use_production(flag)));
    });
}

KESTRIN_EXPORT int kestrin_get_link_extractor_api_config(int use_production, char** out) {
    return run(out, [&](const kestrin::Host& host) {
        auto flag = flag_argument(use_production);
        return kestrin::link_extractor_api_config(
            kestrin::environment_of(host.settings(), host.resolve_use_production(flag)));
    });
}

KESTRIN_EXPORT int kestrin_get_oauth_clients(char** out) {
    return run(out, [](const kestrin::Host& host) { return kestrin::oauth_clients(host.settings()); });
}

KESTRIN_EXPORT int kestrin_fetch_latest_release_info(const char* application_name,
                                                     int use_production, char** out) {
    return run(out, [&](const kestrin::Host& host) {
        // Must come before the std::string is built, which requires a non-null pointer.
        if (!application_name)
            throw ArgumentError{"application_name", "application_name must be text"};
        const std::string name(application_name);
        // Checked at the boundary because the name goes on into the log, the request query and
        // possibly JSON text.
        if (!fiscora::text_utils::is_valid_utf8(name))
            throw ArgumentError{"application_name", "application_name is not UTF-8 text"};
        auto flag = flag_argument(use_production);
        return kestrin::fetch_latest_release_info(host, name, flag).to_json();
    });
}

KESTRIN_EXPORT int kestrin_resolve_use_production(int use_production, char** out) {
    return run(out, [&](const kestrin::Host& host) {
        return boost::json::value(host.resolve_use_production(flag_argument(use_production)));
    });
}

KESTRIN_EXPORT int kestrin_format_api_detail(const char* detail_json, char** out) {
    // The host is not used, but run() still asks for one, so formatting also answers
    // KESTRIN_NOT_LOADED before a successful load.
    return run(out, [&](const kestrin::Host&) {
        std::optional<boost::json::value> detail;
        // A null pointer means no detail and ends as JSON null. Text that does not parse is an
        // argument error, so a plain message must arrive as a quoted JSON string.
        if (detail_json) {
            detail = fiscora::json_text::try_parse(detail_json);
            if (!detail) throw ArgumentError{"detail", "detail must be JSON text"};
        }
        auto line = kestrin::format_api_detail(detail);
        return line ? boost::json::value(*line) : boost::json::value(nullptr);
    });
}

KESTRIN_EXPORT int kestrin_get_application_id(char** out) {
    return run(out, [](const kestrin::Host& host) {
        // An unset identifier is answered as an empty JSON string with KESTRIN_OK, not as an
        // error.
        return boost::json::value(host.settings().get(kestrin::APPLICATION_ID));
    });
}

}  // extern "C"
