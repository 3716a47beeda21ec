#pragma once
// Base64 of the standard alphabet with padding: encoded by OpenSSL's block
// codec, decoded by a table of whole groups.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fiscora::base64 {

// Without line breaks, padded to a multiple of four.
std::string encode(const std::uint8_t* data, std::size_t size);

enum class DecodeError { none, padding, character };

struct Decoded {
    std::vector<std::uint8_t> bytes;
    DecodeError error = DecodeError::none;
};

// Blanks (space, tab, line breaks) anywhere are ignored. `padding`: the rest
// is not a multiple of four characters; `character`: a character outside the
// alphabet, or '=' anywhere but as the last one or two.
Decoded decode(std::string_view text);

// The URL-safe alphabet ('-' and '_' for '+' and '/'), padded or not, as the
// Gmail interface sends it; the standard characters are accepted as well.
Decoded decode_url_safe(std::string_view text);

}  // namespace fiscora::base64
