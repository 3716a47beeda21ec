/*
 * Converts a business between its stored JSON record and the values its form shows, and checks
 * what was typed before it is saved. business_form_values_of reads a record leniently, and
 * build_business_record writes one back from the edited values. Between the two, the document,
 * activity and theme functions settle single parts of the form without keeping state.
 * BusinessTextMaps links displayed texts to stored keys for this code and, through
 * account_text_maps, for save_current_email_data. Before older working accounts replace stored
 * ones, refresh_stored_account_fields can bring in the stored tokens and server ids.
 */
#include "fiscora/models/register_business_core.h"

#include <QString>

#include <algorithm>
#include <cstdlib>

#include "fiscora/models/catalogos.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

namespace {

std::string trimmed(std::string_view text) { return std::string(text_utils::trim(text)); }

// A stored scalar as text: encrypted members may read back as numbers.
std::string text_of(const Json* value) {
    // Absent, null, object and array values all end as an empty string, so callers that must tell
    // a missing member from an empty one have to look at the value first, as
    // ReportSettings::from_record does.
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return std::string(value->get_string());
    if (value->is_object() || value->is_array()) return {};
    return json_text::compact(*value);
}

// Accepts a null record so that calls can be nested to walk down several levels. The pointer leads
// into the record and is good only as long as that record is left unchanged.
const JsonObject* object_member(const JsonObject* record, const char* name) {
    if (record == nullptr) return nullptr;
    const Json* value = record->if_contains(name);
    return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

// True for an empty text as well; callers handle emptiness themselves.
bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads a comma list, dropping blanks and empty items: " Gmail.com,,x.org" gives "gmail.com" and
// "x.org". A list with nothing left, such as ",", yields the fallback just as an unset variable
// does.
std::vector<std::string> domains_from_env(const char* name, std::vector<std::string> fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    std::vector<std::string> out;
    std::string_view rest(value);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string domain = text_utils::ascii_lower(text_utils::trim(rest.substr(0, comma)));
        if (!domain.empty()) out.push_back(domain);
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away
        // and the last item would be read forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out.empty() ? fallback : out;
}

// Case folding by Qt covers accented letters, which the ASCII helpers leave alone.
QString folded(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded();
}

}  // namespace

// The same ports that save_current_email_data fills in for an empty port field; a change has to be
// made in both places.
const std::map<std::string, std::string>& SECURITY_TYPE_DEFAULT_PORTS() {
    static const std::map<std::string, std::string> ports = {{"SSL", "993"}, {"STARTTLS", "143"}, {"NONE", "143"}};
    return ports;
}

// Texts are entered in the current language and in English, both leading to the same key. An
// English text from a record is thus still recognised while another language is shown. Where the
// two texts are equal, the second assignment just repeats the first.
BusinessTextMaps BusinessTextMaps::build(const TranslationsModel& texts) {
    const auto now = [&texts](std::string_view key) { return texts.get_translation(key); };
    const auto en = [&texts](std::string_view key) { return texts.get_translation(key, "en"); };
    BusinessTextMaps maps;
    for (const char* key : {"active", "inactive"}) {
        maps.STATUS_MAPPING[now(key)] = key;
        maps.STATUS_MAPPING[en(key)] = key;
    }
    // The stored values back to what is shown; set last so they win a clash.
    for (const char* key : {"active", "inactive"}) maps.STATUS_MAPPING[key] = now(key);

    for (const char* key : {"other", "app_password"}) {
        maps.translations_mapping[now(key)] = key;
        maps.translations_mapping[en(key)] = key;
        maps.english_texts[key] = en(key);
    }

    // Only "none" is translated; the two protocol names are shown as they are stored. The next map
    // is the exact reverse, so both must change together.
    maps.SECURITY_TYPE_OPTIONS = {{"SSL", "SSL"}, {"STARTTLS", "STARTTLS"}, {now("none"), "NONE"}};
    maps.SECURITY_TYPE_DISPLAY_MAPPING = {{"SSL", "SSL"}, {"STARTTLS", "STARTTLS"}, {"NONE", now("none")}};

    // A stored side may be spelled as the key, as the English text or as that text in lower case;
    // db_to_ui_mapping leads all three to the text now shown.
    for (const char* key : {"sender", "receiver"}) {
        maps.ui_to_db_mapping[now(key)] = key;
        maps.ui_to_db_mapping[en(key)] = key;
        const std::string shown = now(key);
        maps.db_to_ui_mapping[key] = shown;
        maps.db_to_ui_mapping[en(key)] = shown;
        maps.db_to_ui_mapping[text_utils::ascii_lower(en(key))] = shown;
    }

    maps.DEFAULT_MAILBOXES_INVERSE_MAPPING = {{now("inbox"), "INBOX"}, {now("sent"), "SENT"}};

    const std::string app_password = now("app_password");
    // "OAuth2" is left untranslated because save_current_email_data compares the shown method with
    // that literal. The password method is shown translated and finds its way back through
    // translations_mapping. There is no entry for "other", so a lookup for it finds nothing.
    maps.auth_methods["Google"] = {{"OAuth2", app_password}, "OAuth2"};
    maps.auth_methods["Microsoft"] = {{"OAuth2"}, "OAuth2"};
    maps.auth_methods["Yahoo"] = {{app_password}, app_password};
    return maps;
}

AccountTextMaps BusinessTextMaps::account_text_maps() const {
    AccountTextMaps out;
    out.translations_mapping = translations_mapping;
    out.status_mapping = STATUS_MAPPING;
    out.security_type_options = SECURITY_TYPE_OPTIONS;
    out.ui_to_db_mapping = ui_to_db_mapping;
    return out;
}

EmailProviderDomains EmailProviderDomains::from_environment() {
    EmailProviderDomains out;
    // Microsoft's fallback comes from EmailProviderSettings, so its domains are kept in one place.
    // The environment variables change only this table and not the domains in those settings.
    const std::pair<const char*, std::pair<const char*, std::vector<std::string>>> lists[] = {
        {"Google", {"FISCORA_GOOGLE_MAIL_DOMAINS", {"gmail.com"}}},
        {"Microsoft",
         {"FISCORA_MICROSOFT_MAIL_DOMAINS", EmailProviderSettings{}.microsoft_domains}},
        {"Yahoo", {"FISCORA_YAHOO_MAIL_DOMAINS", {"yahoo.com", "ymail.com", "rocketmail.com"}}},
    };
    // A domain named in two lists belongs to the later provider, since each assignment replaces
    // the one before.
    for (const auto& [provider, source] : lists)
        for (const auto& domain : domains_from_env(source.first, source.second))
            out.provider_by_domain[domain] = provider;
    return out;
}

std::optional<std::string> EmailProviderDomains::provider_of(std::string_view address) const {
    const auto at = address.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const auto it = provider_by_domain.find(text_utils::ascii_lower(text_utils::trim(address.substr(at + 1))));
    if (it == provider_by_domain.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------- checks

DocumentsCheck validations_documents(const DocumentNumbers& typed, const TranslationsModel& texts) {
    // Starts from a copy of the typed numbers, and the rules point into that copy, so the caller
    // gets the cleaned numbers back. Checking stops at the first misfit; the numbers after it are
    // then returned as typed.
    DocumentsCheck out;
    out.fields = typed;
    struct Rule {
        const char* name;
        std::string* field;
        std::vector<std::size_t> lengths;  // empty: any number of digits
    };
    const Rule rules[] = {
        {"NRC", &out.fields.nrc, {}},
        {"NIT", &out.fields.nit, {14, 17, 9, 10}},
        {"DUI", &out.fields.dui, {9, 10}},
    };
    for (const Rule& rule : rules) {
        *rule.field = UtilsModel::remove_spaces_and_hyphens(*rule.field);
        const std::string& number = *rule.field;
        // Lengths are compared after cleaning: "1234-567890-123-4" becomes 14 digits and fits as a
        // NIT. An empty number passes every test here, because whether enough was given is settled
        // after the loop.
        bool fits = all_ascii_digits(number);
        if (fits && !number.empty() && !rule.lengths.empty())
            fits = std::find(rule.lengths.begin(), rule.lengths.end(), number.size()) != rule.lengths.end();
        // The number becomes the business id and names its folder: one the id
        // cannot hold would wrap onto another business.
        if (fits && !number.empty()) fits = JsonReaderBusinessModel::business_id_of(number).has_value();
        if (!fits) {
            out.message = text_format::fill(texts.get_translation("invalid_id_format"), text_format::NamedValues{{"ID", rule.name}});
            return out;
        }
    }
    // A DUI on its own does not suffice; at least the NRC or the NIT must be filled.
    if (out.fields.nrc.empty() && out.fields.nit.empty()) {
        out.message = texts.get_translation("at_least_one_document_is_required");
        return out;
    }
    out.ok = true;
    return out;
}

// No value means no problem; otherwise the text to show is returned. The name is sanitized with
// the same call as in build_business_record, so what is tested here is what would be stored.
std::optional<std::string> business_information_problem(std::string_view name_legal, const TranslationsModel& texts) {
    // A name of blanks alone would be stored empty.
    if (!UtilsModel::sanitize_string(name_legal, true).empty()) return std::nullopt;
    return texts.get_translation("name_legal_required");
}

// Order of preference is NRC, NIT, DUI. For numbers that passed validations_documents the DUI is
// not reached, as one of the first two is then filled.
std::string business_document(const DocumentNumbers& numbers) {
    for (const std::string* number : {&numbers.nrc, &numbers.nit, &numbers.dui})
        if (!number->empty()) return *number;
    return {};
}

// ---------------------------------------------------------------- reports

bool watermark_value(const Json* value) {
    // Absent means on, whereas a stored null falls through to false at the end. Texts count only
    // as "true" or "1" after trimming and lowering, so the text "2" is off although the number 2
    // is on.
    if (value == nullptr) return true;
    if (value->is_bool()) return value->get_bool();
    if (value->is_string()) {
        const std::string text = text_utils::ascii_lower(text_utils::trim(value->get_string()));
        return text == "true" || text == "1";
    }
    if (value->is_int64()) return value->get_int64() != 0;
    if (value->is_uint64()) return value->get_uint64() != 0;
    if (value->is_double()) return value->get_double() != 0.0;
    if (value->is_object()) return !value->get_object().empty();
    if (value->is_array()) return !value->get_array().empty();
    return false;
}

ReportSettings ReportSettings::from_record(const JsonObject* reports) {
    ReportSettings out;
    if (reports == nullptr) return out;
    const auto take = [reports](const char* key, std::string& field) {
        const Json* value = reports->if_contains(key);
        // A member that is absent or null leaves the field's default in place, but a stored empty
        // string replaces it.
        if (value != nullptr && !value->is_null()) field = text_of(value);
    };
    take("signature_prepared_role", out.signature_prepared_role);
    take("signature_prepared_name", out.signature_prepared_name);
    take("signature_reviewed_role", out.signature_reviewed_role);
    take("signature_reviewed_name", out.signature_reviewed_name);
    take("signature_audited_role", out.signature_audited_role);
    take("signature_audited_name", out.signature_audited_name);
    take("signature_legal_role", out.signature_legal_role);
    take("signature_legal_name", out.signature_legal_name);
    // Here an empty text does count as missing, unlike in take: the older key is then tried, and
    // if that is empty too the result is empty.
    const auto first_of = [reports](const char* key, const char* older) {
        std::string value = text_of(reports->if_contains(key));
        if (value.empty()) value = text_of(reports->if_contains(older));
        return value;
    };
    out.signature_iva_role = first_of("signature_iva_role", "signature_role");
    // Only the role has a last resort; a missing name stays empty.
    if (out.signature_iva_role.empty()) out.signature_iva_role = "Contador";
    out.signature_iva_name = first_of("signature_iva_name", "signature_name");
    out.watermark_enabled = watermark_value(reports->if_contains("watermark_enabled"));
    return out;
}

JsonObject ReportSettings::to_json() const {
    JsonObject out;
    out["signature_prepared_role"] = signature_prepared_role;
    out["signature_prepared_name"] = signature_prepared_name;
    out["signature_reviewed_role"] = signature_reviewed_role;
    out["signature_reviewed_name"] = signature_reviewed_name;
    out["signature_audited_role"] = signature_audited_role;
    out["signature_audited_name"] = signature_audited_name;
    out["signature_legal_role"] = signature_legal_role;
    out["signature_legal_name"] = signature_legal_name;
    out["signature_iva_role"] = signature_iva_role;
    out["signature_iva_name"] = signature_iva_name;
    out["watermark_enabled"] = watermark_enabled;
    // The IVA signature is also written under the older names that from_record falls back to, so
    // both pairs hold the same values after a save.
    out["signature_name"] = signature_iva_name;
    out["signature_role"] = signature_iva_role;
    return out;
}

// ------------------------------------------------------ economic activity

std::string activity_description(std::string_view code) {
    // Codes are compared exactly, and an unknown one gives an empty text.
    for (const CatalogEntry& entry : Catalogos::ACTIVIDAD_ECONOMICA())
        if (entry.code == code) return entry.name;
    return {};
}

// Letter case is ignored but blanks are not: a trailing space in the line prevents a match. If two
// entries had the same name, the first would win.
std::optional<std::string> activity_code_of(std::string_view line) {
    const QString wanted = folded(line);
    for (const CatalogEntry& entry : Catalogos::ACTIVIDAD_ECONOMICA())
        if (folded(entry.name) == wanted) return entry.code;
    return std::nullopt;
}

// Completes whichever half is missing from the catalogue. When both are stored they are kept even
// if they disagree, and a line the catalogue does not know leaves the code empty.
EconomicActivity activity_on_load(const std::string& code, const std::string& line) {
    EconomicActivity out{code, line};
    if (!code.empty() && line.empty()) out.line = activity_description(code);
    if (code.empty() && !line.empty()) out.code = activity_code_of(line).value_or("");
    return out;
}

EconomicActivity activity_on_pick(const ComboboxPayload& payload) {
    const auto member = [&payload](const char* key) {
        const auto it = payload.find(key);
        return it == payload.end() ? std::string() : trimmed(it->second);
    };
    // The presence of "key", even with an empty value, marks a choice made from the list. Without
    // it, the text in "value" is taken as the code and the line is left empty.
    if (payload.count("key")) return {member("key"), member("label")};
    return {member("value"), {}};
}

// A resolved list choice comes first. If a code is shown but did not resolve to one, both halves
// are returned empty. The free text of the line is kept only when the code field is blank, and it
// is then stored without a code.
EconomicActivity activity_at_save(const std::optional<ComboboxPayload>& resolved, const std::string& shown_code,
                                  const std::string& line_field) {
    if (resolved && resolved->count("key")) return activity_on_pick(*resolved);
    if (!trimmed(shown_code).empty()) return {};
    return {{}, line_field};
}

// ------------------------------------------------------------------ theme

const std::vector<std::string>& theme_names_of(std::string_view style) {
    // An unknown style gets the names of "light". The reference returned leads into the static
    // table and so stays usable for the whole run.
    const auto& table = THEMES_BY_STYLE();
    for (const auto& [name, themes] : table)
        if (name == style) return themes;
    for (const auto& [name, themes] : table)
        if (name == "light") return themes;
    return table.front().second;
}

ThemeChoice on_theme_style_selected(const std::string& style, const std::string& shown_name) {
    ThemeChoice out;
    out.style = style.empty() ? "light" : style;
    out.names = theme_names_of(out.style);
    // Keeps the shown theme if the chosen style offers it. Changing to "dark" while "litera" is
    // shown gives "solar", the first dark name.
    const bool listed = std::find(out.names.begin(), out.names.end(), shown_name) != out.names.end();
    out.name = listed ? shown_name : out.names.front();
    return out;
}

// The fallbacks go through the same check: with "dark" pending and no name, "litera" is tried, is
// not among the dark names, and "solar" results.
ThemeChoice initial_theme_choice(const std::string& pending_name, const std::string& pending_style) {
    return on_theme_style_selected(pending_style.empty() ? "light" : pending_style,
                                   pending_name.empty() ? "litera" : pending_name);
}

// ----------------------------------------------------------------- record

BusinessFormValues business_form_values_of(const JsonObject& record) {
    // Every part is optional. A member that is absent or of the wrong type leaves its form value
    // empty or at its default, so a damaged record still opens.
    BusinessFormValues out;
    const JsonObject* information = object_member(&record, "business_information");
    if (information != nullptr) {
        out.name_legal = text_of(information->if_contains("name_legal"));
        out.name_business = text_of(information->if_contains("name_business"));
        out.phone_number = text_of(information->if_contains("phone_number"));
        out.cellphone_number = text_of(information->if_contains("cellphone_number"));
        out.activity = activity_on_load(text_of(information->if_contains("economic_activity_code")),
                                        text_of(information->if_contains("business_line")));
        if (const JsonObject* accounts = object_member(information, "email_accounts")) out.email_accounts = *accounts;
    }
    if (const JsonObject* location = object_member(&record, "location")) out.location = *location;
    if (const Json* documents = record.if_contains("documents"); documents && documents->is_array()) {
        // Entries are told apart by document_type alone. If a type occurs twice the later number
        // wins, and other types are ignored, so they are absent from a record built from these
        // values.
        for (const Json& entry : documents->get_array()) {
            if (!entry.is_object()) continue;
            const std::string type = text_of(entry.get_object().if_contains("document_type"));
            const std::string number = text_of(entry.get_object().if_contains("document_number"));
            if (type == "Registro de IVA") out.documents.nrc = number;
            else if (type == "36") out.documents.nit = number;
            else if (type == "13") out.documents.dui = number;
        }
    }
    out.reports = ReportSettings::from_record(object_member(&record, "reports"));
    if (const JsonObject* theme = object_member(&record, "theme")) {
        out.theme_name = text_of(theme->if_contains("name"));
        out.theme_style = text_of(theme->if_contains("style"));
    }
    // The style is filled in here, while an empty theme name stays empty until
    // build_business_record or initial_theme_choice supplies one.
    if (out.theme_style.empty()) out.theme_style = "light";
    return out;
}

JsonObject build_business_record(const BusinessFormValues& values, const BusinessTextMaps& maps) {
    const std::string name_legal = UtilsModel::sanitize_string(values.name_legal, true);

    // Works on a copy, so the accounts in the form values keep their provider texts as they are.
    JsonObject accounts = values.email_accounts;
    for (auto& account : accounts) {
        if (!account.value().is_object()) continue;
        Json* provider = account.value().get_object().if_contains("email_provider");
        if (provider == nullptr || !provider->is_string()) continue;
        // Two steps lead to English: the displayed text gives the key, and the key gives its
        // English text. Names without a key, such as "Google", miss the first lookup and are
        // stored unchanged.
        const auto key = maps.translations_mapping.find(std::string(provider->get_string()));
        if (key == maps.translations_mapping.end()) continue;
        const auto english = maps.english_texts.find(key->second);
        if (english != maps.english_texts.end()) *provider = english->second;
    }

    JsonObject information;
    information["name_legal"] = name_legal;
    information["name_business"] = values.name_business;
    information["phone_number"] = values.phone_number;
    information["cellphone_number"] = values.cellphone_number;
    information["economic_activity_code"] = values.activity.code;
    information["business_line"] = values.activity.line;
    information["email_accounts"] = std::move(accounts);

    JsonArray documents;
    const std::pair<const char*, const std::string*> kinds[] = {
        {"Registro de IVA", &values.documents.nrc}, {"36", &values.documents.nit}, {"13", &values.documents.dui}};
    for (const auto& [type, number] : kinds) {
        // An empty number gets no entry, so clearing a field removes that document from the
        // record. Each entry that is written carries the sanitized legal name.
        if (number->empty()) continue;
        documents.push_back(
            JsonObject{{"document_type", type}, {"document_number", *number}, {"document_name", name_legal}});
    }

    JsonObject record;
    record["business_information"] = std::move(information);
    record["location"] = values.location;
    record["documents"] = std::move(documents);
    record["reports"] = values.reports.to_json();
    record["theme"] = JsonObject{{"name", values.theme_name.empty() ? "litera" : values.theme_name},
                                 {"style", values.theme_style.empty() ? "light" : values.theme_style}};
    return record;
}

// Copies tokens and mailbox server ids from the stored record into the working accounts, so that
// saving does not put back the values they were loaded with. Addresses in own_accounts keep their
// working values. Accounts found on one side only are left alone: none is added or removed.
void refresh_stored_account_fields(JsonObject& accounts, const JsonObject* stored_record,
                                   const std::set<std::string>& own_accounts) {
    const JsonObject* stored_accounts = object_member(object_member(stored_record, "business_information"),
                                                      "email_accounts");
    if (stored_accounts == nullptr) return;
    for (auto& account : accounts) {
        const std::string address(account.key());
        if (!account.value().is_object() || own_accounts.count(address)) continue;
        const JsonObject* stored = object_member(stored_accounts, address.c_str());
        if (stored == nullptr) continue;
        JsonObject& working = account.value().get_object();
        // A token that is absent from the stored account does not erase the working one.
        for (const char* key : {"access_token", "expires_at", "refresh_token"})
            if (const Json* value = stored->if_contains(key)) working[key] = *value;
        // Looked up after the token writes, since those may insert members and make an earlier
        // pointer invalid.
        Json* mailboxes = working.if_contains("mailboxes");
        const JsonObject* stored_mailboxes = object_member(stored, "mailboxes");
        if (mailboxes == nullptr || !mailboxes->is_object() || stored_mailboxes == nullptr) continue;
        // Only server_id is taken over; the other members of a mailbox, such as its active flag
        // and source, stay as edited.
        for (auto& mailbox : mailboxes->get_object()) {
            if (!mailbox.value().is_object()) continue;
            const JsonObject* fresh = object_member(stored_mailboxes, std::string(mailbox.key()).c_str());
            if (fresh == nullptr) continue;
            if (const Json* server_id = fresh->if_contains("server_id"))
                mailbox.value().get_object()["server_id"] = *server_id;
        }
    }
}

}  // namespace fiscora
