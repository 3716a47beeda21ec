#pragma once
// The one password policy of local accounts, checked at registration and when a
// password is reset; the registration form also lists its requirements.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fiscora {

class TranslationsModel;

// Names to texts that must not occur in the password ("username", "app_name").
using PasswordContext = std::map<std::string, std::string>;

struct PasswordRuleResult {
    std::string key;  // "length", "uppercase", ...
    bool passed = false;
};

struct PasswordRuleText {
    std::string key;
    std::string text;
};

class PasswordValidator {
public:
    static constexpr std::string_view SPECIAL_CHARACTERS = "!#%$@?-_|&*+=";
    static constexpr std::size_t MIN_LENGTH = 12;

    explicit PasswordValidator(const TranslationsModel& translation_model);

    // Lengths and letter classes count Unicode characters, not bytes.
    static bool validate_length(std::string_view password);
    static bool validate_uppercase(std::string_view password);
    static bool validate_lowercase(std::string_view password);
    static bool validate_number(std::string_view password);
    static bool validate_special_char(std::string_view password);
    // True when no non-empty context value occurs in the password, in any letter case.
    static bool validate_no_contextual(std::string_view password, const PasswordContext& context);

    // The six rules in their fixed order.
    static std::vector<PasswordRuleResult> get_validation_status(std::string_view password,
                                                                 const PasswordContext& context);
    static bool is_valid_password(std::string_view password, const PasswordContext& context);
    // The policy on the form the user model stores: the password and the
    // context's user name sanitised (blanks and control characters removed),
    // so a stored secret never falls below it. Every window checks this one.
    static std::vector<PasswordRuleResult> get_stored_form_status(std::string_view password,
                                                                  const PasswordContext& context);
    static bool is_valid_stored_password(std::string_view password, const PasswordContext& context);
    // The requirement text of each rule in the store's current language.
    std::vector<PasswordRuleText> get_validation_messages() const;

private:
    const TranslationsModel* translation_model_;
};

}  // namespace fiscora
