#include "fiscora/utils/base64_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

namespace fiscora::base64 {
namespace {

constexpr int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether the text holds a byte of 0x20 or below (every blank is one; no
// character of the alphabet is), eight bytes at a time.
bool has_low_byte(std::string_view text) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        if (((w - ONES * 0x21) & ~w & HIGHS) != 0) return true;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) <= 0x20) return true;
    return false;
}

// One table per place in a group, each value already shifted to its place;
// a character outside the alphabet ('=' too) sets the top byte.
struct GroupTables {
    std::uint32_t at[4][256];
    constexpr GroupTables() : at{} {
        for (int c = 0; c < 256; ++c) {
            const int v = value_of(static_cast<char>(c));
            for (int k = 0; k < 4; ++k)
                at[k][c] = v < 0 ? 0xFF000000u : static_cast<std::uint32_t>(v) << (18 - 6 * k);
        }
    }
};
constexpr GroupTables TABLES;

// Whole groups of four characters into three bytes each; `out` has room for
// one byte more than it gets (each group is stored as four bytes, the last
// overwritten by the next group). False on a character outside the alphabet.
bool decode_groups(const char* text, std::size_t size, std::uint8_t* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < size; i += 4, out += 3) {
        const std::uint32_t n = TABLES.at[0][in[i]] | TABLES.at[1][in[i + 1]] | TABLES.at[2][in[i + 2]] |
                                TABLES.at[3][in[i + 3]];
        bad |= n;
        const std::uint32_t bytes = __builtin_bswap32(n << 8);
        std::memcpy(out, &bytes, 4);
    }
    return (bad & 0xFF000000u) == 0;
}

}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string out((size + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Decoded decode(std::string_view text) {
    Decoded out;
    std::string clean;
    if (has_low_byte(text) && std::any_of(text.begin(), text.end(), blank)) {
        clean.reserve(text.size());
        for (char c : text)
            if (!blank(c)) clean += c;
        text = clean;
    }
    if (text.size() % 4 != 0) {
        out.error = DecodeError::padding;
        return out;
    }
    if (text.empty()) return out;
    // The last group by hand (it may hold the padding); the others through
    // the table, which refuses '=' there as any other character outside the
    // alphabet.
    const std::string_view last = text.substr(text.size() - 4);
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = last[k];
        if (c == '=' && k >= 2) {
            v[k] = 0;
            ++pad;
            continue;
        }
        if (pad > 0 || (v[k] = value_of(c)) < 0) {
            out.error = DecodeError::character;
            return out;
        }
    }
    const std::size_t body = text.size() - 4;
    out.bytes.resize(body / 4 * 3 + 3);
    if (!decode_groups(text.data(), body, out.bytes.data())) {
        out.bytes.clear();
        out.error = DecodeError::character;
        return out;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    std::size_t size = body / 4 * 3;
    out.bytes[size++] = static_cast<std::uint8_t>(n >> 16);
    if (pad < 2) out.bytes[size++] = static_cast<std::uint8_t>(n >> 8);
    if (pad < 1) out.bytes[size++] = static_cast<std::uint8_t>(n);
    out.bytes.resize(size);
    return out;
}

Decoded decode_url_safe(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '-') standard += '+';
        else if (c == '_') standard += '/';
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        else standard += c;
    }
    if (standard.size() % 4 == 1) {
        Decoded out;
        out.error = DecodeError::padding;
        return out;
    }
    while (standard.size() % 4 != 0) standard += '=';
    return decode(standard);
}

}  // namespace fiscora::base64
