#pragma once
// The one JSON text writer of the program. Boost's own serializer prints 1.005
// as 1.005E0 and cannot indent, so every text form goes through here.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace fiscora {

using Json = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;

namespace json_text {

struct Options {
    int indent = -1;            // -1: one line; 0 or more: newlines with that many blanks per level
    bool ensure_ascii = false;  // every non-ASCII character as \uXXXX (surrogate pairs past the BMP)
    bool spaced = false;        // one-line form with ", " and ": "
    bool sort_keys = false;     // object members sorted by code point
    bool allow_nan = false;     // NaN and the infinities as format_double writes them (for messages only)
};

// Every form refuses what the reader would refuse, with WriteError: a
// number that is not finite (unless Options::allow_nan), a string or key that is not valid UTF-8, and
// containers nested deeper than MAX_WRITE_DEPTH.
inline constexpr int MAX_WRITE_DEPTH = 256;

class WriteError : public std::runtime_error {
public:
    explicit WriteError(const std::string& what) : std::runtime_error("Cannot write JSON text: " + what) {}
};

// Writes `value` in the given form.
std::string dump(const Json& value, const Options& options = {});
void append(std::string& out, const Json& value, const Options& options = {});
// The store form of a value that will stand inside `outer_depth` containers
// (the depth limit counts them).
void append_nested(std::string& out, const Json& value, int outer_depth);

// The store form: compact, non-ASCII written as UTF-8.
std::string compact(const Json& value);
// The codec form: compact, every non-ASCII character escaped.
std::string ascii(const Json& value);
// Indented with `indent` blanks, ": " after keys, non-ASCII as UTF-8.
std::string indented(const Json& value, int indent = 2);
// One line with ", " and ": ".
std::string spaced(const Json& value);

// A float in its shortest round-trip text: fixed for decimal exponents -4 to 15,
// scientific otherwise ("1e-05", "1e+16"); an integral value keeps ".0".
// NaN and the infinities give "NaN", "Infinity", "-Infinity".
std::string format_double(double value);

// A string literal with its quotes, escaped as in the forms above
// (WriteError for text that is not valid UTF-8).
void append_string(std::string& out, std::string_view text, bool ensure_ascii = false);

// The reader. Every number is taken from its own text: integers within 64
// bits as int64/uint64, longer integers digit for digit (see big_integer),
// other numbers as doubles correctly rounded (std::from_chars); a number
// beyond the double range is refused (an underflow reads as zero). Strings
// must be valid UTF-8. Containers may nest MAX_READ_DEPTH deep, well above
// what the writer produces.
inline constexpr int MAX_READ_DEPTH = 1024;

// Parses text (throws boost::system::system_error on bad input).
Json parse(std::string_view text);
// Parses text; nothing (and the message in `error`) on bad input.
std::optional<Json> try_parse(std::string_view text, std::string* error = nullptr);
// The same with the value's memory from `storage` (a monotonic resource
// makes a value that is read and dropped much cheaper to build).
std::optional<Json> try_parse(std::string_view text, std::string* error, boost::json::storage_ptr storage);

// The first complete value at the start of `text`: `used` gets the bytes
// taken, the value and the blanks behind it. Nothing (and the message and the
// byte offset where reading stopped) on bad input.
struct LeadingValue {
    std::optional<Json> value;
    std::size_t used = 0;
    std::string error;
};
LeadingValue parse_leading(std::string_view text);

// Integers beyond 64 bits have no kind of their own in Json: they are kept as
// a string value of their digits behind the marker byte 0xFF, which valid
// UTF-8 never holds, so no text read or given can be taken for one. Every
// form writes them back as bare integers.
inline constexpr char BIG_INTEGER_MARK = '\xFF';
// A value for the integer written as `digits` (an optional '-' and decimal
// digits); nothing when the text is not an integer.
std::optional<Json> big_integer(std::string_view digits);
// The digits of a value made by big_integer; nothing for any other value.
std::optional<std::string_view> big_integer_digits(const Json& value) noexcept;

}  // namespace json_text
}  // namespace fiscora
