#pragma once
// The window side of the session, for code linked with the window library:
// the splash picture and the window icon, which need the GUI toolkit that the
// core session must not name.
#include <optional>
#include <string>

#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QWidget>

#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"

namespace fiscora {

// The picture in `path`, or nothing when there is no path or it cannot be read.
inline std::optional<QImage> load_splash_picture(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    QImageReader reader(QString::fromStdString(path->string()));
    QImage picture = reader.read();
    if (picture.isNull()) return std::nullopt;
    return picture;
}

// The splash picture: the cached rendering in CACHE_DIR, else the picture icon.
// A picture once loaded is kept; a failed load keeps nothing, so the next call
// tries again. A damaged cached rendering gives nothing (the icon is not tried).
inline std::optional<QImage> get_splash_photo_image(Session& session = Session::instance()) {
    static std::optional<QImage> loaded;
    if (!loaded) loaded = load_splash_picture(session.splash_picture_path());
    return loaded;
}

// Adds the platform icon file (the taskbar and title-bar icon) to `icon`;
// false when the file cannot be read. The one step behind set_window_icon and
// the window kit's apply_icon_to_window (views/icon_utils.h).
inline bool add_platform_icon(QIcon& icon, const std::filesystem::path& path) {
    const QString file = QString::fromStdString(path.string());
    if (!QImageReader(file).canRead()) return false;
    icon.addFile(file);
    return true;
}

// On Windows, a ".ico" ICON_PATH becomes the window's title-bar icon; nothing
// happens elsewhere.
inline void set_window_icon(QWidget* window, Session& session = Session::instance()) {
    if (current_host_system() != HostSystem::Windows || window == nullptr) return;
    const std::string icon = session.ICON_PATH().string();
    if (icon.size() < 4 || icon.compare(icon.size() - 4, 4, ".ico") != 0) return;
    QIcon platform_icon;
    if (!add_platform_icon(platform_icon, session.ICON_PATH())) {
        SPDLOG_LOGGER_DEBUG(get_logger("fiscora.session"), "Error applying iconbitmap: {} cannot be read", icon);
        return;
    }
    window->setWindowIcon(platform_icon);
}

}  // namespace fiscora
