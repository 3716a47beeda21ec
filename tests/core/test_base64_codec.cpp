/*
 * Checks the Base64 encoder and the two decoders, the strict b64::decode and b64::decode_url_safe,
 * against fixed tables and a plain second decoder. Data passes through encode, is read back, and
 * is then damaged or spread with blanks before it is decoded again. reference_decode works one
 * character at a time, so its result for a damaged text serves as the expected error and bytes,
 * and fixed cases pin the reference itself. Random data comes from generators with fixed seeds, so
 * a failure repeats in the same way on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "fiscora/utils/base64_codec.h"

namespace b64 = fiscora::base64;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The decoder the program had before it used OpenSSL's block codec, kept as the reference.
b64::Decoded reference_decode(std::string_view text) {
    // The index of a character here is its 6-bit value, so the order of the letters matters.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    b64::Decoded out;
    std::string clean;
    // Blanks go first, so the length check and the group positions count significant characters
    // alone. Vertical tab and form feed are not in the list and stay in as faulty characters.
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
    // The length is judged before any character. A text with both faults therefore reports
    // padding: "QUJD\vRA==" keeps 9 characters and never reaches the alphabet lookup.
    if (clean.size() % 4 != 0) {
        out.error = b64::DecodeError::padding;
        return out;
    }
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = clean[i + k];
            // '=' counts as padding only in the third or fourth place of the last group. Elsewhere
            // it falls through to the lookup, is not found, and becomes a character error.
            if (c == '=' && i + 4 == clean.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            const auto pos = alphabet.find(c);
            // Once padding has begun, a letter is an error too, which is what refuses "QQ=A".
            if (pad > 0 || pos == std::string::npos || c == '\0') {
                // Bytes from earlier good groups are dropped, so a failed decode returns no
                // partial data.
                out.bytes.clear();
                out.error = b64::DecodeError::character;
                return out;
            }
            v[k] = static_cast<int>(pos);
        }
        // Four 6-bit values make 24 bits. "QUJD" gives 16, 20, 9, 3, which is 0x414243, the bytes
        // of "ABC".
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.bytes.push_back(static_cast<std::uint8_t>(n >> 16));
        // Each '=' takes one byte off the end: "QQ==" gives 0x410000 and only 0x41 is kept.
        if (pad < 2) out.bytes.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace

TEST(Base64Codec, RoundTripsEveryLengthWithBlanksAnywhere) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length <= 64; ++length) {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        const std::string text = b64::encode(data.data(), data.size());
        // Each started group of three bytes costs four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8, and 0 bytes give 0.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(b64::decode(text).bytes, data);
        EXPECT_EQ(reference_decode(text).bytes, data);
        std::string spread;
        for (std::size_t i = 0; i < text.size(); ++i) {
            spread += text[i];
            // Steps of 7 and 11 share no factor with the group size of 4, so the breaks drift
            // through the positions of a group. At index 38 both rules apply and the blanks stand
            // together.
            if (i % 7 == 3) spread += "\r\n";
            if (i % 11 == 5) spread += " \t";
        }
        const auto decoded = b64::decode(spread);
        EXPECT_EQ(decoded.error, b64::DecodeError::none);
        EXPECT_EQ(decoded.bytes, data);
    }
}

TEST(Base64Codec, SameErrorsAsTheReference) {
    const struct {
        const char* text;
        b64::DecodeError error;
    } cases[] = {
        {"QQ", b64::DecodeError::padding},        {"QQ=", b64::DecodeError::padding},
        {"QUJD\nRA", b64::DecodeError::padding},   {"QUJDRA=", b64::DecodeError::padding},
        {"Q===", b64::DecodeError::character},    {"====", b64::DecodeError::character},
        {"QQ=A", b64::DecodeError::character},    {"QQ==QUJD", b64::DecodeError::character},
        {"QU=DRA==", b64::DecodeError::character}, {"QUJD*A==", b64::DecodeError::character},
        {"QUJ-", b64::DecodeError::character},    {"QUJDRA_=", b64::DecodeError::character},
        {"QUJD\xc3\xa9QQ==", b64::DecodeError::padding}, {"QU\xc3\xa9", b64::DecodeError::character},
        {"QUJD\vRA==", b64::DecodeError::padding},  {"QUJDR\fA=", b64::DecodeError::character},
        {"QUJDRA==", b64::DecodeError::none},     {"", b64::DecodeError::none},
        {" \n ", b64::DecodeError::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The reference is held to the table as well, so a mistake shared by both decoders would
        // still show.
        EXPECT_EQ(reference_decode(c.text).error, c.error);
        EXPECT_EQ(b64::decode(c.text).error, c.error);
        EXPECT_EQ(b64::decode(c.text).bytes, reference_decode(c.text).bytes);
    }
    // Every byte value in every position of a group, against the reference.
    for (int position = 0; position < 8; ++position) {
        // The table above holds C strings, which end at a zero byte; this loop puts that value in
        // too. A blank byte shortens the text to 7 characters and turns the result into a padding
        // error.
        for (int byte = 0; byte < 256; ++byte) {
            std::string text = "QUJDRA==";
            text[static_cast<std::size_t>(position)] = static_cast<char>(byte);
            SCOPED_TRACE(testing::Message() << position << " " << byte);
            const auto expected = reference_decode(text);
            const auto got = b64::decode(text);
            ASSERT_EQ(got.error, expected.error);
            ASSERT_EQ(got.bytes, expected.bytes);
        }
    }
}

// A fault anywhere in a long text, not only in its first or last group, and
// blank runs across group borders.
TEST(Base64Codec, FaultsDeepInALongText) {
    std::mt19937 random(11);
    // 3000 is divisible by 3, so the 4000 characters carry no padding and a '=' put at the chosen
    // positions is a fault.
    Bytes data(3000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    const std::string text = b64::encode(data.data(), data.size());
    const std::size_t positions[] = {0, 1, 2, 3, 4, 1001, 2002, 2003, text.size() - 6, text.size() - 5};
    const char faults[] = {'*', '=', '\0', '\x80', '-', '_', '\v'};
    for (std::size_t position : positions) {
        for (char fault : faults) {
            std::string damaged = text;
            damaged[position] = fault;
            SCOPED_TRACE(testing::Message() << position << " " << static_cast<int>(fault));
            const auto expected = reference_decode(damaged);
            // Guards the test itself: each damaged text must really be faulty before the two
            // decoders are compared.
            ASSERT_NE(expected.error, b64::DecodeError::none);
            const auto got = b64::decode(damaged);
            EXPECT_EQ(got.error, expected.error);
            EXPECT_TRUE(got.bytes.empty());
        }
    }
    // 1998 is 4 * 499 + 2, so the four blanks split a group into two halves.
    std::string spread = text.substr(0, 1998) + " \r\n\t" + text.substr(1998);
    EXPECT_EQ(b64::decode(spread).bytes, data);
}

// The Gmail interface's form: '-' and '_', with or without padding.
TEST(Base64Codec, UrlSafeFormWithOrWithoutPadding) {
    // The bytes split into the 6-bit values 62, 63, 62, 63, the two places where the alphabets
    // differ.
    const Bytes marks{0xFB, 0xFF, 0xBF};  // "+/+/" in the standard alphabet
    struct Case {
        const char* text;
        Bytes bytes;
        b64::DecodeError error;
    };
    // Both alphabets are accepted here. A single "Y" carries 6 bits, too few for a byte, so it
    // stays a padding error.
    const Case cases[] = {
        {"-_-_", marks, b64::DecodeError::none},
        {"+/+/", marks, b64::DecodeError::none},
        {"e30", {'{', '}'}, b64::DecodeError::none},
        {"e30=", {'{', '}'}, b64::DecodeError::none},
        {"YQ", {'a'}, b64::DecodeError::none},
        {"YQ==", {'a'}, b64::DecodeError::none},
        {"", {}, b64::DecodeError::none},
        {"Y", {}, b64::DecodeError::padding},
        {"YQ=", {'a'}, b64::DecodeError::none},  // short padding is completed
        {"Y*Q", {}, b64::DecodeError::character},
    };
    for (const auto& c : cases) {
        const auto got = b64::decode_url_safe(c.text);
        EXPECT_EQ(got.error, c.error) << c.text;
        EXPECT_EQ(got.bytes, c.bytes) << c.text;
    }
}
