#pragma once
// Our REST layer for version 1 of the Gmail interface: the four calls the mail
// client needs, on an HTTP transport authorised with the account's OAuth
// credentials. The transport renews an expired or refused access token with
// the refresh-token grant, at most once per request; the renewed token lives
// for the rest of the job only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "fiscora/utils/http_client.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

class Logger;

// An answer of the interface with a status of 400 or more.
class GmailHttpError : public std::runtime_error {
public:
    GmailHttpError(long status, std::string body, const std::string& path);
    long status;
    std::string body;
};

// No usable answer: no connection, time-out, broken or unreadable body.
class GmailTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GmailCredentials {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::int64_t expiry = 0;  // seconds since the epoch (UTC)
    std::string client_id;
    std::string client_secret;
    std::string scope;
};

// One prepared call; it remembers whether its token was already renewed, so
// retries of the same request never renew twice.
struct GmailRequest {
    std::string path;  // below the base address, ids percent-encoded
    HttpQuery query;
    bool renewed = false;
};

class GmailRestService {
public:
    // A new access token and its expiry for a refresh token; nothing when the
    // grant failed (the renewer logs why).
    struct Renewed {
        std::string access_token;
        std::int64_t expiry = 0;
    };
    using Renewer = std::function<std::optional<Renewed>(const std::string& refresh_token)>;
    using Clock = std::function<std::int64_t()>;

    static constexpr int TIMEOUT_SECONDS = 60;

    GmailRestService(std::string base_url, GmailCredentials credentials, Renewer renewer, Clock clock,
                     std::optional<std::filesystem::path> ca_file);

    // users.labels.list, users.messages.list, users.messages.get (full format),
    // users.messages.attachments.get; userId "me".
    static GmailRequest labels_list(const std::optional<std::string>& page_token = std::nullopt);
    static GmailRequest messages_list(const std::string& label_id, const std::string& query, int max_results,
                                      const std::optional<std::string>& page_token = std::nullopt);
    static GmailRequest messages_get(const std::string& id);
    static GmailRequest attachments_get(const std::string& message_id, const std::string& id);

    // The answer as JSON. Throws GmailHttpError or GmailTransportError.
    Json execute(GmailRequest& request);

    // Drops the transport; later calls fail.
    void close();
    bool closed() const { return http_ == nullptr; }
    const GmailCredentials& credentials() const { return credentials_; }

    // Letters, digits and "-._~" as they are, every other byte as %XX.
    static std::string encode_path_segment(std::string_view text);

private:
    bool renew();
    HttpResponse send(const GmailRequest& request) const;

    std::string base_url_;
    GmailCredentials credentials_;
    Renewer renewer_;
    Clock clock_;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace fiscora
