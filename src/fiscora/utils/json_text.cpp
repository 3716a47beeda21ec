#include "fiscora/utils/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fiscora/utils/text_utils.h"

namespace fiscora::json_text {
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

Json parse(std::string_view text) { return boost::json::parse(boost::json::string_view(text.data(), text.size())); }

std::optional<Json> try_parse(std::string_view text, std::string* error) {
    boost::system::error_code ec;
    Json v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
    if (ec) {
        if (error) *error = ec.message();
        return std::nullopt;
    }
    return v;
}

}  // namespace fiscora::json_text
