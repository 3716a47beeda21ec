#pragma once
// Runs one VAT-book worker in a fresh process of this program and waits for
// its one result. Called from the export's waiting thread; blocks until the
// child ends or the time is up. The child is started by argument vector (no
// shell); the request goes to its standard input and is the only thing it is
// told besides the worker's name and the data folder.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/book_workers.h"

namespace fiscora {

struct BookWorkerLaunch {
    std::filesystem::path program;       // the program to start
    std::vector<std::string> arguments;  // its arguments
    Json request;                        // written to its standard input
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    // After the time-out: how long a terminated child may take to end before it is killed.
    std::chrono::milliseconds terminate_grace{std::chrono::seconds(5)};
};

// `worker` in a fresh process of the running program over this process's data folder.
BookWorkerLaunch book_worker_launch(std::string_view worker, Json request);

inline constexpr const char* BOOK_WORKER_TIMEOUT_MESSAGE = "Export subprocess did not finish within the expected time.";
inline constexpr const char* BOOK_WORKER_NO_RESULT_MESSAGE = "Export subprocess exited without producing a result.";

struct BookWorkerProcessOutcome {
    BookWorkerResult result;  // the child's result, or an error of the run itself
    long long pid = 0;        // the child's process id; 0 when it did not start
};

// Never raises. A child still running when this returns has been stopped.
BookWorkerProcessOutcome run_book_worker_subprocess(const BookWorkerLaunch& launch);

}  // namespace fiscora
