#pragma once
// Child programs of the operating system, always started with an argument
// vector (never through a shell), so no argument can add a command.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fiscora::platform {

// The absolute path of `name` found on PATH, or nothing.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct ChildOutcome {
    bool started = false;
    bool ok = false;         // started, ended normally, exit status 0
    int exit_code = -1;
    std::string error;       // why it failed, empty when ok
    std::string output;      // standard output and error, merged
};

// Runs `program` with `arguments`, waits until it ends and captures its output.
ChildOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// A program started and left to run on its own: never waited for, its exit
// status never read.
struct DetachedStart {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;  // nothing: ours
    std::map<std::string, std::string> environment;          // the child's whole environment
    bool null_streams = false;       // standard input, output and error on the null device
    bool new_process_group = false;  // Windows: a process group of its own
    bool no_console = false;         // Windows: detached from any console
};

struct DetachedOutcome {
    bool started = false;
    long long pid = 0;
    std::string error;  // why it did not start
};

// Starts `start.program` with its arguments (no shell). On Unix the child runs
// in a session of its own and is re-parented, so it leaves no zombie behind.
DetachedOutcome start_detached(const DetachedStart& start);

// The environment of this process as a map.
std::map<std::string, std::string> current_environment();

}  // namespace fiscora::platform
