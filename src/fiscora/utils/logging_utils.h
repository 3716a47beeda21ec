#pragma once
// The program log. Every module asks get_logger() for its named logger and
// writes through the SPDLOG_LOGGER_* macros, which record the source line.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace fiscora {

// The named logger ("fiscora.utils.version_utils", ...), sharing the program's
// outputs; its level is set to the effective level at every request.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The root logger, for lines written without a named logger.
std::shared_ptr<spdlog::logger> root_logger();

// Attaches the log file (once per absolute path) and applies the levels.
void configure_root_logger(const std::string& file_name = "fiscora.log");

}  // namespace fiscora
