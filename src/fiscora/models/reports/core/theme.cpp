/*
 * Builds the ordered list of style commands for one themed table: cell paddings first, then the
 * header block, the data rows with alternate shading, the numeric columns, the totals row and last
 * the caller's own commands. Rows and columns go by index, with -1 for the last, and a block is
 * left out when the table has no rows for it.
 */
#include "fiscora/models/reports/core/theme.h"

namespace fiscora::reports {

std::vector<TableStyleCommand> ReportTheme::get_dynamic_table_style(
    int total_rows, int n_header_rows, const std::vector<int>& numeric_cols, bool has_totals,
    const std::vector<TableStyleCommand>& extra_commands) const {
    using C = TableStyleCommand;
    std::vector<C> out;
    out.push_back(C::padding(C::TopPadding, 0, 0, -1, -1, PADDING_V));
    out.push_back(C::padding(C::BottomPadding, 0, 0, -1, -1, PADDING_V));
    out.push_back(C::padding(C::LeftPadding, 0, 0, -1, -1, PADDING_H));
    out.push_back(C::padding(C::RightPadding, 0, 0, -1, -1, PADDING_H));
    out.push_back(C::valign_cmd(0, 0, -1, -1, VAlign::Middle));

    if (n_header_rows > 0) {
        const int last_header = n_header_rows - 1;
        out.push_back(C::colour(C::Background, 0, 0, -1, last_header, COLOR_HEADER_BG));
        out.push_back(C::colour(C::TextColor, 0, 0, -1, last_header, COLOR_HEADER_TEXT));
        out.push_back(C::font_cmd(0, 0, -1, last_header, FONT_BOLD, SIZE_TABLE_HEADER));
        out.push_back(C::align_cmd(0, 0, -1, last_header, Align::Center));
        out.push_back(C::line(C::LineBelow, 0, last_header, -1, last_header, 1.2, COLOR_TOTALS_BORDER));
    }

    const int first_data = n_header_rows;
    // The totals row is not a data row: 10 rows with one header row and totals give data rows 1 to
    // 8, and the shading falls on rows 2, 4, 6 and 8.
    const int last_data = has_totals ? total_rows - 2 : total_rows - 1;
    if (last_data >= first_data) {
        out.push_back(C::font_cmd(0, first_data, -1, last_data, FONT_REGULAR, SIZE_TABLE_BODY));
        out.push_back(C::align_cmd(0, first_data, -1, last_data, Align::Left));
        out.push_back(C::line(C::LineBelow, 0, first_data, -1, last_data, 0.3, COLOR_GRID_SUBTLE));
        for (int r = first_data + 1; r <= last_data; r += 2)
            out.push_back(C::colour(C::Background, 0, r, -1, r, COLOR_ALT_ROW));
    }

    // Has to follow the left alignment given to the same cells above; it runs to row -1 so that
    // the totals line up with their columns.
    if (total_rows > first_data)
        for (int col : numeric_cols) out.push_back(C::align_cmd(col, first_data, col, -1, Align::Right));

    if (has_totals && total_rows > n_header_rows) {
        out.push_back(C::colour(C::Background, 0, -1, -1, -1, COLOR_TOTALS_BG));
        out.push_back(C::font_cmd(0, -1, -1, -1, FONT_BOLD, SIZE_TABLE_BODY));
        out.push_back(C::line(C::LineAbove, 0, -1, -1, -1, 1.5, COLOR_TOTALS_BORDER));
    }

    // Extra commands come last so that a report can refine what the theme has set.
    out.insert(out.end(), extra_commands.begin(), extra_commands.end());
    return out;
}

}  // namespace fiscora::reports
