#pragma once
// An unsigned 128-bit integer: document ids and record ids are UUIDs taken as
// integers and written as decimal text in store files.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fiscora {

class Uint128 {
public:
    constexpr Uint128() noexcept = default;
    constexpr Uint128(std::uint64_t high, std::uint64_t low) noexcept : high_(high), low_(low) {}
    static constexpr Uint128 from_u64(std::uint64_t value) noexcept { return Uint128(0, value); }

    // Decimal digits only (no sign, no blanks); nothing when empty, not digits or too large.
    static std::optional<Uint128> from_string(std::string_view decimal_text) noexcept;
    // Exactly 32 hexadecimal digits, any case; nothing otherwise.
    static std::optional<Uint128> from_hex(std::string_view hex_text) noexcept;

    // Decimal text without leading zeros ("0" for zero).
    std::string to_string() const;
    // 32 lower-case hexadecimal digits.
    std::string to_hex() const;

    constexpr std::uint64_t high() const noexcept { return high_; }
    constexpr std::uint64_t low() const noexcept { return low_; }

    friend constexpr auto operator<=>(const Uint128&, const Uint128&) noexcept = default;
    friend constexpr bool operator==(const Uint128&, const Uint128&) noexcept = default;

private:
    std::uint64_t high_ = 0;
    std::uint64_t low_ = 0;
};

}  // namespace fiscora

template <>
struct std::hash<fiscora::Uint128> {
    std::size_t operator()(const fiscora::Uint128& v) const noexcept {
        std::uint64_t h = v.high() * 0x9E3779B97F4A7C15ULL ^ v.low();
        h ^= h >> 32;
        return static_cast<std::size_t>(h);
    }
};
