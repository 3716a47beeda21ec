/*
 * Checks how folder names from different mail providers are reduced to INBOX and SENT, and how
 * folder lists from a server are turned into results. A table runs names through four providers;
 * later tests feed raw LIST answers and an object of ids and names through the same model. A name
 * that is not recognised gives nothing, or comes back unchanged where the caller asks for it and
 * in folder lists.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "fiscora/models/mailbox_normalizer_model.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {
namespace {

// The order must match the columns of Case::expected, which are read with the same index.
const char* const PROVIDERS[] = {"Google", "Microsoft", "Yahoo", "Other"};

// Some names are known for all four providers, others only through one provider's patterns:
// "Bandeja de entrada" gives INBOX everywhere, but in lower case only Microsoft matches it.
TEST(MailboxNormalizer, NamesPerProvider) {
    struct Case {
        const char* name;
        const char* expected[4];  // Google, Microsoft, Yahoo, Other; "" = nothing
    } cases[] = {
        {"inbox", {"INBOX", "INBOX", "INBOX", "INBOX"}},
        {"Bandeja de entrada", {"INBOX", "INBOX", "INBOX", "INBOX"}},
        {"bandeja de entrada", {"", "INBOX", "", ""}},
        {"Bandeja de salida", {"SENT", "SENT", "SENT", "SENT"}},
        {"[Gmail]/Sent Mail", {"SENT", "", "", ""}},
        {"[gmail]/enviados", {"SENT", "", "", ""}},
        {"SENT ITEMS", {"", "SENT", "", "SENT"}},
        {"Elementos enviados", {"", "SENT", "", ""}},
        {"Bulk Mail", {"", "", "SENT", ""}},
        {"Facturas", {"", "", "", ""}},
        {"", {"", "", "", ""}},
    };
    for (const auto& c : cases) {
        for (int p = 0; p < 4; ++p) {
            const MailboxNormalizerModel model(PROVIDERS[p]);
            const auto got = model.normalize_mailbox_name(c.name);
            EXPECT_EQ(got.value_or(""), c.expected[p]) << c.name << " / " << PROVIDERS[p];
            // value_or("") would hide an empty string returned in place of no result; this check
            // tells the two apart.
            EXPECT_EQ(got.has_value(), *c.expected[p] != '\0') << c.name << " / " << PROVIDERS[p];
            EXPECT_EQ(model.get_normalized_mailbox_name(c.name), got);
        }
    }
    // An unknown provider has no patterns; the fixed rules still apply.
    EXPECT_EQ(MailboxNormalizerModel("Zoho").normalize_mailbox_name("Sent Items"), std::nullopt);
    EXPECT_EQ(MailboxNormalizerModel("Zoho").normalize_mailbox_name("sent"), "SENT");
}

// The original comes back only when nothing matched: Inbox still becomes INBOX, and an empty name
// gives nothing even with the flag set.
TEST(MailboxNormalizer, ReturnOriginalKeepsUnknownNames) {
    EXPECT_EQ(MailboxNormalizerModel("Google").normalize_mailbox_name("bandeja de entrada", true), "bandeja de entrada");
    EXPECT_EQ(MailboxNormalizerModel().normalize_mailbox_name("Facturas", true), "Facturas");
    EXPECT_EQ(MailboxNormalizerModel().normalize_mailbox_name("Inbox", true), "INBOX");
    EXPECT_EQ(MailboxNormalizerModel().normalize_mailbox_name("", true), std::nullopt);
}

TEST(MailboxNormalizer, DefaultMailboxes) {
    EXPECT_TRUE(MailboxNormalizerModel::is_default_mailbox("Sent"));
    EXPECT_TRUE(MailboxNormalizerModel::is_default_mailbox("inbox"));
    EXPECT_FALSE(MailboxNormalizerModel::is_default_mailbox("Sent Items"));
    EXPECT_FALSE(MailboxNormalizerModel::is_default_mailbox(""));
}

// Sends std::cout into a string for as long as the object lives. buffer_ must stay declared before
// old_, because the initializer of old_ already uses it. The destructor puts the old buffer back
// before buffer_ is destroyed, so std::cout is not left pointing at a dead one.
class CaptureStdout {
public:
    CaptureStdout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

TEST(MailboxNormalizer, ListAnswerInOrderWithoutExcludedFolders) {
    std::vector<std::string> lines = {
        R"((\HasNoChildren \Sent) "/" "Sent Items")",
        R"((\Noselect \HasChildren) "/" "[Gmail]")",
        R"((\All \HasNoChildren) "/" "[Gmail]/All Mail")",
        R"((\HasNoChildren) "/" "Facturas")",
        "(\\HasNoChildren) \"/\" \"Pagos\xff\"",
        R"(() "/" "INBOX")",
        R"((\HasNoChildren))",
    };
    const MailboxNormalizerModel model("Other");
    CaptureStdout out;
    const auto folders = model.find_mailbox_by_flags(lines);
    // Four of the seven entries drop out: the \Noselect and \All folders, the name with byte 0xFF,
    // which is not valid UTF-8, and the entry that ends after its flags. Empty flags do no harm,
    // as INBOX shows.
    EXPECT_EQ(folders, (std::vector<MailboxPath>{{"Sent Items", "SENT"}, {"Facturas", "Facturas"}, {"INBOX", "INBOX"}}));
    EXPECT_NE(out.text().find("Error parsing mailbox entry: "), std::string::npos) << out.text();

    // A name that came as a literal arrives quoted; its escapes are undone and
    // the other folders stay.
    lines.push_back(R"((\HasNoChildren) "/" "Pagos \"1\" \\ 2024")");
    // Carries the \Inbox flag and comes out as INBOX, with a bare name and a dot as separator.
    lines.push_back(R"((\HasNoChildren \Inbox) "." Recibidos)");
    // Left out like \Noselect above, although the letter case differs.
    lines.push_back(R"((\NoSelect) "/" "Archivo")");
    const auto more = model.find_mailbox_by_flags(lines);
    EXPECT_EQ(more, (std::vector<MailboxPath>{{"Sent Items", "SENT"},
                                              {"Facturas", "Facturas"},
                                              {"INBOX", "INBOX"},
                                              {"Pagos \"1\" \\ 2024", "Pagos \"1\" \\ 2024"},
                                              {"Recibidos", "INBOX"}}));
    // Modified UTF-7 names are kept as sent.
    EXPECT_EQ(model.find_mailbox_by_flags({R"((\HasNoChildren) "/" "Env&AO0-ados")"}),
              (std::vector<MailboxPath>{{"Env&AO0-ados", "Env&AO0-ados"}}));
}

TEST(MailboxNormalizer, ServerMailboxesBecomeRecordsByDisplayName) {
    const MailboxNormalizerModel model("Google");
    // Records are keyed by display name, so two ids with one name collapse: Label_12 comes later
    // and replaces Label_7, yet Facturas keeps its first place, ahead of Compras.
    const auto records = model.process_server_mailboxes(
        json_text::parse(R"({"INBOX":"INBOX","Label_7":"Facturas","Label_9":"Compras","Label_12":"Facturas"})").as_object());
    EXPECT_EQ(json_text::compact(records),
              R"({"INBOX":{"server_id":"INBOX","active":0},"Facturas":{"server_id":"Label_12","active":0},)"
              R"("Compras":{"server_id":"Label_9","active":0}})");
    EXPECT_EQ(json_text::compact(model.process_server_mailboxes(
                  json_text::parse(R"({"INBOX":"INBOX","Label_7":"Facturas"})").as_object())),
              R"({"INBOX":{"server_id":"INBOX","active":0},"Facturas":{"server_id":"Label_7","active":0}})");
}

}  // namespace
}  // namespace fiscora
