/*
 * Builds requests for the Gmail interface and runs them over one owned HTTP transport, returning
 * parsed JSON or throwing. The static builders only assemble a path and query; nothing is sent
 * until execute() gets the request. It may renew the token, sends, then sorts the outcome into an
 * HTTP error, a transport error or JSON. The credentials are shared state: a renewal overwrites
 * the access token, so later requests on the same object use the new one. After close(), the
 * builders still work but execute() throws.
 */
#include "fiscora/models/gmail_rest_service.h"

#include <fmt/format.h>

namespace fiscora {

namespace {

constexpr const char* USER_PATH = "/gmail/v1/users/me";

// The interface's own message, when its error envelope has one.
std::string message_of(const std::string& body) {
    // Any body of another shape gives an empty string, so building the exception never depends on
    // a well-formed answer. {"error":{"message":"Not Found"}} gives Not Found.
    const auto parsed = json_text::try_parse(body);
    if (!parsed || !parsed->is_object()) return {};
    const Json* error = parsed->as_object().if_contains("error");
    if (error == nullptr || !error->is_object()) return {};
    const Json* message = error->as_object().if_contains("message");
    return message != nullptr && message->is_string() ? std::string(message->as_string()) : std::string();
}

}  // namespace

// The base class is initialised before the members, so message_of() reads the answer before it is
// moved into body.
GmailHttpError::GmailHttpError(long status_code, std::string answer, const std::string& path)
    : std::runtime_error(fmt::format("HTTP {} when requesting {} returned \"{}\"", status_code, path,
                                     message_of(answer))),
      status(status_code),
      body(std::move(answer)) {}

GmailRestService::GmailRestService(std::string base_url, GmailCredentials credentials, Renewer renewer, Clock clock,
                                   std::optional<std::filesystem::path> ca_file)
    : base_url_(std::move(base_url)),
      credentials_(std::move(credentials)),
      renewer_(std::move(renewer)),
      clock_(std::move(clock)) {
    HttpClient::Settings settings;
    settings.connect_timeout = std::chrono::seconds(TIMEOUT_SECONDS);
    settings.read_timeout = std::chrono::seconds(TIMEOUT_SECONDS);
    settings.ca_file = std::move(ca_file);
    // The interface never redirects; an answer that does is not followed with the token.
    settings.follow_redirects = false;
    http_ = std::make_unique<HttpClient>(settings);
}

std::string GmailRestService::encode_path_segment(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // The unsigned value keeps bytes above 0x7F from turning negative where char is signed.
        // "a/b" becomes "a%2Fb", so an id cannot add a path segment.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += c;
        else
            out += fmt::format("%{:02X}", u);
    }
    return out;
}

GmailRequest GmailRestService::labels_list(const std::optional<std::string>& page_token) {
    GmailRequest request{std::string(USER_PATH) + "/labels", {}, false};
    if (page_token) request.query.emplace_back("pageToken", *page_token);
    return request;
}

GmailRequest GmailRestService::messages_list(const std::string& label_id, const std::string& query, int max_results,
                                             const std::optional<std::string>& page_token) {
    GmailRequest request{std::string(USER_PATH) + "/messages", {}, false};
    // This assignment replaces the whole list, so the page token has to be appended after it.
    request.query = {{"labelIds", label_id}, {"q", query}, {"maxResults", std::to_string(max_results)}};
    if (page_token) request.query.emplace_back("pageToken", *page_token);
    return request;
}

GmailRequest GmailRestService::messages_get(const std::string& id) {
    return {std::string(USER_PATH) + "/messages/" + encode_path_segment(id), {}, false};
}

GmailRequest GmailRestService::attachments_get(const std::string& message_id, const std::string& id) {
    return {std::string(USER_PATH) + "/messages/" + encode_path_segment(message_id) + "/attachments/" +
                encode_path_segment(id),
            {},
            false};
}

// On false the stored credentials are unchanged; on success the refresh token stays, as the
// grant's result carries none.
bool GmailRestService::renew() {
    if (!renewer_ || !credentials_.refresh_token || credentials_.refresh_token->empty()) return false;
    const auto fresh = renewer_(*credentials_.refresh_token);
    if (!fresh || fresh->access_token.empty()) return false;
    credentials_.access_token = fresh->access_token;
    credentials_.expiry = fresh->expiry;
    return true;
}

HttpResponse GmailRestService::send(const GmailRequest& request) const {
    HttpRequest out;
    out.url = base_url_ + request.path;
    out.query = request.query;
    // Built anew on each send, so a second send after renew() carries the new token.
    out.headers = {{"Authorization", "Bearer " + credentials_.access_token}, {"Accept", "application/json"}};
    return http_->send(out);
}

Json GmailRestService::execute(GmailRequest& request) {
    if (!http_) throw GmailTransportError("The Gmail transport is closed");
    // An expiry equal to the current time counts as expired: 1000 against a clock of 1000 renews.
    // Without a clock, only a 401 leads to a renewal.
    const bool expired = clock_ && credentials_.expiry <= clock_();
    if (expired && !request.renewed) {
        // Set before the attempt, so a failed renewal counts too. The old token is then still
        // sent, and a 401 goes straight to the caller as GmailHttpError.
        request.renewed = true;
        renew();
    }
    HttpResponse response = send(request);
    if (response.status == 401 && !request.renewed) {
        request.renewed = true;
        // If the renewal fails, the first 401 stays in response and is thrown below.
        if (renew()) response = send(request);
    }
    // Tested before ok(), so that an answered error keeps its status and body for the caller
    // instead of becoming a transport error.
    if (response.answered() && response.status >= 400) throw GmailHttpError(response.status, response.body, request.path);
    if (!response.ok()) throw GmailTransportError(std::string(http_failure_name(response.failure)) + ": " + response.error);
    std::string error;
    auto parsed = json_text::try_parse(response.body, &error);
    if (!parsed) throw GmailTransportError("Unreadable answer from the Gmail interface: " + error);
    return std::move(*parsed);
}

void GmailRestService::close() { http_.reset(); }

}  // namespace fiscora
