// The IMAP mailbox walk: the generic form (light fetch of From and structure,
// whole fetch only on a hint or a link rule, archive-only messages last) and
// Gmail's search phases (JSON, archives, text, links).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

#include "fiscora/models/generic_imap_client.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/mime_message.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/local_time.h"
#include "fiscora/utils/text_utils.h"

using namespace std::chrono;

namespace fiscora {

namespace {

// Returns the string stored under key; a key that is absent or holds another JSON type reads as an
// empty string, so callers need a single emptiness test.
std::string text_of(const JsonObject& entry, std::string_view key) {
    const Json* v = entry.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The header's date and time as written, and its zone when it has a usable one.
struct MailDate {
    // The clock reading as the sender wrote it, not shifted to any zone.
    local_seconds wall;
    // Minutes east of UTC, so "+0530" is 330 and "EST" is -300. It stays empty for a missing zone,
    // an unknown zone name and "-0000".
    std::optional<minutes> offset;
};

// Offsets are in minutes, the unit of MailDate::offset. Standard and daylight names have entries
// of their own, so no calendar rule is needed: "PST" is -480 and "PDT" is -420.
const std::map<std::string, int>& zone_names() {
    static const std::map<std::string, int> names{{"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},
                                                  {"EST", -300}, {"EDT", -240}, {"CST", -360}, {"CDT", -300},
                                                  {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};
    return names;
}

// Compares the first three letters without regard to case, so "Apr" and "April" both give 4. No
// match gives 0, which parse_mail_date also uses to tell a leading day name from a month.
int month_of(std::string_view name) {
    static constexpr std::string_view names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    const std::string u = text_utils::ascii_upper(name.substr(0, 3));
    for (int i = 0; i < 12; ++i)
        if (names[i] == u) return i + 1;
    return 0;
}

// Splits on blanks, commas and line ends and drops text in parentheses, counting nested ones.
// "Mon, 1 Apr 2024 (CEST)" gives Mon, 1, Apr, 2024. An unclosed parenthesis swallows the rest of
// the text. Empty tokens are not stored, so callers may read the first character of a token.
std::vector<std::string> date_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    int comment = 0;
    for (const char c : text) {
        if (c == '(') ++comment;
        if (comment > 0) {
            if (c == ')') --comment;
            continue;
        }
        if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next token
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Takes digits alone: a sign, a blank or empty text throws. Nine digits at most keeps the value at
// 999999999 or below, which fits an int, so stoi cannot overflow. The walks catch the exception as
// a date failure of that one message.
int to_int(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw std::invalid_argument("not a number: " + text);
    return std::stoi(text);
}

// An RFC 5322 date ("Mon, 1 Apr 2024 01:30:00 +0000"); also the INTERNALDATE
// form "01-Apr-2024 01:30:00 +0000". "-0000" and unknown zones mean no zone.
MailDate parse_mail_date(std::string_view text) {
    std::vector<std::string> tokens = date_tokens(text);
    if (!tokens.empty() && std::isalpha(static_cast<unsigned char>(tokens.front()[0])) &&
        month_of(tokens.front()) == 0)
        tokens.erase(tokens.begin());  // day name
    // In the INTERNALDATE form the date is a single token, which leaves three tokens with a zone
    // and two without. Three tokens that hold no two dashes pass through unchanged and are refused
    // by the count check below.
    if (tokens.size() == 3 || (tokens.size() == 2 && tokens[0].find('-') != std::string::npos)) {
        // dd-Mon-yyyy time [zone]
        const std::string d = tokens[0];
        const auto a = d.find('-');
        const auto b = d.find('-', a + 1);
        if (a != std::string::npos && b != std::string::npos) {
            // "01-Apr-2024", "01:30:00", "+0000" becomes 01, Apr, 2024, 01:30:00, +0000, the same
            // order as the header form, so the code below handles both.
            std::vector<std::string> rewritten{d.substr(0, a), d.substr(a + 1, b - a - 1), d.substr(b + 1)};
            for (std::size_t i = 1; i < tokens.size(); ++i) rewritten.push_back(tokens[i]);
            tokens = std::move(rewritten);
        }
    }
    // Day, month, year and time are required; the zone in the fifth place is optional.
    if (tokens.size() < 4) throw std::invalid_argument("incomplete date: " + std::string(text));
    const int day = to_int(tokens[0]);
    const int month = month_of(tokens[1]);
    if (month == 0) throw std::invalid_argument("unknown month: " + tokens[1]);
    int year_number = to_int(tokens[2]);
    // Years of one or two digits are split at 50: "24" becomes 2024, "49" becomes 2049 and "50"
    // becomes 1950. The test is on the text length, so "0024" stays 24.
    if (tokens[2].size() <= 2) year_number += year_number < 50 ? 2000 : 1900;
    const std::string& time = tokens[3];
    int hh = 0, mm = 0, ss = 0;
    {
        const auto a = time.find(':');
        if (a == std::string::npos) throw std::invalid_argument("bad time: " + time);
        const auto b = time.find(':', a + 1);
        hh = to_int(time.substr(0, a));
        // Seconds may be missing. With "01:30" there is no second colon, so the minutes run to the
        // end of the text and ss stays 0.
        mm = to_int(time.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
        if (b != std::string::npos) ss = to_int(time.substr(b + 1));
    }
    const year_month_day ymd{year(year_number), std::chrono::month(static_cast<unsigned>(month)), std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses days the month does not have, such as 31 Apr. No lower bounds are tested
    // because to_int cannot give a negative number. Second 60 is let through for leap seconds and
    // becomes 59 in the next step.
    if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) throw std::invalid_argument("date out of range: " + std::string(text));
    MailDate out{local_days{ymd} + hours(hh) + minutes(mm) + seconds(std::min(ss, 59)), std::nullopt};
    if (tokens.size() >= 5) {
        const std::string& zone = tokens[4];
        if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5) {
            const int value = to_int(zone.substr(1));
            // The four digits are hours and minutes, not a plain number: "0530" is 530, which
            // gives 5 * 60 + 30 = 330. A signed zone with a non-digit in it throws in to_int and
            // fails the whole date.
            const int total = (value / 100) * 60 + value % 100;
            if (!(zone[0] == '-' && total == 0)) out.offset = minutes(zone[0] == '-' ? -total : total);
        } else if (const auto it = zone_names().find(text_utils::ascii_upper(zone)); it != zone_names().end()) {
            out.offset = minutes(it->second);
        }
    }
    return out;
}

// The window test's time: a zoned date in local time, a date without zone as written.
local_seconds local_test_time(const MailDate& date) {
    // Without an offset there is nothing to convert from, so the written time is compared with the
    // window as if it were local.
    if (!date.offset) return date.wall;
    // The offset is subtracted to reach UTC before the change to local time: 01:30 at +0200 is
    // 23:30 UTC on the day before. A message near midnight can therefore land on another day than
    // its header shows.
    return to_local_seconds(sys_seconds(date.wall.time_since_epoch()) - *date.offset);
}

// The address part of a From value ("Ana <a@b.example>" gives "a@b.example").
std::string address_part(std::string_view value) {
    // Looks for the last pair of brackets, so a bracket inside the display name does not win over
    // the address. Without a usable pair the whole value counts as the address.
    const auto open = value.rfind('<');
    const auto close = value.rfind('>');
    std::string_view out = value;
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
        out = value.substr(open + 1, close - open - 1);
    // Blanks and quotes are trimmed from both ends; a value made of nothing else gives an empty
    // address.
    const auto first = out.find_first_not_of(" \t\r\n\"");
    if (first == std::string_view::npos) return {};
    const auto last = out.find_last_not_of(" \t\r\n\"");
    return std::string(out.substr(first, last - first + 1));
}

// The From header of a light fetch's literal ("From: x\r\n\r\n"), unfolded.
std::string from_value(std::string_view header) {
    std::string text(header);
    std::string unfolded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        if (text[i] == '\n') {
            // A line break followed by a blank is a folded header line. The break goes and the
            // blank stays, so the two pieces remain separated.
            if (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) continue;
            unfolded += '\n';
            continue;
        }
        unfolded += text[i];
    }
    const auto colon = unfolded.find(':');
    if (colon == std::string::npos) return {};
    std::string value = unfolded.substr(colon + 1);
    // Just the first header line counts; the blank line after it and any further From lines are
    // cut off. The blank after the colon stays and is trimmed later by address_part.
    if (const auto end = value.find('\n'); end != std::string::npos) value.resize(end);
    return value;
}

// The FETCH responses of one message number.
std::vector<const ImapUntagged*> fetch_items(const ImapResponse& response, const std::string& id) {
    std::vector<const ImapUntagged*> out;
    for (const ImapUntagged* item : response.named("FETCH"))
        if (item->head().rfind(id + " ", 0) == 0) out.push_back(item);
    return out;
}

// The message bytes of an RFC822 fetch, or nothing when the answer lacks them.
std::optional<std::string> whole_message(const ImapResponse& response, const std::string& id) {
    const auto items = fetch_items(response, id);
    // A FETCH answer without a literal is treated like no answer at all, and fetch_whole_message
    // turns the empty result into an error event.
    if (items.empty() || items.front()->literals.empty()) return std::nullopt;
    // The bytes are copied into the result, because fetch_whole_message passes the response as a
    // temporary that is gone after the call.
    return items.front()->literals.front();
}

// Written in upper case because walk_generic raises the structure text to upper case before it
// searches for them. A new entry in lower case would not match.
constexpr std::string_view HINTS[] = {"ATTACHMENT", "NAME=", "FILENAME=", ".JSON", ".ZIP", ".RAR", ".7Z", ".PDF"};

// One whole message, taken apart.
struct FetchedMessage {
    std::string sender;
    std::string subject;
    std::optional<std::string> date_header;
    MessageParts parts;
};

}  // namespace

std::string GenericIMAPClient::_gmail_link_query() {
    std::vector<std::string> senders;
    for (const auto& item : _advanced_extraction_senders) {
        const std::string address(item.key());
        if (!_sender_allows_links(address)) continue;
        // The address is put into the query unquoted, so one that fails the check is left out and
        // the other senders still count. The log gets the masked form.
        if (!_is_query_safe_address(address)) {
            if (logger) logger->warning("[IMAP Search] Sender left out of the link query: " + UtilsModel::obfuscate_email(address));
            continue;
        }
        senders.push_back("from:" + address);
    }
    std::string sender_part;
    for (std::size_t i = 0; i < senders.size(); ++i) sender_part += (i ? " OR " : "") + senders[i];
    // The terms depend on the general link setting, while the sender part does not: a sender with
    // its own link rule is searched for even when general scanning is off.
    const std::string term_part = should_scan_links() ? mail::cloud_link_terms_imap(services_.settings->cloud_hosts) : "";
    // The outer parentheses are needed because walk_gmail appends the date bounds to this text.
    // Without them the bounds would bind to the last OR term and not to the whole group.
    std::string query;
    if (!sender_part.empty() && !term_part.empty())
        query = "(" + sender_part + " OR " + term_part + ")";
    else if (!sender_part.empty())
        query = "(" + sender_part + ")";
    else if (!term_part.empty())
        query = "(" + term_part + ")";
    if (!query.empty() && !imap_argument_safe(query)) {
        if (logger) logger->warning("[IMAP Search] Link query holds CR, LF or NUL; no link phase");
        return {};
    }
    return query;
}

// Handles one mailbox at a time: get the ids, make a light fetch for each, fetch the whole message
// if it qualifies, test its date, then deliver it or put it aside. Failures of a mailbox or a
// message are reported to the sink, and the walk goes on with the next one.
void GenericIMAPClient::walk_generic(const DownloadSink& sink) {
    std::vector<std::string> names;
    // The names are copied and looked up again one by one, so no iterator into mailboxes_selected
    // is held while the calls in the loop body run. A name that has gone by then is skipped.
    for (const auto& item : account_.mailboxes_selected) names.emplace_back(item.key());
    for (const std::string& name : names) {
        const Json* stored = account_.mailboxes_selected.if_contains(name);
        if (stored == nullptr) continue;
        JsonObject entry = stored->is_object() ? stored->as_object() : JsonObject{};
        const DateRange window =
            get_periods(name, account_.email_folder, account_.target, account_.item_treeview_email_selected);
        const MailboxIdsOutcome found = _get_email_ids_for_mailbox(name, entry, window.start, window.end);
        if (!found.ok) {
            emit(sink, InfoEvent{found.message, name});
            continue;
        }
        const long long total = static_cast<long long>(found.ids.size());
        emit(sink, InitEvent{name, total});

        struct PutAside {
            std::string id;
            PipelineMessage message;
        };
        // Archive-only messages wait here, whole and in memory, until the other messages of the
        // mailbox have been delivered.
        std::vector<PutAside> put_aside;
        long long handled = 0;
        int consecutive = 0;
        bool aborted = false;
        // Counts a message when it is finished with: filtered out, failed on its date or
        // delivered. A message put aside is therefore counted at its late delivery, not when it
        // was fetched.
        const auto progress = [&](const std::string& id) {
            ++handled;
            emit(sink, ProgressEvent{name, id, handled, total});
        };
        const auto to_pipeline = [&](const std::string& id, PipelineMessage message) {
            // Progress comes first because it raises handled, which then becomes the position. The
            // third message finished has 3 in both its progress event and its pipeline message.
            progress(id);
            message.position = handled;
            _pipeline_or_report(message, sink);
        };

        for (std::size_t index = 0; index < found.ids.size(); ++index) {
            const std::string& id = found.ids[index];
            keep_alive(index);
            std::optional<std::string> raw;
            std::string light_sender;
            bool light_failed = false;
            try {
                // The PEEK form leaves the \Seen flag alone, so messages skipped after this look
                // do not become read through it.
                const ImapResponse light =
                    _imap_fetch_with_retry(id, name, "(BODY.PEEK[HEADER.FIELDS (FROM)] BODYSTRUCTURE)");
                std::string from_header, structure;
                // The server may split its answer over several FETCH items, so the literals are
                // joined into the From header and the remaining texts into the structure.
                for (const ImapUntagged* item : fetch_items(light, id)) {
                    for (const auto& literal : item->literals) from_header += literal;
                    for (const auto& text : item->texts) structure += text;
                }
                structure = text_utils::ascii_upper(structure);
                light_sender = address_part(decode_mime_header(from_value(from_header)));
                // This is a plain substring test on the structure text. One hit anywhere is enough
                // to fetch the whole message.
                const bool hint = std::any_of(std::begin(HINTS), std::end(HINTS), [&](std::string_view h) {
                    return structure.find(h) != std::string::npos;
                });
                // Two ways to qualify: the sender's own rule allows links, or general scanning is
                // on and the sender is not among the disabled suggestions. Those are looked up in
                // lower case, so the address is lowered first.
                const bool link_eligible =
                    _sender_allows_links(light_sender) ||
                    (should_scan_links() && !_disabled_suggestions.contains(text_utils::ascii_lower(light_sender)));
                if (!hint && !link_eligible) {
                    progress(id);
                    continue;
                }
            } catch (const std::exception& e) {
                report_fetch_error(id, name, e, sink);
                light_failed = true;
            }
            // After a failed light fetch the whole fetch is not tried. raw stays empty, so both
            // kinds of failure reach the same error count below.
            if (!light_failed) raw = fetch_whole_message(id, name, sink);
            if (!raw) {
                if (too_many_errors(consecutive, sink, name)) {
                    aborted = true;
                    break;
                }
                continue;
            }
            // A good fetch ends the run of failures; scattered errors do not add up to an early
            // stop.
            consecutive = 0;

            auto message = MimeMessage::parse(*raw);
            PipelineMessage item;
            item.message_id = id;
            item.mailbox = name;
            std::optional<std::string> date_header;
            // A message that cannot be parsed is kept: it has no parts, takes its sender from the
            // light fetch and its date from INTERNALDATE.
            if (message) {
                item.sender = address_part(decode_mime_header(message->header("From").value_or("")));
                item.subject = UtilsModel::obfuscate_email(decode_mime_header(message->header("Subject").value_or("")));
                const MessageParts parts = _parse_imap_message(*message);
                item.documents = parts.documents;
                item.archives = parts.archives;
                item.body_parts = parts.body_parts;
                date_header = message->header("Date");
            }
            if (item.sender.empty()) item.sender = light_sender;

            // A message without Date is dated by its INTERNALDATE.
            try {
                std::string date_source;
                if (date_header && !date_header->empty()) {
                    date_source = decode_mime_header(*date_header);
                } else {
                    const ImapResponse internal = _imap_fetch_with_retry(id, name, "(INTERNALDATE)");
                    for (const ImapUntagged* f : fetch_items(internal, id)) {
                        const std::string flat = f->flattened();
                        // The search runs on an upper-cased copy but the value is cut from the
                        // original text, which works because both have the same length. The marker
                        // with its blank and opening quote is 14 characters long, hence at + 14.
                        // Without a closing quote the rest of the text is taken.
                        const auto at = text_utils::ascii_upper(flat).find("INTERNALDATE \"");
                        if (at == std::string::npos) continue;
                        const auto end = flat.find('"', at + 14);
                        date_source = flat.substr(at + 14, end == std::string::npos ? std::string::npos : end - at - 14);
                    }
                    if (date_source.empty()) throw std::invalid_argument("message has no Date header");
                }
                const MailDate parsed = parse_mail_date(date_source);
                const local_seconds when = local_test_time(parsed);
                // The window includes its start and excludes its end, so a message dated exactly
                // at the boundary of two adjoining windows belongs to the later one alone.
                if (when < window.start || when >= window.end) {
                    progress(id);
                    continue;
                }
                item.date = local_datetime_text(when);
            } catch (const std::exception& e) {
                // A bad date drops the message but does not touch the count of consecutive errors,
                // since the fetch itself worked.
                if (logger) logger->error(fmt::format("Error parsing date for email ID {}: {}", id, e.what()));
                emit(sink, ErrorEvent{fmt::format("Error parsing date for email ID {}: {}", id, e.what()), name});
                progress(id);
                continue;
            }

            // A message with an archive and also a document is delivered at once; one with
            // archives alone waits.
            if (!item.archives.empty() && item.documents.empty()) {
                put_aside.push_back({id, std::move(item)});
                continue;
            }
            to_pipeline(id, std::move(item));
        }

        // This also runs after an early stop, since the messages put aside are already in memory
        // and need no further fetch.
        if (!put_aside.empty()) {
            emit(sink, InfoEvent{translated_text("processing_compressed", "Procesando archivos comprimidos..."), name});
            for (auto& aside : put_aside) to_pipeline(aside.id, std::move(aside.message));
        }
        mark_synchronized(name);
        // The reconnect waits until this mailbox has been delivered and gives the next mailbox a
        // new attempt at a working connection.
        if (aborted) _attempt_reconnect();
    }
}

// Runs up to four searches per mailbox and fetches their results phase by phase. A message found
// by several searches is fetched once, in the first phase that has it. Unlike walk_generic there
// is no light fetch, because the searches have already narrowed the list.
void GenericIMAPClient::walk_gmail(const DownloadSink& sink) {
    const std::string link_query = _gmail_link_query();
    std::vector<std::string> names;
    for (const auto& item : account_.mailboxes_selected) names.emplace_back(item.key());
    for (const std::string& name : names) {
        const Json* stored = account_.mailboxes_selected.if_contains(name);
        if (stored == nullptr) continue;
        JsonObject entry = stored->is_object() ? stored->as_object() : JsonObject{};
        const DateRange window =
            get_periods(name, account_.email_folder, account_.target, account_.item_treeview_email_selected);

        // A stored server id is used as it stands. Without one the name itself is the fallback,
        // and for names other than INBOX a lookup may replace it.
        std::string server_id = text_of(entry, "server_id");
        if (server_id.empty()) {
            server_id = name;
            if (name != "INBOX")
                if (const auto found = _resolve_mailbox_server_id(name, entry, true)) server_id = *found;
        }
        // The stored id can be out of date, so a refused SELECT leads to one fresh lookup and one
        // more try. A second refusal skips the mailbox.
        if (_select_imap_mailbox(name, server_id).status != "OK") {
            const auto found = _resolve_mailbox_server_id(name, entry, false);
            if (!found) {
                emit(sink, InfoEvent{"Mailbox not found on server: " + name, name});
                continue;
            }
            server_id = *found;
            if (_select_imap_mailbox(name, server_id).status != "OK") {
                emit(sink, InfoEvent{"Error selecting mailbox after auto-repair: " + server_id, name});
                continue;
            }
        }
        _active_mailbox_server_id = name == "INBOX" ? std::string("INBOX") : server_id;

        const std::string bounds = _google_date_bounds(window.start, window.end);
        // Returns the matching message numbers, newest first. A refused search or an answer
        // without a SEARCH line gives an empty list; a missing connection throws, so the caller
        // can tell a lost link from no matches.
        const auto search = [&](const std::string& query) {
            if (!client_connection) throw ImapAbort(ImapAbort::Kind::Closed, "socket error: not connected");
            const ImapResponse response =
                client_connection->command("SEARCH", {ImapArg::raw("(X-GM-RAW " + imap_quote(query + bounds) + ")")});
            std::vector<std::string> ids;
            if (!response.ok()) return ids;
            const auto lines = response.named("SEARCH");
            if (lines.empty()) return ids;
            std::string_view text = lines.front()->head();
            // Reading starts after the word itself: "SEARCH 4 17 9" gives 4, 17 and 9. A character
            // that is neither blank nor digit is stepped over one at a time, so the loop always
            // moves forward.
            std::size_t i = 6;  // "SEARCH"
            while (i < text.size()) {
                while (i < text.size() && text[i] == ' ') ++i;
                std::size_t j = i;
                while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
                if (j > i) ids.emplace_back(text.substr(i, j - i));
                i = j == i ? i + 1 : j;
            }
            // Sorts numbers in descending order without converting them: the longer text is the
            // larger number, and equal lengths compare as text. The result is 100, 99, 9, where a
            // plain text sort would put 99 before 100.
            std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
                return a.size() != b.size() ? a.size() > b.size() : a > b;
            });
            return ids;
        };

        struct Phase {
            std::vector<std::string> ids;
            std::string text;
        };
        std::vector<Phase> phases(4);
        try {
            // The JSON search decides whether the mailbox is walked at all: its failure is
            // reported and skips the mailbox. The later searches just log a failure and leave
            // their phase empty.
            phases[0].ids = search(std::string(mail::GMAIL_FILTER_JSON));
        } catch (const std::exception& e) {
            if (logger) logger->error(fmt::format("Error searching emails in {}: {}", name, e.what()));
            emit(sink, ErrorEvent{std::string("Error searching emails: ") + e.what(), name});
            continue;
        }
        const std::pair<std::string, std::pair<const char*, const char*>> others[] = {
            {std::string(mail::GMAIL_FILTER_ARCHIVES), {"processing_compressed", "Procesando archivos comprimidos..."}},
            {std::string(mail::GMAIL_FILTER_TXT), {"processing_text_files", "Procesando archivos de texto..."}},
            {link_query, {"processing_links", "Procesando correos con links externos..."}}};
        for (std::size_t k = 0; k < 3; ++k) {
            phases[k + 1].text = translated_text(others[k].second.first, others[k].second.second);
            // Without this test an empty link query would send the date bounds alone, which match
            // all mail in the window.
            if (others[k].first.empty()) continue;
            try {
                phases[k + 1].ids = search(others[k].first);
            } catch (const std::exception& e) {
                if (logger) logger->error(fmt::format("Error searching emails in {} ({}): {}", name, others[k].first, e.what()));
            }
        }
        if (std::all_of(phases.begin(), phases.end(), [](const Phase& p) { return p.ids.empty(); })) {
            emit(sink, InfoEvent{"No messages found", name});
            continue;
        }

        std::set<std::string> handled;
        // offset is the number of ids in the phases already passed, and cumulative adds the
        // current phase. With phases of 3 and 2 ids the totals sent are 3 and then 5, and the
        // second phase starts at position 3 + 0 + 1 = 4.
        long long offset = 0;
        long long cumulative = 0;
        bool first = true;
        bool stopped_any = false;
        for (const Phase& phase : phases) {
            if (phase.ids.empty()) continue;
            // The first phase that has ids starts without a text, whichever phase that is.
            if (!first) emit(sink, InfoEvent{phase.text, name});
            first = false;
            cumulative += static_cast<long long>(phase.ids.size());
            emit(sink, InitEvent{name, cumulative});
            int consecutive = 0;
            for (std::size_t index = 0; index < phase.ids.size(); ++index) {
                const std::string& id = phase.ids[index];
                const long long position = offset + static_cast<long long>(index) + 1;
                if (handled.contains(id)) {
                    // A repeated message still moves the progress on, because it is part of the
                    // announced total.
                    emit(sink, ProgressEvent{name, id, position, cumulative});
                    continue;
                }
                // Marked before the fetch, so a message that fails here is not tried again in a
                // later phase.
                handled.insert(id);
                emit(sink, ProgressEvent{name, id, position, cumulative});
                keep_alive(index);
                const std::optional<std::string> raw = fetch_whole_message(id, name, sink);
                if (!raw) {
                    // Stops this phase alone; the later phases are still tried, and the reconnect
                    // comes at the end of the mailbox.
                    if (too_many_errors(consecutive, sink, name)) {
                        stopped_any = true;
                        break;
                    }
                    continue;
                }
                consecutive = 0;
                auto message = MimeMessage::parse(*raw);
                if (!message) continue;
                PipelineMessage item;
                item.message_id = id;
                item.mailbox = name;
                item.position = position;
                item.sender = address_part(decode_mime_header(message->header("From").value_or("")));
                item.subject = UtilsModel::obfuscate_email(decode_mime_header(message->header("Subject").value_or("")));
                const MessageParts parts = _parse_imap_message(*message);
                item.documents = parts.documents;
                item.archives = parts.archives;
                item.body_parts = parts.body_parts;
                const bool link_eligible = _sender_allows_links(item.sender) ||
                                           (should_scan_links() && !_disabled_suggestions.contains(text_utils::ascii_lower(item.sender)));
                // Tested before the date, so a message with nothing to use does not cost an extra
                // INTERNALDATE fetch.
                if (item.documents.empty() && item.archives.empty() && !(link_eligible && !item.body_parts.empty()))
                    continue;
                try {
                    std::string date_source = decode_mime_header(message->header("Date").value_or(""));
                    if (date_source.empty()) {
                        const ImapResponse internal = _imap_fetch_with_retry(id, name, "(INTERNALDATE)");
                        for (const ImapUntagged* f : fetch_items(internal, id)) {
                            const std::string flat = f->flattened();
                            const auto at = text_utils::ascii_upper(flat).find("INTERNALDATE \"");
                            if (at == std::string::npos) continue;
                            const auto end = flat.find('"', at + 14);
                            date_source =
                                flat.substr(at + 14, end == std::string::npos ? std::string::npos : end - at - 14);
                        }
                        if (date_source.empty()) throw std::invalid_argument("message has no Date header");
                    }
                    const local_seconds when = local_test_time(parse_mail_date(date_source));
                    if (when < window.start || when >= window.end) continue;
                    item.date = local_datetime_text(when);
                } catch (const std::exception& e) {
                    if (logger) logger->error(fmt::format("Error parsing date for email ID {}: {}", id, e.what()));
                    emit(sink, ErrorEvent{fmt::format("Error parsing date for email ID {}: {}", id, e.what()), name});
                    continue;
                }
                _pipeline_or_report(item, sink);
            }
            // Adds the full phase size even after an early stop, which keeps the next phase's
            // positions in line with cumulative.
            offset += static_cast<long long>(phase.ids.size());
        }
        mark_synchronized(name);
        if (stopped_any) _attempt_reconnect();
    }
}

// A NOOP now and then keeps a long walk's connection from timing out.
void GenericIMAPClient::keep_alive(std::size_t index) {
    // The first message needs no NOOP; after that one is sent at every multiple of NOOP_EVERY.
    if (index == 0 || index % NOOP_EVERY != 0) return;
    // A failed NOOP is ignored on purpose of the walk: the fetch that follows uses the same
    // connection and has its own error handling.
    try {
        if (client_connection) client_connection->command("NOOP");
    } catch (const std::exception&) {
    }
}

// Sends the failure to both the log and the sink but does not count it; the walks do that with
// too_many_errors.
void GenericIMAPClient::report_fetch_error(const std::string& id, const std::string& mailbox,
                                           const std::exception& error, const DownloadSink& sink) {
    if (logger) logger->error(fmt::format("Error fetching email ID {}: {}", id, error.what()));
    emit(sink, ErrorEvent{fmt::format("Error fetching email ID {}: {}", id, error.what()), mailbox});
}

// An empty result means the failure has already been logged and sent to the sink, so callers
// should count it and not report it again.
std::optional<std::string> GenericIMAPClient::fetch_whole_message(const std::string& id, const std::string& mailbox,
                                                                   const DownloadSink& sink) {
    try {
        auto raw = whole_message(_imap_fetch_with_retry(id, mailbox, "(RFC822)"), id);
        if (!raw) {
            if (logger) logger->warning(fmt::format("Invalid fetch response for email ID {} in {}", id, mailbox));
            emit(sink, ErrorEvent{fmt::format("Error fetching email ID {}: Invalid fetch response", id), mailbox});
        }
        return raw;
    } catch (const std::exception& e) {
        report_fetch_error(id, mailbox, e, sink);
        return std::nullopt;
    }
}

}  // namespace fiscora
