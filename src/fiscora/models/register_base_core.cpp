/*
 * Keeps account nodes, the leaving of the account form and the placement of a floating button free
 * of widgets, working on plain values. The iid functions build the tree identifiers that parse_iid
 * takes apart again. save_current_email_data turns displayed texts into stored ones through the
 * maps it is given, and takes the server of a named provider from EmailProviderSettings. For the
 * button, content_right_edge measures and compute_next_position decides. NextButtonPositioner only
 * handles timing: schedule() does nothing useful until set_active(true) was called, and its jobs
 * share a liveness flag with the object so that a late one can see that the object is gone.
 */
#include "fiscora/models/register_base_core.h"

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "fiscora/models/mail_vocabulary.h"
#include "fiscora/models/utils_model.h"

namespace fiscora {

namespace {

// A variable that is set but empty counts as unset, so a host cannot be blanked through the
// environment.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? std::string(value) : fallback;
}

// Goes through QString so that letters outside ASCII are lowered too; the text is taken as UTF-8.
std::string lower(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// English texts of the keys the account form translates.
std::string english_of(const std::string& key) {
    if (key == "other") return "Other";
    if (key == "app_password") return "App Password";
    if (key == "active") return "Active";
    if (key == "inactive") return "Inactive";
    return key;
}

// Indexing inserts a missing member, and anything that is not an object is replaced by an empty
// one, so the earlier value is lost in that case.
JsonObject& ensure_object_member(JsonObject& object, std::string_view key) {
    Json& value = object[key];
    if (!value.is_object()) value = JsonObject();
    return value.as_object();
}

}  // namespace

EmailProviderSettings EmailProviderSettings::from_environment() {
    EmailProviderSettings settings;
    settings.google_imap_server = mail::MailSettings{}.gmail_imap_host;
    settings.microsoft_imap_server =
        env_or("FISCORA_MICROSOFT_IMAP_HOST", settings.microsoft_imap_server);
    settings.yahoo_imap_server = env_or("FISCORA_YAHOO_IMAP_HOST", settings.yahoo_imap_server);
    return settings;
}

// The member names double as lookup keys: save_current_email_data searches this table with the
// provider text of the form, so renaming one here stops its server from being filled in.
JsonObject EmailProviderSettings::to_json() const {
    JsonObject providers;
    providers["Google"] = JsonObject{{"imap_server", google_imap_server}, {"port", 993}};
    JsonArray domains;
    for (const auto& domain : microsoft_domains) domains.emplace_back(domain);
    providers["Microsoft"] = JsonObject{
        {"imap_server", microsoft_imap_server}, {"port", 993}, {"domains", domains}};
    providers["Yahoo"] = JsonObject{{"imap_server", yahoo_imap_server}, {"port", 993}};
    return providers;
}

// Each list must keep at least one name, because on_theme_style_selected falls back to the first
// one when the shown theme is not in the list.
const std::vector<std::pair<std::string, std::vector<std::string>>>& THEMES_BY_STYLE() {
    // Stored business records carry these names as written, "cerculean" included.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> themes = {
        {"dark", {"solar", "superhero", "darkly", "cyborg", "vapor"}},
        {"light",
         {"litera", "cosmo", "flatly", "journal", "lumen", "minty", "pulse", "sandstone", "united",
          "yeti", "morph", "simplex", "cerculean"}},
    };
    return themes;
}

std::string iid_email(std::string_view email) { return std::string(email); }

std::string iid_group(std::string_view email, std::string_view kind) {
    std::string iid(email);
    iid.append(IID_SEP).append(IID_GRP).append(IID_SEP).append(kind);
    return iid;
}

std::string iid_rule(std::string_view email, std::string_view kind, std::string_view rule) {
    std::string iid(email);
    iid.append(IID_SEP).append(IID_RUL).append(IID_SEP).append(kind).append(IID_SEP).append(rule);
    return iid;
}

ParsedIid parse_iid(std::string_view iid) {
    // Split from the right, at most three cuts: the address may hold anything.
    std::vector<std::string> parts;
    std::string_view rest = iid;
    while (parts.size() < 3) {
        const auto cut = rest.rfind(IID_SEP);
        if (cut == std::string_view::npos) break;
        parts.emplace_back(rest.substr(cut + IID_SEP.size()));
        rest = rest.substr(0, cut);
    }
    parts.emplace_back(rest);
    std::reverse(parts.begin(), parts.end());

    ParsedIid parsed;
    const std::string email = lower(UtilsModel::sanitize_string(parts[0]));
    if (parts.size() == 1) {
        parsed.type = "account";
        parsed.email = email;
    } else if (parts.size() == 3 && parts[1] == IID_GRP) {
        parsed.type = "group";
        parsed.email = email;
        parsed.group = parts[2];
    } else if (parts.size() == 4 && parts[1] == IID_RUL) {
        parsed.type = "rule";
        parsed.email = email;
        parsed.kind = parts[2];
        parsed.rule_id = parts[3];
    } else {
        std::cout << "Unknown IID format: " << iid << std::endl;
        parsed.type = "unknown";
        parsed.raw = std::string(iid);
    }
    return parsed;
}

bool validate_numeric_input(std::string_view proposed, bool zero_allowed, bool empty_allowed) {
    // Decided first because all_of is true for an empty range: further down, an empty entry would
    // count as all zeros.
    if (proposed.empty()) return empty_allowed;
    if (!std::all_of(proposed.begin(), proposed.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Refuses zero in any length, "0" as well as "000", while leading zeros before another digit
    // pass, as in "007".
    if (!zero_allowed && std::all_of(proposed.begin(), proposed.end(), [](char c) { return c == '0'; }))
        return false;
    return true;
}

// Eight is an upper limit only. Shorter and empty texts pass, so a number can be typed digit by
// digit; completeness is not checked here.
bool validate_phone_number(std::string_view proposed) {
    return proposed.size() <= 8 &&
           std::all_of(proposed.begin(), proposed.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AccountEntry AccountEntry::from_json(const JsonObject& stored) {
    AccountEntry entry;
    entry.fields = stored;
    if (const auto* mailboxes = stored.if_contains("mailboxes")) {
        // A stored value of the wrong type becomes an empty object, so a non-null pointer means
        // that the member was present. save_current_email_data relies on this to decide whether to
        // write mailboxes.
        entry.mailboxes = std::make_shared<JsonObject>(
            mailboxes->is_object() ? mailboxes->as_object() : JsonObject());
        entry.fields["mailboxes"] = nullptr;  // keeps the member's place
    }
    return entry;
}

JsonObject AccountEntry::to_json() const {
    JsonObject out = fields;
    if (mailboxes) out["mailboxes"] = *mailboxes;
    return out;
}

bool save_current_email_data(EmailAccountsState& state, const AccountFormValues& form,
                             const AccountTextMaps& maps, const EmailProviderSettings& providers) {
    if (form.provider.empty()) return false;
    const std::string& email = state.email_selected;
    // Creates the entry if the selected address has none yet. It has to stay below the provider
    // check, or a refused save would leave an empty account behind.
    AccountEntry& entry = state.email_accounts[email];
    JsonObject& f = entry.fields;

    const std::string provider_key = lookup(maps.translations_mapping, form.provider);
    const std::string provider = provider_key == "other" ? std::string("Other") : form.provider;
    f["email_provider"] = provider;
    f["email"] = email;
    std::string password = form.app_password;
    std::erase(password, ' ');
    f["app_password"] = password;

    const JsonObject table = providers.to_json();
    if (provider == "Other") {
        // SSL stands for a missing, unknown or plain SSL choice. An empty port then follows the
        // security: "993" for SSL, "143" for the other two. The port is stored as text here, but
        // as the number 993 for a provider from the table.
        std::string security = "SSL";
        if (form.security_type) {
            const std::string mapped = lookup(maps.security_type_options, *form.security_type);
            if (mapped == "STARTTLS" || mapped == "NONE") security = mapped;
        }
        std::string port = form.port.value_or("");
        if (port.empty()) port = security == "SSL" ? "993" : "143";
        f["imap_server"] = form.imap_server.value_or("");
        f["port"] = port;
        f["security_type"] = security;
    } else if (const auto* known = table.if_contains(provider)) {
        f["imap_server"] = known->as_object().at("imap_server");
        f["port"] = 993;
    }

    // Any status text without a mapping to "active" is stored as "Inactive".
    f["status"] = lookup(maps.status_mapping, form.status) == "active" ? "Active" : "Inactive";
    if (form.authentication_method == "OAuth2") {
        f["authentication_method"] = "OAuth2";
    } else {
        // A displayed method that no mapping knows is stored as "App Password".
        const std::string key = lookup(maps.translations_mapping, form.authentication_method);
        f["authentication_method"] = english_of(key.empty() ? std::string("app_password") : key);
    }

    if (entry.mailboxes) {
        const auto selected = state.selected_mailboxes.find(email);
        if (selected != state.selected_mailboxes.end() && selected->second &&
            !selected->second->empty()) {
            // From here on the entry and the selection are one object, so the writes below show in
            // both. An empty selection is not taken over, which would drop the stored mailboxes.
            entry.mailboxes = selected->second;
        }
        JsonObject& boxes = *entry.mailboxes;
        const auto source_of = [&](const std::string& shown, const char* fallback) {
            const std::string mapped = lookup(maps.ui_to_db_mapping, shown);
            return mapped.empty() ? std::string(fallback) : mapped;
        };
        JsonObject& inbox = ensure_object_member(boxes, "INBOX");
        inbox["active"] = form.inbox_active;
        inbox["source"] = source_of(form.inbox_source, "receiver");
        inbox["is_default"] = 1;
        JsonObject& sent = ensure_object_member(boxes, "SENT");
        sent["active"] = form.sent_active;
        sent["source"] = source_of(form.sent_source, "sender");
        sent["is_default"] = 1;
    }

    if (const auto it = state.selected_dte_types_purchases.find(email);
        it != state.selected_dte_types_purchases.end() && !it->second.empty())
        f["dte_types_purchases"] = it->second;
    if (const auto it = state.selected_dte_types_sales.find(email);
        it != state.selected_dte_types_sales.end() && !it->second.empty())
        f["dte_types_sales"] = it->second;
    return true;
}

// Child positions count from their parent, so nested results are shifted by child.x. A child at 20
// asking for 90 reaches 110; if it holds a box at 60 that is 70 wide, the inner edge is 130 and
// the result 150.
int content_right_edge(const WidgetBox& box) {
    int edge = box.requested_width;
    for (const auto& child : box.children) {
        edge = std::max(edge, child.x + std::max(child.width, child.requested_width));
        if (!child.children.empty()) edge = std::max(edge, child.x + content_right_edge(child));
    }
    return edge;
}

std::optional<NextPosition> compute_next_position(const NextPlacementInput& in) {
    if (!in.active || !in.has_active_form || !in.form_shown || !in.strip_shown) return std::nullopt;
    if (in.strip_width < 2 || in.button_width < 2 || !in.measured_shown) return std::nullopt;
    if (in.right_edge < in.button_width) return std::nullopt;
    const int w = in.button_width;
    const int h = in.button_height;
    // With right_edge 500, a strip of 800 by 60 and a button of 100 by 30, x is 385, below the
    // strip's limit of 685, and y is (40 - 30) / 2 = 5. Clamping to 0 comes last so that a narrow
    // strip gives the left edge instead of a negative x.
    int x = in.right_edge - w - 15;
    x = std::min(x, in.strip_width - w - 15);
    x = std::max(x, 0);
    const int y = std::max(0, (std::max(h, in.strip_height - 20) - h) / 2);
    return NextPosition{x, y};
}

NextButtonPositioner::NextButtonPositioner(PlacementScheduler& scheduler,
                                           std::function<bool()> attempt)
    : scheduler_(scheduler), attempt_(std::move(attempt)) {}

// The flag falls before the cancel, so a job that the scheduler still runs afterwards returns
// without touching the object.
NextButtonPositioner::~NextButtonPositioner() {
    *alive_ = false;
    cancel_pending();
}

// Activating places nothing by itself; schedule() has to follow. Deactivating also drops the
// pending job.
void NextButtonPositioner::set_active(bool active) {
    active_ = active;
    if (!active_) stop();
}

void NextButtonPositioner::cancel_pending() {
    if (pending_) {
        scheduler_.cancel(*pending_);
        pending_.reset();
    }
}

void NextButtonPositioner::schedule() {
    cancel_pending();
    if (!active_) return;
    std::weak_ptr<bool> alive = alive_;
    pending_ = scheduler_.when_idle([this, alive] {
        if (alive.expired() || !*alive.lock()) return;
        run(MAX_RETRIES);
    });
}

void NextButtonPositioner::stop() {
    active_ = false;
    running_ = false;
    cancel_pending();
}

void NextButtonPositioner::run(int retries_left) {
    // The job that called this has fired, so its id must not be cancelled later. With MAX_RETRIES
    // of 10, a button that cannot be placed gets 11 attempts before the chain ends.
    pending_.reset();
    if (!active_) return;
    ++attempts_;
    bool placed = false;
    // Keeps attempt_ from being entered again if it lets the event loop run another job meanwhile.
    if (!running_) {
        running_ = true;
        placed = attempt_();
        running_ = false;
    }
    // active_ is read again because attempt_ may have called stop().
    if (placed || !active_ || retries_left <= 0) return;
    std::weak_ptr<bool> alive = alive_;
    pending_ = scheduler_.after(RETRY_DELAY_MS, [this, alive, retries_left] {
        if (alive.expired() || !*alive.lock()) return;
        run(retries_left - 1);
    });
}

}  // namespace fiscora
