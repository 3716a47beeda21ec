// Amount texts, bare document numbers and the operations summary of the VAT books.
#include <gtest/gtest.h>

#include "fiscora/models/reports/taxes/base_tax_report.h"

using namespace fiscora;
using namespace fiscora::reports;

// Pins how each kind of amount turns into text: two decimals, commas between thousands, and "0.00"
// for whatever is not a usable number, such as an empty value, NaN or a text with commas.
TEST(BaseTaxReport, AmountTexts) {
    struct Case {
        AmountValue value;
        const char* fmt;
    };
    // Ties go to the even digit: 2.345 becomes 2.34 and 2.355 becomes 2.36. 999.995 rounds up into
    // a new thousands group, and -0.001 rounds to zero and loses its sign.
    const Case cases[] = {
        {Decimal::from_string("1509.73"), "1,509.73"},
        {Decimal::from_string("2.345"), "2.34"},  // half to even
        {Decimal::from_string("2.355"), "2.36"},
        {2.675, "2.68"},  // read from its shortest text, not from the binary value (printf gives 2.67)
        {-12.5, "-12.50"},
        {1234567.891, "1,234,567.89"},
        {Decimal::from_string("-1234.5"), "-1,234.50"},
        {Decimal::from_string("999.995"), "1,000.00"},
        {(long long)(0), "0.00"},
        {std::string(" 1,000 "), "0.00"},  // not a number
        {std::string("17.5"), "17.50"},
        {std::monostate{}, "0.00"},
        {std::numeric_limits<double>::quiet_NaN(), "0.00"},
        {Decimal::from_string("-0.001"), "0.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BaseTaxReport::_fmt(c.value), c.fmt);
        // The currency form puts the dollar sign before the minus, so -12.5 reads "$-12.50".
        EXPECT_EQ(BaseTaxReport::_fmt_currency(c.value), std::string("$") + c.fmt);
    }
}

// The expected result is the last word set off by blanks, so "  CCF  X Y9 " gives "Y9". A prefix
// without a blank after it is kept, as in "ER:1A2B", and a missing value gives an empty text.
TEST(BaseTaxReport, CleanDocumentNumbers) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"ER: 1A2B", "1A2B"},         {"INV: 77   ", "77"},   {"FAE 000123", "000123"},
        {"DTE-01-ABC", "DTE-01-ABC"}, {"", ""},               {std::nullopt, ""},
        {"  CCF  X Y9 ", "Y9"},       {"ER:1A2B", "ER:1A2B"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(BaseTaxReport::_clean_doc_number(input), expected);
}

namespace {

// The smallest concrete report: a dummy title and an empty main table, enough to call the
// inherited _build_resumen_table.
class Report final : public BaseTaxReport {
public:
    Report() : BaseTaxReport("unused.pdf", JsonObject{}, ReportPeriod{}) {}
    std::string get_report_title() override { return "t"; }
    std::vector<FlowablePtr> build_main_table() override { return {}; }
};

// 1-based rows that carry the totals background.
std::vector<int> shaded_rows(Table& table, const ReportTheme& theme) {
    // Text of zero width never has to break, so the layout does not depend on font metrics.
    struct Zero final : TextMeasurer {
        double width(std::string_view, FontWeight, double) const override { return 0; }
    } measurer;
    // The layout pass runs before the cell styles are read, here and in the theme test below.
    table.wrap(measurer, 600);
    std::vector<int> out;
    for (int r = 0; r < table.row_count(); ++r) {
        // cell_style takes the column first and the row second. Column 0 stands for the whole row,
        // and a cell without a background is skipped.
        const auto& bg = table.cell_style(0, r).background;
        if (bg && *bg == theme.COLOR_TOTALS_BG) out.push_back(r + 1);
    }
    return out;
}

}  // namespace

TEST(BaseTaxReport, OperationsSummaryRowsAndShading) {
    Report report;
    // Eight entries give eight rows, the zero amounts included. The shaded ones are row 4, the
    // local sales total, and row 8, the grand total.
    OperationsSummary summary{{"ventas_netas_gravadas", Decimal(100)}, {"iva_debito", Decimal(13)},
                              {"iva_retenido", Decimal(0)},           {"total_ventas_locales", Decimal(113)},
                              {"ventas_exentas", Decimal(0)},         {"ventas_exterior", Decimal(0)},
                              {"ventas_no_sujetas", Decimal(0)},      {"total_general", Decimal::from_string("56.50")}};
    auto flowables = report._build_resumen_table(summary);
    ASSERT_EQ(flowables.size(), 2u);
    auto* title = dynamic_cast<Paragraph*>(flowables[0].get());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->runs().at(0).text, "Resumen de Operaciones");
    // Keeps the heading from being left alone at the foot of a page while its table moves to the
    // next.
    EXPECT_TRUE(title->keep_with_next());
    EXPECT_DOUBLE_EQ(title->space_before(), 14);
    auto* table = dynamic_cast<Table*>(flowables[1].get());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->row_count(), 8);
    EXPECT_EQ(table->h_align(), Align::Left);
    EXPECT_EQ(shaded_rows(*table, report.theme), (std::vector<int>{4, 8}));

    // "er" is optional. When present it adds a row just above the grand total, which moves from
    // row 8 to row 9.
    summary["er"] = Decimal::from_string("-56.50");
    flowables = report._build_resumen_table(summary);
    // The table has to be fetched again, because assigning the new list released the flowables the
    // old pointer led to.
    table = dynamic_cast<Table*>(flowables[1].get());
    ASSERT_EQ(table->row_count(), 9);
    EXPECT_EQ(shaded_rows(*table, report.theme), (std::vector<int>{4, 9}));
    // Reads the table through the captured pointer with zero-based indexes, so row 7 here is row 8
    // in the result of shaded_rows.
    auto cell_text = [&](int row, int col) {
        auto* p = dynamic_cast<Paragraph*>(table->rows()[row][col].flowables.at(0).get());
        return p->runs().at(0).text;
    };
    EXPECT_EQ(cell_text(7, 0), "Eventos de Retorno (ER)");
    EXPECT_EQ(cell_text(7, 1), "$-56.50");
    EXPECT_EQ(cell_text(8, 0), "Total General Ventas");
    EXPECT_EQ(cell_text(8, 1), "$56.50");
    EXPECT_EQ(cell_text(1, 0), "IVA (Débito Fiscal)");

    // Unlike "er", this entry is required: leaving it out throws instead of printing a zero row.
    summary.erase("ventas_exterior");
    EXPECT_THROW(report._build_resumen_table(summary), std::invalid_argument);
}

TEST(ReportTheme, TableStyleOfHeaderDataAndTotals) {
    const ReportTheme theme;
    struct Zero final : TextMeasurer {
        double width(std::string_view, FontWeight, double) const override { return 0; }
    } measurer;
    // Builds a two-column table, styles it with the theme's commands and lays it out, so the
    // checks see the final style of a cell and not the list of commands.
    auto styled = [&](int rows, int headers, std::vector<int> numeric, bool totals,
                      std::vector<TableStyleCommand> extra = {}) {
        auto table = std::make_shared<Table>(std::vector<std::vector<Cell>>(rows, std::vector<Cell>{"a", "1"}),
                                             std::vector<double>{50, 50}, headers);
        table->set_style(theme.get_dynamic_table_style(rows, headers, numeric, totals, extra));
        table->wrap(measurer, 500);
        return table;
    };
    // One header row, two data rows, totals.
    auto t = styled(4, 1, {1}, true);
    EXPECT_EQ(t->cell_style(0, 0).background, theme.COLOR_HEADER_BG);
    EXPECT_EQ(t->cell_style(0, 0).font, "Helvetica-Bold");
    EXPECT_DOUBLE_EQ(t->cell_style(0, 0).size, 8.5);
    // Striping starts with the second data row: row 1 stays without a background and row 2 gets
    // the alternate colour.
    EXPECT_FALSE(t->cell_style(0, 1).background.has_value());
    EXPECT_EQ(t->cell_style(0, 2).background, theme.COLOR_ALT_ROW);
    EXPECT_EQ(t->cell_style(0, 3).background, theme.COLOR_TOTALS_BG);
    EXPECT_EQ(t->cell_style(0, 3).font, "Helvetica-Bold");
    EXPECT_EQ(t->cell_style(1, 3).align, Align::Right);
    EXPECT_EQ(t->cell_style(0, 3).align, Align::Left);
    EXPECT_DOUBLE_EQ(t->cell_style(0, 2).left, 3);
    EXPECT_DOUBLE_EQ(t->cell_style(0, 2).top, 2);
    // Without totals every row after the header is data, right-aligned down to the last.
    t = styled(3, 1, {1}, false);
    // Row 2 is the last one, but with totals off it keeps the stripe and the normal font.
    EXPECT_EQ(t->cell_style(0, 2).background, theme.COLOR_ALT_ROW);
    EXPECT_EQ(t->cell_style(0, 2).font, "Helvetica");
    EXPECT_EQ(t->cell_style(1, 2).align, Align::Right);
    // Only header rows and totals: no data commands, totals still styled.
    const auto commands = theme.get_dynamic_table_style(3, 2, {}, true);
    // Three rows less two header rows and one totals row leave no data rows, so neither stripes
    // nor the subtle grid may appear.
    EXPECT_TRUE(std::none_of(commands.begin(), commands.end(),
                             [&](const TableStyleCommand& c) { return c.color == theme.COLOR_ALT_ROW ||
                                                                      c.color == theme.COLOR_GRID_SUBTLE; }));
    t = styled(3, 2, {}, true);
    EXPECT_EQ(t->cell_style(0, 1).background, theme.COLOR_HEADER_BG);
    EXPECT_EQ(t->cell_style(0, 2).background, theme.COLOR_TOTALS_BG);
    // Extra commands come last and win.
    t = styled(4, 1, {}, true, {TableStyleCommand::padding(TableStyleCommand::Padding, 0, 0, -1, -1, 1)});
    // The extra padding spans the whole table, from cell 0,0 to the last one at -1,-1, and
    // replaces the theme's left padding of 3.
    EXPECT_DOUBLE_EQ(t->cell_style(0, 2).left, 1);
    // Each theme starts from the defaults.
    ReportTheme changed;
    changed.MARGIN_LEFT = 0.5 * CM;
    EXPECT_DOUBLE_EQ(ReportTheme{}.MARGIN_LEFT, 0.75 * CM);
}
