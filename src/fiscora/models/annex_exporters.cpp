/*
 * Writes annex rows to CSV or XLSX files and finds out how to read a CSV file back.
 * generate_file_annex picks an exporter, which writes to a temporary file beside the target and
 * renames it only after everything succeeded, so a failed export leaves an existing target as it
 * was. Exporters turn failures into a log entry and false, while the reading side throws. For
 * reading, open_csv_with_fallback tries encodings on the start of the file and returns a reader
 * that decodes the whole file to UTF-8 on request.
 */
#include "fiscora/models/annex_exporters.h"

#include <xlsxwriter.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fs = std::filesystem;

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("TaxesAnnexesModel"); }

// The temporary file lies in the target's own directory so that the rename stays within one file
// system. Process id and counter keep parallel exports apart, as in ".sales.csv.4242.1.part".
fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                   std::to_string(++counter) + ".part");
}

// Used in error handlers, so it must not throw over the error being reported. The path is empty
// when the failure came before a temporary name was made.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
}

std::string cell_text(const AnnexCell& cell) {
    if (const auto* d = std::get_if<Decimal>(&cell)) return plain_decimal_text(*d);
    return annex_cell_text(cell);
}

// Counts characters by skipping continuation bytes (10xxxxxx), so "ó", two bytes long, counts as
// one. Used for column widths.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Turns a library status into an exception, so that one handler can clean up after any failed
// step.
void expect(lxw_error status, const char* what) {
    if (status != LXW_NO_ERROR) throw std::runtime_error(fmt::format("{}: {}", what, lxw_strerror(status)));
}

// DD/MM/YYYY, else YYYY-MM-DD, from the first ten characters.
std::optional<lxw_datetime> date_of(std::string_view text) {
    // Text after the tenth character, such as a time, is ignored. Anything that is not a real
    // calendar date gives nothing, and the caller then writes the cell as text.
    if (text.size() < 10) return std::nullopt;
    const std::string_view head = text.substr(0, 10);
    const auto number = [](std::string_view digits) -> std::optional<int> {
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    std::optional<int> day, month, year;
    if (head[2] == '/' && head[5] == '/') {
        day = number(head.substr(0, 2));
        month = number(head.substr(3, 2));
        year = number(head.substr(6, 4));
    } else if (head[4] == '-' && head[7] == '-') {
        year = number(head.substr(0, 4));
        month = number(head.substr(5, 2));
        day = number(head.substr(8, 2));
    }
    // The month has to be checked before it serves as an index into the table below. Years before
    // 1900 are refused because Excel's date numbers start there.
    if (!day || !month || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *year < 1900)
        return std::nullopt;
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // The table allows 29 days for February, and the leap test takes the day back: 2024-02-29
    // passes, 2023-02-29 does not.
    if (*day > days[*month - 1] || (*month == 2 && *day == 29 && !leap)) return std::nullopt;
    lxw_datetime out{};
    out.year = *year;
    out.month = *month;
    out.day = *day;
    return out;
}

std::string column_letters(int column) {
    std::string out;
    // Column letters have no zero digit, hence the minus one in each round. Column 25 gives "Z",
    // 26 gives "AA", and 27 gives "AB".
    for (int c = column + 1; c > 0; c = (c - 1) / 26) out.insert(out.begin(), char('A' + (c - 1) % 26));
    return out;
}

// Closes the workbook when an exception leaves export_file early. Closing also writes the file,
// but it happens while the try block unwinds, so the handler can still remove the result.
struct WorkbookCloser {
    void operator()(lxw_workbook* workbook) const {
        if (workbook) workbook_close(workbook);
    }
};

// cp1252 bytes 0x80..0x9F; 0 for the five undefined ones.
constexpr char32_t CP1252_HIGH[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Packs the code point into one to four bytes by its size: 0x20AC becomes E2 82 AC. It does not
// check for surrogates or values beyond Unicode; the callers here pass only single bytes and
// entries of the table above.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot open '{}'", path.string()));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string plain_decimal_text(const Decimal& value) {
    // The exponent sets the number of decimals: -2 gives two places, and zero or a positive
    // exponent gives none, so no amount appears in scientific notation.
    return value.to_fixed(std::max(0, -value.exponent()));
}

// --- CSV ---

std::string CSVAnnexExporter::format_line(const AnnexRow& row) {
    // Fields are separated by semicolons and quoted only when they hold a semicolon, a quote or a
    // line break. Inner quotes are doubled, so a;"b" becomes "a;""b""". The line end is left to
    // the caller.
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) line += ';';
        const std::string text = cell_text(row[i]);
        if (text.find_first_of(";\"\r\n") == std::string::npos) {
            line += text;
            continue;
        }
        line += '"';
        for (char c : text) {
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    return line;
}

bool CSVAnnexExporter::export_file(const std::vector<std::string>&, const std::vector<AnnexRow>& rows,
                                   const fs::path& file_path, const TaxesAnnexesModel*) {
    // Declared outside the try block so that the handler can remove the file. The header list is
    // not used: a CSV annex holds data rows only.
    fs::path temporary;
    try {
        temporary = temporary_beside(file_path);
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error(fmt::format("cannot create '{}'", temporary.string()));
            std::size_t written = 0;
            for (const auto& row : rows) {
                out << format_line(row) << "\r\n";
                if (!out) throw std::runtime_error("write failed");
                // Receives the number of rows written so far, starting at 1. A std::exception
                // thrown from it stops the export, and the temporary file is removed.
                if (after_row) after_row(++written);
            }
            // Closed by hand because buffered data may fail to reach the disk only now; the check
            // that follows must come before the rename.
            out.close();
            if (!out) throw std::runtime_error("write failed");
        }
        fs::rename(temporary, file_path);
        return true;
    } catch (const std::exception& error) {
        remove_quietly(temporary);
        FISCORA_LOG_ERROR_TRACE(logger(), error, "An error occurred while creating the CSV file");
        return false;
    }
}

// --- XLSX ---

bool XLSXAnnexExporter::export_file(const std::vector<std::string>& headers, const std::vector<AnnexRow>& rows,
                                    const fs::path& file_path, const TaxesAnnexesModel* model) {
    fs::path temporary;
    try {
        temporary = temporary_beside(file_path);
        // Without a model no column counts as a date, and date text is then written as plain text.
        const std::set<int> date_cols =
            model ? TaxesAnnexesModel::get_special_columns(model->annex, model->category).date_cols : std::set<int>{};
        lxw_workbook_options options{};
        // In this mode the library keeps only the current row in memory, so cells must be written
        // in ascending row order: header, data, then totals.
        options.constant_memory = LXW_TRUE;
        std::unique_ptr<lxw_workbook, WorkbookCloser> workbook(workbook_new_opt(temporary.string().c_str(), &options));
        if (!workbook) throw std::runtime_error("workbook could not be started");
        lxw_workbook* wb = workbook.get();
        lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
        if (!ws) throw std::runtime_error("worksheet could not be added");

        lxw_format* header_fmt = workbook_add_format(wb);
        format_set_bold(header_fmt);
        format_set_text_wrap(header_fmt);
        format_set_align(header_fmt, LXW_ALIGN_CENTER);
        format_set_align(header_fmt, LXW_ALIGN_VERTICAL_CENTER);
        format_set_font_color(header_fmt, LXW_COLOR_WHITE);
        format_set_bg_color(header_fmt, 0x4F81BD);
        format_set_border(header_fmt, LXW_BORDER_THIN);
        lxw_format* amount_fmt = workbook_add_format(wb);
        format_set_num_format(amount_fmt, "0.00");
        lxw_format* date_fmt = workbook_add_format(wb);
        format_set_num_format(date_fmt, "dd/mm/yyyy");
        lxw_format* bold_fmt = workbook_add_format(wb);
        format_set_bold(bold_fmt);

        const int ncols = int(headers.size());
        for (int c = 0; c < ncols; ++c) {
            double width = 14;
            // Other columns fit the longest text among the header and the first five rows, plus 2,
            // but at least 15. A header of 20 characters gives 22.
            if (!date_cols.contains(c)) {
                std::size_t longest = utf8_length(headers[std::size_t(c)]);
                for (std::size_t r = 0; r < rows.size() && r < 5; ++r) {
                    if (std::size_t(c) >= rows[r].size() || std::holds_alternative<std::monostate>(rows[r][c])) continue;
                    longest = std::max(longest, utf8_length(cell_text(rows[r][std::size_t(c)])));
                }
                width = std::max<double>(double(longest + 2), 15.0);
            }
            expect(worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), width, nullptr), "column width");
        }
        expect(worksheet_set_row(ws, 0, 40, nullptr), "header row");
        for (int c = 0; c < ncols; ++c)
            expect(worksheet_write_string(ws, 0, lxw_col_t(c), headers[std::size_t(c)].c_str(), header_fmt), "header");

        // Columns in which at least one Decimal was written. Only these get a total; whole numbers
        // do not count.
        std::set<int> numeric;
        std::size_t written = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const lxw_row_t row = lxw_row_t(r + 1);
            const auto& cells = rows[r];
            for (std::size_t c = 0; c < cells.size(); ++c) {
                const auto& value = cells[c];
                const lxw_col_t col = lxw_col_t(c);
                // Tested before the date columns, so a Decimal is written as an amount even in one
                // of those.
                if (const auto* d = std::get_if<Decimal>(&value)) {
                    numeric.insert(int(c));
                    expect(worksheet_write_number(ws, row, col, d->to_double(), amount_fmt), "amount");
                } else if (date_cols.contains(int(c))) {
                    const std::string text = annex_cell_text(value);
                    const bool nothing = std::holds_alternative<std::monostate>(value) ||
                                         (std::holds_alternative<std::int64_t>(value) && std::get<std::int64_t>(value) == 0);
                    // A missing value, a zero or an empty text leaves the date cell blank.
                    if (nothing || text.empty()) continue;
                    // Only text that parses becomes a true date cell; other text and non-zero
                    // whole numbers are kept as text.
                    if (const auto date = std::get_if<std::string>(&value) ? date_of(text) : std::nullopt) {
                        lxw_datetime dt = *date;
                        expect(worksheet_write_datetime(ws, row, col, &dt, date_fmt), "date");
                    } else {
                        expect(worksheet_write_string(ws, row, col, text.c_str(), nullptr), "text");
                    }
                } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
                    expect(worksheet_write_number(ws, row, col, double(*n), nullptr), "number");
                } else if (const auto* s = std::get_if<std::string>(&value); s && !s->empty()) {
                    expect(worksheet_write_string(ws, row, col, s->c_str(), nullptr), "text");
                }
            }
            if (after_row) after_row(++written);
        }
        // The header takes row 0, so the zero-based index of the last data row equals the number
        // of rows. The filter ends there and leaves the total row out.
        const lxw_row_t last = lxw_row_t(rows.size());
        if (ncols > 0) expect(worksheet_autofilter(ws, 0, 0, last, lxw_col_t(ncols - 1)), "autofilter");
        if (!numeric.empty() && !rows.empty()) {
            const lxw_row_t total = last + 1;
            const int first = *numeric.begin();
            // The label goes just left of the first amount column. If that is column 0 there is no
            // room, and the check below leaves the label out so that it does not take the
            // formula's cell.
            const int label = first == 0 ? 0 : first - 1;
            if (!numeric.contains(label))
                expect(worksheet_write_string(ws, total, lxw_col_t(label), "TOTAL", bold_fmt), "total label");
            for (int c : numeric) {
                const std::string letters = column_letters(c);
                // Function 109 sums only visible rows, so the total follows the filter. With three
                // rows the range is, for example, K2:K4 and the formula stands in row 5.
                const std::string formula = fmt::format("=SUBTOTAL(109,{}2:{}{})", letters, letters, rows.size() + 1);
                expect(worksheet_write_formula(ws, total, lxw_col_t(c), formula.c_str(), amount_fmt), "total");
            }
        }
        // Ownership is released first because workbook_close frees the workbook even when it
        // fails; the deleter would otherwise close it a second time.
        const lxw_error closed = workbook_close(workbook.release());
        expect(closed, "writing the workbook");
        fs::rename(temporary, file_path);
        return true;
    } catch (const std::exception& error) {
        remove_quietly(temporary);
        FISCORA_LOG_ERROR_TRACE(logger(), error, "An error occurred while saving the XLSX file");
        return false;
    }
}

// --- reading CSV files back ---

std::string decode_annex_text(const std::string& bytes, const std::string& encoding, std::size_t limit) {
    // Decodes up to `limit` characters, not bytes, with 0 meaning no limit, and returns UTF-8.
    // Throws at the first byte the encoding does not allow and for an unknown encoding name.
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    if (encoding == "utf-8-sig" && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    const bool utf8 = encoding == "utf-8" || encoding == "utf-8-sig";
    while (i < bytes.size() && (limit == 0 || chars < limit)) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (utf8) {
            std::size_t at = i;
            const auto cp = text_utils::decode_utf8(bytes, at);
            if (!cp) throw std::runtime_error(fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}", encoding, b, i));
            // The bytes are already valid UTF-8 at this point and are copied unchanged.
            out.append(bytes, i, at - i);
            i = at;
        } else if (encoding == "cp1252") {
            char32_t cp = b;
            // This is the only range where cp1252 differs from iso-8859-1; elsewhere the byte is
            // its own code point.
            if (b >= 0x80 && b <= 0x9F) {
                cp = CP1252_HIGH[b - 0x80];
                if (cp == 0) throw std::runtime_error(fmt::format("'cp1252' codec can't decode byte 0x{:02x} in position {}", b, i));
            }
            append_utf8(out, cp);
            ++i;
        } else if (encoding == "iso-8859-1") {
            append_utf8(out, b);
            ++i;
        } else {
            throw std::runtime_error("unknown encoding " + encoding);
        }
        ++chars;
    }
    return out;
}

AnnexCsvReader::AnnexCsvReader(fs::path path, std::string encoding)
    : path_(std::move(path)), encoding_(std::move(encoding)) {}

// Opens the file anew on each call and decodes all of it, so it can still throw on a bad byte
// beyond the part that was probed when the encoding was chosen.
std::string AnnexCsvReader::read() const { return decode_annex_text(read_bytes(path_), encoding_); }

// --- model operations ---

std::string TaxesAnnexesModel::annex_file_name(std::string_view extension) const {
    // A one-digit month gets a leading zero, "3" becoming "03".
    const std::string padded = month.size() == 1 ? "0" + month : month;
    return fmt::format("{}_{}_{}.{}", kind_entry(annex, category).name_file, year, padded, extension);
}

std::optional<AnnexFileOutcome> TaxesAnnexesModel::generate_file_annex(const std::vector<AnnexRow>& rows,
                                                                       std::string_view file_type,
                                                                       const fs::path& save_path,
                                                                       const std::vector<std::string>& headers,
                                                                       BaseAnnexExporter* exporter) const {
    // No rows gives an empty optional, which callers can tell from the default outcome returned
    // for an unknown file type or a failed export.
    if (rows.empty()) return std::nullopt;
    // Keeps an exporter made here alive until the export is done; one passed in stays the
    // caller's.
    std::unique_ptr<BaseAnnexExporter> own;
    if (!exporter) {
        if (file_type == "csv") own = std::make_unique<CSVAnnexExporter>();
        else if (file_type == "xlsx") own = std::make_unique<XLSXAnnexExporter>();
        else return AnnexFileOutcome{};
        exporter = own.get();
    } else if (file_type != "csv" && file_type != "xlsx") {
        return AnnexFileOutcome{};
    }
    if (!exporter->export_file(headers, rows, save_path, this)) return AnnexFileOutcome{};
    return AnnexFileOutcome{true, save_path};
}

AnnexCsvOpen TaxesAnnexesModel::open_csv_with_fallback(const fs::path& file_path) const {
    const std::string bytes = read_bytes(file_path);
    const bool marked = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    // The order matters: strict encodings come first and iso-8859-1, which accepts any byte, last.
    // A lone 0xF3 before a plain letter fails as UTF-8 and is read as cp1252; a 0x81 fails there
    // too and ends up as iso-8859-1.
    for (const char* encoding : {"utf-8", "utf-8-sig", "cp1252", "iso-8859-1"}) {
        // A leading byte-order mark is read as one, not as the first character.
        if (marked && std::string_view(encoding) == "utf-8") continue;
        try {
            // Only the first 2048 characters are tried, which settles the encoding for the start
            // of the file but not for the rest.
            decode_annex_text(bytes, encoding, 2048);
        } catch (const std::runtime_error&) {
            continue;
        }
        if (std::string_view(encoding) != "utf-8")
            logger()->warn(
                fmt::format("CSV fallback encoding used: '{}' for file '{}'. Consider re-saving the file as UTF-8.",
                            encoding, file_path.string()));
        return AnnexCsvOpen{std::make_unique<AnnexCsvReader>(file_path, encoding), encoding};
    }
    throw std::runtime_error("no encoding read the file");  // iso-8859-1 reads any byte
}

}  // namespace fiscora
