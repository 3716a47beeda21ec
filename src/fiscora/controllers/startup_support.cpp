/*
 * Supplies the real pause and an all-or-nothing file replacement to the start-up steps.
 */
#include "fiscora/controllers/startup_support.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <QSaveFile>
#include <QString>

namespace fiscora {

Sleeper real_sleeper() {
    return [](double seconds) {
        // Zero and negative values return at once.
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
}

void replace_file_contents(const std::filesystem::path& path, std::string_view content) {
    // QSaveFile writes beside the target, syncs and renames, and drops the
    // temporary file when anything fails.
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.string() + ": " + file.errorString().toStdString());
    // A short write counts as a failure too, not only the -1 that write returns on error.
    if (file.write(content.data(), static_cast<qint64>(content.size())) != static_cast<qint64>(content.size())) {
        // The reason is copied first because cancelWriting sets an error text of its own.
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("cannot write " + path.string() + ": " + reason);
    }
    // The target keeps its old contents until commit renames the temporary file over it, so this
    // result must be checked.
    if (!file.commit())
        throw std::runtime_error("cannot replace " + path.string() + ": " + file.errorString().toStdString());
}

}  // namespace fiscora
