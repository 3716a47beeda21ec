/*
 * Turns the raw bytes of a file into DTE documents and decides whether a document is acceptable.
 * decode_and_parse optionally strips a byte order mark, has decoder_content_json pick an encoding,
 * parses the text, repairs it only if that fails, and returns a result for each object that has an
 * "identificacion" field. validate_dte then takes one such document with its key list, looks for a
 * signature and a reception stamp by their shape, and writes the stamp into the document. The only
 * state shared between calls is the memory of encodings per source hint, guarded by a mutex.
 */
#include "fiscora/models/dte_cleaner_model.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include <iconv.h>
#include <uchardet.h>

#include "fiscora/utils/json_access.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

namespace {

using Decoded = std::optional<std::string>;
using ByteView = std::span<const std::uint8_t>;

// Encodes one code point in one to four bytes: 0xF3 becomes 0xC3 0xB3. It does not check its
// input, so callers must keep surrogates and values above 0x10FFFF away from it, as decode_utf16
// does.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// No copy is made, so the view is valid only while the bytes are.
std::string_view as_chars(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool starts_with(ByteView bytes, std::initializer_list<std::uint8_t> prefix) {
    // The length test must come first, because std::equal reads as many bytes as the prefix has.
    if (bytes.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// All or nothing: one invalid sequence rejects the whole content, and no replacement characters
// are put in. This strictness is what lets the caller go on to another encoding.
Decoded decode_utf8(ByteView bytes) {
    const auto text = as_chars(bytes);
    if (!text_utils::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

Decoded decode_utf8_sig(ByteView bytes) {
    // The mark is optional here; without it this behaves like decode_utf8.
    if (starts_with(bytes, {0xEF, 0xBB, 0xBF})) bytes = bytes.subspan(3);
    return decode_utf8(bytes);
}

Decoded decode_utf16(ByteView bytes, bool little) {
    // Code units are two bytes, so an odd length cannot be UTF-16. The check also keeps the read
    // of at + 1 within bounds.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        auto unit = [&](std::size_t at) -> char32_t {
            return little ? (bytes[at] | (bytes[at + 1] << 8)) : ((bytes[at] << 8) | bytes[at + 1]);
        };
        char32_t cp = unit(i);
        // A high surrogate needs a low one right after it. For D83D DE00 the sum is 0x10000 +
        // 0xF400 + 0x200 = 0x1F600. A missing or wrong partner fails the whole decode.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low surrogate just consumed; the loop adds its own 2 for the high one.
            i += 2;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        append_utf8(out, cp);
    }
    return out;
}

// The mark decides the byte order and is dropped. Without a mark this fails rather than guess; the
// variants without one are tried under their own names.
Decoded decode_utf16_bom(ByteView bytes) {
    if (starts_with(bytes, {0xFF, 0xFE})) return decode_utf16(bytes.subspan(2), true);
    if (starts_with(bytes, {0xFE, 0xFF})) return decode_utf16(bytes.subspan(2), false);
    return std::nullopt;
}

// Code points of 0x80-0x9F in windows-1252; 0 marks the five undefined bytes.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

Decoded decode_cp1252(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (b >= 0x80 && b <= 0x9F) {
            // For 0x80 the index is 0 and gives U+20AC, while 0x81 gives 0 and makes the decode
            // fail. That failure is what leaves latin-1 something to do after this one.
            const char16_t cp = CP1252_HIGH[b - 0x80];
            if (cp == 0) return std::nullopt;
            append_utf8(out, cp);
        } else {
            append_utf8(out, b);
        }
    }
    return out;
}

// Each byte is the code point of the same number, so this cannot fail. In decoder_content_json
// only looks_like_json can turn its result down.
Decoded decode_latin1(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) append_utf8(out, b);
    return out;
}

// Strict conversion through iconv: any byte the charset cannot decode fails.
Decoded decode_with_iconv(ByteView bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // iconv_open reports an unknown charset with this value, not with a null pointer.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four bytes of UTF-8 per input byte, plus a little slack. If a charset needed more, iconv
    // would report an error and the decode would fail rather than return cut text.
    std::string out(bytes.size() * 4 + 16, '\0');
    // The iconv interface takes a non-const pointer, although it only reads the input.
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    std::size_t in_left = bytes.size();
    char* dst = out.data();
    std::size_t out_left = out.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    // Closed before the result is checked, so the failure path releases the descriptor too.
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    // The buffer was sized for the largest case; this cuts off the part that iconv did not fill.
    out.resize(out.size() - out_left);
    if (!text_utils::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Maps the names used in this class to their decoders. The comparison is exact, so a name from the
// detector that is spelled or capitalised differently goes to iconv instead.
Decoded decode_named(ByteView bytes, std::string_view name) {
    if (name == "utf-8") return decode_utf8(bytes);
    if (name == "utf-8-sig") return decode_utf8_sig(bytes);
    if (name == "utf-16") return decode_utf16_bom(bytes);
    if (name == "utf-16-le") return decode_utf16(bytes, true);
    if (name == "utf-16-be") return decode_utf16(bytes, false);
    if (name == "windows-1252") return decode_cp1252(bytes);
    if (name == "latin-1") return decode_latin1(bytes);
    return decode_with_iconv(bytes, std::string(name));
}

std::optional<std::string> detect_charset(ByteView bytes) {
    uchardet_t detector = uchardet_new();
    if (detector == nullptr) return std::nullopt;
    std::optional<std::string> name;
    if (uchardet_handle_data(detector, reinterpret_cast<const char*>(bytes.data()), bytes.size()) == 0) {
        // The detector settles its answer only once it is told that the data has ended, so this
        // must come before the charset is read.
        uchardet_data_end(detector);
        const char* charset = uchardet_get_charset(detector);
        // An empty name means no guess. The name is copied into a string because the detector owns
        // the pointer and is deleted below.
        if (charset != nullptr && *charset != '\0') name = charset;
    }
    uchardet_delete(detector);
    return name;
}

// The first `limit` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0, i = 0;
    for (; i < text.size(); ++i) {
        // Continuation bytes have the form 10xxxxxx, so a byte that is not one starts a character.
        // The loop stops only at such a start, which keeps a multi-byte character whole: for "aób"
        // and limit 2 the result is the three bytes of "aó".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) break;
            ++count;
        }
    }
    return text.substr(0, i);
}

// Turns a byte offset into a number of characters by counting the character starts before it.
// byte_pos must not exceed the length of the text.
std::size_t char_index(std::string_view text, std::size_t byte_pos) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < byte_pos; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
    return count;
}

// A cheap plausibility test, not a parse: it tells a wrong encoding from a right one by looking at
// the first 1024 characters.
bool looks_like_json(std::string_view text) {
    if (text.empty()) return false;
    const std::string_view sample = first_chars(text, 1024);
    // Matters for UTF-16: ASCII text in that form is also valid UTF-8 with a NUL beside each
    // character, and without this line it would be accepted as UTF-8.
    if (sample.find('\0') != std::string_view::npos) return false;
    const std::string_view stripped = text_utils::trim(sample, text_utils::ASCII_BLANKS_AND_SEPARATORS);
    if (!stripped.empty() && (stripped.front() == '{' || stripped.front() == '[')) return true;
    // Allows some text before the JSON, as long as the first bracket has at most 180 characters
    // ahead of it. Beyond that, only the two quoted field names below can still make the text
    // pass.
    const std::size_t first = sample.find_first_of("{[");
    if (first != std::string_view::npos && char_index(sample, first) <= 180) return true;
    return sample.find("\"identificacion\"") != std::string_view::npos ||
           sample.find("\"version\"") != std::string_view::npos;
}

// Guesses UTF-16 without a mark from where the zero bytes fall. Mostly ASCII text has a zero high
// byte in each unit, at odd offsets in little-endian and at even offsets in big-endian. Fewer than
// 20 bytes are too little to judge.
bool utf16_pattern(ByteView bytes, bool little) {
    if (bytes.size() < 20) return false;
    ByteView sample = bytes.first(std::min<std::size_t>(bytes.size(), 2048));
    if (sample.size() % 2 != 0) sample = sample.first(sample.size() - 1);
    if (sample.size() < 20) return false;
    std::size_t even = 0, odd = 0;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        if (sample[i] != 0) continue;
        (i % 2 == 0 ? even : odd)++;
    }
    const double pairs = static_cast<double>(sample.size() / 2);
    const std::size_t zeros_high = little ? odd : even;
    const std::size_t zeros_low = little ? even : odd;
    // A full sample of 2048 bytes has 1024 pairs, so it takes at least 205 zeros on the high side
    // and at most 81 on the low side. The second limit keeps binary data with zeros everywhere
    // from passing.
    return zeros_high > 0.2 * pairs && zeros_low < 0.08 * pairs;
}

void collect_dtes(const Json& value, std::vector<DteObject>& out);

DteObject dte_object(const Json& value) {
    DteObject object{value, {}};
    // Keys are stored in document order, which the validation functions rely on when they search
    // from the last field back.
    for (const auto& entry : value.get_object()) object.keys.emplace_back(entry.key());
    return object;
}

void collect_dtes(const Json& value, std::vector<DteObject>& out) {
    if (value.is_array()) {
        for (const auto& item : value.get_array()) collect_dtes(item, out);
    } else if (value.is_object()) {
        // A match ends the descent, so a document nested inside another is not collected
        // separately. Only the presence of the field counts here; decode_and_parse checks its
        // type.
        if (value.get_object().contains("identificacion")) {
            out.push_back(dte_object(value));
            return;
        }
        // Objects without the field are treated as wrappers and searched in order, so {"data":
        // [{...}, {...}]} yields both inner documents.
        for (const auto& entry : value.get_object())
            if (entry.value().is_object() || entry.value().is_array()) collect_dtes(entry.value(), out);
    }
}

std::vector<DteObject> extract_dtes(const Json& parsed) {
    std::vector<DteObject> out;
    collect_dtes(parsed, out);
    return out;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

using json_access::member;

// A value as the text a test looks at: strings as they are, others in JSON form.
std::string as_text(const Json& value) {
    if (value.is_string()) return std::string(value.get_string());
    // A number such as 123 becomes "123", so a code that was written without quotes can still be
    // used as text.
    return json_text::compact(value);
}

bool is_empty_value(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_object()) return value.get_object().empty();
    if (value.is_array()) return value.get_array().empty();
    if (value.is_string()) return value.get_string().empty();
    // Zero and false are values, not emptiness.
    return false;
}

std::optional<std::vector<std::uint8_t>> base64_lenient(std::string_view text) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t buffer = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = sextet(c);
        if (v < 0) continue;  // characters outside the alphabet are skipped
        // Each character adds 6 bits, so four make 24 bits, or three bytes: "TWFu" gives "Man".
        // The casts keep the low 8 bits of each shift.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(buffer >> 16));
            out.push_back(static_cast<std::uint8_t>(buffer >> 8));
            out.push_back(static_cast<std::uint8_t>(buffer));
            buffer = 0;
            count = 0;
        }
    }
    // One leftover character has only 6 bits and cannot form a byte, so the input is refused.
    if (count == 1) return std::nullopt;
    // Two leftover characters have 12 bits, of which the top 8 are data; three have 18 bits, of
    // which the top 16 are. "TWE=" thus ends with three and gives "Ma".
    if (count == 2) out.push_back(static_cast<std::uint8_t>(buffer >> 4));
    if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(buffer >> 10));
        out.push_back(static_cast<std::uint8_t>(buffer >> 2));
    }
    return out;
}

}  // namespace

// --------------------------------------------------------------------- decoding

std::string DteCleanerModel::bomb_cleaner(std::string_view content) {
    if (!content.starts_with("\xEF\xBB\xBF")) return std::string(content);
    // Removes the whole run of mark bytes, not just the first three, so a file that was given the
    // mark twice is cleaned as well.
    std::size_t i = 0;
    while (i < content.size() && (content[i] == '\xEF' || content[i] == '\xBB' || content[i] == '\xBF')) ++i;
    return std::string(content.substr(i));
}

std::optional<std::string> DteCleanerModel::remembered_encoding(const std::string& source_hint) const {
    // The encoding is returned as a copy, so the caller needs no lock after this. A lookup does
    // not change an entry's age; only _remember does.
    const std::lock_guard lock(memory_mutex_);
    for (const auto& [hint, encoding] : memory_)
        if (hint == source_hint) return encoding;
    return std::nullopt;
}

void DteCleanerModel::_remember(const std::string& source_hint, const std::string& encoding) {
    // Content without a hint is not recorded, since unrelated sources would otherwise share one
    // entry.
    if (source_hint.empty()) return;
    const std::lock_guard lock(memory_mutex_);
    for (auto it = memory_.begin(); it != memory_.end(); ++it) {
        if (it->first != source_hint) continue;
        memory_.splice(memory_.end(), memory_, it);  // keeps its first encoding, becomes the newest
        return;
    }
    memory_.emplace_back(source_hint, encoding);
    // The front of the list is the entry that has gone longest without being stored or renewed.
    // One entry is added per call, so dropping one is enough to keep the limit.
    if (memory_.size() > ENCODING_MEMORY_LIMIT) memory_.pop_front();
}

std::string DteCleanerModel::decoder_content_json(std::string_view content, const std::string& source_hint) {
    return decoder_content_json(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                                source_hint);
}

std::string DteCleanerModel::decoder_content_json(ByteView content, const std::string& source_hint) {
    // Also reached when bomb_cleaner has removed everything from content made up of nothing but
    // the mark.
    if (content.empty()) throw DteDecodeError("Empty content received for decoding");
    // An encoding counts only if the bytes decode and the text looks like JSON. The second
    // condition is needed because latin-1 accepts any bytes.
    auto attempt = [&](std::string_view name) -> Decoded {
        Decoded text = decode_named(content, name);
        if (text && looks_like_json(*text)) return text;
        return std::nullopt;
    };
    auto found = [&](std::string_view name, std::string text) {
        _remember(source_hint, std::string(name));
        return text;
    };

    // Strict UTF-8 always comes first, so a remembered legacy encoding can
    // never turn a later UTF-8 file of the same source into mojibake.
    const std::string_view utf8_name = starts_with(content, {0xEF, 0xBB, 0xBF}) ? "utf-8-sig" : "utf-8";
    if (auto text = attempt(utf8_name)) return found(utf8_name, std::move(*text));

    // A remembered UTF-8 name is skipped because the strict attempt above has just failed. A
    // success here returns without calling _remember, so the entry keeps its place in the list.
    if (auto remembered = remembered_encoding(source_hint);
        remembered && *remembered != "utf-8" && *remembered != "utf-8-sig") {
        if (auto text = attempt(*remembered)) return std::move(*text);
    }
    if (starts_with(content, {0xFF, 0xFE}) || starts_with(content, {0xFE, 0xFF})) {
        if (auto text = attempt("utf-16")) return found("utf-16", std::move(*text));
    }
    // Without a mark, UTF-16 is tried only when the zero bytes suggest it. It has to come before
    // the single-byte encodings, which could take the same bytes one by one.
    if (utf16_pattern(content, true)) {
        if (auto text = attempt("utf-16-le")) return found("utf-16-le", std::move(*text));
    }
    if (utf16_pattern(content, false)) {
        if (auto text = attempt("utf-16-be")) return found("utf-16-be", std::move(*text));
    }
    // windows-1252 must come first: latin-1 decodes everything, so the stricter one would seldom
    // be reached after it. Byte 0x93 is U+201C in windows-1252 but a control character in latin-1.
    for (std::string_view name : {std::string_view("windows-1252"), std::string_view("latin-1")}) {
        if (auto text = attempt(name)) return found(name, std::move(*text));
    }
    // The detector is the last resort, and its guess has to pass the same test as the others.
    try {
        if (auto guess = detect_charset(content)) {
            if (auto text = attempt(*guess)) return found(*guess, std::move(*text));
        }
    } catch (...) {
        // A failing detector only means no guess.
    }
    throw DteDecodeError("Unable to decode content with fast-path and fallback strategy");
}

std::string DteCleanerModel::pattern_cleaner_more_than_one_pair_brackets(std::string_view text) {
    // Keeps the first object when several are joined directly: {"a":1}{"b":2} becomes {"a":1}, and
    // the rest is dropped. Objects separated by blanks or a line break do not match.
    const std::size_t glued = text.find("}{");
    if (glued == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, glued + 1));
}

std::string DteCleanerModel::pattern_cleaner_list_comma_dte(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a comma that has only blanks between it and a closing bracket, so "[1, 2, ]"
        // becomes "[1, 2]". A comma before a closing brace is left alone.
        if (text[i] == ',') {
            std::size_t j = i + 1;
            while (j < text.size() && is_json_blank(text[j])) ++j;
            if (j < text.size() && text[j] == ']') {
                out.push_back(']');
                // Moves to the bracket already written, so that the loop goes on with the
                // character after it.
                i = j;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string DteCleanerModel::content_cleaner_patterns(std::string_view text) {
    // The cut comes first, so the comma pass only goes over the part that is kept.
    return pattern_cleaner_list_comma_dte(pattern_cleaner_more_than_one_pair_brackets(text));
}

std::string DteCleanerModel::cleaner_outside_brackets(std::string_view text) {
    const std::size_t start = text.find_first_of("{[");
    const std::size_t end = text.find_last_of("}]");
    if (start == std::string_view::npos || end == std::string_view::npos) return std::string(text);
    // A closing bracket that stands before any opening one leaves nothing to extract. The empty
    // result then fails to parse in data_cleaner_loader, which throws.
    if (end < start) return {};
    return std::string(text.substr(start, end - start + 1));
}

std::vector<DteObject> DteCleanerModel::data_cleaner_loader(std::string_view text) {
    // The text may be valid already, for instance after the pattern repairs, and then it is used
    // whole. Only on failure is it cut down to the span between the outermost brackets.
    if (auto parsed = json_text::try_parse(text)) return extract_dtes(*parsed);
    std::string error;
    auto parsed = json_text::try_parse(cleaner_outside_brackets(text), &error);
    // The message comes from the second parse, so positions in it refer to the cut text.
    if (!parsed) throw DteDecodeError("Failed to parse JSON after cleaning: " + error);
    return extract_dtes(*parsed);
}

std::optional<std::vector<DteParseResult>> DteCleanerModel::decode_and_parse(std::string_view content,
                                                                             const DecodeOptions& options) {
    return decode_and_parse(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                            options);
}

std::optional<std::vector<DteParseResult>> DteCleanerModel::decode_and_parse(ByteView content,
                                                                             const DecodeOptions& options) {
    // Declared outside the block because content is pointed at this buffer and is read after the
    // block ends.
    std::string cleaned;
    if (options.apply_bom_cleaning) {
        cleaned = bomb_cleaner(as_chars(content));
        content = ByteView(reinterpret_cast<const std::uint8_t*>(cleaned.data()), cleaned.size());
    }
    // There are three outcomes: undecodable or unparsable content throws, valid JSON without a
    // document gives nullopt, and anything else gives a list with at least one result.
    const std::string text = decoder_content_json(content, options.source_hint);
    std::vector<DteObject> objects;
    // Strictly first: the repairs only touch text that does not parse as it is.
    // One block of memory for the values of the file: the documents are read,
    // checked, stored and dropped, and a value per allocation would cost a
    // malloc and a free each. Copies into other values take those values'
    // memory, and the block lives as long as any value in it.
    if (auto parsed = json_text::try_parse(
            text, nullptr, boost::json::make_shared_resource<boost::json::monotonic_resource>(text.size() * 3 + 1024))) {
        objects = extract_dtes(*parsed);
    } else {
        objects = data_cleaner_loader(options.apply_pattern_cleaning ? content_cleaner_patterns(text) : text);
    }
    if (objects.empty()) return std::nullopt;
    std::vector<DteParseResult> results;
    results.reserve(objects.size());
    for (auto& object : objects) {
        // Cannot miss, since collect_dtes takes only objects that have this field.
        const Json& identificacion = object.data.get_object().at("identificacion");
        // Fails the whole file, including documents already placed in results.
        if (!identificacion.is_object()) throw DteDecodeError("Field \"identificacion\" is not an object");
        const Json* code = identificacion.get_object().if_contains("codigoGeneracion");
        // An absent or null code takes the fallback name, so several such documents in one file
        // share it. An empty string is kept as it is.
        std::string codigo_generacion = code != nullptr && !code->is_null() ? as_text(*code) : options.fallback_name;
        const Json* date = identificacion.get_object().if_contains("fecEmi");
        // Code and date are taken out before the data is moved into the result, because the
        // pointers used here lead into object.data.
        std::string fecha_emision = date != nullptr && !date->is_null() ? as_text(*date) : "";
        // Built from the moved value: a value assigned over another is copied
        // into the other's memory.
        results.push_back(DteParseResult{std::move(object.data), std::move(object.keys), std::move(codigo_generacion),
                                         std::move(fecha_emision)});
    }
    return results;
}

// ------------------------------------------------------------------- validation

bool DteCleanerModel::is_reception_stamp(std::string_view text) {
    // The shape is exactly 40 ASCII characters: four digits, then 36 letters or digits. The ranges
    // are spelled out, so the locale has no influence.
    if (text.size() != 40) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    for (std::size_t i = 4; i < 40; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

std::optional<Json> DteCleanerModel::is_base64(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    const auto bytes = base64_lenient(padded);
    if (!bytes) return std::nullopt;
    const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Beyond what the name says, the decoded bytes must be UTF-8 and must parse as JSON; otherwise
    // the result is nullopt.
    if (!text_utils::is_valid_utf8(decoded)) return std::nullopt;
    return json_text::try_parse(decoded);
}

// Recognises a compact JWS by its shape: three parts separated by two dots, with a header that
// decodes to a JSON object. No key takes part in this test.
bool DteCleanerModel::is_valid_signature(const Json& value) {
    if (value.is_null() || value.is_object() || is_empty_value(value)) return false;
    const std::string text = as_text(value);
    if (std::count(text.begin(), text.end(), '.') != 2) return false;
    const std::string_view header = std::string_view(text).substr(0, text.find('.'));
    // "eyJ" is how base64 text begins when the JSON starts with a brace and a quoted name, so most
    // other strings are dismissed before decoding.
    if (!header.starts_with("eyJ")) return false;
    const auto decoded = is_base64(header);
    if (!decoded || !decoded->is_object()) return false;
    const Json* alg = decoded->get_object().if_contains("alg");
    const Json* typ = decoded->get_object().if_contains("typ");
    // A non-empty "alg" is enough; otherwise "typ" has to be exactly "JWT".
    if (alg != nullptr && !is_empty_value(*alg)) return true;
    return typ != nullptr && typ->is_string() && typ->get_string() == "JWT";
}

// Searches from the most to the least specific place: known names at the top level, known names
// inside known containers, then the values under the listed keys. A hit from an earlier step is
// not replaced by a later one, and a non-object gives an empty result.
SignatureAndStamp DteCleanerModel::get_signature_and_stamp(const Json& dte, const std::vector<std::string>& keys) {
    SignatureAndStamp found;
    if (!dte.is_object()) return found;
    const JsonObject& top = dte.get_object();
    auto stamp_in = [](const JsonObject& object) -> std::optional<std::string> {
        for (auto key : COMMON_STAMP_KEYS) {
            const Json* v = object.if_contains(key);
            // A known name whose value has the wrong shape does not end the search; the next name
            // is tried.
            if (v != nullptr && v->is_string() && is_reception_stamp(v->get_string())) return std::string(v->get_string());
        }
        return std::nullopt;
    };
    auto signature_in = [](const JsonObject& object) -> std::optional<std::string> {
        for (auto key : COMMON_SIGNATURE_KEYS) {
            const Json* v = object.if_contains(key);
            if (v != nullptr && v->is_string() && is_valid_signature(*v)) return std::string(v->get_string());
        }
        return std::nullopt;
    };
    found.reception_stamp = stamp_in(top);
    found.signature = signature_in(top);
    for (auto name : COMMON_CONTAINERS) {
        if (found.reception_stamp && found.signature) break;
        const Json* container = top.if_contains(name);
        if (container == nullptr || !container->is_object()) continue;
        if (!found.reception_stamp) found.reception_stamp = stamp_in(container->get_object());
        if (!found.signature) found.signature = signature_in(container->get_object());
    }
    auto done = [&] { return found.reception_stamp && found.signature; };
    auto test_text = [&](const Json& value) {
        if (!value.is_string()) return;
        const std::string_view text = value.get_string();
        if (!found.reception_stamp && is_reception_stamp(text)) found.reception_stamp = std::string(text);
        else if (!found.signature && is_valid_signature(value)) found.signature = std::string(text);
    };
    auto test_object_values = [&](const JsonObject& object) {
        // Walks the fields from last to first and stops as soon as both values are known.
        for (auto it = object.end(); it != object.begin() && !done();) test_text((--it)->value());
    };
    // Fallback for unknown field names, from the last key back, so with several candidates the one
    // nearest the end wins. It goes one level into objects and into objects held in arrays; plain
    // strings in arrays are not looked at.
    for (auto key = keys.rbegin(); key != keys.rend() && !done(); ++key) {
        const Json* value = top.if_contains(*key);
        if (value == nullptr) continue;
        if (value->is_string()) {
            test_text(*value);
        } else if (value->is_object()) {
            test_object_values(value->get_object());
        } else if (value->is_array()) {
            const JsonArray& items = value->get_array();
            for (auto item = items.rbegin(); item != items.rend() && !done(); ++item)
                if (item->is_object()) test_object_values(item->get_object());
        }
    }
    return found;
}

// Searches by shape alone, with no preference for known names, and returns an empty string when
// nothing fits. Within an object it takes the first match, and it also accepts plain strings in
// arrays, so in a document with several stamps it can pick another one than
// get_signature_and_stamp.
std::string DteCleanerModel::get_reception_stamp(const Json& dte, const std::vector<std::string>& keys) {
    if (!dte.is_object()) return {};
    const JsonObject& top = dte.get_object();
    auto first_in = [](const JsonObject& object) -> std::optional<std::string> {
        for (const auto& entry : object) {
            std::string text = as_text(entry.value());
            if (is_reception_stamp(text)) return text;
        }
        return std::nullopt;
    };
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        const Json* value = top.if_contains(*key);
        if (value == nullptr) continue;
        if (value->is_string()) {
            if (is_reception_stamp(value->get_string())) return std::string(value->get_string());
        } else if (value->is_object()) {
            if (auto stamp = first_in(value->get_object())) return *stamp;
        } else if (value->is_array()) {
            const JsonArray& items = value->get_array();
            for (auto item = items.rbegin(); item != items.rend(); ++item) {
                if (item->is_object()) {
                    if (auto stamp = first_in(item->get_object())) return *stamp;
                } else if (item->is_string() && is_reception_stamp(item->get_string())) {
                    return std::string(item->get_string());
                }
            }
        }
    }
    return {};
}

ValidationOutcome DteCleanerModel::validate_dte(Json& dte, const std::vector<std::string>& keys,
                                                const ValidationSettings& settings, bool skip_all_validation) const {
    // Returns before the document is touched, so in this case no "_fiscora" stamp is written.
    if (skip_all_validation) return {true, "SUCCESS", std::nullopt};
    return data_validator(dte, keys, settings);
}

// The checks run in a fixed order and the first failure is the one reported: identification,
// environment, signature, stamp. A document with neither signature nor stamp therefore gives
// ERROR_SIGNATURE when both are required.
ValidationOutcome DteCleanerModel::data_validator(Json& dte, const std::vector<std::string>& keys,
                                                  const ValidationSettings& settings) const {
    const Json* identificacion = member(dte, "identificacion");
    if (identificacion == nullptr || is_empty_value(*identificacion))
        return {false, "Field \"identificacion\" is missing", "ERROR_INVALID_DATA"};
    if (!settings.include_test_environment) {
        const Json* ambiente = member(*identificacion, "ambiente");
        // Only the text "00" is refused; a missing field or another type passes.
        if (ambiente != nullptr && ambiente->is_string() && ambiente->get_string() == "00")
            return {false, "Environment \"00\" is invalid", "ERROR_ENVIRONMENT"};
    }
    const SignatureAndStamp found = get_signature_and_stamp(dte, keys);
    // The stamp is stored before the two refusals below, so a document refused for its signature
    // still carries it. The caller's key list is not extended with "_fiscora".
    if (found.reception_stamp) {
        JsonObject& top = dte.get_object();
        Json* metadata = top.if_contains("_fiscora");
        if (metadata == nullptr || !metadata->is_object()) {
            // Adding a field can move the object's storage, so metadata is looked up again. For
            // the same reason identificacion must not be read after this point. A "_fiscora" that
            // is not an object is replaced; an existing object keeps its other fields.
            top["_fiscora"] = JsonObject{};
            metadata = top.if_contains("_fiscora");
        }
        metadata->get_object()["reception_stamp"] = *found.reception_stamp;
    }
    // Each include flag only switches off the refusal; the search and the storing of the stamp
    // above happen either way.
    if (!settings.include_unsigned && !found.signature)
        return {false, "Signature is missing or invalid", "ERROR_SIGNATURE"};
    if (!settings.include_without_reception_stamp && !found.reception_stamp)
        return {false, "Reception stamp is missing or invalid", "ERROR_RECEPTION_STAMP"};
    return {true, "SUCCESS", std::nullopt};
}

}  // namespace fiscora
