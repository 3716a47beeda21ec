/*
 * Loads the named colour themes from an embedded table and turns one of them into the
 * application's style sheet. Applying a theme fills the sheet's marks with its colours and the
 * base font, then records it as current for code that asks for single colours. Widgets join in
 * through a property that the sheet's rules can select on, which is why changing it calls for a
 * new polish.
 */
#include "fiscora/views/theme.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <QApplication>
#include <QFont>
#include <QStyle>
#include <QWidget>

#include "fiscora/font_manager.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/resources.h"

namespace fiscora {
namespace {

using ThemeTable = std::map<std::string, std::unique_ptr<Theme>, std::less<>>;

// Not owned, and null until a theme is applied. The theme must outlive its use here; those from
// named() last as long as the process.
const Theme* g_current = nullptr;

std::string_view role_of(std::string_view style) {
    static constexpr std::string_view roles[] = {"primary", "secondary", "success", "info",
                                                 "warning", "danger",    "light",   "dark"};
    // A role counts wherever it stands in the style, and the first in array order wins:
    // "danger-outline" gives "danger", "inverse-info" gives "info". With no match the style comes
    // back unchanged.
    for (std::string_view role : roles) {
        if (style.find(role) != std::string_view::npos) return role;
    }
    return style;
}

}  // namespace

Theme::Theme(std::string name, std::string type, std::map<std::string, std::string, std::less<>> colors)
    : name_(std::move(name)), type_(std::move(type)), colors_(std::move(colors)) {}

const Theme& Theme::named(std::string_view name) {
    // Built once from the embedded table; themes are never changed afterwards.
    static const ThemeTable table = [] {
        ThemeTable themes;
        const auto text = resources::get("themes.json");
        if (!text) throw std::runtime_error("themes.json is not embedded");
        const Json parsed = json_text::parse(*text);
        for (const auto& member : parsed.as_object()) {
            const auto& entry = member.value().as_object();
            std::map<std::string, std::string, std::less<>> colors;
            for (const auto& color : entry.at("colors").as_object()) {
                colors.emplace(std::string(color.key()), std::string(color.value().as_string()));
            }
            const std::string key(member.key());
            // The constructor is private, which rules out make_unique. The pointer keeps a theme's
            // address fixed while the map is moved about.
            themes.emplace(key, std::unique_ptr<Theme>(new Theme(key, std::string(entry.at("type").as_string()),
                                                                 std::move(colors))));
        }
        return themes;
    }();
    auto it = table.find(name);
    // The table has to hold the default theme, since this second result is used without another
    // test.
    if (it == table.end()) it = table.find(DEFAULT_NAME);
    return *it->second;
}

const Theme& Theme::current() { return g_current ? *g_current : named(DEFAULT_NAME); }

QColor Theme::color(std::string_view role) const {
    // The exact name comes first, so a colour such as "border" needs no reduction.
    // "danger-outline", if not a colour itself, is retried as "danger"; an unknown name ends at
    // "fg", which each theme must define.
    auto it = colors_.find(role);
    if (it == colors_.end()) it = colors_.find(role_of(role));
    if (it == colors_.end()) it = colors_.find("fg");
    return QColor(QString::fromStdString(it->second));
}

QString Theme::style_sheet(const std::string& font_family, int font_size) const {
    const auto text = resources::get("theme.qss");
    if (!text) return {};
    QString sheet = QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size()));
    for (const auto& [role, value] : colors_) {
        // The @ on both sides keeps a short role from matching inside a longer one. A mark with no
        // colour in the theme stays in the sheet as it is.
        sheet.replace(QStringLiteral("@%1@").arg(QString::fromStdString(role)), QString::fromStdString(value));
    }
    sheet.replace(QStringLiteral("@font_family@"), QString::fromStdString(font_family));
    sheet.replace(QStringLiteral("@font_size@"), QString::number(font_size));
    return sheet;
}

void apply_theme(QApplication& app, FontManager& fonts, const Theme& theme) {
    const QFont base = *fonts.get_font("normal");
    app.setFont(base);
    // pointSize() is -1 for a font sized in pixels, so the "normal" font has to be sized in
    // points.
    app.setStyleSheet(theme.style_sheet(fonts.get_base_family(), base.pointSize()));
    g_current = &theme;
    SPDLOG_LOGGER_DEBUG(get_logger("fiscora.theme"), "Theme applied: {}", theme.name());
}

QFont emoji_font(const QFont& base) {
    QFont font = base;
    // The base family comes last to supply glyphs the emoji fonts lack; size and weight stay those
    // of the base.
    font.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"),
                      QStringLiteral("Apple Color Emoji"), base.family()});
    return font;
}

void set_bootstyle(QWidget* widget, std::string_view style) {
    if (widget == nullptr) return;
    widget->setProperty("bootstyle", QString::fromUtf8(style.data(), static_cast<qsizetype>(style.size())));
    // A widget not yet polished takes the rule when it is first shown; polishing
    // it early would make the style sheet override fonts set afterwards.
    if (!widget->testAttribute(Qt::WA_WState_Polished)) return;
    // Qt does not match property selectors again when a property changes; without this pair the
    // widget would keep its old colours.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

}  // namespace fiscora
