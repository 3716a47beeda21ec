// Concurrent changes and killed writers. The binary runs itself as the
// writer child: `core_store_durability --store-writer <file>`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fiscora/models/document_store.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
namespace fs = std::filesystem;

// Passed to posix_spawn so that the children inherit this process's environment.
extern char** environ;

namespace {

// Set at the start of main, before a test can spawn a child. It is not const because its buffer is
// also used as the child's argv[0].
std::string self_program;
constexpr int DOCUMENTS_PER_STATE = 40;

// Every state k holds documents 1..40, each {"k": k, "pad": ...}: a file that
// mixes two states, or lacks documents, was torn.
int run_writer(const fs::path& path) {
    DocumentStore store(path);
    auto table = store.table();
    std::int64_t k = 0;
    // Carries on from the state on disk: a writer killed at state 57 is followed by one that
    // writes 58. Starting again from 0 would make the state go backwards and fail the killing
    // test.
    if (auto doc = table.get(DocId::from_u64(1))) k = doc->members.at("k").as_int64();
    // Forty documents with 1500 characters each make a state of at least 60,000 bytes, so a write
    // cut short would be visible in the file.
    const std::string pad(1500, 'p');
    bool first = true;
    for (;;) {
        ++k;
        std::vector<DocumentInput> docs;
        for (int i = 1; i <= DOCUMENTS_PER_STATE; ++i)
            docs.push_back({DocId::from_u64(i), Json(JsonObject{{"k", k}, {"pad", pad}})});
        // The forty documents must go in as one batch. Written one by one, a kill between two of
        // them would leave two states mixed without the store being at fault.
        table.upsert_multiple(docs);
        if (first) {
            // Tell the test that a write went through, so its kill lands while
            // writing and not while the process is still starting.
            first = false;
            std::fputc('w', stdout);
            // Standard output is a pipe here and therefore buffered. Without the flush the byte
            // would stay in this process and the parent would wait in read.
            std::fflush(stdout);
        }
    }
}

// Reads every document of every table and writes each back.
int run_rewriter(const fs::path& path) {
    DocumentStore store(path);
    for (const auto& name : store.tables()) {
        auto table = store.table(name);
        // Writes back by text key and not by numeric id, because a key may be too long for a
        // 64-bit number.
        for (const auto& doc : table.all()) table.upsert_key(doc.key, doc.members);
    }
    return 0;
}

// 300 single-document batches under ids first..first+299.
int run_upserts(const fs::path& path, std::uint64_t first) {
    DocumentStore store(path);
    auto table = store.table("docs");
    for (std::uint64_t i = 0; i < 300; ++i)
        table.upsert_multiple({{DocId::from_u64(first + i), Json(JsonObject{{"i", i}})}});
    return 0;
}

// A write beyond the file size limit: the error must carry the system's reason.
int run_limited_writer(const fs::path& path) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process. The limit holds for this child alone, which is why the case runs in its own
    // process.
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4096;
    // Exit statuses: 0 when the error text holds the system's reason, 1 when the insert went
    // through, 2 when the error lacks the reason, 3 when the limit could not be set.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    DocumentStore store(path);
    try {
        store.insert(JsonObject{{"pad", std::string(10000, 'p')}});
    } catch (const StoreError& e) {
        std::fputs(e.what(), stdout);
        return std::string(e.what()).find(std::strerror(EFBIG)) != std::string::npos ? 0 : 2;
    }
    return 1;
}

// Runs this binary with the arguments and answers its exit status.
int run_child(const std::vector<std::string>& arguments) {
    // The array borrows the strings' buffers, so the arguments must outlive the spawn call. It
    // ends with a null pointer, as argv requires.
    std::vector<char*> args{self_program.data()};
    for (const auto& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, self_program.c_str(), nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    // A child ended by a signal gives -1, the same as a failed spawn or wait, so a caller
    // comparing with 0 accepts a normal exit only.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads in binary mode so comparisons are byte for byte. A missing file gives an empty string.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state of a store file; fails the test when the file is torn.
std::int64_t state_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A missing or empty file counts as state 0, from before the first write. An unparsable file
    // gives -1 below, which is lower than the states already seen and so stops the caller's test.
    if (text.str().empty()) return 0;
    auto parsed = json_text::try_parse(text.str());
    EXPECT_TRUE(parsed.has_value()) << "the store file does not parse";
    if (!parsed) return -1;
    const auto& table = parsed->at("_default").as_object();
    EXPECT_EQ(table.size(), static_cast<std::size_t>(DOCUMENTS_PER_STATE));
    // Document 1 sets the expected state and the others are compared with it. If it holds 12 and
    // another holds 11, the file mixes two writes.
    const std::int64_t k = table.at("1").at("k").as_int64();
    for (const auto& doc : table) EXPECT_EQ(doc.value().at("k").as_int64(), k) << "documents of two states";
    return k;
}

class DurabilityTest : public ::testing::Test {
protected:
    // Declared before folder_, which is initialised from it.
    fixtures::TempDir dir_{"fiscora-durability-"};
    const fs::path folder_ = dir_.path();
};

}  // namespace

TEST_F(DurabilityTest, ConcurrentWritersLoseNothing) {
    const fs::path path = folder_ / "shared.json";
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The path
        // can be a reference, since the threads are joined before it goes out of scope.
        threads.emplace_back([&, t] {
            // Each thread has its own store object on the same file.
            DocumentStore store(path);
            auto table = store.table("docs");
            for (int i = 0; i < PER_THREAD; ++i) {
                // Gives each thread its own range of ids: thread 2 at step 5 writes 2 * 200 + 5 +
                // 1 = 406. No write replaces another, so the total must be 1600.
                const auto n = static_cast<std::uint64_t>(t * PER_THREAD + i + 1);
                table.upsert_multiple({{DocId::from_u64(n), Json(JsonObject{{"thread", t}, {"i", i}})}});
            }
        });
    }
    for (auto& thread : threads) thread.join();

    DocumentStore reader(path);
    const auto docs = reader.table("docs").all();
    ASSERT_EQ(docs.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    for (const auto& doc : docs) {
        const auto t = doc.members.at("thread").as_int64();
        const auto i = doc.members.at("i").as_int64();
        // Works the id out again from the stored members, which also catches a document saved
        // under another one's id.
        EXPECT_EQ(doc.doc_id, DocId::from_u64(static_cast<std::uint64_t>(t * PER_THREAD + i + 1)));
    }
}

TEST_F(DurabilityTest, KilledWriterLeavesACompleteState) {
    const fs::path path = folder_ / "dte-2024-02.json";
    // A fixed seed repeats the same pauses in each run, though where a kill lands still depends on
    // scheduling.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(500, 40000);
    std::int64_t last = 0;
    for (int round = 0; round < 50; ++round) {
        const std::string path_text = path.string();
        char* args[] = {self_program.data(), const_cast<char*>("--store-writer"), const_cast<char*>(path_text.c_str()),
                        nullptr};
        int signal_pipe[2];
        ASSERT_EQ(::pipe(signal_pipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, which is how its first
        // byte reaches this process.
        posix_spawn_file_actions_adddup2(&actions, signal_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, signal_pipe[0]);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, self_program.c_str(), &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(signal_pipe[1]);
        ASSERT_EQ(spawned, 0);
        char written = 0;
        // This process has already closed its own write end. If the child dies early, read then
        // returns 0 instead of waiting for good.
        const auto got = ::read(signal_pipe[0], &written, 1);
        ::close(signal_pipe[0]);
        ASSERT_EQ(got, 1) << "the writer ended before its first write";
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure the killed process is gone before the file is read.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

        SCOPED_TRACE(round);
        const std::int64_t k = state_of(path);
        ASSERT_GE(k, last) << "an earlier state came back";
        last = k;
    }
    EXPECT_GT(last, 0) << "the writer never completed a write";
}

TEST_F(DurabilityTest, NumbersAndLongKeysSurviveAnotherProcess) {
    const fs::path path = folder_ / "numbers.json";
    // Has 52 digits, far more than a 64-bit id can hold, so it must survive as text.
    const std::string key52 = "1234567890123456789012345678901234567890123456789012";
    // Values that a detour through double or a different number format would change: 17-digit
    // fractions, an exponent with a leading zero, integers of 39 and 29 digits, and 1.0, which
    // must not become 1.
    const std::string members =
        R"({"a":113.00000000000001,"b":0.30000000000000004,"c":915392.5449999999,"d":1e-07,)"
        R"("user_id":123456789012345678901234567890123456789,"n":[-98765432109876543210987654321,1.0]})";
    {
        // The inner scope closes this store before the file is read and the child opens it.
        DocumentStore store(path);
        store.table().upsert_key(key52, json_text::parse(members).as_object());
        store.table().upsert(DocId::from_u64(7), json_text::parse(R"({"x":1})").as_object());
    }
    const std::string expected = "{\"_default\":{\"" + key52 + "\":" + members + ",\"7\":{\"x\":1}}}";
    ASSERT_EQ(file_text(path), expected);
    ASSERT_EQ(run_child({"--rewrite", path.string()}), 0);
    EXPECT_EQ(file_text(path), expected);
}

TEST_F(DurabilityTest, TwoProcessesLoseNothing) {
    const fs::path path = folder_ / "two.json";
    std::vector<pid_t> children;
    // The ranges 1 to 300 and 1001 to 1300 do not overlap, so 600 documents must remain. Both
    // children are started before either is waited for, so that they can write at the same time.
    for (const char* first : {"1", "1001"}) {
        const std::string path_text = path.string();
        char* args[] = {self_program.data(), const_cast<char*>("--upserts"), const_cast<char*>(path_text.c_str()),
                        const_cast<char*>(first), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, self_program.c_str(), nullptr, nullptr, args, environ), 0);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(DocumentStore(path).table("docs").size(), 600u);
}

TEST_F(DurabilityTest, WriteFailureCarriesTheSystemsReason) {
    const fs::path path = folder_ / "limited.json";
    { DocumentStore(path).insert(JsonObject{{"a", 1}}); }
    const std::string before = file_text(path);
    EXPECT_EQ(run_child({"--limited-writer", path.string()}), 0);
    // A failed write must leave the previous content as it was. The loop below also rules out a
    // half-written temporary file, allowing just the store and its lock file.
    EXPECT_EQ(file_text(path), before);
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_TRUE(entry.path() == path || entry.path().extension() == ".lock") << entry.path();
}

int main(int argc, char** argv) {
    // Made absolute at once, while the current directory is still the one that argv[0] may be
    // relative to.
    self_program = fs::absolute(argv[0]).string();
    // The child modes are handled before the test framework starts; otherwise a child would run
    // the whole suite and spawn further children.
    if (argc == 3 && std::strcmp(argv[1], "--store-writer") == 0) return run_writer(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--rewrite") == 0) return run_rewriter(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--upserts") == 0) return run_upserts(argv[2], std::stoull(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "--limited-writer") == 0) return run_limited_writer(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
