// The reports settings a book reads from its business record.
#include <gtest/gtest.h>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;

namespace {

// Registers sample businesses in a test store and checks the map that ReportGeneratorModel reads
// back from their "reports" section. SetUp puts a user id on the shared Session, add() then writes
// records through JsonReaderBusinessModel, and each test asks _fetch_reports_config by the number
// as text. One test expects the stored values in readable form, the other an empty map wherever
// there is nothing to read.
Json business(bool with_reports) {
    JsonObject record = json_text::parse(R"({
        "business_information":{"name_legal":"Tornillos S.A. de C.V.","name_business":"Ferretería El Tornillo",
            "phone_number":"2222-1111","cellphone_number":"7777-1111","economic_activity_code":"46632",
            "business_line":"Venta de herramientas","email_accounts":{}},
        "location":{"country":"El Salvador","department":"06","municipality":"0614","district":"0614",
            "address":"Calle Arce 123"},
        "documents":[{"document_type":"Registro de IVA","document_number":"12345","document_name":"Tornillos"}],
        "reports":{"signature_iva_name":"Ana Pérez","signature_iva_role":"Contadora","watermark_enabled":false},
        "theme":{"name":"litera","style":"light"},
        "system_key":"svc-key-1"})")
                            .as_object();
    if (!with_reports) record.erase("reports");
    return record;
}

class ReportsSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        // Session is a single shared object, so the id set here would reach the next test if
        // TearDown did not reset it.
        Session::instance().user_id = UtilsModel::string_to_uuid_int("ana.contadora");
    }
    void TearDown() override { Session::instance().user_id.reset(); }

    void add(const char* number, bool with_reports) {
        JsonReaderBusinessModel businesses(Session::instance(), texts_);
        // A failed ASSERT leaves only add(), not the test that called it.
        ASSERT_TRUE(businesses.register_business(business(with_reports), number).ok);
    }

    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
};

TEST_F(ReportsSettingsTest, ReadsTheBusinessReportsMapDecrypted) {
    add("12345", true);
    ReportGeneratorModel model(Session::instance(), texts_);
    const JsonObject reports = model._fetch_reports_config("12345");
    // Checked with ASSERT because at() below throws when a key is absent.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.at("signature_iva_name"), Json("Ana Pérez"));
    EXPECT_EQ(reports.at("signature_iva_role"), Json("Contadora"));
    EXPECT_TRUE(reports.contains("watermark_enabled"));
}

TEST_F(ReportsSettingsTest, AnythingMissingGivesAnEmptyMap) {
    add("12345", true);
    add("67890", false);
    ReportGeneratorModel model(Session::instance(), texts_);
    // "67890" is registered without reports and "99999" is not registered; the others are not
    // positive whole numbers. "12345" has settings, which must not turn up for another id.
    for (const char* id : {"67890", "99999", "", "no-number", "-5"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(model._fetch_reports_config(id).empty());
    }
}

}  // namespace
