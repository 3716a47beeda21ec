#pragma once
// What every VAT book shares on top of the PDF template: amount texts, bare
// document numbers for the workbooks, and the "Resumen de Operaciones" table.
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fiscora/models/reports/core/base_pdf_report.h"
#include "fiscora/utils/decimal.h"

namespace fiscora::reports {

using AmountValue = std::variant<std::monostate, Decimal, double, long long, std::string>;

// The operations summary: ventas_netas_gravadas, iva_debito, iva_retenido,
// total_ventas_locales, ventas_exentas, ventas_exterior, ventas_no_sujetas,
// optional er, total_general.
using OperationsSummary = std::map<std::string, Decimal>;

class BaseTaxReport : public BaseReportGenerator {
public:
    using BaseReportGenerator::BaseReportGenerator;

    // "1,509.73", "-12.50": thousands commas, two decimals rounded half to even;
    // "0.00" for what cannot be read as a number.
    static std::string _fmt(const AmountValue& value);
    // "$" and _fmt: "$-12.50"; "$0.00" for what cannot be read.
    static std::string _fmt_currency(const AmountValue& value);
    // The bare document number of a book cell ("ER: 1A2B" -> "1A2B", "FAE 000123" -> "000123").
    static std::string _clean_doc_number(const std::optional<std::string>& value);
    // The books' short date: "2025-03-10" -> "10/03/25", "10/03/2025" -> "10/03/25"; any other text unchanged.
    static std::string _short_date(const std::string& fecha);

    // The section title and the table; throws when a required key is missing.
    std::vector<FlowablePtr> _build_resumen_table(const OperationsSummary& summary);
};

}  // namespace fiscora::reports
