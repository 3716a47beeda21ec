/*
 * Exercises the import of tax documents from local files and from a folder of downloads, with real
 * files written into a temporary store. Documents come from builders, are written as JSON, and are
 * read by a JsonReaderUserBusinessModel that reports through a callback, whose return value
 * decides whether the work goes on. The results are then checked twice: in the events received and
 * in the period store, opened through a separate reader. The tests share the session user and a
 * history cache kept per business, so the fixture resets both around each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fiscora/models/json_reader_user_business_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

const Uint128 BIZ = Uint128::from_u64(2874561);  // the NRC of the fixtures' business
const Uint128 USER = Uint128::from_u64(77);

// The numbers themselves are the keys and the kind of number is the value. A model opened for a
// known business receives this map.
JsonObject business_numbers() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

// Issuer and receiver stay at the builder's defaults. Each n gives a document with its own code,
// and the date decides the month it is filed in.
Json purchase(int n, std::string date = "2024-03-15") {
    return fx::build_dte({.type = "03", .code = fx::code_for(n), .date = date});
}

// Here the business is the issuer, the reverse of a purchase, so the document belongs among its
// sales.
Json consumer_sale(int n, double gravada) {
    return fx::build_dte({.type = "01", .code = fx::code_for(n), .issuer = fx::business_party(),
                          .receiver = fx::consumer_party(), .gravada = gravada});
}

// Strings come back without quotes and other values as compact JSON, so an id compares the same
// whether it is held as text or as a number.
std::string str(const Json& v) { return v.is_string() ? std::string(v.get_string()) : json_text::compact(v); }

// The stream is a temporary and closes at the end of its statement, so the file is complete before
// an import opens it.
void write_json(const fs::path& path, const Json& value) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << json_text::compact(value);
}

// The events of one import, split by kind. Each list keeps its order of arrival, but the order
// between the two lists is lost.
struct Collected {
    std::vector<std::size_t> counts;  // ImportCount first
    std::vector<ImportRecordEvent> records;
};

// Gives each test its own data folder, texts and signed-in user. The helpers build the importing
// model, run it, and open a month for checking.
class ImportTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    // Points at the store returned by fresh_text_store; the fixture does not own it. It is set in
    // SetUp, so the helpers must not be called earlier.
    TranslationsModel* texts = nullptr;
    fs::path files;
    void SetUp() override {
        texts = &fiscora::testing::fresh_text_store("es");
        Session::instance().user_id = USER;
        // The history cache is dropped by a static call for one business, not through a model, so
        // it outlives the models. Clearing it before and after keeps one test's history out of the
        // next.
        JsonReaderDteModel::_drop_shared_history_cache(BIZ);
        files = env.data() / "import";
    }
    void TearDown() override {
        Session::instance().user_id.reset();
        JsonReaderDteModel::_drop_shared_history_cache(BIZ);
    }
    // Without a business the map of numbers is empty too, so the importer has to find the business
    // in the document itself.
    std::unique_ptr<JsonReaderUserBusinessModel> model(std::optional<Uint128> business = BIZ, JsonObject filters = {}) {
        return std::make_unique<JsonReaderUserBusinessModel>(Session::instance(), *texts, std::move(filters), business,
                                                             business ? Json(business_numbers()) : Json(JsonObject{}));
    }
    // Runs an import to its end and collects what it reports. The paths are handled in the order
    // given, which the tests rely on when they index the records.
    Collected run(JsonReaderUserBusinessModel& m, const std::vector<fs::path>& paths, const std::string& category = "purchases",
                  std::optional<Uint128> business = BIZ) {
        Collected c;
        m.load_dtes_from_local_files(paths, category, {}, business, [&](const ImportEvent& e) {
            if (auto* n = std::get_if<ImportCount>(&e)) c.counts.push_back(n->files);
            else c.records.push_back(std::get<ImportRecordEvent>(e));
            // Returning true asks for the next event; false would stop the import.
            return true;
        });
        return c;
    }
    // Opens a new reader on each call, so a check does not look through the model that did the
    // import.
    JsonReaderDteModel month(const std::string& y = "2024", const std::string& m = "03") {
        return JsonReaderDteModel(Session::instance(), y, m, BIZ);
    }
};

TEST_F(ImportTest, CountFirstThenOneRecordPerDocument) {
    JsonArray both{purchase(1), purchase(2)};
    write_json(files / "a.json", both);
    write_json(files / "b.json", JsonObject{});
    auto m = model();
    const auto got = run(*m, {files / "a.json", files / "b.json"});
    // The count is of files, not documents: two files are announced, yet three records follow,
    // because a.json holds an array of two.
    ASSERT_EQ(got.counts, std::vector<std::size_t>{2});
    ASSERT_EQ(got.records.size(), 3u);
    // The count in a record is the number of its file, so both documents of a.json carry 1 and the
    // one from b.json carries 2.
    EXPECT_EQ(got.records[0].count, 1u);
    EXPECT_EQ(got.records[0].record.codigo_generacion, fx::code_for(1));
    EXPECT_EQ(got.records[0].record.status, "SUCCESS");
    EXPECT_EQ(got.records[1].record.codigo_generacion, fx::code_for(2));
    EXPECT_EQ(got.records[1].count, 1u);
    EXPECT_EQ(got.records[2].count, 2u);
    EXPECT_EQ(got.records[2].record.status, "ERROR_INVALID_DATA");
    // An empty object has no generation code, so the file name stands in for it.
    EXPECT_EQ(got.records[2].record.codigo_generacion, "b.json");

    const Json first = got.records[0].record.to_json();
    EXPECT_EQ(first.at("tipo_dte"), "03");
    EXPECT_EQ(first.at("year"), "2024");
    EXPECT_EQ(first.at("month"), "03");
    // The category passed in as "purchases" is reported, and stored, with a leading underscore.
    EXPECT_EQ(first.at("category"), "_purchases");
    EXPECT_EQ(str(first.at("business_id")), BIZ.to_string());
    EXPECT_EQ(str(first.at("contributor")), fx::business_party().name);  // the block naming the business
    EXPECT_EQ(first.at("resumen"), "113.00");
    // The template fields come first, in their order.
    const std::vector<std::string> head{"file_path", "codigo_generacion", "contributor", "name_business", "tipo_dte",
                                        "status", "new_contributor", "business_id", "year", "month", "resumen", "date"};
    std::vector<std::string> keys;
    for (const auto& member : first.as_object()) keys.emplace_back(member.key());
    // Cuts off the extra fields behind the template. If there were fewer fields, the list would be
    // filled with empty names and the comparison would fail.
    keys.resize(head.size());
    EXPECT_EQ(keys, head);
    EXPECT_EQ(month().store()->table("_purchases").size(), 2u);
}

// The batch size is not passed, so this pins the default of 50: 120 files go in as 50, 50 and 20.
TEST_F(ImportTest, EachBatchIsStoredBeforeItsRecordsAndCancelKeepsWhatWasStored) {
    std::vector<fs::path> paths;
    for (int n = 1; n <= 120; ++n) {
        paths.push_back(files / ("f" + std::to_string(n) + ".json"));
        write_json(paths.back(), purchase(n));
    }
    auto m = model();
    std::vector<std::size_t> stored_at;  // documents in the period file when records 1, 51 and 101 arrive
    std::size_t seen = 0;
    m->load_dtes_from_local_files(paths, "purchases", {}, BIZ, [&](const ImportEvent& e) {
        if (std::holds_alternative<ImportRecordEvent>(e)) {
            ++seen;
            // Records 1, 51 and 101 open a batch, so the store must already hold 50, 100 and 120
            // documents when they arrive. Record 120 adds nothing further.
            if (seen == 1 || seen == 51 || seen == 101 || seen == 120)
                stored_at.push_back(month().store()->table().size());
        }
        return true;
    });
    EXPECT_EQ(stored_at, (std::vector<std::size_t>{50, 100, 120, 120}));

    // A consumer that stops after the first record: the first batch stays.
    JsonReaderDteModel::_drop_shared_history_cache(BIZ);
    std::vector<fs::path> april;
    for (int n = 201; n <= 260; ++n) {
        april.push_back(files / ("g" + std::to_string(n) + ".json"));
        // April keeps these documents apart from the 120 already in March, so the final count is
        // theirs alone.
        write_json(april.back(), purchase(n, "2024-04-02"));
    }
    auto other = model();
    std::size_t records = 0;
    other->load_dtes_from_local_files(april, "purchases", {}, BIZ, [&](const ImportEvent& e) {
        if (std::holds_alternative<ImportRecordEvent>(e)) ++records;
        // The count event arrives while records is still 0 and lets the import go on; the first
        // record makes this false and ends it.
        return records == 0;
    });
    EXPECT_EQ(records, 1u);
    // One record was delivered, but its whole batch had been written before it. The remaining 10
    // files are not stored.
    EXPECT_EQ(month("2024", "04").store()->table().size(), 50u);
}

TEST_F(ImportTest, DocumentsThatDoNotBelongOrAreUnsupported) {
    // Neither party is the business: a supplier sells to a consumer.
    Json stranger = fx::build_dte({.type = "01", .code = fx::code_for(3), .issuer = fx::supplier_party(),
                                   .receiver = fx::consumer_party()});
    write_json(files / "stranger.json", stranger);
    Json event17 = fx::build_return_event({.code = fx::code_for(970)});
    // Starts from a valid return event and changes only the event type, so the refusal can come
    // from nothing else.
    event17.as_object()["identificacion"].as_object()["tipoEvento"] = "17";
    write_json(files / "e17.json", event17);
    auto m = model();
    const auto got = run(*m, {files / "stranger.json", files / "e17.json"});
    ASSERT_EQ(got.records.size(), 2u);
    const auto& refused = got.records[0].record;
    EXPECT_EQ(refused.status, "DTE_NOT_BELONG");
    // The message names the refused document by its code, so the user can find it.
    EXPECT_NE(refused.message.value_or("").find(fx::code_for(3)), std::string::npos);
    const auto& unsupported = got.records[1].record;
    EXPECT_EQ(unsupported.status, "DTE_EVENT_UNSUPPORTED");
    EXPECT_EQ(unsupported.tipo_dte, "eoe");
    EXPECT_NE(unsupported.message.value_or("").find("17"), std::string::npos);
    auto march = month();
    // Both documents were reported, but neither may leave a trace in the month.
    EXPECT_EQ(march.store()->table().size(), 0u);
}

TEST_F(ImportTest, ImportWithoutBusinessRegistersItFromTheDocument) {
    write_json(files / "p.json", purchase(1));
    // Neither the model nor the call names a business, so the id expected below must come from the
    // document.
    auto m = model(std::nullopt);
    const auto got = run(*m, {files / "p.json"}, "purchases", std::nullopt);
    ASSERT_EQ(got.records.size(), 1u);
    const auto& record = got.records[0].record;
    EXPECT_EQ(record.status, "SUCCESS");
    EXPECT_TRUE(record.new_contributor);
    EXPECT_EQ(record.business_id, BIZ.to_string());
    JsonReaderBusinessModel businesses(Session::instance(), texts);
    const auto stored = businesses.get_business(BIZ);
    ASSERT_TRUE(stored);
    // The newly registered business gets one email account entry, and it is inactive.
    const auto& accounts = stored->at("business_information").at("email_accounts").as_object();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts.begin()->value().at("status"), "Inactive");
    EXPECT_EQ(str(stored->at("business_information").at("name_legal")), fx::business_party().name);
    EXPECT_EQ(month().store()->table("_purchases").size(), 1u);

    const auto matches = m->get_matches(USER);
    EXPECT_TRUE(matches.ok);
    EXPECT_EQ(matches.message, "Found 1 businesses for the user");
    // A user without businesses is answered with ok set to false and a message, not with an
    // exception.
    const auto none = m->get_matches(Uint128::from_u64(5));
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "No businesses found for the user");

    // Another user's business is not filed for this one.
    Session::instance().user_id = Uint128::from_u64(78);
    write_json(files / "q.json", purchase(2));
    auto intruder = model(std::nullopt);
    const auto refused = run(*intruder, {files / "q.json"}, "purchases", std::nullopt);
    ASSERT_EQ(refused.records.size(), 1u);
    EXPECT_NE(refused.records[0].record.status, "SUCCESS");
    // The table is keyed by the integer form of the code. Checking the key shows that the document
    // was not stored, whatever status was reported.
    EXPECT_FALSE(month().store()->table().contains(*DocumentManager::guuid_as_int(fx::code_for(2))));
}

TEST_F(ImportTest, EventsAreLinkedToOriginalsOrParked) {
    // A return of a consumer invoice: the VAT comes off the taxed amount.
    write_json(files / "sale.json", consumer_sale(1, 113.0));
    Json ret = fx::build_return_event({.code = fx::code_for(950), .related = {{"01", fx::code_for(1), "2024-03-15"}}});
    // Two lines return parts of the same invoice. Taxed amounts add up to 100 + 13 = 113 and VAT
    // to 10 + 3 = 13, so the net amount checked below is 113 - 13 = 100.
    ret.as_object()["cuerpoDocumento"] = JsonArray{
        JsonObject{{"numItem", 1}, {"numeroDocumento", fx::code_for(1)}, {"ventaGravada", 100.0}, {"ivaItem", 10.0}},
        JsonObject{{"numItem", 2}, {"numeroDocumento", fx::code_for(1)}, {"ventaGravada", 13.0}, {"ivaItem", 3.0}}};
    write_json(files / "ret.json", ret);
    // An invalidation whose original is not stored yet.
    Json inv = fx::build_invalidation({.code = fx::code_for(900), .date = "2024-03-20", .target_code = fx::code_for(7),
                                       .target_date = "2024-02-10"});
    write_json(files / "inv.json", inv);
    auto m = model();
    // The sale comes before its return in the list, so the return finds its original. The
    // invalidation finds none, which still counts as a success.
    const auto got = run(*m, {files / "sale.json", files / "ret.json", files / "inv.json"}, "sales");
    for (const auto& r : got.records) EXPECT_EQ(r.record.status, "SUCCESS") << r.record.codigo_generacion;

    auto march = month();
    const auto sale = march.get_document(fx::code_for(1));
    ASSERT_TRUE(sale);
    const auto& status = sale->at("_fiscora").at("internal_status").as_object();
    EXPECT_EQ(status.at("status"), "returned");
    // The taxed amount is stored without VAT, although the lines of the event include it: 100, not
    // 113.
    EXPECT_DOUBLE_EQ(status.at("returned_gravada").to_number<double>(), 100.0);
    EXPECT_DOUBLE_EQ(status.at("returned_vat_amount").to_number<double>(), 13.0);
    EXPECT_DOUBLE_EQ(status.at("returned_net_amount").to_number<double>(), 100.0);
    EXPECT_DOUBLE_EQ(status.at("returned_total_amount").to_number<double>(), 113.0);
    EXPECT_EQ(status.at("is_return_invalidated"), false);

    // The return event is invalidated later: the sale loses the return.
    Json undo = fx::build_invalidation({.code = fx::code_for(902), .date = "2024-03-28", .target_type = "18",
                                        .target_code = fx::code_for(950), .target_date = "2024-03-25",
                                        .target_receiver = fx::consumer_party()});
    write_json(files / "undo.json", undo);
    // A second model does this import, so the link from the return back to the sale must come from
    // what was stored.
    auto again = model();
    const auto undone = run(*again, {files / "undo.json"}, "sales");
    ASSERT_EQ(undone.records.size(), 1u);
    EXPECT_EQ(undone.records[0].record.status, "SUCCESS");
    const auto after = month().get_document(fx::code_for(1));
    const auto& restored = after->at("_fiscora").at("internal_status").as_object();
    // The return is flagged as undone rather than erased. The sale itself was not invalidated, so
    // it must have no invalidation type.
    EXPECT_EQ(restored.at("is_return_invalidated"), true);
    EXPECT_EQ(str(restored.at("return_invalidation_event_code")), fx::code_for(902));
    EXPECT_FALSE(restored.contains("invalidation_type"));
    const auto invalidated_return = month().get_document(fx::code_for(950));
    ASSERT_TRUE(invalidated_return);
    EXPECT_EQ(invalidated_return->at("_fiscora").at("internal_status").at("status"), "invalidated");

    // The waiting entry lies in the month of the missing original, February, and not in March with
    // the event. Its key is the code of the original, 7, so it can be found when that document
    // arrives.
    auto february = month("2024", "02");
    const auto parked = february.store()->table("_pending_invalidations").get(*DocumentManager::guuid_as_int(fx::code_for(7)));
    ASSERT_TRUE(parked);
    EXPECT_EQ(str(parked->members.at("invalidation_codigo")), fx::code_for(900));
    EXPECT_EQ(parked->members.at("invalidation_fec"), "2024-03-20");
    // No month is locked in this test, so the key is absent rather than false.
    EXPECT_FALSE(parked->members.contains("period_locked_at_invalidation"));
}

TEST_F(ImportTest, InvalidationMarksAnOriginalOfALockedMonth) {
    write_json(files / "p.json", purchase(1));
    // The purchase is stored before any month is locked; the lock is set on the second model
    // alone.
    auto first = model();
    run(*first, {files / "p.json"});
    // The invalidation of a purchase names the supplier's document; the
    // business is its receiver.
    Json inv = fx::build_invalidation({.code = fx::code_for(901), .date = "2024-04-02", .issuer = fx::supplier_party(),
                                       .target_code = fx::code_for(1), .target_date = "2024-03-15",
                                       .target_receiver = fx::business_party()});
    write_json(files / "inv.json", inv);
    auto m = model();
    // Locks March 2024 only. Months are keyed here without a leading zero, "3", unlike the "03"
    // used for folders and periods.
    m->json_reader_dte_controller->locked_periods = {
        {"2024", JsonObject{{"is_fully_locked", false}, {"months", JsonObject{{"3", true}}}}}};
    const auto got = run(*m, {files / "inv.json"});
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(got.records[0].record.status, "SUCCESS");
    const auto original = month().get_document(fx::code_for(1));
    ASSERT_TRUE(original);
    const auto& status = original->at("_fiscora").at("internal_status").as_object();
    EXPECT_EQ(status.at("status"), "invalidated");
    EXPECT_EQ(str(status.at("invalidation_event_generation_code")), fx::code_for(901));
    // The lock does not stop the marking. The original becomes invalidated, and this flag records
    // that its month was closed at that time.
    EXPECT_EQ(status.at("period_locked_at_invalidation"), true);
}

// ------------------------------------------------------------ synchronisation

class SyncTest : public ImportTest {
protected:
    fs::path downloads;
    const std::string account = "compras@ceiba.example";
    void SetUp() override {
        // The base set-up comes first, since it prepares the session and the texts the helpers
        // use.
        ImportTest::SetUp();
        downloads = env.data() / "downloads";
        int n = 300;
        for (const auto& [y, mo] : std::vector<Period>{{"2024", "11"}, {"2024", "12"}, {"2025", "01"}})
            write_json(downloads / account / y / mo / (fx::code_for(++n) + ".json"), purchase(n, y + "-" + mo + "-05"));
    }
    // Synchronises the account and returns the months visited, in order. Statuses are gathered
    // only if the caller passes a list.
    std::vector<std::string> sync(std::optional<std::chrono::sys_days> from = std::nullopt,
                                  std::optional<std::chrono::sys_days> to = std::nullopt,
                                  std::vector<std::string>* statuses = nullptr) {
        // The test files are plain JSON, so this option is set; without it the reader expects
        // encrypted downloads and rejects them.
        auto m = model(BIZ, {{"export_decrypted_downloads", 1}});
        std::vector<std::string> months;
        const auto out = m->synchronize_dtes_from_downloads(
            account, "purchases", BIZ, std::nullopt, {}, downloads,
            [&](const SyncEvent& e) {
                if (auto* month = std::get_if<SyncMonthEvent>(&e)) months.push_back(month->period);
                else if (statuses) statuses->push_back(std::get<ImportRecordEvent>(e).record.status);
                return true;
            },
            false, 50, from, to);
        // Each call must succeed as a whole, even where a test looks only at the months.
        EXPECT_TRUE(out.ok) << out.message;
        return months;
    }
    // Reads the marks of finished months, year first and then month. The account is found by a
    // number derived from its address, and an account without history gives an empty object.
    JsonObject history() {
        JsonReaderUserModel users(Session::instance(), texts, true);
        const JsonObject tables = users.get_decrypted_email_tables();
        const std::string key = UtilsModel::string_to_uuid_int(account).to_string();
        return tables.contains(key) ? tables.at(key).as_object() : JsonObject{};
    }
};

TEST_F(SyncTest, DoneMonthsAreMarkedAndTheNewestIsTakenAgain) {
    std::vector<std::string> statuses;
    EXPECT_EQ(sync(std::nullopt, std::nullopt, &statuses), (std::vector<std::string>{"2024-11", "2024-12", "2025-01"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"SUCCESS", "SUCCESS", "SUCCESS"}));
    const JsonObject marks = history();
    EXPECT_EQ(marks.at("2024").at("11"), true);
    EXPECT_EQ(marks.at("2024").at("12"), true);
    // Either form will do: no entry for 2025, or one without January. The newest month stays open,
    // because more mail may still arrive in it.
    EXPECT_FALSE(marks.contains("2025") && marks.at("2025").as_object().contains("01"));
    EXPECT_EQ(month("2024", "12").store()->table("_purchases").size(), 1u);

    // The second run skips the two marked months and visits the newest one again.
    EXPECT_EQ(sync(), std::vector<std::string>{"2025-01"});

    namespace c = std::chrono;
    // A range given by the caller overrides the marks: December is marked as done and is still
    // visited. Months count whole, so starting on the 15th brings in all of December.
    const c::sys_days from = c::year_month_day{c::year{2024}, c::month{12}, c::day{15}};
    const c::sys_days to = c::year_month_day{c::year{2025}, c::month{1}, c::day{10}};
    EXPECT_EQ(sync(from, to), (std::vector<std::string>{"2024-12", "2025-01"}));
}

TEST_F(SyncTest, AMonthWithAnUnreadableFileStaysUnmarked) {
    // Encrypted downloads: a plain file cannot be decrypted, so December is tried again.
    auto m = model(BIZ, {});
    std::vector<std::string> months, statuses;
    const auto out = m->synchronize_dtes_from_downloads(
        account, "purchases", BIZ, std::nullopt, {}, downloads, [&](const SyncEvent& e) {
            if (auto* month = std::get_if<SyncMonthEvent>(&e)) months.push_back(month->period);
            else statuses.push_back(std::get<ImportRecordEvent>(e).record.status);
            return true;
        });
    EXPECT_TRUE(out.ok);
    // A month is announced before its files are read, so all three appear although none of their
    // files can be used.
    EXPECT_EQ(months.size(), 3u);
    EXPECT_EQ(statuses, (std::vector<std::string>{"ERROR_INVALID_DATA", "ERROR_INVALID_DATA", "ERROR_INVALID_DATA"}));
    // The history may be missing, lack the year, or hold an empty year. Each of these means that
    // no month of 2024 was marked.
    EXPECT_TRUE(history().empty() || !history().contains("2024") || history().at("2024").as_object().empty());

    auto missing = model(BIZ, {});
    // A missing account folder is reported through ok and the message, and the callback is not
    // needed for it.
    const auto failed = missing->synchronize_dtes_from_downloads("nobody", "purchases", BIZ, std::nullopt, {}, downloads,
                                                                 [](const SyncEvent&) { return true; });
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, "Email folder nobody does not exist");
}

TEST_F(SyncTest, MailDateRuleRecoveredErrorFilesAndMailboxMarks) {
    // March's folder: a purchase issued in February, and an unsigned one the
    // download set aside.
    const fs::path march = downloads / account / "2024" / "03";
    write_json(march / (fx::code_for(401) + ".json"), purchase(401, "2024-02-20"));
    // Files set aside lie in a subfolder of their month, named after the kind of error.
    const fs::path set_aside = march / "ERRORS" / "ERROR_SIGNATURE" / (fx::code_for(402) + ".json");
    write_json(set_aside, purchase(402, "2024-03-02"));
    // Synchronises March 2024 alone, by passing the account, year and month as the selection. The
    // filters are taken by value, so adding the export option does not reach the caller.
    auto run_month = [&](bool mail_date, JsonObject filters, std::vector<std::string> boxes = {}) {
        filters["export_decrypted_downloads"] = 1;
        auto m = model(BIZ, filters);
        std::vector<ImportResultRecord> records;
        const auto out = m->synchronize_dtes_from_downloads(
            account, "purchases", BIZ, std::string("selected"), {account, "2024", "03"}, downloads,
            [&](const SyncEvent& e) {
                if (auto* r = std::get_if<ImportRecordEvent>(&e)) records.push_back(r->record);
                return true;
            },
            mail_date, 50, std::nullopt, std::nullopt, boxes);
        EXPECT_TRUE(out.ok) << out.message;
        return records;
    };
    const auto by_mail = run_month(true, {});
    ASSERT_EQ(by_mail.size(), 1u);  // the set-aside file is read only when asked for
    // Dated by mail, the document goes to the month of its folder, March, although it was issued
    // on 20 February. Its date_source records which rule was used.
    EXPECT_EQ(by_mail[0].month, "03");
    EXPECT_EQ(month("2024", "03").get_document(fx::code_for(401))->at("_fiscora").at("date_source"), "EMAIL");

    // Removes the business's stored data, whose folder bears the same number as BIZ, and the
    // cached history. The second run then files document 401 afresh instead of meeting the copy in
    // March.
    fs::remove_all(env.data() / std::to_string(2874561));
    JsonReaderDteModel::_drop_shared_history_cache(BIZ);
    const auto by_issue = run_month(false, {{"include_unsigned", 1}});
    ASSERT_EQ(by_issue.size(), 2u);
    // Dated by issue, the same file now goes to February, and date_source changes to match.
    EXPECT_EQ(by_issue[0].month, "02");
    EXPECT_EQ(month("2024", "02").get_document(fx::code_for(401))->at("_fiscora").at("date_source"), "DTE");
    EXPECT_EQ(by_issue[1].status, "SUCCESS");
    // A recovered document is stored as a success but keeps a flag that it had errors.
    EXPECT_TRUE(by_issue[1].has_errors.value_or(false));
    EXPECT_FALSE(fs::exists(set_aside));  // recovered: removed from the error folder

    // 2024/03 is not the newest month of 2024 once 2024/11 exists: it is marked, by mailbox.
    run_month(false, {}, {"INBOX", "Compras"});
    const JsonObject marks = history();
    ASSERT_TRUE(marks.contains("2024"));
    // With mailboxes named, the mark is an object with one entry for each box, where the runs
    // without them store a plain true.
    EXPECT_EQ(marks.at("2024").at("03"), (Json(JsonObject{{"INBOX", true}, {"Compras", true}})));
}

}  // namespace
