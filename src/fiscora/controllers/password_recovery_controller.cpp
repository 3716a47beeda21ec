/*
 * Walks one password recovery through user name, captcha, security answers and new password; each
 * check returns a RecoveryOutcome with the message and the next screen. State moves forward
 * through shared members: validate_username fills current_username_ and questions_,
 * validate_captcha sets captcha_passed_, validate_answers sets answers_verified_, and save_changes
 * stores a password only with an accepted name and that last flag. The window has to call
 * generate_captcha_question before checking a captcha, since the expected answer is read from
 * captcha_. A lock-out or a stored password ends the recovery through reset_state.
 */
#include "fiscora/controllers/password_recovery_controller.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/utils/password_validator.h"
#include "fiscora/utils/text_format.h"

namespace fiscora {
namespace {

// The result is a view into the caller's buffer, so it must not outlive that text. Text made of
// blanks alone gives an empty view, which the validate methods refuse.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Changes only A to Z, so the bytes of a UTF-8 letter such as "É" pass through intact and keep
// their case.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

// The device is created at the first call and reused; low must not exceed high, as the
// distribution requires.
int system_random(int low, int high) {
    static std::random_device device;
    std::uniform_int_distribution<int> pick(low, high);
    return pick(device);
}

}  // namespace

// An empty random is replaced because calling an empty std::function would throw. The model and
// the texts are held by reference and must outlive the controller.
PasswordRecoveryController::PasswordRecoveryController(JsonReaderUserModel& user_model,
                                                       const TranslationsModel& texts, RandomSource random)
    : user_model_(user_model), texts_(texts), random_(random ? std::move(random) : RandomSource(system_random)) {}

std::string PasswordRecoveryController::text(std::string_view key) const { return texts_.get_translation(key); }

RecoveryOutcome PasswordRecoveryController::error(std::string_view key) const {
    RecoveryOutcome out;
    out.message = text(key);
    return out;
}

const Captcha& PasswordRecoveryController::generate_captcha_question() {
    static constexpr const char* OPERATORS[] = {"+", "-", "\u00D7"};
    int first = random_(1, 20);
    int second = random_(1, 20);
    // The clamp keeps the OPERATORS index within 0 to 2 even when an injected source ignores its
    // bounds.
    const int op = std::clamp(random_(0, 2), 0, 2);
    // For a subtraction, 3 and 12 are swapped to give 12 - 3 = 9.
    if (op == 1 && first < second) std::swap(first, second);
    captcha_.first = first;
    captcha_.second = second;
    captcha_.op = OPERATORS[op];
    captcha_.answer = op == 0 ? first + second : op == 1 ? first - second : first * second;
    captcha_.prompt = text_format::fill(text("math_captcha_prompt"), {first, captcha_.op, second});
    // A new question voids an earlier pass, so validate_answers refuses until this one is solved.
    captcha_passed_ = false;
    return captcha_;
}

RecoveryOutcome PasswordRecoveryController::validate_username(std::string_view typed) {
    const std::string_view name = trim(typed);
    if (name.empty()) return error("username_required");
    // The lock is tested before the record is read, so a locked name gets the remaining minutes
    // and changes no state.
    const AccountLockState lock = user_model_.is_account_locked(name);
    if (lock.locked) {
        RecoveryOutcome out;
        out.message = text_format::fill(text("account_locked"), {lock.minutes_left});
        return out;
    }
    const JsonObject record = user_model_.get_user_by_username(name);
    if (record.empty()) return error("user_not_found");
    std::vector<std::string> questions;
    if (const Json* security = record.if_contains("security"); security && security->is_object()) {
        if (const Json* list = security->get_object().if_contains("questions"); list && list->is_array()) {
            for (const Json& entry : list->get_array()) {
                const Json* question = entry.is_object() ? entry.get_object().if_contains("question") : nullptr;
                // An entry without a readable question still adds an empty string, so the result
                // keeps the length and order of the stored list.
                questions.push_back(question && question->is_string() ? std::string(question->get_string()) : "");
            }
        }
    }
    if (questions.empty()) return error("no_security_questions_configured");

    // Later calls use the record's spelling of the name; the typed one is only the fallback.
    const Json* stored_name = record.if_contains("username");
    current_username_ = stored_name && stored_name->is_string() ? std::string(stored_name->get_string())
                                                                 : std::string(name);
    // The count set below is capped at MAX_ATTEMPTS - 1, so one guess remains: 7 recent failures
    // become 4.
    questions_ = std::move(questions);
    // Failures of a recovery started again shortly before still count, so
    // going back and re-entering the name gives no fresh set of guesses.
    failed_attempts_ = std::min(
        user_model_.recent_failed_recovery_attempts(*current_username_,
                                                    std::chrono::minutes(LOCK_DURATION_MINUTES)),
        MAX_ATTEMPTS - 1);
    captcha_passed_ = false;
    answers_verified_ = false;
    RecoveryOutcome out;
    out.ok = true;
    out.screen = "captcha";
    return out;
}

RecoveryOutcome PasswordRecoveryController::validate_captcha(std::string_view typed) {
    const std::string_view answer = trim(typed);
    int value = 0;
    // from_chars accepts no plus sign, and the end test refuses leftovers: " 9 " is trimmed and
    // read as 9, while "9a" stops at the letter and fails. A number too large for int fails
    // through ec.
    const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
    if (current_username_ && !answer.empty() && ec == std::errc() && end == answer.data() + answer.size() &&
        value == captcha_.answer) {
        captcha_passed_ = true;
        RecoveryOutcome out;
        out.ok = true;
        out.screen = "questions";
        return out;
    }
    // The window must show the new prompt after a failure, because captcha_ now holds another
    // question.
    generate_captcha_question();
    return error("captcha_incorrect");
}

std::string PasswordRecoveryController::attempts_line() const {
    if (failed_attempts_ == 0) return {};
    return text_format::fill(text("failed_attempts_counter"), {failed_attempts_, MAX_ATTEMPTS});
}

RecoveryOutcome PasswordRecoveryController::validate_answers(const std::vector<std::string>& typed) {
    // Answers are not tried before the captcha is passed; screen sends the window back to the
    // earliest missing step.
    if (!current_username_ || !captcha_passed_) {
        RecoveryOutcome out = error("captcha_incorrect");
        out.screen = current_username_ ? "captcha" : "username";
        return out;
    }
    std::vector<std::string> answers;
    answers.reserve(typed.size());
    for (const std::string& answer : typed) {
        answers.push_back(lower_ascii(trim(answer)));
        // A blank answer returns before the model is asked, so it is not logged and costs no
        // attempt.
        if (answers.back().empty()) return error("all_security_answers_required");
    }
    const std::string name = *current_username_;
    if (user_model_.verify_security_answers(name, answers)) {
        user_model_.log_recovery_attempt(name, true);
        failed_attempts_ = 0;
        answers_verified_ = true;
        RecoveryOutcome out;
        out.ok = true;
        out.screen = "reset";
        return out;
    }
    // Counting before the comparison makes the fifth failure itself the one that locks: 4 becomes
    // 5, which meets MAX_ATTEMPTS.
    ++failed_attempts_;
    user_model_.log_recovery_attempt(name, false);
    RecoveryOutcome out;
    if (failed_attempts_ >= MAX_ATTEMPTS) {
        user_model_.lock_account(name, LOCK_DURATION_MINUTES);
        out.message = text_format::fill(text("account_locked"), {LOCK_DURATION_MINUTES});
        out.alert = true;
        out.reset_fields = true;
        out.screen = "username";
        // With the name dropped, a new try has to pass validate_username, which asks for the lock
        // first.
        reset_state();
        return out;
    }
    out.message = text("incorrect_answers") + " " + attempts_line();
    out.clear_answers = true;
    return out;
}

RecoveryOutcome PasswordRecoveryController::save_changes(std::string_view new_password,
                                                         std::string_view confirmation,
                                                         std::string_view typed_username) {
    // Both passwords are compared as typed, without trimming, so blanks count.
    if (new_password != confirmation) return error("passwords_not_match");
    const std::string name = current_username_ ? *current_username_ : std::string(trim(typed_username));
    const PasswordContext context{{"username", name}, {"app_name", APP_NAME}};
    if (!PasswordValidator::is_valid_stored_password(new_password, context)) return error("invalid_password");
    // A call made out of turn stops here, before anything is stored.
    if (!current_username_ || !answers_verified_) {
        RecoveryOutcome out = error("all_security_answers_required");
        out.screen = current_username_ ? "questions" : "username";
        return out;
    }
    // A refusal by the model keeps the recovery state, so another password can be tried without
    // answering again.
    const UserOutcome stored = user_model_.update_user_password(name, new_password);
    if (!stored.ok) {
        RecoveryOutcome out;
        out.message = stored.message;
        return out;
    }
    reset_state();
    RecoveryOutcome out;
    out.ok = true;
    out.title = "\u00C9xito";
    out.message = text("password_reset_success");
    out.alert = true;
    out.reset_fields = true;
    out.close = true;
    return out;
}

void PasswordRecoveryController::reset_state() {
    current_username_.reset();
    questions_.clear();
    failed_attempts_ = 0;
    captcha_passed_ = false;
    answers_verified_ = false;
}

// Keeps the name, the questions and failed_attempts_, so stepping back refunds no wrong guesses;
// other screen names change nothing.
void PasswordRecoveryController::back_to(std::string_view screen) {
    if (screen == "username" || screen == "captcha") {
        captcha_passed_ = false;
        answers_verified_ = false;
    }
}

}  // namespace fiscora
