// The business settings window's rules that need no widgets.
#include <gtest/gtest.h>

#include "fiscora/models/register_business_core.h"
#include "fiscora/models/translations_model.h"
#include "fixtures/text_store.h"

using namespace fiscora;

namespace {

// These texts are compared in full with what the Spanish text store returns, so a wording change
// there must be repeated here.
const std::string NIT_MESSAGE =
    "Formato inválido: por favor asegúrese de que el número de NIT coincida con la estructura requerida.";
const std::string NRC_MESSAGE =
    "Formato inválido: por favor asegúrese de que el número de NRC coincida con la estructura requerida.";
const std::string DUI_MESSAGE =
    "Formato inválido: por favor asegúrese de que el número de DUI coincida con la estructura requerida.";
const std::string ONE_REQUIRED = "Se requiere al menos un documento";

// Gives each test a newly prepared Spanish text store. The fixture keeps only a pointer to it and
// does not own it.
class BusinessCore : public ::testing::Test {
protected:
    void SetUp() override { texts = &fiscora::testing::fresh_text_store("es"); }
    TranslationsModel* texts = nullptr;
};

TEST_F(BusinessCore, DocumentsCheckCleansTestsAndStopsAtTheFirstFailure) {
    struct Case {
        DocumentNumbers typed;
        bool ok;
        std::string message;
        DocumentNumbers fields;
    };
    const std::string forty(40, '9');
    // Each row holds the typed numbers, the verdict, the message and the fields afterwards. Spaces
    // and hyphens are removed before the test, but letters stay and make it fail: "12a-4" becomes
    // "12a4". The NIT rows accept 9, 10, 14 and 17 digits and refuse 13. A DUI needs 9 digits, and
    // even a valid one does not replace the NRC or NIT.
    const Case cases[] = {
        {{"", "0614-150190-101-3", ""}, true, "", {"", "06141501901013", ""}},
        {{"", "123456789", ""}, true, "", {"", "123456789", ""}},
        {{"", "1234567890", ""}, true, "", {"", "1234567890", ""}},
        {{"", "12345678901234567", ""}, true, "", {"", "12345678901234567", ""}},
        {{"", "1234567890123", ""}, false, NIT_MESSAGE, {"", "1234567890123", ""}},
        {{"12 3-4", "", ""}, true, "", {"1234", "", ""}},
        // The NRC fails: NIT and DUI are neither cleaned nor tested.
        {{"12a-4", "0614-1", "0456 7890-1"}, false, NRC_MESSAGE, {"12a4", "0614-1", "0456 7890-1"}},
        {{"", "", "04567890-1"}, false, ONE_REQUIRED, {"", "", "045678901"}},
        // A DUI of the wrong length is reported before the NRC-or-NIT rule.
        {{"", "", "04567890"}, false, DUI_MESSAGE, {"", "", "04567890"}},
        {{"", "", "04567890123"}, false, DUI_MESSAGE, {"", "", "04567890123"}},
        {{"", "", ""}, false, ONE_REQUIRED, {"", "", ""}},
        // Digits beyond ASCII are no digits.
        {{"١٢٣", "", ""}, false, NRC_MESSAGE, {"١٢٣", "", ""}},
        // No business id holds it.
        {{forty, "", ""}, false, NRC_MESSAGE, {forty, "", ""}},
        {{std::string(38, '9'), "", ""}, true, "", {std::string(38, '9'), "", ""}},
    };
    for (const Case& c : cases) {
        const DocumentsCheck check = validations_documents(c.typed, *texts);
        // Names the row in a failure message, since the checks below are the same lines for each
        // case.
        SCOPED_TRACE(c.typed.nrc + "|" + c.typed.nit + "|" + c.typed.dui);
        EXPECT_EQ(check.ok, c.ok);
        EXPECT_EQ(check.message, c.message);
        // The fields come back on failure too, cleaned as far as the check got, so they are
        // compared in failing rows as well.
        EXPECT_EQ(check.fields, c.fields);
    }
}

TEST_F(BusinessCore, InformationCheckAndBusinessDocument) {
    // The result is the message to show, or nothing when the name is acceptable. A name of blanks
    // and tabs counts as missing.
    EXPECT_EQ(business_information_problem("", *texts), "Nombre Legal es obligatorio.");
    EXPECT_EQ(business_information_problem("  \t ", *texts), "Nombre Legal es obligatorio.");
    EXPECT_FALSE(business_information_problem("Ana S.A.", *texts));
    // The first number present wins, in the order NRC, NIT, DUI. With both "1234" and a NIT, the
    // NRC "1234" is taken.
    EXPECT_EQ(business_document({"", "06141501901013", "045678901"}), "06141501901013");
    EXPECT_EQ(business_document({"1234", "06141501901013", ""}), "1234");
    EXPECT_EQ(business_document({"", "", "045678901"}), "045678901");
}

TEST_F(BusinessCore, TranslatedMapsInSpanish) {
    const BusinessTextMaps maps = BusinessTextMaps::build(*texts);
    // One map serves both directions: display text in Spanish or English gives the lower-case key,
    // and the key gives the Spanish text. "Active" and "active" are therefore different entries,
    // and changing the case of a lookup changes its answer.
    EXPECT_EQ(maps.STATUS_MAPPING.at("Activo"), "active");
    EXPECT_EQ(maps.STATUS_MAPPING.at("Active"), "active");
    EXPECT_EQ(maps.STATUS_MAPPING.at("Inactivo"), "inactive");
    EXPECT_EQ(maps.STATUS_MAPPING.at("active"), "Activo");
    EXPECT_EQ(maps.STATUS_MAPPING.at("inactive"), "Inactivo");
    EXPECT_EQ(maps.translations_mapping.at("Otro"), "other");
    EXPECT_EQ(maps.translations_mapping.at("Other"), "other");
    EXPECT_EQ(maps.translations_mapping.at("Contraseña de Aplicación"), "app_password");
    EXPECT_EQ(maps.translations_mapping.at("App Password"), "app_password");
    // The key here is the upper-case "NINGUNO", and the display map must return exactly that
    // spelling for the choice to be found again.
    EXPECT_EQ(maps.SECURITY_TYPE_OPTIONS.at("NINGUNO"), "NONE");
    EXPECT_EQ(maps.SECURITY_TYPE_OPTIONS.at("STARTTLS"), "STARTTLS");
    EXPECT_EQ(maps.SECURITY_TYPE_DISPLAY_MAPPING.at("NONE"), "NINGUNO");
    EXPECT_EQ(maps.ui_to_db_mapping.at("Remitente"), "sender");
    EXPECT_EQ(maps.ui_to_db_mapping.at("Receiver"), "receiver");
    // Stored values are accepted in lower case or capitalised, and both give the Spanish text.
    EXPECT_EQ(maps.db_to_ui_mapping.at("receiver"), "Receptor");
    EXPECT_EQ(maps.db_to_ui_mapping.at("Receiver"), "Receptor");
    EXPECT_EQ(maps.db_to_ui_mapping.at("Sender"), "Remitente");
    EXPECT_EQ(maps.DEFAULT_MAILBOXES_INVERSE_MAPPING.at("Bandeja de Entrada"), "INBOX");
    EXPECT_EQ(maps.DEFAULT_MAILBOXES_INVERSE_MAPPING.at("Enviados"), "SENT");

    const auto& google = maps.auth_methods.at("Google");
    // The vectors are compared in order, so moving "OAuth2" from first place fails here even if
    // the default stays the same.
    EXPECT_EQ(google.methods, (std::vector<std::string>{"OAuth2", "Contraseña de Aplicación"}));
    EXPECT_EQ(google.default_method, "OAuth2");
    EXPECT_EQ(maps.auth_methods.at("Microsoft").methods, std::vector<std::string>{"OAuth2"});
    EXPECT_EQ(maps.auth_methods.at("Yahoo").methods, std::vector<std::string>{"Contraseña de Aplicación"});

    // The base saves an account form through the same texts.
    EXPECT_EQ(maps.account_text_maps().status_mapping.at("Activo"), "active");
}

TEST_F(BusinessCore, ProviderOfAMailDomain) {
    const EmailProviderDomains domains = EmailProviderDomains::from_environment();
    // The domain is compared without regard to case.
    EXPECT_EQ(domains.provider_of("ana@Gmail.com"), "Google");
    EXPECT_EQ(domains.provider_of("ana@hotmail.com"), "Microsoft");
    EXPECT_EQ(domains.provider_of("ana@outlook.com"), "Microsoft");
    EXPECT_EQ(domains.provider_of("ana@ymail.com"), "Yahoo");
    EXPECT_FALSE(domains.provider_of("ana@empresa.com.sv"));
    // A known domain alone is no address: without the "@" there is no provider.
    EXPECT_FALSE(domains.provider_of("gmail.com"));
    EXPECT_EQ(domains.provider_by_domain.size(), 8u);
}

TEST_F(BusinessCore, ReportsAsLoadedAndSaved) {
    // A null record stands for a business without saved reports, and gives the default texts.
    const ReportSettings defaults = ReportSettings::from_record(nullptr);
    const JsonObject saved = defaults.to_json();
    std::vector<std::string> keys;
    for (const auto& member : saved) keys.emplace_back(member.key());
    // Comparing the keys as a vector fixes their order as well as their names, so a reordered
    // to_json() fails.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "signature_prepared_role", "signature_prepared_name", "signature_reviewed_role",
                        "signature_reviewed_name", "signature_audited_role", "signature_audited_name",
                        "signature_legal_role", "signature_legal_name", "signature_iva_role", "signature_iva_name",
                        "watermark_enabled", "signature_name", "signature_role"}));
    EXPECT_EQ(saved.at("signature_reviewed_role"), "Supervisado por");
    EXPECT_EQ(saved.at("signature_legal_role"), "Representante Legal");
    // signature_role repeats signature_iva_role under the older name, so this default has to match
    // that of the VAT pair.
    EXPECT_EQ(saved.at("signature_role"), "Contador");
    EXPECT_EQ(saved.at("watermark_enabled"), true);

    // Only the older pair: it fills the VAT signature, and both pairs are written.
    const JsonObject older = json_text::parse(R"({"signature_role":"Contadora","signature_name":"Ana",
        "signature_legal_name":"Luis"})").as_object();
    const JsonObject again = ReportSettings::from_record(&older).to_json();
    EXPECT_EQ(again.at("signature_iva_role"), "Contadora");
    EXPECT_EQ(again.at("signature_iva_name"), "Ana");
    EXPECT_EQ(again.at("signature_role"), "Contadora");
    EXPECT_EQ(again.at("signature_name"), "Ana");
    EXPECT_EQ(again.at("signature_legal_name"), "Luis");
    // A role absent from the record still gets its default, although other members were present.
    EXPECT_EQ(again.at("signature_prepared_role"), "Contador");

    // Text is read by its content and without regard to case, so "0" and "False" are false
    // although they are non-empty strings. Of the numbers, 0 is false and 2 is true.
    const Json values[] = {Json("False"), Json("1"), Json("TRUE"), Json("0"), Json(true), Json(0), Json(2)};
    const bool expected[] = {false, true, true, false, true, false, true};
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(watermark_value(&values[i]), expected[i]) << json_text::compact(values[i]);
    EXPECT_TRUE(watermark_value(nullptr)) << "absent";
}

TEST_F(BusinessCore, EconomicActivityLoadPickAndSave) {
    // Whichever half is missing is looked up in the catalogue: code 62010 finds its description,
    // and a description finds its code even in capitals with accents, keeping the text as given.
    // Without a match, the missing half stays empty.
    EXPECT_EQ(activity_on_load("62010", ""), (EconomicActivity{"62010", "Programación informática"}));
    EXPECT_EQ(activity_on_load("", "PROGRAMACIÓN INFORMÁTICA"), (EconomicActivity{"62010", "PROGRAMACIÓN INFORMÁTICA"}));
    EXPECT_EQ(activity_on_load("", "Venta de sueños"), (EconomicActivity{"", "Venta de sueños"}));
    EXPECT_EQ(activity_on_load("99999", ""), (EconomicActivity{"99999", ""}));
    // With both halves present nothing is looked up, so a business keeps its own wording beside a
    // catalogue code.
    EXPECT_EQ(activity_on_load("62010", "Mi giro"), (EconomicActivity{"62010", "Mi giro"}));

    // A picked item gives its code from "key" and its text from "label", trimmed; "display" is
    // ignored. Without "key", "value" serves as the code, so " xyz " becomes "xyz" with no
    // description.
    EXPECT_EQ(activity_on_pick({{"key", "62010"}, {"label", " Programación informática "}, {"display", "x"}}),
              (EconomicActivity{"62010", "Programación informática"}));
    EXPECT_EQ(activity_on_pick({{"value", " xyz "}}), (EconomicActivity{"xyz", ""}));
    EXPECT_EQ(activity_on_pick({{"value", ""}}), (EconomicActivity{}));

    const ComboboxPayload item{{"key", "62010"}, {"label", "Programación informática"}};
    // The arguments are the picked item, the text in the box and the earlier description. A picked
    // item beats both others. Without one, the unmatched "xyz" clears code and description, while
    // an empty box keeps the earlier "Venta de sueños" without a code.
    EXPECT_EQ(activity_at_save(item, "62010 progra", "old"), (EconomicActivity{"62010", "Programación informática"}));
    EXPECT_EQ(activity_at_save(std::nullopt, "xyz", "Programación informática"), (EconomicActivity{}));
    EXPECT_EQ(activity_at_save(std::nullopt, "", "Venta de sueños"), (EconomicActivity{"", "Venta de sueños"}));
}

TEST_F(BusinessCore, ThemeChoices) {
    // With nothing saved, the choice is the light style with "litera", and names holds the list to
    // offer for that style.
    ThemeChoice first = initial_theme_choice("", "");
    EXPECT_EQ(first.style, "light");
    EXPECT_EQ(first.name, "litera");
    EXPECT_EQ(first.names.size(), 13u);
    first = initial_theme_choice("solar", "dark");
    EXPECT_EQ(first.name, "solar");
    EXPECT_EQ(first.names.size(), 5u);
    // A name that the style does not list is replaced by one it does, so the chosen name can be
    // found among the offered ones.
    EXPECT_EQ(initial_theme_choice("nope", "dark").name, "solar");
    EXPECT_EQ(initial_theme_choice("cosmo", "sepia").names.size(), 13u) << "a style without a list";

    // Switching style keeps the current name only if the new style lists it: "litera" gives way to
    // "solar" under dark, while "cosmo" stays under light.
    EXPECT_EQ(on_theme_style_selected("dark", "litera").name, "solar");
    EXPECT_EQ(on_theme_style_selected("light", "solar").name, "litera");
    EXPECT_EQ(on_theme_style_selected("light", "cosmo").name, "cosmo");
    EXPECT_EQ(on_theme_style_selected("", "cosmo").style, "light");
}

TEST_F(BusinessCore, RecordFromTheFormsAndBack) {
    BusinessFormValues values;
    // Outer blanks are cut and each inner run of spaces and tabs shrinks to one space, giving
    // "Comercial Ana S.A." in the record.
    values.name_legal = "  Comercial \t  Ana  S.A. ";
    values.name_business = "Ana";
    values.documents = {"1234", "", "045678901"};
    values.location = JsonObject{{"country", "El Salvador"}};
    // Providers are saved in English: "Otro" becomes "Other", while "Yahoo" has no translation and
    // passes unchanged. The extra member "x" shows that the rest of an account is carried along.
    values.email_accounts = json_text::parse(R"({"a@x.com":{"email_provider":"Otro","x":1},
        "b@y.com":{"email_provider":"Contraseña de Aplicación"},"c@z.com":{"email_provider":"Yahoo"}})")
                                .as_object();
    const JsonObject record = build_business_record(values, BusinessTextMaps::build(*texts));

    std::vector<std::string> members;
    for (const auto& member : record) members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"business_information", "location", "documents", "reports", "theme"}));
    const JsonObject& info = record.at("business_information").as_object();
    EXPECT_EQ(info.at("name_legal"), "Comercial Ana S.A.");
    const JsonObject& accounts = info.at("email_accounts").as_object();
    EXPECT_EQ(accounts.at("a@x.com").at("email_provider"), "Other");
    EXPECT_EQ(accounts.at("a@x.com").at("x"), 1);
    EXPECT_EQ(accounts.at("b@y.com").at("email_provider"), "App Password");
    EXPECT_EQ(accounts.at("c@z.com").at("email_provider"), "Yahoo");
    const JsonArray& documents = record.at("documents").as_array();
    // The empty NIT gets no entry, so three fields give two documents. A reader must find a number
    // by its document_type and not by its position.
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[0].at("document_type"), "Registro de IVA");
    EXPECT_EQ(documents[0].at("document_name"), "Comercial Ana S.A.");
    EXPECT_EQ(documents[1].at("document_type"), "13");
    // The form set no theme, so the record gets the default pair.
    EXPECT_EQ(record.at("theme").at("name"), "litera");
    EXPECT_EQ(record.at("theme").at("style"), "light");

    // A record read back from the store, where members may come back as numbers.
    JsonObject stored = record;
    // The numeric code must come back as the text "62010". With business_line emptied below, the
    // load then also has to fetch the description from the catalogue.
    stored["business_information"].as_object()["economic_activity_code"] = 62010;
    stored["business_information"].as_object()["business_line"] = "";
    // A theme without a style loads as light, and the stored name is kept without being matched to
    // that style.
    stored["theme"] = JsonObject{{"name", "solar"}};
    const BusinessFormValues loaded = business_form_values_of(stored);
    EXPECT_EQ(loaded.activity, (EconomicActivity{"62010", "Programación informática"}));
    EXPECT_EQ(loaded.documents, (DocumentNumbers{"1234", "", "045678901"}));
    EXPECT_EQ(loaded.theme_name, "solar");
    EXPECT_EQ(loaded.theme_style, "light");
    EXPECT_EQ(loaded.email_accounts.size(), 3u);
}

TEST_F(BusinessCore, StoredTokensAndServerIdsWinUnlessTheWindowSetThem) {
    JsonObject working = json_text::parse(R"({
        "a@x.com":{"access_token":"old","refresh_token":"r-old","expires_at":1,"status":"Active",
                   "mailboxes":{"INBOX":{"server_id":"","active":1},"Facturas":{"server_id":"f1"}}},
        "b@y.com":{"access_token":"mine","refresh_token":"r-mine","expires_at":5},
        "c@z.com":{"app_password":"p"}})")
                             .as_object();
    const JsonObject stored = json_text::parse(R"({"business_information":{"email_accounts":{
        "a@x.com":{"access_token":"new","refresh_token":"r-new","expires_at":9,"status":"Inactive",
                   "mailboxes":{"INBOX":{"server_id":"INBOX-7","active":0}}},
        "b@y.com":{"access_token":"theirs","refresh_token":"r-theirs","expires_at":7}}}})")
                                  .as_object();
    refresh_stored_account_fields(working, &stored, {"b@y.com"});
    const JsonObject& a = working.at("a@x.com").as_object();
    EXPECT_EQ(a.at("access_token"), "new");
    EXPECT_EQ(a.at("refresh_token"), "r-new");
    EXPECT_EQ(a.at("expires_at"), 9);
    EXPECT_EQ(a.at("status"), "Active") << "only tokens and server ids are taken";
    // Mailboxes are merged member by member: INBOX takes the stored server_id but keeps its own
    // active value of 1 against the stored 0. Replacing the whole object would lose that choice,
    // and would drop "Facturas", which the store does not have.
    EXPECT_EQ(a.at("mailboxes").at("INBOX").at("server_id"), "INBOX-7");
    EXPECT_EQ(a.at("mailboxes").at("INBOX").at("active"), 1);
    EXPECT_EQ(a.at("mailboxes").at("Facturas").at("server_id"), "f1");
    EXPECT_EQ(working.at("b@y.com").at("access_token"), "mine");
    // An account missing from the store gains no token members, not even empty ones.
    EXPECT_FALSE(working.at("c@z.com").as_object().contains("access_token"));

    refresh_stored_account_fields(working, nullptr);  // a new business: nothing stored
    // The token taken by the first call is still there, so a null record changes nothing and
    // clears nothing.
    EXPECT_EQ(working.at("a@x.com").at("access_token"), "new");
}

}  // namespace
