#pragma once
// The mail client of "Google" accounts that sign in with OAuth2: the Gmail
// interface (version 1) through our REST layer. Candidate messages are found
// with the four Gmail search phases, restricted to each mailbox's label.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/email_client_base.h"
#include "fiscora/models/gmail_rest_service.h"

namespace fiscora {

class GmailAPIClient final : public EmailClientBase {
public:
    static constexpr std::array<long, 5> RETRYABLE_HTTP_CODES{429, 500, 502, 503, 504};
    static constexpr std::array<std::string_view, 4> RETRYABLE_GMAIL_REASONS{
        "backendError", "internalError", "rateLimitExceeded", "userRateLimitExceeded"};
    static constexpr int MAX_RESULTS = 500;

    GmailAPIClient(EmailAccountConfig account, const ClientServices& services);
    ~GmailAPIClient() override;

    ConnectOutcome connect() override;
    void fetch_attachments(const DownloadSink& sink) override;
    void disconnect() override;
    // Label id and name, in the interface's order; empty on failure.
    std::vector<ServerMailbox> list_mailboxes() override;
    bool _is_retryable_error(const std::exception& error) const override;

    struct GmailErrorDetails {
        long status = 0;
        std::string code;
        std::string message;
        JsonArray errors;
    };
    static GmailErrorDetails _parse_gmail_error(const GmailHttpError& error);
    static bool _is_mailbox_not_found_error(const std::exception& error);

    Json _execute_with_retry(GmailRequest request, std::string_view description);
    // The label id found for a configured name (entry and repair map updated), or nothing.
    std::optional<std::string> _resolve_mailbox_server_id(const std::string& name, JsonObject& entry);
    // Message ids of a label for a query, every page.
    std::vector<std::string> _fetch_all_gmail_messages(const std::string& label_id, const std::string& query);
    std::vector<std::string> _search_and_fetch_gmail_messages(const std::string& name, JsonObject& entry,
                                                              const std::string& query);
    // Returns false when the sink refused an event.
    bool _process_mailboxes(const DownloadSink& sink);
    // Throws when an attachment cannot be read.
    MessageParts _parse_gmail_message_payload(const JsonObject& payload, const std::string& message_id);

    // "(from:a OR from:b OR <terms>)", or empty when there is nothing to look for.
    std::string link_query() const;

    GmailRestService* service() const { return service_.get(); }

private:
    std::vector<ServerMailbox> list_labels();
    void walk_parts(const JsonObject& part, const std::string& message_id, MessageParts& parts);

    std::unique_ptr<GmailRestService> service_;
};

}  // namespace fiscora
