#pragma once
// Our own IMAP4rev1 connection on OpenSSL: implicit TLS, STARTTLS or plain,
// literals both ways, quoted strings and response codes. TLS is always
// verified (chain and host name or IP); a STARTTLS that is not cleanly
// accepted ends the attempt before any credential is sent.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fiscora {

// A command answered NO or BAD, or an answer we cannot use. `server_text`
// keeps what the server said (response code included).
class ImapError : public std::runtime_error {
public:
    explicit ImapError(const std::string& message, std::string server_text = {})
        : std::runtime_error(message), server_text_(std::move(server_text)) {}
    const std::string& server_text() const { return server_text_; }

private:
    std::string server_text_;
};

// The connection is unusable: BYE, closed by the peer, or silent past the time-out.
class ImapAbort : public ImapError {
public:
    enum class Kind { Bye, Closed, Timeout, Protocol };
    ImapAbort(Kind kind, const std::string& message, std::string server_text = {})
        : ImapError(message, std::move(server_text)), kind_(kind) {}
    Kind kind() const { return kind_; }
    // A time-out or a closed socket counts as a socket failure.
    bool network_failure() const { return kind_ == Kind::Closed || kind_ == Kind::Timeout; }
    bool timed_out() const { return kind_ == Kind::Timeout; }

private:
    Kind kind_;
};

// Name lookup, connect, handshake or certificate failures: no IMAP was spoken.
class ImapSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One argument of a command.
struct ImapArg {
    enum class Kind { Atom, String, Raw };
    Kind kind = Kind::Atom;
    std::string value;

    static ImapArg atom(std::string v) { return {Kind::Atom, std::move(v)}; }
    // A quoted string, or a literal when it holds 8-bit bytes.
    static ImapArg string(std::string v) { return {Kind::String, std::move(v)}; }
    // Sent as it is (parenthesised lists, search keys).
    static ImapArg raw(std::string v) { return {Kind::Raw, std::move(v)}; }
};

// True when `text` may travel as an IMAP argument at all (no CR, LF or NUL).
bool imap_argument_safe(std::string_view text);
// `text` as an IMAP quoted string ("\" and "\"" escaped).
std::string imap_quote(std::string_view text);

// One untagged response: the text pieces between its literals.
// `texts.size() == literals.size() + 1`.
struct ImapUntagged {
    std::vector<std::string> texts;
    std::vector<std::string> literals;

    // The response without "* ", each literal inline as a quoted string (kept raw
    // when it holds CR, LF or NUL, which a quoted string cannot carry).
    std::string flattened() const;
    // The first text piece, which names the response ("CAPABILITY ...", "3 FETCH (...").
    const std::string& head() const { return texts.front(); }
};

struct ImapResponse {
    std::string status;  // "OK", "NO" or "BAD"
    std::string text;    // the rest of the tagged line
    std::vector<ImapUntagged> untagged;

    bool ok() const { return status == "OK"; }
    // Untagged responses whose head begins with `name` (after a message number for FETCH).
    std::vector<const ImapUntagged*> named(std::string_view name) const;
};

class ImapConnection {
public:
    enum class Security { Tls, StartTls, Plain };

    struct Options {
        std::string host;
        int port = 993;
        Security security = Security::Tls;
        std::optional<std::filesystem::path> ca_file;
        std::chrono::milliseconds timeout{60000};
    };

    // Connects, reads the greeting and, for STARTTLS, upgrades. Raises
    // ImapSocketError, ImapAbort or ImapError.
    explicit ImapConnection(Options options);
    ~ImapConnection();
    ImapConnection(const ImapConnection&) = delete;
    ImapConnection& operator=(const ImapConnection&) = delete;

    // Sends one command and reads up to its tagged answer. A BYE outside
    // LOGOUT raises ImapAbort; so do time-outs and a closed socket.
    ImapResponse command(std::string_view name, const std::vector<ImapArg>& args = {});

    // The capabilities learnt at the greeting (or after STARTTLS), upper case.
    const std::set<std::string>& capabilities() const { return capabilities_; }
    // Asks CAPABILITY and keeps the answer.
    ImapResponse refresh_capabilities();

    // Raises ImapError for NO/BAD (the server's text kept), or when the server
    // disabled LOGIN on this connection.
    void login(const std::string& user, const std::string& password);
    // AUTHENTICATE XOAUTH2; an error continuation is answered with an empty
    // line. Refused without TLS: a bearer token never travels in clear.
    void authenticate_xoauth2(const std::string& user, const std::string& access_token);
    // The client response of XOAUTH2 before base64.
    static std::string xoauth2_response(const std::string& user, const std::string& access_token);

    void logout();
    bool logged_out() const { return logged_out_; }
    bool tls_active() const;
    const std::string& state() const { return state_; }

private:
    struct Impl;
    void open_socket();
    void start_tls();
    void read_greeting();
    std::string next_tag();
    void send_raw(std::string_view bytes);
    // One response line with its literals; raises on time-out or close.
    ImapUntagged read_response();
    std::string read_line();
    std::string read_exact(std::size_t count);
    void fill();
    void take_capabilities(std::string_view text);

    Options options_;
    std::unique_ptr<Impl> impl_;
    std::set<std::string> capabilities_;
    std::string buffer_;
    int tag_counter_ = 0;
    bool logged_out_ = false;
    std::string state_ = "NONAUTH";
};

}  // namespace fiscora
