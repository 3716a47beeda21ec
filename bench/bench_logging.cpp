// Every logger request asks the development switch, which reads the
// environment and, when that does not decide, the DEV file. These measure
// what that costs against a plain registry lookup.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/runtime_paths.h"

namespace fs = std::filesystem;

namespace {

// A project folder with a DEV file, so the switch has to read it.
struct MarkerFolder {
    MarkerFolder() {
        std::string pattern = (fs::temp_directory_path() / "fiscora-bench-XXXXXX").string();
        root = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
        std::ofstream(root / "DEV") << "# developer build\nFISCORA_ENV=dev\n";
        fiscora::runtime::set_override_for_tests({root, std::nullopt});
        if (const char* old = std::getenv("FISCORA_BUILD_CHANNEL")) previous = old;
        unsetenv("FISCORA_BUILD_CHANNEL");
    }
    ~MarkerFolder() {
        if (!previous.empty()) setenv("FISCORA_BUILD_CHANNEL", previous.c_str(), 1);
        fiscora::runtime::clear_override_for_tests();
        fs::remove_all(root);
    }
    fs::path root;
    std::string previous;
};

void BM_RegistryLookupBaseline(benchmark::State& state) {
    fiscora::get_logger("fiscora.bench");
    for (auto _ : state) benchmark::DoNotOptimize(spdlog::get("fiscora.bench"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryLookupBaseline);

void BM_LoggerRequestChannelVariable(benchmark::State& state) {
    setenv("FISCORA_BUILD_CHANNEL", "prod", 1);
    for (auto _ : state) benchmark::DoNotOptimize(fiscora::get_logger("fiscora.bench"));
    unsetenv("FISCORA_BUILD_CHANNEL");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerRequestChannelVariable);

void BM_LoggerRequestMarkerFile(benchmark::State& state) {
    MarkerFolder folder;
    for (auto _ : state) benchmark::DoNotOptimize(fiscora::get_logger("fiscora.bench"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerRequestMarkerFile);

}  // namespace
