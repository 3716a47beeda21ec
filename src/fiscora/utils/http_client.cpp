/*
 * Sends HTTP requests through libcurl and turns each outcome into an HttpResponse with a failure
 * class. The get and post_json helpers build a request and hand it to send, which runs one
 * transfer per redirect hop on a single handle. During a transfer libcurl calls back into the
 * functions above it, which fill the response and record in a shared Transfer why they stopped it.
 * Between hops send decides whether the next address is acceptable, which headers may travel there
 * and whether the method changes. is_public_address stands apart from that path, but its signature
 * fits the address policy in the settings.
 */
#include "fiscora/utils/http_client.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

// libcurl's global set-up must come before the first handle and run once per process. call_once
// makes threads that arrive together wait until the first has finished it.
void global_init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the handle and the header list of one send and frees both on every way out. Never copy it:
// both copies would free the same pointers.
struct CurlHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// What the callbacks share with send, reached through their user pointer. One object serves the
// whole redirect chain, so send resets too_large and refused_address before every hop.
struct Transfer {
    HttpResponse* response = nullptr;
    std::optional<std::size_t> max_body_size;
    bool too_large = false;
    // Points into the client's settings, and the function there may be empty. open_socket
    // therefore tests both the pointer and the function.
    const std::function<bool(const std::string&)>* address_allowed = nullptr;
    std::string refused_address;
};

// Gives the address without port or brackets, the form the policy expects. An unknown family or a
// failed conversion gives an empty text, which open_socket treats as a refusal.
std::string numeric_address(const curl_sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
    } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return text;
    }
    return {};
}

// Runs after name resolution, just before a socket is opened, so the policy judges the real
// numeric address and not the host name. A connection reused on a later hop does not come here
// again; it passed the same policy when it was opened.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->address_allowed && *transfer->address_allowed) {
        const std::string text = numeric_address(address);
        if (text.empty() || !(*transfer->address_allowed)(text)) {
            transfer->refused_address = text.empty() ? "unknown address" : text;
            // libcurl takes this as a failed connection, so classify reports unreachable. send
            // then replaces the error text by one that names refused_address.
            return CURL_SOCKET_BAD;
        }
    }
    return socket(address->family, address->socktype, address->protocol);
}

// Takes four bytes in network order, either a whole IPv4 address or the tail of an IPv6 address
// that embeds one. Each test removes a range; what is left counts as public.
bool public_ipv4(const unsigned char* b) {
    if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    // The mask keeps the top two bits of the second byte, so 64 to 127 match: 100 & 0xC0 is 64 and
    // is refused, 128 & 0xC0 is 128 and passes.
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;  // 100.64/10
    // Protocol assignments (third byte 0) and a documentation range (third byte 2). The next tests
    // remove the benchmarking range and two more documentation ranges.
    if (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return false;
    if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
    if (b[0] >= 224) return false;  // multicast, reserved, broadcast
    return true;
}


// Receives the body in pieces, already decoded, so the limit counts decoded bytes. With a limit of
// 100 and 60 bytes stored, a piece of 50 is refused whole and the 60 stay in the body.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer->max_body_size &&
        transfer->response->body.size() + length > *transfer->max_body_size) {
        // libcurl will report only a general write error. This flag lets classify tell a body over
        // the limit from other write errors.
        transfer->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->response->body.append(data, length);
    return length;
}

// Called once per header line. It must return the full length even for lines it ignores, because
// any other value makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    // A new status line starts a new answer (redirects, 100 Continue): keep
    // only the headers of the last one.
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response->headers.clear();
        return length;
    }
    // Splits at the first colon only, so "X-Time: 10:30" keeps the colon in its value. The blank
    // line that ends the headers has no colon and is skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer->response->headers.emplace_back(
            std::string(text_utils::trim(line.substr(0, colon), text_utils::JSON_BLANKS)),
            std::string(text_utils::trim(line.substr(colon + 1), text_utils::JSON_BLANKS)));
    return length;
}

// Adds the encoded query before any fragment. "/list?a=1#top" with b = "x y" is cut into
// "/list?a=1" and "#top", then joined as "/list?a=1&b=x%20y#top". The text already in the url is
// not encoded again.
std::string with_query(CURL* handle, const std::string& url, const HttpQuery& query) {
    if (query.empty()) return url;
    std::string base = url;
    std::string fragment;
    if (auto hash = base.find('#'); hash != std::string::npos) {
        fragment = base.substr(hash);
        base.erase(hash);
    }
    std::string encoded;
    for (const auto& [name, value] : query) {
        if (!encoded.empty()) encoded += '&';
        auto escape = [&](const std::string& text) {
            // The escaped text belongs to libcurl and must go back through curl_free. A length of
            // 0 makes libcurl measure the text itself, which still gives an empty result for an
            // empty string.
            std::unique_ptr<char, decltype(&curl_free)> escaped(
                curl_easy_escape(handle, text.data(), static_cast<int>(text.size())), &curl_free);
            return escaped ? std::string(escaped.get()) : std::string();
        };
        encoded += escape(name) + "=" + escape(value);
    }
    // "/list" gets '?', "/list?a=1" gets '&', and an address already ending in '?' or '&' gets
    // nothing, marked by '\0'.
    char separator = '?';
    if (base.find('?') != std::string::npos)
        separator = (base.back() == '?' || base.back() == '&') ? '\0' : '&';
    if (separator) base += separator;
    return base + encoded + fragment;
}

// Whether the connection (and, for TLS, the handshake) was completed.
bool connection_made(CURL* handle) {
    // libcurl leaves this time at 0 until the connection stands. The handshake time below works
    // the same way, so a peer that accepts the connection but stalls in TLS counts as not
    // connected.
    curl_off_t connect_time = 0;
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_time);
    if (connect_time <= 0) return false;
    const char* scheme = nullptr;
    curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme);
    if (scheme && text_utils::ascii_iequals(scheme, "https")) {
        curl_off_t handshake_time = 0;
        curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &handshake_time);
        return handshake_time > 0;
    }
    return true;
}

// Maps libcurl's result to the failure classes callers see. It never gives http_status: a 404 is a
// completed transfer, hence CURLE_OK, and send looks at the status afterwards.
HttpFailure classify(CURLcode code, CURL* handle, const Transfer& transfer) {
    switch (code) {
        case CURLE_OK:
            return HttpFailure::none;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return HttpFailure::unreachable;
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl uses one code for a connect time-out and for a stalled answer. Only the
            // second is a timeout to callers; the first means the peer was never reached.
            return connection_made(handle) ? HttpFailure::timeout : HttpFailure::unreachable;
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return HttpFailure::bad_body;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Also what a peer that answers without an HTTP status line gives.
            return connection_made(handle) ? HttpFailure::bad_body : HttpFailure::request_error;
        // Comes from CURLOPT_MAXFILESIZE_LARGE, when the size is known to pass the limit without
        // on_body having to notice it.
        case CURLE_FILESIZE_EXCEEDED:
            return HttpFailure::too_large;
        case CURLE_WRITE_ERROR:
            return transfer.too_large ? HttpFailure::too_large : HttpFailure::request_error;
        default:
            return HttpFailure::request_error;
    }
}


// One request of a chain of redirects.
struct Hop {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    HttpHeaders headers;
};

// Scheme, host and port, compared member by member. Two addresses that differ in any of them are
// different origins for the credential rule in send.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    // Unknown schemes are let through the parser so that send can refuse them by name. Text that
    // does not parse gives no origin.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string value = text;
        curl_free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    // The flag fills in the scheme's usual port, so https without a port equals https with port
    // 443. A scheme with no known port gives an empty one.
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    return Origin{text_utils::ascii_lower(*scheme), text_utils::ascii_lower(*host), port.value_or("")};
}

// The caller owns the list and must keep it until the transfer is over, since libcurl stores only
// the pointer. libcurl copies the line texts themselves.
curl_slist* header_list(const HttpHeaders& headers) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // A name with nothing after the colon removes that header. Without this, libcurl may announce
    // a larger body with "Expect: 100-continue" and wait before sending it.
    return curl_slist_append(list, "Expect:");
}

// Expects a freshly reset handle, as it sets options and clears none. A method left over from the
// previous hop would otherwise mix with the new one.
void apply_method(CURL* h, const std::string& method, const std::optional<std::string>& body) {
    if (text_utils::ascii_iequals(method, "GET")) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (text_utils::ascii_iequals(method, "HEAD")) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (text_utils::ascii_iequals(method, "POST")) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
        // The explicit size lets a body contain zero bytes; otherwise libcurl would stop at the
        // first one. The data is not copied, so hop.body must stay unchanged until the transfer
        // ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (text_utils::ascii_iequals(method, "POST")) {
        // A POST without a body needs an explicit empty one, or libcurl would try to read the data
        // from its read callback, by default standard input.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
}

// Everything of a transfer but its address, headers and method.
void configure(CURL* h, const HttpClient::Settings& settings, const std::string& ca_file,
               char* error_buffer, Transfer& transfer) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for time-outs, which is needed when transfers run in
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // send must see each 3xx answer itself in order to check the target and remove credentials
    // before anything is sent there.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

    // TLS is always verified; only the trusted CA set may change.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());

    // Time-outs: one for connecting (TLS handshake included), one for each
    // wait for data: less than 1 byte/s over that many seconds ends the transfer.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, settings.connect_timeout.count())));
    // Rounds up to whole seconds, as libcurl counts here: 1500 ms gives 2499 / 1000 = 2. Zero
    // becomes 1, because 0 would switch the check off.
    const long read_seconds =
        static_cast<long>(std::max<long long>(1, (settings.read_timeout.count() + 999) / 1000));
    // There is no limit on the total time, so a large answer may take as long as it needs while
    // data keeps flowing.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, read_seconds);

    // An empty string advertises and decodes every encoding this libcurl knows.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // This can stop an answer by its announced size before the body is read. on_body still has to
    // count, since the size may be missing and a compressed body grows when decoded.
    if (settings.max_body_size)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(*settings.max_body_size));

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (settings.address_allowed) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
    }
}

}  // namespace

// Tries IPv4 first, then IPv6. Host names, bracketed addresses and other text fail both
// conversions and give false.
bool is_public_address(const std::string& address) {
    unsigned char bytes[16] = {0};
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return public_ipv4(bytes);
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
    const bool first_80_zero = std::all_of(bytes, bytes + 10, [](unsigned char c) { return c == 0; });
    // An IPv4 address in IPv6 form is judged by its last four bytes, so a private one cannot pass
    // by being written differently.
    if (first_80_zero && bytes[10] == 0xFF && bytes[11] == 0xFF) return public_ipv4(bytes + 12);  // ::ffff:a.b.c.d
    if (first_80_zero && bytes[10] == 0 && bytes[11] == 0) return false;  // ::, ::1, ::a.b.c.d
    // 64:ff9b::/96 carries an IPv4 address.
    static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    // Same rule for translated addresses: with 10, 0, 0, 1 as the last four bytes the answer is
    // false.
    if (std::equal(bytes, bytes + 12, nat64)) return public_ipv4(bytes + 12);
    // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match.
    if ((bytes[0] & 0xFE) == 0xFC) return false;                      // fc00::/7 unique local
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return false;  // fe80::/10 link local
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0xC0) return false;  // fec0::/10 site local
    if (bytes[0] == 0xFF) return false;                               // multicast
    if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0D && bytes[3] == 0xB8) return false;  // documentation
    return true;
}

bool is_credential_header(std::string_view name) {
    for (std::string_view credential : {"x-api-key", "Authorization", "Proxy-Authorization", "Cookie"})
        if (text_utils::ascii_iequals(name, credential)) return true;
    return false;
}

std::string_view http_failure_name(HttpFailure failure) {
    switch (failure) {
        case HttpFailure::none: return "none";
        case HttpFailure::unreachable: return "unreachable";
        case HttpFailure::timeout: return "timeout";
        case HttpFailure::http_status: return "http_status";
        case HttpFailure::bad_body: return "bad_body";
        case HttpFailure::too_large: return "too_large";
        case HttpFailure::request_error: return "request_error";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new failure lacks a name.
    return "request_error";
}

// Replaces any earlier body and does not check that the text is JSON. Set a different Content-Type
// before the call, or a second one would stand beside the one added here.
void HttpRequest::set_json_body(std::string json_text) {
    body = std::move(json_text);
    bool has_type = std::any_of(headers.begin(), headers.end(),
                                [](const auto& h) { return text_utils::ascii_iequals(h.first, "Content-Type"); });
    if (!has_type) headers.emplace_back("Content-Type", "application/json");
}

// Returns a copy of the first match. For a header that may be repeated, such as Set-Cookie, go
// through headers directly.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (text_utils::ascii_iequals(key, name)) return value;
    return std::nullopt;
}

std::optional<boost::json::value> HttpResponse::json() const { return json_text::try_parse(body); }

HttpClient::HttpClient() : HttpClient(Settings{}) {}

HttpClient::HttpClient(Settings settings) : settings_(std::move(settings)) {}

HttpResponse HttpClient::get(const std::string& url, const HttpQuery& query,
                             const HttpHeaders& headers) const {
    HttpRequest request;
    request.url = url;
    request.query = query;
    request.headers = headers;
    return send(request);
}

HttpResponse HttpClient::post_json(const std::string& url, std::string json_text,
                                   const HttpHeaders& headers) const {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.set_json_body(std::move(json_text));
    return send(request);
}

// Every call has its own handle and Transfer and only reads settings_. Connections are reused
// between the hops of one call, not between calls.
HttpResponse HttpClient::send(const HttpRequest& request) const {
    // Must stay ahead of the CurlHandle below, whose construction already creates a libcurl
    // handle.
    global_init_once();
    HttpResponse response;
    CurlHandle curl;
    if (!curl.handle) {
        response.failure = HttpFailure::request_error;
        response.error = "could not create a transfer handle";
        return response;
    }
    CURL* h = curl.handle;
    Transfer transfer;
    transfer.response = &response;
    transfer.max_body_size = settings_.max_body_size;
    transfer.address_allowed = &settings_.address_allowed;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    const std::string ca_file = settings_.ca_file ? settings_.ca_file->string() : std::string();

    // libcurl resends every custom header on a redirect, wherever it leads, so
    // redirects are followed here, one transfer per hop on the same handle
    // (curl_easy_reset keeps its connections).
    Hop hop{with_query(h, request.url, request.query), request.method, request.body,
            request.headers};
    // Fixed for the whole chain, so credentials are measured against the origin the caller chose
    // and not against the previous hop.
    const std::optional<Origin> first_origin = origin_of(hop.url);
    bool credentials_dropped = false;
    // redirects counts those already followed. With max_redirects 30, the thirtieth is followed
    // and the next is refused; with 0 the first is refused.
    for (long redirects = 0;; ++redirects) {
        response.headers.clear();
        response.body.clear();
        transfer.too_large = false;
        transfer.refused_address.clear();
        // libcurl does not fill the buffer for every error. Emptying it prevents an old message
        // from being reported and lets the general text for the code take over.
        error_buffer[0] = '\0';
        curl_easy_reset(h);
        configure(h, settings_, ca_file, error_buffer, transfer);
        // The old list is freed only after the reset above, when the handle no longer points to
        // it.
        if (curl.headers) {
            curl_slist_free_all(curl.headers);
            curl.headers = nullptr;
        }
        curl.headers = header_list(hop.headers);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
        curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
        apply_method(h, hop.method, hop.body);

        const CURLcode code = curl_easy_perform(h);

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        const char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        response.effective_url = effective ? effective : hop.url;

        response.failure = classify(code, h, transfer);
        if (response.failure != HttpFailure::none) {
            response.error = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
            if (!transfer.refused_address.empty())
                response.error = "connection to " + transfer.refused_address + " refused by the address policy";
            // A transfer cut short has no trustworthy answer.
            response.status = status;
            // After too_large the part received within the limit stays available to the caller;
            // any other failed transfer leaves no body.
            if (response.failure != HttpFailure::too_large) response.body.clear();
            if (response.failure == HttpFailure::unreachable ||
                response.failure == HttpFailure::timeout)
                response.status = 0;
            return response;
        }
        response.status = status;

        const char* location = nullptr;
        // libcurl gives the target as an absolute address, even when the Location header is
        // relative. Without a target, or with following switched off, the 3xx answer is returned
        // as an ordinary one.
        if (settings_.follow_redirects && status >= 300 && status < 400)
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!location) break;

        // Ends the chain but keeps the status and headers of the redirect, so answered() is true
        // while ok() is false.
        auto refuse = [&](std::string reason) {
            response.failure = HttpFailure::request_error;
            response.error = std::move(reason);
            response.body.clear();
            return response;
        };
        if (redirects >= settings_.max_redirects)
            return refuse("Maximum (" + std::to_string(settings_.max_redirects) +
                          ") redirects followed");
        // Copied because the text belongs to the handle, which is reset before the next hop.
        const std::string next = location;
        const std::optional<Origin> next_origin = origin_of(next);
        if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https"))
            return refuse("Redirect to an unsupported address refused");
        // Compared with the current hop, not the first: a chain from http to https and back to
        // http is refused at its last step.
        const std::optional<Origin> current_origin = origin_of(hop.url);
        if (current_origin && current_origin->scheme == "https" && next_origin->scheme == "http")
            return refuse("Redirect from https to http refused");

        // An unreadable first origin counts as a different one, so the credentials are dropped.
        // They are erased from the hop itself and do not come back if a later redirect returns to
        // the first origin.
        if (!credentials_dropped && (!first_origin || !(*next_origin == *first_origin))) {
            std::erase_if(hop.headers, [&](const auto& header) {
                return is_credential_header(header.first) ||
                       std::any_of(request.secret_headers.begin(), request.secret_headers.end(),
                                   [&](const std::string& secret) {
                                       return text_utils::ascii_iequals(secret, header.first);
                                   });
            });
            credentials_dropped = true;
        }
        // As browsers do: 303 asks for the new address with GET; 301 and 302
        // turn a POST into a GET; 307 and 308 repeat the request as it was.
        const bool to_get = (status == 303 && !text_utils::ascii_iequals(hop.method, "HEAD")) ||
                            ((status == 301 || status == 302) &&
                             text_utils::ascii_iequals(hop.method, "POST"));
        // A PUT answered with 303 becomes a GET, while a PUT answered with 301 is repeated with
        // its body. HEAD stays HEAD in every case.
        if (to_get) {
            hop.method = "GET";
            hop.body.reset();
            // These two headers describe a body that is no longer sent.
            std::erase_if(hop.headers, [](const auto& header) {
                return text_utils::ascii_iequals(header.first, "Content-Type") ||
                       text_utils::ascii_iequals(header.first, "Content-Length");
            });
        }
        hop.url = next;
    }
    // Reached only when the chain ended with a completed answer. Body and headers stay, so callers
    // can read the server's explanation of the error.
    if (response.status >= 400) {
        response.failure = HttpFailure::http_status;
        response.error = "HTTP status " + std::to_string(response.status);
    }
    return response;
}

}  // namespace fiscora
