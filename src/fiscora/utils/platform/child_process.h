#pragma once
// Child programs of the operating system, always started with an argument
// vector (never through a shell), so no argument can add a command.
#include <cstddef>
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
    bool ok = false;          // started, ended normally, exit status 0
    int exit_code = -1;
    std::string error;        // why it failed, empty when ok
    std::string output;       // standard output
    std::string error_output; // standard error
    bool output_capped = false;  // the child was ended for writing more than the cap
};

struct RunOptions {
    // Most bytes kept of standard output and of standard error together; a
    // child that writes more is ended and the run fails.
    std::size_t max_output = 16 * 1024 * 1024;
    // Largest file the child may write (where the system supports the limit);
    // a write past it fails or ends the child.
    std::optional<std::size_t> max_file_size;
};

// Runs `program` with `arguments`, waits until it ends and captures its output.
// Standard input is closed at once, so a child that asks for input gets end of file.
ChildOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const RunOptions& options = {});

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
