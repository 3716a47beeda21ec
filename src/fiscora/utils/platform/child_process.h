#pragma once
// Child programs of the operating system, always started with an argument
// vector (never through a shell), so no argument can add a command.
#include <cstddef>
#include <filesystem>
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

}  // namespace fiscora::platform
