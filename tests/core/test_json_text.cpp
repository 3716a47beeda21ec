#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fiscora/utils/json_text.h"

namespace jt = fiscora::json_text;
using fiscora::Json;

TEST(JsonText, FloatsTakeTheirShortestRoundTripText) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.005, "1.005"},       {2.675, "2.675"},      {100.0, "100.0"},   {0.0, "0.0"},
        {-0.0, "-0.0"},         {0.1, "0.1"},          {1e-4, "0.0001"},   {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},    {1e15, "1000000000000000.0"},              {1e16, "1e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},                  {-12.5, "-12.5"},
        {1e300, "1e+300"},      {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(jt::format_double(c.value), c.text) << c.text;
}

TEST(JsonText, FormsOfOneDocument) {
    Json doc = jt::parse(R"({"b":[1,2.0,{}],"a":"é\n\"","z":null,"e":[],"t":true})");
    EXPECT_EQ(jt::compact(doc), "{\"b\":[1,2.0,{}],\"a\":\"é\\n\\\"\",\"z\":null,\"e\":[],\"t\":true}");
    EXPECT_EQ(jt::ascii(doc), "{\"b\":[1,2.0,{}],\"a\":\"\\u00e9\\n\\\"\",\"z\":null,\"e\":[],\"t\":true}");
    EXPECT_EQ(jt::spaced(doc), "{\"b\": [1, 2.0, {}], \"a\": \"é\\n\\\"\", \"z\": null, \"e\": [], \"t\": true}");
    EXPECT_EQ(jt::indented(doc, 2),
              "{\n  \"b\": [\n    1,\n    2.0,\n    {}\n  ],\n  \"a\": \"é\\n\\\"\",\n  \"z\": null,\n"
              "  \"e\": [],\n  \"t\": true\n}");
    jt::Options sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(jt::dump(doc, sorted), "{\"a\":\"é\\n\\\"\",\"b\":[1,2.0,{}],\"e\":[],\"t\":true,\"z\":null}");
}

TEST(JsonText, EscapesControlCharactersAndCharactersBeyondTheBasicPlane) {
    Json s = "\x01\t/\x7f\xF0\x9F\x98\x80";  // U+1F600
    EXPECT_EQ(jt::compact(s), "\"\\u0001\\t/\x7f\xF0\x9F\x98\x80\"");
    EXPECT_EQ(jt::ascii(s), "\"\\u0001\\t/\x7f\\ud83d\\ude00\"");
}

TEST(JsonText, SortsKeysByCodePoint) {
    Json doc = jt::parse(R"({"é":1,"z":2,"A":3,"a":4})");
    jt::Options sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(jt::dump(doc, sorted), "{\"A\":3,\"a\":4,\"z\":2,\"é\":1}");
}

TEST(JsonText, NumbersReadFromTheirOwnText) {
    // Each text reads to the value it names and writes back unchanged: the
    // 16- and 17-digit floats that Boost's own conversion misreads, and
    // integers beyond 64 bits.
    const char* texts[] = {
        "113.00000000000001", "0.30000000000000004", "915392.5449999999", "1e-07", "2.2250738585072014e-308",
        "5e-324", "1.7976931348623157e+308", "18446744073709551615", "-9223372036854775808",
        "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890123456789",
        "1234567890123456789012345678901234567890123456789012",
    };
    for (const char* text : texts) {
        const std::string array = std::string("[") + text + "]";
        EXPECT_EQ(jt::compact(jt::parse(array)), array) << text;
        EXPECT_EQ(jt::compact(jt::parse(text)), text) << text;
    }
    EXPECT_EQ(jt::parse("113.00000000000001").as_double(), 113.00000000000001);
    EXPECT_NE(jt::parse("113.00000000000001").as_double(), 113.0);
    // An underflow is zero, an integer written with an exponent stays a float.
    EXPECT_EQ(jt::compact(jt::parse("[1e-400,-1e-400,1E2,-0]")), "[0.0,-0.0,100.0,0]");
}

TEST(JsonText, BigIntegersAreMarkedStringsThatNoTextCanForge) {
    const Json big = jt::parse("-123456789012345678901234567890");
    ASSERT_TRUE(jt::big_integer_digits(big).has_value());
    EXPECT_EQ(*jt::big_integer_digits(big), "-123456789012345678901234567890");
    EXPECT_EQ(jt::ascii(big), "-123456789012345678901234567890");
    EXPECT_FALSE(jt::big_integer_digits(Json("123")).has_value());
    EXPECT_FALSE(jt::try_parse("\"\xFF" "123\"").has_value()) << "0xFF is not UTF-8";
    // Integers that fit come back as plain integers.
    EXPECT_TRUE(jt::big_integer("42")->is_int64());
    EXPECT_TRUE(jt::big_integer("18446744073709551615")->is_uint64());
    EXPECT_EQ(jt::compact(*jt::big_integer("18446744073709551616")), "18446744073709551616");
    EXPECT_FALSE(jt::big_integer("12a").has_value());
    EXPECT_FALSE(jt::big_integer("").has_value());
}

TEST(JsonText, RefusesNumbersBeyondTheDoubleRangeAndExcessDepth) {
    for (const char* text : {"1e400", "[1,-1e400]", "{\"a\":1.8e308}"}) {
        std::string error;
        EXPECT_FALSE(jt::try_parse(text, &error).has_value()) << text;
        EXPECT_EQ(error, "number out of range") << text;
    }
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(jt::try_parse(nested(jt::MAX_READ_DEPTH)).has_value());
    EXPECT_FALSE(jt::try_parse(nested(jt::MAX_READ_DEPTH + 1)).has_value());
}

TEST(JsonText, LeadingValueAndWhereItEnds) {
    const auto lead = jt::parse_leading("{\"a\":[1]}  x");
    ASSERT_TRUE(lead.value.has_value());
    EXPECT_EQ(lead.used, 11u);
    EXPECT_EQ(jt::compact(*lead.value), "{\"a\":[1]}");
    const auto bad = jt::parse_leading("{\"a\":1e400}");
    EXPECT_FALSE(bad.value.has_value());
    EXPECT_EQ(bad.error, "number out of range");
}

TEST(JsonText, TryParseReportsBadInput) {
    std::string error;
    EXPECT_FALSE(jt::try_parse("{\"a\":", &error).has_value());
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(jt::try_parse(" [1] ").has_value());
    EXPECT_THROW(jt::parse("nope"), boost::system::system_error);
    EXPECT_THROW(jt::parse("[1] 2"), boost::system::system_error);
}
