// The program's JSON reader and writer on a month of 5,000 encrypted
// documents, each beside Boost.JSON's own parse and serialize of the same
// text in the same run: MB/s of both and the ratio (ours / Boost's speed).
#include <benchmark/benchmark.h>

#include "month_fixture.h"

using namespace fiscora;
using namespace bench_month;
namespace fs = std::filesystem;

namespace {

// The month is generated once, on the first call, and kept in a static string, so both benchmarks
// work on the same bytes. Both call this before their timed loop starts, which keeps the
// generation out of the figures. The scratch folder can go at once because the text is already in
// memory.
const std::string& month_text() {
    static const std::string text = [] {
        const fs::path folder = scratch_folder("json");
        const fs::path path = folder / "dte-2024-01.json";
        write_month(path, 5000);
        std::string t = read_all(path);
        fs::remove_all(folder);
        return t;
    }();
    return text;
}

void BM_ReaderParse(benchmark::State& state) {
    const std::string& text = month_text();
    double ours = 0, boost_own = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Json a = json_text::parse(text);
        const double seconds = seconds_since(start);
        ours += seconds;
        // This reports our parse alone as the iteration's time; Boost's run goes into the
        // counters. Both spans end before either value is destroyed, so freeing the trees is not
        // measured.
        state.SetIterationTime(seconds);
        benchmark::DoNotOptimize(a);
        start = std::chrono::steady_clock::now();
        Json b = boost::json::parse(boost::json::string_view(text.data(), text.size()));
        boost_own += seconds_since(start);
        benchmark::DoNotOptimize(b);
    }
    const double mb = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["ours_MB_per_s"] = mb / ours;
    state.counters["boost_MB_per_s"] = mb / boost_own;
    // The byte counts cancel out, so the ratio is plain time over time: 2 s for Boost against 1 s
    // for ours gives 2, and above 1 ours is faster.
    state.counters["ratio"] = boost_own / ours;
}

void BM_Dump(benchmark::State& state) {
    const Json value = json_text::parse(month_text());
    double ours = 0, boost_own = 0;
    std::size_t size = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string a = json_text::dump(value);
        const double seconds = seconds_since(start);
        ours += seconds;
        state.SetIterationTime(seconds);
        // The length of our own output is the byte count behind both MB/s figures.
        size = a.size();
        benchmark::DoNotOptimize(a);
        start = std::chrono::steady_clock::now();
        std::string b = boost::json::serialize(value);
        boost_own += seconds_since(start);
        benchmark::DoNotOptimize(b);
    }
    const double mb = static_cast<double>(size) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["ours_MB_per_s"] = mb / ours;
    state.counters["boost_MB_per_s"] = mb / boost_own;
    state.counters["ratio"] = boost_own / ours;
}

}  // namespace

// Manual time is what makes SetIterationTime count; without it the reported time would take in
// Boost's half of the loop too.
BENCHMARK(BM_ReaderParse)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
