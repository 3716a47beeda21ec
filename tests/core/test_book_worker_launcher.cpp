// The launcher of the worker process, run against stand-in programs from a
// waiting thread as the export does: the request reaches the child's input,
// one result is read back, a child that hangs is stopped at the time-out and
// one that ends without a result is a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <QCoreApplication>

#include "fiscora/controllers/book_worker_launcher.h"
#include "fiscora/controllers/book_worker_process.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/child_process.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
using namespace std::chrono_literals;

namespace {

// Runs ordinary system programs through run_book_worker_subprocess and checks the outcome: the
// result, the error text and the child's pid. The programs are looked up on PATH; a missing one is
// recorded as a failure and its bare name is used, so the test still goes on. Each launch runs on
// a thread that is joined before the outcome is read. The last test starts nothing and checks only
// the launch that book_worker_launch builds.
std::filesystem::path program(const char* name) {
    auto found = platform::find_program(name);
    if (!found) ADD_FAILURE() << name << " is not on PATH";
    return found.value_or(name);
}

// On a thread of its own, as the export's waiting thread calls it.
BookWorkerProcessOutcome launch_from_thread(const BookWorkerLaunch& launch) {
    // Written by the thread and read only after join(), so it needs no lock.
    BookWorkerProcessOutcome outcome;
    std::thread waiting([&] { outcome = run_book_worker_subprocess(launch); });
    waiting.join();
    return outcome;
}

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it does not; a
// child that ended but was not waited for would still exist, so true also shows that it was
// reaped. The pid > 0 test matters because kill() takes 0 and negative values as process groups.
bool process_gone(long long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

}  // namespace

TEST(BookWorkerLauncher, TheRequestGoesInAndTheOneResultComesBack) {
    // `cat` answers with what it was given: the request written is the result read.
    BookWorkerLaunch launch;
    launch.program = program("cat");
    // The three shapes an answer can take: a written book, no book with a null path, and an error.
    for (const Json& answer : {Json(JsonObject{{"success", true}, {"path", "/srv/libros/IVA.pdf"}}),
                               Json(JsonObject{{"success", false}, {"path", nullptr}}),
                               Json(JsonObject{{"error", "Unknown consumer-sales format_type: 'x'"}})}) {
        launch.request = answer;
        const auto outcome = launch_from_thread(launch);
        EXPECT_EQ(json_text::compact(outcome.result.to_json()), json_text::compact(answer));
        EXPECT_TRUE(process_gone(outcome.pid));
    }
}

TEST(BookWorkerLauncher, AChildThatHangsIsStoppedAtTheTimeOut) {
    struct Case {
        const char* what;
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    // A signal that is ignored stays ignored across exec, so the sleep that replaces the shell
    // does not react to TERM either.
    const Case cases[] = {
        {"ends when told", program("sleep"), {"30"}},
        // Deaf to the request to end: killed once the grace is over.
        {"ignores the request to end", program("sh"), {"-c", "trap '' TERM; exec sleep 30"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BookWorkerLaunch launch;
        launch.program = c.program;
        launch.arguments = c.arguments;
        launch.request = JsonObject{{"business_id", 1}};
        // One second to finish and one second of grace, so the deaf child takes about two seconds.
        // The limit of 20s below leaves room for a slow machine but stays under the 30s sleep, so
        // waiting for the child to end by itself would fail.
        launch.timeout = 1s;
        launch.terminate_grace = 1s;
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = launch_from_thread(launch);
        EXPECT_TRUE(outcome.result.is_error);
        EXPECT_EQ(outcome.result.error, "Export subprocess did not finish within the expected time.");
        EXPECT_TRUE(process_gone(outcome.pid)) << outcome.pid;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
}

TEST(BookWorkerLauncher, AChildWithoutAResultIsAFailure) {
    struct Case {
        const char* what;
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    // The exit status makes no difference: true and false give the same error. Two valid results
    // count as none, since exactly one is expected.
    const Case cases[] = {
        {"exits at once", program("true"), {}},
        {"fails at once", program("false"), {}},
        {"writes something else", program("sh"), {"-c", "echo done"}},
        {"writes two results", program("sh"), {"-c", "echo '{\"error\":\"a\"}'; echo '{\"error\":\"b\"}'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BookWorkerLaunch launch;
        launch.program = c.program;
        launch.arguments = c.arguments;
        launch.request = JsonObject{{"business_id", 1}};
        const auto outcome = launch_from_thread(launch);
        EXPECT_TRUE(outcome.result.is_error);
        EXPECT_EQ(outcome.result.error, "Export subprocess exited without producing a result.");
    }

    // A program that cannot be started is also reported through the outcome. The pid stays 0
    // because there was no child.
    BookWorkerLaunch missing;
    missing.program = "/nonexistent/fiscora";
    const auto outcome = launch_from_thread(missing);
    EXPECT_TRUE(outcome.result.is_error);
    EXPECT_EQ(outcome.pid, 0);
}

TEST(BookWorkerLauncher, StartsThisProgramInTheWorkerRoleOverItsDataFolder) {
    fixtures::TempDir data;
    // The folder set here must come back as the last argument, so that the child works on the same
    // data as its parent.
    set_data_path_for_tests(data.path());
    const auto launch = book_worker_launch("generate_consumer_sales_pdf", JsonObject{});
    EXPECT_EQ(launch.program, std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()));
    ASSERT_EQ(launch.arguments.size(), 4u);
    EXPECT_EQ(launch.arguments[0], "--vat-book-worker");
    EXPECT_EQ(launch.arguments[1], "generate_consumer_sales_pdf");
    EXPECT_EQ(launch.arguments[2], "--data");
    EXPECT_EQ(launch.arguments[3], data.path().string());
    // The defaults of a real launch, which the hanging-child test replaces with one second each.
    EXPECT_EQ(launch.timeout, 300s);
    EXPECT_EQ(launch.terminate_grace, 5s);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // applicationFilePath() needs an application object, so this one is made before the tests run
    // and lives until they end.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
