// The purchases book of a generated month of 5,000 purchases in the encrypted
// period store (CCFs, credit notes, withholding receipts, settlements and
// excluded-subject purchases): the book context, the PDF layouts and the
// workbook, each beside a baseline that only decrypts and parses the month.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/taxes/purchases_report.h"
#include "fiscora/session.h"
#include "book_month.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
using bench_books::BIZ;
using bench_books::serial;
using bench_books::seconds_since;
using namespace fiscora::reports;

namespace {

constexpr int DOCUMENTS = 5000;

std::string code_of(int n) { return "C1D2E3F4-0000-4000-8000-" + serial(n, 12); }

// Builds a purchase from n alone, so a rerun yields the same month. The type comes from n % 8:
// four of the eight slots are "03" and the other four types have one each, so 5,000 consecutive
// numbers give 2,500 of "03" and 625 of each other type. For n = 10 the type is "03" (slot 2), the
// day is 11 and the taxed amount is 110.
Json purchase(int n) {
    static const char* TYPES[] = {"03", "03", "03", "05", "07", "09", "14", "03"};
    const std::string type = TYPES[n % 8];
    // Days run from 1 to 28, so the date is valid whatever the month.
    const std::string day = serial(1 + n % 28, 2);
    const double gravada = 100.0 + n % 37;
    // Tax number, registration and name all derive from n % 50, so the month has fifty suppliers
    // that come back with the same identity.
    JsonObject supplier{{"nit", "0614010101" + serial(1000 + n % 50, 4)}, {"nrc", std::to_string(100000 + n % 50)},
                        {"nombre", "PROVEEDOR " + std::to_string(n % 50) + ", S.A. DE C.V."}};
    JsonObject business{{"nit", "06142503211015"}, {"nrc", "123456"}, {"nombre", "COMERCIAL LA CEIBA"}};
    // In type 14 the business itself is the issuer and the seller moves to sujetoExcluido. In the
    // other types the supplier issues and the business is the receptor.
    JsonObject dte{{"identificacion", JsonObject{{"version", 3}, {"ambiente", "01"}, {"tipoDte", type},
                                                 {"numeroControl", "DTE-" + type + "-M001P001-" + serial(n, 15)},
                                                 {"codigoGeneracion", code_of(n)}, {"fecEmi", "2025-04-" + day},
                                                 {"horEmi", "10:00:00"}, {"tipoMoneda", "USD"}}},
                   {"emisor", type == "14" ? business : supplier},
                   {"cuerpoDocumento", JsonArray{JsonObject{{"numItem", 1}, {"tipoItem", 1},
                                                            {"descripcion", "Articulo " + std::to_string(n % 90)}}}},
                   {"selloRecibido", "2025" + serial(n, 36)}};
    dte[type == "14" ? "sujetoExcluido" : "receptor"] =
        type == "14" ? JsonObject{{"tipoDocumento", "13"}, {"numDocumento", "01234567-8"}, {"nombre", "JUAN PEREZ"}}
                     : business;
    // Type 09 has no resumen: its amounts replace the line array of cuerpoDocumento with a single
    // object. For n = 5 the base is 105, which gives 2.10 perceived, 13.65 of IVA and 118.65 to
    // pay. The other types share one resumen that holds the total fields of all of them, with
    // exempt, perceived and withheld amounts switched on by n % 5, n % 3 and n % 4.
    if (type == "09")
        dte["cuerpoDocumento"] = JsonObject{{"montoSujetoPercepcion", gravada}, {"ivaPercibido", gravada * 0.02},
                                            {"iva", gravada * 0.13}, {"liquidoApagar", gravada * 1.13}};
    else
        dte["resumen"] = JsonObject{
            {"totalNoSuj", 0},
            {"totalExenta", n % 5 == 0 ? 10.0 : 0.0},
            {"totalGravada", gravada},
            {"subTotal", gravada},
            {"tributos", JsonArray{JsonObject{{"codigo", "20"}, {"descripcion", "IVA"}, {"valor", gravada * 0.13}}}},
            {"ivaPerci1", n % 3 == 0 ? 1.0 : 0.0},
            {"ivaRete1", n % 4 == 0 ? 1.0 : 0.0},
            {"totalSujetoRetencion", 1000.0},
            {"totalIVAretenido", 10.0},
            {"totalCompra", gravada},
            {"montoTotalOperacion", gravada * 1.13},
            {"totalPagar", gravada * 1.13}};
    return dte;
}

// The environment is a member, so it is set up before the constructor body stores the documents
// and stays in place for as long as the month exists.
struct Month {
    fiscora::fixtures::StoreEnvironment env;
    Month() {
        bench_books::store_documents("2025", "04", DOCUMENTS,
                                     [](int n) { return std::pair<std::string, Json>{"_purchases", purchase(n)}; });
    }
};

// Built on the first call and never deleted, so the store remains usable until the process ends.
// Benchmarks call this before they start their clocks, to keep the generation out of the measured
// time.
Month& month() {
    static Month* m = new Month();
    return *m;
}

// Makes a new controller on each call, so nothing held in a controller carries over from one
// iteration to the next. The baseline and the book runs both load through here, which is what
// makes their ratio meaningful.
std::vector<DteDTO> load_month() {
    JsonReaderDteController controller(&Session::instance(), BIZ);
    return controller.load("2025", "04", std::string("_purchases")).documents;
}

Json business_info() { return JsonObject{{"name_legal", "Comercial La Ceiba"}, {"nrc", "123456"}, {"nit", ""}}; }

// Stays 0 when a filter leaves the baseline out; report_ratio then omits the ratio rather than
// dividing by zero.
double baseline_seconds = 0;  // per run, from the baseline benchmark (registered first)

// Takes the seconds of all iterations together and divides them itself. With 3 iterations, 6 s in
// total and a baseline of 0.5 s, the ratio is 2 / 0.5 = 4.
void report_ratio(benchmark::State& state, double seconds) {
    state.counters["docs_per_s"] = benchmark::Counter(double(DOCUMENTS), benchmark::Counter::kIsIterationInvariantRate);
    if (baseline_seconds > 0) state.counters["ratio_to_baseline"] = seconds / double(state.iterations()) / baseline_seconds;
}

void BM_DecryptAndParsePurchasesMonth(benchmark::State& state) {
    month();
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(load_month().size());
    baseline_seconds = seconds_since(started) / double(state.iterations());
    report_ratio(state, 0);
}
BENCHMARK(BM_DecryptAndParsePurchasesMonth)->Unit(benchmark::kMillisecond)->Iterations(3);

// Load, context and the chosen output, as the book worker runs them.
void book(benchmark::State& state, const char* layout, bool pdf) {
    month();
    fiscora::fixtures::TempDir out;
    const auto started = std::chrono::steady_clock::now();
    double context_seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ReportGeneratorModel model(Session::instance());
        // The load happens inside this call's arguments, so context_ms covers decrypting and
        // parsing as well as building the context.
        const VatBookContext c = model.prepare_purchases_context_from_dtes(load_month(), "2025", "04", "123456",
                                                                           "Comercial La Ceiba", "", layout);
        context_seconds += seconds_since(start);
        auto report = make_purchases_report(layout, "", business_info(),
                                            ReportPeriod{c.period_start, c.period_end, 2025, c.month},
                                            c.purchases_rows, c.purchases_totals, c.summary, c.annexes);
        // Iterations write to the same path, and the temporary folder goes away when the benchmark
        // returns.
        const auto outcome = pdf ? report->export_to_pdf((out.path() / "book.pdf").string())
                                 : report->export_to_excel((out.path() / "book.xlsx").string());
        if (!outcome.ok) state.SkipWithError("book build failed");
    }
    state.counters["context_ms"] = context_seconds * 1000.0 / double(state.iterations());
    report_ratio(state, seconds_since(started));
}

void BM_PurchasesDetailedPdf(benchmark::State& state) { book(state, "detailed", true); }
void BM_PurchasesWithAnnexesPdf(benchmark::State& state) { book(state, "with_annexes", true); }
// Uses the same layout as the detailed PDF, so those two differ in the output format alone.
void BM_PurchasesWorkbook(benchmark::State& state) { book(state, "detailed", false); }
BENCHMARK(BM_PurchasesDetailedPdf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PurchasesWithAnnexesPdf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PurchasesWorkbook)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
