// The document store at the disk's and memory's pace. Each benchmark prints
// its own time beside a floor measured in the same run:
// - a batch of 50 encrypted documents through upsert_multiple into a month of
//   0, 1,000 and 5,000, beside write + fsync of a buffer of the file's size
//   into a new file, and (replace_*) the same with a rename over a file of
//   that size, which the store cannot avoid;
// - the same batch with and without the lock across processes;
// - a whole import of 5,000 generated DTE files (read, parse, encrypt, store
//   in batches of 50), beside the write + fsync floor of every rewrite;
// - a month read (open, list and decrypt every document as the period
//   listing does: view_all and decrypt_documents on its threads), beside
//   parsing the file and raw AES-256-GCM of the same bytes on one thread;
//   sequential_* is the same read on one thread (for_each and
//   decrypt_document); all_ms is the open and list alone through all(),
//   which copies every document.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <openssl/evp.h>

#include "month_fixture.h"

using namespace fiscora;
using namespace bench_month;
namespace fs = std::filesystem;

namespace {

std::vector<DocumentInput> batch_after(int existing) {
    std::vector<DocumentInput> batch;
    for (int i = 1; i <= 50; ++i)
        batch.push_back({DocId::from_u64(static_cast<std::uint64_t>(existing + i)),
                         model().encrypt_field(generated_dte(existing + i))});
    return batch;
}

void BM_UpsertMultiple50(benchmark::State& state) {
    const int existing = static_cast<int>(state.range(0));
    const fs::path folder = scratch_folder("upsert-" + std::to_string(existing));
    const fs::path path = folder / "dte-2024-01.json";
    write_month(path, existing);
    const auto batch = batch_after(existing);
    DocumentStore store(path);
    auto table = store.table();
    table.upsert_multiple(batch);  // later rounds rewrite the same 50 documents

    double store_total = 0, floor_total = 0, replace_total = 0;
    write_fsync_replace_seconds(folder / "replaced.json", fs::file_size(path));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(table.upsert_multiple(batch));
        const double seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        store_total += seconds;
        floor_total += write_fsync_seconds(folder / "floor.json", fs::file_size(path));
        replace_total += write_fsync_replace_seconds(folder / "replaced.json", fs::file_size(path));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    state.counters["store_ms"] = store_total / n * 1e3;
    state.counters["floor_ms"] = floor_total / n * 1e3;
    state.counters["ratio"] = store_total / floor_total;
    state.counters["replace_floor_ms"] = replace_total / n * 1e3;
    state.counters["replace_ratio"] = store_total / replace_total;
    state.SetItemsProcessed(state.iterations() * 50);
    fs::remove_all(folder);
}

// Alternating rounds with and without the lock across processes.
void BM_UpsertMultipleLockCost(benchmark::State& state) {
    const int existing = static_cast<int>(state.range(0));
    const fs::path folder = scratch_folder("lock-" + std::to_string(existing));
    const fs::path path = folder / "dte-2024-01.json";
    write_month(path, existing);
    const auto batch = batch_after(existing);
    DocumentStore store(path);
    auto table = store.table();
    table.upsert_multiple(batch);

    double locked = 0, unlocked = 0;
    for (auto _ : state) {
        JSONStorage::use_cross_process_lock(false);
        auto start = std::chrono::steady_clock::now();
        table.upsert_multiple(batch);
        unlocked += seconds_since(start);
        JSONStorage::use_cross_process_lock(true);
        start = std::chrono::steady_clock::now();
        table.upsert_multiple(batch);
        const double seconds = seconds_since(start);
        locked += seconds;
        state.SetIterationTime(seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["locked_ms"] = locked / n * 1e3;
    state.counters["unlocked_ms"] = unlocked / n * 1e3;
    state.counters["ratio"] = locked / unlocked;
    fs::remove_all(folder);
}

void BM_WholeImport(benchmark::State& state) {
    constexpr int FILES = 5000;
    const fs::path folder = scratch_folder("import");
    const fs::path sources = folder / "dtes";
    fs::create_directories(sources);
    std::vector<fs::path> files;
    std::size_t source_bytes = 0;
    for (int i = 1; i <= FILES; ++i) {
        files.push_back(sources / ("dte-" + std::to_string(i) + ".json"));
        const std::string text = json_text::compact(generated_dte(i));
        source_bytes += text.size();
        std::ofstream(files.back(), std::ios::binary) << text;
    }
    double import_total = 0, floor_total = 0;
    double parse_s = 0, encrypt_s = 0, upsert_s = 0;
    for (auto _ : state) {
        const fs::path path = folder / "dte-2024-01.json";
        fs::remove(path);
        std::vector<std::uintmax_t> sizes;
        const auto start = std::chrono::steady_clock::now();
        {
            DocumentStore store(path);
            auto table = store.table();
            std::vector<DocumentInput> batch;
            for (int i = 0; i < FILES; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                const Json dte = json_text::parse(read_all(files[static_cast<std::size_t>(i)]));
                auto t1 = std::chrono::steady_clock::now();
                batch.push_back({DocId::from_u64(static_cast<std::uint64_t>(i + 1)), model().encrypt_field(dte)});
                parse_s += std::chrono::duration<double>(t1 - t0).count();
                encrypt_s += seconds_since(t1);
                if (batch.size() == 50 || i + 1 == FILES) {
                    auto t2 = std::chrono::steady_clock::now();
                    table.upsert_multiple(batch);
                    upsert_s += seconds_since(t2);
                    batch.clear();
                    sizes.push_back(fs::file_size(path));
                }
            }
        }
        const double seconds = seconds_since(start);
        import_total += seconds;
        state.SetIterationTime(seconds);
        for (auto size : sizes) floor_total += write_fsync_seconds(folder / "floor.json", size);
        state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["source_KB_per_file"] = static_cast<double>(source_bytes) / FILES / 1e3;
    state.counters["files_per_s"] = FILES * n / import_total;
    state.counters["import_s"] = import_total / n;
    state.counters["floor_s"] = floor_total / n;
    state.counters["ratio"] = import_total / floor_total;
    // Of import_s: reading and parsing, encrypting, storing.
    state.counters["parse_s"] = parse_s / n;
    state.counters["encrypt_s"] = encrypt_s / n;
    state.counters["upsert_s"] = upsert_s / n;
    fs::remove_all(folder);
}

// Raw AES-256-GCM decryption, as the floor of a document's decryption.
Bytes raw_decrypt(const Bytes& key, const Bytes& blob) {
    Bytes out(blob.size() - 28);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    Bytes tag(blob.end() - 16, blob.end());
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data());
    EVP_DecryptUpdate(ctx, out.data(), &len, blob.data() + 12, static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    EVP_DecryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

void BM_MonthRead(benchmark::State& state) {
    constexpr int DOCUMENTS = 5000;
    const fs::path folder = scratch_folder("read");
    const fs::path path = folder / "dte-2024-01.json";
    write_month(path, DOCUMENTS);
    // The floor's inputs: the raw blobs of the month, decoded once beforehand.
    const Bytes key = *model().get_encryption_key();
    std::vector<Bytes> blobs;
    {
        const Json parsed = json_text::parse(read_all(path));
        blobs.clear();
        for (const auto& entry : parsed.at("_default").as_object()) {
            const auto& data = entry.value().at("data").as_string();
            Bytes blob(data.size() / 4 * 3 + 3);
            const int n = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                          static_cast<int>(data.size()));
            std::size_t pad = 0;
            for (auto it = data.rbegin(); it != data.rend() && *it == '='; ++it) ++pad;
            blob.resize(static_cast<std::size_t>(n) - pad);
            blobs.push_back(std::move(blob));
        }
    }
    double read_total = 0, floor_total = 0, list_total = 0, sequential_total = 0, drop_total = 0;
    double open_total = 0, decrypt_total = 0;
    std::size_t listed = 0;
    for (auto _ : state) {
        // A new time on the file: the store reads and parses it again, as a
        // new process would.
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        auto start = std::chrono::steady_clock::now();
        std::size_t members = 0;
        {
            DocumentStore store(path);
            store.table().view_all([&](const std::vector<std::string_view>&, const std::vector<const Json*>& records) {
                open_total += seconds_since(start);
                const auto decrypt_start = std::chrono::steady_clock::now();
                auto documents = model().decrypt_documents(records);
                decrypt_total += seconds_since(decrypt_start);
                for (const auto& one : documents) members += one.document->as_object().size();
                const auto drop_start = std::chrono::steady_clock::now();
                documents.clear();
                drop_total += seconds_since(drop_start);
            });
        }
        const double seconds = seconds_since(start);
        read_total += seconds;
        state.SetIterationTime(seconds);
        benchmark::DoNotOptimize(members);

        // The same read on the calling thread alone.
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        start = std::chrono::steady_clock::now();
        {
            DocumentStore store(path);
            store.table().for_each([&](std::string_view, const Json& record) {
                members += model().decrypt_document(record).as_object().size();
            });
        }
        sequential_total += seconds_since(start);
        benchmark::DoNotOptimize(members);

        // Listing alone, through all() (which copies every document).
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        start = std::chrono::steady_clock::now();
        listed += DocumentStore(path).all().size();
        list_total += seconds_since(start);

        start = std::chrono::steady_clock::now();
        const Json parsed = json_text::parse(read_all(path));
        std::size_t plain = 0;
        for (const auto& blob : blobs) plain += raw_decrypt(key, blob).size();
        floor_total += seconds_since(start);
        benchmark::DoNotOptimize(parsed);
        benchmark::DoNotOptimize(plain);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    state.counters["documents_per_s"] = DOCUMENTS * n / read_total;
    state.counters["read_ms"] = read_total / n * 1e3;
    state.counters["all_ms"] = list_total / n * 1e3;
    benchmark::DoNotOptimize(listed);
    state.counters["floor_ms"] = floor_total / n * 1e3;
    state.counters["ratio"] = read_total / floor_total;
    // Of read_ms: reading and parsing the file, decrypting, dropping the decrypted documents.
    state.counters["open_ms"] = open_total / n * 1e3;
    state.counters["decrypt_ms"] = decrypt_total / n * 1e3;
    state.counters["drop_ms"] = drop_total / n * 1e3;
    state.counters["sequential_ms"] = sequential_total / n * 1e3;
    state.counters["sequential_ratio"] = sequential_total / floor_total;
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_UpsertMultiple50)->Arg(0)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertMultipleLockCost)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeImport)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthRead)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
