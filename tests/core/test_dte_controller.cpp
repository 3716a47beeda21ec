/*
 * Drives the controller against a temporary store and checks what ends up in the month files, the
 * totals of month and year, and the history shared per business. A document goes in singly or in a
 * batch, is grouped by period and type, is stored through a cached month model, and has its
 * amounts added to both totals. Deletes and moves take the same path backwards. Many tests build
 * on their earlier steps, so the expected sums are running balances and the order of the calls
 * matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/json_reader_dte_totals_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

// The decimal form of this number is also the folder name that dtes() builds, so the two have to
// change together.
const Uint128 BIZ = Uint128::from_u64(4321);

BusinessDocuments business_numbers() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

// The generation code depends on n alone. Calling this twice with the same n and another amount
// therefore gives a new version of the same document, not a second document.
Json purchase(int n, double gravada = 100.0, std::string date = "2024-03-15", std::string type = "03") {
    return fx::build_dte({.type = type, .code = fx::code_for(n), .date = date, .gravada = gravada});
}

// The item holds its own copy of the document, so what a batch writes into it does not reach the
// original. The tag defaults to the document's type; invalidation events have to pass theirs. A
// missing code or type throws here, before the controller is involved.
DteBatchItem item_of(const Json& dte, std::string tag = "") {
    const auto& ident = dte.at("identificacion").as_object();
    return {dte, std::string(ident.at("codigoGeneracion").as_string()),
            tag.empty() ? std::string(ident.at("tipoDte").as_string()) : tag};
}

// Months are keyed without a leading zero here, although periods are written "03" elsewhere. The
// lock check has to bring the two forms together.
JsonObject locked_march() {
    return {{"2024", JsonObject{{"is_fully_locked", false}, {"months", JsonObject{{"3", true}}}}}};
}

class ControllerTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    TranslationsModel* texts = nullptr;
    void SetUp() override {
        texts = &fiscora::testing::fresh_text_store("es");
        // The history cache is static and keyed by business, and the tests here share one
        // business. Dropping it before and after each test keeps one test's documents from looking
        // like duplicates in the next.
        JsonReaderDteModel::_drop_shared_history_cache(BIZ);
    }
    void TearDown() override { JsonReaderDteModel::_drop_shared_history_cache(BIZ); }

    std::unique_ptr<JsonReaderDteController> controller() {
        return std::make_unique<JsonReaderDteController>(&Session::instance(), BIZ, business_numbers(), texts);
    }
    fs::path dtes() const { return env.data() / "4321" / "DTES"; }

    // Decrypted totals row of type `type` in the month file and in the year file.
    std::pair<std::optional<JsonObject>, std::optional<JsonObject>> totals(const std::string& month, const std::string& type,
                                                                           const std::string& year = "2024") {
        // Opens the totals apart from the controller, so the tests see what was stored and not
        // what the controller holds in memory. Callers pass the type as "3" although the documents
        // carry "03".
        JsonReaderDteTotalsModel model(Session::instance(), year, month, BIZ, type);
        return {model.get_document_totals(), model.get_document_totals_year()};
    }
    static double value(const std::optional<JsonObject>& row, const char* key) {
        // A missing row and a missing key both give -1. The amounts expected in these tests are
        // positive, so absence cannot pass for a real sum.
        if (!row || !row->contains(key)) return -1;
        return row->at(key).to_number<double>();
    }
};

TEST_F(ControllerTest, CacheKeepsTheSixMostRecentlyUsedMonths) {
    auto ctl = controller();
    std::vector<JsonReaderDteModel*> models;
    // The months are requested as "1" to "6", while later calls use "01". Both spellings have to
    // reach the same cache entry, or January would be opened twice.
    for (int m = 1; m <= 6; ++m) models.push_back(ctl->_get_dte_model("2024", std::to_string(m), false));
    // Asking January again makes February the next to go.
    EXPECT_EQ(ctl->_get_dte_model("2024", "01", false), models[0]);
    // After January is renewed the order is 2, 3, 4, 5, 6, 1. July pushes out February, then
    // August pushes out March, which leaves 4, 5, 6, 1, 7, 8.
    ctl->_get_dte_model("2024", "07", false);
    EXPECT_TRUE(models[0]->is_open());
    // The evicted model is asked through a pointer handed out earlier. Eviction must therefore
    // close a model without destroying it, since callers may still hold it.
    EXPECT_FALSE(models[1]->is_open());
    ctl->_get_dte_model("2024", "08", false);
    EXPECT_FALSE(models[2]->is_open());
    const std::vector<Period> expected{{"2024", "04"}, {"2024", "05"}, {"2024", "06"},
                                       {"2024", "01"}, {"2024", "07"}, {"2024", "08"}};
    EXPECT_EQ(ctl->cached_periods(), expected);
    EXPECT_EQ(models[0]->json_reader_dte_controller, ctl.get());
}

TEST_F(ControllerTest, SeventhMonthDropsTheFirstAndPeriodExistsCreatesNothing) {
    auto ctl = controller();
    JsonReaderDteModel* first = ctl->_get_dte_model("2024", "01", false);
    for (int m = 2; m <= 6; ++m) ctl->_get_dte_model("2024", std::to_string(m), false);
    EXPECT_TRUE(first->is_open());
    ctl->_get_dte_model("2024", "07", false);
    EXPECT_FALSE(first->is_open());
    EXPECT_EQ(ctl->cached_periods().front(), (Period{"2024", "02"}));

    // Asking about September must answer from what exists. Opening a model to find out would
    // create the file, and the question would then make itself true.
    EXPECT_FALSE(ctl->period_exists("2024", 9));
    EXPECT_FALSE(fs::exists(dtes() / "2024" / "dte-2024-09.json"));
    EXPECT_TRUE(ctl->period_exists("2024", 3));
    JsonReaderDteController without_business(&Session::instance(), std::nullopt, {}, texts);
    EXPECT_FALSE(without_business.period_exists("2024", 3));
}

TEST_F(ControllerTest, BatchGroupsByMonthAndTypeAndSummarises) {
    auto ctl = controller();
    std::vector<DteBatchItem> none;
    const auto empty = ctl->insert_batch(none);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.message, "No documents to process");
    EXPECT_TRUE(empty.results.empty());
    // An empty batch succeeds without creating even the base folder.
    EXPECT_FALSE(fs::exists(dtes()));

    Json invoice = purchase(1, 100.0, "2024-03-15", "03");
    // The business is the issuer here, which turns the document into a sale; in the plain purchase
    // it is not, and the category follows from that.
    Json consumer = fx::build_dte({.type = "01", .code = fx::code_for(2), .issuer = fx::business_party(),
                                   .receiver = fx::consumer_party()});
    std::vector<DteBatchItem> items{item_of(invoice), item_of(consumer)};
    items[1].date_source = "EMAIL";
    const auto out = ctl->insert_batch(items);
    EXPECT_TRUE(out.ok);
    // Both documents belong to March, yet two periods are reported: the count is of groups by
    // month and type, here 2024-03 with 03 and 2024-03 with 01.
    EXPECT_EQ(out.message, "Batch completed: 2 processed, 0 errors across 2 periods");
    const auto& first = out.results.at(fx::code_for(1));
    EXPECT_EQ(first.status, "SUCCESS");
    EXPECT_EQ(first.message, "Document inserted successfully");
    EXPECT_EQ(first.category, std::optional<std::string>("_purchases"));
    EXPECT_EQ(first.period, std::optional<std::string>("2024-03"));
    EXPECT_EQ(out.results.at(fx::code_for(2)).category, std::optional<std::string>("_consumer_sales"));

    // Each document keeps its own date source; a second run reports unchanged.
    JsonReaderDteModel* march = ctl->_get_dte_model("2024", "03", false);
    EXPECT_EQ(march->get_document(fx::code_for(2))->at("_fiscora").at("date_source"), "EMAIL");
    EXPECT_EQ(march->get_document(fx::code_for(1))->at("_fiscora").at("date_source"), "DTE");
    std::vector<DteBatchItem> again{item_of(invoice)};
    // The same content under the same code is recognised and not written again, so repeating an
    // import is harmless to the stored file.
    EXPECT_EQ(ctl->insert_batch(again).results.at(fx::code_for(1)).message, "Document unchanged - skipped rewrite");

    // A malformed item fails the whole batch.
    Json broken = purchase(3);
    // Without a date the item cannot be assigned to a month, so the failure comes before any group
    // is processed and is reported for the batch as a whole.
    broken.as_object()["identificacion"].as_object().erase("fecEmi");
    std::vector<DteBatchItem> bad{item_of(broken)};
    const auto failed = ctl->insert_batch(bad);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.results.at(fx::code_for(3)).status, "ERROR_BATCH_FAILED");
    EXPECT_EQ(failed.message.rfind("Batch insert operation failed: ", 0), 0u);
}

TEST_F(ControllerTest, LockedMonthLetsOnlyInvalidationEventsThrough) {
    auto ctl = controller();
    // Stored before the lock: a purchase that the lock then protects.
    Json stored = purchase(5);
    ASSERT_TRUE(ctl->insert(stored, fx::code_for(5), "03").ok);
    // The lock is set after the first insert, because with it in place that purchase would have
    // been refused and there would be nothing to protect.
    ctl->locked_periods = locked_march();

    Json event = fx::build_invalidation({.code = fx::code_for(900), .date = "2024-03-20", .target_code = fx::code_for(7)});
    Json invoice = purchase(6);
    std::vector<DteBatchItem> items{item_of(event, "einv"), item_of(invoice)};
    const auto out = ctl->insert_batch(items);
    // The event passes although its month is locked and the document it targets was never stored
    // in this test.
    EXPECT_EQ(out.results.at(fx::code_for(900)).status, "SUCCESS");
    const auto& refused = out.results.at(fx::code_for(6));
    EXPECT_EQ(refused.status, "PERIOD_LOCKED");
    EXPECT_EQ(refused.message, "Periodo Bloqueado");
    EXPECT_EQ(refused.period, std::optional<std::string>("2024-03"));
    EXPECT_EQ(refused.category, std::nullopt);
    // A refusal for a lock counts as an error in the summary, but it does not stop the other
    // group.
    EXPECT_EQ(out.message, "Batch completed: 1 processed, 1 errors across 2 periods");

    Json single = purchase(8);
    const auto one = ctl->insert(single, fx::code_for(8), "03");
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(one.code, "PERIOD_LOCKED");

    StatusHandlerModel status(*texts);
    const auto del = ctl->delete_dte("2024", "03", stored, fx::code_for(5), "03");
    EXPECT_FALSE(del.ok);
    EXPECT_EQ(del.message, status.get_long_description("PERIOD_LOCKED"));
    EXPECT_EQ(del.code, "PERIOD_LOCKED");
    EXPECT_TRUE(ctl->_get_dte_model("2024", "03", false)->get_document(fx::code_for(5)).has_value());
    // The refused delete must leave the amounts as well as the document. Subtracting before the
    // lock check would show up here as a missing row.
    EXPECT_DOUBLE_EQ(value(totals("03", "3").first, "totalGravada"), 100.0);

    const auto move = ctl->move_dte("_purchases", stored, "2024", "03", fx::code_for(5), "03", {"2024", "04"});
    EXPECT_FALSE(move.ok);
    EXPECT_EQ(move.message, "Cannot move DTE from a locked period (2024-03).");
    EXPECT_EQ(move.code, "ORIGIN_PERIOD_LOCKED");
    EXPECT_EQ(ctl->get_move_dte_error_message(move.code, move.message, "2024-03", "2024", "04"),
              "El DTE se encuentra en el periodo fiscal 2024-03. Si deseas reasignarlo, desbloquea el periodo "
              "correspondiente.");

    // March is open again and April is locked, so the move gets past the check of its origin and
    // is stopped at its destination.
    ctl->locked_periods = {{"2024", JsonObject{{"is_fully_locked", false}, {"months", JsonObject{{"4", true}}}}}};
    const auto into = ctl->move_dte("_purchases", stored, "2024", "03", fx::code_for(5), "03", {"2024", "04"});
    EXPECT_EQ(into.code, "TARGET_PERIOD_LOCKED");
    EXPECT_EQ(into.message, "Cannot move DTE to a locked period (2024-04).");
}

TEST_F(ControllerTest, TotalsFollowInsertsUpdatesDeletesAndMoves) {
    auto ctl = controller();
    std::vector<DteBatchItem> items{item_of(purchase(1, 100.10)), item_of(purchase(2, 50.25))};
    ASSERT_TRUE(ctl->insert_batch(items).ok);
    auto [month, year] = totals("03", "3");
    EXPECT_DOUBLE_EQ(value(month, "totalGravada"), 150.35);
    EXPECT_DOUBLE_EQ(value(year, "totalGravada"), 150.35);
    // Both members belong to the summary but are no amounts to add up: one is a choice, the other
    // a breakdown. They must not appear as sums.
    EXPECT_FALSE(month->contains("condicionOperacion"));
    EXPECT_FALSE(month->contains("tributos"));

    // Half-up to cents: 0.125 is added as 0.13.
    Json small = purchase(3, 0.125);
    ASSERT_TRUE(ctl->insert(small, fx::code_for(3), "03").ok);
    // 150.35 plus 0.13 is 150.48. Each document is rounded before it is added, so a later delete
    // can take away exactly the same cents.
    EXPECT_DOUBLE_EQ(value(totals("03", "3").first, "totalGravada"), 150.48);

    // The same document stored again with other amounts adds the difference.
    std::vector<DteBatchItem> changed{item_of(purchase(2, 70.25))};
    EXPECT_EQ(ctl->insert_batch(changed).results.at(fx::code_for(2)).message, "Document updated successfully");
    // The old amount leaves as the new one enters: 150.48 - 50.25 + 70.25 = 170.48. The single
    // insert below follows the same rule and gives 170.48 - 70.25 + 60.25 = 160.48.
    EXPECT_DOUBLE_EQ(value(totals("03", "3").first, "totalGravada"), 170.48);
    Json single = purchase(2, 60.25);
    ASSERT_TRUE(ctl->insert(single, fx::code_for(2), "03").ok);
    EXPECT_DOUBLE_EQ(value(totals("03", "3").first, "totalGravada"), 160.48);

    // A move takes the amounts to the destination month.
    const Json stored_first = *ctl->_get_dte_model("2024", "03", false)->get_document(fx::code_for(1));
    const auto moved = ctl->move_dte("_purchases", stored_first, "2024", "03", fx::code_for(1), "03", {"2024", "05"});
    ASSERT_TRUE(moved.ok) << moved.message;
    // March keeps 160.48 - 100.10 = 60.38 and May receives 100.10. The year stays at 160.48,
    // because both months belong to it.
    EXPECT_DOUBLE_EQ(value(totals("03", "3").first, "totalGravada"), 60.38);
    EXPECT_DOUBLE_EQ(value(totals("05", "3").first, "totalGravada"), 100.10);
    EXPECT_DOUBLE_EQ(value(totals("03", "3").second, "totalGravada"), 160.48);

    // Deletes subtract where the document is stored; the last one removes the rows.
    for (int n : {2, 3}) {
        const Json doc = *ctl->_get_dte_model("2024", "03", false)->get_document(fx::code_for(n));
        ASSERT_TRUE(ctl->delete_dte("2024", "03", doc, fx::code_for(n), "03").ok);
    }
    // 60.38 - 60.25 - 0.13 comes to zero, and the row disappears instead of staying as zeros. The
    // year still holds the 100.10 that was moved to May.
    EXPECT_EQ(totals("03", "3").first, std::nullopt);
    EXPECT_DOUBLE_EQ(value(totals("03", "3").second, "totalGravada"), 100.10);
    // A delete the store refuses (nothing stored) leaves the sums alone.
    const Json gone = purchase(2, 60.25);
    // Document 2 was never in May, so nothing may be subtracted there. Otherwise May would fall
    // from 100.10 to 39.85.
    ctl->delete_dte("2024", "05", gone, fx::code_for(2), "03");
    EXPECT_DOUBLE_EQ(value(totals("05", "3").first, "totalGravada"), 100.10);
}

TEST_F(ControllerTest, YearTotalsOfABatchOverSeveralMonthsAndYears) {
    auto ctl = controller();
    std::vector<DteBatchItem> items{item_of(purchase(1, 10.00, "2024-03-15")), item_of(purchase(2, 20.00, "2024-05-15")),
                                    item_of(purchase(3, 5.00, "2023-12-01")), item_of(purchase(4, 1.00, "2024-03-20"))};
    ASSERT_TRUE(ctl->insert_batch(items).ok);
    EXPECT_DOUBLE_EQ(value(totals("03", "3").first, "totalGravada"), 11.00);
    EXPECT_DOUBLE_EQ(value(totals("05", "3").first, "totalGravada"), 20.00);
    // The year adds up across its months, 10 + 20 + 1 = 31, and leaves out the 5.00 of 2023. It is
    // read through May here and through March below; the month does not change which year row is
    // returned.
    EXPECT_DOUBLE_EQ(value(totals("05", "3").second, "totalGravada"), 31.00);
    EXPECT_DOUBLE_EQ(value(totals("12", "3", "2023").second, "totalGravada"), 5.00);
    std::vector<DteBatchItem> more{item_of(purchase(5, 2.00, "2024-03-02"))};
    ASSERT_TRUE(ctl->insert_batch(more).ok);
    EXPECT_DOUBLE_EQ(value(totals("03", "3").second, "totalGravada"), 33.00);
}

TEST_F(ControllerTest, UnreadableYearTotalsHoldNoImportBack) {
    auto ctl = controller();
    std::vector<DteBatchItem> first{item_of(purchase(1, 10.00))};
    ASSERT_TRUE(ctl->insert_batch(first).ok);
    fs::path year_file;
    {
        // This model is opened to learn the file's path. Its scope ends before the file is
        // overwritten, so it no longer holds the store at that point.
        JsonReaderDteTotalsModel model(Session::instance(), "2024", "03", BIZ, "3");
        ASSERT_NE(model.year_store(), nullptr);
        year_file = model.year_store()->storage().path();
    }
    // The first controller goes before the file is damaged and a new one follows, so the next
    // batch has to face the unreadable content instead of totals kept in memory.
    ctl.reset();
    std::ofstream(year_file, std::ios::binary | std::ios::trunc) << "no JSON here";
    ctl = controller();
    std::vector<DteBatchItem> second{item_of(purchase(2, 5.00))};
    const auto outcome = ctl->insert_batch(second);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.results.at(fx::code_for(2)).status, "SUCCESS");
    EXPECT_TRUE(ctl->_get_dte_model("2024", "03", false)->get_document(fx::code_for(2)).has_value());
    // The month total goes on as usual, 10 + 5 = 15, even though the year could not be updated.
    EXPECT_DOUBLE_EQ(value(JsonReaderDteTotalsModel(Session::instance(), "2024", "03", BIZ, "3").get_document_totals(),
                           "totalGravada"),
                     15.00);
    std::ifstream in(year_file, std::ios::binary);
    // The damaged file keeps its content. Starting a fresh total over it would store 5.00 as if it
    // were the whole year.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "no JSON here");
}

TEST_F(ControllerTest, FailedMoveRestoresTheOriginAndItsHistory) {
    auto ctl = controller();
    Json doc = purchase(1);
    ASSERT_TRUE(ctl->insert(doc, fx::code_for(1), "03").ok);
    JsonReaderDteModel* march = ctl->_get_dte_model("2024", "03", false);
    const auto pdf = march->pdf_path("_purchases", fx::code_for(1));
    ASSERT_TRUE(pdf);
    fs::create_directories(pdf->parent_path());
    std::ofstream(*pdf) << "pdf";
    // The destination's PDF folder cannot be made: a file stands in its place.
    std::ofstream(dtes() / "2024" / "04") << "x";

    // A copy taken before the move, so the call works on the document as March held it whatever
    // happens to the stored one.
    const Json stored = *march->get_document(fx::code_for(1));
    const auto out = ctl->move_dte("_purchases", stored, "2024", "03", fx::code_for(1), "03", {"2024", "04"});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "ERROR_ROLLBACK_MOVE");
    EXPECT_TRUE(fs::exists(*pdf));
    // April is opened separately to show that nothing of the interrupted move stayed there.
    // Together with the check on March, this means the document exists in exactly one of the two
    // months.
    JsonReaderDteModel april(Session::instance(), "2024", "04", BIZ, business_numbers());
    EXPECT_FALSE(april.get_document(fx::code_for(1)).has_value());
    EXPECT_TRUE(march->get_document(fx::code_for(1)).has_value());

    // The history points at March again: storing there is no duplicate.
    JsonReaderDteModel::_drop_shared_history_cache(BIZ);
    // With the cache dropped, the new controller has to read the history from disk. An entry still
    // pointing at April would make this insert fail as a duplicate. The changed amount makes it a
    // real update, not a skipped rewrite.
    auto fresh = controller();
    Json again = purchase(1, 120.0);
    const auto stored_again = fresh->insert(again, fx::code_for(1), "03");
    EXPECT_TRUE(stored_again.ok) << stored_again.message;
    EXPECT_EQ(stored_again.code, "SUCCESS");
}

TEST_F(ControllerTest, LoadGivesViewRecordsAndYearRows) {
    auto ctl = controller();
    std::vector<DteBatchItem> items{item_of(purchase(1, 10.0)), item_of(purchase(2, 20.0))};
    ASSERT_TRUE(ctl->insert_batch(items).ok);
    const auto loaded = ctl->load("2024", "03", std::string("_purchases"));
    ASSERT_EQ(loaded.documents.size(), 2u);
    EXPECT_EQ(loaded.documents[0].generation_code, fx::code_for(1));
    ASSERT_EQ(loaded.year_totals.size(), 1u);
    EXPECT_DOUBLE_EQ(loaded.year_totals[0].at("totalGravada").to_number<double>(), 30.0);
    // Bypassing the cache must give the same documents as the cached load before it.
    const auto uncached = ctl->load("2024", "03", std::string("_purchases"), false);
    EXPECT_EQ(uncached.documents.size(), 2u);
    const auto counts = ctl->get_dte_and_totals_counts("2024", "03", false);
    EXPECT_EQ(counts.documents, 2u);
    EXPECT_EQ(counts.year_totals, 1u);
    // The name is accepted in capitals and without its underscore, as well as in the stored form
    // used elsewhere.
    EXPECT_TRUE(ctl->has_dtes_in_category("2024", "03", "PURCHASES"));
    EXPECT_FALSE(ctl->has_dtes_in_category("2024", "03", "_consumer_sales"));
    // The empty category adds nothing: the two ids come from the purchases.
    EXPECT_EQ(ctl->get_doc_ids_for_categories("2024", "03", {"_purchases", ""}).size(), 2u);

    // Deleting the period: the month's sums leave the year.
    ctl->subtract_period_totals("2024", "03");
    EXPECT_EQ(totals("03", "3").second, std::nullopt);
}

TEST(TotalsSummary, KeysAreNormalisedAndOnlyNumbersKept) {
    const Json dte = json_text::parse(
        R"({"resumen":{"ivaRete1":1.5,"totalIVAretenido":null,"totalIvaRetenido":2,"condicionOperacion":1,
            "totalLetras":"UNO","pagos":[1],"descu":0.125,"subTotal":2.675,"ivaPerci1":null,"ivaPerci":3}})");
    const TotalsRow row = JsonReaderDteTotalsModel::document_amounts(dte);
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : row) got[k] = v.to_string();
    const std::map<std::string, std::string> expected{
        {"ivaRete", "1.50"}, {"totalIvaRetenido", "2.00"}, {"descu", "0.13"}, {"subTotal", "2.68"}, {"ivaPerci", "3.00"}};
    EXPECT_EQ(got, expected);
    // A "cuerpoDocumento" can stand in for the summary when it is an object; as a list of lines it
    // cannot.
    EXPECT_FALSE(JsonReaderDteTotalsModel::get_resumen(json_text::parse(R"({"cuerpoDocumento":[{"a":1}]})")));
    EXPECT_TRUE(JsonReaderDteTotalsModel::get_resumen(json_text::parse(R"({"cuerpoDocumento":{"a":1}})")));
}

TEST_F(ControllerTest, ItemsComeBackWithTheirMetadataOrUnchangedWhenTheirMonthFails) {
    auto ctl = controller();
    const Json march = purchase(11);
    const Json april = purchase(12, 50.0, "2024-04-15");
    // April's file cannot be read, so its batch fails and March's is stored.
    fs::create_directories(dtes() / "2024");
    std::ofstream(dtes() / "2024" / "dte-2024-04.json", std::ios::binary) << "@@ not a store";
    std::vector<DteBatchItem> items{item_of(march), item_of(april)};
    const auto out = ctl->insert_batch(items);
    ASSERT_EQ(out.results.at(fx::code_for(11)).status, "SUCCESS");
    const auto& failed = out.results.at(fx::code_for(12));
    EXPECT_EQ(failed.status, "ERROR_BATCH_FAILED");
    // The prefix differs from that of a batch that fails as a whole: here the error stays within
    // one month and March is stored normally.
    EXPECT_EQ(failed.message.rfind("Period processing error: ", 0), 0u) << failed.message;

    ASSERT_TRUE(items[0].document.is_object());
    // The batch writes its metadata into the caller's items, so the document comes back as it was
    // stored, with its period.
    const Json* meta = items[0].document.as_object().if_contains("_fiscora");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->at("current_period"), "2024-03");
    // The failed item equals the original exactly. A half-filled "_fiscora" would travel along if
    // the caller tried the same item again.
    EXPECT_EQ(items[1].document, april);
}

}  // namespace
