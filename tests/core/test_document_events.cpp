/*
 * Checks how invalidation and return events set the internal status of the documents they name,
 * and how that status is undone. Tests get the model of a month from ModelsOfMonths, store
 * documents and events with set_document, and read the outcome from the _fiscora metadata; some
 * then delete or revert an event. Models reach other months through that same object, so an event
 * filed in April can change a document of March. The tests share one business number, so the
 * fixture drops its shared history cache before and after each test.
 */
#include <gtest/gtest.h>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/decimal.h"
#include "fixtures/dte_builders.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

// Both the store path and the shared history cache are looked up by this number, so period_exists,
// the models and the fixture must use the same one.
const Uint128 BIZ = Uint128::from_u64(987);

// Both numbers come from the party that invoice() sets as issuer, so the models know the business
// by the numbers its documents carry.
BusinessDocuments business_numbers() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

// The controller's part: one model per month, handed out with itself set.
class ModelsOfMonths : public PeriodModelAccess {
public:
    // Year and month pairs to report as locked. Tests fill it directly, and an entry counts from
    // the next is_period_locked call, also for models that are already open.
    std::set<std::pair<std::string, std::string>> locked;

    // Looks for the month's file on disk and not in models_, so the answer does not depend on
    // which models are open. For 2024 and 03 the path ends in 2024/dte-2024-03.json.
    bool period_exists(const std::string& y, const std::string& m) override {
        return fs::exists(JsonReaderDteModel::business_dtes_path(BIZ) / y / ("dte-" + y + "-" + m + ".json"));
    }
    // Opens a month on the first request and hands out the same object afterwards. The map owns
    // the model, so the pointer holds until forget(); opening further months does not move it.
    JsonReaderDteModel* _get_dte_model(const std::string& y, const std::string& m) override {
        auto& model = models_[{y, m}];
        if (!model) {
            model = std::make_unique<JsonReaderDteModel>(Session::instance(), y, m, BIZ, business_numbers());
            // Set before the model is handed out, so that its requests for other months and for
            // locks come back here.
            model->json_reader_dte_controller = this;
        }
        return model.get();
    }
    bool is_period_locked(const std::string& y, const std::string& m) override { return locked.contains({y, m}); }
    // A fresh model, as after the controller cleared its caches.
    void forget() { models_.clear(); }

private:
    std::map<std::pair<std::string, std::string>, std::unique_ptr<JsonReaderDteModel>> models_;
};

// The amounts are in ventaGravada and ivaItem alone; the other two sale keys are zero. Without a
// code the codigoGeneracion key is left out, not set to null.
JsonObject line(double gravada, double iva, std::optional<std::string> code = std::nullopt) {
    JsonObject l{{"numItem", 1}, {"ventaNoSuj", 0}, {"ventaExenta", 0}, {"ventaGravada", gravada}, {"ivaItem", iva}};
    if (code) l["codigoGeneracion"] = *code;
    return l;
}

// A return event of the business for its documents, with the given body lines.
Json return_event(int n, std::string date, std::vector<fx::RelatedDocument> related, JsonArray lines) {
    Json event = fx::build_return_event({.code = fx::code_for(n), .date = std::move(date), .related = std::move(related)});
    // Replaces the body the builder made, so the returned amounts can come only from the given
    // lines.
    event.as_object()["cuerpoDocumento"] = std::move(lines);
    return event;
}

class EventsTest : public ::testing::Test {
protected:
    // Declared before months, so it is built first and destroyed last.
    fx::StoreEnvironment env;
    ModelsOfMonths months;
    // An earlier test may have left history in the cache, as they all use BIZ.
    void SetUp() override { JsonReaderDteModel::_drop_shared_history_cache(BIZ); }
    void TearDown() override {
        // The models go first, so none of them is alive when the cache is dropped.
        months.forget();
        JsonReaderDteModel::_drop_shared_history_cache(BIZ);
    }
    JsonReaderDteModel& model(std::string y, std::string m) { return *months._get_dte_model(y, m); }
    // The result is dereferenced without a check, so the code must be one that converts, as those
    // of fx::code_for do.
    static DocId id_of(const std::string& code) { return *DocumentManager::guuid_as_int(code); }
    // The business is the issuer whatever the type. Type 01 gets the consumer as receiver, and any
    // other type gets the supplier party.
    static Json invoice(int n, std::string type = "01") {
        return fx::build_dte({.type = type, .code = fx::code_for(n), .issuer = fx::business_party(),
                              .receiver = type == "01" ? fx::consumer_party() : fx::supplier_party()});
    }
    // Gives a copy of the status as it is stored now, so it must be read again after a change. A
    // missing document, missing metadata and a missing status all give an empty object, so an
    // empty result alone does not prove that the document exists.
    static JsonObject status_of(const JsonReaderDteModel& m, const std::string& code) {
        const auto doc = m.read_document(id_of(code));
        if (!doc) return {};
        const auto* meta = doc->as_object().if_contains("_fiscora");
        if (!meta) return {};
        const auto* status = meta->as_object().if_contains("internal_status");
        return status ? status->as_object() : JsonObject{};
    }
    // Money is compared as text with two places, so 15 reads "15.00" and no check depends on the
    // binary form of a double. A missing key makes at() throw, which fails the test.
    static std::string amount(const JsonObject& status, std::string_view key) {
        return Decimal::from_json(status.at(key)).to_fixed(2);
    }
    // The event is taken by value, so the caller's copy stays as it was and can be stored in a
    // second table. ASSERT_TRUE leaves only this helper: after a failed store the calling test
    // goes on, already marked as failed.
    void store_event(JsonReaderDteModel& m, Json event, std::string table) {
        const std::string code(event.at("identificacion").at("codigoGeneracion").as_string());
        auto out = m.set_document(event, code, table);
        ASSERT_TRUE(out.ok) << out.message;
    }
};

TEST_F(EventsTest, PendingInvalidationIsTakenWhenTheOriginalArrives) {
    auto& march = model("2024", "03");
    // As the import parks it when the original is not stored yet.
    march.store()->table("_pending_invalidations")
        .upsert(id_of(fx::code_for(1)), JsonObject{{"codigo_generacion", fx::code_for(1)},
                                                   {"invalidation_codigo", fx::code_for(900)},
                                                   {"invalidation_type", "invalidation_event"},
                                                   {"invalidation_fec", "2024-03-20"},
                                                   {"invalidated_category", "SALES_CONTRIBUTOR"}});
    Json original = invoice(1, "03");
    // Storing the document consumes the parked row: its fields move into internal_status and the
    // row disappears from _pending_invalidations.
    ASSERT_TRUE(march.set_document(original, fx::code_for(1)).ok);
    EXPECT_TRUE(march.store()->table("_sales_contributor").contains(id_of(fx::code_for(1))));
    const auto status = status_of(march, fx::code_for(1));
    EXPECT_EQ(status.at("status"), "invalidated");
    EXPECT_EQ(status.at("invalidation_event_generation_code"), Json(fx::code_for(900)));
    EXPECT_EQ(status.at("invalidation_date"), "2024-03-20");
    EXPECT_FALSE(march.store()->table("_pending_invalidations").contains(id_of(fx::code_for(1))));

    // Deleting it parks the state again; storing it once more gives it back.
    const auto stored = march.read_document(id_of(fx::code_for(1)));
    ASSERT_TRUE(march.delete_document(*stored, "_sales_contributor").ok);
    // The row parked by the delete holds the table name it was given, while the row written by
    // hand above says SALES_CONTRIBUTOR. Storing the document works with either form.
    const auto parked = march.store()->table("_pending_invalidations").get(id_of(fx::code_for(1)));
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->members.at("invalidated_category"), "_sales_contributor");
    EXPECT_EQ(parked->members.at("period_locked_at_invalidation"), false);
    Json again = invoice(1, "03");
    ASSERT_TRUE(march.set_document(again, fx::code_for(1)).ok);
    EXPECT_EQ(status_of(march, fx::code_for(1)).at("invalidation_event_generation_code"), Json(fx::code_for(900)));
}

TEST_F(EventsTest, AMoveOnlyRemovesTheRows) {
    auto& march = model("2024", "03");
    const std::string code = fx::code_for(1);
    Json doc = fx::build_dte({.type = "03", .code = code});
    JsonReaderDteModel::_ensure_internal(doc)["internal_status"] =
        JsonObject{{"status", "invalidated"}, {"invalidation_event_generation_code", fx::code_for(900)}};
    ASSERT_TRUE(march.set_document(doc, code).ok);
    // The last argument makes this a move: the rows go, but nothing is parked although the
    // document is invalidated, and its history stays.
    ASSERT_TRUE(march.delete_document(*march.read_document(id_of(code)), std::nullopt, std::nullopt, true).ok);
    EXPECT_FALSE(march.store()->table().contains(id_of(code)));
    EXPECT_FALSE(march.store()->table("_pending_invalidations").contains(id_of(code)));
    EXPECT_TRUE(march.cached_history(code));
    // The row is already gone, so the test's own copy is passed. Without the move flag the delete
    // drops the history too.
    ASSERT_TRUE(march.delete_document(doc, "_purchases").ok);
    EXPECT_FALSE(march.cached_history(code));
}

TEST_F(EventsTest, ReturnedAmountsOfATarget) {
    struct Case {
        std::string type;
        std::string net, vat, total;
    };
    // Both cases use one line with ventaGravada 113.00 and ivaItem 13.00. For type 01 the amount
    // includes the IVA: net 113 - 13 = 100, total 113. For type 03 the IVA comes on top: net 113,
    // total 113 + 13 = 126.
    const Case cases[] = {{"01", "100.00", "13.00", "113.00"}, {"03", "113.00", "13.00", "126.00"}};
    // Both cases run in the same store, so each has its own codes: target 10 with event 510, then
    // target 11 with event 511.
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto& march = model("2024", "03");
        const std::string target = fx::code_for(n);
        Json event = return_event(n + 500, "2024-03-25", {{c.type, target}}, JsonArray{line(113.00, 13.00)});
        // The same event in two return tables of the month counts once.
        store_event(march, event, "_returned_consumer_sales");
        store_event(march, event, "_returned_other_purchases");
        // From here on march dangles and only fresh may be used. The new model has to find the
        // event in the store; counting both tables would give a net of 200.00 for type 01.
        months.forget();
        auto& fresh = model("2024", "03");
        Json doc = invoice(n, c.type);
        // The target arrives after its event, so set_document itself has to work out the return
        // state.
        ASSERT_TRUE(fresh.set_document(doc, target).ok);
        const auto status = status_of(fresh, target);
        EXPECT_EQ(status.at("status"), "returned");
        EXPECT_EQ(amount(status, "returned_net_amount"), c.net);
        EXPECT_EQ(amount(status, "returned_vat_amount"), c.vat);
        EXPECT_EQ(amount(status, "returned_total_amount"), c.total);
        EXPECT_EQ(status.at("return_event_generation_code"), Json(fx::code_for(n + 500)));
        n += 1;
    }
}

TEST_F(EventsTest, ActiveReturnsOfTheNextMonthsAndTheirReversal) {
    const std::string target = fx::code_for(1);
    auto& april = model("2024", "04");
    // As type 01 includes the IVA, the two April events return a net of 10.00 and 5.00.
    store_event(april, return_event(501, "2024-04-02", {{"01", target}}, JsonArray{line(11.30, 1.30)}),
                "_returned_consumer_sales");
    store_event(april, return_event(502, "2024-04-05", {{"01", target}}, JsonArray{line(5.65, 0.65)}),
                "_returned_consumer_sales");
    // Four months after the target's month: not active for it.
    auto& july = model("2024", "07");
    store_event(july, return_event(503, "2024-07-01", {{"01", target}}, JsonArray{line(113.0, 13.0)}),
                "_returned_consumer_sales");

    auto& march = model("2024", "03");
    Json doc = invoice(1);
    ASSERT_TRUE(march.set_document(doc, target).ok);
    auto status = status_of(march, target);
    // 10.00 + 5.00 net and 1.30 + 0.65 IVA. The July event would have added another 100.00 and
    // 13.00.
    EXPECT_EQ(amount(status, "returned_net_amount"), "15.00");
    EXPECT_EQ(amount(status, "returned_vat_amount"), "1.95");
    EXPECT_EQ(amount(status, "returned_total_amount"), "16.95");
    // With two active events the status names the later one.
    EXPECT_EQ(status.at("return_event_generation_code"), Json(fx::code_for(502)));

    // Deleting the first leaves the second.
    const auto first = april.read_document(id_of(fx::code_for(501)));
    // The delete in April changes the document of March through the controller. The two lists name
    // the target and its month, not the event and April.
    ASSERT_TRUE(april.delete_document(*first, "_returned_consumer_sales").ok);
    EXPECT_EQ(april.last_affected_codes, std::vector<std::string>{target});
    EXPECT_TRUE(april.last_affected_periods.contains({"2024", "03"}));
    status = status_of(march, target);
    EXPECT_EQ(status.at("status"), "returned");
    EXPECT_EQ(amount(status, "returned_net_amount"), "5.00");
    EXPECT_EQ(status.at("return_event_generation_code"), Json(fx::code_for(502)));
    const auto doc_now = march.read_document(id_of(target));
    const auto& history = doc_now->at("_fiscora").at("status_history").as_array();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().at("description"), "Actualizado a otro evento de retorno activo");

    // Undoing the whole month leaves no return state.
    const auto undone = april.revert_period_events_effects();
    EXPECT_EQ(undone.codes, std::vector<std::string>{target});
    EXPECT_TRUE(undone.periods.contains({"2024", "03"}));
    const auto after = march.read_document(id_of(target));
    EXPECT_FALSE(after->at("_fiscora").as_object().contains("internal_status"));
    EXPECT_FALSE(after->at("_fiscora").as_object().contains("status_history"));
}

TEST_F(EventsTest, LockedTargetsAndUnstoredTargetsAreLeftAlone) {
    const std::string stored_target = fx::code_for(1);
    const std::string missing_target = fx::code_for(2);
    auto& march = model("2024", "03");
    Json doc = invoice(1);
    // The state is written by hand and event 600 is never stored, as the reversal works from the
    // JSON it is handed.
    JsonReaderDteModel::_ensure_internal(doc)["internal_status"] =
        JsonObject{{"status", "returned"}, {"return_event_generation_code", fx::code_for(600)}};
    ASSERT_TRUE(march.set_document(doc, stored_target).ok);
    Json event = return_event(600, "2024-03-25", {{"01", stored_target}, {"01", missing_target}},
                              JsonArray{line(11.3, 1.3)});
    // Only the target that was stored again is reported.
    EXPECT_EQ(march.revert_return_event_effects(event), std::vector<std::string>{stored_target});
    EXPECT_TRUE(status_of(march, stored_target).empty());

    // Here the lock is recorded in the document while the controller still reports March as open,
    // so the flag alone has to stop the change.
    Json locked_doc = invoice(3);
    JsonReaderDteModel::_ensure_internal(locked_doc)["internal_status"] =
        JsonObject{{"status", "returned"}, {"return_event_generation_code", fx::code_for(601)},
                   {"period_locked_at_return", true}};
    ASSERT_TRUE(march.set_document(locked_doc, fx::code_for(3)).ok);
    Json locked_event = return_event(601, "2024-03-25", {{"01", fx::code_for(3)}}, JsonArray{line(11.3, 1.3)});
    EXPECT_TRUE(march.revert_return_event_effects(locked_event).empty());
    EXPECT_EQ(status_of(march, fx::code_for(3)).at("period_locked_at_return"), true);

    // A month the controller reports locked is not touched either.
    Json locked_month_doc = invoice(4);
    JsonReaderDteModel::_ensure_internal(locked_month_doc)["internal_status"] =
        JsonObject{{"status", "returned"}, {"return_event_generation_code", fx::code_for(602)}};
    ASSERT_TRUE(march.set_document(locked_month_doc, fx::code_for(4)).ok);
    // Locked only after the document was stored, so just the reversal meets the lock. This
    // document has no period_locked_at_return, so the refusal has to come from is_period_locked.
    months.locked.insert({"2024", "03"});
    EXPECT_TRUE(march.revert_return_event_effects(
                         return_event(602, "2024-03-25", {{"01", fx::code_for(4)}}, JsonArray{line(1, 0)}))
                    .empty());
    EXPECT_EQ(status_of(march, fx::code_for(4)).at("status"), "returned");
}

TEST_F(EventsTest, ATargetThatCannotBeStoredAgainIsNotReported) {
    auto& march = model("2024", "03");
    const std::string target = fx::code_for(1);
    Json purchase = fx::build_dte({.type = "03", .code = target});
    JsonReaderDteModel::_ensure_internal(purchase)["internal_status"] =
        JsonObject{{"status", "returned"}, {"return_event_generation_code", fx::code_for(610)}};
    ASSERT_TRUE(march.set_document(purchase, target).ok);
    // The purchase history of March cannot be written any more.
    const fs::path history = JsonReaderDteModel::business_dtes_path(BIZ) / "history" / "2024" / "dte_history_2024_03.json";
    fs::remove(history);
    // A folder under the file's name makes writing that file fail, even for a process that ignores
    // permission bits.
    fs::create_directories(history);
    Json event = fx::build_return_event({.code = fx::code_for(610), .issuer = fx::supplier_party(),
                                         .receiver = fx::business_party(), .related = {{"03", target}}});
    // A failed store must not look like a change: no code is returned, no month is listed as
    // affected and the old status stays readable.
    EXPECT_TRUE(march.revert_return_event_effects(event).empty());
    EXPECT_TRUE(march.last_affected_periods.empty());
    EXPECT_EQ(status_of(march, target).at("status"), "returned");
}

TEST_F(EventsTest, DeleteRemovesEveryDocumentRowButKeepsPendingRowsAndTotals) {
    auto& march = model("2024", "03");
    const std::string code = fx::code_for(700);
    Json event = return_event(700, "2024-03-25", {{"01", fx::code_for(1)}, {"14", fx::code_for(2)}},
                              JsonArray{line(11.3, 1.3)});
    store_event(march, event, "_returned_consumer_sales");
    store_event(march, event, "_returned_other_purchases");
    // These rows have the same id as the event, so a delete that went through all tables by id
    // would take them too.
    march.store()->table("_pending_returns").upsert(id_of(code), JsonObject{{"return_codigo", "R"}});
    march.store()->table("_totals").upsert(id_of(code), JsonObject{{"total", 1}});
    // One table is named, yet the row must also go from the other return table.
    ASSERT_TRUE(march.delete_document(event, "_returned_consumer_sales").ok);
    for (auto table : {"_default", "_returned_consumer_sales", "_returned_other_purchases"})
        EXPECT_FALSE(march.store()->table(table).contains(id_of(code))) << table;
    EXPECT_TRUE(march.store()->table("_pending_returns").contains(id_of(code)));
    EXPECT_TRUE(march.store()->table("_totals").contains(id_of(code)));
}

TEST_F(EventsTest, DeletingTheInvalidationOfAReturnEventRestoresTheReturn) {
    auto& march = model("2024", "03");
    const std::string target = fx::code_for(1);
    const std::string er = fx::code_for(800);
    const std::string inv = fx::code_for(801);
    // The target was returned by the event, and the event was then invalidated.
    Json doc = invoice(1);
    JsonReaderDteModel::_ensure_internal(doc)["internal_status"] =
        JsonObject{{"status", "returned"},     {"return_event_generation_code", er},
                   {"is_return_invalidated", true}, {"return_invalidation_event_code", inv},
                   {"returned_net_amount", 10.0}};
    ASSERT_TRUE(march.set_document(doc, target).ok);
    Json event = return_event(800, "2024-03-25", {{"01", target}}, JsonArray{line(11.3, 1.3)});
    JsonReaderDteModel::_ensure_internal(event)["internal_status"] =
        JsonObject{{"status", "invalidated"}, {"invalidation_type", "invalidation_event"},
                   {"invalidation_event_generation_code", inv}};
    store_event(march, event, "_returned_consumer_sales");
    // With is_return_invalidated set the document does not count as returned, although its status
    // text still says so.
    EXPECT_FALSE(JsonReaderDteModel::is_document_returned(*march.read_document(id_of(target))));

    // The target is the return event and not the invoice, so the reversal takes two steps: from
    // the invalidation to event 800, and from there to the invoice that event names.
    Json invalidation = fx::build_invalidation({.code = inv, .target_type = "18", .target_code = er,
                                                .target_date = "2024-03-25"});
    const auto changed = march.revert_invalidation_event_effects(invalidation);
    // The return event and the invoice behind it.
    EXPECT_EQ(changed.size(), 2u);
    const auto restored = march.read_document(id_of(target));
    EXPECT_TRUE(JsonReaderDteModel::is_document_returned(*restored));
    const auto status = status_of(march, target);
    // Only the traces of the invalidation go; the link to the return event has to survive, or the
    // return could not be restored.
    EXPECT_FALSE(status.contains("return_invalidation_event_code"));
    EXPECT_EQ(status.at("return_event_generation_code"), Json(er));
    const auto event_status = status_of(march, er);
    EXPECT_FALSE(event_status.contains("invalidation_event_generation_code"));
    EXPECT_FALSE(JsonReaderDteModel::is_document_invalidated(*march.read_document(id_of(er))));
}

}  // namespace
