/*
 * Checks TaxesAnnexMetadataModel from two sides: the classification history it keeps in a local
 * JSON file, and the requests it sends to a classification service. HistoryTest saves codes for a
 * supplier and period, then reads predictions back through the same model, with no service address
 * set. ServiceTest runs a local HTTP server that records what arrives and compares requests,
 * results and log lines. Its tests register their routes, call start(), and then build the model,
 * since start() publishes the address and resets the kestrin state. The helper test covers the
 * pure functions that both sides rest on.
 */
#include "fiscora/models/taxes_annexes_metadata_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fiscora/security/kestrin_binding.h"
#include "fiscora/session.h"
#include "fiscora/utils/http_client.h"
#include "fiscora/utils/json_text.h"
#include "fixtures/file_bytes.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;
using fiscora::testing::HttpStandIn;
using fiscora::testing::LogCapture;

namespace {

// Also names the business's folder on disk and appears as a segment in the request paths.
const Uint128 BIZ = Uint128::from_u64(123456);
const std::string API_KEY = "test-api-key-0123456789";
// Holds a space and a slash so that the tests notice a key put into a path without encoding.
const std::string KEY = "a b/c";

// The order of the fields matters: the stored file is compared byte for byte and lists them in
// this order.
Classification purchase_codes(int a, int b, int c, int d) {
    return {{"doc_operation_type", a}, {"doc_classification", b}, {"doc_sector", c}, {"doc_cost_type", d}};
}

// Gives the model fixed counts in place of the machine's own, so the pool sizes are the same
// wherever the test runs. The lambdas capture by value because they outlive this call.
TaxesAnnexMetadataModel::ThreadCounts counts(unsigned processors, int live) {
    return {[processors] { return processors; }, [live] { return live; }};
}

// Members are built from top to bottom, so the store environment and the empty address are in
// place before the model is constructed.
class HistoryTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    fx::ScopedEnv no_module_base_{"_NIMBREL_BASE_URL_PROD", std::string()};
    TaxesAnnexMetadataModel model{Session::instance(), BIZ, true};
};

}  // namespace

TEST_F(HistoryTest, FirstSaveCreatesTheFileAndAnUnchangedSaveWritesNothing) {
    // There is no file yet, and both lookups must answer empty, not fail.
    EXPECT_TRUE(model.get_prediction_for_period(Json("06140101011012"), "_purchases", 2024, 3).empty());
    EXPECT_TRUE(model.get_all_most_frequent_for_providers(std::vector<std::string>{"06140101011012"}, "_purchases").empty());
    ASSERT_TRUE(model.save_prediction_delta(Json("06140101011012"), "_purchases", 2024, 3, purchase_codes(1, 2, 2, 5)));
    const auto path = env.data() / "123456" / "DTES" / "ANNEXES" / "METADATA" / "annexes_meta.json";
    ASSERT_EQ(model.metadata_path(), path);
    const std::string codes = R"({"doc_operation_type":1,"doc_classification":2,"doc_sector":2,"doc_cost_type":5})";
    // The supplier key has lost its leading zero, "06140101011012" becoming "6140101011012", and
    // year 2024 with month 3 becomes the period "202403". The first save also sets most_frequent
    // to the same codes.
    const std::string expected = R"({"_default":{"6140101011012":{"_purchases":{"history":{"202403":)" + codes +
                                 R"(},"most_frequent":)" + codes + "}}}}";
    EXPECT_EQ(fx::read_bytes(path), expected);
    // Saving the same codes again would produce the same bytes, so the content alone cannot show
    // that nothing was written. The write time can.
    const auto written_at = fs::last_write_time(path);

    EXPECT_FALSE(model.save_prediction_delta(Json("06140101011012"), "_purchases", 2024, 3, purchase_codes(1, 2, 2, 5)));
    EXPECT_EQ(fx::read_bytes(path), expected);
    EXPECT_EQ(fs::last_write_time(path), written_at);

    // The same values for a new period are a new history entry; a leading zero makes no other counterparty.
    EXPECT_TRUE(model.save_prediction_delta(Json(6140101011012LL), "_purchases", "2024", "4", purchase_codes(1, 2, 2, 5)));
    EXPECT_EQ(model.get_prediction_for_period(Json("06140101011012"), "_purchases", 2024, 4), purchase_codes(1, 2, 2, 5));
    // A year or supplier id that cannot be used is refused with false. An unchanged save gives the
    // same answer, so false does not tell the two apart.
    EXPECT_FALSE(model.save_prediction_delta(Json("06140101011012"), "_purchases", "20x4", 4, purchase_codes(1, 1, 1, 1)));
    EXPECT_FALSE(model.save_prediction_delta(Json("AB-1"), "_purchases", 2024, 4, purchase_codes(1, 1, 1, 1)));
}

TEST_F(HistoryTest, PredictionTakesTheLatestPeriodAtOrBeforeTheTarget) {
    const std::string a = R"({"doc_operation_type":1,"doc_classification":1,"doc_sector":1,"doc_cost_type":1})";
    const std::string b = R"({"doc_operation_type":2,"doc_classification":2,"doc_sector":2,"doc_cost_type":2})";
    const std::string c = R"({"doc_operation_type":3,"doc_classification":3,"doc_sector":3,"doc_cost_type":3})";
    // Written straight to disk, with most_frequent different from both history entries, so that
    // each answer shows where it was taken from.
    fx::write_bytes(model.metadata_path(), R"({"_default":{"777":{"_purchases":{"history":{"202401":)" + a +
                                          R"(,"202404":)" + b + R"(},"most_frequent":)" + c + "}}}}");
    struct Case { Json year, month; Classification expected; };
    // March 2024 finds 202401 and May 2024 finds 202404. December 2023 lies before both entries
    // and falls back to most_frequent, as does a year that is not a number. Text such as "04"
    // works like the number 4.
    for (const auto& k : {Case{2024, 3, purchase_codes(1, 1, 1, 1)}, Case{2024, 5, purchase_codes(2, 2, 2, 2)},
                          Case{2023, 12, purchase_codes(3, 3, 3, 3)}, Case{"2024", "04", purchase_codes(2, 2, 2, 2)},
                          Case{"year", 4, purchase_codes(3, 3, 3, 3)}}) {
        EXPECT_EQ(model.get_prediction_for_period(Json("0777"), "_purchases", k.year, k.month), k.expected)
            << json_text::compact(k.year) << "-" << json_text::compact(k.month);
    }
    // An annex without a record of its own gives an empty answer; the codes of another annex are
    // not borrowed.
    EXPECT_TRUE(model.get_prediction_for_period(Json(777), "excluded_subjects", 2024, 5).empty());

    // A supplier without history is left out of the result, not given an empty entry, so 778 is
    // missing and the size is 1.
    const auto by_number = model.get_all_most_frequent_for_providers(std::vector<std::int64_t>{777, 778}, "_purchases");
    ASSERT_EQ(by_number.size(), 1u);
    EXPECT_EQ(by_number.at(777), purchase_codes(3, 3, 3, 3));
    // The result is keyed by the id as the caller wrote it: "0777" finds the record stored under
    // 777 but comes back as "0777".
    const auto by_text = model.get_all_most_frequent_for_providers(std::vector<std::string>{"0777"}, "_purchases");
    EXPECT_EQ(by_text.at("0777"), purchase_codes(3, 3, 3, 3));

    // A save for an earlier period still replaces most_frequent; the copy is read again after a write.
    ASSERT_TRUE(model.save_prediction_delta(Json(777), "_purchases", 2023, 6, purchase_codes(4, 4, 4, 4)));
    EXPECT_EQ(model.get_all_most_frequent_for_providers(std::vector<std::int64_t>{777}, "_purchases").at(777),
              purchase_codes(4, 4, 4, 4));
    // The new entry 202306 is older than 202404, so it changes most_frequent but not the
    // prediction for May 2024.
    EXPECT_EQ(model.get_prediction_for_period(Json(777), "_purchases", 2024, 5), purchase_codes(2, 2, 2, 2));
}

TEST_F(HistoryTest, ConcurrentLearningKeepsEveryPeriod) {
    for (int round = 0; round < 8; ++round) {
        // A new supplier in each round, so both threads start from a missing record and compete to
        // create it.
        const Json provider(1000 + round);
        std::thread may([&] {
            // Each thread has its own model and therefore its own copy of the data. If a save
            // wrote back what it had read earlier, one of the two months would be lost.
            TaxesAnnexMetadataModel own(Session::instance(), BIZ, true);
            own.save_prediction_delta(provider, "_purchases", 2024, 5, purchase_codes(1, 1, 1, 1));
        });
        std::thread june([&] {
            TaxesAnnexMetadataModel own(Session::instance(), BIZ, true);
            own.save_prediction_delta(provider, "_purchases", 2024, 6, purchase_codes(2, 2, 2, 2));
        });
        may.join();
        june.join();
        // The file was changed through other model objects, so this one drops its copy before
        // reading.
        model.invalidate_cache();
        EXPECT_EQ(model.get_prediction_for_period(provider, "_purchases", 2024, 5), purchase_codes(1, 1, 1, 1)) << round;
        EXPECT_EQ(model.get_prediction_for_period(provider, "_purchases", 2024, 6), purchase_codes(2, 2, 2, 2)) << round;
    }
}

TEST_F(HistoryTest, UnreadableFileReadsEmptyAndIsKeptByteForByte) {
    // Cut off in the middle of an array, so it cannot be parsed.
    const std::string broken = "{\"_default\": {\"1\": [oops";
    fx::write_bytes(model.metadata_path(), broken);
    LogCapture log({"TaxesAnnexMetadataModel"});
    EXPECT_TRUE(model.get_prediction_for_period(Json(1), "_purchases", 2024, 3).empty());
    EXPECT_EQ(log.starting_with("Error preloading metadata cache: ").size(), 1u);
    // A save must refuse here. Treating the unreadable file as empty and writing it anew would
    // destroy whatever could still be recovered from it.
    EXPECT_FALSE(model.save_prediction_delta(Json(1), "_purchases", 2024, 3, purchase_codes(1, 2, 3, 4)));
    EXPECT_EQ(log.starting_with("Error saving prediction delta for provider 1: ").size(), 1u);
    EXPECT_EQ(fx::read_bytes(model.metadata_path()), broken);
}

// --- the service ---

namespace {

// What the server saw of one request. The target is the path as sent, with its encoding and query,
// which the tests compare literally.
struct Seen {
    std::string method, target, body;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        kestrin::reset_for_tests();
        peer.server().set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            // The server calls this on its own threads while the test thread reads the list, so
            // both sides take the lock.
            std::lock_guard lock(mutex);
            seen.push_back({request.method, request.target, request.body});
        });
    }
    void TearDown() override { kestrin::reset_for_tests(); }

    // The order matters: the server's address is known once it runs, the variable then carries it,
    // and the reset makes the next model read the new value instead of one loaded earlier.
    void start() {
        peer.start();
        base_ = std::make_unique<fx::ScopedEnv>("_NIMBREL_BASE_URL_PROD", peer.base_url());
        kestrin::reset_for_tests();
    }
    std::vector<Seen> requests() {
        // Returns a copy made under the lock, so a test can index it while the server may still be
        // adding to the original list.
        std::lock_guard lock(mutex);
        return seen;
    }
    // No line names the address, the API key or the business's key.
    void expect_no_secret(const LogCapture& log) {
        for (const auto& line : log.messages()) {
            EXPECT_EQ(line.find(API_KEY), std::string::npos) << line;
            EXPECT_EQ(line.find(KEY), std::string::npos) << line;
            // The key also occurs in its encoded form inside request paths, which a search for the
            // plain key would miss.
            EXPECT_EQ(line.find("a%20b"), std::string::npos) << line;
            EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
        }
    }

    fx::StoreEnvironment env;
    fx::ScopedEnv api_key_{"_NIMBREL_API_KEY_PROD", API_KEY};
    HttpStandIn peer;
    std::mutex mutex;
    std::vector<Seen> seen;
    // Held by pointer because the address it stores exists only after the server has started.
    std::unique_ptr<fx::ScopedEnv> base_;
};

// The path prefix with the key "a b/c" encoded. The slash becomes %2F; left as it is, it would
// split the key into two segments.
const char* const ENCODED = "/desktop/isr/classification/a%20b%2Fc/123456/";

}  // namespace

TEST_F(ServiceTest, FewSuppliersAreAskedOneByOneWithTheServiceHeaders) {
    peer.server().Get(R"(/desktop/isr/classification/.*)", [](const httplib::Request& request, httplib::Response& response) {
        // Matches the private path of supplier 1001 only. Everything else, including the later
        // lookups by tax id, is answered with 404.
        if (request.path.find("/1001/") != std::string::npos)
            response.set_content(R"({"id":5,"tax_id":"1001","transaction_type":"PURCHASE","operation_type_code":"1",)"
                                 R"("expense_classification_code":"2","sector_code":"3","cost_type_code":"4"})",
                                 "application/json");
        else {
            response.status = 404;
            response.set_content(R"({"detail":"not found"})", "application/json");
        }
    });
    start();
    LogCapture log({"TaxesAnnexMetadataModel"});
    TaxesAnnexMetadataModel model(Session::instance(), BIZ, true);
    // Three suppliers are few enough for single requests. The ids come as text, as a number and
    // with a dash; "10-03" is sent as 1003.
    auto found = model.get_api_predictions_for_providers(KEY, "_purchases", {Json("1001"), Json(1002), Json("10-03")});
    ASSERT_EQ(found.size(), 1u);
    // The service's field names are turned back into the local ones, and the members that are not
    // codes, such as id and tax_id, are dropped.
    EXPECT_EQ(json_text::compact(found.at("1001")),
              R"({"doc_operation_type":"1","doc_classification":"2","doc_sector":"3","doc_cost_type":"4"})");
    // Sorted and counted instead of compared as a list, since the single requests may arrive in
    // varying order. A multiset also keeps a repeated request visible.
    std::multiset<std::string> targets;
    for (const auto& r : requests()) targets.insert(r.method + " " + r.target);
    EXPECT_EQ(targets.count(std::string("GET ") + ENCODED + "1001/PURCHASE"), 1u);
    EXPECT_EQ(targets.count(std::string("GET ") + ENCODED + "1002/PURCHASE"), 1u);
    EXPECT_EQ(targets.count(std::string("GET ") + ENCODED + "1003/PURCHASE"), 1u);
    // The two not known to the business are asked by tax id, one by one.
    EXPECT_EQ(targets.count("GET /desktop/isr/classification/purchase/1002"), 1u);
    // Three private requests and two by tax id. Supplier 1001 was found the first time and is not
    // asked for again.
    EXPECT_EQ(targets.size(), 5u);
    // The server's own record is used here because it keeps the headers, which Seen does not.
    for (const auto& r : peer.requests()) {
        EXPECT_EQ(r.header("x-api-key"), API_KEY);
        EXPECT_EQ(r.header("User-Agent"), "Fiscora-Desktop-Client/1.0");
    }
    EXPECT_EQ(log.starting_with("ISR individual GET summary for annex _purchases: ").size(), 1u);
    expect_no_secret(log);
}

TEST_F(ServiceTest, ManySuppliersUseTheCompanyListThenOneBulkLookup) {
    peer.server().Get(R"(/desktop/isr/classifications/.*)", [](const httplib::Request&, httplib::Response& response) {
        // Covers the cases that need merging: two rows for 2001, one for 2002, and one for 9999,
        // which was not asked for.
        response.set_content(R"([{"id":3,"tax_id":"2001","taxpayer_id":"2001","transaction_type":"PURCHASE","operation_type_code":"1"},)"
                             R"({"id":9,"tax_id":"2001","taxpayer_id":"2001","transaction_type":"PURCHASE","operation_type_code":"2"},)"
                             R"({"id":4,"tax_id":"2002","taxpayer_id":"2002","transaction_type":"PURCHASE","operation_type_code":"3"},)"
                             R"({"id":5,"tax_id":"9999","taxpayer_id":"9999","transaction_type":"PURCHASE","operation_type_code":"4"}])",
                             "application/json");
    });
    peer.server().Post("/desktop/isr/classifications/purchase", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"items":[{"taxpayer_id":"2003","operation_type":"7","sector_code":"1"}],)"
                             R"("found_count":1,"requested_count":2})",
                             "application/json");
    });
    start();
    LogCapture log({"TaxesAnnexMetadataModel"});
    TaxesAnnexMetadataModel model(Session::instance(), BIZ, true);
    // One supplier more than in the previous test, and the model switches from single requests to
    // the company list.
    auto found = model.get_api_predictions_for_providers(KEY, "_purchases",
                                                         {Json("2001"), Json("2002"), Json("2003"), Json("2004")});
    // 2001 and 2002 come from the list and 2003 from the bulk lookup. 2004 is known to neither and
    // stays out, and 9999 is ignored.
    ASSERT_EQ(found.size(), 3u);
    // Of the two rows for 2001, the one with id 9 wins over the one with id 3, so the code is 2
    // and not 1.
    EXPECT_EQ(json_text::compact(found.at("2001")), R"({"doc_operation_type":"2"})");
    EXPECT_EQ(json_text::compact(found.at("2002")), R"({"doc_operation_type":"3"})");
    // The bulk answer calls the field operation_type where the list says operation_type_code; both
    // end up as doc_operation_type.
    EXPECT_EQ(json_text::compact(found.at("2003")), R"({"doc_operation_type":"7","doc_sector":"1"})");
    const auto seen_now = requests();
    // The two requests follow each other, so they can be checked by position. The second depends
    // on what the first left open.
    ASSERT_EQ(seen_now.size(), 2u);
    EXPECT_EQ(seen_now[0].method + " " + seen_now[0].target,
              "GET /desktop/isr/classifications/a%20b%2Fc/123456?transaction_type=PURCHASE");
    EXPECT_EQ(seen_now[1].method + " " + seen_now[1].target, "POST /desktop/isr/classifications/purchase");
    // Asks only for the suppliers that the list did not cover.
    EXPECT_EQ(seen_now[1].body, R"({"taxpayer_tax_ids":["2003","2004"]})");
    EXPECT_EQ(log.count("Public bulk lookup: 1/2 found"), 1);
    expect_no_secret(log);
}

TEST_F(ServiceTest, FewClassificationsArePostedOneByOneAndSummarised) {
    peer.server().Post("/desktop/isr/classification", [](const httplib::Request& request, httplib::Response& response) {
        const auto body = json_text::parse(request.body);
        // Refuses one supplier of the three as a duplicate, to see how a partial failure is
        // reported.
        if (body.at("taxpayer_id").as_string() == "3003") {
            response.status = 409;
            response.set_content(R"({"detail":"dup"})", "application/json");
            return;
        }
        response.status = 201;
        response.set_content(R"({"id":1,"operation_type_code":"1"})", "application/json");
    });
    peer.server().Post("/desktop/isr/classifications", [](const httplib::Request&, httplib::Response& response) {
        response.status = 201;
        response.set_content(R"({"data":[{"id":1},{"id":2},{"id":3},{"id":4}]})", "application/json");
    });
    start();
    LogCapture log({"TaxesAnnexMetadataModel"});
    TaxesAnnexMetadataModel model(Session::instance(), BIZ, true);
    std::vector<ClassificationProvider> three;
    for (const char* id : {"3001", "3002", "3003"}) three.push_back({id, std::string("Supplier ") + id, purchase_codes(1, 2, 2, 5)});
    // The result is true although one of the three posts was refused.
    EXPECT_TRUE(model.post_classifications_for_providers(KEY, "_purchases", three));
    // Equal outcomes are folded into one entry with a count, so the two successes appear as "2x"
    // and not as two lines.
    EXPECT_EQ(log.count("ISR individual POST summary for annex _purchases: 2x[individual_post status=201]; "
                        "1x[individual_post status=409, detail=dup]"),
              1);
    EXPECT_EQ(log.count("Individual POST completed: 2/3 classifications for annex _purchases"), 1);
    const auto singles = requests();
    ASSERT_EQ(singles.size(), 3u);
    // The posts may arrive in varying order, so the members checked here are those that are the
    // same for all three suppliers.
    const auto body = json_text::parse(singles[0].body).as_object();
    EXPECT_EQ(body.at("serialKey").as_string(), KEY);
    EXPECT_EQ(body.at("appType"), "FISCORA");
    EXPECT_EQ(body.at("companyTaxId"), "123456");
    EXPECT_EQ(body.at("transaction_type"), "PURCHASE");
    // The cost type was given as the number 5 and is sent as text.
    EXPECT_EQ(body.at("cost_type_code"), "5");

    auto four = three;
    // A fourth supplier moves the model from single posts to one batch request.
    four.push_back({"3004", "Supplier 3004", purchase_codes(1, 1, 1, 1)});
    EXPECT_TRUE(model.post_classifications_for_providers(KEY, "_purchases", four));
    const auto all = requests();
    ASSERT_EQ(all.size(), 4u);
    // The three single posts have finished by now, so index 3 is the batch, and it repeats the
    // first three suppliers along with the new one.
    EXPECT_EQ(all[3].target, "/desktop/isr/classifications");
    EXPECT_EQ(json_text::parse(all[3].body).at("classification").as_array().size(), 4u);
    EXPECT_EQ(log.count("Batch POST: 4 classifications for annex _purchases"), 1);

    // Without a key or without suppliers the answer is false and no request goes out, so the count
    // stays at 4.
    EXPECT_FALSE(model.post_classifications_for_providers("", "_purchases", four));
    EXPECT_FALSE(model.post_classifications_for_providers(KEY, "_purchases", {}));
    EXPECT_EQ(requests().size(), 4u);
    expect_no_secret(log);
}

TEST_F(ServiceTest, WithoutTheModuleOrAnAddressNothingIsSent) {
    // Accepts any GET path, so a lookup sent by mistake would reach the server and be recorded.
    peer.server().Get(R"(.*)", [](const httplib::Request&, httplib::Response& response) { response.set_content("[]", "application/json"); });
    // Starts the server directly instead of through start(), which would also publish its address.
    peer.start();
    {
        // The module is present but no address is set: the endpoints are not absolute.
        fx::ScopedEnv no_base("_NIMBREL_BASE_URL_PROD", std::string());
        kestrin::reset_for_tests();
        LogCapture log({"TaxesAnnexMetadataModel"});
        TaxesAnnexMetadataModel model(Session::instance(), BIZ, true);
        EXPECT_TRUE(model.get_api_predictions_for_providers(KEY, "_sales_contributor", {Json(123456)}).empty());
        // Returns no value instead of an empty list, so a caller can tell a lookup that could not
        // be made from one that found nothing.
        EXPECT_FALSE(model.get_classifications_from_api(KEY).has_value());
        EXPECT_EQ(log.count("Missing classification endpoint in security config."), 1);
        EXPECT_EQ(log.count("Missing classifications_batch endpoint in security config."), 1);
    }
    kestrin::reset_for_tests();
    // Points the module's loading at a file that does not exist, to bring about the case of a
    // missing module.
    kestrin::set_library_path_for_tests(fs::path(env.data()) / "libkestrin-absent.so");
    LogCapture log({"TaxesAnnexMetadataModel"});
    TaxesAnnexMetadataModel first(Session::instance(), BIZ, true);
    TaxesAnnexMetadataModel second(Session::instance(), BIZ, true);
    // Two models are built but the line appears once: the warning is not repeated for each object.
    EXPECT_EQ(log.count("CRITICAL: Kestrin missing. Taxes API will fail gracefully."), 1);
    // Both routes lack an address, the one for the business and the public one, so each logs its
    // own line and the result is empty.
    EXPECT_TRUE(second.get_api_predictions_for_providers(KEY, "_purchases", {Json("1")}).empty());
    EXPECT_EQ(log.count("Missing classification endpoint in security config."), 1);
    EXPECT_EQ(log.count("Missing classification_public endpoint in security config."), 1);
    EXPECT_FALSE(second.create_classification_in_api(KEY, "n", "1", "_purchases", {}).has_value());
    EXPECT_FALSE(second.get_classifications_from_api_public({"1"}).has_value());
    // The settings still hold a timeout when the module could not be loaded.
    EXPECT_EQ(second.config().at("timeout"), 15);
    // Checked at the end, so it covers the calls of both halves of the test.
    EXPECT_TRUE(peer.requests().empty());
}

TEST(ServiceHelpers, PoolSizesDetailsAndIds) {
    fx::StoreEnvironment env;
    fx::ScopedEnv no_base("_NIMBREL_BASE_URL_PROD", std::string());
    struct Case { unsigned processors; int live, requests, expected; };
    // The pool is no larger than the number of requests: 3 requests with 5 live threads give 3.
    // With 40 live threads it shrinks to 1, and 100 requests stop at 32. It does not drop below 1,
    // even for no requests or a processor count of 0.
    for (const auto& c : {Case{16, 5, 3, 3}, Case{16, 40, 3, 1}, Case{16, 1, 0, 1}, Case{16, 1, 100, 32},
                          Case{0, 1, 5, 1}, Case{2, 2, 10, 3}}) {
        // A new model for each case, since the thread counts are given to the constructor.
        TaxesAnnexMetadataModel model(Session::instance(), BIZ, true, counts(c.processors, c.live));
        EXPECT_EQ(model._calculate_max_workers(c.requests), c.expected)
            << c.processors << " processors, " << c.live << " threads, " << c.requests << " requests";
    }
    HttpResponse response;
    response.status = 422;
    response.body = R"({"detail":"bad type"})";
    EXPECT_EQ(TaxesAnnexMetadataModel::_build_api_error_context(response), "status=422, detail=bad type");
    // Not valid JSON, but the detail can still be picked out of the text. A body without one is
    // used whole, with the surrounding spaces removed.
    response.body = R"(oops "detail" : "inside text" more)";
    EXPECT_EQ(TaxesAnnexMetadataModel::_get_response_detail(response), "inside text");
    response.body = "  plain  ";
    EXPECT_EQ(TaxesAnnexMetadataModel::_get_response_detail(response), "plain");
    response.body.clear();
    // With an empty body the detail part is left out, not shown as empty.
    EXPECT_EQ(TaxesAnnexMetadataModel::_build_api_error_context(response), "status=422");

    // Removes the dash but keeps the leading zero, unlike the keys in the history file, which drop
    // it.
    EXPECT_EQ(TaxesAnnexMetadataModel::_normalize_provider_id(Json("0614-0101")), "06140101");
    EXPECT_EQ(TaxesAnnexMetadataModel::_normalize_provider_id(Json(42)), "42");
    EXPECT_EQ(TaxesAnnexMetadataModel::_normalize_provider_id(Json(nullptr)), "");
    EXPECT_EQ(TaxesAnnexMetadataModel::transaction_type_of("excluded_subjects"), "PURCHASE");
    EXPECT_EQ(TaxesAnnexMetadataModel::transaction_type_of("_consumer_sales"), "SALE");
    // An empty type means that the annex has no counterpart in the service. A lookup for such an
    // annex must stop before sending a request.
    EXPECT_EQ(TaxesAnnexMetadataModel::transaction_type_of("vat_withholding_1_percent"), "");
    // In a sale, operation_type_code carries doc_operation_income_type, while in a purchase it
    // carries doc_operation_type. The transaction type is therefore needed to choose the right
    // names. Numbers are sent as text.
    EXPECT_EQ(json_text::compact(TaxesAnnexMetadataModel::to_wire_fields(
                  {{"doc_operation_income_type", 1}, {"doc_income_type", 3}}, "SALE")),
              R"({"operation_type_code":"1","income_type_code":"3"})");
}

TEST_F(ServiceTest, SingleRequestFailuresGiveTheirLinesAndEvents) {
    peer.server().Get(R"(/desktop/isr/classification/.*)", [](const httplib::Request& request, httplib::Response& response) {
        // The supplier id doubles as the status to return. "/123456/" is 8 characters long, so the
        // 3 characters after it are the id: ".../123456/404/..." answers 404. A path without that
        // segment gets 400.
        const auto at = request.path.find("/123456/");
        response.status = at == std::string::npos ? 400 : std::stoi(request.path.substr(at + 8, 3));
        response.set_content(R"({"detail":"why"})", "application/json");
    });
    peer.server().Get(R"(/desktop/isr/classifications/.*)", [](const httplib::Request&, httplib::Response& response) {
        // Valid JSON of the wrong shape, to separate a type error from a parse error.
        response.set_content(R"({"not":"a list"})", "application/json");
    });
    start();
    LogCapture log({"TaxesAnnexMetadataModel"});
    TaxesAnnexMetadataModel model(Session::instance(), BIZ, true);
    ClassificationStatusCollector collector;
    // One id for each of three outcomes: not found, validation error and other API errors. Each
    // has its own log line.
    for (const char* id : {"404", "422", "500"})
        EXPECT_FALSE(model.get_classification_from_api(KEY, id, "_consumer_sales", false, &collector).has_value());
    EXPECT_EQ(log.count("No classification found for taxpayer 404: status=404, detail=why"), 1);
    EXPECT_EQ(log.count("Validation error for taxpayer 422: status=422, detail=why"), 1);
    EXPECT_EQ(log.count("API error for taxpayer 500: status=500, detail=why"), 1);
    EXPECT_FALSE(model.get_classification_from_api(KEY, "1", "vat_perception_1_percent", false, &collector).has_value());
    EXPECT_EQ(log.count("Cannot map annex 'vat_perception_1_percent' to transaction type"), 1);
    const auto events = collector.events();
    // The annex that could not be mapped leaves a log line but no event, as no request was made
    // for it.
    ASSERT_EQ(events.size(), 3u);
    // The status is text because the same field also holds words such as "connection_error" for
    // requests that got no answer.
    EXPECT_EQ(events[1].status_code, "422");
    EXPECT_EQ(events[1].detail, "why");
    EXPECT_EQ(events[1].source, "individual_private");

    EXPECT_FALSE(model.get_classifications_from_api(KEY).has_value());
    EXPECT_EQ(log.count("Expected list from API, got object"), 1);

    // A refused connection is a connection error, reported without the address.
    fiscora::testing::RefusingPort refusing;
    // Replaces the running server's address for the rest of this test. The reset on the next line
    // is needed before the new model is built, just as in start().
    fx::ScopedEnv elsewhere("_NIMBREL_BASE_URL_PROD", refusing.base_url());
    kestrin::reset_for_tests();
    TaxesAnnexMetadataModel unreachable(Session::instance(), BIZ, true);
    ClassificationStatusCollector failures;
    EXPECT_FALSE(unreachable.create_classification_in_api(KEY, "n", "7", "_purchases", purchase_codes(1, 1, 1, 1), false,
                                                         &failures).has_value());
    EXPECT_EQ(log.count("Connection error creating classification for taxpayer 7"), 1);
    ASSERT_EQ(failures.events().size(), 1u);
    EXPECT_EQ(failures.events()[0].status_code, "connection_error");
    // Names the kind of failure instead of the library's message, which could contain the address.
    EXPECT_EQ(failures.events()[0].detail, "ConnectionError");
    // The same capture has been running since the start, so this covers the lines of both models.
    expect_no_secret(log);
}
