// A whole sign-in against a real OpenID provider (the npm peer, over HTTPS
// with a test CA): authorization address, a scripted browser, the redirect
// receiver, the code grant, the ID-token checks, then a renewal stored in the
// business record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/mail_logger.h"
#include "fiscora/models/oauth2_api_model.h"
#include "fiscora/models/oauth2_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fixtures/file_bytes.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "fixtures/tls_material.h"

using namespace fiscora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// SetUp starts the provider as a child process, learns its port from its standard output and
// points the shared Session at it; TearDown stops the process and puts the Session back. The test
// then follows one chain: an address from the sign-in model, a receiver waiting on a second
// thread, a Node process acting as the browser, the code traded for a token set, and that set
// validated, saved in a business record and renewed by a second model. Each step feeds on the one
// before, so ASSERT checks between them end the test at the first broken link.
const char* CLIENT_ID = "fiscora-desktop-test";
const char* CLIENT_SECRET = "peer-secret-4711";
const char* ADDRESS = "compras@tornillo.example";

// The environment variable wins, then the source root the program finds itself, then the current
// directory.
fs::path source_dir() {
    if (const char* dir = std::getenv("FISCORA_TEST_SOURCE_DIR")) return dir;
    return runtime::source_root().value_or(fs::current_path());
}

// The address is zero-initialised, so bind asks for port 0 and the kernel picks a free one, which
// getsockname then reports. The socket is closed before returning so that the receiver can bind
// the same number.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    // The port is held in network byte order. On a little-endian machine 8080 (0x1F90) would read
    // as 0x901F, that is 36895, without this conversion.
    return ntohs(addr.sin_port);
}

class OidcPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The launcher installs the provider's pinned packages when they are missing.
        if (QStandardPaths::findExecutable("node").isEmpty()) GTEST_SKIP() << "Node.js is not installed";
        ASSERT_TRUE(fs::exists(source_dir() / "tests" / "peers" / "oidc" / "provider.mjs")) << source_dir();
        texts_ = &fiscora::testing::fresh_text_store("en");
        tls_ = fiscora::testing::make_self_signed_localhost(data_.data().parent_path());

        // Standard output is searched for the port line, while standard error stays apart for the
        // failure message below.
        provider_.setProcessChannelMode(QProcess::SeparateChannels);
        provider_.start("bash", {QString::fromStdString((source_dir() / "scripts" / "oidc-provider.sh").string()),
                                 QString::fromStdString(tls_.certificate.string()),
                                 QString::fromStdString(tls_.private_key.string()), CLIENT_ID, CLIENT_SECRET});
        ASSERT_TRUE(provider_.waitForStarted(10000));
        std::string line;
        // Output can arrive in pieces, so it is gathered until the marker shows up. The loop also
        // ends when 30 seconds pass without output or the process exits, and the search after it
        // tells these cases apart.
        while (line.find("LISTENING ") == std::string::npos && provider_.waitForReadyRead(30000))
            line += provider_.readAllStandardOutput().toStdString();
        const auto at = line.find("LISTENING ");
        ASSERT_NE(at, std::string::npos) << provider_.readAllStandardError().toStdString();
        // The marker is 10 characters long and stoi stops at the first character that is not a
        // digit: "LISTENING 43125" followed by a line break gives 43125.
        issuer_ = "https://127.0.0.1:" + std::to_string(std::stoi(line.substr(at + 10)));

        Session& session = Session::instance();
        // The Session is one object for the whole process, so its values are kept before they are
        // overwritten below.
        saved_clients_ = session.OAUTH2_CLIENTS;
        saved_redirect_ = session.REDIRECT_URI;
        receiver_port_ = free_port();
        session.REDIRECT_URI = "http://127.0.0.1:" + std::to_string(receiver_port_);
        session.OAUTH2_CLIENTS = JsonObject{
            {"Google", JsonObject{{"client_id", CLIENT_ID}, {"client_secret", CLIENT_SECRET},
                                  {"client_type", "desktop"}, {"scope", JsonArray{"openid", "email"}}}}};
        // The business is registered and read back later for this user, so the id must be set
        // before the test body runs.
        session.user_id = UtilsModel::string_to_uuid_int("ana.contadora");
    }
    void TearDown() override {
        if (provider_.state() != QProcess::NotRunning) {
            provider_.terminate();
            // The provider gets 5 seconds to end by itself before it is killed. The second wait
            // collects the killed process, so that the QProcess is not destroyed while its child
            // still runs.
            if (!provider_.waitForFinished(5000)) provider_.kill();
            provider_.waitForFinished(5000);
        }
        // issuer_ is filled just before the Session values are saved. While it is empty nothing
        // was saved, and restoring would overwrite the Session with blank members.
        if (!issuer_.empty()) {
            Session::instance().OAUTH2_CLIENTS = saved_clients_;
            Session::instance().REDIRECT_URI = saved_redirect_;
        }
        Session::instance().user_id.reset();
    }

    // Both Google service addresses lead to the local provider, so the name "Google" in the test
    // never means the public service. The provider's own self-signed certificate serves as the CA
    // file, without which its HTTPS connections could not be verified.
    OAuth2Model::Options options() {
        OAuth2Model::Options out;
        out.services.google_accounts = issuer_;
        out.services.google_token = issuer_;
        out.ca_file = tls_.certificate;
        out.logger = std::make_shared<SimpleLogger>("oauth_peer", data_.data().parent_path() / "logs");
        return out;
    }

    // Runs the scripted browser over the authorization address; its exit code.
    int browse(const std::string& url) {
        QProcess browser;
        auto env = QProcessEnvironment::systemEnvironment();
        // Node reads this variable once at startup, so it must be in the environment before
        // start(). It adds the test certificate to the CAs Node already knows.
        env.insert("NODE_EXTRA_CA_CERTS", QString::fromStdString(tls_.certificate.string()));
        browser.setProcessEnvironment(env);
        browser.start("node", {QString::fromStdString((source_dir() / "tests/peers/oidc/browser.mjs").string()),
                               QString::fromStdString(url), ADDRESS,
                               QString::fromStdString(Session::instance().REDIRECT_URI)});
        // -1 covers both a browser that could not start and one still running after a minute. The
        // output is not collected then, and the QProcess destructor ends a process that is still
        // running.
        if (!browser.waitForFinished(60000)) return -1;
        browser_output_ = browser.readAllStandardOutput().toStdString() + browser.readAllStandardError().toStdString();
        return browser.exitCode();
    }

    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    fiscora::testing::TlsMaterial tls_;
    QProcess provider_;
    std::string issuer_;
    int receiver_port_ = 0;
    Json saved_clients_;
    std::string saved_redirect_;
    std::string browser_output_;
};

TEST_F(OidcPeerTest, SignInValidatesTheIdTokenAndRenewalStoresTheNewTriple) {
    OAuth2Model sign_in(Session::instance(), CLIENT_ID, CLIENT_SECRET, texts_, options());
    const std::string url = sign_in.get_authorization_url("Google", std::string(ADDRESS));
    // PKCE ties the code to whoever asked for it, so the address, the receiver and the later
    // exchange all go back to the same sign_in object.
    OAuth2ApiModel receiver(sign_in.get_params_pkce(), receiver_port_, {}, texts_);
    // run() blocks, hence the second thread. The future is declared after the receiver and so
    // destroyed first, and its destructor waits for the thread; a failed ASSERT therefore cannot
    // destroy the receiver while run() still uses it.
    auto waiting = std::async(std::launch::async, [&] { receiver.run(60s); });
    // The receiver listens before the browser is sent there.
    for (int i = 0; i < 500; ++i) {
        // Each try takes a new socket, because one whose connect failed cannot portably be used
        // again. With 500 tries and 10 ms pauses the receiver has about 5 seconds to come up.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(receiver_port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A completed connect is enough proof. The probe is closed without sending anything, so
        // the receiver has to keep waiting for the real redirect after an empty connection.
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) break;
        std::this_thread::sleep_for(10ms);
    }

    ASSERT_EQ(browse(url), 0) << browser_output_;
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    const std::string code = receiver.received_code();
    // With start position 0, rfind matches at the beginning of the text only, so a code that
    // merely contains the word further on still passes.
    ASSERT_EQ(code.rfind("Error", 0), std::string::npos) << code;
    ASSERT_EQ(code.rfind("Timeout", 0), std::string::npos) << code;

    const JsonObject set = sign_in.access_token_fetch("Google", code);
    ASSERT_TRUE(set.contains("id_token"));
    ASSERT_TRUE(set.contains("refresh_token"));
    const auto valid = sign_in.validate_token("Google", set);
    ASSERT_EQ(valid.message, "Valid Token");
    ASSERT_TRUE(valid.triple);
    EXPECT_EQ(valid.triple->access_token, std::string(set.at("access_token").as_string()));
    EXPECT_EQ(valid.triple->refresh_token, std::string(set.at("refresh_token").as_string()));
    // expires_at is compared as an absolute time in seconds since the epoch, not as a lifetime.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_GT(valid.triple->expires_at, now);

    // The account as the sign-in stores it, in a business of the signed-in user.
    JsonObject record = json_text::parse(R"({
        "business_information":{"name_legal":"Tornillos S.A.","name_business":"Ferretería","email_accounts":{}},
        "location":{"country":"El Salvador"},"documents":[{"document_type":"36",
        "document_number":"06141234567890","document_name":"Tornillos S.A."}],
        "reports":{},"theme":{"name":"litera","style":"light"},"system_key":""})")
                            .as_object();
    JsonObject account{{"email", ADDRESS}, {"email_provider", "Google"}, {"authentication_method", "OAuth2"},
                       {"status", "Active"}, {"app_password", ""}};
    // The fields of the triple are laid over the account, so the record carries the tokens and
    // expiry under the names to_json() gives them.
    for (const auto& field : valid.triple->to_json()) account[field.key()] = field.value();
    record["business_information"].as_object()["email_accounts"].as_object()[ADDRESS] = account;
    const Uint128 business =
        *JsonReaderBusinessModel(Session::instance(), texts_).register_business(record, "06141234567890").business_id;

    // A mail client's own object renews the token that expires now.
    OAuth2Model mail_client(Session::instance(), CLIENT_ID, CLIENT_SECRET, nullptr, options());
    // Both time arguments are the same second, which leaves the token no lifetime. The provider
    // would still accept it, so the different access token checked below shows that a renewal took
    // place.
    const auto renewed = mail_client.get_valid_access_token(Json(now), now, valid.triple->access_token,
                                                            valid.triple->refresh_token, "Google", ADDRESS, business);
    ASSERT_TRUE(renewed.ok) << renewed.message;
    EXPECT_NE(renewed.triple.access_token, valid.triple->access_token);
    ASSERT_TRUE(renewed.triple.refresh_token);
    EXPECT_GT(renewed.triple.expires_at, now);
    // A new reader fetches the account by business id, so the comparison is with what was stored
    // and not with values held by mail_client.
    const auto stored = JsonReaderBusinessModel(Session::instance(), texts_)
                            .get_business_email_accounts(business, true, false)
                            ->at(ADDRESS)
                            .as_object();
    EXPECT_EQ(stored.at("access_token"), Json(renewed.triple.access_token));
    EXPECT_EQ(stored.at("expires_at"), Json(renewed.triple.expires_at));
    EXPECT_EQ(stored.at("refresh_token"), Json(*renewed.triple.refresh_token));
    const std::string file = fixtures::read_bytes(data_.data() / "tenantdb.json");
    // The reader just returned both tokens as plain text, yet neither may appear literally in the
    // file on disk.
    EXPECT_EQ(file.find(renewed.triple.access_token), std::string::npos);
    EXPECT_EQ(file.find(*renewed.triple.refresh_token), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    // The application object spans all tests, but exec() is never called. Without a running event
    // loop the fixture relies on the blocking waitFor calls of QProcess.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
