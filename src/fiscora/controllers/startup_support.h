#pragma once
// Small pieces the start-up steps share: the pause a step waits (injectable,
// so tests count the waits instead of sitting them out) and replacing a file
// through a temporary file in the same folder.
#include <filesystem>
#include <functional>
#include <string_view>

namespace fiscora {

// Makes the calling thread wait `seconds`.
using Sleeper = std::function<void(double seconds)>;

// The real pause.
Sleeper real_sleeper();

// Writes `content` to a temporary file beside `path`, forces it to disk and
// renames it over `path`; a failed write leaves `path` as it was. Throws
// std::runtime_error with the reason.
void replace_file_contents(const std::filesystem::path& path, std::string_view content);

}  // namespace fiscora
