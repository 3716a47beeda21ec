/*
 * Pins down a decimal number type meant for amounts of money, mostly by comparing the text it
 * writes, because that text shows the number of places kept as well as the value. Reading accepts
 * up to 38 significant digits, while sums, products and quotients that need rounding are cut to
 * 28. Rounding to a number of places is a separate step with a chosen mode. Bad text, division by
 * zero and results that cannot be held raise DecimalError instead of giving a special value.
 */
#include "fiscora/utils/decimal.h"
#include "fiscora/utils/json_text.h"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace fiscora {
namespace {

Decimal D(const char* text) { return Decimal::from_string(text); }

// Trailing zeros are part of the number and survive, while leading zeros, a plus sign and the sign
// of zero do not. A positive exponent stays in E notation, so "1e3" is not written as 1000, and
// very small values such as 1E-7 use it too.
TEST(Decimal, ReadsAndWritesConventionalText) {
    const struct {
        const char* input;
        const char* text;
    } cases[] = {
        {"1.005", "1.005"},   {"-0.50", "-0.50"}, {" 7 ", "7"},       {"+12.30", "12.30"},
        {"1e3", "1E+3"},      {"1.5E-2", "0.015"}, {"0.0000001", "1E-7"}, {".5", "0.5"},
        {"5.", "5"},          {"1_000", "1000"},   {"-0", "0"},          {"000123.4500", "123.4500"},
        {"0.00", "0.00"},     {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D(c.input).to_string(), c.text) << c.input;
    }
}

// Both ways of reading must refuse the same texts: from_string throws, parse returns no value.
TEST(Decimal, RejectsTextThatIsNotAFiniteNumber) {
    for (const char* bad : {"", " ", "abc", "1.2.3", "1,5", "NaN", "inf", "Infinity", "1e", "e5", "_1", "1__0",
                            "1_", "--1", "1 2", "0x10"}) {
        EXPECT_THROW(Decimal::from_string(bad), DecimalError) << bad;
        EXPECT_FALSE(Decimal::parse(bad).has_value()) << bad;
    }
}

// The first two texts have 40 digits, so the final "50" is dropped as an exact tie. The last kept
// digit 7 is odd and goes up to 8; in the second text it is already 8 and stays.
TEST(Decimal, RoundsTextBeyondThirtyEightDigitsHalfEven) {
    EXPECT_EQ(D("1234567890123456789012345678901234567750").to_string(),
              "1.2345678901234567890123456789012345678E+39");
    EXPECT_EQ(D("1234567890123456789012345678901234567850").to_string(),
              "1.2345678901234567890123456789012345678E+39");
    EXPECT_EQ(D("1000000000000000000000000000000000000000000").to_string(),
              "1.0000000000000000000000000000000000000E+42");
}

// A sum keeps the finer scale of its two operands, so 1.10 + 2.205 has three places and -1.00 +
// 1.00 is 0.00. A product adds the scales: one place times one place gives two.
TEST(Decimal, ArithmeticIsExactForAmounts) {
    EXPECT_EQ((D("0.1") + D("0.2")).to_string(), "0.3");
    EXPECT_EQ((D("1.10") + D("2.205")).to_string(), "3.305");
    EXPECT_EQ((D("5") - D("7.5")).to_string(), "-2.5");
    EXPECT_EQ((D("1.5") * D("1.5")).to_string(), "2.25");
    EXPECT_EQ((D("-1.00") + D("1.00")).to_string(), "0.00");
    EXPECT_EQ((D("0.00") + D("5")).to_string(), "5.00");
    EXPECT_EQ((D("19.99") * 3).to_string(), "59.97");
    // A default Decimal is zero. A thousand additions of 0.01 must give exactly 10.00, where a
    // double would gather error.
    Decimal sum;
    for (int i = 0; i < 1000; ++i) sum += D("0.01");
    EXPECT_EQ(sum.to_string(), "10.00");
}

TEST(Decimal, KeepsTwentyEightSignificantDigitsBeyondTheFastPath) {
    EXPECT_EQ((D("12345678901234567890") * D("98765432109876543210")).to_string(),
              "1.219326311370217952237463801E+39");
    EXPECT_EQ((D("1E+40") + D("1E-40")).to_string(), "1.000000000000000000000000000E+40");
    EXPECT_EQ((D("1E+40") - D("1E-40")).to_string(), "1.000000000000000000000000000E+40");
    // Adding 0 forces the rounding: reading keeps all 30 digits, the sum keeps 28, and the carry
    // runs through every nine.
    EXPECT_EQ((D("99999999999999999999999999999.5") + 0).to_string(), "1.000000000000000000000000000E+29");
}

// Quotients that come out even lose their padding, so 10 / 4 is 2.5, while 2 / 3 fills all 28
// digits and rounds the last one up. A zero dividend keeps its own places.
TEST(Decimal, DividesToTwentyEightSignificantDigits) {
    const struct {
        const char* a;
        const char* b;
        const char* quotient;
    } cases[] = {
        {"100", "1.13", "88.49557522123893805309734513"},
        {"1", "3", "0.3333333333333333333333333333"},
        {"2", "3", "0.6666666666666666666666666667"},
        {"1.13", "1.13", "1"},
        {"10", "4", "2.5"},
        {"-7", "0.25", "-28"},
        {"0.00", "5", "0.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((D(c.a) / D(c.b)).to_string(), c.quotient) << c.a << " / " << c.b;
    }
    EXPECT_THROW(D("1") / D("0.00"), DecimalError);
}

// Only the net amount is rounded; the tax is the difference, so the two always add up to the
// gross. For 10.00 the quotient 8.8495... becomes 8.85.
TEST(Decimal, NetOfGrossAtThirteenPercentRoundsOnce) {
    const Decimal gross = D("113.00");
    const Decimal net = (gross / D("1.13")).quantize(2);
    EXPECT_EQ(net.to_string(), "100.00");
    EXPECT_EQ((gross - net).to_string(), "13.00");
    EXPECT_EQ((D("10.00") / D("1.13")).quantize(2).to_string(), "8.85");
}

// The modes differ only on exact ties: 12.5 goes to 12 under HalfEven and to 13 under HalfUp.
// HalfUp moves away from zero, so -2.675 gives -2.68. Negative places round left of the point:
// 1234 becomes 12 hundreds, written 1.2E+3.
TEST(Decimal, QuantizesHalfUpAndHalfEven) {
    const struct {
        const char* value;
        int places;
        Rounding rounding;
        const char* expected;
    } cases[] = {
        {"2.675", 2, Rounding::HalfUp, "2.68"},    {"2.665", 2, Rounding::HalfEven, "2.66"},
        {"2.675", 2, Rounding::HalfEven, "2.68"},  {"-2.675", 2, Rounding::HalfUp, "-2.68"},
        {"1.005", 2, Rounding::HalfUp, "1.01"},    {"1.0049", 2, Rounding::HalfUp, "1.00"},
        {"-0.004", 2, Rounding::HalfUp, "0.00"},   {"12.5", 0, Rounding::HalfEven, "12"},
        {"13.5", 0, Rounding::HalfEven, "14"},     {"12.5", 0, Rounding::HalfUp, "13"},
        {"999.995", 2, Rounding::HalfUp, "1000.00"}, {"5", 2, Rounding::HalfUp, "5.00"},
        {"1E-50", 2, Rounding::HalfUp, "0.00"},    {"1234", -2, Rounding::HalfUp, "1.2E+3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D(c.value).quantize(c.places, c.rounding).to_string(), c.expected) << c.value;
    }
    // Two places on 1E+30 would take 33 digits, and quantize throws rather than drop some of them.
    EXPECT_THROW(D("1E+30").quantize(2), DecimalError);
}

// Rounds HalfUp unless told otherwise and writes plain digits, so 1E+3 becomes 1000.00. A value
// that rounds to zero loses its minus sign.
TEST(Decimal, WritesFixedPlaces) {
    EXPECT_EQ(D("1234.5").to_fixed(2), "1234.50");
    EXPECT_EQ(D("-0.001").to_fixed(2), "0.00");
    EXPECT_EQ(D("0.5").to_fixed(0), "1");
    EXPECT_EQ(D("2.5").to_fixed(0, Rounding::HalfEven), "2");
    EXPECT_EQ(D("1E+3").to_fixed(2), "1000.00");
    EXPECT_EQ(D("0.07").to_fixed(3), "0.070");
    EXPECT_EQ(D("-12.345").to_fixed(2), "-12.35");
}

// The double nearest to 1.005 lies slightly below it. Going through the shortest text that reads
// back as the same double gives 1.005 again, which then rounds up as a person expects.
TEST(Decimal, ReadsFloatsThroughTheirShortestText) {
    EXPECT_EQ(Decimal::from_double(1.005).to_string(), "1.005");
    EXPECT_EQ(Decimal::from_double(2.675).to_string(), "2.675");
    EXPECT_EQ(Decimal::from_double(0.1).to_string(), "0.1");
    EXPECT_EQ(Decimal::from_double(100.0).to_string(), "100.0");
    EXPECT_EQ(Decimal::from_double(1e16), D("1E+16"));
    EXPECT_EQ(Decimal::from_double(1e-5), D("0.00001"));
    EXPECT_THROW(Decimal::from_double(std::nan("")), DecimalError);
    EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::infinity()), DecimalError);
}

// A JSON string is refused even when it holds a number. The integer cases sit at the limits of 64
// bits, signed and unsigned.
TEST(Decimal, ReadsJsonNumbersOnly) {
    EXPECT_EQ(Decimal::from_json(boost::json::value(42)).to_string(), "42");
    EXPECT_EQ(Decimal::from_json(boost::json::value(std::numeric_limits<std::uint64_t>::max())).to_string(),
              "18446744073709551615");
    EXPECT_EQ(Decimal::from_json(boost::json::value(std::numeric_limits<std::int64_t>::min())).to_string(),
              "-9223372036854775808");
    EXPECT_EQ(Decimal::from_json(boost::json::parse("1.005")).to_string(), "1.005");
    EXPECT_THROW(Decimal::from_json(boost::json::value("1.00")), DecimalError);
    EXPECT_THROW(Decimal::from_json(boost::json::value(nullptr)), DecimalError);
    // Through the program's reader: the double of the text's own digits, and
    // integers beyond 64 bits digit for digit.
    EXPECT_EQ(Decimal::from_json(json_text::parse("915392.5449999999")).quantize(2).to_string(), "915392.54");
    EXPECT_EQ(Decimal::from_json(json_text::parse("123456789012345678901234567890")).to_string(),
              "123456789012345678901234567890");
}

// Equality ignores the scale, although 1.0 and 1.00 are written differently. Tests that care about
// places must therefore compare the text.
TEST(Decimal, ComparesByValue) {
    EXPECT_EQ(D("1.0"), D("1.00"));
    EXPECT_EQ(D("1E+3"), D("1000"));
    EXPECT_EQ(D("0.00"), D("-0"));
    EXPECT_LT(D("-1"), D("0.5"));
    EXPECT_LT(D("-2"), D("-1.99"));
    EXPECT_GT(D("0.10"), D("0.09"));
    EXPECT_GT(D("12345678901234567890123456789012345678"), D("1.2E+37"));
    EXPECT_LT(D("0.0000000001"), D("0.000000001"));
    EXPECT_NE(D("1.01"), D("1.1"));
}

TEST(Decimal, ConvertsToDoubleForDisplay) {
    EXPECT_DOUBLE_EQ(D("1234.56").to_double(), 1234.56);
    EXPECT_DOUBLE_EQ(D("-0.5").to_double(), -0.5);
    EXPECT_DOUBLE_EQ(D("1E+3").to_double(), 1000.0);
}

TEST(Decimal, ConstantsAreBuiltAtCompileTime) {
    // Means 13 times ten to the power -2. Being constexpr, it stops the build if from_scaled can
    // no longer run at compile time.
    constexpr Decimal rate = Decimal::from_scaled(13, -2);
    EXPECT_EQ(rate.to_string(), "0.13");
    EXPECT_EQ((D("100.00") * rate).to_string(), "13.0000");
    EXPECT_EQ(Decimal(-5).to_string(), "-5");
}

}  // namespace
}  // namespace fiscora
