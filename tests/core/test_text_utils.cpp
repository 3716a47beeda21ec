/*
 * Checks the byte-level text helpers: trimming, ASCII tests, case mapping and comparison, and
 * UTF-8 validation and decoding. Most tests run a table of cases through one helper and print the
 * input or a case name on failure. Bytes outside ASCII are written as escapes, so the inputs do
 * not depend on the encoding of the source. Trimming and case mapping must leave such bytes alone,
 * while the two UTF-8 helpers judge whole sequences.
 */
#include "fiscora/utils/text_utils.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tu = fiscora::text_utils;
using namespace std::string_literals;

TEST(TextUtils, TrimsBlanksAtBothEnds) {
    struct Case {
        std::string text;
        std::string_view blanks;
        std::string expected;
    };
    // The blank set decides the result: bytes 1C to 1F go only with ASCII_BLANKS_AND_SEPARATORS,
    // and JSON_BLANKS leaves \v and \f in place. Literals such as "\x1c" "a" are split because the
    // hex escape would otherwise take the a as another digit.
    const Case cases[] = {
        {"", tu::ASCII_BLANKS, ""},
        {" \t\n\v\f\r", tu::ASCII_BLANKS, ""},
        {"  a b  ", tu::ASCII_BLANKS, "a b"},
        {"\t\r\nvalue\f\v ", tu::ASCII_BLANKS, "value"},
        {"x", tu::ASCII_BLANKS, "x"},
        {" inner\t blanks stay ", tu::ASCII_BLANKS, "inner\t blanks stay"},
        {"\x1c" "a" "\x1f", tu::ASCII_BLANKS, "\x1c" "a" "\x1f"},
        {"\x1c\x1d a \x1e\x1f", tu::ASCII_BLANKS_AND_SEPARATORS, "a"},
        {"\v{}\f", tu::JSON_BLANKS, "\v{}\f"},
        {" \r\n{} \t", tu::JSON_BLANKS, "{}"},
        // A no-break space (C2 A0) is not an ASCII blank.
        {"\xc2\xa0" "a" "\xc2\xa0", tu::ASCII_BLANKS_AND_SEPARATORS, "\xc2\xa0" "a" "\xc2\xa0"},
        {" \xc3\xa9 ", tu::ASCII_BLANKS, "\xc3\xa9"},
        {"\0a\0"s, tu::ASCII_BLANKS, "\0a\0"s},
    };
    for (const auto& c : cases) EXPECT_EQ(tu::trim(c.text, c.blanks), c.expected) << '[' << c.text << ']';
    EXPECT_EQ(tu::trim("  default set\n"), "default set");
}

TEST(TextUtils, KnowsAsciiBlanksAndAsciiText) {
    for (char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(tu::is_ascii_blank(c)) << int(c);
    // The s suffix builds a string of the full literal length, so the leading NUL is tested too.
    for (char c : "\0\x1c\x1f" "a-_"s) EXPECT_FALSE(tu::is_ascii_blank(c)) << int(c);
    EXPECT_FALSE(tu::is_ascii_blank('\xa0'));
    EXPECT_TRUE(tu::is_ascii(""));
    // 7F is the last ASCII byte and 80 the first one beyond it, so these cases pin the limit from
    // both sides.
    EXPECT_TRUE(tu::is_ascii("plain text\x7f"));
    EXPECT_FALSE(tu::is_ascii("caf\xc3\xa9"));
    EXPECT_FALSE(tu::is_ascii("\x80"));
}

TEST(TextUtils, MapsOnlyAsciiLetters) {
    struct Case {
        std::string text;
        std::string lower;
        std::string upper;
    };
    // The signs @ and [ sit right before A and right after Z, and ` and { do the same around a and
    // z, so a letter range that is one too wide changes them and fails.
    const Case cases[] = {
        {"", "", ""},
        {"MiXeD 09-_@[`{", "mixed 09-_@[`{", "MIXED 09-_@[`{"},
        // UTF-8 letters (É = C3 89, é = C3 A9, ñ = C3 B1) keep every byte.
        {"\xc3\x89t\xc3\xa9 A\xc3\xb1o", "\xc3\x89t\xc3\xa9 a\xc3\xb1o", "\xc3\x89T\xc3\xa9 A\xc3\xb1O"},
        {"\xff\xfe" "Ab", "\xff\xfe" "ab", "\xff\xfe" "AB"},
        {"a\0B"s, "a\0b"s, "A\0B"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tu::ascii_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(tu::ascii_upper(c.text), c.upper) << c.text;
    }
}

TEST(TextUtils, ComparesIgnoringAsciiCase) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The bracket is 5B and the brace 7B, the same 20 hex apart as A and a, so a comparison that
    // just ignores that bit would wrongly match them.
    const Case cases[] = {
        {"", "", true},
        {"Content-Type", "content-type", true},
        {"HTTPS", "https", true},
        {"https", "http", false},
        {"POST", "P0ST", false},
        {"[", "{", false},  // '[' is not the upper case of '{'
        {"\xc3\x89", "\xc3\xa9", false},  // É and é differ beyond ASCII
        {"\xc3\xa9", "\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tu::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(tu::ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(TextUtils, ChecksUtf8) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Many cases sit at the limits of a sequence length. E0 9F BF would give 7FF, which fits two
    // bytes, so it is overlong, while E0 A0 80 gives 800 and is valid. ED 9F BF gives D7FF, just
    // below the surrogates, and F4 90 80 80 would give 110000, one past the highest code point.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "plain", true},
        {"nul", "a\0b"s, true},
        {"two_bytes", "\xc3\xa9", true},
        {"three_bytes", "\xe2\x82\xac", true},
        {"four_bytes", "\xf0\x9f\x98\x80", true},
        {"lowest_two_bytes", "\xc2\x80", true},
        {"lowest_three_bytes", "\xe0\xa0\x80", true},
        {"lowest_four_bytes", "\xf0\x90\x80\x80", true},
        {"last_before_surrogates", "\xed\x9f\xbf", true},
        {"first_after_surrogates", "\xee\x80\x80", true},
        {"highest", "\xf4\x8f\xbf\xbf", true},
        {"overlong_slash_two_bytes", "\xc0\xaf", false},
        {"overlong_c1", "\xc1\xbf", false},
        {"overlong_three_bytes", "\xe0\x80\xaf", false},
        {"overlong_three_bytes_high", "\xe0\x9f\xbf", false},
        {"overlong_four_bytes", "\xf0\x80\x80\xaf", false},
        {"overlong_four_bytes_high", "\xf0\x8f\xbf\xbf", false},
        {"high_surrogate", "\xed\xa0\x80", false},
        {"low_surrogate", "\xed\xbf\xbf", false},
        {"surrogate_pair", "\xed\xa0\xbd\xed\xb8\x80", false},
        {"above_10ffff", "\xf4\x90\x80\x80", false},
        {"lead_f5", "\xf5\x80\x80\x80", false},
        {"lead_ff", "\xff", false},
        {"lone_continuation", "\x80", false},
        {"truncated_two_bytes", "\xc3", false},
        {"truncated_three_bytes", "a\xe2\x82", false},
        {"truncated_four_bytes", "\xf0\x9f\x98", false},
        {"missing_continuation", "\xe2\x82" "a", false},
        {"bad_after_good", "\xc3\xa9\xfe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tu::is_valid_utf8(c.text), c.valid) << c.name;
}

TEST(TextUtils, DecodesOneSequence) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<char32_t> code;
        std::size_t next;  // where `i` stands afterwards
    };
    // E2 82 AC decodes as 2, 02 and 2C shifted by 12, 6 and 0 bits: 2000 + 80 + 2C = 20AC. On bad
    // input the index stays where it was, so a caller that loops must step forward itself or it
    // would not end.
    const Case cases[] = {
        {"ascii", "A", U'A', 1},
        {"nul", "\0"s, U'\0', 1},
        {"two_bytes", "\xc3\xa9z", U'\u00e9', 2},
        {"three_bytes", "\xe2\x82\xac", U'\u20ac', 3},
        {"four_bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
        {"highest", "\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
        // An encoded surrogate decodes; is_valid_utf8 is the one that rejects it.
        {"surrogate", "\xed\xa0\x80", char32_t{0xD800}, 3},
        {"overlong_two_bytes", "\xc0\xaf", std::nullopt, 0},
        {"overlong_three_bytes", "\xe0\x80\xaf", std::nullopt, 0},
        {"overlong_four_bytes", "\xf0\x8f\xbf\xbf", std::nullopt, 0},
        {"above_10ffff", "\xf4\x90\x80\x80", std::nullopt, 0},
        {"lone_continuation", "\xa9", std::nullopt, 0},
        {"truncated", "\xe2\x82", std::nullopt, 0},
        {"missing_continuation", "\xc3" "A", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::size_t i = 0;
        EXPECT_EQ(tu::decode_utf8(c.text, i), c.code) << c.name;
        EXPECT_EQ(i, c.next) << c.name;
    }
    // The characters take 1, 2 and 3 bytes. Starting at 1, the index moves to 3 and then to 6, the
    // end of the text, so repeated calls walk a string.
    const std::string text = "a\xc3\xa9\xe2\x82\xac";
    std::size_t i = 1;
    EXPECT_EQ(tu::decode_utf8(text, i), U'\u00e9');
    EXPECT_EQ(tu::decode_utf8(text, i), U'\u20ac');
    EXPECT_EQ(i, text.size());
}
