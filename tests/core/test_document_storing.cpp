/*
 * Exercises storing, moving, deleting and listing a business's documents through
 * JsonReaderDteModel, against files on disk. Each test opens a model for one year and month,
 * builds documents with the fixtures and passes them to set_document or set_documents_batch. It
 * then checks the returned result and what was left behind: the rows in the period store, the
 * history file of the month and the history cache. That cache is kept per business and shared by
 * the models, so the fixture drops it before and after each test. Several tests put a folder in
 * the history file's place to force a write failure.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/file_bytes.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

// The same number appears as the folder name "321" in history_file, so the two must change
// together.
const Uint128 BIZ = Uint128::from_u64(321);

// Maps each number of the business to its kind of document. The parties of a document are matched
// against these numbers, and the match decides both whether a document belongs to the business and
// which table it goes to.
BusinessDocuments business_numbers() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

// The environment is a member, so it is built before SetUp and destroyed after TearDown. Both
// cache drops therefore run while it exists.
class StoringTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    // The cache is reached through a static call and keyed by the business, so it would outlive a
    // test. Every test here uses BIZ, and without the drop one would see the history rows of the
    // one before.
    void SetUp() override { JsonReaderDteModel::_drop_shared_history_cache(BIZ); }
    void TearDown() override { JsonReaderDteModel::_drop_shared_history_cache(BIZ); }

    // Gives a separate model on each call. Tests use this to look at one business through two
    // months at once, or to open the same month again after a failure.
    std::unique_ptr<JsonReaderDteModel> open(std::string year = "2024", std::string month = "03") {
        return std::make_unique<JsonReaderDteModel>(Session::instance(), year, month, BIZ, business_numbers());
    }
    // Spells out the path by hand, so that tests can read the history from disk or block it
    // without going through the model. For 2024 and 03 the name is dte_history_2024_03.json.
    fs::path history_file(const std::string& y, const std::string& m) const {
        return env.data() / "321" / "DTES" / "history" / y / ("dte_history_" + y + "_" + m + ".json");
    }
    // The conversion gives no value for text that is not a UUID, and it is dereferenced here at
    // once, so only well formed codes may be passed.
    static DocId id_of(const std::string& code) { return *DocumentManager::guuid_as_int(code); }
    static bool holds(const JsonReaderDteModel& model, std::string_view table, const std::string& code) {
        return model.store()->table(std::string(table)).contains(id_of(code));
    }
    // Leaves both parties to the builder's defaults, which make the document a purchase of the
    // business: the batch test finds it filed under _purchases. Equal arguments are used to stand
    // for the same document sent again.
    static Json purchase(int n = 1, std::string date = "2024-03-15") {
        return fx::build_dte({.type = "03", .code = fx::code_for(n), .date = date});
    }
    static Json sale(int n) {
        return fx::build_dte({.type = "01", .code = fx::code_for(n), .issuer = fx::business_party(),
                              .receiver = fx::consumer_party()});
    }
    // The business is both issuer and receiver, the case in which one document is kept as a
    // purchase and as a sale.
    static Json self_invoice(int n) {
        return fx::build_dte({.type = "01", .code = fx::code_for(n), .issuer = fx::business_party(),
                              .receiver = fx::business_party()});
    }
};

// The month in which a purchase stands is that of the model that stored it, not that of its own
// date: the document is dated 2024-03-15 throughout and still ends in April.
TEST_F(StoringTest, PurchaseStandsInOneMonthOnly) {
    auto march = open("2024", "03");
    Json doc = purchase();
    auto first = march->set_document(doc, fx::code_for(1));
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, "The document was inserted");
    EXPECT_EQ(first.code, "SUCCESS");
    Json again = purchase();
    auto second = march->set_document(again, fx::code_for(1));
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.message, "The document was updated");

    // April's own file has no copy, so the refusal can come only from the history that the two
    // models share. The message is then just the period that holds the document, for the caller to
    // use.
    auto april = open("2024", "04");
    Json other = purchase();
    auto refused = april->set_document(other, fx::code_for(1));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "2024-03");
    EXPECT_EQ(refused.code, "ERROR_DUPLICATE_PERIOD");
    EXPECT_FALSE(holds(*april, "_default", fx::code_for(1)));

    std::vector<BatchItem> batch{{purchase(), fx::code_for(1)}};
    // In a batch the same refusal is a result of the item and not of the call: ok stays true
    // although nothing was stored, so callers must look at results.errors.
    auto out = april->set_documents_batch(batch);
    EXPECT_TRUE(out.ok);
    ASSERT_EQ(out.results.errors.size(), 1u);
    EXPECT_EQ(out.results.errors[0].status, "ERROR_DUPLICATE_PERIOD");
    EXPECT_EQ(out.results.errors[0].message, "DTE already exists in period 2024-03");
    EXPECT_EQ(out.results.errors[0].existing_period, "2024-03");
    EXPECT_EQ(out.message, "Processed 0 documents, 1 errors");

    // A sale is not under the rule.
    Json s1 = sale(5), s2 = sale(5);
    EXPECT_TRUE(march->set_document(s1, fx::code_for(5)).ok);
    EXPECT_TRUE(april->set_document(s2, fx::code_for(5)).ok);

    // A move to April takes the history row along.
    Json moved = purchase();
    // The last argument permits the move that was refused above. The result says inserted, not
    // updated, because the document is new to April's file.
    auto move = april->set_document(moved, fx::code_for(1), std::nullopt, "USER", true);
    EXPECT_TRUE(move.ok);
    EXPECT_EQ(move.message, "The document was inserted");
    EXPECT_EQ(april->cached_history(fx::code_for(1))->current_period, "2024-04");
}

// Protection is judged on the stored copy and not on the incoming one: the first store goes
// through although the document already carries a success status, and the plain copy sent after it
// is refused.
TEST_F(StoringTest, ProtectionAndMetadataMerge) {
    auto model = open();
    Json doc = purchase();
    // The reference points into doc itself, at the section that is later read back as _fiscora, so
    // the assignments below change the document about to be stored.
    auto& meta = JsonReaderDteModel::_ensure_internal(doc);
    meta["mh_status"] = JsonObject{{"status", "success"}, {"details", "Recibido"}};
    meta["reception_stamp"] = "2024STAMP";
    meta["internal_status"] = JsonObject{{"status", "returned"}, {"return_event_generation_code", "X"}};
    ASSERT_TRUE(model->set_document(doc, fx::code_for(1)).ok);

    Json resent = purchase();
    auto refused = model->set_document(resent, fx::code_for(1));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, "DTE_PROTECTED");
    // The text in brackets is built from the stored mh_status, its status followed by its details.
    EXPECT_EQ(refused.message, "DTE protegido (success: Recibido). Eliminar para modificar.");

    // Let through: the stored answer, stamp and event state come over.
    Json update = purchase();
    // The final true marks a status update, which passes the protection. The false before it is
    // the permission to move, not needed within the same month.
    ASSERT_TRUE(model->set_document(update, fx::code_for(1), std::nullopt, "DTE", false, true).ok);
    const auto stored = model->read_document(id_of(fx::code_for(1)));
    const auto& m = stored->at("_fiscora").as_object();
    // The update carried neither status nor stamp, so both values can only have come from the copy
    // it replaced.
    EXPECT_EQ(m.at("mh_status").at("status"), "success");
    EXPECT_EQ(m.at("reception_stamp"), "2024STAMP");
    EXPECT_EQ(m.at("current_period"), "2024-03");
    EXPECT_EQ(m.at("date_source"), "DTE");
    // With a status update, an event state the caller removed stays removed.
    EXPECT_FALSE(m.contains("internal_status"));
}

// The counterpart of the case above: without the status update flag, a resend that lacks
// internal_status gets it back from the stored copy. The document has no mh_status, so it is not
// protected, and a reception stamp alone does not block set_document.
TEST_F(StoringTest, ResentDocumentKeepsStoredEventState) {
    auto model = open();
    Json doc = purchase();
    JsonReaderDteModel::_ensure_internal(doc)["internal_status"] =
        JsonObject{{"status", "returned"}, {"return_event_generation_code", "X"}};
    JsonReaderDteModel::_ensure_internal(doc)["reception_stamp"] = "S";
    ASSERT_TRUE(model->set_document(doc, fx::code_for(1)).ok);
    Json resent = purchase();
    ASSERT_TRUE(model->set_document(resent, fx::code_for(1)).ok);
    const auto stored = model->read_document(id_of(fx::code_for(1)));
    const auto& m = stored->at("_fiscora").as_object();
    EXPECT_EQ(m.at("internal_status").at("status"), "returned");
    EXPECT_EQ(m.at("reception_stamp"), "S");
}

TEST_F(StoringTest, RefusesDocumentsOfOthersAndBadCodes) {
    auto model = open();
    // Neither party is the business, so there is no table the document could go to.
    Json foreign = fx::build_dte({.type = "03", .issuer = fx::supplier_party(), .receiver = fx::consumer_party()});
    auto out = model->set_document(foreign, fx::code_for(1));
    EXPECT_EQ(out.code, "DTE_NOT_BELONG");
    EXPECT_EQ(out.message, "DTE no pertenece al contribuyente");
    Json doc = purchase();
    // A code that cannot be parsed shares its error code with a failed connection, so callers
    // cannot tell the two apart by the code.
    auto bad = model->set_document(doc, "not-a-uuid");
    EXPECT_EQ(bad.code, "ERROR_DB_CONNECTION");
    EXPECT_EQ(bad.message, "Database connection error or invalid UUID");
    // Neither refusal may leave even an empty table behind.
    EXPECT_TRUE(model->store()->tables().empty());
}

// One self-invoice gives three rows: the one in _default, the one in its category _other_purchases
// and a copy in _consumer_sales marked is_self_consumption. The history has a single row for it,
// under the purchase category.
TEST_F(StoringTest, SelfConsumptionCopiesAndDelete) {
    auto model = open();
    Json doc = self_invoice(7);
    ASSERT_TRUE(model->set_document(doc, fx::code_for(7)).ok);
    for (auto table : {"_default", "_other_purchases", "_consumer_sales"})
        EXPECT_TRUE(holds(*model, table, fx::code_for(7))) << table;
    EXPECT_EQ(model->read_document(id_of(fx::code_for(7)), "_consumer_sales")->at("_fiscora").at("is_self_consumption"),
              true);

    // Opens the file itself instead of asking the model, whose answer could come from the cache.
    DocumentStore history(history_file("2024", "03"));
    const auto rows = history.table().all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].members.at("category"), "_other_purchases");

    // One call must clear all three tables and the history row. A copy left in _consumer_sales
    // would still count as a sale.
    ASSERT_TRUE(model->delete_document(doc).ok);
    for (auto table : {"_default", "_other_purchases", "_consumer_sales"})
        EXPECT_FALSE(holds(*model, table, fx::code_for(7))) << table;
    EXPECT_EQ(DocumentStore(history_file("2024", "03")).table().size(), 0u);

    // Stored as a consumer sale in a batch, the copy goes to _other_purchases
    // and the history row names that table.
    std::vector<BatchItem> batch{{self_invoice(8), fx::code_for(8), "CONSUMER_SALES"}};
    // The third field of the item asks for the sales table by its name without the underscore. The
    // history still records the purchase side, so the row is the same whichever side was asked
    // for.
    ASSERT_TRUE(model->set_documents_batch(batch).ok);
    EXPECT_TRUE(holds(*model, "_other_purchases", fx::code_for(8)));
    EXPECT_EQ(model->cached_history(fx::code_for(8))->category, "_other_purchases");
}

// Three documents are stored first, each to meet a different rule later: code 2 is protected, code
// 4 is plain and code 6 has a reception stamp.
TEST_F(StoringTest, BatchResultsAndUnchangedDocuments) {
    auto model = open();
    Json protected_doc = purchase(2);
    JsonReaderDteModel::_ensure_internal(protected_doc)["mh_status"] = JsonObject{{"status", "success"}};
    ASSERT_TRUE(model->set_document(protected_doc, fx::code_for(2)).ok);
    Json plain = purchase(4);
    ASSERT_TRUE(model->set_document(plain, fx::code_for(4)).ok);
    Json stamped = purchase(6);
    JsonReaderDteModel::_ensure_internal(stamped)["reception_stamp"] = "S";
    ASSERT_TRUE(model->set_document(stamped, fx::code_for(6)).ok);

    // One item for each outcome: a code that cannot be parsed, a protected document and a new one.
    std::vector<BatchItem> three{{purchase(1), "zzz"}, {purchase(2), fx::code_for(2)}, {purchase(3), fx::code_for(3)}};
    auto out = model->set_documents_batch(three);
    EXPECT_TRUE(out.ok);
    // The skipped document is counted neither as processed nor as an error, so the two figures add
    // up to 2 for three items.
    EXPECT_EQ(out.message, "Processed 1 documents, 1 errors");
    ASSERT_EQ(out.results.errors.size(), 1u);
    EXPECT_EQ(out.results.errors[0].status, "ERROR");
    EXPECT_EQ(out.results.errors[0].message, "Invalid UUID");
    ASSERT_EQ(out.results.skipped.size(), 1u);
    EXPECT_EQ(out.results.skipped[0].status, "DTE_PROTECTED");
    ASSERT_EQ(out.results.inserted.size(), 1u);
    EXPECT_EQ(out.results.inserted[0].category, "_purchases");
    // Compares the text and not the values, which fixes the key names and their order as well.
    EXPECT_EQ(json_text::compact(out.results.to_json().at("inserted")),
              "[{\"codigo_generacion\":\"" + fx::code_for(3) + "\",\"category\":\"_purchases\"}]");

    // Bytes and write time are both taken, since a rewrite with equal content would show only in
    // the time.
    const fs::path file = model->period_file_path();
    const auto before_text = fx::read_bytes(file);
    const auto before_time = fs::last_write_time(file);
    std::vector<BatchItem> resent{{purchase(4), fx::code_for(4)}};
    auto same = model->set_documents_batch(resent);
    ASSERT_EQ(same.results.unchanged.size(), 1u);
    EXPECT_EQ(fx::read_bytes(file), before_text);
    EXPECT_EQ(fs::last_write_time(file), before_time);

    // A stored copy with a reception stamp is never unchanged.
    std::vector<BatchItem> stamped_again{{purchase(6), fx::code_for(6)}};
    auto updated = model->set_documents_batch(stamped_again);
    EXPECT_EQ(updated.results.updated.size(), 1u);
    EXPECT_TRUE(updated.results.unchanged.empty());

    // A failing item is recorded and the others go on.
    std::vector<BatchItem> broken{{Json(JsonObject{{"resumen", 1}}), fx::code_for(9), "PURCHASES"},
                                  {purchase(10), fx::code_for(10)}};
    auto partly = model->set_documents_batch(broken);
    EXPECT_TRUE(partly.ok);
    ASSERT_EQ(partly.results.errors.size(), 1u);
    EXPECT_EQ(partly.results.errors[0].status, "ERROR_PROCESSING_DOCUMENT");
    EXPECT_EQ(partly.results.inserted.size(), 1u);
    EXPECT_TRUE(holds(*model, "_purchases", fx::code_for(10)));

    // An empty batch fails as a whole, unlike a batch whose items fail one by one.
    std::vector<BatchItem> none;
    auto refused = model->set_documents_batch(none);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "No documents or database error");
}

// The history is part of the store: if it cannot be written, the document's rows, the cache and
// the pending event row must all be as they were. Otherwise a document would stand in a month that
// the history knows nothing of, and the event would be lost.
TEST_F(StoringTest, FailedHistoryWriteChangesNothing) {
    auto model = open();
    // An event row waiting for the document must survive the failure.
    model->store()->table("_pending_returns").upsert(id_of(fx::code_for(1)),
                                                      JsonObject{{"return_codigo", "R"}, {"returned_net_amount", 1.0}});
    fs::create_directories(history_file("2024", "03"));  // a folder where the file must go
    Json doc = purchase();
    auto out = model->set_document(doc, fx::code_for(1));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "ERROR_HISTORY_UPDATE");
    // A result of 0 from rfind with start 0 means that the text begins with the prefix. The rest
    // is left open, as it depends on the error met.
    EXPECT_EQ(out.message.rfind("ERROR_UPDATING_HISTORY: ", 0), 0u) << out.message;
    EXPECT_FALSE(holds(*model, "_default", fx::code_for(1)));
    EXPECT_FALSE(holds(*model, "_purchases", fx::code_for(1)));
    EXPECT_TRUE(holds(*model, "_pending_returns", fx::code_for(1)));
    EXPECT_FALSE(model->cached_history(fx::code_for(1)));

    // A history failure concerns the whole batch, so ok is false here and document 2, which has no
    // pending row, is not kept either.
    std::vector<BatchItem> batch{{purchase(2), fx::code_for(2)}, {purchase(1), fx::code_for(1)}};
    auto failed = model->set_documents_batch(batch);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message.rfind("Batch operation failed: ", 0), 0u) << failed.message;
    EXPECT_FALSE(holds(*model, "_default", fx::code_for(2)));
    EXPECT_TRUE(holds(*model, "_pending_returns", fx::code_for(1)));

    // Once the history can be written, the pending row is consumed with the store.
    fs::remove_all(history_file("2024", "03"));
    Json retry = purchase();
    ASSERT_TRUE(model->set_document(retry, fx::code_for(1)).ok);
    EXPECT_FALSE(holds(*model, "_pending_returns", fx::code_for(1)));
    // The consumed row lives on as the document's event state: the resent purchase had none of its
    // own, yet it is stored as returned.
    EXPECT_EQ(model->read_document(id_of(fx::code_for(1)))->at("_fiscora").at("internal_status").at("status"),
              "returned");
}

// Two purchases and one sale are stored, and the second purchase is marked invalidated. The counts
// follow from this: 3 without a filter, 2 purchases, 1 purchase once invalidated ones are left
// out.
TEST_F(StoringTest, ReadsDocumentsByCategoryAndFilter) {
    auto model = open();
    Json a = purchase(1), b = sale(2), c = purchase(3);
    JsonReaderDteModel::_ensure_internal(c)["internal_status"] = JsonObject{{"status", "invalidated"}};
    model->set_document(a, fx::code_for(1));
    model->set_document(b, fx::code_for(2));
    model->set_document(c, fx::code_for(3));
    EXPECT_EQ(model->get_documents().size(), 3u);
    // The category is accepted both as PURCHASES and, in the next line, as the table name
    // _purchases.
    EXPECT_EQ(model->get_documents({.category = "PURCHASES"}).size(), 2u);
    EXPECT_EQ(model->get_documents({.category = "_purchases", .exclude_invalidated = true}).size(), 1u);
    EXPECT_EQ(model->get_documents({.invalidated_only = true}).size(), 1u);
    // A code that cannot be parsed is ignored beside a good one. When no good code remains the
    // answer is empty, not the whole month that a call without codes would give.
    const auto picked = model->get_documents({.generation_codes = std::vector<std::string>{fx::code_for(2), "bad"}});
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].at("identificacion").at("codigoGeneracion"), Json(fx::code_for(2)));
    EXPECT_TRUE(model->get_documents({.generation_codes = std::vector<std::string>{"bad"}}).empty());
}

// A month listing decrypts its rows on several threads: the documents come in
// the store's order, a row stored in clear as it is, and a row that cannot be
// decrypted is left out.
TEST_F(StoringTest, ListingKeepsTheStoreOrder) {
    // Rows are written straight into the default table, past set_document, because the test needs
    // ids of its own choice and one damaged record.
    auto model = open();
    auto table = model->store()->table();
    std::vector<DocumentInput> rows;
    std::vector<Json> expected;
    for (int n = 1; n <= 200; ++n) {
        const Json dte = purchase(n);
        Json row = model->make_stored_record(dte);
        // Row 77 is stored without encryption and is expected back exactly as it stands.
        if (n == 77) {
            row = JsonObject{{"plain", n}};
            expected.push_back(row);
        } else if (n == 140) {
            // Changes one character within the encrypted text: an A becomes B and anything else
            // becomes A, so the new value differs in either case. Row 140 is not added to
            // expected, which leaves 199 documents.
            std::string data(row.at("data").as_string());
            data[30] = data[30] == 'A' ? 'B' : 'A';
            row.as_object()["data"] = data;
        } else {
            expected.push_back(dte);
        }
        // Ids descending, so the store's order is not the order of the ids.
        rows.push_back({DocId::from_u64(static_cast<std::uint64_t>(1000 - n)), row});
    }
    table.upsert_multiple(rows);
    const auto listed = model->get_documents();
    // The sizes must agree before the loop, which uses the index of one list on the other.
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], expected[i]) << i;
}

}  // namespace

// The period file and the history file of a batch are written as one: when
// the history file cannot take the rows, neither file changes.
TEST_F(StoringTest, BatchWhoseHistoryCannotBeWrittenStoresNothing) {
    // The first document is stored while the history can still be written, so there is a period
    // file whose bytes can be compared afterwards.
    auto march = open("2024", "03");
    Json first = purchase(1);
    ASSERT_TRUE(march->set_document(first, fx::code_for(1)).ok);
    const fs::path period = march->store()->path();
    const std::string period_before = fx::read_bytes(period);
    // A folder where the history file of the month should be.
    fs::remove(history_file("2024", "03"));
    fs::create_directories(history_file("2024", "03"));
    // Otherwise the rows cached by the first store could stand in for the history that was just
    // removed.
    JsonReaderDteModel::_drop_shared_history_cache(BIZ);

    // A purchase and a sale go to different category tables, so more than one table is at stake.
    std::vector<BatchItem> batch{{purchase(2), fx::code_for(2)}, {sale(3), fx::code_for(3)}};
    const auto out = open("2024", "03")->set_documents_batch(batch);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.message.find("Batch operation failed"), std::string::npos) << out.message;
    EXPECT_EQ(fx::read_bytes(period), period_before);
    // Another model is opened, so the check does not rest on what march holds in memory.
    auto reopened = open("2024", "03");
    EXPECT_TRUE(holds(*reopened, "_default", fx::code_for(1)));
    EXPECT_FALSE(holds(*reopened, "_default", fx::code_for(2)));
    EXPECT_FALSE(holds(*reopened, "_default", fx::code_for(3)));
}
