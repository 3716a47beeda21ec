/*
 * Speaks IMAP for one mail account: signs in, finds and selects mailboxes, searches them by date
 * and fetches messages. connect() builds the ImapConnection that the other methods share through
 * client_connection, and a missing connection is raised as an abort inside each command method, so
 * it takes the same error path as a dropped one. A mailbox goes through
 * _get_email_ids_for_mailbox(), which selects it, repairs its stored path if need be, remembers it
 * as active and then searches. _imap_fetch_with_retry() relies on that memory: after a reconnect
 * the session has no mailbox selected, and the active one must be selected again before the next
 * FETCH. Capabilities are read once per session and decide whether a search runs whole or in
 * chunks.
 */
#include "fiscora/models/generic_imap_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include "fiscora/models/oauth2_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/text_utils.h"

using namespace std::chrono;

namespace fiscora {

namespace {

// How a stored mailbox name and a server's are compared.
std::string folder_key(std::string_view text) {
    // Trimming and ASCII upper-casing make " Facturas " and "FACTURAS" the same key; letters
    // outside ASCII keep their case.
    return text_utils::ascii_upper(text_utils::trim(text, text_utils::JSON_BLANKS));
}

template <std::size_t N>
bool among(const std::string_view (&table)[N], std::string_view value) {
    // The comparison is exact, so a code in another letter case than the table's is not found.
    return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// Connection failures that count as the network's: name lookup, connect,
// handshake, certificate, time-out or a closed socket.
bool is_network_failure(const std::exception& error) {
    if (dynamic_cast<const ImapSocketError*>(&error) != nullptr) return true;
    // This also takes in classes derived from std::system_error, whatever operation raised them.
    if (dynamic_cast<const std::system_error*>(&error) != nullptr) return true;
    if (const auto* abort = dynamic_cast<const ImapAbort*>(&error)) return abort->network_failure();
    return false;
}

// A dead connection for the fetch retry: any abort or network failure.
bool is_dead_connection(const std::exception& error) {
    // Wider than is_network_failure(): an abort whose network_failure() is false still leaves a
    // session that needs a reconnect.
    return is_network_failure(error) || dynamic_cast<const ImapAbort*>(&error) != nullptr;
}

// A missing key and a value that is not a string both give an empty text, so callers have one case
// to test.
std::string text_of(const JsonObject& entry, std::string_view key) {
    const Json* v = entry.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Only the space character separates words, and runs of spaces yield no empty words: "SEARCH  4 7"
// gives "SEARCH", "4" and "7".
std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

GenericIMAPClient::GenericIMAPClient(EmailAccountConfig account, const ClientServices& services)
    : EmailClientBase(std::move(account), services) {}

// Releases the connection without going through disconnect(), so the explicit logout there does
// not take place on this path.
GenericIMAPClient::~GenericIMAPClient() {
    try {
        client_connection.reset();
    } catch (...) {
    }
}

ImapConnection::Options GenericIMAPClient::connection_options() const {
    ImapConnection::Options options;
    options.host = account_.server;
    options.port = account_.port;
    // Any value other than "SSL" and "STARTTLS" ends up as Plain here. connect() must therefore
    // reject unknown types before it asks for these options.
    options.security = account_.security_type == "SSL"        ? ImapConnection::Security::Tls
                       : account_.security_type == "STARTTLS" ? ImapConnection::Security::StartTls
                                                              : ImapConnection::Security::Plain;
    options.ca_file = services_.settings->ca_file;
    options.timeout = services_.settings->imap_timeout;
    return options;
}

// Retries network failures only; a refused sign-in, a failed token renewal or an unknown security
// type returns at once. Failures come back in the outcome and not as exceptions.
ConnectOutcome GenericIMAPClient::connect() {
    const std::string& security = account_.security_type;
    const std::string masked = UtilsModel::obfuscate_email(account_.email_address);
    // Checked before the loop because connection_options() would turn a mistyped security type
    // into a connection without TLS.
    if (security != "SSL" && security != "STARTTLS" && security != "NONE") {
        const std::string e = "Unsupported IMAP security type: " + security;
        if (logger) logger->error("Error connecting to the email server: " + e);
        return {false, "Error connecting to the email server: " + e};
    }
    for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
        try {
            // The old connection is dropped first, so two sessions of this client are not held
            // open side by side while the new one signs in.
            client_connection.reset();
            auto connection = std::make_unique<ImapConnection>(connection_options());
            if (security == "NONE" && logger)
                logger->warning(fmt::format("[IMAP] Connecting to {}:{} for {} without TLS (security type NONE)",
                                            account_.server, account_.port, masked));
            if (account_.auth_type == "App Password") {
                connection->login(account_.email_address, account_.app_password.value_or(""));
            } else {
                if (oauth2() == nullptr) return {false, "Error validating access token"};
                // Expiry is compared in whole seconds since the Unix epoch; the injected clock,
                // when there is one, replaces the system's.
                const long long now = duration_cast<seconds>(
                                          (services_.clock ? services_.clock() : system_clock::now()).time_since_epoch())
                                          .count();
                // An unknown expiry is passed as JSON null, which keeps it distinct from an expiry
                // of 0.
                const Json expires = account_.expires_at ? Json(*account_.expires_at) : Json(nullptr);
                const RenewalOutcome token = oauth2()->get_valid_access_token(
                    expires, now, account_.access_token.value_or(""), account_.refresh_token, account_.provider,
                    account_.email_address, account_.business_id);
                if (!token.ok)
                    return {false, token.message.empty() ? std::string("Error validating access token") : token.message};
                // The renewed values are kept in the account so that a later connect(), such as
                // the one in _attempt_reconnect(), starts from them. The refresh token is replaced
                // only when a new one came back; otherwise the old one stays in use.
                account_.access_token = token.triple.access_token;
                account_.expires_at = token.triple.expires_at;
                if (token.triple.refresh_token) account_.refresh_token = token.triple.refresh_token;
                connection->authenticate_xoauth2(account_.email_address, token.triple.access_token);
            }
            // The connection is published only after sign-in succeeded. An exception before this
            // point destroys the local object and leaves client_connection null.
            client_connection = std::move(connection);
            connected = true;
            if (logger) logger->info("Authenticated successfully for " + masked);
            return {true, "Authenticated successfully"};
        } catch (const std::exception& e) {
            if (!is_network_failure(e)) {
                if (logger) logger->error(std::string("Error connecting to the email server: ") + e.what());
                return {false, std::string("Error connecting to the email server: ") + e.what()};
            }
            // The last attempt returns its error without waiting, as no further try would follow.
            if (attempt + 1 >= MAX_RETRIES) {
                if (logger)
                    logger->error(fmt::format("Error connecting to the email server after {} attempts: {}", MAX_RETRIES,
                                              e.what()));
                return {false, std::string("Error connecting to the email server: ") + e.what()};
            }
            // The wait doubles with each attempt: attempt 0 waits the base delay, attempt 1 twice
            // that, attempt 2 four times.
            const double wait = RETRY_BASE_DELAY * std::pow(2.0, attempt);
            if (logger)
                logger->warning(fmt::format("[Retry] Connecting to the email server failed (attempt {}/{}): {}. "
                                            "Waiting {}s",
                                            attempt + 1, MAX_RETRIES, e.what(), static_cast<int>(wait)));
            sleep_for(duration<double>(wait));
        }
    }
    // Reached only if MAX_RETRIES is below 1, since each pass of the loop either returns or leaves
    // another attempt to come.
    return {false, "Error connecting to the email server: no attempt left"};
}

// May be called again after it has run: without a connection it returns at once. A logout that
// fails on a dead connection is only logged, and the connection is still released.
void GenericIMAPClient::disconnect() {
    if (!client_connection) return;
    if (!client_connection->logged_out()) {
        try {
            client_connection->logout();
        } catch (const std::exception& e) {
            if (logger) logger->warning(std::string("Connection already dead during disconnect: ") + e.what());
        }
    }
    client_connection.reset();
    connected = false;
}

std::vector<ServerMailbox> GenericIMAPClient::list_mailboxes() {
    try {
        if (!client_connection) throw ImapAbort(ImapAbort::Kind::Closed, "socket error: not connected");
        const ImapResponse response = client_connection->command("LIST", {ImapArg::string(""), ImapArg::string("*")});
        if (!response.ok()) {
            if (logger) logger->error("Failed to list mailboxes.");
            return {};
        }
        std::vector<std::string> lines;
        for (const ImapUntagged* item : response.named("LIST")) {
            // The normalizer gets the line without its leading "LIST ", which is five characters;
            // a line no longer than that becomes an empty string, so each response still has its
            // entry.
            std::string line = item->flattened();
            lines.push_back(line.size() > 5 ? line.substr(5) : std::string());
        }
        std::vector<ServerMailbox> out;
        for (const MailboxPath& folder : mailbox_normalizer.find_mailbox_by_flags(lines))
            out.push_back({folder.path, folder.name});
        return out;
    } catch (const std::exception& e) {
        if (logger) logger->error(std::string("Error listing mailboxes: ") + e.what());
        return {};
    }
}

// The server's own text is preferred to what(), because the response code is looked for in the
// chosen text and what() may hold wording added on this side.
GenericIMAPClient::ParsedImapError GenericIMAPClient::_parse_imap_error(const std::exception& error) {
    ParsedImapError out;
    const auto* imap = dynamic_cast<const ImapError*>(&error);
    out.message = imap != nullptr && !imap->server_text().empty() ? imap->server_text() : std::string(error.what());
    out.code = mail::imap_response_code(out.message).value_or("");
    return out;
}

// Defaults differ by kind of error. Network failures are retried; other aborts are retried unless
// they carry a permanent code; other IMAP errors are retried only for a listed code or, lacking a
// code, for a keyword in the text. Anything else is judged by keywords alone.
bool GenericIMAPClient::_is_retryable_error(const std::exception& error) const {
    const auto has_keyword = [](std::string_view text) {
        const std::string l = text_utils::ascii_lower(text);
        return std::any_of(std::begin(RETRYABLE_KEYWORDS), std::end(RETRYABLE_KEYWORDS),
                           [&](std::string_view k) { return l.find(k) != std::string::npos; });
    };
    if (is_network_failure(error)) return true;
    if (dynamic_cast<const ImapAbort*>(&error) != nullptr) {
        const ParsedImapError parsed = _parse_imap_error(error);
        if (!parsed.code.empty() && among(PERMANENT_IMAP_CODES, parsed.code)) {
            if (logger) logger->warning("[Retry] Non-retryable IMAP abort [" + parsed.code + "]: " + parsed.message);
            return false;
        }
        return true;
    }
    if (dynamic_cast<const ImapError*>(&error) != nullptr) {
        const ParsedImapError parsed = _parse_imap_error(error);
        // A code settles the matter without a look at the keywords: NOPERM with the word
        // "temporary" in its text is still not retried.
        if (!parsed.code.empty()) {
            if (among(RETRYABLE_IMAP_CODES, parsed.code)) return true;
            if (logger) logger->warning("[Retry] Non-retryable IMAP error [" + parsed.code + "]: " + parsed.message);
            return false;
        }
        if (has_keyword(parsed.message)) return true;
        if (logger) logger->warning("[Retry] Non-retryable IMAP error: " + parsed.message);
        return false;
    }
    return has_keyword(error.what());
}

std::string GenericIMAPClient::_format_imap_date(local_days day) {
    const year_month_day ymd{day};
    // Months count from 1 and the table from 0, hence the m - 1 below.
    const unsigned m = static_cast<unsigned>(ymd.month());
    return fmt::format("{:02}-{}-{:04}", static_cast<unsigned>(ymd.day()), mail::MONTH_ABBREVIATIONS[m - 1].text,
                       static_cast<int>(ymd.year()));
}

// Widens the window to whole days. SINCE includes its day and BEFORE excludes its own, so a window
// from 10 March 08:00 to 12 March 10:00 asks for SINCE the 9th and BEFORE the 13th, which covers
// the 9th to the 12th. The answer can hold messages outside the exact times.
std::string GenericIMAPClient::_imap_search_criteria(local_seconds start, local_seconds end) {
    return "SINCE " + _format_imap_date(floor<days>(start) - days(1)) + " BEFORE " +
           _format_imap_date(floor<days>(end) + days(1));
}

// Asks the server for its capabilities and derives the message limit and paging support from them.
// A failure is not passed on: the set already held by the connection is used instead, or an empty
// one without a connection.
void GenericIMAPClient::_load_capabilities() {
    std::set<std::string> capabilities;
    bool answered = false;
    try {
        if (!client_connection) throw ImapAbort(ImapAbort::Kind::Closed, "socket error: not connected");
        const ImapResponse response = client_connection->command("CAPABILITY");
        if (response.ok()) {
            const auto lines = response.named("CAPABILITY");
            if (!lines.empty()) {
                // Names are upper-cased so the lookups below can compare exactly. The first word
                // is the response name itself and is taken out again.
                for (auto& word : split_blanks(lines.front()->head())) capabilities.insert(text_utils::ascii_upper(word));
                capabilities.erase("CAPABILITY");
                answered = true;
            }
        }
    } catch (const std::exception& e) {
        if (logger) logger->warning(std::string("Error retrieving capabilities: ") + e.what());
    }
    if (!answered && client_connection) capabilities = client_connection->capabilities();
    // Cleared first so that a limit from an earlier session does not outlive a reconnect.
    _message_limit.reset();
    for (const auto& capability : capabilities) {
        if (capability.rfind("MESSAGELIMIT=", 0) != 0) continue;
        // The prefix is 13 characters long, so "MESSAGELIMIT=1000" leaves "1000".
        const std::string value = capability.substr(13);
        // At most 17 digits are accepted, which fits a long long, so std::stoll cannot overflow.
        // An empty value, a sign or a zero ends in the warning, and no limit is set.
        const bool digits = !value.empty() && value.size() < 18 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        if (digits && std::stoll(value) > 0) {
            _message_limit = std::stoll(value);
            if (logger) logger->info(fmt::format("[IMAP MESSAGELIMIT] Server limit: {} messages", *_message_limit));
        } else if (logger) {
            logger->warning("[IMAP MESSAGELIMIT] Invalid value: " + value);
        }
        break;
    }
    _supports_partial = capabilities.contains("PARTIAL");
    if (_message_limit && _supports_partial && logger)
        logger->info("[IMAP Pagination] RFC 9738 paging active (MESSAGELIMIT and PARTIAL)");
    else if (_message_limit && logger)
        logger->warning("[IMAP Pagination] MESSAGELIMIT without PARTIAL: searching the whole window at once");
    // Even an empty set counts as loaded, so the server is not asked again until
    // _attempt_reconnect() resets this field.
    _capabilities = std::move(capabilities);
}

void GenericIMAPClient::_ensure_capabilities_loaded() {
    if (!_capabilities) _load_capabilities();
}

// Searches whichever mailbox is selected; `mailbox` only names it in the log. An empty list means
// the search succeeded without a match, while nullopt means it failed, and callers treat the two
// differently.
std::optional<std::vector<std::string>> GenericIMAPClient::_search_range(local_seconds start, local_seconds end,
                                                                         const std::string& mailbox) {
    try {
        if (!client_connection) throw ImapAbort(ImapAbort::Kind::Closed, "socket error: not connected");
        const ImapResponse response =
            client_connection->command("SEARCH", {ImapArg::raw(_imap_search_criteria(start, end))});
        if (!response.ok()) {
            if (logger) logger->warning(fmt::format("[IMAP Search] SEARCH in {} answered {}", mailbox, response.status));
            return std::nullopt;
        }
        const auto lines = response.named("SEARCH");
        std::vector<std::string> ids;
        // An OK answer without a SEARCH line counts as no matches. Otherwise the first line is
        // used, and its first word is the response name.
        if (!lines.empty()) {
            ids = split_blanks(lines.front()->head());
            if (!ids.empty()) ids.erase(ids.begin());  // "SEARCH"
        }
        return ids;
    } catch (const std::exception& e) {
        // The kind of error changes only the log text; no reconnect is tried here.
        if (is_dead_connection(e)) {
            if (logger) logger->error(fmt::format("[IMAP Search] Connection lost during SEARCH in {}: {}", mailbox, e.what()));
        } else if (logger) {
            logger->error(fmt::format("[IMAP Search] Error searching {}: {}", mailbox, e.what()));
        }
        return std::nullopt;
    }
}

local_seconds GenericIMAPClient::_next_chunk_delta(local_seconds from, Chunk chunk) {
    switch (chunk) {
        case Chunk::Day:
            return from + days(1);
        case Chunk::Week:
            return from + days(7);
        case Chunk::Month:
            break;
    }
    const local_days day = floor<days>(from);
    // Adding a month can give a day that does not exist: 31 January becomes 31 February, which is
    // pulled back to the last of February. The time of day is added back below, so 31 January
    // 08:00 leads to 28 February 08:00 in a common year.
    year_month_day next = year_month_day{day} + months(1);
    if (!next.ok()) next = next.year() / next.month() / last;
    return local_days{next} + (from - day);
}

// Walks the window in adjoining chunks and splits a chunk further when its answer reaches the
// server's limit. Each search is widened by a day at both ends, so neighbouring chunks return some
// of the same messages; `seen` keeps the first occurrence of each.
std::vector<std::string> GenericIMAPClient::_search_range_paginated(local_seconds start, local_seconds end,
                                                                    const std::string& mailbox, Chunk chunk) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto add = [&](const std::vector<std::string>& ids) {
        for (const auto& id : ids)
            if (seen.insert(id).second) out.push_back(id);
    };
    for (local_seconds cursor = start; cursor < end;) {
        // The last chunk is cut at the end of the window, which also makes the cursor reach `end`
        // and stop the loop.
        const local_seconds next = std::min(_next_chunk_delta(cursor, chunk), end);
        const auto ids = _search_range(cursor, next, mailbox);
        // A failed chunk leaves a gap and the walk goes on. The result is still a list, so the gap
        // shows only in the log.
        if (!ids) {
            if (logger)
                logger->warning(fmt::format("[IMAP Pagination] Range {} to {} of {} failed; left out",
                                            _format_imap_date(floor<days>(cursor)), _format_imap_date(floor<days>(next)),
                                            mailbox));
        } else if (_message_limit && static_cast<long long>(ids->size()) >= *_message_limit) {
            // A day is the smallest chunk, so its ids are kept as they are and the possible loss
            // is logged.
            if (chunk == Chunk::Day) {
                if (logger)
                    logger->error(fmt::format("[IMAP Pagination] {} messages on {} in {} reach the server limit. "
                                              "Results may be INCOMPLETE.",
                                              ids->size(), _format_imap_date(floor<days>(cursor)), mailbox));
                add(*ids);
            } else {
                // Months split into weeks and weeks into days, so the recursion goes at most three
                // levels deep. The ids of the oversized answer are dropped, because the finer
                // searches cover the same range.
                add(_search_range_paginated(cursor, next, mailbox, chunk == Chunk::Month ? Chunk::Week : Chunk::Day));
            }
        } else {
            add(*ids);
        }
        cursor = next;
    }
    return out;
}

std::vector<std::string> GenericIMAPClient::_search_with_message_limit(local_seconds start, local_seconds end,
                                                                       const std::string& mailbox) {
    return _search_range_paginated(start, end, mailbox, Chunk::Month);
}

std::optional<std::vector<std::string>> GenericIMAPClient::_search_message_ids(local_seconds start, local_seconds end,
                                                                               const std::string& mailbox) {
    _ensure_capabilities_loaded();
    // Chunking needs both capabilities; with a limit but no PARTIAL the window is searched whole.
    // Only that single search can return nullopt.
    if (_message_limit && _supports_partial) return _search_with_message_limit(start, end, mailbox);
    return _search_range(start, end, mailbox);
}

// Turns exceptions into the status "ERROR", so callers need only compare with "OK". For "INBOX"
// the server path is ignored and the name is sent as an atom.
GenericIMAPClient::SelectOutcome GenericIMAPClient::_select_imap_mailbox(const std::string& name,
                                                                         const std::string& server_path) {
    try {
        if (!client_connection) throw ImapAbort(ImapAbort::Kind::Closed, "socket error: not connected");
        // A line break in the path would end the command early and make the server read the rest
        // as a new one.
        if (name != "INBOX" && !imap_argument_safe(server_path))
            throw ImapError("Mailbox path holds CR, LF or NUL");
        const ImapResponse response =
            name == "INBOX" ? client_connection->command("SELECT", {ImapArg::atom("INBOX")})
                            : client_connection->command("SELECT", {ImapArg::string(server_path)});
        return {response.status, ""};
    } catch (const std::exception& e) {
        if (logger) logger->error(fmt::format("Error selecting mailbox {}: {}", name, e.what()));
        return {"ERROR", e.what()};
    }
}

// Sends a NOOP, so the answer reflects the server's state and not just the local flag; a refusal
// and an exception both count as dead.
bool GenericIMAPClient::_is_connection_alive() {
    if (!client_connection || client_connection->logged_out()) return false;
    try {
        return client_connection->command("NOOP").ok();
    } catch (const std::exception&) {
        return false;
    }
}

// Looks the mailbox up in the server's list and returns its path. `proactive` is true when no path
// was stored and false after a failed SELECT. On success the path is corrected where it is stored;
// a mailbox missing from a non-empty list is dropped from the selection.
std::optional<std::string> GenericIMAPClient::_resolve_mailbox_server_id(const std::string& name, JsonObject& entry,
                                                                         bool proactive) {
    if (proactive) {
        if (logger) logger->info(fmt::format("[Mailbox Resolve] Looking up the server path of mailbox '{}'", name));
    } else {
        if (logger)
            logger->warning(fmt::format("[Mailbox Auto-Repair] SELECT failed for mailbox '{}'; looking it up on the server",
                                        name));
        // The SELECT may have failed because the connection died and not because the path is
        // wrong, so the connection is tested first and a reconnect is tried only if the test
        // fails.
        if (!_is_connection_alive() && !_attempt_reconnect()) return std::nullopt;
    }
    // The list is fetched once and reused for later mailboxes.
    if (!_server_mailboxes_cache) _server_mailboxes_cache = list_mailboxes();
    // list_mailboxes() also answers with an empty list when it fails, so this is not taken as
    // proof that the mailbox is gone and the selection is left as it is.
    if (_server_mailboxes_cache->empty()) {
        if (logger) logger->error("[Mailbox Auto-Repair] The server listed no mailboxes");
        return std::nullopt;
    }
    // The name is normalised before it is compared, and used as it stands when the normalizer
    // gives nothing.
    const std::string target = folder_key(mailbox_normalizer.normalize_mailbox_name(name, true).value_or(name));
    for (const ServerMailbox& folder : *_server_mailboxes_cache) {
        if (folder_key(folder.name) != target && folder_key(folder.server_id) != target) continue;
        const std::string old_path = text_of(entry, "server_id");
        // The path goes into the caller's entry, into the account's own selection when it holds an
        // object under that name, and into the list of repairs, so that they agree.
        entry["server_id"] = folder.server_id;
        if (Json* stored = account_.mailboxes_selected.if_contains(name); stored != nullptr && stored->is_object())
            stored->as_object()["server_id"] = folder.server_id;
        _repaired_mailboxes[name] = folder.server_id;
        if (logger)
            logger->info(fmt::format("[Mailbox Auto-Repair] Mailbox '{}': '{}' -> '{}'", name, old_path, folder.server_id));
        return folder.server_id;
    }
    if (logger)
        logger->warning(fmt::format("[Mailbox Auto-Repair] Mailbox '{}' not found on the server (it may have been "
                                    "deleted or moved by the user); removed from the selected mailboxes",
                                    name));
    account_.mailboxes_selected.erase(name);
    _note_deleted_mailbox(name);
    return std::nullopt;
}

// Returns the mailbox's message numbers, highest first. A failed SELECT gets one repair and one
// more try; after that the outcome carries the error.
GenericIMAPClient::MailboxIdsOutcome GenericIMAPClient::_get_email_ids_for_mailbox(const std::string& name,
                                                                                   JsonObject& entry,
                                                                                   local_seconds start,
                                                                                   local_seconds end) {
    std::string server_id = text_of(entry, "server_id");
    // Without a stored path the mailbox name serves as one, unless the lookup finds better. INBOX
    // needs no lookup, as it is selected by its name.
    if (server_id.empty()) {
        server_id = name;
        if (name != "INBOX") {
            if (const auto found = _resolve_mailbox_server_id(name, entry, true)) server_id = *found;
        }
    }
    SelectOutcome selected = _select_imap_mailbox(name, server_id);
    if (selected.status != "OK") {
        const auto found = _resolve_mailbox_server_id(name, entry, false);
        if (!found) return {false, "Mailbox not found on server: " + name, name, {}};
        server_id = *found;
        selected = _select_imap_mailbox(name, server_id);
        if (selected.status != "OK")
            return {false, fmt::format("Error selecting mailbox after auto-repair: {} ({})", server_id, selected.error),
                    name, {}};
    }
    // Set only after a successful SELECT, and before the search, so _reselect_active_mailbox()
    // returns to a mailbox the server has accepted.
    _active_mailbox_server_id = name == "INBOX" ? std::string("INBOX") : server_id;
    auto ids = _search_message_ids(start, end, name);
    if (!ids) return {false, "Error searching emails in mailbox: " + name, name, {}};
    std::vector<std::string> numbers;
    // Words that are not plain digits are dropped, as the ids later go into FETCH commands and the
    // sort below depends on digits only.
    for (auto& id : *ids)
        if (!id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); }))
            numbers.push_back(std::move(id));
    std::sort(numbers.begin(), numbers.end(), [](const std::string& a, const std::string& b) {
        // Orders numeric strings without converting them, so no size of number overflows: a longer
        // one is larger, and equal lengths compare as text. "1000" comes before "999", and "999"
        // before "998".
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    });
    return {true, "Email IDs retrieved successfully from " + name, name, std::move(numbers)};
}

// Replaces the session. The capabilities are forgotten and read again at the next search, while
// the active mailbox is remembered but not selected; a caller that goes on reading must call
// _reselect_active_mailbox().
bool GenericIMAPClient::_attempt_reconnect() {
    if (logger) logger->warning("[Reconnect] Attempting to re-establish IMAP connection...");
    disconnect();
    _capabilities.reset();
    const ConnectOutcome outcome = connect();
    if (logger) {
        if (outcome.ok)
            logger->info("[Reconnect] IMAP connection re-established");
        else
            logger->error("[Reconnect] Reconnect failed: " + outcome.message);
    }
    return outcome.ok;
}

bool GenericIMAPClient::_reselect_active_mailbox() {
    // With no mailbox selected so far there is nothing to restore, which counts as success.
    if (!_active_mailbox_server_id) return true;
    const std::string& path = *_active_mailbox_server_id;
    // Only the path was kept, so an empty name is passed for mailboxes other than INBOX; it makes
    // _select_imap_mailbox() use the path.
    const SelectOutcome outcome = _select_imap_mailbox(path == "INBOX" ? "INBOX" : std::string(), path);
    if (outcome.status == "OK") return true;
    if (logger) logger->error(fmt::format("[Reconnect] Re-selecting {} answered {} {}", path, outcome.status, outcome.error));
    return false;
}

// One counter covers both kinds of failure. A dead connection leads to a reconnect and a new
// SELECT, a temporary error to a wait; each uses up one of the MAX_RETRIES attempts.
ImapResponse GenericIMAPClient::_imap_fetch_with_retry(const std::string& email_id, const std::string& mailbox,
                                                       const std::string& items) {
    for (int attempt = 1;; ++attempt) {
        try {
            if (!client_connection) throw ImapAbort(ImapAbort::Kind::Closed, "socket error: not connected");
            ImapResponse response = client_connection->command("FETCH", {ImapArg::atom(email_id), ImapArg::raw(items)});
            // A refusal is raised as an error so that it goes through the same retry decision
            // below, with the server's text kept for the code lookup.
            if (!response.ok()) throw ImapError("IMAP FETCH returned status " + response.status, response.text);
            return response;
        } catch (const std::exception& e) {
            if (is_dead_connection(e)) {
                if (attempt >= MAX_RETRIES) throw;
                if (logger)
                    logger->warning(fmt::format("[Retry] FETCH {} in {} lost the connection (attempt {}/{}): {}",
                                                email_id, mailbox, attempt, MAX_RETRIES, e.what()));
                if (!_attempt_reconnect()) throw;
                // Message numbers mean something only inside the selected mailbox, so a FETCH on
                // the new session without this step could not succeed. The exception leaves the
                // method, as it is thrown from within the handler.
                if (!_reselect_active_mailbox())
                    throw ImapAbort(ImapAbort::Kind::Protocol,
                                    "Cannot re-select mailbox " + mailbox + " after the reconnect");
                // Tries again without a wait here, since connect() already spaces out its own
                // attempts.
                continue;
            }
            if (attempt >= MAX_RETRIES || !_is_retryable_error(e)) throw;
            // Attempts count from 1 here, so the exponent is one less and the first wait equals
            // the base delay, as in connect().
            const double wait = RETRY_BASE_DELAY * std::pow(2.0, attempt - 1);
            if (logger)
                logger->warning(fmt::format("[Retry] FETCH {} in {} failed (attempt {}/{}): {}. Waiting {}s", email_id,
                                            mailbox, attempt, MAX_RETRIES, e.what(), static_cast<int>(wait)));
            sleep_for(duration<double>(wait));
        }
    }
}

// A sink that refuses an event ends the walk through SinkRefused, which is a normal stop and not
// an error. Other exceptions pass on to the caller.
void GenericIMAPClient::fetch_attachments(const DownloadSink& sink) {
    StreamGuard guard(*this);
    try {
        _process_mailboxes(sink);
    } catch (const SinkRefused&) {
        // the consumer stopped pulling
    }
}

// A failure to store the status is logged and goes no further, so it cannot break off the
// download. Without a user model nothing is recorded.
void GenericIMAPClient::mark_synchronized(const std::string& name) {
    if (services_.json_reader_user_model == nullptr) return;
    try {
        services_.json_reader_user_model->update_mailbox_sync_status({name}, account_.email_address);
    } catch (const std::exception& e) {
        if (logger) logger->error(fmt::format("Error marking mailbox {} synchronized: {}", name, e.what()));
    }
}

void GenericIMAPClient::_process_mailboxes(const DownloadSink& sink) {
    // The host is compared exactly, so the account must hold it in the same spelling and letter
    // case as the settings to get the Gmail walk.
    if (account_.server == services_.settings->gmail_imap_host)
        walk_gmail(sink);
    else
        walk_generic(sink);
}

}  // namespace fiscora
