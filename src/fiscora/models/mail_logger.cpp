/*
 * Writes the mail log through spdlog. Each SimpleLogger settles its file path once and then
 * borrows a logger shared by the whole process, so instances with the same name and file write
 * through one object. The four level methods add a prefix, mask the text and pass on the caller's
 * source location.
 */
#include "fiscora/models/mail_logger.h"

#include <iostream>
#include <map>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "fiscora/models/utils_model.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/runtime_paths.h"

namespace fiscora {
namespace fs = std::filesystem;
namespace {

// One file output per log file and process, however many SimpleLoggers are made;
// kept out of spdlog's registry so that it never shares the program log's outputs.
std::shared_ptr<spdlog::logger> logger_for(const std::string& name, const fs::path& file) {
    // One lock covers both static maps, `loggers` and `sinks`; the second is only touched while it
    // is held.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    // The line break keeps the two parts apart, so that "ab" with "c" and "a" with "bc" do not
    // share a key.
    const std::string key = name + '\n' + file.string();
    std::lock_guard lock(mutex);
    auto& logger = loggers[key];
    if (!logger) {
        // Sinks are keyed by file alone: loggers of different names on one file share a single
        // output, whose own lock keeps their lines from mixing.
        static std::map<std::string, std::shared_ptr<spdlog::sinks::sink>> sinks;
        auto& sink = sinks[file.string()];
        if (!sink) {
            try {
                fs::create_directories(file.parent_path());
                // `false` means append, so earlier runs stay in the file.
                sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
                sink->set_formatter(std::make_unique<PathHidingFormatter>());
            } catch (const std::exception& e) {
                // The download still runs without its log; a later logger tries again.
                std::cerr << "Mail log file could not be opened: " << e.what() << std::endl;
                // `sink` and `logger` refer to the entries erased here, so neither may be used
                // afterwards. The logger returned has no sink and drops its messages.
                sinks.erase(file.string());
                loggers.erase(key);
                return std::make_shared<spdlog::logger>(name);
            }
        }
        logger = std::make_shared<spdlog::logger>(name, sink);
        // Trace is the lowest level, so every line written is flushed at once instead of waiting
        // in a buffer.
        logger->flush_on(spdlog::level::trace);
    }
    return logger;
}

spdlog::source_loc source_of(const SourceLocation& where) {
    return spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()};
}

}  // namespace

fs::path SimpleLogger::default_folder() {
    if (const auto root = runtime::source_root()) return *root / "logs";
    return log_folder();
}

SimpleLogger::SimpleLogger(std::string name, std::optional<fs::path> folder) {
    const fs::path dir = folder ? *folder : default_folder();
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    // Different spellings of one folder, such as "logs" and "logs/../logs", have to end as one
    // path, since it is the key for sharing. On an error the result is empty and the plain
    // absolute path below is used.
    file_ = fs::weakly_canonical(fs::absolute(dir / FILE_NAME), ignored);
    if (file_.empty()) file_ = fs::absolute(dir / FILE_NAME);
    logger_ = logger_for(name, file_);
    // The level is set on the shared logger, so it also changes for earlier instances with the
    // same name and file.
    logger_->set_level(get_effective_log_level());
}

void SimpleLogger::info(std::string_view text, SourceLocation where) {
    // The text goes in as an argument of "{}", so braces inside it are not read as format fields.
    logger_->log(source_of(where), spdlog::level::info, "{}", UtilsModel::obfuscate_email("[INFO] " + std::string(text)));
}

void SimpleLogger::warning(std::string_view text, SourceLocation where) {
    logger_->log(source_of(where), spdlog::level::warn, "{}", UtilsModel::obfuscate_email("[WARN] " + std::string(text)));
}

void SimpleLogger::debug(std::string_view text, SourceLocation where) {
    logger_->log(source_of(where), spdlog::level::debug, "{}",
                 UtilsModel::obfuscate_email("[DEBUG] " + std::string(text)));
}

void SimpleLogger::error(std::string_view text, bool with_trace, SourceLocation where) {
    const std::string message = UtilsModel::obfuscate_email("[ERROR] " + std::string(text));
    std::string trace;
    if (with_trace) {
        // There is a current exception only while a handler is running; elsewhere the message is
        // logged without a trace. Rethrowing is the way to get at its type and text.
        if (const auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                trace = exception_trace(e, where.file_name(), static_cast<int>(where.line()), where.function_name());
            } catch (...) {
                trace = "unknown exception";
            }
        }
    }
    if (trace.empty()) {
        logger_->log(source_of(where), spdlog::level::err, "{}", message);
    } else {
        // The trace is masked separately, because exception texts can hold addresses just as
        // messages can.
        log_with_trace(logger_, source_of(where), spdlog::level::err, message, UtilsModel::obfuscate_email(trace));
    }
}

}  // namespace fiscora
