#pragma once
// The start of the outside updater program: its environment, which program
// it is for the system and run mode, and the detached start itself. The
// program never waits for the updater.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/platform/host_system.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

struct UpdaterLaunchContext {
    HostSystem system = current_host_system();
    bool packaged = true;
    std::filesystem::path program_folder;
    std::map<std::string, std::string> environment;  // the program's own
    long long parent_pid = 0;
    std::optional<Uint128> user_id;                  // the signed-in user
    std::optional<Json> pending_update_payload;      // the release record
    std::optional<std::string> lang;                 // current language, when the root has its texts
};

// The environment of the table: the program's own, FISCORA_PARENT_PID,
// FISCORA_RESUME_AFTER_UPDATE (packaged), FISCORA_MANUAL_UPDATE (`manual`),
// FISCORA_USER_ID, FISCORA_UPDATE_PAYLOAD (", "/": ", non-ASCII escaped), FISCORA_LANG.
std::map<std::string, std::string> build_updater_environment(const UpdaterLaunchContext& context, bool manual);

// Packaged: updater.exe in the program folder on Windows,
// updater.app/Contents/MacOS/updater elsewhere. From the source tree the
// development form: `updater/updater` (".exe" on Windows) in the program folder.
std::filesystem::path updater_program(HostSystem system, const std::filesystem::path& program_folder, bool packaged);

// Shows an error box (title, message); empty when failures are not shown.
using ErrorBox = std::function<void(const std::string& title, const std::string& message)>;

// Starts the updater without arguments and without waiting: packaged with the
// standard streams on the null device in a session (Windows: a process group,
// no console) of its own; from the source tree in its folder with the streams
// inherited. True when it started; otherwise the error box when given.
bool launch_updater_process(const UpdaterLaunchContext& context, bool manual, const ErrorBox& show_error = {});

}  // namespace fiscora
