// The consumer-sales VAT book: line order, day grouping, the three PDF layouts
// (read back with pdfinfo, pdffonts and pdftotext -bbox) and the workbooks
// (read back with python3-openpyxl).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fiscora/models/reports/taxes/consumer_sales_report.h"
#include "fixtures/pdf_text.h"
#include "fixtures/temp_dir.h"
#include "fixtures/workbook_reader.h"

using namespace fiscora;
using namespace fiscora::reports;
namespace fs = std::filesystem;
using fiscora::fixtures::run_tool;
using fiscora::fixtures::pdf_page_texts;

namespace {

Decimal d(const char* text) { return Decimal::from_string(text); }

// Builds one book row from the few values a test varies. The taxable amount is also the row's
// total; the other amounts keep their default, which the layouts print as 0.00. A test can
// therefore check a sum on gravadas_locales or total alone.
ConsumerSalesBookRow line(const char* fecha, const char* stamp, const char* control, const char* code,
                          const char* type = "01", const char* gravadas = "113.00") {
    ConsumerSalesBookRow r;
    r.fecha = fecha;
    r.fecha_sort = stamp;
    r.numero_resolucion = "RES";
    // Both ends of the control range, like both ends of the code range below, start out as the
    // same document. Day grouping is what later widens them.
    r.del_control = r.al_control = control;
    r.numero = r.del_code = r.al_code = code;
    r.tipo_documento = type;
    r.gravadas_locales = d(gravadas);
    r.total = r.gravadas_locales;
    return r;
}

Json business() {
    return JsonObject{{"name_legal", "Comercial Demo"}, {"nrc", "12345"}, {"nit", ""}, {"reports", JsonObject{}}};
}

// Only the text bounds reach the heading, as "del: 01/03/2025 al 31/03/2025". The period does not
// filter rows: the grouping test passes a February return with it and still gets a day for it.
ReportPeriod march() { return ReportPeriod{"01/03/2025", "31/03/2025", 2025, 3}; }

// Reads the codes in the order the report holds its rows, so one vector comparison checks the
// whole order and names the misplaced row when it fails.
std::vector<std::string> codes_of(const std::vector<ConsumerSalesBookRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.numero);
    return out;
}

}  // namespace

// The expected order follows three keys. A row with no stamp falls back on its date text, which
// puts "c" on 9 March. On 10 March 08:30 precedes 08:59:59, and the two rows of 09:00:00 are split
// by control, C1 before C2. Were the -06:00 zone applied, "d" would become 14:59:59 and move to
// the end.
TEST(ConsumerSalesBook, LinesSortByStampThenControlWithUndatedFirst) {
    const std::vector<ConsumerSalesBookRow> rows{
        line("10/03/2025", "2025-03-10 09:00:00", "C2", "b"),
        line("10/03/2025", "2025-03-10T09:00:00Z", "C1", "a"),       // same moment, lower control
        line("09/03/2025", "", "C9", "c"),                           // date text only
        line("??", "", "C0", "undated"),                             // neither reads: first
        line("10/03/2025", "2025-03-10 08:59:59.250-06:00", "C9", "d"),  // fraction and zone dropped
        line("10/03/2025", "2025-03-10 08:30", "C9", "e"),
    };
    // No call besides the constructor comes before rows() is read, so the sorting has to happen
    // during construction.
    ConsumerSalesDetailedHorizontal report("", business(), march(), rows, {}, {});
    EXPECT_EQ(codes_of(report.rows()), (std::vector<std::string>{"undated", "c", "e", "d", "a", "b"}));
}

// Amounts and range ends follow different rules here. Every row of a day counts in the sums, but a
// return of type 18 marks the range only while no ordinary row has been met.
TEST(ConsumerSalesBook, DaysGroupRangesAndSums) {
    // The return is the earliest row of its day. If the first row simply opened the range, ER-CTRL
    // would stand as its start instead of C-1.
    auto er = line("05/03/2025", "2025-03-05 07:00:00", "ER-CTRL", "ER: X1", "18", "-11.30");
    auto first = line("05/03/2025", "2025-03-05 08:00:00", "C-1", "FAE A", "01", "10.00");
    auto last = line("05/03/2025", "2025-03-05 18:00:00", "C-2", "FAE B", "11", "20.00");
    auto only_er = line("10/02/2025", "2025-02-10 10:00:00", "OLD-CTRL", "ER: Y2", "18", "-5.00");
    // The rows go in out of order, so the ranges below come out right only if they are grouped
    // after sorting.
    ConsumerSalesGroupedDayHorizontal report("", business(), march(), {last, er, first, only_er}, {}, {});
    const auto& days = report.day_rows();
    // An ASSERT, because the lines below index both days and would read past the vector if one
    // were absent.
    ASSERT_EQ(days.size(), 2u);
    // A return against an earlier month forms its own day, listed first.
    EXPECT_EQ(days[0].fecha, "10/02/2025");
    EXPECT_EQ(days[0].del_control, "OLD-CTRL");
    EXPECT_EQ(days[0].del_code, "ER: Y2");
    EXPECT_EQ(days[0].total.to_string(), "-5.00");
    // The first ordinary row displaces what the return event set; the last one closes the range.
    EXPECT_EQ(days[1].del_control, "C-1");
    EXPECT_EQ(days[1].del_code, "FAE A");
    EXPECT_EQ(days[1].al_control, "C-2");
    EXPECT_EQ(days[1].al_code, "FAE B");
    // The return lowers the day although it is not in the range: -11.30 + 10.00 + 20.00 = 18.70.
    EXPECT_EQ(days[1].gravadas_locales.to_string(), "18.70");
    // The day takes the stamp of its last row, not of its first.
    EXPECT_EQ(days[1].fecha_sort, "2025-03-05 18:00:00");
}

TEST(ConsumerSalesBook, DetailedBookOverThreePages) {
    fixtures::TempDir dir;
    std::vector<ConsumerSalesBookRow> rows;
    rows.push_back(line("01/03/2025", "2025-03-01 08:00:00", "DTE-01-1", "FAE A1B2C3D4000040008000000000000001"));
    rows.push_back(
        line("01/03/2025", "2025-03-01 08:00:01", "DTE-01-1", "ER: A1B2C3D4000040008000000000000001", "18", "-56.50"));
    rows.back().numero_resolucion = "N/A";
    // With the two rows above this makes 82 lines, which end the table on the second page with too
    // little room for the summary. A change of row height, margins or font size moves these page
    // breaks, and the count then has to be chosen again.
    for (int i = 0; i < 80; ++i) rows.push_back(line("02/03/2025", "2025-03-02 08:00:00", "C", "FAE X", "01", "1.00"));
    // The summary is printed as given and not worked out from the rows, which add up to 113.00 -
    // 56.50 + 80.00 = 136.50. Its own figures agree with each other: 100.00 + 13.00 - 56.50 =
    // 56.50.
    BookSummary summary;
    summary.ventas_netas_gravadas = d("100.00");
    summary.iva_debito = d("13.00");
    summary.er = d("-56.50");
    summary.total_general = d("56.50");
    Json info = business();
    // Holds letters outside the WinAnsi set, such as Ł and ễ, next to characters that markup would
    // swallow. The name has to come back from the page unchanged, so it needs both a font that has
    // the glyphs and escaping of & and <.
    info.as_object()["name_legal"] = "Łódź Nguyễn & Cía. <SA>";
    ConsumerSalesDetailedHorizontal report("", info, march(), rows, ConsumerSalesTotals{}, summary);
    const fs::path pdf = dir.path() / "IVA_VENTAS_CF_12345_2025_03_DET.pdf";
    const auto outcome = report.export_to_pdf(pdf.string());
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.path, pdf.string());
    const std::string info_text = run_tool("pdfinfo", {QString::fromStdString(pdf.string())});
    EXPECT_NE(info_text.find("Pages:           3"), std::string::npos) << info_text;
    // Letter paper lying on its side: 11 by 8.5 inches at 72 points each.
    EXPECT_NE(info_text.find("792 x 612 pts (letter)"), std::string::npos);
    const auto pages = pdf_page_texts(pdf);
    ASSERT_EQ(pages.size(), 3u);
    // Page numbers are checked on all three pages, the column headers only on the first two, since
    // the last page has no table.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NE(pages[k].find("Página " + std::to_string(k + 1) + " de 3"), std::string::npos);
        if (k == 2) continue;
        EXPECT_NE(pages[k].find("Código de Generación"), std::string::npos) << pages[k];  // header rows repeat
        EXPECT_NE(pages[k].find("Zona Franca"), std::string::npos);
    }
    // The summary and signature do not fit under the table: they start the last page whole.
    EXPECT_NE(pages[1].find("Totales"), std::string::npos);
    EXPECT_EQ(pages[1].find("Resumen de Operaciones"), std::string::npos);
    // Position 0 means that no text comes before the summary on the page, not even a repeated
    // table header.
    EXPECT_EQ(pages[2].find("Resumen de Operaciones"), 0u) << pages[2];
    EXPECT_NE(pages[0].find("Libro de IVA Consumidores Finales — Detallado por DTE | del: 01/03/2025 al 31/03/2025"),
              std::string::npos);
    EXPECT_NE(pages[0].find("Łódź Nguyễn & Cía. <SA>"), std::string::npos) << pages[0];
    EXPECT_NE(pages[0].find("FAE A1B2C3D4000040008000000000000001"), std::string::npos);
    EXPECT_NE(pages[0].find("ER: A1B2C3D4000040008000000000000001"), std::string::npos);
    EXPECT_NE(pages[0].find("-56.50"), std::string::npos);
    EXPECT_NE(pages[2].find("Eventos de Retorno (ER) $-56.50"), std::string::npos) << pages[2];
    EXPECT_NE(pages[2].find("Total General Ventas $56.50"), std::string::npos);
    EXPECT_NE(pages[2].find("Contador"), std::string::npos);
    const std::string fonts = run_tool("pdffonts", {QString::fromStdString(pdf.string())});
    EXPECT_NE(fonts.find("Helvetica-Bold"), std::string::npos);
    // The columns of pdffonts are name, type, encoding and embedded. Plain text must stay in the
    // standard Helvetica, not embedded, even though the business name needs other glyphs. The
    // space required after the name keeps Helvetica-Bold from matching.
    EXPECT_EQ(std::regex_search(fonts, std::regex(R"(Helvetica\s+Type 1\s+WinAnsi\s+no)")), true) << fonts;
}

TEST(ConsumerSalesBook, VerticalLayoutEmptyMonthAndRangeCells) {
    fixtures::TempDir dir;
    // No rows: header rows, totals of $0.00, summary and signature.
    {
        // An empty month is a valid book: the export must succeed with no rows and with totals and
        // summary left at their defaults.
        ConsumerSalesGroupedDayVertical report("", business(), march(), {}, {}, {});
        const fs::path pdf = dir.path() / "empty.pdf";
        ASSERT_TRUE(report.export_to_pdf(pdf.string()).ok);
        EXPECT_NE(run_tool("pdfinfo", {QString::fromStdString(pdf.string())}).find("612 x 792 pts (letter)"),
                  std::string::npos);
        const auto pages = pdf_page_texts(pdf);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_NE(pages[0].find("Agrupado por Día (Vertical)"), std::string::npos);
        // Eight zeros, one for each amount column: exempt, not subject, taxable, four kinds of
        // export and the total.
        EXPECT_NE(pages[0].find("Totales $0.00 $0.00 $0.00 $0.00 $0.00 $0.00 $0.00 $0.00"), std::string::npos)
            << pages[0];
        EXPECT_NE(pages[0].find("Resumen de Operaciones"), std::string::npos);
        EXPECT_NE(pages[0].find(std::string(38, '_') + " Contador"), std::string::npos);
    }
    // Only the dd/mm/yyyy layout loses its century; text in another layout comes back untouched.
    EXPECT_EQ(ConsumerSalesGroupedDayVertical::short_date("10/03/2025"), "10/03/25");
    EXPECT_EQ(ConsumerSalesGroupedDayVertical::short_date("2025-03-10"), "2025-03-10");
    // Two rows of one date: one line, control range over code range.
    auto a = line("10/03/2025", "2025-03-10 08:00:00", "CTRL-A", "FAE CODEA", "01", "1.00");
    auto b = line("10/03/2025", "2025-03-10 09:00:00", "CTRL-B", "FAE CODEB", "01", "2.00");
    // The later row is passed first, yet the printed range must start at CTRL-A.
    ConsumerSalesGroupedDayHorizontal report("", business(), march(), {b, a}, {}, {});
    const fs::path pdf = dir.path() / "grouped.pdf";
    ASSERT_TRUE(report.export_to_pdf(pdf.string()).ok);
    const auto pages = pdf_page_texts(pdf);
    ASSERT_EQ(pages.size(), 1u);
    // One line for the day: control range over code range, the sum of both rows.
    for (const char* piece : {"Del: CTRL-A al CTRL-B", "Del: FAE CODEA al FAE CODEB", "10/03/2025 0.00 0.00 3.00"})
        EXPECT_NE(pages[0].find(piece), std::string::npos) << piece << "\n" << pages[0];
    // Searches again from just after the first CTRL-B, so a second line carrying the same range
    // would be found.
    EXPECT_EQ(pages[0].find("CTRL-A al CTRL-B", pages[0].find("CTRL-B") + 1), std::string::npos);
    // The same two rows in the upright layout: the code range is joined by a dash and the year has
    // two digits, while the control range and the sums stay the same.
    ConsumerSalesGroupedDayVertical vertical("", business(), march(), {b, a}, {}, {});
    const fs::path vpdf = dir.path() / "vertical.pdf";
    ASSERT_TRUE(vertical.export_to_pdf(vpdf.string()).ok);
    const std::string vtext = pdf_page_texts(vpdf)[0];
    for (const char* piece : {"Del: CTRL-A al CTRL-B", "FAE CODEA - FAE CODEB", "10/03/25 0.00 0.00 3.00"})
        EXPECT_NE(vtext.find(piece), std::string::npos) << piece << "\n" << vtext;
}

TEST(ConsumerSalesBook, WorkbooksOfDetailedAndGroupedLayouts) {
    fixtures::TempDir dir;
    auto read = [](const fs::path& path) { return fixtures::read_workbook(path); };
    auto a = line("10/03/2025", "2025-03-10 08:00:00", "CTRL-A", "FAE CODEA", "01", "1.50");
    auto b = line("10/03/2025", "2025-03-10 09:00:00", "CTRL-B", "=1+1", "01", "2.00");
    // The position in this list is the column index used below: 8 is the taxable amount and 13 the
    // total, which is column N in the sheet. Both layouts must produce the same headers.
    const std::vector<std::string> headers{"Fecha",
                                           "Número de Resolución",
                                           "Número de Control Del",
                                           "Número de Control Al",
                                           "Código Generación Del",
                                           "Código Generación Al",
                                           "Exentas Locales",
                                           "No Sujetas",
                                           "Gravadas Locales",
                                           "Exportaciones — Dentro de CA",
                                           "Exportaciones — Fuera de CA",
                                           "Exportaciones — Servicios",
                                           "Exportaciones — Zona Franca y DPA",
                                           "Total"};
    auto header_row = [&](const Json& book) {
        std::vector<std::string> out;
        for (const auto& v : book.at("rows").as_array().at(0).as_array()) out.emplace_back(v.as_string());
        return out;
    };

    ConsumerSalesDetailedHorizontal detailed("", business(), march(), {b, a}, {}, {});
    const fs::path x1 = dir.path() / "d.xlsx";
    ASSERT_TRUE(detailed.export_to_excel(x1.string()).ok);
    const Json book1 = read(x1);
    // Stops before any cell is read if the reader handed back an error instead of a book.
    ASSERT_FALSE(book1.as_object().contains("error"));
    EXPECT_EQ(book1.at("title").as_string(), "IVA Ventas CF");
    EXPECT_EQ(header_row(book1), headers);
    const auto& r1 = book1.at("rows").as_array();
    ASSERT_EQ(r1.size(), 4u);  // header, two lines, TOTAL
    EXPECT_EQ(r1[1].as_array()[4].as_string(), "FAE CODEA");  // sorted, prefix kept
    EXPECT_EQ(r1[2].as_array()[4].as_string(), "=1+1");       // a formula-looking code stays a text
    EXPECT_DOUBLE_EQ(r1[1].as_array()[8].to_number<double>(), 1.5);
    // The label sits in the last text column, directly before the first amount at index 6.
    EXPECT_EQ(r1[3].as_array()[5].as_string(), "TOTAL");
    // Function 109 of SUBTOTAL adds the visible rows only, so the total follows a filter set by
    // the user. The range N2:N3 covers the two lines under the header and must grow with the
    // number of rows.
    EXPECT_EQ(r1[3].as_array()[13].as_string(), "=SUBTOTAL(109,N2:N3)");

    ConsumerSalesGroupedDayVertical grouped("", business(), march(), {b, a}, {}, {});
    const fs::path x2 = dir.path() / "g.xlsx";
    ASSERT_TRUE(grouped.export_to_excel(x2.string()).ok);
    const Json book2 = read(x2);
    ASSERT_FALSE(book2.as_object().contains("error"));
    EXPECT_EQ(book2.at("title").as_string(), "IVA Ventas CF Agrupado");
    EXPECT_EQ(header_row(book2), headers);
    const auto& r2 = book2.at("rows").as_array();
    ASSERT_EQ(r2.size(), 3u);  // one day line
    // The workbook keeps the four-digit year, although the PDF of this same layout shortens it.
    EXPECT_EQ(r2[1].as_array()[0].as_string(), "10/03/2025");
    EXPECT_EQ(r2[1].as_array()[2].as_string(), "CTRL-A");
    EXPECT_EQ(r2[1].as_array()[3].as_string(), "CTRL-B");
    // Both rows of the day are added: 1.50 + 2.00 = 3.50.
    EXPECT_DOUBLE_EQ(r2[1].as_array()[13].to_number<double>(), 3.5);
}
