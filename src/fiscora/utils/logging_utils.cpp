#include "fiscora/utils/logging_utils.h"

#include <mutex>

#include <spdlog/sinks/dist_sink.h>

namespace fiscora {
namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
    static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
    spdlog::register_logger(logger);
    return logger;
}

std::shared_ptr<spdlog::logger> root_logger() { return get_logger("root"); }

void configure_root_logger(const std::string&) {}

}  // namespace fiscora
