// A batch of 50 encrypted documents written with upsert_multiple into a month
// file of 0, 1,000 and 5,000 documents, beside the least any whole-file
// rewrite costs, measured in the same run: parse the file once, dump it once,
// write and fsync it once. Counters: store_ms, baseline_ms and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "fiscora/models/document_store.h"
#include "fiscora/models/security_model.h"
#include "fiscora/utils/platform/credential_store.h"

using namespace fiscora;
namespace fs = std::filesystem;

namespace {

Json sample_dte(int n) {
    JsonArray items;
    for (int i = 1; i <= 6; ++i)
        items.push_back(JsonObject{{"numItem", i}, {"cantidad", 2.0}, {"codigo", "PRD-00" + std::to_string(i)},
                                   {"descripcion", "Artículo de limpieza número " + std::to_string(i)},
                                   {"precioUni", 12.5}, {"montoDescu", 0.0}, {"ventaNoSuj", 0.0},
                                   {"ventaExenta", 0.0}, {"ventaGravada", 25.0}, {"ivaItem", 2.88}});
    return JsonObject{
        {"identificacion", JsonObject{{"version", 1}, {"ambiente", "01"}, {"tipoDte", "01"},
                                      {"numeroControl", "DTE-01-M001P001-" + std::to_string(100000000000000 + n)},
                                      {"codigoGeneracion", "6F1C2B7A-93D4-4E1F-8A2B-" + std::to_string(100000000000 + n)},
                                      {"fecEmi", "2024-03-15"}, {"horEmi", "10:22:41"}, {"tipoMoneda", "USD"}}},
        {"emisor", JsonObject{{"nit", "06140101001234"}, {"nrc", "1234567"},
                              {"nombre", "Distribuidora Ejemplo S.A. de C.V."}, {"codActividad", "46900"},
                              {"direccion", JsonObject{{"departamento", "06"}, {"municipio", "14"},
                                                       {"complemento", "Calle Principal 123, San Salvador"}}},
                              {"telefono", "22223333"}, {"correo", "ventas@example.com"}}},
        {"receptor", JsonObject{{"tipoDocumento", "13"}, {"numDocumento", "012345678"},
                                {"nombre", "Cliente de Prueba"}, {"correo", "cliente@example.com"}}},
        {"cuerpoDocumento", items},
        {"resumen", JsonObject{{"totalGravada", 150.0}, {"subTotalVentas", 150.0}, {"totalIva", 17.26},
                               {"montoTotalOperacion", 150.0}, {"totalPagar", 150.0},
                               {"totalLetras", "CIENTO CINCUENTA 00/100 DOLARES"}}},
        {"_fiscora", JsonObject{{"category", "ventas_consumidor"}, {"period", "2024-03"}}},
    };
}

struct Month {
    fs::path folder;
    fs::path path;
    std::vector<DocumentInput> batch;
};

Month make_month(int existing) {
    credential_store::install_backend_for_tests(std::make_shared<credential_store::MemoryBackend>());
    SecurityModel model;
    model.save_encryption_key(model.generate_encryption_key());
    Month m;
    m.folder = fs::temp_directory_path() / ("fiscora-bench-store-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(existing));
    fs::remove_all(m.folder);
    fs::create_directories(m.folder);
    m.path = m.folder / "dte-2024-03.json";
    JsonObject table;
    for (int i = 1; i <= existing; ++i) table[std::to_string(i)] = model.encrypt_field(sample_dte(i));
    JSONStorage(m.path).write(JsonObject{{"_default", table}});
    for (int i = 1; i <= 50; ++i)
        m.batch.push_back({DocId::from_u64(static_cast<std::uint64_t>(existing + i)),
                           model.encrypt_field(sample_dte(existing + i))});
    return m;
}

double baseline_seconds(const fs::path& path, const fs::path& out_path) {
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const Json parsed = json_text::parse(buffer.str());
    const std::string text = json_text::compact(parsed);
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_UpsertMultiple50(benchmark::State& state) {
    const int existing = static_cast<int>(state.range(0));
    Month month = make_month(existing);
    DocumentStore store(month.path);
    auto table = store.table();
    table.upsert_multiple(month.batch);  // the batch's documents now exist; later rounds rewrite them

    double store_total = 0, baseline_total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(table.upsert_multiple(month.batch));
        const double store_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(store_seconds);
        store_total += store_seconds;
        baseline_total += baseline_seconds(month.path, month.folder / "baseline.json");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["file_MB"] = static_cast<double>(fs::file_size(month.path)) / 1e6;
    state.counters["store_ms"] = store_total / n * 1e3;
    state.counters["baseline_ms"] = baseline_total / n * 1e3;
    state.counters["ratio"] = store_total / baseline_total;
    state.SetItemsProcessed(state.iterations() * 50);
    fs::remove_all(month.folder);
}

}  // namespace

BENCHMARK(BM_UpsertMultiple50)->Arg(0)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
