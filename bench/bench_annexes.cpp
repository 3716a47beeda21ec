// A generated month of 5,000 documents in the encrypted period store: every
// annex loaded and written as CSV and XLSX, beside a baseline that only
// decrypts and parses the month's documents.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "fiscora/models/annex_exporters.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/taxes_annexes_model.h"
#include "fiscora/session.h"
#include "book_month.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
using bench_books::BIZ;
using bench_books::serial;
using bench_books::seconds_since;
namespace fs = std::filesystem;

namespace {

constexpr int DOCUMENTS = 5000;

std::string code_of(int n) { return "B1C2D3E4-0000-4000-8000-" + serial(n, 12); }

// Document n: its category and JSON.
std::pair<std::string, Json> document(int n) {
    // The first two characters are the document type; a third letter, where present, picks the
    // variant: p a purchase, s a sale to a taxpayer, t a sale for a third party, i an invalidated
    // invoice. The kinds repeat every 12 documents, so n = 20 gives "01t".
    static const char* KINDS[] = {"03p", "05p", "07p", "14", "03s", "05s", "06s", "01", "01t", "11", "18", "01i"};
    const std::string kind = KINDS[n % 12];
    const std::string type = kind.substr(0, 2);
    // Type 14 has no p suffix but is also received from a supplier, so it is tested by its type.
    const bool purchase = kind.ends_with("p") || type == "14";
    // Type 14 must be tested before purchase, which is true for it as well; otherwise these
    // documents would land in _purchases and the excluded_subjects annex would find none of them.
    const std::string category = type == "14"                        ? "_other_purchases"
                                 : purchase                          ? "_purchases"
                                 : type == "01" || type == "11"      ? "_consumer_sales"
                                 : type == "18"                      ? "_returned_consumer_sales"
                                                                     : "_sales_contributor";
    // Days run from 1 to 28, so the date is valid whatever the month.
    const std::string day = serial(1 + n % 28, 2);
    // Suppliers repeat every 50 documents and clients every 80, so parties recur through the month
    // as they would in real books.
    JsonObject supplier{{"nit", "0614010101" + serial(1000 + n % 50, 4)}, {"nrc", std::to_string(100000 + n % 50)},
                        {"nombre", "PROVEEDOR " + std::to_string(n % 50) + ", S.A. DE C.V."}};
    JsonObject business{{"nit", "06142503211015"}, {"nrc", "123456"}, {"nombre", "COMERCIAL LA CEIBA"}};
    JsonObject client{{"nit", "0614020202" + serial(1000 + n % 80, 4)}, {"nrc", std::to_string(200000 + n % 80)},
                      {"nombre", "CLIENTE " + std::to_string(n % 80)}, {"tipoDocumento", "36"},
                      {"numDocumento", "0614020202" + serial(1000 + n % 80, 4)}, {"codPais", n % 2 ? "GT" : "MX"}};
    // The taxed amount runs from 100 to 136. For n = 4 it is 104, with a tax of 13.52 and a total
    // of 117.52.
    const double gravada = 100.0 + n % 37;
    // One summary carries the fields of several document types at once, such as totalCompra and
    // totalIVAretenido, so the same object serves each kind.
    JsonObject resumen{{"totalNoSuj", 0},
                       {"totalExenta", n % 5 == 0 ? 10.0 : 0.0},
                       {"totalGravada", gravada},
                       {"subTotal", gravada},
                       {"totalIva", type == "01" ? 11.5 : gravada * 0.13},
                       {"tributos", JsonArray{JsonObject{{"codigo", "20"}, {"descripcion", "IVA"}, {"valor", gravada * 0.13}}}},
                       {"ivaPerci1", n % 3 == 0 ? 1.0 : 0.0},
                       {"ivaRete1", 0},
                       {"totalSujetoRetencion", 1000.0},
                       {"totalIVAretenido", 10.0},
                       {"totalCompra", gravada},
                       {"montoTotalOperacion", gravada * 1.13},
                       {"totalPagar", gravada * 1.13}};
    // The single line holds 11.3 with 1.3 of VAT inside it, that is 10 plus 13 percent.
    JsonArray items{JsonObject{{"numItem", 1}, {"tipoItem", 1}, {"descripcion", "Articulo " + std::to_string(n % 90)},
                               {"codigoGeneracion", code_of(n - 3)}, {"ventaGravada", 11.3}, {"ivaItem", 1.3}}};
    // The party blocks depend on the direction: in a purchase the supplier issues and the business
    // receives, in a sale the business issues and the client receives. Type 14 names its other
    // party under sujetoExcluido instead of receptor.
    JsonObject dte{{"identificacion", JsonObject{{"version", 3}, {"ambiente", "01"}, {"tipoDte", type},
                                                 {"numeroControl", "DTE-" + type + "-M001P001-" + serial(n, 15)},
                                                 {"codigoGeneracion", code_of(n)}, {"fecEmi", "2024-03-" + day},
                                                 {"horEmi", "10:00:00"}, {"tipoMoneda", "USD"}}},
                   {"emisor", purchase ? supplier : business},
                   {type == "14" ? "sujetoExcluido" : "receptor",
                    type == "14" ? JsonObject{{"tipoDocumento", "13"}, {"numDocumento", "01234567-8"}, {"nombre", "JUAN PEREZ"}}
                    : purchase   ? business
                                 : client},
                   {"cuerpoDocumento", items},
                   {"resumen", resumen},
                   {"selloRecibido", "2024" + serial(n, 36)}};
    // A return points three documents back. Type 18 falls on n % 12 == 10, so n - 3 has remainder
    // 7, which is a plain "01" invoice: the return 22 refers to the invoice 19.
    if (type == "18") {
        dte["identificacion"].as_object()["tipoEvento"] = "18";
        dte["documentoRelacionado"] =
            JsonArray{JsonObject{{"tipoDocumento", "01"}, {"codigoGeneracion", code_of(n - 3)}, {"fechaEmision", "2024-03-01"}}};
    }
    if (kind == "01t" || kind == "06s") dte["ventaTercero"] = JsonObject{{"nit", "06140909091019"}, {"nombre", "MANDANTE"}};
    // This status is what marks an invoice as invalidated; the annex benchmark later picks such
    // documents out of _consumer_sales.
    if (kind == "01i") dte["_fiscora"] = JsonObject{{"mh_status", JsonObject{{"status", "invalidated"}}}};
    // Every 17th document is partly returned: 5.00 net plus 0.65 of VAT makes 5.65. The assignment
    // replaces the whole _fiscora object, so document 119, which is both "01i" and a multiple of
    // 17, carries the return and no mh_status.
    if (n % 17 == 0)
        dte["_fiscora"] = JsonObject{{"internal_status", JsonObject{{"status", "returned"}, {"returned_gravada", 5.0},
                                                                   {"returned_vat_amount", 0.65}, {"returned_total_amount", 5.65},
                                                                   {"returned_net_amount", 5.0}}}};
    return {category, Json(std::move(dte))};
}

// The env member is constructed before the constructor body runs, so the store environment is in
// place when the documents are written.
struct Month {
    fiscora::fixtures::StoreEnvironment env;
    Month() {
        bench_books::store_documents("2024", "03", DOCUMENTS, document);
    }
};

// The month is generated on the first call and kept for the rest of the process, so both
// benchmarks read the same stored documents.
Month& month() {
    static Month* m = new Month();
    return *m;
}

// Pairs of annex and the category its documents come from. An annex fed by both purchases and
// sales appears once for each category, and each pair is timed separately.
const std::vector<std::pair<std::string, std::string>> ANNEXES = {
    {"_purchases", "_purchases"},
    {"excluded_subjects", "_other_purchases"},
    {"_sales_contributor", "_sales_contributor"},
    {"_consumer_sales", "_consumer_sales"},
    {"sales_for_domiciled_third_parties", "_sales_contributor"},
    {"advance_to_account_2_percent", "_purchases"},
    {"advance_to_account_2_percent", "_sales_contributor"},
    {"vat_withholding_1_percent", "_purchases"},
    {"vat_withholding_1_percent", "_sales_contributor"},
    {"vat_withholding_13_percent", "_sales_contributor"},
    {"vat_perception_1_percent", "_purchases"},
    {"vat_perception_1_percent", "_sales_contributor"},
    {"_invalidated_documents", "_sales_contributor"}};

// Decrypting and parsing the month's documents, nothing else.
double baseline_seconds = 0;  // per run, from the baseline benchmark (registered first)

void BM_DecryptAndParseMonth(benchmark::State& state) {
    // Called before the clock starts, so generating and encrypting the month is not part of the
    // figure.
    month();
    // A clock of its own, because the time is needed again by the annex benchmark for its ratio.
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A new source per iteration, so an iteration does not start with one that has already
        // loaded the month.
        PeriodStoreDocumentSource source(Session::instance(), BIZ);
        std::size_t count = 0;
        for (const char* category :
             {"_purchases", "_other_purchases", "_sales_contributor", "_consumer_sales", "_returned_consumer_sales"})
            count += source.load("2024", "03", category).size();
        benchmark::DoNotOptimize(count);
    }
    // Elapsed time over the iterations gives seconds per run, the same unit the annex benchmark
    // divides by.
    baseline_seconds = seconds_since(started) / double(state.iterations());
    // The library multiplies this value by the iterations and divides by the measured time, so it
    // is given as the documents of one iteration.
    state.counters["docs_per_s"] = benchmark::Counter(double(DOCUMENTS), benchmark::Counter::kIsIterationInvariantRate);
}
// Must stay registered ahead of the annex benchmark, which reads baseline_seconds.
BENCHMARK(BM_DecryptAndParseMonth)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every annex: documents gathered, rows built, CSV and XLSX written.
void BM_AllAnnexesLoadedAndWritten(benchmark::State& state) {
    // The month is stored before the loop; if the baseline already ran, this call costs nothing.
    month();
    fiscora::fixtures::TempDir out;
    // Seconds per entry of ANNEXES, under the same index, summed over the iterations.
    std::vector<double> per_annex(ANNEXES.size(), 0.0);
    for (auto _ : state) {
        for (std::size_t i = 0; i < ANNEXES.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto& [annex, category] = ANNEXES[i];
            // The model is built inside the timed span. A mode is passed for the consumer-sales
            // annex alone; the others get nullopt.
            auto model = std::make_shared<TaxesAnnexesModel>(Session::instance(), "2024", "03", BIZ, category, annex,
                                                             annex == "_consumer_sales" ? std::optional<std::string>("detailed")
                                                                                        : std::nullopt);
            model->get_documents(category);
            // The invalidated invoices were stored under _consumer_sales, while this entry's
            // category is _sales_contributor. They are therefore loaded separately, filtered by
            // invalidation_type and handed to the model before load() builds the rows.
            if (annex == "_invalidated_documents") {
                PeriodStoreDocumentSource source(Session::instance(), BIZ);
                std::vector<DteDTO> invalid;
                for (auto& d : source.load("2024", "03", "_consumer_sales"))
                    if (d.invalidation_type) invalid.push_back(std::move(d));
                model->set_annex_data(std::move(invalid));
            }
            const auto loaded = model->load();
            // An annex without rows writes no file, so its time covers gathering and building
            // alone.
            if (!loaded.rows.empty()) {
                model->generate_file_annex(loaded.rows, "csv", out.path() / model->annex_file_name("csv"));
                // The headers go to the workbook; the CSV call passes none.
                model->generate_file_annex(loaded.rows, "xlsx", out.path() / model->annex_file_name("xlsx"), loaded.headers);
            }
            per_annex[i] += seconds_since(start);
        }
    }
    // The sums become milliseconds per run: 1.5 s over 3 iterations is reported as 500.
    for (std::size_t i = 0; i < ANNEXES.size(); ++i)
        state.counters[ANNEXES[i].first.substr(0, 12) + "/" + ANNEXES[i].second.substr(1, 4) + "_ms"] =
            per_annex[i] * 1000.0 / double(state.iterations());
    state.counters["docs_per_s"] = benchmark::Counter(double(DOCUMENTS), benchmark::Counter::kIsIterationInvariantRate);
    double total = 0;
    for (double t : per_annex) total += t;
    // The baseline stays 0 when a benchmark filter leaves it out, and the ratio is then omitted
    // instead of dividing by zero. With 6 s over 3 iterations and a baseline of 0.5 s, the ratio
    // is 2 / 0.5 = 4.
    if (baseline_seconds > 0) state.counters["ratio_to_baseline"] = total / double(state.iterations()) / baseline_seconds;
}
BENCHMARK(BM_AllAnnexesLoadedAndWritten)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
