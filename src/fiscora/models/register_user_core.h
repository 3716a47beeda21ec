#pragma once
// What the user registration and settings window decides without widgets:
// the four checks of what was typed (one rule at a time, first failure only),
// the user record built from the shown values, the length rule of the
// abbreviation boxes and the carrying over of a loaded record.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/password_validator.h"

namespace fiscora {

class TranslationsModel;

inline constexpr const char* REGISTER_APP_NAME = "fiscora";
inline constexpr int SECURITY_QUESTION_MIN_LENGTH = 10;
inline constexpr int SECURITY_ANSWER_MIN_LENGTH = 12;
inline constexpr int GEN_CODE_LEN_DEFAULT = 8;
inline constexpr int GEN_CODE_LEN_MAX = 36;
inline constexpr int CONTROL_NUM_LEN_DEFAULT = 5;
inline constexpr int CONTROL_NUM_LEN_MAX = 31;
inline constexpr int INTERVAL_MIN_DEFAULT = 5;
inline constexpr int INTERVAL_MAX_DEFAULT = 10;

// The six guidance flags, all false.
JsonObject default_onboarding_flags();

// Everything the window shows (or holds for forms not yet opened), as texts
// and flags the way the widgets give them.
struct UserFormValues {
    bool settings_mode = false;

    std::string username;
    std::string password;
    std::string confirmation;
    std::string language = "es";  // code
    int include_test_environment = 0;
    int include_unsigned = 0;
    int include_without_reception_stamp = 0;
    int use_email_date_as_reference = 0;
    std::string interval_min = "5";
    std::string interval_max = "10";
    bool assistant_mode_enabled = false;
    bool compact_status_mode = true;

    std::array<std::string, 3> questions;
    std::array<std::string, 3> answers;
    // Settings mode: the question texts of the stored record.
    std::array<std::string, 3> loaded_questions;

    std::string download_location;
    int export_decrypted_downloads = 0;

    std::string names;
    std::string surnames;
    std::string phone_number;
    std::string cellphone_number;
    std::string birth_date;
    std::string email;

    // The cascade's payload once the location form was opened.
    std::optional<JsonObject> location;
    // Settings mode: the stored location map.
    std::optional<JsonObject> loaded_location;

    std::string font_family;
    int font_size = 0;
    bool abbrev_gen_code_enable = true;
    std::string abbrev_gen_code_pos = "start";
    std::string abbrev_gen_code_len = "8";
    bool abbrev_control_num_enable = true;
    std::string abbrev_control_num_len = "5";

    std::string encryption_method = "AES-256-GCM";
    bool enable_detailed_email_logs = false;
    JsonObject onboarding = default_onboarding_flags();
};

// Texts of the slots' placeholders and of the custom option: a question equal
// to one of them counts as empty.
struct QuestionPlaceholders {
    std::array<std::string, 3> examples;
    std::string custom_option;
};

// The first failing rule of a check. `kind` "error" or "warning"; the box
// title is "Error" unless `title` says otherwise.
struct RegisterCheck {
    bool ok = true;
    std::string kind = "error";
    std::string title = "Error";
    std::string message;
    // The mandatory security update: empty the answers and show their form.
    bool clear_answers = false;
    // Settings mode, nothing changed: the record carries no `questions`.
    bool keep_stored_questions = false;

    static RegisterCheck failed(std::string message) {
        RegisterCheck out;
        out.ok = false;
        out.message = std::move(message);
        return out;
    }
};

// {username: as typed, app_name: "fiscora"}.
PasswordContext register_context(std::string_view username);

RegisterCheck validations_account(const UserFormValues& values, const TranslationsModel& texts);
RegisterCheck validations_security_questions(const UserFormValues& values, const QuestionPlaceholders& placeholders,
                                             const TranslationsModel& texts);
RegisterCheck validations_personal_data(const UserFormValues& values, const TranslationsModel& texts);
// Creates the folder (and its parents) when it passes.
RegisterCheck validation_download_location(const std::string& folder, const TranslationsModel& texts);

// A whole number of the text (digits only), or nothing.
std::optional<int> whole_number(std::string_view text);
// What a length box shows after losing the focus.
std::string normalize_length_text(std::string_view text, int default_value, int maximum);

struct RecordDefaults {
    Json theme;                 // {"name", "style"}
    std::string font_family;    // the font manager's base
    int font_size = 11;
};

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string iso_utc_micros(std::chrono::system_clock::time_point when);

// The user record; `keep_stored_questions` leaves `security.questions` out.
JsonObject create_user_record(const UserFormValues& values, bool keep_stored_questions, const RecordDefaults& defaults,
                              const UtcClock& clock);

// Fills the values from a stored record (settings mode). The language is the
// stored code, or `current_language` when the record has none; the download
// folder the stored one, else `default_download`.
void load_user_values(UserFormValues& values, const JsonObject& record, const std::string& current_language,
                      const std::string& default_download);

// The five entries of the business list's DTE filter map, as the window stands.
JsonObject dte_filters_of(const UserFormValues& values);

}  // namespace fiscora
