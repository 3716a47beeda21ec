// Windows forms of the file services: the shell's "open" action, Explorer and attrib.
#include <windows.h>
#include <shellapi.h>

#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/child_process.h"
#include "fiscora/utils/platform/file_manager.h"
#include "fiscora/utils/platform/file_manager_detail.h"

namespace fiscora::platform {
namespace fs = std::filesystem;

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first only measures, the second fills the string. The
// length is passed explicitly, so no terminator is counted: the two bytes of "é" give one wide
// character. Empty text returns early because the system call rejects a length of 0.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The shell's default "open" action; values up to 32 are errors.
bool shell_open(const std::wstring& target, std::string& error) {
    // The returned handle is really a number, hence the cast: 42 means started, while 2 gives
    // "ShellExecute error 2".
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return true;
    error = "ShellExecute error " + std::to_string(static_cast<long long>(result));
    return false;
}

// Builds a full path in the system folder, so the program is not searched for on PATH. The
// returned length n leaves out the terminator.
fs::path system_program(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return fs::path(std::wstring(folder, n)) / name;
}

// Explorer sits in the Windows folder itself, not in the system folder, so it needs this separate
// lookup.
fs::path windows_folder_program(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
    return fs::path(std::wstring(folder, n)) / name;
}

}  // namespace

bool open_file(const fs::path& path) {
    return detail::open_file_with(path, [](const fs::path& absolute, std::string& error) {
        return shell_open(absolute.wstring(), error);
    });
}

bool open_url(const std::string& address) {
    return detail::open_url_with(address, [](const std::string& checked, std::string& error) {
        return shell_open(widen(checked), error);
    });
}

bool show_in_file_manager(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    // Explorer expects backslashes after /select, so C:/a/b.txt is passed as "/select,C:\a\b.txt".
    const fs::path normalised = detail::absolute_path(path).make_preferred();
    ChildOutcome outcome = run_program(windows_folder_program(L"explorer.exe"), {"/select," + normalised.string()});
    // Explorer answers 1 even when it showed the file, so only a failed start counts.
    if (outcome.started) return true;
    SPDLOG_LOGGER_WARN(detail::file_manager_logger(), "Failed to show in file manager {}: {}", path.string(),
                       outcome.error);
    return false;
}

void hide_email_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return;
    // Here the exit status does count, unlike with Explorer: a run that starts but ends with
    // another status than 0 is reported as a failure.
    ChildOutcome outcome = run_program(system_program(L"attrib.exe"), {"+h", detail::absolute_path(folder).string()});
    if (outcome.ok) return;
    detail::report_hide_failure(folder, outcome.error);
}

}  // namespace fiscora::platform
