// The mail client factory: client keys, building a client from a constructor
// with the shared services, unknown keys and running every account.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "fiscora/models/email_reader_model.h"
#include "fiscora/models/gmail_api_client.h"
#include "fiscora/models/microsoft_graph_client.h"
#include "fiscora/session.h"
#include "fixtures/recording_logger.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_store.h"

using namespace fiscora;

namespace {

// A client that needs no server: it connects or throws as told and offers two fixed events, so the
// tests see only what the factory and run_all do around a client.
class TwoEventClient final : public EmailClientBase {
public:
    TwoEventClient(const EmailAccountConfig& c, const ClientServices& s, bool throw_on_connect)
        : EmailClientBase(c, s), throw_(throw_on_connect) {}
    ConnectOutcome connect() override {
        // The failure leaves as an exception, not as an outcome with ok set to false, so the
        // caller has to catch it for the other accounts to go on.
        if (throw_) throw std::runtime_error("boom");
        return {true, ""};
    }
    void fetch_attachments(const DownloadSink& sink) override {
        StreamGuard guard(*this);
        // The sink's answer decides whether to go on: "dos" is offered only when "uno" was
        // accepted. The sink in this file returns true, so both arrive.
        if (sink(InfoEvent{"uno", "INBOX"})) sink(InfoEvent{"dos", "INBOX"});
    }
    void disconnect() override {}
    std::vector<ServerMailbox> list_mailboxes() override { return {}; }
    bool _is_retryable_error(const std::exception&) const override { return false; }

private:
    bool throw_;
};

class EmailReaderModelTest : public ::testing::Test {
protected:
    // Has to run before factory(), which passes texts_ on to the model.
    void SetUp() override { texts_ = &fiscora::testing::fresh_text_store("en"); }

    // Builds a model with an empty account list; a test that runs accounts fills accounts()
    // afterwards. The keys of documents end up in the shared business document set.
    std::unique_ptr<EmailReaderModel> factory(JsonObject documents = {}) {
        auto f = std::make_unique<EmailReaderModel>(root_.path(), Session::instance(), texts_,
                                                    EmailReaderModel::default_dte_filters(),
                                                    std::vector<EmailAccountConfig>{}, std::move(documents),
                                                    mail::MailSettings{}, nullptr, &log_);
        // With these two stubs the whitelist is empty and hiding a folder does nothing, whatever
        // the model had put there.
        f->services().whitelist = [] { return JsonArray(); };
        f->services().hider = [](const std::filesystem::path&) {};
        return f;
    }
    // The client is either a key such as "pop3" or a constructor to call. Each address gets its
    // own folder below root_, so two accounts do not share one.
    EmailAccountConfig account(const std::string& address, std::variant<std::string, ClientConstructor> client) {
        EmailAccountConfig c;
        c.email_address = address;
        c.email_folder = (root_.path() / address).string();
        c.client = std::move(client);
        return c;
    }

    // Members are destroyed after the locals of the test body and in reverse order, so the folder
    // and the logger outlive the models that factory() hands out.
    fixtures::StoreEnvironment data_;
    fixtures::TempDir root_;
    TranslationsModel* texts_ = nullptr;
    fixtures::RecordingLogger log_;
};

// Both values count: Google with OAuth2 has a REST key, but Google with an app password falls back
// to "imap", as does Yahoo even with OAuth2.
TEST(EmailClientKey, FollowsProviderAndSignIn) {
    EXPECT_EQ(EmailClientBase::get_email_client("Google", "OAuth2"), "gmail_api");
    EXPECT_EQ(EmailClientBase::get_email_client("Microsoft", "OAuth2"), "graph_api");
    for (const auto& [provider, auth] : {std::pair{"Yahoo", "OAuth2"}, std::pair{"Google", "App Password"},
                                         std::pair{"Other", "App Password"}})
        EXPECT_EQ(EmailClientBase::get_email_client(provider, auth), "imap") << provider << auth;
}

TEST_F(EmailReaderModelTest, ConstructorGetsTheConfigurationAndTheSharedServices) {
    auto f = factory(JsonObject{{"06142503211015", "36"}, {"2874561", "NRC"}});
    std::vector<ClientServices> seen;
    std::vector<std::string> addresses;
    // Copies the services it is given, because each client below is dropped at the end of its
    // EXPECT_TRUE and the copies are compared later.
    const ClientConstructor make = [&](const EmailAccountConfig& c, const ClientServices& s) {
        seen.push_back(s);
        addresses.push_back(c.email_address);
        return std::make_unique<TwoEventClient>(c, s, false);
    };
    auto a = account("a@x.example", make);
    // Only the first account selects a type; the second keeps its default. The checks below can
    // then tell a selection made per account from a shared one.
    a.dte_types_purchases_selected = JsonObject{{"03", 0}};
    auto b = account("b@x.example", make);
    EXPECT_TRUE(f->get_individual_email_client(a));
    EXPECT_TRUE(f->get_individual_email_client(b));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(addresses, (std::vector<std::string>{"a@x.example", "b@x.example"}));
    EXPECT_EQ(seen[0].download_root, root_.path());
    // These three services compare equal for both accounts, while the selection of types further
    // down follows each account.
    EXPECT_EQ(seen[0].dte_cleaner, seen[1].dte_cleaner);
    EXPECT_EQ(seen[0].json_reader_user_model, seen[1].json_reader_user_model);
    EXPECT_EQ(seen[0].security, seen[1].security);
    EXPECT_EQ(seen[0].logger, &log_);
    // Only the keys of the documents object are kept; the values "36" and "NRC" are dropped.
    EXPECT_EQ(*seen[0].business_documents_set, (std::set<std::string>{"06142503211015", "2874561"}));
    EXPECT_EQ(json_text::compact(*seen[0].dte_types_purchases_selected), R"({"03":0})");
    EXPECT_EQ(*seen[1].dte_types_purchases_selected, b.dte_types_purchases_selected);

    // Without documents the set still exists and is empty, so clients can read it without a null
    // check.
    EXPECT_TRUE(factory()->services().business_documents_set->empty());
}

TEST_F(EmailReaderModelTest, UnknownKeysGiveNoClientAndRunAllGoesOn) {
    auto f = factory();
    const ClientConstructor good = [](const EmailAccountConfig& c, const ClientServices& s) {
        return std::make_unique<TwoEventClient>(c, s, false);
    };
    const ClientConstructor failing = [](const EmailAccountConfig& c, const ClientServices& s) {
        return std::make_unique<TwoEventClient>(c, s, true);
    };
    // The unknown key comes first and the failing client last, so the good one in the middle shows
    // that the run goes past an account without a client.
    f->accounts() = {account("p@x.example", std::string("pop3")), account("a@x.example", good),
                     account("juan.perez@x.com", failing)};
    ::testing::internal::CaptureStdout();
    // This direct call prints the first of the two equal lines expected below; run_all prints the
    // second for the "pop3" account in its list.
    EXPECT_FALSE(f->get_individual_email_client(account("q@x.example", std::string("pop3"))));
    std::vector<std::string> events;
    CancelFlag flag;
    f->run_all(flag, [&](const DownloadEvent& e) {
        events.push_back(json_text::compact(to_json(e)));
        return true;
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Cliente desconocido: pop3\nCliente desconocido: pop3\n");
    // Two events come from the good client and one closes the run. Neither the unknown key nor the
    // client that throws adds an event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], R"({"type":"info","message":"uno","mailbox":"INBOX"})");
    EXPECT_EQ(events[1], R"({"type":"info","message":"dos","mailbox":"INBOX"})");
    // rfind with position 0 and result 0 means "starts with"; the remaining fields of the closing
    // event are left open.
    EXPECT_EQ(events[2].rfind(R"({"type":"finished")", 0), 0u);
    // The log masks the address: the 10 characters before the @ keep the first and the last, with
    // 8 stars between, and the domain stays whole.
    EXPECT_TRUE(log_.has("[ERROR] Error processing j********z@x.com: boom"));
}

TEST_F(EmailReaderModelTest, OAuthKeysGiveTheRestClients) {
    // The session is one object for the whole process, so its value is copied here and put back at
    // the end for the tests that follow.
    const Json saved = Session::instance().OAUTH2_CLIENTS;
    Session::instance().OAUTH2_CLIENTS = JsonObject{{"Google", JsonObject{{"client_id", "g"}}},
                                                    {"Microsoft", JsonObject{{"client_id", "m"}}}};
    auto f = factory();
    for (const auto& [provider, key] : {std::pair{"Google", "gmail_api"}, std::pair{"Microsoft", "graph_api"}}) {
        EmailAccountConfig c = account("compras@ceiba.example", std::string(key));
        c.provider = provider;
        c.auth_type = "OAuth2";
        const auto client = f->get_individual_email_client(c);
        ASSERT_TRUE(client) << key;
        // The key is a plain character pointer, so it is made a string first; == on the pointers
        // would compare addresses. The dynamic_cast gives null for a client of the other class.
        const bool right_kind = std::string(key) == "gmail_api"
                                    ? dynamic_cast<GmailAPIClient*>(client.get()) != nullptr
                                    : dynamic_cast<MicrosoftGraphClient*>(client.get()) != nullptr;
        EXPECT_TRUE(right_kind) << key;
    }
    Session::instance().OAUTH2_CLIENTS = saved;
}

}  // namespace
