// The purchases book context: lines by layout with the VAT perceived and
// withheld per document, the summary over every line, the annex sections, and
// this month's returns against excluded-subject purchases of earlier months.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/taxes/purchases_report.h"
#include "fiscora/session.h"
#include "fixtures/pdf_text.h"
#include "fixtures/book_documents.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;
namespace fs = std::filesystem;

namespace {

// build_book passes the same number as the text "123456"; they must agree, or documents put there
// by store_in would not reach the book.
const Uint128 BIZ = Uint128::from_u64(123456);
// Pads to two digits, so 4 becomes "04". Numbers above 99 would make the codes below one character
// too long.
std::string two(int kk) { return (kk < 10 ? "0" : "") + std::to_string(kk); }
std::string code(int kk) { return "A1B2C3D4-0000-4000-8000-0000000000" + two(kk); }
// The same code as above without hyphens, 32 characters for a two-digit number. The book prints
// codes in this form, so expected texts use it.
std::string plain(int kk) { return "A1B2C3D40000400080000000000000" + two(kk); }

Json build(int kk, const std::string& type, const std::string& date, JsonObject emisor, JsonObject subject,
           JsonObject resumen) {
    return fx::book_document(code(kk), kk, type, date, std::move(emisor), std::move(subject), std::move(resumen));
}

JsonObject business() { return {{"nit", "06142503211015"}, {"nrc", "123456"}, {"nombre", "Comercial La Ceiba"}}; }
// Carries both an NRC and a NIT because the book uses both: the main line shows 1234567, the
// withholding section 06140101011012.
JsonObject sol() { return {{"nit", "06140101011012"}, {"nrc", "1234567"}, {"nombre", "FERRETERIA EL SOL"}}; }
JsonObject agent() { return {{"nit", "06142202021017"}, {"nrc", "2345678"}, {"nombre", "BANCO AGENTE"}}; }
JsonObject excluded_subject() {
    return {{"tipoDocumento", "13"}, {"numDocumento", "01234567-8"}, {"nombre", "JUAN ANTONIO PEREZ"}};
}

// Amounts go in as positive numbers even for the credit note; the sign is the book's work. The
// operation total is taxed amount plus VAT, 113 for the CCF, and leaves out perception and
// withholding.
JsonObject vat_resumen(double gravada, double vat, double perceived, double withheld) {
    return {{"totalNoSuj", 0},
            {"totalExenta", 0},
            {"totalGravada", gravada},
            {"subTotal", gravada},
            {"tributos", JsonArray{JsonObject{{"codigo", "20"}, {"descripcion", "IVA"}, {"valor", vat}}}},
            {"ivaPerci1", perceived},
            {"ivaRete1", withheld},
            {"montoTotalOperacion", gravada + vat}};
}

// April 2025: a CCF with 1 % perceived, a credit note with perception and
// withholding, a withholding receipt, a settlement with the 2 % advance and an
// excluded-subject purchase.
std::vector<DteDTO> april() {
    // The settlement has an empty resumen: its amounts sit in cuerpoDocumento, which is a single
    // object here and not a list of items. The payable 224.00 is 200.00 plus 26.00 of VAT less the
    // 2.00 advance.
    Json settlement = build(4, "09", "2025-04-08", agent(), business(), {});
    settlement.as_object()["cuerpoDocumento"] =
        JsonObject{{"montoSujetoPercepcion", 200.0}, {"ivaPercibido", 2.0}, {"iva", 26.0}, {"liquidoApagar", 224.0}};
    return {
        DteDTO(build(1, "03", "2025-04-03", sol(), business(), vat_resumen(100, 13, 1.0, 0)), "_purchases"),
        DteDTO(build(2, "05", "2025-04-05", sol(), business(), vat_resumen(20, 2.6, 0.2, 0.2)), "_purchases"),
        DteDTO(build(3, "07", "2025-04-07", agent(), business(),
                     {{"totalSujetoRetencion", 500.0}, {"totalIVAretenido", 5.0}}),
               "_purchases"),
        DteDTO(settlement, "_purchases"),
        DteDTO(build(5, "14", "2025-04-10", business(), excluded_subject(),
                     {{"totalCompra", 300.0}, {"subTotal", 300.0}, {"ivaRete1", 0}, {"totalPagar", 300.0}}),
               "_purchases"),
    };
}

// The event has its own number and date, while target and target_date name the purchase being
// returned. The amount is passed as Json so that a test can put unreadable text in it; the
// withheld VAT is fixed at 6.50.
Json return_event(int kk, const std::string& date, int target, const std::string& target_date, Json compra) {
    Json event = build(kk, "18", date, business(), excluded_subject(), {});
    event.as_object()["identificacion"].as_object()["tipoEvento"] = "18";
    event.as_object()["documentoRelacionado"] =
        JsonArray{JsonObject{{"tipoDocumento", "14"}, {"codigoGeneracion", code(target)}, {"fechaEmision", target_date}}};
    event.as_object()["cuerpoDocumento"] =
        JsonArray{JsonObject{{"codigoGeneracion", code(target)}, {"compra", compra}, {"ivaRetenido", 6.5}}};
    return event;
}

// Returns are put in the month's store and not handed over in the list of documents, since the
// book looks them up there itself.
void store_in(const std::string& year, const std::string& month, const std::string& table, const Json& dte) {
    fx::store_book_document(BIZ, year, month, table, dte);
}

const AnnexSection* section(const VatBookContext& c, const std::string& key) { return fx::book_section(c, key); }

// Reduces the main lines to their document types, in book order, so that layouts can be compared
// by which documents they list.
std::vector<std::string> types_of(const VatBookContext& c) {
    std::vector<std::string> out;
    for (const auto& r : c.purchases_rows) out.push_back(r.tipo_documento);
    return out;
}

// Joins the seven columns of a section row in header order, so one comparison covers the whole
// row, empty cells included: a row without NRC/NIT shows as two bars in a row.
std::string line(const AnnexSectionRow& r) {
    return r.fecha + "|" + r.counterpart_id + "|" + r.numero_documento + "|" + r.counterpart_name + "|" +
           r.amount.to_fixed(2) + "|" + r.second_amount.to_fixed(2) + "|" + r.total.to_fixed(2);
}

class PurchasesContextTest : public ::testing::Test {
protected:
    // Must stay above the model: members are built in order of declaration, so the store
    // environment is in place before the model is made and is torn down after it.
    fx::StoreEnvironment env;
    ReportGeneratorModel model{Session::instance()};
    // The month is passed unpadded, as "4", while store_in takes "04"; both have to lead to the
    // same month.
    VatBookContext build_book(std::vector<DteDTO> dtes, const char* layout, const char* month = "4") {
        return model.prepare_purchases_context_from_dtes(std::move(dtes), "2025", month, "123456", "Comercial", "",
                                                         layout);
    }
};

}  // namespace

TEST_F(PurchasesContextTest, LinesByLayoutCreditsPerDocumentAndTheSummaryOverEveryLine) {
    const auto detailed = build_book(april(), "detailed");
    const auto double_row = build_book(april(), "double_row");
    const auto annexes = build_book(april(), "with_annexes");
    // The withholding receipt gets a line only in the layout with annexes. The settlement and the
    // excluded-subject purchase get no main line in any of the three, though they still reach the
    // summary and the sections.
    EXPECT_EQ(types_of(detailed), (std::vector<std::string>{"03", "05"}));
    EXPECT_EQ(types_of(double_row), types_of(detailed));
    EXPECT_EQ(types_of(annexes), (std::vector<std::string>{"03", "05", "07"}));

    const auto& ccf = annexes.purchases_rows[0];
    EXPECT_EQ(ccf.numero, "CFE " + plain(1));
    EXPECT_EQ(ccf.nrc_nit, "1234567");
    EXPECT_EQ(ccf.nombre, "FERRETERIA EL SOL");
    EXPECT_EQ(ccf.fecha, "03/04/2025");
    EXPECT_EQ(ccf.compras_gravadas.to_fixed(2), "100.00");
    EXPECT_EQ(ccf.credito_fiscal.to_fixed(2), "13.00");
    // The line total leaves VAT out: it is 100.00 and not 113.00. The printed layouts add the VAT
    // later.
    EXPECT_EQ(ccf.total.to_fixed(2), "100.00");
    EXPECT_EQ(ccf.perceived_vat.to_fixed(2), "1.00");
    EXPECT_EQ(ccf.withheld_vat.to_fixed(2), "0.00");
    // The credit note carries negative perception and withholding.
    const auto& note = annexes.purchases_rows[1];
    // The document holds 20, 0.2 and 0.2 as positive numbers; the minus signs come from its type,
    // 05.
    EXPECT_EQ(note.compras_gravadas.to_fixed(2), "-20.00");
    EXPECT_EQ(note.perceived_vat.to_fixed(2), "-0.20");
    EXPECT_EQ(note.withheld_vat.to_fixed(2), "-0.20");
    // The withholding receipt's line total is its withheld VAT.
    EXPECT_EQ(annexes.purchases_rows[2].total.to_fixed(2), "5.00");

    // 100.00 less the credit note's 20.00; the VAT below is 13.00 less 2.60. These totals cover
    // the listed lines only.
    EXPECT_EQ(detailed.purchases_totals.total.to_fixed(2), "80.00");
    EXPECT_EQ(detailed.purchases_totals.credito_fiscal.to_fixed(2), "10.40");
    // The receipt has a line in this layout, so its 5.00 joins the 80.00.
    EXPECT_EQ(annexes.purchases_totals.total.to_fixed(2), "85.00");
    // The receipt, the settlement and the excluded-subject purchase count in every summary.
    for (const auto* c : {&detailed, &annexes}) {
        const auto& s = c->summary;
        // The sum is 80.00 from the CCF and credit note, 5.00 from the receipt, 200.00 from the
        // settlement and 300.00 from the excluded subject. It is the same for both layouts
        // although they list different lines.
        EXPECT_EQ(s.total_general.to_fixed(2), "585.00");
        EXPECT_EQ(s.total_ventas_locales.to_fixed(2), "80.00");
        // Equal to the local total with 13 % VAT taken out of it: 80.00 / 1.13 = 70.796, rounded
        // to 70.80.
        EXPECT_EQ(s.ventas_netas_gravadas.to_fixed(2), "70.80");
        EXPECT_EQ(s.ventas_exterior.to_fixed(2), "0.00");
        EXPECT_FALSE(s.er.has_value());
    }
    EXPECT_EQ(detailed.period_start, "01/04/2025");
    // The last day is worked out from the month, so April ends on the 30th.
    EXPECT_EQ(detailed.period_end, "30/04/2025");
    EXPECT_EQ(detailed.month, 4);
}

TEST_F(PurchasesContextTest, AnnexSectionsInBookOrderWithMatchedDocuments) {
    const auto c = build_book(april(), "detailed");
    std::vector<std::string> keys;
    for (const auto& s : c.annexes) keys.push_back(s.key);
    // The order is fixed by the book and not by the documents: the excluded-subject purchase comes
    // last in the input and its section first.
    EXPECT_EQ(keys, (std::vector<std::string>{"excluded_subjects", "advance_to_account_2_percent",
                                              "vat_withholding_1_percent", "vat_perception_1_percent"}));
    for (const auto& s : c.annexes)
        EXPECT_EQ(s.headers, (std::vector<std::string>{"Fecha", "NRC/NIT", "Número de Documento", "Nombre Proveedor",
                                                       "Monto", "Retenido", "Total"}));
    const std::string fse = format_dte_generation_code("14", plain(5));
    // The business issues this type of document itself, so the counterpart is taken from the
    // subject side. Its number loses the hyphen, from 01234567-8 to 012345678.
    EXPECT_EQ(line(section(c, "excluded_subjects")->rows.at(0)),
              "10/04/2025|012345678|" + fse + "|JUAN ANTONIO PEREZ|300.00|0.00|300.00");
    const auto& advance = section(c, "advance_to_account_2_percent")->rows;
    ASSERT_EQ(advance.size(), 1u);
    // The total is the amount subject to the advance plus the advance, 200.00 + 2.00, and not the
    // 224.00 payable on the settlement.
    EXPECT_EQ(line(advance[0]), "08/04/2025|06142202021017|" + format_dte_generation_code("09", plain(4)) +
                                    "|BANCO AGENTE|200.00|2.00|202.00");
    const auto& withholding = section(c, "vat_withholding_1_percent")->rows;
    // Two kinds of document feed this section: the credit note, whose withholding is not zero,
    // with negative amounts, and the withholding receipt. The CCF withholds 0 and stays out.
    ASSERT_EQ(withholding.size(), 2u);
    EXPECT_EQ(line(withholding[0]), "05/04/2025|06140101011012|" + format_dte_generation_code("05", plain(2)) +
                                        "|FERRETERIA EL SOL|-20.00|-0.20|-20.20");
    EXPECT_EQ(withholding[1].second_amount.to_fixed(2), "5.00");
    const auto& perception = section(c, "vat_perception_1_percent")->rows;
    ASSERT_EQ(perception.size(), 2u);
    EXPECT_EQ(perception[0].numero_documento, "CFE " + plain(1));
    // Amount plus perception, 100.00 + 1.00, again without the 13.00 of VAT. The second row is the
    // credit note.
    EXPECT_EQ(perception[0].total.to_fixed(2), "101.00");

    // A month without such documents has no sections.
    EXPECT_TRUE(build_book({april()[0]}, "detailed").annexes.size() == 1);  // the CCF's perception only
    // An empty list is valid input and yields a book without sections, not an error.
    EXPECT_TRUE(build_book({}, "with_annexes").annexes.empty());
}

TEST_F(PurchasesContextTest, AReturnAgainstAnExcludedSubjectPurchaseOfAnEarlierMonthIsListedOnce) {
    // The CCF is the only document handed over, so whatever shows up in the excluded-subject
    // section must come from the stored returns.
    const std::vector<DteDTO> dtes{april()[0]};
    // Has to be built before the events are stored, since it is the baseline that the later book
    // is compared with.
    const auto before = build_book(dtes, "with_annexes");
    struct Case {
        int target;
        const char* target_date;
        bool listed_as_return_line;  // else only the annex's own return row
    };
    // All three events happen in April 2025; what differs is the date of the purchase they return.
    // An earlier month of the same year gives a return line, while a purchase of the previous year
    // or of April itself leaves just the annex's own row.
    const Case cases[]{{30, "2025-02-20", true}, {31, "2024-12-20", false}, {32, "2025-04-02", false}};
    for (const auto& tc : cases)
        store_in("2025", "04", "_returned_other_purchases",
                 return_event(tc.target + 30, "2025-04-08", tc.target, tc.target_date, Json(50.0)));
    const auto c = build_book(dtes, "with_annexes");
    const AnnexSection* excluded = section(c, "excluded_subjects");
    ASSERT_NE(excluded, nullptr);
    // One row per event. Were a return both listed as a line and kept as the annex's own row,
    // there would be four.
    EXPECT_EQ(excluded->rows.size(), 3u);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target_date);
        std::vector<const AnnexSectionRow*> found;
        for (const auto& r : excluded->rows)
            if (r.numero_documento == "ER: " + plain(tc.target)) found.push_back(&r);
        ASSERT_EQ(found.size(), 1u);
        if (tc.listed_as_return_line) {
            // A return line carries the date of the original purchase, no counterpart and negative
            // amounts: -50.00 and -6.50 make -56.50.
            EXPECT_EQ(line(*found[0]), "20/02/2025||ER: " + plain(tc.target) + "||-50.00|-6.50|-56.50");
        } else {
            // The annex's own row is dated by the event and names the counterpart, which tells it
            // apart from a return line.
            EXPECT_EQ(found[0]->fecha, "08/04/2025");
            EXPECT_FALSE(found[0]->counterpart_name.empty());
        }
    }
    // Return lines of the section change nothing in the book itself.
    ASSERT_EQ(c.purchases_rows.size(), before.purchases_rows.size());
    EXPECT_EQ(c.purchases_totals.total, before.purchases_totals.total);
    EXPECT_EQ(c.purchases_totals.compras_gravadas, before.purchases_totals.compras_gravadas);
    EXPECT_EQ(c.summary.total_general, before.summary.total_general);
    EXPECT_EQ(c.summary.iva_debito, before.summary.iva_debito);
    EXPECT_FALSE(c.summary.er.has_value());
}

TEST_F(PurchasesContextTest, TheBookPrintsTheReturnLineAndItsSectionTotal) {
    store_in("2025", "04", "_returned_other_purchases", return_event(61, "2025-04-08", 30, "2025-02-20", Json(50.0)));
    const auto c = build_book({april()[0]}, "with_annexes");
    fx::TempDir dir;
    const std::string pdf = (dir.path() / "book.pdf").string();
    // Period, lines, totals, summary and sections are taken from the one context, so this covers
    // the way from the stored event to the printed page.
    auto report = reports::make_purchases_report(
        "with_annexes", "", JsonObject{{"name_legal", "Comercial"}, {"nrc", "123456"}},
        reports::ReportPeriod{c.period_start, c.period_end, 2025, c.month}, c.purchases_rows, c.purchases_totals,
        c.summary, c.annexes);
    ASSERT_TRUE(report->export_to_pdf(pdf).ok);
    const std::string text = fx::pdf_text(pdf);
    // The text helper reports failure as text starting with "<failed"; searching backwards from
    // position 0 tests just that prefix. Without it, a reading problem would look like a missing
    // line.
    ASSERT_EQ(text.rfind("<failed", 0), std::string::npos);
    // With a single row in the section, the section total repeats that row's amounts.
    EXPECT_NE(text.find("1 20/02/2025 ER: " + plain(30) + " -50.00 -6.50 -56.50 Total $-50.00 $-6.50 $-56.50"),
              std::string::npos)
        << text;
}

TEST_F(PurchasesContextTest, UnreadableReturnAmountsOrABadPeriodFailTheBook) {
    // The document passed to the book is fine; the failure comes from the stored event, whose
    // purchase amount is not a number.
    store_in("2025", "04", "_returned_other_purchases", return_event(70, "2025-04-08", 30, "2025-02-20", Json("abc")));
    EXPECT_THROW(build_book({april()[0]}, "detailed"), std::runtime_error);
    // Month names are not accepted. An argument error has its own exception type, apart from the
    // runtime error for bad stored data.
    EXPECT_THROW(build_book({}, "detailed", "abril"), std::invalid_argument);
    // A month store that exists but cannot be read is not taken as a month without returns.
    fs::path file;
    {
        // This model serves only to learn where the file of May lies. The inner scope ends it
        // before the file is overwritten.
        JsonReaderDteModel period(Session::instance(), "2025", "05", BIZ);
        file = period.period_file_path();
    }
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{not json";
    // May is used because April already holds the event with the bad amount, which would make the
    // book throw for another reason.
    EXPECT_ANY_THROW(build_book({april()[0]}, "detailed", "5"));
    EXPECT_THROW(build_book({}, "detailed", "13"), std::invalid_argument);
    // The business number is checked too: "../1" is refused with the same exception type as a bad
    // month.
    EXPECT_THROW(model.prepare_purchases_context_from_dtes({}, "2025", "4", "../1", "x"), std::invalid_argument);
}
