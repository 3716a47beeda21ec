#pragma once
// Small rules every subsystem applies the same way: masking addresses in log
// lines, cleaning texts, reading amounts, record ids, the connectivity probe,
// folder listings and the counterparty of a DTE. Stateless; any thread.
#include <chrono>
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/utils/decimal.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

// The quantum of every amount, and the VAT rate.
inline constexpr Decimal DECIMAL_BASE = Decimal::from_scaled(0, -2);
inline constexpr Decimal DECIMAL_VAT = Decimal::from_scaled(13, -2);

// Identity numbers of a counterparty block; nothing where not found.
struct SubjectDocuments {
    std::string subject_document;
    std::optional<std::string> nit;
    std::optional<std::string> nrc;
    std::optional<std::string> dui;
};

class UtilsModel {
public:
    // The default target of the connectivity probe: the environment variables
    // FISCORA_PROBE_HOST and FISCORA_PROBE_PORT, else a public DNS resolver on port 53.
    static std::string default_probe_host();
    static int default_probe_port();

    static std::string obfuscate_email(std::string_view text);
    static JsonObject ensure_dict(const Json& value);
    static std::string remove_spaces_and_hyphens(std::string_view text);

    static bool is_valid_date_format(std::string_view text);
    static std::string get_today_date_formatted();
    static std::string validate_or_default_date(std::string_view text);
    static std::string validate_or_default_date(const Json& value);
    static std::string validate_or_default_date(const char* text) {
        return validate_or_default_date(text == nullptr ? std::string_view() : std::string_view(text));
    }

    static std::string sanitize_string(std::string_view text, bool keep_spaces = false,
                                       bool for_filename = false);
    static bool is_valid_email(std::string_view text);

    // Two-place decimal, ties away from zero. Null and the empty text give 0.00.
    // Throws DecimalError "Cannot convert value to Decimal: <value>" when unreadable.
    static Decimal to_decimal(const Json& value);
    static Decimal to_decimal(std::string_view text);
    // A null pointer is nothing: 0.00.
    static Decimal to_decimal(const char* text) {
        return text == nullptr ? to_decimal(std::string_view()) : to_decimal(std::string_view(text));
    }
    static Decimal to_decimal(const Decimal& value);
    static Decimal to_decimal(double value);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    static Decimal to_decimal(T value) {
        return Decimal(value).quantize(2);
    }

    // The integer of the version 5 UUID (DNS namespace) of the text.
    static Uint128 string_to_uuid_int(std::string_view text);

    // Whether an IPv4 TCP connection to host:port succeeds within the time-out.
    static bool has_internet_connection(const std::string& host, int port,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(1));
    static bool has_internet_connection() {
        return has_internet_connection(default_probe_host(), default_probe_port());
    }

    static std::string abbreviate_business_name(std::string_view legal_name);

    static std::vector<std::string> filter_system_files(const std::vector<std::string>& names);
    static std::vector<std::string> list_valid_dirs(const std::filesystem::path& folder);
    static std::vector<std::string> list_valid_files(const std::filesystem::path& folder,
                                                     std::string_view extension = {});
    static std::vector<std::string> list_year_dirs(const std::filesystem::path& folder);
    static std::vector<std::string> list_month_dirs(const std::filesystem::path& folder);
    static bool is_dir_empty(const std::filesystem::path& folder);

    static std::string extract_item_descriptions(const Json& items, std::string_view separator = ",",
                                                 std::string_view member = "descripcion");

    // The counterparty block of a DTE for its type and direction (a copy; empty when none).
    static JsonObject get_dte_subject_data(const Json& dte, std::string_view dte_type, bool is_purchase);
    static SubjectDocuments get_dte_subject_documents_priority(const Json& subject,
                                                               std::string_view dte_type = {},
                                                               bool is_purchase = false);
};

// The one date form of the annexes and the VAT books, "dd/mm/yyyy": produced,
// checked and repaired here, and formatted live while a date cell is typed.
class TaxesAnnexesDateFormat {
public:
    static constexpr std::string_view FORMAT_PATTERN = "%d/%m/%Y";

    // A date (the time dropped), an ISO date text, a d/m/y text padded, other
    // texts trimmed; nothing and empty values give "", other values their text.
    static std::string format_datetime(const std::chrono::year_month_day& date);
    static std::string format_datetime(const std::chrono::local_seconds& date_time);
    static std::string format_datetime(std::string_view text);
    static std::string format_datetime(const char* text) { return format_datetime(std::string_view(text)); }
    static std::string format_datetime(const Json& value);

    // Today's local date in the canonical form.
    static std::string get_today_formatted();

    // Day and month of one or two digits, a four-digit year, blanks allowed
    // around each part, a real calendar date.
    static bool is_valid_format(std::string_view text);
    static bool is_valid_format(const char* text) { return is_valid_format(std::string_view(text)); }
    static bool is_valid_format(const Json& value);

    // The canonical form of a valid text (unchanged when its parts carry
    // blanks); today's date for anything else.
    static std::string validate_or_default(std::string_view text);
    static std::string validate_or_default(const char* text) { return validate_or_default(std::string_view(text)); }
    static std::string validate_or_default(const Json& value);

    // What has been typed so far, formatted progressively; at most 10 characters.
    static std::string format_date_digits(std::string_view typed);
    static std::string format_date_digits(const char* typed) { return format_date_digits(std::string_view(typed)); }
    static std::string format_date_digits(const Json& value);

    static std::size_t count_digits(std::string_view text);
    static std::size_t count_digits(const char* text) { return count_digits(std::string_view(text)); }
    static std::size_t count_digits(const Json& value);
};

}  // namespace fiscora
