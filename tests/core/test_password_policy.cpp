/*
 * Runs passwords through the validator and compares the keys of the rules that fail, then checks
 * single rules where counting or matching is delicate. The rules are static calls that take the
 * password and, for the contextual rule, a map of values it must not contain. The requirement
 * texts need a validator object, because they come from the translations store and follow its
 * current language.
 */
#include <gtest/gtest.h>

#include "fiscora/utils/password_validator.h"

namespace {

using fiscora::PasswordContext;
using fiscora::PasswordValidator;

const PasswordContext CONTEXT = {{"username", "mariaperez"}, {"app_name", "fiscora"}};

// Keeps the validator's own rule order, so a result can be compared directly with a list written
// in that order.
std::vector<std::string> failed_rules(const std::string& password, const PasswordContext& context) {
    std::vector<std::string> failed;
    for (const auto& r : PasswordValidator::get_validation_status(password, context))
        if (!r.passed) failed.push_back(r.key);
    return failed;
}

TEST(PasswordPolicy, RulesComeInTheirFixedOrder) {
    std::vector<std::string> keys;
    for (const auto& r : PasswordValidator::get_validation_status("", {})) keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"length", "uppercase", "lowercase", "number", "special_char",
                                              "no_contextual"}));
}

TEST(PasswordPolicy, EachPasswordFailsExactlyTheRulesItBreaks) {
    struct Case { const char* password; std::vector<std::string> failed; };
    // Most passwords break one rule, so a failure points at that rule. "Contable.2025x" has 14
    // characters and all the other kinds, but a full stop is not in the special set. The empty
    // password breaks five rules and not the sixth, since it contains neither context value.
    const Case cases[] = {
        {"Contable#2025x", {}},
        {"Contab#2025", {"length"}},               // 11 characters
        {"contable#2025x", {"uppercase"}},
        {"CONTABLE#2025X", {"lowercase"}},
        {"Contable#Libro", {"number"}},
        {"Contable.2025x", {"special_char"}},
        {"Contable^2025x", {"special_char"}},
        {"Xx#1MariaPerez", {"no_contextual"}},     // user name in another case
        {"Libro#2025FISCORA", {"no_contextual"}},  // product name in any case
        {"ÁÉÍÓÚ#2025abc", {}},                      // accented capitals count as upper case
        {"ñandú#2025ÑAND", {}},
        {"Contable#٢٠٢٥x", {}},                     // digits of another script count
        {"", {"length", "uppercase", "lowercase", "number", "special_char"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(failed_rules(c.password, CONTEXT), c.failed);
        EXPECT_EQ(PasswordValidator::is_valid_password(c.password, CONTEXT), c.failed.empty());
    }
}

TEST(PasswordPolicy, LengthCountsCharactersNotBytes) {
    // Each ñ takes two bytes: 11 × 2 + 1 = 23 here and 22 in the next line. Counting bytes would
    // let both reach 12.
    EXPECT_TRUE(PasswordValidator::validate_length("ñññññññññññ1"));   // 12 characters, 23 bytes
    EXPECT_FALSE(PasswordValidator::validate_length("ñññññññññññ"));   // 11 characters
}

TEST(PasswordPolicy, EmptyContextValuesNeverFail) {
    // An empty string is found inside any text, so an empty user name has to be skipped or it
    // would refuse every password.
    EXPECT_TRUE(PasswordValidator::validate_no_contextual("Contable#2025x", {{"username", ""}, {"app_name", "fiscora"}}));
    EXPECT_FALSE(PasswordValidator::validate_no_contextual("myFiscora#2025", {{"username", ""}, {"app_name", "fiscora"}}));
    EXPECT_TRUE(PasswordValidator::validate_no_contextual("anything", {}));
}

TEST(PasswordPolicy, EverySpecialCharacterCounts) {
    for (char c : PasswordValidator::SPECIAL_CHARACTERS) {
        SCOPED_TRACE(std::string(1, c));
        EXPECT_TRUE(PasswordValidator::validate_special_char(std::string("abc") + c));
    }
    // Fixes the size of the set, as the loop alone would also pass over an empty one.
    EXPECT_EQ(PasswordValidator::SPECIAL_CHARACTERS.size(), 13u);
}

}  // namespace

#include "fiscora/models/translations_model.h"
#include "fixtures/text_store.h"

namespace {

TEST(PasswordPolicy, RequirementTextsFollowTheCurrentLanguage) {
    auto& texts = fiscora::testing::fresh_text_store("es");
    PasswordValidator validator(texts);
    auto messages = validator.get_validation_messages();
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].key, "length");
    EXPECT_EQ(messages[0].text, "Debe tener al menos 12 caracteres.");
    EXPECT_EQ(messages[4].text, "Debe contener al menos un carácter especial (! # % $ @ ? - _ | & * + =).");
    // The validator was built while Spanish was current and is not rebuilt, so its texts must be
    // looked up on each call.
    texts.set_language("en");
    messages = validator.get_validation_messages();
    EXPECT_EQ(messages[5].key, "no_contextual");
    EXPECT_EQ(messages[5].text,
              "Password must not contain contextual information such as username, company name, or other "
              "personal data.");
    // Comes last, after the final use of the validator and its texts, so the switch to English
    // does not reach other tests.
    fiscora::TranslationsModel::reset_for_tests();
}

}  // namespace
