#pragma once
// Where the program keeps what it writes (the data folder and its cache), and
// the one session object of the process: fixed user-interface defaults, the
// OAuth redirect address and client table, the picture folders and the few
// values of the running session that several windows share.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"
#include "fiscora/utils/platform/host_system.h"

namespace fiscora {

// The data folder and its `cache` folder, fixed at first use; both exist from
// then on. A folder that cannot be created throws std::filesystem::error.
const std::filesystem::path& DATA_PATH();
const std::filesystem::path& CACHE_DIR();

// The data folder computed afresh by the rules below (created when absent).
std::string get_data_path();

// The rule behind the data folder: `DATA` in the project folder when run from
// the source tree; packaged, ~/Library/Application Support/Fiscora/DATA on
// macOS, ~/.local/share/fiscora/DATA on Linux, `DATA` beside the executable
// elsewhere. The development switch plays no part.
std::filesystem::path data_path_rule(HostSystem system,
                                     const std::optional<std::filesystem::path>& source_root,
                                     const std::filesystem::path& home,
                                     const std::filesystem::path& program_folder);

// The user's home folder (HOME on Unix, the profile folder on Windows).
std::filesystem::path home_folder();

// Fixes DATA_PATH to `folder` (and CACHE_DIR to its `cache`), both created:
// a worker process works in the data folder of the program that started it.
void set_data_path(const std::filesystem::path& folder);

// Tests fix DATA_PATH to `folder` (and CACHE_DIR to its `cache`) before any
// store uses them; both are created.
void set_data_path_for_tests(const std::filesystem::path& folder);

// The window icons found in `icons_folder`: the picture icon is the first of
// "app-icon-photo-hq.png", "app-logo.png" that exists; the platform icon on
// Windows the first of "app-icon-hq.ico", "app-logo.ico", "app-icon-photo-hq.png",
// "app-logo.png", elsewhere the picture icon. Either falls back to
// `icons_folder`/"app-logo.png", whether or not that file exists.
struct IconPaths {
    std::filesystem::path icon_path;
    std::filesystem::path icon_photo_path;
};
IconPaths resolve_icon_paths(HostSystem system, const std::filesystem::path& icons_folder);

class FontManager;  // window library (fiscora/font_manager.h)

// The one session of the process. Built on the main thread before any worker
// starts; workers only read its fields, which change on the UI thread only.
class Session {
public:
    // The session; the first call builds it, every later call returns it as is.
    static Session& instance();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int SPLASH_WIDTH = 520;
    int SPLASH_HEIGHT = 440;
    // {"theme": {"name": "litera", "style": "light"}}
    Json DEFAULT_THEME;
    // {"family": "Segoe UI", "size": 11}; the shell puts the user's font here.
    Json DEFAULT_FONT;
    std::string REDIRECT_URI;
    // The OAuth client table of the network configuration module, or {}.
    Json OAUTH2_CLIENTS;
    std::filesystem::path OS_DOCUMENTS_PATH;
    std::filesystem::path IMAGES_PATH;

    // Record id of the signed-in user (the 128-bit integer of a UUID), or nothing.
    std::optional<Uint128> user_id;
    std::optional<Json> pending_update_payload;

    // The copy of the data key (32 bytes), or nothing.
    const std::optional<std::array<std::uint8_t, 32>>& encryption_key() const { return encryption_key_; }
    // Throws std::invalid_argument unless `key` holds 32 bytes.
    void set_encryption_key(std::span<const std::uint8_t> key);
    void clear_encryption_key();

    // The resolved platform / picture icon, else the default icon path.
    std::filesystem::path ICON_PATH() const;
    std::filesystem::path ICON_PHOTO_PATH() const;

    std::string get_base_path() const;
    std::string get_data_path() const;

    // The file the splash picture is loaded from: the cached rendering in
    // CACHE_DIR when it exists, else ICON_PHOTO_PATH. The window library loads
    // it (fiscora/session_window.h).
    std::optional<std::filesystem::path> splash_picture_path() const;

    // The one font manager of all windows, made on first use from the font the
    // session was built with. Defined by the window library (font_manager.cpp),
    // so only code linked with it can ask for fonts.
    FontManager& font_manager();

protected:
    // A session of its own with the fixed defaults only: no signed-in user, no
    // key, no network configuration, nothing created on disk.
    struct Defaults {};
    explicit Session(Defaults);
    ~Session();

private:
    Session();

    std::optional<std::array<std::uint8_t, 32>> encryption_key_;
    std::filesystem::path icon_path_;
    std::filesystem::path icon_photo_path_;

    std::string initial_font_family_;
    int initial_font_size_ = 11;
    std::shared_ptr<FontManager> font_manager_;
};

}  // namespace fiscora
