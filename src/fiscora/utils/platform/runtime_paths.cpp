/*
 * Works out the program's folders from the location of its executable and an optional marker file
 * beside it. The source root is the main switch: if there is one, the resource folders are taken
 * from the checkout, otherwise from the packaged layout. Detected paths are computed once and
 * kept, while an override is looked up again on each call and takes precedence.
 */
#include "fiscora/utils/platform/runtime_paths.h"

#include <fstream>
#include <mutex>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace fiscora::runtime {
namespace fs = std::filesystem;
namespace {

// Guards g_override. It is not recursive, so it must be released before calling another function
// here that locks it.
std::mutex g_mutex;
std::optional<Override> g_override;

fs::path executable_path() {
#if defined(_WIN32)
    wchar_t buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return fs::path(std::wstring(buffer, n));
#elif defined(__APPLE__)
    uint32_t size = 0;
    // With a size of zero this call only reports the buffer size needed; the second call fills in
    // the path.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    _NSGetExecutablePath(buffer.data(), &size);
    return fs::weakly_canonical(fs::path(buffer.c_str()));
#else
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() / "Fiscora" : p;
#endif
}

std::optional<fs::path> read_marker(const fs::path& folder) {
    std::ifstream in(folder / "fiscora-source-root");
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return std::nullopt;
    fs::path root(line);
    std::error_code ec;
    // A marker whose checkout was moved or deleted is ignored, and the program then counts as
    // packaged.
    if (!fs::is_directory(root / "src" / "fiscora", ec)) return std::nullopt;
    return root;
}

}  // namespace

fs::path program_folder() {
    {
        std::lock_guard lock(g_mutex);
        if (g_override && g_override->program_folder) return *g_override->program_folder;
    }
    static const fs::path folder = executable_path().parent_path();
    return folder;
}

std::optional<fs::path> source_root() {
    {
        std::lock_guard lock(g_mutex);
        // An override without a source root means packaged mode, so the marker is not consulted.
        if (g_override) return g_override->source_root;
    }
    static const std::optional<fs::path> root = read_marker(program_folder());
    return root;
}

bool runs_from_source_tree() { return source_root().has_value(); }

fs::path base_folder() {
    if (auto root = source_root()) return *root;
#if defined(_WIN32)
    return program_folder();
#elif defined(__APPLE__)
    // From Contents/MacOS in the bundle this leads to Contents/Resources.
    return program_folder().parent_path() / "Resources";
#else
    return program_folder().parent_path() / "share" / "fiscora";
#endif
}

fs::path package_folder() {
    if (auto root = source_root()) return *root / "src" / "fiscora";
    return base_folder() / "fiscora";
}

void set_override_for_tests(const Override& value) {
    std::lock_guard lock(g_mutex);
    g_override = value;
}

void clear_override_for_tests() {
    std::lock_guard lock(g_mutex);
    g_override.reset();
}

}  // namespace fiscora::runtime
