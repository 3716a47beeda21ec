/*
 * Checks how one import result record turns into JSON in its two forms. Setting origin selects the
 * mail form; without it the record is written in the batch form, with other keys in another order.
 * A shared helper fills the common fields, each test then changes what it needs, and the keys or
 * values of to_json() are compared. The last part goes the other way and merges JSON into an empty
 * record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fiscora/models/json_reader_user_business_model.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {
namespace {

// Returns the keys in the order the object holds them, so that comparing the vectors checks order
// as well as presence.
std::vector<std::string> keys_of(const Json& value) {
    std::vector<std::string> keys;
    for (const auto& entry : value.as_object()) keys.emplace_back(entry.key());
    return keys;
}

// Leaves origin, tipo_dte and message unset, because those decide which keys appear; each case
// sets them itself.
ImportResultRecord filled() {
    ImportResultRecord r;
    r.codigo_generacion = "A1B2C3D4-0000-4000-8000-000000000001";
    r.contributor = "Proveedor";
    r.status = "SUCCESS";
    r.year = "2024";
    r.month = "03";
    r.resumen = "12.5";
    r.date = "2024-03-05 10:00:00";
    return r;
}

// Both uses of the one record type: the batch import's template order and
// the mail results' order, where tipo_dte and message come only once set.
TEST(ImportResultRecord, KeysAndOrderForBatchAndMail) {
    // setup is a plain function pointer, so the lambdas in the table must not capture anything.
    struct Case {
        const char* name;
        void (*setup)(ImportResultRecord&);
        std::vector<std::string> keys;
    };
    // The batch form lists tipo_dte even when it is unset; in the mail form it appears only with a
    // value.
    const std::vector<std::string> batch{"file_path", "codigo_generacion", "contributor", "name_business",
                                         "tipo_dte",  "status",            "new_contributor", "business_id",
                                         "year",      "month",             "resumen",     "date"};
    std::vector<std::string> batch_message = batch;
    batch_message.push_back("message");
    const std::vector<std::string> mail{"file_path", "codigo_generacion", "contributor",         "name_business",
                                        "status",    "business_id",       "resumen",             "origin",
                                        "compressed_filename", "external_link", "date", "year", "month"};
    // In the mail form both optional keys go behind month, tipo_dte before message, whichever the
    // caller set first.
    std::vector<std::string> mail_type = mail;
    mail_type.push_back("tipo_dte");
    std::vector<std::string> mail_message = mail;
    mail_message.push_back("message");
    std::vector<std::string> mail_both = mail_type;
    mail_both.push_back("message");
    const std::vector<Case> cases{
        {"batch", [](ImportResultRecord&) {}, batch},
        {"batch with message", [](ImportResultRecord& r) { r.message = "m"; }, batch_message},
        {"mail bare", [](ImportResultRecord& r) { r.origin = "email_attachment"; }, mail},
        {"mail typed",
         [](ImportResultRecord& r) {
             r.origin = "compressed_file";
             r.tipo_dte = "01";
         },
         mail_type},
        {"mail message only",
         [](ImportResultRecord& r) {
             r.origin = "external_link";
             r.message = "no es del negocio";
         },
         mail_message},
        {"mail typed with message",
         [](ImportResultRecord& r) {
             r.origin = "text_file";
             r.tipo_dte = "03";
             r.message = "tipo inactivo";
         },
         mail_both},
    };
    for (const auto& c : cases) {
        ImportResultRecord r = filled();
        c.setup(r);
        EXPECT_EQ(keys_of(r.to_json()), c.keys) << c.name;
    }
}

TEST(ImportResultRecord, MailFormValues) {
    ImportResultRecord r = filled();
    r.origin = "external_link";
    r.compressed_filename = "facturas.zip";
    r.external_link = "https://share.example/f";
    const JsonObject out = r.to_json().as_object();
    EXPECT_EQ(out.at("origin"), Json("external_link"));
    EXPECT_EQ(out.at("compressed_filename"), Json("facturas.zip"));
    EXPECT_EQ(out.at("external_link"), Json("https://share.example/f"));
    // The taken DTE's amount is a number; an unknown one stays empty text.
    EXPECT_TRUE(out.at("resumen").is_number());
    EXPECT_EQ(out.at("resumen").to_number<double>(), 12.5);
    // With origin still set, an empty amount must stay an empty string and not become 0, which
    // would read as a known amount of nothing.
    r.resumen.clear();
    EXPECT_EQ(r.to_json().as_object().at("resumen"), Json(""));

    // The batch form keeps its text amount and writes no mail fields.
    ImportResultRecord batch = filled();
    // The same "12.5" that the mail form turned into a number stays text here, since no origin is
    // set.
    const JsonObject b = batch.to_json().as_object();
    EXPECT_EQ(b.at("resumen"), Json("12.5"));
    EXPECT_EQ(b.if_contains("origin"), nullptr);

    // A partial record hands the mail fields over.
    ImportResultRecord merged;
    // Merging origin also switches the record to the mail form, so a partial result without it
    // would lose the other mail fields on output.
    merged.merge(JsonObject{{"origin", "compressed_file"}, {"compressed_filename", "a.zip"}});
    ASSERT_TRUE(merged.origin.has_value());
    EXPECT_EQ(*merged.origin, "compressed_file");
    EXPECT_EQ(merged.compressed_filename, "a.zip");
}

}  // namespace
}  // namespace fiscora
