// OAuth client: PKCE values, authorization address, token grants, ID-token
// checks and renewal stored in the business record, against a local
// authorization-server stand-in that signs with a test RSA key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <QUrl>
#include <QUrlQuery>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/mail_logger.h"
#include "fiscora/models/oauth2_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fixtures/file_bytes.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/jwt_signer.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;
using fiscora::testing::HttpStandIn;

namespace {

// The fixture's clock stands at this instant and the token times are offsets from it, so results
// do not depend on when the tests run.
constexpr std::int64_t NOW = 1767225600;  // 2026-01-01 00:00:00 UTC
const char* GOOGLE_ID = "google-client.apps.example";
const char* GOOGLE_SECRET = "google-secret-XYZ";
const char* MS_ID = "ms-client-id";
const char* YAHOO_ID = "yahoo-client-id";
const char* ADDRESS = "compras@tornillo.example";
const char* TENANT = "9188040d-6c67-4c5b-b112-36a304b66dad";

// Repeated names keep only their last value in the returned map, while order, when given, receives
// one entry for each occurrence in the sequence of the address.
std::map<std::string, std::string> query_of(const std::string& url, std::vector<std::string>* order = nullptr) {
    std::map<std::string, std::string> out;
    QString text = QUrl(QString::fromStdString(url)).query(QUrl::FullyEncoded);
    // QUrlQuery leaves "+" as a plus sign, so blanks written that way are turned into %20 first.
    // The text must still be encoded here: "openid+email" becomes "openid email", while a real
    // plus, written %2B, is not touched and is decoded later.
    text.replace('+', "%20");
    const QUrlQuery query(text);
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        out[name.toStdString()] = value.toStdString();
        if (order) order->push_back(name.toStdString());
    }
    return out;
}

// Form fields of a body, in order.
std::vector<std::pair<std::string, std::string>> form_of(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    QString text = QString::fromStdString(body);
    // Same treatment of "+" as in query_of: a code such as "4/code+&=" only reads back whole if
    // the client sent its plus as %2B, since a bare one comes out as a blank.
    text.replace('+', "%20");
    for (const auto& [name, value] : QUrlQuery(text).queryItems(QUrl::FullyDecoded))
        out.emplace_back(name.toStdString(), value.toStdString());
    return out;
}

// Keeps every line as the mail log would begin it.
class RecordingLogger final : public Logger {
public:
    // The source location is dropped in all four overrides, and so is the flag of error(), which
    // leaves level and text as the only things a test compares.
    void info(std::string_view text, fiscora::SourceLocation) override { add("[INFO] ", text); }
    void warning(std::string_view text, fiscora::SourceLocation) override { add("[WARN] ", text); }
    void error(std::string_view text, bool, fiscora::SourceLocation) override { add("[ERROR] ", text); }
    void debug(std::string_view text, fiscora::SourceLocation) override { add("[DEBUG] ", text); }

    // Returns a copy made under the lock, so callers can loop over the lines while renewal threads
    // that share this logger go on adding to it.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts lines equal to the whole text, level prefix included. It takes no lock of its own
    // because messages() does, and std::mutex must not be locked twice by one thread.
    int count(const std::string& line) const {
        const auto all = messages();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    // Keeps the order of logging. The prefix includes the level, as in "[ERROR] Connection error",
    // and rfind with position 0 accepts a match only at the very start of a line.
    std::vector<std::string> starting_with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : messages())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

private:
    void add(const char* kind, std::string_view text) {
        std::lock_guard lock(mutex_);
        lines_.push_back(kind + std::string(text));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An authorization server: discovery, key set and token endpoints of the three providers.
class ProviderStandIn {
public:
    // Routes are registered before start(), so no request can meet a server that lacks them. The
    // handlers capture this and run on the server's threads, which is why each one takes the mutex
    // before it touches the members.
    ProviderStandIn() {
        auto& s = stand_in.server();
        const auto discovery = [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.status = discovery_status;
            res.set_content(json_text::compact(JsonObject{{"issuer", stand_in.base_url()},
                                                          {"jwks_uri", stand_in.base_url() + "/jwks"}}),
                            "application/json");
        };
        s.Get("/.well-known/openid-configuration", discovery);
        s.Get("/common/v2.0/.well-known/openid-configuration", discovery);
        s.Get("/jwks", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(json_text::compact(JsonObject{{"keys", keys}}), "application/json");
        });
        // Records the request before choosing an answer, so grants that are made to fail are
        // counted too. A non-empty token_answer is sent as it stands; an empty one selects the
        // echo. For example, the refresh token "x-4" then yields "A-x-4" and "R-x-4", which lets a
        // test tell which request produced a stored token.
        const auto token = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            token_bodies.push_back(req.body);
            token_content_types.push_back(req.get_header_value("Content-Type"));
            res.status = token_status;
            if (!token_answer.empty()) return res.set_content(token_answer, "application/json");
            // Echo: the new tokens name the refresh token they replace.
            const auto form = form_of(req.body);
            std::string refresh;
            for (const auto& [n, v] : form)
                if (n == "refresh_token") refresh = v;
            res.set_content(json_text::compact(JsonObject{{"access_token", "A-" + refresh},
                                                          {"expires_in", 3600},
                                                          {"refresh_token", "R-" + refresh}}),
                            "application/json");
        };
        // The three paths share one handler and one list of bodies, so a test tells providers
        // apart by the form fields and not by the path.
        s.Post("/token", token);
        s.Post("/common/oauth2/v2.0/token", token);
        s.Post("/oauth2/get_token", token);
        stand_in.start();
    }

    std::string base() const { return stand_in.base_url(); }
    // A copy taken under the lock; later requests do not show up in it, so a test calls this again
    // after each step it wants to count.
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex);
        return token_bodies;
    }
    // Status and body change together, so a request never sees one without the other. They stay in
    // force until the next call, and an empty body switches back to the echo.
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex);
        token_status = status;
        token_answer = std::move(body);
    }

    HttpStandIn stand_in;
    // Held by the handlers while they use the members below. A test that changes the keys or the
    // discovery status between requests takes it as well.
    std::mutex mutex;
    JsonArray keys;
    int discovery_status = 200;
    int token_status = 200;
    std::string token_answer;
    std::vector<std::string> token_bodies;
    std::vector<std::string> token_content_types;
};

class OAuth2ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("en");
        Session& session = Session::instance();
        // Session is one object for the whole process, so the configured clients are put aside
        // here and restored in TearDown; otherwise tests that run later would see these.
        saved_clients_ = session.OAUTH2_CLIENTS;
        // The ids have to equal GOOGLE_ID, MS_ID and YAHOO_ID, because client() passes those
        // constants. The scope lists are what the authorization address joins with blanks.
        session.OAUTH2_CLIENTS = json_text::parse(R"({
            "Google": {"client_id": "google-client.apps.example", "client_secret": "google-secret-XYZ",
                       "client_type": "desktop", "scope": ["openid", "email", "https://mail.google.com/"]},
            "Microsoft": {"client_id": "ms-client-id", "client_secret": "", "client_type": "desktop",
                          "scope": ["openid", "email", "offline_access"]},
            "Yahoo": {"client_id": "yahoo-client-id", "client_secret": "", "client_type": "desktop",
                      "scope": ["openid", "mail-r"]}})");
        // Served under the id "key-1", which the token headers in these tests name. A header with
        // another id finds no key.
        provider_.keys.push_back(rsa_.jwk("key-1"));
    }
    void TearDown() override {
        Session::instance().OAUTH2_CLIENTS = saved_clients_;
        // Only the renewal fixture signs a user in, but clearing the id here covers it as well,
        // since it inherits this TearDown.
        Session::instance().user_id.reset();
    }

    // Points every service address at the local server, so nothing leaves the machine. The clock
    // lambda captures the fixture, so a model built from these options must not outlive it. Tests
    // copy the result and replace one address to simulate a server that cannot be reached.
    OAuth2Model::Options options() {
        OAuth2Model::Options out;
        out.services.google_accounts = provider_.base();
        out.services.google_token = provider_.base();
        out.services.microsoft_login = provider_.base();
        out.services.yahoo_login = provider_.base();
        out.clock = [this] { return now_.load(); };
        out.logger = logger_;
        return out;
    }
    // Each call gives a separate model with its own verifier, state and nonce, so two calls in one
    // test do not share a sign-in. The defaults fit Google; for another provider both the id and
    // the secret must be passed.
    std::unique_ptr<OAuth2Model> client(const char* id = GOOGLE_ID, std::optional<std::string> secret = GOOGLE_SECRET) {
        return std::make_unique<OAuth2Model>(Session::instance(), id, std::move(secret), texts_, options());
    }

    // Claims that pass for Google as they stand, so a case can change one of them and attribute
    // the message to that change. The nonce has to come from an address built by the same model
    // that will check the token.
    JsonObject claims(const std::string& nonce) const {
        return JsonObject{{"iss", provider_.base()}, {"aud", GOOGLE_ID},   {"sub", "1234"},
                          {"email", ADDRESS},        {"nonce", nonce},      {"iat", NOW - 10},
                          {"exp", NOW + 3600}};
    }
    // A complete set with an access token valid for another 3599 seconds. Tests erase or overwrite
    // single members to reach one particular message.
    JsonObject token_set(const std::string& id_token) const {
        return JsonObject{{"access_token", "ya29.access-A"}, {"token_type", "Bearer"}, {"expires_in", 3599},
                          {"expires_at", NOW + 3599},        {"refresh_token", "1//refresh-A"},
                          {"id_token", id_token}};
    }

    fixtures::StoreEnvironment data_;
    // Not owned: it points at the store that fresh_text_store returns by reference.
    TranslationsModel* texts_ = nullptr;
    Json saved_clients_;
    ProviderStandIn provider_;
    fiscora::testing::TestRsaKey rsa_;
    // Atomic because the models read it through the clock lambda, and the renewal test runs models
    // on two threads.
    std::atomic<std::int64_t> now_{NOW};
    // Shared by the models built from options(), so one look at the log covers everything a test
    // did, including models already destroyed.
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(OAuth2ModelTest, VerifiersStatesAndChallengeFollowRfc7636) {
    // 66 characters: 62 letters and digits first, then the four marks. The order matters, because
    // the state check below takes the first 62 to mean letters and digits only.
    const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::set<std::size_t> lengths;
    for (int i = 0; i < 1000; ++i) {
        const std::string verifier = OAuth2Model::generate_code_verifier();
        // ASSERT rather than EXPECT stops at the first bad verifier instead of reporting up to a
        // thousand of them.
        ASSERT_GE(verifier.size(), 43u);
        ASSERT_LE(verifier.size(), 128u);
        ASSERT_EQ(verifier.find_first_not_of(unreserved), std::string::npos) << verifier;
        lengths.insert(verifier.size());
    }
    // Lengths are drawn, not fixed: 1000 draws from 86 lengths cover most of them.
    EXPECT_GT(lengths.size(), 60u);
    // The worked example published with the RFC. It checks the digest and the unpadded URL-safe
    // encoding against a value this code did not compute, which the comparison with the model's
    // own challenge below cannot do.
    EXPECT_EQ(OAuth2Model::code_challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    auto model = client();
    // The challenge must belong to the verifier the model holds, since that verifier is sent later
    // with the code and the server compares the two.
    EXPECT_EQ(model->generate_code_challenge(), OAuth2Model::code_challenge_of(model->code_verifier()));
    const std::string state = model->generate_state();
    EXPECT_EQ(state.size(), 32u);
    // The state is narrower than a verifier: the marks "-._~" are not allowed in it.
    EXPECT_EQ(state.find_first_not_of(unreserved.substr(0, 62)), std::string::npos);
    EXPECT_EQ(model->state(), state);
    EXPECT_NE(model->generate_state(), state);
    EXPECT_EQ(model->get_params_pkce().at("code_verifier"), model->code_verifier());
}

TEST_F(OAuth2ModelTest, AuthorizationAddressCarriesTheParametersInOrder) {
    auto model = client();
    std::vector<std::string> order;
    const std::string url = model->get_authorization_url("Google", std::string(ADDRESS));
    // Searching from position 0 demands that the address starts with this text, so host, path and
    // the opening question mark are all checked.
    EXPECT_EQ(url.rfind(provider_.base() + "/o/oauth2/v2/auth?", 0), 0u) << url;
    const auto q = query_of(url, &order);
    EXPECT_EQ(order, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                               "code_challenge", "code_challenge_method", "access_type", "prompt",
                                               "nonce", "login_hint"}));
    EXPECT_EQ(q.at("response_type"), "code");
    EXPECT_EQ(q.at("client_id"), GOOGLE_ID);
    EXPECT_EQ(q.at("redirect_uri"), Session::instance().REDIRECT_URI);
    EXPECT_EQ(q.at("scope"), "openid email https://mail.google.com/");
    // The model keeps the state it wrote into the address, which is what lets a caller compare it
    // with the one that comes back in the redirect.
    EXPECT_EQ(q.at("state"), *model->state());
    // Asking for the challenge again after the address was built gives the same value, so the call
    // does not draw a new verifier. If it did, the code grant would no longer match the address
    // already handed out.
    EXPECT_EQ(q.at("code_challenge"), model->generate_code_challenge());
    EXPECT_EQ(q.at("code_challenge_method"), "S256");
    EXPECT_EQ(q.at("access_type"), "offline");
    EXPECT_EQ(q.at("prompt"), "consent");
    // The other tests read the nonce from the address in this way to build ID tokens that the same
    // model will accept.
    EXPECT_EQ(q.at("nonce").size(), 32u);
    EXPECT_EQ(q.at("login_hint"), ADDRESS);
    EXPECT_EQ(model->get_params_pkce().at("state"), q.at("state"));
    // Blanks are written as "+", the rest percent-encoded.
    EXPECT_NE(url.find("scope=openid+email+https%3A%2F%2Fmail.google.com%2F"), std::string::npos) << url;

    // Without an address the parameter is left out altogether, not sent empty.
    const auto without = query_of(client()->get_authorization_url("Google", std::nullopt));
    EXPECT_FALSE(without.contains("login_hint"));
    const auto yahoo = client(YAHOO_ID, "")->get_authorization_url("Yahoo", std::string(ADDRESS));
    // Yahoo has its own path and the fixed redirect value "oob" in place of the session's redirect
    // address.
    EXPECT_EQ(yahoo.rfind(provider_.base() + "/oauth2/request_auth?", 0), 0u);
    EXPECT_EQ(query_of(yahoo).at("redirect_uri"), "oob");
    // An unknown provider name raises an error instead of giving an empty address.
    EXPECT_THROW(client()->get_authorization_url("Hotmail", std::nullopt), OAuthError);
}

TEST_F(OAuth2ModelTest, CodeGrantSendsTheFormAndAddsTheExpiry) {
    provider_.answer(200, R"({"access_token":"ya29.A","token_type":"Bearer","expires_in":3599,
                              "refresh_token":"1//R","id_token":"x.y.z","scope":"openid email"})");
    struct Case {
        const char* provider;
        const char* id;
        std::optional<std::string> secret;
        std::vector<std::string> fields;
    };
    // The expected fields are in sending order. Microsoft and Yahoo both have an empty secret here
    // but treat it differently: Microsoft's form leaves client_secret out, while Yahoo's still
    // carries the field with an empty value.
    const Case cases[] = {
        {"Google", GOOGLE_ID, GOOGLE_SECRET,
         {"grant_type", "client_id", "code_verifier", "client_secret", "code", "redirect_uri"}},
        {"Microsoft", MS_ID, "", {"grant_type", "client_id", "code_verifier", "code", "redirect_uri"}},
        {"Yahoo", YAHOO_ID, "", {"grant_type", "client_id", "code_verifier", "client_secret", "code", "redirect_uri"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        auto model = client(c.id, c.secret);
        // The code contains "+", "&" and "=", each of which has a meaning in a form body.
        // Unencoded, the ampersand would cut the value short and the plus would read back as a
        // blank.
        const auto set = model->access_token_fetch(c.provider, std::string("4/code+&="));
        EXPECT_EQ(set.at("access_token"), Json("ya29.A"));
        // The answer has only expires_in; the client adds expires_at from its clock, here NOW +
        // 3599. Later checks can then compare a fixed instant instead of a duration whose start is
        // unknown.
        EXPECT_EQ(set.at("expires_at"), Json(NOW + 3599));
        ASSERT_TRUE(model->last_token());
        // The fetch has returned by now, so the last recorded body is the one this case sent.
        const auto form = form_of(provider_.bodies().back());
        std::vector<std::string> names;
        std::map<std::string, std::string> values;
        // The vector keeps order and repeats for the comparison of names; the map serves the
        // lookups of single values.
        for (const auto& [n, v] : form) names.push_back(n), values[n] = v;
        EXPECT_EQ(names, c.fields);
        EXPECT_EQ(values["grant_type"], "authorization_code");
        EXPECT_EQ(values["client_id"], c.id);
        EXPECT_EQ(values["code_verifier"], model->code_verifier());
        EXPECT_EQ(values["code"], "4/code+&=");
        EXPECT_EQ(values["redirect_uri"], Session::instance().REDIRECT_URI);
        // Looks before indexing because Microsoft sends no such field. For Yahoo the value
        // compared is the empty string.
        if (values.contains("client_secret")) EXPECT_EQ(values["client_secret"], *c.secret);
    }
    EXPECT_EQ(provider_.token_content_types.back(), "application/x-www-form-urlencoded");
}

TEST_F(OAuth2ModelTest, TokenGrantFailuresRaiseWithoutSecretsInTheLog) {
    RecordingLogger& log = *logger_;
    struct Case {
        int status;
        const char* body;
        const char* what;
    };
    // A status other than 200 and an error member inside a 200 answer both count as failure, as do
    // a missing access token and a body that is not JSON. The second body repeats the code in its
    // description, so a client that copied the description into its message would fail the check
    // for "4/abc" below.
    const Case cases[] = {
        {500, R"({"error":"server_error"})", "Request error during token fetch for provider Google: HTTP status 500"},
        {400, R"({"error":"invalid_grant","error_description":"Bad code 4/abc"})", "(invalid_grant)"},
        {200, R"({"error":"invalid_grant"})", "invalid_grant"},
        {200, R"({"token_type":"Bearer"})", "Missing access token"},
        {200, "not json", "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        provider_.answer(c.status, c.body);
        auto model = client();
        try {
            model->access_token_fetch("Google", std::string("4/abc"));
            ADD_FAILURE() << "no error raised";
        } catch (const OAuthError& error) {
            EXPECT_NE(std::string(error.what()).find(c.what), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("4/abc"), std::string::npos);
        }
        // A failed grant must leave no token behind, so a caller cannot pick up a half-read
        // answer.
        EXPECT_FALSE(model->last_token());
    }
    EXPECT_THROW(client()->access_token_fetch("Hotmail", std::string("c")), OAuthError);
    // No server answers on this port, which gives a failure without any HTTP status. Only the
    // token address is replaced.
    fiscora::testing::RefusingPort refusing;
    auto options_refused = options();
    options_refused.services.google_token = refusing.base_url();
    OAuth2Model offline(Session::instance(), GOOGLE_ID, GOOGLE_SECRET, texts_, options_refused);
    EXPECT_THROW(offline.access_token_fetch("Google", std::string("c")), OAuthError);
    // Exactly one line, because the earlier cases did reach the server and so are not connection
    // errors.
    EXPECT_EQ(log.starting_with("[ERROR] Connection error during token fetch for provider Google: ").size(), 1u);
    // Runs last so that it covers the lines of every failure above: neither the client secret nor
    // the code may appear in them.
    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find(GOOGLE_SECRET), std::string::npos) << line;
        EXPECT_EQ(line.find("4/abc"), std::string::npos) << line;
    }
}

TEST_F(OAuth2ModelTest, IdTokenChecksGiveTheirMessages) {
    const std::string pem = rsa_.public_pem();
    // The token function receives a valid header and valid claims by value, changes what its case
    // is about and returns the finished token, so no case can affect the next.
    struct Case {
        const char* name;
        const char* provider;
        std::function<std::string(JsonObject header, JsonObject claims)> token;
        std::string message;
    };
    // Signs with the served key. Cases that go through it have a good signature, so their message
    // comes from the claim or key id they changed.
    const auto rs = [this](JsonObject h, JsonObject c) { return rsa_.sign(h, c); };
    const Case cases[] = {
        {"valid", "Google", rs, "Valid Token"},
        {"bare issuer", "Google",
         [&](JsonObject h, JsonObject c) {
             c["iss"] = provider_.base().substr(7);
             return rs(h, c);
         },
         "Valid Token"},
        {"email in capitals", "Google",
         [&](JsonObject h, JsonObject c) {
             // The address is compared without regard to case, in the local part as well as in the
             // domain.
             c["email"] = "COMPRAS@Tornillo.EXAMPLE";
             return rs(h, c);
         },
         "Valid Token"},
        {"audience list", "Google",
         [&](JsonObject h, JsonObject c) {
             // The audience may be a list, and it is enough that the client id is one of its
             // entries.
             c["aud"] = JsonArray{"other", GOOGLE_ID};
             return rs(h, c);
         },
         "Valid Token"},
        {"expired 20 s ago", "Google",
         [&](JsonObject h, JsonObject c) {
             // Together with the next case this fixes the tolerance for clock differences: 20
             // seconds past the end still passes and 40 seconds does not, so the limit lies
             // between the two.
             c["exp"] = NOW - 20;
             return rs(h, c);
         },
         "Valid Token"},
        {"expired 40 s ago", "Google",
         [&](JsonObject h, JsonObject c) {
             c["exp"] = NOW - 40;
             return rs(h, c);
         },
         "Token expired"},
        {"unknown kid", "Google",
         [&](JsonObject h, JsonObject c) {
             // The signature is still made with the served key. Only the id differs, and the
             // client does not try the other keys in the set.
             h["kid"] = "key-2";
             return rs(h, c);
         },
         "JWK is missing"},
        {"wrong audience", "Google",
         [&](JsonObject h, JsonObject c) {
             c["aud"] = "someone-else";
             return rs(h, c);
         },
         "Invalid audience"},
        {"other email", "Google",
         [&](JsonObject h, JsonObject c) {
             c["email"] = "otro@tornillo.example";
             return rs(h, c);
         },
         "Email does not match"},
        {"no email", "Google",
         [&](JsonObject h, JsonObject c) {
             // A missing address is treated like a wrong one and does not skip the comparison.
             c.erase("email");
             return rs(h, c);
         },
         "Email does not match"},
        {"foreign issuer", "Google",
         [&](JsonObject h, JsonObject c) {
             c["iss"] = "https://evil.example";
             return rs(h, c);
         },
         "Invalid issuer"},
        {"wrong nonce", "Google",
         [&](JsonObject h, JsonObject c) {
             // Everything else is right, including the signature. The nonce ties the token to one
             // sign-in, so a token issued for another flow is refused.
             c["nonce"] = "another-flow";
             return rs(h, c);
         },
         "Invalid Token"},
        {"alg none", "Google",
         [&](JsonObject h, JsonObject c) {
             // The header announces that there is no signature. The claims are valid, so accepting
             // this token would mean that the header alone can switch the check off.
             h["alg"] = "none";
             return fiscora::testing::unsigned_token(h, c);
         },
         "Invalid Token"},
        {"HS256 keyed with the public key", "Google",
         [&](JsonObject h, JsonObject c) {
             // A verifier that took the algorithm from the header would use the public key's text
             // as the shared secret and find the signature correct. The public key is no secret,
             // so anyone could make such a token; the algorithm must be fixed by the client.
             h["alg"] = "HS256";
             return fiscora::testing::sign_hs256(h, c, pem);
         },
         "Invalid Token"},
        {"tampered claims", "Google",
         [&](JsonObject h, JsonObject c) {
             // Joins the header and signature of one token with the claims of another. The changed
             // address alone would give "Email does not match", so the expected message also shows
             // that the signature result comes before the claims.
             const std::string good = rs(h, c);
             c["email"] = "otro@tornillo.example";
             const std::string other = rs(h, c);
             // Splits a token at its two dots: 0 is the header, 1 the claims and any other number
             // the signature.
             const auto part = [](const std::string& t, int i) {
                 const auto a = t.find('.'), b = t.find('.', a + 1);
                 return i == 0 ? t.substr(0, a) : i == 1 ? t.substr(a + 1, b - a - 1) : t.substr(b + 1);
             };
             return part(good, 0) + "." + part(other, 1) + "." + part(good, 2);
         },
         "Invalid Token"},
        {"header not JSON", "Google", [](JsonObject, JsonObject) { return std::string("bm90anNvbg.e30.c2ln"); },
         "Invalid Token"},
        {"microsoft own tenant", "Microsoft",
         [&](JsonObject h, JsonObject c) {
             // Microsoft's issuer contains the tenant, so it is compared with an address built
             // from the token's own "tid" and not with the bare server address.
             c["aud"] = MS_ID;
             c["tid"] = TENANT;
             c["iss"] = provider_.base() + "/" + TENANT + "/v2.0";
             return rs(h, c);
         },
         "Valid Token"},
        {"microsoft other tenant", "Microsoft",
         [&](JsonObject h, JsonObject c) {
             // The tenant in "tid" and the one in the issuer differ, and the token is refused
             // although each part is well formed.
             c["aud"] = MS_ID;
             c["tid"] = TENANT;
             c["iss"] = provider_.base() + "/72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0";
             return rs(h, c);
         },
         "Invalid issuer"},
        {"yahoo", "Yahoo",
         [&](JsonObject h, JsonObject c) {
             c["aud"] = YAHOO_ID;
             c["iss"] = provider_.base();
             return rs(h, c);
         },
         "Invalid issuer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string provider = c.provider;
        auto model = provider == "Google" ? client() : client(provider == "Microsoft" ? MS_ID : YAHOO_ID, "");
        // Must come before validate_token: this call gives the model both the nonce and the
        // address that the token is compared with.
        const auto url = model->get_authorization_url(provider, std::string(ADDRESS));
        const std::string nonce = query_of(url).at("nonce");
        const auto token = c.token(JsonObject{{"alg", "RS256"}, {"kid", "key-1"}, {"typ", "JWT"}}, claims(nonce));
        const auto out = model->validate_token(provider, token_set(token));
        EXPECT_EQ(out.message, c.message);
        // The tokens are handed out only with the success message, so a caller cannot use them
        // after a failed check.
        EXPECT_EQ(out.triple.has_value(), c.message == "Valid Token");
        if (out.triple) {
            EXPECT_EQ(out.triple->access_token, "ya29.access-A");
            // The expiry is that of the access token, NOW + 3599, and not the "exp" claim of the
            // ID token, which is NOW + 3600.
            EXPECT_EQ(out.triple->expires_at, NOW + 3599);
            EXPECT_EQ(out.triple->refresh_token, "1//refresh-A");
        }
    }
}

TEST_F(OAuth2ModelTest, TokenSetAndKeyProblemsGiveTheirMessages) {
    // One model and one signed token serve the whole test, so the differing messages come from the
    // token set and from what the server sends.
    auto model = client();
    const std::string nonce = query_of(model->get_authorization_url("Google", std::string(ADDRESS))).at("nonce");
    const std::string good = rsa_.sign(JsonObject{{"alg", "RS256"}, {"kid", "key-1"}}, claims(nonce));

    JsonObject set = token_set(good);
    set.erase("access_token");
    EXPECT_EQ(model->validate_token("Google", set).message, "Access token missing");
    set = token_set(good);
    // One second in the past is enough: the access token gets no tolerance, unlike the ID token.
    set["expires_at"] = NOW - 1;
    EXPECT_EQ(model->validate_token("Google", set).message, "Access token expired");
    set.erase("expires_at");  // then expires_in counts from now
    EXPECT_EQ(model->validate_token("Google", set).message, "Valid Token");
    set = token_set(good);
    set.erase("id_token");
    EXPECT_EQ(model->validate_token("Google", set).message, "ID token missing");

    {
        // The check just above already succeeded with these keys. That the next one fails shows
        // that the discovery document is requested again instead of being kept from the earlier
        // call.
        std::lock_guard lock(provider_.mutex);
        provider_.discovery_status = 503;
    }
    EXPECT_EQ(model->validate_token("Google", token_set(good)).message, "Error fetching the JWKS URI - HTTP status 503");
    {
        std::lock_guard lock(provider_.mutex);
        // The status has to go back to 200 or the key set would never be reached.
        provider_.discovery_status = 200;
        // A key meant for another algorithm verifies nothing; a key that is not RSA is no key.
        provider_.keys = JsonArray{rsa_.jwk("key-1", "RS384")};
    }
    EXPECT_EQ(model->validate_token("Google", token_set(good)).message, "Invalid Token");
    {
        std::lock_guard lock(provider_.mutex);
        // Carries the id the token asks for, so only its type can rule it out. The message differs
        // from the one before: there a key was found but did not fit, here none is found.
        JsonObject ec{{"kty", "EC"}, {"kid", "key-1"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};
        provider_.keys = JsonArray{ec};
    }
    EXPECT_EQ(model->validate_token("Google", token_set(good)).message, "JWK is missing");

    fiscora::testing::RefusingPort refusing;
    auto offline_options = options();
    // Discovery uses the accounts address, so that is the one to replace. This model never built
    // an authorization address, which does not matter because the check ends before any claim is
    // compared.
    offline_options.services.google_accounts = refusing.base_url();
    OAuth2Model offline(Session::instance(), GOOGLE_ID, GOOGLE_SECRET, texts_, offline_options);
    EXPECT_EQ(offline.validate_token("Google", token_set(good)).message, "Error fetching the JWKS URI - Connection error");
}

// A business with two OAuth accounts, signed in as its user.
class RenewalTest : public OAuth2ModelTest {
protected:
    void SetUp() override {
        // Runs first because the registration below needs the text store and the session that it
        // prepares.
        OAuth2ModelTest::SetUp();
        Session::instance().user_id = UtilsModel::string_to_uuid_int("ana.contadora");
        JsonObject record = json_text::parse(R"({
            "business_information":{"name_legal":"Tornillos S.A.","name_business":"Ferretería","email_accounts":{}},
            "location":{"country":"El Salvador"},"documents":[{"document_type":"36",
            "document_number":"06141234567890","document_name":"Tornillos S.A."}],
            "reports":{},"theme":{"name":"litera","style":"light"},"system_key":""})")
                                .as_object();
        // A reference into record, so the accounts added in the loop are part of what gets
        // registered.
        auto& accounts = record["business_information"].as_object()["email_accounts"].as_object();
        for (const char* address : {ADDRESS, "ventas@tornillo.example"}) {
            // Both accounts start with the same tokens and an expiry of NOW, which already counts
            // as expired. A renewal written to the wrong account therefore shows up as a changed
            // value there.
            accounts[address] = JsonObject{{"email", address},
                                           {"email_provider", "Google"},
                                           {"authentication_method", "OAuth2"},
                                           {"status", "Active"},
                                           {"app_password", ""},
                                           {"access_token", "old-access"},
                                           {"expires_at", NOW},
                                           {"refresh_token", "old-refresh"},
                                           {"imap_server", "imap.gmail.com"}};
        }
        JsonReaderBusinessModel model(Session::instance(), texts_);
        business_ = *model.register_business(record, "06141234567890").business_id;
    }

    // Reads through a new business model, so the tests see what was written to the record and not
    // what the OAuth model holds.
    JsonObject stored(const std::string& address) const {
        JsonReaderBusinessModel model(Session::instance(), texts_);
        return model.get_business_email_accounts(business_, true, false)->at(address).as_object();
    }

    // The expiry is a Json value because the tests also pass text, zero and null. The present time
    // and the old access token are fixed, which leaves the expiry and the refresh token to decide
    // the outcome.
    RenewalOutcome renew(OAuth2Model& model, const Json& expires_at, std::optional<std::string> refresh = "old-refresh",
                         const std::string& address = ADDRESS) {
        return model.get_valid_access_token(expires_at, NOW, "old-access", refresh, "Google", address, business_);
    }

    Uint128 business_;
};

TEST_F(RenewalTest, ExpiredTokenIsRenewedAndStoredAloneInTheRecord) {
    RecordingLogger& log = *logger_;
    provider_.answer(200, R"({"access_token":"new-access","expires_in":3599.7,"refresh_token":"new-refresh",
                              "token_type":"Bearer","scope":"x"})");
    auto model = client();
    // Taken before the renewal, as the reference for finding unintended changes.
    const JsonObject before = stored(ADDRESS);
    const auto out = renew(*model, Json(NOW));
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.triple.access_token, "new-access");
    // 3599.7 seconds are cut to 3599, not rounded to 3600, so the stored expiry never lies beyond
    // the real one.
    EXPECT_EQ(out.triple.expires_at, NOW + 3599);
    EXPECT_EQ(out.triple.refresh_token, "new-refresh");
    const auto bodies = provider_.bodies();
    // Exactly one request; ASSERT also protects the index in the next statement.
    ASSERT_EQ(bodies.size(), 1u);
    // Unlike the code grant, a refresh sends no verifier, code or redirect address.
    EXPECT_EQ(form_of(bodies[0]), (std::vector<std::pair<std::string, std::string>>{
                                      {"grant_type", "refresh_token"},
                                      {"client_id", GOOGLE_ID},
                                      {"client_secret", GOOGLE_SECRET},
                                      {"refresh_token", "old-refresh"}}));
    EXPECT_EQ(model->email(), ADDRESS);

    JsonObject after = stored(ADDRESS);
    EXPECT_EQ(after.at("access_token"), Json("new-access"));
    EXPECT_EQ(after.at("expires_at"), Json(NOW + 3599));  // whole seconds
    EXPECT_EQ(after.at("refresh_token"), Json("new-refresh"));
    // The three expected changes are undone in the copy, so the comparison that follows proves
    // that no other member of the account was altered.
    for (const char* key : {"access_token", "expires_at", "refresh_token"}) after[key] = before.at(key);
    EXPECT_EQ(after, before);
    EXPECT_EQ(stored("ventas@tornillo.example").at("access_token"), Json("old-access"));

    // The business model gives these tokens back in clear, yet the bytes on disk must not contain
    // them. The replaced refresh token is looked for as well.
    const std::string file = fixtures::read_bytes(data_.data() / "tenantdb.json");
    for (const char* secret : {"new-access", "new-refresh", "old-refresh"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    // The log must be free of the tokens, the client secret and the account's address, on success
    // just as on failure.
    for (const auto& line : log.messages())
        for (const char* secret : {"new-access", "new-refresh", "old-refresh", GOOGLE_SECRET, ADDRESS})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(RenewalTest, ExpiryDecidesWhetherToAskAndFailuresArePairs) {
    RecordingLogger& log = *logger_;
    provider_.answer(200, R"({"access_token":"new-access","expires_in":3600})");
    auto model = client();

    // One second left: no request, the same triple.
    auto out = renew(*model, Json(NOW + 1));
    // The previous test renews at an expiry of exactly NOW, so the boundary is tight: NOW + 1 is
    // still valid and NOW is not.
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.triple.access_token, "old-access");
    EXPECT_EQ(out.triple.expires_at, NOW + 1);
    EXPECT_EQ(out.triple.refresh_token, "old-refresh");
    // Digits given as text count as a number, and the triple returns them as one.
    out = renew(*model, Json(std::to_string(NOW + 60)));
    EXPECT_EQ(out.triple.expires_at, NOW + 60);
    EXPECT_TRUE(provider_.bodies().empty());

    // Unreadable: renewed; an answer without a refresh token keeps the old one.
    out = renew(*model, Json("abc"));
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.triple.access_token, "new-access");
    EXPECT_EQ(out.triple.refresh_token, "old-refresh");
    EXPECT_EQ(stored(ADDRESS).at("refresh_token"), Json("old-refresh"));
    // Checked before zero and null are tried, so the single warning belongs to "abc".
    EXPECT_EQ(log.count("[WARN] Invalid expires_at value: abc. Assuming token is expired."), 1);
    EXPECT_TRUE(renew(*model, Json(0)).ok);
    EXPECT_TRUE(renew(*model, Json()).ok);  // no expiry given
    // Three requests: one each for "abc", zero and null. The two calls with time left added none.
    EXPECT_EQ(provider_.bodies().size(), 3u);

    out = renew(*model, Json(NOW), std::nullopt);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Refresh token is missing");
    // Still three, so the missing refresh token was noticed before any request was sent.
    EXPECT_EQ(provider_.bodies().size(), 3u);

    // A server failure comes back as ok = false with a message and does not throw. The text is
    // that of the token fetch behind a prefix, and it keeps the server's short error code.
    provider_.answer(500, R"({"error":"backend_error"})");
    out = renew(*model, Json(NOW));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message,
              "Error fetching access token: Request error during token fetch for provider Google: HTTP status 500 "
              "(backend_error)");
    EXPECT_EQ(log.starting_with("[ERROR] Error fetching access token for ").size(), 1u);
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(ADDRESS), std::string::npos) << line;
}

TEST_F(RenewalTest, TwoAccountsRenewedAtOnceKeepBothTriples) {
    // The empty body selects the echo, which makes each stored token traceable to the refresh
    // token that was sent.
    provider_.answer(200, "");
    const std::string other = "ventas@tornillo.example";
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (const std::string address : {std::string(ADDRESS), other}) {
        // The address is captured by value because the loop variable is gone before the thread
        // ends; the other locals are captured by reference and outlive the join.
        threads.emplace_back([&, address] {
            for (int i = 0; i < 5; ++i) {
                // A new model for each round, so the threads meet only in the session, the log,
                // the server and the business record, which both of them write.
                auto model = client();
                if (renew(*model, Json(NOW), address + "-" + std::to_string(i), address).ok) ++ok;
            }
        });
    }
    // Must come before the checks: the threads use local variables, and the record is final only
    // when both have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 10);
    // A write that read the record before the other account's write would put that one back.
    for (const std::string address : {std::string(ADDRESS), other}) {
        // Rounds within a thread run in sequence, so round 4 is the last write for its account.
        // Any other suffix, or "old-access", would mean that a write was lost.
        EXPECT_EQ(stored(address).at("access_token"), Json("A-" + address + "-4"));
        EXPECT_EQ(stored(address).at("refresh_token"), Json("R-" + address + "-4"));
    }
}

}  // namespace
