#pragma once
// What the business settings window decides without widgets: the translated
// maps of its account forms, the provider of a mail domain, the documents and
// information checks, the report settings as loaded and saved, the economic
// activity as loaded, picked and saved, the theme choice, the record built
// from the forms and the account fields taken fresh from the store right
// before a save.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/register_base_core.h"
#include "fiscora/utils/combobox_search.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

class TranslationsModel;

inline constexpr std::string_view UNCHECKED_BOX = "\U0001F532";  // BLACK SQUARE BUTTON
inline constexpr std::string_view CHECKED_BOX = "\u2705";        // WHITE HEAVY CHECK MARK
inline constexpr std::string_view EMAIL_PROTOCOL = "IMAP";

// "SSL" -> "993", "STARTTLS" -> "143", "NONE" -> "143".
const std::map<std::string, std::string>& SECURITY_TYPE_DEFAULT_PORTS();

struct AuthMethodChoice {
    std::vector<std::string> methods;
    std::string default_method;
};

// Built from the text store in its current language.
struct BusinessTextMaps {
    std::map<std::string, std::string> STATUS_MAPPING;
    std::map<std::string, std::string> translations_mapping;
    std::map<std::string, std::string> SECURITY_TYPE_OPTIONS;
    std::map<std::string, std::string> SECURITY_TYPE_DISPLAY_MAPPING;
    std::map<std::string, std::string> ui_to_db_mapping;
    std::map<std::string, std::string> db_to_ui_mapping;
    std::map<std::string, std::string> DEFAULT_MAILBOXES_INVERSE_MAPPING;
    std::map<std::string, AuthMethodChoice> auth_methods;
    // "other" -> "Other", "app_password" -> "App Password": what is stored.
    std::map<std::string, std::string> english_texts;

    static BusinessTextMaps build(const TranslationsModel& texts);
    // The subset the wizard base reads.
    AccountTextMaps account_text_maps() const;
};

// Mail domain to provider. Public consumer domains by default; each list can
// be replaced (comma-separated) through FISCORA_GOOGLE_MAIL_DOMAINS,
// FISCORA_MICROSOFT_MAIL_DOMAINS and FISCORA_YAHOO_MAIL_DOMAINS.
struct EmailProviderDomains {
    std::map<std::string, std::string> provider_by_domain;

    static EmailProviderDomains from_environment();
    // The provider of an address's domain (any case), or nothing.
    std::optional<std::string> provider_of(std::string_view address) const;
};

// ---------------------------------------------------------------- checks

struct DocumentNumbers {
    std::string nrc;
    std::string nit;
    std::string dui;
    bool operator==(const DocumentNumbers&) const = default;
};

struct DocumentsCheck {
    bool ok = false;
    std::string message;
    // What the three fields hold afterwards: cleaned up to the first failing
    // document (that one included), the later ones as typed.
    DocumentNumbers fields;
};

// NRC digits, NIT 9/10/14/17 digits, DUI 9/10 digits (each may be empty),
// every number an id the business id can hold; then NRC or NIT required.
DocumentsCheck validations_documents(const DocumentNumbers& typed, const TranslationsModel& texts);

// The message of a failing information check, or nothing when it passes.
std::optional<std::string> business_information_problem(std::string_view name_legal, const TranslationsModel& texts);

// The first non-empty of NRC, NIT and DUI.
std::string business_document(const DocumentNumbers& numbers);

// ---------------------------------------------------------------- reports

// "true"/"1" in any case, a true boolean or a non-zero number; absent is true.
bool watermark_value(const Json* value);

struct ReportSettings {
    std::string signature_prepared_role = "Contador";
    std::string signature_prepared_name;
    std::string signature_reviewed_role = "Supervisado por";
    std::string signature_reviewed_name;
    std::string signature_audited_role = "Auditor";
    std::string signature_audited_name;
    std::string signature_legal_role = "Representante Legal";
    std::string signature_legal_name;
    std::string signature_iva_role = "Contador";
    std::string signature_iva_name;
    bool watermark_enabled = true;

    // The stored `reports` map (null: defaults); the VAT signature falls back
    // to the older `signature_role` / `signature_name`.
    static ReportSettings from_record(const JsonObject* reports);
    // The ten keys, `watermark_enabled`, then the older pair as copies.
    JsonObject to_json() const;
};

// ------------------------------------------------------ economic activity

struct EconomicActivity {
    std::string code;
    std::string line;
    bool operator==(const EconomicActivity&) const = default;
};

// The catalogue description of a code, or empty.
std::string activity_description(std::string_view code);
// The first catalogue code whose description equals `line` ignoring case.
std::optional<std::string> activity_code_of(std::string_view line);

// A stored pair: the missing half is looked up in the catalogue.
EconomicActivity activity_on_load(const std::string& code, const std::string& line);
// What a pick reports: a catalogue item (key, label) or a typed text (value).
EconomicActivity activity_on_pick(const ComboboxPayload& payload);
// At save: the picker's text resolved to an item, or nothing.
EconomicActivity activity_at_save(const std::optional<ComboboxPayload>& resolved, const std::string& shown_code,
                                  const std::string& line_field);

// ------------------------------------------------------------------ theme

struct ThemeChoice {
    std::string style;
    std::vector<std::string> names;
    std::string name;
};
// The theme names of a style (the "light" ones for a style without a list).
const std::vector<std::string>& theme_names_of(std::string_view style);
// The theme form as first built from the pending name and style.
ThemeChoice initial_theme_choice(const std::string& pending_name, const std::string& pending_style);
// A style choice: the shown name stays when the new list has it.
ThemeChoice on_theme_style_selected(const std::string& style, const std::string& shown_name);

// ----------------------------------------------------------------- record

struct BusinessFormValues {
    std::string name_legal;
    std::string name_business;
    std::string phone_number;
    std::string cellphone_number;
    EconomicActivity activity;
    JsonObject email_accounts;
    JsonObject location;
    DocumentNumbers documents;
    ReportSettings reports;
    std::string theme_name;
    std::string theme_style;
};

// The forms' values of a stored record (the theme as the pending pair).
BusinessFormValues business_form_values_of(const JsonObject& record);

// business_information, location, documents, reports, theme, in that order.
JsonObject build_business_record(const BusinessFormValues& values, const BusinessTextMaps& maps);

// Right before a save: each account's tokens and its mailboxes' `server_id`
// as the store holds them now (a download job may have renewed or repaired
// them meanwhile), except the accounts this window signed in or listed itself.
void refresh_stored_account_fields(JsonObject& accounts, const JsonObject* stored_record,
                                   const std::set<std::string>& own_accounts = {});

}  // namespace fiscora
