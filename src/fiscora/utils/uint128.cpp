/*
 * Converts between the two 64-bit halves of a Uint128 and its decimal or hexadecimal text.
 * Arithmetic runs on the compiler's 128-bit type, with the halves joined on the way in and split
 * on the way out. Both parsers refuse the whole text at the first bad character.
 */
#include "fiscora/utils/uint128.h"

#include <algorithm>

namespace fiscora {

namespace {
using u128 = unsigned __int128;

constexpr u128 join(std::uint64_t high, std::uint64_t low) { return (u128(high) << 64) | low; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Uint128> Uint128::from_string(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    u128 value = 0;
    constexpr u128 max = ~u128(0);
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. The maximum ends
        // in 455: with its leading 38 digits read, a final 5 passes and a 6 is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return Uint128(static_cast<std::uint64_t>(value >> 64), static_cast<std::uint64_t>(value));
}

std::optional<Uint128> Uint128::from_hex(std::string_view text) noexcept {
    if (text.size() != 32) return std::nullopt;
    u128 value = 0;
    for (char c : text) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return Uint128(static_cast<std::uint64_t>(value >> 64), static_cast<std::uint64_t>(value));
}

std::string Uint128::to_string() const {
    u128 value = join(high_, low_);
    if (value == 0) return "0";
    std::string out;
    // The largest value has 39 decimal digits.
    out.reserve(39);
    while (value != 0) {
        // Digits come out lowest first, hence the reversal after the loop.
        out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string Uint128::to_hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    const u128 value = join(high_, low_);
    for (int i = 0; i < 32; ++i) {
        // Shift 4 * i selects the i-th hex digit from the right, so i = 0 fills the last character
        // and small values keep their leading zeros.
        out[31 - i] = digits[static_cast<unsigned>(value >> (4 * i)) & 0xF];
    }
    return out;
}

}  // namespace fiscora
