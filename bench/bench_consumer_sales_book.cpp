// The consumer-sales detailed book of a 5,000-line month (invoices, exports and
// returns, about 2 % of code cells wrapping): PDF and workbook. The peers on
// comparable rows are in bench_report_kit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "fiscora/models/reports/taxes/consumer_sales_report.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
using namespace fiscora::reports;
namespace fs = std::filesystem;

namespace {

std::vector<ConsumerSalesBookRow> month_rows() {
    std::vector<ConsumerSalesBookRow> rows;
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same rows on every
    // run.
    unsigned state = 4242;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (int i = 0; i < 5000; ++i) {
        char code[64], stamp[32], fecha[16];
        // Eight, twelve and twelve digits make a 32-character code; the row number at the end
        // keeps codes distinct.
        std::snprintf(code, sizeof code, "%08X000040008000%012X", next(), unsigned(i));
        const int day = 1 + i % 28;
        // The stamp puts the year first, so text order is time order, while fecha is the day-first
        // form. Row 61 gets "2025-03-06 09:01:00".
        std::snprintf(stamp, sizeof stamp, "2025-03-%02d %02d:%02d:00", day, 8 + i % 10, i % 60);
        std::snprintf(fecha, sizeof fecha, "%02d/03/2025", day);
        ConsumerSalesBookRow r;
        r.fecha = fecha;
        r.fecha_sort = stamp;
        r.numero_resolucion = "RES-" + std::to_string(i);
        r.del_control = r.al_control = "DTE01M001P001" + std::to_string(100000000000000LL + i);
        // Out of 20 rows one is a return, one an export and 18 are invoices: 250, 250 and 4,500 in
        // the month.
        const int kind = i % 20;
        // An integer of hundredths, so 12345 becomes 123.45 without passing through a double.
        const Decimal amount = Decimal::from_scaled(static_cast<long long>(next() % 100000), -2);
        if (kind == 7) {
            r.tipo_documento = "18";
            r.numero = "ER: " + std::string(code);
            // Returns are negative and so lower the month's totals.
            r.gravadas_locales = -amount;
        } else if (kind == 11) {
            r.tipo_documento = "11";
            r.numero = "FEXE " + std::string(code);
            r.fuera_ca = amount;
        } else {
            r.tipo_documento = "01";
            r.numero = "FAE " + std::string(code);
            r.gravadas_locales = amount;
        }
        // Remainder 3 of 50 hits 100 of the 5,000 rows, invoices in each case. It must come before
        // the codes are copied from numero below.
        if (i % 50 == 3) r.numero += " INV: " + std::string(code).substr(0, 12);  // wraps
        r.del_code = r.al_code = r.numero;
        // One of the two columns is filled per row, so the sum is that amount with its sign.
        r.total = r.gravadas_locales + r.fuera_ca;
        rows.push_back(std::move(r));
    }
    return rows;
}

Json business() { return JsonObject{{"name_legal", "Comercial Demo"}, {"nrc", "12345"}, {"nit", ""}}; }

// The detailed book of the month written as a PDF or as a workbook.
void detailed_book(benchmark::State& state, bool pdf) {
    const auto rows = month_rows();
    // Totals and summary are computed from the same rows before the loop, so the benchmark
    // measures the book and not the adding up.
    const auto figures = consumer_sales_figures(rows);
    fixtures::TempDir dir;
    for (auto _ : state) {
        // A new book per iteration; rows is const, so each one starts from the full month.
        ConsumerSalesDetailedHorizontal book("", business(), ReportPeriod{"01/03/2025", "31/03/2025", 2025, 3}, rows,
                                             figures.totals, figures.summary);
        if (pdf && !book.export_to_pdf((dir.path() / "book.pdf").string()).ok) state.SkipWithError("PDF build failed");
        if (!pdf && !book.export_to_excel((dir.path() / "book.xlsx").string()).ok)
            state.SkipWithError("workbook failed");
    }
}

void BM_ConsumerSalesDetailedPdf(benchmark::State& state) { detailed_book(state, true); }
BENCHMARK(BM_ConsumerSalesDetailedPdf)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConsumerSalesDetailedWorkbook(benchmark::State& state) { detailed_book(state, false); }
// Five iterations for the workbook against three for the PDF; the reported time is per iteration,
// so the two remain comparable.
BENCHMARK(BM_ConsumerSalesDetailedWorkbook)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

