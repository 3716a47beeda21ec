#pragma once
// The look of the VAT books: colours, fonts, sizes, margins and paddings of the
// PDF layouts, the workbook header colours and amount format, and the builder
// of a table's themed style. A report may change values on its own theme.
#include <string>
#include <vector>

#include "fiscora/models/reports/core/layout.h"

namespace fiscora::reports {

class ReportTheme {
public:
    Color COLOR_HEADER_BG = Color::hex("#2C3E50");
    Color COLOR_HEADER_TEXT = Color::hex("#F5F5F5");
    Color COLOR_ALT_ROW = Color::hex("#F8F9FA");
    Color COLOR_GRID_SUBTLE = Color::hex("#BDC3C7");
    Color COLOR_TOTALS_BG = Color::hex("#EAECEE");
    Color COLOR_TOTALS_BORDER = Color::hex("#2C3E50");

    std::string XL_HEADER_BG = "2C3E50";
    std::string XL_HEADER_TEXT = "FFFFFF";
    std::string XL_FMT_ACCOUNTING = "#,##0.00";

    std::string FONT_REGULAR = "Helvetica";
    std::string FONT_BOLD = "Helvetica-Bold";

    double SIZE_TITLE = 11;
    double SIZE_SUBTITLE = 9;
    double SIZE_TABLE_HEADER = 8.5;
    double SIZE_TABLE_BODY = 8;

    double MARGIN_LEFT = 0.75 * CM;
    double MARGIN_RIGHT = 0.75 * CM;
    double MARGIN_TOP = 0.8 * CM;
    double MARGIN_BOTTOM = 1.2 * CM;
    double MARGIN_PAGE = 0.75 * CM;

    double PADDING_V = 2;
    double PADDING_H = 3;

    // The ordered style commands of one table. `total_rows` counts header rows
    // and the totals row; `numeric_cols` are right-aligned from the first data row down.
    std::vector<TableStyleCommand> get_dynamic_table_style(int total_rows, int n_header_rows = 1,
                                                           const std::vector<int>& numeric_cols = {},
                                                           bool has_totals = true,
                                                           const std::vector<TableStyleCommand>& extra_commands = {}) const;
};

}  // namespace fiscora::reports
