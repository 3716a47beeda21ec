#pragma once
// What both settings windows share that needs no widgets: the identifiers of
// e-mail account nodes in the form tree, the provider table, the theme names,
// the save of the account form being left, the key checks of numeric entries,
// and the placement of the floating Next button with its retries.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscora/utils/json_text.h"

namespace fiscora {

inline constexpr std::string_view IID_SEP = "::";
inline constexpr std::string_view IID_GRP = "GRP";
inline constexpr std::string_view IID_RUL = "RUL";
inline constexpr int DEFAULT_WIDTH = 40;

// IMAP hosts of the named providers. Public values by default; each can be
// replaced through FISCORA_MICROSOFT_IMAP_HOST / FISCORA_YAHOO_IMAP_HOST, the
// Gmail host being the mail settings' own.
struct EmailProviderSettings {
    std::string google_imap_server;
    std::string microsoft_imap_server = "outlook.office365.com";
    std::string yahoo_imap_server = "imap.mail.yahoo.com";
    std::vector<std::string> microsoft_domains = {"msn.com", "live.com", "hotmail.com",
                                                  "outlook.com"};

    static EmailProviderSettings from_environment();
    // {"Google": {imap_server, port}, "Microsoft": {imap_server, port, domains}, "Yahoo": ...}
    JsonObject to_json() const;
};

// "dark" and "light" with the theme names offered under each, in offer order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& THEMES_BY_STYLE();

std::string iid_email(std::string_view email);
std::string iid_group(std::string_view email, std::string_view kind);
std::string iid_rule(std::string_view email, std::string_view kind, std::string_view rule);

struct ParsedIid {
    std::string type;  // "account", "group", "rule" or "unknown"
    std::string email;
    std::string group;
    std::string kind;
    std::string rule_id;
    std::string raw;
};
// Unknown shapes are reported on standard output and come back as "unknown".
ParsedIid parse_iid(std::string_view iid);

// Key checks of numeric entries and spin boxes.
bool validate_numeric_input(std::string_view proposed, bool zero_allowed = true,
                            bool empty_allowed = true);
bool validate_phone_number(std::string_view proposed);

// What the account form shows at the moment it is left. Rows that the form
// has not built (the "Other" server part) are empty optionals.
struct AccountFormValues {
    std::string provider;
    std::string app_password;
    std::string authentication_method;
    std::string status;
    std::optional<std::string> imap_server;
    std::optional<std::string> security_type;
    std::optional<std::string> port;
    bool inbox_active = false;
    bool sent_active = false;
    std::string inbox_source;
    std::string sent_source;
};

// Displayed texts of the current language mapped to what is stored.
struct AccountTextMaps {
    std::map<std::string, std::string> translations_mapping;   // -> "other" / "app_password"
    std::map<std::string, std::string> status_mapping;         // -> "active" / "inactive"
    std::map<std::string, std::string> security_type_options;  // -> "SSL" / "STARTTLS" / "NONE"
    std::map<std::string, std::string> ui_to_db_mapping;       // -> "sender" / "receiver"
};

// The mailbox selection is shared: once saved, the account's selection and
// the entry's "mailboxes" are the same object.
using MailboxSelection = std::shared_ptr<JsonObject>;

struct AccountEntry {
    JsonObject fields;           // every stored field but "mailboxes"
    MailboxSelection mailboxes;  // null: the entry has no "mailboxes"

    static AccountEntry from_json(const JsonObject& stored);
    JsonObject to_json() const;
};

struct EmailAccountsState {
    std::map<std::string, AccountEntry> email_accounts;
    std::string email_selected;
    std::map<std::string, MailboxSelection> selected_mailboxes;
    std::map<std::string, JsonArray> selected_dte_types_purchases;
    std::map<std::string, JsonArray> selected_dte_types_sales;
};

// Saves the shown form into the selected account's entry. Returns false (and
// changes nothing) when no provider is shown.
bool save_current_email_data(EmailAccountsState& state, const AccountFormValues& form,
                             const AccountTextMaps& maps, const EmailProviderSettings& providers);

// Next button placement. A widget's box and its children, as laid out.
struct WidgetBox {
    int x = 0;
    int width = 0;
    int requested_width = 0;
    std::vector<WidgetBox> children;
};
int content_right_edge(const WidgetBox& box);

struct NextPlacementInput {
    bool active = false;
    bool has_active_form = false;
    bool form_shown = false;
    bool strip_shown = false;
    bool measured_shown = false;
    int strip_width = 0;
    int strip_height = 0;
    int button_width = 0;
    int button_height = 0;
    int right_edge = 0;
};
struct NextPosition {
    int x = 0;
    int y = 0;
    bool operator==(const NextPosition&) const = default;
};
// Empty when an attempt must fail (nothing shown yet, too narrow, ...).
std::optional<NextPosition> compute_next_position(const NextPlacementInput& in);

// The event loop as the positioning sees it; tests drive a fake one.
class PlacementScheduler {
public:
    using JobId = std::uint64_t;
    virtual ~PlacementScheduler() = default;
    virtual JobId when_idle(std::function<void()> job) = 0;
    virtual JobId after(int milliseconds, std::function<void()> job) = 0;
    virtual void cancel(JobId job) = 0;
};

// One pending job at most: each request cancels the previous one; the first
// attempt waits for the idle loop, failures retry 35 ms apart, 10 times more.
class NextButtonPositioner {
public:
    static constexpr int RETRY_DELAY_MS = 35;
    static constexpr int MAX_RETRIES = 10;

    // attempt() places the button and returns whether it could.
    NextButtonPositioner(PlacementScheduler& scheduler, std::function<bool()> attempt);
    ~NextButtonPositioner();

    void set_active(bool active);
    bool active() const { return active_; }
    void schedule();
    void stop();
    int attempts() const { return attempts_; }

private:
    void run(int retries_left);
    void cancel_pending();

    PlacementScheduler& scheduler_;
    std::function<bool()> attempt_;
    std::optional<PlacementScheduler::JobId> pending_;
    bool active_ = false;
    bool running_ = false;
    int attempts_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fiscora
