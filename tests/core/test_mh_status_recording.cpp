/*
 * Checks how a status answer about a stored document is written into its `_fiscora` metadata, for
 * one document or for a batch. The tests store documents, hand an answer to the model and read the
 * tables again, so the store is what is judged, with the caller's copy and the answer as side
 * results. A document is found by its generation code, turned into an integer id that is the same
 * in `_default` and in the category tables. Single and batch updates share the rules on which
 * answer may replace which.
 */
#include <gtest/gtest.h>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;

namespace {

const Uint128 BIZ = Uint128::from_u64(456);

BusinessDocuments business_numbers() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

Json parse(std::string_view text) { return json_text::parse(text); }

// A number n leads through code_for() to a generation code and from there to the id in the store.
// Each test runs on its own fixture object, and the tests use the same small numbers again.
class RecordingTest : public ::testing::Test {
protected:
    // Must stay above model: members are built in this order and destroyed in reverse, so the
    // environment is there before the model and outlasts it.
    fx::StoreEnvironment env;
    std::unique_ptr<JsonReaderDteModel> model =
        std::make_unique<JsonReaderDteModel>(Session::instance(), "2024", "03", BIZ, business_numbers());

    // Stores a purchase (type 03 from the supplier) with the given metadata in
    // `_default` and each listed table.
    Json store(int n, const JsonObject& meta, std::vector<std::string> tables = {"_purchases"}) {
        fx::DteOptions options;
        options.code = fx::code_for(n);
        Json dte = fx::build_dte(options);
        dte.get_object()["_fiscora"] = meta;
        const auto id = *DocumentManager::guuid_as_int(options.code);
        // The tables receive the model's stored form of the document; the caller gets back dte,
        // from which it was made.
        const Json record = model->make_stored_record(dte);
        model->store()->table().upsert(id, record.get_object());
        for (const auto& t : tables) model->store()->table(t).upsert(id, record.get_object());
        return dte;
    }
    // Gives a copy, or a JSON null when the table has no such document.
    Json stored(int n, std::string_view table = JsonDatabase::DEFAULT_TABLE) {
        auto doc = model->read_document(*DocumentManager::guuid_as_int(fx::code_for(n)), table);
        return doc ? *doc : Json(nullptr);
    }
    // The reference points into doc. Where it is kept in a variable, doc must be a named object
    // that lives as long; with a temporary, as in meta(stored(1)), it is good only until the end
    // of the statement.
    static const JsonObject& meta(const Json& doc) { return doc.at("_fiscora").get_object(); }
};

}  // namespace

TEST_F(RecordingTest, RecoveredStampIsTakenOnlyWhenTheDocumentHasNone) {
    store(1, {});
    store(2, {{"reception_stamp", "2024OLDSTAMP"}});
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        Json caller = stored(n);
        // Built anew in each round because the call edits it: the stamp is taken out and the
        // recovered flag may be added.
        Json answer = parse(R"({"status":"success","details":"Transmitido Satisfactoriamente","selloRecepcion":"2024NEWSTAMP"})");
        const auto outcome = model->update_document_status(std::string("_purchases"), caller, fx::code_for(n), answer);
        EXPECT_TRUE(outcome.ok) << outcome.message;
        EXPECT_EQ(outcome.message, "The document was updated successfully with mh_status");
        const Json doc = stored(n);
        const JsonObject& m = meta(doc);
        // The stamp does not stay inside mh_status. It becomes reception_stamp only for document
        // 1, which had none; document 2 keeps 2024OLDSTAMP and gets no recovered flag, neither in
        // the store nor in the answer.
        EXPECT_FALSE(m.at("mh_status").get_object().contains("selloRecepcion"));
        EXPECT_FALSE(answer.get_object().contains("selloRecepcion"));
        if (n == 1) {
            EXPECT_EQ(m.at("reception_stamp"), "2024NEWSTAMP");
            EXPECT_EQ(m.at("reception_stamp_recovered"), true);
            EXPECT_EQ(answer.at("reception_stamp_recovered"), true);
        } else {
            EXPECT_EQ(m.at("reception_stamp"), "2024OLDSTAMP");
            EXPECT_FALSE(m.contains("reception_stamp_recovered"));
            EXPECT_FALSE(answer.get_object().contains("reception_stamp_recovered"));
        }
        EXPECT_EQ(meta(caller).at("mh_status"), m.at("mh_status")) << "the caller's copy follows";
    }
}

TEST_F(RecordingTest, AdjustedAnswerIsStoredAsAdjusted) {
    store(1, {});
    Json caller = stored(1);
    Json answer = parse(R"({"status":"success","details":"Transmitido Satisfactoriamente","ajustes":[
        {"tipDteRef":"05","codigoGeneracionRef":"A-1","fecHorEmi":"2024-03-16"},
        {"tipDteRef":"06","codigoGeneracionRef":"B-2","fecHorEmi":"2024-03-17"}]})");
    ASSERT_TRUE(model->update_document_status(std::nullopt, caller, fx::code_for(1), answer).ok);
    const Json doc = stored(1);
    const JsonObject& mh = meta(doc).at("mh_status").get_object();
    // The answer said success; the entries in ajustes turn that into adjusted and replace the
    // details text.
    EXPECT_EQ(mh.at("status"), "adjusted");
    EXPECT_EQ(mh.at("details"), "Ajustado");
    const std::string description(mh.at("adjustments_description").get_string());
    // Each entry gives a numbered block headed by the name of its type: 05 is Nota de Crédito, 06
    // is Nota de Débito.
    EXPECT_NE(description.find("1. Nota de Crédito:\n   - Código: A-1"), std::string::npos) << description;
    EXPECT_NE(description.find("2. Nota de Débito:\n   - Código: B-2"), std::string::npos) << description;
    EXPECT_EQ(meta(stored(1, "_purchases")).at("mh_status"), meta(stored(1)).at("mh_status"));
}

TEST_F(RecordingTest, SingleFormWritesEveryTableHoldingTheDocumentFromTheStoredCopy) {
    // A self-consumption invoice lives in two category tables.
    store(1, {{"is_self_consumption", true}, {"note", "newer"}}, {"_purchases", "_sales_contributor"});
    store(2, {});
    Json caller = stored(1);
    caller.get_object()["_fiscora"] = JsonObject{};  // an older copy, without the newer members
    caller.get_object()["resumen"] = JsonObject{};
    Json answer = parse(R"({"status":"success","details":"ok"})");
    // The table is accepted without its underscore, and naming it does not limit the write:
    // `_sales_contributor` holds document 1 too and gets the same status.
    ASSERT_TRUE(model->update_document_status(std::string("PURCHASES"), caller, fx::code_for(1), answer).ok);
    for (const char* table : {JsonDatabase::DEFAULT_TABLE, "_purchases", "_sales_contributor"}) {
        SCOPED_TRACE(table);
        const Json doc = stored(1, table);
        EXPECT_EQ(meta(doc).at("mh_status").at("status"), "success");
        // The note survives because the status is added to the stored record; writing back the
        // caller's emptied metadata would lose it.
        EXPECT_EQ(meta(doc).at("note"), "newer");
        EXPECT_FALSE(doc.at("resumen").get_object().empty()) << "the caller's copy is not written";
    }
    EXPECT_FALSE(model->store()->table("_sales_contributor").contains(*DocumentManager::guuid_as_int(fx::code_for(2))));

    Json missing = parse("{}");
    // The code cannot be turned into an id, so the call reports failure in its result and does not
    // throw.
    const auto bad = model->update_document_status(std::nullopt, caller, "not-a-code", missing);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "Database connection error or invalid UUID");
    EXPECT_FALSE(model->update_document_status(std::nullopt, caller, fx::code_for(3), answer).ok) << "not stored";
}

TEST_F(RecordingTest, TransientAndErrorAnswersNeverEraseAFinalOne) {
    struct Case {
        std::string name;
        std::string recorded;  // status already recorded, empty for none
        std::string answer;
        bool recorded_after;
    };
    // Failed and waiting are not recorded even where nothing stands. An error is taken only over
    // nothing or over another error, while a success replaces both an earlier success and an
    // invalidated status.
    const Case cases[] = {
        {"failed over nothing", "", "failed", false},
        {"waiting over nothing", "", "waiting", false},
        {"error over nothing", "", "error", true},
        {"error over error", "error", "error", true},
        {"error over success", "success", "error", false},
        {"error over invalidated", "invalidated", "error", false},
        {"error over rejected", "rejected", "error", false},
        {"success over success (protected takes new answers)", "success", "success", true},
        {"success over invalidated", "invalidated", "success", true},
    };
    // Raised before use, so the nine cases take 11 to 19 and their batch twins 111 to 119; no case
    // meets the document of another.
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        JsonObject m;
        // The details text is the marker: "before" means the old status is still there, "after"
        // that the new one was written.
        if (!c.recorded.empty()) m["mh_status"] = JsonObject{{"status", c.recorded}, {"details", "before"}};
        store(n, m);
        Json answer = JsonObject{{"status", c.answer}, {"details", "after"}};
        Json caller = stored(n);
        const auto single = model->update_document_status(std::nullopt, caller, fx::code_for(n), answer);
        // Leaving an answer out is not a failure: ok stays true and recorded tells what happened.
        EXPECT_TRUE(single.ok) << single.message;
        EXPECT_EQ(single.recorded, c.recorded_after);
        const Json after_doc = stored(n);
        const JsonObject& after = meta(after_doc);
        if (c.recorded_after) {
            EXPECT_EQ(after.at("mh_status").at("details"), "after");
        } else if (c.recorded.empty()) {
            EXPECT_FALSE(after.contains("mh_status"));
        } else {
            EXPECT_EQ(after.at("mh_status").at("details"), "before");
        }
        // The batch form follows the same rule.
        store(n + 100, m);
        JsonArray batch{JsonObject{{"codigo_generacion", fx::code_for(n + 100)},
                                   {"mh_status", JsonObject{{"status", c.answer}, {"details", "after"}}}}};
        EXPECT_TRUE(model->update_documents_mh_statuses_batch("_purchases", batch).ok);
        const Json batch_doc = stored(n + 100);
        const Json batch_status =
            meta(batch_doc).contains("mh_status") ? meta(batch_doc).at("mh_status").at("details") : Json(nullptr);
        // Three outcomes: "after" when the answer was taken, null when it was not and nothing
        // stood there, "before" when the old status was kept. Error over success is number 15, so
        // document 115 must still read "before".
        EXPECT_EQ(batch_status, c.recorded_after ? Json("after") : (c.recorded.empty() ? Json(nullptr) : Json("before")));
    }
}

TEST_F(RecordingTest, InvalidationDateFollowsTheAnswer) {
    // Invalidated by MH: the date comes from `invalidacion`.
    store(1, {{"internal_status", JsonObject{{"status", "active"}}}});
    // Invalidated by an event earlier: a plain success keeps the earlier date.
    store(2, {{"invalidation_date", "2024-03-01"},
              {"internal_status", JsonObject{{"status", "invalidated"}, {"invalidation_date", "2024-03-01"}}}});
    // An old date on a document that is not invalidated goes away.
    store(3, {{"invalidation_date", "2024-03-02"},
              {"internal_status", JsonObject{{"status", "active"}, {"invalidation_date", "2024-03-02"}}}});
    JsonArray batch{
        JsonObject{{"codigo_generacion", fx::code_for(1)},
                   {"mh_status", parse(R"({"status":"invalidated","details":"Invalidado","invalidacion":{"fechaInval":"2024-03-20"}})")}},
        JsonObject{{"codigo_generacion", fx::code_for(2)}, {"mh_status", parse(R"({"status":"success","details":"x"})")}},
        JsonObject{{"codigo_generacion", fx::code_for(3)}, {"mh_status", parse(R"({"status":"success","details":"x"})")}},
    };
    ASSERT_TRUE(model->update_documents_mh_statuses_batch("PURCHASES", batch).ok);
    const Json one = stored(1), two = stored(2), three = stored(3);
    // The date is held twice, in the metadata and in internal_status, and an update has to keep
    // both in step.
    EXPECT_EQ(meta(one).at("invalidation_date"), "2024-03-20");
    EXPECT_EQ(meta(one).at("internal_status").at("invalidation_date"), "2024-03-20");
    // internal_status already says invalidated, so a success without a date leaves both copies
    // alone.
    EXPECT_EQ(meta(two).at("invalidation_date"), "2024-03-01");
    EXPECT_EQ(meta(two).at("internal_status").at("invalidation_date"), "2024-03-01");
    // Here internal_status is active, so the same success removes 2024-03-02 from both places.
    EXPECT_FALSE(meta(three).contains("invalidation_date"));
    EXPECT_FALSE(meta(three).at("internal_status").get_object().contains("invalidation_date"));
}

TEST_F(RecordingTest, BatchSkipsUnknownCodesAndWritesOnlyExistingTables) {
    store(1, {}, {"_purchases", "_returned_purchases"});
    store(3, {}, {});  // only in `_default`: the category table still receives it
    JsonArray batch;
    // Code 2 was never stored. It is skipped without making the batch fail, and the message still
    // speaks of all documents.
    for (int n : {1, 2, 3})
        batch.push_back(JsonObject{{"codigo_generacion", fx::code_for(n)},
                                   {"mh_status", JsonObject{{"status", "success"}, {"details", "ok"},
                                                            {"selloRecepcion", "2024REC"}}}});
    const auto outcome = model->update_documents_mh_statuses_batch("_purchases", batch);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.message, "All documents were updated successfully with mh_status");
    for (int n : {1, 3}) {
        EXPECT_EQ(meta(stored(n)).at("mh_status").at("status"), "success") << n;
        EXPECT_EQ(meta(stored(n, "_purchases")).at("mh_status").at("status"), "success") << n;
    }
    EXPECT_EQ(meta(stored(1, "_returned_purchases")).at("mh_status").at("status"), "success");
    // Only the category table named in the call gains a document it lacked. `_returned_purchases`
    // is updated for document 1, which it already held, but does not receive 3.
    EXPECT_FALSE(model->store()->table("_returned_purchases").contains(*DocumentManager::guuid_as_int(fx::code_for(3))));
    EXPECT_TRUE(stored(2).is_null());
    const auto tables = model->store()->tables();
    // The batch made no further table; these three were there after the two store() calls.
    EXPECT_EQ(tables, (std::vector<std::string>{"_default", "_purchases", "_returned_purchases"}));

    // An unknown table name throws, unlike a closed database, which is reported in the result.
    EXPECT_THROW(model->update_documents_mh_statuses_batch("_nowhere", batch), std::invalid_argument);
    // Has to come last, since from here on the model answers with a connection error.
    model->close_db();
    EXPECT_EQ(model->update_documents_mh_statuses_batch("_purchases", batch).message, "Database connection error");
}
