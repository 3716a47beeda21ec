#pragma once
// The look of every window: one application style sheet filled from a named
// colour theme and the session's font. Widgets choose a colour role through
// their "bootstyle" property (set_bootstyle), never through colour literals.
// UI thread only.
#include <map>
#include <string>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QWidget;

namespace fiscora {

class FontManager;

class Theme {
public:
    static constexpr std::string_view DEFAULT_NAME = "litera";

    // A theme of the built-in table ("themes.json"); an unknown name gives the
    // default theme.
    static const Theme& named(std::string_view name);
    // The theme applied last (the default one before any is applied).
    static const Theme& current();

    const std::string& name() const { return name_; }
    // "light" or "dark".
    const std::string& type() const { return type_; }
    // The colour of a role ("primary", "bg", "fg", "border", ...); a style name
    // with a suffix ("danger-outline", "inverse-info") gives the colour of its
    // role; an unknown role gives the foreground colour.
    QColor color(std::string_view role) const;
    // The application style sheet with this theme's colours; font marks, where a
    // sheet has them, take the font given.
    QString style_sheet(const std::string& font_family, int font_size) const;

private:
    Theme(std::string name, std::string type, std::map<std::string, std::string, std::less<>> colors);

    std::string name_;
    std::string type_;
    std::map<std::string, std::string, std::less<>> colors_;
};

// Puts the theme's style sheet and the font manager's base font on the
// application, and remembers the theme as the current one.
void apply_theme(QApplication& app, FontManager& fonts, const Theme& theme = Theme::named(Theme::DEFAULT_NAME));

// `base` drawing emoji in colour: the colour emoji fonts of the three systems
// come first, so a symbol such as U+26A0 is not taken from a text font. For
// labels that hold symbols only.
QFont emoji_font(const QFont& base);

// Gives `widget` a colour role of the style sheet ("primary", "secondary",
// "danger", "secondary-outline", ...) and polishes it again.
void set_bootstyle(QWidget* widget, std::string_view style);

}  // namespace fiscora
