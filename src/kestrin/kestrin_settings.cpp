/*
 * Collects the settings into one map when the module loads, so later lookups touch neither the
 * environment nor the disk. read_settings goes through a fixed list of names, and module_folder
 * finds the directory where the caller looks for the fallback file.
 */
#include "kestrin/kestrin_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "fiscora/utils/json_text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kestrin {
namespace {

// Only names listed here are read. A new constant left out of this list would look unset to every
// get().
const char* const ALL_SETTINGS[] = {
    BASE_URL_PROD,       BASE_URL_DEV,    API_KEY_PROD,   API_KEY_DEV,
    GOOGLE_CLIENT_ID,    GOOGLE_CLIENT_SECRET, MICROSOFT_CLIENT_ID, YAHOO_CLIENT_ID,
    APPLICATION_ID,      CONNECT_TIMEOUT, READ_TIMEOUT,   CA_FILE,
};

// A file that is missing, malformed or not a JSON object gives nothing, and loading goes on with
// the environment alone.
std::optional<boost::json::object> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto parsed = fiscora::json_text::try_parse(buffer.str());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed->as_object();
}

// Lets the file hold bare values: the number 15 becomes the text "15", and null becomes empty
// text.
std::string as_setting_text(const boost::json::value& value) {
    if (value.is_string()) return std::string(value.as_string());
    if (value.is_null()) return {};
    return fiscora::json_text::compact(value);
}

}  // namespace

std::string Settings::get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

Settings read_settings(const std::optional<std::filesystem::path>& file) {
    std::optional<boost::json::object> stored;
    if (file) stored = read_file(*file);
    Settings settings;
    for (const char* name : ALL_SETTINGS) {
        // Tests for presence, not content, so a variable set to empty text still hides the file's
        // value.
        if (const char* env = std::getenv(name)) {
            settings.values[name] = env;
        } else if (stored) {
            if (auto* value = stored->if_contains(name)) settings.values[name] = as_setting_text(*value);
        }
    }
    return settings;
}

std::optional<std::filesystem::path> module_folder() {
#if defined(_WIN32)
    HMODULE module = nullptr;
    // The address of this function selects the module containing it, not the program that loaded
    // it. The reference count is left alone, so no release is owed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&module_folder), &module))
        return std::nullopt;
    wchar_t buffer[32768];
    DWORD length = GetModuleFileNameW(module, buffer, 32768);
    // A length equal to the buffer size means the path was cut off.
    if (length == 0 || length >= 32768) return std::nullopt;
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_folder), &info) == 0 || !info.dli_fname)
        return std::nullopt;
    std::error_code ec;
    auto path = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) return std::nullopt;
    return path.parent_path();
#endif
}

}  // namespace kestrin
