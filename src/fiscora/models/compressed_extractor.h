#pragma once
// Opens ZIP, 7z and RAR archives from memory and returns the files inside that
// may hold a DTE, nested archives included down to a fixed depth. RAR archives
// go through an outside tool the user may have to install and name.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/mail_vocabulary.h"

namespace fiscora {

// No RAR tool could open a RAR archive; `filename` names that RAR.
class UnrarMissingError : public std::runtime_error {
public:
    explicit UnrarMissingError(std::string filename = {},
                               std::string message = "UnRAR executable tool missing or unable to execute.");
    std::string filename;
    std::string message;
};

// An archive needs a password we do not have.
class ArchivePasswordError : public std::runtime_error {
public:
    explicit ArchivePasswordError(const std::string& archive_name);
    std::string filename;
};

// Bounds on what archives may produce, counted in bytes actually produced.
struct ExtractionCaps {
    std::size_t max_entry_bytes = 52428800;
    std::size_t max_total_bytes = 209715200;  // per top-level archive, all depths
    std::size_t max_entries = 10000;          // per archive
    std::size_t max_ratio = 100;              // per archive, times its own size...
    std::size_t min_archive_budget = 1024 * 1024;  // ...or this, whichever is larger
};

class CompressedExtractor {
public:
    explicit CompressedExtractor(int max_depth = 3,
                                 std::vector<std::string> supported_extensions = {".JSON", ".TXT", ".PDF"});

    // The files of one archive, in the order found, under their base names.
    // Throws UnrarMissingError and ArchivePasswordError.
    std::vector<mail::NamedBytes> extract_dte_files(std::string_view filename, std::string_view bytes);

    // The RAR tool to use now: the stored path when a file is there, else the
    // search path, else the system list; nothing when none exists.
    std::optional<std::filesystem::path> find_rar_tool() const;

    int max_depth;
    std::vector<std::string> supported_extensions;
    ExtractionCaps caps;
    // Where RAR tools are looked for after the search path.
    std::vector<std::filesystem::path> system_tool_paths;
    // The path the user chose for the RAR tool (per-user store key "unrar_tool_path").
    std::function<std::optional<std::string>()> stored_tool_path;

    static std::vector<std::filesystem::path> default_system_tool_paths();

    struct Run;  // one top-level extraction
};

// The base name of an archive entry made safe as one file name; nothing for
// names that cannot stand alone ("", ".", "..").
std::optional<std::string> archive_entry_file_name(std::string_view entry_name);

}  // namespace fiscora
