/*
 * Checks the conversions between UUID text, 128-bit integers and decimal text. A UUID is handled
 * as a plain number throughout, so the Uuid tests compare ids by decimal value and the Uint128
 * tests cover the arithmetic limits those ids rely on. Parsers report bad text through an empty
 * optional, which the tests assert on before they read the value.
 */
#include "fiscora/utils/uuid_utils.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "fiscora/utils/uint128.h"

namespace fiscora {
namespace {

// The decimal value of 123e4567-e89b-12d3-a456-426614174000.
constexpr const char* SAMPLE_ID = "24249434048109030647017182301789831168";

TEST(Uuid, ReadsEveryUsualSpellingOfOneCode) {
    for (const char* text : {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
                             "{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
                             "URN:UUID:123E4567-E89B-12D3-A456-426614174000", "123e4567e89b12d3a456426614174000"}) {
        const auto id = uuid_utils::parse_uuid(text);
        ASSERT_TRUE(id.has_value()) << text;
        EXPECT_EQ(id->to_string(), SAMPLE_ID) << text;
    }
}

// The last text has 32 characters, so a length check alone would let it through; the x has to be
// refused as a digit. Blanks are not trimmed.
TEST(Uuid, RefusesTextThatIsNotAUuid) {
    for (const char* text : {"", "abc", "123e4567-e89b-12d3-a456-42661417400",    // 31 digits
                             "123e4567-e89b-12d3-a456-4266141740000",             // 33 digits
                             "123e4567-e89b-12d3-a456-42661417400g", " 123e4567e89b12d3a456426614174000",
                             "0x3e4567e89b12d3a456426614174000"}) {
        EXPECT_FALSE(uuid_utils::parse_uuid(text).has_value()) << text;
        EXPECT_FALSE(uuid_utils::document_id(text).has_value()) << text;
    }
}

TEST(Uuid, NameBasedVersionFiveInTheDnsNamespace) {
    EXPECT_EQ(uuid_utils::to_uuid_string(uuid_utils::uuid5(uuid_utils::NAMESPACE_DNS, "python.org")),
              "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    EXPECT_EQ(uuid_utils::uuid5(uuid_utils::NAMESPACE_DNS, "admin").to_string(),
              "248306162431721910071843403046461911090");
    // The name is hashed as bytes, so an accent alone gives another id.
    const Uint128 a = uuid_utils::uuid5(uuid_utils::NAMESPACE_DNS, "josé");
    EXPECT_NE(a, uuid_utils::uuid5(uuid_utils::NAMESPACE_DNS, "jose"));
    // Version nibble 5 and the RFC 4122 variant bits.
    EXPECT_EQ((a.high() >> 12) & 0xF, 5u);
    EXPECT_EQ(a.low() >> 62, 2u);
}

TEST(Uuid, CanonicalTextRoundTrips) {
    const auto id = uuid_utils::parse_uuid("123E4567E89B12D3A456426614174000");
    ASSERT_TRUE(id);
    EXPECT_EQ(uuid_utils::to_uuid_string(*id), "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(uuid_utils::to_uuid_string(uuid_utils::NAMESPACE_DNS), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

// The texts straddle the border between the two 64-bit halves: 2^64-1 fills the low half and 2^64
// is high 1, low 0. The largest value is 2^128-1, and one more must be refused, not wrapped to
// zero.
TEST(Uint128, DecimalTextRoundTripsAtTheLimits) {
    for (const char* text : {"0", "1", "18446744073709551615", "18446744073709551616", SAMPLE_ID,
                             "340282366920938463463374607431768211455"}) {
        const auto value = Uint128::from_string(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_EQ(value->to_string(), text);
    }
    EXPECT_EQ(Uint128::from_string("18446744073709551616")->high(), 1u);
    EXPECT_EQ(Uint128::from_string("18446744073709551616")->low(), 0u);
    // The whole text has to be digits, so signs and a trailing blank fail too.
    for (const char* bad : {"", "-1", "+1", "1 ", "12a", "340282366920938463463374607431768211456"}) {
        EXPECT_FALSE(Uint128::from_string(bad).has_value()) << bad;
    }
}

TEST(Uint128, OrdersAndHashesAsIntegers) {
    const Uint128 small = Uint128::from_u64(5);
    // The high half comes first, making this 2^64. Its low half is smaller than 5, so the
    // comparison below fails if the low halves are looked at first.
    const Uint128 big(1, 0);
    EXPECT_LT(small, big);
    EXPECT_EQ(Uint128::from_hex("00000000000000010000000000000000"), big);
    EXPECT_EQ(big.to_hex(), "00000000000000010000000000000000");
    // The repeated 5 must hash and compare equal to the first to be dropped.
    std::unordered_set<Uint128> ids{small, big, Uint128::from_u64(5)};
    EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace fiscora
