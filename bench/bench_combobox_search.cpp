// Ranking of a catalogue of economic activities (some 770 entries) as the
// searchable combobox does once per typing pause, against a plain substring
// scan of the same normalised texts (the baseline).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "fiscora/utils/combobox_search.h"

namespace {

// Catalogue-like labels: 770 entries of 3 to 12 words, up to about 150 characters.
std::vector<std::pair<std::string, std::string>> make_catalogue() {
    // Every word starts with a plain ASCII lower-case letter, which the capitalising step below
    // relies on. Several contain accents, so normalisation has real work to do.
    const char* words[] = {"cultivo",   "de",        "fabricación", "productos", "servicios", "venta",
                           "al",        "por",       "mayor",       "menor",     "algodón",   "café",
                           "actividades", "transporte", "carga",    "reparación", "maquinaria", "equipo",
                           "alimentos", "bebidas",   "textiles",    "construcción", "edificios", "otros",
                           "n.c.p.",    "vegetales", "excepto",     "información", "comunicaciones", "restaurantes"};
    constexpr std::size_t word_count = sizeof(words) / sizeof(words[0]);
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t i = 0; i < 770; ++i) {
        std::string label;
        // Lengths cycle through 3 to 12 words, so a label is never empty.
        const std::size_t length = 3 + (i * 7) % 10;
        for (std::size_t w = 0; w < length; ++w) {
            if (!label.empty()) label += ' ';
            // The squared term varies the step between words. For i = 1 and w = 2 the index is 13
            // + 10 + 4 = 27, "información".
            label += words[(i * 13 + w * 5 + w * w) % word_count];
        }
        // Shifts the first byte from lower to upper case, 'c' to 'C'.
        label[0] = static_cast<char>(label[0] - 'a' + 'A');
        entries.emplace_back(std::to_string(10000 + i * 11), label);
    }
    return entries;
}

// The index is filled once and shared, so both benchmarks search the same entries.
const fiscora::ComboboxSearch& catalogue() {
    static const fiscora::ComboboxSearch search = [] {
        fiscora::ComboboxSearch s;
        s.set_items(make_catalogue());
        return s;
    }();
    return search;
}

// Several words, a missing accent and a text found in no word. The loops cycle with % 5, which
// must follow the length of this list.
const char* const QUERIES[] = {"servicio restaurante", "algodon", "xyz", "fabricacion de bebidas", "transporte carga"};

void BM_RankCatalogue(benchmark::State& state) {
    const auto& search = catalogue();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(search.rank(QUERIES[i++ % 5]));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * search.items().size()));
}
BENCHMARK(BM_RankCatalogue);

void BM_SubstringScanBaseline(benchmark::State& state) {
    const auto& search = catalogue();
    std::vector<std::u32string> normalized;
    // Items are normalised before timing; the query is normalised inside the loop, once per
    // search.
    for (const auto& item : search.items()) normalized.push_back(fiscora::normalize_search_text_u32(item));
    std::size_t i = 0;
    for (auto _ : state) {
        const auto query = fiscora::normalize_search_text_u32(QUERIES[i++ % 5]);
        std::size_t hits = 0;
        // Adds 1 for a match. A query of several words must occur as one unbroken text to count.
        for (const auto& item : normalized) hits += item.find(query) != std::u32string::npos;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * normalized.size()));
}
BENCHMARK(BM_SubstringScanBaseline);

}  // namespace
