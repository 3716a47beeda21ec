#pragma once
// The mail client of every App Password account and of OAuth accounts outside
// Google and Microsoft, over our own IMAP4rev1 connection: sign-in, mailbox
// selection with repair of stored paths, date search paged under
// MESSAGELIMIT, fetch with retry and reconnect, and the mailbox walk (the
// generic one, and Gmail's search phases when the server is Gmail's).
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/email_client_base.h"
#include "fiscora/utils/imap_connection.h"

namespace fiscora {

class GenericIMAPClient : public EmailClientBase {
public:
    static constexpr std::string_view RETRYABLE_KEYWORDS[] = {
        "socket error", "connection reset", "connection aborted", "broken pipe", "eof occurred",
        "timed out",    "timeout",          "try again",          "temporary",   "unavailable"};
    static constexpr std::string_view RETRYABLE_IMAP_CODES[] = {"INUSE",    "LIMIT",     "TRYAGAIN",
                                                                "OVERQUOTA", "SERVERBUG", "UNAVAILABLE"};
    static constexpr std::string_view PERMANENT_IMAP_CODES[] = {
        "CANNOT",       "NOPERM",        "EXPIRED",         "CLIENTBUG",           "CORRUPTION",          "NONEXISTENT",
        "CONTACTADMIN", "ALREADYEXISTS", "PRIVACYREQUIRED", "AUTHORIZATIONFAILED", "AUTHENTICATIONFAILED"};
    static constexpr long long NOOP_EVERY = 2000;

    GenericIMAPClient(EmailAccountConfig account, const ClientServices& services);
    ~GenericIMAPClient() override;

    ConnectOutcome connect() override;
    void fetch_attachments(const DownloadSink& sink) override;
    void disconnect() override;
    // Server path and its normalised name, in LIST order; empty on any failure.
    std::vector<ServerMailbox> list_mailboxes() override;
    bool _is_retryable_error(const std::exception& error) const override;

    struct SelectOutcome {
        std::string status;  // "OK", "NO", "BAD" or "ERROR"
        std::string error;
    };
    SelectOutcome _select_imap_mailbox(const std::string& name, const std::string& server_path);
    std::optional<std::string> _resolve_mailbox_server_id(const std::string& name, JsonObject& entry, bool proactive);

    struct MailboxIdsOutcome {
        bool ok = false;
        std::string message;
        std::string mailbox;
        std::vector<std::string> ids;  // highest number first
    };
    MailboxIdsOutcome _get_email_ids_for_mailbox(const std::string& name, JsonObject& entry,
                                                 std::chrono::local_seconds start, std::chrono::local_seconds end);
    // The FETCH answer; raises once its retries are spent or the error is permanent.
    ImapResponse _imap_fetch_with_retry(const std::string& email_id, const std::string& mailbox,
                                        const std::string& items = "(RFC822)");
    bool _attempt_reconnect();
    bool _reselect_active_mailbox();
    bool _is_connection_alive();

    struct ParsedImapError {
        std::string code;  // empty without one
        std::string message;
    };
    static ParsedImapError _parse_imap_error(const std::exception& error);

    static std::string _format_imap_date(std::chrono::local_days day);
    static std::string _imap_search_criteria(std::chrono::local_seconds start, std::chrono::local_seconds end);

    void _load_capabilities();
    void _ensure_capabilities_loaded();
    std::optional<std::vector<std::string>> _search_message_ids(std::chrono::local_seconds start,
                                                                std::chrono::local_seconds end,
                                                                const std::string& mailbox);
    std::vector<std::string> _search_with_message_limit(std::chrono::local_seconds start,
                                                        std::chrono::local_seconds end, const std::string& mailbox);
    enum class Chunk { Month, Week, Day };
    std::vector<std::string> _search_range_paginated(std::chrono::local_seconds start, std::chrono::local_seconds end,
                                                     const std::string& mailbox, Chunk chunk);
    std::optional<std::vector<std::string>> _search_range(std::chrono::local_seconds start,
                                                          std::chrono::local_seconds end, const std::string& mailbox);
    static std::chrono::local_seconds _next_chunk_delta(std::chrono::local_seconds from, Chunk chunk);

    // The walk over the selected mailboxes; returns early when the sink refuses.
    void _process_mailboxes(const DownloadSink& sink);
    // The raw query of the link phase; empty when there is none.
    std::string _gmail_link_query();

    const std::optional<std::set<std::string>>& capabilities() const { return _capabilities; }
    std::optional<long long> message_limit() const { return _message_limit; }
    bool supports_partial() const { return _supports_partial; }
    ImapConnection* connection() { return client_connection.get(); }

protected:
    std::unique_ptr<ImapConnection> client_connection;
    std::optional<std::set<std::string>> _capabilities;
    std::optional<long long> _message_limit;
    bool _supports_partial = false;
    std::optional<std::string> _active_mailbox_server_id;

private:
    void walk_generic(const DownloadSink& sink);
    void keep_alive(std::size_t index);
    void report_fetch_error(const std::string& id, const std::string& mailbox, const std::exception& error,
                            const DownloadSink& sink);
    // The whole message, or nothing when the fetch failed (logged and reported).
    std::optional<std::string> fetch_whole_message(const std::string& id, const std::string& mailbox,
                                                   const DownloadSink& sink);
    void walk_gmail(const DownloadSink& sink);
    ImapConnection::Options connection_options() const;
    void mark_synchronized(const std::string& name);
};

}  // namespace fiscora
