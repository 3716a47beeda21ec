/*
 * Builds the consumer sales book as a PDF table or as a workbook, either row by row or with one
 * line per day. The constructor sorts the rows by a key made of date and control number, and the
 * grouped layouts then merge them into days, which relies on that order. Both outputs walk
 * `lines()`: the PDF path turns it into styled cells between header and totals rows, the workbook
 * path into a matrix of raw values. The layout classes supply column widths, cell variants and the
 * workbook writer, and a factory picks one from the format text.
 */
#include "fiscora/models/reports/taxes/consumer_sales_report.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>
#include <tuple>

#include "fiscora/utils/text_utils.h"

namespace fiscora::reports {

using text_utils::trim;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads `count` digits (at least `min_count`) at `pos`; -1 when there are none.
int read_number(std::string_view text, std::size_t& pos, int min_count, int max_count) {
    // `max_count` stops the reading, so "20251" with a limit of four yields 2025 and leaves the
    // "1" for the next check to reject. It also keeps `value` far from overflow. `pos` moves on
    // even when too few digits make the result -1, so a caller has to give up then and not try
    // again from the same position.
    int value = 0, n = 0;
    while (pos < text.size() && n < max_count && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++n;
    }
    return n >= min_count ? value : -1;
}

// Moves `pos` only on a match, so after a refusal it still points at the character that did not
// fit.
bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Seconds since 1970-01-01 00:00:00, with no time zone applied: 1970-01-02 01:00:00 gives 86400 +
// 3600 = 90000. Calendar errors such as 30 February are caught by `ok()`, but the lower bounds
// must be tested first because month and day are cast to unsigned. Seconds up to 61 are let
// through and simply run on into the next minute.
std::optional<long long> moment_of(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    using namespace std::chrono;
    if (y < 0 || m < 1 || d < 1 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 61) return std::nullopt;
    const year_month_day ymd{year{y}, month{unsigned(m)}, day{unsigned(d)}};
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd).time_since_epoch().count() * 86400LL + hh * 3600LL + mm * 60LL + ss;
}

// "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d" in turn, the whole text.
std::optional<long long> read_iso(std::string_view t) {
    // One pass serves all three formats: the text may end after the day, the minutes or the
    // seconds, and anything left over at the end makes it unreadable. The year needs four digits,
    // while month, day and time parts may have one, so "2025-3-1" is accepted. Without a time the
    // moment is midnight.
    std::size_t p = 0;
    const int y = read_number(t, p, 4, 4);
    if (y < 0 || !expect(t, p, '-')) return std::nullopt;
    const int m = read_number(t, p, 1, 2);
    if (m < 0 || !expect(t, p, '-')) return std::nullopt;
    const int d = read_number(t, p, 1, 2);
    if (d < 0) return std::nullopt;
    if (p == t.size()) return moment_of(y, m, d);
    if (!expect(t, p, ' ')) return std::nullopt;
    const int hh = read_number(t, p, 1, 2);
    if (hh < 0 || !expect(t, p, ':')) return std::nullopt;
    const int mm = read_number(t, p, 1, 2);
    if (mm < 0) return std::nullopt;
    if (p == t.size()) return moment_of(y, m, d, hh, mm);
    if (!expect(t, p, ':')) return std::nullopt;
    const int ss = read_number(t, p, 1, 2);
    if (ss < 0 || p != t.size()) return std::nullopt;
    return moment_of(y, m, d, hh, mm, ss);
}

// Brings a timestamp to the plain form that `read_iso` takes. "2025-03-10T14:05:09.123Z" loses its
// T, its Z and then its fraction, and is read as "2025-03-10 14:05:09". A UTC offset is cut off
// and not applied, so stamps are compared by the clock time written in them.
std::optional<long long> read_stamp(std::string_view stamp) {
    std::string t(trim(stamp));
    std::replace(t.begin(), t.end(), 'T', ' ');
    if (!t.empty() && t.back() == 'Z') t.pop_back();
    if (t.size() > 19 && t[10] == ' ' && (t[19] == '+' || t[19] == '-')) t.resize(19);
    if (t.size() == 16 && t[10] == ' ') t += ":00";
    if (t.size() >= 19 && t[4] == '-' && t[7] == '-') t.resize(19);
    return read_iso(t);
}

// "%d/%m/%Y" or "%d/%m/%y".
std::optional<long long> read_day_month_year(std::string_view t, bool two_digit_year) {
    std::size_t p = 0;
    const int d = read_number(t, p, 1, 2);
    if (d < 0 || !expect(t, p, '/')) return std::nullopt;
    const int m = read_number(t, p, 1, 2);
    if (m < 0 || !expect(t, p, '/')) return std::nullopt;
    int y = two_digit_year ? read_number(t, p, 2, 2) : read_number(t, p, 4, 4);
    if (y < 0 || p != t.size()) return std::nullopt;
    // Two-digit years below 69 belong to the 2000s and the others to the 1900s: 68 is 2068, 69 is
    // 1969.
    if (two_digit_year) y += y < 69 ? 2000 : 1900;
    return moment_of(y, m, d);
}

std::optional<long long> read_fecha(std::string_view fecha) {
    // The displayed date counts as ISO only without a time part. The two day-first forms cannot be
    // confused, since each demands its exact number of year digits and the end of the text right
    // after them.
    if (auto m = read_iso(fecha); m && fecha.find(' ') == std::string_view::npos) return m;
    if (auto m = read_day_month_year(fecha, false)) return m;
    return read_day_month_year(fecha, true);
}

// Tries the sort stamp, then the displayed date, and at last falls back on the displayed text
// itself with `dated` left false. A stamp that cannot be read is treated like a missing one. The
// control number stays out so that the grouping by day can compare moments alone.
FechaSortKey key_without_control(const std::string& fecha_sort, const std::string& fecha) {
    FechaSortKey key;
    if (!fecha_sort.empty()) {
        if (auto m = read_stamp(fecha_sort)) {
            key.dated = true;
            key.moment = *m;
            return key;
        }
    }
    if (auto m = read_fecha(fecha)) {
        key.dated = true;
        key.moment = *m;
        return key;
    }
    key.text = fecha;
    return key;
}

// Every amount column of a row has to be listed here; one left out would stay zero in the grouped
// books while the detailed one shows it.
void add_amounts(ConsumerSalesBookRow& day, const ConsumerSalesBookRow& row) {
    day.exentas += row.exentas;
    day.no_sujetas += row.no_sujetas;
    day.gravadas_locales += row.gravadas_locales;
    day.dentro_ca += row.dentro_ca;
    day.fuera_ca += row.fuera_ca;
    day.servicios += row.servicios;
    day.zona_franca += row.zona_franca;
    day.total += row.total;
}

// Fixed colours of this book: a change to the header text colour in the theme does not reach the
// texts and rules drawn with them.
const Color WHITESMOKE = Color::hex("#F5F5F5");
const Color GREY = Color::hex("#555555");

FlowablePtr para(std::string text, const ParagraphStyle& style) {
    return std::make_shared<Paragraph>(std::move(text), style);
}

// "A" over "B".
FlowablePtr two_lines(std::string first, std::string second, const ParagraphStyle& style) {
    return std::make_shared<Paragraph>(std::vector<Run>{Run::plain(std::move(first)), Run::br(),
                                                        Run::plain(std::move(second))},
                                       style);
}

// The order must be that of the values in `raw_data_matrix`, fourteen in each, or the workbook
// would show figures under the wrong heading.
const std::vector<std::string>& workbook_headers() {
    static const std::vector<std::string> headers{
        "Fecha",
        "Número de Resolución",
        "Número de Control Del",
        "Número de Control Al",
        "Código Generación Del",
        "Código Generación Al",
        "Exentas Locales",
        "No Sujetas",
        "Gravadas Locales",
        "Exportaciones \u2014 Dentro de CA",
        "Exportaciones \u2014 Fuera de CA",
        "Exportaciones \u2014 Servicios",
        "Exportaciones \u2014 Zona Franca y DPA",
        "Total",
    };
    return headers;
}

}  // namespace

bool operator<(const FechaSortKey& a, const FechaSortKey& b) {
    // Undated rows come before all dated ones. Settling this first keeps the order consistent,
    // because a moment and a text are never compared with each other.
    if (a.dated != b.dated) return !a.dated;
    if (a.dated) return std::tie(a.moment, a.control) < std::tie(b.moment, b.control);
    return std::tie(a.text, a.control) < std::tie(b.text, b.control);
}

FechaSortKey BaseConsumerSalesReport::_fecha_sort_key(const ConsumerSalesBookRow& row) {
    FechaSortKey key = key_without_control(row.fecha_sort, row.fecha);
    // The control number breaks ties between equal moments. It is compared as text, so "10" sorts
    // before "9" unless the numbers are padded to one length.
    key.control = std::string(trim(row.del_control));
    return key;
}

// Merges rows that have the same `fecha` text into one line with summed amounts and the first and
// last document of the day. The rows must arrive sorted, since the first suitable one supplies the
// "del" side and later ones keep replacing the "al" side.
std::vector<ConsumerSalesBookRow> BaseConsumerSalesReport::_group_rows_by_day(
    const std::vector<ConsumerSalesBookRow>& sorted_rows) {
    std::vector<ConsumerSalesBookRow> days;
    // Holds positions and not pointers, because `days` may move its elements when it grows.
    std::map<std::string, std::size_t> index;
    for (const auto& row : sorted_rows) {
        // The new position is the size before the append, so it names the element added on the
        // next line. For a date already seen, `try_emplace` changes nothing and returns the
        // existing position.
        auto [it, fresh] = index.try_emplace(row.fecha, days.size());
        if (fresh) days.emplace_back();
        ConsumerSalesBookRow& day = days[it->second];
        day.fecha = row.fecha;
        // The day keeps the latest stamp among its rows: with 08:00 and 17:30 it ends with 17:30.
        // The comparison ignores control numbers, so equal moments leave the stamp as it is.
        if (!row.fecha_sort.empty() &&
            (day.fecha_sort.empty() ||
             key_without_control(day.fecha_sort, day.fecha) < key_without_control(row.fecha_sort, row.fecha))) {
            day.fecha_sort = row.fecha_sort;
        } else if (day.fecha_sort.empty()) {
            // Without any stamp so far, one is made from the displayed date: "10/03/2025" becomes
            // "2025-03-10 00:00:00". The division by 86400 is exact because a date without a time
            // is read as midnight.
            if (auto m = read_day_month_year(row.fecha, false)) {
                const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{*m / 86400}}};
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u 00:00:00", int(ymd.year()),
                              unsigned(ymd.month()), unsigned(ymd.day()));
                day.fecha_sort = buffer;
            }
        }
        // Rows of type "18" open the range only while the day has none, whereas other rows may
        // replace a start that is empty, "N/A" or an "ER:" code. The resolution number, control
        // and code move together, so they always describe the same document.
        if (trim(row.tipo_documento) != "18") {
            if (day.del_control.empty() || day.del_control == "N/A" || starts_with(day.del_code, "ER:")) {
                day.numero_resolucion = row.numero_resolucion;
                day.del_control = row.del_control;
                day.del_code = row.del_code;
            }
            // Once the day has a real last number, an "N/A" row cannot overwrite it. Rows with
            // controls 1, N/A and 3 give a day from 1 to 3.
            if (day.al_control.empty() || day.al_control == "N/A" || row.al_control != "N/A") {
                day.al_control = row.al_control;
                day.al_code = row.al_code;
            }
        } else if (day.del_control.empty() && day.del_code.empty()) {
            day.numero_resolucion = row.numero_resolucion;
            day.del_control = row.del_control;
            day.al_control = row.al_control;
            day.del_code = row.del_code;
            day.al_code = row.al_code;
        }
        // Amounts count for every row, whatever its type and whether or not it shaped the document
        // range.
        add_amounts(day, row);
    }
    // The days stand in the order of their first rows, but their stamps may have moved to a later
    // moment, so they are sorted again by the final key.
    std::stable_sort(days.begin(), days.end(),
                     [](const auto& a, const auto& b) { return _fecha_sort_key(a) < _fecha_sort_key(b); });
    return days;
}

BaseConsumerSalesReport::BaseConsumerSalesReport(std::string path, Json info, ReportPeriod p,
                                                 std::vector<ConsumerSalesBookRow> rows, ConsumerSalesTotals totals,
                                                 BookSummary summary, bool grouped)
    : BaseTaxReport(std::move(path), std::move(info), std::move(p)),
      rows_(std::move(rows)),
      totals_(totals),
      summary_(std::move(summary)),
      grouped_(grouped) {
    // Each key is computed once per row, as parsing dates inside the comparison would repeat it
    // many times. Only the keys are compared, and the stable sort keeps rows with equal keys in
    // the order they came in.
    std::vector<std::pair<FechaSortKey, std::size_t>> keyed;
    keyed.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) keyed.emplace_back(_fecha_sort_key(rows_[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ConsumerSalesBookRow> sorted;
    sorted.reserve(rows_.size());
    // Rows are moved out one by one; each index occurs once, so none is read after its move.
    for (const auto& [key, i] : keyed) sorted.push_back(std::move(rows_[i]));
    rows_ = std::move(sorted);
    // These margins belong to this report's own theme. `_compute_col_widths` subtracts
    // `MARGIN_PAGE`, so it has to stay equal to the left and right margins for the table to fill
    // the space between them.
    theme.MARGIN_LEFT = theme.MARGIN_RIGHT = theme.MARGIN_PAGE = 0.5 * CM;
    // Has to come after the sort above, on which the first and last documents of a day depend.
    if (grouped_) day_rows_ = _group_rows_by_day(rows_);
}

// Fills the styles that the row builders read, so it must run before any of them. Cells may break
// anywhere, because long numbers without blanks would not fit a narrow column; the range column
// breaks between words, which keeps its codes whole where they fit.
void BaseConsumerSalesReport::_build_cell_styles() {
    auto base = [&](const char* name, bool bold, Align align, WrapMode wrap) {
        return _ps(name, [&](ParagraphStyle& s) {
            s.font_name = bold ? theme.FONT_BOLD : theme.FONT_REGULAR;
            s.font_size = 6;
            s.leading = 7;
            s.alignment = align;
            s.wrap = wrap;
        });
    };
    styles_.heading = base("CsHeading", true, Align::Center, WrapMode::Anywhere);
    styles_.heading.font_size = heading_size();
    styles_.heading.text_color = WHITESMOKE;
    styles_.text = base("CsText", false, Align::Left, WrapMode::Anywhere);
    styles_.range = base("CsRange", false, Align::Left, WrapMode::Words);
    styles_.amount = base("CsAmount", false, Align::Right, WrapMode::Anywhere);
    styles_.total = base("CsTotal", true, Align::Right, WrapMode::Anywhere);
    styles_.total_label = base("CsTotalLabel", true, Align::Left, WrapMode::Anywhere);
}

// The fractions are used as they are, with no scaling to a sum of 1, so each layout has to give
// ten values that add up to 1. With 700 usable, a fraction of 0.055 gives 38.5.
std::vector<double> BaseConsumerSalesReport::_compute_col_widths() {
    const double usable = get_page_size().width - 2 * theme.MARGIN_PAGE;
    std::vector<double> widths;
    for (double f : column_fractions()) widths.push_back(f * usable);
    return widths;
}

std::vector<TableStyleCommand> BaseConsumerSalesReport::_build_header_emphasis_commands() const {
    using C = TableStyleCommand;
    // Coordinates are column first, then row, over the ten columns and two header rows. Date,
    // document and total cells span both rows, while columns 2 to 4 and 5 to 8 each share one
    // group heading in the upper row. The side paddings of 1 replace the theme's, as these
    // commands are appended after them.
    std::vector<C> out{
        C::padding(C::LeftPadding, 0, 0, -1, -1, 1),
        C::padding(C::RightPadding, 0, 0, -1, -1, 1),
        C::span(0, 0, 0, 1),
        C::span(1, 0, 1, 1),
        C::span(2, 0, 4, 0),
        C::span(5, 0, 8, 0),
        C::span(9, 0, 9, 1),
        C::line(C::LineBelow, 0, 0, -1, 0, 0.9, WHITESMOKE),
        C::line(C::LineBelow, 2, 1, 8, 1, 0.7, WHITESMOKE),
    };
    // Vertical rules at the group edges: after the date, the document column, the local sales and
    // the exports.
    for (int col : {0, 1, 4, 8}) out.push_back(C::line(C::LineAfter, col, 0, col, 1, 0.9, WHITESMOKE));
    return out;
}

std::vector<std::vector<Cell>> BaseConsumerSalesReport::_build_header_rows() const {
    const auto& h = styles_.heading;
    const std::string second = code_heading_second();
    Cell code = second.empty() ? Cell(para(code_heading_first(), h)) : Cell(two_lines(code_heading_first(), second, h));
    // Positions covered by a span still need an empty cell, so that both header rows have ten
    // cells and the later headings stay in their columns.
    std::vector<Cell> first{Cell(para("Fecha", h)), code, Cell(para("Locales", h)), Cell(std::string()),
                            Cell(std::string()), Cell(para("Exportaciones", h)), Cell(std::string()),
                            Cell(std::string()), Cell(std::string()), Cell(para("Total", h))};
    std::vector<Cell> lower{Cell(std::string()),
                            Cell(std::string()),
                            Cell(para("Exentas", h)),
                            Cell(para("No Sujetas", h)),
                            Cell(para("Gravadas", h)),
                            Cell(two_lines("Dentro", "de CA", h)),
                            Cell(two_lines("Fuera", "de CA", h)),
                            Cell(para("Servicios", h)),
                            Cell(two_lines("Zona Franca", "y DPA", h)),
                            Cell(std::string())};
    return {std::move(first), std::move(lower)};
}

Cell BaseConsumerSalesReport::date_cell(const ConsumerSalesBookRow& line) const {
    return Cell(para(line.fecha, styles_.text));
}

Cell BaseConsumerSalesReport::range_cell(const ConsumerSalesBookRow& line, bool vertical) const {
    // A range whose ends are equal, or whose first code starts with "ER:", is printed as a single
    // code. Otherwise codes A and B give "A - B" in the vertical form and "Del: A al B" in the
    // other.
    std::string code_part;
    if (starts_with(line.del_code, "ER:") || line.del_code == line.al_code)
        code_part = line.del_code;
    else if (vertical)
        code_part = line.del_code + " - " + line.al_code;
    else
        code_part = "Del: " + line.del_code + " al " + line.al_code;
    std::string control_part;
    if (!line.del_control.empty() && line.del_control != "N/A")
        control_part = line.del_control == line.al_control ? line.del_control
                                                           : "Del: " + line.del_control + " al " + line.al_control;
    std::vector<Run> runs;
    // Without a usable control number the code stands alone, and the line break is left out too so
    // that the cell does not begin with a blank line.
    if (!control_part.empty()) {
        runs.push_back(Run::plain(control_part));
        runs.push_back(Run::br());
    }
    runs.push_back(Run::coloured(code_part, GREY));
    return Cell(FlowablePtr(std::make_shared<Paragraph>(std::move(runs), styles_.range)));
}

std::vector<std::vector<Cell>> BaseConsumerSalesReport::_build_data_rows() const {
    std::vector<std::vector<Cell>> out;
    out.reserve(lines().size());
    for (const auto& line : lines()) {
        std::vector<Cell> cells{date_cell(line), code_cell(line)};
        // Same order as columns 2 to 9 of the header. The pointers refer to members of `line` and
        // are used only inside this loop, so no amount is copied into the list.
        for (const Decimal* amount : {&line.exentas, &line.no_sujetas, &line.gravadas_locales, &line.dentro_ca,
                                      &line.fuera_ca, &line.servicios, &line.zona_franca, &line.total})
            cells.emplace_back(para(_fmt(*amount), styles_.amount));
        out.push_back(std::move(cells));
    }
    return out;
}

// Prints the totals handed to the constructor and does not add up the lines, so the caller has to
// supply figures that match the rows. Unlike the amounts above, these carry the "$".
std::vector<Cell> BaseConsumerSalesReport::_build_totals_row() const {
    const auto& t = totals_;
    std::vector<Cell> cells{Cell(para("Totales", styles_.total_label)), Cell(std::string())};
    for (const Decimal* amount : {&t.exentas, &t.no_sujetas, &t.gravadas_locales, &t.dentro_ca, &t.fuera_ca,
                                  &t.servicios, &t.zona_franca, &t.total})
        cells.emplace_back(para(_fmt_currency(*amount), styles_.total));
    return cells;
}

// Styles come first because every cell copies or refers to them. Five lines give 8 rows: two
// header rows, data in rows 2 to 6 and totals in row 7. The 2 passed to the table and to the theme
// must equal the number of header rows built above.
std::vector<FlowablePtr> BaseConsumerSalesReport::build_main_table() {
    _build_cell_styles();
    auto rows = _build_header_rows();
    for (auto& row : _build_data_rows()) rows.push_back(std::move(row));
    rows.push_back(_build_totals_row());
    const int total_rows = static_cast<int>(rows.size());
    auto table = std::make_shared<Table>(std::move(rows), _compute_col_widths(), 2);
    table->set_style(
        theme.get_dynamic_table_style(total_rows, 2, {2, 3, 4, 5, 6, 7, 8, 9}, true, _build_header_emphasis_commands()));
    return {table};
}

std::vector<FlowablePtr> BaseConsumerSalesReport::build_summary() {
    // The keys have to match those `_build_resumen_table` looks up, as it throws on a missing
    // required one.
    OperationsSummary map{
        {"ventas_netas_gravadas", summary_.ventas_netas_gravadas},
        {"iva_debito", summary_.iva_debito},
        {"iva_retenido", summary_.iva_retenido},
        {"total_ventas_locales", summary_.total_ventas_locales},
        {"ventas_exentas", summary_.ventas_exentas},
        {"ventas_exterior", summary_.ventas_exterior},
        {"ventas_no_sujetas", summary_.ventas_no_sujetas},
        {"total_general", summary_.total_general},
    };
    // Added only when present, since an absent key is what makes the table leave out that line.
    if (summary_.er) map["er"] = *summary_.er;
    return _build_resumen_table(map);
}

ReportBuildOutcome BaseConsumerSalesReport::export_to_pdf(const std::string& path) {
    // The new path stays with the report, so a later `build()` writes there as well.
    save_path = path;
    return build();
}

std::vector<std::vector<XlValue>> BaseConsumerSalesReport::raw_data_matrix() const {
    std::vector<std::vector<XlValue>> out;
    out.reserve(lines().size());
    for (const auto& l : lines()) {
        // Amounts go in as numbers and not as formatted text, which leaves rounding and display to
        // the workbook. The dates are the full displayed ones in every layout.
        out.push_back({l.fecha, l.numero_resolucion, l.del_control, l.al_control, l.del_code, l.al_code, l.exentas,
                       l.no_sujetas, l.gravadas_locales, l.dentro_ca, l.fuera_ca, l.servicios, l.zona_franca,
                       l.total});
    }
    return out;
}

ReportBuildOutcome BaseConsumerSalesReport::export_to_excel(const std::string& path) {
    // The writer is a temporary that lives until `build()` has returned its outcome; the layout
    // decides which kind it is.
    return workbook_writer(path)->build();
}

// ---- layouts ----

ConsumerSalesDetailedHorizontal::ConsumerSalesDetailedHorizontal(std::string path, Json info, ReportPeriod p,
                                                                 std::vector<ConsumerSalesBookRow> rows,
                                                                 ConsumerSalesTotals totals, BookSummary summary)
    : BaseConsumerSalesReport(std::move(path), std::move(info), std::move(p), std::move(rows), totals,
                              std::move(summary), false) {
    // Gives the row builders usable styles right after construction; `build_main_table` fills them
    // again, so later theme changes still count.
    _build_cell_styles();
}

std::vector<double> ConsumerSalesDetailedHorizontal::column_fractions() const {
    // Date, document, seven amounts and total: 0.055 + 0.264 + 7 x 0.083 + 0.1 = 1.
    return {0.055, 0.264, 0.083, 0.083, 0.083, 0.083, 0.083, 0.083, 0.083, 0.1};
}

Cell ConsumerSalesDetailedHorizontal::code_cell(const ConsumerSalesBookRow& line) const {
    // Each line is one document here, so its number replaces the range of codes.
    return Cell(para(line.numero, styles_.text));
}

std::unique_ptr<BaseExcelGenerator> ConsumerSalesDetailedHorizontal::workbook_writer(const std::string& path) const {
    return std::make_unique<_ConsumerSalesDetailedExcel>(path, raw_data_matrix(), numeric_column_indices(), theme);
}

ConsumerSalesGroupedDayHorizontal::ConsumerSalesGroupedDayHorizontal(std::string path, Json info, ReportPeriod p,
                                                                     std::vector<ConsumerSalesBookRow> rows,
                                                                     ConsumerSalesTotals totals, BookSummary summary)
    : BaseConsumerSalesReport(std::move(path), std::move(info), std::move(p), std::move(rows), totals,
                              std::move(summary), true) {
    // The `true` passed above has already made the base constructor group the rows by day; only
    // the styles remain to be filled.
    _build_cell_styles();
}

std::vector<double> ConsumerSalesGroupedDayHorizontal::column_fractions() const {
    // The document column is wider than in the detailed layout, at the cost of the amounts,
    // because it holds a range with two ends.
    return {0.055, 0.385, 0.065, 0.065, 0.065, 0.065, 0.065, 0.065, 0.065, 0.105};
}

std::unique_ptr<BaseExcelGenerator> ConsumerSalesGroupedDayHorizontal::workbook_writer(const std::string& path) const {
    return std::make_unique<_ConsumerSalesGroupedDayExcel>(path, raw_data_matrix(), numeric_column_indices(), theme);
}

// Drops the century from a day-first date, "10/03/2025" to "10/03/25". Any other text, an ISO date
// included, is returned unchanged.
std::string ConsumerSalesGroupedDayVertical::short_date(const std::string& fecha) {
    if (fecha.size() == 10 && fecha[2] == '/' && fecha[5] == '/') return fecha.substr(0, 6) + fecha.substr(8);
    return fecha;
}

std::vector<double> ConsumerSalesGroupedDayVertical::column_fractions() const {
    // The shortened date needs less room, and what it and the total give up goes to the range
    // column.
    return {0.045, 0.405, 0.065, 0.065, 0.065, 0.065, 0.065, 0.065, 0.065, 0.095};
}

Cell ConsumerSalesGroupedDayVertical::date_cell(const ConsumerSalesBookRow& line) const {
    // Shortens only the printed text; the line keeps its full date, which the workbook uses.
    return Cell(para(short_date(line.fecha), styles_.text));
}

std::vector<std::string> _ConsumerSalesDetailedExcel::get_column_headers() { return workbook_headers(); }
std::vector<std::string> _ConsumerSalesGroupedDayExcel::get_column_headers() { return workbook_headers(); }

std::unique_ptr<BaseConsumerSalesReport> make_consumer_sales_report(const std::string& format_type,
                                                                    std::string save_path, Json business_info,
                                                                    ReportPeriod period,
                                                                    std::vector<ConsumerSalesBookRow> rows,
                                                                    ConsumerSalesTotals totals, BookSummary summary) {
    // "detailed" must match exactly, while "vertical" may stand anywhere in the text. Everything
    // else, an empty or unknown format included, gives the horizontal book by day, so a misspelt
    // name raises no error. The arguments are moved in just one branch, as each of them returns.
    if (format_type == "detailed")
        return std::make_unique<ConsumerSalesDetailedHorizontal>(std::move(save_path), std::move(business_info),
                                                                 std::move(period), std::move(rows), totals,
                                                                 std::move(summary));
    if (format_type.find("vertical") != std::string::npos)
        return std::make_unique<ConsumerSalesGroupedDayVertical>(std::move(save_path), std::move(business_info),
                                                                 std::move(period), std::move(rows), totals,
                                                                 std::move(summary));
    return std::make_unique<ConsumerSalesGroupedDayHorizontal>(std::move(save_path), std::move(business_info),
                                                               std::move(period), std::move(rows), totals,
                                                               std::move(summary));
}

}  // namespace fiscora::reports
