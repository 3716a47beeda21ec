// The Gmail REST client against an HTTPS stand-in of the interface and of the
// token endpoint: renewal once per request, retries by reason, the search
// phases of a month, label repairs, the message window and inline parts.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "fiscora/models/dte_cleaner_model.h"
#include "fiscora/models/gmail_api_client.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/base64_codec.h"
#include "fixtures/dte_builders.h"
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

// The tokens and the client secret here are the strings expect_no_secrets looks for in logs and
// events, so each must be distinctive enough not to turn up by chance in ordinary text.
const char* ADDRESS = "compras@ceiba.example";
const char* ACCESS = "ya29.initial-access-token";
const char* RENEWED = "ya29.renewed-access-token";
const char* REFRESH = "1//refresh-token-secret";
const char* CLIENT_SECRET = "google-client-secret-XYZ";
const std::string USER = "/gmail/v1/users/me";

// Encodes in the alphabet Gmail uses for body data, then strips the padding. The two bytes FB FF
// give "+/8=" in standard base64 and "-_8" here, so a decoder that insists on padding or on the
// standard alphabet fails on it.
std::string url_safe_unpadded(const std::string& bytes) {
    std::string text = base64::encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// The number picks the document's code through code_for, so a test can work out the saved file's
// name from the same number, as the month test does with 2.
std::string dte_text(int n) {
    fixtures::DteOptions o;
    o.code = fixtures::code_for(n);
    return json_text::compact(fixtures::build_dte(o));
}

// The data sits in the body itself instead of behind an attachment id. The size is the length of
// the decoded content, not of the encoded text.
Json inline_json_part(const std::string& filename, const std::string& content) {
    return JsonObject{{"mimeType", "application/json"},
                      {"filename", filename},
                      {"body", JsonObject{{"data", url_safe_unpadded(content)}, {"size", content.size()}}}};
}

// internalDate is a decimal string of milliseconds since the epoch, as Gmail sends it, while the
// searches use whole seconds. One header name is in lower case and the other capitalised.
Json gmail_message(const std::string& id, long long internal_ms, JsonArray parts) {
    return JsonObject{
        {"id", id},
        {"internalDate", std::to_string(internal_ms)},
        {"payload", JsonObject{{"mimeType", "multipart/mixed"},
                               {"filename", ""},
                               {"headers", JsonArray{JsonObject{{"name", "from"}, {"value", "Proveedor <facturas@prov.example>"}},
                                                     JsonObject{{"name", "Subject"}, {"value", "Factura para juan.perez@x.com"}}}},
                               {"parts", std::move(parts)}}}};
}

// The reason inside the errors list is what tells apart two answers with the same status: the
// retry test sends two 403 bodies that differ in reason and message and expects different
// handling.
Json gmail_error(int code, const std::string& reason, const std::string& message) {
    return JsonObject{{"error", JsonObject{{"code", code},
                                           {"message", message},
                                           {"errors", JsonArray{JsonObject{{"reason", reason}, {"message", message}}}}}}};
}

// What the stand-in answers; read by its threads while a test runs, never changed then.
struct GmailScript {
    // Affects only the authorisation check. The token endpoint does not look at it, so a renewal
    // still succeeds and the renewed token is then refused as well.
    bool refuse_every_token = false;
    // Any value but 200 makes the label listing answer with labels_error, after the token has been
    // accepted.
    int labels_status = 200;
    Json labels_error;
    JsonArray labels{JsonObject{{"id", "INBOX"}, {"name", "INBOX"}}};
    // label id -> phase ("json", "archives", "txt", "links") -> message ids
    std::map<std::string, std::map<std::string, std::vector<std::string>>> searches;
    // A search in one of these labels gets a 404, whatever the searches map holds for it. The
    // label listing ignores this set, so a test must also set labels to match.
    std::set<std::string> stale_labels;
    // An id that a search returns but that is missing here gets a 404 when the message is read,
    // which is how a test makes a read fail.
    std::map<std::string, Json> messages;
};

// Matches on the start of the query, so the date limits that follow don't matter. Whatever has
// none of the three filename prefixes counts as the link search, an empty query included.
std::string phase_of(const std::string& q) {
    if (q.rfind("filename:json", 0) == 0) return "json";
    if (q.rfind("filename:(zip", 0) == 0) return "archives";
    if (q.rfind("filename:txt", 0) == 0) return "txt";
    return "links";
}

// Each test fills script_ and adjusts config_, builds a client or runs a whole job, then checks
// the recorded requests, the events, the waits and what was stored. GoogleTest makes a new fixture
// object for each test, so the recorded requests start from none.
class GmailApiClientTest : public ::testing::Test {
protected:
    // The steps depend on each other: routes are registered before the server starts, its address
    // goes into settings_ after that, and the client services are built last from the finished
    // settings.
    void SetUp() override {
        ::tzset();
        texts_ = &fiscora::testing::fresh_text_store("en");
        Session::instance().user_id = UtilsModel::string_to_uuid_int("ana.contadora");
        // Session is shared by the whole process, so the previous client table is kept here and
        // put back in TearDown. Otherwise later tests would run with this one.
        saved_clients_ = Session::instance().OAUTH2_CLIENTS;
        Session::instance().OAUTH2_CLIENTS = JsonObject{
            {"Google", JsonObject{{"client_id", "google-client.apps.example"},
                                  {"client_secret", CLIENT_SECRET},
                                  {"scope", JsonArray{"openid", "email", "https://mail.google.com/"}}}}};
        users_ = std::make_unique<JsonReaderUserModel>(Session::instance(), texts_, true);
        routes();
        gmail_.start();
        settings_.services.gmail_api = gmail_.base_url();
        settings_.services.google_token = gmail_.base_url();
        settings_.ca_file = gmail_.ca_file();

        config_ = fixtures::oauth_march_account(root_.path(), ADDRESS, "Google", ACCESS, REFRESH, NOW, "INBOX");

        services_ = fixtures::local_client_services(root_.path(), texts_, &cleaner_, users_.get(), security_, log_,
                                                    settings_);
        services_.dte_filters = JsonObject{{"export_decrypted_downloads", 1}};
        // The clock reads now_ at each call, so a test can move time forward after the client has
        // been built.
        services_.clock = [this] { return now_; };
        // Waits are written to sleeps_ in seconds, which lets the tests check the back-off
        // exactly.
        services_.sleeper = fixtures::recording_sleeper(sleeps_);
        services_.business_documents_set = fixtures::business_documents();
    }
    // The server stops first because its handlers read script_, and script_ is declared after
    // gmail_ and so destroyed before it. A handler still running then would read a destroyed
    // object.
    void TearDown() override {
        gmail_.stop();
        Session::instance().OAUTH2_CLIENTS = saved_clients_;
        Session::instance().user_id.reset();
    }

    void routes() {
        // Returns true when the handler may go on. Otherwise it has already written the 401
        // answer, and the handler must return without touching the response. The handlers capture
        // this lambda by copy because they run after routes() has returned.
        const auto authorised = [this](const httplib::Request& request, httplib::Response& response) {
            const std::string header = request.get_header_value("Authorization");
            // Both tokens are accepted at any time, since the server knows nothing of expiry. A
            // renewal without a preceding 401 therefore comes from the client's own clock.
            if (!script_.refuse_every_token &&
                (header == std::string("Bearer ") + ACCESS || header == std::string("Bearer ") + RENEWED))
                return true;
            response.status = 401;
            response.set_content(json_text::compact(gmail_error(401, "authError", "Invalid Credentials")),
                                 "application/json");
            return false;
        };
        // Answers with the same token whatever the request holds, so tests look at the recorded
        // request body to learn what the client sent.
        gmail_.on_post("/token", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(R"({"access_token":")") + RENEWED + R"(","expires_in":3599,"token_type":"Bearer"})",
                                 "application/json");
        });
        gmail_.on_get(USER + "/labels", [this, authorised](const httplib::Request& request, httplib::Response& response) {
            if (!authorised(request, response)) return;
            if (script_.labels_status != 200) {
                response.status = script_.labels_status;
                response.set_content(json_text::compact(script_.labels_error), "application/json");
                return;
            }
            response.set_content(json_text::compact(JsonObject{{"labels", script_.labels}}), "application/json");
        });
        gmail_.on_get(USER + "/messages", [this, authorised](const httplib::Request& request, httplib::Response& response) {
            if (!authorised(request, response)) return;
            const std::string label = request.get_param_value("labelIds");
            // Checked before the scripted searches, so a stale label gives an error and not an
            // empty result. The client has to tell these two apart to start a label repair.
            if (script_.stale_labels.count(label)) {
                response.status = 404;
                response.set_content(json_text::compact(gmail_error(404, "notFound", "Requested entity was not found.")),
                                     "application/json");
                return;
            }
            // The dates in the query are ignored and each scripted id comes back, even for a
            // message outside the month. Keeping to the window is thus left to the client.
            JsonArray stubs;
            const auto found = script_.searches.find(label);
            if (found != script_.searches.end()) {
                const auto phase = found->second.find(phase_of(request.get_param_value("q")));
                if (phase != found->second.end())
                    for (const auto& id : phase->second) stubs.push_back(JsonObject{{"id", id}, {"threadId", id}});
            }
            // With no hits the messages key is absent, not an empty list, as in Gmail's own
            // answers. No page token is ever given, so each search has a single page.
            JsonObject page{{"resultSizeEstimate", stubs.size()}};
            if (!stubs.empty()) page["messages"] = stubs;
            response.set_content(json_text::compact(page), "application/json");
        });
        // The id group stops at a slash, which keeps attachment paths out of this route and leaves
        // them to the next one.
        gmail_.on_get(R"(/gmail/v1/users/me/messages/([^/]+))",
                      [this, authorised](const httplib::Request& request, httplib::Response& response) {
                          if (!authorised(request, response)) return;
                          const auto found = script_.messages.find(request.matches[1]);
                          if (found == script_.messages.end()) {
                              response.status = 404;
                              response.set_content(json_text::compact(gmail_error(404, "notFound", "Not Found")),
                                                   "application/json");
                              return;
                          }
                          response.set_content(json_text::compact(found->second), "application/json");
                      });
        // Answers without checking the token. The month test inspects the recorded paths to show
        // that inline data never leads here.
        gmail_.on_get(R"(/gmail/v1/users/me/messages/([^/]+)/attachments/([^/]+))",
                      [](const httplib::Request&, httplib::Response& response) {
                          response.set_content(R"({"data":"e30"})", "application/json");
                      });
    }

    // Takes config_ as it is at the moment of the call, so a test must finish its changes to the
    // configuration first.
    std::unique_ptr<GmailAPIClient> client() { return std::make_unique<GmailAPIClient>(config_, services_); }

    // The callback returns true each time and the cancel flag is never set, so the job ends by
    // itself. Events are kept as JSON in the order they arrive, which lets tests compare them as
    // exact text.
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

    // Registers the account's business with these mailboxes; the job persists repairs there.
    Uint128 register_business(const JsonObject& mailboxes) {
        JsonReaderBusinessModel businesses(Session::instance(), texts_);
        JsonObject record = json_text::parse(R"({"business_information":{"name_legal":"Ceiba","name_business":"C",
            "email_accounts":{}},"documents":[{"document_type":"36","document_number":"06140101011010"}]})").as_object();
        // The account expires at NOW + 3600 whatever config_ says, so a test can tell the stored
        // value from the one its job works with.
        record["business_information"].as_object()["email_accounts"] = JsonObject{
            {ADDRESS, JsonObject{{"email", ADDRESS},
                                 {"email_provider", "Google"},
                                 {"access_token", ACCESS},
                                 {"refresh_token", REFRESH},
                                 {"expires_at", NOW + 3600},
                                 {"mailboxes", mailboxes}}}};
        const auto outcome = businesses.register_business(record, "06140101011010");
        // EXPECT is used because the ASSERT macros only compile in functions that return void. If
        // the registration fails, the test is marked as failed and goes on with a zero id.
        EXPECT_TRUE(outcome.business_id);
        return outcome.business_id.value_or(Uint128());
    }

    // Gives one "label query" text per search, in request order. Labels are appended to the given
    // string, each followed by a comma, so the caller should pass an empty one. Reads of single
    // messages are not among them.
    std::vector<std::string> message_requests(std::string* labels = nullptr) const {
        std::vector<std::string> out;
        for (const auto& r : gmail_.requests_to("GET", USER + "/messages")) {
            out.push_back(r.param("labelIds") + " " + r.param("q"));
            if (labels) *labels += r.param("labelIds") + ",";
        }
        return out;
    }

    // Nothing secret in the mail log, the events or the messages given back.
    void expect_no_secrets(const std::vector<JsonObject>& events, const std::vector<std::string>& messages = {}) const {
        std::vector<std::string> texts = log_.lines();
        for (const auto& e : events) texts.push_back(json_text::compact(e));
        texts.insert(texts.end(), messages.begin(), messages.end());
        for (const auto& text : texts)
            for (const char* secret : {ACCESS, RENEWED, REFRESH, CLIENT_SECRET})
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }

    // In the fixture's time zone this is still the evening of 20 March, 23:46:40.
    static constexpr std::int64_t NOW = 1711000000;  // 2024-03-21 05:46:40 UTC

    // POSIX zone strings count hours west of Greenwich, so this is UTC-6 without daylight saving.
    // Local midnight is 06:00 UTC, and the month limits in the tests rest on that. It is set
    // before SetUp calls tzset, which makes the C library read it.
    fixtures::ScopedEnv tz_{"TZ", std::string("<-06>6")};
    fixtures::StoreEnvironment data_;
    fixtures::TempDir root_;
    fixtures::TempDir tls_folder_;
    // Built from tls_folder_, so it must stay declared after it: members are initialised in order
    // of declaration.
    fiscora::testing::HttpsStandIn gmail_{tls_folder_.path()};
    GmailScript script_;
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

TEST_F(GmailApiClientTest, ARefusedTokenIsRenewedOnceForTheRequestThenConnectFails) {
    script_.refuse_every_token = true;
    auto c = client();
    const ConnectOutcome outcome = c->connect();

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message.rfind("Error connecting: HTTP 401", 0), 0u) << outcome.message;
    const auto renewals = gmail_.requests_to("POST", "/token");
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_NE(renewals[0].body.find("grant_type=refresh_token"), std::string::npos);
    const auto tests = gmail_.requests_to("GET", USER + "/labels");
    // The first request goes out with the original token and gets a 401, one renewal follows, and
    // the second request carries the new token. Its 401 is final; a second renewal here could
    // repeat without end.
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests[0].header("Authorization"), std::string("Bearer ") + ACCESS);
    EXPECT_EQ(tests[1].header("Authorization"), std::string("Bearer ") + RENEWED);
    // Renewing is not a back-off retry, so nothing was waited for.
    EXPECT_TRUE(sleeps_.empty());
    expect_no_secrets({}, {outcome.message});
}

TEST_F(GmailApiClientTest, AnExpiredTokenIsRenewedForThisJobOnlyBeforeTheRequest) {
    config_.business_id = register_business(JsonObject{{"INBOX", JsonObject{{"server_id", "INBOX"}}}});
    // Ten seconds remain when connect runs at NOW, and the token is used without renewal. The
    // clock then moves to NOW + 20, past the expiry, and the next request renews first.
    config_.expires_at = NOW + 10;
    auto c = client();
    ASSERT_TRUE(c->connect().ok);
    EXPECT_TRUE(gmail_.requests_to("POST", "/token").empty());

    now_ += seconds(20);
    const auto labels = c->list_mailboxes();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(gmail_.requests_to("POST", "/token").size(), 1u);
    EXPECT_EQ(gmail_.requests_to("GET", USER + "/labels").back().header("Authorization"),
              std::string("Bearer ") + RENEWED);
    // The renewed token lasts 3599 seconds from the moment of renewal and the clock stands still,
    // so the count of renewals stays at one.
    c->list_mailboxes();
    EXPECT_EQ(gmail_.requests_to("POST", "/token").size(), 1u) << "the renewed token serves the rest of the job";

    // Reads the account back through a new model. The stored token and expiry are still the
    // registered ones, so the renewal lived only in the client.
    JsonReaderBusinessModel businesses(Session::instance(), texts_);
    const auto accounts = businesses.get_business_email_accounts(*config_.business_id, true, false);
    ASSERT_TRUE(accounts);
    EXPECT_EQ(accounts->at(ADDRESS).at("access_token"), Json(ACCESS));
    EXPECT_EQ(accounts->at(ADDRESS).at("expires_at"), Json(NOW + 3600)) << "as registered";
}

TEST_F(GmailApiClientTest, TransientReasonsAreRetriedWithBackOffOthersAreNot) {
    // requests counts the first attempt too: three requests have two waits between them, of 2 and
    // 4 seconds, and no wait follows the last failure.
    struct Case {
        int status;
        Json body;
        std::size_t requests;
        std::vector<double> waits;
    };
    // The 503 body is a plain JSON string with no reason in it, so the status alone must lead to
    // the retry. Both 403 cases have the same status and are told apart by their body.
    const std::vector<Case> cases{
        {403, gmail_error(403, "rateLimitExceeded", "Rate Limit Exceeded"), 3, {2, 4}},
        {403, gmail_error(403, "forbidden", "Forbidden"), 1, {}},
        {503, Json("Service Unavailable"), 3, {2, 4}},
        {400, gmail_error(400, "badRequest", "Bad Request"), 1, {}},
    };
    std::size_t seen = 0;
    for (const auto& test : cases) {
        script_.labels_status = test.status;
        script_.labels_error = test.body;
        sleeps_.clear();
        const ConnectOutcome outcome = client()->connect();
        const std::size_t now_seen = gmail_.requests_to("GET", USER + "/labels").size();
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(now_seen - seen, test.requests) << json_text::compact(test.body);
        EXPECT_EQ(sleeps_, test.waits) << json_text::compact(test.body);
        seen = now_seen;
    }
    EXPECT_TRUE(gmail_.requests_to("POST", "/token").empty());
}

TEST_F(GmailApiClientTest, AMonthIsSearchedInItsLabelAndOnlyItsWindowIsRead) {
    // The window includes its start and excludes its end. One message is dated exactly at each
    // limit: m-start must be processed and m-end must not.
    const long long start_ms = 1709272800000LL;  // 2024-03-01 00:00:00 local
    const long long end_ms = 1711951200000LL;    // 2024-04-01 00:00:00 local
    // No search is scripted for Label_5, so this second mailbox comes back empty in each phase.
    config_.mailboxes_selected["Otros"] = JsonObject{{"active", 1}, {"server_id", "Label_5"}};
    script_.searches["INBOX"]["json"] = {"m-end", "m-start"};
    script_.messages["m-end"] = gmail_message("m-end", end_ms, {inline_json_part("fin.json", dte_text(1))});
    std::string dte = dte_text(2);
    // Bytes whose standard form is padded, so the unpadded form is the one tried.
    while (base64::encode(reinterpret_cast<const std::uint8_t*>(dte.data()), dte.size()).back() != '=') dte += ' ';
    script_.messages["m-start"] = gmail_message("m-start", start_ms, {inline_json_part("inicio.json", dte)});

    const auto events = run_job();

    const auto searches = message_requests();
    ASSERT_GE(searches.size(), 4u);
    // The lower limit is one second before the month, 1709272799 for a start of 1709272800,
    // because after: would otherwise leave out a message from the very first second. The upper
    // limit is the first second of April itself.
    EXPECT_EQ(searches[0], "INBOX filename:json after:1709272799 before:1711951200");
    EXPECT_EQ(searches[1], "INBOX filename:(zip OR rar OR 7z) after:1709272799 before:1711951200");
    EXPECT_EQ(searches[2], "INBOX filename:txt after:1709272799 before:1711951200");
    for (const auto& r : gmail_.requests_to("GET", USER + "/messages")) EXPECT_EQ(r.param("maxResults"), "500");
    for (const auto& r : gmail_.requests())
        EXPECT_EQ(r.path.find("/attachments/"), std::string::npos) << "inline data needs no attachment request";

    std::vector<std::string> kinds;
    std::vector<std::string> processed;
    for (const auto& e : events) {
        kinds.emplace_back(e.at("type").as_string());
        if (e.at("type") == Json("processed")) processed.emplace_back(e.at("email_id").as_string());
    }
    // Both messages are counted and reported as progress, since the search returned both, but only
    // the one inside the window is processed.
    EXPECT_EQ(processed, (std::vector<std::string>{"m-start"}));
    EXPECT_EQ(json_text::compact(events[0]), R"({"type":"init","mailbox":"INBOX","emails_to_process":2})");
    EXPECT_EQ(json_text::compact(events[1]),
              R"({"type":"progress","mailbox":"INBOX","email_id":"m-end","progress":1,"total":2})");
    EXPECT_EQ(json_text::compact(events[2]),
              R"({"type":"progress","mailbox":"INBOX","email_id":"m-start","progress":2,"total":2})");
    bool none_in_otros = false;
    for (const auto& e : events)
        if (e.at("type") == Json("info") && e.at("mailbox") == Json("Otros"))
            none_in_otros = e.at("message") == Json("No messages found");
    EXPECT_TRUE(none_in_otros);
    EXPECT_TRUE(fs::exists(fs::path(config_.email_folder) / "2024" / "03" / (fixtures::code_for(2) + ".json")));

    // The empty update changes no mark and serves to read them back. The mailbox that was worked
    // through is marked; the one where nothing was found is not, under either spelling of its
    // name.
    const JsonObject marks = users_->update_mailbox_sync_status({}, ADDRESS);
    EXPECT_EQ(marks.if_contains("INBOX") ? *marks.if_contains("INBOX") : Json(), Json(true));
    EXPECT_FALSE(marks.contains("OTROS") || marks.contains("Otros")) << json_text::compact(marks);
    expect_no_secrets(events);
}

TEST_F(GmailApiClientTest, AStaleLabelIsFoundByNameAndTheRepairIsPersisted) {
    // Facturas still exists under a new id, while Viejos is in no listed label. The first can be
    // repaired by name and the second cannot.
    const JsonObject mailboxes{{"Facturas", JsonObject{{"active", 1}, {"server_id", "Label_OLD"}}},
                               {"Viejos", JsonObject{{"active", 1}, {"server_id", "Label_GONE"}}}};
    config_.business_id = register_business(mailboxes);
    config_.mailboxes_selected = mailboxes;
    script_.labels = JsonArray{JsonObject{{"id", "INBOX"}, {"name", "INBOX"}},
                               JsonObject{{"id", "Label_9"}, {"name", "Facturas"}}};
    script_.stale_labels = {"Label_OLD", "Label_GONE"};
    script_.searches["Label_9"]["json"] = {"m1"};
    // The same message is found by two phases. It is read from the server once, yet counts in
    // both, so the total grows from 1 to 2 and the progress reaches 2 of 2.
    script_.searches["Label_9"]["archives"] = {"m1"};
    script_.messages["m1"] = gmail_message("m1", 1710000000000LL, {inline_json_part("f.json", dte_text(3))});

    const auto events = run_job();

    std::string labels;
    message_requests(&labels);
    // The trace is cut at the first search for Viejos, leaving the requests made for Facturas. The
    // phases after the repair use the new id at once, with no further request for the old one.
    EXPECT_EQ(labels.substr(0, labels.find("Label_GONE")), "Label_OLD,Label_9,Label_9,Label_9,Label_9,")
        << "the JSON search again with the new id, then the archive, text and link searches";
    // Two labels are stale but the labels are listed only once after the connection test, so the
    // second repair attempt works from the same listing.
    EXPECT_EQ(gmail_.requests_to("GET", USER + "/labels").size(), 2u) << "connection test and one listing";
    EXPECT_EQ(gmail_.requests_to("GET", USER + "/messages/m1").size(), 1u);

    std::vector<std::string> facturas;
    for (const auto& e : events)
        if (e.contains("mailbox") && e.at("mailbox") == Json("Facturas") && e.at("type") != Json("processed"))
            facturas.push_back(json_text::compact(e));
    const std::vector<std::string> expected{
        R"({"type":"init","mailbox":"Facturas","emails_to_process":1})",
        R"({"type":"progress","mailbox":"Facturas","email_id":"m1","progress":1,"total":1})",
        R"({"type":"info","message":"Processing compressed files...","mailbox":"Facturas"})",
        R"({"type":"init","mailbox":"Facturas","emails_to_process":2})",
        R"({"type":"progress","mailbox":"Facturas","email_id":"m1","progress":2,"total":2})",
    };
    EXPECT_EQ(facturas, expected);
    bool gone_reported = false;
    for (const auto& e : events)
        if (e.at("type") == Json("error") && e.contains("mailbox") && e.at("mailbox") == Json("Viejos"))
            gone_reported = e.at("message") == Json("Error fetching emails: Mailbox not found on server: Viejos");
    EXPECT_TRUE(gone_reported);

    JsonReaderBusinessModel businesses(Session::instance(), texts_);
    const auto accounts = businesses.get_business_email_accounts(*config_.business_id, true, false);
    ASSERT_TRUE(accounts);
    const auto& stored = accounts->at(ADDRESS).at("mailboxes").as_object();
    // The repaired id replaces the old one in the stored account, and the mailbox that was not
    // found is removed from it. The log line counts only the repaired one and shows the address
    // masked.
    EXPECT_EQ(stored.at("Facturas").at("server_id"), Json("Label_9"));
    EXPECT_FALSE(stored.contains("Viejos"));
    EXPECT_TRUE(log_.has(R"([INFO] [Mailbox Auto-Repair] Updated 1 mailbox id(s) for c*****s@ceiba.example: {"Facturas":"Label_9"})"))
        << json_text::compact(JsonArray(log_.lines().begin(), log_.lines().end()));
    expect_no_secrets(events);
}

TEST_F(GmailApiClientTest, TheLinkSearchLeavesOutSendersThatCouldChangeTheQuery) {
    // The second sender holds a space and the third a quote and parentheses, any of which would
    // end the from: term early and alter the rest of the query. The fourth is well formed but has
    // links switched off.
    config_.advanced_extraction_senders = JsonObject{
        {"avisos@prov.example", JsonObject{{"external_links", true}}},
        {"x y@prov.example", JsonObject{{"external_links", true}}},
        {"a\")OR(b@prov.example", JsonObject{{"external_links", true}}},
        {"solo@prov.example", JsonObject{{"external_links", false}}},
    };
    config_.extra = JsonObject{};
    auto c = client();
    // Taken from the same function the client can use, so this test fixes how senders are joined
    // and grouped, not which hosts are searched for.
    const std::string terms = mail::cloud_link_terms_rest(settings_.cloud_hosts);
    // A first download scans links.
    EXPECT_EQ(c->link_query(), "(from:avisos@prov.example OR " + terms + ")");
    int left_out = 0;
    for (const auto& line : log_.lines())
        if (line.rfind("[WARN] Sender left out of the link search", 0) == 0) ++left_out;
    // Only the two malformed senders get a warning. The one with links switched off is passed over
    // without one.
    EXPECT_EQ(left_out, 2);
}

TEST_F(GmailApiClientTest, TenFailedReadsEndAPhaseAndTheLaterPhasesStillRun) {
    std::vector<std::string> failing;
    // None of the eleven ids has a scripted message, so each read would give a 404. That is one
    // more than the limit, which shows that the last one is never requested.
    for (int i = 1; i <= 11; ++i) failing.push_back("gone-" + std::to_string(i));
    script_.searches["INBOX"]["json"] = failing;
    script_.searches["INBOX"]["archives"] = {"m1"};
    script_.messages["m1"] = gmail_message("m1", 1710000000000LL, {inline_json_part("f.json", dte_text(7))});

    const auto events = run_job();
    std::vector<std::string> errors;
    std::vector<std::string> after;
    bool aborted = false;
    // Errors are collected throughout, other events only once the abort message has been seen.
    // Processed and finished events are left out so that the list holds just the course of the
    // next phase.
    for (const auto& e : events) {
        if (e.at("type") == Json("error")) {
            errors.emplace_back(e.at("message").as_string());
            aborted = aborted || e.at("message") == Json("Too many consecutive errors, aborting mailbox");
        } else if (aborted && e.at("type") != Json("processed") && e.at("type") != Json("finished")) {
            after.push_back(json_text::compact(e));
        }
    }
    // Ten failed reads and the abort message.
    ASSERT_EQ(errors.size(), 11u);
    EXPECT_EQ(errors[0].rfind("Error fetching email ID gone-1: HTTP 404 when requesting /gmail/v1/users/me/messages/gone-1", 0), 0u)
        << errors[0];
    EXPECT_EQ(errors[10], "Too many consecutive errors, aborting mailbox");
    EXPECT_TRUE(gmail_.requests_to("GET", USER + "/messages/gone-11").empty());
    // The archive phase counts on from the full JSON result, including the message that was never
    // read: 11 + 1 gives a total of 12, and its only message is number 12.
    EXPECT_EQ(after, (std::vector<std::string>{
                         R"({"type":"info","message":"Processing compressed files...","mailbox":"INBOX"})",
                         R"({"type":"init","mailbox":"INBOX","emails_to_process":12})",
                         R"({"type":"progress","mailbox":"INBOX","email_id":"m1","progress":12,"total":12})"}));
    // The mailbox is still marked as synchronised, although its first phase was cut short by
    // failed reads.
    const JsonObject marks = users_->update_mailbox_sync_status({}, ADDRESS);
    EXPECT_EQ(marks.contains("INBOX") ? marks.at("INBOX") : Json(), Json(true));
}

TEST_F(GmailApiClientTest, AMessageWithoutItsDateEndsTheMailboxUnmarked) {
    script_.searches["INBOX"]["json"] = {"m1"};
    Json broken = gmail_message("m1", 1710000000000LL, {inline_json_part("f.json", dte_text(8))});
    // The message can be read but can't be placed in the month. Unlike a failed read, which the
    // phase tolerates up to its limit, this ends the mailbox at the first occurrence.
    broken.as_object().erase("internalDate");
    script_.messages["m1"] = broken;

    const auto events = run_job();
    std::vector<std::string> errors;
    for (const auto& e : events)
        if (e.at("type") == Json("error")) errors.emplace_back(e.at("message").as_string());
    EXPECT_EQ(errors, (std::vector<std::string>{"Error processing email: message m1 has no internalDate"}));
    // Without the mark the mailbox does not count as synchronised, in contrast to the test with
    // failed reads above.
    EXPECT_FALSE(users_->update_mailbox_sync_status({}, ADDRESS).contains("INBOX"));
}

}  // namespace
