/*
 * Fills a temporary store with documents, exports their metadata to JSON and reads the file back
 * to check its contents. The fixture writes rows straight into a month's table through
 * JsonReaderDteModel, while DteMetadataExportModel lists the stored periods and writes the
 * exports. An export is a `_default` header followed by one object per category, whose entries are
 * keyed by generation code and carry their period. Results come back as an `ok` flag with a
 * message, so failures are checked by value and not by catching exceptions. The fixture has to be
 * set up first, since models and rows alike go through the shared session.
 */
#include "fiscora/models/dte_metadata_export_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/file_bytes.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

// The same number shows up as the folder name "77" in dtes() and as business_id in the export
// header, so the three must change together.
const Uint128 BIZ = Uint128::from_u64(77);

// Keeps the order in which the object holds its keys, so comparing the result checks the layout of
// the file and not just which members exist.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& e : object.as_object()) keys.emplace_back(e.key());
    return keys;
}

class MetadataExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts = &fiscora::testing::fresh_text_store("es");
        // The output folder lies beside the data folder and not inside it, so exported files
        // cannot be taken for stored periods.
        out = env.data().parent_path() / "out";
        fs::create_directories(out);
    }
    // A new model on each call, so nothing held in an earlier model object can affect the next
    // check; the stored data is shared through the session.
    DteMetadataExportModel model() { return DteMetadataExportModel(Session::instance(), *texts, BIZ); }
    // Writes a stored row as it stands (metadata as given) into a month's table.
    void put(const std::string& year, const std::string& month, const std::string& table, const Json& dte) {
        JsonReaderDteModel period(Session::instance(), year, month, BIZ);
        // Rows are keyed by the generation code as a 128-bit number. Storing the same code again
        // in the same table and month therefore replaces the row, while another month keeps its
        // own. A failed assertion here leaves only this helper, not the calling test.
        const auto id = DocumentManager::guuid_as_int(std::string(dte.at("identificacion").at("codigoGeneracion").as_string()));
        ASSERT_TRUE(id);
        // The month comes from the caller and is not compared with the document's date, which lets
        // a test place a January document in March.
        period.store()->table(table).upsert(*id, period.make_stored_record(dte).as_object());
    }
    Json with_period(Json dte, const std::string& period) {
        // The metadata object is changed in place inside the local copy, so the document passed in
        // keeps its own metadata.
        JsonReaderDteModel::_ensure_internal(dte)["current_period"] = period;
        return dte;
    }
    // Period files lie below this as `<year>/dte-<year>-<month>.json`; the tests write stray files
    // next to them and look for files that must not appear.
    fs::path dtes() const { return env.data() / "77" / "DTES"; }

    fx::StoreEnvironment env;
    TranslationsModel* texts = nullptr;
    fs::path out;
};

}  // namespace

TEST_F(MetadataExportTest, ListsYearsNewestFirstAndOnlyMonthsWithPeriodFiles) {
    // A store without any documents has to give an empty list and not an error.
    EXPECT_TRUE(model().get_available_years().empty());
    put("2023", "05", "_purchases", fx::build_dte({.code = fx::code_for(1), .date = "2023-05-02"}));
    put("2024", "03", "_purchases", fx::build_dte({.code = fx::code_for(2)}));
    put("2024", "01", "_purchases", fx::build_dte({.code = fx::code_for(3), .date = "2024-01-09"}));
    // A year holding only its totals file, and files that are no period file.
    fx::write_bytes(dtes() / "2022" / "dte-2022-totals.json", "{}");
    fx::write_bytes(dtes() / "2024" / "dte-2024-totals.json", "{}");
    fx::write_bytes(dtes() / "2024" / "notes.json", "{}");
    // This name is well formed but belongs to another year than its folder. The next has a month
    // beyond 12, and the last lies in a folder that is not a year; none of them may add a year or
    // a month.
    fx::write_bytes(dtes() / "2024" / "dte-2023-07.json", "{}");
    fx::write_bytes(dtes() / "2024" / "dte-2024-13.json", "{}");
    fx::write_bytes(dtes() / "abcd" / "dte-2024-02.json", "{}");

    const auto m = model();
    // Years run from newest to oldest but months from 01 upwards. 2022 is missing because its
    // totals file alone does not make it a year with data.
    EXPECT_EQ(m.get_available_years(), (std::vector<std::string>{"2024", "2023"}));
    EXPECT_EQ(m.get_year_months("2024"), (std::vector<std::string>{"01", "03"}));
    EXPECT_TRUE(m.get_year_months("2022").empty());
    EXPECT_TRUE(m.get_year_months("1999").empty());
    // A year text with path parts gets an empty list, the same answer as a year that was never
    // stored.
    EXPECT_TRUE(m.get_year_months("../2024").empty());
}

TEST_F(MetadataExportTest, AMonthExportHoldsEveryDocumentWithItsPeriodAndMetadata) {
    Json purchase = with_period(fx::build_dte({.code = fx::code_for(1)}), "2024-03");
    // Accented letters are put in to check that the file holds them as plain UTF-8 text and not as
    // escape sequences.
    purchase.as_object()["emisor"].as_object()["nombre"] = "Panadería Ñandú";
    JsonReaderDteModel::_ensure_internal(purchase)["source"] = "mailbox";
    put("2024", "03", "_purchases", purchase);
    // Without current_period: the export writes the period into its metadata.
    const Json sale = fx::build_dte({.type = "01", .code = fx::code_for(2), .issuer = fx::business_party(),
                                     .receiver = fx::consumer_party()});
    put("2024", "03", "_consumer_sales", sale);
    // Return events are not exported.
    put("2024", "03", "_returned_consumer_sales", fx::build_return_event());

    const fs::path file = out / "march.json";
    // Without further arguments the export covers the default categories and writes whole
    // documents.
    const auto result = model().export_month_metadata("2024", "03", file);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "Successfully exported 2 DTEs from 2024-03");

    const std::string text = fx::read_bytes(file);
    EXPECT_NE(text.find("Panadería Ñandú"), std::string::npos);
    // Pins the two-space indentation, `_default` as the first member and business_id as a bare
    // number. The search is anchored at position 0, so nothing may come before it.
    EXPECT_EQ(text.rfind("{\n  \"_default\": {\n    \"business_id\": 77,", 0), 0u) << text.substr(0, 80);
    const Json exported = json_text::parse(text);
    // The header and eight categories, nine members in this order. Categories without documents
    // are still written as empty objects, and the table of returned sales does not appear.
    EXPECT_EQ(keys_of(exported),
              (std::vector<std::string>{"_default", "_purchases", "_other_purchases", "_sales_contributor",
                                        "_consumer_sales", "_invalidated_purchases", "_invalidated_other_purchases",
                                        "_invalidated_sales_contributor", "_invalidated_consumer_sales"}));

    const Json& header = exported.at("_default");
    EXPECT_EQ(keys_of(header), (std::vector<std::string>{"business_id", "export_date", "year", "month", "period",
                                                         "categories_definitions", "structure_version",
                                                         "description", "total_dtes_exported"}));
    EXPECT_EQ(header.at("month"), Json("03"));
    EXPECT_EQ(header.at("period"), Json("2024-03"));
    EXPECT_EQ(header.at("structure_version"), Json("3.0"));
    EXPECT_EQ(header.at("description"),
              Json("Flat structure optimized for AI processing. Each category contains DTEs indexed by "
                   "codigo_generacion with period embedded."));
    // One purchase and one sale; the return event stored in the same month is not counted.
    EXPECT_EQ(header.at("total_dtes_exported"), Json(2));
    // Only the four plain categories are described, though the file also holds their invalidated
    // counterparts.
    EXPECT_EQ(keys_of(header.at("categories_definitions")),
              (std::vector<std::string>{"_purchases", "_other_purchases", "_consumer_sales", "_sales_contributor"}));
    EXPECT_EQ(header.at("categories_definitions").at("_consumer_sales"),
              Json("Ventas emitidas a consumidores finales o exportaciones (tipos 01 y 11) que no trasladan "
                   "crédito fiscal"));
    // Ten characters for the date, one for the T, eight for the time and seven for the point with
    // six digits make 26.
    EXPECT_EQ(header.at("export_date").as_string().size(), 26u);  // YYYY-MM-DDTHH:MM:SS.ffffff

    const Json& entry = exported.at("_purchases").at(fx::code_for(1));
    // The expected entry is the document's own keys in their stored order with "period" put in
    // front, so a key lost or moved between storing and exporting shows up here.
    std::vector<std::string> expected_keys{"period"};
    for (const auto& e : purchase.as_object()) expected_keys.emplace_back(e.key());
    EXPECT_EQ(keys_of(entry), expected_keys);
    EXPECT_EQ(entry.at("period"), Json("2024-03"));
    EXPECT_EQ(entry.at("_fiscora"), purchase.at("_fiscora"));
    EXPECT_EQ(entry.at("emisor"), purchase.at("emisor"));
    // The sale was stored without current_period in its metadata, so this value can only come from
    // the month being exported.
    EXPECT_EQ(exported.at("_consumer_sales").at(fx::code_for(2)).at("_fiscora").at("current_period"), Json("2024-03"));
    EXPECT_TRUE(exported.at("_other_purchases").as_object().empty());

    // Short entries: the period, the identification and the metadata only.
    const auto short_result = model().export_month_metadata("2024", "3", file, false, std::vector<std::string>{"CONSUMER_SALES"});
    // The month is given as "3" and the category as "CONSUMER_SALES"; both are brought to their
    // stored forms, "03" and "_consumer_sales".
    ASSERT_TRUE(short_result.ok) << short_result.message;
    // The path is the one used above, and only two members are found now, so a second export
    // replaces the file instead of adding to it.
    const Json brief = json_text::parse(fx::read_bytes(file));
    EXPECT_EQ(keys_of(brief), (std::vector<std::string>{"_default", "_consumer_sales"}));
    const Json& short_entry = brief.at("_consumer_sales").at(fx::code_for(2));
    EXPECT_EQ(keys_of(short_entry), (std::vector<std::string>{"period", "identificacion", "_fiscora"}));
    EXPECT_EQ(short_entry.at("identificacion"), sale.at("identificacion"));
    EXPECT_EQ(short_entry.at("_fiscora").at("current_period"), Json("2024-03"));
}

// A month with no data is a success with zero documents, and the file still has its full
// structure.
TEST_F(MetadataExportTest, AnEmptyMonthExportsNothingAndCreatesNoPeriodFile) {
    const fs::path file = out / "empty.json";
    const auto result = model().export_month_metadata("2024", "03", file);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "Successfully exported 0 DTEs from 2024-03");
    const Json exported = json_text::parse(fx::read_bytes(file));
    // The header plus the eight default categories.
    EXPECT_EQ(exported.as_object().size(), 9u);
    for (const auto& category : DteMetadataExportModel::DEFAULT_CATEGORIES())
        EXPECT_TRUE(exported.at(category).as_object().empty()) << category;
    EXPECT_EQ(exported.at("_default").at("total_dtes_exported"), Json(0));
    // Reading must not leave a period file behind, because the month would then turn up in the
    // lists of available years and months.
    EXPECT_FALSE(fs::exists(dtes() / "2024" / "dte-2024-03.json"));
    EXPECT_TRUE(model().get_available_years().empty());
}

TEST_F(MetadataExportTest, YearAndSeveralMonthsCountEachDocumentOnce) {
    // The same code in January and March: the later month's entry stands, counted once.
    put("2024", "01", "_purchases", with_period(fx::build_dte({.code = fx::code_for(1), .date = "2024-01-05"}), "2024-01"));
    // Code 1 is now stored in both months under different periods, which makes it visible whose
    // entry survives.
    put("2024", "03", "_purchases", with_period(fx::build_dte({.code = fx::code_for(1), .date = "2024-01-05"}), "2024-03"));
    put("2024", "03", "_purchases", fx::build_dte({.code = fx::code_for(2)}));
    Json invalidated = fx::build_dte({.code = fx::code_for(3), .date = "2024-01-20"});
    put("2024", "01", "_invalidated_purchases", invalidated);

    const fs::path file = out / "year.json";
    const auto year = model().export_year_metadata("2024", file);
    ASSERT_TRUE(year.ok) << year.message;
    // Four rows were stored, but code 1 is counted once: codes 1 and 2 among the purchases and
    // code 3 among the invalidated ones make three.
    EXPECT_EQ(year.message, "Successfully exported 3 DTEs from year 2024");
    const Json exported = json_text::parse(fx::read_bytes(file));
    const Json& header = exported.at("_default");
    EXPECT_EQ(keys_of(header), (std::vector<std::string>{"business_id", "export_date", "year",
                                                         "categories_definitions", "structure_version",
                                                         "description", "total_dtes_exported", "months_included"}));
    EXPECT_EQ(header.at("structure_version"), Json("1.0"));
    // Months are listed as two-digit texts in calendar order, and those without a stored period
    // are left out.
    EXPECT_EQ(header.at("months_included"), json_text::parse(R"(["01", "03"])"));
    EXPECT_EQ(header.at("total_dtes_exported"), Json(3));
    const std::string description(header.at("description").as_string());
    EXPECT_EQ(description.rfind("Estructura plana optimizada para IA.", 0), 0u);
    EXPECT_NE(description.find("Incluye el objeto '_fiscora'"), std::string::npos) << description;
    EXPECT_EQ(exported.at("_purchases").as_object().size(), 2u);
    // The year export goes through its months in calendar order, so the March entry written last
    // replaces the one from January.
    EXPECT_EQ(exported.at("_purchases").at(fx::code_for(1)).at("period"), Json("2024-03"));
    EXPECT_EQ(exported.at("_invalidated_purchases").at(fx::code_for(3)).at("period"), Json("2024-01"));

    // The months are given out of order and one without its zero. The header lists them sorted and
    // padded, but the documents are read in the order given, which decides the entry that stands
    // for a shared code.
    const auto several = model().export_multiple_months("2024", {"03", "1"}, file);
    ASSERT_TRUE(several.ok) << several.message;
    EXPECT_EQ(several.message, "Successfully exported 3 DTEs from 2 months");
    const Json both = json_text::parse(fx::read_bytes(file));
    // The position of months_included differs between the two exports: after the year here, at the
    // very end in the year export.
    EXPECT_EQ(keys_of(both.at("_default")),
              (std::vector<std::string>{"business_id", "export_date", "year", "months_included",
                                        "categories_definitions", "structure_version", "description",
                                        "total_dtes_exported"}));
    EXPECT_EQ(both.at("_default").at("months_included"), json_text::parse(R"(["01", "03"])"));
    // Given order: March first, then January, whose entry of the shared code stands.
    EXPECT_EQ(both.at("_purchases").at(fx::code_for(1)).at("period"), Json("2024-01"));
}

TEST_F(MetadataExportTest, FailuresAnswerTheErrorText) {
    put("2024", "03", "_purchases", fx::build_dte());
    // The month does have a document, so the failure comes from the target folder, which does not
    // exist.
    const auto missing = model().export_month_metadata("2024", "03", out / "absent" / "x.json");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message.rfind("Error al exportar metadata: ", 0), 0u) << missing.message;
    // Something has to follow the prefix, so an empty cause does not pass.
    EXPECT_GT(missing.message.size(), std::string("Error al exportar metadata: ").size());
    // The export does not create missing folders for the caller.
    EXPECT_FALSE(fs::exists(out / "absent"));

    // A month beyond 12, a year that is a path and a table that cannot be exported all answer with
    // ok set to false and do not throw.
    EXPECT_FALSE(model().export_month_metadata("2024", "13", out / "x.json").ok);
    EXPECT_FALSE(model().export_year_metadata("../24", out / "x.json").ok);
    EXPECT_FALSE(model().export_month_metadata("2024", "03", out / "x.json", true, std::vector<std::string>{"_pending_returns"}).ok);

    // A row that does not decrypt fails the export instead of going missing from it.
    {
        JsonReaderDteModel period(Session::instance(), "2024", "03", BIZ);
        // Written directly to the table without make_stored_record, so the row has the outer shape
        // of a stored one but no readable content. The block closes the period model before the
        // export opens the same month.
        period.store()->table("_purchases").upsert(*DocumentManager::guuid_as_int(fx::code_for(9)),
                                                   JsonObject{{"data", "not a ciphertext"}});
    }
    const auto unreadable = model().export_month_metadata("2024", "03", out / "y.json");
    // The readable document in the same table does not rescue the export; a partial file reported
    // as a success would hide the loss.
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.message.rfind("Error al exportar metadata: ", 0), 0u) << unreadable.message;
}

// The name is built from the business code, the year and, if given, the month padded to two
// digits. Path separators become underscores. An empty code, or one Windows reserves for a device
// such as CON, is replaced by the business id.
TEST(MetadataExportNames, FileNamesAreSafeForEveryFileSystem) {
    const Uint128 id = Uint128::from_u64(42);
    EXPECT_EQ(DteMetadataExportModel::export_file_name("ACME-01", id, "2024"), "metadata_ACME-01_2024.json");
    EXPECT_EQ(DteMetadataExportModel::export_file_name("ACME-01", id, "2024", "3"), "metadata_ACME-01_2024_03.json");
    EXPECT_EQ(DteMetadataExportModel::export_file_name("a/b\\c", id, "2024"), "metadata_a_b_c_2024.json");
    EXPECT_EQ(DteMetadataExportModel::export_file_name("", id, "2024"), "metadata_42_2024.json");
    EXPECT_EQ(DteMetadataExportModel::export_file_name("CON", id, "2024"), "metadata_42_2024.json");
    // A bad year or month gives no name at all instead of a cleaned one, so callers have to test
    // the result before using it.
    EXPECT_FALSE(DteMetadataExportModel::export_file_name("ACME", id, "24/"));
    EXPECT_FALSE(DteMetadataExportModel::export_file_name("ACME", id, "2024", "13"));
}
