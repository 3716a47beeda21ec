/*
 * Runs the annex strategies through TaxesAnnexesModel and compares the rows they return, mostly
 * cell by cell by column index. Each test builds tax documents as JSON, wraps them in DteDTO
 * together with the name of the table they belong to, hands them to set_annex_data and then calls
 * load. The same documents are read in two modes: the annex mode, which nets recorded returns into
 * the document's row, and the book mode, chosen by for_vat_book, which signs amounts, prefixes
 * codes and writes returns and cancellations as rows of their own. Tests that need other months or
 * learnt classifications write them to the store before loading.
 */
#include "fiscora/models/annex_strategies.h"
#include "fiscora/models/annex_exporters.h"

#include <gtest/gtest.h>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/taxes_annexes_metadata_model.h"
#include "fiscora/models/taxes_annexes_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/text_utils.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;

namespace {

const Uint128 BIZ = Uint128::from_u64(123456);
// Filler for the reception stamp: "2024", these 34 zeros and the two digits of the document number
// make 40 characters.
const std::string Z34(34, '0');

// Pads to two digits, so numbers must stay below 100 for codes, control numbers and stamps to keep
// their length.
std::string two(int kk) { return (kk < 10 ? "0" : "") + std::to_string(kk); }
std::string code(int kk) { return "A1B2C3D4-0000-4000-8000-0000000000" + two(kk); }
// The same code as code(kk) without hyphens, 32 characters long, which is the form the rows print.
// Change both together, or the expected cells no longer match the documents.
std::string plain(int kk) { return "A1B2C3D40000400080000000000000" + two(kk); }

// Filled by position in the tests, so the order of the fields matters. The number kk identifies
// the document throughout.
struct Doc {
    int kk;
    std::string type;
    std::string date;
    std::string time = "10:00:00";
    JsonObject emisor;
    JsonObject receptor;
    JsonObject resumen;
    JsonArray items;
};

// Derives the generation code, the control number and the stamp from the one number kk. Two
// documents with the same kk in one test would therefore count as the same document.
Json build(const Doc& d) {
    JsonObject dte;
    dte["identificacion"] = JsonObject{{"version", 3},
                                       {"ambiente", "01"},
                                       {"tipoDte", d.type},
                                       {"numeroControl", "DTE-" + d.type + "-M001P001-0000000000000" + two(d.kk)},
                                       {"codigoGeneracion", code(d.kk)},
                                       {"fecEmi", d.date},
                                       {"horEmi", d.time},
                                       {"tipoMoneda", "USD"}};
    dte["documentoRelacionado"] = nullptr;
    dte["emisor"] = d.emisor;
    // Type 14 documents carry the other party under "sujetoExcluido" instead of "receptor"; the
    // strategies must find it under that key.
    dte[d.type == "14" ? "sujetoExcluido" : "receptor"] = d.receptor;
    dte["cuerpoDocumento"] = d.items;
    dte["resumen"] = d.resumen;
    dte["selloRecibido"] = "2024" + Z34 + two(d.kk);
    return dte;
}

JsonObject business() { return {{"nit", "06142503211015"}, {"nrc", "123456"}, {"nombre", "Comercial La Ceiba"}}; }
JsonObject sol() {
    return {{"nit", "06140101011012"}, {"nrc", "1234567"}, {"nombre", "FERRETERIA EL SOL, S.A. DE C.V."}};
}
JsonObject nandu() {
    return {{"nit", "06142202021017"}, {"nrc", "2345678"}, {"nombre", "DISTRIBUIDORA ÑANDÚ, S.A. DE C.V."}};
}
// Numbers the items from 1. An empty list gives an empty array, which later shows as an empty
// description cell.
JsonArray items(std::initializer_list<const char*> descriptions) {
    JsonArray out;
    int n = 1;
    for (const char* d : descriptions) out.push_back(JsonObject{{"numItem", n++}, {"tipoItem", 1}, {"descripcion", d}});
    return out;
}
// The VAT is passed in and not computed, so a test can choose any figure. The subtotal leaves it
// out and the operation total includes it: 150 taxed, 10 exempt and 19.50 VAT give 160 and 179.50.
JsonObject vat_resumen(double gravada, double vat, double exenta = 0) {
    return {{"totalNoSuj", 0},
            {"totalExenta", exenta},
            {"totalGravada", gravada},
            {"subTotal", gravada + exenta},
            {"tributos", JsonArray{JsonObject{{"codigo", "20"}, {"descripcion", "IVA"}, {"valor", vat}}}},
            {"ivaPerci1", 0},
            {"ivaRete1", 0},
            {"montoTotalOperacion", gravada + exenta + vat}};
}

// P1, P2 (credit note, code in lower case) and P3 (returned) of January 2024.
std::vector<DteDTO> purchases() {
    Json p1 = build({1, "03", "2024-01-15", "09:05:00", sol(), business(), vat_resumen(100, 13),
                     items({"Cemento gris 42.5 kg", "Tubo PVC 1/2\"; 6 m"})});
    Json p2 = build({2, "05", "2024-01-20", "10:00:00", sol(), business(), vat_resumen(20, 2.6), items({})});
    // Lower case lets the tests tell the modes apart: the annex must print the code as stored,
    // while the book prints it in upper case.
    p2.as_object()["identificacion"].as_object()["codigoGeneracion"] = text_utils::ascii_lower(code(2));
    JsonObject r3 = vat_resumen(150, 19.5, 10);
    // P3 is the only one of the three with a perception, which makes it the single row of the
    // perception annex further down.
    r3["ivaPerci1"] = 1.0;
    Json p3 = build({3, "03", "2024-01-08", "16:45:00", nandu(), business(), r3, items({"Harina de trigo 25 kg"})});
    // The return is recorded on the purchase itself, with no event document. It gives back 40.00
    // of the 150.00 taxed, 5.20 of the 19.50 VAT and 40.00 of the 160.00 net.
    p3.as_object()["_fiscora"] = JsonObject{{"internal_status", JsonObject{{"status", "returned"},
                                                                           {"returned_gravada", 40.0},
                                                                           {"returned_vat_amount", 5.2},
                                                                           {"returned_net_amount", 40.0}}}};
    return {DteDTO(p1, "_purchases"), DteDTO(p2, "_purchases"), DteDTO(p3, "_purchases")};
}

// Joins the cells with ";" and does no quoting, so a description that contains ";" stays as it is.
// CSVAnnexExporter::format_line is what adds the quotes.
std::string line(const AnnexRow& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ";" : "") + annex_cell_text(row[i]);
    return out;
}

// GoogleTest builds a new fixture object for every test, so env is set up before the test body
// runs and torn down after it.
class AnnexStrategiesTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    // Takes the annex first and the category second, while the model's constructor wants the
    // category before the annex. Both are strings, so a swap would compile without a warning.
    std::shared_ptr<TaxesAnnexesModel> model(std::string annex, std::string category, std::string month = "01") {
        return std::make_shared<TaxesAnnexesModel>(Session::instance(), "2024", month, BIZ, category, annex);
    }
};

}  // namespace

TEST_F(AnnexStrategiesTest, PurchasesAnnexModeDeductsRecordedReturnsAndKeepsTheCodeAsStored) {
    auto m = model("_purchases", "_purchases");
    m->set_annex_data(purchases());
    const auto loaded = m->load();
    ASSERT_TRUE(loaded.error.empty()) << loaded.error;
    ASSERT_EQ(loaded.rows.size(), 3u);
    // P3 was passed last but comes first, because rows are ordered by date. Its cells are net of
    // the recorded return: 150 - 40 = 110.00 taxed, 19.50 - 5.20 = 14.30 VAT, 160 - 40 = 120.00
    // net. The exempt 10.00 stays untouched.
    EXPECT_EQ(line(loaded.rows[0]),
              "08/01/2024;4;03;A1B2C3D4000040008000000000000003;2345678;DISTRIBUIDORA ÑANDÚ, S.A. DE C.V.;10.00;0.00;"
              "0.00;110.00;0.00;0.00;0.00;14.30;120.00;;0;0;0;0;3;DTE-03-M001P001-000000000000003;Harina de trigo 25 kg");
    // Several item descriptions are joined with a comma into the one last cell.
    EXPECT_EQ(line(loaded.rows[1]),
              "15/01/2024;4;03;A1B2C3D4000040008000000000000001;1234567;FERRETERIA EL SOL, S.A. DE C.V.;0.00;0.00;0.00;"
              "100.00;0.00;0.00;0.00;13.00;100.00;;0;0;0;0;3;DTE-03-M001P001-000000000000001;"
              "Cemento gris 42.5 kg,Tubo PVC 1/2\"; 6 m");
    // In annex mode a credit note keeps positive amounts; only its type 05 marks it. The book mode
    // test below expects the same note with a minus.
    EXPECT_EQ(line(loaded.rows[2]),
              "20/01/2024;4;05;a1b2c3d4000040008000000000000002;1234567;FERRETERIA EL SOL, S.A. DE C.V.;0.00;0.00;0.00;"
              "20.00;0.00;0.00;0.00;2.60;20.00;;0;0;0;0;3;DTE-05-M001P001-000000000000002;");

    // As the authority's file writes it: the description with ";" and a quote is quoted.
    EXPECT_EQ(CSVAnnexExporter::format_line(loaded.rows[1]),
              "15/01/2024;4;03;A1B2C3D4000040008000000000000001;1234567;FERRETERIA EL SOL, S.A. DE C.V.;0.00;0.00;0.00;"
              "100.00;0.00;0.00;0.00;13.00;100.00;;0;0;0;0;3;DTE-03-M001P001-000000000000001;"
              "\"Cemento gris 42.5 kg,Tubo PVC 1/2\"\"; 6 m\"");

    // From February on the classification cells are left to the user.
    auto feb = model("_purchases", "_purchases", "02");
    feb->set_annex_data(purchases());
    for (int column = 16; column <= 19; ++column) EXPECT_EQ(annex_cell_text(feb->load().rows[1][column]), "");
    // The ids are the NRCs of the issuers, and the set holds the seller of both P1 and P2 once.
    EXPECT_EQ(feb->get_unique_provider_ids(), (std::set<std::string>{"1234567", "2345678"}));
}

TEST_F(AnnexStrategiesTest, PurchasesBookModeSignsCreditNotesAndPrefixesCodes) {
    auto m = model("_purchases", "_purchases");
    // Has to be set before load, since the flag decides which kind of rows is built from the same
    // data.
    m->for_vat_book = true;
    m->set_annex_data(purchases());
    const auto rows = m->load().rows;
    ASSERT_EQ(rows.size(), 3u);
    const auto& note = rows[2];
    // The book adds a prefix and prints the code in upper case, although this note was stored in
    // lower case.
    EXPECT_EQ(annex_cell_text(note[3]), "NFE A1B2C3D4000040008000000000000002");
    EXPECT_EQ(annex_cell_text(note[9]), "-20.00");
    EXPECT_EQ(annex_cell_text(note[13]), "-2.60");
    EXPECT_EQ(annex_cell_text(note[14]), "-20.00");
    // The exempt amount of the note is zero, and negating it must not print as "-0.00".
    EXPECT_EQ(annex_cell_text(note[6]), "0.00");
    // A returned purchase with no event this month: the recorded return is deducted once.
    EXPECT_EQ(annex_cell_text(rows[0][9]), "110.00");
}

TEST_F(AnnexStrategiesTest, PurchasesBookModeCountsEachReturnOnce) {
    Json purchase = build({1, "03", "2024-01-15", "09:05:00", sol(), business(), vat_resumen(100, 13), items({"x"})});
    // The recorded figures are the sum of all returns of this purchase, 30.00 + 3.90, whatever
    // month each one happened in.
    purchase.as_object()["_fiscora"] = JsonObject{{"internal_status", JsonObject{{"status", "returned"},
                                                                                 {"returned_gravada", 30.0},
                                                                                 {"returned_vat_amount", 3.9},
                                                                                 {"returned_net_amount", 30.0}}}};
    // This month's return event gives back 20.00 + 2.60; next month's 10.00 + 1.30 is only recorded.
    Json event = build({40, "18", "2024-01-28", "08:00:00", business(), sol(), JsonObject{}, JsonArray{}});
    event.as_object()["identificacion"].as_object()["tipoEvento"] = "18";
    event.as_object()["documentoRelacionado"] =
        JsonArray{JsonObject{{"tipoDocumento", "03"}, {"codigoGeneracion", code(1)}, {"fechaEmision", "2024-01-15"}}};
    event.as_object()["cuerpoDocumento"] = JsonArray{
        JsonObject{{"codigoGeneracion", code(1)}, {"ventaGravada", 20.0}, {"ivaItem", 2.6}, {"ventaExenta", 0}}};
    auto m = model("_purchases", "_purchases");
    m->for_vat_book = true;
    // The second argument names the table, which is how the event is recognised as a return and
    // not as one more purchase.
    m->set_annex_data(std::vector<DteDTO>{DteDTO(purchase, "_purchases"), DteDTO(event, "_returned_purchases")});
    const auto loaded = m->load();
    ASSERT_TRUE(loaded.error.empty()) << loaded.error;
    // The event itself also comes as a document row (it is among the documents); find ours by type.
    std::vector<AnnexRow> own;
    for (const auto& row : loaded.rows)
        if (annex_cell_text(row[3]).find(plain(1)) != std::string::npos) own.push_back(row);
    ASSERT_EQ(own.size(), 2u);
    // Only the part of the recorded return that the event does not cover is deducted here: 100 -
    // (30 - 20) = 90.00, and 13 - (3.90 - 2.60) = 11.70 VAT. With the event's own -20.00 the book
    // reaches 70.00, which is 100 less the full return of 30.
    EXPECT_EQ(annex_cell_text(own[0][9]), "90.00");
    EXPECT_EQ(annex_cell_text(own[0][13]), "11.70");
    EXPECT_EQ(annex_cell_text(own[0][14]), "90.00");
    EXPECT_EQ(annex_cell_text(own[1][2]), "18");
    EXPECT_EQ(annex_cell_text(own[1][3]), "ER: " + plain(1));
    EXPECT_EQ(annex_cell_text(own[1][9]), "-20.00");
    EXPECT_EQ(annex_cell_text(own[1][13]), "-2.60");
    EXPECT_EQ(annex_cell_text(own[1][14]), "-20.00");
    EXPECT_EQ(annex_cell_text(own[1][22]), "ER");
    // The return row is dated by the event and not by the purchase of 15 January.
    EXPECT_EQ(annex_cell_text(own[1][0]), "28/01/2024");
}

TEST_F(AnnexStrategiesTest, PurchasesBookModeSplitsImportsByClassificationCostType) {
    struct Case { std::string country; int item_kind; int column; };
    // Learnt under the provider cell's id (the NRC), as the export stores it.
    TaxesAnnexMetadataModel history(Session::instance(), BIZ);
    // The key has to equal the NRC of sol(), the issuer of every document below. Without a match
    // the classification, and with it the cost type in column 19, would not be filled from this
    // history.
    ASSERT_TRUE(history.save_prediction_delta(Json(1234567), "_purchases", Json(2024), Json(1),
                                              JsonObject{{"doc_operation_type", 1}, {"doc_classification", 2},
                                                         {"doc_sector", 3}, {"doc_cost_type", 4}}));
    // The country and the item kind choose the column: GT goods go to 10, goods from elsewhere to
    // 11 and kind 2 to 12. The last case leaves codPais out and still lands in 11, so the learnt
    // cost type alone is enough to make the purchase an import.
    for (const auto& c : {Case{"GT", 1, 10}, Case{"MX", 2, 12}, Case{"MX", 1, 11}, Case{"", 1, 11}}) {
        SCOPED_TRACE(c.country);
        JsonObject issuer = sol();
        if (!c.country.empty()) issuer["codPais"] = c.country;
        JsonArray lines{JsonObject{{"numItem", 1}, {"tipoItem", c.item_kind}, {"descripcion", "x"}}};
        Json doc = build({1, "03", "2024-01-15", "09:05:00", issuer, business(), vat_resumen(100, 13, 5), lines});
        auto m = model("_purchases", "_purchases");
        m->for_vat_book = true;
        m->set_annex_data(std::vector<DteDTO>{DteDTO(doc, "_purchases")});
        const auto rows = m->load().rows;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(annex_cell_text(rows[0][19]), "4");
        EXPECT_EQ(annex_cell_text(rows[0][16]), "1");
        // The 100.00 must move and not be copied: column 9, for local purchases, and the two other
        // import columns have to show zero.
        for (int column : {9, 10, 11, 12})
            EXPECT_EQ(annex_cell_text(rows[0][column]), column == c.column ? "100.00" : "0.00") << column;
        // The exempt 5.00 follows the same split with fewer columns: 7 goes with column 10, while
        // 8 serves both 11 and 12.
        const int exempt_column = c.column == 10 ? 7 : 8;
        EXPECT_EQ(annex_cell_text(rows[0][exempt_column]), "5.00");
    }
}

namespace {

// The null NRC makes the rows fall back on the NIT: in the contributor sales row the NRC shares no
// cell with it, and column 7 holds the NIT alone.
JsonObject clinic() {
    return {{"nit", "06140202021011"}, {"nrc", nullptr}, {"nombre", "CLINICA SAN RAFAEL, S.A. DE C.V."}};
}

// A sale of 250.00 plus 32.50 VAT. The optional metadata goes under "_fiscora", where the
// cancellation tests put their status, and is absent by default so that the sale counts as valid.
DteDTO sale(int kk, const std::string& date = "2024-01-10", std::optional<JsonObject> fiscora_meta = std::nullopt,
            std::optional<JsonObject> third = std::nullopt) {
    Json s = build({kk, "03", date, "10:00:00", business(), clinic(), vat_resumen(250, 32.5), items({"Consulta"})});
    if (fiscora_meta) s.as_object()["_fiscora"] = *fiscora_meta;
    if (third) s.as_object()["ventaTercero"] = *third;
    return DteDTO(s, "_sales_contributor");
}

}  // namespace

TEST_F(AnnexStrategiesTest, ExcludedSubjectsRowTakesTheIdentityTypeOfTheSubject) {
    // Identity type 13 in the document becomes 2 in the first column of the annex, and type 37 in
    // the next document becomes 3.
    Json e1 = build({6, "14", "2024-01-18", "11:00:00", business(),
                     JsonObject{{"tipoDocumento", "13"}, {"numDocumento", "01234567-8"}, {"nombre", "JUAN ANTONIO PEREZ"}},
                     JsonObject{{"totalCompra", 50.0}, {"subTotal", 50.0}, {"ivaRete1", 0}, {"totalPagar", 50.0}},
                     items({"Leña"})});
    Json other = build({9, "14", "2024-01-19", "11:00:00", business(),
                        JsonObject{{"tipoDocumento", "37"}, {"numDocumento", "PAS-778"}, {"nombre", "ANA GOMEZ"}},
                        JsonObject{{"totalCompra", 8.0}, {"subTotal", 8.0}, {"ivaRete1", 0}, {"totalPagar", 8.0}},
                        items({"Fletes"})});
    auto m = model("excluded_subjects", "_other_purchases");
    // Passed with the later date first, so the result also shows that rows are sorted by date.
    m->set_annex_data(std::vector<DteDTO>{DteDTO(other, "_other_purchases"), DteDTO(e1, "_other_purchases")});
    const auto loaded = m->load();
    ASSERT_TRUE(loaded.error.empty()) << loaded.error;
    ASSERT_EQ(loaded.rows.size(), 2u);
    EXPECT_EQ(line(loaded.rows[0]), "2;012345678;JUAN ANTONIO PEREZ;18/01/2024;2024" + Z34 +
                                        "06;A1B2C3D4000040008000000000000006;50.00;0.00;0;0;0;0;5");
    EXPECT_EQ(annex_cell_text(loaded.rows[1][0]), "3");
    // The hyphen is removed from any identity number here, also from one that contains letters.
    EXPECT_EQ(annex_cell_text(loaded.rows[1][1]), "PAS778");
}

TEST_F(AnnexStrategiesTest, ExcludedSubjectsBookModeWritesStandAloneReturnRows) {
    // A return event of this month naming an excluded-subject purchase of December.
    Json event = build({41, "18", "2024-01-22", "08:00:00", business(),
                        JsonObject{{"tipoDocumento", "13"}, {"numDocumento", "01234567-8"}, {"nombre", "JUAN ANTONIO PEREZ"}},
                        JsonObject{}, JsonArray{}});
    event.as_object()["identificacion"].as_object()["tipoEvento"] = "18";
    // Document 30 is not among the data, so everything in the row has to come from the event: its
    // receiver, its date and the code it names.
    event.as_object()["documentoRelacionado"] =
        JsonArray{JsonObject{{"tipoDocumento", "14"}, {"codigoGeneracion", code(30)}, {"fechaEmision", "2023-12-10"}}};
    // For excluded subjects the returned amount stands under "compra", where purchases from
    // contributors use "ventaGravada". 12.50 given back becomes -12.50 in column 6, and the zero
    // VAT prints without a sign.
    event.as_object()["cuerpoDocumento"] =
        JsonArray{JsonObject{{"codigoGeneracion", code(30)}, {"compra", 12.5}, {"ivaItem", 0}}};
    auto m = model("excluded_subjects", "_other_purchases");
    m->for_vat_book = true;
    m->set_annex_data(std::vector<DteDTO>{DteDTO(event, "_returned_other_purchases")});
    const auto loaded = m->load();
    ASSERT_TRUE(loaded.error.empty()) << loaded.error;
    ASSERT_EQ(loaded.rows.size(), 1u);
    const auto& row = loaded.rows[0];
    EXPECT_EQ(annex_cell_text(row[3]), "22/01/2024");
    EXPECT_EQ(annex_cell_text(row[5]), "ER: A1B2C3D4000040008000000000000030");
    EXPECT_EQ(annex_cell_text(row[6]), "-12.50");
    EXPECT_EQ(annex_cell_text(row[7]), "0.00");
}

TEST_F(AnnexStrategiesTest, SalesWithholdingPerceptionAndInvalidatedRows) {
    // Sales to contributors.
    auto ventas = model("_sales_contributor", "_sales_contributor");
    ventas->set_annex_data(std::vector<DteDTO>{sale(7)});
    // Here the control number loses its hyphens, unlike in the purchases annex, which prints it
    // with them.
    EXPECT_EQ(line(ventas->load().rows.at(0)),
              "10/01/2024;4;03;DTE03M001P001000000000000007;2024" + Z34 +
                  "07;A1B2C3D4000040008000000000000007;;06140202021011;CLINICA SAN RAFAEL, S.A. DE C.V.;0.00;0.00;"
                  "250.00;32.50;0.00;0.00;250.00;;0;0;1");

    // Withholding 1 % on the purchases side.
    Json w1 = build({5, "07", "2024-01-25", "10:00:00",
                     JsonObject{{"nit", "06140303031013"}, {"nrc", nullptr}, {"nombre", "AGENTE RETENEDOR"}}, business(),
                     JsonObject{{"totalSujetoRetencion", 1000.0}, {"totalIVAretenido", 10.0}}, JsonArray{}});
    auto fc162 = model("vat_withholding_1_percent", "_purchases");
    fc162->set_annex_data(std::vector<DteDTO>{DteDTO(w1, "_purchases")});
    // The subject amount and the withheld VAT come from the withholding document's own summary
    // fields, 1000.00 and 10.00, since it has no item lines.
    EXPECT_EQ(line(fc162->load().rows.at(0)),
              "06140303031013;25/01/2024;07;2024" + Z34 + "05;A1B2C3D4000040008000000000000005;1000.00;10.00;;7");

    // Perception: the subject amount is the taxed amount, not the net.
    auto purchase_list = purchases();
    auto fc163 = model("vat_perception_1_percent", "_purchases");
    fc163->set_annex_data(purchase_list);
    // Of the three purchases only P3 has a perception, so one row remains. Its subject amount is
    // 150.00: neither the net of 160.00 nor the 110.00 left after the recorded return.
    const auto perceived = fc163->load().rows;
    ASSERT_EQ(perceived.size(), 1u);
    EXPECT_EQ(line(perceived[0]),
              "06142202021017;08/01/2024;03;2024" + Z34 + "03;A1B2C3D4000040008000000000000003;150.00;1.00;;8");

    // Withholding 13 % on the sales side: only sales on behalf of third parties; FC172 swaps code and stamp.
    auto fc172 = model("vat_withholding_13_percent", "_sales_contributor");
    // The two debit notes differ only in their number and time until ventaTercero is added to this
    // one, so that field alone decides which of them is kept.
    Json debit_note = build({9, "06", "2024-01-11", "10:00:00", business(), clinic(), vat_resumen(250, 32.5), items({"x"})});
    Json plain_note = build({12, "06", "2024-01-11", "11:00:00", business(), clinic(), vat_resumen(250, 32.5), items({"x"})});
    debit_note.as_object()["ventaTercero"] = JsonObject{{"nit", "06140909091019"}, {"nombre", "MANDANTE"}};
    fc172->set_annex_data(std::vector<DteDTO>{DteDTO(plain_note, "_sales_contributor"),
                                              DteDTO(debit_note, "_sales_contributor")});
    const auto withheld = fc172->load().rows;
    ASSERT_EQ(withheld.size(), 1u);
    EXPECT_EQ(annex_cell_text(withheld[0][3]), plain(9));
    EXPECT_EQ(annex_cell_text(withheld[0][4]), "2024" + Z34 + "09");
    EXPECT_EQ(annex_cell_text(withheld[0][7]), "32.50");

    // Invalidated documents: whole-number zeros, detail type "D".
    auto invalid = model("_invalidated_documents", "_sales_contributor");
    // The sale carries no cancellation mark. This annex lists the documents it is given and does
    // not check their status again.
    invalid->set_annex_data(std::vector<DteDTO>{sale(8)});
    EXPECT_EQ(line(invalid->load().rows.at(0)),
              "DTE03M001P001000000000000008;4;0;0;03;D;2024" + Z34 + "08;0;0;A1B2C3D4000040008000000000000008");
    // Text comparison cannot tell an integer 0 from a string "0", so the type held by the cell is
    // checked as well.
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(invalid->load().rows.at(0)[2]));
}

TEST_F(AnnexStrategiesTest, SalesContributorBookModeReversesCancelledSales) {
    // Two ways of being cancelled: this one names the invalidation event, the next has only a
    // status. The book treats them differently.
    const JsonObject cancelled{{"internal_status", JsonObject{{"invalidation_event_code", code(90)}}}};
    const JsonObject by_status{{"internal_status", JsonObject{{"status", "invalidated"}}}};
    auto m = model("_sales_contributor", "_sales_contributor");
    m->for_vat_book = true;
    m->set_annex_data(std::vector<DteDTO>{sale(8, "2024-01-12", cancelled), sale(10, "2024-01-13", by_status)});
    const auto rows = m->load().rows;
    // The sale with an event code gives two rows, itself and a reversal, 250.00 - 250.00 = 0. The
    // one with only a status gives a single row named "ANULADO" with zero amounts, so each
    // cancelled sale adds nothing to the totals.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(annex_cell_text(rows[0][11]), "250.00");
    EXPECT_EQ(annex_cell_text(rows[1][5]), "INV " + plain(8));
    EXPECT_EQ(annex_cell_text(rows[1][11]), "-250.00");
    EXPECT_EQ(annex_cell_text(rows[1][9]), "0.00");
    EXPECT_EQ(annex_cell_text(rows[2][8]), "ANULADO");
    EXPECT_EQ(annex_cell_text(rows[2][15]), "0.00");
    EXPECT_EQ(annex_cell_text(rows[2][5]), "INV " + plain(10));

    // Annex mode leaves both out.
    auto annex = model("_sales_contributor", "_sales_contributor");
    annex->set_annex_data(std::vector<DteDTO>{sale(8, "2024-01-12", cancelled), sale(10, "2024-01-13", by_status)});
    EXPECT_TRUE(annex->load().rows.empty());
}

TEST_F(AnnexStrategiesTest, PrincipalsSalesTakeTheAmountWithoutVatOfConsumerInvoices) {
    // Consumer invoices include the VAT in their amounts. The annex wants it apart: 113.00 - 13.00
    // = 100.00 in column 7 and 13.00 in column 8.
    Json invoice = build({11, "01", "2024-01-10", "10:00:00", business(), JsonObject{{"nombre", "Cliente"}},
                          JsonObject{{"totalGravada", 113.0}, {"subTotal", 113.0}, {"totalIva", 13.0},
                                     {"montoTotalOperacion", 113.0}},
                          items({"x"})});
    invoice.as_object()["ventaTercero"] = JsonObject{{"nit", "0614-090909-101-9"}, {"nombre", "MANDANTE S.A."}};
    auto m = model("sales_for_domiciled_third_parties", "_sales_contributor");
    // The consumer invoice comes from another table than the model's category, yet it is taken.
    // sale(7) matches the category but has no ventaTercero and is left out.
    m->set_annex_data(std::vector<DteDTO>{DteDTO(invoice, "_consumer_sales"), sale(7)});
    const auto rows = m->load().rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(annex_cell_text(rows[0][0]), "06140909091019");
    EXPECT_EQ(annex_cell_text(rows[0][7]), "100.00");
    EXPECT_EQ(annex_cell_text(rows[0][8]), "13.00");
    EXPECT_EQ(annex_cell_text(rows[0][14]), "4");
}

TEST_F(AnnexStrategiesTest, AnUnreadableEventAmountEmptiesTheBook) {
    Json purchase = build({1, "03", "2024-01-15", "09:05:00", sol(), business(), vat_resumen(100, 13), items({"x"})});
    Json event = build({40, "18", "2024-01-28", "08:00:00", business(), sol(), JsonObject{}, JsonArray{}});
    event.as_object()["documentoRelacionado"] =
        JsonArray{JsonObject{{"tipoDocumento", "03"}, {"codigoGeneracion", code(1)}}};
    // The text cannot be read as an amount. If it counted as zero, the book would look complete
    // while missing a return.
    event.as_object()["cuerpoDocumento"] = JsonArray{JsonObject{{"codigoGeneracion", code(1)}, {"ventaGravada", "abc"}}};
    auto m = model("_purchases", "_purchases");
    m->for_vat_book = true;
    m->set_annex_data(std::vector<DteDTO>{DteDTO(purchase, "_purchases"), DteDTO(event, "_returned_purchases")});
    const auto loaded = m->load();
    // load does not throw: it reports the failure in error and returns neither headers nor rows,
    // so callers must check error before reading a row.
    EXPECT_TRUE(loaded.headers.empty());
    EXPECT_TRUE(loaded.rows.empty());
    EXPECT_FALSE(loaded.error.empty());
}

namespace {

// All amounts include VAT, whose share is total / 113 * 13: 113.00 holds 13.00 and 11.30 holds
// 1.30. The recorded return follows the same rule, 50.00 + 6.50 = 56.50, and fits an invoice of
// 113.00.
DteDTO consumer_invoice(int kk, const std::string& date, double total, bool returned = false) {
    Json c = build({kk, "01", "2024-01-10", "10:00:00", business(), JsonObject{{"nombre", "Consumidor"}},
                    JsonObject{{"totalGravada", total}, {"subTotal", total}, {"totalIva", total / 113 * 13},
                               {"montoTotalOperacion", total}, {"totalPagar", total}},
                    items({"x"})});
    c.as_object()["identificacion"].as_object()["fecEmi"] = date;
    if (returned)
        c.as_object()["_fiscora"] = JsonObject{{"internal_status", JsonObject{{"status", "returned"},
                                                                             {"returned_total_amount", 56.5},
                                                                             {"returned_gravada", 50.0},
                                                                             {"returned_vat_amount", 6.5}}}};
    return DteDTO(c, "_consumer_sales");
}

// The destination is read from the receiver's codPais. No VAT is given, so the 500.00 is the whole
// amount.
DteDTO export_invoice(int kk, const std::string& country) {
    Json e = build({kk, "11", "2024-01-12", "10:00:00", business(),
                    JsonObject{{"nombre", "IMPORTADORA"}, {"codPais", country}},
                    JsonObject{{"totalGravada", 500.0}, {"montoTotalOperacion", 500.0}, {"totalPagar", 500.0}},
                    items({"Cafe"})});
    return DteDTO(e, "_consumer_sales");
}

// Same period as the fixture's model(), with the extra last argument that chooses between one row
// per document and one per day.
std::shared_ptr<TaxesAnnexesModel> consumer_model(const std::string& mode) {
    return std::make_shared<TaxesAnnexesModel>(Session::instance(), "2024", "01", BIZ, "_consumer_sales",
                                               "_consumer_sales", mode);
}

}  // namespace

TEST_F(AnnexStrategiesTest, ConsumerSalesDetailedAnnexDeductsRecordedReturnsAndMovesExports) {
    auto m = consumer_model("detailed");
    m->set_annex_data(std::vector<DteDTO>{export_invoice(12, "GT"), consumer_invoice(11, "2024-01-10", 113.0, true)});
    const auto loaded = m->load();
    ASSERT_TRUE(loaded.error.empty()) << loaded.error;
    ASSERT_EQ(loaded.rows.size(), 2u);
    // The returned total with VAT is deducted, 113.00 - 56.50 = 56.50, and not the 50.00 without
    // it, because this annex shows consumer sales with VAT included.
    EXPECT_EQ(line(loaded.rows[0]), "10/01/2024;4;01;DTE01M001P001000000000000011;2024" + Z34 + "11;N/A;N/A;" +
                                        plain(11) + ";" + plain(11) +
                                        ";;0.00;0.00;0.00;56.50;0.00;0.00;0.00;0.00;0.00;56.50;0;0;2");
    for (int column = 10; column <= 19; ++column)
        EXPECT_EQ(annex_cell_text(loaded.rows[1][column]), column == 14 || column == 19 ? "500.00" : "0.00") << column;

    // Outside Central America, services and free zone.
    struct Case { std::string country; int kind; int column; };
    // Kind 2 outranks the country, as the two MX cases show: goods go to column 15, services to
    // 16. SV as destination means the free zone, column 17.
    for (const auto& c : {Case{"MX", 1, 15}, Case{"MX", 2, 16}, Case{"SV", 1, 17}}) {
        DteDTO e = export_invoice(13, c.country);
        Json raw = e.original_json;
        // The item kind of an export is read from the issuer. The raw JSON is edited first and
        // then wrapped in a new DteDTO, so that the DTO is built from the changed value.
        raw.as_object()["emisor"].as_object()["tipoItemExpor"] = c.kind;
        const auto sums = m->get_consumer_sales_amounts({DteDTO(raw, "_consumer_sales")});
        // Listed in the order of columns 14 to 17, so index i stands for column i + 14. Keep that
        // order when a kind of export is added.
        const Decimal cols[] = {sums.within_ca, sums.outside_ca, sums.services, sums.free_zone};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(cols[i], i + 14 == c.column ? Decimal(500) : Decimal(0)) << c.country;
    }
}

TEST_F(AnnexStrategiesTest, ConsumerSalesDetailedBookKeepsTheSaleWholeAndAddsItsReturn) {
    auto m = consumer_model("detailed");
    m->for_vat_book = true;
    m->set_annex_data(std::vector<DteDTO>{consumer_invoice(11, "2024-01-10", 113.0, true)});
    const auto rows = m->load().rows;
    // The only document has no event, so the second row is built from its recorded return. 113.00
    // and -56.50 add up to the same 56.50 that the annex mode prints in one row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(annex_cell_text(rows[0][13]), "113.00");
    EXPECT_EQ(annex_cell_text(rows[0][19]), "113.00");
    EXPECT_EQ(annex_cell_text(rows[1][2]), "18");
    EXPECT_EQ(annex_cell_text(rows[1][3]), "N/A");
    EXPECT_EQ(annex_cell_text(rows[1][4]), "");
    // The return has no control number of its own to show, so the sale's number fills both ends of
    // the range, while the stamp stays empty.
    EXPECT_EQ(annex_cell_text(rows[1][5]), "DTE01M001P001000000000000011");
    EXPECT_EQ(annex_cell_text(rows[1][6]), "DTE01M001P001000000000000011");
    EXPECT_EQ(annex_cell_text(rows[1][7]), "ER: " + plain(11));
    EXPECT_EQ(annex_cell_text(rows[1][8]), "ER: " + plain(11));
    EXPECT_EQ(annex_cell_text(rows[1][13]), "-56.50");
    EXPECT_EQ(annex_cell_text(rows[1][19]), "-56.50");
    EXPECT_EQ(annex_cell_text(rows[1][12]), "0.00");
}

TEST_F(AnnexStrategiesTest, ConsumerSalesConsolidatedSumsADayExactly) {
    auto m = consumer_model("consolidated");
    // Choosing the consolidated mode turns the book mode on by itself; the test does not set the
    // flag.
    EXPECT_TRUE(m->for_vat_book);
    // The numbers are passed as 22, 21, 23, so the first and last document of the day have to be
    // found by order and not by position.
    m->set_annex_data(std::vector<DteDTO>{consumer_invoice(22, "2024-01-10", 11.3), consumer_invoice(21, "2024-01-10", 11.3),
                                          consumer_invoice(23, "2024-01-10", 11.3), export_invoice(12, "GT")});
    const auto loaded = m->load();
    ASSERT_TRUE(loaded.error.empty()) << loaded.error;
    ASSERT_EQ(loaded.rows.size(), 2u);
    const auto& day = loaded.rows[0];
    EXPECT_EQ(annex_cell_text(day[0]), "10/01/2024");
    EXPECT_EQ(annex_cell_text(day[5]), "DTE01M001P001000000000000021");
    EXPECT_EQ(annex_cell_text(day[6]), "DTE01M001P001000000000000023");
    EXPECT_NE(annex_cell_text(day[7]).find(plain(21)), std::string::npos);
    EXPECT_NE(annex_cell_text(day[8]).find(plain(23)), std::string::npos);
    // Three times 11.30 must give exactly 33.90, which is why the sums have to be made on
    // decimals.
    EXPECT_EQ(annex_cell_text(day[13]), "33.90");
    EXPECT_EQ(annex_cell_text(day[19]), "33.90");
    // The export invoice stays in a row of its own with type 11 and is not merged into the
    // consumer invoices.
    EXPECT_EQ(annex_cell_text(loaded.rows[1][2]), "11");
}

namespace {

// A return event of 11.30 (1.30 VAT) on the consumer invoice `target`.
Json consumer_return(int kk, const std::string& date, int target, const std::string& target_date) {
    // The target is named only by code and date, so the sale need not exist. That lets the tests
    // below point at sales that are stored, absent or too old.
    Json event = build({kk, "18", date, "08:00:00", business(), JsonObject{{"nombre", "Consumidor"}},
                        JsonObject{{"totalGravada", 11.3}, {"totalIva", 1.3}, {"montoTotalOperacion", 11.3}}, JsonArray{}});
    event.as_object()["identificacion"].as_object()["tipoEvento"] = "18";
    event.as_object()["documentoRelacionado"] =
        JsonArray{JsonObject{{"tipoDocumento", "01"}, {"codigoGeneracion", code(target)}, {"fechaEmision", target_date}}};
    event.as_object()["cuerpoDocumento"] = JsonArray{
        JsonObject{{"codigoGeneracion", code(target)}, {"ventaGravada", 11.3}, {"ivaItem", 1.3}}};
    return event;
}

// Writes a document straight into the table of any month, under its generation code as an integer
// key. The code has to parse, as the optional is dereferenced without a check.
void store_in(const std::string& year, const std::string& month, const std::string& table, const Json& dte) {
    JsonReaderDteModel period(Session::instance(), year, month, BIZ);
    const std::string generation = std::string(dte.at("identificacion").at("codigoGeneracion").as_string());
    period.store()->table(table).insert(period.make_stored_record(dte).as_object(),
                                        *JsonReaderDteModel::guuid_as_int(generation));
}

}  // namespace

TEST_F(AnnexStrategiesTest, ConsumerSalesStandAloneReturnsLookUpTheSaleInItsMonth) {
    Json december = consumer_invoice(31, "2023-12-20", 11.3).original_json;
    // The sale is stored in December and not passed to the January model, so it can be found only
    // by opening the month given in the event's fechaEmision.
    store_in("2023", "12", "_consumer_sales", december);
    const Json found = consumer_return(50, "2024-01-05", 31, "2023-12-20");
    const Json missing = consumer_return(51, "2024-01-06", 32, "2023-12-21");

    auto annex = consumer_model("detailed");
    annex->set_annex_data(std::vector<DteDTO>{DteDTO(found, "_returned_consumer_sales"),
                                              DteDTO(missing, "_returned_consumer_sales")});
    const auto rows = annex->load().rows;
    // The annex needs the sale's own data, so the return whose sale is not found gives no row. The
    // other is written as the sale itself, with its date, type 01, number and stamp, and the
    // amount -11.30.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(line(rows[0]), "20/12/2023;4;01;DTE01M001P001000000000000031;2024" + Z34 + "31;N/A;N/A;" + plain(31) +
                                 ";" + plain(31) + ";;0.00;0.00;0.00;-11.30;0.00;0.00;0.00;0.00;0.00;-11.30;0;0;2");

    // The book writes both, the missing sale with the entry's fallbacks.
    auto book = consumer_model("detailed");
    book->for_vat_book = true;
    book->set_annex_data(std::vector<DteDTO>{DteDTO(found, "_returned_consumer_sales"),
                                             DteDTO(missing, "_returned_consumer_sales")});
    const auto book_rows = book->load().rows;
    ASSERT_EQ(book_rows.size(), 2u);
    EXPECT_EQ(annex_cell_text(book_rows[0][7]), "ER: " + plain(31));
    EXPECT_EQ(annex_cell_text(book_rows[1][7]), "ER: " + plain(32));
    // The amount needs no sale: it comes from the event, so the return still reduces the book.
    EXPECT_EQ(annex_cell_text(book_rows[1][19]), "-11.30");
}

TEST_F(AnnexStrategiesTest, ConsolidatedBooksAddReturnsOfOneToThreeMonthsBack) {
    // Seen from January, November is two months back and inside the window, while the September
    // sale on the next line is four months back and must be ignored. Both events are put in the
    // store because the data passed below do not include them.
    store_in("2024", "01", "_returned_consumer_sales", consumer_return(52, "2024-01-15", 33, "2023-11-02"));
    store_in("2024", "01", "_returned_consumer_sales", consumer_return(53, "2024-01-16", 34, "2023-09-02"));
    auto m = consumer_model("consolidated");
    EXPECT_FALSE(m->apply_er_effects);
    m->set_annex_data(std::vector<DteDTO>{consumer_invoice(11, "2024-01-10", 113.0, true)});
    // With the effects off, neither the recorded return nor the stored events appear, only the
    // invoice's day.
    ASSERT_EQ(m->load().rows.size(), 1u);

    m->apply_er_effects = true;
    // The same model is loaded twice, so the changed flag must take effect without calling
    // set_annex_data again.
    const auto loaded = m->load();
    ASSERT_TRUE(loaded.error.empty()) << loaded.error;
    // The invoice, the synthetic event of its recorded return (same day), the event of November's sale.
    ASSERT_EQ(loaded.rows.size(), 3u);
    EXPECT_EQ(annex_cell_text(loaded.rows[0][2]), "01");
    EXPECT_EQ(annex_cell_text(loaded.rows[1][2]), "18");
    // The synthetic row takes the sale's date, as a recorded return has none. The stored event
    // below keeps its own date, 15 January.
    EXPECT_EQ(annex_cell_text(loaded.rows[1][0]), "10/01/2024");
    EXPECT_EQ(annex_cell_text(loaded.rows[1][7]), "ER: " + plain(11));
    EXPECT_EQ(annex_cell_text(loaded.rows[1][19]), "-56.50");
    EXPECT_EQ(annex_cell_text(loaded.rows[2][0]), "15/01/2024");
    EXPECT_EQ(annex_cell_text(loaded.rows[2][19]), "-11.30");
}

TEST_F(AnnexStrategiesTest, RemissionNotesPutADuiReceiverInTheDuiColumnAndAdvancesTheirForm) {
    Json note = build({14, "04", "2024-01-09", "10:00:00", business(),
                       JsonObject{{"tipoDocumento", "13"}, {"numDocumento", "01234567-8"}, {"nombre", "PEDRO LOPEZ"}},
                       vat_resumen(10, 1.3), items({"Traslado"})});
    auto m = model("_sales_contributor", "_sales_contributor");
    m->set_annex_data(std::vector<DteDTO>{DteDTO(note, "_sales_contributor")});
    const auto rows = m->load().rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(annex_cell_text(rows[0][7]), "");
    // The DUI moves to its own column without the hyphen, and column 7, which holds the NIT in
    // other rows, stays empty.
    EXPECT_EQ(annex_cell_text(rows[0][16]), "012345678");

    // Advance on the sales side: the code stands under the resolution header and again as the number.
    Json advance = build({15, "09", "2024-01-09", "10:00:00", business(), clinic(),
                          JsonObject{{"subTotal", 0}}, JsonArray{}});
    // In this form cuerpoDocumento is a single object and not an array of lines. The 500.00 and
    // 10.00 are read from it, as the summary holds only a zero.
    advance.as_object()["cuerpoDocumento"] = JsonObject{{"montoSujetoPercepcion", 500.0}, {"ivaPercibido", 10.0}};
    auto fc171 = model("advance_to_account_2_percent", "_sales_contributor");
    fc171->set_annex_data(std::vector<DteDTO>{DteDTO(advance, "_sales_contributor")});
    const auto advanced = fc171->load().rows;
    ASSERT_EQ(advanced.size(), 1u);
    EXPECT_EQ(line(advanced[0]), "06140202021011;09/01/2024;" + plain(15) + ";2024" + Z34 + "15;" + plain(15) +
                                     ";500.00;10.00;;11");
}

TEST_F(AnnexStrategiesTest, ConsumerSalesBookPairsThisMonthsReturnRightAfterItsSale) {
    auto m = consumer_model("detailed");
    m->for_vat_book = true;
    // The event stands between the two sales and before the one it belongs to, so neither the
    // order of input nor the event's date of 25 January can place it correctly.
    m->set_annex_data(std::vector<DteDTO>{consumer_invoice(61, "2024-01-20", 50.0),
                                          DteDTO(consumer_return(62, "2024-01-25", 60, "2024-01-10"), "_returned_consumer_sales"),
                                          consumer_invoice(60, "2024-01-10", 113.0)});
    const auto rows = m->load().rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(annex_cell_text(rows[0][13]), "113.00");
    EXPECT_EQ(annex_cell_text(rows[1][2]), "18");
    // The return is written with the date of its sale, unlike in the purchases book, where the row
    // keeps the date of the event.
    EXPECT_EQ(annex_cell_text(rows[1][0]), "10/01/2024");
    EXPECT_EQ(annex_cell_text(rows[1][7]), "ER: " + plain(60));
    // The sale above keeps its full 113.00 and the event's 11.30 is taken off here, which leaves
    // 101.70 for the pair.
    EXPECT_EQ(annex_cell_text(rows[1][13]), "-11.30");
    EXPECT_EQ(annex_cell_text(rows[1][19]), "-11.30");
    EXPECT_EQ(annex_cell_text(rows[2][7]), "FAE " + plain(61));
}
