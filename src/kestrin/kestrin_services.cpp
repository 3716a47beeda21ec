/*
 * Builds JSON answers from settings already in memory, without any request. A caller first picks
 * an Environment, then passes it to a configuration builder, which joins its base address with a
 * fixed prefix and endpoint paths. The OAuth table reads its identifiers straight from the
 * settings. Unset settings come through as empty text, not as errors.
 */
#include "kestrin/kestrin_services.h"

#include <utility>
#include <vector>

namespace kestrin {
namespace {

constexpr int SERVICE_TIMEOUT_SECONDS = 15;

using EndpointList = std::vector<std::pair<const char*, const char*>>;

// Endpoints are stored as full addresses: prefix "/desktop/isr" and path "/classification" give
// the base address followed by "/desktop/isr/classification". Prefixes and paths bring their own
// leading slash, so the configured base address should end without one.
boost::json::value service_config(const Environment& environment, const char* prefix,
                                  const EndpointList& endpoints) {
    const std::string base_url = environment.base_url + prefix;
    boost::json::object table;
    for (const auto& [name, path] : endpoints) table[name] = base_url + path;
    boost::json::object config;
    config["base_url"] = base_url;
    config["timeout"] = SERVICE_TIMEOUT_SECONDS;
    config["headers"] = service_headers(environment.api_key);
    config["endpoints"] = std::move(table);
    return config;
}

// All providers share this shape, and both credentials are present as keys even when their text is
// empty, so a reader can rely on the same four members.
boost::json::object client(const std::string& id, const std::string& secret,
                           std::initializer_list<const char*> scopes) {
    boost::json::array scope;
    for (const char* s : scopes) scope.emplace_back(s);
    boost::json::object entry;
    entry["client_id"] = id;
    entry["client_secret"] = secret;
    entry["client_type"] = "desktop";
    entry["scope"] = std::move(scope);
    return entry;
}

}  // namespace

// Address and key come from the same branch, so a key is not sent to the other environment's
// server.
Environment environment_of(const Settings& settings, bool production) {
    if (production) return {settings.get(BASE_URL_PROD), settings.get(API_KEY_PROD)};
    return {settings.get(BASE_URL_DEV), settings.get(API_KEY_DEV)};
}

// The release lookup reads each value here with get_string(), so a new header must also be a
// string.
boost::json::object service_headers(const std::string& api_key) {
    boost::json::object headers;
    headers["Content-Type"] = "application/json";
    headers["Accept"] = "application/json";
    headers["User-Agent"] = "Fiscora-Desktop-Client/1.0";
    headers["x-api-key"] = api_key;
    return headers;
}

boost::json::value taxes_api_config(const Environment& environment) {
    return service_config(environment, "/desktop/isr",
                          {{"classification", "/classification"},
                           {"classifications_batch", "/classifications"},
                           {"classification_public", "/classification/purchase"},
                           {"classifications_public_batch", "/classifications/purchase"}});
}

boost::json::value link_extractor_api_config(const Environment& environment) {
    return service_config(environment, "/api/v1/link-extractor",
                          {{"whitelist", "/whitelist"}, {"telemetry", "/telemetry"}});
}

boost::json::value oauth_clients(const Settings& settings) {
    boost::json::object table;
    table["Google"] = client(settings.get(GOOGLE_CLIENT_ID), settings.get(GOOGLE_CLIENT_SECRET),
                             {"openid", "email", "https://www.googleapis.com/auth/gmail.readonly"});
    table["Microsoft"] = client(settings.get(MICROSOFT_CLIENT_ID), "",
                                {"openid", "email", "offline_access", "Mail.Read", "User.Read"});
    table["Yahoo"] = client(settings.get(YAHOO_CLIENT_ID), "", {"openid", "mail-r"});
    return table;
}

}  // namespace kestrin
