#pragma once
// Where the running program lies, and whether it runs from a source checkout.
// A build tree leaves the marker "fiscora-source-root" (holding the checkout's
// root) beside its executables; an installed program has none.
#include <filesystem>
#include <optional>

namespace fiscora::runtime {

// Folder that holds the running executable.
std::filesystem::path program_folder();

// The checkout's root when the program runs from its source tree.
std::optional<std::filesystem::path> source_root();
bool runs_from_source_tree();

// Folder of the program's own resource files (its `assets` folder lies there):
// the project folder from the source tree; packaged, the program folder on
// Windows, `../Resources` of a macOS bundle, `../share/fiscora` elsewhere.
std::filesystem::path base_folder();

// The package folder `fiscora` of the project (only meaningful from the source tree).
std::filesystem::path package_folder();

// Tests pretend a run mode: a source root (from the source tree) or nothing
// (packaged, with `program` as the program folder when given).
struct Override {
    std::optional<std::filesystem::path> source_root;
    std::optional<std::filesystem::path> program_folder;
};
void set_override_for_tests(const Override& value);
void clear_override_for_tests();

}  // namespace fiscora::runtime
