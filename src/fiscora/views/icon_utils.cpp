/*
 * Loads picture files for window icons and the logo, and turns each failure into a log entry
 * instead of an error for the caller. Both loaders check that the file exists, then read it with
 * QImageReader, whose error text goes to the log. apply_session_icons feeds the session's two
 * paths to apply_icon_to_window, while render_app_logo scales its picture with resize_picture or
 * falls back to a text symbol.
 */
#include "fiscora/views/icon_utils.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include <QBoxLayout>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "fiscora/session.h"
#include "fiscora/session_window.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/host_system.h"
#include "fiscora/views/theme.h"

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("fiscora.icon_utils"); }

// The error_code overload reports false instead of throwing, for example when a folder cannot be
// read; an empty path counts as missing.
bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

QString qt_path(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

std::optional<std::filesystem::path> first_existing_path(std::initializer_list<std::filesystem::path> paths) {
    for (const auto& path : paths) {
        if (file_exists(path)) return path;
    }
    return std::nullopt;
}

void apply_icon_to_window(QWidget* window, const std::optional<std::filesystem::path>& photo_icon_path,
                          const std::optional<std::filesystem::path>& platform_icon_path) {
    if (window == nullptr) return;
    try {
        QIcon icon;
        if (photo_icon_path && file_exists(*photo_icon_path)) {
            QImageReader reader(qt_path(*photo_icon_path));
            const QImage picture = reader.read();
            if (picture.isNull()) {
                SPDLOG_LOGGER_DEBUG(log(), "iconphoto failed: {}", reader.errorString().toStdString());
            } else {
                icon.addPixmap(QPixmap::fromImage(picture));
            }
        }
        // Adds to the same QIcon, so on Windows either file alone is enough to give the window an
        // icon.
        if (platform_icon_path && file_exists(*platform_icon_path) &&
            current_host_system() == HostSystem::Windows) {
            if (!add_platform_icon(icon, *platform_icon_path)) {
                SPDLOG_LOGGER_DEBUG(log(), "iconbitmap failed: {} cannot be read", platform_icon_path->string());
            }
        }
        // The icon belongs to this window only; the application default stays.
        if (!icon.isNull()) window->setWindowIcon(icon);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(log(), "Failed to apply icon to window: {}", error.what());
    }
}

void apply_session_icons(QWidget* window, const Session& session) {
    apply_icon_to_window(window, session.ICON_PHOTO_PATH(), session.ICON_PATH());
}

// The proportions are not kept: a 200x100 picture scaled to 100x100 comes out squeezed to half its
// width.
QPixmap resize_picture(const QPixmap& picture, QSize size) {
    return picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QLabel* render_app_logo(QWidget* parent, QBoxLayout* layout, const Session& session, const LogoOptions& options,
                        std::vector<QPixmap>* keep) {
    // Created before anything can fail, so the caller gets a label in the layout with either the
    // picture or the symbol.
    auto* label = new QLabel(parent);
    label->setObjectName("app_logo");
    label->setAlignment(Qt::AlignCenter);
    set_bootstyle(label, options.bootstyle);
    try {
        const auto file = session.IMAGES_PATH / "icons" / "app-logo.png";
        // Thrown only to reach the handler below, which a missing and an unreadable file share.
        if (!file_exists(file)) throw std::runtime_error("file not found: " + file.string());
        QImageReader reader(qt_path(file));
        const QImage picture = reader.read();
        if (picture.isNull()) throw std::runtime_error(reader.errorString().toStdString());
        const QPixmap resized = resize_picture(QPixmap::fromImage(picture), options.size);
        if (keep != nullptr) keep->push_back(resized);
        label->setPixmap(resized);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(log(), "render_app_logo: could not load logo: {}", error.what());
        label->setPixmap({});
        label->setText(QString::fromStdString(options.fallback_text));
        QFont font = label->font();
        font.setPointSize(options.fallback_font_size);
        label->setFont(font);
    }
    // Without a layout the label is only a child of parent, the padding is ignored and the caller
    // has to place it.
    if (layout != nullptr) {
        layout->addSpacing(options.pad_top);
        layout->addWidget(label);
        layout->addSpacing(options.pad_bottom);
    }
    return label;
}

}  // namespace fiscora
