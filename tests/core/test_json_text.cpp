/*
 * Pins down how JSON text is read and written: the exact text of floats, wide integers and
 * escapes, the limits on range and depth, and the input that is refused. Fixed cases hold one rule
 * each, and two generated runs widen them: random decimals are compared with std::from_chars, and
 * random documents from Corpus with a separate reference writer. Both generators have fixed seeds,
 * so a failure comes back at the same round. What the writers produce is also read again, because
 * writer and reader must agree.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "fiscora/utils/json_text.h"
#include "fixtures/reference_json_writer.h"

namespace jt = fiscora::json_text;
using fiscora::Json;
using fiscora::JsonArray;
using fiscora::JsonObject;

TEST(JsonText, FloatsTakeTheirShortestRoundTripText) {
    // The pairs mark where the notation changes: 1e-4 is written plainly and 1e-5 with an
    // exponent, 1e15 plainly and 1e16 with an exponent. Whole values keep ".0" so that they read
    // back as floats. NaN and the infinities have a text here although the document writers refuse
    // them.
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
    // Empty arrays and objects stay on one line even in the indented form; a container with
    // members is opened over several lines.
    EXPECT_EQ(jt::indented(doc, 2),
              "{\n  \"b\": [\n    1,\n    2.0,\n    {}\n  ],\n  \"a\": \"é\\n\\\"\",\n  \"z\": null,\n"
              "  \"e\": [],\n  \"t\": true\n}");
    // Without this option the members come out in the order they were read, "b" before "a" in this
    // document.
    jt::Options sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(jt::dump(doc, sorted), "{\"a\":\"é\\n\\\"\",\"b\":[1,2.0,{}],\"e\":[],\"t\":true,\"z\":null}");
}

TEST(JsonText, EscapesControlCharactersAndCharactersBeyondTheBasicPlane) {
    Json s = "\x01\t/\x7f\xF0\x9F\x98\x80";  // U+1F600
    EXPECT_EQ(jt::compact(s), "\"\\u0001\\t/\x7f\xF0\x9F\x98\x80\"");
    // ASCII output writes a character beyond U+FFFF as a surrogate pair. For U+1F600, subtracting
    // 0x10000 leaves 0xF600; its upper ten bits 0x3D give d83d and its lower ten bits 0x200 give
    // de00. The slash and 0x7F are not escaped in either form.
    EXPECT_EQ(jt::ascii(s), "\"\\u0001\\t/\x7f\\ud83d\\ude00\"");
}

TEST(JsonText, SortsKeysByCodePoint) {
    Json doc = jt::parse(R"({"é":1,"z":2,"A":3,"a":4})");
    jt::Options sorted;
    sorted.sort_keys = true;
    // Plain code point order, not dictionary order: "A" is 0x41, "a" 0x61, "z" 0x7A and "é" 0xE9,
    // so the accented letter comes last.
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
    // Each text is tried inside an array and as the whole document, since a number may end at a
    // bracket or at the end of the input.
    for (const char* text : texts) {
        const std::string array = std::string("[") + text + "]";
        EXPECT_EQ(jt::compact(jt::parse(array)), array) << text;
        EXPECT_EQ(jt::compact(jt::parse(text)), text) << text;
    }
    EXPECT_EQ(jt::parse("113.00000000000001").as_double(), 113.00000000000001);
    // Guards the check above it: were the two literals the same double, that check could not catch
    // a lost last digit.
    EXPECT_NE(jt::parse("113.00000000000001").as_double(), 113.0);
    // An underflow is zero, an integer written with an exponent stays a float.
    EXPECT_EQ(jt::compact(jt::parse("[1e-400,-1e-400,1E2,-0]")), "[0.0,-0.0,100.0,0]");
}

TEST(JsonText, ShortDecimalsReadAsCorrectlyRoundedDoubles) {
    // Plain decimals of up to 17 digits with the point anywhere: each reads
    // to the double from_chars gives for its text, bit for bit.
    std::mt19937_64 random(20240117);
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 17);
        std::string text = random() % 3 == 0 ? "-" : "";
        std::string mantissa;
        for (int d = 0; d < digits; ++d) mantissa += static_cast<char>('0' + random() % 10);
        // The point falls after at least one digit and at most after the last. For example "00725"
        // with the point after three digits gives "007" and "25", which becomes "7.25".
        const std::size_t point = 1 + random() % static_cast<std::size_t>(digits);
        std::string whole = mantissa.substr(0, point);
        // JSON allows no leading zeros. The minimum keeps the last digit when all are zero:
        // find_first_not_of then returns npos, so size - 1 characters go and "000" becomes "0".
        whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
        text += whole + "." + (point < mantissa.size() ? mantissa.substr(point) : "0");
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        const double read = jt::parse("[" + text + "]").as_array().at(0).as_double();
        // Compares the bytes, because == would take -0.0 and 0.0 for equal.
        ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << text;
    }
}

TEST(JsonText, BigIntegersAreMarkedStringsThatNoTextCanForge) {
    const Json big = jt::parse("-123456789012345678901234567890");
    ASSERT_TRUE(jt::big_integer_digits(big).has_value());
    EXPECT_EQ(*jt::big_integer_digits(big), "-123456789012345678901234567890");
    EXPECT_EQ(jt::ascii(big), "-123456789012345678901234567890");
    // A normal string made of digits is still a string and must not be taken for a big integer.
    EXPECT_FALSE(jt::big_integer_digits(Json("123")).has_value());
    // The literal is split after the hex escape, which would otherwise take the digits 123 as part
    // of itself.
    EXPECT_FALSE(jt::try_parse("\"\xFF" "123\"").has_value()) << "0xFF is not UTF-8";
    // Integers that fit come back as plain integers.
    EXPECT_TRUE(jt::big_integer("42")->is_int64());
    // This is the greatest unsigned 64-bit value. The next integer up no longer fits and is kept
    // by its digits.
    EXPECT_TRUE(jt::big_integer("18446744073709551615")->is_uint64());
    EXPECT_EQ(jt::compact(*jt::big_integer("18446744073709551616")), "18446744073709551616");
    EXPECT_FALSE(jt::big_integer("12a").has_value());
    EXPECT_FALSE(jt::big_integer("").has_value());
}

TEST(JsonText, RefusesNumbersBeyondTheDoubleRangeAndExcessDepth) {
    // A value too great for a double is an error and does not become infinity, whereas one too
    // small reads as zero.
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
    // The value takes 9 characters and the two blanks after it are counted too, so 11 is the
    // position of the "x".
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
    // Text after the value is refused here; parse_leading is the call that accepts it.
    EXPECT_THROW(jt::parse("[1] 2"), boost::system::system_error);
}

namespace {

// Random documents whose strings mix every escape and every length of UTF-8
// sequence, with runs long enough for the word-at-a-time scan.
struct Corpus {
    std::mt19937_64 random{20240115};

    std::string text() {
        // The multi-byte pieces sit at the edges of each UTF-8 length and around the surrogate
        // gap: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000 and U+10FFFF. The last
        // piece is a long run with nothing to escape.
        static const char* pieces[] = {
            "a", "Z", "0", " ", "/", "\x7f", "\"", "\\", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1f",
            "\xc2\x80", "\xc3\xb1", "\xdf\xbf", "\xe0\xa0\x80", "\xe2\x82\xac", "\xed\x9f\xbf", "\xee\x80\x80",
            "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
        };
        std::string out;
        const int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) out += pieces[random() % std::size(pieces)];
        return out;
    }

    Json number() {
        switch (random() % 5) {
            case 0: return Json(static_cast<std::int64_t>(random()));
            case 1: return Json(static_cast<std::uint64_t>(random()));
            case 2: return Json(static_cast<double>(static_cast<std::int64_t>(random() % 100000)) / 100.0);
            case 3: {
                double d;
                const std::uint64_t bits = random();
                std::memcpy(&d, &bits, sizeof d);
                // Random bits reach subnormal and extreme values, but also NaN and infinity. Those
                // are replaced, because the writer throws on them.
                return std::isfinite(d) ? Json(d) : Json(1e-05);
            }
            default: return Json(std::ldexp(static_cast<double>(random() % 1000), static_cast<int>(random() % 120) - 60));
        }
    }

    Json value(int depth) {
        // Below depth 3 the choice is limited to the scalar cases 0 to 4, which is what ends the
        // recursion.
        const auto pick = random() % (depth > 3 ? 5 : 7);
        switch (pick) {
            case 0: return Json(nullptr);
            case 1: return Json(random() % 2 == 0);
            case 2: return number();
            case 3:
            case 4: return Json(text());
            case 5: {
                JsonArray a;
                for (int n = static_cast<int>(random() % 5); n > 0; --n) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                JsonObject o;
                // A key may be empty or come up twice; the later value then replaces the earlier
                // one, so an object can have fewer members than rounds.
                for (int n = static_cast<int>(random() % 5); n > 0; --n) o[text()] = value(depth + 1);
                return o;
            }
        }
    }
};

}  // namespace

TEST(JsonText, SameBytesAsTheReferenceWriterOnAGeneratedCorpus) {
    Corpus corpus;
    // Form 0 keeps the default options, and the others change one option each, apart from form 3,
    // which joins indentation with ASCII output.
    std::vector<jt::Options> forms(6);
    forms[1].ensure_ascii = true;
    forms[2].indent = 2;
    forms[3].indent = 4;
    forms[3].ensure_ascii = true;
    forms[4].spaced = true;
    forms[5].sort_keys = true;
    for (int i = 0; i < 3000; ++i) {
        const Json doc = corpus.value(0);
        for (std::size_t f = 0; f < forms.size(); ++f) {
            const std::string expected = fiscora::fixtures::reference_json::dump(doc, forms[f]);
            ASSERT_EQ(jt::dump(doc, forms[f]), expected) << "document " << i << ", form " << f;
        }
        // Reading the written text and writing it again must give the same text, so no value
        // changes on the way through the reader.
        ASSERT_EQ(jt::compact(jt::parse(jt::compact(doc))), jt::compact(doc)) << "document " << i;
    }
}

TEST(JsonText, WritesNothingTheReaderRefuses) {
    const Json nan = std::nan("");
    const Json inf = std::numeric_limits<double>::infinity();
    // The string cases each break UTF-8 in another way: a byte with no sequence after it, three
    // bytes cut to two, "/" spread over two bytes, and the surrogate U+D800 encoded directly. Keys
    // are checked as well as values.
    const std::vector<std::pair<const char*, Json>> refused = {
        {"NaN", JsonArray{nan}},
        {"infinity in an object", JsonObject{{"a", inf}}},
        {"lone 0xE9", Json("caf\xe9")},
        {"cut sequence", Json("\xe2\x82")},
        {"overlong", Json("\xc0\xaf")},
        {"encoded surrogate", Json("\xed\xa0\x80")},
        {"bad key", JsonObject{{"k\xff", 1}}},
    };
    for (const auto& [name, value] : refused) {
        EXPECT_THROW(jt::compact(value), jt::WriteError) << name;
        EXPECT_THROW(jt::ascii(value), jt::WriteError) << name;
        EXPECT_THROW(jt::indented(value), jt::WriteError) << name;
    }
    Json deep = JsonArray{};
    // The first array is level 1 and the loop adds the rest, so the result has exactly
    // MAX_WRITE_DEPTH levels: the deepest document that can be written, and one the reader must
    // still accept.
    for (int i = 1; i < jt::MAX_WRITE_DEPTH; ++i) deep = JsonArray{deep};
    EXPECT_NO_THROW(jt::compact(deep));
    EXPECT_TRUE(jt::try_parse(jt::compact(deep)).has_value());
    EXPECT_THROW(jt::compact(JsonArray{deep}), jt::WriteError);
    std::string nested;
    // The level passed in counts towards the limit, so a document that fits by itself is too deep
    // when placed one level down.
    EXPECT_THROW(jt::append_nested(nested, deep, 1), jt::WriteError);
}
