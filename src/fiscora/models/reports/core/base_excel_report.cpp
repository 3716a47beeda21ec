/*
 * Turns a matrix of typed values into an xlsx file holding one sheet with a table and, where there
 * are amount columns, a TOTAL row. Callers enter through build(), which has write() produce the
 * workbook under a temporary name and then renames it to save_path, so the target only ever
 * receives a completed file. write() takes the sheet name and headers from the derived class, and
 * numeric_column_indices steers the cell formats, the totals and the column widths. Helpers and
 * write() report trouble by throwing; build() turns that into a failed outcome.
 */
#include "fiscora/models/reports/core/base_excel_report.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include <QCoreApplication>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora::reports {

using namespace text_utils;

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("fiscora.models.reports.core.base_excel_report"); }

// Stays in the target's directory so that the later rename does not cross file systems. The
// process id separates running programs and the atomic counter separates calls within one:
// "a.xlsx" in process 41 first gives ".a.xlsx.41.1.part".
fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / ("." + target.filename().string() + "." +
                                   std::to_string(QCoreApplication::applicationPid()) + "." +
                                   std::to_string(++counter) + ".part");
}

// Counts code points by skipping continuation bytes (10xxxxxx), so "año" is 4 bytes but counts 3.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Cuts just before the lead byte of the first character beyond the limit, so no multi-byte
// sequence is split; "año" with 2 keeps the 3 bytes of "añ". Shorter text comes back whole.
std::string utf8_prefix(const std::string& text, std::size_t chars) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (n == chars) return text.substr(0, i);
            ++n;
        }
    }
    return text;
}

// The digits are checked first because std::stoul would accept a valid prefix and ignore the rest.
lxw_color_t colour_of(std::string hex) {
    if (!hex.empty() && hex.front() == '#') hex.erase(0, 1);
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("bad workbook colour: " + hex);
    return lxw_color_t(std::stoul(hex, nullptr, 16));
}

// Used only to measure text for column widths; an empty cell gives an empty string.
std::string text_form(const XlValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* d = std::get_if<double>(&v)) return json_text::format_double(*d);
    if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
    if (const auto* m = std::get_if<Decimal>(&v)) return m->to_string();
    return {};
}

void expect(lxw_error status, const char* what) {
    if (status != LXW_NO_ERROR) throw std::runtime_error(std::string(what) + ": " + lxw_strerror(status));
}

// Covers the paths where write() throws midway: closing is what frees the workbook. It may also
// leave a file behind, which build() removes.
struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const {
        if (wb) workbook_close(wb);
    }
};

}  // namespace

// Letters have no zero digit, hence the n - 1 in both steps: index 27 starts at n = 28, gives 'B',
// then n = 1 gives 'A', so "AB".
std::string column_letters(int index) {
    std::string out;
    for (int n = index + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), char('A' + (n - 1) % 26));
    return out;
}

BaseExcelGenerator::BaseExcelGenerator(std::string path, std::vector<std::vector<XlValue>> data,
                                       std::vector<int> numeric, std::optional<ReportTheme> t)
    : save_path(std::move(path)),
      raw_data_matrix(std::move(data)),
      numeric_column_indices(std::move(numeric)),
      theme(t ? std::move(*t) : ReportTheme{}) {}

void BaseExcelGenerator::write(const std::string& path) {
    lxw_workbook_options options{};
    std::unique_ptr<lxw_workbook, WorkbookCloser> workbook(workbook_new_opt(path.c_str(), &options));
    if (!workbook) throw std::runtime_error("workbook could not be started");
    lxw_workbook* wb = workbook.get();

    // Excel allows 31 characters in a sheet name. Shortening does not deal with forbidden
    // characters, so the result is still validated.
    const std::string sheet_name = utf8_prefix(get_sheet_name(), 31);
    if (const lxw_error status = workbook_validate_sheet_name(wb, sheet_name.c_str()); status != LXW_NO_ERROR)
        throw std::runtime_error("sheet name refused: " + std::string(lxw_strerror(status)));
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet_name.c_str());
    if (!ws) throw std::runtime_error("worksheet could not be added");

    const std::vector<std::string> headers = get_column_headers();
    if (headers.empty()) throw std::runtime_error("a table needs at least one column");
    const int ncols = int(headers.size());

    lxw_format* header_fmt = workbook_add_format(wb);
    format_set_bg_color(header_fmt, colour_of(theme.XL_HEADER_BG));
    format_set_font_color(header_fmt, colour_of(theme.XL_HEADER_TEXT));
    format_set_bold(header_fmt);
    format_set_align(header_fmt, LXW_ALIGN_CENTER);
    format_set_align(header_fmt, LXW_ALIGN_VERTICAL_CENTER);
    format_set_text_wrap(header_fmt);
    lxw_format* amount_fmt = workbook_add_format(wb);
    format_set_num_format(amount_fmt, theme.XL_FMT_ACCOUNTING.c_str());
    lxw_format* integer_fmt = workbook_add_format(wb);
    format_set_num_format(integer_fmt, "0");
    lxw_format* bold_fmt = workbook_add_format(wb);
    format_set_bold(bold_fmt);

    worksheet_freeze_panes(ws, 1, 0);
    expect(worksheet_set_row(ws, 0, 30, nullptr), "header row");

    // The set drops duplicates and sorts, which later makes the first amount column the leftmost
    // one. Indices outside the headers are ignored, and column 0 gets the integer format instead
    // of the amount format.
    const std::set<int> numeric(numeric_column_indices.begin(), numeric_column_indices.end());
    std::vector<lxw_format*> col_fmt(ncols, nullptr);
    for (int c : numeric)
        if (c >= 0 && c < ncols) col_fmt[c] = c == 0 ? integer_fmt : amount_fmt;

    // Rows may be shorter than the headers, leaving their last cells blank, but a longer one stops
    // the build before any cell is written.
    std::size_t nrows = raw_data_matrix.size();
    for (const auto& row : raw_data_matrix)
        if (int(row.size()) > ncols) throw std::runtime_error("a row has more values than there are headers");
    const bool stand_in_row = nrows == 0;  // a table needs one data row
    if (stand_in_row) nrows = 1;

    for (std::size_t r = 0; r < raw_data_matrix.size(); ++r) {
        const auto& row = raw_data_matrix[r];
        const lxw_row_t xr = lxw_row_t(r + 1);
        for (int c = 0; c < int(row.size()); ++c) {
            const XlValue& v = row[c];
            lxw_format* f = col_fmt[c];
            // An empty value matches no branch below, so nothing is written and the status stays
            // good.
            lxw_error status = LXW_NO_ERROR;
            if (const auto* s = std::get_if<std::string>(&v)) status = worksheet_write_string(ws, xr, lxw_col_t(c), s->c_str(), f);
            else if (const auto* d = std::get_if<double>(&v)) status = worksheet_write_number(ws, xr, lxw_col_t(c), *d, f);
            else if (const auto* i = std::get_if<long long>(&v))
                status = worksheet_write_number(ws, xr, lxw_col_t(c), double(*i), f);
            else if (const auto* m = std::get_if<Decimal>(&v))
                status = worksheet_write_number(ws, xr, lxw_col_t(c), m->to_double(), f);
            expect(status, "cell");
        }
    }

    // The table over the header row and every data row.
    std::vector<lxw_table_column> columns(ncols);
    // The extra null entry ends the list for libxlsxwriter. columns has its final size already, so
    // the pointers into it stay valid.
    std::vector<lxw_table_column*> column_ptrs(ncols + 1, nullptr);
    for (int c = 0; c < ncols; ++c) {
        columns[c] = lxw_table_column{};
        columns[c].header = const_cast<char*>(headers[c].c_str());
        columns[c].header_format = header_fmt;
        columns[c].format = col_fmt[c];
        column_ptrs[c] = &columns[c];
    }
    lxw_table_options table{};
    table.style_type = LXW_TABLE_STYLE_TYPE_MEDIUM;
    table.style_type_number = 2;
    table.columns = column_ptrs.data();
    expect(worksheet_add_table(ws, 0, 0, lxw_row_t(nrows), lxw_col_t(ncols - 1), &table), "table");

    // TOTAL below the data, outside the table.
    std::vector<int> amount_cols;
    for (int c : numeric)
        if (c > 0 && c < ncols) amount_cols.push_back(c);
    if (!amount_cols.empty()) {
        // With 3 data rows the table covers zero-based rows 0 to 3 and the total lands on row 4,
        // Excel's row 5; column C then sums C2:C4.
        const lxw_row_t total_row = lxw_row_t(nrows + 1);
        const int first = amount_cols.front();
        // Column 0 is never an amount column, so there is always a cell to the left for the label.
        if (first > 0) expect(worksheet_write_string(ws, total_row, lxw_col_t(first - 1), "TOTAL", bold_fmt), "TOTAL");
        for (int c : amount_cols) {
            const std::string letters = column_letters(c);
            const std::string formula =
                "=SUBTOTAL(109," + letters + "2:" + letters + std::to_string(nrows + 1) + ")";
            expect(worksheet_write_formula(ws, total_row, lxw_col_t(c), formula.c_str(), amount_fmt), "TOTAL formula");
        }
    }

    for (int c = 0; c < ncols; ++c) {
        // Numeric columns keep 15. Others follow the longest of the header and the first 50 rows:
        // 20 characters give 23, 4 are raised to 8, and 60 are capped at 60.
        double width = 15;
        if (!numeric.count(c)) {
            std::size_t longest = utf8_length(headers[c]);
            const std::size_t sample = std::min<std::size_t>(raw_data_matrix.size(), 50);
            for (std::size_t r = 0; r < sample; ++r) {
                if (c >= int(raw_data_matrix[r].size())) continue;
                const std::string t = text_form(raw_data_matrix[r][c]);
                if (!t.empty()) longest = std::max(longest, utf8_length(t));
            }
            width = std::clamp(double(longest) * 1.15, 8.0, 60.0);
        }
        expect(worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), width, nullptr), "column width");
    }

    // Ownership is released first because workbook_close frees the workbook even when it fails;
    // the closer would otherwise free it twice. The file is written here, so this status decides
    // success.
    const lxw_error closed = workbook_close(workbook.release());
    expect(closed, "writing the workbook");
}

ReportBuildOutcome BaseExcelGenerator::build() noexcept {
    fs::path temporary;
    try {
        const fs::path target(save_path);
        temporary = temporary_beside(target);
        write(temporary.string());
        // Runs only after the workbook is closed; a failure before this point leaves an existing
        // target as it was.
        fs::rename(temporary, target);
        return ReportBuildOutcome{true, save_path};
    } catch (const std::exception& error) {
        // Logging can throw too, and an exception escaping a noexcept function would end the
        // program.
        try {
            FISCORA_LOG_ERROR_TRACE(logger(), error, "Excel build failed: {}", error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            SPDLOG_LOGGER_ERROR(logger(), "Excel build failed: unknown error");
        } catch (...) {
        }
    }
    // The error_code overload keeps a failed removal from throwing. The path is still empty if the
    // failure came before it was chosen.
    std::error_code ec;
    if (!temporary.empty()) fs::remove(temporary, ec);
    return ReportBuildOutcome{false, {}};
}

}  // namespace fiscora::reports
