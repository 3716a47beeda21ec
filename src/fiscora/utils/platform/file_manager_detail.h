#pragma once
// Parts of the file services shared by every system's form of them
// (file_manager.cpp, file_manager_windows.cpp).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace fiscora::platform::detail {

std::shared_ptr<spdlog::logger> file_manager_logger();

// http:// or https:// (any case), nothing else.
bool is_web_address(const std::string& address);

// Absolute and lexically normal; the path itself, normalised, when it cannot be made absolute.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Starts the system's default program; false with the reason in `error`.
using FileOpener = std::function<bool(const std::filesystem::path& absolute, std::string& error)>;
using UrlOpener = std::function<bool(const std::string& address, std::string& error)>;

// open_file and open_url around the system's opener: the checks and the log lines.
bool open_file_with(const std::filesystem::path& path, const FileOpener& opener);
bool open_url_with(const std::string& address, const UrlOpener& opener);

// Logs and prints "Error hiding folder <folder>: <error>".
void report_hide_failure(const std::filesystem::path& folder, const std::string& error);

}  // namespace fiscora::platform::detail
