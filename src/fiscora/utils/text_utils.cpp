/*
 * Trims, folds case and checks UTF-8 on raw bytes, without consulting the locale. The trimming
 * result is a view into the caller's text, so it lives only as long as that text, while the case
 * mappers return new strings. is_valid_utf8 skips ASCII runs itself and hands each other sequence
 * to decode_utf8, which moves the shared index forward only on success.
 */
#include "fiscora/utils/text_utils.h"

#include <cstdint>
#include <cstring>

namespace fiscora::text_utils {

bool is_ascii_blank(char c) noexcept { return ASCII_BLANKS.find(c) != std::string_view::npos; }

std::string_view trim(std::string_view text, std::string_view blanks) noexcept {
    const auto begin = text.find_first_not_of(blanks);
    // Text made only of blanks gives an empty view at the end of the same buffer.
    if (begin == std::string_view::npos) return text.substr(text.size());
    const auto end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

bool is_ascii(std::string_view text) noexcept {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    std::size_t extra = 0;
    char32_t code = 0;
    // The smallest code point that needs this length. E0 80 80 has the right bit pattern but
    // decodes to 0, below 0x800, and is refused as overlong.
    char32_t minimum = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1, code = b0 & 0x1Fu, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2, code = b0 & 0x0Fu, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3, code = b0 & 0x07u, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // The sequence needs extra + 1 bytes. The subtraction cannot wrap because i is below the size.
    if (text.size() - i <= extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (b & 0x3Fu);
    }
    if (code < minimum || code > 0x10FFFF) return std::nullopt;
    i += extra + 1;
    return code;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const char* p = text.data();
    while (i < text.size()) {
        // ASCII runs a word at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t w;
            // memcpy reads the word at any alignment; the mask then tests the top bit of all eight
            // bytes at once.
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        while (i < text.size() && static_cast<unsigned char>(p[i]) < 0x80) ++i;
        if (i >= text.size()) break;
        const auto code = decode_utf8(text, i);
        // Surrogates are refused here because decode_utf8 lets them through.
        if (!code || (*code >= 0xD800 && *code <= 0xDFFF)) return false;
    }
    return true;
}

}  // namespace fiscora::text_utils
