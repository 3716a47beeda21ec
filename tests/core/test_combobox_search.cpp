// Fuzzy search of the searchable combobox: normalisation, the gestalt ratio,
// the score with its quick-ratio cut, ranking and resolution of typed text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fiscora/utils/combobox_search.h"

using fiscora::ComboboxPayload;
using fiscora::ComboboxSearch;
using fiscora::normalize_search_text;
using fiscora::normalize_search_text_u32;
using fiscora::QueryMatcher;

namespace {

// Order and wording matter to the tests below: they assert positions, three labels share "cultivo"
// and two share "algodón", which gives the ties that ranking has to settle.
const std::vector<std::pair<std::string, std::string>> ACTIVITIES = {
    {"01111", "Cultivo de cereales excepto arroz y para forrajes"},
    {"01161", "Cultivo de algodón"},
    {"01162", "Cultivo de fibras vegetales excepto algodón"},
    {"56101", "Restaurantes"},
    {"62010", "Programación informática"},
};

TEST(ComboboxSearchTest, NormalisationDropsCaseAccentsAndPunctuation) {
    // A hyphen separates words and becomes a blank, while an underscore stays. Runs of blanks,
    // tabs and line breaks shrink to one blank, and text made of nothing but punctuation or blanks
    // ends up empty.
    const std::pair<const char*, const char*> cases[] = {
        {"ALGODÓN!", "algodon"},
        {"  Programación   informática ", "programacion informatica"},
        {"a-b_c, d\t\ne", "a b_c d e"},
        {"Ñandú (ﬁbra)", "nandu fibra"},  // compatibility decomposition of the ligature
        {"¡¿!?", ""},
        {"   ", ""},
    };
    for (const auto& [raw, normal] : cases) EXPECT_EQ(normalize_search_text(raw), normal) << raw;
}

TEST(ComboboxSearchTest, GestaltRatioTakesEarliestBlockInTheQueryOnTies) {
    // The ratio is twice the matching characters over both lengths: " restaurante" gives 12
    // characters, and lengths of 20 and 18 make 24 / 38. Matching takes the longest common block,
    // then repeats on the text to its left and to its right. For "tide" in "diet" the block is
    // "t", at the end of the item, so nothing is left to match and the count is 1. The other way
    // round "d" matches first and "e" still follows, which gives 2.
    struct Case {
        const char* query;
        const char* item;
        std::size_t matching;
        double ratio;
    };
    // "tide"/"diet" differ by direction: ties go to the block earliest in the query.
    const Case cases[] = {
        {"servicio restaurante", "56101 restaurantes", 12, 24.0 / 38},
        {"tide", "diet", 1, 0.25},
        {"diet", "tide", 2, 0.5},
        {"abxcd", "cdxab", 2, 0.4},
        {"abcab", "bcaab", 4, 0.8},
        {"qabxcd", "abycdf", 4, 8.0 / 12},
        {"hello world", "world hello", 5, 10.0 / 22},
        {"xyz", "56101 restaurantes", 0, 0.0},
    };
    for (const auto& c : cases) {
        const QueryMatcher matcher(normalize_search_text_u32(c.query));
        const auto item = normalize_search_text_u32(c.item);
        EXPECT_EQ(matcher.matching_characters(item), c.matching) << c.query << " / " << c.item;
        // The expected values are written as fractions, so a tiny tolerance absorbs floating-point
        // rounding.
        EXPECT_NEAR(matcher.ratio(item), c.ratio, 1e-12) << c.query << " / " << c.item;
        // The quick ratio must be an upper bound. Otherwise the early cut could drop an item whose
        // full ratio would have been good enough.
        EXPECT_GE(matcher.quick_ratio(item), matcher.ratio(item));
    }
}

TEST(ComboboxSearchTest, ScoreCombinesTokensRatioAndContainment) {
    const QueryMatcher matcher(normalize_search_text_u32("servicio restaurante"));
    const auto parts = fiscora::similarity_parts(matcher, normalize_search_text_u32("56101 Restaurantes"));
    // One of the two query words is found: "restaurante" inside "restaurantes", while "servicio"
    // is missing.
    EXPECT_DOUBLE_EQ(parts.token_score, 0.5);
    EXPECT_NEAR(parts.sequence_ratio, 0.632, 0.0005);
    // The score lies between the token score of 0.5 and the ratio of 0.632, about a third of the
    // way up, so words found weigh more than the letter sequence.
    EXPECT_NEAR(parts.score, 0.546, 0.0005);

    // Contained, one of one words found.
    EXPECT_DOUBLE_EQ(fiscora::similarity("ALGODÓN!", "01161 Cultivo de algodón"), 1.0);
    // The item is far longer than the query, which makes the plain ratio low, yet containment
    // still gives the full score. Both algodón entries therefore tie.
    EXPECT_DOUBLE_EQ(fiscora::similarity("ALGODÓN!", "01162 Cultivo de fibras vegetales excepto algodón"), 1.0);
    // Nothing in common: cut by the quick ratio before the full ratio.
    const QueryMatcher xyz(normalize_search_text_u32("xyz"));
    const auto cut = fiscora::similarity_parts(xyz, normalize_search_text_u32("56101 Restaurantes"));
    EXPECT_LT(cut.quick_ratio, 0.2);
    EXPECT_EQ(cut.score, 0.0);
    // Empty sides score nothing; a weak score under 0.25 becomes 0.
    EXPECT_EQ(fiscora::similarity("", "abc"), 0.0);
    // "!!" normalises to nothing, so it counts as an empty side although the raw text is not
    // empty.
    EXPECT_EQ(fiscora::similarity("abc", "!!"), 0.0);
    // Both letters occur but in reverse order, so one character matches: 2 * 1 / 12 is about
    // 0.167, and no whole word is found to lift it.
    EXPECT_EQ(fiscora::similarity("ab", "bxxxxxxxxa"), 0.0);
}

TEST(ComboboxSearchTest, RankingIsByScoreThenCatalogueOrder) {
    ComboboxSearch search;
    search.set_items(ACTIVITIES);
    // Pairs make a mapping whose item text is the key, a blank and the label. The plain lists
    // further down have no keys.
    ASSERT_TRUE(search.is_mapping());
    EXPECT_EQ(search.items()[1], "01161 Cultivo de algodón");

    const auto algodon = search.rank("ALGODÓN!");
    // Guards the indexing below. Results are positions in the item list, and both entries score
    // 1.0, so position 1 comes before 2.
    ASSERT_GE(algodon.size(), 2u);
    EXPECT_EQ(algodon[0], 1u);
    EXPECT_EQ(algodon[1], 2u);

    const auto cultivo = search.rank_scored("cultivo");
    ASSERT_EQ(cultivo.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cultivo[i].first, i);  // three equal scores, item order kept
        EXPECT_DOUBLE_EQ(cultivo[i].second, 1.0);
    }
    EXPECT_TRUE(search.rank("   ").empty());
    EXPECT_TRUE(search.rank("zzzz").empty());

    // Better scores first, whatever their place in the list.
    ComboboxSearch plain;
    // The middle entry contains both query words and the other two have one each, so it must
    // overtake the item listed before it.
    plain.set_items(std::vector<std::string>{"restaurante", "servicio de restaurante", "servicio"});
    const auto ranked = plain.rank("servicio restaurante");
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0], 1u);
}

TEST(ComboboxSearchTest, ResolverRulesInOrder) {
    ComboboxSearch search;
    search.set_items(ACTIVITIES);
    // The payload keeps key and label apart as well as joined, so a caller need not split the
    // display text again.
    const ComboboxPayload algodon{{"key", "01161"}, {"label", "Cultivo de algodón"}, {"display", "01161 Cultivo de algodón"}};
    // An empty key marks text that must resolve to nothing.
    struct Case {
        const char* text;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"01161 Cultivo de algodón", "01161"},  // display
        {" 56101 ", "56101"},                   // key
        {"cultivo de algodon", "01161"},        // normalised label
        {"CULTIVO-DE-ALGODÓN", "01161"},
        {"restaurantes", "56101"},              // normalised label
        {"programacion", "62010"},              // best rank, contained
        {"servicio restaurante", "56101"},      // best rank at 0.546
        {"servicio de comida", std::nullopt},   // below 0.45 everywhere
        {"xyz", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto payload = search.resolve(c.text);
        if (!c.key) {
            // The streamed message is evaluated only when the expectation fails, that is when a
            // payload exists, so reading "key" here does not touch an empty optional.
            EXPECT_FALSE(payload.has_value()) << c.text << " resolved to " << payload->at("key");
            continue;
        }
        ASSERT_TRUE(payload.has_value()) << c.text;
        EXPECT_EQ(payload->at("key"), *c.key) << c.text;
        // Whichever rule found the entry, the payload has the same three fields.
        EXPECT_EQ(payload->size(), 3u);
    }
    EXPECT_EQ(*search.resolve("cultivo de algodon"), algodon);
    EXPECT_EQ(*search.payload_for_display("01161 Cultivo de algodón"), algodon);
    // This lookup takes the complete display text and nothing else. The bare key, which resolve()
    // accepts, finds no entry here.
    EXPECT_FALSE(search.payload_for_display("01161").has_value());

    // Plain items: any non-empty text is its own value.
    ComboboxSearch plain;
    plain.set_items(std::vector<std::string>{"uno", "dos"});
    // The text is trimmed and handed back under "value", even though it matches neither item, so
    // free text is accepted in a plain list.
    EXPECT_EQ(*plain.resolve(" cualquier cosa "), (ComboboxPayload{{"value", "cualquier cosa"}}));
    EXPECT_FALSE(plain.resolve("").has_value());
}

}  // namespace
