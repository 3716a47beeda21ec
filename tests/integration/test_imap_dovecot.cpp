// Runs against the Dovecot peer (scripts/dovecot-peer.sh, started by ctest).
// The IMAP client on a real server: sign-in by password and bearer token over
// TLS and STARTTLS, the folder listing, mailbox repairs and the mailbox walk,
// each test with a user of its own whose messages are written into its
// maildir before the first login.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <map>

#include <openssl/evp.h>

#include "fiscora/models/generic_imap_client.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/session.h"
#include "fixtures/archive_builders.h"
#include "fixtures/dte_builders.h"
#include "fixtures/mail_job_environment.h"

using namespace fiscora;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Drives the IMAP client against a running server and compares the events it emits, the files it
// stores, the flags it leaves and the lines it logs. read_peer() supplies ports, secrets and mail
// root, and deliver() writes what message() builds straight into the maildir of the test's user.
// client() wraps an account from account() in a TestClient, and run_job() runs it and collects the
// events as JSON. Folders and messages have to be in place, and owned by the server's user, before
// the client connects or runs.
struct DovecotPeer {
    int imap_port = 0;
    int imaps_port = 0;
    fs::path ca_file;
    std::string token;
    std::string password;
    fs::path mail_root;
};

// The path is relative to the working directory; nullopt means the file could not be opened. A
// missing port entry makes std::stoi throw, while the other entries come out empty when absent.
std::optional<DovecotPeer> read_peer() {
    std::ifstream in("dovecot-peer/peer.env");
    if (!in) return std::nullopt;
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        // Only the first '=' splits, so a value may contain more of them, as base64 padding does.
        // Lines without one are skipped.
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    DovecotPeer peer;
    peer.imap_port = std::stoi(values["IMAP_PORT"]);
    peer.imaps_port = std::stoi(values["IMAPS_PORT"]);
    peer.ca_file = values["CA_FILE"];
    peer.token = values["TOKEN"];
    peer.password = values["PASSWORD"];
    peer.mail_root = values["MAIL_ROOT"];
    return peer;
}

// Encodes a MIME body in lines of at most 76 characters, each ended by CRLF; empty input gives
// empty text.
std::string base64(const std::string& bytes) {
    // Each started group of 3 bytes takes 4 characters, and EVP_EncodeBlock adds a terminating
    // zero: 4 bytes need 8 + 1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the terminating zero, so this cuts it off.
    out.resize(static_cast<std::size_t>(n));
    std::string wrapped;
    for (std::size_t i = 0; i < out.size(); i += 76) wrapped += out.substr(i, 76) + "\r\n";
    return wrapped;
}

struct Attachment {
    std::string name;
    std::string content_type;
    // Raw content; message() does the base64 encoding.
    std::string bytes;
};

// Builds a multipart mail with a text part and one part per attachment. An empty date leaves the
// Date header out altogether. Names go between quotes unescaped, so they must not contain a quote
// themselves.
std::string message(const std::string& date, const std::vector<Attachment>& attachments,
                    const std::string& from = "Proveedor <facturas@prov.example>") {
    std::string out = "From: " + from + "\r\nTo: compras@ceiba.example\r\nSubject: Factura\r\n";
    if (!date.empty()) out += "Date: " + date + "\r\n";
    // The id is a hash of date and sender, so two messages in one mailbox need a different date or
    // sender to get different ids.
    out += "Message-ID: <" + std::to_string(std::hash<std::string>{}(date + from)) + "@prov.example>\r\n";
    out += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
    // The fixed boundary cannot turn up inside an attachment, because base64 text has no dash.
    out += "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAdjunto su documento.\r\n";
    for (const auto& a : attachments) {
        out += "--b1\r\nContent-Type: " + a.content_type + "; name=\"" + a.name +
               "\"\r\nContent-Disposition: attachment; filename=\"" + a.name +
               "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(a.bytes);
    }
    out += "--b1--\r\n";
    return out;
}

// n selects the generation code, by which the tests find the filed document again; date is the
// document's own date, apart from that of the mail.
std::string dte_json(int n, const std::string& date = "2024-03-05") {
    fixtures::DteOptions o;
    o.code = fixtures::code_for(n);
    o.date = date;
    return json_text::compact(fixtures::build_dte(o));
}

// Gives the tests access to the inherited first_download_ flag, which client() clears unless
// scan_links is set.
class TestClient : public GenericIMAPClient {
public:
    using GenericIMAPClient::GenericIMAPClient;
    void no_first_download() { first_download_ = false; }
};

class ImapDovecotTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto found = read_peer();
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // unfilled peer_.
        ASSERT_TRUE(found) << "dovecot-peer/peer.env is missing: run through ctest, whose fixture starts "
                              "scripts/dovecot-peer.sh";
        peer_ = *found;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // The process id keeps runs at the same time apart, since they share one server and one
        // mail root.
        user_ = name + "-" + std::to_string(::getpid()) + "@dove.example";
        // Process ids are reused, so an older run may have left a maildir under this very name.
        fs::remove_all(peer_.mail_root / user_);
        // Set before any client is built, because client() hands the environment's services over
        // at that point. The CA file is the one peer.env names.
        env_.settings.ca_file = peer_.ca_file;
        env_.settings.imap_timeout = seconds(10);
    }

    EmailAccountConfig account(const std::string& security = "SSL", const std::string& host = "127.0.0.1") {
        // "SSL" goes to the port that speaks TLS from the first byte. Other values, here STARTTLS,
        // go to the plain port, where the connection is upgraded later.
        const int port = security == "SSL" ? peer_.imaps_port : peer_.imap_port;
        auto config = env_.account(user_, host, port, security);
        config.app_password = peer_.password;
        return config;
    }
    // The client comes back unconnected: a test calls connect() itself or leaves that to run().
    std::unique_ptr<TestClient> client(const EmailAccountConfig& config, bool scan_links = false) {
        auto c = std::make_unique<TestClient>(config, env_.services());
        if (!scan_links) c->no_first_download();
        return c;
    }

    // Subfolders lie flat beside the inbox with a leading dot, and dots inside the name separate
    // levels: "Facturas.2024" is the directory ".Facturas.2024", which the server lists as
    // Facturas/2024. An empty name is the inbox.
    fs::path maildir(const std::string& folder = "") const {
        fs::path dir = peer_.mail_root / user_ / "Maildir";
        return folder.empty() ? dir : dir / ("." + folder);
    }
    // Existing directories are left as they are, so deliver() can call this for each message.
    void make_folder(const std::string& folder) {
        for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir(folder) / sub);
        own_by_mail_user();
    }
    // Written to tmp/, then moved to cur/, dated by its modification time.
    void deliver(const std::string& bytes, sys_seconds internal_date, const std::string& folder = "") {
        make_folder(folder);
        // The counter keeps names apart for messages of the same second. Nothing follows ":2,", so
        // a message starts without flags and an S found later comes from the job.
        const std::string name = fmt::format("{}.M{}P{}.fiscora,S={}:2,", internal_date.time_since_epoch().count(),
                                             ++delivered_, ::getpid(), bytes.size());
        const fs::path tmp = maildir(folder) / "tmp" / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is moved.
        std::ofstream(tmp, std::ios::binary) << bytes;
        const fs::path cur = maildir(folder) / "cur" / name;
        // A rename within one file system is atomic, so the server never meets a half-written
        // message in cur/.
        fs::rename(tmp, cur);
        // Access time first, then modification time. The second becomes the INTERNALDATE, the only
        // date left for a message without a Date header.
        const utimbuf times{internal_date.time_since_epoch().count(), internal_date.time_since_epoch().count()};
        ::utime(cur.c_str(), &times);
        own_by_mail_user();
    }
    // The files are created by the user running the tests, but the server has to read and rename
    // them as nobody:nogroup. Changing the owner needs the right to do so, usually root. A failed
    // ASSERT_TRUE leaves only this helper, not the test that called it.
    void own_by_mail_user() {
        const passwd* nobody = ::getpwnam("nobody");
        const group* nogroup = ::getgrnam("nogroup");
        ASSERT_TRUE(nobody && nogroup);
        // The recursive iterator visits what lies below its start and not the start itself, so the
        // home directory is handed over separately.
        const fs::path home = peer_.mail_root / user_;
        ::chown(home.c_str(), nobody->pw_uid, nogroup->gr_gid);
        for (const auto& e : fs::recursive_directory_iterator(home))
            ::chown(e.path().c_str(), nobody->pw_uid, nogroup->gr_gid);
    }
    // The maildir flags of every message of a folder (the letters after ":2,").
    std::vector<std::string> flags(const std::string& folder = "") const {
        std::vector<std::string> out;
        for (const char* sub : {"cur", "new"}) {
            if (!fs::exists(maildir(folder) / sub)) continue;
            for (const auto& e : fs::directory_iterator(maildir(folder) / sub)) {
                const std::string name = e.path().filename().string();
                const auto at = name.find(":2,");
                // "...:2,S" gives "S". A name without the marker gives an empty text, the same as
                // a message with no flags set.
                out.push_back(at == std::string::npos ? std::string() : name.substr(at + 3));
            }
        }
        return out;
    }
    // Each event is recorded before accept sees it, so the one that stops the job is still in the
    // list. Answering false asks the client to stop; without accept all events are taken. The
    // cancel flag is never raised here.
    std::vector<JsonObject> run_job(GenericIMAPClient& c, std::function<bool(const JsonObject&)> accept = {}) {
        CancelFlag flag;
        std::vector<JsonObject> events;
        c.run(flag, [&](const DownloadEvent& e) {
            events.push_back(to_json(e));
            return accept ? accept(events.back()) : true;
        });
        return events;
    }
    static std::vector<std::string> types_of(const std::vector<JsonObject>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e.at("type").as_string());
        return out;
    }
    // Searches the collected log lines and the events in their JSON form. The sign-in tests run no
    // job and pass an empty list, so for them the log alone is searched.
    void expect_no_secret_in_logs(const std::vector<JsonObject>& events) const {
        for (const auto& line : env_.log.lines()) {
            EXPECT_EQ(line.find(peer_.password), std::string::npos) << line;
            EXPECT_EQ(line.find(peer_.token), std::string::npos) << line;
        }
        for (const auto& e : events) {
            const std::string text = json_text::compact(e);
            EXPECT_EQ(text.find(peer_.password), std::string::npos) << text;
            EXPECT_EQ(text.find(peer_.token), std::string::npos) << text;
        }
    }

    fixtures::MailJobEnvironment env_;
    DovecotPeer peer_;
    std::string user_;
    int delivered_ = 0;
};

// 16:00 UTC is 10:00 at six hours behind UTC, the same instant as the header "Tue, 5 Mar 2024
// 10:00:00 -0600" used below.
const sys_seconds MARCH_5 = sys_days(year(2024) / 3 / 5) + hours(16);

TEST_F(ImapDovecotTest, SignsInOverTlsAndStartTlsWithTheCaSetting) {
    // One host by name and one by address, so the certificate has to be accepted for both forms.
    for (const auto& [security, host] : {std::pair{"SSL", "localhost"}, std::pair{"STARTTLS", "127.0.0.1"}}) {
        auto c = client(account(security, host));
        const ConnectOutcome outcome = c->connect();
        EXPECT_TRUE(outcome.ok) << security << ": " << outcome.message;
        EXPECT_EQ(outcome.message, "Authenticated successfully");
        // For STARTTLS this shows that the plain connection was really upgraded.
        EXPECT_TRUE(c->connection()->tls_active());
        c->disconnect();
    }
    // No recorded wait means that both sign-ins went through without a pause for a retry.
    EXPECT_TRUE(env_.sleeps.empty());
    expect_no_secret_in_logs({});
}

TEST_F(ImapDovecotTest, AWrongPasswordIsRefusedAtOnce) {
    auto config = account();
    config.app_password = "wrong-pass";
    auto c = client(config);
    const ConnectOutcome outcome = c->connect();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message.rfind("Error connecting to the email server: ", 0), 0u) << outcome.message;
    // The server's own response code has to survive inside the client's message, so that the user
    // can tell a refusal from a network failure.
    EXPECT_NE(outcome.message.find("[AUTHENTICATIONFAILED]"), std::string::npos) << outcome.message;
    // Waiting does not make a wrong password right, so there must be no pause for another attempt.
    EXPECT_TRUE(env_.sleeps.empty());
    // Searched for separately, because expect_no_secret_in_logs() knows only the peer's real
    // password and token.
    for (const auto& line : env_.log.lines()) EXPECT_EQ(line.find("wrong-pass"), std::string::npos) << line;
}

TEST_F(ImapDovecotTest, BearerTokensSignInAndAWrongOneIsRefused) {
    Session::instance().OAUTH2_CLIENTS = JsonObject{{"Yahoo", JsonObject{{"client_id", "cid"}}}};
    const long long now = duration_cast<seconds>(env_.now.time_since_epoch()).count();
    for (const bool good : {true, false}) {
        auto config = account();
        config.provider = "Yahoo";
        config.auth_type = "OAuth2";
        // Without a password the token is the only way in, so the outcome depends on it alone.
        config.app_password.reset();
        // The wrong token takes just the first four characters of the real one, so finding the
        // full token in a log still means that the real one leaked.
        config.access_token = good ? peer_.token : std::string("not-the-token-") + peer_.token.substr(0, 4);
        // One hour ahead of the environment's clock, not the system's, so the token counts as
        // current in both rounds.
        config.expires_at = now + 3600;
        auto c = client(config);
        const ConnectOutcome outcome = c->connect();
        EXPECT_EQ(outcome.ok, good) << outcome.message;
        if (!good) {
            EXPECT_NE(outcome.message.find("[AUTHENTICATIONFAILED]"), std::string::npos) << outcome.message;
        }
        c->disconnect();
    }
    expect_no_secret_in_logs({});
    // The session object outlives the test, so the Yahoo client is cleared for the tests that
    // follow.
    Session::instance().OAUTH2_CLIENTS = Json();
}

TEST_F(ImapDovecotTest, ListingFollowsTheServersLinesWithoutNoselectParents) {
    make_folder("");
    make_folder("Enviados");
    // Created without a folder "Facturas" above it, so the server may list that parent as
    // \Noselect, a name that cannot be opened.
    make_folder("Facturas.2024");
    auto c = client(account());
    ASSERT_TRUE(c->connect().ok);
    const auto listed = c->list_mailboxes();
    // The server's own lines, in its order.
    const ImapResponse raw = c->connection()->command("LIST", {ImapArg::string(""), ImapArg::string("*")});
    c->disconnect();
    std::vector<std::string> expected_order;
    for (const ImapUntagged* line : raw.named("LIST")) {
        const std::string text = line->flattened();
        if (text.find("\\Noselect") != std::string::npos) continue;
        // The name is the last word of the line: one ending in "/" Enviados gives Enviados. This
        // holds because no folder here has a blank in its name; quotes are stripped below.
        const auto quote = text.rfind(' ');
        std::string name = text.substr(quote + 1);
        if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
        expected_order.push_back(name);
    }
    std::vector<std::string> order;
    std::map<std::string, std::string> names;
    for (const auto& m : listed) {
        order.push_back(m.server_id);
        names[m.server_id] = m.name;
    }
    EXPECT_EQ(order, expected_order);
    // Enviados gets the name SENT while its server_id stays as the server gave it; the other two
    // keep their names.
    EXPECT_EQ(names, (std::map<std::string, std::string>{
                         {"Enviados", "SENT"}, {"Facturas/2024", "Facturas/2024"}, {"INBOX", "INBOX"}}));
}

// Starts from three stored mailboxes: SENT with a path the server does not have, Viejos with no
// folder at all, and INBOX with the path X. A job stopped early and then a whole one show which
// changes are stored and when.
TEST_F(ImapDovecotTest, StoredPathsAreRepairedAndVanishedMailboxesRemoved) {
    make_folder("");
    make_folder("Enviados");
    deliver(message("Tue, 5 Mar 2024 10:00:00 -0600", {}), MARCH_5);
    JsonReaderBusinessModel businesses(Session::instance(), env_.texts);
    JsonObject record = json_text::parse(R"({"business_information":{"name_legal":"Ceiba","name_business":"C",
        "email_accounts":{}},"documents":[{"document_type":"36","document_number":"06140101011010"}]})").as_object();
    const JsonObject mailboxes = json_text::parse(R"({"SENT":{"active":1,"server_id":"Sent Items"},
        "Viejos":{"active":1,"server_id":"Viejos"},"INBOX":{"active":1,"server_id":"X"}})").as_object();
    record["business_information"].as_object()["email_accounts"] =
        JsonObject{{user_, JsonObject{{"email", user_}, {"email_provider", "Other"}, {"mailboxes", mailboxes}}}};
    const auto registered = businesses.register_business(record, "06140101011010");
    ASSERT_TRUE(registered.business_id);
    auto config = account();
    config.business_id = *registered.business_id;
    config.mailboxes_selected = mailboxes;
    // Reads from the store at each call, so the checks see what was saved and not the selection
    // held in config.
    const auto stored_mailboxes = [&] {
        const auto accounts = businesses.get_business_email_accounts(*registered.business_id, true, false);
        return accounts->at(user_).at("mailboxes").as_object();
    };

    // The consumer stops at the first event: the repair found so far is still stored.
    auto early = client(config);
    const auto first = run_job(*early, [](const JsonObject&) { return false; });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(json_text::compact(first[0]), R"({"type":"init","mailbox":"SENT","emails_to_process":0})");
    EXPECT_EQ(stored_mailboxes().at("SENT").at("server_id"), Json("Enviados"));
    // The job stopped before its turn came, so nothing has been removed yet.
    EXPECT_TRUE(stored_mailboxes().contains("Viejos"));

    // Built from the unchanged config, so it meets the old SENT path again and repairs it a second
    // time.
    auto whole = client(config);
    const auto events = run_job(*whole);
    std::vector<std::string> seen;
    for (const auto& e : events) {
        const std::string type(e.at("type").as_string());
        if (type == "info") seen.push_back("info " + std::string(e.at("message").as_string()));
        if (type == "init")
            seen.push_back(fmt::format("init {} {}", std::string(e.at("mailbox").as_string()),
                                       e.at("emails_to_process").as_int64()));
    }
    // Mailboxes are visited in the order of the selection. The vanished one gives an info event in
    // place of its init, and the walk goes on to INBOX with its one message.
    EXPECT_EQ(seen, (std::vector<std::string>{"init SENT 0", "info Mailbox not found on server: Viejos",
                                              "init INBOX 1"}));
    EXPECT_FALSE(stored_mailboxes().contains("Viejos"));
    // INBOX was opened although its stored path is X, and that path is left alone: it is not
    // counted among the updates below either.
    EXPECT_EQ(stored_mailboxes().at("INBOX").at("server_id"), Json("X"));
    int updates = 0, removals = 0;
    for (const auto& line : env_.log.lines()) {
        if (line.find("[Mailbox Auto-Repair] Updated") != std::string::npos) ++updates;
        if (line.find("[Mailbox Auto-Repair] Removed") != std::string::npos) ++removals;
    }
    EXPECT_EQ(updates, 2);  // one per job
    EXPECT_EQ(removals, 1);
}

TEST_F(ImapDovecotTest, ADocumentMessageInTheWindowIsFiledEncrypted) {
    deliver(message("Tue, 5 Mar 2024 10:00:00 -0600", {{"F1.json", "application/json", dte_json(1)}}), MARCH_5);
    auto c = client(account());
    const auto events = run_job(*c);
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"init", "progress", "processed", "finished"}));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].at("emails_to_process"), Json(1));
    EXPECT_EQ(events[1].at("progress"), Json(1));
    EXPECT_EQ(events[1].at("total"), Json(1));
    EXPECT_EQ(events[2].at("json_file_onload").at("status"), Json("SUCCESS"));
    EXPECT_EQ(events[2].at("json_file_onload").at("date"), Json("2024-03-05 10:00:00"));
    // The file goes by year and month and takes its name from the generation code, not from the
    // attachment F1.json.
    const fs::path file = fs::path(c->account().email_folder) / "2024" / "03" / (fixtures::code_for(1) + ".json");
    // Checked before decrypting, so a file stored in plain text fails here.
    ASSERT_TRUE(env_.security.is_encrypted(file));
    const auto plain = env_.security.decrypt_file(file);
    ASSERT_TRUE(plain);
    const Json dte = json_text::parse(std::string(plain->begin(), plain->end()));
    EXPECT_EQ(dte.at("identificacion").at("codigoGeneracion"), Json(fixtures::code_for(1)));
    EXPECT_EQ(flags(), (std::vector<std::string>{"S"})) << "fetched whole, so read";
    expect_no_secret_in_logs(events);
}

TEST_F(ImapDovecotTest, AnEmptyWindowStillMarksTheMailbox) {
    deliver(message("Tue, 5 Mar 2024 10:00:00 -0600", {{"F1.json", "application/json", dte_json(1)}}), MARCH_5);
    auto config = account();
    // The message of 5 March lies outside January, so the job has nothing to do, and the mailbox
    // must be recorded as synchronised all the same.
    config.start_date = local_days(year(2024) / 1 / 1);
    config.end_date = local_days(year(2024) / 1 / 31);
    auto c = client(config);
    const auto events = run_job(*c);
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"init", "finished"}));
    EXPECT_EQ(events[0].at("emails_to_process"), Json(0));
    // With an empty set of changes the call serves to read back the stored state.
    const JsonObject synced = env_.users->update_mailbox_sync_status({}, user_);
    ASSERT_TRUE(synced.contains("INBOX")) << json_text::compact(synced);
    EXPECT_EQ(synced.at("INBOX"), Json(true));
}

// The flag is the witness: fetching a message whole leaves it marked S, as in the filing test
// above, so an empty flag list shows that this one was not.
TEST_F(ImapDovecotTest, AMessageWithoutHintIsNeverFetchedWhole) {
    std::string plain = "From: Ana <ana@prov.example>\r\nSubject: Hola\r\nDate: Tue, 5 Mar 2024 10:00:00 -0600\r\n"
                        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSin adjuntos.\r\n";
    deliver(plain, MARCH_5);
    auto c = client(account());
    const auto events = run_job(*c);
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"init", "progress", "finished"}));
    EXPECT_EQ(flags(), (std::vector<std::string>{""})) << "\\Seen was set";
}

TEST_F(ImapDovecotTest, ArchiveOnlyMessagesComeAfterTheOthers) {
    // An archive in memory with a single entry, so each zip yields exactly one document.
    const auto zip_of = [](const std::string& name, const std::string& data) {
        fixtures::ZipEntry entry;
        entry.name = name;
        entry.data = data;
        return fixtures::zip_archive({entry});
    };
    const std::string zip1 = zip_of("A.json", dte_json(2));
    const std::string zip2 = zip_of("B.json", dte_json(3));
    deliver(message("Tue, 5 Mar 2024 10:00:00 -0600", {{"F1.json", "application/json", dte_json(1)}}), MARCH_5);
    // Each message is an hour later than the one before, so their order by date is certain.
    deliver(message("Tue, 5 Mar 2024 11:00:00 -0600", {{"Z1.zip", "application/zip", zip1}}), MARCH_5 + hours(1));
    deliver(message("Tue, 5 Mar 2024 12:00:00 -0600", {{"Z2.zip", "application/zip", zip2}}), MARCH_5 + hours(2));
    auto c = client(account());
    const auto events = run_job(*c);
    std::vector<std::string> seen;
    for (const auto& e : events) {
        const std::string type(e.at("type").as_string());
        if (type == "progress")
            seen.push_back(fmt::format("{} {}/{}", std::string(e.at("email_id").as_string()), e.at("progress").as_int64(),
                                       e.at("total").as_int64()));
        if (type == "info" && e.at("message") == Json("Processing compressed files...")) seen.push_back("compressed");
        if (type == "processed")
            seen.push_back(std::string(e.at("json_file_onload").at("origin").as_string()));
    }
    // Message 1 is handled in the first pass, and the two with only an archive wait for the
    // second, the newer first: 3, then 2. The counter runs on across both passes, up to 3/3.
    EXPECT_EQ(seen, (std::vector<std::string>{"1 1/3", "email_attachment", "compressed", "3 2/3", "compressed_file",
                                              "2 3/3", "compressed_file"}));
}

TEST_F(ImapDovecotTest, TheWindowTestAndTheFilingDateUseLocalTime) {
    // 01:30 UTC on 1 April is 19:30 on 31 March here.
    const sys_seconds april_first = sys_days(year(2024) / 4 / 1) + hours(1) + minutes(30);
    // The Date header and the internal date name the same instant, and the document itself is
    // dated 31 March, so only a reading in UTC could lead to April.
    deliver(message("Mon, 1 Apr 2024 01:30:00 +0000", {{"F9.json", "application/json", dte_json(9, "2024-03-31")}}),
            april_first);
    struct Case {
        local_days start, end;
        std::vector<std::string> types;
    };
    // In the April window the message still gives a progress event but is not filed, as its local
    // date is 31 March. In the March window the same message is processed.
    const Case cases[] = {
        {local_days(year(2024) / 4 / 1), local_days(year(2024) / 4 / 5), {"init", "progress", "finished"}},
        {local_days(year(2024) / 3 / 1), local_days(year(2024) / 3 / 31), {"init", "progress", "processed", "finished"}},
    };
    for (const Case& k : cases) {
        auto config = account();
        config.start_date = k.start;
        config.end_date = k.end;
        auto c = client(config);
        const auto events = run_job(*c);
        EXPECT_EQ(types_of(events), k.types);
        // Only the full sequence has four events with "processed" at index 2, so the date and the
        // file are checked for the March window alone.
        if (events.size() == 4) {
            EXPECT_EQ(events[2].at("json_file_onload").at("date"), Json("2024-03-31 19:30:00"));
            EXPECT_TRUE(fs::exists(fs::path(config.email_folder) / "2024" / "03" / (fixtures::code_for(9) + ".json")));
        }
        // Outside the condition on purpose: neither window may file the document under April, the
        // month in UTC.
        EXPECT_FALSE(fs::exists(fs::path(config.email_folder) / "2024" / "04" / (fixtures::code_for(9) + ".json")));
    }
}

// The empty date makes message() leave the header out, so the time that deliver() sets on the file
// is the only source for the date.
TEST_F(ImapDovecotTest, AMessageWithoutDateIsDatedByItsInternalDate) {
    deliver(message("", {{"F4.json", "application/json", dte_json(4)}}), MARCH_5);  // 16:00 UTC, 10:00 here
    auto c = client(account());
    const auto events = run_job(*c);
    // ASSERT and not EXPECT, because the next line indexes the third event.
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"init", "progress", "processed", "finished"}));
    EXPECT_EQ(events[2].at("json_file_onload").at("date"), Json("2024-03-05 10:00:00"));
}

}  // namespace
