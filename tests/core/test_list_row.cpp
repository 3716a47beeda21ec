/*
 * Checks the layout of a document list row and the text search built on such rows. A row is a
 * vector of values addressed by column constants; the first test pins those positions. The others
 * turn rows into lower-case search text, cache it by row id and match normalized queries against
 * it.
 */
#include <set>

#include <gtest/gtest.h>

#include "fiscora/utils/treeview_dte_columns.h"
#include "fiscora/utils/treeview_search_cache.h"

namespace fiscora {
namespace {

namespace cols = treeview_dte_columns;
namespace search = treeview_search_cache;

// A purchase row as the document browser fills it.
DteRow purchase_row() {
    // Cells not set below stay empty strings, so the row has its full width and each column index
    // is valid.
    DteRow row(cols::PURCHASES_ROW_SIZE, std::string());
    row[cols::COL_DTE_TYPE] = "03";
    row[cols::COL_NAME_DOCUMENT] = "Comprobante de Crédito Fiscal";
    row[cols::COL_GENERATION_CODE] = "ABC-123";
    row[cols::COL_CONTROL_NUMBER] = "DTE-03-M001P001-000000000000001";
    row[cols::COL_ISSUE_DATE] = "2024-01-15";
    row[cols::COL_NAME_LEGAL] = "Ferretería El Clavo";
    row[cols::COL_NET_AMOUNT] = 100.0;
    row[cols::COL_VAT] = 13.0;
    row[cols::COL_TOTAL] = 113.0;
    row[cols::COL_STATUS_TEXT] = "PROCESADO";
    row[cols::COL_CATEGORY] = "_purchases";
    row[cols::COL_CURRENT_PERIOD] = "2024-01";
    row[cols::COL_ITEM_DESCRIPTIONS] = "Clavos,Martillo";
    return row;
}

TEST(ListRow, PositionsAreDistinctAndContiguous) {
    const std::set<std::size_t> positions{
        cols::COL_DTE_TYPE,     cols::COL_NAME_DOCUMENT, cols::COL_GENERATION_CODE, cols::COL_CONTROL_NUMBER,
        cols::COL_ISSUE_DATE,   cols::COL_IDENTIFICATION, cols::COL_NAME_LEGAL,     cols::COL_NET_AMOUNT,
        cols::COL_VAT,          cols::COL_WITHHELD_VAT,   cols::COL_PERCEIVED_VAT,  cols::COL_INCOME_TAX,
        cols::COL_FOVIAL,       cols::COL_COTRANS,        cols::COL_OTHER_TAXES,    cols::COL_TOTAL,
        cols::COL_STATUS,       cols::COL_STATUS_TEXT,    cols::COL_CATEGORY,       cols::COL_CURRENT_PERIOD,
        cols::COL_RECEPTION_STAMP, cols::COL_ITEM_DESCRIPTIONS};
    // A set drops duplicates, so 22 entries mean 22 distinct positions; with a highest position of
    // 21 there can be no gap from 0 upwards.
    EXPECT_EQ(positions.size(), cols::PURCHASES_ROW_SIZE);
    EXPECT_EQ(*positions.rbegin(), cols::PURCHASES_ROW_SIZE - 1);
    EXPECT_EQ(cols::ROW_SIZE, 21u);
    EXPECT_EQ(cols::PURCHASES_ROW_SIZE, 22u);

    // An export keeps every position but the meta ones: 17 values, 18 with item descriptions.
    auto exported = [](std::size_t size) {
        std::size_t kept = 0;
        // Of 21 positions 4 are meta, which leaves 17; the item descriptions at the end are not
        // meta and make it 18.
        for (std::size_t p = 0; p < size; ++p) kept += cols::is_meta_column(p) ? 0 : 1;
        return kept;
    };
    EXPECT_EQ(exported(cols::ROW_SIZE), 17u);
    EXPECT_EQ(exported(cols::PURCHASES_ROW_SIZE), 18u);
    EXPECT_FALSE(cols::is_meta_column(cols::COL_ITEM_DESCRIPTIONS));
}

TEST(ListRow, SearchTextKeepsEachValueWithAndWithoutHyphens) {
    // A value with a hyphen is stored twice, "ab-1 ab1", so that a query finds it in either
    // spelling; "Cd" has none and appears once. The number keeps its decimal, "13.0".
    EXPECT_EQ(search::build_row_search_text({std::string("AB-1"), std::string("Cd"), 13.0}), "ab-1 ab1 cd 13.0");
    // An empty value still gets its separator, hence the leading space.
    EXPECT_EQ(search::build_row_search_text({std::string(), std::string("x")}), " x");
    EXPECT_EQ(search::build_row_search_text({}), "");
    // Lower-casing covers accented letters but keeps the accent, and hyphens are removed.
    EXPECT_EQ(search::normalize_text("ÁB-c-"), "ábc");
    // A query also loses its outer blanks, while those between words stay, as the next check
    // shows.
    EXPECT_EQ(search::normalize_query("  2024-01 \t"), "202401");
    EXPECT_EQ(search::normalize_query(" a b "), "a b");
}

TEST(ListRow, QueriesMatchCachedRows) {
    search::SearchCache cache;
    search::cache_row_values(cache, "row-1", {std::string("abc-123"), std::string("Crédito")});
    search::cache_row_values(cache, "row-2", purchase_row());
    search::cache_row_values(cache, "row-3", {std::string("a"), std::string("bcd")});
    // Edge cases worth keeping: "credito" misses "Crédito" because accents count. "a b" matches
    // row-3 since its text is "a bcd", so a match may run across neighbouring values, whereas "ab"
    // does not. A blank query matches even an id that was never cached, but a real query on such
    // an id does not.
    const struct {
        const char* row;
        const char* query;
        bool matches;
    } cases[] = {
        {"row-1", "ABC-123", true},     {"row-1", "abc123", true},     {"row-1", "credito", false},
        {"row-1", "CRÉD", true},        {"row-1", "   ", true},        {"row-2", "2024-01", true},
        {"row-2", "202401", true},      {"row-2", "procesado", true},  {"row-2", "_purchases", true},
        {"row-2", "martillo", true},    {"row-2", "113.0", true},      {"row-2", "ferretería el", true},
        {"row-2", "m001p001", true},    {"row-2", "zzz", false},       {"row-3", "a b", true},
        {"row-3", "ab", false},         {"never", "", true},           {"never", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(search::cached_query_match(cache, c.row, c.query), c.matches) << c.row << " / " << c.query;
    }
}

// Caching the same id again must replace the text, not append to it; otherwise a row would still
// be found by values it no longer has.
TEST(ListRow, RecachingReplacesTheEarlierText) {
    search::SearchCache cache;
    search::cache_row_values(cache, "id", {std::string("old")});
    search::cache_row_values(cache, "id", {std::string("new")});
    EXPECT_FALSE(search::cached_query_match(cache, "id", "old"));
    EXPECT_TRUE(search::cached_query_match(cache, "id", "new"));
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace fiscora
