#pragma once
// The program's side of the network configuration module: loads `kestrin`
// from the program's folder once, hands it the three host call-backs, and
// turns its C interface back into C++ values that the caller owns.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "fiscora/utils/json_text.h"

namespace fiscora::kestrin {

// The library cannot be loaded (absent, broken, or it refused the call-backs).
// Callers that can go on without it catch this one and nothing else.
struct KestrinMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An argument of the wrong kind; `argument()` names it.
struct KestrinArgumentError : std::invalid_argument {
    KestrinArgumentError(std::string argument, const std::string& message)
        : std::invalid_argument(message), argument_(std::move(argument)) {}
    const std::string& argument() const { return argument_; }

private:
    std::string argument_;
};

// Any other error raised inside an operation (it reaches the caller as is).
struct KestrinError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The OAuth client table: "Google", "Microsoft", "Yahoo" with client_id,
// client_secret, client_type and scope. Throws KestrinMissing.
Json get_oauth_clients();

// Service configurations (base_url, timeout, headers, endpoints) of the
// classification and link-extractor services; no flag lets the development
// switch decide. Throw KestrinMissing.
Json get_taxes_api_config(std::optional<bool> use_production = std::nullopt);
Json get_link_extractor_api_config(std::optional<bool> use_production = std::nullopt);

// Answer of the latest-release lookup: the release record on success, else
// an error key of the text catalogue and the error type ("server", "no_internet").
struct ReleaseLookup {
    std::optional<Json> release;
    std::optional<std::string> error_key;
    std::optional<std::string> error_type;

    bool ok() const { return release.has_value(); }
};

// Binds the release lookup when the program loads: true when the library
// is there; otherwise logs "CRITICAL: Kestrin missing. Updates check will
// fail." (once per binding) and the lookup answers its fallback from then on.
bool bind_release_lookup();

// The release lookup of the update checks. Without the library it answers
// (nothing, "error_kestrin_missing", "server") without any request.
// A failure while taking the platform key or the architecture throws KestrinError.
ReleaseLookup fetch_latest_release_info(const std::string& application_name,
                                        std::optional<bool> use_production = std::nullopt);

// The application identifier of the release lookup (a setting of the
// library); empty when unset. Throws KestrinMissing.
std::string application_id();

// The environment an operation would use: true for production.
bool resolve_use_production(std::optional<bool> use_production);

// One log line made of an error detail sent by the back end, or nothing.
std::optional<std::string> format_api_detail(const std::optional<Json>& detail);

// Whether the library is (or can now be) loaded.
bool is_available();

// --- test hooks ---------------------------------------------------------

// The host functions handed to the library. An empty function is passed as a
// missing call-back, so the library must refuse to load.
struct HostCallbacks {
    std::function<bool()> is_dev_environment;
    std::function<std::string()> get_release_platform;
    std::function<std::string()> get_machine_architecture;
};

// Load from `path` instead of the program's folder (it may not exist).
void set_library_path_for_tests(const std::filesystem::path& path);
// Hand these call-backs instead of the program's own.
void set_host_callbacks_for_tests(const HostCallbacks& callbacks);
// Forget the load outcome, the path and call-back overrides and the
// "logged once" marks, so the next call binds again (and the library
// re-reads its settings).
void reset_for_tests();

}  // namespace fiscora::kestrin
