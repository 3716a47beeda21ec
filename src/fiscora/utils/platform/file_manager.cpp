/*
 * Opens files and web addresses and reports failures through helpers common to all systems, then
 * supplies the macOS and Unix forms that run a helper program. The public functions pass a small
 * opener to the detail functions, which check or normalise the target, call the opener and log the
 * error text it filled in. The openers go through run_named, which looks the program up on PATH
 * and waits for it to end.
 */
#include "fiscora/utils/platform/file_manager.h"

#include <algorithm>
#include <iostream>

#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/child_process.h"
#include "fiscora/utils/platform/file_manager_detail.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora::platform {
namespace fs = std::filesystem;

namespace detail {

std::shared_ptr<spdlog::logger> file_manager_logger() {
    return get_logger("fiscora.utils.platform.file_manager");
}

bool is_web_address(const std::string& address) {
    const std::string head = text_utils::ascii_lower(std::string_view(address).substr(0, 8));
    if (!(head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0)) return false;
    return std::none_of(address.begin(), address.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The error_code form keeps a failure from throwing. Normalising works on the text alone:
// "/a/b/../c" becomes "/a/c" without following links.
fs::path absolute_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

bool open_file_with(const fs::path& path, const FileOpener& opener) {
    std::string error;
    if (opener(absolute_path(path), error)) return true;
    SPDLOG_LOGGER_WARN(file_manager_logger(), "Failed to open file/folder {}: {}", path.string(), error);
    return false;
}

bool open_url_with(const std::string& address, const UrlOpener& opener) {
    if (!is_web_address(address)) {
        SPDLOG_LOGGER_WARN(file_manager_logger(), "Refused to open an address that is not http or https");
        return false;
    }
    std::string error;
    if (opener(address, error)) return true;
    SPDLOG_LOGGER_WARN(file_manager_logger(), "Failed to open address {}: {}", mask_url(address, "path"), error);
    return false;
}

void report_hide_failure(const fs::path& folder, const std::string& error) {
    const std::string line = "Error hiding folder " + folder.string() + ": " + error;
    SPDLOG_LOGGER_ERROR(file_manager_logger(), "{}", line);
    std::cout << line << std::endl;
}

}  // namespace detail

#if !defined(_WIN32)
namespace {

#if defined(__APPLE__)
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif

// Runs a program found on PATH; the error text explains a failure.
bool run_named(const char* name, const std::vector<std::string>& arguments, std::string& error) {
    // Both kinds of failure, a program not on PATH and a run that did not end with status 0, end
    // up in error; on success error is left untouched.
    auto program = find_program(name);
    if (!program) {
        error = std::string(name) + " not found";
        return false;
    }
    ChildOutcome outcome = run_program(*program, arguments);
    if (!outcome.ok) error = outcome.error;
    return outcome.ok;
}

}  // namespace

bool open_file(const fs::path& path) {
    return detail::open_file_with(path, [](const fs::path& absolute, std::string& error) {
        return run_named(OPENER, {absolute.string()}, error);
    });
}

bool open_url(const std::string& address) {
    return detail::open_url_with(address, [](const std::string& checked, std::string& error) {
        return run_named(OPENER, {checked}, error);
    });
}

bool show_in_file_manager(const fs::path& path) {
    std::error_code ec;
    // With ec given, a path that cannot be examined does not throw and is treated like a missing
    // one.
    if (!fs::exists(path, ec)) return false;
    const fs::path absolute = detail::absolute_path(path);
    std::string error;
#if defined(__APPLE__)
    const bool ok = run_named("open", {"-R", absolute.string()}, error);
#else
    // xdg-open has no way to select a file, so the containing folder is opened: /home/a/x.pdf
    // opens /home/a.
    const bool ok = run_named("xdg-open", {absolute.parent_path().string()}, error);
#endif
    if (ok) return true;
    SPDLOG_LOGGER_WARN(detail::file_manager_logger(), "Failed to show in file manager {}: {}", path.string(), error);
    return false;
}

void hide_email_folder(const fs::path& folder) {
    std::error_code ec;
    // A missing folder is no failure and is not logged. On systems other than macOS nothing
    // happens after this check.
    if (!fs::exists(folder, ec)) return;
#if defined(__APPLE__)
    std::string error;
    if (run_named("chflags", {"hidden", detail::absolute_path(folder).string()}, error)) return;
    detail::report_hide_failure(folder, error);
#endif
}

#endif  // !_WIN32

}  // namespace fiscora::platform
