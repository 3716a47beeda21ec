/*
 * Starts other programs through QProcess, either waiting for them or leaving them to run on.
 * run_program blocks, collects both output streams up to a cap and sets ok only after a normal
 * exit with status 0; each earlier return leaves a reason in error. start_detached reports only
 * whether the start worked and the process id. Arguments are passed as a list, not as one command
 * line to split.
 */
#include "fiscora/utils/platform/child_process.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace fiscora::platform {

std::optional<std::filesystem::path> find_program(const std::string& name) {
    const QString found = QStandardPaths::findExecutable(QString::fromStdString(name));
    if (found.isEmpty()) return std::nullopt;
    return std::filesystem::path(found.toStdString());
}

ChildOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const RunOptions& options) {
    ChildOutcome outcome;
    QStringList args;
    for (const auto& argument : arguments) args << QString::fromStdString(argument);

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setProgram(QString::fromStdString(program.string()));
    process.setArguments(args);
#ifndef _WIN32
    if (options.max_file_size) {
        const rlim_t limit = static_cast<rlim_t>(*options.max_file_size);
        // The modifier runs in the child between fork and exec, so the limit binds the child and
        // leaves this process alone. Setting the hard limit too keeps an ordinary child from
        // raising it again. By default a write past the limit ends the child with a signal, which
        // is reported below as an abnormal end.
        process.setChildProcessModifier([limit] {
            rlimit bound{limit, limit};
            setrlimit(RLIMIT_FSIZE, &bound);
        });
    }
#endif
    process.start(QIODevice::ReadWrite);
    // -1 waits without a time limit, so false means that the start failed.
    if (!process.waitForStarted(-1)) {
        outcome.error = process.errorString().toStdString();
        return outcome;
    }
    outcome.started = true;
    // The child gets an empty standard input rather than one that never ends.
    process.closeWriteChannel();

    // Moves what has arrived into the outcome and returns false once both streams together exceed
    // max_output; exactly max_output still passes. Data is appended before the test, so a capped
    // outcome can hold more than the limit.
    auto drain = [&] {
        const QByteArray out = process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        outcome.output.append(out.constData(), static_cast<std::size_t>(out.size()));
        outcome.error_output.append(err.constData(), static_cast<std::size_t>(err.size()));
        return outcome.output.size() + outcome.error_output.size() <= options.max_output;
    };
    // Read while it runs, so a child that writes without end is stopped at the cap.
    while (process.state() != QProcess::NotRunning) {
        // The short wait lets the pipes be read about every 20 ms. A timeout is no error here; the
        // loop simply takes another turn.
        process.waitForFinished(20);
        if (!drain()) {
            outcome.output_capped = true;
            process.kill();
            // Waits for the killed child to be gone, so that process is not destroyed while it
            // still runs.
            process.waitForFinished(-1);
            break;
        }
    }
    // Picks up what is left after the last turn, or everything if the child had already ended
    // before the loop began.
    if (!outcome.output_capped && !drain()) outcome.output_capped = true;
    if (outcome.output_capped) {
        outcome.error = program.filename().string() + " wrote more output than allowed";
        return outcome;
    }
    // Comes before exitCode(), whose value means something only after a normal exit.
    if (process.exitStatus() != QProcess::NormalExit) {
        outcome.error = program.filename().string() + " ended abnormally";
        return outcome;
    }
    outcome.exit_code = process.exitCode();
    if (outcome.exit_code != 0) {
        outcome.error = program.filename().string() + " exited with status " + std::to_string(outcome.exit_code);
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

DetachedOutcome start_detached(const DetachedStart& start) {
    DetachedOutcome outcome;
    QStringList args;
    for (const auto& argument : start.arguments) args << QString::fromStdString(argument);
    // Filled from the given map alone, without copying this process's variables. A caller that
    // wants those as well can start from current_environment().
    QProcessEnvironment environment;
    for (const auto& [name, value] : start.environment)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));

    QProcess process;
    process.setProgram(QString::fromStdString(start.program.string()));
    process.setArguments(args);
    process.setProcessEnvironment(environment);
    if (start.working_directory) process.setWorkingDirectory(QString::fromStdString(start.working_directory->string()));
    // Without these redirections a detached child inherits the streams of this process.
    if (start.null_streams) {
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
#if defined(_WIN32)
    const bool group = start.new_process_group, detached = start.no_console;
    process.setCreateProcessArgumentsModifier([group, detached](QProcess::CreateProcessArguments* arguments) {
        // The flags are added with OR to keep those QProcess has already set.
        if (group) arguments->flags |= CREATE_NEW_PROCESS_GROUP;
        if (detached) arguments->flags |= DETACHED_PROCESS;
    });
#endif
    qint64 pid = 0;
    // The child goes on running after process is destroyed on return, so its later exit status is
    // not seen here. pid is passed on only when the start succeeded.
    if (!process.startDetached(&pid)) {
        outcome.error = process.errorString().toStdString();
        return outcome;
    }
    outcome.started = true;
    outcome.pid = pid;
    return outcome;
}

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> result;
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys())
        result[name.toStdString()] = environment.value(name).toStdString();
    return result;
}

}  // namespace fiscora::platform
