/*
 * Decimal arithmetic on a sign, an unsigned 128-bit coefficient and a power-of-ten exponent, so
 * 1.50 is held as 150 with exponent -2. The public methods and operators hand over to
 * DecimalAccess, which computes in 128 bits where the numbers fit and in cpp_int where they do
 * not. Arithmetic results pass through finish or finish_big, which round to the precision, and
 * then through make, which checks the exponent and removes the sign of zero. Failures raise
 * DecimalError, except in Decimal::parse, which returns nothing.
 */
#include "fiscora/utils/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <boost/json.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

using u128 = Decimal::Coefficient;
using BigInt = boost::multiprecision::cpp_int;

namespace {

// Exponents stay well inside int, so adding two of them cannot overflow.
constexpr long long MAX_EXPONENT = 999'999'999;

// Holds 10^0 to 10^38, the last power of ten that fits in 128 bits. Code that indexes the table
// has to keep its exponent at 38 or below.
constexpr std::array<u128, 39> make_powers() {
    std::array<u128, 39> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
}
constexpr std::array<u128, 39> POW10 = make_powers();

// Zero counts as one digit, and values from 10^38 upwards give 39. For 1000 the loop passes 10,
// 100 and 1000 and stops at n = 4. The test n < 39 comes first so that the table is not read past
// its end.
int digit_count(u128 v) noexcept {
    int n = 1;
    while (n < 39 && v >= POW10[n]) ++n;
    return n;
}

BigInt to_big(u128 v) {
    BigInt b = static_cast<std::uint64_t>(v >> 64);
    b <<= 64;
    b |= static_cast<std::uint64_t>(v);
    return b;
}

// `b` must be non-negative and below 2^128; callers make sure of that by bounding its decimal
// digits first.
u128 from_big(const BigInt& b) {
    const BigInt mask = (BigInt(1) << 64) - 1;
    const auto low = static_cast<std::uint64_t>(b & mask);
    const auto high = static_cast<std::uint64_t>(b >> 64);
    return (u128(high) << 64) | low;
}

// Squares the base and multiplies in the powers whose bit is set: for n = 5, binary 101, it
// combines 10^1 and 10^4. This takes a number of steps that grows with the bits of n, not with n.
BigInt big_pow10(long long n) {
    BigInt r = 1;
    BigInt base = 10;
    while (n > 0) {
        if (n & 1) r *= base;
        base *= base;
        n >>= 1;
    }
    return r;
}

int big_digit_count(const BigInt& b) {
    if (b == 0) return 1;
    return static_cast<int>(b.str().size());
}

// Whether dropping a remainder `r` of a unit `unit` (r < unit) rounds up.
template <class Int>
bool rounds_up(const Int& q, const Int& r, const Int& unit, Rounding rounding) {
    // Doubling cannot overflow in the 128-bit case: the unit is at most 10^38, so twice the
    // remainder stays below 2 * 10^38, under the limit of about 3.4 * 10^38. The sign plays no
    // part, as rounding works on magnitudes.
    const Int twice = r * 2;
    if (twice > unit) return true;
    if (twice < unit) return false;
    if (rounding == Rounding::HalfUp) return true;
    // An exact half goes to the even neighbour: with unit 10, 25 stays at 2 and 35 goes to 4.
    // HalfUp, handled above, would give 3 and 4.
    return (q % 2) != 0;
}

}  // namespace

// The algorithms behind Decimal. They work on unsigned magnitudes and carry the sign separately,
// so a subtraction must take the smaller from the larger.
struct DecimalAccess {
    // The last step for the Decimals built in this struct. `exponent` is a long long so that
    // callers can pass sums that have not been range-checked yet.
    static Decimal make(bool negative, u128 coefficient, long long exponent) {
        if (exponent > MAX_EXPONENT || exponent < -MAX_EXPONENT) {
            if (coefficient == 0) {
                // A zero has the same value at whatever exponent, so it is clamped instead of
                // refused.
                exponent = std::clamp(exponent, -MAX_EXPONENT, MAX_EXPONENT);
            } else {
                throw DecimalError("Decimal exponent out of range");
            }
        }
        Decimal d;
        // Zero is never negative; compare and the text output can rely on that.
        d.negative_ = negative && coefficient != 0;
        d.coefficient_ = coefficient;
        d.exponent_ = static_cast<int>(exponent);
        return d;
    }

    // Keeps at most `max_digits` significant digits, rounding the rest away.
    static Decimal finish(bool negative, u128 coefficient, long long exponent, int max_digits,
                          Rounding rounding = Rounding::HalfEven) {
        const int digits = digit_count(coefficient);
        if (digits > max_digits) {
            const int drop = digits - max_digits;
            // 12345 kept to 3 digits drops 2: the unit is 100, q is 123, r is 45, and the result
            // is 123 with the exponent raised by 2.
            const u128 unit = POW10[drop];
            u128 q = coefficient / unit;
            const u128 r = coefficient % unit;
            if (rounds_up<u128>(q, r, unit, rounding)) ++q;
            exponent += drop;
            // Rounding up can carry into a new digit: 9996 kept to 3 digits gives 999, then 1000,
            // which is stored as 100 with the exponent one higher.
            if (q == POW10[max_digits]) {
                q /= 10;
                ++exponent;
            }
            coefficient = q;
        }
        return make(negative, coefficient, exponent);
    }

    static Decimal finish_big(bool negative, const BigInt& coefficient, long long exponent,
                              int max_digits, Rounding rounding = Rounding::HalfEven) {
        const int digits = big_digit_count(coefficient);
        // Up to 38 digits fit in 128 bits, so the native version takes over. Longer numbers are
        // rounded here directly from the full integer, because a first cut to 128 bits would mean
        // rounding twice.
        if (digits <= 38) return finish(negative, from_big(coefficient), exponent, max_digits, rounding);
        const int drop = digits - max_digits;
        const BigInt unit = big_pow10(drop);
        BigInt q = coefficient / unit;
        const BigInt r = coefficient % unit;
        if (rounds_up<BigInt>(q, r, unit, rounding)) ++q;
        exponent += drop;
        u128 small = from_big(q);
        if (small == POW10[max_digits]) {
            small /= 10;
            ++exponent;
        }
        return make(negative, small, exponent);
    }

    // Serves both addition and subtraction; negate_b flips the sign of the second operand without
    // building a new Decimal.
    static Decimal add(const Decimal& a, bool negate_b, const Decimal& b_in) {
        const bool b_negative = negate_b ? !b_in.negative_ && b_in.coefficient_ != 0 : b_in.negative_;
        if (a.coefficient_ == 0 && b_in.coefficient_ == 0) {
            // The sum of two zeros keeps the finer of the two scales: 0.0 + 0.00 gives 0.00.
            return make(false, 0, std::min(a.exponent_, b_in.exponent_));
        }
        // Fast path: both coefficients aligned to the smaller exponent fit in 128 bits.
        const Decimal& hi = a.exponent_ >= b_in.exponent_ ? a : b_in;  // larger exponent
        const Decimal& lo = a.exponent_ >= b_in.exponent_ ? b_in : a;
        // hi is the operand with the larger exponent, not the larger value. Comparing addresses
        // also works for x - x: equal exponents make hi refer to a, and lo then takes the flipped
        // sign.
        const bool hi_negative = (&hi == &a) ? a.negative_ : b_negative;
        const bool lo_negative = (&hi == &a) ? b_negative : a.negative_;
        const long long shift = static_cast<long long>(hi.exponent_) - lo.exponent_;
        // The limit keeps the table index valid. 1.5 + 0.25 has a shift of 1: 15 becomes 150, the
        // sum is 175 with exponent -2, so 1.75. When the product or the sum overflows, control
        // falls through to the slow path.
        if (shift < 39) {
            u128 shifted = 0;
            if (!__builtin_mul_overflow(hi.coefficient_, POW10[shift], &shifted)) {
                if (hi_negative == lo_negative) {
                    u128 sum = 0;
                    if (!__builtin_add_overflow(shifted, lo.coefficient_, &sum)) {
                        return finish(hi_negative, sum, lo.exponent_, Decimal::PRECISION);
                    }
                } else if (shifted >= lo.coefficient_) {
                    // The coefficients are unsigned, so the smaller is taken from the larger and
                    // the result gets the larger one's sign. Equal magnitudes give zero, whose
                    // sign make() removes.
                    return finish(hi_negative, shifted - lo.coefficient_, lo.exponent_, Decimal::PRECISION);
                } else {
                    return finish(lo_negative, lo.coefficient_ - shifted, lo.exponent_, Decimal::PRECISION);
                }
            }
        }
        // Slow path. An operand far below the other's last kept digit only matters
        // as a "sticky" unit that steers rounding, so it is shrunk to one.
        BigInt hi_c = to_big(hi.coefficient_);
        long long hi_e = hi.exponent_;
        BigInt lo_c = to_big(lo.coefficient_);
        long long lo_e = lo.exponent_;
        if (hi.coefficient_ != 0 && lo.coefficient_ != 0) {
            const int hi_len = digit_count(hi.coefficient_);
            const int lo_len = digit_count(lo.coefficient_);
            // The exponent below which lo can no longer touch a kept digit of hi. Without this
            // cut, operands with very distant exponents would need a power of ten with as many
            // digits as the distance.
            const long long floor_e = hi_e + std::min<long long>(-1, hi_len - Decimal::PRECISION - 2);
            if (lo_len + lo_e - 1 < floor_e) {
                lo_c = 1;
                lo_e = floor_e;
            }
        } else if (hi.coefficient_ == 0) {
            // hi is zero, so the other operand is the sum; it only needs rounding to the
            // precision.
            return finish(lo_negative, lo.coefficient_, lo_e, Decimal::PRECISION);
        } else {
            // Adding a zero of a finer exponent: the result takes that exponent, as
            // far as the precision allows.
            const long long room = std::max(0, Decimal::PRECISION - digit_count(hi.coefficient_));
            // Limiting the growth to the free digits means that appending zeros never forces a
            // rounding.
            const long long grow = std::min(shift, room);
            return finish(hi_negative, hi.coefficient_ * POW10[grow], hi_e - grow, Decimal::PRECISION);
        }
        // hi_e is at least lo_e here, also after lo was shrunk, because floor_e lies at least one
        // below hi_e. The power is therefore a whole number.
        hi_c *= big_pow10(hi_e - lo_e);
        if (hi_negative == lo_negative) return finish_big(hi_negative, hi_c + lo_c, lo_e, Decimal::PRECISION);
        if (hi_c >= lo_c) return finish_big(hi_negative, hi_c - lo_c, lo_e, Decimal::PRECISION);
        return finish_big(lo_negative, lo_c - hi_c, lo_e, Decimal::PRECISION);
    }

    static Decimal multiply(const Decimal& a, const Decimal& b) {
        const bool negative = a.negative_ != b.negative_;
        const long long exponent = static_cast<long long>(a.exponent_) + b.exponent_;
        u128 product = 0;
        if (!__builtin_mul_overflow(a.coefficient_, b.coefficient_, &product)) {
            // Trailing zeros survive when the product fits the precision: 1.20 * 3 is 360 with
            // exponent -2, which prints as 3.60.
            return finish(negative, product, exponent, Decimal::PRECISION);
        }
        return finish_big(negative, to_big(a.coefficient_) * to_big(b.coefficient_), exponent,
                          Decimal::PRECISION);
    }

    static Decimal divide(const Decimal& a, const Decimal& b) {
        if (b.coefficient_ == 0) throw DecimalError("Decimal division by zero");
        const bool negative = a.negative_ != b.negative_;
        // The exponent an exact quotient should have if its digits allow it, for example 0 for 6 /
        // 2.
        const long long ideal = static_cast<long long>(a.exponent_) - b.exponent_;
        if (a.coefficient_ == 0) return make(false, 0, ideal);
        // Enough quotient digits for one more than the precision, then round once;
        // an inexact quotient ending in 0 or 5 is nudged so that the rounding sees it.
        const long long shift =
            digit_count(b.coefficient_) - digit_count(a.coefficient_) + Decimal::PRECISION + 1;
        long long exponent = ideal - shift;
        BigInt q, r;
        // The scaling gives the quotient one or two digits more than the precision. A negative
        // shift means the dividend is already long enough, so the divisor is scaled instead.
        if (shift >= 0) {
            const BigInt num = to_big(a.coefficient_) * big_pow10(shift);
            divide_qr(num, to_big(b.coefficient_), q, r);
        } else {
            const BigInt den = to_big(b.coefficient_) * big_pow10(-shift);
            divide_qr(to_big(a.coefficient_), den, q, r);
        }
        if (r != 0) {
            // A last digit of 5 with a remainder lies above the half, and 6 says so; a 0 becomes 1
            // so that it does not look exact.
            if (q % 5 == 0) q += 1;
        } else {
            // An exact quotient sheds the zeros that the scaling added, but not beyond the ideal
            // exponent: 6 / 2 returns to 3, and 1 / 4 stops at 25 with exponent -2.
            while (exponent < ideal && q % 10 == 0) {
                q /= 10;
                ++exponent;
            }
        }
        return finish_big(negative, q, exponent, Decimal::PRECISION);
    }

    static void divide_qr(const BigInt& num, const BigInt& den, BigInt& q, BigInt& r) {
        boost::multiprecision::divide_qr(num, den, q, r);
    }

    // Compares by value, not by form: 1.0 and 1.00 are equal, and so are zeros of different
    // exponents. Signs decide first, so the magnitudes are needed only for two non-zero numbers of
    // the same sign.
    static std::strong_ordering compare(const Decimal& a, const Decimal& b) noexcept {
        const int sa = a.coefficient_ == 0 ? 0 : (a.negative_ ? -1 : 1);
        const int sb = b.coefficient_ == 0 ? 0 : (b.negative_ ? -1 : 1);
        if (sa != sb) return sa <=> sb;
        if (sa == 0) return std::strong_ordering::equal;
        const std::strong_ordering magnitude = compare_magnitude(a, b);
        // For two negatives the larger magnitude is the smaller number; 0 <=> magnitude reverses
        // the ordering.
        return sa > 0 ? magnitude : (0 <=> magnitude);
    }

    static std::strong_ordering compare_magnitude(const Decimal& a, const Decimal& b) noexcept {
        const int da = digit_count(a.coefficient_);
        const int db = digit_count(b.coefficient_);
        // Exponent plus digit count gives the position of the leading digit, and both values must
        // be non-zero for that to hold. 1.5 gives 1 and 12 gives 2, which settles the order
        // without aligning them.
        const long long adj_a = static_cast<long long>(a.exponent_) + da;
        const long long adj_b = static_cast<long long>(b.exponent_) + db;
        if (adj_a != adj_b) return adj_a <=> adj_b;
        // Same magnitude order: align the one with the larger exponent (fits in 38 digits).
        if (a.exponent_ >= b.exponent_) {
            // With equal positions the exponents differ by exactly the difference in digits, so
            // the product is only as long as the other coefficient: for 2 and 1.95 it compares 200
            // with 195.
            return a.coefficient_ * POW10[a.exponent_ - b.exponent_] <=> b.coefficient_;
        }
        return a.coefficient_ <=> b.coefficient_ * POW10[b.exponent_ - a.exponent_];
    }

    static Decimal quantize(const Decimal& d, int places, Rounding rounding) {
        // Two places mean exponent -2. Negative places round to tens, hundreds and so on.
        const long long target = -static_cast<long long>(places);
        if (d.coefficient_ == 0) return make(false, 0, target);
        if (d.exponent_ >= target) {
            const long long grow = d.exponent_ - target;
            // Tested before the multiplication, because `grow` also indexes POW10 and the product
            // has to fit.
            if (digit_count(d.coefficient_) + grow > Decimal::PRECISION) {
                throw DecimalError("Decimal quantize result has too many digits");
            }
            return make(d.negative_, d.coefficient_ * POW10[grow], target);
        }
        const long long drop = target - d.exponent_;
        // The largest 128-bit coefficient is about 3.4 * 10^38, less than half of 10^39, so
        // neither rounding mode would reach one unit.
        if (drop > 38) return make(false, 0, target);  // far below half a unit
        const u128 unit = POW10[drop];
        u128 q = d.coefficient_ / unit;
        const u128 r = d.coefficient_ % unit;
        // 2.345 to two places gives q = 234 and r = 5, a tie: half-even keeps 2.34, half-up gives
        // 2.35.
        if (rounds_up<u128>(q, r, unit, rounding)) ++q;
        // Checked after rounding, since the carry can add a digit.
        if (q != 0 && digit_count(q) > Decimal::PRECISION) {
            throw DecimalError("Decimal quantize result has too many digits");
        }
        return make(d.negative_, q, target);
    }

    static std::string digits_of(const Decimal& d) {
        // The loop below would leave the string empty for zero.
        if (d.coefficient_ == 0) return "0";
        std::string out;
        u128 v = d.coefficient_;
        while (v != 0) {
            out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
            v /= 10;
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    static std::string to_string(const Decimal& d) {
        const std::string digits = digits_of(d);
        const long long exp = d.exponent_;
        // Counts the digits that stand before the decimal point; zero or less means that zeros
        // follow the point first.
        const long long leftdigits = exp + static_cast<long long>(digits.size());
        // Plain notation is used for exponents up to 0 unless the number is very small; otherwise
        // one digit goes before the point and an E part follows. 5 with exponent -3 prints as
        // 0.005, 12 with exponent 3 as 1.2E+4, and 1 with exponent -7 as 1E-7.
        long long dotplace = (exp <= 0 && leftdigits > -6) ? leftdigits : 1;
        std::string out = d.negative_ ? "-" : "";
        if (dotplace <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-dotplace), '0');
            out += digits;
        } else if (dotplace >= static_cast<long long>(digits.size())) {
            out += digits;
            out.append(static_cast<std::size_t>(dotplace - static_cast<long long>(digits.size())), '0');
        } else {
            out.append(digits, 0, static_cast<std::size_t>(dotplace));
            out += '.';
            out.append(digits, static_cast<std::size_t>(dotplace));
        }
        if (leftdigits != dotplace) {
            const long long e = leftdigits - dotplace;
            out += 'E';
            out += e >= 0 ? '+' : '-';
            out += std::to_string(e >= 0 ? e : -e);
        }
        return out;
    }

    static std::string to_fixed(const Decimal& d, int places, Rounding rounding) {
        const Decimal q = quantize(d, places, rounding);
        std::string digits = digits_of(q);
        std::string out = q.negative_ ? "-" : "";
        if (places <= 0) {
            out += digits;
            // Quantizing to negative places leaves a positive exponent, which is written out as
            // zeros: 12 with exponent 2 becomes 1200. Zero stays a single "0".
            if (q.coefficient_ != 0) out.append(static_cast<std::size_t>(-places), '0');
            return out;
        }
        const auto p = static_cast<std::size_t>(places);
        // Pads so that at least one digit stands before the point: 5 with two places becomes "005"
        // and then "0.05".
        if (digits.size() <= p) digits.insert(0, p + 1 - digits.size(), '0');
        out.append(digits, 0, digits.size() - p);
        out += '.';
        out.append(digits, digits.size() - p);
        return out;
    }

    // Reads sign, digits with an optional point, and an optional exponent in one pass. The
    // coefficient keeps at most MAX_DIGITS digits; of the rest it remembers only what rounding
    // needs, so long input cannot overflow it.
    static std::optional<Decimal> parse(std::string_view text) {
        text = text_utils::trim(text);
        std::size_t i = 0;
        const std::size_t n = text.size();
        bool negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

        u128 coefficient = 0;
        int kept = 0;              // significant digits held in `coefficient`
        long long dropped = 0;     // significant digits beyond MAX_DIGITS
        char first_dropped = '0';  // the first of them, for rounding
        bool rest_nonzero = false;
        long long fraction_digits = 0;
        bool any_digit = false;
        bool in_fraction = false;
        auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

        for (; i < n; ++i) {
            const char c = text[i];
            if (is_digit(c)) {
                any_digit = true;
                if (in_fraction) ++fraction_digits;
                // Skipped as a significant digit but already counted as a fraction digit, so
                // "0.05" gives 5 with exponent -2 and "0.00" keeps its two places.
                if (kept == 0 && c == '0') continue;  // leading zero
                if (kept < Decimal::MAX_DIGITS) {
                    coefficient = coefficient * 10 + static_cast<unsigned>(c - '0');
                    ++kept;
                } else {
                    if (dropped == 0) first_dropped = c;
                    else if (c != '0') rest_nonzero = true;
                    ++dropped;
                }
            } else if (c == '_') {
                // An underscore must stand between two digits: "1_000" is read, "1__0" and "_1"
                // are not. The bounds are tested before the neighbours are looked at.
                if (i == 0 || i + 1 >= n || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) return std::nullopt;
            } else if (c == '.' && !in_fraction) {
                in_fraction = true;
            } else {
                // A second point also ends up here; the exponent check after the loop then rejects
                // it, as it is neither "e" nor "E".
                break;
            }
        }
        // Rejects texts such as "." or "e5", while ".5" and "5." pass.
        if (!any_digit) return std::nullopt;

        long long exponent_value = 0;
        if (i < n) {
            if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
            ++i;
            bool exp_negative = false;
            if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
            bool exp_digit = false;
            for (; i < n; ++i) {
                const char c = text[i];
                if (is_digit(c)) {
                    exp_digit = true;
                    // Stops growing once it is past 10^12, which prevents overflow while staying
                    // far beyond MAX_EXPONENT.
                    if (exponent_value < 1'000'000'000'000LL) exponent_value = exponent_value * 10 + (c - '0');
                } else if (c == '_' && i + 1 < n && is_digit(text[i - 1]) && is_digit(text[i + 1])) {
                    continue;
                } else {
                    return std::nullopt;
                }
            }
            if (!exp_digit) return std::nullopt;
            if (exp_negative) exponent_value = -exponent_value;
        }

        // "12.34e5" gives 1234 with exponent 5 - 2 = 3. A digit left out of the coefficient raises
        // the exponent by one.
        long long exponent = exponent_value - fraction_digits + dropped;
        if (dropped > 0) {
            const bool above = first_dropped > '5' || (first_dropped == '5' && rest_nonzero);
            const bool tie = first_dropped == '5' && !rest_nonzero;
            // Half-even rounding: the first dropped digit decides, and a non-zero digit after a 5
            // turns the tie into a round up.
            if (above || (tie && coefficient % 2 == 1)) {
                ++coefficient;
                if (coefficient == POW10[Decimal::MAX_DIGITS]) {
                    coefficient /= 10;
                    ++exponent;
                }
            }
        }
        // Tested here because make() would throw for such a value, whereas this function reports
        // bad input by returning nothing.
        if (coefficient != 0 && (exponent > MAX_EXPONENT || exponent < -MAX_EXPONENT)) return std::nullopt;
        return make(negative, coefficient, coefficient == 0 ? std::clamp(exponent, -MAX_EXPONENT, MAX_EXPONENT) : exponent);
    }
};

Decimal Decimal::from_string(std::string_view text) {
    if (auto d = DecimalAccess::parse(text)) return *d;
    throw DecimalError("Invalid decimal number: " + std::string(text));
}

std::optional<Decimal> Decimal::parse(std::string_view text) noexcept {
    try {
        return DecimalAccess::parse(text);
    } catch (...) {
        // The function is noexcept, so an exception escaping from the parser would end the
        // program; it becomes an empty result instead.
        return std::nullopt;
    }
}

// Goes through text, so the value takes the digits that format_double writes and not the long
// binary expansion of the double. Text that is no number raises DecimalError.
Decimal Decimal::from_double(double value) { return from_string(json_text::format_double(value)); }

Decimal Decimal::from_json(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::int64: return Decimal(value.get_int64());
        case boost::json::kind::uint64: return Decimal(value.get_uint64());
        case boost::json::kind::double_: return from_double(value.get_double());
        case boost::json::kind::string:
            // Only strings that big_integer_digits recognises count as numbers. Other strings fall
            // through to the error, together with null, booleans, arrays and objects.
            if (const auto digits = json_text::big_integer_digits(value)) return from_string(*digits);
            [[fallthrough]];
        default: throw DecimalError("Not a JSON number: " + json_text::compact(value));
    }
}

Decimal Decimal::quantize(int places, Rounding rounding) const {
    return DecimalAccess::quantize(*this, places, rounding);
}

std::string Decimal::to_string() const { return DecimalAccess::to_string(*this); }

std::string Decimal::to_fixed(int places, Rounding rounding) const {
    return DecimalAccess::to_fixed(*this, places, rounding);
}

double Decimal::to_double() const {
    const std::string text = to_string();
    double value = 0.0;
    // Reading the text back leaves the conversion to the nearest double to from_chars, which does
    // not depend on the locale and accepts the E notation that to_string may write.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

Decimal operator+(const Decimal& a, const Decimal& b) { return DecimalAccess::add(a, false, b); }
Decimal operator-(const Decimal& a, const Decimal& b) { return DecimalAccess::add(a, true, b); }
Decimal operator*(const Decimal& a, const Decimal& b) { return DecimalAccess::multiply(a, b); }
Decimal operator/(const Decimal& a, const Decimal& b) { return DecimalAccess::divide(a, b); }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
    return DecimalAccess::compare(a, b);
}

}  // namespace fiscora
