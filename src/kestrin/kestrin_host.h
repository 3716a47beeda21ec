#pragma once
// What the module holds between calls: the host's call-backs and the settings,
// both fixed when the module is loaded.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrin/kestrin_abi.h"
#include "kestrin/kestrin_settings.h"

namespace kestrin {

// A host call-back that failed where its answer is needed.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Host {
public:
    Host(const KestrinHost& callbacks, Settings settings);

    const Settings& settings() const { return settings_; }

    // True for production: the flag when given, else the opposite of the
    // development switch; a failing switch means production.
    bool resolve_use_production(std::optional<bool> use_production) const;

    // Throw HostError when the call-back fails.
    std::string release_platform() const;
    std::string machine_architecture() const;

private:
    std::string ask_text(long (*callback)(void*, char*, size_t), const char* what) const;

    KestrinHost callbacks_;
    Settings settings_;
};

// Checks the call-backs and installs a new host; false when one is missing.
bool install_host(const KestrinHost* callbacks, std::string* error);
// The installed host, or nothing before a successful load.
std::shared_ptr<const Host> current_host();

}  // namespace kestrin
