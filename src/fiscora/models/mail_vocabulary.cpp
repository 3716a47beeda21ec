/*
 * Holds the text rules that the mail code shares: testing file suffixes, picking a response code
 * or a sender address out of free text, and building cloud-link search terms. It also supplies
 * defaults for the job settings, namely the blocked domains and the service addresses, which the
 * environment can override. The text scanners work on ASCII by hand and report "nothing found" as
 * an empty optional or false.
 */
#include "fiscora/models/mail_vocabulary.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "fiscora/utils/http_client.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora::mail {
namespace {

// Only the file name is upper-cased, so the extensions passed in must already be in upper case.
// The size test keeps the subtraction from wrapping round for names shorter than the extension.
bool ends_with_any(std::string_view file_name, std::span<const std::string_view> extensions) {
    const std::string upper = text_utils::ascii_upper(file_name);
    for (const auto ext : extensions) {
        if (upper.size() >= ext.size() && std::string_view(upper).substr(upper.size() - ext.size()) == ext) return true;
    }
    return false;
}

// Plain range tests do not depend on the locale and, unlike std::isalpha, are defined for negative
// char values. Bytes of non-ASCII letters fail them all.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alpha(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_local(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '+' || c == '-'; }
bool is_label(char c) { return is_alpha(c) || is_digit(c) || c == '-'; }
bool is_domain_rest(char c) { return is_label(c) || c == '.'; }

// The Drive operator stays bare in both forms, since quotes would turn it into a phrase to search
// for. The default hosts, quoted, give: "drive.google.com" OR has:drive OR "1drv.ms" OR
// "onedrive.live.com" OR "dropbox.com".
std::string join_terms(const CloudShareHosts& hosts, bool quoted) {
    const auto host = [quoted](const std::string& name) { return quoted ? '"' + name + '"' : name; };
    return host(hosts.google_drive) + " OR " + std::string(GMAIL_DRIVE_OPERATOR) + " OR " + host(hosts.onedrive_short) +
           " OR " + host(hosts.onedrive_live) + " OR " + host(hosts.dropbox);
}

}  // namespace

bool has_supported_extension(std::string_view file_name) { return ends_with_any(file_name, SUPPORTED_FILE_EXTENSIONS); }
bool has_archive_extension(std::string_view file_name) { return ends_with_any(file_name, ARCHIVE_EXTENSIONS); }

bool is_year_folder_name(std::string_view name) {
    if (name.size() != 4) return false;
    for (const char c : name) {
        if (!is_digit(c)) return false;
    }
    return true;
}

std::optional<std::string> imap_response_code(std::string_view text) {
    // A bracket that does not hold a plain code is passed over and the search resumes at the next
    // "[". In "[alert] [UIDVALIDITY 3] [ALERT]" the first fails on its lower case, the second on
    // the blank, and "ALERT" is returned.
    for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
        std::size_t i = open + 1;
        if (i >= text.size() || !is_upper(text[i])) continue;
        while (i < text.size() && (is_upper(text[i]) || is_digit(text[i]) || text[i] == '-')) ++i;
        if (i < text.size() && text[i] == ']') return std::string(text.substr(open + 1, i - open - 1));
    }
    return std::nullopt;
}

std::optional<std::string> first_sender_address(std::string_view text) {
    // Leftmost match of: local part, "@", a label, ".", then the rest of the domain.
    // A local part holds no "@", so the first "@" that completes a match gives it.
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && is_local(text[begin - 1])) --begin;
        if (begin == at) continue;
        std::size_t i = at + 1;
        while (i < text.size() && is_label(text[i])) ++i;
        if (i == at + 1 || i >= text.size() || text[i] != '.') continue;
        std::size_t end = i + 1;
        while (end < text.size() && is_domain_rest(text[end])) ++end;
        if (end == i + 1) continue;
        return std::string(text.substr(begin, end - begin));
    }
    return std::nullopt;
}

bool LinkAddressPolicy::permits(const std::string& address) const {
    if (allow_private_hosts) return true;
    // Addresses are compared as text, so an entry must be spelled exactly as the address handed
    // in.
    if (std::find(permitted_addresses.begin(), permitted_addresses.end(), address) != permitted_addresses.end())
        return true;
    return is_public_address(address);
}

std::vector<std::string> MailSettings::default_blocked_domains() {
    // An entry covers its sub-domains too, so a broad one such as "google.com" would also take in
    // the share host drive.google.com.
    return {
        // social networks
        "facebook.com", "twitter.com", "x.com", "instagram.com", "linkedin.com", "youtube.com", "tiktok.com",
        "whatsapp.com",
        // e-mail marketing, mailing and customer-relationship services
        "mailchimp.com", "list-manage.com", "sendgrid.net", "mailgun.org", "hubspot.com", "salesforce.com",
        // advertising, tag management and site statistics
        "doubleclick.net", "googletagmanager.com", "google-analytics.com",
        // software and device vendors
        "microsoft.com", "apple.com", "adobe.com",
        // web fonts
        "fonts.googleapis.com", "fonts.gstatic.com",
        // XML schemas of office documents
        "schemas.openxmlformats.org", "schemas.microsoft.com",
    };
}

std::string cloud_link_terms_rest(const CloudShareHosts& hosts) { return join_terms(hosts, true); }
std::string cloud_link_terms_imap(const CloudShareHosts& hosts) { return join_terms(hosts, false); }

ServiceAddresses ServiceAddresses::from_environment() {
    ServiceAddresses out;
    const auto take = [](const char* name, std::string& value) {
        if (const char* text = std::getenv(name); text != nullptr && *text != '\0') value = text;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
    };
    take("FISCORA_GOOGLE_ACCOUNTS_URL", out.google_accounts);
    take("FISCORA_GOOGLE_TOKEN_URL", out.google_token);
    take("FISCORA_MICROSOFT_LOGIN_URL", out.microsoft_login);
    take("FISCORA_YAHOO_LOGIN_URL", out.yahoo_login);
    take("FISCORA_GMAIL_API_URL", out.gmail_api);
    take("FISCORA_GRAPH_API_URL", out.graph_api);
    take("FISCORA_WEBSITE_URL", out.website);
    return out;
}

}  // namespace fiscora::mail
