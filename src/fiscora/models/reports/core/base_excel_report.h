#pragma once
// The workbook writer of the VAT books: one sheet with a styled table under a
// frozen header row, amounts in the accounting format, and a TOTAL row of
// SUBTOTAL(109) formulas that follow the table's filter. Texts are always
// written as text cells (a text that looks like a formula stays a text).
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fiscora/models/reports/core/base_pdf_report.h"
#include "fiscora/models/reports/core/theme.h"
#include "fiscora/utils/decimal.h"

namespace fiscora::reports {

using XlValue = std::variant<std::monostate, std::string, double, long long, Decimal>;

class BaseExcelGenerator {
public:
    BaseExcelGenerator(std::string save_path, std::vector<std::vector<XlValue>> raw_data_matrix,
                       std::vector<int> numeric_column_indices, std::optional<ReportTheme> theme = std::nullopt);
    virtual ~BaseExcelGenerator() = default;

    ReportBuildOutcome build() noexcept;

    virtual std::string get_sheet_name() = 0;
    virtual std::vector<std::string> get_column_headers() = 0;

    std::string save_path;
    std::vector<std::vector<XlValue>> raw_data_matrix;
    std::vector<int> numeric_column_indices;
    ReportTheme theme;

private:
    void write(const std::string& path);
};

// "A" for 0, "AA" for 26.
std::string column_letters(int index);

}  // namespace fiscora::reports
