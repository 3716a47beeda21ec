#pragma once
// Shared parts of the per-user settings store (PlatformConfigManager): the
// error line every form of the store prints, and on macOS and Linux the store
// file, read whole and replaced through a temporary file beside it that is
// forced to disk and renamed over it, so a failed write never leaves half a
// file. Windows keeps its store in the registry and has no store file.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fiscora::config_store_file {

// A failure of the store; its text follows the prefix of the printed line.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#if !defined(_WIN32)
// The bytes of the file, or nothing when it does not exist (StoreError on failure).
std::optional<std::string> read_bytes(const std::filesystem::path& file);

// Replaces the file with `bytes` (StoreError on failure; the file is then unchanged).
void replace(const std::filesystem::path& file, std::string_view bytes);

#endif

// Prints "<prefix><error>" as one line on standard output.
void print_line(const std::string& prefix, const std::string& error);

}  // namespace fiscora::config_store_file
