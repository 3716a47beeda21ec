/*
 * Runs the child's side of the worker exchange: it recognises the worker arguments, sets up the
 * process, reads the request and writes the result. Standard output is set aside before the
 * remaining arguments are checked, so even an argument error can be reported as a JSON result. The
 * data folder, logger and text store are set up next, and the request is read after that. The
 * worker answers through a callback, and a fallback failure is written when it gave no answer.
 */
#include "fiscora/controllers/book_worker_process.h"

#include <cerrno>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "fiscora/models/book_workers.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"

namespace fiscora {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
int dup_fd(int fd) { return ::_dup(fd); }
int dup2_fd(int from, int to) { return ::_dup2(from, to); }
long long write_fd(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(size));
}
long long read_fd(int fd, char* data, std::size_t size) { return ::_read(fd, data, static_cast<unsigned>(size)); }
#else
int dup_fd(int fd) { return ::dup(fd); }
int dup2_fd(int from, int to) { return ::dup2(from, to); }
long long write_fd(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
long long read_fd(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }
#endif

// Standard output is kept for the result alone: the descriptor is taken aside
// and standard output points at standard error from here on.
int take_result_channel() {
    std::fflush(stdout);
#if defined(_WIN32)
    ::_setmode(0, _O_BINARY);
#endif
    // The copy must be made before descriptor 1 is redirected, or the way to the parent would be
    // lost.
    const int channel = dup_fd(1);
    dup2_fd(2, 1);
    return channel;
}

// A write may take part of the text, so the loop goes on from `done`: of 100000 bytes, a first
// write of 65536 leaves 34464 to send. On a lasting error it gives up silently, and the launcher
// then finds no complete JSON.
void write_result(int channel, const BookWorkerResult& result) {
    const std::string text = json_text::compact(result.to_json()) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const long long n = write_fd(channel, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Ends at end of input, so the sender must close its side. A read error ends it too, with whatever
// has arrived. On Windows take_result_channel has already switched the input to binary mode, so no
// byte is translated.
std::string read_all_input() {
    std::string text;
    char buffer[65536];
    for (;;) {
        const long long n = read_fd(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

// Four arguments plus the program name make the argc of 5 that run_book_worker_process checks; the
// order here must match its argv positions.
std::vector<std::string> book_worker_arguments(std::string_view worker, const fs::path& data_folder) {
    return {BOOK_WORKER_ARGUMENT, std::string(worker), BOOK_WORKER_DATA_ARGUMENT, data_folder.string()};
}

std::optional<int> run_book_worker_process(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != BOOK_WORKER_ARGUMENT) return std::nullopt;
    const int channel = take_result_channel();
    // Without a channel no result can be written, so the exit code is the sole report.
    if (channel < 0) return 3;

    if (argc != 5 || std::string_view(argv[3]) != BOOK_WORKER_DATA_ARGUMENT) {
        write_result(channel, BookWorkerResult::failure("Invalid worker arguments"));
        return 2;
    }
    const BookWorker worker = find_book_worker(argv[2]);
    if (!worker) {
        write_result(channel, BookWorkerResult::failure(std::string("Unknown book worker: ") + argv[2]));
        return 2;
    }
    const fs::path data(argv[4]);
    std::error_code ec;
    // The error_code form makes a failed lookup count as "not a directory" instead of raising.
    if (!data.is_absolute() || !fs::is_directory(data, ec)) {
        write_result(channel, BookWorkerResult::failure("The data folder is not an existing absolute folder"));
        return 2;
    }

    try {
        set_data_path(data);
        configure_root_logger();
        // Read only: the program that started us keeps the texts file.
        TranslationsModel::instance("es", false);
    } catch (const std::exception& error) {
        write_result(channel, BookWorkerResult::failure(std::string("Worker start-up failed: ") + error.what()));
        return 2;
    }

    const auto request = json_text::try_parse(read_all_input());
    bool delivered = false;
    if (!request) {
        write_result(channel, BookWorkerResult::failure("The book request is not JSON"));
        delivered = true;
    } else {
        worker(
            [&](const BookWorkerResult& result) {
                // The first result wins. The launcher parses the whole output as one JSON text, so
                // a second one would spoil both. The callback holds references to locals and must
                // be called before the worker returns.
                if (delivered) return;
                write_result(channel, result);
                delivered = true;
            },
            *request);
    }
    if (!delivered) write_result(channel, BookWorkerResult::failure("The worker gave no result"));
    close_log_files();
    // Also returned when the request was not JSON or the worker stayed silent: the failure is then
    // in the written result.
    return 0;
}

}  // namespace fiscora
