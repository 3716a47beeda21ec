/*
 * Unpacks an archive held in memory into a flat list of named files, choosing the reader by the
 * file name's extension. ZIP and 7z are streamed through libarchive, while RAR is written to a
 * temporary folder and handed to an external program. Each kept entry passes through Run::take,
 * which either stores it or recurses into it as a nested archive. One Run lives for one top-level
 * call, so its byte total spans all nesting levels, while a new Budget is made for each archive.
 * Password and missing-tool errors leave through every level; other failures are logged and end
 * only the archive they occur in.
 */
#include "fiscora/models/compressed_extractor.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include <QTemporaryDir>
#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>

#include "fiscora/models/utils_model.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/path_safety.h"
#include "fiscora/utils/platform/child_process.h"
#include "fiscora/utils/platform/platform_config_manager.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("fiscora.models.compressed_extractor"); }

// The cast to unsigned char is required because std::toupper is undefined for negative char
// values, which UTF-8 bytes can be.
std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Case-insensitive suffix test, so "invoice.Json" matches ".JSON". An empty extension in the list
// would match every name.
bool ends_with_any(std::string_view name, const std::vector<std::string>& extensions) {
    const std::string up = upper(name);
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& ext) {
        const std::string e = upper(ext);
        return up.size() >= e.size() && up.compare(up.size() - e.size(), e.size(), e) == 0;
    });
}

// Recognises a password problem from message text, as it is used on both libarchive errors and the
// output of the RAR tools. The stem "encrypt" also covers "encrypted" and "encryption".
bool mentions_password(std::string_view text) {
    const std::string low = lower(text);
    return low.find("password") != std::string::npos || low.find("passphrase") != std::string::npos ||
           low.find("encrypt") != std::string::npos;
}

enum class Kind { none, zip, seven_zip, rar };

// Judges by the last extension alone and never looks at the bytes: "a.zip.txt" is none, and a RAR
// renamed to ".zip" goes to the ZIP reader.
Kind kind_of(std::string_view name) {
    const std::string up = upper(name);
    auto ends = [&](std::string_view ext) {
        return up.size() >= ext.size() && up.compare(up.size() - ext.size(), ext.size(), ext) == 0;
    };
    if (ends(".ZIP")) return Kind::zip;
    if (ends(".7Z")) return Kind::seven_zip;
    if (ends(".RAR")) return Kind::rar;
    return Kind::none;
}

// Owns the libarchive handle so that it is freed on every path out of from_libarchive, including
// the throws. archive_read_new may return null, which the caller checks before use.
struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() {
        if (handle) archive_read_free(handle);
    }
    std::string error() const {
        // libarchive returns null when no error text is set, and building a std::string from null
        // is undefined.
        const char* text = archive_error_string(handle);
        return text ? text : "unknown archive error";
    }
};

// A tool step that could not run: the tool is missing or broke.
struct ToolFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// The base class is initialised before the members, so it copies message_ before the member
// initialiser moves from it.
UnrarMissingError::UnrarMissingError(std::string filename_, std::string message_)
    : std::runtime_error(message_), filename(std::move(filename_)), message(std::move(message_)) {}

ArchivePasswordError::ArchivePasswordError(const std::string& archive_name)
    : std::runtime_error("Archive " + archive_name + " is encrypted and needs a password"), filename(archive_name) {}

// Cuts at the last slash of either kind, so "docs\2024/a.json" gives "a.json". A directory name
// such as "docs/" leaves an empty base and yields nothing. Callers test the extension on this
// cleaned name, not on the raw one, so the filter and the stored name agree.
std::optional<std::string> archive_entry_file_name(std::string_view entry_name) {
    const std::size_t cut = entry_name.find_last_of("/\\");
    const std::string_view base = cut == std::string_view::npos ? entry_name : entry_name.substr(cut + 1);
    if (base.empty() || base == "." || base == "..") return std::nullopt;
    std::string safe = UtilsModel::sanitize_string(base, false, true);
    return path_safety::name_component(safe);
}

// The stored path is read through a callback at each lookup, so a tool chosen by the user later is
// picked up by an existing extractor.
CompressedExtractor::CompressedExtractor(int max_depth_, std::vector<std::string> supported_extensions_)
    : max_depth(max_depth_),
      supported_extensions(std::move(supported_extensions_)),
      system_tool_paths(default_system_tool_paths()),
      stored_tool_path([] { return PlatformConfigManager().get_value("unrar_tool_path"); }) {}

// The order is a preference, because find_rar_tool returns the first file that exists. File names
// matter too: from_rar and unrar_mode pick the command line from how the name begins.
std::vector<fs::path> CompressedExtractor::default_system_tool_paths() {
    if (PlatformConfigManager::is_windows())
        return {R"(C:\Program Files\WinRAR\UnRAR.exe)", R"(C:\Program Files (x86)\WinRAR\UnRAR.exe)",
                R"(C:\Program Files\7-Zip\7z.exe)", R"(C:\Program Files (x86)\7-Zip\7z.exe)"};
    if (PlatformConfigManager::is_macos())
        return {"/opt/homebrew/bin/unrar", "/usr/local/bin/unrar", "/opt/homebrew/bin/unar",
                "/usr/local/bin/unar",     "/opt/homebrew/bin/7zz", "/usr/local/bin/7zz"};
    return {"/usr/bin/unrar", "/usr/bin/unar", "/usr/local/bin/unrar",
            "/usr/local/bin/unar", "/usr/bin/7z", "/usr/bin/7za"};
}

std::optional<fs::path> CompressedExtractor::find_rar_tool() const {
    // Errors go into ec and are ignored: a path that cannot be examined counts as not being there,
    // and the search moves on.
    std::error_code ec;
    if (stored_tool_path) {
        if (auto stored = stored_tool_path(); stored && !stored->empty()) {
            const fs::path path = fs::u8path(*stored);
            if (fs::is_regular_file(path, ec)) return path;
        }
    }
    for (const char* name : {"unrar", "unar", "7z", "7za"})
        if (auto found = platform::find_program(name)) return found;
    for (const auto& path : system_tool_paths)
        if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

// State of one top-level extraction. It refers to the extractor, so it must not outlive it.
struct CompressedExtractor::Run {
    CompressedExtractor& self;
    // Grows across all nested archives and is never reset, which is what holds the whole tree to
    // max_total_bytes.
    std::size_t total_produced = 0;

    // What one archive may still produce.
    struct Budget {
        std::size_t limit = 0;
        std::size_t produced = 0;
        std::size_t entries = 0;
    };

    // Derives the limit from the compressed size, saturating at SIZE_MAX where the product would
    // overflow. With the default caps, a 5,000-byte archive gets 500,000 by ratio and is raised to
    // the 1,048,576 floor, while one of 20,000 bytes gets 2,000,000.
    Budget budget_for(std::size_t archive_size) const {
        const std::size_t ratio = archive_size > SIZE_MAX / self.caps.max_ratio ? SIZE_MAX
                                                                                 : archive_size * self.caps.max_ratio;
        return Budget{std::max(ratio, self.caps.min_archive_budget), 0, 0};
    }

    // Whether `extra` more bytes fit this archive and the top-level total.
    bool archive_room(const Budget& budget, std::size_t extra) const {
        // Both limits are inclusive. With a limit of 1,048,576 and 1,000,000 already produced, a
        // chunk of 65,536 would reach 1,065,536 and is refused.
        return budget.produced + extra <= budget.limit && total_produced + extra <= self.caps.max_total_bytes;
    }

    void extract(const std::string& name, std::string_view bytes, int depth, std::vector<mail::NamedBytes>& out) {
        // The top-level archive has depth 1, so with the default max_depth of 3 two further levels
        // are opened and an archive at depth 4 is skipped with a warning. Its siblings are still
        // processed.
        if (depth > self.max_depth) {
            SPDLOG_LOGGER_WARN(log(), "Maximum recursion depth ({}) reached for extraction.", self.max_depth);
            return;
        }
        switch (kind_of(name)) {
            case Kind::zip: return from_libarchive(name, bytes, depth, out, true);
            case Kind::seven_zip: return from_libarchive(name, bytes, depth, out, false);
            case Kind::rar: return from_rar(name, bytes, depth, out);
            case Kind::none: return;
        }
    }

    // Meeting point of all readers, called after the entry's bytes are counted. A nested archive
    // is unpacked at once and is not itself returned. Its contents count against a new Budget of
    // its own and against total_produced, but not against the Budget of the archive around it.
    void take(std::string_view entry_name, std::string data, int depth, std::vector<mail::NamedBytes>& out) {
        auto name = archive_entry_file_name(entry_name);
        if (!name) return;
        if (mail::has_archive_extension(*name)) {
            // extract takes a view, so data has to stay alive and unmoved until the nested call
            // returns.
            extract(*name, data, depth + 1, out);
        } else if (ends_with_any(*name, self.supported_extensions)) {
            out.push_back({*name, std::move(data)});
        }
    }

    void from_libarchive(const std::string& name, std::string_view bytes, int depth,
                         std::vector<mail::NamedBytes>& out, bool zip) {
        // A 7z archive counts whole or not at all; a ZIP keeps what it gave before damage.
        std::vector<mail::NamedBytes> local;
        // For a ZIP, entries go straight to the caller's list and survive a later exception caught
        // below. For 7z they wait in local, which is dropped if the handler returns early.
        std::vector<mail::NamedBytes>& target = zip ? out : local;
        try {
            ArchiveReader reader;
            if (!reader.handle) throw std::runtime_error("could not create an archive reader");
            if (zip)
                archive_read_support_format_zip(reader.handle);
            else
                archive_read_support_format_7zip(reader.handle);
            // libarchive reads from the caller's buffer without copying it, so bytes must remain
            // valid for as long as the reader is used.
            if (archive_read_open_memory(reader.handle, bytes.data(), bytes.size()) != ARCHIVE_OK) {
                if (mentions_password(reader.error())) throw ArchivePasswordError(name);
                throw std::runtime_error(reader.error());
            }
            Budget budget = budget_for(bytes.size());
            archive_entry* entry = nullptr;
            for (;;) {
                const int status = archive_read_next_header(reader.handle, &entry);
                if (status == ARCHIVE_EOF) break;
                // libarchive codes are negative and fall with severity, so this lets warnings and
                // retries through and stops on failed or fatal headers.
                if (status < ARCHIVE_WARN) {
                    if (mentions_password(reader.error())) throw ArchivePasswordError(name);
                    throw std::runtime_error(reader.error());
                }
                // Directories, links and other special entries are passed over before counting, so
                // they do not use up max_entries.
                if (archive_entry_filetype(entry) != AE_IFREG) continue;
                const char* raw = archive_entry_pathname_utf8(entry);
                // The UTF-8 form is null when the stored name cannot be converted; the unconverted
                // name is then used.
                if (!raw) raw = archive_entry_pathname(entry);
                const std::string entry_name = raw ? raw : "";
                if (++budget.entries > self.caps.max_entries) {
                    SPDLOG_LOGGER_WARN(log(), "Archive {} holds more than {} entries; the rest is skipped.", name,
                                self.caps.max_entries);
                    break;
                }
                // Checked before the extension filter, so even an encrypted entry of an unwanted
                // type raises the password error for the archive.
                if (archive_entry_is_encrypted(entry)) throw ArchivePasswordError(name);
                // Only entries we would keep are worth decompressing.
                auto base = archive_entry_file_name(entry_name);
                if (!base || (!mail::has_archive_extension(*base) && !ends_with_any(*base, self.supported_extensions)))
                    continue;

                std::string data;
                bool entry_too_large = false;
                bool archive_full = false;
                char buffer[65536];
                std::string read_error;
                for (;;) {
                    const la_ssize_t n = archive_read_data(reader.handle, buffer, sizeof buffer);
                    if (n == 0) break;
                    if (n < 0) {
                        read_error = reader.error();
                        break;
                    }
                    const auto count = static_cast<std::size_t>(n);
                    // Tested on every chunk because sizes declared in headers are not relied on.
                    // The chunk that does not fit is neither counted nor kept.
                    if (!archive_room(budget, count)) {
                        archive_full = true;
                        break;
                    }
                    // Counted before the per-entry check, so the part already decompressed from an
                    // oversized entry still uses up the archive's budget and the total.
                    budget.produced += count;
                    total_produced += count;
                    // Checked before appending, so data never grows beyond max_entry_bytes.
                    if (data.size() + count > self.caps.max_entry_bytes) {
                        entry_too_large = true;
                        break;
                    }
                    data.append(buffer, count);
                }
                if (!read_error.empty()) {
                    // Some archives reveal a password need only when data is read, hence a second
                    // check here. Otherwise a damaged ZIP entry costs just itself, while in a 7z
                    // the whole archive is given up.
                    if (mentions_password(read_error)) throw ArchivePasswordError(name);
                    if (!zip) throw std::runtime_error(read_error);
                    SPDLOG_LOGGER_ERROR(log(), "Error reading file {} from ZIP: {}", entry_name, read_error);
                    continue;
                }
                if (archive_full) {
                    SPDLOG_LOGGER_WARN(log(), "Skipped {} in {}: the archive expands past its size limit.", entry_name, name);
                    // Once the archive or total budget is spent, later entries are not tried. This
                    // ends the loop without an exception, so the entries gathered so far are kept,
                    // for 7z as well.
                    break;
                }
                if (entry_too_large) {
                    SPDLOG_LOGGER_WARN(log(), "Skipped {} in {}: it expands past {} bytes.", entry_name, name,
                                self.caps.max_entry_bytes);
                    // Only this entry is too big; the next header call skips the rest of its data,
                    // and smaller entries can still be read.
                    continue;
                }
                take(entry_name, std::move(data), depth, target);
            }
        } catch (const UnrarMissingError&) {
            // Both dedicated errors derive from std::runtime_error, so without these rethrows the
            // general handler would log them and the caller would never learn that a tool or
            // password is needed.
            throw;
        } catch (const ArchivePasswordError&) {
            throw;
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_ERROR(log(), "Error processing {} file: {}", zip ? "ZIP" : "7z", error.what());
            return;
        }
        if (!zip) std::move(local.begin(), local.end(), std::back_inserter(out));
    }

    // ---- RAR through an outside tool ----

    std::size_t output_cap(const Budget& budget) const {
        // Taking the smaller value before subtracting keeps the unsigned result from wrapping: a
        // spent budget gives 0. The cap is then the tightest of the entry, archive and total
        // limits.
        const std::size_t archive_left = budget.limit - std::min(budget.limit, budget.produced);
        const std::size_t total_left = self.caps.max_total_bytes - std::min(self.caps.max_total_bytes, total_produced);
        return std::min({self.caps.max_entry_bytes, archive_left, total_left});
    }

    static void write_file(const fs::path& path, std::string_view bytes) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The flush brings out errors such as a full disk, so that the tool is not run on a
        // truncated archive.
        if (!file.flush()) throw std::runtime_error("could not write " + path.filename().string());
    }

    static std::string read_file(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Chooses between two ways of working: 7z-style tools unpack everything to disk, while unrar
    // and unar list the entries and then print the wanted ones. Files collect in local and reach
    // out only if the archive finishes without an exception.
    void from_rar(const std::string& name, std::string_view bytes, int depth, std::vector<mail::NamedBytes>& out) {
        const std::optional<fs::path> tool = self.find_rar_tool();
        const std::string tool_name = tool ? lower(tool->filename().string()) : std::string();
        // The prefix covers "7z", "7za", "7zz" and "7z.exe". Without a tool the name is empty, so
        // the unrar branch is taken.
        const bool seven_zip_mode = tool_name.rfind("7z", 0) == 0;
        std::vector<mail::NamedBytes> local;
        try {
            // Deletes the folder and everything in it when the scope ends, also on exceptions.
            QTemporaryDir folder;
            if (!folder.isValid()) throw std::runtime_error("could not create a temporary folder");
            const fs::path work = fs::u8path(folder.path().toStdString());
            const fs::path archive_path = work / "input.rar";
            write_file(archive_path, bytes);
            bool done = false;
            try {
                if (seven_zip_mode) {
                    try {
                        seven_zip(*tool, work, archive_path, name, bytes.size(), depth, local);
                    } catch (const ToolFailure&) {
                        // A tool failure gets one more attempt; a second one reaches the outer
                        // handler and becomes UnrarMissingError. Password and size errors are of
                        // other types and are not retried.
                        local.clear();
                        seven_zip(*tool, work, archive_path, name, bytes.size(), depth, local);
                    }
                } else {
                    // With no tool found, plain "unrar" is still tried by name; failing to start
                    // it raises ToolFailure and so ends in UnrarMissingError.
                    unrar_mode(tool.value_or(fs::path("unrar")), archive_path, name, bytes.size(), depth, local);
                }
                done = true;
            } catch (const ToolFailure& failure) {
                SPDLOG_LOGGER_DEBUG(log(), "RAR tool failure for {}: {}", name, failure.what());
            }
            if (!done) {
                SPDLOG_LOGGER_WARN(log(), "UnRAR / 7z executable tool missing or unable to execute.");
                throw UnrarMissingError(name);
            }
        } catch (const UnrarMissingError&) {
            throw;
        } catch (const ArchivePasswordError&) {
            throw;
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_ERROR(log(), "Error processing RAR file: {}", error.what());
            return;
        }
        std::move(local.begin(), local.end(), std::back_inserter(out));
    }

    // Unpacks the whole archive to disk first, then applies the caps to the files found there.
    // Throws ToolFailure only before anything has been added to out or counted, which is what lets
    // from_rar repeat the call.
    void seven_zip(const fs::path& tool, const fs::path& work, const fs::path& archive_path, const std::string& name,
                   std::size_t archive_size, int depth, std::vector<mail::NamedBytes>& out) {
        const fs::path out_folder = work / "out";
        std::error_code ec;
        // A failed first attempt may have left partial files, which would otherwise be mixed into
        // the results of the retry.
        fs::remove_all(out_folder, ec);
        platform::RunOptions options;
        // The extra byte tells a file of exactly the permitted size from one that is too large:
        // with the default cap 52,428,800 bytes is accepted, and 52,428,801 shows that the limit
        // was passed.
        options.max_file_size = self.caps.max_entry_bytes + 1;
        const auto outcome = platform::run_program(
            tool, {"x", "-y", "-o" + out_folder.string(), archive_path.string()}, options);
        if (!outcome.ok) {
            // A file that reached the write limit is a bomb, not a broken tool.
            for (auto it = fs::recursive_directory_iterator(out_folder, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                std::error_code size_error;
                if (it->is_regular_file(size_error) && !it->is_symlink(size_error) &&
                    it->file_size(size_error) > self.caps.max_entry_bytes)
                    throw std::runtime_error(it->path().filename().string() + " in " + name +
                                             " expands past the size limit");
            }
            const std::string& said = outcome.error_output.empty() ? outcome.output : outcome.error_output;
            if (outcome.started && outcome.exit_code > 0 && mentions_password(said)) throw ArchivePasswordError(name);
            throw ToolFailure(outcome.error);
        }
        // A successful run that created no folder means there was nothing to unpack.
        if (!fs::is_directory(out_folder, ec)) return;
        // Resolved once so that it can be compared with the equally resolved path of each file.
        const fs::path root = fs::canonical(out_folder, ec);
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(out_folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // Only regular files that really lie inside: links are never followed.
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const fs::path real = fs::canonical(it->path(), ec);
            if (ec || !path_safety::is_inside(root, real)) continue;
            files.push_back(it->path());
        }
        // Directory iteration has no defined order; sorting makes the result, and which files fall
        // past a cap, repeatable.
        std::sort(files.begin(), files.end());
        Budget budget = budget_for(archive_size);
        for (const auto& path : files) {
            const std::string entry = path.filename().string();
            // Every unpacked file counts here and towards the byte budget, whatever its extension,
            // because take filters by type only afterwards.
            if (++budget.entries > self.caps.max_entries) {
                SPDLOG_LOGGER_WARN(log(), "Archive {} holds more than {} entries; the rest is skipped.", name, self.caps.max_entries);
                break;
            }
            const auto size = static_cast<std::size_t>(fs::file_size(path, ec));
            if (ec) continue;
            // The size on disk is checked before reading, so an oversized file is never loaded
            // and, unlike in from_libarchive, adds nothing to the budget.
            if (size > self.caps.max_entry_bytes) {
                SPDLOG_LOGGER_WARN(log(), "Skipped {} in {}: it expands past {} bytes.", entry, name, self.caps.max_entry_bytes);
                continue;
            }
            if (!archive_room(budget, size)) {
                SPDLOG_LOGGER_WARN(log(), "Skipped {} in {}: the archive expands past its size limit.", entry, name);
                break;
            }
            budget.produced += size;
            total_produced += size;
            take(entry, read_file(path), depth, out);
        }
    }

    // Lists the archive first, then runs the tool once for each wanted entry and captures the
    // content from its standard output. A failing listing or a tool that will not start is a
    // ToolFailure; a single unreadable entry is only skipped.
    void unrar_mode(const fs::path& tool, const fs::path& archive_path, const std::string& name,
                    std::size_t archive_size, int depth, std::vector<mail::NamedBytes>& out) {
        // "unrar" does not match this prefix, as it differs at the third letter.
        const bool unar = lower(tool.filename().string()).rfind("unar", 0) == 0;
        struct Entry {
            std::string name;
            std::string selector;  // index for unar, name for unrar
        };
        std::vector<Entry> entries;
        if (unar) {
            // unar cannot list, so its companion lsar is expected in the same folder, or on the
            // search path when the tool has no folder part.
            fs::path lister = tool.parent_path() / (PlatformConfigManager::is_windows() ? "lsar.exe" : "lsar");
            if (tool.parent_path().empty()) lister = "lsar";
            const auto listing = platform::run_program(lister, {"-j", archive_path.string()});
            if (!listing.ok) {
                if (listing.started && mentions_password(listing.output + listing.error_output))
                    throw ArchivePasswordError(name);
                throw ToolFailure(listing.error);
            }
            boost::system::error_code ec;
            const boost::json::value parsed = boost::json::parse(listing.output, ec);
            if (ec || !parsed.is_object()) throw std::runtime_error("unreadable archive listing");
            if (const auto* properties = parsed.as_object().if_contains("lsarProperties");
                properties && properties->is_object()) {
                const auto* encrypted = properties->as_object().if_contains("XADIsEncrypted");
                if (encrypted && encrypted->is_int64() && encrypted->as_int64() != 0) throw ArchivePasswordError(name);
            }
            const auto* contents = parsed.as_object().if_contains("lsarContents");
            if (contents && contents->is_array()) {
                for (const auto& item : contents->as_array()) {
                    if (!item.is_object()) continue;
                    const auto& object = item.as_object();
                    // Accepts a non-zero integer or true, and treats a missing key as false.
                    auto flag = [&](const char* key) {
                        const auto* v = object.if_contains(key);
                        return v && ((v->is_int64() && v->as_int64() != 0) || (v->is_bool() && v->as_bool()));
                    };
                    if (flag("XADIsDirectory") || flag("XADIsLink")) continue;
                    const auto* file_name = object.if_contains("XADFileName");
                    const auto* index = object.if_contains("XADIndex");
                    // An entry needs both a name for filtering and an index for selecting it; one
                    // without either is left out.
                    if (!file_name || !file_name->is_string() || !index || !index->is_int64()) continue;
                    if (flag("XADIsEncrypted")) throw ArchivePasswordError(name);
                    entries.push_back({std::string(file_name->as_string()), std::to_string(index->as_int64())});
                }
            }
        } else {
            // "lb" prints bare names, one per line, and "-p-" stops unrar from waiting for a
            // password to be typed.
            const auto listing = platform::run_program(tool, {"lb", "-p-", archive_path.string()});
            if (!listing.ok) {
                if (listing.started && mentions_password(listing.output + listing.error_output))
                    throw ArchivePasswordError(name);
                throw ToolFailure(listing.error);
            }
            std::size_t start = 0;
            const std::string& text = listing.output;
            while (start < text.size()) {
                std::size_t end = text.find('\n', start);
                // The last line may lack a newline. Setting start to end + 1 then moves it past
                // the text and ends the loop.
                if (end == std::string::npos) end = text.size();
                std::string line = text.substr(start, end - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) entries.push_back({line, line});
                start = end + 1;
            }
        }

        Budget budget = budget_for(archive_size);
        for (const auto& entry : entries) {
            if (++budget.entries > self.caps.max_entries) {
                SPDLOG_LOGGER_WARN(log(), "Archive {} holds more than {} entries; the rest is skipped.", name, self.caps.max_entries);
                break;
            }
            auto base = archive_entry_file_name(entry.name);
            if (!base || (!mail::has_archive_extension(*base) && !ends_with_any(*base, self.supported_extensions)))
                continue;
            // Recomputed for each entry, as earlier ones shrink the budget. With 1,000,000 of
            // 1,048,576 bytes used, the cap is 48,576, so an entry of 60,000 bytes is refused.
            const std::size_t cap = output_cap(budget);
            platform::RunOptions options;
            options.max_output = cap + 64 * 1024;  // room for the tool's own messages
            const auto outcome =
                unar ? platform::run_program(tool, {"-q", "-o", "-", "-i", archive_path.string(), entry.selector}, options)
                     : platform::run_program(tool, {"p", "-inul", "-p-", archive_path.string(), entry.selector}, options);
            if (!outcome.started) throw ToolFailure(outcome.error);
            // Tested before outcome.ok, so that excessive output is reported as a size problem and
            // not as a read error.
            if (outcome.output_capped || outcome.output.size() > cap) {
                // A cap below the per-entry limit means the archive or total budget was the
                // tightest bound, so the loop stops. Otherwise only this entry was too big and the
                // next one is tried.
                if (cap < self.caps.max_entry_bytes) {
                    SPDLOG_LOGGER_WARN(log(), "Skipped {} in {}: the archive expands past its size limit.", entry.name, name);
                    break;
                }
                SPDLOG_LOGGER_WARN(log(), "Skipped {} in {}: it expands past {} bytes.", entry.name, name, self.caps.max_entry_bytes);
                continue;
            }
            if (!outcome.ok) {
                const std::string said = outcome.error_output + outcome.output;
                // unrar exits with 11 for a missing or wrong password.
                if (mentions_password(said) || (!unar && outcome.exit_code == 11)) throw ArchivePasswordError(name);
                SPDLOG_LOGGER_ERROR(log(), "Error reading file {} from RAR: {}", entry.name,
                             outcome.error_output.empty() ? outcome.error : outcome.error_output);
                continue;
            }
            // Reached only for complete entries, so skipped or failed ones do not use up the
            // budget.
            budget.produced += outcome.output.size();
            total_produced += outcome.output.size();
            take(entry.name, outcome.output, depth, out);
        }
    }
};

// Strips any folder from the given name and starts at depth 1 with a new Run, so the byte total
// begins at zero for each call. An unsupported extension gives an empty list.
std::vector<mail::NamedBytes> CompressedExtractor::extract_dte_files(std::string_view filename, std::string_view bytes) {
    const std::size_t cut = filename.find_last_of("/\\");
    const std::string name(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
    std::vector<mail::NamedBytes> out;
    Run run{*this};
    run.extract(name, bytes, 1, out);
    return out;
}

}  // namespace fiscora
