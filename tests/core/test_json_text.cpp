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

TEST(JsonText, IntegersKeepTheirDigitsWithinSixtyFourBits) {
    Json doc = jt::parse("[24249434048109030647, 18446744073709551615, -9223372036854775808, 42]");
    EXPECT_EQ(jt::compact(doc), "[2.424943404810903e+19,18446744073709551615,-9223372036854775808,42]");
}

TEST(JsonText, TryParseReportsBadInput) {
    std::string error;
    EXPECT_FALSE(jt::try_parse("{\"a\":", &error).has_value());
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(jt::try_parse(" [1] ").has_value());
    EXPECT_THROW(jt::parse("nope"), boost::system::system_error);
}
