// The batch import of generated DTE files (about 3 KB each, types 01, 03, 05
// and 14, one business) through the real encrypted stores, into one month
// and spread over twelve months, beside two baselines measured in the same
// run: reading and parsing the same files only, and the write + fsync floor
// of every rewrite of the month files (one per month touched per batch of 50).
//
//   ratio = import / (floor + parse)        target for 5,000 into one month: <= 1.5
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "fiscora/models/json_reader_user_business_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fixtures/store_environment.h"
#include "month_fixture.h"

namespace {

using namespace fiscora;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The business is the issuer of the generated documents.
const Uint128 BUSINESS = Uint128::from_u64(1234567);

Json import_dte(int n, int months) {
    Json dte = bench_month::generated_dte(n);
    if (months > 1) {
        auto& ident = dte.as_object()["identificacion"].as_object();
        const int month = 1 + n % months;
        ident["fecEmi"] = fmt::format("2024-{:02}-{:02}", month, 10 + n % 18);
    }
    return dte;
}

void BM_Import(benchmark::State& state) {
    const int files_count = static_cast<int>(state.range(0));
    const int months = static_cast<int>(state.range(1));
    fixtures::StoreEnvironment env;
    TranslationsModel& texts = TranslationsModel::instance();
    const fs::path sources = env.data() / "sources";
    fs::create_directories(sources);
    std::vector<fs::path> files;
    for (int i = 1; i <= files_count; ++i) {
        files.push_back(sources / ("dte-" + std::to_string(i) + ".json"));
        std::ofstream(files.back(), std::ios::binary) << json_text::compact(import_dte(i, months));
    }
    const JsonObject filters{{"include_unsigned", 1}};
    const fs::path year_folder = JsonReaderDteModel::business_dtes_path(BUSINESS) / "2024";

    double import_total = 0, parse_total = 0, floor_total = 0;
    std::size_t succeeded = 0;
    for (auto _ : state) {
        fs::remove_all(JsonReaderDteModel::business_dtes_path(BUSINESS).parent_path());
        JsonReaderDteModel::_drop_shared_history_cache(BUSINESS);
        // Sizes of the month files when each batch's records begin: each was
        // rewritten once for that batch when the batch touched it.
        std::vector<std::uintmax_t> rewrites;
        std::set<std::string> touched;
        std::size_t records = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            JsonReaderUserBusinessModel model(Session::instance(), texts, filters, BUSINESS,
                                              Json(JsonObject{{"1234567", "Registro de IVA"}, {"06140101001234", "36"}}));
            model.load_dtes_from_local_files(files, "sales", {}, BUSINESS, [&](const ImportEvent& e) {
                const auto* r = std::get_if<ImportRecordEvent>(&e);
                if (r == nullptr) return true;
                if (r->record.status == "SUCCESS") ++succeeded;
                touched.insert(r->record.month);
                if (++records % 50 == 0 || records == files.size()) {
                    for (const auto& m : touched) {
                        std::error_code ec;
                        const auto size = fs::file_size(year_folder / ("dte-2024-" + m + ".json"), ec);
                        if (!ec) rewrites.push_back(size);
                    }
                    touched.clear();
                }
                return true;
            });
        }
        const double seconds = seconds_since(start);
        import_total += seconds;
        state.SetIterationTime(seconds);

        const auto parse_start = std::chrono::steady_clock::now();
        for (const auto& f : files) benchmark::DoNotOptimize(json_text::parse(bench_month::read_all(f)));
        parse_total += seconds_since(parse_start);
        for (auto size : rewrites) floor_total += bench_month::write_fsync_seconds(env.data() / "floor.json", size);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["files_per_s"] = files_count * n / import_total;
    state.counters["parse_files_per_s"] = files_count * n / parse_total;
    state.counters["import_s"] = import_total / n;
    state.counters["parse_s"] = parse_total / n;
    state.counters["floor_s"] = floor_total / n;
    state.counters["ratio"] = import_total / (floor_total + parse_total);
    state.counters["stored"] = static_cast<double>(succeeded) / n;
}

}  // namespace

BENCHMARK(BM_Import)
    ->Args({1000, 1})
    ->Args({5000, 1})
    ->Args({1000, 12})
    ->Args({5000, 12})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
