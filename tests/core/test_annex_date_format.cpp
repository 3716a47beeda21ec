/*
 * Checks the dd/mm/yyyy text of a date cell through its stages: digits formatted during typing,
 * the validity test, the fallback to today, and the conversion of date values or ISO-like texts.
 * Each stage is a static function that takes text or a Json value, so tables of inputs and
 * expected texts drive most tests. The Json cases fix what null and numeric cells give.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "fiscora/models/utils_model.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {
namespace {

using D = TaxesAnnexesDateFormat;

TEST(AnnexDateFormat, DigitsAreFormattedWhileTyping) {
    // Without slashes the digits split 2-2-4 and a ninth is dropped. A typed slash closes a part
    // and pads it, so "8/" gives "08/", while the open last part stays unpadded: "8/1" gives
    // "08/1". Empty parts collapse and a fourth part is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"1", "1"},
        {"12", "12"},
        {"123", "12/3"},
        {"1203", "12/03"},
        {"12032", "12/03/2"},
        {"12032024", "12/03/2024"},
        {"120320241", "12/03/2024"},
        {"8/", "08/"},
        {"8/1", "08/1"},
        {"8/1/", "08/01/"},
        {"8/1/2026", "08/01/2026"},
        {"08/123", "08/12/3"},
        {"31/12/20245", "31/12/2024"},
        {"12/3a/2024", "12/03/2024"},
        {"1/2/3/4", "01/02/3"},
        {"5//2024", "05/2024"},
        {"/", "/"},
        {"ab", ""},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [typed, expected] : cases) EXPECT_EQ(D::format_date_digits(typed), expected) << typed;
    EXPECT_EQ(D::format_date_digits(Json(nullptr)), "");

    // Whatever is typed, the cell never holds more than a date's 10 characters.
    for (const char* typed : {"99999999999999", "1/22222222222/3333333", "////////////", "1/1/1/1/1/1/1",
                              "12/345678901234", "a1b2/c3d4/e5f6g7h8"}) {
        EXPECT_LE(D::format_date_digits(typed).size(), 10u) << typed;
    }
}

TEST(AnnexDateFormat, ValidTexts) {
    for (const char* ok : {"1/3/2026", "01/03/2026", " 01 / 03 / 2026", "29/02/2024", "31/12/0001"}) {
        EXPECT_TRUE(D::is_valid_format(ok)) << ok;
    }
    // These fail on part length, day or month range, days in the month, leap years, separator,
    // year zero, a trailing slash or an empty part.
    for (const char* bad : {"1/3/26", "001/3/2026", "0/3/2026", "32/01/2026", "31/04/2026", "29/02/2023",
                            "31/02/2024", "1-3-2026", "", "01/03/0000", "01/13/2026", "01/03/2026/", "0a/03/2026",
                            "01/ /2026"}) {
        EXPECT_FALSE(D::is_valid_format(bad)) << bad;
    }
    // A number is refused even when its digits spell a date.
    EXPECT_FALSE(D::is_valid_format(Json(20260301)));
    EXPECT_FALSE(D::is_valid_format(Json(nullptr)));
    EXPECT_TRUE(D::is_valid_format(Json("1/3/2026")));
}

TEST(AnnexDateFormat, ValidateOrDefaultRepairsOrFallsBackToToday) {
    const std::string today = D::get_today_formatted();
    // Later checks compare against this text, so the test stops here if its shape is wrong.
    ASSERT_TRUE(std::regex_match(today, std::regex(R"(\d{2}/\d{2}/\d{4})"))) << today;
    ASSERT_TRUE(D::is_valid_format(today));
    EXPECT_EQ(D::validate_or_default("9/12/2025"), "09/12/2025");
    EXPECT_EQ(D::validate_or_default("09/12/2025"), "09/12/2025");
    // Valid with blanks in its parts: left as typed.
    EXPECT_EQ(D::validate_or_default(" 9/12/2025"), " 9/12/2025");
    for (const char* bad : {"29/02/2023", "", "1/3/26", "hoy"}) EXPECT_EQ(D::validate_or_default(bad), today) << bad;
    EXPECT_EQ(D::validate_or_default(Json(nullptr)), today);
    EXPECT_EQ(D::validate_or_default(Json(12)), today);
}

TEST(AnnexDateFormat, DatesAndTextsBecomeTheDateForm) {
    using namespace std::chrono;
    EXPECT_EQ(D::format_datetime(year_month_day{year{2026}, month{3}, day{1}}), "01/03/2026");
    // One minute before midnight stays on the same day, so local time must not be shifted to
    // another zone.
    EXPECT_EQ(D::format_datetime(local_days{year{2026} / 3 / 1} + hours{23} + minutes{59}), "01/03/2026");
    // Only the full 4-2-2 digit form is turned round, so "2026-3-1" stays. Slash dates get day and
    // month padded, but a two-digit year is not expanded. Other texts are just trimmed.
    const std::pair<const char*, const char*> texts[] = {
        {"2026-03-01T10:15:00", "01/03/2026"},
        {"  2026-03-01  ", "01/03/2026"},
        {"2026-03-01", "01/03/2026"},
        {"2026-3-1", "2026-3-1"},
        {"2026-xx-01", "2026-xx-01"},
        {"1/3/2026", "01/03/2026"},
        {"1/3/26", "01/03/26"},
        {"1//2026", "1//2026"},
        {" sin fecha ", "sin fecha"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [text, expected] : texts) EXPECT_EQ(D::format_datetime(text), expected) << text;
    EXPECT_EQ(D::format_datetime(Json(nullptr)), "");
    EXPECT_EQ(D::format_datetime(json_text::parse("[]")), "");
    // A number is written out as its digits and not read as a date.
    EXPECT_EQ(D::format_datetime(Json(20260301)), "20260301");
    EXPECT_EQ(D::format_datetime(Json("2026-03-01 08:00:00")), "01/03/2026");
}

TEST(AnnexDateFormat, CountsDigits) {
    EXPECT_EQ(D::count_digits("12/03/20"), 6u);
    EXPECT_EQ(D::count_digits(""), 0u);
    EXPECT_EQ(D::count_digits(Json(nullptr)), 0u);
    // A number is counted through its text form, so 2024 has four digits.
    EXPECT_EQ(D::count_digits(Json(2024)), 4u);
    EXPECT_EQ(D::count_digits(Json("a1b2")), 2u);
}

}  // namespace
}  // namespace fiscora
