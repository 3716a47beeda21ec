// Taking documents out of the encrypted store: plain JSON copies with their
// decrypted PDFs, and the spreadsheet of the rows the document list shows.
#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "fiscora/models/dte_dto.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/reports/core/base_excel_report.h"
#include "fiscora/utils/path_safety.h"

namespace fiscora {

namespace fs = std::filesystem;
namespace cols = treeview_dte_columns;

namespace {

// Looks a key up without raising: a value that is no map and a map without the key both give
// nullptr, so callers can chain lookups and test once. The pointer leads into `value` itself and
// lasts only as long as that value stays alive and unchanged.
const Json* member_of(const Json& value, std::string_view key) {
    return value.is_object() ? value.get_object().if_contains(key) : nullptr;
}

// Two chained lookups; a missing `identificacion` and a missing key inside it look the same to the
// caller.
const Json* identification_member(const Json& document, std::string_view key) {
    const Json* identification = member_of(document, "identificacion");
    return identification != nullptr ? member_of(*identification, key) : nullptr;
}

// The path form of the document's generation code; raises when it has none
// that can name a file.
std::string extract_code(const Json& document) {
    // The type test comes before get_string, so a null or numeric code ends in the same error as a
    // missing one.
    const Json* code = identification_member(document, "codigoGeneracion");
    if (code == nullptr || !code->is_string())
        throw std::runtime_error("The document has no identificacion.codigoGeneracion");
    const std::string_view text = code->get_string();
    // The code comes from the document and becomes part of a path, so the files are named from the
    // form code_component returns and not from the raw text. When it returns nothing the error
    // quotes the raw text, which lets the user find the document.
    const auto component = path_safety::code_component(text);
    if (!component) throw std::runtime_error("The generation code '" + std::string(text) + "' cannot name a file");
    return *component;
}

// Replaces a file already at `path`. The bytes go out in binary mode, so line ends are not
// translated on Windows.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the test matters: buffered bytes may reach the disk only here, and a full
    // disk would go unnoticed if the stream were checked straight after write.
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + path.string());
}

// Where the two kinds of output go. Both members hold the same path when no subfolders are asked
// for.
struct ExtractFolders {
    fs::path json;
    fs::path pdf;
};

// Without subfolders the JSON and the PDF of a document land side by side, told apart by their
// extension. Folders that already exist are no error for create_directories, so extracting again
// into the same place works.
ExtractFolders make_folders(const fs::path& base, bool create_subdir) {
    ExtractFolders folders{base, base};
    if (create_subdir) folders = {base / "JSON", base / "PDF"};
    fs::create_directories(folders.json);
    fs::create_directories(folders.pdf);
    return folders;
}

// The two-digit issue month of a document for the year folders: characters
// 6 and 7 of fecEmi, "00" when the date is too short or they are no month
// (a folder name is never taken from the document as it stands).
std::string issue_month_folder(const Json& document) {
    const Json* date = identification_member(document, "fecEmi");
    // Seven characters are the least that hold a year, a dash and a month, and the test also keeps
    // the substr below within the text. For "2024-03-15" the two characters from offset 5 are
    // "03".
    if (date == nullptr || !date->is_string() || date->get_string().size() < 7) return "00";
    const std::string_view text = date->get_string();
    const std::string_view two = text.substr(5, 2);
    if (two.size() != 2 || !std::isdigit(static_cast<unsigned char>(two[0])) ||
        !std::isdigit(static_cast<unsigned char>(two[1])))
        return "00";
    // Two digits need not be a month: for a pair that month_component turns down, the document
    // goes to "00" and is still extracted.
    return path_safety::month_component(two).value_or("00");
}

}  // namespace

void JsonReaderDteModel::_write_extracted_json(const Json& document, const std::string& code,
                                               const fs::path& folder) const {
    // A copy without the metadata container: the caller's document keeps it.
    JsonObject copy;
    // get_object needs a map; extract_dtes checks this for the whole list before it calls here.
    for (const auto& entry : document.get_object())
        if (entry.key() != "_fiscora") copy.emplace(entry.key(), entry.value());
    write_file(folder / (code + ".json"), json_text::indented(Json(std::move(copy)), 4));
}

// Finds the stored PDF for a year extraction, where the documents may belong to different months,
// so the folder is worked out per document. An empty result means that the JSON is written without
// a PDF; it is not treated as an error.
std::optional<fs::path> JsonReaderDteModel::_year_extract_pdf(const Json& document, const std::string& code,
                                                              const std::optional<std::string>& category) const {
    std::optional<std::string> cat = category;
    // A category given by the caller wins. Otherwise it is derived from the document and the
    // business's own data, with a default-made BusinessDocuments standing in when none is loaded.
    if (!cat || cat->empty()) cat = get_category(document, business_documents.value_or(BusinessDocuments{}));
    if (!cat) return std::nullopt;

    // The month the document is filed in, else the month of its issue date.
    std::string y, m;
    const Json* meta = member_of(document, "_fiscora");
    const Json* period = meta != nullptr ? member_of(*meta, "current_period") : nullptr;
    // The length test guarantees both substr calls: "2024-03" gives year "2024" and month "03". A
    // shorter or non-text period falls through to the issue date.
    if (period != nullptr && period->is_string() && period->get_string().size() >= 7) {
        const std::string_view p = period->get_string();
        y = std::string(p.substr(0, 4));
        m = std::string(p.substr(5, 2));
    } else {
        const PeriodOutcome issued = get_document_period(document);
        if (!issued.ok) return std::nullopt;
        y = issued.year;
        m = issued.month;
    }
    const auto folder = _pdf_folder(normalize_category_for_pdf(*cat), y, m);
    if (!folder) return std::nullopt;
    const fs::path path = *folder / (code + ".pdf");
    // The error_code form makes an unreadable or absent path count as "no PDF" instead of raising
    // and ending the whole extraction.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

// The other two overloads end here. Exceptions from the work below become a failed outcome
// carrying their message, so callers test the result and need no try block. Extraction stops at
// the first failure, and files written before it stay on disk.
JsonReaderDteModel::ExtractOutcome JsonReaderDteModel::extract_dtes(const std::vector<const Json*>& documents,
                                                                    const fs::path& folder, bool create_subdir,
                                                                    std::string_view period_type,
                                                                    std::optional<std::string> category) const {
    try {
        // An empty category means the same as none, so the lookups below see a single form of "not
        // given".
        if (category && category->empty()) category.reset();
        // The whole list is checked before the first folder is made, so a bad entry fails the call
        // with nothing written. The later dereferences and get_object calls depend on this pass.
        for (const Json* document : documents)
            if (document == nullptr || !document->is_object()) throw std::runtime_error("A document is not a map");
        fs::create_directories(folder);

        // Only the exact text "year" splits the output by month; other values put the documents
        // straight into `folder`.
        if (period_type == "year") {
            // Groups by issue month, in the order their first document comes.
            std::vector<std::pair<std::string, std::vector<const Json*>>> groups;
            for (const Json* document : documents) {
                const std::string month_folder = issue_month_folder(*document);
                auto it = std::find_if(groups.begin(), groups.end(),
                                       [&](const auto& g) { return g.first == month_folder; });
                // A month not met before gets an empty group at the end, and insert returns the
                // iterator to it, so the next line works for new and known months alike. Documents
                // of months 03, 01, 03 give the groups 03 (two documents) and 01 (one).
                if (it == groups.end()) it = groups.insert(groups.end(), {month_folder, {}});
                it->second.push_back(document);
            }
            for (const auto& [month_folder, group] : groups) {
                const ExtractFolders out = make_folders(folder / month_folder, create_subdir);
                for (const Json* document : group) {
                    const std::string code = extract_code(*document);
                    // The JSON is written first, so it is already on disk if finding or decrypting
                    // the PDF raises.
                    _write_extracted_json(*document, code, out.json);
                    if (const auto stored = _year_extract_pdf(*document, code, category))
                        decrypt_and_save_pdf(out.pdf / (code + ".pdf"), *stored);
                }
            }
        } else {
            const ExtractFolders out = make_folders(folder, create_subdir);
            for (const Json* document : documents) {
                const std::string code = extract_code(*document);
                _write_extracted_json(*document, code, out.json);
                // Here the PDF is looked up through get_pdf_category and not through the
                // per-document period used for a year.
                if (const auto stored = get_pdf_category(document, code, category))
                    decrypt_and_save_pdf(out.pdf / (code + ".pdf"), *stored);
            }
        }
        return {true, ""};
    } catch (const std::exception& error) {
        return {false, error.what()};
    } catch (...) {
        return {false, "Unknown error"};
    }
}

// Borrows the documents by address. The pointers stay valid because `documents` outlives the
// nested call and is not changed during it.
JsonReaderDteModel::ExtractOutcome JsonReaderDteModel::extract_dtes(const std::vector<Json>& documents,
                                                                    const fs::path& folder, bool create_subdir,
                                                                    std::string_view period_type,
                                                                    std::optional<std::string> category) const {
    std::vector<const Json*> refs;
    refs.reserve(documents.size());
    for (const auto& d : documents) refs.push_back(&d);
    return extract_dtes(refs, folder, create_subdir, period_type, std::move(category));
}

JsonReaderDteModel::ExtractOutcome JsonReaderDteModel::extract_dtes(const std::vector<DteDTO>& documents,
                                                                    const fs::path& folder, bool create_subdir,
                                                                    std::string_view period_type,
                                                                    std::optional<std::string> category) const {
    std::vector<const Json*> refs;
    refs.reserve(documents.size());
    // The extraction works on the original JSON carried by the DTO, not on its other fields.
    for (const auto& d : documents) refs.push_back(&d.original_json);
    return extract_dtes(refs, folder, create_subdir, period_type, std::move(category));
}

// ------------------------------------------------------------------ the sheet

namespace {

using Cell = JsonReaderDteModel::ExtractCell;
using Row = JsonReaderDteModel::ExtractRow;

// The range is inclusive and relies on the amount columns being numbered without gaps. Conversion,
// cell format, totals and widths all use this range, so a column placed between its ends is
// treated as money everywhere.
bool is_amount_column(std::size_t c) { return c >= cols::COL_NET_AMOUNT && c <= cols::COL_TOTAL; }

// Counts characters by skipping UTF-8 continuation bytes (binary 10xxxxxx): "Año" is four bytes
// but counts as 3. Column widths would come out too large for accented text if bytes were counted.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Pads to two digits: 3 becomes "03" and 12 stays "12".
std::string two(unsigned v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

std::string date_text(const std::chrono::year_month_day& d) {
    return std::to_string(int(d.year())) + "-" + two(unsigned(d.month())) + "-" + two(unsigned(d.day()));
}

// A cell as plain text. A cell that holds no string, number or date gives an empty string.
std::string text_form(const Cell& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* d = std::get_if<double>(&v)) return json_text::format_double(*d);
    if (const auto* ymd = std::get_if<std::chrono::year_month_day>(&v)) return date_text(*ymd);
    return {};
}

// A run of 1..max digits at `pos`; advances past it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    // `max` bounds the loop as well as the value: with at most four digits, as parse_date asks
    // for, the int cannot overflow. "2024" builds up as 2, 20, 202, 2024.
    while (pos + n < text.size() && n < max && std::isdigit(static_cast<unsigned char>(text[pos + n]))) {
        value = value * 10 + (text[pos + n] - '0');
        ++n;
    }
    // With too few digits `pos` is left where it was; only a successful read moves it.
    if (n < min) return std::nullopt;
    pos += n;
    return value;
}

// The whole text as year-month-day ("%Y-%m-%d") or day/month/year ("%d/%m/%Y").
std::optional<std::chrono::year_month_day> parse_date(std::string_view text, bool iso) {
    std::size_t pos = 0;
    const char sep = iso ? '-' : '/';
    std::optional<int> a = iso ? digits(text, pos, 4, 4) : digits(text, pos, 1, 2);
    // The bounds test must come before text[pos++], which reads the separator and steps over it in
    // one go.
    if (!a || pos >= text.size() || text[pos++] != sep) return std::nullopt;
    std::optional<int> b = digits(text, pos, 1, 2);
    if (!b || pos >= text.size() || text[pos++] != sep) return std::nullopt;
    std::optional<int> c = iso ? digits(text, pos, 1, 2) : digits(text, pos, 4, 4);
    // Text left over after the last number rejects the whole, so "2024-03-15x" is no date. Months
    // and days may have one digit: "5/3/2024" reads as 5 March 2024.
    if (!c || pos != text.size()) return std::nullopt;
    const int year = iso ? *a : *c, month = *b, day = iso ? *c : *a;
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                          std::chrono::day(unsigned(day))};
    // The digit counts let values such as month 13 or 30 February through; ok() is what turns them
    // down. The year test drops year 0, which chrono would accept.
    if (!ymd.ok() || year < 1) return std::nullopt;
    return ymd;
}

// Turns issue date text into a real date so that the sheet can sort and format it. Cells that are
// not text pass unchanged, and text in neither date form is kept whole, not cut to ten characters.
Cell issue_date_cell(const Cell& v) {
    const auto* s = std::get_if<std::string>(&v);
    if (s == nullptr) return v;
    std::string_view head(*s);
    // The first ten characters (code points, as the list shows them).
    std::size_t bytes = 0, chars = 0;
    // Each round takes one lead byte and then its continuation bytes, so the cut never falls
    // inside a character. "2024-03-15T10:30:00" is cut to "2024-03-15", which then parses as a
    // date.
    while (bytes < head.size() && chars < 10) {
        ++bytes;
        while (bytes < head.size() && (static_cast<unsigned char>(head[bytes]) & 0xC0) == 0x80) ++bytes;
        ++chars;
    }
    head = head.substr(0, bytes);
    if (auto d = parse_date(head, true)) return *d;
    if (auto d = parse_date(head, false)) return *d;
    return v;
}

// Empty cells and blank text count as zero. Other text must be a number from end to end, otherwise
// it raises, and extract_dtes_as_excel reports the failure for the whole export.
double amount_of(const Cell& v) {
    if (std::holds_alternative<std::monostate>(v)) return 0.0;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) {
        std::string_view t(*s);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        if (t.empty()) return 0.0;
        // from_chars does not accept a leading plus sign, so it is taken off first.
        if (t.front() == '+') t.remove_prefix(1);
        double value = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        // Success alone is not enough, because from_chars stops at the first character it cannot
        // use. "1,234.50" would read as 1, but the end test sends it to the error below.
        if (ec == std::errc() && end == t.data() + t.size()) return value;
        throw std::runtime_error("could not convert string to float: '" + *s + "'");
    }
    throw std::runtime_error("an amount cell holds a date");
}

// Works on a copy, so the caller's rows stay as they are. Short rows are padded to `ncols`, since
// the width loop later reads data[r][c] for every header column; longer rows are not cut.
Row convert_row(const Row& row, std::size_t ncols) {
    Row out = row;
    if (out.size() < ncols) out.resize(ncols);
    for (std::size_t c = 0; c < out.size(); ++c) {
        // Identification values are forced to text, so one held as a number becomes a text cell
        // too.
        if (c == cols::COL_IDENTIFICATION) out[c] = text_form(out[c]);
        else if (c == cols::COL_ISSUE_DATE) out[c] = issue_date_cell(out[c]);
        else if (is_amount_column(c)) out[c] = amount_of(out[c]);
    }
    return out;
}

// libxlsxwriter reports trouble through return codes; this turns them into exceptions, with `what`
// naming the step that failed.
void expect(lxw_error status, const char* what) {
    if (status != LXW_NO_ERROR) throw std::runtime_error(std::string(what) + ": " + lxw_strerror(status));
}

// Closes the workbook when an exception leaves the export early. libxlsxwriter frees a workbook
// inside workbook_close, so a plain delete would not do.
struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const {
        if (wb) workbook_close(wb);
    }
};

// Rows and columns count from zero, as libxlsxwriter expects. The kind of value held decides the
// cell type, while `f` sets only its look.
void write_cell(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const Cell& v, lxw_format* f) {
    lxw_error status = LXW_NO_ERROR;
    if (const auto* s = std::get_if<std::string>(&v)) {
        // Always a text cell: "=HYPERLINK(...)" in a name stays a name.
        status = worksheet_write_string(ws, r, c, s->c_str(), f);
    } else if (const auto* d = std::get_if<double>(&v)) {
        status = worksheet_write_number(ws, r, c, *d, f);
    } else if (const auto* ymd = std::get_if<std::chrono::year_month_day>(&v)) {
        // Excel stores dates as serial numbers, so without a date format in `f` the cell would
        // show a bare number. The time part is zero.
        lxw_datetime dt{int(ymd->year()), int(unsigned(ymd->month())), int(unsigned(ymd->day())), 0, 0, 0.0};
        status = worksheet_write_datetime(ws, r, c, &dt, f);
    } else if (f != nullptr) {
        // A blank cell exists only to carry a format, so an empty value without one writes
        // nothing.
        status = worksheet_write_blank(ws, r, c, f);
    }
    expect(status, "cell");
}

}  // namespace

JsonReaderDteModel::ExtractOutcome JsonReaderDteModel::extract_dtes_as_excel(const std::vector<ExtractRow>& rows,
                                                                             const ExtractHeaders& headers,
                                                                             const fs::path& path,
                                                                             std::optional<std::string>) {
    try {
        const std::size_t ncols = headers.size();
        // ncols - 1 is the table's last column below; with no headers that unsigned subtraction
        // would wrap around.
        if (ncols == 0) throw std::runtime_error("a table needs at least one column");
        std::vector<Row> data;
        data.reserve(rows.size());
        // Conversion is finished before the workbook is started, so an amount that is no number
        // fails the export before anything is written to `path`.
        for (const auto& row : rows) data.push_back(convert_row(row, ncols));
        if (data.empty()) data.emplace_back(ncols);  // the table needs one data row

        // Zeroed options keep the default in-memory mode. Tables are not available in the
        // library's constant_memory mode, so that option must stay off.
        lxw_workbook_options options{};
        const std::string target = path.string();
        std::unique_ptr<lxw_workbook, WorkbookCloser> workbook(workbook_new_opt(target.c_str(), &options));
        if (!workbook) throw std::runtime_error("The workbook could not be started");
        lxw_workbook* wb = workbook.get();
        lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
        if (!ws) throw std::runtime_error("The worksheet could not be added");

        // Formats belong to the workbook, which frees them when it closes; they must not be freed
        // here.
        lxw_format* header_fmt = workbook_add_format(wb);
        format_set_text_wrap(header_fmt);
        format_set_align(header_fmt, LXW_ALIGN_CENTER);
        format_set_align(header_fmt, LXW_ALIGN_VERTICAL_CENTER);
        lxw_format* amount_fmt = workbook_add_format(wb);
        format_set_num_format(amount_fmt, "0.00");
        lxw_format* text_fmt = workbook_add_format(wb);
        format_set_num_format(text_fmt, "@");
        lxw_format* date_fmt = workbook_add_format(wb);
        format_set_num_format(date_fmt, "dd/mm/yyyy");
        lxw_format* bold_fmt = workbook_add_format(wb);
        format_set_bold(bold_fmt);

        // One choice of format per column, shared by the written cells and the table's column
        // definitions so that the two agree.
        auto column_format = [&](std::size_t c) -> lxw_format* {
            if (c == cols::COL_IDENTIFICATION) return text_fmt;
            if (c == cols::COL_ISSUE_DATE) return date_fmt;
            if (is_amount_column(c)) return amount_fmt;
            return nullptr;
        };

        // Row 0 holds the table's headers and is made taller to leave room for their wrapped text.
        // Data therefore starts one row down, hence the r + 1 below.
        expect(worksheet_set_row(ws, 0, 40, nullptr), "header row");
        for (std::size_t r = 0; r < data.size(); ++r)
            for (std::size_t c = 0; c < data[r].size(); ++c)
                write_cell(ws, lxw_row_t(r + 1), lxw_col_t(c), data[r][c], column_format(c));

        std::vector<lxw_table_column> columns(ncols);
        // The library reads this list up to a null pointer, which is why it has one more element
        // than there are columns. `columns` has its final size already, so the addresses stored
        // here stay valid.
        std::vector<lxw_table_column*> column_ptrs(ncols + 1, nullptr);
        for (std::size_t c = 0; c < ncols; ++c) {
            columns[c] = lxw_table_column{};
            // The header text is borrowed from `headers`, which must stay alive until the table
            // has been added.
            columns[c].header = const_cast<char*>(headers[c].second.c_str());
            columns[c].header_format = header_fmt;
            columns[c].format = column_format(c);
            column_ptrs[c] = &columns[c];
        }
        lxw_table_options table{};
        table.style_type = LXW_TABLE_STYLE_TYPE_MEDIUM;
        table.style_type_number = 2;
        table.columns = column_ptrs.data();
        // The last row is inclusive and row 0 is the header, so data.size() is the index of the
        // last data row.
        expect(worksheet_add_table(ws, 0, 0, lxw_row_t(data.size()), lxw_col_t(ncols - 1), &table), "table");

        // Totals below the table; SUBTOTAL(109) leaves out the rows its filter hides.
        const lxw_row_t total_row = lxw_row_t(data.size() + 1);
        expect(worksheet_write_string(ws, total_row, lxw_col_t(cols::COL_NAME_LEGAL), "TOTAL", bold_fmt), "TOTAL");
        const std::string last = std::to_string(data.size() + 1);
        for (std::size_t c = cols::COL_NET_AMOUNT; c <= cols::COL_TOTAL; ++c) {
            const std::string letters = reports::column_letters(int(c));
            const std::string formula = "=SUBTOTAL(109," + letters + "2:" + letters + last + ")";
            expect(worksheet_write_formula(ws, total_row, lxw_col_t(c), formula.c_str(), amount_fmt), "TOTAL formula");
        }

        for (std::size_t c = 0; c < ncols; ++c) {
            double width = 15;
            if (!is_amount_column(c)) {
                std::size_t longest = utf8_length(headers[c].second);
                // Only the first two rows are measured, to keep this cheap on long lists. The
                // bound uses `rows` and not `data`, so the blank filler row of an empty export is
                // not measured. A 10-character header over a 36-character value gives width 38.
                for (std::size_t r = 0; r < std::min<std::size_t>(rows.size(), 2); ++r)
                    longest = std::max(longest, utf8_length(text_form(data[r][c])));
                width = double(longest + 2);
            }
            expect(worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), width, nullptr), "column width");
        }

        // release hands the workbook over before the explicit close; otherwise the deleter would
        // close freed memory a second time. The file is put together and written at this point, so
        // write errors show up here.
        expect(workbook_close(workbook.release()), "Writing the workbook");
        std::cout << "XLSX file created " << target << std::endl;
        return {true, ""};
    } catch (const std::exception& error) {
        return {false, error.what()};
    } catch (...) {
        return {false, "Unknown error"};
    }
}

JsonReaderDteModel::ExtractOutcome JsonReaderDteModel::extract_dtes_as_excel(const std::vector<DteRow>& rows,
                                                                             const ExtractHeaders& headers,
                                                                             const fs::path& path,
                                                                             std::optional<std::string> category) {
    std::vector<ExtractRow> cells;
    cells.reserve(rows.size());
    for (const auto& row : rows) {
        // The reference is used only until the next emplace_back, and the reserve above keeps the
        // rows from moving.
        ExtractRow& out = cells.emplace_back();
        out.reserve(row.size());
        // Unpacks each list cell and rebuilds it as an ExtractCell, so both overloads share one
        // conversion and one writer.
        for (const auto& v : row) std::visit([&](const auto& x) { out.emplace_back(x); }, v);
    }
    return extract_dtes_as_excel(cells, headers, path, std::move(category));
}

}  // namespace fiscora
