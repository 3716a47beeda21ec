// The download job's lifecycle with scripted clients: connect failure,
// cancel, consumer refusal, escaping errors, retries, date ranges, month
// completion, first-download marks, the whitelist merge and mailbox repairs.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "fiscora/models/download_events.h"
#include "fiscora/models/email_client_base.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fixtures/mail_job_environment.h"
#include "fixtures/recording_logger.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_store.h"

using namespace fiscora;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The one error type that ScriptedClient treats as retryable. A test picks between a retry and an
// immediate failure by choosing which type it throws.
struct Transient : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What one scripted job does, plus the disconnect count it leaves behind. The client keeps only a
// reference, so a Script must outlive its client, and a test reads disconnects from the same
// object after the run.
struct Script {
    ConnectOutcome connect{true, ""};
    std::vector<DownloadEvent> events;
    // Thrown after the last event, and only if the sink accepted them all. An empty string means
    // no throw.
    std::string throw_after;
    bool write_json = false;
    JsonObject repairs;
    std::vector<std::string> deletions;
    std::function<void()> during;  // runs inside the stream (clock moves)
    int disconnects = 0;
};

class ScriptedClient final : public EmailClientBase {
public:
    // The config is taken by value, so a client keeps the settings it was built with. Tests that
    // change config_ afterwards must build a new client to see the effect.
    ScriptedClient(EmailAccountConfig config, const ClientServices& services, Script& script)
        : EmailClientBase(std::move(config), services), script_(script) {}

    ConnectOutcome connect() override { return script_.connect; }
    // The order matters here. Repairs and deletions are recorded before the first event, so they
    // exist even when the consumer refuses that event. The clock change and the JSON file also
    // come first, so a job stopped at event one has still written its document.
    void fetch_attachments(const DownloadSink& sink) override {
        // Lives for the whole method, so its destructor runs on each way out: the normal end, the
        // early return when the sink refuses, and the scripted throw.
        StreamGuard guard(*this);
        for (const auto& item : script_.repairs) _repaired_mailboxes[item.key()] = item.value();
        _deleted_mailboxes = script_.deletions;
        if (script_.during) script_.during();
        if (script_.write_json) {
            fs::create_directories(fs::path(account().email_folder) / "2025" / "03");
            write_file(fs::path(account().email_folder) / "2025" / "03" / "a.json", "{}");
        }
        // A false from the sink ends the stream at once. The remaining events are dropped and
        // throw_after is not reached.
        for (const auto& event : script_.events)
            if (!sink(event)) return;
        if (!script_.throw_after.empty()) throw std::runtime_error(script_.throw_after);
    }
    void disconnect() override { ++script_.disconnects; }
    std::vector<ServerMailbox> list_mailboxes() override { return {}; }
    // The pointer form of dynamic_cast gives null for other types instead of throwing. The plain
    // runtime_error from throw_after is a base of Transient, not a Transient, so it counts as
    // permanent.
    bool _is_retryable_error(const std::exception& error) const override {
        return dynamic_cast<const Transient*>(&error) != nullptr;
    }

private:
    Script& script_;
};

// Keeps the order of arrival, so one comparison checks both which events came and their sequence.
std::vector<std::string> types_of(const std::vector<JsonObject>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.at("type").as_string());
    return out;
}

class EmailClientBaseTest : public ::testing::Test {
protected:
    // tz_ is constructed before SetUp runs, and tzset makes the C library read the TZ variable
    // again. Without it, local-time conversions could keep a zone cached by an earlier test in the
    // same process.
    void SetUp() override {
        ::tzset();
        texts_ = &fiscora::testing::fresh_text_store("en");
        Session::instance().user_id = UtilsModel::string_to_uuid_int("ana.contadora");
        users_ = std::make_unique<JsonReaderUserModel>(Session::instance(), texts_, true);
        config_.email_address = "juan.perez@x.com";
        config_.email_folder = (root_.path() / "juan.perez@x.com").string();
        config_.provider = "Other";
        config_.business_id = Uint128::from_u64(77);
        config_.mailboxes_selected = JsonObject{{"INBOX", JsonObject{{"server_id", "INBOX"}}}};
        services_ = fixtures::local_client_services(root_.path(), texts_, nullptr, users_.get(), security_, log_,
                                                    settings_);
        // The hooks capture the fixture and read its members at call time. Moving now_ in the
        // middle of a job therefore changes what a running client sees, which the execution time
        // test relies on.
        services_.clock = [this] { return now_; };
        // Waits are written to sleeps_, so the retry test can compare the exact back-off values.
        services_.sleeper = fixtures::recording_sleeper(sleeps_);
        services_.hider = [this](const fs::path&) { ++hidden_; };
        services_.whitelist = [this] { return whitelist_; };
    }
    // The session is one shared instance, so the user id set in SetUp must be cleared or it would
    // carry over into later tests.
    void TearDown() override { Session::instance().user_id.reset(); }

    // Local (six hours behind UTC) wall time as the clock's UTC instant.
    void set_now(local_seconds local) { now_ = sys_seconds(local.time_since_epoch()) + hours(6); }

    // Copies config_ as it stands now, so a test sets dates, target or business first and then
    // asks for a client.
    std::unique_ptr<ScriptedClient> client(Script& script) {
        return std::make_unique<ScriptedClient>(config_, services_, script);
    }
    // Each event is stored before accept is asked, so a refused event still counts in the result.
    // accept receives the number of events so far, starting at 1. With no accept given, everything
    // is accepted.
    std::vector<JsonObject> run(ScriptedClient& c, CancelFlag& flag, std::function<bool(std::size_t)> accept = {}) {
        std::vector<JsonObject> out;
        c.run(flag, [&](const DownloadEvent& e) {
            out.push_back(to_json(e));
            return accept ? accept(out.size()) : true;
        });
        return out;
    }
    void make_dirs(std::initializer_list<const char*> rel) {
        for (const char* r : rel) fs::create_directories(fs::path(config_.email_folder) / r);
    }

    // POSIX notation counts hours west of Greenwich, so "<-06>6" is a zone named -06 lying at
    // UTC-6. As the first member it is constructed before the others and destroyed after them.
    fixtures::ScopedEnv tz_{"TZ", std::string("<-06>6")};
    fixtures::StoreEnvironment data_;
    fixtures::TempDir root_;
    TranslationsModel* texts_ = nullptr;
    SecurityModel security_;
    fixtures::RecordingLogger log_;
    mail::MailSettings settings_;
    std::unique_ptr<JsonReaderUserModel> users_;
    EmailAccountConfig config_;
    ClientServices services_;
    // 16:00 UTC, which is 10:00 on 4 March 2025 in the test zone.
    sys_time<milliseconds> now_ = sys_days(year(2025) / 3 / 4) + hours(16);
    std::vector<double> sleeps_;
    int hidden_ = 0;
    JsonArray whitelist_;
};

// When connect fails, the job ends with the connect message marked fatal and no finished event.
// The closing steps are skipped too: no disconnect, no call to the hider, and the account folder
// is not created.
TEST_F(EmailClientBaseTest, FailedConnectGivesOnlyTheFatalError) {
    Script script;
    script.connect = {false, "Error connecting to the email server: auth failed"};
    CancelFlag flag;
    auto c = client(script);
    const auto events = run(*c, flag);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json_text::compact(events[0]),
              R"({"type":"error","message":"Error connecting to the email server: auth failed","fatal":true})");
    EXPECT_EQ(script.disconnects, 0);
    EXPECT_EQ(hidden_, 0);
    EXPECT_FALSE(fs::exists(config_.email_folder));
}

TEST_F(EmailClientBaseTest, FinishedReportsTheExecutionTimeInTheUsersLanguage) {
    for (const auto& [lang, expected] : {std::pair{"en", "Execution Time: 1m 5.50s"},
                                         std::pair{"es", "Tiempo de Ejecución: 1m 5.50s"}}) {
        texts_->set_language(lang);
        Script script;
        script.events = {InfoEvent{"uno", "INBOX"}};
        // The clock moves inside the stream, between the job's start and its end. 65500 ms is one
        // minute plus 5.5 seconds, shown as "1m 5.50s". now_ is not reset for the second language,
        // because only the difference counts.
        script.during = [this] { now_ += milliseconds(65500); };
        CancelFlag flag;
        auto c = client(script);
        const auto events = run(*c, flag);
        ASSERT_EQ(types_of(events), (std::vector<std::string>{"info", "finished"})) << lang;
        EXPECT_EQ(json_text::compact(events.back()),
                  std::string(R"({"type":"finished","message":")") + expected + "\"}");
        EXPECT_EQ(script.disconnects, 1);
    }
    // hidden_ adds up over both passes, one call for each job.
    EXPECT_EQ(hidden_, 2);
}

// Both ways of stopping must look the same from outside: three events, no finished event, one
// disconnect and one hider call.
TEST_F(EmailClientBaseTest, CancelOrRefusalStopsAtTheThirdEventWithClosingStepsOnly) {
    // With only 2025/03 on disk and a July clock, month completion would create 04 to 07. A
    // missing 04 therefore shows that the step was skipped.
    set_now(local_days(year(2025) / 7 / 15) + hours(10));
    make_dirs({"2025/03"});
    for (const bool refuse : {false, true}) {
        Script script;
        for (int i = 0; i < 6; ++i) script.events.push_back(InfoEvent{"m" + std::to_string(i), "INBOX"});
        CancelFlag flag;
        // The counter belongs to the fixture and must restart for each pass. The script is new
        // each time, so its disconnect count starts at zero by itself.
        hidden_ = 0;
        auto c = client(script);
        const auto events = run(*c, flag, [&](std::size_t n) {
            // Clearing the flag is the cancel signal. In this pass the consumer still returns
            // true, so only the flag can stop the job before the fourth event. In the other pass
            // the flag stays set and only the false return can.
            if (n == 3 && !refuse) flag.clear();
            return !(refuse && n == 3);
        });
        EXPECT_EQ(events.size(), 3u) << refuse;
        EXPECT_EQ(script.disconnects, 1);
        EXPECT_EQ(hidden_, 1);
        EXPECT_FALSE(fs::exists(fs::path(config_.email_folder) / "2025" / "04")) << "month completion ran";
    }
}

// An exception from the stream does not leave run. It is logged, the event already delivered
// stays, and the job closes with finished, a disconnect and the hider call as after a normal end.
TEST_F(EmailClientBaseTest, AnEscapingErrorIsLoggedAndTheJobStillFinishes) {
    Script script;
    script.events = {InfoEvent{"uno", "INBOX"}};
    script.throw_after = "boom";
    CancelFlag flag;
    auto c = client(script);
    const auto events = run(*c, flag);
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"info", "finished"}));
    EXPECT_TRUE(log_.has("[ERROR] Error during email processing: boom"));
    EXPECT_EQ(script.disconnects, 1);
    EXPECT_EQ(hidden_, 1);
}

TEST_F(EmailClientBaseTest, TransientFailuresAreRetriedWithBackOff) {
    Script script;
    auto c = client(script);
    int calls = 0;
    // The lambda needs its explicit int return type, because a body that only throws would be
    // deduced as void. The number in the message changes with each call, while the type of the
    // error must reach the caller unchanged.
    EXPECT_THROW(c->_retry_on_transient_error([&]() -> int { ++calls; throw Transient("busy " + std::to_string(calls)); },
                                              "search INBOX"),
                 Transient);
    EXPECT_EQ(calls, 3);
    // Three attempts have two waits between them, and the wait doubles from 2 to 4 seconds. There
    // is no wait after the last failure, so the warnings also number two.
    EXPECT_EQ(sleeps_, (std::vector<double>{2.0, 4.0}));
    int retries = 0;
    for (const auto& line : log_.lines())
        if (line.rfind("[WARN] [Retry] ", 0) == 0) ++retries;
    EXPECT_EQ(retries, 2);

    sleeps_.clear();
    calls = 0;
    // An error that is not retryable leaves at the first call with its own type, and no wait is
    // recorded.
    EXPECT_THROW(c->_retry_on_transient_error([&]() -> int { ++calls; throw std::logic_error("bad"); }, "x"),
                 std::logic_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sleeps_.empty());

    calls = 0;
    // The second attempt succeeds, so its value is returned after the single 2 second wait.
    EXPECT_EQ(c->_retry_on_transient_error([&] { if (++calls < 2) throw Transient("once"); return 7; }, "y"), 7);
    EXPECT_EQ(sleeps_, (std::vector<double>{2.0}));
}

// Whether links are scanned depends on a mark that outlives the client. The test builds new
// clients between jobs to read it back, rather than asking the client that ran.
TEST_F(EmailClientBaseTest, FirstDownloadIsMarkedOnlyAfterAJobThatWroteADocument) {
    Script nothing;
    CancelFlag flag;
    {
        auto c = client(nothing);
        EXPECT_TRUE(c->should_scan_links());
        run(*c, flag);
    }
    EXPECT_TRUE(client(nothing)->should_scan_links()) << "a job without files must not mark";

    Script writes;
    writes.write_json = true;
    writes.events = {InfoEvent{"a", "INBOX"}, InfoEvent{"b", "INBOX"}};
    {
        auto c = client(writes);
        // The JSON file is written before the first event, so cancelling at event one still leaves
        // one written document. That is enough to set the mark, even for a job that did not
        // finish.
        run(*c, flag, [&](std::size_t n) { if (n == 1) flag.clear(); return true; });  // cancelled
        EXPECT_EQ(c->written_json_count(), 1u);
    }
    EXPECT_FALSE(client(nothing)->should_scan_links());

    // The mark is in place from here on. A resync target or the force_link_scan setting must each
    // turn the scan on again by itself, so the target is reset before the second one is tried.
    config_.target = "resync";
    EXPECT_TRUE(client(nothing)->should_scan_links());
    config_.target = "";
    config_.extra = JsonObject{{"force_link_scan", true}};
    EXPECT_TRUE(client(nothing)->should_scan_links());

    // The forcing setting is removed first, so a true answer below can only come from the new
    // business id. The mark thus belongs to the business and address together.
    config_.extra = {};
    config_.business_id = Uint128::from_u64(78);  // another business, same address
    EXPECT_TRUE(client(nothing)->should_scan_links());
}

TEST_F(EmailClientBaseTest, WhitelistAddsCommunityRulesWithoutReplacingOwnOnes) {
    config_.advanced_extraction_senders = JsonObject{{"own@x.example", JsonObject{{"active", true}, {"external_links", false}}}};
    whitelist_ = JsonArray{JsonObject{{"sender_email", "A@x.example"}}, JsonObject{{"sender_email", "Own@x.example"}}};
    Script script;
    auto c = client(script);
    EXPECT_EQ(json_text::compact(c->advanced_extraction_senders().at("a@x.example")),
              R"({"active":true,"external_links":true,"attachments":false,"source":"community_whitelist"})");
    EXPECT_EQ(c->advanced_extraction_senders().at("own@x.example").at("external_links"), Json(false));
    // The sender is compared without regard to case, as rules are stored in lower case.
    EXPECT_TRUE(c->_sender_allows_links("A@X.example"));
    EXPECT_FALSE(c->_sender_allows_links("own@x.example"));

    // A failing whitelist source must not stop a client from being built. Only the user's own rule
    // is left, and a warning carries the error text. The size of 1 also shows that the first
    // client's merge did not reach config_.
    services_.whitelist = []() -> JsonArray { throw std::runtime_error("KestrinMissing"); };
    auto d = client(script);
    EXPECT_EQ(d->advanced_extraction_senders().size(), 1u);
    EXPECT_TRUE(log_.has("[WARN] Failed to sync Link Extractor Whitelist: KestrinMissing"));
}

// Midnight of the given day as local time, with no zone attached.
local_seconds at(int y, unsigned m, unsigned d) { return local_days(year(y) / month(m) / day(d)); }

TEST_F(EmailClientBaseTest, RangesFollowFoldersSyncHistoryAndTarget) {
    set_now(at(2025, 7, 15) + hours(10));
    // The end is exclusive and lies one day after today, so messages of 15 July itself are
    // included.
    const DateRange one_year{at(2024, 7, 15), at(2025, 7, 16)};
    users_->update_mailbox_sync_status({"INBOX", "SENT"}, config_.email_address, true);
    {
        Script s;
        auto c = client(s);
        // INBOX is marked as synchronised, but the account has no month folders, so the history is
        // not believed and the whole year is asked for. The call also resets the stored marks,
        // including the one for SENT, which was not asked about.
        EXPECT_EQ(c->get_periods("INBOX", config_.email_folder, "", std::nullopt), one_year);
        const auto history = users_->update_mailbox_sync_status({}, config_.email_address);
        EXPECT_EQ(history.at("INBOX"), Json(false));
        EXPECT_EQ(history.at("SENT"), Json(false));
    }
    make_dirs({"2025/03", "2025/06", "2024/11"});
    users_->update_mailbox_sync_status({"INBOX"}, config_.email_address, true);
    Script s;
    auto c = client(s);
    // With folders and a valid mark, the range starts on the first day of the newest month folder,
    // here 2025/06. The mailbox name is matched without regard to case.
    EXPECT_EQ(c->get_periods("inbox", config_.email_folder, "", std::nullopt), (DateRange{at(2025, 6, 1), at(2025, 7, 16)}));
    EXPECT_EQ(c->get_periods("SENT", config_.email_folder, "", std::nullopt), one_year) << "unsynchronised";
    EXPECT_EQ(c->get_periods("INBOX", config_.email_folder, "resync", std::nullopt), one_year);
    // A selection of address, year and month gives just that month, with the first day of the next
    // as the exclusive end.
    EXPECT_EQ(c->get_periods("INBOX", config_.email_folder, "selected",
                             std::vector<std::string>{config_.email_address, "2024", "11"}),
              (DateRange{at(2024, 11, 1), at(2024, 12, 1)}));
    // With no path given, the selection spans the folders on disk, from the start of the oldest,
    // 2024/11, to the end of the newest, 2025/06.
    EXPECT_EQ(c->get_periods("INBOX", config_.email_folder, "selected", std::nullopt),
              (DateRange{at(2024, 11, 1), at(2025, 7, 1)}));
    // There is no folder for 2023, so the range falls back to the full year.
    EXPECT_EQ(c->get_periods("INBOX", config_.email_folder, "selected",
                             std::vector<std::string>{config_.email_address, "2023"}),
              one_year);

    // Custom dates win over each target and over the sync history. The end date is meant
    // inclusively, so 12 March becomes an exclusive end of 13 March.
    config_.start_date = at(2025, 3, 10);
    config_.end_date = at(2025, 3, 12);
    auto custom = client(s);
    for (const char* target : {"", "resync", "selected"})
        EXPECT_EQ(custom->get_periods("SENT", config_.email_folder, target, std::nullopt),
                  (DateRange{at(2025, 3, 10), at(2025, 3, 13)}));

    // 29 February has no counterpart in 2023, so the start moves back to the 28th. The end is
    // still the day after today, 1 March.
    set_now(at(2024, 2, 29) + hours(9));
    config_.start_date.reset();
    EXPECT_EQ(client(s)->period_one_year_ago_date(), (DateRange{at(2023, 2, 28), at(2024, 3, 1)}));
}

// In the current year, gaps are filled from the oldest folder up to the current month: 03 and 05
// exist, and 04, 06 and 07 are added. Earlier months and future ones are not created. The past
// year 2024 ends with all twelve, although it began with only 05.
TEST_F(EmailClientBaseTest, MonthFoldersAreCompleted) {
    set_now(at(2025, 7, 15) + hours(10));
    make_dirs({"2025/03", "2025/05", "2024/05"});
    Script s;
    client(s)->validate_sequence_months(config_.email_folder);
    const fs::path folder(config_.email_folder);
    for (const char* m : {"03", "04", "05", "06", "07"}) EXPECT_TRUE(fs::is_directory(folder / "2025" / m)) << m;
    for (const char* m : {"01", "02", "08"}) EXPECT_FALSE(fs::exists(folder / "2025" / m)) << m;
    EXPECT_EQ(EmailClientBase::list_month_dirs(folder / "2024").size(), 12u);
}

TEST_F(EmailClientBaseTest, GmailQueryAndEncodedHeaders) {
    // Local midnight on 1 March is 06:00 UTC, or 1709272800. The query uses one second less, so a
    // message at exactly midnight still counts as after it. The end, 1711951200, is local midnight
    // on 1 April unchanged.
    EXPECT_EQ(EmailClientBase::_set_google_query(at(2024, 3, 1), at(2024, 4, 1)),
              "filename:json after:1709272799 before:1711951200");
    // In this encoding an underscore stands for a space and =FA is ú in ISO-8859-1. The result is
    // UTF-8, and text without encoded words comes back as it was.
    EXPECT_EQ(EmailClientBase::decode_mime_header("=?iso-8859-1?q?Factura_n=FAm._5?="), "Factura núm. 5");
    EXPECT_EQ(EmailClientBase::decode_mime_header(""), "");
    EXPECT_EQ(EmailClientBase::decode_mime_header("plain"), "plain");
}

TEST(EmailClientBaseQuery, AddressesThatCouldChangeASearchAreRefused) {
    // Apostrophes, plus signs and non-ASCII letters occur in real addresses and must pass.
    for (const char* safe : {"facturas@prov.example", "o'neil+dte@x.example", "añil@proveedor.example"})
        EXPECT_TRUE(EmailClientBase::_is_query_safe_address(safe)) << safe;
    // Quotes, backslashes, parentheses, white space and control characters are refused, as are the
    // Unicode spaces and line breaks in their UTF-8 form and a cut-off UTF-8 sequence. Some
    // literals are split in two because a hex escape takes as many hex digits as follow, so
    // "\x01b" would be read as one character.
    for (const char* unsafe : {"", "a b@x.example", "a\tb@x.example", "a\"b@x.example", "a\\b@x.example",
                               "a(b@x.example", "a)b@x.example", "a\x01" "b@x.example", "a\x7f" "b@x.example",
                               "a\xc2\xa0" "b@x.example", "a\xc2\x85" "b@x.example", "a\xe2\x80\xa8" "b@x.example",
                               "a\xc3@x.example"})
        EXPECT_FALSE(EmailClientBase::_is_query_safe_address(unsafe)) << unsafe;
}

TEST_F(EmailClientBaseTest, OAuthAccountsNeedTheirProvidersClient) {
    // A copy, not a reference, because the shared session value is replaced on the next line and
    // must be put back at the end for later tests.
    const Json saved = Session::instance().OAUTH2_CLIENTS;
    Session::instance().OAUTH2_CLIENTS = JsonObject{{"Microsoft", JsonObject{{"client_id", "ms-id"}}}};
    config_.auth_type = "OAuth2";
    config_.provider = "Google";
    Script s;
    try {
        // The check happens during construction, so no run is needed. Only Microsoft has a client
        // here, and the message must name the provider that lacks one.
        client(s);
        ADD_FAILURE() << "no error for a provider without OAuth client";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Google"), std::string::npos);
    }
    config_.provider = "Microsoft";
    EXPECT_NE(client(s)->oauth2(), nullptr);
    Session::instance().OAUTH2_CLIENTS = saved;
}

// The business is really registered here, so the mailbox changes can be read back from the store
// and not just from the client.
TEST_F(EmailClientBaseTest, RepairsAndDeletionsArePersistedWhenTheConsumerStops) {
    JsonReaderBusinessModel businesses(Session::instance(), texts_);
    JsonObject record = json_text::parse(R"({"business_information":{"name_legal":"Tornillos","name_business":"T",
        "email_accounts":{}},"documents":[{"document_type":"36","document_number":"06140101011010"}]})").as_object();
    record["business_information"].as_object()["email_accounts"] = JsonObject{{config_.email_address,
        json_text::parse(R"({"email":"juan.perez@x.com","email_provider":"Other","mailboxes":{
            "INBOX":{"active":1,"server_id":"INBOX"},"SENT":{"active":1,"server_id":""},
            "Facturas":{"active":1,"server_id":"Facturas"}}})")}};
    const auto outcome = businesses.register_business(record, "06140101011010");
    ASSERT_TRUE(outcome.business_id);
    // Replaces the fixture's made-up id before the client copies config_. Otherwise the repairs
    // would be addressed to a business that is not the one read back below.
    config_.business_id = *outcome.business_id;

    Script script;
    script.repairs = JsonObject{{"SENT", "Sent"}};
    script.deletions = {"Facturas"};
    script.events = {InfoEvent{"a", "INBOX"}, InfoEvent{"b", "INBOX"}};
    CancelFlag flag;
    auto c = client(script);
    // The consumer refuses the very first event. The repair and the deletion were recorded before
    // it, so they must still be saved.
    run(*c, flag, [](std::size_t) { return false; });
    const auto accounts = businesses.get_business_email_accounts(*outcome.business_id, true, false);
    ASSERT_TRUE(accounts);
    const auto& mailboxes = accounts->at(config_.email_address).at("mailboxes").as_object();
    EXPECT_EQ(mailboxes.at("SENT").at("server_id"), Json("Sent"));
    EXPECT_FALSE(mailboxes.contains("Facturas"));
    int repair_lines = 0;
    for (const auto& line : log_.lines())
        if (line.find("[Mailbox Auto-Repair]") != std::string::npos) ++repair_lines;
    // One line for the repaired mailbox and one for the deleted mailbox.
    EXPECT_EQ(repair_lines, 2);
}

}  // namespace
