#pragma once
// The program log. Every module asks get_logger() for its named logger and
// writes through the SPDLOG_LOGGER_* macros, which record the source line.
//
// Line format: "2026-01-01 10:00:00,123 [INFO] logger (Line:42) - message".
// A line that carries an error trace has the trace on the lines after the
// message; in the trace every `File "<path>"` keeps only its last folder and
// file name.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

namespace fiscora {

// The named logger ("fiscora.utils.version_utils", ...), sharing the program's
// outputs; its level is set to the effective level at every request.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The root logger, for lines written without a named logger.
std::shared_ptr<spdlog::logger> root_logger();

// Attaches the log file (once per absolute path) and applies the levels.
void configure_root_logger(const std::string& file_name = "fiscora.log");

// DEBUG in a development build, INFO otherwise.
spdlog::level::level_enum get_effective_log_level();

// Folder of the log files: `logs` of the package folder from the source tree;
// packaged, ~/Library/Logs/Fiscora on macOS, ~/.local/share/fiscora on Linux,
// `logs` beside the executable elsewhere.
std::filesystem::path log_folder();

// Closes every log file attached by configure_root_logger (end of the program, tests).
void close_log_files();

// Formats lines in the program's format and shortens the paths of error traces.
class PathHidingFormatter final : public spdlog::formatter {
public:
    static constexpr const char* DEFAULT_PATTERN = "%Y-%m-%d %H:%M:%S,%e [%*] %n (Line:%&) - %v";

    explicit PathHidingFormatter(std::string pattern = DEFAULT_PATTERN);
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

    // Every `File "<path>"` in `trace` with the path cut to ".../folder/file".
    static std::string hide_paths(std::string_view trace);

private:
    std::string pattern_;
    std::unique_ptr<spdlog::formatter> inner_;
};

// The trace text of a caught exception: where it was caught, then its type and
// message and those of every exception nested in it.
std::string exception_trace(const std::exception& error, const char* file, int line, const char* function);

// Writes `message` with `trace` on the following lines.
void log_with_trace(const std::shared_ptr<spdlog::logger>& logger, spdlog::source_loc where,
                    spdlog::level::level_enum level, std::string_view message, std::string_view trace);

// The address cut down for a log line. Levels: "none" (only user name and
// password removed), "query" (query replaced by REDACTED), "path" (path
// replaced by REDACTED), "host" (scheme and host only; also any unknown level).
// An empty address gives "<no-url>", one that cannot be split "<invalid-url>".
std::string mask_url(std::string_view address, std::string_view level = "host");

}  // namespace fiscora

// Logs an error line with the trace of a caught exception:
//   catch (const std::exception& e) { FISCORA_LOG_ERROR_TRACE(logger, e, "Import failed: {}", name); }
#define FISCORA_LOG_ERROR_TRACE(logger, error, ...)                                                     \
    ::fiscora::log_with_trace((logger), ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},      \
                              ::spdlog::level::err, ::fmt::format(__VA_ARGS__),                           \
                              ::fiscora::exception_trace((error), __FILE__, __LINE__, SPDLOG_FUNCTION))
