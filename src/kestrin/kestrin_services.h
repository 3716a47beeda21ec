#pragma once
// The answers that need no request: service configurations of the back end
// and the OAuth client table. Each call builds a new value.
#include <boost/json.hpp>

#include "kestrin/kestrin_settings.h"

namespace kestrin {

// Base address and key of one environment, always taken together.
struct Environment {
    std::string base_url;
    std::string api_key;
};
Environment environment_of(const Settings& settings, bool production);

// The four headers every back-end request carries, in order.
boost::json::object service_headers(const std::string& api_key);

boost::json::value taxes_api_config(const Environment& environment);
boost::json::value link_extractor_api_config(const Environment& environment);
boost::json::value oauth_clients(const Settings& settings);

}  // namespace kestrin
