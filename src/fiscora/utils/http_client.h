#pragma once
// The one HTTP client of the program (libcurl). Every network caller goes
// through it, so time-outs, TLS checks and the classification of failures are
// the same everywhere. It depends on nothing else of the program, so the
// kestrin module compiles it as well.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace fiscora {

// Header and query lists keep the order they are given in.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using HttpQuery = std::vector<std::pair<std::string, std::string>>;

// Why a request did not give a usable answer.
enum class HttpFailure {
    none,           // an answer with a status below 400
    unreachable,    // no connection, connect time-out, TLS handshake or certificate refused, connection broken
    timeout,        // connected, then no data within the read time-out
    http_status,    // an answer with status 400 or above (body and headers are kept)
    bad_body,       // the body could not be decoded (content encoding, malformed answer)
    too_large,      // the body passed max_body_size
    request_error,  // anything else: malformed address, too many redirects, unsupported scheme,
                    // a redirect from https to http
};

std::string_view http_failure_name(HttpFailure failure);

// Whether a header carries credentials whatever the caller says
// (x-api-key, Authorization, Proxy-Authorization, Cookie).
bool is_credential_header(std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpQuery query;                  // appended to url, percent-encoded
    HttpHeaders headers;              // sent in this order
    std::optional<std::string> body;  // sent as is
    // Names of further headers that carry credentials (case-insensitive). Like
    // x-api-key, Authorization and Cookie they are not sent on when a redirect
    // leaves the origin (scheme, host, port) of the request.
    std::vector<std::string> secret_headers;

    // Sets a JSON text body, with "Content-Type: application/json" unless a
    // Content-Type header is already given.
    void set_json_body(std::string json_text);
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::none;
    long status = 0;           // 0 when no answer came
    HttpHeaders headers;       // of the final answer, in arrival order
    std::string body;          // decoded body
    std::string error;         // readable reason of a failure
    std::string effective_url; // after redirects

    // True when an answer came, whatever its status.
    bool answered() const { return status != 0; }
    bool ok() const { return failure == HttpFailure::none; }
    // First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // The body decoded as JSON, or nothing when it is not JSON.
    std::optional<boost::json::value> json() const;
};

// True for a numeric address on the public internet: false for loopback,
// private, link-local, shared (100.64/10), unique-local, multicast,
// unspecified, broadcast and reserved ranges, IPv4-mapped forms included, and
// for any text that is not a numeric address.
bool is_public_address(const std::string& address);

class HttpClient {
public:
    struct Settings {
        std::chrono::milliseconds connect_timeout{5000};
        // Longest wait for data once connected (counted in whole seconds, at least 1).
        std::chrono::milliseconds read_timeout{15000};
        // Extra CA bundle to trust instead of the system's (test peers bring their own CA).
        std::optional<std::filesystem::path> ca_file;
        std::optional<std::size_t> max_body_size;
        // Redirects are followed by the client itself: never from https to http,
        // and without the credential headers once they leave the origin.
        bool follow_redirects = true;
        long max_redirects = 30;
        // Asked for every address a connection is about to be opened to,
        // redirects included (numeric text, IPv6 without brackets); false refuses
        // it and the request fails without an answer. Empty: every address.
        std::function<bool(const std::string& address)> address_allowed;
    };

    HttpClient();
    explicit HttpClient(Settings settings);

    const Settings& settings() const { return settings_; }

    // Never throws for network trouble: the failure is in the response.
    HttpResponse send(const HttpRequest& request) const;
    HttpResponse get(const std::string& url, const HttpQuery& query = {},
                     const HttpHeaders& headers = {}) const;
    HttpResponse post_json(const std::string& url, std::string json_text,
                           const HttpHeaders& headers = {}) const;

private:
    Settings settings_;
};

}  // namespace fiscora
