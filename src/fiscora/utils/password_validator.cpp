/*
 * Judges a password against six fixed rules and gives one keyed result per rule. The single checks
 * are static and keep no state; get_validation_status runs them all and is_valid_password reduces
 * its list to one answer. The stored-form pair sanitises its input first and then takes the same
 * path. Only get_validation_messages needs an instance, since it asks the translations model for
 * the text of each rule.
 */
#include "fiscora/utils/password_validator.h"

#include <QChar>
#include <QList>
#include <QString>

#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"

namespace fiscora {

namespace {

struct Rule {
    std::string_view key;
    std::string_view text_key;
};

// The keys and their order repeat those in get_validation_status. A rule added to one list has to
// be added to the other, or results and requirement texts no longer match by key.
constexpr Rule RULES[] = {
    {"length", "password_length_requirement"},
    {"uppercase", "password_uppercase_requirement"},
    {"lowercase", "password_lowercase_requirement"},
    {"number", "password_number_requirement"},
    {"special_char", "password_special_char_requirement"},
    {"no_contextual", "password_no_contextual_requirement"},
};

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Decoding to UTF-32 hands the predicate a character outside the basic plane as one value instead
// of two surrogate halves. Empty text gives false.
template <typename Predicate>
bool any_code_point(std::string_view text, Predicate predicate) {
    for (char32_t c : to_qstring(text).toUcs4())
        if (predicate(c)) return true;
    return false;
}

}  // namespace

// Only the address is kept, so the model must outlive the validator.
PasswordValidator::PasswordValidator(const TranslationsModel& translation_model)
    : translation_model_(&translation_model) {}

bool PasswordValidator::validate_length(std::string_view password) {
    // Twelve "é" take 24 bytes in UTF-8 and count as 12, which just passes.
    return static_cast<std::size_t>(to_qstring(password).toUcs4().size()) >= MIN_LENGTH;
}

bool PasswordValidator::validate_uppercase(std::string_view password) {
    return any_code_point(password, [](char32_t c) { return QChar::isUpper(c); });
}

bool PasswordValidator::validate_lowercase(std::string_view password) {
    return any_code_point(password, [](char32_t c) { return QChar::isLower(c); });
}

bool PasswordValidator::validate_number(std::string_view password) {
    return any_code_point(password, [](char32_t c) { return QChar::isDigit(c); });
}

bool PasswordValidator::validate_special_char(std::string_view password) {
    // A byte search is enough here: the listed characters are ASCII, and no byte of a multi-byte
    // UTF-8 character falls in that range.
    return password.find_first_of(SPECIAL_CHARACTERS) != std::string_view::npos;
}

bool PasswordValidator::validate_no_contextual(std::string_view password, const PasswordContext& context) {
    const QString lowered = to_qstring(password).toLower();
    for (const auto& [name, value] : context) {
        const QString needle = to_qstring(value).toLower();
        // Every string contains the empty string, so without the first test a blank user name
        // would fail every password.
        if (!needle.isEmpty() && lowered.contains(needle)) return false;
    }
    return true;
}

std::vector<PasswordRuleResult> PasswordValidator::get_validation_status(std::string_view password,
                                                                         const PasswordContext& context) {
    return {
        {"length", validate_length(password)},
        {"uppercase", validate_uppercase(password)},
        {"lowercase", validate_lowercase(password)},
        {"number", validate_number(password)},
        {"special_char", validate_special_char(password)},
        {"no_contextual", validate_no_contextual(password, context)},
    };
}

bool PasswordValidator::is_valid_password(std::string_view password, const PasswordContext& context) {
    for (const PasswordRuleResult& r : get_validation_status(password, context))
        if (!r.passed) return false;
    return true;
}

std::vector<PasswordRuleText> PasswordValidator::get_validation_messages() const {
    std::vector<PasswordRuleText> out;
    for (const Rule& rule : RULES)
        out.push_back({std::string(rule.key), translation_model_->get_translation(rule.text_key)});
    return out;
}

std::vector<PasswordRuleResult> PasswordValidator::get_stored_form_status(std::string_view password,
                                                                          const PasswordContext& context) {
    PasswordContext cleaned = context;
    // Only the user name is sanitised, on a copy; other context values are compared as given. A
    // password of eleven letters and one blank has length 12 as typed but 11 once the blank is
    // removed, and so fails here.
    if (auto it = cleaned.find("username"); it != cleaned.end()) it->second = UtilsModel::sanitize_string(it->second);
    return get_validation_status(UtilsModel::sanitize_string(password), cleaned);
}

bool PasswordValidator::is_valid_stored_password(std::string_view password, const PasswordContext& context) {
    for (const PasswordRuleResult& r : get_stored_form_status(password, context))
        if (!r.passed) return false;
    return true;
}

}  // namespace fiscora
