/*
 * Turns size, weight and style names into fonts scaled from one base size and family. The role
 * getters are fixed argument sets for get_font, which checks the names against the constant
 * tables, works out the points and serves the font from a cache keyed by the resolved values.
 * get_font_tuple gives plain data and bypasses the cache. Changing the base size or family affects
 * later requests only. The session makes its manager on the first call of font_manager().
 */
#include "fiscora/font_manager.h"

#include <stdexcept>

#include "fiscora/session.h"

namespace fiscora {
namespace {

template <typename Table>
std::string allowed_names(const Table& table) {
    std::string list = "[";
    for (const auto& [name, value] : table) {
        // A length above 1 means a name already follows the bracket, so commas stand only between
        // names.
        if (list.size() > 1) list += ", ";
        list += "'" + std::string(name) + "'";
    }
    return list + "]";
}

template <typename Table>
auto lookup(const Table& table, std::string_view name, const char* what) {
    // Names match exactly, case included. The value is returned by copy; for the text tables that
    // is a view of a string literal, which stays valid.
    for (const auto& [key, value] : table) {
        if (key == name) return value;
    }
    throw std::invalid_argument("Invalid " + std::string(what) + " '" + std::string(name) + "'. Must be one of " +
                                allowed_names(table));
}

}  // namespace

FontManager::FontManager(std::string base_family, int base_size)
    : base_family_(std::move(base_family)), base_size_(base_size) {}

int FontManager::point_size(std::string_view size) const {
    for (const auto& [name, factor] : SIZES) {
        // The cast drops the fraction: base 11 with "medium" is 12.98 and gives 12, with "xlarge"
        // 17.93 and gives 17.
        if (name == size) return static_cast<int>(base_size_ * factor);
    }
    throw std::out_of_range("'" + std::string(size) + "'");
}

std::shared_ptr<QFont> FontManager::get_font(std::string_view size, std::string_view weight, std::string_view style,
                                             bool underline, std::string_view family) {
    const std::string font_family = family.empty() ? base_family_ : std::string(family);
    // All three lookups come before the cache is touched, so an unknown name leaves no empty entry
    // behind.
    const double factor = lookup(SIZES, size, "size");
    const std::string weight_value(lookup(WEIGHTS, weight, "weight"));
    const std::string slant_value(lookup(STYLES, style, "style"));
    const int points = static_cast<int>(base_size_ * factor);

    // The key holds points, not the size name, so names that truncate alike share a font: with
    // base 4, "tiny" (3.0) and "small" (3.4) are both 3.
    Key key{font_family, points, weight_value, slant_value, underline};
    // For a new key operator[] inserts a null pointer; the reference lets the assignment below
    // fill that same entry.
    auto& font = cache_[key];
    if (!font) {
        font = std::make_shared<QFont>(QString::fromStdString(font_family), points,
                                       weight_value == "bold" ? QFont::Bold : QFont::Normal,
                                       slant_value == "italic");
        font->setUnderline(underline);
    }
    // Callers share this object, so a change made through one pointer shows for every holder.
    return font;
}

FontTuple FontManager::get_font_tuple(std::string_view size, std::string_view weight, std::string_view style,
                                      bool underline, std::string_view family) const {
    FontTuple tuple{family.empty() ? base_family_ : std::string(family), point_size(size), std::nullopt};
    std::string modifiers;
    auto add = [&modifiers](const char* word) { modifiers += (modifiers.empty() ? "" : " ") + std::string(word); };
    if (weight == "bold") add("bold");
    if (style == "italic") add("italic");
    if (underline) add("underline");
    // Plain fonts keep nullopt rather than an empty string; the two would compare unequal in
    // FontTuple.
    if (!modifiers.empty()) tuple.modifiers = modifiers;
    return tuple;
}

void FontManager::update_base_size(int size) {
    base_size_ = size;
    // Drops only the cache's share of each font; an object lives on while a caller holds it.
    cache_.clear();
}

void FontManager::update_base_family(const std::string& family) {
    base_family_ = family;
    cache_.clear();
}

std::shared_ptr<QFont> FontManager::get_title_font(bool underline) { return get_font("xlarge", "bold", "normal", underline); }
std::shared_ptr<QFont> FontManager::get_subtitle_font() { return get_font("large", "bold"); }
std::shared_ptr<QFont> FontManager::get_heading_font() { return get_font("medium", "bold"); }
std::shared_ptr<QFont> FontManager::get_body_font() { return get_font("normal"); }
std::shared_ptr<QFont> FontManager::get_small_font() { return get_font("small"); }
// Same arguments as the button font, so both getters return the same object.
std::shared_ptr<QFont> FontManager::get_label_font() { return get_font("normal", "bold"); }
std::shared_ptr<QFont> FontManager::get_button_font() { return get_font("normal", "bold"); }
std::shared_ptr<QFont> FontManager::get_link_font() { return get_font("small", "normal", "normal", true); }
std::shared_ptr<QFont> FontManager::get_code_font() { return get_font("normal", "normal", "normal", false, "Consolas"); }

// The window half of the session: its font manager, made on first use from the
// font the session was built with, so the core session needs no toolkit type.
FontManager& Session::font_manager() {
    if (!font_manager_) font_manager_ = std::make_shared<FontManager>(initial_font_family_, initial_font_size_);
    return *font_manager_;
}

}  // namespace fiscora
