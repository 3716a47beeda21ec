/*
 * Turns the annex data of a book into flowables, a spacer, a title and a table for each section
 * that has rows. The layouts drive the loop: each one looks up its section by key, so they decide
 * the order and a section without a layout is not printed. Cell texts are formatted by
 * BaseTaxReport, sums are kept per section, and the finished grid gets its look from the theme's
 * table style.
 */
#include "fiscora/models/reports/taxes/annex_sections.h"

#include <numeric>

#include "fiscora/models/reports/taxes/base_tax_report.h"

namespace fiscora::reports {

namespace {

ParagraphStyle cell_style(const ReportTheme& theme, bool bold, double size, double leading, Align align) {
    ParagraphStyle s;
    s.name = "AnnexCell";
    s.font_name = bold ? theme.FONT_BOLD : theme.FONT_REGULAR;
    s.font_size = size;
    s.leading = leading;
    s.alignment = align;
    s.wrap = WrapMode::Anywhere;
    return s;
}

FlowablePtr para(std::string text, const ParagraphStyle& style) {
    return std::make_shared<Paragraph>(std::move(text), style);
}

// The first section with the key wins. The pointer refers into `annexes`, so it must not outlive
// that vector or be kept across a change to it.
const AnnexSection* find_section(const std::vector<AnnexSection>& annexes, const std::string& key) {
    for (const auto& section : annexes)
        if (section.key == key) return &section;
    return nullptr;
}

}  // namespace

std::vector<int> _get_annex_numeric_cols() { return {5, 6, 7}; }

std::vector<double> _compute_annex_col_widths(double usable_width) {
    static const std::vector<double> FRACTIONS{0.035, 0.075, 0.07, 0.21, 0.26, 0.11, 0.11, 0.13};
    // Dividing by the sum makes the widths fill `usable_width` even if a fraction is edited and
    // they no longer add up to 1. With 600 to share, the first column gets 21 and the name column
    // 156.
    const double sum = std::accumulate(FRACTIONS.begin(), FRACTIONS.end(), 0.0);
    std::vector<double> widths;
    widths.reserve(FRACTIONS.size());
    for (double f : FRACTIONS) widths.push_back(f / sum * usable_width);
    return widths;
}

std::vector<FlowablePtr> _build_annex_flowables(const std::vector<AnnexSection>& annexes,
                                                const std::vector<AnnexSectionLayout>& layouts, const ReportTheme& theme,
                                                double usable_width) {
    ParagraphStyle title_style = cell_style(theme, true, 8, 10, Align::Left);
    title_style.name = "AnnexTitle";
    title_style.wrap = WrapMode::Words;
    title_style.text_color = theme.COLOR_HEADER_BG;
    title_style.space_after = 5;
    title_style.keep_with_next = true;
    ParagraphStyle heading = cell_style(theme, true, 6.5, 7.5, Align::Center);
    heading.text_color = theme.COLOR_HEADER_TEXT;
    const ParagraphStyle text = cell_style(theme, false, 6, 7, Align::Left);
    ParagraphStyle amount = cell_style(theme, false, 6, 7, Align::Right);
    const ParagraphStyle total = cell_style(theme, true, 6, 7, Align::Right);
    const ParagraphStyle total_label = cell_style(theme, true, 6, 7, Align::Left);

    std::vector<FlowablePtr> out;
    for (const auto& layout : layouts) {
        const AnnexSection* section = find_section(annexes, layout.key);
        // An unknown key and a section without rows are both passed over, so neither leaves a lone
        // title behind.
        if (!section || section->rows.empty()) continue;
        out.push_back(std::make_shared<Spacer>(15));
        out.push_back(para(layout.title.empty() ? layout.key : layout.title, title_style));

        std::vector<std::string> headers;
        if (layout.headers) {
            headers = *layout.headers;
        } else {
            headers.push_back("No.");
            headers.insert(headers.end(), section->headers.begin(), section->headers.end());
        }
        // Pads a short header row with empty texts and cuts a long one, so that it has the same
        // eight cells as the data rows and the widths.
        headers.resize(8);
        std::vector<std::vector<Cell>> rows;
        rows.reserve(section->rows.size() + 2);
        std::vector<Cell> header_row;
        for (auto& h : headers) header_row.emplace_back(para(std::move(h), heading));
        rows.push_back(std::move(header_row));

        // Sums are taken from the exact amounts, not from the printed texts. Three rows of 0.005
        // each print 0.00, while their total of 0.015 prints $0.02. The array is declared inside
        // the loop so that each section starts again from zero.
        Decimal sums[3];
        int number = 0;
        for (const auto& r : section->rows) {
            const Decimal* amounts[3] = {&r.amount, &r.second_amount, &r.total};
            std::vector<Cell> cells{Cell(para(std::to_string(++number), text)), Cell(para(r.fecha, text)),
                                    Cell(para(r.counterpart_id, text)), Cell(para(r.numero_documento, text)),
                                    Cell(para(r.counterpart_name, text))};
            for (int k = 0; k < 3; ++k) {
                cells.emplace_back(para(BaseTaxReport::_fmt(*amounts[k]), amount));
                sums[k] += *amounts[k];
            }
            rows.push_back(std::move(cells));
        }
        std::vector<Cell> totals{Cell(para("Total", total_label)), Cell(std::string()), Cell(std::string()),
                                 Cell(std::string()), Cell(std::string())};
        for (const auto& s : sums) totals.emplace_back(para(BaseTaxReport::_fmt_currency(s), total));
        rows.push_back(std::move(totals));

        // Counted before `rows` is moved into the table: five annex rows give 7, with the header
        // and the totals line.
        const int total_rows = static_cast<int>(rows.size());
        auto table = std::make_shared<Table>(std::move(rows), _compute_annex_col_widths(usable_width), 1);
        table->set_style(theme.get_dynamic_table_style(total_rows, 1, _get_annex_numeric_cols(), true));
        out.push_back(std::move(table));
    }
    return out;
}

}  // namespace fiscora::reports
