/*
 * Lays out the VAT purchases book in three forms and writes each as a PDF or a workbook. The base
 * class runs the PDF table: header rows, data rows and totals row come from virtual methods, are
 * joined into one table, and the annex sections follow it. Amount columns are derived by a few
 * shared helpers that accept a line or the totals, so both stay in step. The workbook takes a
 * separate path through raw_data_matrix(), which passes unformatted amounts to a writer whose
 * headings must match. The factory at the end picks the layout by name.
 */
#include "fiscora/models/reports/taxes/purchases_report.h"

#include <array>

namespace fiscora::reports {

namespace {

// Used for the header text and the header rules alike, so both need a dark header background to be
// visible.
const Color WHITESMOKE = Color::hex("#F5F5F5");
const Color GREY = Color::hex("#555555");

using C = TableStyleCommand;

// Goods and services imports share one printed column. The overloads for a line and for the totals
// let the template below work on either type; a change to one must be made to the other.
Decimal imports_taxed(const PurchasesBookRow& r) { return r.importaciones_grav_bienes + r.importaciones_grav_servicios; }
Decimal imports_taxed(const PurchasesTotals& t) { return t.importaciones_grav_bienes + t.importaciones_grav_servicios; }
// Exempt purchases from the three origins in one figure, for the layout that doesn't split them by
// origin. With 10.00 local, 5.00 from internaciones and 0.00 imported it gives 15.00.
Decimal all_exempt(const PurchasesBookRow& r) { return r.compras_ie_ns + r.internaciones_exentas + r.importaciones_exentas; }
Decimal all_exempt(const PurchasesTotals& t) { return t.compras_ie_ns + t.internaciones_exentas + t.importaciones_exentas; }
Decimal all_taxed(const PurchasesBookRow& r) { return r.compras_gravadas + r.internaciones_gravadas + imports_taxed(r); }
Decimal all_taxed(const PurchasesTotals& t) { return t.compras_gravadas + t.internaciones_gravadas + imports_taxed(t); }

// The eight amount columns of a line or the totals, in the order the main table and the workbook print them.
template <typename Amounts>
std::array<Decimal, 8> main_amounts(const Amounts& a) {
    // The last value adds the tax credit to the stored total: a total of 100.00 with a credit of
    // 13.00 prints 113.00. The order here fixes the column order of two PDF layouts and the
    // detailed workbook, so the headings must be changed with it.
    return {a.compras_gravadas, a.compras_ie_ns, a.internaciones_gravadas, a.internaciones_exentas,
            imports_taxed(a), a.importaciones_exentas, a.credito_fiscal, a.total + a.credito_fiscal};
}

// Fills positions hidden by a span or left blank, so that rows keep their full number of cells.
Cell empty() { return Cell(std::string()); }

// The spans and rules of a three-row header with two-column groups over `first` to `last`.
std::vector<C> grouped_header_commands(int text_columns, int first_group, int last_group) {
    // One point of padding on both sides over the whole table, which leaves the narrow amount
    // columns more room for digits.
    std::vector<C> out{C::padding(C::LeftPadding, 0, 0, -1, -1, 1), C::padding(C::RightPadding, 0, 0, -1, -1, 1)};
    // Descriptive columns have no second level, so their heading covers all three header rows.
    for (int col = 0; col < text_columns; ++col) out.push_back(C::span(col, 0, col, 2));
    // Steps by two to join each pair under its group name. For groups from 5 to 10 the spans are
    // 5-6, 7-8 and 9-10.
    for (int col = first_group; col < last_group; col += 2) out.push_back(C::span(col, 0, col + 1, 0));
    // The two columns after the groups, IVA and Total, also span the full header height: 11 and 12
    // when the last group column is 10.
    for (int col = last_group + 1; col <= last_group + 2; ++col) out.push_back(C::span(col, 0, col, 2));
    out.push_back(C::line(C::LineBelow, 0, 0, -1, 0, 0.9, WHITESMOKE));
    out.push_back(C::line(C::LineBelow, first_group, 1, last_group, 1, 0.7, WHITESMOKE));
    out.push_back(C::line(C::LineAfter, text_columns - 1, 0, text_columns - 1, 2, 0.9, WHITESMOKE));
    out.push_back(C::line(C::LineAfter, last_group, 0, last_group, 2, 0.9, WHITESMOKE));
    return out;
}

}  // namespace

// The margins are set before anything measures the page, because usable_width() reads MARGIN_PAGE.
// All three are kept equal so that the table width and the side margins agree.
BasePurchasesReport::BasePurchasesReport(std::string path, Json info, ReportPeriod p,
                                         std::vector<PurchasesBookRow> rows, PurchasesTotals totals,
                                         BookSummary summary, std::vector<AnnexSection> annexes)
    : BaseTaxReport(std::move(path), std::move(info), std::move(p)),
      rows_(std::move(rows)),
      totals_(totals),
      summary_(std::move(summary)),
      annexes_(std::move(annexes)) {
    theme.MARGIN_LEFT = theme.MARGIN_RIGHT = theme.MARGIN_PAGE = 0.5 * CM;
    _build_cell_styles();
}

// Measures a default PageSize rather than asking get_page_size(), so column and annex widths don't
// follow a layout that changes its page.
double BasePurchasesReport::usable_width() const { return PageSize{}.width - 2 * theme.MARGIN_PAGE; }

FlowablePtr BasePurchasesReport::para(std::string text, const ParagraphStyle& style) const {
    return std::make_shared<Paragraph>(std::move(text), style);
}

// Adds the eight amount headings to the layout's own leading ones and returns three rows of equal
// width. Text goes only in the top-left cell of each span set by grouped_header_commands(); the
// rest are blank. Five leading cells give 5 + 6 + 2 = 13 columns.
std::vector<std::vector<Cell>> BasePurchasesReport::amount_header_rows(std::vector<Cell> leading) const {
    const auto& h = styles_.heading;
    // Taken before the move on the next line, which leaves `leading` without its cells.
    const std::size_t lead = leading.size();
    std::vector<Cell> first = std::move(leading);
    for (const char* group : {"Locales", "Internaciones", "Importaciones"}) {
        first.emplace_back(para(group, h));
        first.push_back(empty());
    }
    first.emplace_back(para("IVA", h));
    first.emplace_back(para("Total", h));
    std::vector<Cell> second(first.size(), empty());
    // The parity is counted from the first amount column, not from zero, so it holds for any lead.
    // With a lead of 5, column 5 is taxed and column 6 exempt; with a lead of 3, the same goes for
    // 3 and 4.
    for (std::size_t col = lead; col < lead + 6; ++col)
        second[col] = Cell(para((col - lead) % 2 == 0 ? "Gravadas" : "Exentas", h));
    // Saved first because the braces are evaluated left to right: by the time the third row is
    // built, `first` has been moved from.
    const std::size_t width = first.size();
    return {std::move(first), std::move(second), std::vector<Cell>(width, empty())};
}

// Uses an explicit break run, so the split falls at a chosen place instead of wherever the column
// wraps.
FlowablePtr BasePurchasesReport::two_lines(std::string first, std::string second, const ParagraphStyle& style) const {
    return std::make_shared<Paragraph>(
        std::vector<Run>{Run::plain(std::move(first)), Run::br(), Run::plain(std::move(second))}, style);
}

// Text styles may break anywhere, so a long document number or name without spaces still fits its
// column. Amounts and totals break only between words, which keeps a figure from being cut in the
// middle.
void BasePurchasesReport::_build_cell_styles() {
    auto base = [&](const char* name, bool bold, double size, double leading, Align align, WrapMode wrap) {
        return _ps(name, [&](ParagraphStyle& s) {
            s.font_name = bold ? theme.FONT_BOLD : theme.FONT_REGULAR;
            s.font_size = size;
            s.leading = leading;
            s.alignment = align;
            s.wrap = wrap;
        });
    };
    styles_.heading = base("PurHeading", true, 7, 8, Align::Center, WrapMode::Anywhere);
    styles_.heading.text_color = WHITESMOKE;
    styles_.text = base("PurText", false, 6, 7, Align::Left, WrapMode::Anywhere);
    styles_.name = base("PurName", false, 6, 7, Align::Left, WrapMode::Anywhere);
    styles_.amount = base("PurAmount", false, 6, 7, Align::Right, WrapMode::Words);
    styles_.total = base("PurTotal", true, 6, 7, Align::Right, WrapMode::Words);
    styles_.total_label = base("PurTotalLabel", true, 6, 7, Align::Left, WrapMode::Words);
}

// Turns shares into lengths. A layout whose shares add up to more than 1 would give a table wider
// than the usable page.
std::vector<double> BasePurchasesReport::_compute_col_widths() const {
    std::vector<double> widths;
    for (double f : column_fractions()) widths.push_back(f * usable_width());
    return widths;
}

// Pairs an annex key with its printed title. The order matters: the layout with annexes keeps the
// first two entries by position.
std::vector<AnnexSectionLayout> BasePurchasesReport::annex_section_layouts() const {
    return {
        {"excluded_subjects", "Compras a Sujetos Excluidos", std::nullopt},
        {"advance_to_account_2_percent", "IVA 2% Anticipo a Cuenta Efectuado al Declarante (Percepción)", std::nullopt},
        {"vat_withholding_1_percent", "Retención de IVA 1% Efectuada al Declarante", std::nullopt},
        {"vat_perception_1_percent", "Percepción de IVA 1% Efectuada al Declarante", std::nullopt},
    };
}

std::vector<FlowablePtr> BasePurchasesReport::_build_annex_flowables() const {
    // The namespace qualifier is needed: inside the class the bare name finds this member, which
    // takes no arguments and hides the free function.
    return reports::_build_annex_flowables(annexes_, annex_section_layouts(), theme, usable_width());
}

// Styles are built again here, so theme fonts changed since construction take effect. The row
// order is fixed as headers, data, totals; with no purchases the table still has its headers and a
// totals row.
std::vector<FlowablePtr> BasePurchasesReport::build_main_table() {
    _build_cell_styles();
    auto rows = _build_header_rows();
    for (auto& row : _build_data_rows()) rows.push_back(std::move(row));
    rows.push_back(_build_totals_row());
    // Counted before `rows` is moved into the table. Three header rows, ten lines and the totals
    // make 14.
    const int total_rows = static_cast<int>(rows.size());
    // Must equal the number of rows returned by _build_header_rows(); otherwise data would be
    // styled as header, or header as data.
    const int headers = header_row_count();
    auto table = std::make_shared<Table>(std::move(rows), _compute_col_widths(), headers);
    table->set_style(theme.get_dynamic_table_style(total_rows, headers, themed_numeric_columns(), true,
                                                   _build_header_emphasis_commands()));
    std::vector<FlowablePtr> out{table};
    for (auto& f : _build_annex_flowables()) out.push_back(std::move(f));
    return out;
}

ReportBuildOutcome BasePurchasesReport::export_to_pdf(const std::string& path) {
    // Replaces the path given to the constructor, so one report can be exported to several places
    // in turn.
    save_path = path;
    return build();
}

// Gives 6 descriptive values and 8 amounts per line, without a totals row. It differs from the PDF
// in two ways: the document number goes through _clean_doc_number(), and the document type is
// included.
std::vector<std::vector<XlValue>> BasePurchasesReport::raw_data_matrix() const {
    std::vector<std::vector<XlValue>> out;
    out.reserve(rows_.size());
    long long number = 0;
    for (const auto& r : rows_) {
        std::vector<XlValue> line{++number, r.fecha, r.nrc_nit, _clean_doc_number(r.numero), r.tipo_documento, r.nombre};
        for (const Decimal& amount : main_amounts(r)) line.emplace_back(amount);
        out.push_back(std::move(line));
    }
    return out;
}

// The matrix and the writer's headings form a pair, so a layout that overrides raw_data_matrix()
// with other columns must override this as well.
std::unique_ptr<BaseExcelGenerator> BasePurchasesReport::workbook_writer(const std::string& path) const {
    return std::make_unique<_PurchasesDetailedExcel>(path, raw_data_matrix(), numeric_column_indices(), theme);
}

ReportBuildOutcome BasePurchasesReport::export_to_excel(const std::string& path) {
    // The temporary writer lives until the end of the full expression, so build() finishes before
    // it is destroyed. Unlike the PDF export, save_path is left untouched.
    return workbook_writer(path)->build();
}

// ---- detailed ----

std::vector<double> PurchasesDetailed::column_fractions() const {
    // Thirteen shares adding up to 1: five descriptive columns take 0.49 and the eight amounts
    // 0.51. Widening one means narrowing another.
    return {0.026, 0.05, 0.07, 0.208, 0.136, 0.065, 0.065, 0.065, 0.065, 0.065, 0.065, 0.055, 0.065};
}

std::vector<TableStyleCommand> PurchasesDetailed::_build_header_emphasis_commands() const {
    // Columns 0 to 4 are descriptive and 5 to 10 hold the three pairs, which leaves 11 and 12 for
    // IVA and Total.
    return grouped_header_commands(5, 5, 10);
}

std::vector<std::vector<Cell>> PurchasesDetailed::_build_header_rows() const {
    const auto& h = styles_.heading;
    return amount_header_rows({Cell(para("No.", h)), Cell(para("Fecha", h)), Cell(two_lines("NRC/", "NIT", h)),
                               Cell(two_lines("Número de", "Documento", h)), Cell(two_lines("Nombre de", "Proveedor", h))});
}

// Numbers lines from 1 in the order received; nothing is sorted here. The five cells before the
// amounts must match the five leading headings.
std::vector<std::vector<Cell>> PurchasesDetailed::_build_data_rows() const {
    std::vector<std::vector<Cell>> out;
    out.reserve(rows_.size());
    int number = 0;
    for (const auto& r : rows_) {
        std::vector<Cell> cells{Cell(para(std::to_string(++number), styles_.amount)), Cell(para(r.fecha, styles_.text)),
                                Cell(para(r.nrc_nit, styles_.text)), Cell(para(r.numero, styles_.text)),
                                Cell(para(r.nombre, styles_.name))};
        for (const Decimal& amount : main_amounts(r))
            cells.emplace_back(para(_fmt(amount), styles_.amount));
        out.push_back(std::move(cells));
    }
    return out;
}

std::vector<Cell> PurchasesDetailed::_build_totals_row() const {
    const auto& t = totals_;
    // Four blanks put the label in the fifth column, right before the amounts, which then line up
    // with the data rows. Totals use the currency format, while lines use the plain one.
    std::vector<Cell> cells{empty(), empty(), empty(), empty(), Cell(para("Totales", styles_.total_label))};
    for (const Decimal& amount : main_amounts(t))
        cells.emplace_back(para(_fmt_currency(amount), styles_.total));
    return cells;
}

// ---- double row ----

std::vector<double> PurchasesDoubleRow::column_fractions() const {
    // Eleven shares adding up to 1: 0.40 for three stacked columns and eight amounts of 0.075.
    return {0.03, 0.12, 0.25, 0.075, 0.075, 0.075, 0.075, 0.075, 0.075, 0.075, 0.075};
}

std::vector<TableStyleCommand> PurchasesDoubleRow::_build_header_emphasis_commands() const {
    // Only three leading columns here, so the pairs are 3-4, 5-6 and 7-8, with IVA and Total in 9
    // and 10.
    return grouped_header_commands(3, 3, 8);
}

std::vector<std::vector<Cell>> PurchasesDoubleRow::_build_header_rows() const {
    const auto& h = styles_.heading;
    return amount_header_rows({Cell(para("No.", h)), Cell(two_lines("Fecha", "NRC/NIT", h)),
                               Cell(two_lines("Número de Doc.", "Nombre Proveedor", h))});
}

// Stacks two values in one cell: the date over the NRC/NIT, and the document number over the
// supplier. The grey second line tells them apart, in the same order as the two-line headings.
std::vector<std::vector<Cell>> PurchasesDoubleRow::_build_data_rows() const {
    std::vector<std::vector<Cell>> out;
    out.reserve(rows_.size());
    int number = 0;
    for (const auto& r : rows_) {
        std::vector<Cell> cells{
            Cell(para(std::to_string(++number), styles_.amount)),
            Cell(FlowablePtr(std::make_shared<Paragraph>(
                std::vector<Run>{Run::plain(r.fecha), Run::br(), Run::coloured(r.nrc_nit, GREY)}, styles_.text))),
            Cell(FlowablePtr(std::make_shared<Paragraph>(
                std::vector<Run>{Run::plain(r.numero), Run::br(), Run::coloured(r.nombre, GREY)}, styles_.name)))};
        for (const Decimal& amount : main_amounts(r))
            cells.emplace_back(para(_fmt(amount), styles_.amount));
        out.push_back(std::move(cells));
    }
    return out;
}

std::vector<Cell> PurchasesDoubleRow::_build_totals_row() const {
    const auto& t = totals_;
    std::vector<Cell> cells{empty(), empty(), Cell(para("Totales", styles_.total_label))};
    for (const Decimal& amount : main_amounts(t))
        cells.emplace_back(para(_fmt_currency(amount), styles_.total));
    return cells;
}

// ---- with annexes ----

std::vector<AnnexSectionLayout> PurchasesWithAnnexes::annex_section_layouts() const {
    auto layouts = BasePurchasesReport::annex_section_layouts();
    // Keeps the excluded subjects and the 2% advance. The 1% withholding and perception sections
    // are dropped; those two amounts have columns of their own in this table.
    layouts.resize(2);
    return layouts;
}

std::vector<double> PurchasesWithAnnexes::column_fractions() const {
    return {0.03, 0.04, 0.08, 0.16, 0.2, 0.08, 0.08, 0.08, 0.08, 0.08, 0.08};
}

// Has its own commands because this header has two rows and no column groups; the shared helper
// assumes three rows and pairs.
std::vector<TableStyleCommand> PurchasesWithAnnexes::_build_header_emphasis_commands() const {
    std::vector<C> out{C::padding(C::LeftPadding, 0, 0, -1, -1, 1), C::padding(C::RightPadding, 0, 0, -1, -1, 1)};
    for (int col = 0; col < 11; ++col) out.push_back(C::span(col, 0, col, 1));
    // Joins the first five cells of the last row, the totals. The label therefore sits in column 0
    // there, not next to the amounts as in the other layouts.
    out.push_back(C::span(0, -1, 4, -1));
    out.push_back(C::line(C::LineBelow, 0, 0, -1, 0, 0.9, WHITESMOKE));
    out.push_back(C::line(C::LineAfter, 4, 0, 4, 1, 0.9, WHITESMOKE));
    return out;
}

std::vector<std::vector<Cell>> PurchasesWithAnnexes::_build_header_rows() const {
    std::vector<Cell> first;
    for (const char* heading : {"No.", "Fecha", "NRC/NIT", "Número de Documento", "Nombre Proveedor", "Exentas",
                                "Gravadas", "IVA", "Per. 1%", "Retenido", "Total"})
        first.emplace_back(para(heading, styles_.heading));
    // The second header row is blank on purpose: the column spans stretch the headings over both
    // rows.
    return {std::move(first), std::vector<Cell>(11, empty())};
}

std::vector<std::vector<Cell>> PurchasesWithAnnexes::_build_data_rows() const {
    std::vector<std::vector<Cell>> out;
    out.reserve(rows_.size());
    int number = 0;
    for (const auto& r : rows_) {
        std::vector<Cell> cells{Cell(para(std::to_string(++number), styles_.amount)),
                                Cell(para(short_date(r.fecha), styles_.text)), Cell(para(r.nrc_nit, styles_.text)),
                                Cell(para(r.numero, styles_.text)), Cell(para(r.nombre, styles_.name))};
        // Perception raises the amount payable and is added to the total; withholding is shown but
        // doesn't change it. With a total of 100.00, a credit of 13.00, and 1.00 each perceived
        // and withheld, the last column prints 114.00.
        for (const Decimal& amount : {all_exempt(r), all_taxed(r), r.credito_fiscal, r.perceived_vat, r.withheld_vat,
                                      r.total + r.credito_fiscal + r.perceived_vat})
            cells.emplace_back(para(_fmt(amount), styles_.amount));
        out.push_back(std::move(cells));
    }
    return out;
}

std::vector<Cell> PurchasesWithAnnexes::_build_totals_row() const {
    // The context's totals lack perception and withholding: they are summed from the lines.
    Decimal perceived, withheld;
    for (const auto& r : rows_) {
        perceived += r.perceived_vat;
        withheld += r.withheld_vat;
    }
    const auto& t = totals_;
    std::vector<Cell> cells{Cell(para("Totales", styles_.total_label)), empty(), empty(), empty(), empty()};
    // Follows the same formula as the lines. Since two figures come from `rows_` and the rest from
    // `totals_`, both must cover the same purchases for the columns to add up.
    for (const Decimal& amount : {all_exempt(t), all_taxed(t), t.credito_fiscal, perceived, withheld,
                                  t.total + t.credito_fiscal + perceived})
        cells.emplace_back(para(_fmt_currency(amount), styles_.total));
    return cells;
}

// Twelve values per line instead of 14, because exempt and taxed amounts are already merged. The
// date is written in full here, whereas the PDF shortens it.
std::vector<std::vector<XlValue>> PurchasesWithAnnexes::raw_data_matrix() const {
    std::vector<std::vector<XlValue>> out;
    out.reserve(rows_.size());
    long long number = 0;
    for (const auto& r : rows_) {
        out.push_back({++number, r.fecha, r.nrc_nit, _clean_doc_number(r.numero), r.tipo_documento, r.nombre,
                       all_exempt(r), all_taxed(r), r.credito_fiscal, r.perceived_vat, r.withheld_vat,
                       r.total + r.credito_fiscal + r.perceived_vat});
    }
    return out;
}

std::unique_ptr<BaseExcelGenerator> PurchasesWithAnnexes::workbook_writer(const std::string& path) const {
    // The call runs this class's matrix, so the 12 values meet the writer that has 12 headings.
    return std::make_unique<_PurchasesWithAnnexesExcel>(path, raw_data_matrix(), numeric_column_indices(), theme);
}

// ---- workbooks ----

std::vector<std::string> _PurchasesDetailedExcel::get_column_headers() {
    // Fourteen headings in the order of the base matrix: six descriptive, then the sequence of
    // main_amounts().
    return {"No.",
            "Fecha",
            "NRC/NIT",
            "Número de Documento",
            "Tipo",
            "Nombre de Proveedor",
            "Locales Gravadas",
            "Locales Exentas",
            "Internaciones Gravadas",
            "Internaciones Exentas",
            "Importaciones Gravadas",
            "Importaciones Exentas",
            "IVA (Crédito Fiscal)",
            "Total"};
}

std::vector<std::string> _PurchasesWithAnnexesExcel::get_column_headers() {
    return {"No.",      "Fecha", "NRC/NIT", "Número de Documento", "Tipo",     "Nombre",
            "Exentas",  "Gravadas", "IVA",  "Per. 1%",             "Retenido", "Total"};
}

// Names are compared exactly, including case, and an unknown one gives a null pointer, so the
// caller must check before exporting. The arguments are moved inside the branch that returns, so
// no branch sees values already moved from.
std::unique_ptr<BasePurchasesReport> make_purchases_report(const std::string& format_type, std::string save_path,
                                                           Json business_info, ReportPeriod period,
                                                           std::vector<PurchasesBookRow> rows, PurchasesTotals totals,
                                                           BookSummary summary, std::vector<AnnexSection> annexes) {
    if (format_type == "detailed")
        return std::make_unique<PurchasesDetailed>(std::move(save_path), std::move(business_info), std::move(period),
                                                   std::move(rows), totals, std::move(summary), std::move(annexes));
    if (format_type == "double_row")
        return std::make_unique<PurchasesDoubleRow>(std::move(save_path), std::move(business_info), std::move(period),
                                                    std::move(rows), totals, std::move(summary), std::move(annexes));
    if (format_type == "with_annexes")
        return std::make_unique<PurchasesWithAnnexes>(std::move(save_path), std::move(business_info),
                                                      std::move(period), std::move(rows), totals, std::move(summary),
                                                      std::move(annexes));
    return nullptr;
}

}  // namespace fiscora::reports
