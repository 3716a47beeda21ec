/*
 * Starts the updater as a detached process and hands it what it needs through environment
 * variables, as it gets no arguments. launch_updater_process builds the environment, picks the
 * program path, sets the start options for the run mode, and checks that the file exists before
 * starting it. Failures are logged and return false, with an error box only when the caller gave
 * one.
 */
#include "fiscora/controllers/updater_launcher.h"

#include <exception>

#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/child_process.h"

namespace fiscora {
namespace fs = std::filesystem;

std::map<std::string, std::string> build_updater_environment(const UpdaterLaunchContext& context, bool manual) {
    // Works on a copy, so the context stays unchanged; the assignments below replace inherited
    // variables of the same name.
    std::map<std::string, std::string> environment = context.environment;
    environment["FISCORA_PARENT_PID"] = std::to_string(context.parent_pid);
    if (context.packaged) environment["FISCORA_RESUME_AFTER_UPDATE"] = "1";
    if (manual) environment["FISCORA_MANUAL_UPDATE"] = "1";
    if (context.user_id) environment["FISCORA_USER_ID"] = context.user_id->to_string();
    if (context.pending_update_payload) {
        json_text::Options options;
        options.spaced = true;
        // Escaping keeps the payload pure ASCII, so its text does not depend on the encoding of
        // the environment.
        options.ensure_ascii = true;
        environment["FISCORA_UPDATE_PAYLOAD"] = json_text::dump(*context.pending_update_payload, options);
    }
    if (context.lang) environment["FISCORA_LANG"] = *context.lang;
    return environment;
}

fs::path updater_program(HostSystem system, const fs::path& program_folder, bool packaged) {
    const bool windows = system == HostSystem::Windows;
    if (!packaged) return program_folder / "updater" / (windows ? "updater.exe" : "updater");
    if (windows) return program_folder / "updater.exe";
    // Every system other than Windows gets the macOS bundle layout here.
    return program_folder / "updater.app" / "Contents" / "MacOS" / "updater";
}

bool launch_updater_process(const UpdaterLaunchContext& context, bool manual, const ErrorBox& show_error) {
    const auto log = get_logger("fiscora.main");
    try {
        platform::DetachedStart start;
        start.environment = build_updater_environment(context, manual);
        start.program = updater_program(context.system, context.program_folder, context.packaged);
        const bool windows = context.system == HostSystem::Windows;
        if (context.packaged) {
            // A packaged start cuts the standard streams, so the updater does not depend on those
            // of a program that may exit first.
            start.null_streams = true;
            start.new_process_group = windows;
            start.no_console = windows;
        } else {
            start.new_process_group = windows;
            // Only the source-tree start sets a working directory, the updater's own folder.
            start.working_directory = start.program.parent_path();
        }
        // Testing first gives a missing file its own message instead of the system's start error.
        if (!fs::exists(start.program)) {
            SPDLOG_LOGGER_WARN(log, "Updater not found at {}", start.program.string());
            if (show_error)
                show_error("Error", context.packaged ? "El ejecutable del actualizador no fue encontrado."
                                                     : "Updater script not found.");
            return false;
        }
        const auto outcome = platform::start_detached(start);
        if (!outcome.started) {
            SPDLOG_LOGGER_ERROR(log, "Could not start updater process: {}", outcome.error);
            if (show_error) show_error("Error", outcome.error);
            return false;
        }
        // Success means only that the process was started; how the update itself ends is not known
        // here.
        SPDLOG_LOGGER_INFO(log, "Updater started (pid {})", outcome.pid);
        return true;
    } catch (const std::exception& error) {
        log_with_trace(log, spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::err,
                       std::string("Could not start updater process: ") + error.what(),
                       exception_trace(error, __FILE__, __LINE__, SPDLOG_FUNCTION));
        // Exceptions from building the environment or testing the path also end here, so the
        // caller sees false as for the other failures.
        if (show_error) show_error("Error", error.what());
        return false;
    }
}

}  // namespace fiscora
