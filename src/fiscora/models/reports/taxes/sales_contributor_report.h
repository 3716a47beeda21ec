/*
 * Declares the sales book's report classes and the factory that picks one of them from a text. The
 * base class holds the rows, the totals, the summary map and the annex sections and declares the
 * exports, the header, the summary and the annex parts; a layout fills in the pure virtual hooks
 * for its columns, rows and emphasis. Each layout also describes its sheet, through a data matrix,
 * the numeric columns and a workbook writer. The factory takes the typed summary, whereas the
 * constructors take the map form of it.
 */
#pragma once
// The VAT book of sales to taxpayers ("Libro de IVA Ventas a Contribuyentes"):
// three landscape layouts under a compact header, the annex sections, a summary
// grid that brings together taxpayers, consumers, exports and return events in a
// rounded outline, the signature, and the one-sheet workbook of each layout.
#include <memory>
#include <string>
#include <vector>

#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/core/base_excel_report.h"
#include "fiscora/models/reports/taxes/base_tax_report.h"

namespace fiscora::reports {

// A table that strokes a rounded rectangle along its outer edge after drawing itself.
class RoundedTable final : public Table {
public:
    // Only the radius is kept as a field of this class, so it is the one outline setting that can
    // be read back here.
    RoundedTable(std::vector<std::vector<Cell>> rows, std::vector<double> col_widths, int repeat_rows = 0,
                 double radius = 6, double stroke_width = 1, Color stroke_color = Color::hex("#BDC3C7"));
    double radius() const { return radius_; }

private:
    double radius_;
};

// The summary as the layouts read it: a map with the groups `contribuyente`,
// `consumidor`, `exportaciones` and `er` (amounts as decimal texts or numbers).
Json sales_contributor_summary_map(const SalesContributorSummary& summary);

// Abstract: a new layout has to supply the sheet hooks declared public below and the table hooks
// declared protected. Rows, totals, summary and annexes are taken by value, so the caller's own
// copies need not outlive the report.
class BaseSalesContributorReport : public BaseTaxReport {
public:
    // `summary`: a map as sales_contributor_summary_map gives; one without a
    // `contribuyente` entry prints the operations summary over its members instead.
    BaseSalesContributorReport(std::string save_path, Json business_info, ReportPeriod period,
                               std::vector<SalesContributorBookRow> rows, SalesContributorTotals totals, Json summary,
                               std::vector<AnnexSection> annexes);

    ReportBuildOutcome export_to_pdf(const std::string& path);
    ReportBuildOutcome export_to_excel(const std::string& path);

    std::vector<FlowablePtr> _build_universal_header() override;
    double get_spacer_before_table() override { return 0.15 * CM; }
    std::vector<FlowablePtr> build_summary() override;
    std::vector<FlowablePtr> build_main_table() override;

    // The rows of the sheet, in the order of the layout's column headers. Its columns are counted
    // apart from those of the printed table, so an index from one must not be used in the other.
    virtual std::vector<std::vector<XlValue>> raw_data_matrix() const = 0;
    // Zero-based positions in the sheet. The printed table has its own list in pdf_numeric_cols,
    // and a change of columns has to be carried into both.
    virtual std::vector<int> numeric_column_indices() const = 0;

    // The sections that have rows, in the book's order.
    std::vector<FlowablePtr> _build_annex_flowables();
    // Static and without a key: the same numeric columns hold for every annex section.
    static std::vector<int> _get_annex_numeric_cols();
    std::vector<double> _compute_annex_col_widths() const;

    const std::vector<SalesContributorBookRow>& rows() const { return rows_; }

    // These texts identify the kinds of annex, and annex_heading takes such a key. They have to
    // match the keys the annex sections carry, letter for letter.
    static constexpr const char* ANNEX_KEYS[] = {"sales_for_domiciled_third_parties", "advance_to_account_2_percent",
                                                 "vat_withholding_1_percent", "vat_withholding_13_percent",
                                                 "vat_perception_1_percent"};
    // An annex has two amount columns whose titles vary with its kind, so they travel together
    // with the section's title.
    struct AnnexHeading {
        std::string title, first_amount, second_amount;
    };
    static AnnexHeading annex_heading(const std::string& key);

protected:
    struct Styles {
        ParagraphStyle heading, text, amount, total, total_label;
    };
    double usable_width() const;
    void _build_cell_styles();
    std::vector<double> _compute_col_widths() const;
    // One entry for each column of the printed table. A layout that gains or loses a column must
    // change this along with its header, data and totals rows.
    virtual std::vector<double> column_fractions() const = 0;
    // Returns several rows because a heading may take more than one line of the table, while the
    // totals always form a single row.
    virtual std::vector<std::vector<Cell>> _build_header_rows() const = 0;
    virtual std::vector<std::vector<Cell>> _build_data_rows() const = 0;
    virtual std::vector<Cell> _build_totals_row() const = 0;
    virtual std::vector<TableStyleCommand> _build_header_emphasis_commands() const = 0;
    virtual std::vector<int> pdf_numeric_cols() const = 0;
    // The caller owns the writer returned. A layout returns the one whose headers fit its own
    // raw_data_matrix.
    virtual std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const = 0;
    std::vector<FlowablePtr> _build_summary_grid() const;

    FlowablePtr para(std::string text, const ParagraphStyle& style) const;
    FlowablePtr number_cell(std::size_t index) const;

    std::vector<SalesContributorBookRow> rows_;
    SalesContributorTotals totals_;
    Json summary_;
    std::vector<AnnexSection> annexes_;
    Styles styles_;
};

// The ten columns of the detailed layout: its generation code column changes in the extended one.
class SalesContributorDetailed : public BaseSalesContributorReport {
public:
    SalesContributorDetailed(std::string save_path, Json business_info, ReportPeriod period,
                             std::vector<SalesContributorBookRow> rows, SalesContributorTotals totals, Json summary,
                             std::vector<AnnexSection> annexes);
    std::string get_report_title() override { return "Libro de IVA Ventas a Contribuyentes"; }
    std::vector<std::vector<XlValue>> raw_data_matrix() const override;
    // Index 10 lies beyond the ten printed columns, which run from 0 to 9: these positions belong
    // to the sheet, not to the printed table.
    std::vector<int> numeric_column_indices() const override { return {0, 6, 7, 8, 9, 10}; }

protected:
    std::vector<double> column_fractions() const override;
    std::vector<std::vector<Cell>> _build_header_rows() const override;
    std::vector<std::vector<Cell>> _build_data_rows() const override;
    std::vector<Cell> _build_totals_row() const override;
    std::vector<TableStyleCommand> _build_header_emphasis_commands() const override;
    std::vector<int> pdf_numeric_cols() const override { return {6, 7, 8, 9}; }
    std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const override;
    // The two hooks for the column that varies. The extended layout replaces them and inherits the
    // header, data and totals builders, so both layouts must keep the same number of printed
    // columns.
    virtual Cell code_heading() const;
    virtual Cell code_cell(const SalesContributorBookRow& row) const;
};

// Keeps the printed structure of the detailed layout but has its own widths, sheet matrix and
// workbook writer.
class SalesContributorDetailedExtended final : public SalesContributorDetailed {
public:
    using SalesContributorDetailed::SalesContributorDetailed;
    std::string get_report_title() override {
        return "Libro de IVA Ventas a Contribuyentes \u2014 Detallado Extendido";
    }
    std::vector<std::vector<XlValue>> raw_data_matrix() const override;
    // The amounts sit one place further right than in the detailed sheet, 7 to 11 instead of 6 to
    // 10; column 0 stays numeric.
    std::vector<int> numeric_column_indices() const override { return {0, 7, 8, 9, 10, 11}; }

protected:
    std::vector<double> column_fractions() const override;
    std::vector<int> pdf_numeric_cols() const override { return {5, 6, 7, 8, 9}; }
    std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const override;
    Cell code_heading() const override;
    Cell code_cell(const SalesContributorBookRow& row) const override;
};

// Derives from the base rather than from the detailed layout, so it shares none of that layout's
// columns and a change there does not reach it.
class SalesContributorWithAnnexes final : public BaseSalesContributorReport {
public:
    SalesContributorWithAnnexes(std::string save_path, Json business_info, ReportPeriod period,
                                std::vector<SalesContributorBookRow> rows, SalesContributorTotals totals,
                                Json summary, std::vector<AnnexSection> annexes);
    std::string get_report_title() override { return "Libro de IVA Ventas a Contribuyentes con Anexos"; }
    std::vector<std::vector<XlValue>> raw_data_matrix() const override;
    std::vector<int> numeric_column_indices() const override { return {0, 6, 7, 8, 9, 10, 11}; }
    // "2025-03-10" -> "10/03/25", "10/03/2025" -> "10/03/25"; any other text unchanged.
    static std::string short_date(const std::string& fecha) { return _short_date(fecha); }

protected:
    std::vector<double> column_fractions() const override;
    std::vector<std::vector<Cell>> _build_header_rows() const override;
    std::vector<std::vector<Cell>> _build_data_rows() const override;
    std::vector<Cell> _build_totals_row() const override;
    std::vector<TableStyleCommand> _build_header_emphasis_commands() const override;
    // Six columns, each one place before its counterpart in the sheet's list, where they are 6 to
    // 11.
    std::vector<int> pdf_numeric_cols() const override { return {5, 6, 7, 8, 9, 10}; }
    std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const override;
};

// Not final, because the other two writers inherit the sheet name and replace the headers alone.
class _SalesContributorDetailedExcel : public BaseExcelGenerator {
public:
    using BaseExcelGenerator::BaseExcelGenerator;
    // This has 25 characters; Excel accepts at most 31 in a sheet name, so a longer name has
    // little room.
    std::string get_sheet_name() override { return "IVA Ventas Contribuyentes"; }
    // The order and number of headers must follow the raw_data_matrix of the layout that uses this
    // writer.
    std::vector<std::string> get_column_headers() override;
};

class _SalesContributorDetailedExtendedExcel final : public _SalesContributorDetailedExcel {
public:
    using _SalesContributorDetailedExcel::_SalesContributorDetailedExcel;
    std::vector<std::string> get_column_headers() override;
};

class _SalesContributorWithAnnexesExcel final : public _SalesContributorDetailedExcel {
public:
    using _SalesContributorDetailedExcel::_SalesContributorDetailedExcel;
    std::vector<std::string> get_column_headers() override;
};

// The layout of a `format_type`: "detailed", "detailed_extended" or "with_annexes";
// std::invalid_argument for any other.
std::unique_ptr<BaseSalesContributorReport> make_sales_contributor_report(
    const std::string& format_type, std::string save_path, Json business_info, ReportPeriod period,
    std::vector<SalesContributorBookRow> rows, SalesContributorTotals totals, const SalesContributorSummary& summary,
    std::vector<AnnexSection> annexes);

}  // namespace fiscora::reports
