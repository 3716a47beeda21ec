// The workbook writer of the VAT books, read back with python3-openpyxl.
#include <gtest/gtest.h>


#include <cmath>
#include <filesystem>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/models/reports/core/base_excel_report.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/logging_utils.h"
#include "fixtures/temp_dir.h"
#include "fixtures/workbook_reader.h"

using namespace fiscora;
using namespace fiscora::reports;
namespace fs = std::filesystem;

namespace {

// Builds small workbooks through a generator whose sheet name and headers each test can change,
// then reads the saved file back and checks its cells, table, totals and widths. Rows and the
// indexes of the numeric columns go in through the constructor, build() writes the file and
// answers ok and path, and read_workbook turns the file into JSON for the comparisons. One test
// covers a filled table, one the cases without amount columns or without rows, and the last covers
// builds that fail. A test changes sheet and headers before build(), which is when they take
// effect.
class Writer final : public BaseExcelGenerator {
public:
    using BaseExcelGenerator::BaseExcelGenerator;
    std::string sheet = "IVA Ventas CF";
    std::vector<std::string> headers{"N", "Fecha", "Codigo", "Tipo", "Control", "Exentas", "Gravadas", "Total"};
    std::string get_sheet_name() override { return sheet; }
    std::vector<std::string> get_column_headers() override { return headers; }
};

}  // namespace

TEST(WorkbookWriter, TableTotalsFormatsAndTexts) {
    fixtures::TempDir dir;
    const fs::path path = dir.path() / "book.xlsx";
    std::vector<std::vector<XlValue>> rows{
        {1LL, std::string("01/03/2025"), std::string("=1+1"), std::string("01"), std::string("DTE-1"),
         Decimal::from_string("10.25"), 100.5, Decimal::from_string("110.75")},
        {2LL, std::string("02/03/2025"), std::string("FAE 0001"), std::string("01"), std::string("DTE-2"),
         std::string("n/a"), 1.0, 2.0},
        {3LL, std::string("03/03/2025")},  // short: filled with empty cells
    };
    // Columns 0, 5, 6 and 7 are declared numeric: A is expected with the format "0", F to H with
    // two decimals.
    Writer writer(path.string(), rows, {0, 5, 6, 7});
    // Excel allows 31 characters in a sheet name, so 40 must come back cut to 31.
    writer.sheet = std::string(40, 'S');
    writer.headers[4] = std::string(100, 'C');
    const auto outcome = writer.build();
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.path, path.string());

    const Json book = fixtures::read_workbook(path);
    // The reader reports its own failure as an "error" member; stopping here shows that text
    // instead of a failed lookup further down.
    ASSERT_FALSE(book.as_object().contains("error")) << json_text::compact(book);
    EXPECT_EQ(book.at("title").as_string(), std::string(31, 'S'));
    EXPECT_EQ(book.at("freeze").as_string(), "A2");
    EXPECT_EQ(book.at("height").to_number<double>(), 30.0);
    // Header plus three data rows give A1:H4; the totals in row 5 stay outside the table.
    EXPECT_EQ(json_text::compact(book.at("tables")), R"([["A1:H4","TableStyleMedium2"]])");
    // A cell reads back as value, data type, number format and a flag that is true here for the
    // header and TOTAL and false for the others.
    EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, "A2", 4)), R"([1,"n","0",false])");
    EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, "C2", 4)), R"(["=1+1","s","General",false])");  // a text stays a text
    EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, "F2", 4)), R"([10.25,"n","#,##0.00",false])");
    // The format follows the column, the type follows the value: a text in an amount column stays
    // "s".
    EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, "F3", 4)), R"(["n/a","s","#,##0.00",false])");
    EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, "A1", 4)), R"(["N","s","General",true])");
    EXPECT_TRUE(fixtures::workbook_cell(book, "C4").is_null());
    // TOTAL in E below the data, subtotals under F to H, none under A.
    EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, "E5", 4)), R"(["TOTAL","s","General",true])");
    EXPECT_TRUE(fixtures::workbook_cell(book, "A5").is_null());
    for (const char* col : {"F", "G", "H"}) {
        const std::string ref = std::string(col) + "5";
        // For F the formula is =SUBTOTAL(109,F2:F4). Function 109 sums visible rows only, so the
        // total follows a filter set on the table.
        EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, ref.c_str(), 4)),
                  "[\"=SUBTOTAL(109," + std::string(col) + "2:" + col + "4)\",\"f\",\"#,##0.00\",false]");
    }
    // Widths are stored as Excel stores a width of n characters of the default font.
    auto stored = [](double n) {
        // A width of 8 gives 8 * 7 + 5 = 61 pixels, and 61 / 7 * 256 = 2230.86 is cut to 2230, so
        // 8.7109375 is stored. Multiples of 1/256 are exact in a double, which allows EXPECT_EQ.
        const double pixels = std::floor(n * 7 + 0.5) + 5;
        return std::floor(pixels / 7 * 256) / 256;
    };
    const auto& widths = book.at("widths").as_object();
    EXPECT_EQ(widths.at("A").to_number<double>(), stored(15));  // numeric, column 0 included
    EXPECT_EQ(widths.at("F").to_number<double>(), stored(15));
    EXPECT_EQ(widths.at("D").to_number<double>(), stored(8));   // "Tipo" over "01": at least 8
    EXPECT_EQ(widths.at("E").to_number<double>(), stored(60));  // 100 characters: at most 60
    EXPECT_EQ(widths.at("B").to_number<double>(), stored(10 * 1.15));
}

TEST(WorkbookWriter, NoAmountColumnsAndNoRows) {
    fixtures::TempDir dir;
    const fs::path only_numbers = dir.path() / "a.xlsx";
    // Column 0 takes no subtotal, so nothing is left to add up. The row has two values, yet the
    // table still spans all eight headers.
    Writer a(only_numbers.string(), {{1LL, std::string("x")}}, {0});
    ASSERT_TRUE(a.build().ok);
    Json book = fixtures::read_workbook(only_numbers);
    EXPECT_EQ(book.at("max_row").to_number<int>(), 2);  // no TOTAL row
    EXPECT_EQ(json_text::compact(book.at("tables")), R"([["A1:H2","TableStyleMedium2"]])");

    const fs::path empty = dir.path() / "b.xlsx";
    Writer b(empty.string(), {}, {0, 5, 6, 7});
    ASSERT_TRUE(b.build().ok);
    book = fixtures::read_workbook(empty);
    EXPECT_EQ(json_text::compact(book.at("tables")), R"([["A1:H2","TableStyleMedium2"]])");  // one empty data row
    // The blank row 2 moves the totals to row 3, so the subtotal covers F2:F2 and its range does
    // not run backwards.
    EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, "E3", 4)), R"(["TOTAL","s","General",true])");
    EXPECT_EQ(json_text::compact(fixtures::workbook_cell(book, "F3", 4)), R"x(["=SUBTOTAL(109,F2:F2)","f","#,##0.00",false])x");
}

TEST(WorkbookWriter, AFailingBuildAnswersFalseLogsAndLeavesNoFile) {
    fixtures::TempDir dir;
    auto logger = get_logger("fiscora.models.reports.core.base_excel_report");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Level and message only: without a time stamp the start of the line can be compared.
    sink->set_pattern("%l|%v");
    logger->sinks().push_back(sink);
    const fs::path path = dir.path() / "bad.xlsx";
    Writer bad_name(path.string(), {{1LL}}, {0});
    // Square brackets are not allowed in an Excel sheet name.
    bad_name.sheet = "Ventas [marzo]";
    const auto outcome = bad_name.build();
    // Nine values under eight headers: a row may be shorter than the header, but not longer.
    Writer too_wide(path.string(), {std::vector<XlValue>(9, std::string("x"))}, {});
    const auto wide = too_wide.build();
    // Taken off before the first check, so that an early return from ASSERT_EQ cannot leave the
    // sink on the logger.
    logger->sinks().pop_back();
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.path.empty());
    EXPECT_FALSE(wide.ok);
    // Both builds aim at the same path, so an empty folder shows that neither left a finished or a
    // partial file in it.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("error|Excel build failed: sheet name refused", 0), 0u) << lines[0];
}
