/*
 * Walks the selected labels of a Gmail account over Google's REST interface and hands messages
 * with documents, archives or usable link text to the pipeline. connect obtains an access token,
 * builds service_ and tests it with a label request; the requests that follow need that service.
 * For each label, _process_mailboxes searches in phases, fetches each message once, checks its
 * date and has walk_parts collect the content. A label id the server no longer knows is looked up
 * again by name and written back to the account's entry. Errors are contained per message or per
 * mailbox where possible, and a mailbox is marked as synchronized after its phases have run.
 */
#include "fiscora/models/gmail_api_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <set>

#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/mail_json_members.h"
#include "fiscora/models/oauth2_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/base64_codec.h"
#include "fiscora/utils/local_time.h"
#include "fiscora/utils/text_utils.h"

using namespace std::chrono;

namespace fiscora {

namespace {

using mail_json::object_member;
using mail_json::text_member;
using mail_json::array_member;


// Body text may be in another charset or damaged. fromUtf8 puts U+FFFD in place of invalid
// sequences, so the result is valid UTF-8 whatever came in.
std::string utf8_with_replacement(const std::vector<std::uint8_t>& bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
        .toStdString();
}

// Milliseconds since the epoch, as text or as a number.
std::optional<long long> milliseconds_of(const Json& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) return static_cast<long long>(value.get_uint64());
    // Empty text is refused here; otherwise the loop would not run and the answer would be 0, the
    // epoch itself.
    if (!value.is_string() || value.as_string().empty()) return std::nullopt;
    long long out = 0;
    for (const char c : value.as_string()) {
        // The limit is tested before the multiplication: with out at most 900000000000000000, the
        // next value is at most 9000000000000000009, which fits a signed 64-bit number. Signs and
        // blanks are refused as non-digits.
        if (c < '0' || c > '9' || out > 900000000000000000LL) return std::nullopt;
        out = out * 10 + (c - '0');
    }
    return out;
}

}  // namespace

GmailAPIClient::GmailAPIClient(EmailAccountConfig account, const ClientServices& services)
    : EmailClientBase(std::move(account), services) {}

GmailAPIClient::~GmailAPIClient() = default;

// Gets an access token, fills the credentials, builds the service and tests it with a real
// request. Failures come back as an outcome with a message and not as an exception.
ConnectOutcome GmailAPIClient::connect() {
    if (oauth2() == nullptr) return {false, "Error validating access token"};
    // An unknown expiry is passed as JSON null, which keeps it distinct from an expiry of 0.
    const Json expires = account_.expires_at ? Json(*account_.expires_at) : Json(nullptr);
    RenewalOutcome token;
    try {
        // A renewal that cannot be stored (record gone) throws; it is this connect's failure.
        token = oauth2()->get_valid_access_token(expires, now_seconds(), account_.access_token.value_or(""),
                                                 account_.refresh_token, account_.provider, account_.email_address,
                                                 account_.business_id);
    } catch (const std::exception& e) {
        return {false, std::string("Error connecting: ") + e.what()};
    }
    if (!token.ok) return {false, token.message.empty() ? "Error validating access token" : token.message};
    // The three values are stored together in account_, since a later connect reads them from
    // there. Keeping an older refresh token beside a new access token would mix two renewals.
    account_.access_token = token.triple.access_token;
    account_.expires_at = token.triple.expires_at;
    account_.refresh_token = token.triple.refresh_token;

    try {
        GmailCredentials credentials;
        credentials.access_token = token.triple.access_token;
        credentials.refresh_token = token.triple.refresh_token;
        credentials.expiry = token.triple.expires_at;
        const Json& clients = services_.session->OAUTH2_CLIENTS;
        // Without a "Google" entry the client id and secret stay empty, and the connection then
        // rests on the access token at hand.
        if (const JsonObject* google = clients.is_object() ? object_member(clients.as_object(), "Google") : nullptr) {
            credentials.client_id = text_member(*google, "client_id").value_or("");
            credentials.client_secret = text_member(*google, "client_secret").value_or("");
            if (const Json* scope = google->if_contains("scope")) {
                if (scope->is_string()) {
                    credentials.scope = std::string(scope->as_string());
                } else if (scope->is_array()) {
                    // A list of scopes is joined with blanks, so ["a", "b"] becomes "a b". Entries
                    // that are not strings are skipped.
                    for (const Json& s : scope->as_array())
                        if (s.is_string()) credentials.scope += (credentials.scope.empty() ? "" : " ") + std::string(s.as_string());
                }
            }
        }
        // Renewed here for this job only; the account's record keeps its own triple.
        auto renewer = [this](const std::string& refresh_token) -> std::optional<GmailRestService::Renewed> {
            try {
                // The address and refresh token identify the grant to renew. An exception becomes
                // an empty result plus a warning, so the service gets a plain "no new token"
                // answer from this callback.
                const JsonObject fresh =
                    oauth2()->access_token_fetch("Google", std::nullopt, refresh_token, account_.email_address);
                GmailRestService::Renewed out;
                out.access_token = text_member(fresh, "access_token").value_or("");
                if (const Json* at = fresh.if_contains("expires_at")) {
                    // JSON numbers may be read as integer or floating point; both are accepted.
                    // With any other type the expiry is left as it was constructed.
                    if (at->is_int64()) out.expiry = at->get_int64();
                    else if (at->is_double()) out.expiry = static_cast<std::int64_t>(at->get_double());
                }
                if (logger) logger->info("Access token renewed for this download");
                return out;
            } catch (const std::exception& e) {
                if (logger) logger->warning(std::string("Token renewal failed: ") + e.what());
                return std::nullopt;
            }
        };
        // The callbacks hold a pointer to this client, so the service must not outlive it;
        // service_ is owned here for that reason.
        service_ = std::make_unique<GmailRestService>(services_.settings->services.gmail_api, std::move(credentials),
                                                      renewer, [this] { return now_seconds(); },
                                                      services_.settings->ca_file);
        // Building the service proves nothing about the token, so one label request is sent as a
        // test before success is reported.
        _execute_with_retry(GmailRestService::labels_list(), "test connection");
    } catch (const std::exception& e) {
        // Dropping the service after a failed test keeps service_ as a reliable sign of a working
        // connect: list_mailboxes connects again when it is empty, and _execute_with_retry refuses
        // to run.
        service_.reset();
        return {false, std::string("Error connecting: ") + e.what()};
    }
    return {true, "Authenticated successfully"};
}

void GmailAPIClient::disconnect() {
    if (!connected) return;
    // Closed before it is released. From then on requests throw until connect builds a new
    // service.
    if (service_) service_->close();
    service_.reset();
}

// The request is taken by value and captured by the lambda, so each attempt sends the same
// request. The service is checked once, before the first attempt.
Json GmailAPIClient::_execute_with_retry(GmailRequest request, std::string_view description) {
    if (!service_) throw std::runtime_error("Not connected to the Gmail interface");
    return _retry_on_transient_error([&] { return service_->execute(request); }, description);
}

// Reads Google's JSON error envelope into status, code, message and error list. The retry test and
// the label repair both work from this form.
GmailAPIClient::GmailErrorDetails GmailAPIClient::_parse_gmail_error(const GmailHttpError& error) {
    GmailErrorDetails out;
    out.status = error.status;
    const auto parsed = json_text::try_parse(error.body);
    const JsonObject* envelope =
        parsed && parsed->is_object() ? object_member(parsed->as_object(), "error") : nullptr;
    // A body that is not JSON, or has no "error" object, such as a proxy's HTML page, falls back
    // to the HTTP status and the exception's text. The error list is then empty, so no reason can
    // match.
    if (envelope == nullptr) {
        out.code = std::to_string(error.status);
        out.message = error.what();
        return out;
    }
    // The code may be text or a number; a numeric 404 becomes "404".
    if (const Json* code = envelope->if_contains("code"))
        out.code = code->is_string() ? std::string(code->as_string()) : json_text::compact(*code);
    out.message = text_member(*envelope, "message").value_or("");
    if (const JsonArray* errors = array_member(*envelope, "errors")) out.errors = *errors;
    return out;
}

namespace {

// Collects the "reason" texts of an error list and skips entries that are not objects or have
// none.
std::vector<std::string> reasons_of(const JsonArray& errors) {
    std::vector<std::string> out;
    for (const Json& item : errors)
        if (item.is_object())
            if (auto reason = text_member(item.as_object(), "reason")) out.push_back(*reason);
    return out;
}

}  // namespace

// An HTTP error is judged by its status and then by its reasons, and does not reach the text
// search below. Transport errors are always worth another try; other exceptions are judged by
// their message.
bool GmailAPIClient::_is_retryable_error(const std::exception& error) const {
    if (const auto* http = dynamic_cast<const GmailHttpError*>(&error)) {
        if (std::find(RETRYABLE_HTTP_CODES.begin(), RETRYABLE_HTTP_CODES.end(), http->status) !=
            RETRYABLE_HTTP_CODES.end())
            return true;
        // The status alone does not settle it, since the same status can stand for a passing limit
        // or a lasting refusal. The reasons in the body separate the two.
        const GmailErrorDetails details = _parse_gmail_error(*http);
        for (const auto& reason : reasons_of(details.errors))
            if (std::find(RETRYABLE_GMAIL_REASONS.begin(), RETRYABLE_GMAIL_REASONS.end(), reason) !=
                RETRYABLE_GMAIL_REASONS.end())
                return true;
        if (logger)
            logger->warning(fmt::format("Gmail API error not retried: status {}, code {}, message {}, details {}",
                                        details.status, details.code, details.message,
                                        json_text::compact(details.errors)));
        return false;
    }
    if (dynamic_cast<const GmailTransportError*>(&error) != nullptr) return true;
    // Other exception types carry no code, so known phrases are looked for in lower case:
    // "Connection reset by peer" counts as passing.
    const std::string text = text_utils::ascii_lower(error.what());
    for (const char* marker : {"timed out", "timeout", "connection reset", "connection aborted", "broken pipe"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

// Tells a missing label from other failures; a true answer makes _search_and_fetch_gmail_messages
// look the label up again. Just status 400 and 404 are considered, so a refused token or a used-up
// quota does not start a repair.
bool GmailAPIClient::_is_mailbox_not_found_error(const std::exception& error) {
    const auto* http = dynamic_cast<const GmailHttpError*>(&error);
    if (http == nullptr || (http->status != 400 && http->status != 404)) return false;
    const GmailErrorDetails details = _parse_gmail_error(*http);
    for (const auto& reason : reasons_of(details.errors))
        if (reason == "notFound" || reason == "invalidArgument" || reason == "failedPrecondition") return true;
    // When no reason matched, the message text is tried: "Invalid label: X" matches, and so does a
    // text that has both "label" and "not found".
    const std::string message = text_utils::ascii_lower(details.message);
    return message.find("invalid label") != std::string::npos ||
           (message.find("label") != std::string::npos && message.find("not found") != std::string::npos);
}

// Follows the page tokens until a page has no labels or no further token. Requests go straight to
// the service without the retry wrapper, so a failure reaches the caller at the first attempt.
std::vector<ServerMailbox> GmailAPIClient::list_labels() {
    if (!service_) throw std::runtime_error("Not connected to the Gmail interface");
    std::vector<ServerMailbox> out;
    std::optional<std::string> page_token;
    for (;;) {
        GmailRequest request = GmailRestService::labels_list(page_token);
        const Json page = service_->execute(request);
        const JsonArray* labels = page.is_object() ? array_member(page.as_object(), "labels") : nullptr;
        if (labels == nullptr || labels->empty()) break;
        for (const Json& label : *labels) {
            if (!label.is_object()) continue;
            const auto id = text_member(label.as_object(), "id");
            // A label without an id cannot be searched and is skipped; one without a name is kept
            // with an empty name.
            if (!id) continue;
            out.push_back({*id, text_member(label.as_object(), "name").value_or("")});
        }
        page_token = text_member(page.as_object(), "nextPageToken");
        if (!page_token || page_token->empty()) break;
    }
    return out;
}

// Connects first when no service exists and leaves that service in place for later calls. Failures
// are logged and give an empty list, so the result alone does not tell an error from an account
// without labels.
std::vector<ServerMailbox> GmailAPIClient::list_mailboxes() {
    try {
        if (!service_) {
            const ConnectOutcome outcome = connect();
            if (!outcome.ok) throw std::runtime_error(outcome.message);
        }
        return list_labels();
    } catch (const std::exception& e) {
        if (logger) logger->error(std::string("Error listing mailboxes: ") + e.what());
        return {};
    }
}

// Finds the current id of a label by its name. On success the id is written to entry and to
// _repaired_mailboxes; an empty result means that the labels could not be listed or that none
// matched.
std::optional<std::string> GmailAPIClient::_resolve_mailbox_server_id(const std::string& name, JsonObject& entry) {
    const std::string old_id = text_member(entry, "server_id").value_or("");
    if (logger)
        logger->warning(fmt::format("[Mailbox Auto-Repair] Label of mailbox '{}' (id '{}') not found; looking it up by name",
                                    name, old_id));
    if (!_server_mailboxes_listed([this] { return list_labels(); }, "labels", name)) return std::nullopt;
    const std::string target = mailbox_match_key(name);
    for (const auto& label : *_server_mailboxes_cache) {
        // A label matches by its normalized key or by its trimmed upper-case name, and the first
        // match in the list wins.
        if (mailbox_match_key(label.name) != target && trimmed_upper(label.name) != target) continue;
        // entry refers to the account's own record, so the later phases of the same mailbox start
        // with the new id and need no second repair.
        entry["server_id"] = label.server_id;
        _repaired_mailboxes[name] = label.server_id;
        if (logger)
            logger->info(fmt::format("[Mailbox Auto-Repair] Mailbox '{}' found as label '{}' (id '{}')", name,
                                     label.name, label.server_id));
        return label.server_id;
    }
    _mailbox_not_on_server(name);
    return std::nullopt;
}

// Collects message ids over all result pages. An error on a later page discards the ids gathered
// so far, because a partial list would look complete to the caller.
std::vector<std::string> GmailAPIClient::_fetch_all_gmail_messages(const std::string& label_id,
                                                                   const std::string& query) {
    std::vector<std::string> out;
    try {
        std::optional<std::string> page_token;
        for (;;) {
            const Json page = _execute_with_retry(GmailRestService::messages_list(label_id, query, MAX_RESULTS, page_token),
                                                  "list messages in " + label_id);
            const JsonArray* messages = page.is_object() ? array_member(page.as_object(), "messages") : nullptr;
            // A page without messages ends the loop even if it carries a token.
            if (messages == nullptr || messages->empty()) break;
            for (const Json& stub : *messages)
                if (stub.is_object())
                    if (auto id = text_member(stub.as_object(), "id")) out.push_back(*id);
            page_token = text_member(page.as_object(), "nextPageToken");
            if (!page_token || page_token->empty()) break;
        }
    } catch (const std::exception& e) {
        if (logger) logger->error(fmt::format("Error listing messages in label {}: {}", label_id, e.what()));
        // Rethrown as it came, with its type intact: _is_mailbox_not_found_error needs the
        // GmailHttpError to read status and reasons.
        throw;
    }
    return out;
}

std::vector<std::string> GmailAPIClient::_search_and_fetch_gmail_messages(const std::string& name, JsonObject& entry,
                                                                          const std::string& query) {
    std::string label_id = text_member(entry, "server_id").value_or("");
    // System labels such as INBOX use their name as id, so the name is a workable guess when none
    // is stored.
    if (label_id.empty()) label_id = name;
    try {
        return _fetch_all_gmail_messages(label_id, query);
    } catch (const std::exception& e) {
        // Other errors go on to the caller; just a missing label leads to the lookup below.
        if (!_is_mailbox_not_found_error(e)) throw;
    }
    const auto repaired = _resolve_mailbox_server_id(name, entry);
    // One retry, and only when the lookup gave a different id, since the same id would fail in the
    // same way. An error of this second search goes to the caller.
    if (repaired && *repaired != label_id) return _fetch_all_gmail_messages(*repaired, query);
    throw std::runtime_error("Mailbox not found on server: " + name);
}

// Builds the text of the link phase from senders whose rule allows links and from cloud link
// terms. Empty means there is nothing to search for, and _process_mailboxes then leaves that phase
// out.
std::string GmailAPIClient::link_query() const {
    std::vector<std::string> senders;
    for (const auto& item : _advanced_extraction_senders) {
        if (!item.value().is_object()) continue;
        const Json* links = item.value().as_object().if_contains("external_links");
        // The flag must be a JSON true; text such as "true" or a number does not switch links on.
        if (links == nullptr || !links->is_bool() || !links->get_bool()) continue;
        const std::string address(item.key());
        if (!_is_query_safe_address(address)) {
            if (logger)
                logger->warning("Sender left out of the link search (unsafe address): " +
                                UtilsModel::obfuscate_email(address));
            continue;
        }
        senders.push_back("from:" + address);
    }
    const std::string sender_part = fmt::format("{}", fmt::join(senders, " OR "));
    const std::string term_part = should_scan_links() ? mail::cloud_link_terms_rest(services_.settings->cloud_hosts) : "";
    if (!sender_part.empty() && !term_part.empty()) return "(" + sender_part + " OR " + term_part + ")";
    if (!sender_part.empty()) return "(" + sender_part + ")";
    if (!term_part.empty()) return "(" + term_part + ")";
    return {};
}

// Goes through the tree of MIME parts depth first and adds attachments and text bodies to parts.
// Containers hold no content of their own, so for them just the children are visited.
void GmailAPIClient::walk_parts(const JsonObject& part, const std::string& message_id, MessageParts& parts) {
    const std::string mime = text_member(part, "mimeType").value_or("");
    if (mime.rfind("multipart/", 0) == 0) {
        if (const JsonArray* children = array_member(part, "parts"))
            for (const Json& child : *children)
                if (child.is_object()) walk_parts(child.as_object(), message_id, parts);
        return;
    }
    const JsonObject* body = object_member(part, "body");
    const std::string filename = text_member(part, "filename").value_or("");
    // A file name decides that a part is an attachment, whatever its type: a text/plain part with
    // a name is not taken as body text.
    if (!filename.empty()) {
        // Only names the pipeline keeps are worth a download.
        MessageParts probe;
        // The name is tried on a throwaway object with dummy content. If add_attachment keeps
        // nothing, the real content is not requested, which saves a call for pictures or
        // signatures the pipeline does not take.
        probe.add_attachment(filename, "x");
        if (probe.documents.empty() && probe.archives.empty()) return;
        std::optional<std::string> data;
        const auto attachment_id = body != nullptr ? text_member(*body, "attachmentId") : std::nullopt;
        if (attachment_id && !attachment_id->empty()) {
            // Larger attachments come as an id that needs a request of its own, smaller ones
            // inline in "data". If this request fails for good, the exception leaves the message
            // walk and ends the mailbox in _process_mailboxes.
            const Json answer = _execute_with_retry(GmailRestService::attachments_get(message_id, *attachment_id),
                                                    "get attachment " + filename + " of " + message_id);
            if (answer.is_object()) data = text_member(answer.as_object(), "data");
        } else if (body != nullptr) {
            data = text_member(*body, "data");
        }
        if (!data) return;
        const auto decoded = base64::decode_url_safe(*data);
        // The interface uses the URL-safe base64 alphabet. A decoding error drops this part alone;
        // the other parts of the message are kept.
        if (decoded.error != base64::DecodeError::none) {
            if (logger) logger->warning(fmt::format("Attachment {} of {} is not valid base64", filename, message_id));
            return;
        }
        parts.add_attachment(filename, std::string(decoded.bytes.begin(), decoded.bytes.end()));
        return;
    }
    // Of the unnamed parts just plain text and HTML are kept, as these are the bodies in which
    // links are looked for.
    if (mime != "text/plain" && mime != "text/html") return;
    const auto data = body != nullptr ? text_member(*body, "data") : std::nullopt;
    if (!data) return;
    const auto decoded = base64::decode_url_safe(*data);
    if (decoded.error != base64::DecodeError::none) {
        if (logger) logger->warning(fmt::format("A {} body part of {} is not valid base64", mime, message_id));
        return;
    }
    parts.body_parts.push_back({mime, utf8_with_replacement(decoded.bytes)});
}

MessageParts GmailAPIClient::_parse_gmail_message_payload(const JsonObject& payload, const std::string& message_id) {
    MessageParts parts;
    // The payload is itself a part, so a message without any multipart container goes through the
    // same call.
    walk_parts(payload, message_id, parts);
    return parts;
}

void GmailAPIClient::fetch_attachments(const DownloadSink& sink) {
    StreamGuard guard(*this);
    _process_mailboxes(sink);
}

// Walks the mailboxes one after another. Errors of one mailbox are reported and do not stop the
// others, and the result is still true; false means that SinkRefused reached this level.
bool GmailAPIClient::_process_mailboxes(const DownloadSink& sink) {
    try {
        // Built once, since neither the link query nor the texts depend on the mailbox.
        const std::string links = link_query();
        const std::string compressed_text = translated_text("processing_compressed", "Procesando archivos comprimidos...");
        const std::string text_files_text = translated_text("processing_text_files", "Procesando archivos de texto...");
        const std::string link_text =
            translated_text("processing_link_senders", "Processing sender emails for link scanning...");

        for (auto& item : account_.mailboxes_selected) {
            const std::string name(item.key());
            // Anything that is not an object is replaced by an empty one, so a label repair has a
            // place to store the id.
            if (!item.value().is_object()) item.value() = JsonObject{};
            JsonObject& entry = item.value().as_object();
            const DateRange range =
                get_periods(name, account_.email_folder, account_.target, account_.item_treeview_email_selected);
            const std::string json_query = _set_google_query(range.start, range.end);
            // The JSON query is the JSON filter followed by the date bounds, so cutting off the
            // filter's length leaves the bounds for the other phases. This holds only while
            // _set_google_query puts that filter first, unchanged.
            const std::string bounds = json_query.substr(mail::GMAIL_FILTER_JSON.size());

            struct Phase {
                std::string query;
                std::string info;
                std::vector<std::string> ids;
            };
            std::vector<Phase> phases{{json_query, "", {}},
                                      {std::string(mail::GMAIL_FILTER_ARCHIVES) + bounds, compressed_text, {}},
                                      {std::string(mail::GMAIL_FILTER_TXT) + bounds, text_files_text, {}}};
            if (!links.empty()) phases.push_back({links + bounds, link_text, {}});

            try {
                // This first search also repairs the label id if needed. Its failure is reported
                // and skips the mailbox, while the later searches log their error and leave their
                // phase empty.
                phases[0].ids = _search_and_fetch_gmail_messages(name, entry, phases[0].query);
            } catch (const std::exception& e) {
                if (logger) logger->error(fmt::format("Error fetching emails in {}: {}", name, e.what()));
                emit(sink, ErrorEvent{std::string("Error fetching emails: ") + e.what(), name});
                continue;
            }
            for (std::size_t p = 1; p < phases.size(); ++p) {
                try {
                    phases[p].ids = _search_and_fetch_gmail_messages(name, entry, phases[p].query);
                } catch (const std::exception& e) {
                    // The query is cut at " after:" so the log shows the filter without the dates;
                    // if that text is absent, the whole query is shown.
                    if (logger) logger->error(fmt::format("Error searching {} in {}: {}", phases[p].query.substr(0, phases[p].query.find(" after:")), name, e.what()));
                }
            }
            // The mailbox is skipped here before it reaches the synchronization update.
            if (std::all_of(phases.begin(), phases.end(), [](const Phase& p) { return p.ids.empty(); })) {
                emit(sink, InfoEvent{"No messages found", name});
                continue;
            }

            std::set<std::string> handled;
            long long offset = 0;
            // The total grows as phases start: with 4 and then 3 ids the sink gets 4 and later 7,
            // and the first id of the second phase has position 4 + 0 + 1 = 5.
            long long cumulative = 0;
            try {
                for (std::size_t p = 0; p < phases.size(); ++p) {
                    const Phase& phase = phases[p];
                    if (phase.ids.empty()) continue;
                    if (p > 0) emit(sink, InfoEvent{phase.info, name});
                    cumulative += static_cast<long long>(phase.ids.size());
                    emit(sink, InitEvent{name, cumulative});
                    int consecutive_errors = 0;
                    for (std::size_t index = 0; index < phase.ids.size(); ++index) {
                        const std::string& id = phase.ids[index];
                        const long long position = offset + static_cast<long long>(index) + 1;
                        emit(sink, ProgressEvent{name, id, position, cumulative});
                        // The progress event has gone out already, so a message known from an
                        // earlier phase still counts towards the total. Inserting before the fetch
                        // also means that a failed message is not tried again later.
                        if (!handled.insert(id).second) continue;

                        Json message;
                        // Collects both kinds of failure, an exception and an empty answer, so
                        // they are reported and counted in one place.
                        std::optional<std::string> failure;
                        try {
                            message = _execute_with_retry(GmailRestService::messages_get(id), "get message " + id);
                            if (!message.is_object() || message.as_object().empty()) {
                                if (logger) logger->error(fmt::format("Empty answer for email ID {}", id));
                                failure = "empty response";
                            }
                        } catch (const std::exception& e) {
                            if (logger) logger->error(fmt::format("Error fetching email ID {}: {}", id, e.what()));
                            _log_detailed_email_error(
                                [&] {
                                    return fmt::format("Message fetch error | mailbox: {} | email_id: {} | reason: {}",
                                                       name, id, e.what());
                                },
                                true);
                            failure = e.what();
                        }
                        if (failure) {
                            emit(sink, ErrorEvent{fmt::format("Error fetching email ID {}: {}", id, *failure), name});
                            // Leaves this phase alone; the following phases are still tried with a
                            // fresh count.
                            if (too_many_errors(consecutive_errors, sink, name)) break;
                            continue;
                        }
                        consecutive_errors = 0;

                        const JsonObject& fields = message.as_object();
                        const JsonObject* payload = object_member(fields, "payload");
                        // Thrown to the mailbox-level handler, which ends this mailbox without
                        // marking it as synchronized.
                        if (payload == nullptr) throw std::runtime_error("message " + id + " has no payload");
                        // Optionals tell "not seen yet" from "seen but empty", so the first From
                        // and the first Subject count and later duplicates are ignored.
                        std::optional<std::string> sender;
                        std::optional<std::string> subject;
                        if (const JsonArray* headers = array_member(*payload, "headers")) {
                            for (const Json& header : *headers) {
                                if (!header.is_object()) continue;
                                const std::string header_name = text_utils::ascii_lower(text_member(header.as_object(), "name").value_or(""));
                                const std::string value = text_member(header.as_object(), "value").value_or("");
                                if (header_name == "from" && !sender)
                                    sender = mail::first_sender_address(value).value_or("");
                                else if (header_name == "subject" && !subject)
                                    subject = UtilsModel::obfuscate_email(value);
                                if (sender && subject) break;
                            }
                        }
                        const Json* internal = fields.if_contains("internalDate");
                        const auto millis = internal != nullptr ? milliseconds_of(*internal) : std::nullopt;
                        if (!millis) throw std::runtime_error("message " + id + " has no internalDate");
                        // Uses the server's receipt time, so no Date header has to be parsed.
                        // 1711935000999 is floored to 1711935000 seconds, which is 1 April 2024
                        // 01:30:00 UTC, and then turned into local time.
                        const local_seconds when =
                            to_local_seconds(sys_seconds(floor<seconds>(milliseconds(*millis))));
                        // Start is included and end is not. The test comes before the parts are
                        // read, so messages outside the window cause no attachment downloads.
                        if (when < range.start || when >= range.end) continue;

                        MessageParts parts = _parse_gmail_message_payload(*payload, id);
                        const std::string from = sender.value_or("");
                        const bool link_eligible =
                            _sender_allows_links(from) ||
                            (should_scan_links() && _disabled_suggestions.count(text_utils::ascii_lower(from)) == 0);
                        // Body text counts only when links may be followed for this sender; a
                        // message with neither a file nor eligible text is left out.
                        if (parts.documents.empty() && parts.archives.empty() &&
                            !(link_eligible && !parts.body_parts.empty()))
                            continue;
                        _log_detailed_email_info([&] {
                            return fmt::format("Processing DTE email | mailbox: {} | email_id: {} | sender: {} | subject: {}",
                                               name, id, UtilsModel::obfuscate_email(from), subject.value_or(""));
                        });
                        PipelineMessage pm;
                        pm.sender = from;
                        pm.date = local_datetime_text(when);
                        pm.message_id = id;
                        pm.mailbox = name;
                        // The parts are moved and not copied, since attachments can be large;
                        // parts must not be read after this.
                        pm.documents = std::move(parts.documents);
                        pm.archives = std::move(parts.archives);
                        pm.body_parts = std::move(parts.body_parts);
                        pm.position = position;
                        // The subject was masked when the header was read, while the sender goes
                        // to the pipeline in full and is masked just for the log line above.
                        pm.subject = subject.value_or("");
                        _pipeline_or_report(pm, sink);
                    }
                    // Adds the whole phase size, also after an early stop, so the next phase's
                    // positions continue from the announced total.
                    offset += static_cast<long long>(phase.ids.size());
                }
            } catch (const std::exception& e) {
                if (logger) logger->error(fmt::format("Error processing email in {}: {}", name, e.what()), true);
                // An error that got past the per-message handling gives up the rest of this
                // mailbox, skips the synchronization update and goes on with the next one.
                emit(sink, ErrorEvent{std::string("Error processing email: ") + e.what(), name});
                continue;
            }

            _update_mailbox_sync_status(name);
        }
    } catch (const SinkRefused&) {
        return false;
    }
    return true;
}

}  // namespace fiscora
