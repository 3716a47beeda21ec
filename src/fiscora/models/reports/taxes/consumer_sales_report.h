/*
 * Builds the sales book to final consumers as a PDF or a workbook from rows and totals worked out
 * by the caller. The base class holds the rows, the day rows and the table assembly, while derived
 * layouts supply headings, column widths, the code cell and the workbook writer through virtual
 * methods. The grouped flag given at construction decides which of the two lists is printed, and
 * the sheet values follow the same choice. Callers normally go through the factory at the end and
 * then call one of the two export methods.
 */
#pragma once
// The consumer-sales VAT book ("Libro de IVA Consumidores Finales"): one line
// per document (detailed) or per issue day (grouped, landscape or portrait),
// the operations summary and the signature, and the one-sheet workbook.
#include <memory>
#include <string>
#include <vector>

#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/core/base_excel_report.h"
#include "fiscora/models/reports/taxes/base_tax_report.h"

namespace fiscora::reports {

// The ordering key of a book line: undated lines first (by date text), then by moment; ties by control text.
struct FechaSortKey {
    // False until a date is recognised, so a default key counts as undated and sorts ahead of the
    // dated ones.
    bool dated = false;
    long long moment = 0;  // seconds since 1970-01-01, no time zone
    std::string text;      // the date text of undated lines
    // Last tie-breaker: two documents with the same moment still get a fixed order, which keeps
    // repeated exports alike.
    std::string control;
    friend bool operator<(const FechaSortKey& a, const FechaSortKey& b);
};

// Layouts plug in through the protected virtual methods. Several are pure, so they can be called
// only once the derived object exists, not from this class's constructor.
class BaseConsumerSalesReport : public BaseTaxReport {
public:
    BaseConsumerSalesReport(std::string save_path, Json business_info, ReportPeriod period,
                            std::vector<ConsumerSalesBookRow> rows, ConsumerSalesTotals totals, BookSummary summary,
                            bool grouped);

    ReportBuildOutcome export_to_pdf(const std::string& path);
    ReportBuildOutcome export_to_excel(const std::string& path);

    // One list of 14 values per line (sorted rows, or day rows when grouped).
    std::vector<std::vector<XlValue>> raw_data_matrix() const;
    // Zero-based positions in a line of 14 values: 0 to 5 are the descriptive columns and 6 to 13
    // the eight amounts. Moving or adding a value in raw_data_matrix() means changing this list
    // and the workbook headers too.
    static std::vector<int> numeric_column_indices() { return {6, 7, 8, 9, 10, 11, 12, 13}; }

    std::vector<FlowablePtr> build_summary() override;
    std::vector<FlowablePtr> build_main_table() override;

    static FechaSortKey _fecha_sort_key(const ConsumerSalesBookRow& row);
    // Expects rows already in key order, as the parameter name says. The result uses the same row
    // type, so the cell builders and the sheet values can treat a day like a document.
    static std::vector<ConsumerSalesBookRow> _group_rows_by_day(const std::vector<ConsumerSalesBookRow>& sorted_rows);

    // Returns a reference into the report, valid only while the report lives. The document rows
    // stay available here even when the layout prints days.
    const std::vector<ConsumerSalesBookRow>& rows() const { return rows_; }
    const std::vector<ConsumerSalesBookRow>& day_rows() const { return day_rows_; }
    // The lines the layout prints: rows or day rows.
    const std::vector<ConsumerSalesBookRow>& lines() const { return grouped_ ? day_rows_ : rows_; }

protected:
    struct Styles {
        ParagraphStyle heading, text, range, amount, total, total_label;
    };
    virtual std::string code_heading_first() const = 0;
    // Empty by default, for layouts whose code column has a single heading; the grouped ones
    // supply a second text.
    virtual std::string code_heading_second() const { return {}; }
    // One share of the table width per column, in print order. The number of entries has to match
    // the cells of the header, data and totals rows.
    virtual std::vector<double> column_fractions() const = 0;
    virtual double heading_size() const { return 6; }
    // Has a default body, unlike code_cell(), so a layout overrides it only when the date needs
    // another form, as the portrait one does.
    virtual Cell date_cell(const ConsumerSalesBookRow& line) const;
    virtual Cell code_cell(const ConsumerSalesBookRow& line) const = 0;
    virtual std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const = 0;

    void _build_cell_styles();
    std::vector<double> _compute_col_widths();
    std::vector<TableStyleCommand> _build_header_emphasis_commands() const;
    std::vector<std::vector<Cell>> _build_header_rows() const;
    std::vector<std::vector<Cell>> _build_data_rows() const;
    std::vector<Cell> _build_totals_row() const;
    // Serves both grouped layouts: landscape passes false for `vertical` and portrait passes true.
    Cell range_cell(const ConsumerSalesBookRow& line, bool vertical) const;

    std::vector<ConsumerSalesBookRow> rows_;
    std::vector<ConsumerSalesBookRow> day_rows_;
    ConsumerSalesTotals totals_;
    BookSummary summary_;
    // Read by lines(); it must agree with the layout, because a grouped layout prints code ranges
    // that belong to day rows.
    bool grouped_;
    Styles styles_;
};

class ConsumerSalesDetailedHorizontal final : public BaseConsumerSalesReport {
public:
    ConsumerSalesDetailedHorizontal(std::string save_path, Json business_info, ReportPeriod period,
                                    std::vector<ConsumerSalesBookRow> rows, ConsumerSalesTotals totals,
                                    BookSummary summary);
    std::string get_report_title() override { return "Libro de IVA Consumidores Finales \u2014 Detallado por DTE"; }

protected:
    std::string code_heading_first() const override { return "Código de Generación"; }
    std::vector<double> column_fractions() const override;
    Cell code_cell(const ConsumerSalesBookRow& line) const override;
    std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const override;
};

// Left open for derivation: the portrait layout reuses its constructor, headings and workbook, so
// a change to those affects both.
class ConsumerSalesGroupedDayHorizontal : public BaseConsumerSalesReport {
public:
    ConsumerSalesGroupedDayHorizontal(std::string save_path, Json business_info, ReportPeriod period,
                                      std::vector<ConsumerSalesBookRow> rows, ConsumerSalesTotals totals,
                                      BookSummary summary);
    std::string get_report_title() override { return "Libro de IVA Consumidores Finales \u2014 Agrupado por Día"; }

protected:
    std::string code_heading_first() const override { return "Número de control del / al"; }
    std::string code_heading_second() const override { return "Código de generación del / al"; }
    std::vector<double> column_fractions() const override;
    Cell code_cell(const ConsumerSalesBookRow& line) const override { return range_cell(line, false); }
    std::unique_ptr<BaseExcelGenerator> workbook_writer(const std::string& path) const override;
};

// Changes only what the narrower page needs: page size, column shares, heading size, date and code
// cells. The workbook is the one of the landscape layout.
class ConsumerSalesGroupedDayVertical final : public ConsumerSalesGroupedDayHorizontal {
public:
    using ConsumerSalesGroupedDayHorizontal::ConsumerSalesGroupedDayHorizontal;
    std::string get_report_title() override {
        return "Libro de IVA Consumidores Finales \u2014 Agrupado por Día (Vertical)";
    }
    // The column shares below are fractions of this page's width, so the two have to be adjusted
    // together.
    PageSize get_page_size() override { return PageSize{612, 792}; }
    // "10/03/2025" -> "10/03/25"; any other text unchanged.
    static std::string short_date(const std::string& fecha);

protected:
    std::vector<double> column_fractions() const override;
    double heading_size() const override { return 5.5; }
    Cell date_cell(const ConsumerSalesBookRow& line) const override;
    Cell code_cell(const ConsumerSalesBookRow& line) const override { return range_cell(line, true); }
};

// Supplies the sheet name and headings; the values come from the report. Excel limits a sheet name
// to 31 characters, which the 13 used here respect.
class _ConsumerSalesDetailedExcel final : public BaseExcelGenerator {
public:
    using BaseExcelGenerator::BaseExcelGenerator;
    std::string get_sheet_name() override { return "IVA Ventas CF"; }
    std::vector<std::string> get_column_headers() override;
};

class _ConsumerSalesGroupedDayExcel final : public BaseExcelGenerator {
public:
    using BaseExcelGenerator::BaseExcelGenerator;
    std::string get_sheet_name() override { return "IVA Ventas CF Agrupado"; }
    // Has to give 14 headings in the order of raw_data_matrix(), since grouped lines have as many
    // values as detailed ones.
    std::vector<std::string> get_column_headers() override;
};

// The layout of a `format_type`: "detailed", "grouped_day" or "grouped_day_vertical"
// (any other value a grouped layout; one that contains "vertical" the portrait one).
std::unique_ptr<BaseConsumerSalesReport> make_consumer_sales_report(const std::string& format_type,
                                                                    std::string save_path, Json business_info,
                                                                    ReportPeriod period,
                                                                    std::vector<ConsumerSalesBookRow> rows,
                                                                    ConsumerSalesTotals totals, BookSummary summary);

}  // namespace fiscora::reports
