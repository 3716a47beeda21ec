/*
 * Pins down the small fixed parts of the mail code: finding a response code or sender address in
 * text, judging file and folder names, building search terms, and the defaults of settings and
 * records. The text searches run as tables of input and expected result, with "" standing for no
 * result. Service addresses are taken from environment variables when they are asked for, so in
 * that test the order of setting and reading matters.
 */
#include <gtest/gtest.h>

#include <variant>

#include "fiscora/models/email_account_config.h"
#include "fiscora/models/graph_api_error.h"
#include "fiscora/models/mail_vocabulary.h"
#include "fiscora/utils/json_text.h"
#include "fixtures/scoped_env.h"

namespace fiscora {
namespace {

// A code counts only inside closed brackets, starts with a capital letter and may go on with
// capitals, digits or hyphens. A bracket that does not fit is passed over and the search goes on,
// so "NO [1ABC] [UNAVAILABLE] later" still gives UNAVAILABLE.
TEST(MailVocabulary, ImapResponseCodes) {
    const struct {
        const char* text;
        const char* code;  // "" = none
    } cases[] = {
        {"NO [SERVERBUG] x", "SERVERBUG"},
        {"[TRY-AGAIN2]", "TRY-AGAIN2"},
        {"NO [1ABC] [UNAVAILABLE] later", "UNAVAILABLE"},
        {"[1ABC]", ""},
        {"[serverbug]", ""},
        {"[Ñ]", ""},
        {"[]", ""},
        {"NO [AUTHENTICATIONFAILED", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mail::imap_response_code(c.text).value_or(""), c.code) << c.text;
    }
}

TEST(MailVocabulary, FirstSenderAddress) {
    const struct {
        const char* from;
        const char* address;
    } cases[] = {
        {"Facturas <Facturas@Prov.example>", "Facturas@Prov.example"},
        {"\"Ventas, S.A.\" <ventas_sv+dte@mail.prov-1.com.sv>", "ventas_sv+dte@mail.prov-1.com.sv"},
        {"a@b c@d.sv", "c@d.sv"},
        {"uno@x.com, dos@y.com", "uno@x.com"},
        {"Sin dirección", ""},
        {"user@localhost", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mail::first_sender_address(c.from).value_or(""), c.address) << c.from;
    }
}

TEST(MailVocabulary, FileNamesFoldersAndSearchTerms) {
    EXPECT_TRUE(mail::has_supported_extension("factura.pdf"));
    EXPECT_TRUE(mail::has_supported_extension("DTE.Json"));
    // Only the last extension counts.
    EXPECT_FALSE(mail::has_supported_extension("dte.json.exe"));
    EXPECT_TRUE(mail::has_archive_extension("lote.7z"));
    EXPECT_FALSE(mail::has_archive_extension("lote.tar"));
    EXPECT_TRUE(mail::is_year_folder_name("2024"));
    // A year is exactly four digits; the third entry has the letter O in place of a zero.
    for (const char* bad : {"202", "20245", "2O24", ""}) EXPECT_FALSE(mail::is_year_folder_name(bad)) << bad;

    const mail::CloudShareHosts hosts{"drive.test", "dl.drive.test", "short.test", "live.test", "api.test", "box.test"};
    // The second and fifth hosts, dl.drive.test and api.test, are left out of the search. Both
    // forms list the same terms in the same order, but this one puts host names in quotes, while
    // the operator has:drive stays bare.
    EXPECT_EQ(mail::cloud_link_terms_rest(hosts),
              "\"drive.test\" OR has:drive OR \"short.test\" OR \"live.test\" OR \"box.test\"");
    EXPECT_EQ(mail::cloud_link_terms_imap(hosts), "drive.test OR has:drive OR short.test OR live.test OR box.test");

    const mail::MailSettings settings;
    EXPECT_EQ(settings.gmail_imap_host, "imap.gmail.com");
    EXPECT_EQ(settings.blocked_domains.size(), 24u);
    EXPECT_FALSE(settings.link_addresses.allow_private_hosts);
    EXPECT_FALSE(settings.ca_file.has_value());
    // No block-list entry may cover a cloud-share host.
    for (const auto& domain : settings.blocked_domains) {
        for (const std::string& host : {settings.cloud_hosts.google_drive, settings.cloud_hosts.onedrive_short,
                                        settings.cloud_hosts.onedrive_live, settings.cloud_hosts.dropbox}) {
            EXPECT_FALSE(host == domain || (host.size() > domain.size() &&
                                            host.compare(host.size() - domain.size() - 1, std::string::npos,
                                                         "." + domain) == 0))
                << host << " blocked by " << domain;
        }
    }
}

TEST(MailRecords, GraphErrorText) {
    const GraphAPIError error(503, "ServiceUnavailable", "busy");
    EXPECT_STREQ(error.what(), "Graph API 503 [ServiceUnavailable]: busy");
    EXPECT_EQ(error.status_code, 503);
    EXPECT_EQ(error.error_code, "ServiceUnavailable");
    EXPECT_EQ(error.error_message, "busy");
    EXPECT_EQ(error.inner_code, "");
    EXPECT_EQ(GraphAPIError(404, "ErrorItemNotFound", "gone", "inner").inner_code, "inner");
}

TEST(MailRecords, AccountConfigDefaultsAndOwnSelections) {
    EmailAccountConfig config;
    EXPECT_EQ(config.port, 993);
    EXPECT_EQ(config.security_type, "SSL");
    EXPECT_EQ(config.auth_type, "App Password");
    EXPECT_TRUE(std::holds_alternative<std::string>(config.client));
    EXPECT_EQ(config.client_key(), "");
    EXPECT_FALSE(config.item_treeview_email_selected || config.start_date || config.end_date || config.app_password ||
                 config.expires_at || config.business_id);
    EXPECT_EQ(json_text::compact(config.dte_types_purchases_selected),
              R"({"01":1,"03":1,"04":1,"05":1,"06":1,"07":1,"08":1,"09":1,"11":1,"14":1,"15":1})");
    EXPECT_EQ(config.dte_types_sales_selected, config.dte_types_purchases_selected);

    // Each configuration holds a copy: changing one leaves the default and the other alone.
    config.dte_types_sales_selected["07"] = 0;
    // If the selections shared one object, the 0 written above would show up in these checks.
    EXPECT_EQ(EmailAccountConfig{}.dte_types_sales_selected.at("07"), 1);
    EXPECT_EQ(config.dte_types_purchases_selected.at("07"), 1);
    EXPECT_EQ(default_dte_type_selection().at("07"), 1);

    // client is a variant; when it holds text, client_key() gives that text.
    config.client = std::string("imap");
    EXPECT_EQ(config.client_key(), "imap");
}

TEST(ServiceAddresses, PublicDefaultsGiveWayToTheirVariables) {
    fixtures::ScopedEnv google("FISCORA_GOOGLE_ACCOUNTS_URL", std::nullopt);
    fixtures::ScopedEnv graph("FISCORA_GRAPH_API_URL", std::string(""));
    fixtures::ScopedEnv site("FISCORA_WEBSITE_URL", std::nullopt);
    {
        const auto defaults = mail::ServiceAddresses::from_environment();
        EXPECT_EQ(defaults.google_accounts, "https://accounts.google.com");
        EXPECT_EQ(defaults.graph_api, "https://graph.microsoft.com");  // empty counts as unset
        EXPECT_EQ(defaults.website, "");
    }
    fixtures::ScopedEnv google_set("FISCORA_GOOGLE_ACCOUNTS_URL", std::string("https://127.0.0.1:8443//"));
    fixtures::ScopedEnv site_set("FISCORA_WEBSITE_URL", std::string("https://www.fiscora.example/"));
    const auto set = mail::ServiceAddresses::from_environment();
    // Both trailing slashes are cut, not just one.
    EXPECT_EQ(set.google_accounts, "https://127.0.0.1:8443");
    EXPECT_EQ(set.website, "https://www.fiscora.example");
    // A default MailSettings takes its addresses from the environment as it is built, so it has to
    // be made after the variable is set.
    EXPECT_EQ(mail::MailSettings{}.services.google_accounts, "https://127.0.0.1:8443");
}

}  // namespace
}  // namespace fiscora
