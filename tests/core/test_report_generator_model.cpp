// Book file names and output paths, subject identifiers, sort stamps and the
// consumer-sales summary figures.
#include <gtest/gtest.h>

#include <filesystem>

#include "fiscora/models/report_generator_model.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
using fiscora::fixtures::TempDir;
using M = ReportGeneratorModel;

// Pins the names and paths of the tax books, the identifiers and stamps used in their rows, and
// the consumer-sales summary. A file name is put together from the registration number, year,
// two-digit month, layout suffix and extension; the path helpers either keep the chosen file or
// put such a name in its folder. The summary cases build rows from decimal text, pass them to
// consumer_sales_figures and compare the results as text, so that scale and rounding are checked
// as well as value.
TEST(BookFileNames, NamesPerBookLayoutAndExtension) {
    EXPECT_EQ(M::build_consumer_sales_output_filename("12345", "2025", "3", "grouped_day_vertical"),
              "IVA_VENTAS_CF_12345_2025_03_AGRUP_VERT.pdf");
    // A month given as "3" or "03" prints as "03", so padding must not be applied twice.
    EXPECT_EQ(M::build_consumer_sales_output_filename("12345", "2025", "03", "grouped_day", "xlsx"),
              "IVA_VENTAS_CF_12345_2025_03_AGRUP.xlsx");
    // The extension is accepted with or without its dot. A workbook has no vertical variant in its
    // name, so "_VERT" is dropped while "_AGRUP" stays.
    EXPECT_EQ(M::build_consumer_sales_output_filename("12345", "2025", "3", "grouped_day_vertical", ".xlsx"),
              "IVA_VENTAS_CF_12345_2025_03_AGRUP.xlsx");
    // The detailed layout adds "_DET" only to PDF names; the workbook gets no suffix.
    EXPECT_EQ(M::build_consumer_sales_output_filename("12345", "2025", "12", "detailed", "xlsx"),
              "IVA_VENTAS_CF_12345_2025_12.xlsx");
    EXPECT_EQ(M::build_consumer_sales_output_filename("12345", "2025", "3"), "IVA_VENTAS_CF_12345_2025_03_DET.pdf");
    EXPECT_EQ(M::build_purchases_output_filename("12345", "2025", "3", "double_row"),
              "IVA_COMPRAS_12345_2025_03_DOBLE_FILA.pdf");
    EXPECT_EQ(M::build_purchases_output_filename("12345", "2025", "3", "double_row", "xlsx"),
              "IVA_COMPRAS_12345_2025_03.xlsx");
    EXPECT_EQ(M::build_sales_contributor_output_filename("12345", "2025", "3", "detailed_extended"),
              "IVA_VENTAS_C_12345_2025_03_DET_EXT.pdf");
    EXPECT_EQ(M::build_purchases_output_filename("12345", "2025", "3", "compact"),
              "IVA_COMPRAS_12345_2025_03_COMPACT.pdf");
    // A month that is not a number throws instead of ending up in a file name.
    EXPECT_THROW(M::build_consumer_sales_output_filename("12345", "2025", "marzo"), std::invalid_argument);
}

TEST(BookFileNames, OutputPathKeepsAChosenFileOrNamesOneInItsFolder) {
    TempDir dir;
    const std::string folder = dir.path().string();
    VatBookContext context;
    context.nrc = "12345";
    context.year = "2025";
    context.month = 3;
    namespace fs = std::filesystem;
    // A last part without an extension is not kept as the file name: "libro" is dropped and the
    // standard name goes into its parent folder.
    EXPECT_EQ(M::_build_consumer_sales_output_path(folder + "/libro", context, "detailed"),
              (fs::path(folder) / "IVA_VENTAS_CF_12345_2025_03_DET.pdf").string());
    // Any extension marks a chosen file, so even ".txt" is returned unchanged and not corrected to
    // ".pdf".
    EXPECT_EQ(M::_build_consumer_sales_output_path(folder + "/x.txt", context, "detailed"), folder + "/x.txt");
    // An existing folder whose name has a dot is still a folder: the name goes beside it.
    fs::create_directory(dir.path() / "a.b");
    EXPECT_EQ(M::_build_purchases_output_path(folder + "/a.b", context, "double_row", "xlsx"),
              (fs::path(folder) / "IVA_COMPRAS_12345_2025_03.xlsx").string());
    // An empty choice falls back to the current folder, written as "." in the result.
    EXPECT_EQ(M::_build_sales_contributor_output_path("", context, "detailed"),
              (fs::path(".") / "IVA_VENTAS_C_12345_2025_03_DET.pdf").string());
}

TEST(BookContextHelpers, SubjectIdentifierAndPlainCodes) {
    // The first identifier wins if anything is left after trimming; otherwise the second is used,
    // trimmed too. Two empty ones give an empty text, not an error.
    EXPECT_EQ(_resolve_subject_identifier("  0614 ", "123"), "0614");
    EXPECT_EQ(_resolve_subject_identifier("  ", " 123456789 "), "123456789");
    EXPECT_EQ(_resolve_subject_identifier("", ""), "");
    // The type prefix before the blank is removed, then the hyphens, and the letters are put in
    // upper case.
    EXPECT_EQ(book_plain_code("FAE a1b2c3d4-0000-4000-8000-000000000001"), "A1B2C3D4000040008000000000000001");
    EXPECT_EQ(book_plain_code("FEXE 1-2"), "12");
    EXPECT_EQ(book_plain_code("ER: a-1"), "ER:A1");  // display codes keep their prefix
}

TEST(BookContextHelpers, SortStampFromIdentification) {
    // A null time leaves "horEmi" out of the object altogether, which is a different input from an
    // empty text.
    auto dte = [](const char* date, const char* time) {
        JsonObject ident{{"fecEmi", date}};
        if (time) ident["horEmi"] = time;
        return Json(JsonObject{{"identificacion", ident}});
    };
    // Stamps are brought to whole seconds: "08:05" gains ":00" and a fraction is cut. Without a
    // time the date stands alone, and without a date the stamp is empty even if a time is given.
    EXPECT_EQ(document_sort_stamp(dte("2025-03-10", "08:05")), "2025-03-10 08:05:00");
    EXPECT_EQ(document_sort_stamp(dte("2025-03-10", "08:05:07.123")), "2025-03-10 08:05:07");
    EXPECT_EQ(document_sort_stamp(dte("2025-03-10", nullptr)), "2025-03-10");
    EXPECT_EQ(document_sort_stamp(dte("", "08:05")), "");
}

namespace {
// Amounts are parsed from text so that no binary rounding enters, and the total is derived from
// the three parts so that a row cannot contradict itself.
ConsumerSalesBookRow row(const char* type, const char* code, const char* exentas, const char* no_sujetas,
                         const char* gravadas) {
    ConsumerSalesBookRow r;
    r.tipo_documento = type;
    r.numero = r.del_code = r.al_code = code;
    r.exentas = Decimal::from_string(exentas);
    r.no_sujetas = Decimal::from_string(no_sujetas);
    r.gravadas_locales = Decimal::from_string(gravadas);
    r.total = r.exentas + r.no_sujetas + r.gravadas_locales;
    return r;
}
}  // namespace

TEST(BookSummaryFigures, ReturnEventsLeaveTheTaxedBaseAndReduceTheGeneralTotal) {
    const auto figures = consumer_sales_figures({
        row("01", "FAE 1", "10.00", "0", "1234.56"),
        row("18", "ER: 1", "0", "0", "-56.50"),
    });
    const auto& s = figures.summary;
    // The net base comes from the 1234.56 of the sales row alone: divided by 1.13 it gives
    // 1092.53, and the remaining 142.03 is the tax. The return event of -56.50 is left out of
    // both.
    EXPECT_EQ(s.ventas_netas_gravadas.to_string(), "1092.53");
    EXPECT_EQ(s.iva_debito.to_string(), "142.03");
    EXPECT_EQ(s.total_ventas_locales.to_string(), "1244.56");
    // The return enters only here: 10.00 + 1234.56 = 1244.56 local sales, less 56.50 gives
    // 1188.06.
    EXPECT_EQ(s.total_general.to_string(), "1188.06");
    ASSERT_TRUE(s.er.has_value());
    EXPECT_EQ(s.er->to_string(), "-56.50");
    // Unlike the summary base, the column total does include the return: 1234.56 - 56.50 =
    // 1178.06.
    EXPECT_EQ(figures.totals.gravadas_locales.to_string(), "1178.06");
    EXPECT_EQ(figures.totals.total.to_string(), "1188.06");
}

TEST(BookSummaryFigures, ExactSumsRoundHalfUpAndNoErWhenZero) {
    // Three non-subject amounts summing exactly to 1.005 (as doubles the sum is below it).
    const auto figures = consumer_sales_figures({
        row("01", "FAE 1", "0", "0.1", "0"),
        row("01", "FAE 2", "0", "0.2", "0"),
        row("01", "FAE 3", "0", "0.705", "0"),
    });
    // 0.1 + 0.2 + 0.705 is exactly 1.005, which rounds half up to 1.01. The column total below
    // keeps the unrounded sum, so rounding must happen only in the summary.
    EXPECT_EQ(figures.summary.ventas_no_sujetas.to_string(), "1.01");
    EXPECT_EQ(figures.totals.no_sujetas.to_string(), "1.005");
    // Without a return the figure is absent rather than zero, so callers have to test for it
    // before reading it.
    EXPECT_FALSE(figures.summary.er.has_value());
    EXPECT_EQ(figures.summary.ventas_netas_gravadas.to_string(), "0.00");
    EXPECT_EQ(figures.summary.iva_debito.to_string(), "0.00");
}
