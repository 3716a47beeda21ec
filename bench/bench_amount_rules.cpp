// Amounts of document lists: the decimal rules against a plain double read of the
// same fields (the baseline), so the cost of exact money is visible.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/utils_model.h"

namespace {

using fiscora::Json;

// The fraction is 10 + cents % 90, so it has two digits for every i and the JSON number needs no
// zero padding. For i = 1, cents is 1037, the whole part 10 and the fraction 10 + 47, giving
// "10.57"; the tax with code 20 is then 1.13.
std::vector<Json> make_documents(int count) {
    std::vector<Json> docs;
    docs.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int cents = 1000 + (i * 37) % 90000;
        const std::string net = std::to_string(cents / 100) + "." + std::to_string(10 + cents % 90);
        const std::string text = R"({"identificacion":{"tipoDte":"03"},"resumen":{"subTotal":)" + net +
                                 R"(,"ivaRete1":0,"totalPagar":)" + net + R"(,"tributos":[{"codigo":"20","valor":)" +
                                 std::to_string(i % 50) + R"(.13},{"codigo":"D1","valor":0.2}]}})";
        docs.push_back(fiscora::json_text::parse(text));
    }
    return docs;
}

// Built once, on the first call, so both amount benchmarks read the same 5,000 parsed documents.
const std::vector<Json>& documents() {
    static const std::vector<Json> docs = make_documents(5000);
    return docs;
}

// A whole number such as 0 parses as an integer, not a double, so both kinds are read; any other
// kind counts as 0.0.
double as_double(const Json& v) { return v.is_double() ? v.get_double() : v.is_int64() ? double(v.get_int64()) : 0.0; }

void BM_AmountsBaselineDouble(benchmark::State& state) {
    for (auto _ : state) {
        double sum = 0;
        for (const Json& d : documents()) {
            const auto& r = d.at("resumen").as_object();
            sum += as_double(r.at("subTotal")) + as_double(r.at("totalPagar"));
            for (const Json& t : r.at("tributos").as_array()) sum += as_double(t.at("valor"));
        }
        // Keeps the compiler from dropping the sum, and the reads behind it, as unused work.
        benchmark::DoNotOptimize(sum);
    }
    // Counting documents, not iterations, gives a per-document rate comparable with the decimal
    // benchmark.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(documents().size()));
}
BENCHMARK(BM_AmountsBaselineDouble);

void BM_AmountsDecimalRules(benchmark::State& state) {
    for (auto _ : state) {
        fiscora::Decimal sum;
        for (const Json& d : documents()) {
            // The type is passed as "03" to match the tipoDte that make_documents writes.
            const auto a = fiscora::DteCatalogModel::get_amounts_doc_type("03", d, nullptr, true);
            sum += a.net_amount + a.vat_amount + a.fovial + a.total_amount;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(documents().size()));
}
BENCHMARK(BM_AmountsDecimalRules);

void BM_ToDecimalText(benchmark::State& state) {
    // Decimal comma, decimal point and both grouping styles are mixed; one iteration converts the
    // five texts once.
    const std::vector<std::string> texts{"1.234,56", "1,234.56", "12,5", "1234.5678", "0.005"};
    for (auto _ : state) {
        for (const auto& t : texts) benchmark::DoNotOptimize(fiscora::UtilsModel::to_decimal(std::string_view(t)));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_ToDecimalText);

}  // namespace
