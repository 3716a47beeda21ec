#pragma once
// Child programs of the operating system, always started with an argument
// vector (never through a shell), so no argument can add a command.
#include <filesystem>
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

}  // namespace fiscora::platform
