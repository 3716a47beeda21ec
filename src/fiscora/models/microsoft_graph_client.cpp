/*
 * Reads mail folders and messages over the Microsoft Graph REST interface with a bearer token and
 * hands their documents to the shared download pipeline. Requests made through the paging and JSON
 * helpers pass one retrying sender, which renews the token on a 401 and turns failures into typed
 * exceptions that callers use to choose between retry, folder repair and giving up. The request
 * headers are the shared state: connect() fills them, a renewal rewrites them and each send copies
 * them, so connect() has to run before a download. A download takes the selected mailboxes one by
 * one: it lists the messages of the period, fetches body and attachments for those that qualify,
 * and leaves archive-only messages to the end of the mailbox.
 */
#include "fiscora/models/microsoft_graph_client.h"

#include <fmt/format.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "fiscora/models/gmail_rest_service.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/mail_json_members.h"
#include "fiscora/models/oauth2_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/base64_codec.h"
#include "fiscora/utils/local_time.h"
#include "fiscora/utils/text_utils.h"

using namespace std::chrono;

namespace fiscora {

namespace {

using mail_json::object_member;
using mail_json::text_member;


// Folder and message ids are put into the URL path, so they are encoded as one segment; a slash
// inside an id must not start a new path segment.
std::string path_id(std::string_view id) { return GmailRestService::encode_path_segment(id); }

// "%Y-%m-%dT%H:%M:%SZ", whole seconds, UTC.
sys_seconds parse_received(const std::string& text) {
    // Declared to return sys_seconds though it only throws, so that the checks below can be
    // written as return fail().
    const auto fail = [&]() -> sys_seconds {
        throw std::invalid_argument("time data '" + text + "' does not match format '%Y-%m-%dT%H:%M:%SZ'");
    };
    // In the shape, d stands for one digit and every other character must match itself. The text
    // must therefore be exactly 20 characters long; a time with fractional seconds or a numeric
    // offset is refused.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return fail();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return fail();
    }
    // The std::stoi call cannot meet a non-digit or overflow here, because the shape check has
    // passed and the longest slice is four digits.
    const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
    const year_month_day day{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                             std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    const int h = number(11, 2), m = number(14, 2), s = number(17, 2);
    // The shape alone lets impossible values through: 2024-02-30T10:00:00Z has the right form but
    // fails day.ok(), and 24:00:00 fails the hour test. A leap second written as 60 is refused
    // too.
    if (!day.ok() || h > 23 || m > 59 || s > 59) return fail();
    return sys_days(day) + hours(h) + minutes(m) + seconds(s);
}

}  // namespace

// Prepares the addresses and the HTTP client without any network traffic; the token is first
// looked at in connect().
MicrosoftGraphClient::MicrosoftGraphClient(EmailAccountConfig account, const ClientServices& services)
    : EmailClientBase(std::move(account), services) {
    // Every request address, and the prefix that next-page links are checked against, is built
    // from this value.
    GRAPH_BASE = services_.settings->services.graph_api + "/v1.0";
    HttpClient::Settings settings;
    settings.connect_timeout = seconds(REQUEST_TIMEOUT);
    settings.read_timeout = seconds(REQUEST_TIMEOUT);
    settings.ca_file = services_.settings->ca_file;
    // Graph does not redirect its listings; an answer that does is not followed with the token.
    settings.follow_redirects = false;
    http_ = std::make_unique<HttpClient>(settings);
}

MicrosoftGraphClient::~MicrosoftGraphClient() = default;

// Obtains a usable token, stores it in the account and the headers, then proves it with a request
// for the user's own profile. Failures derived from std::exception come back as an outcome with ok
// false and a message instead of being thrown.
ConnectOutcome MicrosoftGraphClient::connect() {
    try {
        if (oauth2() == nullptr) return {false, "Error validating access token"};
        // An account without a recorded expiry passes JSON null rather than a number, so an
        // unknown expiry stays distinct from 0.
        const Json expires = account_.expires_at ? Json(*account_.expires_at) : Json(nullptr);
        const RenewalOutcome token =
            oauth2()->get_valid_access_token(expires, now_seconds(), account_.access_token.value_or(""),
                                             account_.refresh_token, account_.provider, account_.email_address,
                                             account_.business_id);
        if (!token.ok) return {false, token.message.empty() ? "Error validating access token" : token.message};
        account_.access_token = token.triple.access_token;
        account_.expires_at = token.triple.expires_at;
        // The refresh token is replaced only when the answer carries a new one; otherwise the
        // stored one has to survive for the next renewal.
        if (token.triple.refresh_token) account_.refresh_token = token.triple.refresh_token;
        // Must be set before the test request, since send() copies the headers as they stand at
        // that moment.
        headers = {{"Authorization", "Bearer " + token.triple.access_token}, {"Content-Type", "application/json"}};
        // The inner handlers separate failures of the test request from failures of the token
        // step, which the outer handler reports with another prefix. A status such as 403 is not
        // thrown by the request helper, so it reaches the status test below.
        try {
            const HttpResponse answer = _graph_request_with_retry(GRAPH_BASE + "/me", "test connection");
            if (answer.status == 200) return {true, "Authenticated successfully"};
            if (logger) logger->error(fmt::format("Authentication failed: {}", answer.status));
            return {false, fmt::format("Authentication failed: {}", answer.status)};
        } catch (const GraphAPIError& e) {
            return {false, std::string("Request error during authentication: ") + e.what()};
        } catch (const GraphTransportError& e) {
            return {false, std::string("Request error during authentication: ") + e.what()};
        }
    } catch (const std::exception& e) {
        return {false, std::string("Error connecting: ") + e.what()};
    }
}

void MicrosoftGraphClient::disconnect() {
    if (!connected) return;
    headers.clear();
}

// Makes a single attempt without judging the answer; retry, renewal and status checks belong to
// the callers.
HttpResponse MicrosoftGraphClient::send(const std::string& address, const HttpQuery& query) const {
    HttpRequest request;
    request.url = address;
    request.query = query;
    request.headers = headers;
    return http_->send(request);
}

// Returns answers whose status is below 500 and not 429, which includes 401, 403 and 404; callers
// must still check the status. Transport failures, 429 and 5xx are thrown inside the lambda, where
// the surrounding retry helper can see them.
HttpResponse MicrosoftGraphClient::_graph_request_with_retry(const std::string& address, std::string_view description,
                                                             const HttpQuery& query) {
    // Kept outside the lambda so that it outlasts the retries: one call renews the token at most
    // once, and a second 401 is returned to the caller instead of starting a loop of renewals.
    bool renewed = false;
    return _retry_on_transient_error(
        [&]() -> HttpResponse {
            HttpResponse answer = send(address, query);
            if (answer.status == 401 && !renewed) {
                renewed = true;
                // The repeat needs no new arguments because send() reads the headers again and so
                // picks up the renewed token. If the renewal fails, the 401 answer stays in place.
                if (_refresh_access_token()) answer = send(address, query);
            }
            // A failure of kind http_status means that the server did answer, so it passes on to
            // the status tests. Any other failure has no dependable status and is thrown as a
            // transport error.
            if (!answer.answered() ||
                (answer.failure != HttpFailure::none && answer.failure != HttpFailure::http_status))
                throw GraphTransportError(std::string(http_failure_name(answer.failure)) + ": " + answer.error);
            if (answer.status >= 500 || answer.status == 429) throw _parse_graph_error(answer.status, answer.body);
            return answer;
        },
        description);
}

// Accepts only status 200 and a body that parses as JSON. This loop repeats the request for an
// unreadable body, on top of the retries each request has of its own.
Json MicrosoftGraphClient::_graph_get_json(const std::string& address, std::string_view description,
                                           const HttpQuery& query) {
    for (int pass = 1;; ++pass) {
        const HttpResponse answer = _graph_request_with_retry(address, description, query);
        if (answer.status != 200) throw _parse_graph_error(answer.status, answer.body);
        std::string error;
        if (auto parsed = json_text::try_parse(answer.body, &error)) return std::move(*parsed);
        if (pass >= MAX_RETRIES)
            throw std::runtime_error(fmt::format("Truncated JSON response ({} bytes): {}", answer.body.size(), error));
        // The wait doubles with each pass: RETRY_BASE_DELAY times 1 after the first, times 2 after
        // the second, times 4 after the third. The last permitted pass throws before it gets here,
        // so no time is spent waiting for nothing.
        const int wait = RETRY_BASE_DELAY * (1 << (pass - 1));
        if (logger)
            logger->warning(fmt::format("[Retry] {}: invalid JSON body (attempt {}/{}): {}. Waiting {}s", description,
                                        pass, MAX_RETRIES, error, wait));
        sleep_for(seconds(wait));
    }
}

// Follows next-page links and joins the "value" arrays in server order. With keep_read an error is
// logged and the pages read so far are returned, so the caller cannot tell a partial list from a
// full one; without it the error is rethrown and the partial list is lost.
std::vector<Json> MicrosoftGraphClient::_graph_get_pages(const std::string& address, std::string_view description,
                                                         const HttpQuery& query, bool stop_at_empty_page,
                                                         bool keep_read) {
    std::vector<Json> items;
    std::string next = address;
    HttpQuery next_query = query;
    // The closing slash is part of the check: without it, a link whose version part merely begins
    // with v1.0, such as v1.0x, would also match.
    const std::string prefix = GRAPH_BASE + "/";
    try {
        for (;;) {
            const Json page = _graph_get_json(next, description, next_query);
            const JsonObject* fields = page.is_object() ? &page.as_object() : nullptr;
            const Json* value = fields != nullptr ? fields->if_contains("value") : nullptr;
            // A page that is no object, or whose "value" is missing or not an array, is treated
            // like an empty page, not as an error.
            const bool empty = value == nullptr || !value->is_array() || value->as_array().empty();
            // With stop_at_empty_page an empty page ends the listing even if it carries a next
            // link. Without the flag, an empty page in the middle is passed over and its link is
            // followed.
            if (empty && stop_at_empty_page) break;
            if (!empty) items.insert(items.end(), value->as_array().begin(), value->as_array().end());
            const auto link = fields != nullptr ? text_member(*fields, "@odata.nextLink") : std::nullopt;
            if (!link || link->empty()) break;
            // The token goes only to Graph itself.
            if (link->rfind(prefix, 0) != 0)
                throw std::runtime_error("Next page link outside the Graph service refused");
            next = *link;
            // The next link already holds the query of the listing; sending the first query again
            // would add its parameters twice.
            next_query.clear();
        }
    } catch (const std::exception& e) {
        if (!keep_read) throw;
        if (logger) logger->error(fmt::format("Error reading a page of {}: {}", description, e.what()));
    }
    return items;
}

// Renews the token after a 401 and updates both the account and the headers. It returns false for
// failures derived from std::exception, so the caller can fall back to the 401 answer it already
// has.
bool MicrosoftGraphClient::_refresh_access_token() {
    try {
        if (oauth2() == nullptr) return false;
        const RenewalOutcome out =
            oauth2()->get_valid_access_token(Json(0), now_seconds(), account_.access_token.value_or(""),
                                             account_.refresh_token, account_.provider, account_.email_address,
                                             account_.business_id);
        if (!out.ok) {
            if (logger) logger->error("Token refresh failed: " + out.message);
            return false;
        }
        if (out.triple.access_token.empty()) {
            if (logger) logger->error("Token refresh failed: no access token in the answer");
            return false;
        }
        account_.access_token = out.triple.access_token;
        if (out.triple.refresh_token) account_.refresh_token = out.triple.refresh_token;
        // An expiry of 0 in the answer means that none is known here, so the earlier value is
        // kept.
        if (out.triple.expires_at != 0) account_.expires_at = out.triple.expires_at;
        bool replaced = false;
        // Changes the value in place so that the other headers, such as Content-Type, stay as they
        // are. The name is compared exactly, in the spelling connect() uses.
        for (auto& [name, value] : headers)
            if (name == "Authorization") {
                value = "Bearer " + out.triple.access_token;
                replaced = true;
            }
        // Reached when no Authorization header exists yet, for example when the headers are empty.
        if (!replaced) headers.emplace_back("Authorization", "Bearer " + out.triple.access_token);
        if (logger) logger->info("Access token renewed");
        return true;
    } catch (const std::exception& e) {
        if (logger) logger->error(std::string("Token refresh failed: ") + e.what());
        return false;
    }
}

// Builds the exception without throwing it, and copes with bodies that are not Graph's JSON
// envelope, such as a proxy's HTML page. In that case the code is empty and the message is the
// first 200 bytes of the body.
GraphAPIError MicrosoftGraphClient::_parse_graph_error(long status, std::string_view body) {
    const std::string head(body.substr(0, 200));
    const auto parsed = json_text::try_parse(body);
    const JsonObject* envelope = parsed && parsed->is_object() ? object_member(parsed->as_object(), "error") : nullptr;
    if (envelope == nullptr) return GraphAPIError(static_cast<int>(status), "", head, "");
    std::string inner;
    if (const JsonObject* inner_error = object_member(*envelope, "innererror"))
        inner = text_member(*inner_error, "code").value_or("");
    auto message = text_member(*envelope, "message");
    if (!message || message->empty()) message = head;
    return GraphAPIError(static_cast<int>(status), text_member(*envelope, "code").value_or(""), *message, inner);
}

// Sorts errors in three steps: Graph errors by status and code, transport errors as retryable, and
// anything else by words in its message.
bool MicrosoftGraphClient::_is_retryable_error(const std::exception& error) const {
    if (const auto* graph = dynamic_cast<const GraphAPIError*>(&error)) {
        // The status is a gate: a code from the retryable list does not help if the status is not
        // in its own list.
        if (std::find(RETRYABLE_HTTP_CODES.begin(), RETRYABLE_HTTP_CODES.end(), graph->status_code) ==
            RETRYABLE_HTTP_CODES.end())
            return false;
        // Without a Graph code there is only the status to go by. A listed status with an HTML
        // body, for instance, is retried on the status alone.
        if (graph->error_code.empty()) return true;
        const auto retryable = [](const std::string& code) {
            return std::find(RETRYABLE_GRAPH_CODES.begin(), RETRYABLE_GRAPH_CODES.end(), code) !=
                   RETRYABLE_GRAPH_CODES.end();
        };
        if (retryable(graph->error_code) || retryable(graph->inner_code)) return true;
        if (logger)
            logger->warning(fmt::format("Graph API error not retried: status {}, code {}, message {}, inner code {}",
                                        graph->status_code, graph->error_code, graph->error_message,
                                        graph->inner_code));
        return false;
    }
    if (dynamic_cast<const GraphTransportError*>(&error) != nullptr) return true;
    // The markers are lower case, so the message has to be lowered before the search.
    const std::string text = text_utils::ascii_lower(error.what());
    for (const char* marker : {"timed out", "timeout", "connection reset", "connection aborted", "broken pipe",
                               "failed to resolve", "max retries exceeded", "network is unreachable", "truncated json"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

// Decides whether a failed listing is worth a new folder lookup. It is wider than a plain 404:
// access-denied, malformed-id and internal-error codes count as well, whether they stand in the
// outer or the inner code. Transport errors do not count.
bool MicrosoftGraphClient::_is_mailbox_not_found_error(const std::exception& error) {
    const auto* graph = dynamic_cast<const GraphAPIError*>(&error);
    if (graph == nullptr) return false;
    if (graph->status_code == 404) return true;
    static constexpr std::string_view codes[] = {
        "NotFound",           "AccessDenied",       "itemNotFound",          "RequestFailure",
        "invalidIdFormat",    "ErrorAccessDenied",  "ErrorItemNotFound",     "ErrorFolderNotFound",
        "ErrorInvalidRequest", "ErrorInvalidIdMalformed", "ErrorInternalServerError"};
    for (const auto code : codes)
        if (graph->error_code == code || graph->inner_code == code) return true;
    return false;
}

// Asks for a half-open window, start included and end excluded, so adjoining periods do not both
// return a message received exactly on the border. The same bounds are tested again on each
// message in _process_mailboxes.
HttpQuery MicrosoftGraphClient::_set_graph_params(local_seconds start, local_seconds end) const {
    std::string filter = "receivedDateTime ge " + local_iso_with_offset(start) + " and receivedDateTime lt " +
                         local_iso_with_offset(end);
    // Messages without attachments can be left on the server only when no links are wanted. With
    // link scanning or an advanced extraction active they must be listed, because their body may
    // be all that matters.
    if (!should_scan_links() && !_has_any_advanced_extraction) filter += " and hasAttachments eq true";
    return {{"$filter", filter},
            {"$select", "id,subject,receivedDateTime,sender,hasAttachments"},
            {"$top", "500"},
            {"$orderby", "receivedDateTime desc"}};
}

// Walks the folder tree depth first, so a folder stands in the result before the folders below it.
// Paging uses keep_read: a failed page shortens the list instead of emptying it.
std::vector<ServerMailbox> MicrosoftGraphClient::_fetch_all_mailfolders() {
    std::vector<ServerMailbox> out;
    for (const Json& folder : _graph_get_pages(GRAPH_BASE + "/me/mailFolders", "list mail folders", {}, false, true)) {
        if (!folder.is_object()) continue;
        const auto id = text_member(folder.as_object(), "id");
        if (!id) continue;
        const std::string name = text_member(folder.as_object(), "displayName").value_or("");
        // Only top-level names are normalised; an inbox under a provider's or language's own name
        // becomes INBOX, while other names stay as given. Child folders keep their display name as
        // the last part of their path.
        const std::string path = mailbox_normalizer.normalize_mailbox_name(name, true).value_or(name);
        out.push_back({*id, path});
        // Caught per folder, so that trouble in one branch does not lose the folders already found
        // or those still to come.
        try {
            _get_child_mailboxes(*id, path, out);
        } catch (const std::exception& e) {
            if (logger) logger->error(fmt::format("Error listing the folders below {}: {}", path, e.what()));
        }
    }
    return out;
}

// Appends the folders below parent_id to out and calls itself for each one. The path passed down
// is already complete, so deeper levels just add to it.
void MicrosoftGraphClient::_get_child_mailboxes(const std::string& parent_id, const std::string& parent_path,
                                                std::vector<ServerMailbox>& out) {
    std::string prefix = parent_path;
    // The fixed names serve the top folder only; below it, paths start with the translated word.
    // With the fallback text, a child Invoices of INBOX becomes Inbox/Invoices, and its own child
    // 2024 becomes Inbox/Invoices/2024.
    if (parent_path == "INBOX") prefix = translated_text("inbox", "Inbox");
    else if (parent_path == "SENT") prefix = translated_text("sent", "Sent");
    const auto children = _graph_get_pages(GRAPH_BASE + "/me/mailFolders/" + path_id(parent_id) + "/childFolders",
                                           "list child folders", {}, false, true);
    for (const Json& child : children) {
        if (!child.is_object()) continue;
        const auto id = text_member(child.as_object(), "id");
        if (!id) continue;
        const std::string path = prefix + "/" + text_member(child.as_object(), "displayName").value_or("");
        out.push_back({*id, path});
        try {
            _get_child_mailboxes(*id, path, out);
        } catch (const std::exception& e) {
            if (logger) logger->error(fmt::format("Error listing the folders below {}: {}", path, e.what()));
        }
    }
}

// Connects first if no headers are set. Errors are logged and give an empty list, so an empty
// result does not prove that the account has no folders.
std::vector<ServerMailbox> MicrosoftGraphClient::list_mailboxes() {
    try {
        if (headers.empty()) {
            const ConnectOutcome outcome = connect();
            if (!outcome.ok) throw std::runtime_error(outcome.message);
        }
        return _fetch_all_mailfolders();
    } catch (const std::exception& e) {
        if (logger) logger->error(std::string("Error listing mailboxes: ") + e.what());
        return {};
    }
}

// Shortens long ids for messages and logs. Up to 20 characters the id is returned whole; an id of
// 30 characters becomes its first 8, three dots and its last 8, 19 in all.
std::string MicrosoftGraphClient::_obfuscate_id(std::string_view id) {
    if (id.size() <= 20) return std::string(id);
    return std::string(id.substr(0, 8)) + "..." + std::string(id.substr(id.size() - 8));
}

// Searches the cached folder list and makes no request; without a cache the answer is nothing. The
// first match wins, so the order of the list decides between folders with equal names.
std::optional<std::string> MicrosoftGraphClient::_find_mailbox_id(const std::string& name) const {
    if (!_server_mailboxes_cache) return std::nullopt;
    const std::string target = mailbox_match_key(name);
    for (const auto& folder : *_server_mailboxes_cache) {
        if (folder.name.empty()) continue;
        // Compares the folder name in two forms, plain upper case and match key, against the match
        // key of the wanted name; either one is enough.
        if (trimmed_upper(folder.name) == target || mailbox_match_key(folder.name) == target) return folder.server_id;
    }
    return std::nullopt;
}

// Finds a new id for a mailbox whose stored id no longer works. On success the id is written to
// the caller's entry, which lies inside the account, and noted in _repaired_mailboxes; otherwise
// the entry is left as it was.
std::optional<std::string> MicrosoftGraphClient::_resolve_mailbox_server_id(const std::string& name,
                                                                            JsonObject& entry) {
    const std::string old_id = text_member(entry, "server_id").value_or("");
    if (logger)
        logger->warning(fmt::format("[Mailbox Auto-Repair] Folder of mailbox '{}' (id '{}') not found; looking it up by its path",
                                    name, _obfuscate_id(old_id)));
    // The listing is handed over as a callable, and the search below reads the cache rather than a
    // returned list. A false result ends the repair without reporting the mailbox as absent from
    // the server, since nothing was learned about it.
    if (!_server_mailboxes_listed([this] { return _fetch_all_mailfolders(); }, "folders", name)) return std::nullopt;
    if (const auto id = _find_mailbox_id(name)) {
        entry["server_id"] = *id;
        _repaired_mailboxes[name] = *id;
        if (logger)
            logger->info(fmt::format("[Mailbox Auto-Repair] Mailbox '{}' found with id '{}'", name, _obfuscate_id(*id)));
        return id;
    }
    _mailbox_not_on_server(name);
    return std::nullopt;
}

// Turns Graph's JSON into the message parts the pipeline takes. Attachments without contentBytes
// are passed over, and one that cannot be decoded is logged and dropped without losing the others.
MessageParts MicrosoftGraphClient::_parse_graph_message(const std::vector<Json>& attachments,
                                                        const JsonObject& body) const {
    MessageParts parts;
    for (const Json& item : attachments) {
        if (!item.is_object()) continue;
        const std::string name = text_member(item.as_object(), "name").value_or("");
        const auto content = text_member(item.as_object(), "contentBytes");
        if (!content) continue;
        const auto decoded = base64::decode(*content);
        if (decoded.error != base64::DecodeError::none) {
            if (logger) logger->warning(fmt::format("Attachment {} is not valid base64", name));
            continue;
        }
        parts.add_attachment(name, std::string(decoded.bytes.begin(), decoded.bytes.end()));
    }
    const std::string content = text_member(body, "content").value_or("");
    // An empty body adds no part, so callers can test body_parts.empty() to learn whether there is
    // text to search for links. A content type other than html, in any letter case, counts as
    // plain text.
    if (!content.empty())
        parts.body_parts.push_back(
            {text_utils::ascii_lower(text_member(body, "contentType").value_or("")) == "html" ? "text/html" : "text/plain", content});
    return parts;
}

void MicrosoftGraphClient::fetch_attachments(const DownloadSink& sink) {
    StreamGuard guard(*this);
    _process_mailboxes(sink);
}

// Works through the selected mailboxes and reports through the sink. A mailbox that cannot be
// listed gives an error event and the next one follows; only a refusing sink ends the whole run,
// with false as the result.
bool MicrosoftGraphClient::_process_mailboxes(const DownloadSink& sink) {
    try {
        const std::string compressed_text = translated_text("processing_compressed", "Procesando archivos comprimidos...");
        for (auto& item : account_.mailboxes_selected) {
            const std::string name(item.key());
            // A selection without an object value gets an empty one, so that the reference below
            // is valid and a repair has a place to store the new id.
            if (!item.value().is_object()) item.value() = JsonObject{};
            JsonObject& entry = item.value().as_object();
            const Json* given = entry.if_contains("server_id");
            // Without a stored id the mailbox name itself is tried as the id. If the server does
            // not accept it, the repair path below looks the folder up by name.
            const std::string mailbox_id = given != nullptr && given->is_string() ? std::string(given->as_string()) : name;
            if (mailbox_id.empty()) {
                emit(sink, ErrorEvent{"Mailbox " + mailbox_id + " not found", name});
                continue;
            }
            const DateRange range =
                get_periods(name, account_.email_folder, account_.target, account_.item_treeview_email_selected);
            const HttpQuery query = _set_graph_params(range.start, range.end);
            // Asks for the pages without keep_read: a failure on a later page discards the earlier
            // ones, so the mailbox is never processed from a partial list. The id is a parameter
            // because the list may be fetched again with a repaired one.
            const auto list = [&](const std::string& id) {
                return _graph_get_pages(GRAPH_BASE + "/me/mailFolders/" + path_id(id) + "/messages",
                                        "list messages in " + _obfuscate_id(id), query, true, false);
            };

            std::vector<Json> messages;
            try {
                messages = list(mailbox_id);
            } catch (const std::exception& e) {
                if (!_is_mailbox_not_found_error(e)) {
                    if (logger) logger->error(fmt::format("Error fetching emails in {}: {}", name, e.what()));
                    emit(sink, ErrorEvent{std::string("Error fetching emails: ") + e.what(), name});
                    continue;
                }
                const auto repaired = _resolve_mailbox_server_id(name, entry);
                // Getting the same id back means that a second listing would repeat the request
                // that has just failed, so the mailbox is reported as not found instead.
                if (!repaired || *repaired == mailbox_id) {
                    emit(sink, ErrorEvent{"Mailbox not found on server: " + name, name});
                    continue;
                }
                try {
                    messages = list(*repaired);
                } catch (const std::exception& retry_error) {
                    if (logger) logger->error(fmt::format("Error fetching emails in {}: {}", name, retry_error.what()));
                    emit(sink, ErrorEvent{std::string("Error fetching emails: ") + retry_error.what(), name});
                    continue;
                }
            }
            if (messages.empty()) {
                emit(sink, InfoEvent{"No messages found", name});
                continue;
            }

            // Counts the listed messages, including those skipped later. The skip paths below
            // therefore call count() too, or the progress would stop short of the total.
            const long long total = static_cast<long long>(messages.size());
            emit(sink, InitEvent{name, total});
            long long handled = 0;
            int consecutive_errors = 0;
            std::vector<PipelineMessage> deferred;
            const auto count = [&](const std::string& id) {
                ++handled;
                emit(sink, ProgressEvent{name, id, handled, total});
            };
            const auto to_pipeline = [&](PipelineMessage& message) {
                // Takes its value from handled, so count() must have run for this message first;
                // positions then start at 1.
                message.position = handled;
                _pipeline_or_report(message, sink);
            };

            for (const Json& item_json : messages) {
                // Stands in for a list item that is not an object. Its missing date then makes it
                // fail the date step, where it is reported and counted.
                const JsonObject empty;
                const JsonObject& message = item_json.is_object() ? item_json.as_object() : empty;
                const std::string id = text_member(message, "id").value_or("");
                std::string sender;
                if (const JsonObject* s = object_member(message, "sender"))
                    if (const JsonObject* address = object_member(*s, "emailAddress")) {
                        const std::string raw = text_member(*address, "address").value_or("");
                        // Falls back to the raw text when no address can be picked out of it, so
                        // the sender checks and the pipeline still have something to work with.
                        sender = mail::first_sender_address(raw).value_or(raw);
                    }
                const std::string subject = UtilsModel::obfuscate_email(text_member(message, "subject").value_or(""));

                local_seconds when;
                try {
                    // Graph gives UTC while the period is in local time, so the time is converted
                    // before the two are compared. A missing date becomes empty text, which fails
                    // the length check and lands in the handler.
                    when = to_local_seconds(parse_received(text_member(message, "receivedDateTime").value_or("")));
                } catch (const std::exception& e) {
                    if (logger) logger->error(fmt::format("Error parsing date for email ID {}: {}", id, e.what()));
                    _log_detailed_email_error([&] {
                        return fmt::format("Date parse error | mailbox: {} | email_id: {} | reason: {}", name, id, e.what());
                    });
                    emit(sink, ErrorEvent{fmt::format("Error parsing date for email ID {}: {}", id, e.what()), name});
                    count(id);
                    continue;
                }
                if (when < range.start || when >= range.end) {
                    count(id);
                    continue;
                }
                // Links count if the sender is allowed explicitly, or if scanning is on and the
                // lower-cased address is not among the disabled suggestions. An explicit
                // permission wins over the disabled list.
                const bool link_eligible = _sender_allows_links(sender) ||
                                           (should_scan_links() && _disabled_suggestions.count(text_utils::ascii_lower(sender)) == 0);
                const Json* flag = message.if_contains("hasAttachments");
                const bool has_attachments = flag != nullptr && flag->is_bool() && flag->get_bool();
                // Skipped before any further request: without attachments or permitted links, the
                // body could not yield anything.
                if (!has_attachments && !link_eligible) {
                    count(id);
                    continue;
                }

                // Body and attachments are fetched independently, so one message may report two
                // errors, yet it counts as one failure for the limit below.
                bool failed = false;
                JsonObject body;
                try {
                    const Json answer = _graph_get_json(GRAPH_BASE + "/me/messages/" + path_id(id) + "?$select=body",
                                                        "get body of " + _obfuscate_id(id));
                    if (answer.is_object())
                        if (const JsonObject* b = object_member(answer.as_object(), "body")) body = *b;
                } catch (const std::exception& e) {
                    if (logger) logger->error(fmt::format("Error fetching body for email ID {}: {}", id, e.what()));
                    emit(sink, ErrorEvent{fmt::format("Error fetching body for email ID {}: {}", id, e.what()), name});
                    failed = true;
                }
                std::vector<Json> attachments;
                if (has_attachments) {
                    try {
                        // Here too a partial list is not accepted: losing one page of attachments
                        // marks the message as failed rather than passing it on with documents
                        // missing.
                        attachments = _graph_get_pages(GRAPH_BASE + "/me/messages/" + path_id(id) + "/attachments",
                                                       "get attachments of " + _obfuscate_id(id), {}, false, false);
                    } catch (const std::exception& e) {
                        if (logger) logger->error(fmt::format("Error fetching attachments for email ID {}: {}", id, e.what()));
                        _log_detailed_email_error([&] {
                            return fmt::format("Attachment fetch error | mailbox: {} | email_id: {} | reason: {}", name, id,
                                               e.what());
                        });
                        emit(sink,
                             ErrorEvent{fmt::format("Error fetching attachments for email ID {}: {}", id, e.what()), name});
                        failed = true;
                    }
                }
                if (failed) {
                    if (too_many_errors(consecutive_errors, sink, name)) {
                        if (logger) logger->error(fmt::format("Too many consecutive errors in {}, aborting mailbox", name));
                        break;
                    }
                    count(id);
                    continue;
                }
                // Reset only after a message was fetched in full. Messages skipped earlier in the
                // loop neither raise nor clear the count, so failures with skipped messages
                // between them still count as consecutive.
                consecutive_errors = 0;

                MessageParts parts = _parse_graph_message(attachments, body);
                // Attachments may turn out to hold neither documents nor archives. Such a message
                // goes on only if its links are permitted and it has a body to read them from.
                if (parts.documents.empty() && parts.archives.empty() && !(link_eligible && !parts.body_parts.empty())) {
                    count(id);
                    continue;
                }
                PipelineMessage pm;
                pm.sender = sender;
                // Filed by the local time its window test used, as the other clients file.
                pm.date = local_datetime_text(when);
                pm.message_id = id;
                pm.mailbox = name;
                pm.documents = std::move(parts.documents);
                pm.archives = std::move(parts.archives);
                pm.body_parts = std::move(parts.body_parts);
                pm.subject = subject;
                // Archive-only messages wait until the others are done and are not counted yet.
                // With three messages of which the second is archive-only, the first and third get
                // positions 1 and 2, and the second gets 3.
                if (!pm.archives.empty() && pm.documents.empty()) {
                    deferred.push_back(std::move(pm));
                    continue;
                }
                count(id);
                _log_detailed_email_info([&] {
                    return fmt::format("Processing DTE email | mailbox: {} | email_id: {} | sender: {} | subject: {}", name,
                                       id, UtilsModel::obfuscate_email(sender), subject);
                });
                to_pipeline(pm);
            }

            if (!deferred.empty()) {
                // Announces the slower stage once per mailbox, before its first archive.
                emit(sink, InfoEvent{compressed_text, name});
                for (auto& pm : deferred) {
                    // Deferred messages are counted here for the first time; counting them in the
                    // main loop as well would push the progress past the total.
                    count(pm.message_id);
                    _log_detailed_email_info([&] {
                        return fmt::format("Processing DTE email (deferred) | mailbox: {} | email_id: {} | sender: {} | subject: {}",
                                           name, pm.message_id, UtilsModel::obfuscate_email(pm.sender), pm.subject);
                    });
                    to_pipeline(pm);
                }
            }

            _update_mailbox_sync_status(name);
        }
    } catch (const SinkRefused&) {
        return false;
    }
    return true;
}

}  // namespace fiscora
