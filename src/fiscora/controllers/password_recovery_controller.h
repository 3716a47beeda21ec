#pragma once
// The checks behind the four screens of the password recovery: user name,
// arithmetic captcha, security answers and the new password. It holds the
// state of one recovery and tells the window what to show next; the user
// model verifies the answers and stores the password, so no stored secret
// passes through here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fiscora {

class JsonReaderUserModel;
class TranslationsModel;

// What a check asks the window to do.
struct RecoveryOutcome {
    bool ok = false;
    // Text for the box: an error ("Error") when !ok, else a success text or empty.
    std::string message;
    std::string title = "Error";
    // The screen to show next; empty: stay on the current one.
    std::string screen;
    bool alert = false;          // with the alert sound
    bool clear_answers = false;  // empty every answer field
    bool reset_fields = false;   // empty the user name and both password fields
    bool close = false;          // the window closes
};

struct Captcha {
    int first = 0;
    std::string op;  // "+", "-", "×"
    int second = 0;
    int answer = 0;
    std::string prompt;
};

class PasswordRecoveryController {
public:
    static constexpr int MAX_ATTEMPTS = 5;
    static constexpr int LOCK_DURATION_MINUTES = 30;
    static constexpr const char* APP_NAME = "fiscora";

    // A whole number from `low` to `high`, both included, uniformly.
    using RandomSource = std::function<int(int low, int high)>;

    // `random`: nothing uses the system's random source.
    PasswordRecoveryController(JsonReaderUserModel& user_model, const TranslationsModel& texts,
                               RandomSource random = {});

    // Draws two numbers 1-20 and an operator; a subtraction never goes below 0.
    const Captcha& generate_captcha_question();
    const Captcha& captcha() const { return captcha_; }

    RecoveryOutcome validate_username(std::string_view typed);
    RecoveryOutcome validate_captcha(std::string_view typed);
    RecoveryOutcome validate_answers(const std::vector<std::string>& typed);
    // `typed_username`: the first screen's text, the context when no name was accepted.
    RecoveryOutcome save_changes(std::string_view new_password, std::string_view confirmation,
                                 std::string_view typed_username = {});

    // Forgets the accepted user and the count (the window empties its fields).
    void reset_state();
    // Leaving the captcha or answers screen backwards: the captcha must be solved again.
    void back_to(std::string_view screen);

    const std::optional<std::string>& current_username() const { return current_username_; }
    const std::vector<std::string>& questions() const { return questions_; }
    int failed_attempts() const { return failed_attempts_; }
    int captcha_answer() const { return captcha_.answer; }
    // The attempts line of the answers screen (empty while nothing failed).
    std::string attempts_line() const;

private:
    std::string text(std::string_view key) const;
    RecoveryOutcome error(std::string_view key) const;

    JsonReaderUserModel& user_model_;
    const TranslationsModel& texts_;
    RandomSource random_;
    Captcha captcha_;
    std::optional<std::string> current_username_;
    std::vector<std::string> questions_;
    int failed_attempts_ = 0;
    bool captcha_passed_ = false;
    bool answers_verified_ = false;
};

}  // namespace fiscora
