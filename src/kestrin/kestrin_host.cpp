/*
 * Keeps the one host shared by all operations and answers questions through its call-backs.
 * install_host clears the old host, checks the table, reads the settings and then publishes a new
 * immutable Host; current_host hands out shared ownership of it.
 */
#include "kestrin/kestrin_host.h"

#include <mutex>
#include <vector>

namespace kestrin {
namespace {

// Guards the pointer alone. The Host behind it is const, so operations read it without the lock.
std::mutex host_mutex;
std::shared_ptr<const Host> installed;

}  // namespace

// The call-back table is copied, so the caller's struct may go away after loading, but whatever
// its context points to must outlive this host.
Host::Host(const KestrinHost& callbacks, Settings settings)
    : callbacks_(callbacks), settings_(std::move(settings)) {}

bool Host::resolve_use_production(std::optional<bool> use_production) const {
    if (use_production) return *use_production;
    if (!callbacks_.is_dev_environment) return true;
    const int dev = callbacks_.is_dev_environment(callbacks_.context);
    if (dev < 0) return true;
    return dev == 0;
}

std::string Host::ask_text(long (*callback)(void*, char*, size_t), const char* what) const {
    if (!callback) throw HostError(std::string(what) + " is not available");
    std::vector<char> buffer(128);
    // A 300-byte answer reports 300 against the first 128 bytes, the buffer grows to 300 and the
    // second call fits. Further attempts cover an answer that grows between calls.
    for (int attempt = 0; attempt < 4; ++attempt) {
        long length = callback(callbacks_.context, buffer.data(), buffer.size());
        if (length < 0) throw HostError(std::string(what) + " failed");
        if (static_cast<size_t>(length) <= buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(static_cast<size_t>(length));
    }
    throw HostError(std::string(what) + " gave no stable answer");
}

std::string Host::release_platform() const {
    return ask_text(callbacks_.get_release_platform, "get_release_platform");
}

std::string Host::machine_architecture() const {
    return ask_text(callbacks_.get_machine_architecture, "get_machine_architecture");
}

bool install_host(const KestrinHost* callbacks, std::string* error) {
    {
        // A refused load leaves the module unloaded, whatever came before.
        std::lock_guard lock(host_mutex);
        installed.reset();
    }
    if (!callbacks) {
        *error = "no host call-backs given";
        return false;
    }
    if (callbacks->abi_version != KESTRIN_ABI_VERSION) {
        *error = "host interface version " + std::to_string(callbacks->abi_version) +
                 " is not " + std::to_string(KESTRIN_ABI_VERSION);
        return false;
    }
    if (!callbacks->is_dev_environment || !callbacks->get_release_platform ||
        !callbacks->get_machine_architecture) {
        *error = "a host call-back is missing";
        return false;
    }
    std::optional<std::filesystem::path> file;
    if (auto folder = module_folder()) file = *folder / SETTINGS_FILE_NAME;
    // Built outside the lock, so reading the file does not hold up current_host().
    auto host = std::make_shared<const Host>(*callbacks, read_settings(file));
    std::lock_guard lock(host_mutex);
    installed = std::move(host);
    return true;
}

std::shared_ptr<const Host> current_host() {
    std::lock_guard lock(host_mutex);
    return installed;
}

}  // namespace kestrin
