// The consumer-sales book over an encrypted month of 5,000 documents: the
// month's load, its context and the PDF timed apart, then the whole worker
// inline and through a worker process of the built program, and the process's
// extra cost, on which the export's thresholds rest.
//
// The worker process reads the data key from the OS credential store, so the
// process figures need a private keyring: scripts/run-benches.sh runs every
// benchmark under a private D-Bus session with a throw-away keyring and sets
// FISCORA_BENCH_PRIVATE_KEYRING. Without it only the in-process figures run
// (an in-memory credential store), and the user's own keyring is never touched.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "fiscora/controllers/book_worker_launcher.h"
#include "fiscora/controllers/book_worker_process.h"
#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/book_workers.h"
#include "fiscora/models/document_store.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/taxes/consumer_sales_report.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/credential_store.h"
#include "month_fixture.h"

using namespace fiscora;
namespace fs = std::filesystem;

namespace {

constexpr int DOCUMENTS = 5000;
constexpr const char* BIZ = "765432";

bool private_keyring() {
    const char* value = std::getenv("FISCORA_BENCH_PRIVATE_KEYRING");
    return value && std::string(value) == "1";
}

// A consumer-sales document of March 2025: invoices, every tenth an export.
Json consumer_dte(int n) {
    Json dte = bench_month::generated_dte(n);
    auto& id = dte.as_object()["identificacion"].as_object();
    const std::string type = n % 10 == 3 ? "11" : "01";
    id["tipoDte"] = type;
    id["version"] = 1;
    id["numeroControl"] = "DTE-" + type + "-M001P001-" + std::to_string(100000000000000LL + n);
    char date[16];
    std::snprintf(date, sizeof date, "2025-03-%02d", 1 + n % 28);
    id["fecEmi"] = date;
    dte.as_object()["receptor"] = JsonObject{{"nombre", "Consumidor final"}};
    if (type == "11") dte.as_object()["emisor"].as_object()["tipoItemExpor"] = 1;
    return dte;
}

struct Month {
    fs::path root;
    fs::path out;
};

// The scratch month goes when the benchmark ends.
struct Scratch {
    fs::path root;
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The data folder with the encrypted month, made once.
const Month& month() {
    static const Month made = [] {
        Month m;
        m.root = bench_month::scratch_folder("book-worker");
        m.out = m.root / "out";
        fs::create_directories(m.out);
        set_data_path(m.root / "DATA");
        if (!private_keyring())
            credential_store::install_backend_for_tests(std::make_shared<credential_store::MemoryBackend>());
        SecurityModel security;
        security.save_encryption_key(security.generate_encryption_key());
        TranslationsModel::instance("es");

        JsonObject table;
        table.reserve(DOCUMENTS);
        for (int n = 1; n <= DOCUMENTS; ++n) {
            const Json dte = consumer_dte(n);
            const auto id = JsonReaderDteModel::guuid_as_int(
                std::string(dte.at("identificacion").at("codigoGeneracion").as_string()));
            table[id->to_string()] = security.encrypt_field(dte);
        }
        const fs::path file = m.root / "DATA" / BIZ / "DTES" / "2025" / "dte-2025-03.json";
        fs::create_directories(file.parent_path());
        JSONStorage(file).write(JsonObject{{"_default", table}, {"_consumer_sales", table}});
        return m;
    }();
    static const Scratch scratch{made.root};
    return made;
}

Json request(const char* format_type) {
    return JsonObject{{"business_id", BIZ},
                      {"company_name", "Comercial Demo S.A. de C.V."},
                      {"business_documents", JsonObject{{BIZ, "Registro de IVA"}}},
                      {"year", "2025"},
                      {"month", "03"},
                      {"format_type", format_type},
                      {"category", "_consumer_sales"},
                      {"save_path", (month().out / "libro").string()},
                      {"consumer_sales_mode", "detailed"}};
}

std::map<std::string, double>& inline_seconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// The month loaded, the context built and the PDF written, each timed on its own.
void BM_ConsumerSalesBookPhases(benchmark::State& state) {
    const Month& m = month();
    double load = 0, context = 0, pdf = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        JsonReaderDteController controller(&Session::instance(), Uint128::from_string(BIZ));
        auto dtes = controller.load("2025", "03", std::string("_consumer_sales"), false).documents;
        load += bench_month::seconds_since(start);

        start = std::chrono::steady_clock::now();
        ReportGeneratorModel model(Session::instance(), &TranslationsModel::instance());
        VatBookContext c = model.prepare_consumer_sales_context_from_dtes(std::move(dtes), "2025", "03", BIZ,
                                                                          "Comercial Demo", "detailed", "", true,
                                                                          controller.locked_periods);
        context += bench_month::seconds_since(start);
        rows = c.rows.size();

        start = std::chrono::steady_clock::now();
        reports::ConsumerSalesDetailedHorizontal book(
            "", JsonObject{{"name_legal", "Comercial Demo"}, {"nrc", BIZ}, {"nit", ""}},
            reports::ReportPeriod{c.period_start, c.period_end, 2025, 3}, std::move(c.rows), c.totals, c.summary);
        if (!book.export_to_pdf((m.out / "phases.pdf").string()).ok) state.SkipWithError("PDF build failed");
        pdf += bench_month::seconds_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_s"] = load / n;
    state.counters["context_s"] = context / n;
    state.counters["pdf_s"] = pdf / n;
    state.counters["rows"] = static_cast<double>(rows);
    std::printf("consumer-sales book, %d documents: load %.3f s, context %.3f s, PDF %.3f s\n", DOCUMENTS, load / n,
                context / n, pdf / n);
}
BENCHMARK(BM_ConsumerSalesBookPhases)->Unit(benchmark::kMillisecond)->Iterations(3);

void run_inline(benchmark::State& state, BookWorker worker, const char* name, const char* format_type) {
    month();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        BookWorkerResult result;
        worker([&](const BookWorkerResult& r) { result = r; }, request(format_type));
        total += bench_month::seconds_since(start);
        if (!result.success) state.SkipWithError(result.is_error ? result.error.c_str() : "the book failed");
    }
    inline_seconds()[name] = total / static_cast<double>(state.iterations());
    state.counters["seconds"] = inline_seconds()[name];
}

void run_process(benchmark::State& state, const char* name, const char* format_type) {
    month();
    if (!private_keyring()) {
        state.SkipWithError("needs the private keyring of scripts/run-benches.sh");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        BookWorkerLaunch launch = book_worker_launch(name, request(format_type));
        launch.program = FISCORA_PROGRAM;
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = run_book_worker_subprocess(launch);
        total += bench_month::seconds_since(start);
        if (!outcome.result.success)
            state.SkipWithError(outcome.result.is_error ? outcome.result.error.c_str() : "the book failed");
    }
    const double seconds = total / static_cast<double>(state.iterations());
    state.counters["seconds"] = seconds;
    const auto known = inline_seconds().find(name);
    if (known != inline_seconds().end()) {
        state.counters["extra_s"] = seconds - known->second;
        std::printf("%s: inline %.3f s, worker process %.3f s, extra %.3f s\n", name, known->second, seconds,
                    seconds - known->second);
    }
}

// A process that starts, checks its request and answers at once: the floor of the extra cost.
void BM_WorkerProcessStartOnly(benchmark::State& state) {
    month();
    Json bad = request("detailed");
    bad.as_object()["month"] = "13";
    for (auto _ : state) {
        BookWorkerLaunch launch = book_worker_launch("generate_consumer_sales_pdf", bad);
        launch.program = FISCORA_PROGRAM;
        const auto outcome = run_book_worker_subprocess(launch);
        if (!outcome.result.is_error) state.SkipWithError("the bad request was accepted");
    }
}
BENCHMARK(BM_WorkerProcessStartOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ConsumerSalesPdfInline(benchmark::State& state) {
    run_inline(state, &generate_consumer_sales_pdf, "generate_consumer_sales_pdf", "detailed");
}
BENCHMARK(BM_ConsumerSalesPdfInline)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConsumerSalesPdfProcess(benchmark::State& state) {
    run_process(state, "generate_consumer_sales_pdf", "detailed");
}
BENCHMARK(BM_ConsumerSalesPdfProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConsumerSalesExcelInline(benchmark::State& state) {
    run_inline(state, &generate_consumer_sales_excel, "generate_consumer_sales_excel", "grouped_day");
}
BENCHMARK(BM_ConsumerSalesExcelInline)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConsumerSalesExcelProcess(benchmark::State& state) {
    run_process(state, "generate_consumer_sales_excel", "grouped_day");
}
BENCHMARK(BM_ConsumerSalesExcelProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
