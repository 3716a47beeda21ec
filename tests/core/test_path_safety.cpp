/*
 * Checks the functions that turn dates, codes and names into parts of file paths. Each part
 * function returns an empty optional for text it does not accept, so a caller must test the result
 * before building a path. export_name() differs in that it cleans the name and, when nothing
 * usable is left, falls back to a second one. Containment is tested on whole paths, with the
 * folder itself counted as inside.
 */
#include "fiscora/utils/path_safety.h"

#include <gtest/gtest.h>

namespace ps = fiscora::path_safety;
namespace fs = std::filesystem;

TEST(PathSafety, AcceptsOnlyRealCalendarDatesInIsoForm) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The form and the calendar both have to hold: 2024 is a leap year and has a 29 February, 2023
    // is not. Blanks around the date, a time after it and full-width digits are refused, not
    // trimmed or converted.
    const Case cases[] = {
        {"2024-03-15", true},  {"2024-02-29", true},     {"2023-12-31", true},   {"2024-02-30", false},
        {"2023-02-29", false}, {"2024-13-01", false},    {"2024-00-10", false},  {"2024-01-00", false},
        {"0000-01-01", false}, {"../../x-01-01", false}, {"2024-3-15", false},   {"2024/03/15", false},
        {"2024-03-15T10:00", false}, {" 2024-03-15", false}, {"", false},        {"２０２４-03-15", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ps::parse_iso_date(c.text).has_value(), c.valid) << c.text;
    const auto date = ps::parse_iso_date("2024-02-29");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->year, 2024);
    EXPECT_EQ(date->month, 2);
    EXPECT_EQ(date->day, 29);
}

TEST(PathSafety, WritesYearsAndMonthsAsValidatedDigits) {
    EXPECT_EQ(ps::year_component(2024), "2024");
    // Numbers are padded to four digits, so 987 becomes "0987". Years from 1 to 9999 fit, and
    // anything outside gives no value.
    EXPECT_EQ(ps::year_component(987), "0987");
    EXPECT_FALSE(ps::year_component(0));
    EXPECT_FALSE(ps::year_component(10000));
    EXPECT_EQ(ps::month_component(4), "04");
    EXPECT_EQ(ps::month_component(12), "12");
    EXPECT_FALSE(ps::month_component(13));
    // As text, a month may have one or two digits and comes out with two.
    EXPECT_EQ(ps::month_component(std::string_view("3")), "03");
    EXPECT_EQ(ps::month_component(std::string_view("03")), "03");
    for (std::string_view bad : {"13", "00", "", "1a", "/1", "003", ".."})
        EXPECT_FALSE(ps::month_component(bad)) << bad;
    // A year given as text must already be four plain digits: "24" is refused, not padded as a
    // number would be.
    for (std::string_view bad : {"24", "20245", "../x", "２０２４", "-202"}) EXPECT_FALSE(ps::year_component(bad)) << bad;
}

TEST(PathSafety, GivesCodesOneUpperCaseHyphenatedForm) {
    const std::string canonical = "123E4567-E89B-12D3-A456-426614174000";
    for (std::string_view code : {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
                                  "{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
                                  "URN:UUID:{123E4567E89B12D3A456426614174000}"})
        EXPECT_EQ(ps::code_component(code), canonical) << code;
    // Near misses: a last group one digit short or long, hyphens left out in part or misplaced, a
    // letter that is not hexadecimal, text after the code and a brace that is never closed.
    // Hyphens must all be present or all absent.
    for (std::string_view bad : {"ABC", "", "../../../../etc/passwd", "123e4567-e89b-12d3-a456-42661417400",
                                 "123e4567-e89b-12d3-a456-4266141740000", "123e4567e89b-12d3-a456-426614174000",
                                 "1-23e4567e89b12d3a456426614174000", "123g4567-e89b-12d3-a456-426614174000",
                                 "123e4567-e89b-12d3-a456-426614174000.pdf", "{123e4567e89b12d3a456426614174000"})
        EXPECT_FALSE(ps::code_component(bad)) << bad;
}

TEST(PathSafety, KeepsNamesAndPathsInsideTheirFolder) {
    // Only the exact names "." and ".." are refused, so "..hidden" is an ordinary name.
    for (std::string_view good : {"factura.pdf", "ABC", "a b.json", "café.pdf", "..hidden"})
        EXPECT_TRUE(ps::name_component(good)) << good;
    // The length is given for the text with a zero byte, because it would otherwise end at "a" and
    // be accepted.
    for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "..\\x", "/etc", "C:evil", std::string_view("a\0b", 3), "tab\t"})
        EXPECT_FALSE(ps::name_component(bad)) << bad;

    const fs::path base = "/data/123/DTES";
    EXPECT_TRUE(ps::is_inside(base, base / "2024" / "dte-2024-03.json"));
    EXPECT_TRUE(ps::is_inside(base, base));
    EXPECT_FALSE(ps::is_inside(base, base / ".." / "x"));
    // "DTESX" begins with the text "DTES" but is another folder, so comparing the paths as plain
    // strings would be wrong.
    EXPECT_FALSE(ps::is_inside(base, "/data/123/DTESX/a"));
    EXPECT_FALSE(ps::is_inside(base, "/etc/passwd"));
    EXPECT_EQ(ps::child(base, "2024"), base / "2024");
    EXPECT_FALSE(ps::child(base, ".."));
    EXPECT_FALSE(ps::child(base, "../../x"));
}

TEST(PathSafety, ExportNamesFitEveryFileSystem) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // Separators and other reserved characters become "_", while blanks at the ends and trailing
    // dots are dropped, which leaves nothing of "...". Windows device names count in any case and
    // with an extension, so "nul.json" takes the fallback. "COM10" is no device name and stays.
    const Case cases[] = {
        {"Panadería Ñandú, S.A. de C.V.", "Panadería Ñandú, S.A. de C.V"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"A/B\\C:D*E?F\"G<H>I|J", "A_B_C_D_E_F_G_H_I_J"},
        {"  tab\there  ", "tab_here"},
        {"CON", "1234"},
        {"nul.json", "1234"},
        {"Com7", "1234"},
        {"LPT1 .txt", "1234"},
        {"COM10", "COM10"},
        {"CONTADORES", "CONTADORES"},
        {"", "1234"},
        {"...", "1234"},
        {"   ", "1234"},
    };
    for (const auto& c : cases) EXPECT_EQ(ps::export_name(c.name, "1234"), c.expected) << c.name;
    // The fallback is cleaned too, and never leaves an empty name.
    EXPECT_EQ(ps::export_name("", "a/b"), "a_b");
    // Both the name and the fallback are device names, so the last resort "_" is used.
    EXPECT_EQ(ps::export_name("AUX", "NUL"), "_");
    // Long names are cut on a character boundary.
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "é";
    // 100 letters of two bytes make 200, over the limit of 150. An even size shows that no letter
    // was cut in half.
    const std::string cut = ps::export_name(accents, "1");
    EXPECT_LE(cut.size(), 150u);
    EXPECT_EQ(cut.size() % 2, 0u);
    EXPECT_TRUE(ps::name_component(cut).has_value());
}
