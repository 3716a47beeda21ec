// The purchases VAT book: the three PDF layouts (read back with pdfinfo and
// pdftotext), their main-table structure, the annex sections each draws, and
// the workbooks (read back with python3-openpyxl).
#include <gtest/gtest.h>

#include <filesystem>

#include "fiscora/models/reports/taxes/purchases_report.h"
#include "fixtures/pdf_text.h"
#include "fixtures/temp_dir.h"
#include "fixtures/workbook_reader.h"

using namespace fiscora;
using namespace fiscora::reports;
namespace fs = std::filesystem;
using fiscora::fixtures::run_tool;
using fiscora::fixtures::pdf_text;

namespace {

// A page image under build/screenshots/, to be looked at.
void screenshot(const fs::path& pdf, const std::string& name) {
    // Relative to the working directory, so the images land in the build folder only when the
    // tests are run from there. They stay after the test, unlike the PDFs in the temporary folder.
    const fs::path folder = fs::current_path() / "screenshots";
    fs::create_directories(folder);
    // Renders the first page alone. With -singlefile, pdftoppm adds .png to the given name but no
    // page number, so the name passed in has no extension. The outcome is not checked here.
    run_tool("pdftoppm", {"-png", "-r", "90", "-f", "1", "-l", "1", "-singlefile", QString::fromStdString(pdf.string()),
                     QString::fromStdString((folder / name).string())});
}

Decimal d(const char* text) { return Decimal::from_string(text); }

// Fills just the fields the layouts are checked on; exempt, regional and import amounts keep their
// defaults and print as 0.00. The total is given without VAT, so 100.00 goes with a VAT of 13.00.
PurchasesBookRow purchase(const char* type, const char* numero, const char* fecha, const char* gravadas,
                          const char* iva, const char* total, const char* perceived, const char* withheld) {
    PurchasesBookRow r;
    r.tipo_documento = type;
    r.numero = numero;
    r.fecha = fecha;
    r.nrc_nit = "1234567";
    r.nombre = "FERRETERIA EL SOL";
    r.compras_gravadas = d(gravadas);
    r.credito_fiscal = d(iva);
    r.total = d(total);
    r.perceived_vat = d(perceived);
    r.withheld_vat = d(withheld);
    return r;
}

// One line per sign and case: a purchase, a credit note with negative amounts and a withholding
// receipt with nothing but a total. The receipt's date is in ISO form on purpose of the date
// checks: the layout with annexes has to print it as 07/04/25.
std::vector<PurchasesBookRow> april_rows() {
    return {purchase("03", "CFE 000123", "03/04/2025", "100.00", "13.00", "100.00", "1.00", "0.00"),
            purchase("05", "NCE 000124", "05/04/2025", "-20.00", "-2.60", "-20.00", "-0.20", "-0.20"),
            purchase("07", "CRE 000125", "2025-04-07", "0.00", "0.00", "5.00", "0.00", "5.00")};
}

PurchasesTotals totals_of(const std::vector<PurchasesBookRow>& rows) {
    PurchasesTotals t;
    for (const auto& r : rows) {
        t.compras_gravadas += r.compras_gravadas;
        t.credito_fiscal += r.credito_fiscal;
        t.total += r.total;
    }
    return t;
}

AnnexSection section(const char* key, std::vector<AnnexSectionRow> rows) {
    return AnnexSection{key,
                        {"Fecha", "NRC/NIT", "Número de Documento", "Nombre Proveedor", "Monto", "Retenido", "Total"},
                        std::move(rows)};
}

// One row in each of the four sections, so a section is recognised by its heading and its row. The
// first has nothing but a return, which makes its total negative.
std::vector<AnnexSection> april_annexes() {
    return {
        section("excluded_subjects", {{"20/02/2025", "", "ER: A1B2C3D4", "", d("-50.00"), d("-6.50"), d("-56.50")}}),
        section("advance_to_account_2_percent",
                {{"08/04/2025", "06142202021017", "DCLE 0009", "BANCO AGENTE", d("200.00"), d("2.00"), d("202.00")}}),
        section("vat_withholding_1_percent",
                {{"07/04/2025", "06142202021017", "CRE 000125", "BANCO AGENTE", d("500.00"), d("5.00"), d("505.00")}}),
        section("vat_perception_1_percent",
                {{"03/04/2025", "1234567", "CFE 000123", "FERRETERIA EL SOL", d("100.00"), d("1.00"), d("101.00")}}),
    };
}

Json business() {
    return JsonObject{{"name_legal", "Comercial Demo"}, {"nrc", "12345"}, {"nit", ""}, {"reports", JsonObject{}}};
}

ReportPeriod april() { return ReportPeriod{"01/04/2025", "30/04/2025", 2025, 4}; }

// The totals are taken before the call because the lines are moved into it; computed among the
// arguments, they could see an already emptied vector. The summary is left at its defaults.
std::unique_ptr<BasePurchasesReport> layout(const std::string& key, std::vector<PurchasesBookRow> rows,
                                            std::vector<AnnexSection> annexes) {
    const PurchasesTotals totals = totals_of(rows);
    return make_purchases_report(key, "", business(), april(), std::move(rows), totals, {}, std::move(annexes));
}

// Printed headings of the four sections, in the order of april_annexes. Tests look for them in the
// extracted text, so they must match the report letter for letter, accents included.
const char* const EXCLUDED = "Compras a Sujetos Excluidos";
const char* const ADVANCE = "IVA 2% Anticipo a Cuenta Efectuado al Declarante (Percepción)";
const char* const WITHHOLDING = "Retención de IVA 1% Efectuada al Declarante";
const char* const PERCEPTION = "Percepción de IVA 1% Efectuada al Declarante";

}  // namespace

TEST(PurchasesBook, LayoutsTitlesAndTheSectionsEachDraws) {
    fixtures::TempDir dir;
    struct Case {
        const char* key;
        const char* title;
        bool all_sections;
    };
    // The last field says whether the withholding and perception sections are drawn. The layout
    // with annexes draws just the first two, and shows those amounts as columns of its main table.
    for (const Case& c : {Case{"detailed", "Libro de IVA Compras", true},
                          Case{"double_row", "Libro de IVA Compras — Doble Fila", true},
                          Case{"with_annexes", "Libro de IVA Compras con Anexos", false}}) {
        SCOPED_TRACE(c.key);
        auto report = layout(c.key, april_rows(), april_annexes());
        ASSERT_NE(report, nullptr);
        const fs::path pdf = dir.path() / (std::string(c.key) + ".pdf");
        const auto outcome = report->export_to_pdf(pdf.string());
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.path, pdf.string());
        screenshot(pdf, std::string("purchases_book_") + c.key);
        // 792 by 612 points is letter size in landscape.
        EXPECT_NE(run_tool("pdfinfo", {QString::fromStdString(pdf.string())}).find("792 x 612 pts (letter)"),
                  std::string::npos);
        const std::string text = pdf_text(pdf);
        EXPECT_NE(text.find(std::string(c.title) + " | del: 01/04/2025 al 30/04/2025"), std::string::npos) << text;
        EXPECT_NE(text.find(EXCLUDED), std::string::npos);
        EXPECT_NE(text.find(ADVANCE), std::string::npos);
        // Comparing the two truth values checks both directions: the heading must be there when
        // expected and absent otherwise, even though every layout is handed all four sections.
        EXPECT_EQ(text.find(WITHHOLDING) != std::string::npos, c.all_sections);
        EXPECT_EQ(text.find(PERCEPTION) != std::string::npos, c.all_sections);
        // A section of return lines alone: negative amounts and totals.
        EXPECT_NE(text.find("1 20/02/2025 ER: A1B2C3D4 -50.00 -6.50 -56.50 Total $-50.00 $-6.50 $-56.50"),
                  std::string::npos)
            << text;
        // Numbers restart at 1 in the next section.
        EXPECT_NE(text.find("1 08/04/2025 06142202021017 DCLE 0009 BANCO AGENTE 200.00 2.00 202.00"),
                  std::string::npos);
        EXPECT_NE(text.find("Contador"), std::string::npos);
        EXPECT_EQ(text.find("Resumen de Operaciones"), std::string::npos);
    }
    // An unknown layout key gives a null pointer rather than a default layout, so callers have to
    // check the result.
    EXPECT_EQ(make_purchases_report("compact", "", business(), april(), {}, {}, {}, {}), nullptr);
}

TEST(PurchasesBook, LinesAndTotalsOfEachLayout) {
    fixtures::TempDir dir;
    auto text_of = [&](const char* key) {
        const fs::path pdf = dir.path() / (std::string(key) + ".pdf");
        // EXPECT and not ASSERT, because this lambda returns a value and a fatal assertion needs a
        // function returning void.
        EXPECT_TRUE(layout(key, april_rows(), {})->export_to_pdf(pdf.string()).ok);
        return pdf_text(pdf);
    };
    const std::string detailed = text_of("detailed");
    // The last column adds VAT to the line total: 100.00 + 13.00 = 113.00 and -20.00 - 2.60 =
    // -22.60. The receipt adds 5.00 without VAT, so the totals row ends at 113.00 - 22.60 + 5.00 =
    // 95.40.
    for (const char* piece :
         {"1 03/04/2025 1234567 CFE 000123 FERRETERIA EL SOL 100.00 0.00 0.00 0.00 0.00 0.00 13.00 113.00",
          "2 05/04/2025 1234567 NCE 000124 FERRETERIA EL SOL -20.00 0.00 0.00 0.00 0.00 0.00 -2.60 -22.60",
          "Totales $80.00 $0.00 $0.00 $0.00 $0.00 $0.00 $10.40 $95.40"})
        EXPECT_NE(detailed.find(piece), std::string::npos) << piece << "\n" << detailed;
    const std::string double_row = text_of("double_row");
    // Each purchase takes two lines of text in this layout, so the pieces come out in another
    // order: date and document, then number and amounts, then NRC and name. The amounts and totals
    // equal those of the detailed layout.
    for (const char* piece : {"03/04/2025 CFE 000123 1 100.00 0.00 0.00 0.00 0.00 0.00 13.00 113.00 1234567 FERRETERIA EL SOL",
                              "Totales $80.00 $0.00 $0.00 $0.00 $0.00 $0.00 $10.40 $95.40"})
        EXPECT_NE(double_row.find(piece), std::string::npos) << piece << "\n" << double_row;
    // Short dates; perception and withholding totals come from the lines.
    const std::string annexes = text_of("with_annexes");
    // Here the last column adds the perceived VAT as well: 100.00 + 13.00 + 1.00 = 114.00. For the
    // totals, 85.00 + 10.40 + 0.80 = 96.20; the withheld 4.80, that is 5.00 less 0.20, has its own
    // column and is not added again.
    for (const char* piece : {"1 03/04/25 1234567 CFE 000123 FERRETERIA EL SOL 0.00 100.00 13.00 1.00 0.00 114.00",
                              "3 07/04/25 1234567 CRE 000125 FERRETERIA EL SOL 0.00 0.00 0.00 0.00 5.00 5.00",
                              "Totales $0.00 $80.00 $10.40 $0.80 $4.80 $96.20"})
        EXPECT_NE(annexes.find(piece), std::string::npos) << piece << "\n" << annexes;

    // Both the ISO form and dd/mm/yyyy are shortened to a two-digit year. Text in another shape,
    // such as a day without its zero, comes back unchanged.
    EXPECT_EQ(PurchasesWithAnnexes::short_date("2025-04-07"), "07/04/25");
    EXPECT_EQ(PurchasesWithAnnexes::short_date("07/04/2025"), "07/04/25");
    EXPECT_EQ(PurchasesWithAnnexes::short_date("7/4/2025"), "7/4/2025");
}

TEST(PurchasesBook, MainTableShapes) {
    struct Case {
        const char* key;
        int columns, header_rows;
        bool totals_label_spans;
    };
    // The detailed table has five descriptive columns, six purchase amounts, VAT and total, which
    // makes 13. The one with annexes has the same five and six amounts, 11.
    for (const Case& c : {Case{"detailed", 13, 3, false}, Case{"double_row", 11, 3, false},
                          Case{"with_annexes", 11, 2, true}}) {
        SCOPED_TRACE(c.key);
        auto report = layout(c.key, april_rows(), {});
        const auto flowables = report->build_main_table();
        ASSERT_EQ(flowables.size(), 1u);  // no sections without annexes
        // The pointer is borrowed from the list of flowables, which has to outlive its use below.
        const auto* table = dynamic_cast<const Table*>(flowables[0].get());
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->col_count(), c.columns);
        EXPECT_EQ(table->repeat_rows(), c.header_rows);
        // Header rows, three purchases and one totals row. This holds for the double-row layout
        // too, so a purchase there is still a single row of the table, with its two lines inside
        // the cells.
        EXPECT_EQ(table->row_count(), c.header_rows + 3 + 1);
        EXPECT_EQ(table->h_align(), Align::Center);
        const auto& cmds = table->commands();
        // Looks for a span from column 0 to 4 in row -1, which counts from the end and so means
        // the totals row. Just the layout with annexes merges the label over the five descriptive
        // columns.
        const bool totals_span = std::any_of(cmds.begin(), cmds.end(), [](const TableStyleCommand& k) {
            return k.op == TableStyleCommand::Span && k.c0 == 0 && k.r0 == -1 && k.c1 == 4 && k.r1 == -1;
        });
        EXPECT_EQ(totals_span, c.totals_label_spans);
    }
}

TEST(PurchasesBook, EmptyMonthPrintsHeadersZeroTotalsAndTheSignature) {
    fixtures::TempDir dir;
    // No lines and no sections: the table must still come out with its headers and a totals row of
    // zeros, one for each of the eight amount columns, on a single page.
    auto report = layout("detailed", {}, {});
    const fs::path pdf = dir.path() / "empty.pdf";
    ASSERT_TRUE(report->export_to_pdf(pdf.string()).ok);
    screenshot(pdf, "purchases_book_empty");
    // The spaces are those pdfinfo puts between label and value, so the text has to keep them
    // exactly.
    EXPECT_NE(run_tool("pdfinfo", {QString::fromStdString(pdf.string())}).find("Pages:           1"), std::string::npos);
    const std::string text = pdf_text(pdf);
    for (const char* piece : {"Locales", "Internaciones", "Importaciones", "Gravadas Exentas",
                              "Totales $0.00 $0.00 $0.00 $0.00 $0.00 $0.00 $0.00 $0.00", "Contador"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_EQ(text.find("Resumen de Operaciones"), std::string::npos);
    EXPECT_EQ(text.find(EXCLUDED), std::string::npos);
}

TEST(PurchasesBook, Workbooks) {
    fixtures::TempDir dir;
    auto read = [&](const char* key) {
        const fs::path path = dir.path() / (std::string(key) + ".xlsx");
        auto rows = april_rows();
        // A fourth line for the workbook, a return event whose number has a prefix other than the
        // type abbreviations. It makes the data rows run from 2 to 5, which the total formulas
        // below depend on.
        rows.push_back(purchase("18", "ER: A1B2", "09/04/2025", "-10.00", "-1.30", "-10.00", "0", "0"));
        // A failed export is handed back as an object with an error key, since a fatal assertion
        // cannot be used in a lambda that returns a value. Callers test for that key before
        // reading rows.
        if (!layout(key, rows, april_annexes())->export_to_excel(path.string()).ok)
            return Json(JsonObject{{"error", "export"}});
        return fixtures::read_workbook(path);
    };
    const Json detailed = read("detailed");
    ASSERT_FALSE(detailed.as_object().contains("error")) << json_text::compact(detailed);
    EXPECT_EQ(detailed.at("title").as_string(), "IVA Compras");
    const auto& rows = detailed.at("rows").as_array();
    ASSERT_EQ(rows.size(), 6u);  // header, four lines, TOTAL
    std::vector<std::string> headers;
    for (const auto& v : rows[0].as_array()) headers.emplace_back(v.as_string());
    // One column more than the printed table: the document type has its own cell here, which is
    // why the numbers can go without their abbreviation.
    EXPECT_EQ(headers, (std::vector<std::string>{"No.", "Fecha", "NRC/NIT", "Número de Documento", "Tipo",
                                                 "Nombre de Proveedor", "Locales Gravadas", "Locales Exentas",
                                                 "Internaciones Gravadas", "Internaciones Exentas",
                                                 "Importaciones Gravadas", "Importaciones Exentas",
                                                 "IVA (Crédito Fiscal)", "Total"}));
    const auto& first = rows[1].as_array();
    ASSERT_TRUE(first[0].is_int64());  // a whole number, not 1.0
    EXPECT_EQ(first[0].as_int64(), 1);
    EXPECT_EQ(first[1].as_string(), "03/04/2025");
    EXPECT_EQ(first[3].as_string(), "000123");  // the type abbreviation is dropped
    EXPECT_EQ(first[4].as_string(), "03");
    // Index 13 is the last column, N in the sheet: 100.00 plus 13.00 of VAT, as in the PDF.
    EXPECT_DOUBLE_EQ(first[13].to_number<double>(), 113.0);
    EXPECT_EQ(rows[4].as_array()[3].as_string(), "A1B2");  // and the return-event prefix
    const auto& total = rows[5].as_array();
    EXPECT_EQ(total[5].as_string(), "TOTAL");
    // The total is a live formula and not a number. Row 1 is the header, so N2:N5 covers the four
    // lines; function 109 sums visible rows, so hidden ones drop out of the total.
    EXPECT_EQ(total[13].as_string(), "=SUBTOTAL(109,N2:N5)");

    const Json double_row = read("double_row");
    // The two-line arrangement exists in the PDF alone; both layouts export the same workbook.
    EXPECT_EQ(json_text::compact(double_row), json_text::compact(detailed));

    const Json annexes = read("with_annexes");
    ASSERT_FALSE(annexes.as_object().contains("error"));
    EXPECT_EQ(annexes.at("title").as_string(), "IVA Compras");
    const auto& arows = annexes.at("rows").as_array();
    std::vector<std::string> aheaders;
    for (const auto& v : arows[0].as_array()) aheaders.emplace_back(v.as_string());
    // Twelve columns, so the total falls in column L, and perception and withholding have columns
    // of their own.
    EXPECT_EQ(aheaders, (std::vector<std::string>{"No.", "Fecha", "NRC/NIT", "Número de Documento", "Tipo", "Nombre",
                                                  "Exentas", "Gravadas", "IVA", "Per. 1%", "Retenido", "Total"}));
    EXPECT_DOUBLE_EQ(arows[1].as_array()[11].to_number<double>(), 114.0);
    // Row 3 is the withholding receipt and index 10 the withheld column.
    EXPECT_DOUBLE_EQ(arows[3].as_array()[10].to_number<double>(), 5.0);
    EXPECT_EQ(arows[5].as_array()[5].as_string(), "TOTAL");
    // The same four lines as in the detailed workbook, summed in column L because this layout is
    // narrower.
    EXPECT_EQ(arows[5].as_array()[11].as_string(), "=SUBTOTAL(109,L2:L5)");
}
