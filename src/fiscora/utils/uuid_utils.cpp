/*
 * Turns UUID texts into 128-bit integers and back, and derives name-based UUIDs with OpenSSL's
 * SHA-1. Parsing strips prefixes, then braces, then hyphens, and leaves the digit check to
 * Uint128::from_hex. Bad text gives an empty result, whereas a digest failure in uuid5 throws.
 */
#include "fiscora/utils/uuid_utils.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "fiscora/utils/text_utils.h"

namespace fiscora::uuid_utils {

std::optional<Uint128> parse_uuid(std::string_view text) noexcept {
    // substr clamps at the end, so texts shorter than the prefix simply fail the comparison. Each
    // prefix is optional on its own.
    if (text_utils::ascii_iequals(text.substr(0, 4), "urn:")) text.remove_prefix(4);
    if (text_utils::ascii_iequals(text.substr(0, 5), "uuid:")) text.remove_prefix(5);
    while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
    if (text.size() > 64) return std::nullopt;
    char digits[32];
    std::size_t count = 0;
    for (char c : text) {
        if (c == '-') continue;
        // Stops a 33rd character from being written past the buffer.
        if (count == 32) return std::nullopt;
        digits[count++] = c;
    }
    if (count != 32) return std::nullopt;
    return Uint128::from_hex(std::string_view(digits, 32));
}

Uint128 uuid5(const Uint128& name_space, std::string_view name) {
    std::array<unsigned char, 16> ns{};
    for (int i = 0; i < 8; ++i) {
        // The namespace is hashed most significant byte first, whatever the machine's byte order;
        // another order would give different ids.
        ns[i] = static_cast<unsigned char>(name_space.high() >> (56 - 8 * i));
        ns[8 + i] = static_cast<unsigned char>(name_space.low() >> (56 - 8 * i));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw std::runtime_error("uuid5: cannot create a digest context");
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, ns.data(), ns.size()) == 1 &&
                    EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &digest_size) == 1;
    // Freed before the check below, so the throw does not leak the context.
    EVP_MD_CTX_free(ctx);
    if (!ok || digest_size < 16) throw std::runtime_error("uuid5: SHA-1 digest failed");
    // The high four bits become 5 and the low four stay: 0xA7 turns into 0x57.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Only the first 16 of SHA-1's 20 bytes enter the id.
    std::uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) {
        high = (high << 8) | digest[i];
        low = (low << 8) | digest[8 + i];
    }
    return Uint128(high, low);
}

std::string to_uuid_string(const Uint128& value) {
    const std::string hex = value.to_hex();
    std::string out;
    out.reserve(36);
    // The hex groups start at offsets 0, 8, 12, 16 and 20; with four hyphens the result has 36
    // characters.
    out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-');
    out.append(hex, 12, 4).append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
    return out;
}

}  // namespace fiscora::uuid_utils
