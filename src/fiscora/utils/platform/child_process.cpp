#include "fiscora/utils/platform/child_process.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace fiscora::platform {

std::optional<std::filesystem::path> find_program(const std::string& name) {
    const QString found = QStandardPaths::findExecutable(QString::fromStdString(name));
    if (found.isEmpty()) return std::nullopt;
    return std::filesystem::path(found.toStdString());
}

ChildOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    ChildOutcome outcome;
    QStringList args;
    for (const auto& argument : arguments) args << QString::fromStdString(argument);

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProgram(QString::fromStdString(program.string()));
    process.setArguments(args);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        outcome.error = process.errorString().toStdString();
        return outcome;
    }
    outcome.started = true;
    // The child gets an empty standard input rather than one that never ends.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    outcome.output = process.readAll().toStdString();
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

}  // namespace fiscora::platform
