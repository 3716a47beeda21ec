/*
 * Builds the sales-to-taxpayers VAT book in three layouts, as a PDF and as a workbook. The factory
 * at the end turns the summary struct into a JSON map and picks the layout; the base class then
 * assembles header, main table, annex sections and summary, while the layouts supply widths,
 * header rows, data rows, totals and style commands through overridden methods. These pieces are
 * tied together by position: widths, cells, spans, numeric column lists and workbook headings must
 * follow the same column order. The totals row prints the totals passed in, not sums taken over
 * the rows.
 */
#include "fiscora/models/reports/taxes/sales_contributor_report.h"

#include <algorithm>
#include <stdexcept>

#include "fiscora/models/reports/taxes/annex_sections.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora::reports {

namespace {

// Text colour of the main table's headings and of the rules drawn inside its header rows.
const Color WHITESMOKE = Color::hex("#F5F5F5");
// Sets the second line of the extended layout's code cell apart from the first.
const Color GREY = Color::hex("#555555");
const Color GRID = Color::hex("#BDC3C7");

// Amounts travel through the summary map as decimal text, so they do not pass through a binary
// floating-point number; summary_amount() parses them back.
Json decimal_json(const Decimal& value) { return Json(value.to_string()); }

// An amount of the summary map: a decimal text or a number; 0.00 otherwise.
Decimal summary_amount(const Json* group, std::string_view key) {
    // A null group, a group that is not an object and a missing key all end as 0.00, so callers
    // can pass the result of group_of() unchecked.
    const auto* object = group ? group->if_object() : nullptr;
    const Json* value = object ? object->if_contains(key) : nullptr;
    if (!value) return Decimal{};
    // Text is trimmed before parsing, so " 12.50 " reads as 12.50; text that does not parse counts
    // as 0.00 instead of failing the report.
    if (value->is_string()) return Decimal::parse(text_utils::trim(value->as_string())).value_or(Decimal{});
    if (value->is_number()) return Decimal::from_json(*value);
    // Reached by JSON null, booleans, arrays and nested objects.
    return Decimal{};
}

// Returns a pointer into the summary, valid while that Json lives and is not changed, or null when
// the key is missing. The value found may be of any JSON kind, so its type still has to be checked
// before as_object().
const Json* group_of(const Json& summary, std::string_view key) {
    const auto* object = summary.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// Applied to document numbers for the workbook; the PDF cells print the number as stored.
std::string clean_number(const std::string& numero) { return BaseTaxReport::_clean_doc_number(numero); }

}  // namespace

RoundedTable::RoundedTable(std::vector<std::vector<Cell>> rows, std::vector<double> col_widths, int repeat_rows,
                           double radius, double stroke_width, Color stroke_color)
    : Table(std::move(rows), std::move(col_widths), repeat_rows), radius_(radius) {
    // The outline is handed over in the body because the Table base must be constructed first; the
    // radius is also kept in radius_.
    set_rounded_outline(RoundedOutline{radius, stroke_width, stroke_color});
}

// The key names here are a contract with _build_summary_grid(), which looks them up as text: a
// renamed key raises no error there, its amount just prints as 0.00. The presence of
// "contribuyente" is also what makes build_summary() choose the grid.
Json sales_contributor_summary_map(const SalesContributorSummary& s) {
    auto sales = [](const SalesContributorSummary::SalesGroup& g) {
        return JsonObject{{"no_sujetas", decimal_json(g.no_sujetas)}, {"exentas", decimal_json(g.exentas)},
                          {"gravadas", decimal_json(g.gravadas)},     {"iva", decimal_json(g.iva)},
                          {"terceros", decimal_json(g.terceros)},     {"iva_terceros", decimal_json(g.iva_terceros)},
                          {"total", decimal_json(g.total)}};
    };
    const auto& x = s.exportaciones;
    const auto& er = s.er;
    return JsonObject{
        {"contribuyente", sales(s.contribuyente)},
        {"consumidor", sales(s.consumidor)},
        {"exportaciones", JsonObject{{"dentro_ca", decimal_json(x.dentro_ca)},
                                     {"fuera_ca", decimal_json(x.fuera_ca)},
                                     {"servicios", decimal_json(x.servicios)},
                                     {"zona_franca", decimal_json(x.zona_franca)},
                                     {"total", decimal_json(x.total)}}},
        {"er", JsonObject{{"contribuyente", decimal_json(er.contribuyente)},
                          {"consumidor", decimal_json(er.consumidor)},
                          {"exportaciones", decimal_json(er.exportaciones)},
                          {"no_sujetas", decimal_json(er.no_sujetas)},
                          {"exentas", decimal_json(er.exentas)},
                          {"gravadas", decimal_json(er.gravadas)},
                          {"iva", decimal_json(er.iva)},
                          {"terceros", decimal_json(er.terceros)},
                          {"iva_terceros", decimal_json(er.iva_terceros)},
                          {"total", decimal_json(er.total)}}},
    };
}

// ---- base ----

BaseSalesContributorReport::BaseSalesContributorReport(std::string path, Json info, ReportPeriod p,
                                                       std::vector<SalesContributorBookRow> rows,
                                                       SalesContributorTotals totals, Json summary,
                                                       std::vector<AnnexSection> annexes)
    : BaseTaxReport(std::move(path), std::move(info), std::move(p)),
      rows_(std::move(rows)),
      totals_(totals),
      summary_(std::move(summary)),
      annexes_(std::move(annexes)) {
    // The side margins and MARGIN_PAGE are set to one value on purpose of layout: usable_width()
    // subtracts left and right, while the table widths subtract twice MARGIN_PAGE. Changing one
    // alone would make the summary grid and the main table differ in width.
    theme.MARGIN_LEFT = theme.MARGIN_RIGHT = theme.MARGIN_PAGE = 0.5 * CM;
    theme.MARGIN_TOP = 0.4 * CM;
    theme.MARGIN_BOTTOM = 1.2 * CM;
    // The cell builders take their styles from styles_, so it has to be filled before a table is
    // built.
    _build_cell_styles();
}

double BaseSalesContributorReport::usable_width() const {
    return PageSize{}.width - theme.MARGIN_LEFT - theme.MARGIN_RIGHT;
}

FlowablePtr BaseSalesContributorReport::para(std::string text, const ParagraphStyle& style) const {
    return std::make_shared<Paragraph>(std::move(text), style);
}

// Line numbers start at 1: index 0 prints "1". They follow the order of rows_ and are not read
// from the row, as in the workbook's first column.
FlowablePtr BaseSalesContributorReport::number_cell(std::size_t index) const {
    return para(std::to_string(index + 1), styles_.amount);
}

// Fills the styles shared by the layouts. They differ in weight, size and alignment and go through
// one helper, so the wrap mode stays common to them.
void BaseSalesContributorReport::_build_cell_styles() {
    auto base = [&](const char* name, bool bold, double size, double leading, Align align) {
        return _ps(name, [&](ParagraphStyle& s) {
            s.font_name = bold ? theme.FONT_BOLD : theme.FONT_REGULAR;
            s.font_size = size;
            s.leading = leading;
            s.alignment = align;
            // Lets a long number without spaces break inside its cell; several columns take only 3
            // to 8 percent of the width.
            s.wrap = WrapMode::Anywhere;
        });
    };
    styles_.heading = base("ScHeading", true, 7, 8, Align::Center);
    // Set afterwards because the helper leaves the colour alone; the other styles keep their
    // default text colour.
    styles_.heading.text_color = WHITESMOKE;
    styles_.text = base("ScText", false, 6, 7, Align::Left);
    styles_.amount = base("ScAmount", false, 6, 7, Align::Right);
    styles_.total = base("ScTotal", true, 6, 7, Align::Right);
    styles_.total_label = base("ScTotalLabel", true, 6, 7, Align::Left);
}

// Turns the layout's fractions into absolute widths. They should add up to 1.0, as the three lists
// here do: a fraction of 0.08 on a usable width of 1000 gives 80. A sum above 1.0 would push the
// table past the margins.
std::vector<double> BaseSalesContributorReport::_compute_col_widths() const {
    const double usable = PageSize{}.width - 2 * theme.MARGIN_PAGE;
    std::vector<double> widths;
    for (double f : column_fractions()) widths.push_back(f * usable);
    return widths;
}

std::vector<FlowablePtr> BaseSalesContributorReport::_build_universal_header() {
    // Needs business_info to be a JSON object, unlike the summary, which is read through
    // if_object() and may be of another kind. The single fields are looked up with if_contains(),
    // which yields null for a missing key.
    const auto& info = business_info.as_object();
    const std::string nit = record_text(info.if_contains("nit"));
    const std::string nrc = record_text(info.if_contains("nrc"));
    auto centred = [&](const char* name, bool bold, double size, double leading, double after) {
        return _ps(name, [&](ParagraphStyle& s) {
            s.font_name = bold ? theme.FONT_BOLD : theme.FONT_REGULAR;
            s.font_size = size;
            s.leading = leading;
            s.alignment = Align::Center;
            s.space_after = after;
        });
    };
    // The last line gets more space below it (3 against 1) to part the header from what follows,
    // and a paler colour.
    auto currency = centred("ScHeaderCurrency", false, 8, 9, 3);
    currency.text_color = GRID;
    return {
        para(record_text(info.if_contains("name_legal")), centred("ScHeaderName", true, 10, 11, 1)),
        para(get_report_title() + "  |  del: " + period.start + " al " + period.end,
             centred("ScHeaderTitle", false, 8, 9, 1)),
        para(nit.empty() ? "NRC: " + nrc : "NIT: " + nit + "    NRC: " + nrc, centred("ScHeaderIds", false, 8, 9, 1)),
        para("(Expresado en US$)", currency),
    };
}

// Stacks two header rows, one row per sale and the totals row, then appends the annex sections as
// separate flowables. With three sales the table has 2 + 3 + 1 = 6 rows; with none it still has 3.
std::vector<FlowablePtr> BaseSalesContributorReport::build_main_table() {
    auto rows = _build_header_rows();
    for (auto& row : _build_data_rows()) rows.push_back(std::move(row));
    rows.push_back(_build_totals_row());
    // Counted before the rows are moved into the table, since the moved-from vector no longer
    // holds them.
    const int total_rows = static_cast<int>(rows.size());
    // The 2 here and in the style call below is the header row count. Each layout must return
    // exactly two header rows, or a data row would be repeated and styled as a heading.
    auto table = std::make_shared<Table>(std::move(rows), _compute_col_widths(), 2);
    table->set_style(
        theme.get_dynamic_table_style(total_rows, 2, pdf_numeric_cols(), true, _build_header_emphasis_commands()));
    std::vector<FlowablePtr> out{table};
    for (auto& f : _build_annex_flowables()) out.push_back(std::move(f));
    return out;
}

std::vector<FlowablePtr> BaseSalesContributorReport::build_summary() {
    // The factory's map has this key, so its reports take the grid; the rest serves a report
    // constructed directly with another kind of map.
    if (group_of(summary_, "contribuyente")) return _build_summary_grid();
    // Not the grid's map: the operations summary over whatever it holds.
    OperationsSummary flat;
    // Keys are copied with their amounts, and nested objects come out as 0.00. A summary that is
    // not an object leaves the map empty.
    if (const auto* object = summary_.if_object())
        for (const auto& [key, value] : *object) flat[std::string(key)] = summary_amount(&summary_, key);
    return _build_resumen_table(flat);
}

// Builds a grid of 6 rows by 9 columns: headings, taxpayers, consumers, their local sum, exports
// and the total of the books. The cells are filled by position, and the span and line commands
// near the end rely on these row and column numbers.
std::vector<FlowablePtr> BaseSalesContributorReport::_build_summary_grid() const {
    const Json* c = group_of(summary_, "contribuyente");
    const Json* f = group_of(summary_, "consumidor");
    const Json* x = group_of(summary_, "exportaciones");
    const Json* er = group_of(summary_, "er");
    // A non-object value is treated as missing, because the as_object() call below is made on any
    // er that is not null.
    if (er && !er->is_object()) er = nullptr;
    const Decimal c_er = summary_amount(er, "contribuyente");
    // Without its own "consumidor" entry the consumer row takes the er total instead. The test is
    // for presence, not value: an entry of 0.00 is used as it is and does not fall back.
    const Decimal f_er = er && er->as_object().contains("consumidor") ? summary_amount(er, "consumidor")
                                                                      : summary_amount(er, "total");
    const Decimal x_er = summary_amount(er, "exportaciones");

    auto style = [&](const char* name, bool bold, Align align) {
        return _ps(name, [&](ParagraphStyle& s) {
            s.font_name = bold ? theme.FONT_BOLD : theme.FONT_REGULAR;
            s.font_size = 7;
            s.leading = 9;
            s.alignment = align;
        });
    };
    const auto heading = style("ScGridHeading", true, Align::Center);
    const auto label = style("ScGridLabel", false, Align::Left);
    const auto label_bold = style("ScGridLabelBold", true, Align::Left);
    const auto amount = style("ScGridAmount", false, Align::Right);
    const auto amount_bold = style("ScGridAmountBold", true, Align::Right);
    const auto centred = style("ScGridCentred", false, Align::Center);
    // Formats an amount as currency; bold marks the sums, plain the single amounts.
    auto money = [&](const Decimal& v, bool bold) { return Cell(para(_fmt_currency(v), bold ? amount_bold : amount)); };

    // The order matches the six headings after the empty corner cell, and both the sales rows and
    // the local total walk it.
    static const char* SALES_KEYS[] = {"no_sujetas", "exentas", "gravadas", "iva", "terceros", "iva_terceros"};
    std::vector<std::vector<Cell>> grid;
    std::vector<Cell> head{Cell(std::string())};
    for (const char* h : {"No Sujetas", "Exentas", "Gravadas", "Iva", "Terceros", "Iva Terceros", "E. Retorno", "Total"})
        head.emplace_back(para(h, heading));
    grid.push_back(std::move(head));
    // One sales line of 9 cells: label, six amounts, the er amount and the total. The er amount is
    // added to the group's stored total: a total of 113.00 with 5.00 prints 118.00. The six
    // amounts are not added up here, so a stored total that disagrees with them would show.
    auto sales_row = [&](const char* name, const Json* g, const Decimal& g_er) {
        std::vector<Cell> row{Cell(para(name, label))};
        for (const char* key : SALES_KEYS) row.push_back(money(summary_amount(g, key), false));
        row.push_back(money(g_er, false));
        row.push_back(money(summary_amount(g, "total") + g_er, true));
        return row;
    };
    grid.push_back(sales_row("Ventas a Contribuyentes", c, c_er));
    grid.push_back(sales_row("Ventas a Consumidores", f, f_er));
    // Sums the two rows above column by column, including their er amounts, so the last cell
    // equals the sum of their two totals: 118.00 and 50.00 give 168.00.
    std::vector<Cell> local{Cell(para("Total Ventas Locales", label_bold))};
    for (const char* key : SALES_KEYS) local.push_back(money(summary_amount(c, key) + summary_amount(f, key), true));
    local.push_back(money(c_er + f_er, true));
    local.push_back(money(summary_amount(c, "total") + summary_amount(f, "total") + c_er + f_er, true));
    grid.push_back(std::move(local));
    // The label and two empty cells fill columns 0 to 2, which are spanned below. The four export
    // kinds then land in columns 3 to 6, each with its name over its amount because the column
    // headings do not apply to them.
    std::vector<Cell> exports{Cell(para("Exportaciones", label)), Cell(std::string()), Cell(std::string())};
    for (auto [name, key] : {std::pair{"Dentro de CA", "dentro_ca"}, std::pair{"Fuera de CA", "fuera_ca"},
                             std::pair{"Servicios", "servicios"}, std::pair{"Zona Franca", "zona_franca"}})
        exports.emplace_back(FlowablePtr(std::make_shared<Paragraph>(
            std::vector<Run>{Run::bold(name), Run::br(), Run::plain(_fmt_currency(summary_amount(x, key)))},
            centred)));
    exports.push_back(money(x_er, false));
    exports.push_back(money(summary_amount(x, "total") + x_er, true));
    grid.push_back(std::move(exports));
    std::vector<Cell> books{Cell(para("Total de Libros", style("ScGridBooks", true, Align::Right)))};
    // Seven empty cells keep the amount in column 8; the label in column 0 is spanned over them.
    for (int k = 1; k < 8; ++k) books.emplace_back(std::string());
    // Equals the local total plus the exports total, both with their er amounts, worked out again
    // from the map and not from the printed cells.
    books.push_back(money(summary_amount(c, "total") + summary_amount(f, "total") + summary_amount(x, "total") + c_er +
                              f_er + x_er,
                          true));
    grid.push_back(std::move(books));

    const double usable = usable_width();
    // 0.18 + 7 x 0.10 + 0.12 = 1.00, so the nine columns fill the usable width.
    std::vector<double> widths{0.18 * usable};
    for (int k = 0; k < 7; ++k) widths.push_back(0.10 * usable);
    widths.push_back(0.12 * usable);
    auto table = std::make_shared<RoundedTable>(std::move(grid), std::move(widths));
    using C = TableStyleCommand;
    // Coordinates are column first, then row, and -1 means the last one. Horizontal rules stop
    // after row 4, since the outline closes the bottom. Vertical rules stop after row 3, where the
    // last two rows have merged cells, and after column 7, where the outline closes the right
    // side. A row added to the grid means shifting these numbers.
    table->set_style({
        C::font_cmd(0, 0, -1, -1, theme.FONT_REGULAR, 7, 9),
        C::valign_cmd(0, 0, -1, -1, VAlign::Middle),
        C::padding(C::Padding, 0, 0, -1, -1, 4),
        C::line(C::LineBelow, 0, 0, -1, 4, 0.5, GRID),
        C::line(C::LineAfter, 0, 0, 7, 3, 0.5, GRID),
        C::span(0, 4, 2, 4),
        C::span(0, 5, 7, 5),
    });
    table->set_h_align(Align::Left);

    auto title = _ps("ScSummaryTitle", [&](ParagraphStyle& s) {
        s.font_name = theme.FONT_BOLD;
        s.font_size = theme.SIZE_SUBTITLE;
        s.space_before = 2;
        s.space_after = 4;
    });
    return {para("Resumen de Operaciones", title), table};
}

// ---- annex sections ----

BaseSalesContributorReport::AnnexHeading BaseSalesContributorReport::annex_heading(const std::string& key) {
    // Maps a section key to its title and the headings of its two amount columns. The comparison
    // is exact and case-sensitive.
    if (key == "sales_for_domiciled_third_parties") return {"Ventas a Cuenta de Terceros Domiciliados", "Monto", "IVA"};
    if (key == "advance_to_account_2_percent")
        return {"IVA 2% Anticipo a Cuenta Recibido por el Declarante (Percepción)", "Monto", "Anticipo"};
    if (key == "vat_withholding_1_percent") return {"Retención de IVA 1% Efectuada por el Declarante", "Monto", "Retenido"};
    if (key == "vat_withholding_13_percent")
        return {"Retención de IVA 13% a Sujetos No Domiciliados", "Monto", "Retenido"};
    if (key == "vat_perception_1_percent")
        return {"Percepción de IVA 1% Efectuada por el Declarante", "Monto", "Percibido"};
    // An unlisted key is not an error: the section is titled with the raw key and gets the
    // withholding headings.
    return {key, "Monto", "Retenido"};
}

// The namespace qualifier is needed: without it the name would resolve to this member, which would
// call itself without end.
std::vector<int> BaseSalesContributorReport::_get_annex_numeric_cols() { return reports::_get_annex_numeric_cols(); }

std::vector<double> BaseSalesContributorReport::_compute_annex_col_widths() const {
    return reports::_compute_annex_col_widths(PageSize{}.width - 2 * theme.MARGIN_PAGE);
}

// Prepares a layout for each key in ANNEX_KEYS, in that order, and leaves the drawing to the
// shared function of the same name, which receives the sections and the width of the main table.
// Each layout has eight headings, and just the two amount names in them vary by section.
std::vector<FlowablePtr> BaseSalesContributorReport::_build_annex_flowables() {
    // The header row is this book's, whatever headings the context keeps with a section.
    std::vector<AnnexSectionLayout> layouts;
    for (const char* key : ANNEX_KEYS) {
        const AnnexHeading names = annex_heading(key);
        layouts.push_back(AnnexSectionLayout{
            key, names.title,
            std::vector<std::string>{"No.", "Fecha", "NRC/NIT", "Número de Documento", "Nombre Cliente",
                                     names.first_amount, names.second_amount, "Total"}});
    }
    return reports::_build_annex_flowables(annexes_, layouts, theme, PageSize{}.width - 2 * theme.MARGIN_PAGE);
}

// ---- outputs ----

ReportBuildOutcome BaseSalesContributorReport::export_to_pdf(const std::string& path) {
    // Replaces the path given to the constructor, for later builds as well, and has to happen
    // before build() starts.
    save_path = path;
    return build();
}

ReportBuildOutcome BaseSalesContributorReport::export_to_excel(const std::string& path) {
    // The writer comes from the layout's override, so its headings match the layout's rows. It
    // lives only for this statement, and save_path is left as it was.
    return workbook_writer(path)->build();
}

// ---- detailed ----

SalesContributorDetailed::SalesContributorDetailed(std::string path, Json info, ReportPeriod p,
                                                   std::vector<SalesContributorBookRow> rows,
                                                   SalesContributorTotals totals, Json summary,
                                                   std::vector<AnnexSection> annexes)
    : BaseSalesContributorReport(std::move(path), std::move(info), std::move(p), std::move(rows), totals,
                                 std::move(summary), std::move(annexes)) {}

// Ten columns: number, date, code, NIT/NRC and name take 0.60, the five amounts 5 x 0.08 = 0.40.
std::vector<double> SalesContributorDetailed::column_fractions() const {
    return {0.03, 0.055, 0.232, 0.08, 0.203, 0.08, 0.08, 0.08, 0.08, 0.08};
}

// The code and name columns give up 0.032 and 0.018, together 0.05, which widens each of the five
// amounts by 0.01. The sum stays 1.0.
std::vector<double> SalesContributorDetailedExtended::column_fractions() const {
    return {0.03, 0.055, 0.2, 0.08, 0.185, 0.09, 0.09, 0.09, 0.09, 0.09};
}

Cell SalesContributorDetailed::code_heading() const {
    return Cell(FlowablePtr(std::make_shared<Paragraph>(
        std::vector<Run>{Run::plain("Código de"), Run::br(), Run::plain("Generación")}, styles_.heading)));
}

// The two heading lines stand in the same order as the two values in code_cell(); swap them
// together.
Cell SalesContributorDetailedExtended::code_heading() const {
    return Cell(FlowablePtr(std::make_shared<Paragraph>(
        std::vector<Run>{Run::plain("Número de Control"), Run::br(), Run::plain("Código de Generación")},
        styles_.heading)));
}

Cell SalesContributorDetailed::code_cell(const SalesContributorBookRow& row) const {
    return Cell(para(row.numero, styles_.text));
}

// Prints numero_resolucion above numero in one cell, so this layout keeps the ten columns of the
// detailed one and can reuse its header, data and totals rows.
Cell SalesContributorDetailedExtended::code_cell(const SalesContributorBookRow& row) const {
    return Cell(FlowablePtr(std::make_shared<Paragraph>(
        std::vector<Run>{Run::plain(row.numero_resolucion), Run::br(), Run::coloured(row.numero, GREY)},
        styles_.text)));
}

// The first row carries five headings and "Propias" over the amounts, the second the amount names.
// The empty cells keep both rows at ten columns; the spans in _build_header_emphasis_commands()
// merge them away.
std::vector<std::vector<Cell>> SalesContributorDetailed::_build_header_rows() const {
    const auto& h = styles_.heading;
    std::vector<Cell> first{Cell(para("No.", h)), Cell(para("Fecha", h)), code_heading(), Cell(para("NIT/NRC", h)),
                            Cell(para("Nombre Cliente", h)), Cell(para("Propias", h))};
    for (int k = 0; k < 4; ++k) first.emplace_back(std::string());
    std::vector<Cell> second;
    for (int k = 0; k < 5; ++k) second.emplace_back(std::string());
    for (const char* name : {"No Sujetas", "Exentas", "Gravadas", "IVA", "Total"}) second.emplace_back(para(name, h));
    return {std::move(first), std::move(second)};
}

std::vector<std::vector<Cell>> SalesContributorDetailed::_build_data_rows() const {
    std::vector<std::vector<Cell>> out;
    out.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& r = rows_[i];
        std::vector<Cell> cells{Cell(number_cell(i)), Cell(para(r.fecha, styles_.text)), code_cell(r),
                                Cell(para(r.nit_nrc, styles_.text)), Cell(para(r.nombre, styles_.text))};
        // The order must match the second header row and the totals row, because nothing but
        // position links an amount to its heading.
        for (const Decimal* v : {&r.ventas_no_suj, &r.ventas_exentas, &r.ventas_gravadas, &r.debito_fiscal, &r.total})
            cells.emplace_back(para(_fmt(*v), styles_.amount));
        out.push_back(std::move(cells));
    }
    return out;
}

// The label sits in column 4, under the names, so the five totals fall into columns 5 to 9 below
// their amounts. They carry the currency format, unlike the data rows.
std::vector<Cell> SalesContributorDetailed::_build_totals_row() const {
    const auto& t = totals_;
    std::vector<Cell> cells{Cell(std::string()), Cell(std::string()), Cell(std::string()), Cell(std::string()),
                            Cell(para("Totales", styles_.total_label))};
    for (const Decimal* v : {&t.ventas_no_suj, &t.ventas_exentas, &t.ventas_gravadas, &t.debito_fiscal, &t.total})
        cells.emplace_back(para(_fmt_currency(*v), styles_.total));
    return cells;
}

// Merges the first five headings over both header rows and stretches "Propias" over columns 5 to
// 9. One rule runs below it and another separates the descriptive columns from the amounts.
std::vector<TableStyleCommand> SalesContributorDetailed::_build_header_emphasis_commands() const {
    using C = TableStyleCommand;
    // Side padding is cut to 1 to leave more of the narrow columns to the text.
    std::vector<C> out{
        C::padding(C::LeftPadding, 0, 0, -1, -1, 1),
        C::padding(C::RightPadding, 0, 0, -1, -1, 1),
        C::valign_cmd(0, 0, -1, 1, VAlign::Middle),
    };
    for (int col = 0; col < 5; ++col) out.push_back(C::span(col, 0, col, 1));
    out.push_back(C::span(5, 0, 9, 0));
    out.push_back(C::line(C::LineBelow, 5, 0, 9, 0, 0.9, WHITESMOKE));
    out.push_back(C::line(C::LineAfter, 4, 0, 4, 1, 0.9, WHITESMOKE));
    return out;
}

// Workbook rows of 11 values in the order of _SalesContributorDetailedExcel's headings. They hold
// tipo_documento, which the PDF table does not print, so the amounts start at index 6 here but at
// column 5 there. Amounts are passed as decimals, not as formatted text.
std::vector<std::vector<XlValue>> SalesContributorDetailed::raw_data_matrix() const {
    std::vector<std::vector<XlValue>> out;
    out.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& r = rows_[i];
        out.push_back({static_cast<long long>(i + 1), r.fecha, clean_number(r.numero), r.tipo_documento, r.nit_nrc,
                       r.nombre, r.ventas_no_suj, r.ventas_exentas, r.ventas_gravadas, r.debito_fiscal, r.total});
    }
    return out;
}

// Twelve values: numero_resolucion gets its own column at index 2, which moves everything after it
// by one, so the amounts stand at 7 to 11. Only numero is cleaned.
std::vector<std::vector<XlValue>> SalesContributorDetailedExtended::raw_data_matrix() const {
    std::vector<std::vector<XlValue>> out;
    out.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& r = rows_[i];
        out.push_back({static_cast<long long>(i + 1), r.fecha, r.numero_resolucion, clean_number(r.numero),
                       r.tipo_documento, r.nit_nrc, r.nombre, r.ventas_no_suj, r.ventas_exentas, r.ventas_gravadas,
                       r.debito_fiscal, r.total});
    }
    return out;
}

std::unique_ptr<BaseExcelGenerator> SalesContributorDetailed::workbook_writer(const std::string& path) const {
    return std::make_unique<_SalesContributorDetailedExcel>(path, raw_data_matrix(), numeric_column_indices(), theme);
}

// Has to be overridden along with raw_data_matrix(): the inherited writer has 11 headings for what
// are now 12 values per row.
std::unique_ptr<BaseExcelGenerator> SalesContributorDetailedExtended::workbook_writer(const std::string& path) const {
    return std::make_unique<_SalesContributorDetailedExtendedExcel>(path, raw_data_matrix(), numeric_column_indices(),
                                                                    theme);
}

// ---- with annexes ----

SalesContributorWithAnnexes::SalesContributorWithAnnexes(std::string path, Json info, ReportPeriod p,
                                                         std::vector<SalesContributorBookRow> rows,
                                                         SalesContributorTotals totals, Json summary,
                                                         std::vector<AnnexSection> annexes)
    : BaseSalesContributorReport(std::move(path), std::move(info), std::move(p), std::move(rows), totals,
                                 std::move(summary), std::move(annexes)) {}

// Eleven columns: the first five take 0.51, five amounts 5 x 0.07 = 0.35 and the total 0.14, which
// makes 1.00.
std::vector<double> SalesContributorWithAnnexes::column_fractions() const {
    return {0.03, 0.04, 0.07, 0.21, 0.16, 0.07, 0.07, 0.07, 0.07, 0.07, 0.14};
}

// One line of headings is enough here, but build_main_table() counts two header rows, so a row of
// empty cells follows and the spans join each heading with the cell below it.
std::vector<std::vector<Cell>> SalesContributorWithAnnexes::_build_header_rows() const {
    std::vector<Cell> first, second;
    for (const char* name :
         {"No.", "Fecha", "NIT/NRC", "Número de Documento", "Nombre", "Exentas", "Gravadas", "IVA", "Per. 1%",
          "IVA. RET", "Total"}) {
        first.emplace_back(para(name, styles_.heading));
        second.emplace_back(std::string());
    }
    return {std::move(first), std::move(second)};
}

std::vector<std::vector<Cell>> SalesContributorWithAnnexes::_build_data_rows() const {
    std::vector<std::vector<Cell>> out;
    out.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& r = rows_[i];
        // The date column has just 0.04 of the width, hence the short form; the workbook keeps the
        // date as stored.
        std::vector<Cell> cells{Cell(number_cell(i)), Cell(para(short_date(r.fecha), styles_.text)),
                                Cell(para(r.nit_nrc, styles_.text)), Cell(para(r.numero, styles_.text)),
                                Cell(para(r.nombre, styles_.text))};
        // This layout has no column for sales not subject to tax, so they are added to the exempt
        // ones: 100.00 exempt and 25.00 not subject print as 125.00. The totals row and the
        // workbook do the same, which keeps the column consistent.
        const Decimal exempt = r.ventas_exentas + r.ventas_no_suj;
        for (const Decimal* v : {&exempt, &r.ventas_gravadas, &r.debito_fiscal, &r.perceived_vat, &r.withheld_vat,
                                 &r.total})
            cells.emplace_back(para(_fmt(*v), styles_.amount));
        out.push_back(std::move(cells));
    }
    return out;
}

// The label stands in column 0, followed by four empty cells that the span in the style commands
// merges with it, so the six totals start at column 5.
std::vector<Cell> SalesContributorWithAnnexes::_build_totals_row() const {
    const auto& t = totals_;
    std::vector<Cell> cells{Cell(para("Totales", styles_.total_label))};
    for (int k = 1; k < 5; ++k) cells.emplace_back(std::string());
    const Decimal exempt = t.ventas_exentas + t.ventas_no_suj;
    for (const Decimal* v : {&exempt, &t.ventas_gravadas, &t.debito_fiscal, &t.perceived_vat, &t.withheld_vat, &t.total})
        cells.emplace_back(para(_fmt_currency(*v), styles_.total));
    return cells;
}

std::vector<TableStyleCommand> SalesContributorWithAnnexes::_build_header_emphasis_commands() const {
    using C = TableStyleCommand;
    std::vector<C> out{
        C::padding(C::LeftPadding, 0, 0, -1, -1, 1),
        C::padding(C::RightPadding, 0, 0, -1, -1, 1),
        C::valign_cmd(0, 0, -1, 1, VAlign::Middle),
    };
    // The loop bound is the number of columns, so it must change with column_fractions() and the
    // heading list.
    for (int col = 0; col < 11; ++col) out.push_back(C::span(col, 0, col, 1));
    // Row -1 is the totals row, whatever the number of sales; its label takes the first five
    // columns.
    out.push_back(C::span(0, -1, 4, -1));
    out.push_back(C::line(C::LineBelow, 0, 0, -1, 0, 0.9, WHITESMOKE));
    out.push_back(C::line(C::LineAfter, 4, 0, 4, 1, 0.9, WHITESMOKE));
    return out;
}

// Twelve values in the heading order of _SalesContributorWithAnnexesExcel. Here NIT/NRC comes
// before the document number, the reverse of the detailed workbook.
std::vector<std::vector<XlValue>> SalesContributorWithAnnexes::raw_data_matrix() const {
    std::vector<std::vector<XlValue>> out;
    out.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& r = rows_[i];
        out.push_back({static_cast<long long>(i + 1), r.fecha, r.nit_nrc, clean_number(r.numero), r.tipo_documento,
                       r.nombre, r.ventas_exentas + r.ventas_no_suj, r.ventas_gravadas, r.debito_fiscal,
                       r.perceived_vat, r.withheld_vat, r.total});
    }
    return out;
}

std::unique_ptr<BaseExcelGenerator> SalesContributorWithAnnexes::workbook_writer(const std::string& path) const {
    return std::make_unique<_SalesContributorWithAnnexesExcel>(path, raw_data_matrix(), numeric_column_indices(),
                                                               theme);
}

// ---- workbooks ----

std::vector<std::string> _SalesContributorDetailedExcel::get_column_headers() {
    return {"No.",        "Fecha",      "Código de Generación", "Tipo", "NIT/NRC Cliente", "Nombre Cliente",
            "No Sujetas", "Exentas",    "Gravadas",             "IVA",  "Total"};
}

// Matches the twelve values of the extended raw_data_matrix(), with the control number ahead of
// the generation code.
std::vector<std::string> _SalesContributorDetailedExtendedExcel::get_column_headers() {
    return {"No.",           "Fecha",      "Número de Control", "Código de Generación",
            "Tipo",          "NIT/NRC Cliente", "Nombre Cliente", "No Sujetas",
            "Exentas",       "Gravadas",   "IVA",               "Total"};
}

// "Exentas" heads the combined exempt and not-subject amount.
std::vector<std::string> _SalesContributorWithAnnexesExcel::get_column_headers() {
    return {"No.",     "Fecha",    "NIT/NRC", "Número de Documento", "Tipo",     "Nombre",
            "Exentas", "Gravadas", "IVA",     "Per. 1%",             "IVA. RET", "Total"};
}

// Creates the layout for a key and gives it the rows, the totals, the summary map and the annexes.
// The caller owns the result.
std::unique_ptr<BaseSalesContributorReport> make_sales_contributor_report(
    const std::string& format_type, std::string save_path, Json business_info, ReportPeriod period,
    std::vector<SalesContributorBookRow> rows, SalesContributorTotals totals, const SalesContributorSummary& summary,
    std::vector<AnnexSection> annexes) {
    Json map = sales_contributor_summary_map(summary);
    // Each branch moves the arguments and returns at once, so they are still intact when a later
    // comparison is reached.
    if (format_type == "detailed")
        return std::make_unique<SalesContributorDetailed>(std::move(save_path), std::move(business_info),
                                                          std::move(period), std::move(rows), totals, std::move(map),
                                                          std::move(annexes));
    if (format_type == "detailed_extended")
        return std::make_unique<SalesContributorDetailedExtended>(std::move(save_path), std::move(business_info),
                                                                  std::move(period), std::move(rows), totals,
                                                                  std::move(map), std::move(annexes));
    if (format_type == "with_annexes")
        return std::make_unique<SalesContributorWithAnnexes>(std::move(save_path), std::move(business_info),
                                                             std::move(period), std::move(rows), totals,
                                                             std::move(map), std::move(annexes));
    // An unknown key, including one in different case, throws and names the key, so the caller
    // does not have to test for a null report.
    throw std::invalid_argument("Unknown sales-to-taxpayers format_type: '" + format_type + "'");
}

}  // namespace fiscora::reports
