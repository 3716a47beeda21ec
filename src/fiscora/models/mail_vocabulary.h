#pragma once
// Fixed vocabulary shared by the download job and the three mail clients, and
// the settings every job is handed by the client factory.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/dte_catalog_model.h"

namespace fiscora::mail {

// File names are compared in upper case.
inline constexpr std::string_view SUPPORTED_FILE_EXTENSIONS[] = {".PDF", ".JSON", ".TXT"};
inline constexpr std::string_view ARCHIVE_EXTENSIONS[] = {".ZIP", ".RAR", ".7Z"};
inline constexpr std::string_view MONTHS[] = {"01", "02", "03", "04", "05", "06",
                                              "07", "08", "09", "10", "11", "12"};
inline constexpr CodeEntry MONTH_ABBREVIATIONS[] = {
    {"01", "Jan"}, {"02", "Feb"}, {"03", "Mar"}, {"04", "Apr"}, {"05", "May"}, {"06", "Jun"},
    {"07", "Jul"}, {"08", "Aug"}, {"09", "Sep"}, {"10", "Oct"}, {"11", "Nov"}, {"12", "Dec"}};

inline constexpr std::string_view GMAIL_FILTER_JSON = "filename:json";
inline constexpr std::string_view GMAIL_FILTER_ARCHIVES = "filename:(zip OR rar OR 7z)";
inline constexpr std::string_view GMAIL_FILTER_TXT = "filename:txt";
inline constexpr std::string_view GMAIL_DRIVE_OPERATOR = "has:drive";

// True for a name that ends in one of the extensions (upper-case comparison).
bool has_supported_extension(std::string_view file_name);
bool has_archive_extension(std::string_view file_name);

// A year folder's name: exactly four ASCII digits.
bool is_year_folder_name(std::string_view name);

// The first IMAP response code in `text`: an upper-case ASCII word in square
// brackets (a letter, then letters, digits and hyphens). "NO [SERVERBUG] x" gives "SERVERBUG".
std::optional<std::string> imap_response_code(std::string_view text);

// The first address of a From text ("Facturas <f@prov.example>" gives "f@prov.example").
std::optional<std::string> first_sender_address(std::string_view from_text);

// A file taken from a message: its name and bytes.
struct NamedBytes {
    std::string name;
    std::string bytes;
};

// A text part of a message body.
struct BodyPart {
    std::string content_type;
    std::string text;
};

// Public hosts of the cloud-share services whose links lead to documents.
struct CloudShareHosts {
    std::string google_drive = "drive.google.com";
    std::string google_drive_download = "drive.google.com";
    std::string onedrive_short = "1drv.ms";
    std::string onedrive_live = "onedrive.live.com";
    std::string onedrive_api = "api.onedrive.com";
    std::string dropbox = "dropbox.com";
};

// Which hosts a link download may reach. Loopback, local and private hosts
// are refused unless a test peer needs them.
struct LinkAddressPolicy {
    bool allow_private_hosts = false;
    // Numeric addresses allowed besides the public ones (test peers: "127.0.0.1").
    std::vector<std::string> permitted_addresses;

    bool permits(const std::string& address) const;
};

// Base addresses of the OAuth providers and the mail REST services (scheme,
// host and port, no trailing "/"). Public services default to their public address.
struct ServiceAddresses {
    std::string google_accounts = "https://accounts.google.com";
    std::string google_token = "https://oauth2.googleapis.com";
    std::string microsoft_login = "https://login.microsoftonline.com";
    std::string yahoo_login = "https://api.login.yahoo.com";
    std::string gmail_api = "https://gmail.googleapis.com";
    std::string graph_api = "https://graph.microsoft.com";
    // The maker's web site, linked from the sign-in result page; empty: no link.
    std::string website;

    // The defaults, each replaced by its FISCORA_... variable when set and not empty:
    // FISCORA_GOOGLE_ACCOUNTS_URL, FISCORA_GOOGLE_TOKEN_URL, FISCORA_MICROSOFT_LOGIN_URL,
    // FISCORA_YAHOO_LOGIN_URL, FISCORA_GMAIL_API_URL, FISCORA_GRAPH_API_URL, FISCORA_WEBSITE_URL.
    static ServiceAddresses from_environment();
};

// The settings the factory hands to every job and client. Tests build their own.
struct MailSettings {
    ServiceAddresses services = ServiceAddresses::from_environment();
    CloudShareHosts cloud_hosts;
    // Links to these domains (or their sub-domains) never lead to a document.
    std::vector<std::string> blocked_domains = default_blocked_domains();
    std::string gmail_imap_host = "imap.gmail.com";
    LinkAddressPolicy link_addresses;
    // When set, every mail client's TLS and the link downloads trust only this CA file.
    std::optional<std::filesystem::path> ca_file;
    // Connect and read time-out of the IMAP client.
    std::chrono::milliseconds imap_timeout{60000};

    static std::vector<std::string> default_blocked_domains();
};

// The cloud-link search terms joined by " OR ": the REST form quotes each host,
// the IMAP form (inside an X-GM-RAW search) writes them bare.
std::string cloud_link_terms_rest(const CloudShareHosts& hosts);
std::string cloud_link_terms_imap(const CloudShareHosts& hosts);

}  // namespace fiscora::mail
