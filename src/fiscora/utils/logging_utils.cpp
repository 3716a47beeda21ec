/*
 * Sets up spdlog loggers that write through one shared sink, and prepares the text that goes into
 * them. Loggers can be fetched before or after configure_root_logger, because log files are
 * attached to the shared sink and not to a logger. Exception traces are built as a message line
 * followed by trace lines, and the formatter on the file sinks relies on that split to shorten the
 * paths in the trace part. Independently of this, mask_url cuts a web address down to a chosen
 * level of detail.
 */
#include "fiscora/utils/logging_utils.h"

#include <cstdlib>
#include <cxxabi.h>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <typeinfo>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/platform/platform_config_manager.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/utils/text_utils.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace fiscora {
namespace fs = std::filesystem;
namespace {

// Created on first use and kept for the life of the process. As the loggers made by get_logger
// hold this same sink, a file added later also receives lines from loggers that already exist.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
    static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

// The files now open, keyed by their canonical path, so that configuring the same file twice does
// not write its lines twice. The mutex guards the map.
struct FileOutputs {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::sinks::sink>> by_path;
};

FileOutputs& file_outputs() {
    static FileOutputs outputs;
    return outputs;
}

fs::path home_folder() {
#if defined(_WIN32)
    // A variable that is set but empty counts as unset.
    if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return fs::path(profile);
    return fs::path(".");
#else
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // Without HOME the user database is asked; the current folder is the last resort.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return fs::path(".");
#endif
}

// The level names of the log ("WARNING", not spdlog's "warning").
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    // A pattern formatter clones its custom flags when it is itself cloned, so a flag must be able
    // to produce a copy. This one has no state to carry over.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
            // Trace has no name of its own here and shares DEBUG.
            case spdlog::level::debug: return "DEBUG";
            case spdlog::level::info: return "INFO";
            case spdlog::level::warn: return "WARNING";
            case spdlog::level::err: return "ERROR";
            case spdlog::level::critical: return "CRITICAL";
            default: return "NOTSET";
        }
    }
};

// The source line; 0 for a line written without a source location, so every
// line keeps the same shape.
class LineNumberFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        fmt::format_to(std::back_inserter(dest), "{}", msg.source.empty() ? 0 : msg.source.line);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LineNumberFlag>(); }
};

// typeid on the reference gives the dynamic type, so a derived exception is named and not
// std::exception. If demangling fails, the raw name is used.
std::string type_name(const std::exception& error) {
    const char* raw = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : raw;
    // The demangled text was allocated with malloc, so free must release it, after it has been
    // copied into name. Freeing null does nothing.
    std::free(demangled);
    // std::throw_with_nested wraps the thrown type; show the type the code threw.
    static constexpr std::string_view wrapper = "std::_Nested_exception<";
    // The wrapper prefix and the closing bracket are cut off:
    // std::_Nested_exception<std::runtime_error> becomes std::runtime_error.
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>') name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
}

// Walks the chain of nested exceptions from the outside in, one "Caused by" line per cause.
// rethrow_if_nested simply returns when nothing is nested, which ends the recursion.
void append_nested(std::string& out, const std::exception& error) {
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        out += "\nCaused by: " + type_name(inner) + ": " + inner.what();
        append_nested(out, inner);
    } catch (...) {
        // Something not derived from std::exception has no text to show and cannot be followed
        // further, so the chain stops here.
        out += "\nCaused by: unknown exception";
    }
}

}  // namespace

// --- loggers ----------------------------------------------------------------

spdlog::level::level_enum get_effective_log_level() {
    return EnvUtils::is_dev_environment() ? spdlog::level::debug : spdlog::level::info;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    static std::mutex mutex;
    const auto level = get_effective_log_level();
    // Lookup and registration must be one step: if two threads both missed the name, the second
    // register_logger would throw for a duplicate.
    std::lock_guard lock(mutex);
    auto logger = spdlog::get(name);
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(name, shared_sink());
        // Every line reaches the file at once, as a crash must not lose the last lines.
        logger->flush_on(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    // Set on each call, so an existing logger also takes the current level.
    logger->set_level(level);
    return logger;
}

std::shared_ptr<spdlog::logger> root_logger() { return get_logger("root"); }

// The checks run in order: a run from the source tree logs inside the package folder whatever the
// platform, and the last return serves the platforms not named above it.
fs::path log_folder() {
    if (runtime::runs_from_source_tree()) return runtime::package_folder() / "logs";
    if (PlatformConfigManager::is_macos()) return home_folder() / "Library" / "Logs" / "Fiscora";
    if (PlatformConfigManager::is_linux()) return home_folder() / ".local" / "share" / "fiscora";
    return runtime::program_folder() / "logs";
}

// May be called repeatedly, also with different names: a new path adds a further output, a known
// one adds nothing. The levels are set even when the file could not be opened.
void configure_root_logger(const std::string& file_name) {
    auto root = root_logger();
    {
        auto& outputs = file_outputs();
        std::lock_guard lock(outputs.mutex);
        try {
            const fs::path folder = log_folder();
            fs::create_directories(folder);
            // Different spellings of one path must give the same key, or the file would be opened
            // twice. weakly_canonical also accepts a file that does not exist yet.
            const fs::path file = fs::weakly_canonical(fs::absolute(folder / file_name));
            if (!outputs.by_path.count(file.string())) {
                // false means append, so the lines of earlier runs stay.
                auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
                // The formatter has to be in place before the sink is attached, because other
                // threads may log through the shared sink from that moment.
                sink->set_formatter(std::make_unique<PathHidingFormatter>());
                shared_sink()->add_sink(sink);
                outputs.by_path.emplace(file.string(), sink);
            }
        } catch (const std::exception& e) {
            // The program still runs without its log file.
            std::cerr << "Log file could not be opened: " << e.what() << std::endl;
        }
    }
    const auto level = get_effective_log_level();
    root->set_level(level);
    // Reaches the loggers registered so far, including any that did not come from get_logger.
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(level); });
}

// Detaches the files while the loggers stay usable. Clearing the map also drops its references to
// the sinks and forgets the paths, so a later configure_root_logger opens the files again.
void close_log_files() {
    auto& outputs = file_outputs();
    std::lock_guard lock(outputs.mutex);
    for (auto& [path, sink] : outputs.by_path) {
        sink->flush();
        shared_sink()->remove_sink(sink);
    }
    outputs.by_path.clear();
}

// --- formatter --------------------------------------------------------------

PathHidingFormatter::PathHidingFormatter(std::string pattern) : pattern_(std::move(pattern)) {
    auto inner = std::make_unique<spdlog::pattern_formatter>();
    // Both flags must be known before set_pattern, which compiles the pattern and resolves its
    // flags at that point.
    inner->add_flag<LevelNameFlag>('*');
    inner->add_flag<LineNumberFlag>('&');
    inner->set_pattern(pattern_);
    inner_ = std::move(inner);
}

std::unique_ptr<spdlog::formatter> PathHidingFormatter::clone() const {
    // Rebuilt from the pattern, so the copy gets an inner formatter of its own.
    return std::make_unique<PathHidingFormatter>(pattern_);
}

// A one-line message goes through untouched. Otherwise only the text behind the first newline
// passes through hide_paths.
void PathHidingFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const auto newline = payload.find('\n');
    if (newline == std::string_view::npos) {
        inner_->format(msg, dest);
        return;
    }
    // The first line is the message; what follows is its trace.
    const std::string text = std::string(payload.substr(0, newline + 1)) + hide_paths(payload.substr(newline + 1));
    // The message is const and other sinks may still need it, so a copy gets the new payload. That
    // payload is only a view: text must outlive the format call below.
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(text.data(), text.size());
    inner_->format(copy, dest);
}

// Keeps the last folder and the file name of each quoted path behind the marker: File
// "/srv/app/jobs/run.py" becomes File ".../jobs/run.py". Both kinds of slash count as separators,
// whatever the platform.
std::string PathHidingFormatter::hide_paths(std::string_view trace) {
    static constexpr std::string_view marker = "File \"";
    std::string out;
    out.reserve(trace.size());
    std::size_t pos = 0;
    while (true) {
        const auto start = trace.find(marker, pos);
        if (start == std::string_view::npos) break;
        const auto path_begin = start + marker.size();
        const auto path_end = trace.find('"', path_begin);
        if (path_end == std::string_view::npos || path_end == path_begin) {
            // With an empty path or no closing quote there is nothing to shorten. The text is
            // copied up to and including the marker, and moving pos past it keeps the loop from
            // finding the same marker again.
            out.append(trace.substr(pos, path_begin - pos));
            pos = path_begin;
            continue;
        }
        const std::string_view path = trace.substr(path_begin, path_end - path_begin);
        const auto last = path.find_last_of("/\\");
        const std::string_view file = last == std::string_view::npos ? path : path.substr(last + 1);
        std::string_view folder;
        if (last != std::string_view::npos) {
            const std::string_view parent = path.substr(0, last);
            const auto before = parent.find_last_of("/\\");
            folder = before == std::string_view::npos ? parent : parent.substr(before + 1);
        }
        out.append(trace.substr(pos, path_begin - pos));
        // Empty for a bare name such as run.py and for a file directly under the root such as
        // /run.py; both are written as the name alone.
        if (folder.empty()) {
            out.append(file);
        } else {
            out.append(".../").append(folder).append("/").append(file);
        }
        out.push_back('"');
        pos = path_end + 1;
    }
    out.append(trace.substr(pos));
    return out;
}

// --- traces -----------------------------------------------------------------

std::string exception_trace(const std::exception& error, const char* file, int line, const char* function) {
    std::string out = "Traceback (most recent call last):\n";
    // The quoted File form is what hide_paths searches for; a change to it here needs the same
    // change there. Null pointers are written as empty text.
    out += fmt::format("  File \"{}\", line {}, in {}\n", file ? file : "", line, function ? function : "");
    out += type_name(error) + ": " + error.what();
    append_nested(out, error);
    return out;
}

void log_with_trace(const std::shared_ptr<spdlog::logger>& logger, spdlog::source_loc where,
                    spdlog::level::level_enum level, std::string_view message, std::string_view trace) {
    // Checked first, so a line below the level costs no string building.
    if (!logger || !logger->should_log(level)) return;
    std::string text(message);
    if (!trace.empty()) {
        // This newline is the split that PathHidingFormatter::format looks for.
        text.push_back('\n');
        text.append(trace);
    }
    // Passed as an argument and not as the format string, since braces in the message or trace
    // would be read as placeholders.
    logger->log(where, level, "{}", text);
}

// --- addresses --------------------------------------------------------------

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

struct UrlParts {
    std::string scheme;
    std::string netloc;  // as written, with any user name and password
    std::string path;
    std::string query;
    bool has_query = false;
    std::string fragment;
    bool has_fragment = false;
};

// Takes the address apart from left to right for scheme and host, then cuts fragment and query off
// the rest; what remains is the path. Gives nothing when the host part has only one kind of square
// bracket.
std::optional<UrlParts> split_url(std::string_view url) {
    UrlParts parts;
    if (const auto colon = url.find(':'); colon != std::string_view::npos && colon > 0 &&
                                           ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) {
        bool valid = true;
        for (std::size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(url[i]);
        // A colon behind other characters, as in a/b:c, does not end a scheme, so the text stays
        // whole.
        if (valid) {
            parts.scheme = text_utils::ascii_lower(url.substr(0, colon));
            url.remove_prefix(colon + 1);
        }
    }
    if (url.substr(0, 2) == "//") {
        const auto end = url.find_first_of("/?#", 2);
        parts.netloc = std::string(url.substr(2, end == std::string_view::npos ? end : end - 2));
        url = end == std::string_view::npos ? std::string_view{} : url.substr(end);
        const bool open = parts.netloc.find('[') != std::string::npos;
        const bool close = parts.netloc.find(']') != std::string::npos;
        if (open != close) return std::nullopt;
    }
    // The fragment goes first, because a question mark behind the hash belongs to the fragment and
    // must not start a query.
    if (const auto hash = url.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(url.substr(hash + 1));
        parts.has_fragment = true;
        url = url.substr(0, hash);
    }
    if (const auto question = url.find('?'); question != std::string_view::npos) {
        parts.query = std::string(url.substr(question + 1));
        parts.has_query = true;
        url = url.substr(0, question);
    }
    parts.path = std::string(url);
    return parts;
}

// Host and port without user name and password; nothing when the port is not a port.
std::optional<std::string> host_with_port(const std::string& netloc) {
    // The last @ counts, as a password may hold one itself: u:p@q@host:80 gives host:80.
    const auto at = netloc.rfind('@');
    const std::string host_info = at == std::string::npos ? netloc : netloc.substr(at + 1);
    std::string port;
    // The colons inside an IPv6 address are not port separators, so the search starts at the
    // closing bracket: [::1]:8080 has port 8080.
    if (const auto open = host_info.find('['); open != std::string::npos) {
        const auto close = host_info.find(']', open);
        if (close == std::string::npos) return std::nullopt;
        const auto colon = host_info.find(':', close);
        if (colon != std::string::npos) port = host_info.substr(colon + 1);
    } else if (const auto colon = host_info.find(':'); colon != std::string::npos) {
        port = host_info.substr(colon + 1);
    }
    if (!port.empty()) {
        // At most five digits also keeps stoi below within the range of int.
        if (port.size() > 5) return std::nullopt;
        for (char c : port)
            if (c < '0' || c > '9') return std::nullopt;
        if (std::stoi(port) > 65535) return std::nullopt;
    }
    return host_info;
}

}  // namespace

std::string mask_url(std::string_view address, std::string_view level) {
    if (address.empty()) return "<no-url>";
    std::string mode = text_utils::ascii_lower(level);
    // An unknown level falls back to host, the level that adds nothing behind the location.
    if (mode != "none" && mode != "query" && mode != "path" && mode != "host") mode = "host";

    const auto parts = split_url(address);
    if (!parts) return "<invalid-url>";
    const auto host = host_with_port(parts->netloc);
    if (!host) return "<invalid-url>";

    std::string location = *host;
    std::string path = parts->path;
    if (parts->netloc.empty()) {
        // An address without "//" (such as "example.com/x") has its path in that place.
        location = path;
        path.clear();
    }

    if (mode == "none") {
        // Even unshortened, a user name and password never reach the log.
        std::string out(address);
        if (!parts->netloc.empty() && parts->netloc != *host) {
            // Searching with the two slashes in front finds the host part itself, not the same
            // text further on; at + 2 then keeps the slashes.
            const auto at = out.find("//" + parts->netloc);
            if (at != std::string::npos) out.replace(at + 2, parts->netloc.size(), *host);
        }
        return out;
    }
    std::string out = parts->scheme + "://" + location;
    if (mode == "query") {
        out += path.empty() && !parts->netloc.empty() ? "/" : path;
        if (parts->has_query) out += "?REDACTED";
    } else if (mode == "path") {
        out += "/REDACTED";
    }
    return out;
}

}  // namespace fiscora
