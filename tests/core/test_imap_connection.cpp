// The IMAP protocol layer against the scripted stand-in: literals both ways,
// quoting, response codes, BYE and silence, TLS checks and STARTTLS that
// fails closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "fiscora/utils/imap_connection.h"
#include "fiscora/utils/sigpipe_guard.h"
#include "fixtures/imap_stand_in.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_material.h"

using namespace fiscora;
using fiscora::testing::ImapPeer;
using fiscora::testing::ImapStandIn;
using namespace std::chrono_literals;

namespace {

// Every test gets its own temporary directory, a fresh self-signed certificate inside it, and
// client options that point at a scripted peer on loopback. A test starts the peer first, because
// the options need the port it listens on.
class ImapConnectionTest : public ::testing::Test {
protected:
    ImapConnection::Options options(const ImapStandIn& peer, ImapConnection::Security security) const {
        ImapConnection::Options o;
        o.host = "127.0.0.1";
        o.port = peer.port();
        o.security = security;
        // The self-signed certificate acts as its own trust anchor, so chain checks pass unless a
        // test replaces or clears this field.
        o.ca_file = tls_.certificate;
        // Short enough that the test with a silent server ends quickly; each expected reply has to
        // arrive within this time too.
        o.timeout = 400ms;
        return o;
    }
    fixtures::TempDir dir_;
    // Has to stay below dir_: members are built in declaration order, and this initializer already
    // uses the directory's path.
    fiscora::testing::TlsMaterial tls_ = fiscora::testing::make_self_signed_localhost(dir_.path());
};

TEST_F(ImapConnectionTest, LiteralsArriveWholeAndListNamesBecomeQuotedStrings) {
    // The body holds line breaks and ends in something that looks like a literal announcement, so
    // a client that splits by lines instead of counting the announced bytes would cut it short or
    // wait for five more.
    const std::string body = "From: a@b.example\r\nSubject: x\r\n\r\nline {5}\r\n";
    ImapStandIn peer(ImapStandIn::Mode::Tls, {[&](ImapPeer& p) {
                         p.greet();
                         auto c = p.expect("FETCH 7 (BODY.PEEK[HEADER.FIELDS (FROM)] BODYSTRUCTURE)");
                         // The byte count closes this line, the body follows uncounted by lines,
                         // and the same FETCH response then goes on with BODYSTRUCTURE.
                         p.send("* 7 FETCH (BODY[HEADER.FIELDS (FROM)] {" + std::to_string(body.size()) + "}");
                         p.send_bytes(body);
                         p.send(" BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7BIT\" 3 1))");
                         p.ok(c);
                         c = p.expect("LIST \"\" \"*\"");
                         // Nine bytes: C, a, f, the quote, e, the space, 2, the backslash and x.
                         // The quote and the backslash need no escape inside a literal.
                         p.send("* LIST (\\HasNoChildren) \"/\" {9}");
                         p.send_bytes("Caf\"e 2\\x");
                         // Ends the response line that the literal interrupted; without it the
                         // next LIST response would be read as the rest of this one.
                         p.send("");
                         p.send("* LIST (\\HasNoChildren) \"/\" INBOX");
                         p.ok(c);
                         p.wait_closed();
                     }},
                     tls_.certificate, tls_.private_key);
    ImapConnection imap(options(peer, ImapConnection::Security::Tls));
    EXPECT_TRUE(imap.tls_active());
    const auto fetch =
        imap.command("FETCH", {ImapArg::atom("7"), ImapArg::raw("(BODY.PEEK[HEADER.FIELDS (FROM)] BODYSTRUCTURE)")});
    ASSERT_TRUE(fetch.ok());
    const auto items = fetch.named("FETCH");
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0]->literals.size(), 1u);
    EXPECT_EQ(items[0]->literals[0], body);
    // Texts and literals alternate: texts[0] is what stood before the first literal, texts[1] what
    // came after it, with its leading space kept.
    EXPECT_EQ(items[0]->texts[1], " BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7BIT\" 3 1))");

    const auto list = imap.command("LIST", {ImapArg::string(""), ImapArg::string("*")});
    const auto lines = list.named("LIST");
    ASSERT_EQ(lines.size(), 2u);
    // Flattening turns the literal into a quoted string and escapes its quote and backslash, so
    // callers parse one form of name. The bare INBOX in the second line stays unquoted.
    EXPECT_EQ(lines[0]->flattened(), R"(LIST (\HasNoChildren) "/" "Caf\"e 2\\x")");
    EXPECT_EQ(lines[1]->flattened(), R"(LIST (\HasNoChildren) "/" INBOX)");
}

TEST_F(ImapConnectionTest, ArgumentsAreQuotedOrSentAsLiteralsAndRefusedWithLineBreaks) {
    ImapStandIn peer(ImapStandIn::Mode::Plain, {[&](ImapPeer& p) {
                         p.greet("IMAP4rev1 AUTH=PLAIN");
                         auto c = p.expect("LOGIN");
                         p.ok(c);
                         // The name has five characters but ñ takes two bytes in UTF-8, so the
                         // announced length is 6. Being non-ASCII, it goes out as a literal and
                         // not as a quoted string.
                         c = p.expect("SELECT {6}");
                         // The client may send the literal's bytes only after this continuation
                         // line, which is why the script reads them after sending it.
                         p.send("+ go");
                         EXPECT_EQ(p.read_line().value_or(""), "Año/x");
                         p.send("* 3 EXISTS");
                         p.ok(c, "[READ-WRITE] done");
                         p.wait_closed();
                     }});
    ImapConnection imap(options(peer, ImapConnection::Security::Plain));
    imap.login("ana \"x\"", "p\\w\"d");
    const auto select = imap.command("SELECT", {ImapArg::string("Año/x")});
    EXPECT_TRUE(select.ok());
    EXPECT_EQ(select.text, "[READ-WRITE] done");
    // A line break inside an argument would start a second command on the wire, here a DELETE. The
    // call has to throw before anything is sent, which the last check confirms from the peer's
    // side.
    EXPECT_THROW(imap.command("SELECT", {ImapArg::string("a\r\nA9 DELETE INBOX")}), ImapError);
    const auto lines = peer.lines();
    ASSERT_GE(lines.size(), 1u);
    // With capabilities already in the greeting, LOGIN is the first line the peer receives, under
    // tag A1. Quotes and backslashes in both arguments are escaped.
    EXPECT_EQ(lines[0], R"(A1 LOGIN "ana \"x\"" "p\\w\"d")");
    EXPECT_FALSE(peer.received("DELETE"));
}

TEST_F(ImapConnectionTest, RefusalsKeepTheServersTextAndCode) {
    ImapStandIn peer(ImapStandIn::Mode::Tls, {[&](ImapPeer& p) {
                         p.greet();
                         auto c = p.expect("LOGIN");
                         p.no(c, "[AUTHENTICATIONFAILED] Authentication failed.");
                         c = p.expect("FETCH");
                         p.no(c, "[SERVERBUG] Internal error occurred.");
                         p.wait_closed();
                     }},
                     tls_.certificate, tls_.private_key);
    ImapConnection imap(options(peer, ImapConnection::Security::Tls));
    // The handler for aborts stands first, so that an abort cannot pass for an ordinary refusal in
    // the more general handler below it.
    try {
        imap.login("a@b.example", "secret");
        FAIL() << "login accepted";
    } catch (const ImapAbort&) {
        FAIL() << "a refusal is no abort";
    } catch (const ImapError& e) {
        EXPECT_EQ(std::string(e.what()), "[AUTHENTICATIONFAILED] Authentication failed.");
        EXPECT_EQ(e.server_text(), "[AUTHENTICATIONFAILED] Authentication failed.");
    }
    // The connection is still usable after the refused login. Unlike login, command() does not
    // throw on NO; it hands the status and text back, and the caller has to check them.
    const auto fetch = imap.command("FETCH", {ImapArg::atom("1"), ImapArg::raw("(RFC822)")});
    EXPECT_EQ(fetch.status, "NO");
    EXPECT_EQ(fetch.text, "[SERVERBUG] Internal error occurred.");
}

TEST_F(ImapConnectionTest, ByeSilenceAndCloseAreAborts) {
    // One script per connection, used in the order of the cases below: a BYE, a server that stays
    // connected but never answers, and one that ends right after reading the command.
    ImapStandIn peer(ImapStandIn::Mode::Plain,
                     {[](ImapPeer& p) {
                          p.greet();
                          p.expect("NOOP");
                          p.send("* BYE [UNAVAILABLE] shutting down");
                      },
                      [](ImapPeer& p) {
                          p.greet();
                          p.expect("NOOP");
                          p.wait_closed();  // says nothing
                      },
                      [](ImapPeer& p) {
                          p.greet();
                          p.expect("NOOP");
                      }});
    // A BYE is the server's own announcement and does not count as a network failure; silence and
    // a dropped connection do.
    struct Case {
        ImapAbort::Kind kind;
        bool network;
    };
    for (const Case& expected : {Case{ImapAbort::Kind::Bye, false}, Case{ImapAbort::Kind::Timeout, true},
                                 Case{ImapAbort::Kind::Closed, true}}) {
        // A new connection for each case, since an abort ends the old one and the next connection
        // gets the next script.
        ImapConnection imap(options(peer, ImapConnection::Security::Plain));
        try {
            imap.command("NOOP");
            FAIL() << "no abort";
        } catch (const ImapAbort& e) {
            EXPECT_EQ(e.kind(), expected.kind) << e.what();
            EXPECT_EQ(e.network_failure(), expected.network);
            if (expected.kind == ImapAbort::Kind::Bye) {
                EXPECT_NE(e.server_text().find("[UNAVAILABLE]"), std::string::npos);
            }
            if (expected.kind == ImapAbort::Kind::Timeout) {
                EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
            }
        }
    }
}

TEST_F(ImapConnectionTest, CertificatesAreCheckedForChainAndName) {
    const auto other = fiscora::testing::make_self_signed_for(dir_.path(), "mail.other.example",
                                                              "DNS:mail.other.example", "other");
    ImapStandIn wrong_name(ImapStandIn::Mode::Tls, {[](ImapPeer&) {}}, other.certificate, other.private_key);
    auto o = options(wrong_name, ImapConnection::Security::Tls);
    o.ca_file = other.certificate;  // trusted, but for another host
    // The constructor itself connects and does the handshake, so building the object is enough to
    // fail. The braces matter: with parentheses the statement would declare a new variable named
    // o.
    EXPECT_THROW(ImapConnection{o}, ImapSocketError);

    ImapStandIn untrusted(ImapStandIn::Mode::Tls, {[](ImapPeer&) {}}, tls_.certificate, tls_.private_key);
    o = options(untrusted, ImapConnection::Security::Tls);
    o.ca_file.reset();  // system CAs do not know the test CA
    EXPECT_THROW(ImapConnection{o}, ImapSocketError);
}

TEST_F(ImapConnectionTest, StartTlsFailsClosed) {
    // Builds a script that offers STARTTLS and then gives the chosen answer. The answer is
    // captured by value because the script runs after the argument string is gone.
    const auto refused = [](const std::string& answer) {
        return [answer](ImapPeer& p) {
            p.greet("IMAP4rev1 STARTTLS");
            auto c = p.expect("STARTTLS");
            // Sent as raw bytes so that an answer can carry more than one line. What follows the
            // tagged OK in the second script came before the handshake and so without TLS; the
            // client must not take it for a reply received under encryption.
            p.send_bytes(c.tag + " " + answer);
            p.wait_closed();
        };
    };
    // Three ways to miss TLS: the server says BAD, it adds data behind its OK, or it never offers
    // STARTTLS. Each has to throw from the constructor, with no fallback to plain text.
    ImapStandIn peer(ImapStandIn::Mode::Plain,
                     {refused("BAD not now\r\n"), refused("OK begin\r\n* OK [CAPABILITY IMAP4rev1] injected\r\n"),
                      [](ImapPeer& p) { p.greet("IMAP4rev1"); p.wait_closed(); }},
                     tls_.certificate, tls_.private_key);
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(ImapConnection{options(peer, ImapConnection::Security::StartTls)}, ImapError) << i;
    }
    for (const auto& line : peer.lines()) EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
}

TEST_F(ImapConnectionTest, StartTlsUpgradesAndAsksCapabilitiesAgain) {
    ImapStandIn peer(ImapStandIn::Mode::Plain, {[](ImapPeer& p) {
                         p.greet("IMAP4rev1 STARTTLS LOGINDISABLED");
                         auto c = p.expect("STARTTLS");
                         p.ok(c, "Begin TLS negotiation now");
                         ASSERT_TRUE(p.start_tls());
                         // Capabilities learned before the handshake are dropped. The new list
                         // replaces the greeting's one and is not merged with it, so LOGINDISABLED
                         // must be gone afterwards.
                         c = p.expect("CAPABILITY");
                         p.send("* CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2");
                         p.ok(c);
                         c = p.expect("AUTHENTICATE XOAUTH2");
                         p.send("+ ");
                         EXPECT_EQ(p.read_line().value_or(""),
                                   "dXNlcj1hQGIuZXhhbXBsZQFhdXRoPUJlYXJlciB0b2sBAQ==");
                         p.send("+ eyJzdGF0dXMiOiI0MDEifQ==");
                         // After an error challenge the client has to send an empty line before
                         // the server gives its tagged NO. The fallback "x" keeps a closed
                         // connection from passing as that empty line.
                         EXPECT_EQ(p.read_line().value_or("x"), "");
                         p.no(c, "[AUTHENTICATIONFAILED] Authentication failed.");
                         p.wait_closed();
                     }},
                     tls_.certificate, tls_.private_key);
    ImapConnection imap(options(peer, ImapConnection::Security::StartTls));
    EXPECT_TRUE(imap.tls_active());
    EXPECT_TRUE(imap.capabilities().contains("AUTH=XOAUTH2"));
    EXPECT_FALSE(imap.capabilities().contains("LOGINDISABLED"));
    // The literal is split after the first \x01 because a hex escape takes as many hex digits as
    // follow, and the "a" of "auth" is one.
    EXPECT_EQ(ImapConnection::xoauth2_response("a@b.example", "tok"), "user=a@b.example\x01" "auth=Bearer tok\x01\x01");
    try {
        imap.authenticate_xoauth2("a@b.example", "tok");
        FAIL() << "accepted";
    } catch (const ImapError& e) {
        EXPECT_NE(std::string(e.what()).find("[AUTHENTICATIONFAILED]"), std::string::npos);
    }
}

TEST_F(ImapConnectionTest, NoLoginUnderLoginDisabledAndNoBearerTokenInClear) {
    ImapStandIn peer(ImapStandIn::Mode::Plain, {[](ImapPeer& p) {
                         // The server offers XOAUTH2, yet the token must not go over a connection
                         // without TLS, and LOGINDISABLED rules out the password. Both calls
                         // refuse on the client's side, so the peer receives no line at all.
                         p.greet("IMAP4rev1 LOGINDISABLED AUTH=XOAUTH2");
                         p.wait_closed();
                     }});
    ImapConnection imap(options(peer, ImapConnection::Security::Plain));
    EXPECT_THROW(imap.login("a@b.example", "secret"), ImapError);
    EXPECT_THROW(imap.authenticate_xoauth2("a@b.example", "tok"), ImapError);
    EXPECT_TRUE(peer.lines().empty());
}

}  // namespace

// OpenSSL writes with plain write(): to a peer that hung up that raises
// SIGPIPE, which would end the program instead of failing the write.
TEST(SigpipeGuard, AWriteToAClosedPeerFailsInsteadOfEndingTheProgram) {
    // A pipe whose reading end is closed behaves like a peer that hung up: writing to it raises
    // SIGPIPE and, if the program survives that, fails with EPIPE.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    {
        const SigpipeGuard guard;
        EXPECT_EQ(::write(fds[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    // Looked at after the guard has gone out of scope, because a SIGPIPE still pending at that
    // point could strike later, in code that has nothing to do with the write.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the raised signal is taken back";
    ::close(fds[1]);
}
