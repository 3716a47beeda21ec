#pragma once
// Turns the bytes of a DTE file into the DTE objects it holds (decoding,
// repairs, nesting search) and judges each object before it may be stored
// (identification, environment, signature, reception stamp).
//
// A text is parsed strictly first; the repairs ("}{" cut, ",]" trailing
// commas, cut to the outermost brackets) run only when strict parsing fails,
// so a valid document whose texts hold "}{" or ",]" is never altered. NaN and
// the infinities are not JSON and fail to parse.
//
// Strict UTF-8 (with or without a byte-order mark) is always tried first; the
// per-source encoding memory only orders the legacy fallbacks.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscora/utils/json_text.h"

namespace fiscora {

// Content that cannot be decoded or parsed; callers report ERROR_INVALID_DATA.
class DteDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DteParseResult {
    Json data;                                // the DTE object as parsed
    std::vector<std::string> data_keys_list;  // its top-level keys in file order
    std::string codigo_generacion;
    std::string fecha_emision;
};

struct DecodeOptions {
    std::string source_hint;
    bool apply_bom_cleaning = true;
    bool apply_pattern_cleaning = true;
    std::string fallback_name;
};

// The user's processing settings (0 or 1 in the user's DTE filters).
struct ValidationSettings {
    bool include_test_environment = false;
    bool include_unsigned = false;
    bool include_without_reception_stamp = false;
};

struct ValidationOutcome {
    bool passed = false;
    std::string message;
    std::optional<std::string> code;
};

struct SignatureAndStamp {
    std::optional<std::string> signature;
    std::optional<std::string> reception_stamp;
};

struct DteObject {
    Json data;
    std::vector<std::string> keys;
};

class DteCleanerModel {
public:
    static constexpr std::size_t ENCODING_MEMORY_LIMIT = 256;
    static constexpr std::string_view ENCODINGS[] = {"utf-8", "utf-8-sig", "windows-1252", "latin-1"};
    static constexpr std::string_view COMMON_STAMP_KEYS[] = {"selloRecibido", "selloRecepcion", "sello",
                                                             "selloRecibidoMH"};
    static constexpr std::string_view COMMON_SIGNATURE_KEYS[] = {"firmaElectronica", "firma", "firmaDocumento",
                                                                 "token", "firmaDTE"};
    static constexpr std::string_view COMMON_CONTAINERS[] = {"respuestaMH", "responseMH"};

    DteCleanerModel() = default;
    DteCleanerModel(const DteCleanerModel&) = delete;
    DteCleanerModel& operator=(const DteCleanerModel&) = delete;

    // The DTEs of the content in file order; nothing when it parses but holds
    // none. DteDecodeError when it cannot be decoded or parsed, or when a DTE's
    // `identificacion` is not an object.
    std::optional<std::vector<DteParseResult>> decode_and_parse(std::span<const std::uint8_t> content,
                                                                const DecodeOptions& options = {});
    std::optional<std::vector<DteParseResult>> decode_and_parse(std::string_view content,
                                                                const DecodeOptions& options = {});

    // The content as UTF-8 text; DteDecodeError when no candidate decodes it.
    std::string decoder_content_json(std::span<const std::uint8_t> content, const std::string& source_hint = {});
    std::string decoder_content_json(std::string_view content, const std::string& source_hint = {});

    // Leading UTF-8 byte-order marks removed.
    static std::string bomb_cleaner(std::string_view content);
    static std::string content_cleaner_patterns(std::string_view text);
    static std::string pattern_cleaner_more_than_one_pair_brackets(std::string_view text);
    static std::string pattern_cleaner_list_comma_dte(std::string_view text);
    static std::string cleaner_outside_brackets(std::string_view text);
    // DTE objects with their key lists; DteDecodeError "Failed to parse JSON
    // after cleaning: ..." when even the cut text does not parse.
    static std::vector<DteObject> data_cleaner_loader(std::string_view text);

    // The encoding remembered for a source, if any.
    std::optional<std::string> remembered_encoding(const std::string& source_hint) const;

    // --- validation ---
    ValidationOutcome validate_dte(Json& dte, const std::vector<std::string>& keys,
                                   const ValidationSettings& settings = {}, bool skip_all_validation = false) const;
    ValidationOutcome data_validator(Json& dte, const std::vector<std::string>& keys,
                                     const ValidationSettings& settings = {}) const;
    static SignatureAndStamp get_signature_and_stamp(const Json& dte, const std::vector<std::string>& keys);
    static bool is_valid_signature(const Json& value);
    // The decoded header object of a signature's first part, or nothing.
    static std::optional<Json> is_base64(std::string_view text);
    static bool is_reception_stamp(std::string_view text);
    static std::string get_reception_stamp(const Json& dte, const std::vector<std::string>& keys);

private:
    void _remember(const std::string& source_hint, const std::string& encoding);

    mutable std::mutex memory_mutex_;
    // Oldest first.
    std::list<std::pair<std::string, std::string>> memory_;
};

}  // namespace fiscora
