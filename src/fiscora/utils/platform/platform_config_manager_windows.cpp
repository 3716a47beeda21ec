// The per-user store on Windows: one string value per key under
// HKEY_CURRENT_USER\Software\<application name>_fiscora.
#include "fiscora/utils/platform/platform_config_manager.h"
#include "fiscora/utils/platform/config_store_file.h"

#include <cstring>
#include <iostream>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace fiscora {
namespace {

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. Empty text returns early because the conversion function rejects a length of zero. The
// length is passed explicitly, so the count includes no terminating NUL.
std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The reverse of to_wide, with the same measure-then-fill steps and the same early return for
// empty text.
std::string to_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// "[WinError 5] Access is denied." as the system words it.
std::string error_text(LSTATUS code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, which is why the address of this pointer is passed, cast to a string pointer.
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0,
                                   nullptr);
    std::wstring message = n && buffer ? std::wstring(buffer, n) : std::wstring();
    // The text has been copied into `message` by now, so the system's buffer can be given back.
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.pop_back();
    return "[WinError " + std::to_string(static_cast<long>(code)) + "] " + to_utf8(message);
}

using config_store_file::print_line;

// For the application name "fiscora" this is Software\fiscora_fiscora.
std::wstring key_path(const std::string& app_name) { return to_wide("Software\\" + app_name + "_fiscora"); }

// Closes the registry key on every way out of a store method, including early returns; a key that
// was never opened stays null and is skipped.
struct KeyHandle {
    HKEY key = nullptr;
    ~KeyHandle() {
        if (key) RegCloseKey(key);
    }
};

}  // namespace

bool PlatformConfigManager::store_set(const std::string& key, const std::string& value) {
    KeyHandle handle;
    // Opens the key or creates it when it is missing, so the first write needs no separate setup.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, key_path(app_name_).c_str(), 0, nullptr, 0, KEY_WRITE,
                                     nullptr, &handle.key, nullptr);
    if (status != ERROR_SUCCESS) {
        print_line("Windows registry set error: ", error_text(status));
        return false;
    }
    const std::wstring data = to_wide(value);
    // The size is in bytes and includes the terminating NUL, as REG_SZ requires: "abc" is stored
    // as (3 + 1) * 2 = 8 bytes.
    status = RegSetValueExW(handle.key, to_wide(key).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        print_line("Windows registry set error: ", error_text(status));
        return false;
    }
    return true;
}

std::optional<std::string> PlatformConfigManager::store_get(const std::string& key,
                                                            const std::optional<std::string>& default_value) {
    KeyHandle handle;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path(app_name_).c_str(), 0, KEY_READ, &handle.key);
    // A missing key only means that nothing has been stored yet, so the default is returned
    // without printing an error.
    if (status == ERROR_FILE_NOT_FOUND) return default_value;
    if (status != ERROR_SUCCESS) {
        print_line("Windows registry get error: ", error_text(status));
        return default_value;
    }
    const std::wstring name = to_wide(key);
    DWORD type = 0;
    DWORD size = 0;
    // Without a buffer this call reports just the type and the size in bytes; a missing value
    // shows up as ERROR_FILE_NOT_FOUND and skips the loop.
    status = RegQueryValueExW(handle.key, name.c_str(), nullptr, &type, nullptr, &size);
    std::wstring buffer;
    // Another process may enlarge the value between the size query and the read. The read then
    // fails with ERROR_MORE_DATA and reports the new size, and the loop tries again with a larger
    // buffer.
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        // The extra character covers an odd byte count: 5 bytes give 5 / 2 + 1 = 3 characters, or
        // 6 bytes.
        buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = size;
        status = RegQueryValueExW(handle.key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                  &got);
        if (status == ERROR_SUCCESS) {
            // The value may also have shrunk, so the size really read replaces the queried one.
            size = got;
            break;
        }
        if (status == ERROR_MORE_DATA) size = got;
    }
    if (status == ERROR_FILE_NOT_FOUND) return default_value;
    if (status != ERROR_SUCCESS) {
        print_line("Windows registry get error: ", error_text(status));
        return default_value;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // The stored size usually counts the terminator: 8 bytes become 4 characters, and dropping
        // the trailing NUL leaves "abc". Text stored without a terminator works as well. A
        // REG_EXPAND_SZ value is returned with its variables unexpanded.
        buffer.resize(size / sizeof(wchar_t));
        while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
        return to_utf8(buffer);
    }
    if (type == REG_DWORD && size >= sizeof(DWORD)) {
        DWORD number = 0;
        // The number's bytes lie in a character buffer, so they are copied out and not read
        // through a cast pointer.
        std::memcpy(&number, buffer.data(), sizeof(number));
        return std::to_string(number);
    }
    if (type == REG_QWORD && size >= sizeof(unsigned long long)) {
        unsigned long long number = 0;
        std::memcpy(&number, buffer.data(), sizeof(number));
        return std::to_string(number);
    }
    // Any other value type counts as having no usable text.
    return default_value;
}

bool PlatformConfigManager::store_delete(const std::string& key) {
    KeyHandle handle;
    // KEY_SET_VALUE is the access right needed to delete a value, so no wider access is requested.
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path(app_name_).c_str(), 0, KEY_SET_VALUE, &handle.key);
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) {
        print_line("Windows registry delete error: ", error_text(status));
        return false;
    }
    status = RegDeleteValueW(handle.key, to_wide(key).c_str());
    // A value that was already absent counts as deleted.
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return true;
    print_line("Windows registry delete error: ", error_text(status));
    return false;
}

}  // namespace fiscora
