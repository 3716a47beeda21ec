// The sales-to-taxpayers book of an encrypted month of 5,000 tax credit
// documents (every tenth with 1 % perceived, every fiftieth on behalf of a
// principal) beside 1,000 consumer invoices: the month's load, the context
// (which also builds a whole consumer-sales context), and the PDF of each layout.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/document_store.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/taxes/sales_contributor_report.h"
#include "fiscora/session.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
using namespace fiscora::reports;
namespace fs = std::filesystem;

namespace {

const Uint128 BIZ = Uint128::from_u64(123456);

// The fixed part has 24 characters and the number is padded to 12, so the code is 36 long and fits
// the buffer with its terminator. It is unique for each n used here.
std::string code_of(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "5A1C2B7A-93D4-4E1F-8A2B-%012d", n);
    return text;
}

// Builds a document from its number and type, with net amounts from 20 to 319. For n = 100 and
// type "03" the net is 120, the VAT 15.60, the total 135.60 and the perceived amount 1.20. Type
// "01" instead carries the VAT inside totalGravada and states it in totalIva, while "03" keeps
// totalGravada at the net and lists the VAT under tributos.
Json dte(int n, const std::string& type) {
    const double net = 20.0 + n % 300;
    const double vat = type == "01" ? 0.0 : net * 0.13;
    JsonObject resumen{{"totalNoSuj", 0.0}, {"totalExenta", 0.0}, {"totalGravada", net + (type == "01" ? net * 0.13 : 0)},
                       {"subTotal", net}, {"montoTotalOperacion", net + vat}, {"totalPagar", net + vat},
                       {"ivaPerci1", n % 10 == 0 ? net * 0.01 : 0.0}};
    if (type == "01") resumen["totalIva"] = net * 0.13;
    else resumen["tributos"] = JsonArray{JsonObject{{"codigo", "20"}, {"valor", vat}}};
    // Days run from 10 to 27, so to_string yields two digits and the date needs no padding.
    JsonObject d{
        {"identificacion", JsonObject{{"version", 3}, {"ambiente", "01"}, {"tipoDte", type},
                                      {"numeroControl", "DTE-" + type + "-M001P001-" + std::to_string(100000000000000LL + n)},
                                      {"codigoGeneracion", code_of(n)}, {"fecEmi", "2025-04-" + std::to_string(10 + n % 18)},
                                      {"horEmi", "10:22:41"}, {"tipoMoneda", "USD"}}},
        {"emisor", JsonObject{{"nit", "06140101001234"}, {"nrc", "123456"}, {"nombre", "Distribuidora Ejemplo"}}},
        {"receptor", JsonObject{{"nit", "0614010100" + std::to_string(1000 + n % 9000)}, {"nrc", std::to_string(2000 + n % 700)},
                                {"nombre", "Cliente de Prueba Número " + std::to_string(n % 300)}}},
        {"cuerpoDocumento", JsonArray{}},
        {"resumen", resumen},
        {"selloRecibido", "2025A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D6" + std::to_string(1000 + n % 9000)},
    };
    // Matches 7, 57, 107 and so on, which is 100 of the credit documents. Numbers ending in 7
    // never meet the n % 10 == 0 rule above, so no document has both a principal and a perceived
    // amount.
    if (n % 50 == 7) d["ventaTercero"] = JsonObject{{"nit", "06140202020022"}, {"nombre", "Mandante SA"}};
    return d;
}

// April 2025 of business 123456: 5,000 CCFs and 1,000 consumer invoices, encrypted.
struct Month {
    // Must stay a member that is initialised before the constructor body, which asks it for the
    // data folder.
    fixtures::StoreEnvironment env;
    Month() {
        JsonObject contributor, consumer;
        {
            // The period model is used just to turn documents into stored records. Its block ends
            // before the month file is written directly below.
            JsonReaderDteModel period(Session::instance(), "2025", "04", BIZ);
            for (int n = 1; n <= 5000; ++n)
                contributor[std::to_string(n)] = period.make_stored_record(dte(n, "03"));
            // Numbering goes on from 5001 because both groups are merged into one table under
            // these keys; starting again at 1 would overwrite credit documents.
            for (int n = 5001; n <= 6000; ++n) consumer[std::to_string(n)] = period.make_stored_record(dte(n, "01"));
        }
        // The path has to be the one the controller resolves for this business, year and month,
        // since load() reads back what is written here. A single write stores the whole month,
        // instead of one save per document.
        const fs::path file = env.data() / BIZ.to_string() / "DTES" / "2025" / "dte-2025-04.json";
        // "_default" receives all 6,000 records, while the two named tables hold the 5,000 and the
        // 1,000 separately.
        JsonObject all = contributor;
        for (const auto& [k, v] : consumer) all[k] = v;
        JSONStorage(file).write(
            JsonObject{{"_default", all}, {"_sales_contributor", contributor}, {"_consumer_sales", consumer}});
    }
    // Reads the credit-document table alone, so the result has 5,000 documents and the invoices
    // stay out of it.
    std::vector<DteDTO> load() {
        JsonReaderDteController controller(&Session::instance(), BIZ);
        return controller.load("2025", "04", std::string("_sales_contributor")).documents;
    }
};

Month& month() {
    static Month m;
    return m;
}

void BM_SalesContributorLoadMonth(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(month().load());
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_SalesContributorLoadMonth)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SalesContributorContext(benchmark::State& state) {
    // Loading before the loop keeps decryption and parsing out of the context's time.
    const auto dtes = month().load();
    ReportGeneratorModel model(Session::instance());
    for (auto _ : state)
        benchmark::DoNotOptimize(model.prepare_sales_contributor_context_from_dtes(
            dtes, "2025", "04", "123456", "Distribuidora Ejemplo", "06140101001234", "detailed"));
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_SalesContributorContext)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SalesContributorPdf(benchmark::State& state) {
    static const char* LAYOUTS[] = {"detailed", "detailed_extended", "with_annexes"};
    // The benchmark's argument picks the layout, so the range registered below must stay within
    // this array.
    const std::string layout = LAYOUTS[state.range(0)];
    ReportGeneratorModel model(Session::instance());
    // The context is prepared once, ahead of the loop, so the measured time is that of making the
    // report object and exporting it.
    const auto context = model.prepare_sales_contributor_context_from_dtes(
        month().load(), "2025", "04", "123456", "Distribuidora Ejemplo", "06140101001234", layout);
    fixtures::TempDir dir;
    const Json business = JsonObject{{"name_legal", "Distribuidora Ejemplo"}, {"nrc", "123456"}, {"nit", ""}};
    for (auto _ : state) {
        auto book = make_sales_contributor_report(layout, "", business,
                                                  ReportPeriod{context.period_start, context.period_end, 2025, 4},
                                                  context.sales_contributor_rows, context.sales_contributor_totals,
                                                  context.sales_contributor_summary, context.annexes);
        if (!book->export_to_pdf((dir.path() / "book.pdf").string()).ok) state.SkipWithError("PDF build failed");
    }
    state.SetLabel(layout);
    // Counts rows of the finished book, not documents loaded, so the rate follows what the PDF
    // really contains.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(context.sales_contributor_rows.size()));
}
// DenseRange includes both ends, giving arguments 0, 1 and 2; a fourth layout would need the upper
// end raised.
BENCHMARK(BM_SalesContributorPdf)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
