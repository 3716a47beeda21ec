#include "fiscora/models/document_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifdef _WIN32
#include <QSaveFile>
#include <QString>
#else
#include <sys/file.h>
#include <sys/uio.h>
#endif

#include <fmt/format.h>

#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto log = get_logger("fiscora.models.document_store");
    return log;
}

// Parsed tables are kept for at most this many bytes of store files in all;
// the least recently used files are dropped first.
constexpr std::uintmax_t CACHE_BUDGET_BYTES = 160u * 1024u * 1024u;

std::atomic<bool> cross_process_lock{true};

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

#ifdef _WIN32
using StatBuf = struct _stat64;
int fstat_fd(int fd, StatBuf* st) { return _fstat64(fd, st); }
std::int64_t mtime_ns_of(const StatBuf& st) { return static_cast<std::int64_t>(st.st_mtime) * 1000000000LL; }
int open_read(const std::filesystem::path& p) { return _wopen(p.c_str(), _O_RDONLY | _O_BINARY); }
int read_fd(int fd, char* buf, std::size_t n) { return _read(fd, buf, static_cast<unsigned>(n)); }
int close_fd(int fd) { return _close(fd); }
#else
using StatBuf = struct stat;
int fstat_fd(int fd, StatBuf* st) { return ::fstat(fd, st); }
std::int64_t mtime_ns_of(const StatBuf& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}
int open_read(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
ssize_t read_fd(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
int close_fd(int fd) { return ::close(fd); }
#endif

FileIdentity identity_of(const StatBuf& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st)};
}

// Process-wide state of one store file, found by its canonical path.
// Compact text of stored records: per table, the records in the order they
// were last written, each as its whole member with the comma before it.
struct RecordPiece {
    std::string key;
    std::string text;
    // Where the table held the record's key when the piece was last matched
    // to it. The same key memory at the same place is the same record: keys
    // are only freed by removing their record, which a change reports.
    const char* held_key = nullptr;
};
using RecordTexts = std::unordered_map<std::string, std::vector<RecordPiece>>;

struct PathState {
    std::mutex op;  // held for every read and every read-change-write
    std::string canonical;

    // Guarded by `op`.
    bool cached = false;
    FileIdentity identity;
    bool has_content = false;  // false: missing, empty or blank file
    JsonObject tables;
    // The text of each record as this process last wrote it; only beside
    // tables it wrote itself, and only while they are cached.
    RecordTexts pieces;
    std::size_t piece_bytes = 0;

    // Guarded by the registry's mutex.
    std::uint64_t last_use = 0;
    std::uintmax_t cached_bytes = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PathState>> states;
    std::uint64_t clock = 0;
    std::uintmax_t cached_total = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::shared_ptr<PathState> state_for(const std::string& canonical) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.states[canonical];
    if (!slot) {
        slot = std::make_shared<PathState>();
        slot->canonical = canonical;
    }
    return slot;
}

void drop_pieces(PathState& s) {
    s.pieces.clear();
    s.piece_bytes = 0;
}

void drop_cache(PathState& s) {
    s.cached = false;
    s.tables = JsonObject();
    drop_pieces(s);
}

// Called with `self.op` held: records the size of its cache and drops the
// caches of other files (those not busy) until the budget holds.
void account_cache(PathState& self, std::uintmax_t bytes) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.cached_total -= self.cached_bytes;
    self.cached_bytes = bytes;
    r.cached_total += bytes;
    self.last_use = ++r.clock;
    if (r.cached_total <= CACHE_BUDGET_BYTES) return;
    std::vector<PathState*> others;
    for (auto& [path, state] : r.states)
        if (state.get() != &self && state->cached_bytes > 0) others.push_back(state.get());
    std::sort(others.begin(), others.end(), [](auto* a, auto* b) { return a->last_use < b->last_use; });
    for (PathState* other : others) {
        if (r.cached_total <= CACHE_BUDGET_BYTES) break;
        std::unique_lock other_lock(other->op, std::try_to_lock);
        if (!other_lock.owns_lock()) continue;
        drop_cache(*other);
        r.cached_total -= other->cached_bytes;
        other->cached_bytes = 0;
    }
    if (r.cached_total > CACHE_BUDGET_BYTES) {
        // A single file larger than the budget is not kept either.
        drop_cache(self);
        r.cached_total -= self.cached_bytes;
        self.cached_bytes = 0;
    }
}

void forget(PathState& s) {
    drop_cache(s);
    account_cache(s, 0);
}

// Line, column and character position (code points) of a byte offset.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1, chars = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;
        ++chars;
        if (b == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {} (char {})", line, column, chars);
}

std::size_t char_count(std::string_view text, std::size_t bytes) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < bytes && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
    return chars;
}

struct LeadingValue {
    bool complete = false;
    Json value;
    std::size_t end = 0;  // bytes consumed
    std::string error;
};

// The first complete JSON value at the start of `text`.
LeadingValue parse_leading_value(std::string_view text) {
    LeadingValue out;
    auto lead = json_text::parse_leading(text);
    if (!lead.value) {
        out.error = fmt::format("{}: {}", lead.error, position_text(text, lead.used));
        return out;
    }
    out.complete = true;
    out.value = std::move(*lead.value);
    // The reader also takes the blanks behind the value; the value ends before them.
    std::size_t end = lead.used;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t'))
        --end;
    out.end = end;
    return out;
}

std::string describe_parse_error(std::string_view text) {
    const auto lead = json_text::parse_leading(text);
    if (lead.value && lead.used < text.size()) return "Extra data: " + position_text(text, lead.used);
    if (lead.value) return "invalid JSON";
    return fmt::format("{}: {}", lead.error, position_text(text, lead.used));
}

std::string read_text(int fd, std::uint64_t size_hint, const std::string& shown_path) {
    std::string text;
    text.resize(static_cast<std::size_t>(size_hint));
    std::size_t filled = 0;
    // The end of the file is probed into a small buffer: growing the text
    // only to find it would copy the whole file once more.
    char probe[4096];
    for (;;) {
        const bool full = filled == text.size();
        const auto n = full ? read_fd(fd, probe, sizeof probe) : read_fd(fd, text.data() + filled, text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw StoreError(fmt::format("Cannot read the store file {}: {}", shown_path, std::strerror(errno)));
        }
        if (n == 0) break;
        if (full) {
            // The file grew since its size was taken.
            text.resize(filled);
            text.append(probe, static_cast<std::size_t>(n));
            text.resize(text.size() + 65536);
        }
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return text;
}

void check_tables(const JsonObject& tables, const std::string& shown_path) {
    for (const auto& table : tables)
        if (!table.value().is_object())
            throw StoreError(fmt::format("The store file {} is damaged: table \"{}\" is not an object", shown_path,
                                         std::string_view(table.key())));
}

DocId next_id_after(const DocId& id) {
    return id.low() == ~std::uint64_t{0} ? DocId(id.high() + 1, 0) : DocId(id.high(), id.low() + 1);
}

JsonObject* document_object(Json& value) { return value.is_object() ? &value.get_object() : nullptr; }

}  // namespace

// ---------------------------------------------------------------- JSONStorage

struct JSONStorage::State {
    std::shared_ptr<PathState> file;
    std::atomic<bool> closed{false};
};

JSONStorage::JSONStorage(std::filesystem::path path) : path_(std::move(path)), state_(std::make_shared<State>()) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) {
        // Opened for appending: an existing file (made meanwhile) is not cut.
        std::FILE* created = nullptr;
#ifdef _WIN32
        created = _wfopen(path_.c_str(), L"ab");
#else
        created = std::fopen(path_.c_str(), "ab");
#endif
        if (created == nullptr)
            throw StoreError(fmt::format("Cannot create the store file {}: {}", path_.string(), std::strerror(errno)));
        std::fclose(created);
    }
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path_, ec), ec);
    if (ec) canonical = std::filesystem::absolute(path_);
    state_->file = state_for(canonical.string());
}

JSONStorage::~JSONStorage() = default;

void JSONStorage::close() { state_->closed = true; }
void JSONStorage::use_cross_process_lock(bool use) { cross_process_lock = use; }
bool JSONStorage::closed() const { return state_->closed; }

namespace {

// The advisory lock across processes: flock on "<store>.lock" beside the
// file (the store file itself is replaced by each write, so it cannot carry
// the lock). Taken after the process-wide mutex, released before it.
class FileLock {
public:
    FileLock(PathState& file, bool exclusive, const std::string& shown) {
#ifndef _WIN32
        if (!cross_process_lock.load(std::memory_order_relaxed)) return;
        // Opened for each operation: a program may touch many store files,
        // and a descriptor kept for each would run out.
        const std::string lock_path = file.canonical + ".lock";
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            if (exclusive)
                throw StoreError(fmt::format("Cannot lock the store file {}: {}", shown, std::strerror(errno)));
            return;  // a folder that cannot be written: reads go on without the lock
        }
        int rc;
        do rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            throw StoreError(fmt::format("Cannot lock the store file {}: {}", shown, std::strerror(err)));
        }
#else
        (void)file, (void)exclusive, (void)shown;
#endif
    }
    ~FileLock() {
#ifndef _WIN32
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
#endif
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// A file's text as pieces: the short runs between records (in `glue`) and the
// kept texts of the records, written with writev without joining them.
struct FileText {
    struct Part {
        const char* data;  // nullptr: glue_offset into glue
        std::size_t glue_offset;
        std::size_t size;
    };
    std::string glue;
    std::vector<Part> parts;
    std::size_t glue_start = 0;
    std::size_t size = 0;

    void close_glue() {
        if (glue.size() > glue_start) parts.push_back({nullptr, glue_start, glue.size() - glue_start});
        size += glue.size() - glue_start;
        glue_start = glue.size();
    }
    void add(const std::string& piece, std::size_t skip = 0) {
        close_glue();
        parts.push_back({piece.data() + skip, 0, piece.size() - skip});
        size += piece.size() - skip;
    }
    const char* data_of(const Part& part) const { return part.data ? part.data : glue.data() + part.glue_offset; }
};

#ifndef _WIN32
// Closes descriptors on a thread of its own. The last close of a replaced
// file frees its blocks, which takes as long as writing a good part of them;
// a descriptor of the old file, opened before the rename and closed here,
// takes that work off the write. The rename and the new file's fsync are not
// affected, so nothing of the write's durability changes.
class BackgroundCloser {
public:
    static BackgroundCloser& instance() {
        // Never destroyed: the thread may still run while statics go away.
        static auto* closer = new BackgroundCloser();
        return *closer;
    }

    void hand_over(int fd) {
        {
            std::lock_guard lock(mutex_);
            // Closed here when the thread is missing or behind, so
            // descriptors cannot pile up.
            if (running_ && pending_.size() < MAX_PENDING) {
                pending_.push_back(fd);
                fd = -1;
            }
        }
        if (fd >= 0) ::close(fd);
        else wake_.notify_one();
    }

private:
    static constexpr std::size_t MAX_PENDING = 16;

    BackgroundCloser() {
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            running_ = false;
        }
    }

    void run() {
        std::vector<int> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !pending_.empty(); });
                batch.swap(pending_);
            }
            for (int fd : batch) ::close(fd);
            batch.clear();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int> pending_;
    bool running_ = false;
};

// A descriptor of the file about to be replaced, closed in the background.
struct ReplacedFile {
    int fd;
    explicit ReplacedFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReplacedFile() {
        if (fd >= 0) BackgroundCloser::instance().hand_over(fd);
    }
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;
};
#endif

#ifndef _WIN32
// A new file beside a store file, written but not yet renamed over it.
struct TempFile {
    std::string path;
    int fd = -1;
    FileIdentity identity;

    TempFile() = default;
    TempFile(TempFile&& other) noexcept : path(std::move(other.path)), fd(other.fd), identity(other.identity) {
        other.fd = -1;
        other.path.clear();
    }
    TempFile& operator=(TempFile&& other) noexcept {
        if (this != &other) {
            discard();
            path = std::move(other.path);
            fd = other.fd;
            identity = other.identity;
            other.fd = -1;
            other.path.clear();
        }
        return *this;
    }
    // Not renamed: the temporary file goes away.
    ~TempFile() { discard(); }
    void discard() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!path.empty()) ::unlink(path.c_str());
        path.clear();
    }
};

[[noreturn]] void fail_temp(TempFile& temp, int err, const std::string& shown) {
    temp.discard();
    throw StoreError(fmt::format("Cannot write the store file {}: {}", shown, std::strerror(err)));
}

// Writes the text to a new file in the folder of `path` (not yet forced to disk).
TempFile write_temp(const std::filesystem::path& path, const FileText& file_text, const std::string& shown) {
    static std::atomic<unsigned> counter{0};
    TempFile temp;
    for (int attempt = 0; temp.fd < 0; ++attempt) {
        std::string name = fmt::format("{}.{}.{}.tmp", path.string(), ::getpid(), counter++);
        temp.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temp.fd >= 0) temp.path = std::move(name);
        else if (errno != EEXIST || attempt > 100)
            throw StoreError(fmt::format("Cannot write the store file {}: {}", shown, std::strerror(errno)));
    }
    const int fd = temp.fd;
    StatBuf original{};
    if (::stat(path.c_str(), &original) == 0) ::fchmod(fd, original.st_mode & 07777);
    // writev in groups; a short write resumes inside its part.
    [[maybe_unused]] constexpr std::size_t WRITEBACK_STEP = 1 << 20;
    [[maybe_unused]] std::size_t written_total = 0, started = 0;
    std::vector<iovec> vectors;
    vectors.reserve(std::min<std::size_t>(file_text.parts.size(), 1024));
    std::size_t next = 0, skip = 0;
    while (next < file_text.parts.size()) {
        vectors.clear();
        for (std::size_t k = next; k < file_text.parts.size() && vectors.size() < 1024; ++k) {
            const auto& part = file_text.parts[k];
            const std::size_t offset = k == next ? skip : 0;
            vectors.push_back({const_cast<char*>(file_text.data_of(part)) + offset, part.size - offset});
        }
        const auto n = ::writev(fd, vectors.data(), static_cast<int>(vectors.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_temp(temp, errno, shown);
        }
        written_total += static_cast<std::size_t>(n);
#ifdef __linux__
        // The disk starts on what is written while the rest is copied, so
        // that the fsync after waits only for the tail. Only a start: the
        // fsync still forces everything, and reports what failed.
        if (written_total - started >= WRITEBACK_STEP) {
            ::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(written_total - started),
                              SYNC_FILE_RANGE_WRITE);
            started = written_total;
        }
#endif
        // Advance over what was written.
        auto written = static_cast<std::size_t>(n);
        while (written > 0) {
            const std::size_t left = file_text.parts[next].size - skip;
            if (written >= left) {
                written -= left;
                ++next;
                skip = 0;
            } else {
                skip += written;
                written = 0;
            }
        }
        while (next < file_text.parts.size() && file_text.parts[next].size == skip) ++next, skip = 0;
    }
    return temp;
}

// Forces the written file to disk and closes it.
void sync_temp(TempFile& temp, const std::string& shown) {
    if (::fdatasync(temp.fd) != 0) fail_temp(temp, errno, shown);
    StatBuf st{};
    if (fstat_fd(temp.fd, &st) != 0) fail_temp(temp, errno, shown);
    temp.identity = identity_of(st);
    const int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) fail_temp(temp, errno, shown);
}

// Renames the file, forced to disk before, over `path`.
void commit_temp(const std::filesystem::path& path, TempFile& temp, const std::string& shown) {
    const ReplacedFile replaced(path);
    if (::rename(temp.path.c_str(), path.c_str()) != 0) fail_temp(temp, errno, shown);
    temp.path.clear();
}
#endif

// Writes `text` to a new file beside `path`, forces it to disk and renames it
// over `path`; answers the new file's identity. StoreError with the system's
// reason when any step fails (the original file is then untouched).
FileIdentity replace_file(const std::filesystem::path& path, const FileText& file_text, const std::string& shown) {
#ifdef _WIN32
    std::string text;
    text.reserve(file_text.size);
    for (const auto& part : file_text.parts) text.append(file_text.data_of(part), part.size);
    QSaveFile out(QString::fromStdString(path.string()));
    bool ok = out.open(QIODevice::WriteOnly);
    FileIdentity written;
    if (ok) ok = out.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
    if (ok) ok = out.flush();
    if (ok) {
        StatBuf st{};
        ok = fstat_fd(out.handle(), &st) == 0;
        if (ok) written = identity_of(st);
    }
    if (ok) ok = out.commit();
    if (!ok) {
        const std::string reason = out.errorString().toStdString();
        out.cancelWriting();
        throw StoreError(fmt::format("Cannot write the store file {}: {}", shown, reason));
    }
    return written;
#else
    TempFile temp = write_temp(path, file_text, shown);
    sync_temp(temp, shown);
    commit_temp(path, temp, shown);
    return temp.identity;
#endif
}

// Whether two values are written as the same text: the same kinds, members
// in the same order, floats bit for bit (Json's own == takes 0.0 and -0.0,
// or members in another order, as equal).
bool same_text(const Json& a, const Json& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case boost::json::kind::null: return true;
        case boost::json::kind::bool_: return a.get_bool() == b.get_bool();
        case boost::json::kind::int64: return a.get_int64() == b.get_int64();
        case boost::json::kind::uint64: return a.get_uint64() == b.get_uint64();
        case boost::json::kind::double_: {
            const double x = a.get_double(), y = b.get_double();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case boost::json::kind::string: return a.get_string() == b.get_string();
        case boost::json::kind::array: {
            const auto &x = a.get_array(), &y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_text(x[i], y[i])) return false;
            return true;
        }
        case boost::json::kind::object: {
            const auto &x = a.get_object(), &y = b.get_object();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->key() != j->key() || !same_text(i->value(), j->value())) return false;
            return true;
        }
    }
    return false;
}

// The touched keys of one table. Asked once per record of every write, so
// most keys are turned away by a bit mask before the exact look-up.
class KeySet {
public:
    void add(std::string_view key) { keys_.push_back(key); }
    void seal() {
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        for (auto key : keys_) mask_[bit_of(key) / 64] |= std::uint64_t{1} << (bit_of(key) % 64);
    }
    bool contains(std::string_view key) const {
        const std::size_t bit = bit_of(key);
        if ((mask_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
        return std::binary_search(keys_.begin(), keys_.end(), key);
    }
    const std::vector<std::string_view>& keys() const { return keys_; }

private:
    static constexpr std::size_t BITS = 4096;
    // Document ids differ most in their last digits.
    static std::size_t bit_of(std::string_view key) {
        std::uint64_t tail = 0;
        const std::size_t n = std::min<std::size_t>(key.size(), 8);
        std::memcpy(&tail, key.data() + key.size() - n, n);
        const std::uint64_t mixed = (tail ^ (key.size() * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
        return static_cast<std::size_t>(mixed >> 52) % BITS;
    }
    std::vector<std::string_view> keys_;
    std::uint64_t mask_[BITS / 64] = {};
};

struct Access {
    const std::filesystem::path& path;
    PathState& file;
    bool repairs;

    std::string shown() const { return path.string(); }

    // The file's text, from the kept text of every record not touched.
    FileText text_of(const JsonObject& tables, const TouchedRecords& touched, std::size_t size_hint) {
        if (touched.everything || &tables != &file.tables) drop_pieces(file);
        for (const auto& name : touched.tables) file.pieces.erase(name);
        // The touched keys of each table, whose kept text is not used.
        std::unordered_map<std::string_view, KeySet> stale;
        for (const auto& [name, key] : touched.records) stale[name].add(key);
        for (auto& [name, keys] : stale) keys.seal();

        FileText out;
        out.glue.reserve(64 + size_hint / 256);
        out.parts.reserve(16 + size_hint / 256);
        std::string& glue = out.glue;
        RecordTexts next_pieces;
        std::size_t next_bytes = 0;
        // The records serialized anew by this write, by key.
        std::unordered_map<std::string_view, std::pair<const Json*, const std::string*>> written_now;
        glue += '{';
        bool first_table = true;
        for (const auto& table : tables) {
            if (!first_table) glue += ',';
            first_table = false;
            json_text::append_string(glue, table.key());
            glue += ':';
            if (!table.value().is_object()) {
                json_text::append_nested(glue, table.value(), 1);
                continue;
            }
            const JsonObject& records = table.value().get_object();
            if (records.empty()) {
                glue += "{}";
                continue;
            }
            const std::string_view name = table.key();
            std::vector<RecordPiece> none;
            auto found = file.pieces.find(std::string(name));
            std::vector<RecordPiece>& kept = found != file.pieces.end() ? found->second : none;
            const KeySet* touched_keys = nullptr;
            if (auto it = stale.find(name); it != stale.end()) touched_keys = &it->second;
            // Kept pieces are found walking beside the records, as a table
            // keeps its order; a position that does not match (after a
            // removal) falls back to an index of the kept keys not yet taken.
            // Taken pieces give up their key and text to the new list.
            std::unordered_map<std::string, std::size_t> index;
            // First by place: an untouched record at its old place under the
            // same key memory takes its piece without either key being read,
            // which on a month of thousands is most of the time of a write.
            std::vector<bool> touched_at;
            if (touched_keys != nullptr) {
                touched_at.assign(records.size(), false);
                for (const auto touched_key : touched_keys->keys())
                    if (auto it = records.find(touched_key); it != records.end())
                        touched_at[static_cast<std::size_t>(it - records.begin())] = true;
            }
            std::vector<RecordPiece> pieces;
            // Reserved so that no piece moves once its text is in `out`.
            pieces.reserve(records.size());
            std::size_t cursor = 0, place = 0;
            glue += '{';
            bool first = true;
            for (const auto& record : records) {
                const std::size_t at = place++;
                const std::string_view key = record.key();
                RecordPiece* reuse = nullptr;
                if (at < kept.size() && kept[at].held_key == key.data() && !kept[at].text.empty() &&
                    (touched_keys == nullptr || !touched_at[at])) {
                    reuse = &kept[at];
                    cursor = at + 1;
                } else if (!touched_keys || !touched_keys->contains(key)) {
                    if (cursor < kept.size() && !kept[cursor].text.empty() && kept[cursor].key == key) {
                        reuse = &kept[cursor++];
                    } else if (!kept.empty()) {
                        if (index.empty())
                            for (std::size_t k = 0; k < kept.size(); ++k)
                                if (!kept[k].text.empty()) index.emplace(kept[k].key, k);
                        if (auto it = index.find(std::string(key)); it != index.end()) {
                            cursor = it->second + 1;
                            reuse = &kept[it->second];
                        }
                    }
                    if (reuse != nullptr && reuse->text.empty()) reuse = nullptr;  // taken already
                }
                if (reuse != nullptr) {
                    pieces.push_back({std::move(reuse->key), std::move(reuse->text), key.data()});
                    reuse->text.clear();
                } else if (auto same = written_now.find(key);
                           same != written_now.end() && same_text(*same->second.first, record.value())) {
                    // The same record under the same key in an earlier table
                    // (a document and its category's copy): the same text.
                    pieces.push_back({std::string(key), *same->second.second, key.data()});
                } else {
                    // A kept piece is the whole member with the comma before
                    // it (left out for the first), so each record is one part.
                    std::string piece(1, ',');
                    json_text::append_string(piece, key);
                    piece += ':';
                    json_text::append_nested(piece, record.value(), 2);
                    pieces.push_back({std::string(key), std::move(piece), key.data()});
                    written_now.insert_or_assign(key, std::make_pair(&record.value(), &pieces.back().text));
                }
                next_bytes += pieces.back().text.size();
                out.add(pieces.back().text, first ? 1 : 0);
                first = false;
            }
            glue += '}';
            next_pieces.emplace(std::string(name), std::move(pieces));
        }
        glue += '}';
        out.close_glue();
        file.pieces = std::move(next_pieces);
        file.piece_bytes = next_bytes;
        return out;
    }

    // The text to write; StoreError (and the cache dropped) for a value the
    // reader would refuse.
    FileText compose(const JsonObject& tables, const TouchedRecords& touched) {
        try {
            return text_of(tables, touched, file.cached ? file.identity.size : 0);
        } catch (const json_text::WriteError& e) {
            forget(file);
            throw StoreError(fmt::format("Cannot write the store file {}: {}", shown(), e.what()));
        }
    }

    // The cache after the file was replaced with `text` of `tables`.
    void written(const JsonObject& tables, const FileText& text, const FileIdentity& identity) {
        file.cached = true;
        file.identity = identity;
        file.has_content = true;
        if (&tables != &file.tables) file.tables = tables;
        account_cache(file, text.size + file.piece_bytes);
    }

    void write_locked(const JsonObject& tables, const TouchedRecords& touched = TouchedRecords{true, {}, {}}) {
        const FileText text = compose(tables, touched);
        FileIdentity identity;
        try {
            identity = replace_file(path, text, shown());
        } catch (...) {
            forget(file);
            throw;
        }
        written(tables, text, identity);
    }

    // The file's tables, from the cache while the file is unchanged.
    JsonObject& load() {
        const int fd = open_read(path);
        if (fd < 0) {
            if (errno == ENOENT) {
                forget(file);
                file.has_content = false;
                return file.tables;
            }
            const int err = errno;
            forget(file);
            throw StoreError(fmt::format("Cannot open the store file {}: {}", shown(), std::strerror(err)));
        }
        struct Closer {
            int fd;
            ~Closer() { close_fd(fd); }
        } closer{fd};
        StatBuf st{};
        if (fstat_fd(fd, &st) != 0) {
            forget(file);
            throw StoreError(fmt::format("Cannot open the store file {}: {}", shown(), std::strerror(errno)));
        }
        const FileIdentity now = identity_of(st);
        if (file.cached && file.identity == now) {
            account_cache(file, now.size + file.piece_bytes);
            return file.tables;
        }
        forget(file);
        const std::string text = read_text(fd, now.size, shown());
        if (text_utils::trim(text).empty()) {
            file.has_content = false;
            file.tables = JsonObject();
            file.cached = true;
            file.identity = now;
            account_cache(file, 0);
            return file.tables;
        }
        if (auto parsed = json_text::try_parse(text)) {
            if (!parsed->is_object())
                throw StoreError(fmt::format("The store file {} does not hold a JSON object", shown()));
            check_tables(parsed->get_object(), shown());
            file.tables = std::move(parsed->get_object());
            file.has_content = true;
            file.cached = true;
            file.identity = now;
            account_cache(file, now.size);
            return file.tables;
        }
        const std::string message = describe_parse_error(text);
        if (!repairs) throw StoreError(fmt::format("The store file {} is not valid JSON: {}", shown(), message));

        SPDLOG_LOGGER_WARN(logger(), "JSONDecodeError in {}: {}. Attempting auto-repair...", shown(), message);
        LeadingValue lead = parse_leading_value(text);
        std::string reason = lead.error;
        if (lead.complete && !lead.value.is_object()) reason = "the leading JSON value is not an object";
        if (lead.complete && lead.value.is_object()) {
            try {
                check_tables(lead.value.get_object(), shown());
            } catch (const StoreError& e) {
                reason = e.what();
                lead.complete = false;
            }
        }
        if (!lead.complete || !lead.value.is_object()) {
            SPDLOG_LOGGER_ERROR(logger(), "Failed to auto-repair {}: {}", shown(), reason);
            throw StoreError(fmt::format("The store file {} is damaged and cannot be repaired: {}", shown(), reason));
        }
        JsonObject repaired = std::move(lead.value.get_object());
        write_locked(repaired);
        SPDLOG_LOGGER_INFO(logger(), "Successfully repaired {} up to char {}.", shown(), char_count(text, lead.end));
        return file.tables;
    }
};

}  // namespace

std::optional<JsonObject> JSONStorage::read() {
    std::optional<JsonObject> out;
    view([&](const JsonObject& tables) {
        if (state_->file->has_content) out = tables;
    });
    return out;
}

void JSONStorage::write(const JsonObject& tables) {
    if (closed()) throw StoreError(fmt::format("The store {} is closed", path_.string()));
    PathState& file = *state_->file;
    std::lock_guard lock(file.op);
    FileLock across(file, true, path_.string());
    Access{path_, file, repairs()}.write_locked(tables);
}

void JSONStorage::transact(const std::function<bool(JsonObject& tables)>& change) {
    transact_records([&](JsonObject& tables, TouchedRecords& touched) {
        touched.everything = true;
        return change(tables);
    });
}

void JSONStorage::transact_records(const std::function<bool(JsonObject& tables, TouchedRecords& touched)>& change) {
    if (closed()) throw StoreError(fmt::format("The store {} is closed", path_.string()));
    PathState& file = *state_->file;
    std::lock_guard lock(file.op);
    FileLock across(file, true, path_.string());
    Access access{path_, file, repairs()};
    JsonObject& tables = access.load();
    TouchedRecords touched;
    bool write_back = false;
    try {
        write_back = change(tables, touched);
    } catch (...) {
        // The change may have touched the cached tables before it failed.
        forget(file);
        throw;
    }
    if (write_back) access.write_locked(tables, touched);
    else forget(file);  // the cached tables may no longer match the file
}

void JSONStorage::transact_together(const std::vector<std::pair<JSONStorage*, RecordsChange>>& changes,
                                    std::size_t* replaced, const std::vector<CompanionChange>& companions) {
    std::size_t done = 0;
    if (replaced == nullptr) replaced = &done;
    *replaced = 0;
    if (changes.empty()) return;
    if (changes.size() == 1 && companions.empty()) {
        changes.front().first->transact_records(changes.front().second);
        *replaced = 1;
        return;
    }
    // Required changes first, then the companions; `error` is null for the
    // required ones.
    struct Named {
        JSONStorage* storage;
        const RecordsChange* change;
        std::string* error;
    };
    std::vector<Named> all;
    for (const auto& [storage, change] : changes) all.push_back({storage, &change, nullptr});
    for (const auto& companion : companions) {
        if (companion.error == nullptr) throw std::invalid_argument("A companion change needs a place for its error");
        companion.error->clear();
        all.push_back({companion.storage, &companion.change, companion.error});
    }
    for (const auto& named : all)
        if (named.storage->closed()) {
            const std::string message = fmt::format("The store {} is closed", named.storage->path_.string());
            if (named.error == nullptr) throw StoreError(message);
            *named.error = message;
        }
    // Locked in the order of their paths, so that two of these never wait for each other.
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto file_of = [&](std::size_t i) -> PathState& { return *all[i].storage->state_->file; };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return file_of(a).canonical < file_of(b).canonical; });
    for (std::size_t k = 1; k < order.size(); ++k)
        if (&file_of(order[k]) == &file_of(order[k - 1]))
            throw StoreError(fmt::format("The store file {} is named twice in one change", all[order[k]].storage->path_.string()));
    std::vector<std::unique_lock<std::mutex>> locks;
    std::vector<std::unique_ptr<FileLock>> across;
    locks.reserve(order.size());
    across.reserve(order.size());
    for (std::size_t i : order) {
        locks.emplace_back(file_of(i).op);
        try {
            across.push_back(std::make_unique<FileLock>(file_of(i), true, all[i].storage->path_.string()));
        } catch (const std::exception& e) {
            if (all[i].error == nullptr) throw;
            *all[i].error = e.what();  // left out below: its file is not written
            locks.pop_back();
        }
    }

    struct Item {
        Item(Access a, const RecordsChange& c, std::string* f) : access(a), change(c), failure(f) {}
        Access access;
        const RecordsChange& change;
        std::string* failure;  // a companion's: its failure holds nothing back
        JsonObject* tables = nullptr;
        TouchedRecords touched;
        bool write = false;
        FileText text;
#ifndef _WIN32
        TempFile temp;
        std::string error;
#endif
    };
    std::vector<std::unique_ptr<Item>> items;
    items.reserve(all.size());
    for (const auto& named : all)
        if (named.error == nullptr || named.error->empty())  // not closed or unlocked
            items.push_back(std::make_unique<Item>(
                Access{named.storage->path_, *named.storage->state_->file, named.storage->repairs()}, *named.change,
                named.error));
    auto forget_all = [&](std::size_t from) {
        for (std::size_t i = from; i < items.size(); ++i) forget(items[i]->access.file);
    };
    // A companion that fails is dropped from the write, its cache with it.
    auto drop = [&](Item& item, const std::string& why) {
        *item.failure = why;
        item.write = false;
        forget(item.access.file);
#ifndef _WIN32
        item.temp.discard();
#endif
    };
    // In a handler: a required change that fails fails the whole.
    auto fail = [&](Item& item, const std::exception& e) {
        if (item.failure == nullptr) throw;
        drop(item, e.what());
    };
    try {
        for (auto& item : items) {
            try {
                item->tables = &item->access.load();
                item->write = item->change(*item->tables, item->touched);
            } catch (const std::exception& e) {
                fail(*item, e);
            }
        }
        for (auto& item : items) {
            if (!item->write) {
                forget(item->access.file);  // the cached tables may no longer match the file
                continue;
            }
            try {
                item->text = item->access.compose(*item->tables, item->touched);
            } catch (const std::exception& e) {
                fail(*item, e);
            }
        }
    } catch (...) {
        // A change may have touched the cached tables before it failed.
        forget_all(0);
        throw;
    }
#ifndef _WIN32
    try {
        for (auto& item : items) {
            if (!item->write) continue;
            try {
                item->temp = write_temp(item->access.path, item->text, item->access.shown());
            } catch (const std::exception& e) {
                fail(*item, e);
            }
        }
    } catch (...) {
        forget_all(0);
        throw;  // the temporary files written so far go with their items
    }
    // Forced to disk side by side: the waits of the files overlap.
    auto sync = [](Item& item) {
        try {
            sync_temp(item.temp, item.access.shown());
        } catch (const std::exception& e) {
            item.error = e.what();
        }
    };
    std::vector<std::thread> helpers;
    Item* last = nullptr;
    for (auto& item : items) {
        if (!item->write) continue;
        if (last != nullptr) {
            try {
                helpers.emplace_back(sync, std::ref(*last));
            } catch (const std::system_error&) {
                sync(*last);
            }
        }
        last = item.get();
    }
    if (last != nullptr) sync(*last);
    for (auto& helper : helpers) helper.join();
    for (auto& item : items)
        if (item->write && !item->error.empty()) {
            if (item->failure == nullptr) {
                forget_all(0);
                throw StoreError(item->error);
            }
            drop(*item, item->error);
        }
#endif
    // The required files in their order, then the companions.
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = *items[i];
        if (item.failure == nullptr) ++*replaced;
        if (!item.write) continue;
        FileIdentity identity;
        try {
#ifdef _WIN32
            identity = replace_file(item.access.path, item.text, item.access.shown());
#else
            commit_temp(item.access.path, item.temp, item.access.shown());
            identity = item.temp.identity;
#endif
        } catch (const std::exception& e) {
            if (item.failure == nullptr) {
                --*replaced;
                forget_all(i);
                throw;
            }
            fail(item, e);
            continue;
        }
        item.access.written(*item.tables, item.text, identity);
    }
}

void JSONStorage::view(const std::function<void(const JsonObject& tables)>& reader) {
    if (closed()) throw StoreError(fmt::format("The store {} is closed", path_.string()));
    PathState& file = *state_->file;
    std::lock_guard lock(file.op);
    FileLock across(file, false, path_.string());
    Access access{path_, file, repairs()};
    reader(access.load());
}

// ---------------------------------------------------------------- tables

namespace {

const JsonObject* find_table(const JsonObject& tables, const std::string& name) {
    const auto* table = tables.if_contains(name);
    return table != nullptr ? &table->get_object() : nullptr;
}

JsonObject& table_for_change(JsonObject& tables, const std::string& name) {
    auto& table = tables[name];
    if (!table.is_object()) table = JsonObject();
    return table.get_object();
}

constexpr DocId LARGEST_ID(~std::uint64_t{0}, ~std::uint64_t{0});

bool all_digits(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void check_key(std::string_view key, const std::string& shown_path) {
    if (!all_digits(key))
        throw StoreError(fmt::format("The store file {} holds an invalid document id \"{}\"", shown_path, key));
}

Document document_of(std::string_view key, const Json& value, const std::string& shown_path) {
    check_key(key, shown_path);
    if (!value.is_object())
        throw StoreError(fmt::format("The store file {} holds a document that is not an object (id {})", shown_path,
                                     key));
    return Document{Uint128::from_string(key).value_or(DocId()), value.get_object(), std::string(key)};
}

std::vector<std::string> keys_of(const std::vector<DocId>& ids) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) keys.push_back(id.to_string());
    return keys;
}

void merge_into(JsonObject& stored, const JsonObject& members) {
    for (const auto& member : members) stored[member.key()] = member.value();
}

}  // namespace

std::string document_key(std::string_view key_text) {
    if (!all_digits(key_text)) throw StoreError(fmt::format("Invalid document ID \"{}\"", key_text));
    const auto first = key_text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(key_text.substr(first));
}

JsonTable::JsonTable(std::shared_ptr<JSONStorage> storage, std::string name)
    : storage_(std::move(storage)), name_(std::move(name)) {}

std::optional<Document> JsonTable::get(const DocId& doc_id) const { return get_key(doc_id.to_string()); }

bool JsonTable::contains(const DocId& doc_id) const { return contains_key(doc_id.to_string()); }

std::optional<Document> JsonTable::get_key(std::string_view key_text) const {
    std::optional<Document> out;
    const std::string key = document_key(key_text);
    storage_->view([&](const JsonObject& tables) {
        if (const auto* table = find_table(tables, name_))
            if (const auto* value = table->if_contains(key)) out = document_of(key, *value, storage_->path().string());
    });
    return out;
}

bool JsonTable::contains_key(std::string_view key_text) const {
    bool found = false;
    const std::string key = document_key(key_text);
    storage_->view([&](const JsonObject& tables) {
        const auto* table = find_table(tables, name_);
        found = table != nullptr && table->contains(key);
    });
    return found;
}

std::vector<Document> JsonTable::all() const {
    std::vector<Document> out;
    storage_->view([&](const JsonObject& tables) {
        const auto* table = find_table(tables, name_);
        if (table == nullptr) return;
        out.reserve(table->size());
        for (const auto& entry : *table) out.push_back(document_of(entry.key(), entry.value(), storage_->path().string()));
    });
    return out;
}

void JsonTable::for_each(const std::function<void(std::string_view key, const Json& document)>& visitor) const {
    storage_->view([&](const JsonObject& tables) {
        const auto* table = find_table(tables, name_);
        if (table == nullptr) return;
        const std::string shown = storage_->path().string();
        for (const auto& entry : *table) {
            check_key(entry.key(), shown);
            if (!entry.value().is_object())
                throw StoreError(fmt::format("The store file {} holds a document that is not an object (id {})", shown,
                                             std::string_view(entry.key())));
            visitor(entry.key(), entry.value());
        }
    });
}

void JsonTable::view_all(const std::function<void(const std::vector<std::string_view>& keys,
                                                   const std::vector<const Json*>& documents)>& visitor) const {
    storage_->view([&](const JsonObject& tables) {
        std::vector<std::string_view> keys;
        std::vector<const Json*> documents;
        if (const auto* table = find_table(tables, name_)) {
            const std::string shown = storage_->path().string();
            keys.reserve(table->size());
            documents.reserve(table->size());
            for (const auto& entry : *table) {
                check_key(entry.key(), shown);
                if (!entry.value().is_object())
                    throw StoreError(fmt::format("The store file {} holds a document that is not an object (id {})",
                                                 shown, std::string_view(entry.key())));
                keys.emplace_back(entry.key());
                documents.push_back(&entry.value());
            }
        }
        visitor(keys, documents);
    });
}

std::size_t JsonTable::size() const {
    std::size_t count = 0;
    storage_->view([&](const JsonObject& tables) {
        if (const auto* table = find_table(tables, name_)) count = table->size();
    });
    return count;
}

DocId JsonTable::insert(const JsonObject& members, std::optional<DocId> doc_id) {
    if (doc_id) {
        insert_key(doc_id->to_string(), members);
        return *doc_id;
    }
    DocId id;
    storage_->transact_records([&](JsonObject& tables, TouchedRecords& touched) {
        const std::string shown = storage_->path().string();
        DocId highest;
        if (const auto* existing = find_table(tables, name_)) {
            for (const auto& entry : *existing) {
                const std::string_view key = entry.key();
                check_key(key, shown);
                const auto number = Uint128::from_string(key);
                if (!number) throw StoreError(fmt::format("Cannot insert into table {}: document ID {} is the highest "
                                                          "and no higher ID can be held", name_, key));
                highest = std::max(highest, *number);
            }
        }
        if (highest == LARGEST_ID)
            throw StoreError(fmt::format("Cannot insert into table {}: document ID {} is the highest and no higher "
                                         "ID can be held", name_, highest.to_string()));
        id = next_id_after(highest);
        table_for_change(tables, name_)[id.to_string()] = members;
        touched.records.emplace_back(name_, id.to_string());
        return true;
    });
    return id;
}

std::string JsonTable::insert_key(std::string_view key_text, const JsonObject& members) {
    const std::string key = document_key(key_text);
    storage_->transact_records([&](JsonObject& tables, TouchedRecords& touched) {
        JsonObject& table = table_for_change(tables, name_);
        if (table.contains(key)) throw StoreError(fmt::format("Document with ID {} already exists", key));
        table[key] = members;
        touched.records.emplace_back(name_, key);
        return true;
    });
    return key;
}

DocId JsonTable::upsert(const DocId& doc_id, const JsonObject& members) {
    upsert_key(doc_id.to_string(), members);
    return doc_id;
}

std::string JsonTable::upsert_key(std::string_view key_text, const JsonObject& members) {
    const std::string key = document_key(key_text);
    storage_->transact_records([&](JsonObject& tables, TouchedRecords& touched) {
        JsonObject& table = table_for_change(tables, name_);
        auto& stored = table[key];
        if (JsonObject* object = document_object(stored)) {
            merge_into(*object, members);
        } else {
            stored = members;
        }
        touched.records.emplace_back(name_, key);
        return true;
    });
    return key;
}

std::vector<DocId> JsonTable::update(const JsonObject& members, const std::vector<DocId>& doc_ids) {
    update_keys(members, keys_of(doc_ids));
    return doc_ids;
}

std::vector<std::string> JsonTable::update_keys(const JsonObject& members, const std::vector<std::string>& key_texts) {
    std::vector<std::string> keys;
    keys.reserve(key_texts.size());
    for (const auto& key : key_texts) keys.push_back(document_key(key));
    storage_->transact_records([&](JsonObject& tables, TouchedRecords& touched) {
        const auto* existing = find_table(tables, name_);
        for (const auto& key : keys)
            if (existing == nullptr || !existing->contains(key))
                throw StoreError(fmt::format("Document with ID {} does not exist", key));
        JsonObject& table = table_for_change(tables, name_);
        for (const auto& key : keys) {
            auto& stored = table[key];
            if (JsonObject* object = document_object(stored)) merge_into(*object, members);
            else stored = members;
            touched.records.emplace_back(name_, key);
        }
        return true;
    });
    return keys;
}

std::vector<DocId> JsonTable::remove(const std::vector<DocId>& doc_ids) {
    remove_keys(keys_of(doc_ids));
    return doc_ids;
}

std::vector<std::string> JsonTable::remove_keys(const std::vector<std::string>& key_texts) {
    std::vector<std::string> keys;
    keys.reserve(key_texts.size());
    for (const auto& key : key_texts) keys.push_back(document_key(key));
    storage_->transact_records([&](JsonObject& tables, TouchedRecords& touched) {
        const auto* existing = find_table(tables, name_);
        for (const auto& key : keys)
            if (existing == nullptr || !existing->contains(key))
                throw StoreError(fmt::format("Document with ID {} does not exist", key));
        // Rebuilt rather than erased in place: erasing moves the last member
        // into the gap, which would change the stored order.
        JsonObject& table = table_for_change(tables, name_);
        JsonObject kept;
        kept.reserve(table.size());
        for (auto& entry : table)
            if (std::find(keys.begin(), keys.end(), std::string_view(entry.key())) == keys.end())
                kept[entry.key()] = std::move(entry.value());
        table = std::move(kept);
        for (const auto& key : keys) touched.records.emplace_back(name_, key);
        return true;
    });
    return keys;
}

void JsonTable::truncate() {
    storage_->transact_records([&](JsonObject& tables, TouchedRecords& touched) {
        table_for_change(tables, name_) = JsonObject();
        touched.tables.push_back(name_);
        return true;
    });
}

JSONStorage::RecordsChange EnhancedTable::upsert_multiple_change(const std::vector<DocumentInput>& documents,
                                                                  std::vector<std::string>* stored_keys) const {
    for (const auto& document : documents)
        if (!document.value.is_object()) throw StoreError("Document is not a Mapping");
    std::vector<std::string> keys;
    keys.reserve(documents.size());
    std::vector<const DocumentInput*> given;
    given.reserve(documents.size());
    for (const auto& document : documents) {
        if (document.doc_id) keys.push_back(document.doc_id->to_string());
        else if (!document.key.empty()) keys.push_back(document_key(document.key));
        else continue;
        given.push_back(&document);
    }
    if (stored_keys != nullptr) *stored_keys = keys;
    return [name = name_, keys = std::move(keys), given = std::move(given)](JsonObject& tables, TouchedRecords& touched) {
        JsonObject& table = table_for_change(tables, name);
        for (std::size_t i = 0; i < given.size(); ++i) {
            auto& stored = table[keys[i]];
            if (JsonObject* object = document_object(stored)) merge_into(*object, given[i]->value.get_object());
            else stored = given[i]->value;
            touched.records.emplace_back(name, keys[i]);
        }
        return true;
    };
}

std::vector<std::string> EnhancedTable::upsert_multiple_keys(const std::vector<DocumentInput>& documents) {
    if (documents.empty()) return {};
    std::vector<std::string> keys;
    storage_->transact_records(upsert_multiple_change(documents, &keys));
    return keys;
}

std::vector<DocId> EnhancedTable::upsert_multiple(const std::vector<DocumentInput>& documents) {
    const auto keys = upsert_multiple_keys(documents);
    std::vector<DocId> ids;
    ids.reserve(keys.size());
    for (const auto& key : keys) ids.push_back(Uint128::from_string(key).value_or(DocId()));
    return ids;
}

// ---------------------------------------------------------------- stores

JsonDatabase::JsonDatabase(std::filesystem::path path)
    : JsonDatabase(std::make_shared<JSONStorage>(std::move(path))) {}

JsonDatabase::JsonDatabase(std::shared_ptr<JSONStorage> storage) : storage_(std::move(storage)) {}

JsonDatabase::~JsonDatabase() = default;

JsonTable JsonDatabase::table(const std::string& name) const { return JsonTable(storage_, name); }

std::vector<std::string> JsonDatabase::tables() const {
    std::vector<std::string> names;
    storage_->view([&](const JsonObject& tables) {
        for (const auto& entry : tables) names.emplace_back(entry.key());
    });
    return names;
}

std::optional<Document> JsonDatabase::get(const DocId& doc_id) const { return table().get(doc_id); }
bool JsonDatabase::contains(const DocId& doc_id) const { return table().contains(doc_id); }
std::vector<Document> JsonDatabase::all() const { return table().all(); }
std::size_t JsonDatabase::size() const { return table().size(); }
DocId JsonDatabase::insert(const JsonObject& members, std::optional<DocId> doc_id) {
    return table().insert(members, doc_id);
}
DocId JsonDatabase::upsert(const DocId& doc_id, const JsonObject& members) { return table().upsert(doc_id, members); }
std::vector<DocId> JsonDatabase::update(const JsonObject& members, const std::vector<DocId>& doc_ids) {
    return table().update(members, doc_ids);
}
std::vector<DocId> JsonDatabase::remove(const std::vector<DocId>& doc_ids) { return table().remove(doc_ids); }
void JsonDatabase::truncate() { table().truncate(); }
void JsonDatabase::close() { storage_->close(); }
bool JsonDatabase::closed() const { return storage_->closed(); }

DocumentStore::DocumentStore(std::filesystem::path path)
    : JsonDatabase(std::make_shared<SafeJSONStorage>(std::move(path))) {}

EnhancedTable DocumentStore::table(const std::string& name) const { return EnhancedTable(storage_, name); }

}  // namespace fiscora
