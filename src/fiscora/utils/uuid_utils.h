#pragma once
// Reading UUID texts as 128-bit integers, and name-based (version 5) UUIDs.
#include <optional>
#include <string>
#include <string_view>

#include "fiscora/utils/uint128.h"

namespace fiscora::uuid_utils {

// The DNS namespace of RFC 4122 (6ba7b810-9dad-11d1-80b4-00c04fd430c8).
inline constexpr Uint128 NAMESPACE_DNS{0x6ba7b8109dad11d1ULL, 0x80b400c04fd430c8ULL};

// The integer of a UUID text: 32 hexadecimal digits in any case, hyphens anywhere,
// optionally inside braces and after a "urn:uuid:" prefix (any case). Nothing
// for any other text.
std::optional<Uint128> parse_uuid(std::string_view text) noexcept;

// The id of a document: the integer of its generation code read as above.
inline std::optional<Uint128> document_id(std::string_view generation_code) noexcept {
    return parse_uuid(generation_code);
}

// Version 5 UUID (SHA-1) of the UTF-8 bytes of `name` in `name_space`.
Uint128 uuid5(const Uint128& name_space, std::string_view name);

// Canonical form: lower-case, hyphenated 8-4-4-4-12.
std::string to_uuid_string(const Uint128& value);

}  // namespace fiscora::uuid_utils
