#pragma once
// Exact decimal numbers for money. Never round-trip an amount through double
// arithmetic: a value is a signed coefficient times a power of ten.
//
// Construction from text is exact (up to 38 significant digits; longer texts are
// rounded half-even to 38). Arithmetic results keep at most PRECISION significant
// digits, rounded half-even, the conventional decimal context; amounts never come
// near that limit, so sums, differences and products of amounts are exact.
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace fiscora {

// A text that is not a finite decimal number, or a result out of range.
class DecimalError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class Rounding {
    HalfUp,    // ties away from zero
    HalfEven,  // ties to the even neighbour
};

class Decimal {
public:
    using Coefficient = unsigned __int128;

private:
    // Declared ahead of the constexpr constructors that use it: a constant
    // expression may only call what is already defined (clang holds to that).
    template <std::integral T>
    static constexpr Coefficient magnitude(T value) noexcept {
        if constexpr (std::is_signed_v<T>) {
            return value < 0 ? Coefficient(-(value + 1)) + 1 : Coefficient(value);
        } else {
            return Coefficient(value);
        }
    }

public:
    // Significant digits kept by +, -, * and /.
    static constexpr int PRECISION = 28;
    // Significant digits a value built from text may hold.
    static constexpr int MAX_DIGITS = 38;

    constexpr Decimal() noexcept = default;

    template <std::integral T>
        requires(!std::same_as<T, bool>)
    constexpr Decimal(T value) noexcept  // NOLINT: implicit, so `amount + 1` reads naturally
        : negative_(value < 0), coefficient_(magnitude(value)) {}

    // coefficient × 10^exponent, e.g. from_scaled(13, -2) is 0.13.
    static constexpr Decimal from_scaled(long long coefficient, int exponent) noexcept {
        Decimal d(coefficient);
        d.exponent_ = exponent;
        return d;
    }

    // Reads "12", "-0.50", "1.2e3", " 7 " (outer white space and "_" between digits
    // allowed). Throws DecimalError for anything else, NaN and infinities included.
    static Decimal from_string(std::string_view text);
    // As from_string, but nothing instead of an exception.
    static std::optional<Decimal> parse(std::string_view text) noexcept;
    // A float through its shortest round-trip text, so 1.005 stays 1.005.
    // Throws DecimalError for NaN and infinities.
    static Decimal from_double(double value);
    // A JSON number: integers exactly, floats as from_double. Throws DecimalError
    // for any other kind of value.
    static Decimal from_json(const boost::json::value& value);

    // Rounds to `places` digits after the point (negative: to tens, hundreds, ...).
    // Throws DecimalError when the result would need more than PRECISION digits.
    Decimal quantize(int places, Rounding rounding = Rounding::HalfUp) const;

    // The conventional decimal text: "1234.56", "0.00", "-5", "1E+3", "1E-7".
    std::string to_string() const;
    // Fixed notation with exactly `places` digits after the point (rounded as given).
    std::string to_fixed(int places, Rounding rounding = Rounding::HalfUp) const;
    // Nearest double, for display only.
    double to_double() const;

    bool is_zero() const noexcept { return coefficient_ == 0; }
    bool is_negative() const noexcept { return negative_; }
    int exponent() const noexcept { return exponent_; }
    Decimal abs() const noexcept {
        Decimal d = *this;
        d.negative_ = false;
        return d;
    }

    Decimal operator-() const noexcept {
        Decimal d = *this;
        if (d.coefficient_ != 0) d.negative_ = !d.negative_;
        return d;
    }
    Decimal operator+() const noexcept { return *this; }

    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    // Throws DecimalError on division by zero.
    friend Decimal operator/(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
    Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
    Decimal& operator*=(const Decimal& other) { return *this = *this * other; }
    Decimal& operator/=(const Decimal& other) { return *this = *this / other; }

    // Numeric comparison: 1.0 == 1.00.
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept;
    friend bool operator==(const Decimal& a, const Decimal& b) noexcept {
        return (a <=> b) == std::strong_ordering::equal;
    }

private:
    friend struct DecimalAccess;

    bool negative_ = false;
    Coefficient coefficient_ = 0;  // below 10^MAX_DIGITS; zero is never negative
    int exponent_ = 0;
};

}  // namespace fiscora
