/*
 * Prints the store's error line and, outside Windows, reads the store file whole and replaces it.
 * File operations that fail throw StoreError, with text built from errno or a std::error_code, so
 * a caller has one exception type to handle. A file that does not exist is no failure: reading it
 * gives an empty optional.
 */
#include "fiscora/utils/platform/config_store_file.h"

#include <iostream>

#if !defined(_WIN32)
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace fiscora::config_store_file {
namespace fs = std::filesystem;

void print_line(const std::string& prefix, const std::string& error) {
    std::cout << prefix << error << std::endl;
}

#if !defined(_WIN32)
namespace {

// Saves errno first, because building the string may change it. On Linux a missing /a/b gives
// "[Errno 2] No such file or directory: '/a/b'".
std::string errno_text(const fs::path& file) {
    const int code = errno;
    return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + file.string() + "'";
}

}  // namespace

std::optional<std::string> read_bytes(const fs::path& file) {
    std::error_code ec;
    // A plain missing file leaves ec clear; ec is set when the state could not be determined, such
    // as a parent folder that may not be searched.
    if (!fs::exists(file, ec)) {
        if (ec) throw StoreError(ec.message());
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw StoreError(errno_text(file));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw StoreError(errno_text(file));
    return bytes;
}

void replace(const fs::path& file, std::string_view bytes) {
    // Kept in the target's own folder, since rename cannot cross file systems. For settings.json
    // and process 42 the name is .settings.json.42.tmp.
    const fs::path temporary =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw StoreError(errno_text(temporary));
    std::size_t written = 0;
    // One write may take only part: if 6 of 10 bytes go out, the next call sends 4 from offset 6.
    // An interrupted call is repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Built before close and unlink, which may overwrite errno.
            const std::string message = errno_text(temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            throw StoreError(message);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string message = errno_text(temporary);
        ::unlink(temporary.c_str());
        throw StoreError(message);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string message = errno_text(file);
        ::unlink(temporary.c_str());
        throw StoreError(message);
    }
}
#endif

}  // namespace fiscora::config_store_file
