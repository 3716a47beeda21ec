#pragma once
// Small byte-level text helpers shared by the program and the kestrin module:
// trimming by a blank set, ASCII case mapping and UTF-8 checks. Standard types
// only; no other module of the program and no Qt, so kestrin can compile it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fiscora::text_utils {

// The blanks of isspace in the "C" locale: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view ASCII_BLANKS = " \t\n\v\f\r";
// Space, \t, \n and \r: the blanks JSON allows between tokens, and those
// around a field of an HTTP header line.
inline constexpr std::string_view JSON_BLANKS = " \t\n\r";
// ASCII_BLANKS and the information separators U+001C to U+001F, which Unicode
// white-space rules for text stripping also count as blanks.
inline constexpr std::string_view ASCII_BLANKS_AND_SEPARATORS = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

// True for a byte of ASCII_BLANKS.
bool is_ascii_blank(char c) noexcept;

// `text` without the bytes of `blanks` at either end. Bytes of 0x80 and above
// are never blanks here.
std::string_view trim(std::string_view text, std::string_view blanks = ASCII_BLANKS) noexcept;

// True when every byte is below 0x80.
bool is_ascii(std::string_view text) noexcept;

// Only A-Z and a-z are mapped; every other byte (UTF-8 ones included) stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal apart from the case of A-Z / a-z.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Decodes the UTF-8 sequence that starts at text[i] and moves `i` past it.
// Gives nothing and leaves `i` when the bytes there start no such sequence
// (a continuation byte, C0, C1, F5-FF, a missing continuation byte, an
// overlong form, or a value above U+10FFFF). An encoded surrogate
// (U+D800-U+DFFF as three bytes) is decoded like any three-byte sequence.
// `i` must be below text.size().
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) noexcept;

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace fiscora::text_utils
