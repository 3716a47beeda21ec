/*
 * Cleans, checks and converts input from forms, files and DTE documents: text, e-mail addresses,
 * dates, decimal amounts, company names, folder listings and identity numbers, with a network
 * probe besides. Methods that take JSON sort out the type of the value and hand text to their
 * string_view twins. Unusable input mostly gives an empty result, false or today's date, while the
 * decimal conversions throw DecimalError. The date class in the second half is more lenient than
 * the date methods in the first, accepting one-digit days and months. No state is kept between
 * calls.
 */
#include "fiscora/models/utils_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <QChar>
#include <QDate>
#include <QString>

#include "fiscora/utils/text_utils.h"
#include "fiscora/utils/uuid_utils.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace fiscora {

namespace {

// Public resolver used when no setting names another one.
constexpr const char* DEFAULT_PROBE_HOST = "8.8.8.8";
constexpr int DEFAULT_PROBE_PORT = 53;

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string utf8(const QString& text) { return text.toStdString(); }

// Removes white space at both ends, Unicode white space included.
std::string trim(std::string_view text) {
    // The cheap byte-wise trim comes first. The trip through QString is made just when a non-ASCII
    // byte is left at either end, as with a no-break space, and it also removes ASCII blanks that
    // were hidden behind such a character.
    text = text_utils::trim(text, text_utils::ASCII_BLANKS_AND_SEPARATORS);
    if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                          static_cast<unsigned char>(text.back()) >= 0x80)) {
        return utf8(qs(text).trimmed());
    }
    return std::string(text);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_local_char(char c) {
    // strchr also finds the terminating zero of its string, so without the '\0' test a NUL byte in
    // the text would count as a local character.
    return is_ascii_letter(c) || is_ascii_digit(c) || (c != '\0' && std::strchr("._%+-", c) != nullptr);
}
// Masked text is handed back in (subjects, addresses already masked), so "*"
// counts as part of a local part there: masking a masked address changes nothing.
bool is_masked_local_char(char c) { return c == '*' || is_local_char(c); }
bool is_domain_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-'; }

// The end of an address domain that starts at `begin`, or npos: the domain is a run
// of domain characters ending in "." and at least two letters (the longest such).
std::size_t domain_end(std::string_view text, std::size_t begin) {
    std::size_t run_end = begin;
    while (run_end < text.size() && is_domain_char(text[run_end])) ++run_end;
    // The shortest match takes four characters, such as "x.co": one before the dot, the dot and
    // two letters. This also keeps run_end - 3 from falling below begin + 1.
    if (run_end < begin + 4) return std::string_view::npos;
    // Walks back from the last place where two characters still follow the dot. In "x.co.1" the
    // final dot fails, as no two letters come after it, and the earlier one matches, so the domain
    // ends after "x.co".
    for (std::size_t dot = run_end - 3;; --dot) {
        if (text[dot] == '.' && is_ascii_letter(text[dot + 1]) && is_ascii_letter(text[dot + 2])) {
            std::size_t end = dot + 1;
            while (end < text.size() && is_ascii_letter(text[end])) ++end;
            return end;
        }
        // The dot may not be the first character of the domain, so the search ends one place after
        // begin.
        if (dot == begin + 1) break;
    }
    return std::string_view::npos;
}

// The text form of a JSON value as the documents' readers print it.
std::string text_of(const Json& value) {
    switch (value.kind()) {
        case boost::json::kind::string: return std::string(value.get_string());
        case boost::json::kind::int64: return std::to_string(value.get_int64());
        case boost::json::kind::uint64: return std::to_string(value.get_uint64());
        case boost::json::kind::double_: return json_text::format_double(value.get_double());
        // Booleans are printed with a capital, unlike in JSON, where they read true and false.
        case boost::json::kind::bool_: return value.get_bool() ? "True" : "False";
        case boost::json::kind::null: return "";
        default: return json_text::compact(value);
    }
}

// Zero, false, null and empty strings, arrays and objects are false. A string is judged by its
// length alone, so "0" is true.
bool truthy(const Json& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return false;
        case boost::json::kind::bool_: return value.get_bool();
        case boost::json::kind::int64: return value.get_int64() != 0;
        case boost::json::kind::uint64: return value.get_uint64() != 0;
        case boost::json::kind::double_: return value.get_double() != 0.0;
        case boost::json::kind::string: return !value.get_string().empty();
        case boost::json::kind::array: return !value.get_array().empty();
        case boost::json::kind::object: return !value.get_object().empty();
    }
    return false;
}

// The pointer leads into the object, so it is valid just as long as the object lives and is not
// changed.
const Json* member(const JsonObject& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->value();
}

std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_ascii_digit(c)) out.push_back(c);
    }
    return out;
}

// Being [[noreturn]], this can end a branch of a function that returns a value without a return
// statement after it.
[[noreturn]] void conversion_failure(std::string_view shown) {
    throw DecimalError("Cannot convert value to Decimal: " + std::string(shown));
}

// Rounds to two decimals with halves going away from zero, so 2.345 becomes 2.35. A rounding
// failure is reported again with the text the caller started from, so all conversion errors share
// one wording.
Decimal quantized(const Decimal& value, std::string_view shown) {
    try {
        return value.quantize(2, Rounding::HalfUp);
    } catch (const DecimalError&) {
        conversion_failure(shown);
    }
}

bool is_system_entry(std::string_view name) {
    static constexpr std::array<std::string_view, 5> system_names = {".DS_Store", "Thumbs.db", ".localized",
                                                                     ".AppleDouble", ".TemporaryItems"};
    // A leading dot is enough, so hidden files count as system entries too. The comparison with
    // the list is case-sensitive and matters for "Thumbs.db", which has no leading dot.
    if (!name.empty() && name.front() == '.') return true;
    return std::find(system_names.begin(), system_names.end(), name) != system_names.end();
}

// Shared walk behind the folder listings. keep is a plain function pointer, so its lambdas cannot
// capture; whatever they need travels through context. System entries are dropped before keep sees
// them. Names come in the order the file system gives, unsorted.
std::vector<std::string> list_entries(const std::filesystem::path& folder, bool (*keep)(const std::filesystem::directory_entry&, const std::string&, const void*), const void* context) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // A folder that is missing or cannot be opened gives an empty list, the same answer as an
    // empty folder.
    if (ec) return names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        const auto u8 = it->path().filename().u8string();
        std::string name(u8.begin(), u8.end());
        if (is_system_entry(name)) continue;
        if (keep(*it, name, context)) names.push_back(std::move(name));
    }
    // An error in the middle of the walk discards the names found so far, so a caller does not
    // take a partial list for a full one.
    if (ec) return {};
    return names;
}

bool is_subfolder(const std::filesystem::directory_entry& entry) {
    // With an error_code, an entry whose type cannot be read counts as no folder instead of
    // throwing.
    std::error_code ec;
    return entry.is_directory(ec);
}

}  // namespace

std::string UtilsModel::default_probe_host() {
    const char* host = std::getenv("FISCORA_PROBE_HOST");
    return host != nullptr && *host != '\0' ? std::string(host) : std::string(DEFAULT_PROBE_HOST);
}

int UtilsModel::default_probe_port() {
    const char* port = std::getenv("FISCORA_PROBE_PORT");
    if (port != nullptr && *port != '\0') {
        char* end = nullptr;
        const long value = std::strtol(port, &end, 10);
        // The whole variable has to be a number from 1 to 65535. "80x" leaves *end at 'x' and,
        // like "0" or "70000", falls back to the default port.
        if (end != nullptr && *end == '\0' && value > 0 && value < 65536) return static_cast<int>(value);
    }
    return DEFAULT_PROBE_PORT;
}

std::string UtilsModel::obfuscate_email(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_masked_local_char(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t run_end = i;
        while (run_end < text.size() && is_masked_local_char(text[run_end])) ++run_end;
        const std::size_t end = run_end < text.size() && text[run_end] == '@'
                                    ? domain_end(text, run_end + 1)
                                    : std::string_view::npos;
        // No address here. The run is copied whole and the scan resumes behind it, where a
        // following "@" is copied as an ordinary character and the text after it starts a new run.
        if (end == std::string_view::npos) {
            out.append(text.substr(i, run_end - i));
            i = run_end;
            continue;
        }
        const std::size_t local_size = run_end - i;
        out.push_back(text[i]);
        if (local_size <= 2) {
            out.push_back('*');
        } else {
            out.append(local_size - 2, '*');
            out.push_back(text[run_end - 1]);
        }
        out.append(text.substr(run_end, end - run_end));
        i = end;
    }
    return out;
}

// Returns a copy, with an empty object in place of any other type, so callers can look up members
// without testing the type first.
JsonObject UtilsModel::ensure_dict(const Json& value) {
    return value.is_object() ? value.get_object() : JsonObject{};
}

std::string UtilsModel::remove_spaces_and_hyphens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '-') out.push_back(c);
    }
    return out;
}

bool UtilsModel::is_valid_date_format(std::string_view text) {
    // Trimming serves this blank test alone. The parts are cut from the untrimmed text, so "
    // 01/02/2024" fails because its first part has three characters.
    if (trim(text).empty()) return false;
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        // A third slash would need a fourth part; leaving here keeps the write below inside the
        // array.
        if (count == 3) return false;
        parts[count++] = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Days and months need both digits: "1/2/2024" is refused here, although
    // TaxesAnnexesDateFormat::is_valid_format() accepts it.
    if (count != 3 || parts[0].size() != 2 || parts[1].size() != 2 || parts[2].size() != 4) return false;
    for (const auto part : parts) {
        if (!std::all_of(part.begin(), part.end(), is_ascii_digit)) return false;
    }
    auto number = [](std::string_view p) {
        int v = 0;
        for (char c : p) v = v * 10 + (c - '0');
        return v;
    };
    // The parts stand as day, month, year and QDate takes year, month, day. It refuses dates
    // missing from the calendar, such as 30/02/2024.
    return QDate::isValid(number(parts[2]), number(parts[1]), number(parts[0]));
}

std::string UtilsModel::get_today_date_formatted() {
    return utf8(QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy")));
}

std::string UtilsModel::validate_or_default_date(std::string_view text) {
    if (text.empty()) return get_today_date_formatted();
    // is_valid_date_format() does not forgive outer blanks, so they are removed first and the
    // trimmed text is what gets returned.
    std::string trimmed = trim(text);
    return is_valid_date_format(trimmed) ? trimmed : get_today_date_formatted();
}

std::string UtilsModel::validate_or_default_date(const Json& value) {
    if (!value.is_string()) return get_today_date_formatted();
    return validate_or_default_date(std::string_view(value.get_string()));
}

std::string UtilsModel::sanitize_string(std::string_view text, bool keep_spaces, bool for_filename) {
    if (text.empty()) return {};
    // Composed form makes an "é" typed as a letter plus a combining accent equal to the single
    // character, so texts that look alike compare alike.
    QString s = qs(text).normalized(QString::NormalizationForm_C);
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s.at(i).unicode();
        // Control characters turn into spaces rather than vanish, so with keep_spaces "a\tb" ends
        // up as "a b" and not "ab".
        if (c <= 0x1F || c == 0x7F) s[i] = QLatin1Char(' ');
    }
    if (keep_spaces) {
        QString collapsed;
        collapsed.reserve(s.size());
        for (const QChar c : s) {
            // Drops a space that follows a space already kept. Tabs and line breaks were turned
            // into spaces above, so a mixed run of them shrinks to one as well.
            if (c == QLatin1Char(' ') && !collapsed.isEmpty() && collapsed.back() == QLatin1Char(' ')) continue;
            collapsed.append(c);
        }
        s = collapsed.trimmed();
    } else {
        s.remove(QLatin1Char(' '));
    }
    if (for_filename) {
        static const QString forbidden = QStringLiteral("\\/*?:\"<>|");
        QString kept;
        kept.reserve(s.size());
        for (const QChar c : s) {
            if (!forbidden.contains(c)) kept.append(c);
        }
        // Runs after the forbidden characters are gone, since their removal can expose a space or
        // dot at an end: "report.?" first becomes "report." and then "report".
        qsizetype begin = 0, end = kept.size();
        auto strip = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('.'); };
        while (begin < end && strip(kept.at(begin))) ++begin;
        while (end > begin && strip(kept.at(end - 1))) --end;
        s = kept.mid(begin, end - begin);
    }
    return utf8(s);
}

bool UtilsModel::is_valid_email(std::string_view text) {
    if (text.empty()) return false;
    // The check works on the cleaned, lower-case text, not on what was typed, so a true result
    // does not mean the original can be stored as it stands.
    const std::string email = utf8(qs(sanitize_string(text)).toLower());
    const std::size_t at = email.find('@');
    if (at == std::string::npos || at == 0) return false;
    for (std::size_t i = 0; i < at; ++i) {
        if (!is_local_char(email[i])) return false;
    }
    const std::string_view domain = std::string_view(email).substr(at + 1);
    // "@" is not a domain character, so a second one in the address is refused here.
    if (!std::all_of(domain.begin(), domain.end(), is_domain_char)) return false;
    const std::size_t dot = domain.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view top = domain.substr(dot + 1);
    // Top-level labels run from 2 to 63 letters ("online", "photography").
    if (top.size() < 2 || top.size() > 63) return false;
    return std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

Decimal UtilsModel::to_decimal(const Json& value) {
    switch (value.kind()) {
        // Null counts as zero, as empty text does in the overload below, so an absent amount is
        // not an error.
        case boost::json::kind::null: return Decimal::from_scaled(0, -2);
        case boost::json::kind::string:
            // An integer read beyond 64 bits is kept as its digits behind a marker.
            if (const auto digits = json_text::big_integer_digits(value)) return to_decimal(*digits);
            return to_decimal(std::string_view(value.get_string()));
        case boost::json::kind::bool_: return Decimal(value.get_bool() ? 1 : 0).quantize(2);
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: {
            Decimal d;
            // Both steps can fail, the conversion and the rounding. Each reports the value in the
            // text form of text_of().
            try {
                d = Decimal::from_json(value);
            } catch (const DecimalError&) {
                conversion_failure(text_of(value));
            }
            return quantized(d, text_of(value));
        }
        default: conversion_failure(json_text::compact(value));
    }
}

// Works out which mark is the decimal point before parsing, then rounds to two decimals.
// "1.234.567" becomes 1234.567 and gives 1234.57; "1,234.56" and "1.234,56" both give 1234.56.
Decimal UtilsModel::to_decimal(std::string_view text) {
    if (text.empty()) return Decimal::from_scaled(0, -2);
    std::string s = trim(text);
    const auto dots = std::count(s.begin(), s.end(), '.');
    if (dots > 1) {
        // The last dot is the decimal point; the others group thousands.
        const std::size_t last = s.rfind('.');
        std::string rewritten;
        rewritten.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '.' || i == last) rewritten.push_back(s[i]);
        }
        s = std::move(rewritten);
    } else if (s.find(',') != std::string::npos) {
        if (dots == 1) {
            // With one dot and at least one comma, the mark furthest to the right is the decimal
            // point and the other kind is dropped as grouping.
            const bool comma_is_point = s.rfind(',') > s.rfind('.');
            std::string rewritten;
            for (char c : s) {
                if (comma_is_point) {
                    if (c == '.') continue;
                    rewritten.push_back(c == ',' ? '.' : c);
                } else if (c != ',') {
                    rewritten.push_back(c);
                }
            }
            s = std::move(rewritten);
        } else {
            // Without a dot the comma is the decimal point, never a thousands mark: "1,234" is
            // read as 1.234 and gives 1.23.
            std::replace(s.begin(), s.end(), ',', '.');
        }
    }
    const auto parsed = Decimal::parse(s);
    if (!parsed) conversion_failure(s);
    return quantized(*parsed, s);
}

Decimal UtilsModel::to_decimal(const Decimal& value) { return quantized(value, value.to_string()); }

// Goes through the decimal text of the double instead of its binary value, so rounding sees the
// digits a reader would see.
Decimal UtilsModel::to_decimal(double value) {
    const std::string text = json_text::format_double(value);
    const auto parsed = Decimal::parse(text);
    if (!parsed) conversion_failure(text);
    return quantized(*parsed, text);
}

// A version 5 UUID is a hash of namespace and text, so equal texts give equal numbers on any
// machine. Changing the namespace would change every derived id.
Uint128 UtilsModel::string_to_uuid_int(std::string_view text) {
    return uuid_utils::uuid5(uuid_utils::NAMESPACE_DNS, text);
}

// Tries one TCP connection to the host and reports whether it was set up; no data is sent. A
// failed lookup, an invalid port and a timeout all give false.
bool UtilsModel::has_internet_connection(const std::string& host, int port, std::chrono::milliseconds timeout) {
    if (port <= 0 || port > 65535) return false;
    addrinfo hints{};
    // Limiting the lookup to IPv4 is what allows the result to be copied into a sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    sockaddr_in address{};
    // The address is copied because freeaddrinfo() releases the list that owns it.
    std::memcpy(&address, found->ai_addr, sizeof(address));
    freeaddrinfo(found);

#ifdef _WIN32
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) return false;
    // A blocking connect() would wait as long as the system likes. In non-blocking mode it returns
    // at once, and the poll below limits the wait to timeout.
    u_long non_blocking = 1;
    ioctlsocket(fd, FIONBIO, &non_blocking);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        connected = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        WSAPOLLFD pfd{fd, POLLOUT, 0};
        if (WSAPoll(&pfd, 1, static_cast<INT>(timeout.count())) == 1) {
            // Being signalled does not prove success, so the pending socket error has to be zero
            // as well.
            int error = 0;
            int size = sizeof(error);
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
        }
    }
    closesocket(fd);
    return connected;
#else
    // SOCK_CLOEXEC keeps the descriptor out of programs started by another thread in the meantime.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int ready = 0;
        // A signal can interrupt poll() with EINTR, which says nothing about the connection, so
        // the wait is started again.
        do {
            ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            // A refused connection makes the socket writable too. SO_ERROR tells the cases apart:
            // zero means the connection stands.
            int error = 0;
            socklen_t size = sizeof(error);
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
#endif
}

// Shortens a company name to at most 18 characters or to its initials. Legal forms and small words
// go first; what is left is returned whole if it fits. "Distribuidora Comercial Oriental" has 32
// characters and becomes "DCO".
std::string UtilsModel::abbreviate_business_name(std::string_view legal_name) {
    // Forms are removed in this order, so "S.A. DE C.V." has to stand before "S.A.": otherwise the
    // shorter one would match first and leave "C.V." in the name.
    static const std::array<std::u32string_view, 28> forms = {
        U"SOCIEDAD ANÓNIMA", U"SOCIEDAD ANONIMA", U"SOCIEDAD DE RESPONSABILIDAD LIMITADA",
        U"S.A. DE C.V.", U"S.A.", U"S DE RL", U"S. DE R.L.", U"S. DE R.L. DE C.V.", U"S DE RL DE CV",
        U"S DE CV", U"S.A", U"S RL", U"S RL DE CV", U"S DE RL MI", U"SAPI", U"CV", U"SRL", U"SA",
        U"SC", U"LTDA.", U"DE", U"LA", U"EL", U"LOS", U"LAS", U"Y", U"DEL", U"THE"};
    static const std::u32string_view last_form = U"AND";
    static const std::array<std::u32string_view, 9> skipped_words = {U"Y",   U"DE",  U"EL",  U"LA", U"AND",
                                                                     U"DEL", U"LAS", U"LOS", U"THE"};
    auto is_word = [](char32_t c) { return c == U'_' || QChar::isLetterOrNumber(c); };

    // Upper case matches the spelling of the lists. UCS-4 gives one element per code point, so the
    // limit of 18 counts characters and a cut cannot split an encoded one.
    const QList<uint> ucs4 = qs(legal_name).toUpper().toUcs4();
    std::u32string name(ucs4.begin(), ucs4.end());

    auto remove_form = [&](std::u32string_view form) {
        std::u32string out;
        out.reserve(name.size());
        std::size_t i = 0;
        while (i < name.size()) {
            // A form matches between word boundaries only, so "SA" is removed as a word of its own
            // but stays inside "SALA".
            if (name.compare(i, form.size(), form) == 0 && (i == 0 || !is_word(name[i - 1])) &&
                (i + form.size() >= name.size() || !is_word(name[i + form.size()]))) {
                // The space left behind keeps the neighbours apart; they would otherwise merge
                // into one word.
                out.push_back(U' ');
                i += form.size();
            } else {
                out.push_back(name[i++]);
            }
        }
        name = std::move(out);
    };
    for (const auto form : forms) remove_form(form);
    remove_form(last_form);

    std::vector<std::u32string> words;
    std::u32string current;
    for (const char32_t c : name) {
        if (QChar::isSpace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // After the move the string holds an unspecified value, so it has to be cleared before
            // reuse.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));

    auto to_utf8 = [](const std::u32string& text) {
        return utf8(QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())));
    };
    std::u32string joined;
    for (const auto& word : words) {
        if (!joined.empty()) joined.push_back(U' ');
        joined += word;
    }
    if (joined.size() <= 18) return to_utf8(joined);
    std::u32string initials;
    for (const auto& word : words) {
        if (std::find(skipped_words.begin(), skipped_words.end(), word) == skipped_words.end()) {
            initials.push_back(word.front());
        }
    }
    // A single initial says too little. One long word, for example, gives just one, and the first
    // 18 characters are returned instead.
    if (initials.size() >= 2) return to_utf8(initials);
    return to_utf8(joined.substr(0, 18));
}

std::vector<std::string> UtilsModel::filter_system_files(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    kept.reserve(names.size());
    for (const auto& name : names) {
        if (!is_system_entry(name)) kept.push_back(name);
    }
    return kept;
}

std::vector<std::string> UtilsModel::list_valid_dirs(const std::filesystem::path& folder) {
    return list_entries(
        folder, [](const std::filesystem::directory_entry& e, const std::string&, const void*) { return is_subfolder(e); },
        nullptr);
}

std::vector<std::string> UtilsModel::list_valid_files(const std::filesystem::path& folder, std::string_view extension) {
    // Lower-cased once here; the filter lower-cases the file names, so "pdf" also finds "A.PDF".
    // The test looks at the end of the name and adds no dot, and an empty extension lets all
    // regular files through.
    const QString wanted = qs(extension).toLower();
    return list_entries(
        folder,
        [](const std::filesystem::directory_entry& e, const std::string& name, const void* context) {
            std::error_code ec;
            if (!e.is_regular_file(ec)) return false;
            const QString& ext = *static_cast<const QString*>(context);
            return ext.isEmpty() || qs(name).toLower().endsWith(ext);
        },
        &wanted);
}

std::vector<std::string> UtilsModel::list_year_dirs(const std::filesystem::path& folder) {
    return list_entries(
        folder,
        [](const std::filesystem::directory_entry& e, const std::string& name, const void*) {
            // The name is tested before the file system is asked for the entry type, which spares
            // that query for other names.
            return name.size() == 4 && std::all_of(name.begin(), name.end(), is_ascii_digit) && is_subfolder(e);
        },
        nullptr);
}

std::vector<std::string> UtilsModel::list_month_dirs(const std::filesystem::path& folder) {
    return list_entries(
        folder,
        [](const std::filesystem::directory_entry& e, const std::string& name, const void*) {
            if (name.size() != 2 || !is_ascii_digit(name[0]) || !is_ascii_digit(name[1])) return false;
            // Both characters are digits by now, so "07" gives 7, while "00" and "13" are refused.
            const int month = (name[0] - '0') * 10 + (name[1] - '0');
            return month >= 1 && month <= 12 && is_subfolder(e);
        },
        nullptr);
}

// A folder holding nothing but system entries counts as empty. So does one that cannot be read,
// because list_entries() returns an empty list for it; true is therefore no proof that the folder
// exists.
bool UtilsModel::is_dir_empty(const std::filesystem::path& folder) {
    return list_entries(
               folder, [](const std::filesystem::directory_entry&, const std::string&, const void*) { return true; },
               nullptr)
        .empty();
}

std::string UtilsModel::extract_item_descriptions(const Json& items, std::string_view separator,
                                                  std::string_view member_name) {
    if (!truthy(items)) return {};
    if (!items.is_array()) return {};
    std::string out;
    bool first = true;
    for (const Json& item : items.get_array()) {
        // One item that is not an object voids the whole result, including texts already gathered.
        if (!item.is_object()) return {};
        const Json* value = member(item.get_object(), member_name);
        // Skipped before the separator is written, so items without a text leave no doubled
        // separators: "a", "" and "b" joined by ", " give "a, b".
        if (value == nullptr || !truthy(*value)) continue;
        if (!first) out.append(separator);
        out += text_of(*value);
        first = false;
    }
    return out;
}

// Picks the other party's block of the document, which depends on the document type and on the
// side the user is on. The keys are tried in order and the first non-empty object is returned as a
// copy; if none fits, the result is empty.
JsonObject UtilsModel::get_dte_subject_data(const Json& dte, std::string_view dte_type, bool is_purchase) {
    if (!dte.is_object()) return {};
    const JsonObject& doc = dte.get_object();
    std::array<std::string_view, 2> keys{};
    std::size_t count = 0;
    if (dte_type == "15") {
        keys = is_purchase ? std::array<std::string_view, 2>{"emisor", "donatario"}
                           : std::array<std::string_view, 2>{"receptor", "donante"};
        count = 2;
    } else if (dte_type == "14") {
        keys = is_purchase ? std::array<std::string_view, 2>{"receptor", "sujetoExcluido"}
                           : std::array<std::string_view, 2>{"emisor", ""};
        // A type 14 sale has a single candidate, so the count keeps the empty second key from
        // being looked up.
        count = is_purchase ? 2 : 1;
    } else {
        keys[0] = is_purchase ? "emisor" : "receptor";
        count = 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Json* block = member(doc, keys[i]);
        if (block != nullptr && block->is_object() && !block->get_object().empty()) return block->get_object();
    }
    return {};
}

// Sorts the identity numbers of a subject into nit, dui and nrc, and picks one as the main
// document. The type and purchase arguments are unnamed and have no influence. numDocumento is
// handled first, so that the nit member can correct what it set.
SubjectDocuments UtilsModel::get_dte_subject_documents_priority(const Json& subject, std::string_view, bool) {
    SubjectDocuments result;
    if (!subject.is_object()) return result;
    const JsonObject& block = subject.get_object();
    // Absent and null members count alike, and numbers are turned into text, so a number written
    // without quotes is handled like a string.
    auto present_text = [&](std::string_view key) -> std::optional<std::string> {
        const Json* v = member(block, key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        return text_of(*v);
    };
    const auto nit_raw = present_text("nit");
    const auto nrc_raw = present_text("nrc");
    const auto num_raw = present_text("numDocumento");
    const std::string tipo = trim(present_text("tipoDocumento").value_or(""));
    const bool num_given = num_raw && !trim(*num_raw).empty();
    const bool nit_given = nit_raw && !trim(*nit_raw).empty();

    if (nrc_raw) {
        std::string nrc = trim(remove_spaces_and_hyphens(*nrc_raw));
        if (!nrc.empty()) result.nrc = std::move(nrc);
    }
    if (num_given) {
        const std::string digits = digits_of(*num_raw);
        const std::string compact = remove_spaces_and_hyphens(*num_raw);
        // The declared type decides the field, and the digit count settles the rest: nine digits
        // go to dui and fourteen to nit. With no type the count decides alone. With another type
        // neither field is set here, though the number can still become the main document.
        if (tipo == "13") {
            result.dui = digits.size() == 9 ? digits : compact;
        } else if (tipo == "36") {
            if (digits.size() == 14) result.nit = digits;
            else if (digits.size() == 9) result.dui = digits;
            else result.nit = compact;
        } else if (tipo.empty()) {
            if (digits.size() == 9) result.dui = digits;
            else if (digits.size() == 14) result.nit = digits;
        }
    }
    if (nit_given) {
        const std::string digits = digits_of(*nit_raw);
        if (digits.size() == 14) {
            result.nit = digits;
        } else if (digits.size() == 9) {
            result.dui = digits;
            // A nine-digit value in the nit member is filed as dui, and a nit taken from
            // numDocumento is dropped so that the two do not stand side by side.
            result.nit.reset();
        } else if (!result.nit && !result.dui) {
            // A nit of unusual length is kept as a last resort, when nothing better was found in
            // numDocumento.
            result.nit = remove_spaces_and_hyphens(*nit_raw);
        }
    }
    std::string chosen;
    // A number with a declared type wins over nit, and nit wins over a number without one. With
    // nit "A-1" and an untyped numDocumento "B-2" the result is "A1".
    if (!tipo.empty() && num_given) chosen = *num_raw;
    else if (nit_given) chosen = *nit_raw;
    else if (num_given) chosen = *num_raw;
    else if (result.dui) chosen = *result.dui;
    else if (result.nit) chosen = *result.nit;
    result.subject_document = remove_spaces_and_hyphens(chosen);
    return result;
}

// --- TaxesAnnexesDateFormat ---------------------------------------------------

namespace {

// Empty text is refused explicitly, since std::all_of is true for an empty range.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

std::string only_digits(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (is_ascii_digit(c)) out.push_back(c);
    }
    return out;
}

// Empty input would become "0", so callers make sure first that there is a digit to pad.
std::string pad2(std::string_view part) { return part.size() >= 2 ? std::string(part) : "0" + std::string(part); }

// Has no overflow check of its own; the caller limits the length before calling.
int to_int(std::string_view digits) {
    int v = 0;
    for (const char c : digits) v = v * 10 + (c - '0');
    return v;
}

// Gives one part more than there are slashes, empty ones included: "5//" gives "5", "" and "". The
// parts are views into text, which has to outlive them.
std::vector<std::string_view> split_slashes(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// The text form of any value, as the annex cells show it.
std::string plain_text(const Json& value) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_null()) return {};
    if (value.is_bool()) return value.get_bool() ? "True" : "False";
    return json_text::compact(value);
}

// Zero and false are values, not empty ones, so they still show up in a cell.
bool is_empty_value(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_string().empty()) ||
           (value.is_array() && value.get_array().empty()) || (value.is_object() && value.get_object().empty());
}

}  // namespace

std::string TaxesAnnexesDateFormat::format_datetime(const std::chrono::year_month_day& date) {
    char out[16];
    std::snprintf(out, sizeof out, "%02u/%02u/%04d", static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
    return out;
}

std::string TaxesAnnexesDateFormat::format_datetime(const std::chrono::local_seconds& date_time) {
    // floor, unlike a plain cast, rounds towards the past, so a time before 1970 stays on its own
    // day.
    return format_datetime(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(date_time)});
}

// Rearranges a date without checking it against the calendar. "2024-03-05T10:00" gives
// "05/03/2024" and "5/3/2024" gives the same; text in another shape comes back trimmed.
std::string TaxesAnnexesDateFormat::format_datetime(std::string_view text) {
    const std::string s = trim(text);
    if (s.empty()) return {};
    // The length is tested first, which keeps the indexing and the substr() calls below inside the
    // string.
    if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
        // Trimming allows for months and days padded with a blank: "2024- 3- 5" also ends up as
        // "05/03/2024".
        const std::string month = trim(std::string_view(s).substr(5, 2));
        const std::string day = trim(std::string_view(s).substr(8, 2));
        if (all_digits(month) && all_digits(day)) return pad2(day) + "/" + pad2(month) + "/" + s.substr(0, 4);
    }
    if (s.find('/') != std::string::npos) {
        const auto parts = split_slashes(s);
        if (parts.size() == 3 && all_digits(parts[0]) && all_digits(parts[1]) && all_digits(parts[2])) {
            return pad2(parts[0]) + "/" + pad2(parts[1]) + "/" + std::string(parts[2]);
        }
    }
    return s;
}

std::string TaxesAnnexesDateFormat::format_datetime(const Json& value) {
    if (is_empty_value(value)) return {};
    if (value.is_string()) return format_datetime(std::string_view(value.get_string()));
    return plain_text(value);
}

std::string TaxesAnnexesDateFormat::get_today_formatted() { return UtilsModel::get_today_date_formatted(); }

// Accepts one-digit days and months and blanks around the parts, so a valid text need not be in
// the padded form yet; validate_or_default() adds the zeros.
bool TaxesAnnexesDateFormat::is_valid_format(std::string_view text) {
    const auto parts = split_slashes(text);
    if (parts.size() != 3) return false;
    std::string p[3];
    for (int i = 0; i < 3; ++i) {
        p[i] = trim(parts[i]);
        if (!all_digits(p[i])) return false;
    }
    // The length limits come before to_int() and keep its result within four digits, so it cannot
    // overflow.
    if (p[0].size() > 2 || p[1].size() > 2 || p[2].size() != 4) return false;
    const int year = to_int(p[2]);
    // std::chrono counts year 0 as valid, so it has to be refused separately.
    if (year == 0) return false;
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(to_int(p[1]))},
                                           std::chrono::day{static_cast<unsigned>(to_int(p[0]))}};
    // ok() refuses a zero day or month and dates such as 29/02/2023.
    return date.ok();
}

bool TaxesAnnexesDateFormat::is_valid_format(const Json& value) {
    return value.is_string() && is_valid_format(std::string_view(value.get_string()));
}

std::string TaxesAnnexesDateFormat::validate_or_default(std::string_view text) {
    if (text.empty() || !is_valid_format(text)) return get_today_formatted();
    const auto parts = split_slashes(text);
    for (const auto part : parts) {
        // A valid text with blanks around a part is returned exactly as given; padding is applied
        // to clean parts only, turning "5/3/2024" into "05/03/2024".
        if (trim(part).size() != part.size()) return std::string(text);
    }
    return pad2(parts[0]) + "/" + pad2(parts[1]) + "/" + std::string(parts[2]);
}

std::string TaxesAnnexesDateFormat::validate_or_default(const Json& value) {
    if (!value.is_string()) return get_today_formatted();
    return validate_or_default(std::string_view(value.get_string()));
}

// Formats a date while it is being typed, so the result may be incomplete. Without slashes the
// digits are split by position: "150" gives "15/0" and "15032024" gives "15/03/2024". With slashes
// the typed divisions are respected.
std::string TaxesAnnexesDateFormat::format_date_digits(std::string_view typed) {
    if (trim(typed).empty()) return {};
    if (typed.find('/') == std::string_view::npos) {
        const std::string d = only_digits(typed).substr(0, 8);
        if (d.size() <= 2) return d;
        if (d.size() <= 4) return d.substr(0, 2) + "/" + d.substr(2);
        return d.substr(0, 2) + "/" + d.substr(2, 2) + "/" + d.substr(4);
    }
    std::string kept;
    for (const char c : typed) {
        if (is_ascii_digit(c) || c == '/') kept.push_back(c);
    }
    kept.resize(std::min<std::size_t>(kept.size(), 10));
    const auto parts = split_slashes(kept);
    const std::size_t slashes = parts.size() - 1;
    std::string day = only_digits(parts[0]).substr(0, 2);
    std::string month;
    std::string overflow;
    if (parts.size() > 1) {
        const std::string second = only_digits(parts[1]);
        month = second.substr(0, 2);
        // Digits typed past the month move on to the year when no second slash was typed:
        // "15/032024" gives "15/03/2024".
        if (second.size() > 2) overflow = second.substr(2);
    }
    const std::string year = parts.size() > 2 ? only_digits(parts[2]).substr(0, 4) : overflow.substr(0, 4);
    const bool first_separator = slashes >= 1;
    const bool second_separator = slashes >= 2 || !year.empty();
    // A part is padded once something follows it, because before that a second digit may still
    // come. "5/3" gives "05/3", and "5/3/" gives "05/03/".
    if (first_separator && !day.empty()) day = pad2(day);
    if (second_separator && !month.empty()) month = pad2(month);
    std::string out = day;
    if (first_separator || !month.empty() || !year.empty()) out += '/';
    out += month;
    // out cannot be empty here, since a second separator implies that the first was written. With
    // no month the slash is not doubled, so "5//" gives "05/".
    if (second_separator && out.back() != '/') out += '/';
    out += year;
    out.resize(std::min<std::size_t>(out.size(), 10));
    return out;
}

std::string TaxesAnnexesDateFormat::format_date_digits(const Json& value) {
    if (value.is_null()) return {};
    // The temporary string lives until the end of this full expression, so the view passed on is
    // valid throughout the call.
    return format_date_digits(std::string_view(plain_text(value)));
}

std::size_t TaxesAnnexesDateFormat::count_digits(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_ascii_digit));
}

std::size_t TaxesAnnexesDateFormat::count_digits(const Json& value) { return count_digits(plain_text(value)); }

}  // namespace fiscora
