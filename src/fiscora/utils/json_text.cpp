/*
 * Writes Boost.JSON values as text and reads them back. The dump functions end in Writer, which
 * walks the tree recursively and passes strings and keys to append_string and finite doubles to
 * write_double. The parse functions share read_value, where Boost's parser calls ReadHandler and
 * that builds the tree on a value stack. Both directions share one convention: an integer too long
 * for 64 bits is held as a string that starts with BIG_INTEGER_MARK and is written back as bare
 * digits.
 */
#include "fiscora/utils/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "fiscora/utils/text_utils.h"

namespace fiscora::json_text {

// Declared ahead because Writer calls it before its definition near the end.
std::optional<std::string_view> big_integer_digits(const Json& value) noexcept;

namespace {

constexpr char HEX[] = "0123456789abcdef";

[[noreturn]] void refuse(const char* what) { throw WriteError(what); }

void append_u_escape(std::string& out, unsigned code) {
    const char text[6] = {'\\', 'u', HEX[(code >> 12) & 0xF], HEX[(code >> 8) & 0xF], HEX[(code >> 4) & 0xF],
                          HEX[code & 0xF]};
    out.append(text, sizeof text);
}

// The escape of an ASCII byte: nullptr for a byte written as it is.
const char* short_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case '\b': return "\\b";
        case '\f': return "\\f";
        default: return nullptr;
    }
}

// One 0x01 and one 0x80 per byte: ONES times a byte value repeats it eight times, and HIGHS picks
// the top bit of each byte.
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// True when one of the eight bytes of `w` is a control character, '"', '\\'
// or above 0x7F.
inline bool word_needs_care(std::uint64_t w) {
    // A byte below 0x20 borrows and gets its top bit set: 0x1F - 0x20 gives 0xFF, while 0x41 -
    // 0x20 gives 0x21. A borrow may also mark the byte above it, but only when there is a real hit
    // below, so the yes or no stays right.
    const std::uint64_t below_space = (w - ONES * 0x20) & ~w;
    // The XOR turns a matching byte into zero, and subtracting one from zero sets its top bit. The
    // backslash test below works the same way.
    const std::uint64_t q = w ^ (ONES * '"');
    const std::uint64_t quote = (q - ONES) & ~q;
    const std::uint64_t b = w ^ (ONES * '\\');
    const std::uint64_t backslash = (b - ONES) & ~b;
    return ((below_space | quote | backslash | w) & HIGHS) != 0;
}

// The end of the run of plain ASCII bytes (no escape, no byte above 0x7F) from `i`.
inline std::size_t plain_run_end(const char* p, std::size_t i, std::size_t n) {
    while (i + 8 <= n) {
        std::uint64_t w;
        // memcpy because p + i need not be aligned for a 64-bit read; the loop condition keeps all
        // eight bytes inside the text.
        std::memcpy(&w, p + i, 8);
        // The word test does not say which byte matched, so the byte loop below goes over this
        // word again and finds the exact place. It also handles the last bytes when fewer than
        // eight remain.
        if (word_needs_care(w)) break;
        i += 8;
    }
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++i;
    }
    return i;
}

// Decodes the well-formed UTF-8 sequence at text[i] (not ASCII); refuses anything else.
inline char32_t checked_code_point(std::string_view text, std::size_t& i) {
    const auto code = text_utils::decode_utf8(text, i);
    // Surrogates are refused even if they decode, since they are halves of a UTF-16 pair and not
    // characters. Callers count on i having moved past the sequence.
    if (!code || (*code >= 0xD800 && *code <= 0xDFFF)) refuse("a string that is not valid UTF-8");
    return *code;
}

// The shortest round-trip text of a finite double, laid out as format_double says.
std::size_t write_double(char* out, double value) {
    char sci_buf[32];
    // Without a precision, to_chars gives the fewest digits that read back to the same double. The
    // rest only rearranges them: 1234.5 arrives as "1.2345e+03", so digits is "12345", n is 5 and
    // exponent is 3.
    const auto r = std::to_chars(sci_buf, sci_buf + sizeof sci_buf, value, std::chars_format::scientific);
    const char* sci = sci_buf;
    const char* sci_end = r.ptr;
    char* o = out;
    if (*sci == '-') {
        *o++ = '-';
        ++sci;
    }
    char digits[24];
    int n = 0;
    const char* e = sci;
    for (; e < sci_end && *e != 'e'; ++e)
        if (*e != '.') digits[n++] = *e;
    int exponent = 0;
    const char* x = e + 1;
    // The sign is handled by hand because from_chars does not accept a leading '+'.
    const bool negative = x < sci_end && *x == '-';
    if (x < sci_end && (*x == '-' || *x == '+')) ++x;
    std::from_chars(x, sci_end, exponent);
    if (negative) exponent = -exponent;
    // Exponents from -4 to 15 are written out in full, others in scientific form: 1e15 becomes
    // 1000000000000000.0, 1e16 becomes 1e+16.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            *o++ = '0';
            *o++ = '.';
            // The exponent counts the place of the first digit: 0.00012 has exponent -4 and so
            // gets three zeros after the point.
            for (int k = 0; k < -exponent - 1; ++k) *o++ = '0';
            std::memcpy(o, digits, static_cast<std::size_t>(n));
            o += n;
        } else if (exponent + 1 >= n) {
            // All digits lie before the point: 1200 has the digits "12" and exponent 3, so 3 + 1 -
            // 2 = 2 zeros follow. The final ".0" lets a reader still tell the number from an
            // integer.
            std::memcpy(o, digits, static_cast<std::size_t>(n));
            o += n;
            for (int k = 0; k < exponent + 1 - n; ++k) *o++ = '0';
            *o++ = '.';
            *o++ = '0';
        } else {
            // The point falls inside the digits: "12345" with exponent 3 splits after four digits
            // into 1234.5.
            std::memcpy(o, digits, static_cast<std::size_t>(exponent + 1));
            o += exponent + 1;
            *o++ = '.';
            std::memcpy(o, digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
            o += n - exponent - 1;
        }
        return static_cast<std::size_t>(o - out);
    }
    *o++ = digits[0];
    if (n > 1) {
        *o++ = '.';
        std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
        o += n - 1;
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, so 1e-7 is written 1e-07.
    if (magnitude < 10) *o++ = '0';
    o = std::to_chars(o, o + 4, magnitude).ptr;
    return static_cast<std::size_t>(o - out);
}

// Holds references to the target string and the options, so it must not outlive either; append and
// append_nested use it as a temporary. A negative indent means one line, zero means line breaks
// without leading spaces.
struct Writer {
    std::string& out;
    const Options& opt;
    std::string_view item_separator;
    std::string_view key_separator;

    // With indentation a line break follows each item separator, so a blank there would be left at
    // the end of the line. After a key the blank is wanted in both the indented and the spaced
    // layout.
    Writer(std::string& o, const Options& options)
        : out(o),
          opt(options),
          item_separator((options.indent < 0 && options.spaced) ? ", " : ","),
          key_separator((options.indent >= 0 || options.spaced) ? ": " : ":") {}

    void newline(int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(opt.indent) * static_cast<std::size_t>(depth), ' ');
    }

    // Appends as it goes, so a refusal deep in the tree leaves the text written so far in `out`.
    void write(const Json& v, int depth) {
        switch (v.kind()) {
            case boost::json::kind::null: out.append("null", 4); break;
            case boost::json::kind::bool_:
                if (v.get_bool()) out.append("true", 4);
                else out.append("false", 5);
                break;
            case boost::json::kind::int64: {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
                out.append(buf, r.ptr);
                break;
            }
            case boost::json::kind::uint64: {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
                out.append(buf, r.ptr);
                break;
            }
            case boost::json::kind::double_: {
                const double d = v.get_double();
                if (!std::isfinite(d)) {
                    if (!opt.allow_nan) refuse("a number that is not finite (NaN or an infinity)");
                    out += format_double(d);
                    break;
                }
                // 40 is ample: the longest result has 24 characters, made of a sign, 17 digits, a
                // point and an exponent such as e-308.
                char buf[40];
                out.append(buf, write_double(buf, d));
                break;
            }
            case boost::json::kind::string: {
                // Has to come before the ordinary string case, or the number would be written in
                // quotes with its mark.
                if (const auto digits = big_integer_digits(v)) {
                    out.append(*digits);
                    break;
                }
                const auto& s = v.get_string();
                append_string(out, std::string_view(s.data(), s.size()), opt.ensure_ascii);
                break;
            }
            case boost::json::kind::array: write_array(v.get_array(), depth); break;
            case boost::json::kind::object: write_object(v.get_object(), depth); break;
        }
    }

    void enter(int depth) const {
        // Bounds the recursion. Only arrays and objects call this, empty ones included. Counting
        // starts at 0, so with a start at 0 exactly MAX_WRITE_DEPTH nested containers are
        // accepted.
        if (depth >= MAX_WRITE_DEPTH) refuse("a value nested too deep");
    }

    void write_array(const JsonArray& a, int depth) {
        enter(depth);
        if (a.empty()) {
            out.append("[]", 2);
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : a) {
            if (!first) out.append(item_separator);
            first = false;
            if (opt.indent >= 0) newline(depth + 1);
            write(item, depth + 1);
        }
        // The closing bracket goes back to the level of the container, one less than its items.
        if (opt.indent >= 0) newline(depth);
        out += ']';
    }

    void write_member(const boost::json::key_value_pair& kv, int depth) {
        if (opt.indent >= 0) newline(depth + 1);
        // Keys go straight to append_string, so the big integer convention applies to values only.
        append_string(out, std::string_view(kv.key().data(), kv.key().size()), opt.ensure_ascii);
        out.append(key_separator);
        write(kv.value(), depth + 1);
    }

    void write_object(const JsonObject& o, int depth) {
        enter(depth);
        if (o.empty()) {
            out.append("{}", 2);
            return;
        }
        out += '{';
        bool first = true;
        if (opt.sort_keys) {
            // Sorts pointers to the members, so the object itself keeps its order and nothing is
            // copied.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            // std::string_view compares chars as unsigned, so UTF-8 order is code point order.
            std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            for (auto* kv : members) {
                if (!first) out.append(item_separator);
                first = false;
                write_member(*kv, depth);
            }
        } else {
            for (const auto& kv : o) {
                if (!first) out.append(item_separator);
                first = false;
                write_member(kv, depth);
            }
        }
        if (opt.indent >= 0) newline(depth);
        out += '}';
    }
};

}  // namespace

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
    const char* p = text.data();
    const std::size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        // Plain characters in one block; valid UTF-8 joins the block when it is kept as it is.
        std::size_t run = i;
        for (;;) {
            run = plain_run_end(p, run, n);
            // The run ends at the end of the text, at an ASCII byte that needs an escape or, with
            // ensure_ascii, at the first byte above 0x7F.
            if (run >= n || ensure_ascii || static_cast<unsigned char>(p[run]) < 0x80) break;
            // Called for its check and for moving `run` along; the code point is not needed,
            // because the bytes are copied unchanged.
            checked_code_point(text, run);
        }
        out.append(p + i, run - i);
        i = run;
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x80) {
            if (const char* escape = short_escape(c)) out.append(escape, 2);
            else append_u_escape(out, c);
            ++i;
            continue;
        }
        // Reached only with ensure_ascii, since otherwise the loop above has already taken these
        // bytes.
        unsigned cp = checked_code_point(text, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

std::string format_double(double value) {
    // These names are not JSON, so Writer asks for them only when allow_nan is set.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[40];
    return std::string(buf, write_double(buf, value));
}

void append(std::string& out, const Json& value, const Options& options) {
    Writer{out, options}.write(value, 0);
}

void append_nested(std::string& out, const Json& value, int outer_depth) {
    const Options compact_form;
    // Starting at outer_depth makes the depth limit count the containers already open around this
    // value.
    Writer{out, compact_form}.write(value, outer_depth);
}

std::string dump(const Json& value, const Options& options) {
    std::string out;
    out.reserve(256);
    append(out, value, options);
    return out;
}

std::string compact(const Json& value) { return dump(value, {}); }

std::string ascii(const Json& value) {
    Options o;
    o.ensure_ascii = true;
    return dump(value, o);
}

std::string indented(const Json& value, int indent) {
    Options o;
    // A negative indent would switch Writer to its one-line layout, so it is raised to 0.
    o.indent = indent < 0 ? 0 : indent;
    return dump(value, o);
}

std::string spaced(const Json& value) {
    Options o;
    o.spaced = true;
    return dump(value, o);
}

namespace {

// Accepts digits with an optional minus: "-12" and "007" pass; "", "-", "+1" and "1.0" do not.
bool integer_text(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

class ReadErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "fiscora.json"; }
    std::string message(int) const override { return "number out of range"; }
};

const boost::system::error_category& read_error_category() {
    // Error categories are compared by address, so there has to be a single instance.
    static const ReadErrorCategory category;
    return category;
}

// Whether the parser's own double for a number text is already the correctly
// rounded one: a plain decimal of at most 15 digits has a mantissa exact in
// a double and a power of ten of at most 1e15, so the parser's one division
// is rounded once, as from_chars would round it.
inline bool exact_as_parsed(std::string_view text) noexcept {
    std::size_t digits = 0;
    bool point = false;
    for (std::size_t i = text.empty() || text.front() != '-' ? 0 : 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') ++digits;
        else if (c == '.' && !point) point = true;
        else return false;
    }
    // Leading zeros count as digits too, so "0.001" has four. A text without a point fails here,
    // which sends long integers on to the integer branch of on_double.
    return point && digits > 0 && digits <= 15;
}

// Builds values like Boost's own parser does, but takes every non-integral
// number (and every integer too long for 64 bits) from its text.
struct ReadHandler {
    // basic_parser reads these limits from its handler and reports an error beyond them.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    // Scalars are pushed as they come, and the end of a container folds its last n entries into
    // one value. At the end of the text a single value is left for release().
    boost::json::value_stack st;
    std::string number;  // the leading pieces of a number split between writes

    ReadHandler(boost::json::storage_ptr sp, unsigned char* buffer, std::size_t size)
        : st(std::move(sp), buffer, size) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, string_view, error_code&) {
        // Pieces kept by on_number_part belong to this number and must not be put before the next
        // one.
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double approximate, string_view s, error_code& ec) {
        std::string_view text(s.data(), s.size());
        // A number that came in pieces must be judged by its whole text, as the last piece alone
        // could look like a short decimal.
        if (!number.empty()) {
            number.append(s.data(), s.size());
            text = number;
        } else if (exact_as_parsed(text)) {
            st.push_double(approximate);
            return true;
        }
        bool ok = true;
        if (integer_text(text)) {
            std::int64_t small = 0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), small);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                st.push_int64(small);  // "-0"
            } else {
                // Kept as text so that no digit is lost: a double could not hold
                // 18446744073709551617 and would end in 616.
                std::string marked(1, BIG_INTEGER_MARK);
                marked.append(text);
                st.push_string(marked);
            }
        } else {
            double value = 0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
            // from_chars gives the same error for too large and too small, so the parser's
            // estimate decides: 1e400 is refused, while -1e-400 keeps its sign as -0.0.
            if (r.ec == std::errc::result_out_of_range) {
                // Underflow reads as zero; overflow is refused.
                if (std::isinf(approximate) || std::fabs(approximate) >= 1.0) ok = false;
                else value = text.front() == '-' ? -0.0 : 0.0;
            } else if (r.ec != std::errc() || !std::isfinite(value)) {
                ok = false;
            }
            if (ok) st.push_double(value);
        }
        number.clear();
        // The parser stops when a handler returns false and passes on the error found in ec, so
        // both have to be set together.
        if (!ok) ec = boost::system::error_code(1, read_error_category());
        return ok;
    }
    bool on_bool(bool b, error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

boost::json::parse_options read_options() {
    boost::json::parse_options options;
    // Only the depth is changed; Boost's defaults still refuse comments and trailing commas.
    options.max_depth = MAX_READ_DEPTH;
    return options;
}

// Reads one value from the start of `text`; `used` gets the bytes taken.
std::optional<Json> read_value(std::string_view text, std::size_t& used, boost::system::error_code& ec,
                               boost::json::storage_ptr storage = {}) {
    // First memory of the value stack, which spares small texts a heap allocation for it. Declared
    // before the parser so that it outlives it.
    unsigned char temp[4096];
    boost::json::basic_parser<ReadHandler> parser(read_options(), boost::json::storage_ptr(), temp, sizeof temp);
    parser.reset();
    // The finished tree allocates from this storage and keeps using it, so it must be set before
    // parsing starts.
    parser.handler().st.reset(std::move(storage));
    // false says that no more text will come, so a number at the very end counts as complete.
    // write_some stops after one value instead of refusing what follows, and `used` lets the
    // callers decide about the rest.
    used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    if (!parser.done()) {
        ec = boost::json::error::incomplete;
        return std::nullopt;
    }
    return parser.handler().st.release();
}

}  // namespace

LeadingValue parse_leading(std::string_view text) {
    LeadingValue out;
    boost::system::error_code ec;
    // Text after the value is no error here; `used` tells the caller where to go on.
    out.value = read_value(text, out.used, ec);
    if (ec) out.error = ec.message();
    return out;
}

Json parse(std::string_view text) {
    boost::system::error_code ec;
    std::size_t used = 0;
    auto value = read_value(text, used, ec);
    // The whole text has to be one value, so "1 2" is refused although its first value was read.
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) throw boost::system::system_error(ec);
    return std::move(*value);
}

std::optional<Json> try_parse(std::string_view text, std::string* error) {
    // A default storage_ptr stands for Boost's default memory resource.
    return try_parse(text, error, boost::json::storage_ptr());
}

std::optional<Json> try_parse(std::string_view text, std::string* error, boost::json::storage_ptr storage) {
    boost::system::error_code ec;
    std::size_t used = 0;
    auto value = read_value(text, used, ec, std::move(storage));
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) {
        // `error` may be null, and on success it is left untouched.
        if (error) *error = ec.message();
        return std::nullopt;
    }
    return value;
}

std::optional<Json> big_integer(std::string_view digits) {
    if (!integer_text(digits)) return std::nullopt;
    const char* end = digits.data() + digits.size();
    // All digits, so a conversion without error took the whole text.
    if (std::int64_t small = 0; std::from_chars(digits.data(), end, small).ec == std::errc()) return Json(small);
    // Takes the narrowest form that fits: 9223372036854775807 is still signed, 9223372036854775808
    // becomes unsigned. from_chars does not take a minus for an unsigned type, so a negative
    // number too small for int64 goes on to the marked string.
    if (std::uint64_t large = 0; std::from_chars(digits.data(), end, large).ec == std::errc()) return Json(large);
    std::string marked(1, BIG_INTEGER_MARK);
    marked.append(digits);
    return Json(boost::json::string(marked));
}

// The view points into the string of `value`, without the mark, and holds only while that value is
// unchanged.
std::optional<std::string_view> big_integer_digits(const Json& value) noexcept {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_string();
    if (s.empty() || s[0] != BIG_INTEGER_MARK) return std::nullopt;
    const std::string_view digits(s.data() + 1, s.size() - 1);
    // A string that starts with the mark but goes on with something else is left an ordinary
    // string.
    if (!integer_text(digits)) return std::nullopt;
    return digits;
}

}  // namespace fiscora::json_text
