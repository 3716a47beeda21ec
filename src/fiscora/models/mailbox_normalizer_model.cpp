/*
 * Maps the folder names that mail servers use to the program's standard mailbox names. LIST lines
 * are cut into tokens, and a folder's flags are tried before its name, which then goes through the
 * fixed mapping and the patterns of the configured provider. What matches nothing keeps its own
 * path as its name. A second route reshapes a server's JSON list of mailboxes into records keyed
 * by display name.
 */
#include "fiscora/models/mailbox_normalizer_model.h"

#include <iostream>

#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

using text_utils::ascii_iequals;
using text_utils::ascii_upper;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A quoted string with IMAP's two escapes (\" and \\) undone.
std::string unquote(std::string_view token) {
    std::string out;
    // The bounds leave out the outer quotes, which the caller has checked. A backslash directly
    // before the closing quote is kept as a character, since nothing inside the string follows it:
    // `"a\"b"` gives a"b.
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        if (token[i] == '\\' && i + 2 < token.size()) ++i;
        out.push_back(token[i]);
    }
    return out;
}

// Tokens of a LIST line: a quoted string, a parenthesised group, or a run of non-blanks.
std::vector<std::string_view> tokens_of(std::string_view line) {
    // The tokens are views into `line` and are valid only as long as its text is.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        // The scan jumps two characters at a backslash, so an escaped quote does not end the
        // token. The closing quote is kept in it; if it is missing, the token runs to the end of
        // the line.
        if (line[i] == '"') {
            while (end < line.size() && line[end] != '"') end += (line[end] == '\\' && end + 1 < line.size()) ? 2 : 1;
            end = std::min(end + 1, line.size());
        } else if (line[i] == '(') {
            // Groups do not nest here: the first ")" closes the group, and an unclosed one takes
            // the rest of the line.
            const std::size_t close = line.find(')', i);
            end = close == std::string_view::npos ? line.size() : close + 1;
        } else {
            while (end < line.size() && !is_blank(line[end])) ++end;
        }
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

std::vector<std::string_view> flags_of(std::string_view group) {
    // Each parenthesis is removed on its own, so an unclosed group still gives its flags.
    // `(\HasNoChildren \Sent)` gives two, with their backslashes; "()" gives none.
    if (!group.empty() && group.front() == '(') group.remove_prefix(1);
    if (!group.empty() && group.back() == ')') group.remove_suffix(1);
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < group.size()) {
        if (is_blank(group[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < group.size() && !is_blank(group[end])) ++end;
        out.push_back(group.substr(i, end - i));
        i = end;
    }
    return out;
}

std::size_t first_invalid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // The loop has no step of its own because decode_utf8 moves `i` forward; `at` keeps the
        // start of the character for the report.
        const std::size_t at = i;
        if (!text_utils::decode_utf8(text, i)) return at;
    }
    return std::string_view::npos;
}

}  // namespace

const std::vector<ProviderMailboxPatterns>& MailboxNormalizerModel::PROVIDER_MAILBOX_PATTERNS() {
    static const std::vector<ProviderMailboxPatterns> patterns = {
        {"Google", {"INBOX", "Inbox"}, {"[Gmail]/Sent Mail", "[Gmail]/Enviados", "Sent", "SENT"}},
        {"Microsoft", {"Inbox", "INBOX", "Bandeja de entrada"}, {"Sent Items", "Sent", "Elementos enviados"}},
        {"Yahoo", {"Inbox", "INBOX"}, {"Sent", "Bulk Mail"}},
        {"Other", {"INBOX", "Inbox"}, {"Sent", "Sent Items"}},
    };
    return patterns;
}

MailboxNormalizerModel::MailboxNormalizerModel(std::string provider, const TranslationsModel* translation_model)
    : provider_(std::move(provider)), translation_model_(translation_model) {}

std::optional<std::string> MailboxNormalizerModel::normalize_mailbox_name(std::string_view name,
                                                                          bool return_original) const {
    if (name.empty()) return std::nullopt;
    // The order matters: the fixed mapping wins with an exact, case-sensitive match, then the
    // standard names in any case, and only then the provider's patterns.
    for (const auto& entry : MAPPING_LANGUAGES_DEFAULT_MAILBOXES_EN_ES) {
        if (entry.code == name) return std::string(entry.text);
    }
    const std::string upper = ascii_upper(name);
    if (upper == INBOX || upper == SENT) return upper;
    for (const auto& provider : PROVIDER_MAILBOX_PATTERNS()) {
        // The provider name must match exactly. One that is not in the table gets no patterns at
        // all; it does not fall back to "Other".
        if (provider.provider != provider_) continue;
        // Inbox patterns are tried before sent ones, ignoring ASCII case: for "Google",
        // "[gmail]/sent mail" gives SENT.
        for (const auto& [patterns, fixed] : {std::pair{&provider.inbox, INBOX}, std::pair{&provider.sent, SENT}}) {
            for (const auto pattern : *patterns) {
                if (pattern == name || ascii_upper(pattern) == upper) return std::string(fixed);
            }
        }
    }
    if (return_original) return std::string(name);
    return std::nullopt;
}

std::optional<std::string> MailboxNormalizerModel::get_normalized_mailbox_name(std::string_view name) const {
    return normalize_mailbox_name(name, false);
}

std::vector<MailboxPath> MailboxNormalizerModel::find_mailbox_by_flags(const std::vector<std::string>& lines) const {
    std::vector<MailboxPath> out;
    for (const std::string& line : lines) {
        // An undecodable line costs only that one folder; the remaining lines are still read.
        if (const std::size_t bad = first_invalid_utf8(line); bad != std::string_view::npos) {
            std::cout << "Error parsing mailbox entry: invalid UTF-8 at byte " << bad << std::endl;
            continue;
        }
        const auto tokens = tokens_of(line);
        // Token 0 holds the flags, token 1 the hierarchy delimiter and token 2 the path, as in
        // `(\HasNoChildren \Sent) "/" "[Gmail]/Enviados"`. A shorter line names no folder.
        if (tokens.size() < 3) continue;
        const auto flags = flags_of(tokens[0]);
        const std::string_view raw_path = tokens[2];
        // The size test matters for a lone quote, which is both the first and the last character.
        // A path without a closing quote is kept as it came.
        const std::string path = raw_path.size() >= 2 && raw_path.front() == '"' && raw_path.back() == '"'
                                     ? unquote(raw_path)
                                     : std::string(raw_path);
        // Flags are case-insensitive in IMAP; some servers write \NoSelect.
        const auto has_flag = [&flags](std::string_view wanted) {
            for (const auto flag : flags) {
                if (ascii_iequals(flag, wanted)) return true;
            }
            return false;
        };
        bool excluded = false;
        for (const auto flag : EXCLUDED_FLAGS) excluded = excluded || has_flag(flag);
        if (excluded) continue;
        std::optional<std::string> name;
        // Flags go before names because a server may translate the folder name but not the flag.
        // With several matching flags, the order of the mapping decides, not the order on the
        // line.
        for (const auto& entry : IMAP_FLAGS_MAPPING) {
            if (has_flag(entry.code)) {
                name = std::string(entry.text);
                break;
            }
        }
        // Asking for no original keeps "not recognised" apart from a match; the next line then
        // falls back to the path.
        if (!name) name = normalize_mailbox_name(path, false);
        MailboxPath item{path, name.value_or(path)};
        // A folder listed twice keeps its first place and its last name.
        bool replaced = false;
        for (auto& existing : out) {
            if (existing.path == item.path) {
                existing.name = item.name;
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(std::move(item));
    }
    return out;
}

JsonObject MailboxNormalizerModel::process_server_mailboxes(const JsonObject& server_mailboxes) const {
    JsonObject out;
    for (const auto& member : server_mailboxes) {
        const Json& display = member.value();
        // The display name becomes the key, so {"id1": "Inbox"} turns into {"Inbox": {"server_id":
        // "id1", "active": 0}}. A value that is not a string is keyed by its JSON text, and of two
        // ids with one display name the later stays.
        const std::string name = display.is_string() ? std::string(display.as_string()) : json_text::compact(display);
        JsonObject record;
        record["server_id"] = member.key();
        record["active"] = 0;
        out[name] = std::move(record);
    }
    return out;
}

bool MailboxNormalizerModel::is_default_mailbox(std::string_view name) {
    // Only the name is upper-cased, so entries of DEFAULT_MAILBOXES must be in upper case to
    // match. Provider patterns are not consulted, so a provider's own folder name has to be
    // normalized first.
    const std::string upper = ascii_upper(name);
    for (const auto fixed : DEFAULT_MAILBOXES) {
        if (upper == fixed) return true;
    }
    return false;
}

}  // namespace fiscora
