// The annex sections after a book's main table: which sections are drawn and in
// what order, their titles, header rows, numbered lines, totals and widths.
#include <gtest/gtest.h>

#include "fiscora/models/reports/taxes/annex_sections.h"

using namespace fiscora;
using namespace fiscora::reports;

namespace {

// Parses from text, so an expected amount such as 1200.00 enters the tables as an exact decimal
// and not as a rounded double.
Decimal d(const char* text) { return Decimal::from_string(text); }

AnnexSection section(std::string key, std::vector<AnnexSectionRow> rows) {
    return AnnexSection{std::move(key),
                        {"Fecha", "NRC/NIT", "Número de Documento", "Nombre Proveedor", "Monto", "Retenido", "Total"},
                        std::move(rows)};
}

// Leaves the NRC/NIT and name cells empty and derives the last cell as amount plus second, so
// every row balances by construction: -50.00 and -6.50 give -56.50.
AnnexSectionRow line(const char* number, const char* amount, const char* second) {
    return AnnexSectionRow{"20/02/2025", "", number, "", d(amount), d(second), d(amount) + d(second)};
}

// A cell holds either plain text or flowables. In the second case the text is read from the first
// flowable alone, which has to be a Paragraph, and its runs are joined in order.
std::string text_of(const Cell& cell) {
    if (cell.is_text) return cell.text;
    const auto* p = dynamic_cast<const Paragraph*>(cell.flowables.at(0).get());
    std::string out;
    for (const auto& run : p->runs()) out += run.text;
    return out;
}

std::vector<std::string> row_texts(const Table& table, int row) {
    std::vector<std::string> out;
    for (const auto& cell : table.rows().at(std::size_t(row))) out.push_back(text_of(cell));
    return out;
}

// Titles and tables of the flowables, in order.
struct Drawn {
    std::vector<std::string> titles;
    // Borrowed pointers into the vector given to drawn(), so that vector must outlive this struct.
    std::vector<const Table*> tables;
};
// Sorts the flowables by dynamic type. Spacers match neither cast and drop out, and a title is
// taken from the first run of its paragraph.
Drawn drawn(const std::vector<FlowablePtr>& flowables) {
    Drawn out;
    for (const auto& f : flowables) {
        if (const auto* p = dynamic_cast<const Paragraph*>(f.get())) out.titles.push_back(p->runs().at(0).text);
        if (const auto* t = dynamic_cast<const Table*>(f.get())) out.tables.push_back(t);
    }
    return out;
}

}  // namespace

TEST(AnnexSections, SectionsWithRowsInTheBooksOrderNumberedFromOne) {
    const std::vector<AnnexSection> annexes{
        section("vat_perception_1_percent", {line("FAE 1", "100.00", "1.00")}),
        section("excluded_subjects", {line("FSE 7", "1200.00", "0.00"), line("ER: 7", "-50.00", "-6.50")}),
        section("advance_to_account_2_percent", {}),
    };
    // The order here differs from that of the annexes above on purpose: the drawn order must
    // follow the layouts, so excluded_subjects comes first although it was passed second.
    const std::vector<AnnexSectionLayout> layouts{
        {"excluded_subjects", "Compras a Sujetos Excluidos", std::nullopt},
        {"advance_to_account_2_percent", "IVA 2%", std::nullopt},
        {"vat_withholding_1_percent", "Retención", std::nullopt},
        {"vat_perception_1_percent", "", std::nullopt},
    };
    ReportTheme theme;
    const auto flowables = _build_annex_flowables(annexes, layouts, theme, 763.65);
    const Drawn out = drawn(flowables);
    // The empty and the missing section draw nothing; a layout without a title prints its key.
    EXPECT_EQ(out.titles, (std::vector<std::string>{"Compras a Sujetos Excluidos", "vat_perception_1_percent"}));
    ASSERT_EQ(out.tables.size(), 2u);
    // The spacer opens the section, which puts the title at index 1 and the table after it. The
    // next test relies on that position when it reads the title.
    ASSERT_TRUE(dynamic_cast<const Spacer*>(flowables.at(0).get()));
    EXPECT_DOUBLE_EQ(dynamic_cast<const Spacer*>(flowables.at(0).get())->height(), 15);

    const Table& excluded = *out.tables[0];
    EXPECT_EQ(excluded.repeat_rows(), 1);
    // Four rows: the header, two numbered lines and the total.
    ASSERT_EQ(excluded.row_count(), 4);
    EXPECT_EQ(row_texts(excluded, 0), (std::vector<std::string>{"No.", "Fecha", "NRC/NIT", "Número de Documento",
                                                                 "Nombre Proveedor", "Monto", "Retenido", "Total"}));
    EXPECT_EQ(row_texts(excluded, 1),
              (std::vector<std::string>{"1", "20/02/2025", "", "FSE 7", "", "1,200.00", "0.00", "1,200.00"}));
    EXPECT_EQ(row_texts(excluded, 2),
              (std::vector<std::string>{"2", "20/02/2025", "", "ER: 7", "", "-50.00", "-6.50", "-56.50"}));
    // Amounts are 1200.00 - 50.00 = 1150.00, withheld is 0.00 - 6.50 = -6.50, and the last column
    // is 1200.00 - 56.50 = 1143.50. Only this row carries the dollar sign, and it stands before
    // the minus.
    EXPECT_EQ(row_texts(excluded, 3),
              (std::vector<std::string>{"Total", "", "", "", "", "$1,150.00", "$-6.50", "$1,143.50"}));
    EXPECT_EQ(row_texts(*out.tables[1], 1).at(0), "1");  // numbers restart in every section
    EXPECT_EQ(row_texts(*out.tables[1], 2).at(0), "Total");

    // Without annexes nothing is drawn, not even a title, although four layouts are given.
    EXPECT_TRUE(_build_annex_flowables({}, layouts, theme, 763.65).empty());
}

TEST(AnnexSections, FixedHeaderRowStylesAndWidths) {
    const std::vector<AnnexSection> annexes{section("vat_withholding_13_percent", {line("X", "10.00", "1.30")})};
    // A fixed header replaces the section's own column names, here "Nombre Cliente" for "Nombre
    // Proveedor". It is used as given, so it has to include the "No." column itself.
    const std::vector<std::string> fixed{"No.", "Fecha", "NRC/NIT", "Número de Documento", "Nombre Cliente",
                                         "Monto", "Retenido", "Total"};
    ReportTheme theme;
    const auto flowables =
        _build_annex_flowables(annexes, {{"vat_withholding_13_percent", "Retención 13%", fixed}}, theme, 700);
    const Drawn out = drawn(flowables);
    ASSERT_EQ(out.tables.size(), 1u);
    const Table& table = *out.tables[0];
    EXPECT_EQ(row_texts(table, 0), fixed);

    const auto* title = dynamic_cast<const Paragraph*>(flowables.at(1).get());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->style().font_name, "Helvetica-Bold");
    EXPECT_DOUBLE_EQ(title->style().font_size, 8);
    EXPECT_DOUBLE_EQ(title->style().leading, 10);
    EXPECT_EQ(title->style().text_color, Color::hex("#2C3E50"));
    EXPECT_DOUBLE_EQ(title->style().space_after, 5);
    EXPECT_TRUE(title->style().keep_with_next);

    // Works only on cells made of a Paragraph. In this table row 0 is the header, row 1 the single
    // line and row 2 the total.
    auto style_of = [&](int col, int row) {
        return dynamic_cast<const Paragraph*>(table.rows()[std::size_t(row)][std::size_t(col)].flowables.at(0).get())
            ->style();
    };
    EXPECT_DOUBLE_EQ(style_of(0, 0).font_size, 6.5);
    EXPECT_EQ(style_of(0, 0).alignment, Align::Center);
    EXPECT_EQ(style_of(3, 1).alignment, Align::Left);
    EXPECT_EQ(style_of(3, 1).wrap, WrapMode::Anywhere);
    for (int col : _get_annex_numeric_cols()) {
        EXPECT_EQ(style_of(col, 1).alignment, Align::Right);
        EXPECT_EQ(style_of(col, 2).font_name, "Helvetica-Bold");
    }
    EXPECT_EQ(style_of(0, 2).alignment, Align::Left);

    // Eight widths for seven section columns, because the number column is added in front. They
    // must fill the given width exactly.
    const auto widths = _compute_annex_col_widths(700);
    ASSERT_EQ(widths.size(), 8u);
    double sum = 0;
    for (double w : widths) sum += w;
    EXPECT_NEAR(sum, 700, 1e-9);
    // Comparing two columns tests the shares without depending on how they are scaled to the
    // total: the name column is 0.26 / 0.035, about 7.4 times as wide as the number column.
    EXPECT_NEAR(widths[4] / widths[0], 0.26 / 0.035, 1e-9);
}
