#pragma once
// The fonts of every window: seven named sizes as fixed factors of one base
// size, role fonts, and a cache so that equal requests share one font object.
// UI thread only.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <QFont>

namespace fiscora {

// A font description for widget options: (family, size) or
// (family, size, "bold italic underline" with the modifiers that apply).
struct FontTuple {
    std::string family;
    int size = 0;
    std::optional<std::string> modifiers;

    bool operator==(const FontTuple&) const = default;
};

class FontManager {
public:
    // Name to factor of the base size, in the order error messages list them.
    static constexpr std::array<std::pair<std::string_view, double>, 7> SIZES{{
        {"tiny", 0.75}, {"small", 0.85}, {"normal", 1.0}, {"medium", 1.18},
        {"large", 1.36}, {"xlarge", 1.63}, {"xxlarge", 2.0}}};
    // Name to the weight and slant names of the toolkit.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> WEIGHTS{{
        {"normal", "normal"}, {"bold", "bold"}}};
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> STYLES{{
        {"normal", "roman"}, {"italic", "italic"}}};

    explicit FontManager(std::string base_family = "Segoe UI", int base_size = 11);

    // The cached font for these properties, made on first request. An empty
    // family means the base family. An unknown name throws std::invalid_argument
    // ("Invalid weight 'heavy'. Must be one of ['normal', 'bold']").
    std::shared_ptr<QFont> get_font(std::string_view size = "normal", std::string_view weight = "normal",
                                    std::string_view style = "normal", bool underline = false,
                                    std::string_view family = {});

    // Not cached; weight and style names other than "bold" and "italic" count
    // as plain. An unknown size throws std::out_of_range.
    FontTuple get_font_tuple(std::string_view size = "normal", std::string_view weight = "normal",
                             std::string_view style = "normal", bool underline = false,
                             std::string_view family = {}) const;

    // Whole part of base size times the factor of `size` (truncated).
    int point_size(std::string_view size) const;

    const std::string& get_base_family() const { return base_family_; }
    int get_base_size() const { return base_size_; }
    // Each update empties the cache; fonts handed out before keep their values.
    void update_base_size(int size);
    void update_base_family(const std::string& family);

    std::shared_ptr<QFont> get_title_font(bool underline = true);
    std::shared_ptr<QFont> get_subtitle_font();
    std::shared_ptr<QFont> get_heading_font();
    std::shared_ptr<QFont> get_body_font();
    std::shared_ptr<QFont> get_small_font();
    std::shared_ptr<QFont> get_label_font();
    std::shared_ptr<QFont> get_button_font();
    std::shared_ptr<QFont> get_link_font();
    // "Consolas" whatever the base family.
    std::shared_ptr<QFont> get_code_font();

private:
    using Key = std::tuple<std::string, int, std::string, std::string, bool>;

    std::string base_family_;
    int base_size_;
    std::map<Key, std::shared_ptr<QFont>> cache_;
};

}  // namespace fiscora
