/*
 * Turns the values of a user form into checks and a storable JSON record, and a stored record back
 * into form values. The four validations each return a RegisterCheck, and the flag set by the
 * security question check is meant to reach create_user_record as its keep_stored_questions
 * argument. load_user_values runs the other way and also leaves baselines, loaded_questions and
 * loaded_location, that the question check and the record building use in settings mode. The JSON
 * helpers at the top read leniently: a missing or mistyped field gives a fallback or an empty
 * text. Nothing is shared between calls, and the time comes from the clock passed in.
 */
#include "fiscora/models/register_user_core.h"

#include <filesystem>
#include <set>
#include <system_error>

#include <QList>
#include <QString>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/text_format.h"

namespace fiscora {

namespace {

// The length is passed along, so a view without a terminating null is converted correctly.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Goes through QString so that Unicode blanks such as the no-break space are cut too, not just
// ASCII ones. Blanks inside the text stay.
std::string trimmed(std::string_view text) { return qs(text).trimmed().toStdString(); }

// Characters, not bytes: "¿Cuál" is five.
qsizetype length_of(const std::string& text) { return static_cast<qsizetype>(qs(text).toUcs4().size()); }

bool contains_ignoring_case(const std::string& text, const std::string& part) {
    return !part.empty() && qs(text).contains(qs(part), Qt::CaseInsensitive);
}

RegisterCheck failure(const TranslationsModel& texts, std::string_view key) {
    return RegisterCheck::failed(texts.get_translation(key));
}

// A set drops equal items, so three texts with one repeated give size 2. The comparison is exact:
// "Perro" and "perro" count as different.
bool all_different(const std::array<std::string, 3>& items) {
    return std::set<std::string>(items.begin(), items.end()).size() == items.size();
}

// Accepts numbers because several form flags are 0/1 integers and are stored that way. A string is
// true only when it is exactly "true" or "1"; any other string is false, not the fallback. Null,
// fractional numbers, arrays and objects give the fallback.
bool flag_of(const Json* value, bool fallback) {
    if (value == nullptr || value->is_null()) return fallback;
    if (value->is_bool()) return value->get_bool();
    if (value->is_int64()) return value->get_int64() != 0;
    if (value->is_uint64()) return value->get_uint64() != 0;
    if (value->is_string()) return value->get_string() == "true" || value->get_string() == "1";
    return fallback;
}

// A string is read by whole_number, so "12" gives 12 while "-3" or "12px" gives the fallback.
// Fractional numbers, null, arrays and objects give the fallback too.
int int_of(const Json* value, int fallback) {
    if (value == nullptr) return fallback;
    if (value->is_int64()) return static_cast<int>(value->get_int64());
    if (value->is_uint64()) return static_cast<int>(value->get_uint64());
    if (value->is_bool()) return value->get_bool() ? 1 : 0;
    if (value->is_string()) return whole_number(std::string_view(value->get_string())).value_or(fallback);
    return fallback;
}

// Numbers and booleans are not converted to text; they read as empty, the same as an absent field.
std::string text_of(const Json* value) {
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->get_string());
}

// The pointer leads into `record` itself, so it is valid only while that object lives and is not
// changed.
const JsonObject* object_in(const JsonObject& record, const char* name) {
    const Json* value = record.if_contains(name);
    return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

}  // namespace

// The keys set here also act as the list of accepted names: create_user_record and
// load_user_values both ignore onboarding members that are not among them.
JsonObject default_onboarding_flags() {
    JsonObject flags;
    for (const std::string_view name : OnboardingController::FLAGS) flags[name] = false;
    return flags;
}

PasswordContext register_context(std::string_view username) {
    return {{"username", std::string(username)}, {"app_name", REGISTER_APP_NAME}};
}

RegisterCheck validations_account(const UserFormValues& values, const TranslationsModel& texts) {
    // A name of blanks only would be stored empty, which the user model refuses.
    if (UtilsModel::sanitize_string(values.username).empty()) return failure(texts, "username_required");
    // The record built in settings mode carries no password, so the two password fields are not
    // looked at.
    if (values.settings_mode) return {};
    if (!PasswordValidator::is_valid_stored_password(values.password, register_context(values.username)))
        return failure(texts, "invalid_password");
    if (values.password != values.confirmation) return failure(texts, "passwords_not_match");
    return {};
}

// Works on trimmed copies in stages: blank out placeholders, decide whether the stored questions
// can stay, check slot by slot, then compare the slots with each other. Since each slot is
// finished before the next, a short answer in the first slot is reported before an empty question
// in the second.
RegisterCheck validations_security_questions(const UserFormValues& values, const QuestionPlaceholders& placeholders,
                                             const TranslationsModel& texts) {
    const PasswordContext context = register_context(values.username);
    std::array<std::string, 3> questions;
    std::array<std::string, 3> answers;
    for (std::size_t i = 0; i < 3; ++i) {
        questions[i] = trimmed(values.questions[i]);
        answers[i] = trimmed(values.answers[i]);
        if (questions[i] == trimmed(placeholders.examples[i]) || questions[i] == trimmed(placeholders.custom_option))
            questions[i].clear();
    }

    bool keep = false;
    // load_user_values never fills the answers, so three blank answers next to unchanged questions
    // mean that nothing was edited. One typed answer or one changed question ends this, and then
    // all three answers are required again.
    if (values.settings_mode && answers[0].empty() && answers[1].empty() && answers[2].empty()) {
        keep = true;
        for (std::size_t i = 0; i < 3; ++i)
            if (trimmed(values.questions[i]) != trimmed(values.loaded_questions[i])) keep = false;
    }

    for (std::size_t i = 0; i < 3; ++i) {
        if (questions[i].empty()) return failure(texts, "all_security_questions_required");
        if (!keep && answers[i].empty()) return failure(texts, "all_security_answers_required");
        // Applies to kept questions as well: a stored question of 9 characters fails here even
        // when nothing was edited.
        if (length_of(questions[i]) < SECURITY_QUESTION_MIN_LENGTH)
            return RegisterCheck::failed(
                text_format::fill(texts.get_translation("security_question_min_length"), {SECURITY_QUESTION_MIN_LENGTH}));
        if (keep) continue;
        // An answer such as "perro", 5 characters against the minimum of 12, is a plain error at
        // registration. In settings mode the same answer gives a warning with its own title and
        // asks the window to empty the answers.
        if (length_of(answers[i]) < SECURITY_ANSWER_MIN_LENGTH) {
            if (values.settings_mode) {
                RegisterCheck out = RegisterCheck::failed(texts.get_translation("security_update_required_description"));
                out.kind = "warning";
                out.title = texts.get_translation("security_update_required_title");
                out.clear_answers = true;
                return out;
            }
            return RegisterCheck::failed(
                text_format::fill(texts.get_translation("security_answer_min_length"), {SECURITY_ANSWER_MIN_LENGTH}));
        }
        if (!PasswordValidator::validate_no_contextual(answers[i], context))
            return failure(texts, "security_answer_cannot_contain_contextual_data");
    }
    // The loop has already refused empty questions, so equal texts here are real duplicates and
    // not two blank slots.
    if (!all_different(questions)) return failure(texts, "security_questions_must_be_unique");
    // Kept answers are all blank and would count as equal, so they must be left out of this
    // comparison.
    if (!keep && !all_different(answers)) return failure(texts, "security_answers_must_be_unique");
    RegisterCheck out;
    out.keep_stored_questions = keep;
    return out;
}

// Only the names, the surnames and the email are checked; phone numbers and the birth date pass
// through as typed.
RegisterCheck validations_personal_data(const UserFormValues& values, const TranslationsModel& texts) {
    if (trimmed(values.names).empty() || trimmed(values.surnames).empty())
        return failure(texts, "names_and_surnames_required");
    if (!UtilsModel::is_valid_email(values.email)) return failure(texts, "invalid_email");
    return {};
}

RegisterCheck validation_download_location(const std::string& folder, const TranslationsModel& texts) {
    if (trimmed(folder).empty()) return failure(texts, "invalid_download_location");
    std::error_code error;
    // With the error_code form a failed creation is reported in `error` instead of thrown. A
    // folder that already exists is no error, so choosing it again passes.
    std::filesystem::create_directories(std::filesystem::path(folder), error);
    // The path may exist without being a folder while `error` is still clear. Its message would
    // then describe success, hence the fixed text.
    if (error || !std::filesystem::is_directory(std::filesystem::path(folder)))
        return RegisterCheck::failed(texts.get_translation("invalid_download_location") + ": " +
                                     (error ? error.message() : std::string("Not a directory")));
    return {};
}

std::optional<int> whole_number(std::string_view text) {
    const std::string clean = trimmed(text);
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the multiplication below
    // cannot overflow. Leading zeros count towards the nine.
    if (clean.empty() || clean.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : clean) {
        // Signs and decimal points end the parse too, so a result is never negative: "-5" and
        // "1.5" give nothing, "007" gives 7.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// With default 8 and maximum 36: "" gives "8", "0" gives "1", "50" gives "36" and "007" gives "7".
// A text of ten digits is no number for whole_number, so it gives the default and not the maximum.
std::string normalize_length_text(std::string_view text, int default_value, int maximum) {
    const auto value = whole_number(text);
    if (!value) return std::to_string(default_value);
    if (*value < 1) return "1";
    if (*value > maximum) return std::to_string(maximum);
    return std::to_string(*value);
}

std::string iso_utc_micros(std::chrono::system_clock::time_point when) {
    // floor rounds towards the earlier moment, also before 1970, so the remainder below stays
    // between 0 and 999999 and fits the six digits.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(when);
    // Whole seconds keep %S free of a fraction; the microseconds are appended separately.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}+00:00", seconds, (micros - seconds).count());
}

// Unlike the `dte_filters` section of the user record, this map also holds
// export_decrypted_downloads, which the record keeps under `security`. The first four values are
// stored as numbers, the last one as a boolean.
JsonObject dte_filters_of(const UserFormValues& values) {
    JsonObject filters;
    filters["include_test_environment"] = values.include_test_environment;
    filters["include_unsigned"] = values.include_unsigned;
    filters["include_without_reception_stamp"] = values.include_without_reception_stamp;
    filters["export_decrypted_downloads"] = values.export_decrypted_downloads;
    filters["enable_detailed_email_logs"] = values.enable_detailed_email_logs;
    return filters;
}

// Does not validate: lengths and intervals that cannot be parsed become defaults, and other texts
// are stored as given. Only the username and the password go through sanitize_string, so the
// checks have to run before this.
JsonObject create_user_record(const UserFormValues& values, bool keep_stored_questions, const RecordDefaults& defaults,
                              const UtcClock& clock) {
    JsonObject record;
    record["username"] = UtilsModel::sanitize_string(values.username);
    if (!values.settings_mode) record["password"] = UtilsModel::sanitize_string(values.password);
    record["language"] = values.language;
    record["download_location"] = values.download_location;

    JsonObject personal;
    personal["names"] = values.names;
    personal["surnames"] = values.surnames;
    personal["phone_number"] = values.phone_number;
    personal["cellphone_number"] = values.cellphone_number;
    personal["birth_date"] = values.birth_date;
    personal["email"] = values.email;
    personal["email_accounts"] = JsonObject();
    record["personal_data"] = std::move(personal);

    // An opened location form wins. In settings mode an unopened one falls back to the stored map,
    // so saving does not blank it. Otherwise the record gets empty texts and zero codes.
    if (values.location) {
        record["location"] = *values.location;
    } else if (values.settings_mode && values.loaded_location) {
        record["location"] = *values.loaded_location;
    } else {
        record["location"] = JsonObject{{"country", ""},
                                        {"department", "00"},
                                        {"municipality", "0000"},
                                        {"district", "0000"},
                                        {"address", ""}};
    }
    record["documents"] = JsonArray();

    JsonObject theme;
    // The literals below apply only when the default theme is not an object; an object without a
    // name or style gives an empty text.
    const JsonObject* given_theme = defaults.theme.is_object() ? &defaults.theme.get_object() : nullptr;
    theme["name"] = given_theme ? text_of(given_theme->if_contains("name")) : std::string("litera");
    theme["style"] = given_theme ? text_of(given_theme->if_contains("style")) : std::string("light");
    record["theme"] = std::move(theme);

    JsonObject font;
    font["family"] = values.font_family.empty() ? defaults.font_family : values.font_family;
    // Size 0 stands for "not set": load_user_values leaves it when the stored font has no usable
    // size.
    font["size"] = values.font_size != 0 ? values.font_size : defaults.font_size;
    record["font"] = std::move(font);

    JsonObject filters;
    filters["include_test_environment"] = values.include_test_environment;
    filters["include_unsigned"] = values.include_unsigned;
    filters["include_without_reception_stamp"] = values.include_without_reception_stamp;
    filters["enable_detailed_email_logs"] = values.enable_detailed_email_logs;
    record["dte_filters"] = std::move(filters);

    JsonObject processing;
    processing["use_email_date_as_reference"] = values.use_email_date_as_reference;
    // Stored as an array of exactly two numbers, the only shape load_user_values accepts. An
    // unreadable text falls back on its own side: "abc" and "20" give [5, 20].
    processing["query_interval_range"] = JsonArray{whole_number(values.interval_min).value_or(INTERVAL_MIN_DEFAULT),
                                                   whole_number(values.interval_max).value_or(INTERVAL_MAX_DEFAULT)};
    record["dte_processing"] = std::move(processing);

    JsonObject prefs;
    prefs["compact_status_mode"] = values.compact_status_mode;
    prefs["abbrev_gen_code_enable"] = values.abbrev_gen_code_enable;
    // Any position other than "end" is stored as "start".
    prefs["abbrev_gen_code_pos"] = values.abbrev_gen_code_pos == "end" ? "end" : "start";
    const auto gen_len = whole_number(values.abbrev_gen_code_len);
    // "0" parses but is below 1, so it is stored as 8, just like an empty text.
    prefs["abbrev_gen_code_len"] = gen_len && *gen_len >= 1 ? *gen_len : GEN_CODE_LEN_DEFAULT;
    prefs["abbrev_control_num_enable"] = values.abbrev_control_num_enable;
    const auto control_len = whole_number(values.abbrev_control_num_len);
    prefs["abbrev_control_num_len"] = control_len && *control_len >= 1 ? *control_len : CONTROL_NUM_LEN_DEFAULT;
    record["dte_preferences"] = std::move(prefs);

    JsonObject security;
    security["encryption_method"] = values.encryption_method;
    security["export_decrypted_downloads"] = values.export_decrypted_downloads;
    // When the questions are kept the key is absent, which differs from an empty list.
    if (!keep_stored_questions) {
        // The clock is read once, so all questions of one save carry the same creation and update
        // time.
        const std::string now = iso_utc_micros(clock());
        JsonArray questions;
        for (std::size_t i = 0; i < 3; ++i) {
            // A slot lacking its question or its answer is skipped, so the list can hold fewer
            // than three entries.
            if (trimmed(values.questions[i]).empty() || trimmed(values.answers[i]).empty()) continue;
            questions.push_back(JsonObject{{"question", values.questions[i]},
                                           {"answer", values.answers[i]},
                                           {"created_at", now},
                                           {"updated_at", now}});
        }
        security["questions"] = std::move(questions);
    }
    record["security"] = std::move(security);

    // Starting from the defaults means every flag is present in the record, even if
    // `values.onboarding` lacks some.
    JsonObject onboarding = default_onboarding_flags();
    for (const auto& member : values.onboarding)
        if (onboarding.contains(member.key())) onboarding[member.key()] = flag_of(&member.value(), false);
    // Set after the copy so that the form's own switch wins over the value held in the map.
    onboarding["assistant_mode_enabled"] = values.assistant_mode_enabled;
    record["onboarding"] = std::move(onboarding);
    return record;
}

// Does not set settings_mode. An absent filter, security, font, personal data or location section
// leaves what `values` already held, while the intervals, preferences, onboarding flags, language
// and folder are always assigned.
void load_user_values(UserFormValues& values, const JsonObject& record, const std::string& current_language,
                      const std::string& default_download) {
    values.username = text_of(record.if_contains("username"));
    values.password.clear();
    values.confirmation.clear();

    if (const JsonObject* filters = object_in(record, "dte_filters")) {
        values.include_test_environment = flag_of(filters->if_contains("include_test_environment"), false) ? 1 : 0;
        values.include_unsigned = flag_of(filters->if_contains("include_unsigned"), false) ? 1 : 0;
        values.include_without_reception_stamp =
            flag_of(filters->if_contains("include_without_reception_stamp"), false) ? 1 : 0;
        values.enable_detailed_email_logs = flag_of(filters->if_contains("enable_detailed_email_logs"), false);
    }
    int low = INTERVAL_MIN_DEFAULT;
    int high = INTERVAL_MAX_DEFAULT;
    if (const JsonObject* processing = object_in(record, "dte_processing")) {
        // A list of any other length is ignored as a whole. Within a pair each side falls back
        // alone: ["x", 20] loads as 5 and 20.
        if (const Json* range = processing->if_contains("query_interval_range");
            range && range->is_array() && range->get_array().size() == 2) {
            low = int_of(&range->get_array()[0], low);
            high = int_of(&range->get_array()[1], high);
        }
        values.use_email_date_as_reference =
            flag_of(processing->if_contains("use_email_date_as_reference"), false) ? 1 : 0;
    }
    values.interval_min = std::to_string(low);
    values.interval_max = std::to_string(high);

    const JsonObject* prefs = object_in(record, "dte_preferences");
    // Stands in for a missing section, so every lookup below finds nothing and yields its default.
    // It has to outlive the reference `p`.
    const JsonObject none;
    const JsonObject& p = prefs ? *prefs : none;
    values.compact_status_mode = flag_of(p.if_contains("compact_status_mode"), true);
    values.abbrev_gen_code_enable = flag_of(p.if_contains("abbrev_gen_code_enable"), true);
    const std::string pos = text_of(p.if_contains("abbrev_gen_code_pos"));
    values.abbrev_gen_code_pos = pos.empty() ? "start" : pos;
    values.abbrev_gen_code_len = std::to_string(int_of(p.if_contains("abbrev_gen_code_len"), GEN_CODE_LEN_DEFAULT));
    values.abbrev_control_num_enable = flag_of(p.if_contains("abbrev_control_num_enable"), true);
    values.abbrev_control_num_len =
        std::to_string(int_of(p.if_contains("abbrev_control_num_len"), CONTROL_NUM_LEN_DEFAULT));

    if (const JsonObject* security = object_in(record, "security")) {
        const std::string method = text_of(security->if_contains("encryption_method"));
        if (!method.empty()) values.encryption_method = method;
        values.export_decrypted_downloads = flag_of(security->if_contains("export_decrypted_downloads"), false) ? 1 : 0;
        if (const Json* list = security->if_contains("questions"); list && list->is_array()) {
            // List position is slot number: an entry that is not an object leaves its slot
            // untouched rather than moving later ones up. Entries after the third are ignored.
            for (std::size_t i = 0; i < 3 && i < list->get_array().size(); ++i) {
                const Json& entry = list->get_array()[i];
                if (!entry.is_object()) continue;
                values.questions[i] = text_of(entry.get_object().if_contains("question"));
                // This second copy stays as loaded while the form is edited;
                // validations_security_questions compares against it to see whether a question
                // changed.
                values.loaded_questions[i] = values.questions[i];
            }
        }
    }

    // Reset first, so flags from an earlier load do not survive and a flag missing in the record
    // is false.
    values.onboarding = default_onboarding_flags();
    if (const JsonObject* stored = object_in(record, "onboarding"))
        for (const auto& member : *stored)
            if (values.onboarding.contains(member.key()))
                values.onboarding[member.key()] = flag_of(&member.value(), false);
    // as_bool throws on any other kind of value; the entries are booleans because they come from
    // the defaults or from flag_of.
    values.assistant_mode_enabled = values.onboarding["assistant_mode_enabled"].as_bool();

    const std::string language = text_of(record.if_contains("language"));
    values.language = language.empty() ? current_language : language;
    const std::string folder = text_of(record.if_contains("download_location"));
    values.download_location = folder.empty() ? default_download : folder;

    if (const JsonObject* font = object_in(record, "font")) {
        values.font_family = text_of(font->if_contains("family"));
        values.font_size = int_of(font->if_contains("size"), 0);
    }
    if (const JsonObject* personal = object_in(record, "personal_data")) {
        values.names = text_of(personal->if_contains("names"));
        values.surnames = text_of(personal->if_contains("surnames"));
        values.phone_number = text_of(personal->if_contains("phone_number"));
        values.cellphone_number = text_of(personal->if_contains("cellphone_number"));
        values.birth_date = text_of(personal->if_contains("birth_date"));
        values.email = text_of(personal->if_contains("email"));
    }
    // Goes to loaded_location and not to `location`, so create_user_record can tell a stored map
    // from one given by an opened form.
    if (const JsonObject* location = object_in(record, "location")) values.loaded_location = *location;
}

}  // namespace fiscora
