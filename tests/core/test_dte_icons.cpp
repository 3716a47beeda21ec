// Status codes to emoji, and the rows of the status guide.
#include <gtest/gtest.h>

#include "fiscora/utils/dte_icons.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_store.h"
#include "fiscora/session.h"

namespace {

using fiscora::get_status_emoji;
using fiscora::StatusIconFlags;

// Flags refine a code and do not replace the lookup. Observations change the emoji of a success
// but leave ERROR_MH as it is, and a locked period turns a duplicate-period error into the lock.
// Codes that are not in the table get the question mark.
TEST(DteIconsTest, CodesAndFlagsGiveTheirEmoji) {
    struct Case {
        const char* code;
        StatusIconFlags flags;
        const char* emoji;
    };
    const Case cases[] = {
        {"SUCCESS", {}, "\u2705"},
        {"success", {.has_observations = true}, "\U0001F9D0"},
        {"SUCCESS", {.has_observations = true}, "\U0001F9D0"},
        {"Success", {}, "\u2753"},  // keys are exact
        {"ERROR_DUPLICATE_PERIOD", {}, "\U0001F500"},
        {"ERROR_DUPLICATE_PERIOD", {.period_locked = true}, "\U0001F510"},
        {"PERIOD_LOCKED", {}, "\U0001F510"},
        {"PERIOD_LOCKED", {.period_locked = true}, "\U0001F510"},
        {"DTE_TRANSITIONAL", {.is_transitional = true}, "\U0001F198"},
        {"failed", {}, "\u26A0"},
        {"error", {}, "\u2753"},
        {"waiting", {}, "\u2753"},
        {"ERROR_MOVE_FAILED", {}, "\u2699"},
        {"ERROR_ROLLBACK_MOVE", {}, "\u2699"},
        {"ERROR_PROCESSING_DOCUMENT", {}, "\u2753"},
        {"", {}, "\u2753"},
        {"ERROR_MH", {.has_observations = true}, "\u26A0"},
    };
    // The code is printed on failure because the emoji alone would not tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(get_status_emoji(c.code, c.flags), c.emoji) << c.code;
    // Pins the size of the table, so adding or removing a status code means changing this number
    // as well.
    EXPECT_EQ(fiscora::DTE_STATUS_ICONS().size(), 23u);
}

TEST(DteIconsTest, GuideRowsForTheBrowserAndTheImportWindow) {
    fiscora::fixtures::TempDir dir;
    // Set before the text store is made, so that anything kept under the data path lands in this
    // test's own temporary folder.
    fiscora::set_data_path_for_tests(dir.path() / "data");
    auto& texts = fiscora::testing::fresh_text_store("es");

    const auto browser = fiscora::emoji_guide_rows(texts, "dte");
    // Has to stop the test on a mismatch: the loop below uses the same index on a fixed array of
    // eleven entries.
    ASSERT_EQ(browser.size(), 11u);
    const char* browser_emoji[] = {"\u2705", "\U0001F9D0", "\u23F3", "\U0001F6E1", "\U0001F198", "\U0001F510",
                                   "\U0001F6AB", "\u2696", "\u21A9", "\u274C", "\u26A0"};
    for (size_t i = 0; i < browser.size(); ++i) EXPECT_EQ(browser[i].emoji, browser_emoji[i]) << i;
    EXPECT_EQ(browser[0].description, "Éxito");
    EXPECT_EQ(browser[1].description, "Éxito (Observaciones)");
    EXPECT_EQ(browser[10].description, "Error de Consulta MH");

    const auto import = fiscora::emoji_guide_rows(texts, "insert");
    ASSERT_EQ(import.size(), 12u);
    const char* import_codes[] = {"SUCCESS", "ERROR_ENVIRONMENT", "ERROR_SIGNATURE", "ERROR_RECEPTION_STAMP",
                                  "DTE_NOT_BELONG", "ERROR_DUPLICATE_PERIOD", "ERROR_INVALID_DATA",
                                  "DTE_TYPE_INACTIVE", "DTE_PROTECTED", "DTE_TRANSITIONAL", "PERIOD_LOCKED",
                                  "DTE_EVENT_UNSUPPORTED"};
    for (size_t i = 0; i < import.size(); ++i) {
        // Import rows are compared with the lookup itself, without flags, so the guide cannot
        // drift from the emoji shown for the same code.
        EXPECT_EQ(import[i].emoji, get_status_emoji(import_codes[i])) << i;
        EXPECT_FALSE(import[i].description.empty()) << import_codes[i];
    }
    // The same store object switches language, and rows requested afterwards must follow it.
    texts.set_language("en");
    EXPECT_EQ(fiscora::emoji_guide_rows(texts, "dte")[1].description, "Success (Observations)");
}

}  // namespace
