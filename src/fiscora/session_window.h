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

// On Windows, a ".ico" ICON_PATH becomes the window's title-bar icon; nothing
// happens elsewhere.
inline void set_window_icon(QWidget* window, Session& session = Session::instance()) {
    if (current_host_system() != HostSystem::Windows || window == nullptr) return;
    const std::string icon = session.ICON_PATH().string();
    if (icon.size() < 4 || icon.compare(icon.size() - 4, 4, ".ico") != 0) return;
    const QString file = QString::fromStdString(icon);
    if (!QImageReader(file).canRead()) {
        SPDLOG_LOGGER_DEBUG(get_logger("fiscora.session"), "Error applying iconbitmap: {} cannot be read", icon);
        return;
    }
    window->setWindowIcon(QIcon(file));
}

}  // namespace fiscora
