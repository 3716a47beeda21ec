/*
 * Checks how the purchase history of one business is kept: a row per document in a JSON file per
 * month, mirrored by a cache that the models of that business share. Most tests save through
 * set_document or _register_dte_history and then open the month file directly with DocumentStore,
 * so the disk is compared with the cache. Others write rows straight to disk and load them through
 * the model. Because the cache outlives a single model, the fixture drops it around each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

// The same number appears as the "654" folder in history_dir, so the two have to change together.
const Uint128 BIZ = Uint128::from_u64(654);

BusinessDocuments business_numbers() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

class HistoryTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    // The cache is keyed by business rather than owned by a model, so entries of one test would
    // otherwise answer lookups in the next.
    void SetUp() override { JsonReaderDteModel::_drop_shared_history_cache(BIZ); }
    void TearDown() override { JsonReaderDteModel::_drop_shared_history_cache(BIZ); }

    std::unique_ptr<JsonReaderDteModel> open(std::string year = "2024", std::string month = "03") {
        return std::make_unique<JsonReaderDteModel>(Session::instance(), year, month, BIZ, business_numbers());
    }
    fs::path history_dir() const { return env.data() / "654" / "DTES" / "history"; }
    // For "2024" and "03" this gives 2024/dte_history_2024_03.json under the history folder. The
    // month must already be padded, since the text is used as it stands.
    fs::path month_file(const std::string& y, const std::string& m) const {
        return history_dir() / y / ("dte_history_" + y + "_" + m + ".json");
    }
    // The result is dereferenced unchecked, so the code must be one that guuid_as_int can parse.
    static DocId id_of(const std::string& code) { return *DocumentManager::guuid_as_int(code); }
    static Json purchase(int n = 1) { return fx::build_dte({.type = "03", .code = fx::code_for(n)}); }
    // Writes behind the model's back: the cache does not learn of the row until a load reads the
    // file. The row carries no moved_from or timestamps.
    void write_row(const fs::path& file, int n, const std::string& period, const std::string& category) {
        fs::create_directories(file.parent_path());
        DocumentStore(file).table().upsert(id_of(fx::code_for(n)),
                                           JsonObject{{"codigo_generacion", fx::code_for(n)},
                                                      {"current_period", period},
                                                      {"original_period", period},
                                                      {"category", category},
                                                      {"date_source", "DTE"}});
    }
};

TEST(HistoryMonths, FourMonthsFromAPeriod) {
    using M = JsonReaderDteModel;
    // The window is the given month and the three after it, so November 2024 runs over the year
    // end to February 2025.
    const std::set<YearMonth> from_november{{2024, 11}, {2024, 12}, {2025, 1}, {2025, 2}};
    EXPECT_EQ(M::_get_months_from_period("2024-11"), from_november);
    EXPECT_EQ(M::_get_months_from_period("2024-03"), (std::set<YearMonth>{{2024, 3}, {2024, 4}, {2024, 5}, {2024, 6}}));
    EXPECT_EQ(M::_get_months_from_period("2024-12"), (std::set<YearMonth>{{2024, 12}, {2025, 1}, {2025, 2}, {2025, 3}}));
    for (auto bad : {"", "2024", "2024-13", "abcd-ef", "2024-00"}) EXPECT_TRUE(M::_get_months_from_period(bad).empty()) << bad;
}

TEST_F(HistoryTest, RowsFollowAMove) {
    auto march = open("2024", "03");
    Json doc = purchase();
    ASSERT_TRUE(march->set_document(doc, fx::code_for(1)).ok);
    // A second save of the same document must replace its row, not add one.
    Json again = purchase();
    ASSERT_TRUE(march->set_document(again, fx::code_for(1)).ok);
    {
        const auto rows = DocumentStore(month_file("2024", "03")).table().all();
        ASSERT_EQ(rows.size(), 1u);
        const auto& row = rows[0].members;
        EXPECT_EQ(row.at("codigo_generacion"), Json(fx::code_for(1)));
        EXPECT_EQ(row.at("current_period"), "2024-03");
        EXPECT_EQ(row.at("original_period"), "2024-03");
        EXPECT_EQ(row.at("category"), "_purchases");
        EXPECT_EQ(row.at("date_source"), "DTE");
        EXPECT_FALSE(row.at("updated_at").as_string().empty());
        EXPECT_EQ(row.at("created_at"), row.at("updated_at"));
        EXPECT_EQ(row.at("moved_from"), JsonArray{});
    }

    auto april = open("2024", "04");
    Json moved = purchase();
    // The trailing arguments let the document change month and record USER as the date source; a
    // plain save in another month is refused, as the load test shows.
    ASSERT_TRUE(april->set_document(moved, fx::code_for(1), std::nullopt, "USER", true).ok);
    EXPECT_EQ(DocumentStore(month_file("2024", "03")).table().size(), 0u);
    const auto april_row = DocumentStore(month_file("2024", "04")).table().get(id_of(fx::code_for(1)));
    ASSERT_TRUE(april_row);
    const auto& moved_from = april_row->members.at("moved_from").as_array();
    ASSERT_EQ(moved_from.size(), 1u);
    EXPECT_EQ(moved_from[0].at("period"), "2024-03");
    EXPECT_TRUE(moved_from[0].as_object().contains("moved_at"));
    EXPECT_EQ(april_row->members.at("date_source"), "USER");

    auto may = open("2024", "05");
    Json moved_again = purchase();
    ASSERT_TRUE(may->set_document(moved_again, fx::code_for(1), std::nullopt, "USER", true).ok);
    const auto may_row = DocumentStore(month_file("2024", "05")).table().get(id_of(fx::code_for(1)));
    ASSERT_TRUE(may_row);
    const auto& both = may_row->members.at("moved_from").as_array();
    // A second move appends to the trail, oldest first, so March is still there after April is
    // added.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].at("period"), "2024-03");
    EXPECT_EQ(both[1].at("period"), "2024-04");
    EXPECT_EQ(DocumentStore(month_file("2024", "04")).table().size(), 0u);
}

TEST_F(HistoryTest, LoadTakesPurchasesAndOlderYearFileOnlyAddsWhatIsMissing) {
    write_row(month_file("2024", "04"), 1, "2024-04", "_purchases");
    write_row(month_file("2024", "04"), 2, "2024-04", "_consumer_sales");  // a sale: ignored
    const fs::path legacy = history_dir() / "dte_history_2024.json";
    write_row(legacy, 1, "2024-06", "_purchases");  // loses against the month file
    write_row(legacy, 3, "2024-05", "_other_purchases");

    auto model = open("2024", "04");
    // The window is April to July 2024, which is why July counts as loaded further down although
    // it has no file.
    model->_load_history_for_periods(JsonReaderDteModel::_get_months_from_period("2024-04"));
    const auto one = model->cached_history(fx::code_for(1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->current_period, "2024-04");
    EXPECT_FALSE(one->legacy);
    EXPECT_FALSE(model->cached_history(fx::code_for(2)));
    const auto three = model->cached_history(fx::code_for(3));
    ASSERT_TRUE(three);
    EXPECT_TRUE(three->legacy);
    EXPECT_EQ(three->month, 5);

    // The rule answers from the cache: a purchase recorded in April is refused in March.
    auto march = open("2024", "03");
    Json doc = purchase(1);
    EXPECT_EQ(march->set_document(doc, fx::code_for(1)).code, "ERROR_DUPLICATE_PERIOD");

    // A month without a file is marked loaded; rows this model writes later are in the cache already.
    auto cache = JsonReaderDteModel::_shared_history_cache(BIZ);
    EXPECT_TRUE(cache->loaded_months.contains({2024, 7}));
    auto july = open("2024", "07");
    Json newer = purchase(9);
    ASSERT_TRUE(july->set_document(newer, fx::code_for(9)).ok);
    // No load runs between the save and this lookup, so the entry comes from the write itself.
    EXPECT_EQ(july->cached_history(fx::code_for(9))->current_period, "2024-07");
}

TEST_F(HistoryTest, DeleteRemovesTheRowWhereTheCacheSaysItIs) {
    auto april = open("2024", "04");
    Json doc = purchase();
    ASSERT_TRUE(april->set_document(doc, fx::code_for(1)).ok);
    auto march = open("2024", "03");
    // The model is opened for March but the row lies in April's file; it is found through the
    // cached period, not the model's own month.
    EXPECT_TRUE(march->_delete_from_history(fx::code_for(1)));
    EXPECT_EQ(DocumentStore(month_file("2024", "04")).table().size(), 0u);
    EXPECT_FALSE(march->cached_history(fx::code_for(1)));
    // Once row and cache entry are gone, a repeated delete reports false.
    EXPECT_FALSE(march->_delete_from_history(fx::code_for(1)));
    EXPECT_FALSE(march->_delete_from_history());
}

TEST_F(HistoryTest, SharedCacheTakesWritesFromSeveralThreads) {
    constexpr int THREADS = 4;
    constexpr int EACH = 15;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        // The worker number is captured by value because the loop goes on changing it while the
        // threads run.
        workers.emplace_back([&, t] {
            auto model = open("2024", "03");
            for (int i = 0; i < EACH; ++i) {
                // Gives each thread its own block of codes: 100 to 114 for the first, 145 to 159
                // for the last, so no two threads write the same row.
                const int n = 100 + t * EACH + i;
                model->_register_dte_history(fx::code_for(n), "2024-03", "2024-03", "_purchases", "DTE",
                                             id_of(fx::code_for(n)));
                // Loads May to August between the writes to March, so loading and registering
                // compete for the same cache.
                model->_load_history_for_periods(JsonReaderDteModel::_get_months_from_period("2024-05"));
                (void)model->cached_history(fx::code_for(n));
            }
        });
    }
    for (auto& w : workers) w.join();
    auto model = open();
    for (int n = 100; n < 100 + THREADS * EACH; ++n) EXPECT_TRUE(model->cached_history(fx::code_for(n))) << n;
    // All 60 rows must be on disk; a lost update between two writers of the file would leave
    // fewer.
    EXPECT_EQ(DocumentStore(month_file("2024", "03")).table().size(), static_cast<std::size_t>(THREADS * EACH));
}

}  // namespace
