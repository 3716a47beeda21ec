// The VAT books over encrypted months of 5,000 documents: for the consumer-sales
// book the month's load, its context and the PDF timed apart; for each book the
// whole worker inline and through a worker process of the built program, and
// the process's extra cost, on which the export's thresholds rest.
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
// One business per book, so each month file holds only its book's 5,000 documents.
constexpr const char* CONSUMER_BIZ = "765432";
constexpr const char* PURCHASES_BIZ = "765433";
constexpr const char* SALES_CONTRIBUTOR_BIZ = "765434";

// True for exactly "1"; unset or any other value means no private keyring. The null test comes
// first because a std::string cannot be built from a null pointer.
bool private_keyring() {
    const char* value = std::getenv("FISCORA_BENCH_PRIVATE_KEYRING");
    return value && std::string(value) == "1";
}

// Overwrites type, control number and issue date in place, through a reference into dte, which
// must already hold an identificacion object. The number starts at 100000000000000, so it keeps 15
// digits for every n used here.
void set_issue(Json& dte, const std::string& type, int n) {
    auto& id = dte.as_object()["identificacion"].as_object();
    id["tipoDte"] = type;
    id["numeroControl"] = "DTE-" + type + "-M001P001-" + std::to_string(100000000000000LL + n);
    // Ten characters and the terminator fit in the buffer. The day cycles through 1 to 28, so n =
    // 30 gives 1 + 2, "2025-03-03".
    char date[16];
    std::snprintf(date, sizeof date, "2025-03-%02d", 1 + n % 28);
    id["fecEmi"] = date;
}

// A consumer-sales document of March 2025: invoices, every tenth an export.
Json consumer_dte(int n) {
    // The shared generator supplies a complete document; what follows changes the fields that make
    // it belong to this book.
    Json dte = bench_month::generated_dte(n);
    // Documents 3, 13, 23 and so on become exports of type 11.
    const std::string type = n % 10 == 3 ? "11" : "01";
    set_issue(dte, type, n);
    dte.as_object()["identificacion"].as_object()["version"] = 1;
    // Replaces the generated receiver as a whole, so no taxpayer fields of it remain.
    dte.as_object()["receptor"] = JsonObject{{"nombre", "Consumidor final"}};
    if (type == "11") dte.as_object()["emisor"].as_object()["tipoItemExpor"] = 1;
    return dte;
}

// A purchase of March 2025 from one of 300 suppliers: CCFs, every eighth a credit note.
Json purchase_dte(int n) {
    Json dte = bench_month::generated_dte(n);
    // Remainder 5 of 8 makes the credit note: n = 5, 13, 21 and so on.
    set_issue(dte, n % 8 == 5 ? "05" : "03", n);
    auto& d = dte.as_object();
    // Number and name use the same n % 300, so one supplier keeps one identity across its
    // documents, and the numbers keep seven digits.
    d["emisor"].as_object()["nrc"] = std::to_string(1000000 + n % 300);
    d["emisor"].as_object()["nombre"] = "Proveedor Número " + std::to_string(n % 300);
    // The business whose book is measured must be the receiver here, hence its own nrc.
    d["receptor"] = JsonObject{{"nit", "06140101001234"}, {"nrc", PURCHASES_BIZ}, {"nombre", "Comercial Demo"}};
    return dte;
}

// A sale of March 2025 to one of 300 taxpayers: CCFs, every eighth a credit note.
Json sale_to_taxpayer_dte(int n) {
    Json dte = bench_month::generated_dte(n);
    set_issue(dte, n % 8 == 5 ? "05" : "03", n);
    auto& d = dte.as_object();
    // In a sale the roles turn round: the measured business issues the document and the receiver
    // is one of the 300 clients.
    d["emisor"].as_object()["nrc"] = SALES_CONTRIBUTOR_BIZ;
    d["receptor"] = JsonObject{{"nit", "0614010100" + std::to_string(1000 + n % 300)},
                               {"nrc", std::to_string(2000000 + n % 300)},
                               {"nombre", "Cliente Contribuyente " + std::to_string(n % 300)}};
    return dte;
}

// Deletes the folder when destroyed. The error_code overload reports a failed removal through ec
// instead of throwing, which matters because an exception leaving a destructor ends the program.
struct Scratch {
    fs::path root;
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The data folder, the key and the output folder, made once; removed at the end.
const fs::path& root() {
    // The lambda runs once, on the first call, and its order matters: the data path is set before
    // the key is saved, and the key exists before ensure_month encrypts anything.
    static const fs::path made = [] {
        const fs::path folder = bench_month::scratch_folder("book-worker");
        fs::create_directories(folder / "out");
        set_data_path(folder / "DATA");
        // The memory store has to be installed before the key is saved below; otherwise the key
        // would go to the user's own credential store. With a private keyring the OS store is
        // kept, since a worker process has to read the key from there.
        if (!private_keyring())
            credential_store::install_backend_for_tests(std::make_shared<credential_store::MemoryBackend>());
        SecurityModel security;
        security.save_encryption_key(security.generate_encryption_key());
        // Selects Spanish up front; the later instance() call in the phases benchmark passes no
        // language.
        TranslationsModel::instance("es");
        return folder;
    }();
    // Holds its own copy of the path, and being a static its destructor removes the folder at
    // normal program exit.
    static const Scratch scratch{made};
    return made;
}

// What sets one VAT book apart: the business that owns the month file, the category its documents
// are stored under, and the function that makes document n.
struct Book {
    const char* business;
    const char* category;
    Json (*document)(int n);
};
const Book CONSUMER_SALES{CONSUMER_BIZ, "_consumer_sales", &consumer_dte};
const Book PURCHASES{PURCHASES_BIZ, "_purchases", &purchase_dte};
// The sales-to-taxpayers book also builds the month's consumer context (empty here).
const Book SALES_CONTRIBUTOR{SALES_CONTRIBUTOR_BIZ, "_sales_contributor", &sale_to_taxpayer_dte};

// The book's encrypted month of 5,000 documents, written once.
void ensure_month(const Book& book) {
    // Keyed by category, which is enough because the three books have different categories.
    static std::map<std::string, bool> written;
    // Prepares the data folder and the key; SecurityModel below encrypts with that key.
    root();
    if (written[book.category]) return;
    SecurityModel security;
    JsonObject table;
    table.reserve(DOCUMENTS);
    for (int n = 1; n <= DOCUMENTS; ++n) {
        const Json dte = book.document(n);
        // The table key is the generation code turned into an integer and written in decimal. Two
        // documents with the same code would share one entry, so the codes must differ for the
        // month to hold 5,000.
        const auto id = JsonReaderDteModel::guuid_as_int(
            std::string(dte.at("identificacion").at("codigoGeneracion").as_string()));
        // Documents are encrypted one by one, so a later load has to decrypt each entry.
        table[id->to_string()] = security.encrypt_field(dte);
    }
    const fs::path file = root() / "DATA" / book.business / "DTES" / "2025" / "dte-2025-03.json";
    fs::create_directories(file.parent_path());
    // The same table is written twice, under _default and under the category name.
    JSONStorage(file).write(JsonObject{{"_default", table}, {book.category, table}});
    // Set after the write, so an exception on the way leaves the month marked as not written.
    written[book.category] = true;
}

// Writes the month first, so a request returned from here refers to documents already on disk.
// Callers build it outside their timed spans, which keeps that cost out of the figures.
Json request(const Book& book, const char* format_type) {
    ensure_month(book);
    return JsonObject{{"business_id", book.business},
                      {"company_name", "Comercial Demo S.A. de C.V."},
                      {"business_documents", JsonObject{{book.business, "Registro de IVA"}}},
                      {"year", "2025"},
                      {"month", "03"},
                      {"format_type", format_type},
                      {"category", book.category},
                      {"save_path", (root() / "out" / "libro").string()},
                      {"consumer_sales_mode", "detailed"}};
}

// Mean inline seconds by worker name, filled by run_inline and read by run_process to work out the
// extra cost. Both must pass the same name for a book.
std::map<std::string, double>& inline_seconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// The month loaded, the context built and the PDF written, each timed on its own.
void BM_ConsumerSalesBookPhases(benchmark::State& state) {
    // Creates the month before the loop, so the first phase measures loading alone.
    ensure_month(CONSUMER_SALES);
    const char* const BIZ = CONSUMER_BIZ;
    double load = 0, context = 0, pdf = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // A new controller per iteration; it stays in scope through the context phase, which reads
        // its locked_periods.
        JsonReaderDteController controller(&Session::instance(), Uint128::from_string(BIZ));
        auto dtes = controller.load("2025", "03", std::string("_consumer_sales"), false).documents;
        load += bench_month::seconds_since(start);

        start = std::chrono::steady_clock::now();
        ReportGeneratorModel model(Session::instance(), &TranslationsModel::instance());
        // The documents are moved in, as this phase is their last use.
        VatBookContext c = model.prepare_consumer_sales_context_from_dtes(std::move(dtes), "2025", "03", BIZ,
                                                                          "Comercial Demo", "detailed", "", true,
                                                                          controller.locked_periods);
        context += bench_month::seconds_since(start);
        // Counted here because the rows are moved into the book below.
        rows = c.rows.size();

        start = std::chrono::steady_clock::now();
        // Building the book object counts towards the PDF time together with the export.
        reports::ConsumerSalesDetailedHorizontal book(
            "", JsonObject{{"name_legal", "Comercial Demo"}, {"nrc", BIZ}, {"nit", ""}},
            reports::ReportPeriod{c.period_start, c.period_end, 2025, 3}, std::move(c.rows), c.totals, c.summary);
        // After SkipWithError the current iteration still runs to its end; the loop then stops and
        // the benchmark is reported as failed.
        if (!book.export_to_pdf((root() / "out" / "phases.pdf").string()).ok) state.SkipWithError("PDF build failed");
        pdf += bench_month::seconds_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_s"] = load / n;
    state.counters["context_s"] = context / n;
    state.counters["pdf_s"] = pdf / n;
    // The rows of the last iteration, not a mean.
    state.counters["rows"] = static_cast<double>(rows);
    std::printf("consumer-sales book, %d documents: load %.3f s, context %.3f s, PDF %.3f s\n", DOCUMENTS, load / n,
                context / n, pdf / n);
}
BENCHMARK(BM_ConsumerSalesBookPhases)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs the worker in this process and times the call. The worker hands its result to a callback,
// which copies it out for the checks that follow.
void run_inline(benchmark::State& state, const Book& book, BookWorker worker, const char* name,
                const char* format_type) {
    const Json r = request(book, format_type);
    double total = 0;
    std::optional<std::string> last_path;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A fresh result per iteration, so an earlier success cannot stand in for a worker that
        // reports nothing.
        BookWorkerResult result;
        worker([&](const BookWorkerResult& given) { result = given; }, r);
        total += bench_month::seconds_since(start);
        // A reported error brings its own text; a plain failure has none and gets a fixed message.
        if (!result.success) state.SkipWithError(result.is_error ? result.error.c_str() : "the book failed");
        last_path = result.path;
    }
    // Stored for run_process, which subtracts it from the time of the same worker in a process.
    inline_seconds()[name] = total / static_cast<double>(state.iterations());
    state.counters["seconds"] = inline_seconds()[name];
    if (last_path) {
        std::error_code ec;
        state.counters["file_kb"] = static_cast<double>(fs::file_size(*last_path, ec)) / 1024.0;
    }
}

// Times the same worker in a separate process of the built program, from start to outcome, and
// reports how much longer it takes than the inline run.
void run_process(benchmark::State& state, const Book& book, const char* name, const char* format_type) {
    const Json r = request(book, format_type);
    // A worker process cannot see the in-memory credential store of this one, so without the
    // private keyring it would have no key for the month. The benchmark is skipped before a
    // process is started.
    if (!private_keyring()) {
        state.SkipWithError("needs the private keyring of scripts/run-benches.sh");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        BookWorkerLaunch launch = book_worker_launch(name, r);
        // The launch is pointed at the program of this build, because the running executable is
        // the benchmark itself.
        launch.program = FISCORA_PROGRAM;
        // The clock starts once the launch is prepared, so the figure covers the subprocess call
        // alone.
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = run_book_worker_subprocess(launch);
        total += bench_month::seconds_since(start);
        if (!outcome.result.success)
            state.SkipWithError(outcome.result.is_error ? outcome.result.error.c_str() : "the book failed");
    }
    const double seconds = total / static_cast<double>(state.iterations());
    state.counters["seconds"] = seconds;
    // find() is used so that a missing name adds no zero entry. When a filter left the inline run
    // out, no extra cost is reported; otherwise 2.3 s in a process against 2.0 s inline gives 0.3
    // s.
    const auto known = inline_seconds().find(name);
    if (known != inline_seconds().end()) {
        state.counters["extra_s"] = seconds - known->second;
        std::printf("%s: inline %.3f s, worker process %.3f s, extra %.3f s\n", name, known->second, seconds,
                    seconds - known->second);
    }
}

// A process that starts, checks its request and answers at once: the floor of the extra cost.
void BM_WorkerProcessStartOnly(benchmark::State& state) {
    Json bad = request(CONSUMER_SALES, "detailed");
    // A month of 13 makes the request invalid, so no book is built and what remains is the cost of
    // starting the process and getting an answer.
    bad.as_object()["month"] = "13";
    for (auto _ : state) {
        BookWorkerLaunch launch = book_worker_launch("generate_consumer_sales_pdf", bad);
        launch.program = FISCORA_PROGRAM;
        const auto outcome = run_book_worker_subprocess(launch);
        // The check is reversed here: an error is the expected outcome, and its absence fails the
        // benchmark.
        if (!outcome.result.is_error) state.SkipWithError("the bad request was accepted");
    }
}
// Ten iterations instead of three, as a run without a book is short.
BENCHMARK(BM_WorkerProcessStartOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ConsumerSalesPdfInline(benchmark::State& state) {
    run_inline(state, CONSUMER_SALES, &generate_consumer_sales_pdf, "generate_consumer_sales_pdf", "detailed");
}
// The inline benchmark of a worker is registered ahead of its process twin, because run_process
// looks up the inline time. Keep this order for new pairs.
BENCHMARK(BM_ConsumerSalesPdfInline)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConsumerSalesPdfProcess(benchmark::State& state) {
    run_process(state, CONSUMER_SALES, "generate_consumer_sales_pdf", "detailed");
}
BENCHMARK(BM_ConsumerSalesPdfProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

// The workbook is requested as grouped_day, unlike the detailed PDF, so the two consumer-sales
// figures describe different layouts. The process twin must use the same format for the extra cost
// to mean anything.
void BM_ConsumerSalesExcelInline(benchmark::State& state) {
    run_inline(state, CONSUMER_SALES, &generate_consumer_sales_excel, "generate_consumer_sales_excel", "grouped_day");
}
BENCHMARK(BM_ConsumerSalesExcelInline)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConsumerSalesExcelProcess(benchmark::State& state) {
    run_process(state, CONSUMER_SALES, "generate_consumer_sales_excel", "grouped_day");
}
BENCHMARK(BM_ConsumerSalesExcelProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PurchasesPdfInline(benchmark::State& state) {
    run_inline(state, PURCHASES, &generate_purchases_pdf, "generate_purchases_pdf", "detailed");
}
BENCHMARK(BM_PurchasesPdfInline)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PurchasesPdfProcess(benchmark::State& state) {
    run_process(state, PURCHASES, "generate_purchases_pdf", "detailed");
}
BENCHMARK(BM_PurchasesPdfProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PurchasesExcelInline(benchmark::State& state) {
    run_inline(state, PURCHASES, &generate_purchases_excel, "generate_purchases_excel", "detailed");
}
BENCHMARK(BM_PurchasesExcelInline)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PurchasesExcelProcess(benchmark::State& state) {
    run_process(state, PURCHASES, "generate_purchases_excel", "detailed");
}
BENCHMARK(BM_PurchasesExcelProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SalesContributorPdfInline(benchmark::State& state) {
    run_inline(state, SALES_CONTRIBUTOR, &generate_sales_contributor_pdf, "generate_sales_contributor_pdf", "detailed");
}
BENCHMARK(BM_SalesContributorPdfInline)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SalesContributorPdfProcess(benchmark::State& state) {
    run_process(state, SALES_CONTRIBUTOR, "generate_sales_contributor_pdf", "detailed");
}
BENCHMARK(BM_SalesContributorPdfProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SalesContributorExcelInline(benchmark::State& state) {
    run_inline(state, SALES_CONTRIBUTOR, &generate_sales_contributor_excel, "generate_sales_contributor_excel",
               "detailed");
}
BENCHMARK(BM_SalesContributorExcelInline)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SalesContributorExcelProcess(benchmark::State& state) {
    run_process(state, SALES_CONTRIBUTOR, "generate_sales_contributor_excel", "detailed");
}
BENCHMARK(BM_SalesContributorExcelProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
