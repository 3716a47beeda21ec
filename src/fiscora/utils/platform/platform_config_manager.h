#pragma once
// Facts about the machine (system, processor architecture, release platform key)
// and a small per-user store of text settings kept where each system keeps them:
// the registry on Windows, a property list on macOS, a JSON file elsewhere.
#include <filesystem>
#include <optional>
#include <string>

namespace fiscora {

class PlatformConfigManager {
public:
    explicit PlatformConfigManager(std::string app_name = "fiscora");

    static bool is_macos();
    static bool is_windows();
    static bool is_linux();
    // The architecture name the system reports, lower-cased ("x86_64", "arm64", "amd64").
    static std::string get_machine_architecture();
    static bool is_apple_silicon();
    // "macos-arm", "macos-intel", "windows", or `default_target` on any other system.
    static std::string get_release_platform(const std::string& default_target = "windows");

    // None of these raises: a failure prints one line to standard output and
    // answers false (set, delete) or the default (get).
    bool set_value(const std::string& key, const std::string& value);
    std::optional<std::string> get_value(const std::string& key,
                                         std::optional<std::string> default_value = std::nullopt);
    // True when the key is gone afterwards, also when it was never there.
    bool delete_value(const std::string& key);

private:
    bool store_set(const std::string& key, const std::string& value);
    std::optional<std::string> store_get(const std::string& key,
                                         const std::optional<std::string>& default_value);
    bool store_delete(const std::string& key);

    std::string app_name_;
    // The store file on macOS and Linux; unused on Windows (registry).
    std::filesystem::path store_file_;
};

}  // namespace fiscora
