// The IMAP client against the scripted stand-in: sign-in failures and their
// waits, STARTTLS faults, XOAUTH2, date criteria and the paged search under
// MESSAGELIMIT, fetch retries and reconnects, error classes, consecutive
// fetch failures and Gmail's search phases.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "fiscora/models/email_reader_model.h"
#include "fiscora/models/generic_imap_client.h"
#include "fiscora/session.h"
#include "fixtures/imap_stand_in.h"
#include "fixtures/mail_job_environment.h"
#include "fixtures/tls_material.h"

using namespace fiscora;
using fiscora::testing::ImapPeer;
using fiscora::testing::ImapStandIn;
using namespace std::chrono;

namespace {

// Returns an empty string for invalid input. Four characters give at most three bytes, so a buffer
// as long as the text is large enough.
std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts padding as zero bytes, so one is removed for each "=". "YQ==" decodes
    // to "a" and two zeros: the first pop takes one, the inner check sees the second "=" and takes
    // the other. The break makes this run once at most.
    while (!text.empty() && text.back() == '=' && !out.empty() && out.back() == '\0') {
        out.pop_back();
        if (text.size() >= 2 && text[text.size() - 2] == '=' && !out.empty() && out.back() == '\0') out.pop_back();
        break;
    }
    return out;
}

// The server side of a password sign-in: it announces the capabilities in the greeting and accepts
// LOGIN.
void login(ImapPeer& p, const std::string& capabilities = "IMAP4rev1") {
    p.greet(capabilities);
    p.ok(p.expect("LOGIN"), "Logged in");
}

// Untagged data comes first and the tagged OK last, because the tagged line ends the command for
// the client. The helpers below keep the same order.
void capability(ImapPeer& p, const std::string& capabilities) {
    const auto c = p.expect("CAPABILITY");
    p.send("* CAPABILITY " + capabilities);
    p.ok(c);
}

// The name is compared as the client sends it, so a script has to include the quotes where the
// client adds them, as in "\"Otros\"".
void select(ImapPeer& p, const std::string& what) {
    const auto c = p.expect("SELECT " + what);
    p.send("* 3 EXISTS");
    p.ok(c, "[READ-WRITE] Select completed");
}

void search(ImapPeer& p, const std::string& criteria, const std::string& ids) {
    const auto c = p.expect("SEARCH " + criteria);
    // No ids gives a bare "* SEARCH" without a trailing blank, which is how a server reports that
    // nothing matched.
    p.send("* SEARCH" + (ids.empty() ? std::string() : " " + ids));
    p.ok(c);
}

void logout(ImapPeer& p) {
    const auto c = p.expect("LOGOUT");
    // IMAP wants the BYE before the tagged OK of a LOGOUT.
    p.send("* BYE Logging out");
    p.ok(c);
}

std::string message_bytes(const std::string& subject) {
    return "From: Facturas <f@prov.example>\r\nSubject: " + subject +
           "\r\nDate: Tue, 5 Mar 2024 10:00:00 -0600\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhola\r\n";
}

// Answers a request for the whole message. The subject is "m" and the number, so each id gives a
// different text.
void fetch_whole(ImapPeer& p, const std::string& id) {
    const auto c = p.expect("FETCH " + id + " (RFC822)");
    const std::string body = message_bytes("m" + id);
    // The number in braces has to be the exact byte count: the client reads that many bytes as the
    // message and takes what follows, here ")", as the rest of the answer.
    p.send("* " + id + " FETCH (RFC822 {" + std::to_string(body.size()) + "}");
    p.send_bytes(body);
    p.send(")");
    p.ok(c);
}

// Opens inherited state that the tests have to set directly and otherwise behaves as the real
// client.
class TestClient : public GenericIMAPClient {
public:
    using GenericIMAPClient::GenericIMAPClient;
    // A first download scans all mail for links, which would add searches that the scripts do not
    // expect.
    void no_first_download() { first_download_ = false; }
    void set_active(const std::string& path) { _active_mailbox_server_id = path; }
    void add_sender_rule(const std::string& address) {
        _advanced_extraction_senders[address] = JsonObject{{"active", true}, {"external_links", true}};
    }
};

class GenericImapClientTest : public ::testing::Test {
protected:
    std::unique_ptr<TestClient> client(const EmailAccountConfig& config) {
        return std::make_unique<TestClient>(config, env_.services());
    }
    EmailAccountConfig account(const ImapStandIn& peer, const std::string& security = "SSL") {
        return env_.account("ana@b.example", "127.0.0.1", peer.port(), security);
    }
    void trust_stand_in() { env_.settings.ca_file = tls_.certificate; }

    fixtures::MailJobEnvironment env_;
    fixtures::TempDir dir_;
    // Written into dir_, which therefore has to be declared before it.
    fiscora::testing::TlsMaterial tls_ = fiscora::testing::make_self_signed_localhost(dir_.path());
};

TEST_F(GenericImapClientTest, AnUnknownSecurityTypeFailsWithoutConnecting) {
    ImapStandIn peer(ImapStandIn::Mode::Plain, {});
    // "TLS" is not a known name here; the tests use "SSL", "STARTTLS" and "NONE".
    auto c = client(account(peer, "TLS"));
    const ConnectOutcome outcome = c->connect();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "Error connecting to the email server: Unsupported IMAP security type: TLS");
    // The type is checked before a socket is opened, and a wrong setting is not retried, so there
    // is no wait either.
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_TRUE(env_.sleeps.empty());
}

TEST_F(GenericImapClientTest, AnUntrustedCertificateIsTriedThreeTimesAndNoLoginIsSent) {
    // A certificate for another host name. In the second case it is also the accepted CA, so the
    // name is the only thing left to refuse it.
    const auto other = fiscora::testing::make_self_signed_for(dir_.path(), "mail.other.example",
                                                              "DNS:mail.other.example", "other");
    struct Case {
        const char* label;
        fiscora::testing::TlsMaterial served;
        std::optional<std::filesystem::path> ca;
    };
    for (const Case& k : {Case{"no CA setting", tls_, std::nullopt}, Case{"another host", other, other.certificate}}) {
        // The environment serves both cases, so the waits of the first would be counted again in
        // the second.
        env_.sleeps.clear();
        env_.settings.ca_file = k.ca;
        // The script list is empty because the handshake fails before the first IMAP line.
        ImapStandIn peer(ImapStandIn::Mode::Tls, {}, k.served.certificate, k.served.private_key);
        auto c = client(account(peer));
        const ConnectOutcome outcome = c->connect();
        EXPECT_FALSE(outcome.ok) << k.label;
        EXPECT_EQ(outcome.message.rfind("Error connecting to the email server: ", 0), 0u) << outcome.message;
        // Three attempts have two waits between them, 2 and then 4 seconds; no wait follows the
        // last one.
        EXPECT_EQ(env_.sleeps, (std::vector<double>{2, 4})) << k.label;
        EXPECT_EQ(peer.connections(), 3) << k.label;
        EXPECT_FALSE(peer.received("LOGIN")) << k.label;
    }
}

TEST_F(GenericImapClientTest, StartTlsFaultsAndLoginDisabledSendNoCredential) {
    trust_stand_in();
    const auto starttls = [](const std::string& answer) {
        // The answer is captured by value because the script runs after this outer function has
        // returned.
        return [answer](ImapPeer& p) {
            p.greet("IMAP4rev1 STARTTLS");
            const auto c = p.expect("STARTTLS");
            // The tagged answer and whatever follows it go out in one piece. In the "injected"
            // case an extra line thus reaches the client in clear text before the TLS handshake,
            // and the client has to give up instead of carrying it into the session.
            p.send_bytes(c.tag + " " + answer);
            p.wait_closed();
        };
    };
    struct Case {
        const char* label;
        std::string security;
        ImapStandIn::Script script;
    };
    const Case cases[] = {
        {"BAD", "STARTTLS", starttls("BAD no\r\n")},
        {"injected", "STARTTLS", starttls("OK go\r\n* OK [CAPABILITY IMAP4rev1] injected\r\n")},
        {"LOGINDISABLED", "NONE", [](ImapPeer& p) {
             // The server forbids LOGIN, so the client has to hang up without trying it.
             p.greet("IMAP4rev1 LOGINDISABLED");
             p.wait_closed();
         }}};
    for (const Case& k : cases) {
        env_.sleeps.clear();
        ImapStandIn peer(ImapStandIn::Mode::Plain, {k.script}, tls_.certificate, tls_.private_key);
        auto c = client(account(peer, k.security));
        const ConnectOutcome outcome = c->connect();
        EXPECT_FALSE(outcome.ok) << k.label;
        EXPECT_EQ(outcome.message.rfind("Error connecting to the email server: ", 0), 0u) << outcome.message;
        // One connection and no wait: unlike the certificate failures above, these faults are
        // final at the first attempt.
        EXPECT_EQ(peer.connections(), 1) << k.label;
        EXPECT_TRUE(env_.sleeps.empty()) << k.label;
        for (const auto& line : peer.lines()) {
            EXPECT_EQ(line.find("LOGIN"), std::string::npos) << k.label << ": " << line;
            EXPECT_EQ(line.find("secret"), std::string::npos) << k.label << ": " << line;
        }
    }
    // A plain connection is the user's choice, and it is noted at each connect.
    bool warned = false;
    for (const auto& line : env_.log.lines()) warned = warned || line.find("without TLS") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST_F(GenericImapClientTest, Xoauth2SendsTheBearerResponseAndAnExpiredTokenStopsBeforeSignIn) {
    trust_stand_in();
    // The session is shared by the whole process; the last line of the test sets the value back to
    // null.
    Session::instance().OAUTH2_CLIENTS = JsonObject{{"Yahoo", JsonObject{{"client_id", "cid"}}}};
    // The expiry times are counted from the clock of the environment, so the real date does not
    // matter.
    const long long now = duration_cast<seconds>(env_.now.time_since_epoch()).count();
    std::string received;
    ImapStandIn peer(ImapStandIn::Mode::Tls,
                     {[&](ImapPeer& p) {
                          p.greet("IMAP4rev1 AUTH=XOAUTH2");
                          const auto c = p.expect("AUTHENTICATE XOAUTH2");
                          // A "+" line asks the client to go on; its next line is the credential
                          // in base64. That line has no tag, so it is read directly instead of
                          // through expect().
                          p.send("+ ");
                          received = unbase64(p.read_line().value_or(""));
                          p.ok(c, "Logged in");
                          logout(p);
                      },
                      [](ImapPeer& p) {
                          p.greet("IMAP4rev1 AUTH=XOAUTH2");
                          p.wait_closed();
                      }},
                     tls_.certificate, tls_.private_key);
    auto config = env_.account("a@b.example", "127.0.0.1", peer.port(), "SSL");
    config.provider = "Yahoo";
    config.auth_type = "OAuth2";
    // With no password left, only the token can sign in.
    config.app_password.reset();
    config.access_token = "tok-7Qx9";
    config.refresh_token = "ref";
    config.expires_at = now + 3600;
    auto c = client(config);
    const ConnectOutcome ok = c->connect();
    EXPECT_TRUE(ok.ok) << ok.message;
    EXPECT_EQ(ok.message, "Authenticated successfully");
    c->disconnect();
    // Compared after disconnect(), whose LOGOUT the script takes only once this value is set. The
    // literal is split because "\x01a" would be read as one longer hex escape.
    EXPECT_EQ(received, std::string("user=a@b.example\x01" "auth=Bearer tok-7Qx9\x01\x01"));

    // The token ran out 10 seconds ago and there is nothing to renew it with. The second script
    // greets and then waits for the client to hang up.
    config.expires_at = now - 10;
    config.refresh_token.reset();
    auto expired = client(config);
    const ConnectOutcome refused = expired->connect();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Refresh token is missing");
    // Drops the second client before the lines are counted, since its script is still waiting for
    // the connection to close.
    expired.reset();
    EXPECT_FALSE(peer.received("LOGIN"));
    EXPECT_EQ(peer.lines().size(), 3u);  // AUTHENTICATE, its response, LOGOUT: all of the first connection
    // The token may reach the server but not the log.
    for (const auto& line : env_.log.lines()) EXPECT_EQ(line.find("tok-7Qx9"), std::string::npos) << line;
    Session::instance().OAUTH2_CLIENTS = Json();
}

TEST_F(GenericImapClientTest, DateCriteriaAreOneDayWiderOnEachSide) {
    const local_days start = local_days(year(2024) / 3 / 5);
    // SINCE includes its day and BEFORE excludes it. For 5 to 9 March the search starts on the 4th
    // and ends before the 10th, so the 9th is still covered.
    EXPECT_EQ(GenericIMAPClient::_imap_search_criteria(start, local_days(year(2024) / 3 / 9)),
              "SINCE 04-Mar-2024 BEFORE 10-Mar-2024");
    // The shift has to carry over month and year: 1 January starts at 31 December of the year
    // before.
    EXPECT_EQ(GenericIMAPClient::_imap_search_criteria(local_days(year(2024) / 1 / 1), local_days(year(2024) / 12 / 31)),
              "SINCE 31-Dec-2023 BEFORE 01-Jan-2025");
}

TEST_F(GenericImapClientTest, MessageLimitWithPartialPagesByMonthWeekAndDay) {
    // The numbers 5000 to 5999, exactly as many as the announced limit of 1000. An answer this
    // long may have been cut off by the server.
    const std::string ids1000 = [] {
        std::string s;
        for (int i = 5000; i < 6000; ++i) s += (s.empty() ? "" : " ") + std::to_string(i);
        return s;
    }();
    // Collects the searches in the order sent, which shows how the window was divided.
    std::vector<std::string> criteria;
    ImapStandIn peer(ImapStandIn::Mode::Tls,
                     {[&](ImapPeer& p) {
                         login(p);
                         select(p, "INBOX");
                         capability(p, "IMAP4rev1 MESSAGELIMIT=1000 PARTIAL");
                         // Answers by the range asked for; February as a whole and the week of 02-08 reach the limit.
                         for (;;) {
                             const auto line = p.read_line();
                             if (!line) return;
                             const auto blank = line->find(' ');
                             // Splits a line such as "A7 SEARCH SINCE ..." into the tag, needed
                             // for the answer, and the command.
                             const std::string tag = line->substr(0, blank), rest = line->substr(blank + 1);
                             if (rest == "LOGOUT") {
                                 p.ok({tag, rest});
                                 return;
                             }
                             if (rest.rfind("SEARCH ", 0) != 0) {
                                 ADD_FAILURE() << "unexpected " << *line;
                                 return;
                             }
                             criteria.push_back(rest.substr(7));
                             std::string ids = "1";
                             // 1001 numbers reach the limit, so February is searched again by
                             // weeks. The number 77 appears only in this answer.
                             if (rest == "SEARCH SINCE 31-Jan-2024 BEFORE 02-Mar-2024") ids = ids1000 + " 77";
                             // This week reaches the limit as well and is divided into days.
                             if (rest == "SEARCH SINCE 07-Feb-2024 BEFORE 16-Feb-2024") ids = ids1000;
                             // A single day, 10 February, also reaches the limit. It cannot be
                             // divided further, so its numbers are kept and a warning is logged.
                             if (rest == "SEARCH SINCE 09-Feb-2024 BEFORE 12-Feb-2024") ids = ids1000;
                             // Out of order, and with 1 again, which other ranges return too.
                             if (rest == "SEARCH SINCE 31-Dec-2023 BEFORE 02-Feb-2024") ids = "3 2 1";
                             p.send("* SEARCH " + ids);
                             p.ok({tag, rest});
                         }
                     }},
                     tls_.certificate, tls_.private_key);
    trust_stand_in();
    auto c = client(account(peer));
    ASSERT_TRUE(c->connect().ok);
    JsonObject entry;
    const auto outcome =
        c->_get_email_ids_for_mailbox("INBOX", entry, local_days(year(2024) / 1 / 1), local_days(year(2024) / 4 / 1));
    c->disconnect();
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.message, "Email IDs retrieved successfully from INBOX");
    std::vector<std::string> expected{"SINCE 31-Dec-2023 BEFORE 02-Feb-2024", "SINCE 31-Jan-2024 BEFORE 02-Mar-2024",
                                      "SINCE 31-Jan-2024 BEFORE 09-Feb-2024", "SINCE 07-Feb-2024 BEFORE 16-Feb-2024"};
    // The seven days of the full week, 8 to 14 February. Each range is widened, so day 10 becomes
    // SINCE 09-Feb BEFORE 12-Feb.
    for (int d = 8; d < 15; ++d)
        expected.push_back(fmt::format("SINCE {:02}-Feb-2024 BEFORE {:02}-Feb-2024", d - 1, d + 2));
    // The remaining weeks start on the 15th and the 22nd, then comes the single day left of the
    // leap February, and March as a whole.
    expected.insert(expected.end(), {"SINCE 14-Feb-2024 BEFORE 23-Feb-2024", "SINCE 21-Feb-2024 BEFORE 01-Mar-2024",
                                     "SINCE 28-Feb-2024 BEFORE 02-Mar-2024", "SINCE 29-Feb-2024 BEFORE 02-Apr-2024"});
    EXPECT_EQ(criteria, expected);
    // Numbers found by overlapping ranges are kept once, highest first.
    ASSERT_EQ(outcome.ids.size(), 1003u);
    // The count is the 1000 numbers plus 1, 2 and 3. The number 77 is missing because an answer
    // that reached the limit is dropped once its range is searched in smaller parts.
    EXPECT_EQ(outcome.ids.front(), "5999");
    EXPECT_EQ(outcome.ids.back(), "1");
    // The warning has to name the day that could not be divided and end with this sentence, which
    // is 26 characters long.
    bool incomplete = false;
    for (const auto& line : env_.log.lines())
        incomplete = incomplete || (line.find("10-Feb-2024") != std::string::npos &&
                                    line.size() > 26 && line.substr(line.size() - 26) == "Results may be INCOMPLETE.");
    EXPECT_TRUE(incomplete);
}

TEST_F(GenericImapClientTest, WithoutPartialOrWithABadLimitOneSearchCoversTheWindow) {
    // The first server has a limit but no PARTIAL, the second has PARTIAL but no number as its
    // limit. Each lacks one of the two things needed to divide the window.
    for (const std::string caps : {"IMAP4rev1 MESSAGELIMIT=1000", "IMAP4rev1 MESSAGELIMIT=abc PARTIAL"}) {
        ImapStandIn peer(ImapStandIn::Mode::Tls,
                         {[&](ImapPeer& p) {
                             login(p);
                             select(p, "INBOX");
                             capability(p, caps);
                             // The full three months in one search. The script expects LOGOUT
                             // next, so a second search would not be answered.
                             search(p, "SINCE 31-Dec-2023 BEFORE 02-Apr-2024", "4 10 2");
                             logout(p);
                         }},
                         tls_.certificate, tls_.private_key);
        trust_stand_in();
        auto c = client(account(peer));
        ASSERT_TRUE(c->connect().ok);
        JsonObject entry{{"server_id", "X"}};
        const auto outcome =
            c->_get_email_ids_for_mailbox("INBOX", entry, local_days(year(2024) / 1 / 1), local_days(year(2024) / 4 / 1));
        c->disconnect();
        // Sorted as numbers: as text, highest first, "10" would come last.
        EXPECT_EQ(outcome.ids, (std::vector<std::string>{"10", "4", "2"})) << caps;
    }
    bool warned = false;
    // The server sent "abc"; the warning shows it in capitals.
    for (const auto& line : env_.log.lines()) warned = warned || line.rfind("[WARN] [IMAP MESSAGELIMIT] Invalid value: ABC", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST_F(GenericImapClientTest, FetchRetriesTransientRefusalsAndReconnectsDeadConnections) {
    // Expects the fetch and refuses it with the given text.
    const auto fetch_no = [](ImapPeer& p, const std::string& text) { p.no(p.expect("FETCH 7 (RFC822)"), text); };
    // One script per connection. The first covers a refusal that passes, one that does not, and a
    // goodbye; the other two accept the sign-in and then fall silent.
    ImapStandIn peer(
        ImapStandIn::Mode::Tls,
        {[&](ImapPeer& p) {
             login(p);
             select(p, "\"Facturas/2024\"");
             fetch_no(p, "[SERVERBUG] Internal error");
             fetch_whole(p, "7");
             fetch_no(p, "[NOPERM] Permission denied");
             p.expect("FETCH 7 (RFC822)");
             p.send("* BYE [UNAVAILABLE] going down");
         },
         [&](ImapPeer& p) {  // after BYE: same mailbox, then silence
             login(p);
             // Message numbers mean something only within the selected mailbox, so a new
             // connection has to select the same one before it repeats the FETCH.
             select(p, "\"Facturas/2024\"");
             p.expect("FETCH 7 (RFC822)");
             // The server says nothing more; the client has to run into its own timeout and hang
             // up.
             p.wait_closed();
         },
         [&](ImapPeer& p) {
             login(p);
             select(p, "\"Facturas/2024\"");
             p.expect("FETCH 7 (RFC822)");
             p.wait_closed();
         }},
        tls_.certificate, tls_.private_key);
    trust_stand_in();
    auto config = account(peer);
    config.mailboxes_selected = JsonObject{{"Facturas/2024", JsonObject{{"server_id", "Facturas/2024"}}}};
    auto c = client(config);
    ASSERT_TRUE(c->connect().ok);
    JsonObject entry{{"server_id", "Facturas/2024"}};
    ASSERT_EQ(c->_select_imap_mailbox("Facturas/2024", "Facturas/2024").status, "OK");
    c->set_active("Facturas/2024");  // as a mailbox walk leaves it

    const auto first = c->_imap_fetch_with_retry("7", "Facturas/2024");
    EXPECT_TRUE(first.ok());
    // SERVERBUG counts as passing: one wait of 2 seconds, then the second FETCH brings the
    // message.
    EXPECT_EQ(env_.sleeps, (std::vector<double>{2}));

    try {
        c->_imap_fetch_with_retry("7", "Facturas/2024");
        FAIL() << "NOPERM was retried";
    } catch (const ImapError& e) {
        // A refusal by permission would be the same the next time, so it is raised at once and the
        // list of waits stays as it was.
        EXPECT_EQ(e.server_text(), "[NOPERM] Permission denied");
    }
    EXPECT_EQ(env_.sleeps, (std::vector<double>{2}));

    try {
        c->_imap_fetch_with_retry("7", "Facturas/2024");
        FAIL() << "a third dead connection must raise";
    } catch (const ImapAbort& e) {
        // The goodbye and the first silence each led to a new connection; the second silence is
        // passed on to the caller as a timeout.
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
    EXPECT_EQ(env_.sleeps, (std::vector<double>{2})) << "a dead connection is replaced at once";
    EXPECT_EQ(peer.connections(), 3);
}

TEST_F(GenericImapClientTest, RetryableErrorsByKindCodeAndText) {
    // Only lends its port for the account; the client does not connect in this test.
    ImapStandIn peer(ImapStandIn::Mode::Plain, {});
    auto c = client(account(peer));
    struct Case {
        // The cases throw instead of holding an exception object, so that the check below gets
        // each one with its real type, caught by reference.
        std::function<void()> raise;
        bool retry;
    };
    // A code in brackets outweighs both kind and text: a goodbye is retried, but not with
    // AUTHENTICATIONFAILED, and "[CANNOT] try again later" is final. Without a code the words
    // decide, "Temporary failure" against "Permission denied", and this holds for a plain
    // runtime_error too.
    const Case cases[] = {
        {[] { throw ImapAbort(ImapAbort::Kind::Bye, "BYE", "[AUTHENTICATIONFAILED] gone"); }, false},
        {[] { throw ImapAbort(ImapAbort::Kind::Bye, "BYE", "shutting down"); }, true},
        {[] { throw ImapAbort(ImapAbort::Kind::Timeout, "socket error: timed out"); }, true},
        {[] { throw ImapError("IMAP FETCH returned status NO", "[INUSE] Mailbox in use"); }, true},
        {[] { throw ImapError("IMAP FETCH returned status NO", "Temporary failure"); }, true},
        {[] { throw ImapError("IMAP FETCH returned status NO", "Permission denied"); }, false},
        {[] { throw ImapError("IMAP FETCH returned status NO", "[CANNOT] try again later"); }, false},
        {[] { throw ImapSocketError("[Errno 111] Connection refused"); }, true},
        {[] { throw std::runtime_error("Connection reset by peer"); }, true},
        {[] { throw std::runtime_error("bad data"); }, false},
    };
    int i = 0;
    for (const Case& k : cases) {
        try {
            k.raise();
        } catch (const std::exception& e) {
            // The row number tells in the output which case failed, as the rows have no names.
            EXPECT_EQ(c->_is_retryable_error(e), k.retry) << i << ": " << e.what();
        }
        ++i;
    }
    // The code is the word in brackets without them; the message keeps the full server text, "NO"
    // included.
    const auto parsed = GenericIMAPClient::_parse_imap_error(ImapError("x", "NO [SERVERBUG] oops"));
    EXPECT_EQ(parsed.code, "SERVERBUG");
    EXPECT_EQ(parsed.message, "NO [SERVERBUG] oops");
}

// Light fetch answers: NO [NOPERM] fails at once (no retry).
void light_fail(ImapPeer& p, const std::string& id) {
    p.no(p.expect("FETCH " + id + " (BODY.PEEK[HEADER.FIELDS (FROM)] BODYSTRUCTURE)"), "[NOPERM] no");
}
// Answers the light request, which asks only for the sender and the structure of the message; PEEK
// leaves the message unread on the server.
void light_ok(ImapPeer& p, const std::string& id, const std::string& structure) {
    const auto c = p.expect("FETCH " + id + " (BODY.PEEK[HEADER.FIELDS (FROM)] BODYSTRUCTURE)");
    const std::string from = "From: f@prov.example\r\n\r\n";
    // The sender line goes as a counted literal, and the structure follows within the same answer,
    // up to the closing bracket.
    p.send("* " + id + " FETCH (BODY[HEADER.FIELDS (FROM)] {" + std::to_string(from.size()) + "}");
    p.send_bytes(from);
    p.send(" BODYSTRUCTURE " + structure + ")");
    p.ok(c);
}

TEST_F(GenericImapClientTest, TenFailuresInARowEndAMailboxAndRenewTheConnection) {
    env_.set_now(local_days(year(2024) / 3 / 20) + hours(10));
    // Counts down with both ends included: 30 to 21 is ten ids, 19 to 1 is nineteen. This is the
    // order in which the client fetches, highest first.
    const auto numbers = [](int from, int to) {
        std::vector<std::string> ids;
        for (int i = from; i >= to; --i) ids.push_back(std::to_string(i));
        return ids;
    };
    const auto join = [](const std::vector<std::string>& ids) {
        std::string s;
        for (const auto& id : ids) s += (s.empty() ? "" : " ") + id;
        return s;
    };
    const auto first = numbers(30, 21), second = numbers(19, 1);
    ImapStandIn peer(ImapStandIn::Mode::Tls,
                     {[&](ImapPeer& p) {
                          login(p);
                          select(p, "INBOX");
                          capability(p, "IMAP4rev1");
                          // Only the beginning of the command is given, so the dates are not
                          // checked here.
                          const auto c = p.expect("SEARCH SINCE");
                          p.send("* SEARCH " + join(first));
                          p.ok(c);
                          // Ten refusals in a row are the limit. The client then signs out, and
                          // the next mailbox is served by the second script on a new connection.
                          for (const auto& id : first) light_fail(p, id);
                          logout(p);
                      },
                      [&](ImapPeer& p) {
                          login(p);
                          select(p, "\"Otros\"");
                          capability(p, "IMAP4rev1");
                          const auto c = p.expect("SEARCH SINCE");
                          p.send("* SEARCH " + join(second));
                          p.ok(c);
                          for (int i = 0; i < 19; ++i) {
                              // Nine failures, one success at id 10, nine failures: 18 in total,
                              // but the success starts the count again and the limit of ten in a
                              // row is not reached.
                              if (i == 9) {
                                  // The structure names a PDF attachment, so the client goes on to
                                  // fetch the whole message.
                                  light_ok(p, second[i], "(\"application\" \"pdf\" (\"name\" \"F.PDF\") NIL NIL \"base64\" 4)");
                                  fetch_whole(p, second[i]);
                              } else {
                                  light_fail(p, second[i]);
                              }
                          }
                          logout(p);
                      }},
                     tls_.certificate, tls_.private_key);
    trust_stand_in();
    auto config = account(peer);
    // INBOX has no server_id, and the script expects its key as the name to select.
    config.mailboxes_selected =
        JsonObject{{"INBOX", JsonObject{{"active", 1}}}, {"Otros", JsonObject{{"server_id", "Otros"}}}};
    auto c = client(config);
    c->no_first_download();
    ASSERT_TRUE(c->connect().ok);
    c->fetch_attachments(env_.collector());
    c->disconnect();

    std::vector<std::string> inbox, otros;
    for (const auto& e : env_.events) {
        // Turns each event into a short text of type, message and progress, such as "progress:1",
        // with missing parts left empty.
        const std::string line = std::string(e.at("type").as_string()) + ":" +
                                 (e.contains("message") ? std::string(e.at("message").as_string()) : "") +
                                 (e.contains("progress") ? std::to_string(e.at("progress").as_int64()) : "");
        (e.at("mailbox").as_string() == "INBOX" ? inbox : otros).push_back(line);
    }
    ASSERT_EQ(inbox.size(), 12u);
    // One event comes before the errors, so index 10 is the tenth failure, id 21, and index 11 the
    // line that ends the mailbox.
    EXPECT_EQ(inbox[10], "error:Error fetching email ID 21: IMAP FETCH returned status NO");
    EXPECT_EQ(inbox[11], "error:Too many consecutive errors, aborting mailbox");
    ASSERT_EQ(otros.size(), 20u);
    // The tenth message is the first to succeed and reports progress 1, so the nine failures
    // before it did not count as progress.
    EXPECT_EQ(otros[10], "progress:1");
    for (const auto& line : otros) EXPECT_NE(line, "error:Too many consecutive errors, aborting mailbox");
    // An empty update is used here to read the stored state. The mailbox that was cut short has an
    // entry as well.
    const JsonObject synced = env_.users->update_mailbox_sync_status({}, "ana@b.example");
    EXPECT_TRUE(synced.contains("INBOX")) << json_text::compact(synced);
    EXPECT_EQ(peer.connections(), 2);
    // NOPERM is not retried and the connection is renewed without a pause, so nothing waits.
    EXPECT_TRUE(env_.sleeps.empty());
}

TEST_F(GenericImapClientTest, GmailPhasesSearchTheServerAndFetchEachMessageOnce) {
    env_.settings.gmail_imap_host = "127.0.0.1";
    ImapStandIn peer(ImapStandIn::Mode::Tls,
                     {[&](ImapPeer& p) {
                         login(p);
                         select(p, "INBOX");
                         // The dates become seconds: 1 March 2024 00:00 at UTC-6 is 1709272800,
                         // less one to include that moment, and 1711951200 is 1 April 00:00, the
                         // day after the end date.
                         search(p, "(X-GM-RAW \"filename:json after:1709272799 before:1711951200\")", "7 9 8");
                         // Number 7 is found a second time here, by the search for archives.
                         search(p, "(X-GM-RAW \"filename:(zip OR rar OR 7z) after:1709272799 before:1711951200\")",
                                "5 7");
                         search(p, "(X-GM-RAW \"filename:txt after:1709272799 before:1711951200\")", "");
                         // Each message is sent once, so a second request for 7 would find the
                         // script expecting something else.
                         for (const char* id : {"9", "8", "7", "5"}) fetch_whole(p, id);
                         logout(p);
                     }},
                     tls_.certificate, tls_.private_key);
    trust_stand_in();
    auto config = account(peer);
    config.start_date = local_days(year(2024) / 3 / 1);
    config.end_date = local_days(year(2024) / 3 / 31);
    auto c = client(config);
    c->no_first_download();
    ASSERT_TRUE(c->connect().ok);
    c->fetch_attachments(env_.collector());
    c->disconnect();
    std::vector<std::string> seen;
    for (const auto& e : env_.events) {
        const std::string type(e.at("type").as_string());
        if (type == "init") seen.push_back("init " + std::to_string(e.at("emails_to_process").as_int64()));
        // Gives "id done/total", so a change of the total between phases shows in the text.
        if (type == "progress")
            seen.push_back(fmt::format("{} {}/{}", std::string(e.at("email_id").as_string()), e.at("progress").as_int64(),
                                       e.at("total").as_int64()));
        if (type == "info") seen.push_back(std::string(e.at("message").as_string()));
    }
    // The total counts finds per phase and not distinct messages: 3 from the first search plus 2
    // from the second makes 5. Number 7 therefore appears again as 4/5 although it is not fetched
    // again. The empty text search adds no line.
    EXPECT_EQ(seen, (std::vector<std::string>{"init 3", "9 1/3", "8 2/3", "7 3/3", "Processing compressed files...",
                                              "init 5", "7 4/5", "5 5/5"}));
}

TEST_F(GenericImapClientTest, TheLinkQueryJoinsSafeSenderRulesAndTheCloudTerms) {
    ImapStandIn peer(ImapStandIn::Mode::Plain, {});
    auto scanning = client(account(peer));  // first download: a full link scan
    EXPECT_EQ(scanning->_gmail_link_query(), "(" + mail::cloud_link_terms_imap(env_.settings.cloud_hosts) + ")");

    auto rules = client(account(peer));
    rules->no_first_download();
    // Without the full scan and without any sender rule there is nothing to ask for, and the query
    // is empty.
    EXPECT_EQ(rules->_gmail_link_query(), "");
    rules->add_sender_rule("a@x.example");
    // The query is sent inside a quoted string, which the quote in this address would end early.
    // The address is left out and the log says so, while the two others stay.
    rules->add_sender_rule("a\"b@x.example");
    rules->add_sender_rule("b@y.example");
    EXPECT_EQ(rules->_gmail_link_query(), "(from:a@x.example OR from:b@y.example)");
    bool logged = false;
    for (const auto& line : env_.log.lines()) logged = logged || line.find("left out of the link query") != std::string::npos;
    EXPECT_TRUE(logged);
    // Blanks, brackets, backslashes and tabs have a meaning in the query or in its quoting, and an
    // empty address would leave "from:" without a value.
    for (const std::string bad : {"a b@x.example", "a(b)@x.example", "a\\b@x.example", "a\tb@x.example", ""})
        EXPECT_FALSE(EmailClientBase::_is_query_safe_address(bad)) << bad;
    // The plus sign is common in addresses and has to stay allowed.
    EXPECT_TRUE(EmailClientBase::_is_query_safe_address("facturas+dte@proveedor.example"));
}

TEST_F(GenericImapClientTest, TheFactoryBuildsItForTheImapKey) {
    EmailReaderModel factory(env_.root.path(), Session::instance(), env_.texts, EmailReaderModel::default_dte_filters(),
                             {}, {}, env_.settings, nullptr, &env_.log);
    // Replaces the whitelist service with an empty list before a client is built.
    factory.services().whitelist = [] { return JsonArray{}; };
    // Only gives the account a port; building a client does not connect.
    ImapStandIn peer(ImapStandIn::Mode::Plain, {});
    const auto built = factory.get_individual_email_client(account(peer));
    // The factory returns the base type, so the cast shows which class was really built; it gives
    // null for any other class and for no client at all.
    EXPECT_NE(dynamic_cast<GenericIMAPClient*>(built.get()), nullptr);
}

}  // namespace
