#pragma once
// The mail client of "Microsoft" accounts that sign in with OAuth2: Microsoft
// Graph version 1.0 called directly with the HTTP client. For each selected
// folder it lists the messages of the download window, reads the body and
// attachments of the candidates and hands them to the message pipeline.
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/email_client_base.h"
#include "fiscora/models/graph_api_error.h"
#include "fiscora/utils/http_client.h"

namespace fiscora {

// No usable answer from Graph: no connection, time-out, broken body.
class GraphTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MicrosoftGraphClient final : public EmailClientBase {
public:
    static constexpr int REQUEST_TIMEOUT = 60;
    static constexpr std::array<long, 5> RETRYABLE_HTTP_CODES{429, 500, 502, 503, 504};
    static constexpr std::array<std::string_view, 7> RETRYABLE_GRAPH_CODES{
        "timeout", "UnknownError", "ErrorServerBusy", "generalException",
        "ServiceUnavailable", "serviceUnavailable", "activityLimitReached"};

    MicrosoftGraphClient(EmailAccountConfig account, const ClientServices& services);
    ~MicrosoftGraphClient() override;

    ConnectOutcome connect() override;
    void fetch_attachments(const DownloadSink& sink) override;
    void disconnect() override;
    // Folder id and display path, top-level folders each followed by their descendants.
    std::vector<ServerMailbox> list_mailboxes() override;
    bool _is_retryable_error(const std::exception& error) const override;

    // The service's host (a setting) and "/v1.0".
    std::string GRAPH_BASE;
    // Empty until connect; then "Authorization" and "Content-Type".
    HttpHeaders headers;

    // One GET with one forced renewal on the first 401 of the call; 429 and
    // 5xx raise GraphAPIError, any other answer is given back.
    HttpResponse _graph_request_with_retry(const std::string& address, std::string_view description,
                                           const HttpQuery& query = {});
    // The JSON of a 200 answer; an invalid body is asked for again twice.
    Json _graph_get_json(const std::string& address, std::string_view description, const HttpQuery& query = {});
    // The `value` items of every page, following `@odata.nextLink` only under GRAPH_BASE.
    // `keep_read`: a page that fails ends the listing with what was read.
    std::vector<Json> _graph_get_pages(const std::string& address, std::string_view description,
                                       const HttpQuery& query, bool stop_at_empty_page, bool keep_read);
    bool _refresh_access_token();
    static GraphAPIError _parse_graph_error(long status, std::string_view body);
    static bool _is_mailbox_not_found_error(const std::exception& error);
    HttpQuery _set_graph_params(std::chrono::local_seconds start, std::chrono::local_seconds end) const;
    std::vector<ServerMailbox> _fetch_all_mailfolders();
    void _get_child_mailboxes(const std::string& parent_id, const std::string& parent_path,
                              std::vector<ServerMailbox>& out);
    std::optional<std::string> _resolve_mailbox_server_id(const std::string& name, JsonObject& entry);
    std::optional<std::string> _find_mailbox_id(const std::string& name) const;
    static std::string _obfuscate_id(std::string_view id);
    bool _process_mailboxes(const DownloadSink& sink);
    MessageParts _parse_graph_message(const std::vector<Json>& attachments, const JsonObject& body) const;

private:
    HttpResponse send(const std::string& address, const HttpQuery& query) const;

    std::unique_ptr<HttpClient> http_;
};

}  // namespace fiscora
