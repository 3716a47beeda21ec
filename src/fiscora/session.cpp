/*
 * Settles where the program writes its data and builds the single session object that holds its
 * shared defaults, paths and data key. The data and cache folders live in one mutex-guarded
 * optional, filled either by set_data_path or by the first call of DATA_PATH or CACHE_DIR.
 * Building the session fetches the OAuth client table, creates the Documents folder and resolves
 * the icons once; later calls only read the stored results. The data key is held as a private copy
 * whose bytes are wiped before it is replaced or dropped.
 */
#include "fiscora/session.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <QDir>
#include <openssl/crypto.h>

#include "fiscora/security/kestrin_binding.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/runtime_paths.h"

namespace fiscora {
namespace fs = std::filesystem;
namespace {

struct DataFolders {
    fs::path data;
    fs::path cache;
};

std::mutex g_folders_mutex;
std::optional<DataFolders> g_folders;

// Creates both folders before returning, so a failure throws and the caller has stored nothing
// yet.
DataFolders make_folders(const fs::path& data) {
    DataFolders folders{data, data / "cache"};
    fs::create_directories(folders.data);
    fs::create_directories(folders.cache);
    return folders;
}

// The returned reference outlives the lock: g_folders is never reset, only filled or assigned in
// place. If creating the folders throws, it stays empty and the next call tries again. Code run
// under this lock must not call DATA_PATH or CACHE_DIR, since std::mutex is not recursive.
const DataFolders& data_folders() {
    std::lock_guard lock(g_folders_mutex);
    if (!g_folders) g_folders = make_folders(fs::path(get_data_path()));
    return *g_folders;
}

fs::path first_existing(const fs::path& folder, std::initializer_list<const char*> names,
                        const fs::path& fallback) {
    for (const char* name : names) {
        std::error_code ec;
        // With the error_code overload, a path that cannot be examined counts as absent and the
        // search moves on instead of throwing.
        if (fs::exists(folder / name, ec)) return folder / name;
    }
    return fallback;
}

}  // namespace

fs::path home_folder() {
#if defined(_WIN32)
    // A variable that is set but empty is treated as unset, so the Qt lookup below decides.
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return fs::path(profile);
#else
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
#endif
    return fs::path(QDir::homePath().toStdString());
}

// Touches no disk and reads no environment, so each system's result can be checked on any host. A
// source root wins over the system: "/src/app" gives "/src/app/DATA" even on macOS.
fs::path data_path_rule(HostSystem system, const std::optional<fs::path>& source_root,
                        const fs::path& home, const fs::path& program_folder) {
    if (source_root) return *source_root / "DATA";
    switch (system) {
    case HostSystem::MacOS:
        return home / "Library" / "Application Support" / "Fiscora" / "DATA";
    case HostSystem::Linux:
        return home / ".local" / "share" / "fiscora" / "DATA";
    case HostSystem::Windows:
    case HostSystem::Other:
        break;
    }
    return program_folder / "DATA";
}

// Ignores a folder fixed by set_data_path, so after such a call the result can differ from
// DATA_PATH.
std::string get_data_path() {
    fs::path folder = data_path_rule(current_host_system(), runtime::source_root(), home_folder(),
                                     runtime::program_folder());
    fs::create_directories(folder);
    return folder.string();
}

const fs::path& DATA_PATH() { return data_folders().data; }
const fs::path& CACHE_DIR() { return data_folders().cache; }

void set_data_path_for_tests(const fs::path& folder) { set_data_path(folder); }

void set_data_path(const fs::path& folder) {
    // Made before the lock is taken: if creation fails, the folders in force stay unchanged.
    DataFolders folders = make_folders(folder);
    std::lock_guard lock(g_folders_mutex);
    // Assign in place: references handed out earlier then see the new folder.
    if (g_folders) *g_folders = std::move(folders);
    else g_folders = std::move(folders);
}

IconPaths resolve_icon_paths(HostSystem system, const fs::path& icons_folder) {
    const fs::path fallback = icons_folder / "app-logo.png";
    IconPaths paths;
    paths.icon_photo_path = first_existing(icons_folder, {"app-icon-photo-hq.png", "app-logo.png"}, fallback);
    if (system == HostSystem::Windows) {
        // With only "app-logo.png" in the folder, both .ico names and the first picture are passed
        // over and both icons become that file.
        paths.icon_path = first_existing(
            icons_folder, {"app-icon-hq.ico", "app-logo.ico", "app-icon-photo-hq.png", "app-logo.png"}, fallback);
    } else {
        paths.icon_path = paths.icon_photo_path;
    }
    return paths;
}

Session& Session::instance() {
    // A local static is built once even under concurrent first calls; if the constructor throws,
    // the next call builds again.
    static Session session;
    return session;
}

Session::Session() {
    auto logger = get_logger("fiscora.session");

    DEFAULT_THEME = boost::json::object{{"theme", boost::json::object{{"name", "litera"}, {"style", "light"}}}};
    DEFAULT_FONT = boost::json::object{{"family", "Segoe UI"}, {"size", 11}};
    REDIRECT_URI = "http://localhost:8000";

    try {
        OAUTH2_CLIENTS = kestrin::get_oauth_clients();
    } catch (const kestrin::KestrinMissing&) {
        SPDLOG_LOGGER_ERROR(logger, "CRITICAL: Kestrin missing. OAuth clients disabled.");
        OAUTH2_CLIENTS = boost::json::object{};
    }

    const fs::path base = runtime::base_folder();
    OS_DOCUMENTS_PATH = home_folder() / "Documents";
    fs::create_directories(OS_DOCUMENTS_PATH);
    IMAGES_PATH = base / "assets";

    const IconPaths icons = resolve_icon_paths(current_host_system(), IMAGES_PATH / "icons");
    icon_path_ = icons.icon_path;
    icon_photo_path_ = icons.icon_photo_path;

    initial_font_family_ = "Segoe UI";
    initial_font_size_ = 11;
}

Session::Session(Defaults) {
    DEFAULT_THEME = boost::json::object{{"theme", boost::json::object{{"name", "litera"}, {"style", "light"}}}};
    DEFAULT_FONT = boost::json::object{{"family", "Segoe UI"}, {"size", 11}};
    REDIRECT_URI = "http://localhost:8000";
    OAUTH2_CLIENTS = boost::json::object{};
    OS_DOCUMENTS_PATH = home_folder() / "Documents";
    IMAGES_PATH = runtime::base_folder() / "assets";
    const IconPaths icons = resolve_icon_paths(current_host_system(), IMAGES_PATH / "icons");
    icon_path_ = icons.icon_path;
    icon_photo_path_ = icons.icon_photo_path;
}

Session::~Session() { clear_encryption_key(); }

void Session::set_encryption_key(std::span<const std::uint8_t> key) {
    // Checked before anything changes, so a key of 31 bytes throws and the previous key stays in
    // place.
    if (key.size() != 32) {
        throw std::invalid_argument("The data key must be 32 bytes, got " + std::to_string(key.size()));
    }
    std::array<std::uint8_t, 32> copy{};
    // Copied before the old key is wiped, because `key` may view the stored key itself and would
    // then read as zeros.
    std::copy(key.begin(), key.end(), copy.begin());
    clear_encryption_key();
    encryption_key_ = copy;
    OPENSSL_cleanse(copy.data(), copy.size());
}

void Session::clear_encryption_key() {
    // reset() alone would only mark the optional empty and leave the bytes in memory;
    // OPENSSL_cleanse is a wipe the compiler does not drop.
    if (encryption_key_) OPENSSL_cleanse(encryption_key_->data(), encryption_key_->size());
    encryption_key_.reset();
}

fs::path Session::ICON_PATH() const { return icon_path_; }
fs::path Session::ICON_PHOTO_PATH() const { return icon_photo_path_; }

std::string Session::get_base_path() const { return runtime::base_folder().string(); }
std::string Session::get_data_path() const { return fiscora::get_data_path(); }

std::optional<fs::path> Session::splash_picture_path() const {
    // CACHE_DIR creates the data folders if nothing has used them before.
    const fs::path cached = CACHE_DIR() / "splash_optimized.png";
    std::error_code ec;
    if (fs::exists(cached, ec)) return cached;
    const fs::path icon = ICON_PHOTO_PATH();
    if (icon.empty()) return std::nullopt;
    return icon;
}

}  // namespace fiscora
