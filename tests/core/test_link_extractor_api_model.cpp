#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/models/document_store.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/link_extractor_api_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/security/kestrin_binding.h"
#include "fiscora/session.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/logging_utils.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;
using fiscora::fixtures::ScopedEnv;
using fiscora::testing::HttpStandIn;

namespace {

const std::string KEY = "link-extractor-test-key";
const std::string PREFIX = "/api/v1/link-extractor";
// Start of the fake clock in epoch seconds; expected last_sync and timestamp values are derived
// from it.
constexpr std::int64_t T0 = 1800000000;

// Captures the client's log lines by hanging a ring-buffer sink on its logger for as long as the
// object lives. The buffer keeps the latest 256 messages, so earlier ones drop out.
class ServiceLog {
public:
    ServiceLog()
        : logger_(get_logger("fiscora.models.link_extractor_api_model")),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        // Leaves only the message text, so that has() can compare complete lines without time or
        // level.
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
    }
    // Removes whichever sink is last, so nothing else may append a sink to this logger while the
    // object lives.
    ~ServiceLog() { logger_->sinks().pop_back(); }
    bool has(const std::string& line) const {
        // The formatter ends each message with a line break, which is stripped first; the
        // comparison is then exact, not a substring search.
        for (auto text : sink_->last_formatted()) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text == line) return true;
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class LinkServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = peer_.server();
        // Handlers run on the server's threads, so the canned answer is read under the same mutex
        // that answer_whitelist() takes to change it.
        s.Get(PREFIX + "/whitelist", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = whitelist_status_;
            res.set_content(whitelist_body_, "application/json");
        });
        s.Post(PREFIX + "/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            reports_.push_back({req.body, req.get_header_value("x-api-key")});
            res.status = telemetry_status_;
        });
        peer_.start();
        // The value is the started server's address, so this override cannot be a plain member set
        // up early, as key_ is; hence the pointer.
        base_ = std::make_unique<ScopedEnv>("_NIMBREL_BASE_URL_DEV", peer_.base_url());
        kestrin::reset_for_tests();
        // Presents the host as windows on x86_64 whatever machine runs the tests. It follows the
        // reset, which would otherwise come after the callbacks are in place.
        kestrin::set_host_callbacks_for_tests({[] { return true; }, [] { return std::string("windows"); },
                                               [] { return std::string("x86_64"); }});
        // The lambda reads this fixture's now_, so TearDown() has to take it out before the
        // fixture is destroyed.
        LinkExtractorAPIModel::set_clock_for_tests([this] { return now_.load(); });
    }
    void TearDown() override {
        // The client goes first, while the clock and the module settings it was built with are
        // still in place.
        LinkExtractorAPIModel::reset_for_tests();
        LinkExtractorAPIModel::set_clock_for_tests(nullptr);
        kestrin::reset_for_tests();
    }

    void answer_whitelist(int status, std::string body) {
        std::lock_guard lock(mutex_);
        whitelist_status_ = status;
        whitelist_body_ = std::move(body);
    }
    std::size_t whitelist_requests() const {
        std::size_t n = 0;
        for (const auto& r : peer_.requests())
            if (r.path == PREFIX + "/whitelist") ++n;
        return n;
    }
    std::vector<std::pair<std::string, std::string>> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // The decrypted map of one of the client's tables, checking its stored form.
    JsonObject table(const std::string& name) {
        DocumentStore store(env_.data() / "emails.json");
        // A table holds its whole map as one encrypted document under key "1". Any other count
        // fails the test and yields an empty map instead of reading a record that is not there.
        const auto documents = store.table(name).all();
        EXPECT_EQ(documents.size(), 1u) << name;
        if (documents.size() != 1) return {};
        EXPECT_EQ(documents[0].key, "1");
        const JsonObject& record = documents[0].members;
        EXPECT_EQ(record.at("version").as_string(), "1.0");
        EXPECT_EQ(record.at("method").as_string(), "AES-256-GCM");
        EXPECT_TRUE(record.contains("encrypted_at"));
        return SecurityModel().decrypt_document(Json(record)).as_object();
    }

    fixtures::StoreEnvironment env_;
    HttpStandIn peer_;
    ScopedEnv key_{"_NIMBREL_API_KEY_DEV", KEY};
    std::unique_ptr<ScopedEnv> base_;
    // Atomic because the client may read the clock from another thread while a test moves it.
    std::atomic<std::int64_t> now_{T0};
    std::mutex mutex_;
    int whitelist_status_ = 200;
    std::string whitelist_body_ = "[]";
    int telemetry_status_ = 204;
    std::vector<std::pair<std::string, std::string>> reports_;
};

const std::string THREE =
    R"([{"sender_email":"a@x.example"},{"sender_email":"b@y.example","extra":1},)"
    R"({"sender_email":"x\" OR from:*"},{"sender_email":"c@z.example"}])";

}  // namespace

TEST_F(LinkServiceTest, WhitelistIsFetchedOnceThenServedFromTheCache) {
    ServiceLog log;
    answer_whitelist(200, THREE);
    auto& service = LinkExtractorAPIModel::instance();
    const JsonArray first = service.sync_whitelist(false);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2].as_object().at("sender_email").as_string(), "c@z.example");
    EXPECT_EQ(whitelist_requests(), 1u);
    EXPECT_EQ(peer_.requests()[0].header("x-api-key"), KEY);

    EXPECT_EQ(service.sync_whitelist(false), first);
    EXPECT_EQ(whitelist_requests(), 1u);
    EXPECT_TRUE(log.has("Returning 3 cached whitelist entries (auto-trigger)."));

    // Forced calls always ask; failures and lists that are not lists keep the cache.
    answer_whitelist(503, "down");
    // A failed forced call returns an empty list rather than the cached one. That the cache
    // survived is shown by the unforced call further down.
    EXPECT_TRUE(service.sync_whitelist(true).empty());
    EXPECT_TRUE(log.has("Link Extractor API: Server misconfiguration (503): down"));
    // Valid JSON with status 200, but an object and not an array, so its address must not enter
    // the cache.
    answer_whitelist(200, R"({"sender_email":"evil@x.example"})");
    EXPECT_TRUE(service.sync_whitelist(true).empty());
    answer_whitelist(401, "");
    EXPECT_TRUE(service.sync_whitelist(true).empty());
    EXPECT_TRUE(log.has("Link Extractor API: Unauthorized (401). Check API keys."));
    // One first fetch plus three forced calls: the 503, the object and the 401.
    EXPECT_EQ(whitelist_requests(), 4u);
    EXPECT_EQ(service.sync_whitelist(false), first);
    EXPECT_EQ(json_text::compact(table(LinkExtractorAPIModel::WHITELIST_TABLE).at("entries")),
              json_text::compact(first));
    // The clock stands still in this test, so T0 shows the stored form but not which of the calls
    // wrote it.
    EXPECT_EQ(table(LinkExtractorAPIModel::SYNC_TABLE).at("1").as_object().at("last_sync").as_int64(), T0);
}

TEST_F(LinkServiceTest, AnEmptyListIsAskedForAgainOnlyAfterADay) {
    ServiceLog log;
    auto& service = LinkExtractorAPIModel::instance();
    EXPECT_TRUE(service.sync_whitelist(false).empty());
    EXPECT_EQ(whitelist_requests(), 1u);
    // One second short of a day is still throttled; the further second below makes 86400, at which
    // the client asks again. The empty answer therefore counts as a sync even though there is
    // nothing to serve.
    now_ += 86399;
    EXPECT_TRUE(service.sync_whitelist(false).empty());
    EXPECT_EQ(whitelist_requests(), 1u);
    EXPECT_TRUE(log.has("Link Extractor Whitelist API sync throttled. Cache was empty but synced within 24h."));
    now_ += 1;
    answer_whitelist(200, THREE);
    EXPECT_EQ(service.sync_whitelist(false).size(), 3u);
    EXPECT_EQ(whitelist_requests(), 2u);
}

TEST_F(LinkServiceTest, ASenderIsReportedUntilTheServiceAcceptsIt) {
    auto& service = LinkExtractorAPIModel::instance();
    // The address is lower-cased before it is sent and remembered, which is why the later call in
    // capitals counts as the same sender.
    service.report_telemetry_if_needed("prov.example", "Facturas@Prov.example", true, true);
    LinkExtractorAPIModel::wait_for_reports_for_tests();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].first,
              R"({"link_domain":"prov.example","sender_email":"facturas@prov.example","is_forwarded":true,"extracted_success":true})");
    EXPECT_EQ(reports()[0].second, KEY);
    // Neither call sends anything: the first sender was already accepted, even though is_forwarded
    // differs now, and the second address is empty.
    service.report_telemetry_if_needed("prov.example", "FACTURAS@prov.example", false, true);
    service.report_telemetry_if_needed("prov.example", "", false, true);
    LinkExtractorAPIModel::wait_for_reports_for_tests();
    EXPECT_EQ(reports().size(), 1u);

    // A 500 must not mark the sender as reported, so both calls reach the server: 1 + 2 = 3
    // reports. The wait between them lets the first outcome settle before the second call decides.
    telemetry_status_ = 500;
    service.report_telemetry_if_needed("", "otro@b.example", false, true);
    LinkExtractorAPIModel::wait_for_reports_for_tests();
    service.report_telemetry_if_needed("", "otro@b.example", false, true);
    LinkExtractorAPIModel::wait_for_reports_for_tests();
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_EQ(reports()[2].first,
              R"({"link_domain":"","sender_email":"otro@b.example","is_forwarded":false,"extracted_success":true})");

    // Only the accepted sender is stored; the one answered with 500 leaves no record.
    const JsonObject telemetry = table(LinkExtractorAPIModel::TELEMETRY_TABLE);
    EXPECT_EQ(json_text::compact(telemetry), R"({"1":{"sender_email":"facturas@prov.example","timestamp":)" +
                                                 std::to_string(T0) + "}}");
}

TEST_F(LinkServiceTest, ReportsOlderThanThirtyDaysArePrunedAtConstruction) {
    LinkExtractorAPIModel::instance().report_telemetry_if_needed("", "old@a.example", false, true);
    LinkExtractorAPIModel::wait_for_reports_for_tests();
    now_ += 86400 * 10;
    LinkExtractorAPIModel::instance().report_telemetry_if_needed("", "new@a.example", false, true);
    LinkExtractorAPIModel::wait_for_reports_for_tests();
    ASSERT_EQ(reports().size(), 2u);

    // Pruning happens when the instance is built, so it is dropped here and built again below; the
    // stored table outlives it.
    LinkExtractorAPIModel::reset_for_tests();
    now_ += 86400 * 21;  // old: 31 days, new: 21 days
    auto& service = LinkExtractorAPIModel::instance();
    const JsonObject telemetry = table(LinkExtractorAPIModel::TELEMETRY_TABLE);
    ASSERT_EQ(telemetry.size(), 1u);
    // The surviving record keeps its id "2"; pruning does not renumber.
    EXPECT_EQ(telemetry.at("2").as_object().at("sender_email").as_string(), "new@a.example");
    service.report_telemetry_if_needed("", "new@a.example", false, true);
    service.report_telemetry_if_needed("", "old@a.example", false, true);
    LinkExtractorAPIModel::wait_for_reports_for_tests();
    // The recent sender is still known and stays silent, while the pruned one is sent again: 2 + 1
    // = 3.
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_NE(reports()[2].first.find("old@a.example"), std::string::npos);
    // One record was left, so an id taken from the count would be 1 + 1 = 2 and overwrite it. The
    // next id has to follow the highest one in use.
    EXPECT_TRUE(table(LinkExtractorAPIModel::TELEMETRY_TABLE).contains("3"));
}

TEST_F(LinkServiceTest, OneInstanceAndNoneWhileTheModuleIsMissing) {
    LinkExtractorAPIModel::reset_for_tests();
    kestrin::set_library_path_for_tests(env_.data() / "libkestrin-absent.so");
    EXPECT_THROW(LinkExtractorAPIModel::instance(), kestrin::KestrinMissing);
    // The failed attempt must not stick: after the reset the same process can build the instance.
    kestrin::reset_for_tests();
    kestrin::set_host_callbacks_for_tests({[] { return true; }, [] { return std::string("windows"); },
                                           [] { return std::string("x86_64"); }});
    auto& first = LinkExtractorAPIModel::instance(false);
    EXPECT_EQ(&LinkExtractorAPIModel::instance(true), &first);
    first.sync_whitelist(true);
    EXPECT_EQ(whitelist_requests(), 1u) << "the second call's production choice had no effect";
}

// The client and the user model write different tables of the same emails.json from two threads. A
// lost or mixed write would show as broken JSON or as a last value other than the one from round
// 199.
TEST_F(LinkServiceTest, WritesOfBothWritersOfTheMailboxFileNeverInterleave) {
    fiscora::testing::fresh_text_store("es");
    answer_whitelist(200, THREE);
    auto& service = LinkExtractorAPIModel::instance();
    JsonReaderUserModel users(Session::instance(), nullptr, true);
    std::thread client([&] {
        for (int i = 0; i < 200; ++i) {
            // Gives each sync its own time, so the final last_sync identifies the last round.
            now_ = T0 + i;
            service.sync_whitelist(true);
        }
    });
    for (int i = 0; i < 200; ++i) {
        JsonObject content;
        content["n"] = i;
        users.encrypt_email_tables(content, JsonReaderUserModel::EMAIL_USERS_TABLE);
    }
    client.join();
    // Parses the raw file first, so a damaged file is reported as such before any table is
    // decrypted.
    const auto parsed = json_text::try_parse(
        [&] {
            std::ifstream in(env_.data() / "emails.json");
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(users.get_decrypted_email_tables(JsonReaderUserModel::EMAIL_USERS_TABLE).at("n").as_int64(), 199);
    EXPECT_EQ(table(LinkExtractorAPIModel::SYNC_TABLE).at("1").as_object().at("last_sync").as_int64(), T0 + 199);
    EXPECT_EQ(table(LinkExtractorAPIModel::WHITELIST_TABLE).at("entries").as_array().size(), 3u);
}
