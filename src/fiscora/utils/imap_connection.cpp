/*
 * Speaks the client side of IMAP over a non-blocking socket, in clear or through OpenSSL. The
 * constructor connects, handshakes if asked, reads the greeting and does the STARTTLS upgrade, so
 * an object that exists is ready for commands. After that, command() writes a tagged line and
 * reads responses until that tag comes back. Input passes through fill() into buffer_; read_line
 * and read_exact cut lines and literals off its front, and read_response joins them into one
 * response. Connect and handshake failures throw ImapSocketError, refusals ImapError, and a
 * session that cannot go on throws ImapAbort.
 */
#include "fiscora/utils/imap_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fiscora/utils/sigpipe_guard.h"

namespace fiscora {

namespace {

using Clock = std::chrono::steady_clock;

// Folds case so that keywords compare equal however the server writes them. The lambda takes
// unsigned char because std::toupper is undefined for the negative values a signed char gives for
// 8-bit bytes.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

bool is_ip_literal(const std::string& host) {
    // Sized for the longer IPv6 form; the parsed bytes are dropped, as only the verdict counts. An
    // IPv6 text in square brackets does not parse and so counts as a name.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string openssl_errors() {
    std::string out;
    // ERR_get_error removes the entry it returns, so the loop empties this thread's queue, oldest
    // first. An empty result means OpenSSL recorded nothing, and start_tls then supplies its own
    // reason.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

std::string base64(std::string_view bytes) {
    // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a NUL,
    // hence the + 1. For 5 bytes that is 4 * 2 + 1 = 9, of which the resize keeps n = 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Leaves out blanks, controls and 8-bit bytes, then the characters with a meaning in IMAP grammar.
// command() lets ']', '%' and '*' back in for its atoms.
bool is_atom_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::strchr("(){%*\"\\]", c) == nullptr;
}

// Chooses between quoted string and literal in command(), since an IMAP4rev1 quoted string carries
// 7-bit characters only. Empty text passes and is sent as "".
bool seven_bit(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// "{123}" (or "{123+}") at the end of a line: the literal's size.
std::optional<std::size_t> literal_size(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // Takes what lies between the braces: for "a{42}" open is 1 and the size 5, so 5 - 1 - 2 = 2
    // characters, "42", remain.
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    // Twelve digits cannot overflow a 64-bit size. "{}" and "{+}" name no size, so such a line
    // counts as ordinary text.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::size_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace

bool imap_argument_safe(std::string_view text) {
    // The explicit length 3 is needed because the NUL would otherwise end the set after "\r\n". A
    // CR or LF inside an argument would end the command line early and make the server read the
    // rest as another command.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string imap_quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Escapes just these two: a"b becomes "a\"b". Nothing here rejects CR, LF or NUL, so
        // flattened() and command() test imap_argument_safe first.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Interleaves texts[0], literals[0], texts[1] and so on, which needs one more text than literals.
// The "* " is gone only if the caller removed it: command() does, while read_greeting() works on a
// line that still has it.
std::string ImapUntagged::flattened() const {
    std::string out = texts.front();
    for (std::size_t i = 0; i < literals.size(); ++i) {
        const std::string& literal = literals[i];
        if (imap_argument_safe(literal))
            out += imap_quote(literal);
        else
            out += literal;
        out += texts[i + 1];
    }
    return out;
}

// The pointers lead into `untagged`, so they hold only while this response lives and its list is
// unchanged. `name` must be given in upper case, because only the head is folded.
std::vector<const ImapUntagged*> ImapResponse::named(std::string_view name) const {
    std::vector<const ImapUntagged*> out;
    for (const auto& item : untagged) {
        std::string_view head = item.head();
        std::size_t i = 0;
        while (i < head.size() && head[i] >= '0' && head[i] <= '9') ++i;
        // Digits are skipped only when a blank follows: in "3 FETCH (FLAGS" i is 1, so two
        // characters go and "FETCH (FLAGS" is compared.
        if (i > 0 && i < head.size() && head[i] == ' ') head.remove_prefix(i + 1);
        // The name must end at the end of the head, a blank or '(', so that "LIST" does not match
        // a longer word that begins with it.
        if (head.size() >= name.size() && upper_ascii(head.substr(0, name.size())) == name &&
            (head.size() == name.size() || head[name.size()] == ' ' || head[name.size()] == '('))
            out.push_back(&item);
    }
    return out;
}

// Owns the socket and the OpenSSL objects, which keeps OpenSSL types out of the header. While ssl
// is null the session is in clear, and send_raw and fill choose their path by that.
struct ImapConnection::Impl {
    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;

    // Also runs when the ImapConnection constructor throws, since impl_ is complete by then. The
    // descriptor is closed separately because SSL_set_fd does not hand its ownership to the SSL
    // object.
    ~Impl() {
        if (ssl != nullptr) SSL_free(ssl);
        if (context != nullptr) SSL_CTX_free(context);
        if (fd >= 0) ::close(fd);
    }

    // Waits for the socket; false on time-out.
    bool wait(short events, std::chrono::milliseconds timeout) const {
        pollfd p{fd, events, 0};
        for (;;) {
            const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
            // poll also counts hang-ups and socket errors as events, so true means only that the
            // next call will not block. That call then reports the error.
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return false;
        }
    }

    // A TLS read or write that did not complete: waits when TLS asks for the
    // socket again, else the peer broke the session.
    void wait_for_tls(int error, std::chrono::milliseconds timeout) const {
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            throw ImapAbort(ImapAbort::Kind::Closed, "socket error: EOF occurred in violation of protocol");
        // The direction comes from the TLS error, not from the operation, because SSL_read may
        // need to write and SSL_write may need to read.
        if (!wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout))
            throw ImapAbort(ImapAbort::Kind::Timeout, "socket error: timed out");
    }
};

ImapConnection::ImapConnection(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    // The order is part of the protocol: with implicit TLS the handshake precedes the greeting,
    // with STARTTLS the greeting comes in clear and the handshake waits for the server's OK.
    open_socket();
    if (options_.security == Security::Tls) start_tls();
    read_greeting();
    if (options_.security == Security::StartTls) {
        // A greeting may already have listed the capabilities, which saves a round trip.
        if (capabilities_.empty()) refresh_capabilities();
        if (!capabilities_.contains("STARTTLS")) throw ImapError("STARTTLS extension not supported by server.");
        const std::string tag = next_tag();
        send_raw(tag + " STARTTLS\r\n");
        std::string status, text;
        for (;;) {
            ImapUntagged line = read_response();
            const std::string& head = line.head();
            if (head.rfind(tag + " ", 0) == 0) {
                const std::string rest = head.substr(tag.size() + 1);
                const std::size_t blank = rest.find(' ');
                // For "OK Begin TLS" blank is 2, giving status "OK" and text "Begin TLS". Without
                // a blank, substr takes the whole rest, so a bare "OK" works too.
                status = upper_ascii(rest.substr(0, blank));
                text = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
                break;
            }
            if (head.rfind("* BYE", 0) == 0) throw ImapAbort(ImapAbort::Kind::Bye, "BYE: " + head.substr(5), head);
        }
        if (status != "OK") throw ImapError("STARTTLS refused: " + status + " " + text, text);
        // Anything already sent after the OK was not protected by TLS.
        if (!buffer_.empty() || impl_->wait(POLLIN, std::chrono::milliseconds(0)))
            throw ImapError("STARTTLS: data received before the TLS handshake");
        start_tls();
        // What was announced in clear may have been altered on the way or may differ under TLS, so
        // the old list is dropped and asked for again over the encrypted session.
        capabilities_.clear();
        refresh_capabilities();
    }
}

ImapConnection::~ImapConnection() = default;

void ImapConnection::open_socket() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    // The result is a getaddrinfo code rather than an errno value, hence gai_strerror for its
    // text.
    if (const int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found); rc != 0)
        throw ImapSocketError(std::string("[Errno ") + std::to_string(rc) + "] " + ::gai_strerror(rc));
    // Frees the address list on every way out, the throw at the end included.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    std::string last_error = "connection failed";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Must be set before waiting, because wait() polls impl_->fd and not the local variable.
        impl_->fd = fd;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // A non-blocking connect usually reports EINPROGRESS, and the socket turns writable once
        // the attempt is decided, well or badly. SO_ERROR tells which; rc is still -1 here and
        // becomes 0 only when that error is 0.
        if (rc != 0 && errno == EINPROGRESS) {
            if (!impl_->wait(POLLOUT, options_.timeout)) {
                last_error = "timed out";
            } else {
                int error = 0;
                socklen_t size = sizeof(error);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error == 0) rc = 0;
                else last_error = std::string("[Errno ") + std::to_string(error) + "] " + std::strerror(error);
            }
        } else if (rc != 0) {
            last_error = std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno);
        }
        if (rc == 0) {
            // Without TCP_NODELAY a short command line could be held back while earlier data is
            // still unacknowledged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return;
        }
        ::close(fd);
        // Cleared so that ~Impl does not close the same number again. The loop then tries the next
        // address, and if all fail only the last error is reported.
        impl_->fd = -1;
    }
    throw ImapSocketError(last_error);
}

// Runs at most once per connection, as it sets context and ssl without freeing earlier ones. ssl
// is set before the handshake ends, but a failure throws out of the constructor, so no caller sees
// tls_active() true on a failed session.
void ImapConnection::start_tls() {
    impl_->context = SSL_CTX_new(TLS_client_method());
    if (impl_->context == nullptr) throw ImapSocketError("TLS context: " + openssl_errors());
    SSL_CTX_set_min_proto_version(impl_->context, TLS1_2_VERSION);
    // Makes SSL_connect fail on a bad certificate chain; a client without this flag would carry on
    // with it.
    SSL_CTX_set_verify(impl_->context, SSL_VERIFY_PEER, nullptr);
    // A given ca_file takes the place of the system's trust store and is not added to it.
    const bool loaded = options_.ca_file
                            ? SSL_CTX_load_verify_locations(impl_->context, options_.ca_file->string().c_str(), nullptr) == 1
                            : SSL_CTX_set_default_verify_paths(impl_->context) == 1;
    if (!loaded) throw ImapSocketError("TLS trust store could not be loaded: " + openssl_errors());
    impl_->ssl = SSL_new(impl_->context);
    SSL_set_fd(impl_->ssl, impl_->fd);
    // A chain check alone would accept a valid certificate issued for some other host. These
    // parameters tie the certificate to options_.host and have to be set before SSL_connect.
    X509_VERIFY_PARAM* param = SSL_get0_param(impl_->ssl);
    if (is_ip_literal(options_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, options_.host.c_str());
    } else {
        // Tells a server with several names which certificate to present. The extension carries
        // host names only, so it is left out for an IP.
        SSL_set_tlsext_host_name(impl_->ssl, options_.host.c_str());
        // A wildcard must fill a whole label: "*.example.com" can still match, "f*.example.com"
        // cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, options_.host.c_str(), 0);
    }
    // One deadline covers the whole handshake, and each wait gets only what is left: with a
    // time-out of 60000 ms and 45000 used, the next poll may take 15000.
    const auto deadline = Clock::now() + options_.timeout;
    for (;;) {
        const SigpipeGuard no_sigpipe;
        const int rc = SSL_connect(impl_->ssl);
        if (rc == 1) break;
        const int error = SSL_get_error(impl_->ssl, rc);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && left.count() > 0) {
            if (!impl_->wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left))
                throw ImapSocketError("TLS handshake timed out");
            continue;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            throw ImapSocketError("TLS handshake timed out");
        std::string reason = openssl_errors();
        // A verification failure says more than the general handshake error, so its text replaces
        // the queued one.
        const long verify = SSL_get_verify_result(impl_->ssl);
        if (verify != X509_V_OK)
            reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        if (reason.empty()) reason = "connection closed during the handshake";
        throw ImapSocketError("[SSL] " + reason);
    }
}

bool ImapConnection::tls_active() const { return impl_->ssl != nullptr; }

// Replaces the known set instead of adding to it. Runs of blanks give no empty entries: "IMAP4rev1
// idle" yields IMAP4REV1 and IDLE.
void ImapConnection::take_capabilities(std::string_view text) {
    capabilities_.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) capabilities_.insert(upper_ascii(text.substr(i, j - i)));
        i = j;
    }
}

void ImapConnection::read_greeting() {
    ImapUntagged greeting = read_response();
    const std::string line = greeting.flattened();
    const std::string head = upper_ascii(line.substr(0, std::min<std::size_t>(line.size(), 8)));
    if (head.rfind("* BYE", 0) == 0) throw ImapAbort(ImapAbort::Kind::Bye, "BYE: " + line.substr(5), line);
    if (head.rfind("* OK", 0) != 0 && head.rfind("* PREAUTH", 0) != 0)
        throw ImapAbort(ImapAbort::Kind::Protocol, "Unexpected greeting: " + line, line);
    if (head.rfind("* PREAUTH", 0) == 0) state_ = "AUTH";
    // Upper-casing keeps every position, so an index found in the folded copy is valid in `line`.
    // In "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready" code is 5 and end 35; skipping the 12
    // characters of "[CAPABILITY " leaves 35 - 5 - 12 = 18, the two names.
    const std::size_t code = upper_ascii(line).find("[CAPABILITY ");
    if (code != std::string::npos) {
        const std::size_t end = line.find(']', code);
        take_capabilities(std::string_view(line).substr(code + 12, end == std::string::npos ? std::string::npos
                                                                                            : end - code - 12));
    }
}

// The first tag is "A1", and each call gives a new one, so an answer can be matched to its
// command. Readers compare the tag plus a blank, which keeps "A1" from matching "A10 OK".
std::string ImapConnection::next_tag() { return "A" + std::to_string(++tag_counter_); }

void ImapConnection::send_raw(std::string_view bytes) {
    const SigpipeGuard no_sigpipe;
    while (!bytes.empty()) {
        long n = 0;
        if (impl_->ssl != nullptr) {
            const int rc = SSL_write(impl_->ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (rc <= 0) {
                impl_->wait_for_tls(SSL_get_error(impl_->ssl, rc), options_.timeout);
                // After such a wait OpenSSL requires the same data to be offered again; `bytes` is
                // only shortened after a successful write, so it is.
                continue;
            }
            n = rc;
        } else {
            // MSG_NOSIGNAL makes a connection closed by the peer an EPIPE error here instead of a
            // SIGPIPE for the process.
            n = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    if (!impl_->wait(POLLOUT, options_.timeout))
                        throw ImapAbort(ImapAbort::Kind::Timeout, "socket error: timed out");
                    continue;
                }
                throw ImapAbort(ImapAbort::Kind::Closed, std::string("socket error: ") + std::strerror(errno));
            }
        }
        // A call may take only part of the data: if 40 of 100 bytes went out, the loop continues
        // with the other 60.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Either adds at least one byte to buffer_ or throws, which is what lets the loops in read_line
// and read_exact end.
void ImapConnection::fill() {
    if (impl_->fd < 0) throw ImapAbort(ImapAbort::Kind::Closed, "socket error: connection closed");
    char chunk[16384];
    for (;;) {
        if (impl_->ssl != nullptr) {
            const SigpipeGuard no_sigpipe;  // a read may write a key update
            // Reads before polling, because OpenSSL may already hold decrypted bytes that poll
            // cannot see; waiting first could time out with data at hand.
            const int rc = SSL_read(impl_->ssl, chunk, sizeof(chunk));
            if (rc > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(rc));
                return;
            }
            impl_->wait_for_tls(SSL_get_error(impl_->ssl, rc), options_.timeout);
            continue;
        }
        const long n = ::recv(impl_->fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return;
        }
        // Zero from recv is an orderly close by the peer. As fill() is called only when more input
        // is needed, that is an error here.
        if (n == 0) throw ImapAbort(ImapAbort::Kind::Closed, "socket error: EOF occurred, connection closed");
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (!impl_->wait(POLLIN, options_.timeout))
                throw ImapAbort(ImapAbort::Kind::Timeout, "socket error: timed out");
            continue;
        }
        throw ImapAbort(ImapAbort::Kind::Closed, std::string("socket error: ") + std::strerror(errno));
    }
}

std::string ImapConnection::read_line() {
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            // Bytes after the line feed stay for the next read: from "* OK\r\nA1" the line "* OK"
            // is returned and "A1" is kept.
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        fill();
    }
}

// Counts bytes and ignores line ends, so a literal may hold CRLF or text that looks like a
// response. A count of 0 returns "" without reading.
std::string ImapConnection::read_exact(std::size_t count) {
    while (buffer_.size() < count) fill();
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
}

ImapUntagged ImapConnection::read_response() {
    ImapUntagged out;
    std::string line = read_line();
    for (;;) {
        const auto size = literal_size(line);
        if (!size) {
            out.texts.push_back(std::move(line));
            break;
        }
        // Drops the size mark, so the text pieces hold only what surrounds the literals.
        out.texts.push_back(line.substr(0, line.rfind('{')));
        out.literals.push_back(read_exact(*size));
        // The same response goes on after the literal and may announce another. "* 1 FETCH (BODY[]
        // {5}", five bytes and ")" give two texts and one literal, which keeps texts one longer
        // than literals.
        line = read_line();
    }
    return out;
}

ImapResponse ImapConnection::command(std::string_view name, const std::vector<ImapArg>& args) {
    const std::string tag = next_tag();
    // Pieces to send, each literal after a continuation request.
    std::vector<std::string> pieces{tag + " " + std::string(name)};
    std::vector<std::string> literals;
    for (const ImapArg& arg : args) {
        // Arguments are checked while the pieces are built, so a bad one throws before anything
        // has been sent.
        if (!imap_argument_safe(arg.value)) throw ImapError("Argument holds CR, LF or NUL");
        // Fetched anew for each argument, because emplace_back below may move the strings and
        // leave an older reference dangling.
        std::string& current = pieces.back();
        current += ' ';
        switch (arg.kind) {
            case ImapArg::Kind::Raw:
                current += arg.value;
                break;
            case ImapArg::Kind::Atom:
                // An empty value, or one with a blank, quote or parenthesis, cannot stand as an
                // atom: INBOX goes as it is, Sent Items goes in quotes.
                if (arg.value.empty() || !std::all_of(arg.value.begin(), arg.value.end(), [](unsigned char c) {
                        return is_atom_char(c) || c == ']' || c == '%' || c == '*';
                    }))
                    current += imap_quote(arg.value);
                else
                    current += arg.value;
                break;
            case ImapArg::Kind::String:
                if (seven_bit(arg.value)) {
                    current += imap_quote(arg.value);
                } else {
                    // The size counts bytes, so one two-byte UTF-8 character gives {2}. A new
                    // piece starts for whatever follows, possibly nothing; an empty last piece
                    // still sends the CRLF that ends the command.
                    current += "{" + std::to_string(arg.value.size()) + "}";
                    literals.push_back(arg.value);
                    pieces.emplace_back();
                }
                break;
        }
    }
    ImapResponse response;
    const bool is_logout = upper_ascii(name) == "LOGOUT";
    // The server must agree with "+" before literal bytes may follow. A tagged line instead is a
    // refusal and throws, since the server would take the bytes for new commands. Untagged
    // responses that arrive meanwhile are kept for the final result.
    const auto read_until_continuation = [&] {
        for (;;) {
            ImapUntagged line = read_response();
            const std::string& head = line.head();
            if (head.rfind("+", 0) == 0) return;
            if (head.rfind(tag + " ", 0) == 0) {
                const std::string rest = head.substr(tag.size() + 1);
                throw ImapError("Literal refused: " + rest, rest);
            }
            if (head.rfind("* ", 0) == 0) {
                line.texts.front().erase(0, 2);
                response.untagged.push_back(std::move(line));
            }
        }
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        send_raw(pieces[i] + "\r\n");
        if (i < literals.size()) {
            read_until_continuation();
            send_raw(literals[i]);
        }
    }
    for (;;) {
        ImapUntagged line = read_response();
        const std::string& head = line.head();
        if (head.rfind(tag + " ", 0) == 0) {
            const std::string rest = head.substr(tag.size() + 1);
            const std::size_t blank = rest.find(' ');
            response.status = upper_ascii(rest.substr(0, blank));
            response.text = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
            if (response.status != "OK" && response.status != "NO" && response.status != "BAD")
                throw ImapAbort(ImapAbort::Kind::Protocol, "Unusable answer: " + rest, rest);
            // With a literal in the tagged line, rest stops at the first piece, so the text is
            // taken from the joined line. For tag "A3" and "NO", 2 + 1 + 2 + 1 = 6 characters are
            // skipped.
            if (!line.literals.empty()) response.text = line.flattened().substr(tag.size() + 1 + blank + 1);
            return response;
        }
        if (head.rfind("* ", 0) == 0) {
            // `head` refers to this very string and loses its "* " too, so the tests on the prefix
            // have to come first.
            line.texts.front().erase(0, 2);
            // Eleven characters are the length of "CAPABILITY ", the longer of the two prefixes
            // tested below.
            const std::string upper_head = upper_ascii(line.head().substr(0, std::min<std::size_t>(11, line.head().size())));
            if (upper_head.rfind("BYE", 0) == 0) {
                // During LOGOUT a BYE is expected and the tagged answer still follows; at other
                // times it means that the server is ending the session.
                if (is_logout) {
                    response.untagged.push_back(std::move(line));
                    continue;
                }
                const std::string text = line.flattened();
                // Skips "BYE "; the min keeps a bare "BYE" of 3 characters from making substr
                // throw.
                throw ImapAbort(ImapAbort::Kind::Bye, "BYE: " + text.substr(std::min<std::size_t>(4, text.size())),
                                text);
            }
            // Any command whose answer brings this line updates the set, which is why
            // refresh_capabilities needs no parsing of its own.
            if (upper_head.rfind("CAPABILITY ", 0) == 0) take_capabilities(std::string_view(line.head()).substr(11));
            response.untagged.push_back(std::move(line));
            continue;
        }
        if (head.rfind("+", 0) == 0) throw ImapAbort(ImapAbort::Kind::Protocol, "Unexpected continuation: " + head, head);
        throw ImapAbort(ImapAbort::Kind::Protocol, "Unusable answer: " + head.substr(0, 200), head);
    }
}

// command() stores the list as the untagged line passes through. NO or BAD is returned rather than
// thrown, and without such a line the earlier set stays.
ImapResponse ImapConnection::refresh_capabilities() {
    ImapResponse response = command("CAPABILITY");
    return response;
}

void ImapConnection::login(const std::string& user, const std::string& password) {
    // Tested first, so that the password is not sent to a server that has already ruled LOGIN out.
    if (capabilities_.contains("LOGINDISABLED"))
        throw ImapError("LOGIN is disabled by the server on this connection (LOGINDISABLED)");
    const ImapResponse response = command("LOGIN", {ImapArg::string(user), ImapArg::string(password)});
    // A bare NO has no text, so the status itself becomes the message. state_ changes only after
    // an OK.
    if (!response.ok()) throw ImapError(response.text.empty() ? response.status : response.text, response.text);
    state_ = "AUTH";
}

std::string ImapConnection::xoauth2_response(const std::string& user, const std::string& access_token) {
    // "\x01" and "auth" must be separate literals: a hex escape takes all hex digits that follow,
    // and 'a' is one.
    return "user=" + user + "\x01" + "auth=Bearer " + access_token + "\x01\x01";
}

void ImapConnection::authenticate_xoauth2(const std::string& user, const std::string& access_token) {
    if (!tls_active()) throw ImapError("A bearer token is never sent without TLS");
    const std::string tag = next_tag();
    send_raw(tag + " AUTHENTICATE XOAUTH2\r\n");
    bool answered = false;
    for (;;) {
        ImapUntagged line = read_response();
        const std::string& head = line.head();
        if (head.rfind("+", 0) == 0) {
            // The first continuation asks for our response; a later one carries
            // the server's error details and wants an empty line.
            send_raw(answered ? std::string("\r\n") : base64(xoauth2_response(user, access_token)) + "\r\n");
            answered = true;
            continue;
        }
        if (head.rfind(tag + " ", 0) == 0) {
            const std::string rest = head.substr(tag.size() + 1);
            const std::size_t blank = rest.find(' ');
            const std::string status = upper_ascii(rest.substr(0, blank));
            const std::string text = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
            if (status != "OK") throw ImapError(text.empty() ? status : text, text);
            state_ = "AUTH";
            return;
        }
        if (head.rfind("* BYE", 0) == 0) throw ImapAbort(ImapAbort::Kind::Bye, "BYE: " + head.substr(5), head);
    }
}

void ImapConnection::logout() {
    if (logged_out_) return;
    // Set before the command goes out, so that a second call returns at once even if this one
    // throws.
    logged_out_ = true;
    state_ = "LOGOUT";
    try {
        command("LOGOUT");
    } catch (const ImapAbort& e) {
        // The server may close right after its BYE.
        if (e.kind() != ImapAbort::Kind::Closed) throw;
    }
}

}  // namespace fiscora
