// The report kit on a 5,000-line detailed-book-like table (14 columns, about 2 %
// of code cells wrapping): the layout engine to PDF and the workbook writer,
// beside reportlab and xlsxwriter peers on the same rows in the same run.
#include <benchmark/benchmark.h>

#include <QProcess>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "fiscora/models/reports/core/base_excel_report.h"
#include "fiscora/models/reports/taxes/base_tax_report.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
using namespace fiscora::reports;
namespace fs = std::filesystem;

namespace {

constexpr int ROWS = 5000;
// One width per column. The header rows, the totals and the lines built below must all keep 14
// cells to match.
const std::vector<double> WIDTHS{22, 46, 170, 130, 28, 40, 43.65, 44, 44, 44, 44, 44, 44, 20};
// Indexes of the seven money columns, from "Exentas" to "Total". The same range, 6 to 12, is
// repeated in workbook_rows and in the column lists given to BenchWriter, so a moved column has to
// be changed in all of them.
const std::vector<int> AMOUNTS{6, 7, 8, 9, 10, 11, 12};

struct BookRows {
    std::vector<std::string> group_header, header, totals;
    std::vector<std::vector<std::string>> lines;
};

// Builds the table once and shares it between our PDF, our workbook and the file the peers read,
// so all of them lay out identical rows. The seed is fixed, which also keeps the rows the same
// from run to run.
const BookRows& book_rows() {
    static const BookRows rows = [] {
        BookRows b;
        b.group_header = {"N°", "Fecha", "Documento", "", "", "", "Ventas internas", "", "", "", "Otras", "", "", ""};
        b.header = {"N°", "Fecha", "Código de generación", "Número de control", "Tipo", "Serie", "Exentas",
                    "No sujetas", "Gravadas", "IVA", "Exterior", "Retenido", "Total", "ER"};
        unsigned state = 12345;
        // A linear congruential generator on unsigned arithmetic, where overflow wraps by
        // definition. A row draws twice, first for the code and then for the amount; an added or
        // removed draw changes the values of all later rows.
        auto next = [&] { return state = state * 1103515245u + 12345u; };
        for (int i = 0; i < ROWS; ++i) {
            char code[64];
            std::snprintf(code, sizeof code, "%08X-0000-4000-8000-%012X", next(), unsigned(i));
            std::string code_text = "FAE " + std::string(code);
            // Without its dashes the code is 32 hexadecimal characters, 36 with the "FAE " prefix.
            code_text.erase(std::remove(code_text.begin(), code_text.end(), '-'), code_text.end());
            // True for rows 7, 57, 107 and so on, 100 of the 5,000. The text grows from 36 to 54
            // characters: 4 + 32 + 6 + 12.
            if (i % 50 == 7) code_text = "ER: " + code_text.substr(4) + " INV: " + code_text.substr(4, 12);  // wraps
            const double gross = double(next() % 100000) / 100.0;
            char amount[32];
            // The control number starts from a 15-digit base plus the row index, so it has a
            // constant length and rises down the table. last_row_per_page depends on both.
            std::vector<std::string> line{std::to_string(i + 1), "10/03/2025", code_text,
                                          "DTE-01-M001P001-" + std::to_string(100000000000000LL + i), "01", "A"};
            for (int c = 0; c < 7; ++c) {
                // c counts from column 6, so the gross amount lands in column 8 ("Gravadas") and
                // column 12 ("Total"), and the other five read 0.00.
                std::snprintf(amount, sizeof amount, "%.2f", c == 2 ? gross : (c == 6 ? gross : 0.0));
                line.emplace_back(amount);
            }
            line.emplace_back("");
            b.lines.push_back(std::move(line));
        }
        // Fixed text, not the sums of the lines; the row is there for its layout.
        b.totals = {"", "Totales", "", "", "", "", "0.00", "0.00", "1.00", "0.00", "0.00", "0.00", "1.00", ""};
        return b;
    }();
    return rows;
}

class BenchBook final : public BaseTaxReport {
public:
    BenchBook(std::string path)
        : BaseTaxReport(std::move(path),
                        JsonObject{{"name_legal", "Comercial Demo"}, {"nrc", "12345"}, {"nit", ""}, {"reports", JsonObject{}}},
                        ReportPeriod{"01/03/2025", "31/03/2025", 2025, 3}) {
        theme.MARGIN_LEFT = theme.MARGIN_RIGHT = theme.MARGIN_PAGE = 0.5 * CM;
    }
    std::string get_report_title() override { return "Libro de IVA Consumidores Finales — Detallado por DTE"; }
    std::vector<FlowablePtr> build_main_table() override {
        const BookRows& b = book_rows();
        // The code has a run of 32 characters with no space in it, so the style lets a line break
        // fall anywhere.
        auto code_style = _ps("Code", [](ParagraphStyle& s) {
            s.font_size = 8;
            s.leading = 9.6;
            s.wrap = WrapMode::Anywhere;
        });
        std::vector<std::vector<Cell>> rows;
        // Three more than the lines: two header rows and the totals.
        rows.reserve(b.lines.size() + 3);
        auto plain = [](const std::vector<std::string>& v) { return std::vector<Cell>(v.begin(), v.end()); };
        rows.push_back(plain(b.group_header));
        rows.push_back(plain(b.header));
        for (const auto& line : b.lines) {
            std::vector<Cell> row(line.begin(), line.end());
            // Column 2 alone becomes a Paragraph, since its text may need to wrap; the other cells
            // stay plain strings.
            row[2] = Cell(std::make_shared<Paragraph>(line[2], code_style));
            rows.push_back(std::move(row));
        }
        rows.push_back(plain(b.totals));
        // Taken before the rows are moved into the table, because the moved-from vector can no
        // longer be relied on for its size.
        const int n = int(rows.size());
        auto table = std::make_shared<Table>(std::move(rows), WIDTHS, 2);
        using C = TableStyleCommand;
        // Spans are given as column, row to column, row. "Ventas internas" covers columns 6 to 9,
        // "Otras" covers 10 to 12, and the first cell joins both header rows. The covered cells of
        // the group header are empty strings for this reason.
        table->set_style(theme.get_dynamic_table_style(n, 2, AMOUNTS, true,
                                                       {C::span(6, 0, 9, 0), C::span(10, 0, 12, 0), C::span(0, 0, 0, 1)}));
        return {table};
    }
};

class BenchWriter final : public BaseExcelGenerator {
public:
    using BaseExcelGenerator::BaseExcelGenerator;
    std::string get_sheet_name() override { return "IVA Ventas CF"; }
    std::vector<std::string> get_column_headers() override { return book_rows().header; }
};

// Turns the text rows into typed cells: an integer for the row number, a Decimal for columns 6 to
// 12 and text for the rest. Callers convert before starting their clocks, so the workbook times
// leave this out.
std::vector<std::vector<XlValue>> workbook_rows() {
    std::vector<std::vector<XlValue>> out;
    for (const auto& line : book_rows().lines) {
        std::vector<XlValue> row;
        for (int c = 0; c < int(line.size()); ++c) {
            if (c == 0) row.emplace_back((long long)std::stoll(line[c]));
            else if (c >= 6 && c <= 12) row.emplace_back(Decimal::from_string(line[c]));
            else row.emplace_back(line[c]);
        }
        out.push_back(std::move(row));
    }
    return out;
}

// The folder is made on first use and lasts until the process exits, so files written by one step
// are still there for the next.
fs::path work_dir() {
    static fixtures::TempDir dir("fiscora-bench-report-");
    return dir.path();
}

void BM_BookPdf(benchmark::State& state) {
    // Fills the static rows now, so that the first iteration does not pay for generating them.
    book_rows();
    for (auto _ : state) {
        BenchBook book((work_dir() / "book.pdf").string());
        if (!book.build().ok) state.SkipWithError("PDF build failed");
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_BookPdf)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BookWorkbook(benchmark::State& state) {
    const auto rows = workbook_rows();
    for (auto _ : state) {
        // The listed columns are the ones workbook_rows stores as numbers.
        BenchWriter writer((work_dir() / "book.xlsx").string(), rows, {0, 6, 7, 8, 9, 10, 11, 12});
        if (!writer.build().ok) state.SkipWithError("workbook build failed");
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_BookWorkbook)->Unit(benchmark::kMillisecond)->Iterations(5);

// Keeps the fastest run, which is the one least disturbed by other load on the machine. The result
// of f is ignored, and zero runs would return the starting 1e9.
template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Runs a peer script; its own "seconds=" figure, or a negative number when it cannot run.
double run_peer(const char* script, const fs::path& target, std::string* extra = nullptr) {
    // The peers read their rows from this file, so compare_with_peers has to write it before
    // calling here.
    const fs::path source = work_dir() / "rows.tsv";
    const fs::path file = fs::path(FISCORA_BENCH_DIR) / script;
    QProcess p;
    const QString python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    p.start(python, {QString::fromStdString(file.string()), QString::fromStdString(source.string()),
                     QString::fromStdString(target.string())});
    // Ten minutes at most. A timeout or a non-zero exit prints the script's error output and
    // returns -1, which the caller shows as "not run".
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        std::fprintf(stderr, "%s: %s\n", script, p.readAllStandardError().constData());
        return -1;
    }
    const std::string out = p.readAllStandardOutput().toStdString();
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(seconds=([\d.]+))"))) return -1;
    if (extra) *extra = out;
    return std::stod(m[1]);
}

// The last row's control number on each page of a PDF.
std::vector<std::string> last_row_per_page(const fs::path& pdf) {
    QProcess p;
    // The "-" sends the text to standard output, where pdftotext ends a page with a form feed. If
    // the tool is not installed the text is empty, and so is the result.
    p.start("pdftotext", {QString::fromStdString(pdf.string()), "-"});
    p.waitForFinished(120000);
    const std::string text = p.readAllStandardOutput().toStdString();
    std::vector<std::string> out;
    std::size_t start = 0;
    static const std::regex control(R"(DTE-01-M001P001-\d+)");
    while (start < text.size()) {
        std::size_t end = text.find('\f', start);
        if (end == std::string::npos) end = text.size();
        const std::string page = text.substr(start, end - start);
        std::string last;  // the highest control number: the page's last row
        // Comparing as text gives the numeric order because the control numbers all have the same
        // length. A page without any adds an empty string, which keeps the indexes equal to page
        // positions.
        for (std::sregex_iterator it(page.begin(), page.end(), control), stop; it != stop; ++it)
            if (it->str() > last) last = it->str();
        out.push_back(last);
        // Steps over the form feed. After a final one, start equals the text size and the loop
        // ends without adding an empty page.
        start = end + 1;
    }
    return out;
}

void compare_with_peers() {
    const BookRows& b = book_rows();
    {
        // The enclosing block closes the stream, so the file is complete on disk before a peer
        // opens it. Cells are written without escaping, which works because none of them holds a
        // tab or a line break.
        std::ofstream tsv(work_dir() / "rows.tsv");
        auto put = [&](const std::vector<std::string>& v) {
            for (std::size_t i = 0; i < v.size(); ++i) tsv << (i ? "\t" : "") << v[i];
            tsv << "\n";
        };
        put(b.group_header);
        put(b.header);
        for (const auto& line : b.lines) put(line);
        put(b.totals);
    }
    // The time covers constructing the book and building it. The file of the last run stays behind
    // for the page count and the page comparison below.
    const double pdf = best_seconds(3, [] { BenchBook((work_dir() / "ours.pdf").string()).build(); });
    const auto rows = workbook_rows();
    const double xlsx = best_seconds(5, [&] {
        BenchWriter((work_dir() / "ours.xlsx").string(), rows, {0, 6, 7, 8, 9, 10, 11, 12}).build();
    });
    std::string peer_out;
    const double peer_pdf = run_peer("peer_reportlab_book.py", work_dir() / "peer.pdf", &peer_out);
    double peer_xlsx = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double s = run_peer("peer_xlsxwriter_book.py", work_dir() / "peer.xlsx");
        // One failed run discards the earlier ones and marks the peer as not run.
        if (s < 0) {
            peer_xlsx = -1;
            break;
        }
        peer_xlsx = std::min(peer_xlsx, s);
    }
    QProcess info;
    info.start("pdfinfo", {QString::fromStdString((work_dir() / "ours.pdf").string())});
    info.waitForFinished(30000);
    std::smatch m;
    const std::string info_text = info.readAllStandardOutput().toStdString();
    const std::string pages = std::regex_search(info_text, m, std::regex(R"(Pages:\s+(\d+))")) ? m[1].str() : "?";

    std::printf("\n%d rows, 14 columns\n", ROWS);
    // The line is left open when the peer ran, and the next call completes it with the peer's
    // time. The ratio is the peer's time over ours: 10 s against 0.1 s prints 100x.
    std::printf("PDF      ours %.3f s (%s pages)   reportlab peer %s", pdf, pages.c_str(),
                peer_pdf < 0 ? "not run\n" : "");
    if (peer_pdf >= 0) std::printf("%.3f s   ratio %.1fx (target >= 50x)\n", peer_pdf, peer_pdf / pdf);
    if (peer_pdf >= 0) {
        const auto ours = last_row_per_page(work_dir() / "ours.pdf");
        const auto theirs = last_row_per_page(work_dir() / "peer.pdf");
        std::size_t same = 0;
        std::string first_difference;
        for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
            same += ours[i] == theirs[i];
            if (ours[i] != theirs[i] && first_difference.empty())
                first_difference = "page " + std::to_string(i + 1) + ": " + ours[i] + " / " + theirs[i];
        }
        if (!first_difference.empty()) std::printf("         first difference %s\n", first_difference.c_str());
        // Dividing by the longer document counts its extra pages as disagreements: 100 matching
        // pages against a peer of 101 reads 100 of 101.
        std::printf("         page breaks agree on %zu of %zu pages\n", same, std::max(ours.size(), theirs.size()));
    }
    std::printf("Workbook ours %.3f s   xlsxwriter peer %s", xlsx, peer_xlsx < 0 ? "not run\n" : "");
    if (peer_xlsx >= 0) std::printf("%.3f s   ratio %.2fx (target >= 1x)\n", peer_xlsx, peer_xlsx / xlsx);
}

}  // namespace

// A hand-written main, so that the peer comparison can follow the registered benchmarks. It runs
// whatever filter is given on the command line, and a peer that cannot run does not change the
// exit code.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_with_peers();
    return 0;
}
