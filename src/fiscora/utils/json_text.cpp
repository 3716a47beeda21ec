#include "fiscora/utils/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "fiscora/utils/text_utils.h"

namespace fiscora::json_text {

std::optional<std::string_view> big_integer_digits(const Json& value) noexcept;

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
    out += "\\u";
    out += HEX[(code >> 12) & 0xF];
    out += HEX[(code >> 8) & 0xF];
    out += HEX[(code >> 4) & 0xF];
    out += HEX[code & 0xF];
}

struct Writer {
    std::string& out;
    const Options& opt;

    void newline(int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(opt.indent) * static_cast<std::size_t>(depth), ' ');
    }

    const char* item_separator() const { return (opt.indent < 0 && opt.spaced) ? ", " : ","; }
    const char* key_separator() const { return (opt.indent >= 0 || opt.spaced) ? ": " : ":"; }

    void write(const Json& v, int depth) {
        switch (v.kind()) {
            case boost::json::kind::null: out += "null"; break;
            case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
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
            case boost::json::kind::double_: out += format_double(v.get_double()); break;
            case boost::json::kind::string: {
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

    void write_array(const JsonArray& a, int depth) {
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : a) {
            if (!first) out += item_separator();
            first = false;
            if (opt.indent >= 0) newline(depth + 1);
            write(item, depth + 1);
        }
        if (opt.indent >= 0) newline(depth);
        out += ']';
    }

    void write_member(const boost::json::key_value_pair& kv, int depth) {
        if (opt.indent >= 0) newline(depth + 1);
        append_string(out, std::string_view(kv.key().data(), kv.key().size()), opt.ensure_ascii);
        out += key_separator();
        write(kv.value(), depth + 1);
    }

    void write_object(const JsonObject& o, int depth) {
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        if (opt.sort_keys) {
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            // std::string_view compares chars as unsigned, so UTF-8 order is code point order.
            std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            bool first = true;
            for (auto* kv : members) {
                if (!first) out += item_separator();
                first = false;
                write_member(*kv, depth);
            }
        } else {
            bool first = true;
            for (const auto& kv : o) {
                if (!first) out += item_separator();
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
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) append_u_escape(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        if (!ensure_ascii) {
            // Copy the run of non-ASCII bytes as it stands.
            std::size_t j = i;
            while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
            out.append(text.data() + i, j - i);
            i = j;
            continue;
        }
        // A malformed byte stands for itself.
        const auto decoded = text_utils::decode_utf8(text, i);
        unsigned cp = decoded ? static_cast<unsigned>(*decoded) : c;
        if (!decoded) ++i;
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
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    // sci is "[-]d[.ddd]e[+-]XX": take sign, digits and exponent apart.
    std::string out;
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out += '-';
        pos = 1;
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (std::size_t k = pos; k < e_pos; ++k)
        if (sci[k] != '.') digits += sci[k];
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int n = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (exponent + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exponent + 1));
        }
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
    return out;
}

void append(std::string& out, const Json& value, const Options& options) {
    Writer{out, options}.write(value, 0);
}

std::string dump(const Json& value, const Options& options) {
    std::string out;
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
    o.indent = indent < 0 ? 0 : indent;
    return dump(value, o);
}

std::string spaced(const Json& value) {
    Options o;
    o.spaced = true;
    return dump(value, o);
}

namespace {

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
    static const ReadErrorCategory category;
    return category;
}

// Builds values like Boost's own parser does, but takes every non-integral
// number (and every integer too long for 64 bits) from its text.
struct ReadHandler {
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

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
        if (!number.empty()) {
            number.append(s.data(), s.size());
            text = number;
        }
        bool ok = true;
        if (integer_text(text)) {
            std::int64_t small = 0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), small);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                st.push_int64(small);  // "-0"
            } else {
                std::string marked(1, BIG_INTEGER_MARK);
                marked.append(text);
                st.push_string(marked);
            }
        } else {
            double value = 0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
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
    options.max_depth = MAX_READ_DEPTH;
    return options;
}

// Reads one value from the start of `text`; `used` gets the bytes taken.
std::optional<Json> read_value(std::string_view text, std::size_t& used, boost::system::error_code& ec) {
    unsigned char temp[4096];
    boost::json::basic_parser<ReadHandler> parser(read_options(), boost::json::storage_ptr(), temp, sizeof temp);
    parser.reset();
    parser.handler().st.reset(boost::json::storage_ptr());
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
    out.value = read_value(text, out.used, ec);
    if (ec) out.error = ec.message();
    return out;
}

Json parse(std::string_view text) {
    boost::system::error_code ec;
    std::size_t used = 0;
    auto value = read_value(text, used, ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) throw boost::system::system_error(ec);
    return std::move(*value);
}

std::optional<Json> try_parse(std::string_view text, std::string* error) {
    boost::system::error_code ec;
    std::size_t used = 0;
    auto value = read_value(text, used, ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) {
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
    if (std::uint64_t large = 0; std::from_chars(digits.data(), end, large).ec == std::errc()) return Json(large);
    std::string marked(1, BIG_INTEGER_MARK);
    marked.append(digits);
    return Json(boost::json::string(marked));
}

std::optional<std::string_view> big_integer_digits(const Json& value) noexcept {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_string();
    if (s.empty() || s[0] != BIG_INTEGER_MARK) return std::nullopt;
    const std::string_view digits(s.data() + 1, s.size() - 1);
    if (!integer_text(digits)) return std::nullopt;
    return digits;
}

}  // namespace fiscora::json_text
