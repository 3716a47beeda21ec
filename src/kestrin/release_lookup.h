#pragma once
// The latest-release lookup against the back end, and the one-line form of
// the error details the back end sends.
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "kestrin/kestrin_host.h"

namespace kestrin {

struct ReleaseAnswer {
    std::optional<boost::json::value> release;
    std::optional<std::string> error_key;
    std::optional<std::string> error_type;

    boost::json::value to_json() const;
};

// Throws HostError when the platform key or the architecture cannot be taken;
// every failure after that ends in the answer.
ReleaseAnswer fetch_latest_release_info(const Host& host, const std::string& application_name,
                                        std::optional<bool> use_production);

std::optional<std::string> format_api_detail(const std::optional<boost::json::value>& detail);

}  // namespace kestrin
