/*
 * Answers questions about the machine and holds the parts of the settings store that are not tied
 * to one system's storage, plus the JSON store for systems other than Windows and macOS. The
 * constructor fixes the store's location once, and later calls reuse it. Each public set, get or
 * delete call passes to a matching store_ method and turns an escaping exception into a printed
 * line and a fallback answer. The JSON versions load the whole file, work on the object in memory
 * and, if something is to change, replace the file. No settings are cached between calls, so each
 * one sees the file as it is then.
 */
#include "fiscora/utils/platform/platform_config_manager.h"

#include <cstdlib>
#include <exception>
#include <system_error>

#include "fiscora/utils/platform/config_store_file.h"
#include "fiscora/utils/text_utils.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#if !defined(_WIN32) && !defined(__APPLE__)
#include "fiscora/utils/json_text.h"
#endif

namespace fiscora {
namespace fs = std::filesystem;

namespace {

using config_store_file::print_line;

#if !defined(_WIN32)
// Tries HOME, then the home folder in the user database. An empty HOME counts as unset, since it
// would make the store path relative to the working folder. The last resort is a folder literally
// named "~", because no shell expands it here.
fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return fs::path("~");
}
#endif

}  // namespace

// --- platform facts ---------------------------------------------------------

bool PlatformConfigManager::is_macos() {
#if defined(__APPLE__)
    return true;
#else
    return false;
#endif
}

bool PlatformConfigManager::is_windows() {
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

bool PlatformConfigManager::is_linux() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

std::string PlatformConfigManager::get_machine_architecture() {
#if defined(_WIN32)
    // The names Windows itself uses in PROCESSOR_ARCHITECTURE, lower-cased.
    SYSTEM_INFO info{};
    // The native variant reports the 64-bit processor even to a 32-bit program running on 64-bit
    // Windows, where GetSystemInfo would describe the emulated one.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: return "amd64";
        case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
        case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
        case PROCESSOR_ARCHITECTURE_ARM: return "arm";
        case PROCESSOR_ARCHITECTURE_IA64: return "ia64";
        default: return "";
    }
#else
    utsname names{};
    // An empty string means the architecture is unknown, as in the default case on Windows.
    if (uname(&names) != 0) return "";
    return text_utils::ascii_lower(names.machine);
#endif
}

bool PlatformConfigManager::is_apple_silicon() {
    if (!is_macos()) return false;
    const std::string arch = get_machine_architecture();
    // Both spellings of the 64-bit ARM name are accepted.
    return arch == "arm64" || arch == "aarch64";
}

std::string PlatformConfigManager::get_release_platform(const std::string& default_target) {
    if (is_macos()) return is_apple_silicon() ? "macos-arm" : "macos-intel";
    if (is_windows()) return "windows";
    // Linux ends here too, so the caller's default decides its platform key.
    return default_target;
}

// --- the store --------------------------------------------------------------

PlatformConfigManager::PlatformConfigManager(std::string app_name) : app_name_(std::move(app_name)) {
#if defined(__APPLE__)
    const fs::path folder = home_folder() / "Library" / "Preferences";
    store_file_ = folder / ("com.quillary." + app_name_ + ".plist");
#elif !defined(_WIN32)
    fs::path config_home;
    // An empty XDG_CONFIG_HOME is treated like a missing one.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        config_home = fs::path(xdg);
    else
        config_home = home_folder() / ".config";
    // With the name "fiscora", HOME set to /home/user and no XDG_CONFIG_HOME, the file is
    // /home/user/.config/fiscora/fiscora/config.json. The member app_name_ is read because the
    // parameter has already been moved from.
    const fs::path folder = config_home / app_name_ / "fiscora";
    store_file_ = folder / "config.json";
#endif
#if !defined(_WIN32)
    // A folder that cannot be made shows up as the error of the first write.
    std::error_code ec;
    fs::create_directories(folder, ec);
#endif
}

// Outer guard around store_set, which handles its own expected errors; what arrives here is
// anything else it throws, such as a failed allocation.
bool PlatformConfigManager::set_value(const std::string& key, const std::string& value) {
    try {
        return store_set(key, value);
    } catch (const std::exception& e) {
        print_line("Error setting config value: ", e.what());
    } catch (...) {
        print_line("Error setting config value: ", "unknown error");
    }
    return false;
}

std::optional<std::string> PlatformConfigManager::get_value(const std::string& key,
                                                            std::optional<std::string> default_value) {
    try {
        // The default is passed by reference and not moved, because it is still needed for the
        // return after a failure.
        return store_get(key, default_value);
    } catch (const std::exception& e) {
        print_line("Error getting config value: ", e.what());
    } catch (...) {
        print_line("Error getting config value: ", "unknown error");
    }
    return default_value;
}

bool PlatformConfigManager::delete_value(const std::string& key) {
    try {
        return store_delete(key);
    } catch (const std::exception& e) {
        print_line("Error deleting config value: ", e.what());
    } catch (...) {
        print_line("Error deleting config value: ", "unknown error");
    }
    return false;
}

#if !defined(_WIN32) && !defined(__APPLE__)
// --- Linux and other systems: config.json -----------------------------------
namespace {

using config_store_file::StoreError;

// The file's members, or nothing when the file does not exist.
std::optional<boost::json::object> read_store(const fs::path& file) {
    const auto text = config_store_file::read_bytes(file);
    // A missing file is a normal state, kept apart from an unreadable one: callers treat the first
    // as an empty store and the second as an error.
    if (!text) return std::nullopt;
    std::string error;
    auto parsed = json_text::try_parse(*text, &error);
    // Throwing here keeps store_set from replacing a damaged file with an object that holds just
    // the new key.
    if (!parsed) throw StoreError(error);
    if (!parsed->is_object()) throw StoreError("the configuration file does not hold a JSON object");
    return std::move(parsed->as_object());
}

void write_store(const fs::path& file, const boost::json::object& members) {
    config_store_file::replace(file, json_text::indented(Json(members), 2));
}

// Strings come back without quotes and other JSON values as compact JSON text, so a stored number
// 5 reads as "5" and true as "true".
std::string member_text(const Json& value) {
    if (value.is_string()) return std::string(value.as_string());
    return json_text::compact(value);
}

}  // namespace

bool PlatformConfigManager::store_set(const std::string& key, const std::string& value) {
    try {
        // The whole object is loaded first so that the other keys survive the rewrite.
        boost::json::object members = read_store(store_file_).value_or(boost::json::object{});
        members[key] = value;
        write_store(store_file_, members);
        return true;
    } catch (const StoreError& e) {
        print_line("Linux config set error: ", e.what());
    }
    return false;
}

std::optional<std::string> PlatformConfigManager::store_get(
    const std::string& key, const std::optional<std::string>& default_value) {
    try {
        const auto members = read_store(store_file_);
        if (!members) return default_value;
        // if_contains answers a null pointer for an absent key and, unlike operator[], does not
        // insert one.
        if (const auto* found = members->if_contains(key)) return member_text(*found);
        return default_value;
    } catch (const StoreError& e) {
        print_line("Linux config get error: ", e.what());
    }
    return default_value;
}

bool PlatformConfigManager::store_delete(const std::string& key) {
    try {
        auto members = read_store(store_file_);
        if (!members) return true;
        // The file is rewritten only if a member was really removed; an absent key leaves it
        // untouched and still counts as success.
        if (members->erase(key) > 0) write_store(store_file_, *members);
        return true;
    } catch (const StoreError& e) {
        print_line("Linux config delete error: ", e.what());
    }
    return false;
}
#endif

}  // namespace fiscora
