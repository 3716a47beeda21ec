// The sales-to-taxpayers VAT book: the compact header, the summary grid in its
// rounded outline (read from the display list), the annex sections, the three
// PDF layouts (read back with pdftotext) and the workbooks (python3-openpyxl).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "fiscora/models/reports/core/hpdf_painter.h"
#include "fiscora/models/reports/taxes/sales_contributor_report.h"
#include "fixtures/pdf_text.h"
#include "fixtures/temp_dir.h"
#include "fixtures/workbook_reader.h"

using namespace fiscora;
using namespace fiscora::reports;
namespace fs = std::filesystem;
using fiscora::fixtures::run_tool;
using fiscora::fixtures::pdf_text;

namespace {

// Amounts are parsed from text, so they are exact decimals and not rounded binary values.
Decimal d(const char* text) { return Decimal::from_string(text); }

SalesContributorBookRow line(const char* numero, const char* gravadas, const char* type = "03") {
    SalesContributorBookRow r;
    r.fecha = "10/04/2025";
    r.numero = numero;
    r.numero_resolucion = "DTE-03-M001P001-000000000000001";
    r.tipo_documento = type;
    r.nit_nrc = "2222";
    r.nombre = "Cliente Uno";
    r.ventas_gravadas = d(gravadas);
    r.debito_fiscal = r.ventas_gravadas * d("0.13");
    r.total = r.ventas_gravadas + r.debito_fiscal;
    r.perceived_vat = d("1.00");
    return r;
}

Json business() {
    return JsonObject{{"name_legal", "Comercial Demo"}, {"nrc", "12345"}, {"nit", "06142503211015"},
                      {"reports", JsonObject{}}};
}

ReportPeriod april() { return ReportPeriod{"01/04/2025", "30/04/2025", 2025, 4}; }

SalesContributorSummary summary() {
    SalesContributorSummary s;
    s.contribuyente.gravadas = d("100.00");
    s.contribuyente.iva = d("13.00");
    s.contribuyente.total = d("113.00");
    s.consumidor.gravadas = d("20.00");
    s.consumidor.iva = d("2.60");
    s.consumidor.total = d("22.60");
    s.exportaciones.dentro_ca = d("7.00");
    s.exportaciones.fuera_ca = d("3.00");
    s.exportaciones.total = d("10.00");
    s.er.contribuyente = d("-1.00");
    s.er.consumidor = d("-2.00");
    s.er.exportaciones = d("-0.50");
    s.er.total = d("-3.50");
    return s;
}

std::vector<AnnexSection> all_sections() {
    std::vector<AnnexSection> out;
    for (const char* key : BaseSalesContributorReport::ANNEX_KEYS) {
        // The heading "Retenido 13%" is deliberately checked against the printed one: the PDF test
        // expects the wording of annex_heading, such as "Retenido", so the report must not print
        // the headers carried by the section.
        AnnexSection s{key, {"Fecha", "NRC/NIT", "Número de Documento", "Nombre Cliente", "Monto", "Retenido 13%",
                             "Total"},
                       {}};
        // The key is part of the first row's number, so a test can tell which section a printed
        // row belongs to.
        s.rows.push_back(AnnexSectionRow{"10/04/2025", "2222", std::string("DOC-") + key, "Cliente Uno", d("100.00"),
                                         d("1.00"), d("101.00")});
        // With this row each section adds up to 150.00, 1.50 and 151.50, the figures the PDF test
        // looks for.
        s.rows.push_back(AnnexSectionRow{"11/04/2025", "2222", "DOC-2", "Cliente Uno", d("50.00"), d("0.50"),
                                         d("50.50")});
        out.push_back(std::move(s));
    }
    return out;
}

// Lays flowables out on a landscape page measured by the real fonts.
std::vector<PageDisplayList> lay_out(std::vector<FlowablePtr> story) {
    // The painter is used here only to measure text. No PDF is written, and the tests look at the
    // drawing operations of each page instead.
    HpdfPainter measurer;
    std::vector<PageDisplayList> pages;
    PageSetup setup{792, 612, 0.5 * CM, 0.5 * CM, 0.4 * CM, 1.2 * CM};
    // Each finished page is moved out through the callback, so the pages collected here own their
    // operations after the layout ends.
    layout_story(std::move(story), setup, measurer, [&](PageDisplayList&& p) { pages.push_back(std::move(p)); });
    return pages;
}

// Matches the full text of one operation and returns the first hit, or nullptr. The pointer leads
// into the page, so the page must outlive it.
const TextOp* find_text(const PageDisplayList& page, const std::string& text) {
    for (const auto& op : page.ops)
        if (const auto* t = std::get_if<TextOp>(&op); t && t->text == text) return t;
    return nullptr;
}

// Adds up the totals before the lines are moved into the report, since `rows` must not be read
// after that. A layout name that is not known makes the factory throw.
std::unique_ptr<BaseSalesContributorReport> report(const std::string& layout, std::vector<SalesContributorBookRow> rows,
                                                   std::vector<AnnexSection> sections = {}) {
    SalesContributorTotals totals;
    for (const auto& r : rows) {
        totals.ventas_gravadas += r.ventas_gravadas;
        totals.debito_fiscal += r.debito_fiscal;
        totals.total += r.total;
        totals.perceived_vat += r.perceived_vat;
    }
    return make_sales_contributor_report(layout, "", business(), april(), std::move(rows), totals, summary(),
                                         std::move(sections));
}

}  // namespace

TEST(SalesContributorBook, CompactHeader) {
    auto book = report("detailed", {});
    const auto pages = lay_out(book->_build_universal_header());
    ASSERT_EQ(pages.size(), 1u);
    const TextOp* name = find_text(pages[0], "Comercial Demo");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->size, 10);
    EXPECT_EQ(name->weight, FontWeight::Bold);
    const TextOp* title = nullptr;
    // The title is searched by a fragment because its operation holds more text than that, and
    // find_text accepts only an exact match.
    for (const auto& op : pages[0].ops)
        if (const auto* t = std::get_if<TextOp>(&op); t && t->text.find("Contribuyentes") != std::string::npos)
            title = t;
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->size, 8);
    const TextOp* currency = find_text(pages[0], "(Expresado en US$)");
    ASSERT_NE(currency, nullptr);
    EXPECT_EQ(currency->color, Color::hex("#BDC3C7"));
    EXPECT_EQ(currency->size, 8);
    EXPECT_DOUBLE_EQ(book->get_spacer_before_table(), 0.15 * CM);
}

TEST(SalesContributorBook, SummaryGridInARoundedOutline) {
    auto book = report("detailed", {});
    const auto flowables = book->build_summary();
    // The summary is two flowables, the heading and then the grid, so the index 1 below depends on
    // this count and order.
    ASSERT_EQ(flowables.size(), 2u);
    const auto* grid = dynamic_cast<const RoundedTable*>(flowables[1].get());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->col_count(), 9);
    EXPECT_EQ(grid->row_count(), 6);
    // The list is copied into lay_out, so this function still holds the flowables and `grid` stays
    // valid for the look at its commands further down.
    const auto pages = lay_out(flowables);
    ASSERT_EQ(pages.size(), 1u);
    const auto& page = pages[0];

    const TextOp* title = find_text(page, "Resumen de Operaciones");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->size, 9);
    EXPECT_EQ(title->weight, FontWeight::Bold);

    // The outline: a closed path of four curves of radius 6, 1 pt, #BDC3C7, after every rule and text.
    ASSERT_TRUE(std::holds_alternative<PathOp>(page.ops.back()));
    const auto& path = std::get<PathOp>(page.ops.back());
    EXPECT_TRUE(path.close);
    EXPECT_EQ(path.width, 1);
    EXPECT_EQ(path.color, Color::hex("#BDC3C7"));
    int curves = 0;
    // Starts the bounds beyond any page coordinate, so the first straight segment replaces both.
    double left = 1e9, right = -1e9;
    for (std::size_t k = 0; k < path.segments.size(); ++k) {
        const auto& s = path.segments[k];
        // Only the straight segments are used for the left and right edges, because x1 of a curve
        // is a control point and not a point to measure the outline by.
        if (s.kind != PathSegment::Curve) {
            left = std::min(left, s.x1);
            right = std::max(right, s.x1);
            continue;
        }
        ++curves;
        // A curve is measured from the end of the segment before it. This needs a path that does
        // not begin with a curve, and a straight segment ahead of each curve, since x1 and y1 are
        // read as that segment's end.
        const auto& before = path.segments[k - 1];
        EXPECT_NEAR(std::abs(s.x3 - before.x1), 6, 1e-9);  // each corner spans the radius both ways
        EXPECT_NEAR(std::abs(s.y3 - before.y1), 6, 1e-9);
    }
    EXPECT_EQ(curves, 4);
    // The page width less the two side margins of 0.5 cm each, as set in lay_out.
    const double usable = 792 - CM;
    EXPECT_NEAR(right - left, usable, 1e-6);  // the grid's own width
    EXPECT_NEAR(left, 0.5 * CM + FRAME_PADDING, 1e-6);  // at the left margin

    // Row values: taxpayers 113.00 - 1.00; consumers 22.60 - 2.00; books 146.10 - 3.50.
    for (const char* text : {"Ventas a Contribuyentes", "$112.00", "$20.60", "Total Ventas Locales", "$132.60",
                             "$9.50", "Total de Libros", "$142.10", "E. Retorno", "Iva Terceros"})
        EXPECT_NE(find_text(page, text), nullptr) << text;
    // Each export kind in bold, its amount on the line below in the same column.
    const TextOp* inside = find_text(page, "Dentro de CA");
    const TextOp* inside_amount = find_text(page, "$7.00");
    ASSERT_NE(inside, nullptr);
    ASSERT_NE(inside_amount, nullptr);
    EXPECT_EQ(inside->weight, FontWeight::Bold);
    EXPECT_EQ(inside_amount->weight, FontWeight::Regular);
    // Page coordinates grow upwards, so the label on the upper line has the larger y, here by one
    // 9 pt line.
    EXPECT_NEAR(inside->y - inside_amount->y, 9, 1e-6);
    // Columns 0 to 2 take 38 % of the width and column 3 the next 10 %, so the label must start
    // between these two bounds.
    const double column3 = left + 0.38 * usable;  // columns 0 to 2 before it
    EXPECT_GT(inside->x, column3);
    EXPECT_LT(inside->x, column3 + 0.10 * usable);
    // "Exportaciones" covers columns 0 to 2 and "Total de Libros" 0 to 7, right-aligned at column 7's end.
    const auto spans = [&] {
        std::vector<std::array<int, 4>> out;
        // Each span is kept as first column, first row, last column, last row, so {0, 4, 2, 4}
        // means row 4 from column 0 to column 2.
        for (const auto& c : grid->commands())
            if (c.op == TableStyleCommand::Span) out.push_back({c.c0, c.r0, c.c1, c.r1});
        return out;
    }();
    EXPECT_NE(std::find(spans.begin(), spans.end(), std::array<int, 4>{0, 4, 2, 4}), spans.end());
    const TextOp* books = find_text(page, "Total de Libros");
    HpdfPainter measurer;
    // Right alignment is checked at the end of the text: its start plus its measured width must
    // meet the end of column 7, at 88 % of the width, less 4 pt of cell padding.
    EXPECT_NEAR(books->x + measurer.width("Total de Libros", FontWeight::Bold, 7), left + 0.88 * usable - 4, 0.01);
    // Column rules stop above the export row.
    const TextOp* export_label = find_text(page, "Exportaciones");
    // Vertical rules are the lines with equal x at both ends. The lower end of each is compared
    // with the label, as a rule running on into the export row would cut through its merged cells.
    for (const auto& op : page.ops)
        if (const auto* l = std::get_if<LineOp>(&op); l && l->x1 == l->x2)
            EXPECT_GT(std::min(l->y1, l->y2), export_label->y);
}

TEST(SalesContributorBook, GridReturnEventCellsAndFallback) {
    struct Case {
        Json er;
        const char* consumers_return;
    };
    // With no consumers' entry the cell falls back to the group's total, -5.00. With an entry,
    // even a number and not text, that entry wins over the total. When the group is not a map the
    // cell shows zero.
    for (const Case& k : {Case{JsonObject{{"contribuyente", "0"}, {"total", "-5.00"}}, "$-5.00"},
                          Case{JsonObject{{"consumidor", -2.5}, {"total", "-5.00"}}, "$-2.50"},
                          Case{Json("no map"), "$0.00"}}) {
        // The summary is turned into its map form first, so one group can be replaced with
        // contents the typed summary could not hold.
        Json map = sales_contributor_summary_map(summary());
        map.as_object()["er"] = k.er;
        SalesContributorDetailed book("", business(), april(), {}, {}, map, {});
        const auto pages = lay_out(book.build_summary());
        ASSERT_EQ(pages.size(), 1u);
        // Consumers' row: its return cell, then 22.60 plus it.
        const Decimal f_total = d("22.60") + Decimal::parse(std::string(k.consumers_return).substr(1)).value();
        EXPECT_NE(find_text(pages[0], k.consumers_return), nullptr) << k.consumers_return;
        EXPECT_NE(find_text(pages[0], BaseTaxReport::_fmt_currency(f_total)), nullptr);
    }
    // Without a taxpayers' group the operations summary is printed instead.
    const Json flat = JsonObject{{"ventas_netas_gravadas", "1.00"}, {"iva_debito", "0.13"}, {"iva_retenido", "0"},
                                 {"total_ventas_locales", "1.13"}, {"ventas_exentas", "0"}, {"ventas_exterior", "0"},
                                 {"ventas_no_sujetas", "0"}, {"total_general", "1.13"}};
    SalesContributorDetailed book("", business(), april(), {}, {}, flat, {});
    const auto pages = lay_out(book.build_summary());
    EXPECT_NE(find_text(pages[0], "Ventas Netas Gravadas"), nullptr);
    // "E. Retorno" is a heading of the grid, so its absence shows that the grid was not printed
    // beside the fallback summary.
    EXPECT_EQ(find_text(pages[0], "E. Retorno"), nullptr);
}

TEST(SalesContributorBook, ThreeLayoutsWithAllSections) {
    fixtures::TempDir dir;
    struct Case {
        const char* layout;
        const char* title;
        const char* line;
        const char* totals;
    };
    // Each expected line is a whole printed row, so it also checks the order of the columns. The
    // totals are 100.00 + 50.00 taxed, 13.00 + 6.50 VAT and 169.50. "with_annexes" shortens the
    // year to two digits and adds the perceived and withheld columns.
    const Case cases[] = {
        {"detailed", "Libro de IVA Ventas a Contribuyentes |", "1 10/04/2025 CFE ABC 2222 Cliente Uno 0.00 0.00 100.00 13.00 113.00",
         "Totales $0.00 $0.00 $150.00 $19.50 $169.50"},
        {"detailed_extended", "Libro de IVA Ventas a Contribuyentes — Detallado Extendido |",
         "DTE-03-M001P001-000000000000001", "Totales $0.00 $0.00 $150.00 $19.50 $169.50"},
        {"with_annexes", "Libro de IVA Ventas a Contribuyentes con Anexos |",
         "1 10/04/25 2222 CFE ABC Cliente Uno 0.00 100.00 13.00 1.00 0.00 113.00",
         "Totales $0.00 $150.00 $19.50 $2.00 $0.00 $169.50"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.layout);
        auto book = report(k.layout, {line("CFE ABC", "100.00"), line("CFE DEF", "50.00")}, all_sections());
        const fs::path pdf = dir.path() / (std::string(k.layout) + ".pdf");
        const auto outcome = book->export_to_pdf(pdf.string());
        ASSERT_TRUE(outcome.ok);
        const std::string text = pdf_text(pdf);
        for (const char* piece : {k.title, k.line, k.totals}) EXPECT_NE(text.find(piece), std::string::npos) << piece;
        // The search position only moves forward, so a section printed ahead of its turn is not
        // found and the test fails.
        std::size_t at = 0;
        for (const char* key : BaseSalesContributorReport::ANNEX_KEYS) {
            const auto names = BaseSalesContributorReport::annex_heading(key);
            const std::size_t found = text.find(names.title, at);
            ASSERT_NE(found, std::string::npos) << names.title;  // every section, in order
            at = found;
            // Numbers restart at 1; the fixed header row, then the column totals.
            const std::string header = "No. Fecha NRC/NIT Número de Documento Nombre Cliente Monto " +
                                       names.second_amount + " Total 1 10/04/2025 2222 DOC-" + key;
            // The heading row, the restarted number 1 and the section's own first row are matched
            // as one text, which ties the headings to the right section.
            EXPECT_NE(text.find(header, at), std::string::npos) << header;
            EXPECT_NE(text.find("Total $150.00 $1.50 $151.50", at), std::string::npos);
        }
        EXPECT_EQ(BaseSalesContributorReport::annex_heading("vat_withholding_13_percent").second_amount, "Retenido");
        EXPECT_NE(text.find("Resumen de Operaciones"), std::string::npos);
        EXPECT_NE(text.find("Contador"), std::string::npos);
        // A look at the pages, beside the other screenshots of the build.
        const fs::path shots = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "screenshots";
        fs::create_directories(shots);
        // This is only a prefix: pdftoppm adds the page number and the extension for each page it
        // draws.
        const std::string png = (shots / (std::string("sales_contributor_") + k.layout)).string();
        run_tool("pdftoppm", {"-png", "-r", "100", QString::fromStdString(pdf.string()),
                         QString::fromStdString(png)});
    }
    // An empty month: header rows, $0.00 totals, the grid with the month's other figures, the signature.
    auto empty = report("detailed", {});
    const fs::path pdf = dir.path() / "empty.pdf";
    // Having no lines is not an error: the export succeeds and the table is printed with its
    // headings and zero totals.
    ASSERT_TRUE(empty->export_to_pdf(pdf.string()).ok);
    const std::string text = pdf_text(pdf);
    for (const char* piece : {"Propias", "Totales $0.00 $0.00 $0.00 $0.00 $0.00", "Ventas a Consumidores", "$20.60",
                              "Contador"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    // "double_row" is not one of this book's layouts, and the factory refuses it before there is a
    // report to export.
    EXPECT_THROW(report("double_row", {}), std::invalid_argument);
}

TEST(SalesContributorBook, Workbooks) {
    fixtures::TempDir dir;
    auto read = [](const fs::path& path) { return fixtures::read_workbook(path); };
    struct Case {
        const char* layout;
        std::vector<std::string> headers;
        // Positions count from 0 and differ by layout, because the extended one has the control
        // number ahead of the generation code. The TOTAL label stands in the column of the
        // customer's name.
        std::size_t code_col, total_label_col;
    };
    const Case cases[] = {
        {"detailed",
         {"No.", "Fecha", "Código de Generación", "Tipo", "NIT/NRC Cliente", "Nombre Cliente", "No Sujetas", "Exentas",
          "Gravadas", "IVA", "Total"},
         2, 5},
        {"detailed_extended",
         {"No.", "Fecha", "Número de Control", "Código de Generación", "Tipo", "NIT/NRC Cliente", "Nombre Cliente",
          "No Sujetas", "Exentas", "Gravadas", "IVA", "Total"},
         3, 6},
        {"with_annexes",
         {"No.", "Fecha", "NIT/NRC", "Número de Documento", "Tipo", "Nombre", "Exentas", "Gravadas", "IVA", "Per. 1%",
          "IVA. RET", "Total"},
         3, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.layout);
        // The second line is a return event with a negative amount, so both kinds of number prefix
        // go through the workbook.
        auto book = report(k.layout, {line("CFE ABC", "100.00"), line("ER: XYZ", "-10.00", "18")}, all_sections());
        const fs::path path = dir.path() / (std::string(k.layout) + ".xlsx");
        ASSERT_TRUE(book->export_to_excel(path.string()).ok);
        const Json sheet = read(path);
        // The reader reports a failure as an "error" entry in its result, so this is checked
        // before the content is used.
        ASSERT_FALSE(sheet.as_object().contains("error"));
        EXPECT_EQ(sheet.at("title").as_string(), "IVA Ventas Contribuyentes");
        const auto& rows = sheet.at("rows").as_array();
        ASSERT_EQ(rows.size(), 4u);  // header, two lines, TOTAL: no sections, summary or signature
        std::vector<std::string> headers;
        for (const auto& v : rows[0].as_array()) headers.emplace_back(v.as_string());
        EXPECT_EQ(headers, k.headers);
        // Cells are read as numbers here and for the total below, so a workbook that stored them
        // as text would fail.
        EXPECT_EQ(rows[1].as_array()[0].to_number<long long>(), 1);
        // The workbook drops the "CFE " and "ER: " prefixes, leaving the bare code in its column,
        // while the PDF prints "CFE ABC". This holds for "with_annexes" too, although its column
        // is headed as a document number.
        EXPECT_EQ(rows[1].as_array()[k.code_col].as_string(), "ABC");
        EXPECT_EQ(rows[2].as_array()[k.code_col].as_string(), "XYZ");
        // The total is the last column in all three layouts, so back() finds it without a position
        // of its own in the case table.
        EXPECT_DOUBLE_EQ(rows[1].as_array().back().to_number<double>(), 113.0);
        EXPECT_EQ(rows[3].as_array()[k.total_label_col].as_string(), "TOTAL");
    }
}
