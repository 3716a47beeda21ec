/*
 * Formats the values that the tax books print and builds their operations summary table. An amount
 * of any accepted type is first brought to a Decimal, then rounded, then grouped by thousands;
 * what cannot be converted ends as zero text instead of an error. The summary table is stricter:
 * it walks a fixed list of lines, looks each up in the map and throws when a required one is
 * absent.
 */
#include "fiscora/models/reports/taxes/base_tax_report.h"

#include <cmath>
#include <stdexcept>

#include "fiscora/utils/text_utils.h"

namespace fiscora::reports {

using namespace text_utils;

namespace {

std::optional<Decimal> as_decimal(const AmountValue& value) {
    if (const auto* d = std::get_if<Decimal>(&value)) return *d;
    if (const auto* f = std::get_if<double>(&value)) {
        // NaN and infinity have no decimal value, so they take the same way out as an empty
        // variant.
        if (!std::isfinite(*f)) return std::nullopt;
        return Decimal::from_double(*f);  // its shortest text: 2.675 stays 2.675
    }
    if (const auto* i = std::get_if<long long>(&value)) return Decimal(*i);
    if (const auto* s = std::get_if<std::string>(&value)) return Decimal::parse(*s);
    return std::nullopt;
}

// Expects a non-empty plain decimal text. A comma goes in wherever the number of integer digits
// still to come is a multiple of three: "-1234567.89" has seven digits, so commas precede the
// second and the fifth, giving "-1,234,567.89".
std::string group_thousands(const std::string& fixed) {
    std::size_t start = fixed[0] == '-' ? 1 : 0;
    const std::size_t point = fixed.find('.');
    const std::size_t int_end = point == std::string::npos ? fixed.size() : point;
    std::string out = fixed.substr(0, start);
    const std::size_t digits = int_end - start;
    for (std::size_t i = 0; i < digits; ++i) {
        if (i > 0 && (digits - i) % 3 == 0) out += ',';
        out += fixed[start + i];
    }
    out += fixed.substr(int_end);
    return out;
}

}  // namespace

std::string BaseTaxReport::_fmt(const AmountValue& value) {
    try {
        const auto d = as_decimal(value);
        if (!d) return "0.00";
        std::string fixed = d->to_fixed(2, Rounding::HalfEven);
        // A small negative such as -0.004 rounds to zero but keeps its sign, which must not be
        // printed.
        if (fixed == "-0.00") fixed = "0.00";
        return group_thousands(fixed);
    } catch (const std::exception&) {
        // A failed conversion must not stop the whole book, so it prints as zero.
        return "0.00";
    }
}

std::string BaseTaxReport::_fmt_currency(const AmountValue& value) { return "$" + _fmt(value); }

std::string BaseTaxReport::_short_date(const std::string& fecha) {
    // Only the length and the separators are tested; the other characters are rearranged without
    // checking that they are digits.
    if (fecha.size() == 10 && fecha[4] == '-' && fecha[7] == '-')
        return fecha.substr(8, 2) + "/" + fecha.substr(5, 2) + "/" + fecha.substr(2, 2);
    if (fecha.size() == 10 && fecha[2] == '/' && fecha[5] == '/') return fecha.substr(0, 6) + fecha.substr(8);
    return fecha;
}

std::string BaseTaxReport::_clean_doc_number(const std::optional<std::string>& value) {
    if (!value) return {};
    const std::string text(trim(*value));
    // Tested before the search for blanks, because everything after the prefix belongs to the
    // number: "ER: 1A 2B" gives "1A 2B", where the rule below would keep just "2B".
    if (text.rfind("ER: ", 0) == 0 || text.rfind("INV: ", 0) == 0)
        return std::string(trim(std::string_view(text).substr(text.find(':') + 1)));
    if (const std::size_t blank = text.find(' '); blank != std::string::npos) {
        std::string_view rest(text);
        // The text is already trimmed, so something always follows the last blank.
        const std::size_t last = rest.find_last_of(' ');
        return std::string(rest.substr(last + 1));
    }
    return text;
}

std::vector<FlowablePtr> BaseTaxReport::_build_resumen_table(const OperationsSummary& summary) {
    struct Line {
        const char* key;
        const char* label;
        bool bold;
    };
    static const Line LINES[] = {
        {"ventas_netas_gravadas", "Ventas Netas Gravadas", false},
        {"iva_debito", "IVA (Débito Fiscal)", false},
        {"iva_retenido", "IVA Retenido", false},
        {"total_ventas_locales", "Total Ventas Locales", true},
        {"ventas_exentas", "Ventas Exentas", false},
        {"ventas_exterior", "Ventas al Exterior", false},
        {"ventas_no_sujetas", "Ventas No Sujetas", false},
        {"er", "Eventos de Retorno (ER)", false},
        {"total_general", "Total General Ventas", true},
    };
    auto title_style = _ps("ResumenTitle", [&](ParagraphStyle& s) {
        s.font_name = theme.FONT_BOLD;
        s.font_size = theme.SIZE_SUBTITLE;
        s.space_before = 14;
        s.space_after = 5;
        s.keep_with_next = true;
    });
    auto cell_style = [&](bool bold, Align align) {
        return _ps(bold ? "ResumenBold" : "ResumenCell", [&](ParagraphStyle& s) {
            s.font_name = bold ? theme.FONT_BOLD : theme.FONT_REGULAR;
            s.font_size = 8;
            s.leading = 10;
            s.alignment = align;
        });
    };
    std::vector<std::vector<Cell>> rows;
    for (const Line& line : LINES) {
        const auto it = summary.find(line.key);
        if (it == summary.end()) {
            // "er" is the one optional line; without it the table has eight rows instead of nine.
            if (std::string_view(line.key) == "er") continue;
            throw std::invalid_argument(std::string("operations summary lacks ") + line.key);
        }
        rows.push_back({Cell(std::make_shared<Paragraph>(line.label, cell_style(line.bold, Align::Left))),
                        Cell(std::make_shared<Paragraph>(_fmt_currency(it->second), cell_style(line.bold, Align::Right)))});
    }
    // Taken before `rows` is moved away. It follows the number of lines, while the local sales
    // total can be styled as fixed row 3, since the lines up to it are all required. A new line
    // placed above that total would shift the row and need the 3 changed.
    const int last = int(rows.size()) - 1;
    auto table = std::make_shared<Table>(std::move(rows), std::vector<double>{8 * CM, 3.5 * CM});
    table->set_h_align(Align::Left);
    using C = TableStyleCommand;
    table->set_style({
        C::font_cmd(0, 0, -1, -1, theme.FONT_REGULAR, 8),
        C::valign_cmd(0, 0, -1, -1, VAlign::Middle),
        C::padding(C::TopPadding, 0, 0, -1, -1, 3),
        C::padding(C::BottomPadding, 0, 0, -1, -1, 3),
        C::padding(C::LeftPadding, 0, 0, -1, -1, 5),
        C::padding(C::RightPadding, 0, 0, -1, -1, 5),
        C::line(C::LineBelow, 0, 0, -1, -1, 0.3, theme.COLOR_GRID_SUBTLE),
        C::colour(C::Background, 0, 3, -1, 3, theme.COLOR_TOTALS_BG),
        C::line(C::LineAbove, 0, 3, -1, 3, 1.0, theme.COLOR_TOTALS_BORDER),
        C::colour(C::Background, 0, last, -1, last, theme.COLOR_TOTALS_BG),
        C::line(C::LineAbove, 0, last, -1, last, 1.0, theme.COLOR_TOTALS_BORDER),
    });
    return {std::make_shared<Paragraph>("Resumen de Operaciones", title_style), table};
}

}  // namespace fiscora::reports
