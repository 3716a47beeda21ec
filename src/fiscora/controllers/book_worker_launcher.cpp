/*
 * Starts this program again as a worker child, feeds it a JSON request and turns its output into
 * one outcome. A launch is first built from the running program's path, the worker's name and the
 * data folder, then run by a blocking call. The request goes in through standard input, which is
 * closed so the child sees its end, and the answer is read from standard output once the child has
 * ended. Time-outs, missing output and exceptions come back as failure results too.
 */
#include "fiscora/controllers/book_worker_launcher.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include "fiscora/controllers/book_worker_process.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

namespace fs = std::filesystem;

namespace {

auto launcher_logger() { return get_logger("BookWorkerLauncher"); }

fs::path this_program() {
    // applicationFilePath needs an application object, so without one Linux falls back to the
    // /proc link. An empty path makes the start fail, which the caller sees as a failure result.
    if (QCoreApplication::instance()) return fs::path(QCoreApplication::applicationFilePath().toStdString());
#if defined(__linux__)
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
#endif
    return {};
}

// Qt takes a negative wait as "no limit", so negative values become 0. Large ones are capped: 30
// days is 2592000000 ms and gives 2147483647, while the default 300 s passes as 300000.
int as_msecs(std::chrono::milliseconds value) {
    const auto count = value.count();
    if (count < 0) return 0;
    return count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count);
}

// Terminate, then kill whatever did not end within `grace`.
void stop(QProcess& process, std::chrono::milliseconds grace) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (process.waitForFinished(as_msecs(grace)) || process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(2000);
}

}  // namespace

BookWorkerLaunch book_worker_launch(std::string_view worker, Json request) {
    BookWorkerLaunch launch;
    launch.program = this_program();
    launch.arguments = book_worker_arguments(worker, DATA_PATH());
    launch.request = std::move(request);
    return launch;
}

BookWorkerProcessOutcome run_book_worker_subprocess(const BookWorkerLaunch& launch) {
    BookWorkerProcessOutcome outcome;
    try {
        QProcess process;
        QStringList arguments;
        for (const auto& argument : launch.arguments) arguments << QString::fromStdString(argument);
        process.setProgram(QString::fromStdString(launch.program.string()));
        process.setArguments(arguments);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QIODevice::ReadWrite);
        if (!process.waitForStarted(30000)) {
            outcome.result = BookWorkerResult::failure("Export subprocess could not be started: " +
                                                       process.errorString().toStdString());
            return outcome;
        }
        // Taken while the child runs, because QProcess reports 0 once it has ended.
        outcome.pid = process.processId();

        const std::string request = json_text::compact(launch.request);
        process.write(request.data(), static_cast<qint64>(request.size()));
        // The child reads until end of input; with the channel left open it would wait until the
        // time-out.
        process.closeWriteChannel();

        process.waitForFinished(as_msecs(launch.timeout));
        // The state decides, not the return value of the wait, which is also false for a child
        // that had already ended.
        if (process.state() != QProcess::NotRunning) {
            stop(process, launch.terminate_grace);
            outcome.result = BookWorkerResult::failure(BOOK_WORKER_TIMEOUT_MESSAGE);
        } else {
            const std::string output = process.readAllStandardOutput().toStdString();
            // Empty output, text that is not JSON and JSON that is no result all end in the same
            // "no result" failure.
            const auto parsed = json_text::try_parse(text_utils::trim(output));
            const auto result = parsed ? BookWorkerResult::from_json(*parsed) : std::nullopt;
            outcome.result = result ? *result : BookWorkerResult::failure(BOOK_WORKER_NO_RESULT_MESSAGE);
        }
        stop(process, std::chrono::seconds(2));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(launcher_logger(), "Export subprocess failed: {}", error.what());
        outcome.result = BookWorkerResult::failure(error.what());
    }
    return outcome;
}

}  // namespace fiscora
