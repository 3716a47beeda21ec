#pragma once
// The annex sections printed after a book's main table (purchases and sales to
// taxpayers): per section a title, then a table of "No." and seven columns
// (date, counterpart id, document number, name, amount, second amount, total)
// with its totals line.
#include <optional>
#include <string>
#include <vector>

#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/core/layout.h"
#include "fiscora/models/reports/core/theme.h"

namespace fiscora::reports {

// One section a book draws, in the book's order.
struct AnnexSectionLayout {
    std::string key;
    std::string title;  // empty: the key is printed as the title
    // The whole header row ("No." included); without it "No." and the section's own headers.
    std::optional<std::vector<std::string>> headers;
};

// The amount columns of a section table (the two amounts and the total).
std::vector<int> _get_annex_numeric_cols();

// The eight column widths of a section table over `usable_width`.
std::vector<double> _compute_annex_col_widths(double usable_width);

// The flowables of every section of `layouts` that has rows in `annexes`, in the
// order of `layouts`; nothing when none has rows.
std::vector<FlowablePtr> _build_annex_flowables(const std::vector<AnnexSection>& annexes,
                                                const std::vector<AnnexSectionLayout>& layouts, const ReportTheme& theme,
                                                double usable_width);

}  // namespace fiscora::reports
