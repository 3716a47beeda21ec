// The Microsoft Graph client against an HTTPS stand-in of Graph and of the
// token endpoint: the message query of a window, renewal on 401, retries by
// error code, folder repairs by display path, the folder tree in both
// languages, the window in local time, truncated bodies and foreign page links.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "fiscora/models/dte_cleaner_model.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/microsoft_graph_client.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/base64_codec.h"
#include "fixtures/archive_builders.h"
#include "fixtures/dte_builders.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/https_stand_in.h"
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

const char* ADDRESS = "compras@ceiba.example";
// The three tokens differ, so a request's Authorization header shows which one was used, and
// expect_no_secrets can look for each of them in logs and events.
const char* ACCESS = "eyJ0eXAi.graph-initial-token";
const char* RENEWED = "eyJ0eXAi.graph-renewed-token";
const char* REFRESH = "M.R3_BAY.graph-refresh-token";
const char* TOKEN_PATH = "/common/oauth2/v2.0/token";

// The number picks the document's code. The window test later finds the exported file by the same
// code_for(4), so number and file name must stay in step.
std::string dte_text(int n) {
    fixtures::DteOptions o;
    o.code = fixtures::code_for(n);
    return json_text::compact(fixtures::build_dte(o));
}

std::string b64(const std::string& bytes) {
    return base64::encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The client's messages are built from both fields: code ErrorItemNotFound with message "Not
// found" and status 404 is reported as "Graph API 404 [ErrorItemNotFound]: Not found".
Json graph_error(const std::string& code, const std::string& message) {
    return JsonObject{{"error", JsonObject{{"code", code}, {"message", message}}}};
}

// A listing entry with the same five fields that the client names in $select. Body and attachments
// are not in it, since the client fetches them by id from their own paths. The received time is
// passed through as given, which lets a test send a malformed one.
Json graph_message(const std::string& id, const std::string& received, bool attachments) {
    return JsonObject{{"id", id},
                      {"subject", "Factura para juan.perez@x.com"},
                      {"receivedDateTime", received},
                      {"sender", JsonObject{{"emailAddress", JsonObject{{"name", "Proveedor"}, {"address", "facturas@prov.example"}}}}},
                      {"hasAttachments", attachments}};
}

struct Answer {
    int status = 200;
    std::string body;
};

// What the stand-in answers, keyed by the decoded path; a list is served in
// turn, its last answer repeated.
struct GraphScript {
    std::map<std::string, std::vector<Answer>> answers;
};

class MicrosoftGraphClientTest : public ::testing::Test {
protected:
    // The order matters. tz_ has already set TZ when this runs, so tzset makes the C library take
    // up the test's zone. Routes are registered before the server starts, and the settings must
    // hold its address and CA file before the services are built from them.
    void SetUp() override {
        ::tzset();
        texts_ = &fiscora::testing::fresh_text_store("en");
        Session::instance().user_id = UtilsModel::string_to_uuid_int("ana.contadora");
        // The session is shared by the whole process, so its client table is kept here and put
        // back in TearDown for the tests that follow.
        saved_clients_ = Session::instance().OAUTH2_CLIENTS;
        Session::instance().OAUTH2_CLIENTS = JsonObject{{"Microsoft", JsonObject{{"client_id", "ms-client-id"}}}};
        users_ = std::make_unique<JsonReaderUserModel>(Session::instance(), texts_, true);
        routes();
        graph_.start();
        settings_.services.graph_api = graph_.base_url();
        settings_.services.microsoft_login = graph_.base_url();
        settings_.ca_file = graph_.ca_file();

        config_ = fixtures::oauth_march_account(root_.path(), ADDRESS, "Microsoft", ACCESS, REFRESH, NOW, "inbox-id");

        services_ = fixtures::local_client_services(root_.path(), texts_, &cleaner_, users_.get(), security_, log_,
                                                    settings_);
        services_.dte_filters = JsonObject{{"export_decrypted_downloads", 1}};
        // The clock reads now_ at each call and does not advance by itself, so results do not
        // depend on the day the tests run.
        services_.clock = [this] { return now_; };
        // The waits between retries are collected in sleeps_, where tests compare them with the
        // expected seconds.
        services_.sleeper = fixtures::recording_sleeper(sleeps_);
        services_.business_documents_set = fixtures::business_documents();
        // connect() asks for /v1.0/me. This default lets it succeed; a test that needs another
        // reply overwrites it with its own call to answer().
        answer("/v1.0/me", {{200, R"({"mail":"compras@ceiba.example"})"}});
    }
    // The request handlers use mutex_, script_ and served_, which are declared after graph_ and so
    // destroyed before it. Stopping the server here happens while those members still exist.
    void TearDown() override {
        graph_.stop();
        Session::instance().OAUTH2_CLIENTS = saved_clients_;
        Session::instance().user_id.reset();
    }

    // Replaces whatever the path had and sets its count back to zero, so a test that loops over
    // cases starts each one at the first answer of its new list. The lock is needed because the
    // server handles requests on its own threads.
    void answer(const std::string& path, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        script_.answers[path] = std::move(answers);
        served_[path] = 0;
    }

    void routes() {
        // The reply is the same for each renewal, so a test can recognise a renewed request by the
        // RENEWED token.
        graph_.on_post(TOKEN_PATH, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(R"({"access_token":")") + RENEWED + R"(","expires_in":3600})",
                                 "application/json");
        });
        // One pattern takes all GET requests below /v1.0/. The lookup uses the path without its
        // query, so $filter has no effect on the answer: a message outside the window is still
        // listed and the client has to deal with it.
        graph_.on_get(R"(/v1\.0/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            const auto found = script_.answers.find(request.path);
            // A path without a script gets Graph's own "not found" error. Tests use this on
            // purpose: messages they leave unscripted are the ones whose body and attachments
            // fail.
            if (found == script_.answers.end() || found->second.empty()) {
                response.status = 404;
                response.set_content(json_text::compact(graph_error("ErrorItemNotFound", "Not found")), "application/json");
                return;
            }
            std::size_t& served = served_[request.path];
            // The index is held at the last answer. With two answers, the first three requests get
            // indexes 0, 1 and 1; with a single one, each retry sees the same reply.
            const Answer& a = found->second[std::min(served, found->second.size() - 1)];
            ++served;
            response.status = a.status;
            response.set_content(a.body, "application/json");
        });
    }

    // The job is no account's first download, so it scans no links.
    void mark_first_download_done() {
        // The record is filed under the id derived from a colon followed by the address. A test
        // that leaves this call out runs as a first download, which scans links and therefore also
        // asks for messages without attachments.
        users_->encrypt_email_tables(
            JsonObject{{UtilsModel::string_to_uuid_int(std::string(":") + ADDRESS).to_string(), JsonObject{{"completed", true}}}},
            EmailClientBase::FIRST_DOWNLOADS_TABLE);
    }

    // Each call builds a new client from config_ and services_ as they stand, so a test must
    // change those before calling it.
    std::unique_ptr<MicrosoftGraphClient> client() { return std::make_unique<MicrosoftGraphClient>(config_, services_); }

    // Runs a whole job on the calling thread with a cancel flag that is never set, and keeps the
    // events as JSON so that tests can compare them as text.
    std::vector<JsonObject> run_job() {
        auto c = client();
        CancelFlag flag;
        std::vector<JsonObject> events;
        c->run(flag, [&](const DownloadEvent& e) {
            events.push_back(to_json(e));
            return true;
        });
        return events;
    }

    // Keeps the order in which the events came. Those of type "processed" are left out, because
    // they carry document data; tests that need them go through the full list instead.
    static std::vector<std::string> of_mailbox(const std::vector<JsonObject>& events, const std::string& mailbox) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.contains("mailbox") && e.at("mailbox") == Json(mailbox) && e.at("type") != Json("processed"))
                out.push_back(json_text::compact(e));
        return out;
    }

    // Puts the log lines, the events and any extra messages into one list and looks for the three
    // tokens in each text. A failure prints the text that held the token.
    void expect_no_secrets(const std::vector<JsonObject>& events, const std::vector<std::string>& messages = {}) const {
        std::vector<std::string> texts = log_.lines();
        for (const auto& e : events) texts.push_back(json_text::compact(e));
        texts.insert(texts.end(), messages.begin(), messages.end());
        for (const auto& text : texts)
            for (const char* secret : {ACCESS, RENEWED, REFRESH}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }

    // This is 2024-03-21 05:46:40 UTC, or 23:46:40 on 20 March in the test's zone.
    static constexpr std::int64_t NOW = 1711000000;

    // POSIX counts the offset westward, so the 6 means six hours behind UTC, with no summer time.
    // Being the first member, it is set before the others are built and restored after they are
    // gone.
    fixtures::ScopedEnv tz_{"TZ", std::string("<-06>6")};
    fixtures::StoreEnvironment data_;
    fixtures::TempDir root_;
    fixtures::TempDir tls_folder_;
    // Takes the path of tls_folder_, which therefore has to be declared before it.
    fiscora::testing::HttpsStandIn graph_{tls_folder_.path()};
    std::mutex mutex_;
    GraphScript script_;
    // How many requests each path has answered since its last answer() call; it picks the next
    // answer of the list.
    std::map<std::string, std::size_t> served_;
    TranslationsModel* texts_ = nullptr;
    Json saved_clients_;
    SecurityModel security_;
    DteCleanerModel cleaner_;
    fixtures::RecordingLogger log_;
    mail::MailSettings settings_;
    std::unique_ptr<JsonReaderUserModel> users_;
    EmailAccountConfig config_;
    ClientServices services_;
    sys_time<milliseconds> now_ = sys_seconds(seconds(NOW));
    std::vector<double> sleeps_;
};

TEST_F(MicrosoftGraphClientTest, TheQueryOfADayWithoutRulesOrScanAsksOnlyForAttachments) {
    mark_first_download_done();
    // The account's window starts on 1 March, so this leaves a single day. The end date is
    // inclusive: the filter runs up to, but not including, midnight of 2 March.
    config_.end_date = local_days(year(2024) / 3 / 1);
    answer("/v1.0/me/mailFolders/inbox-id/messages", {{200, R"({"value":[]})"}});
    const auto events = run_job();

    const auto listings = graph_.requests_to("GET", "/v1.0/me/mailFolders/inbox-id/messages");
    ASSERT_EQ(listings.size(), 1u);
    // Both limits are local midnights written with their offset, -06:00, so Graph compares them
    // correctly with its UTC times.
    EXPECT_EQ(listings[0].param("$filter"),
              "receivedDateTime ge 2024-03-01T00:00:00-06:00 and receivedDateTime lt 2024-03-02T00:00:00-06:00 and "
              "hasAttachments eq true");
    EXPECT_EQ(listings[0].param("$select"), "id,subject,receivedDateTime,sender,hasAttachments");
    EXPECT_EQ(listings[0].param("$top"), "500");
    EXPECT_EQ(listings[0].param("$orderby"), "receivedDateTime desc");
    // An empty listing is no error: the mailbox gives one info event, without the init event that
    // announces a count.
    EXPECT_EQ(of_mailbox(events, "INBOX"),
              (std::vector<std::string>{R"({"type":"info","message":"No messages found","mailbox":"INBOX"})"}));

    // A job that scans links, or one with a sender rule, asks for every message.
    for (const bool rule : {false, true}) {
        // The first pass has a resync target and no rules, the second an empty target and one
        // sender rule on external links. Either is enough to drop the attachment condition, since
        // a link can sit in a message without attachments.
        config_.target = rule ? "" : "resync";
        config_.advanced_extraction_senders =
            rule ? JsonObject{{"avisos@prov.example", JsonObject{{"external_links", true}}}} : JsonObject{};
        // Here the second date is the exclusive limit already, so 2 March stands for the same
        // one-day window as the end date of 1 March above. The filter is the first pair of the
        // query.
        const auto query = client()->_set_graph_params(local_days(year(2024) / 3 / 1), local_days(year(2024) / 3 / 2));
        EXPECT_EQ(query.at(0).second,
                  "receivedDateTime ge 2024-03-01T00:00:00-06:00 and receivedDateTime lt 2024-03-02T00:00:00-06:00")
            << rule;
    }
}

TEST_F(MicrosoftGraphClientTest, A401OnTheTestIsRenewedOnceAndASecondIsReported) {
    struct Case {
        std::vector<Answer> answers;
        bool ok;
        std::string message;
    };
    const std::vector<Case> cases{
        {{{401, json_text::compact(graph_error("InvalidAuthenticationToken", "expired"))}, {200, "{}"}},
         true,
         "Authenticated successfully"},
        {{{401, json_text::compact(graph_error("InvalidAuthenticationToken", "expired"))}}, false, "Authentication failed: 401"},
    };
    std::size_t posts = 0;
    for (const auto& test : cases) {
        answer("/v1.0/me", test.answers);
        const std::size_t before = graph_.requests_to("GET", "/v1.0/me").size();
        const ConnectOutcome outcome = client()->connect();
        EXPECT_EQ(outcome.ok, test.ok);
        EXPECT_EQ(outcome.message, test.message);
        const auto tests = graph_.requests_to("GET", "/v1.0/me");
        ASSERT_EQ(tests.size() - before, 2u);
        // The new client starts again from the token in config_, so the old token comes first in
        // the second case as well, and the renewed one only after the 401.
        EXPECT_EQ(tests[before].header("Authorization"), std::string("Bearer ") + ACCESS);
        EXPECT_EQ(tests[before + 1].header("Authorization"), std::string("Bearer ") + RENEWED);
        const auto renewals = graph_.requests_to("POST", TOKEN_PATH);
        EXPECT_EQ(renewals.size() - posts, 1u);
        EXPECT_NE(renewals.back().body.find("grant_type=refresh_token"), std::string::npos);
        posts = renewals.size();
        expect_no_secrets({}, {outcome.message});
    }
}

TEST_F(MicrosoftGraphClientTest, ServiceErrorsAreRetriedOnlyForTransientCodes) {
    struct Case {
        std::string body;
        std::size_t requests;
        std::vector<double> waits;
    };
    // All three answers have status 503, so the status alone does not decide. A transient code is
    // retried, and so is a body that is not JSON and has no code to read. A mailbox being moved is
    // reported at once. Three requests mean two waits between them, of 2 and 4 seconds.
    const std::vector<Case> cases{
        {json_text::compact(graph_error("ServiceUnavailable", "busy")), 3, {2, 4}},
        {"Service Unavailable", 3, {2, 4}},
        {json_text::compact(graph_error("ErrorMailboxMoveInProgress", "moving")), 1, {}},
    };
    for (const auto& test : cases) {
        answer("/v1.0/me", {{503, test.body}});
        // The recorded waits pile up over the fixture's life and have to be cleared for each case.
        sleeps_.clear();
        const std::size_t before = graph_.requests_to("GET", "/v1.0/me").size();
        const ConnectOutcome outcome = client()->connect();
        EXPECT_FALSE(outcome.ok);
        // Only the start of the message is compared, because what follows the status depends on
        // the body.
        EXPECT_EQ(outcome.message.rfind("Request error during authentication: Graph API 503", 0), 0u) << outcome.message;
        EXPECT_EQ(graph_.requests_to("GET", "/v1.0/me").size() - before, test.requests) << test.body;
        EXPECT_EQ(sleeps_, test.waits) << test.body;
    }
}

TEST_F(MicrosoftGraphClientTest, AMalformedFolderIdIsFoundAgainByItsDisplayPath) {
    // The selection holds an id that Graph no longer accepts. The job has to get from the 400 on
    // that id to the folder list, match the display name "Facturas" there, and ask for the
    // messages again under the id it found.
    config_.mailboxes_selected = JsonObject{{"Facturas", JsonObject{{"active", 1}, {"server_id", "stale-id"}}}};
    answer("/v1.0/me/mailFolders/stale-id/messages",
           {{400, json_text::compact(graph_error("ErrorInvalidIdMalformed", "Id is malformed."))}});
    answer("/v1.0/me/mailFolders",
           {{200, R"({"value":[{"id":"inbox-id","displayName":"Inbox"},{"id":"AAMkAGI2TG93AAA-facturas-new-id","displayName":"Facturas"}]})"}});
    answer("/v1.0/me/mailFolders/AAMkAGI2TG93AAA-facturas-new-id/messages",
           {{200, json_text::compact(JsonObject{{"value", JsonArray{graph_message("m1", "2024-03-10T15:00:00Z", false)}}})}});
    // The message has no attachments, but this test does not mark the first download as done, so
    // links are scanned and the body is needed.
    answer("/v1.0/me/messages/m1", {{200, R"({"body":{"contentType":"text","content":"hola"}})"}});

    const auto events = run_job();
    EXPECT_EQ(graph_.requests_to("GET", "/v1.0/me/mailFolders/AAMkAGI2TG93AAA-facturas-new-id/messages").size(), 1u);
    // The repair leaves no trace in the events: the user sees a normal run of one message and no
    // error.
    EXPECT_EQ(of_mailbox(events, "Facturas"),
              (std::vector<std::string>{R"({"type":"init","mailbox":"Facturas","emails_to_process":1})",
                                        R"({"type":"progress","mailbox":"Facturas","email_id":"m1","progress":1,"total":1})"}));
    // The log shortens the id to its first eight and last eight characters.
    EXPECT_TRUE(log_.has("[INFO] [Mailbox Auto-Repair] Mailbox 'Facturas' found with id 'AAMkAGI2...s-new-id'"));
}

TEST_F(MicrosoftGraphClientTest, ChildFoldersOfTheInboxCarryItsNameInTheCurrentLanguage) {
    answer("/v1.0/me/mailFolders",
           {{200, json_text::compact(JsonObject{{"value", JsonArray{JsonObject{{"id", "inbox-id"}, {"displayName", "Inbox"}}}},
                                                {"@odata.nextLink", graph_.base_url() + "/v1.0/me/mailFolders/page-2"}})}});
    answer("/v1.0/me/mailFolders/page-2", {{200, R"({"value":[{"id":"sent-id","displayName":"Sent Items"}]})"}});
    answer("/v1.0/me/mailFolders/inbox-id/childFolders", {{200, R"({"value":[{"id":"fact-id","displayName":"Facturas"}]})"}});
    answer("/v1.0/me/mailFolders/fact-id/childFolders", {{200, R"({"value":[{"id":"y-id","displayName":"2024"}]})"}});
    answer("/v1.0/me/mailFolders/y-id/childFolders", {{200, R"({"value":[]})"}});
    answer("/v1.0/me/mailFolders/sent-id/childFolders", {{200, R"({"value":[]})"}});
    // Each path has a single answer, which is repeated, so both languages read the same tree.
    for (const auto& [lang, inbox] : {std::pair{"es", "Bandeja de Entrada"}, std::pair{"en", "Inbox"}}) {
        texts_->set_language(lang);
        std::vector<std::string> got;
        for (const auto& folder : client()->list_mailboxes()) got.push_back(folder.server_id + "=" + folder.name);
        // The list goes depth first: a folder, then its children, then the next folder at the top.
        // INBOX and SENT keep their fixed names in both languages; only the path of a child folder
        // starts with the translated inbox name.
        EXPECT_EQ(got, (std::vector<std::string>{"inbox-id=INBOX", std::string("fact-id=") + inbox + "/Facturas",
                                                 std::string("y-id=") + inbox + "/Facturas/2024", "sent-id=SENT"}))
            << lang;
    }
}

TEST_F(MicrosoftGraphClientTest, TheWindowIsLocalAndMessagesAreFiledByTheirLocalTime) {
    const std::string dte = dte_text(4);
    // In local time "late" is 31 March 21:00 and belongs to the window, though its UTC date is in
    // April. "early" is 29 February 21:00 and falls outside, though its UTC date is 1 March.
    // Reading either time as UTC would reverse both results.
    answer("/v1.0/me/mailFolders/inbox-id/messages",
           {{200, json_text::compact(JsonObject{{"value", JsonArray{graph_message("late", "2024-04-01T03:00:00Z", true),
                                                                     graph_message("early", "2024-03-01T03:00:00Z", true)}}})}});
    answer("/v1.0/me/messages/late", {{200, R"({"body":{"contentType":"html","content":""}})"}});
    answer("/v1.0/me/messages/late/attachments",
           {{200, json_text::compact(JsonObject{{"value", JsonArray{JsonObject{{"name", "factura.json"}, {"contentBytes", b64(dte)}}}}})}});

    const auto events = run_job();
    EXPECT_EQ(of_mailbox(events, "INBOX"),
              (std::vector<std::string>{R"({"type":"init","mailbox":"INBOX","emails_to_process":2})",
                                        R"({"type":"progress","mailbox":"INBOX","email_id":"late","progress":1,"total":2})",
                                        R"({"type":"progress","mailbox":"INBOX","email_id":"early","progress":2,"total":2})"}));
    // A message outside the window still counts towards the total and the progress, but nothing is
    // fetched for it.
    EXPECT_TRUE(graph_.requests_to("GET", "/v1.0/me/messages/early").empty());
    std::string processed;
    for (const auto& e : events)
        if (e.at("type") == Json("processed")) processed = json_text::compact(e);
    EXPECT_NE(processed.find("2024-03-31 21:00:00"), std::string::npos) << processed;
    // The folder is that of the local month; the message's UTC month would be 04.
    EXPECT_TRUE(fs::exists(fs::path(config_.email_folder) / "2024" / "03" / (fixtures::code_for(4) + ".json")));
    // Called without changes, so that it only hands back the stored marks. A missing mark becomes
    // a null value below, which fails the comparison instead of throwing.
    const JsonObject marks = users_->update_mailbox_sync_status({}, ADDRESS);
    EXPECT_EQ(marks.contains("INBOX") ? marks.at("INBOX") : Json(), Json(true));
    expect_no_secrets(events);
}

TEST_F(MicrosoftGraphClientTest, BadListingsEndTheirMailboxAndTheWalkGoesOn) {
    fiscora::testing::HttpStandIn elsewhere;
    // This second server would answer any path with a valid empty page. A client that followed the
    // foreign link would meet no error there, and only the recorded requests would show it.
    elsewhere.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"value":[]})", "application/json");
    });
    elsewhere.start();
    // Each mailbox fails in its own way: no server id, a body cut short, and a next link to
    // another host. Each must report its own error without stopping the others.
    config_.mailboxes_selected = JsonObject{{"Vacio", JsonObject{{"server_id", ""}}},
                                            {"Cortado", JsonObject{{"server_id", "cut-id"}}},
                                            {"Ajeno", JsonObject{{"server_id", "away-id"}}}};
    // The text breaks off inside the first message, after 19 bytes, the length that the error
    // message reports.
    answer("/v1.0/me/mailFolders/cut-id/messages", {{200, R"({"value":[{"id":"x")"}});
    answer("/v1.0/me/mailFolders/away-id/messages",
           {{200, json_text::compact(JsonObject{{"value", JsonArray{graph_message("a1", "2024-03-10T15:00:00Z", false)}},
                                                {"@odata.nextLink", elsewhere.base_url() + "/v1.0/me/mailFolders/away-id/messages?$skip=1"}})}});

    const auto events = run_job();
    // The message quotes the server id, which is empty here, hence the two spaces in a row.
    EXPECT_EQ(of_mailbox(events, "Vacio"),
              (std::vector<std::string>{R"({"type":"error","message":"Mailbox  not found","mailbox":"Vacio"})"}));
    const auto cut = of_mailbox(events, "Cortado");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_NE(cut[0].find(R"("message":"Error fetching emails: Truncated JSON response (19 bytes): )"), std::string::npos)
        << cut[0];
    // A truncated body is treated as a transient fault: three requests with waits of 2 and 4
    // seconds. These are the only waits of the whole job, so the other two mailboxes were not
    // retried.
    EXPECT_EQ(graph_.requests_to("GET", "/v1.0/me/mailFolders/cut-id/messages").size(), 3u);
    EXPECT_EQ(sleeps_, (std::vector<double>{2, 4}));
    const auto away = of_mailbox(events, "Ajeno");
    // The single event also shows that the valid message on the first page was not processed: the
    // listing has to be complete before the mailbox announces its count.
    ASSERT_EQ(away.size(), 1u);
    EXPECT_NE(away[0].find("Error fetching emails: Next page link outside the Graph service"), std::string::npos) << away[0];
    EXPECT_TRUE(elsewhere.requests().empty());
    const JsonObject marks = users_->update_mailbox_sync_status({}, ADDRESS);
    // Marks go by the upper-case name, whatever case the selection used.
    for (const char* name : {"VACIO", "CORTADO", "AJENO"}) EXPECT_FALSE(marks.contains(name)) << name;
}

TEST_F(MicrosoftGraphClientTest, TenFailuresInARowEndTheFolderButArchivesAndTheMarkFollow) {
    // The three messages before the failing ones are an archive, a plain document and a date
    // without its T and Z. With the eleven below they make the total of 14.
    JsonArray listed{graph_message("zip-only", "2024-03-20T15:00:00Z", true),
                     graph_message("json", "2024-03-19T15:00:00Z", true),
                     graph_message("bad-date", "2024-03-19 15:00:00", true)};
    // None of these has a scripted body or attachments, so both requests get a 404.
    for (int i = 1; i <= 11; ++i) listed.push_back(graph_message("f" + std::to_string(i), "2024-03-18T15:00:00Z", true));
    answer("/v1.0/me/mailFolders/inbox-id/messages", {{200, json_text::compact(JsonObject{{"value", listed}})}});
    const auto attachment = [](const std::string& name, const std::string& bytes) {
        return json_text::compact(JsonObject{{"value", JsonArray{JsonObject{{"name", name}, {"contentBytes", b64(bytes)}}}}});
    };
    for (const char* id : {"zip-only", "json"})
        answer(std::string("/v1.0/me/messages/") + id, {{200, R"({"body":{"contentType":"text","content":""}})"}});
    answer("/v1.0/me/messages/zip-only/attachments",
           {{200, attachment("facturas.zip", fixtures::zip_archive({{"a.json", dte_text(5)}}))}});
    answer("/v1.0/me/messages/json/attachments", {{200, attachment("b.json", dte_text(6))}});

    const auto events = run_job();
    // "zip-only" is listed first, yet "json" is progress 1, because messages with archives are put
    // off until the others are done. The malformed date is reported and counted as progress 2, but
    // it is not one of the ten failures: otherwise the folder would end at f9.
    std::vector<std::string> expected{
        R"({"type":"init","mailbox":"INBOX","emails_to_process":14})",
        R"({"type":"progress","mailbox":"INBOX","email_id":"json","progress":1,"total":14})",
        R"({"type":"error","message":"Error parsing date for email ID bad-date: time data '2024-03-19 15:00:00' does not match format '%Y-%m-%dT%H:%M:%SZ'","mailbox":"INBOX"})",
        R"({"type":"progress","mailbox":"INBOX","email_id":"bad-date","progress":2,"total":14})",
    };
    // A message that fails twice, on body and attachments, counts as one failure, or the limit
    // would be reached at f5. Progress is the message's number plus the two before it, so f1 is 3
    // and f9 is 11. f10 reaches the limit and gets no progress event.
    for (int i = 1; i <= 10; ++i) {
        const std::string id = "f" + std::to_string(i);
        expected.push_back(R"({"type":"error","message":"Error fetching body for email ID )" + id +
                           R"(: Graph API 404 [ErrorItemNotFound]: Not found","mailbox":"INBOX"})");
        expected.push_back(R"({"type":"error","message":"Error fetching attachments for email ID )" + id +
                           R"(: Graph API 404 [ErrorItemNotFound]: Not found","mailbox":"INBOX"})");
        if (i < 10)
            expected.push_back(R"({"type":"progress","mailbox":"INBOX","email_id":")" + id + R"(","progress":)" +
                               std::to_string(i + 2) + R"(,"total":14})");
    }
    expected.push_back(R"({"type":"error","message":"Too many consecutive errors, aborting mailbox","mailbox":"INBOX"})");
    expected.push_back(R"({"type":"info","message":"Processing compressed files...","mailbox":"INBOX"})");
    // The archive still gets its turn after the folder was given up, and the count goes on from 11
    // to 12.
    expected.push_back(R"({"type":"progress","mailbox":"INBOX","email_id":"zip-only","progress":12,"total":14})");
    std::vector<std::string> got;
    // The lines about unpacking, in either language, are set aside, so the comparison covers the
    // order of the messages only.
    for (const auto& line : of_mailbox(events, "INBOX"))
        if (line.find("archive_extracted") == std::string::npos && line.find("Descomprimiendo") == std::string::npos &&
            line.find("Decompressing") == std::string::npos)
            got.push_back(line);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(graph_.requests_to("GET", "/v1.0/me/messages/f11").empty());
    int processed = 0;
    for (const auto& e : events) processed += e.at("type") == Json("processed") ? 1 : 0;
    // One document comes from "json" and one from inside the archive.
    EXPECT_EQ(processed, 2);
    const JsonObject marks = users_->update_mailbox_sync_status({}, ADDRESS);
    // Giving up after ten failures does not keep the mailbox from being marked, unlike a listing
    // that could not be read.
    EXPECT_EQ(marks.contains("INBOX") ? marks.at("INBOX") : Json(), Json(true));
}

}  // namespace
