#pragma once
// The purchases VAT book ("Libro de IVA Compras"): one line per purchase in
// three landscape layouts (detailed, double row, with annexes), the annex
// sections after the main table and the signature, and the one-sheet workbook.
#include <memory>
#include <string>
#include <vector>

#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/core/base_excel_report.h"
#include "fiscora/models/reports/taxes/annex_sections.h"
#include "fiscora/models/reports/taxes/base_tax_report.h"

namespace fiscora::reports {

class BasePurchasesReport : public BaseTaxReport {
public:
    BasePurchasesReport(std::string save_path, Json business_info, ReportPeriod period,
                        std::vector<PurchasesBookRow> rows, PurchasesTotals totals, BookSummary summary,
                        std::vector<AnnexSection> annexes);

    ReportBuildOutcome export_to_pdf(const std::string& path);
    ReportBuildOutcome export_to_excel(const std::string& path);

    // The purchases book prints no operations summary: the signature follows the sections.
    std::vector<FlowablePtr> build_summary() override { return {}; }
    // The main table, then the annex sections that have rows.
    std::vector<FlowablePtr> build_main_table() override;

    // The workbook lines and their amount columns.
    virtual std::vector<std::vector<XlValue>> raw_data_matrix() const;
    virtual std::vector<int> numeric_column_indices() const { return {0, 6, 7, 8, 9, 10, 11, 12, 13}; }

    // The sections this layout draws, in order, with their titles.
    virtual std::vector<AnnexSectionLayout> annex_section_layouts() const;
    std::vector<FlowablePtr> _build_annex_flowables() const;
    static std::vector<int> _get_annex_numeric_cols() { return reports::_get_annex_numeric_cols(); }
    std::vector<double> _compute_annex_col_widths() const { return reports::_compute_annex_col_widths(usable_width()); }

    const std::vector<PurchasesBookRow>& rows() const { return rows_; }

protected:
    struct Styles {
        ParagraphStyle heading, text, name, amount, total, total_label;
    };
    double usable_width() const;
    FlowablePtr para(std::string text, const ParagraphStyle& style) const;
    // "A" over "B" in one heading.
    FlowablePtr two_lines(std::string first, std::string second, const ParagraphStyle& style) const;
    // The three header rows of a layout whose amount columns follow the
    // `leading` headings: Locales, Internaciones and Importaciones over their
    // Gravadas and Exentas, then IVA and Total.
    std::vector<std::vector<Cell>> amount_header_rows(std::vector<Cell> leading) const;

    void _build_cell_styles();
    std::vector<double> _compute_col_widths() const;
    virtual std::vector<double> column_fractions() const = 0;
    virtual int header_row_count() const { return 3; }
    virtual std::vector<int> themed_numeric_columns() const = 0;
    virtual std::vector<TableStyleCommand> _build_header_emphasis_commands() const = 0;
    virtual std::vector<std::vector<Cell>> _build_header_rows() const = 0;
    virtual std::vector<std::vector<Cell>> _build_data_rows() const = 0;
    virtual std::vector<Cell> _build_totals_row() const = 0;
    virtual std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const;

    std::vector<PurchasesBookRow> rows_;
    PurchasesTotals totals_;
    BookSummary summary_;
    std::vector<AnnexSection> annexes_;
    Styles styles_;
};

class PurchasesDetailed final : public BasePurchasesReport {
public:
    using BasePurchasesReport::BasePurchasesReport;
    std::string get_report_title() override { return "Libro de IVA Compras"; }

protected:
    std::vector<double> column_fractions() const override;
    std::vector<int> themed_numeric_columns() const override { return {5, 6, 7, 8, 9, 10, 11, 12}; }
    std::vector<TableStyleCommand> _build_header_emphasis_commands() const override;
    std::vector<std::vector<Cell>> _build_header_rows() const override;
    std::vector<std::vector<Cell>> _build_data_rows() const override;
    std::vector<Cell> _build_totals_row() const override;
};

class PurchasesDoubleRow final : public BasePurchasesReport {
public:
    using BasePurchasesReport::BasePurchasesReport;
    std::string get_report_title() override { return "Libro de IVA Compras \u2014 Doble Fila"; }

protected:
    std::vector<double> column_fractions() const override;
    std::vector<int> themed_numeric_columns() const override { return {3, 4, 5, 6, 7, 8, 9, 10}; }
    std::vector<TableStyleCommand> _build_header_emphasis_commands() const override;
    std::vector<std::vector<Cell>> _build_header_rows() const override;
    std::vector<std::vector<Cell>> _build_data_rows() const override;
    std::vector<Cell> _build_totals_row() const override;
};

class PurchasesWithAnnexes final : public BasePurchasesReport {
public:
    using BasePurchasesReport::BasePurchasesReport;
    std::string get_report_title() override { return "Libro de IVA Compras con Anexos"; }

    std::vector<std::vector<XlValue>> raw_data_matrix() const override;
    std::vector<int> numeric_column_indices() const override { return {0, 6, 7, 8, 9, 10, 11}; }
    // Perception and withholding are columns of the main table here.
    std::vector<AnnexSectionLayout> annex_section_layouts() const override;

    // "2025-03-10" -> "10/03/25", "10/03/2025" -> "10/03/25"; any other text unchanged.
    static std::string short_date(const std::string& fecha) { return _short_date(fecha); }

protected:
    std::vector<double> column_fractions() const override;
    int header_row_count() const override { return 2; }
    std::vector<int> themed_numeric_columns() const override { return {5, 6, 7, 8, 9, 10}; }
    std::vector<TableStyleCommand> _build_header_emphasis_commands() const override;
    std::vector<std::vector<Cell>> _build_header_rows() const override;
    std::vector<std::vector<Cell>> _build_data_rows() const override;
    std::vector<Cell> _build_totals_row() const override;
    std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const override;
};

class _PurchasesDetailedExcel : public BaseExcelGenerator {
public:
    using BaseExcelGenerator::BaseExcelGenerator;
    std::string get_sheet_name() override { return "IVA Compras"; }
    std::vector<std::string> get_column_headers() override;
};

class _PurchasesWithAnnexesExcel final : public _PurchasesDetailedExcel {
public:
    using _PurchasesDetailedExcel::_PurchasesDetailedExcel;
    std::vector<std::string> get_column_headers() override;
};

// The layout of a `format_type` ("detailed", "double_row", "with_annexes"); nothing for any other key.
std::unique_ptr<BasePurchasesReport> make_purchases_report(const std::string& format_type, std::string save_path,
                                                           Json business_info, ReportPeriod period,
                                                           std::vector<PurchasesBookRow> rows, PurchasesTotals totals,
                                                           BookSummary summary, std::vector<AnnexSection> annexes);

}  // namespace fiscora::reports
