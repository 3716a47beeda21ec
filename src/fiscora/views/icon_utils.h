#pragma once
// The program icon on every window and the program logo. Failures are only
// logged (logger "fiscora.icon_utils"); a window without its icon is the whole
// effect.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <QPixmap>
#include <QSize>

class QBoxLayout;
class QLabel;
class QWidget;

namespace fiscora {

class Session;

// The first path that is not empty and exists, or nothing.
std::optional<std::filesystem::path> first_existing_path(std::initializer_list<std::filesystem::path> paths);

// Sets the picture icon (when the file exists) as the icon of this window only,
// and on Windows the platform icon file too. Never raises.
void apply_icon_to_window(QWidget* window, const std::optional<std::filesystem::path>& photo_icon_path = std::nullopt,
                          const std::optional<std::filesystem::path>& platform_icon_path = std::nullopt);

// The session's two icons on `window` (what every window of the program calls).
void apply_session_icons(QWidget* window, const Session& session);

// `picture` scaled to `size` with smooth filtering (Qt's smooth transformation,
// which averages areas when it shrinks). Every high-quality resize of the
// program goes through here.
QPixmap resize_picture(const QPixmap& picture, QSize size);

struct LogoOptions {
    QSize size{100, 100};
    std::string bootstyle = "inverse-primary";
    std::string fallback_text = "\U0001F5A5";  // DESKTOP COMPUTER
    int fallback_font_size = 60;
    int pad_top = 20;
    int pad_bottom = 15;
};

// The program logo ("app-logo.png" in the session's assets "icons" folder)
// resized into a label added to `layout`; the fallback symbol when the picture
// cannot be loaded. Pictures are appended to `keep` when given.
QLabel* render_app_logo(QWidget* parent, QBoxLayout* layout, const Session& session, const LogoOptions& options = {},
                        std::vector<QPixmap>* keep = nullptr);

}  // namespace fiscora
