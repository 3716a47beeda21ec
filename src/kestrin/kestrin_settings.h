#pragma once
// Settings of the module: service addresses and keys, OAuth client
// registrations, the application identifier. Each comes from the environment
// variable of its name when set, else from "kestrin.json" beside the module,
// else it is empty. Nothing of the kind is written into the code.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrin {

inline constexpr const char* BASE_URL_PROD = "_NIMBREL_BASE_URL_PROD";
inline constexpr const char* BASE_URL_DEV = "_NIMBREL_BASE_URL_DEV";
inline constexpr const char* API_KEY_PROD = "_NIMBREL_API_KEY_PROD";
inline constexpr const char* API_KEY_DEV = "_NIMBREL_API_KEY_DEV";
inline constexpr const char* GOOGLE_CLIENT_ID = "_GOOGLE_CLIENT_ID";
inline constexpr const char* GOOGLE_CLIENT_SECRET = "_GOOGLE_CLIENT_SECRET";
inline constexpr const char* MICROSOFT_CLIENT_ID = "_MICROSOFT_CLIENT_ID";
inline constexpr const char* YAHOO_CLIENT_ID = "_YAHOO_CLIENT_ID";
inline constexpr const char* APPLICATION_ID = "_FISCORA_APPLICATION_ID";
// Transport of the release lookup: seconds (decimals allowed) and a CA bundle.
inline constexpr const char* CONNECT_TIMEOUT = "_NIMBREL_CONNECT_TIMEOUT";
inline constexpr const char* READ_TIMEOUT = "_NIMBREL_READ_TIMEOUT";
inline constexpr const char* CA_FILE = "_NIMBREL_CA_FILE";

inline constexpr const char* SETTINGS_FILE_NAME = "kestrin.json";

struct Settings {
    std::map<std::string, std::string> values;

    // The value of a setting, empty when unset.
    std::string get(const std::string& name) const;
};

// Reads every setting; `file` is the settings file to fall back on (it may be absent).
Settings read_settings(const std::optional<std::filesystem::path>& file);

// Folder of the loaded module file, when the system can tell.
std::optional<std::filesystem::path> module_folder();

}  // namespace kestrin
