// Password recovery checks over the user model: user name, captcha, answers
// with the attempt count and lock, and the new password.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>

#include "fiscora/controllers/password_recovery_controller.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/session.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "fixtures/user_records.h"

using namespace fiscora;
using namespace std::chrono_literals;

namespace {

// Puts the two outside inputs of the recovery under the test's control: time comes from now_ and
// the captcha numbers from draws_. "ana" has two security questions, while "luis" has none and so
// cannot recover a password.
class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        Session::instance().user_id.reset();
        users_ = std::make_unique<JsonReaderUserModel>(Session::instance(), texts_);
        // The clock reads now_ at every call, so adding minutes to now_ moves the model's time at
        // once, with no waiting.
        users_->set_clock([this] { return now_; });
        ASSERT_TRUE(users_
                        ->register_user(fixtures::user_record(
                            "ana", "Clave.Segura1!", {{"¿Color favorito?", "azul"}, {"¿Primera mascota?", "Firulais"}}))
                        .ok);
        ASSERT_TRUE(users_->register_user(fixtures::user_record("luis", "Clave.Segura1!")).ok);
        controller_ = make_controller();
    }
    void TearDown() override { Session::instance().user_id.reset(); }

    // Hands the controller a number source that takes values from the front of draws_ and checks
    // that each lies in the range asked for. With the queue empty it returns the lower bound, so a
    // question can be generated without preparing numbers.
    std::unique_ptr<PasswordRecoveryController> make_controller() {
        return std::make_unique<PasswordRecoveryController>(*users_, *texts_, [this](int low, int high) {
            if (draws_.empty()) return low;
            const int value = draws_.front();
            draws_.pop_front();
            EXPECT_GE(value, low);
            EXPECT_LE(value, high);
            return value;
        });
    }
    // Name and captcha accepted.
    void reach_questions(PasswordRecoveryController& c) {
        ASSERT_TRUE(c.validate_username("ana").ok);
        // Two operands, then the operator: 3, 4 and 0 give 3 + 4, hence the answer "7" below.
        draws_ = {3, 4, 0};
        c.generate_captcha_question();
        ASSERT_TRUE(c.validate_captcha("7").ok);
    }

    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    std::unique_ptr<JsonReaderUserModel> users_;
    // Holds a reference to users_, so it is declared after it and destroyed before it.
    std::unique_ptr<PasswordRecoveryController> controller_;
    std::deque<int> draws_;
    // A fixed start, so the minutes left in the lock messages come out exact.
    std::chrono::system_clock::time_point now_ = std::chrono::sys_days(std::chrono::year(2026) / 5 / 2) + 9h;
};

TEST_F(RecoveryTest, CaptchaQuestionNeverAsksForANegativeResult) {
    // Operator 1 is subtraction. 5 - 12 would be negative, so the operands are swapped and the
    // question becomes 12 - 5 = 7.
    draws_ = {5, 12, 1};
    const Captcha& captcha = controller_->generate_captcha_question();
    EXPECT_EQ(captcha.prompt, "¿Cuánto es 12 - 5?");
    EXPECT_EQ(controller_->captcha_answer(), 7);

    struct Case { int a, b, op; const char* prompt; int answer; };
    // Operator 0 adds and 2 multiplies. 20 × 20 = 400 uses the largest operand, and 9 - 4 is
    // already in the right order, so it is not swapped.
    for (const Case& c : {Case{4, 9, 0, "¿Cuánto es 4 + 9?", 13}, Case{20, 20, 2, "¿Cuánto es 20 × 20?", 400},
                          Case{9, 4, 1, "¿Cuánto es 9 - 4?", 5}}) {
        draws_ = {c.a, c.b, c.op};
        EXPECT_EQ(controller_->generate_captcha_question().prompt, c.prompt);
        EXPECT_EQ(controller_->captcha_answer(), c.answer);
    }

    // The system's source stays within its bounds.
    PasswordRecoveryController system_drawn(*users_, *texts_);
    // Built without a number source, this controller draws for itself. The values are unknown, so
    // only the bounds are checked, over many draws.
    for (int i = 0; i < 200; ++i) {
        const Captcha& drawn = system_drawn.generate_captcha_question();
        ASSERT_GE(drawn.first, 1);
        ASSERT_LE(drawn.first, 20);
        ASSERT_GE(drawn.answer, 0);
    }
}

TEST_F(RecoveryTest, UserNameChecks) {
    struct Case { const char* typed; const char* message; };
    // One name for each refusal: blank once trimmed, not registered, and registered without
    // questions. None of them may leave a current user behind, because the later steps work on
    // that name.
    for (const Case& c : {Case{"   ", "Se requiere nombre de usuario"}, Case{"nadie", "Usuario no encontrado"},
                          Case{"luis", "Este usuario no tiene preguntas de seguridad configuradas"}}) {
        SCOPED_TRACE(c.typed);
        const RecoveryOutcome out = controller_->validate_username(c.typed);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.title, "Error");
        EXPECT_EQ(out.message, c.message);
        EXPECT_TRUE(out.screen.empty()) << "errors keep the screen";
        EXPECT_FALSE(controller_->current_username());
    }
    // The surrounding blanks are removed before the lookup, and the trimmed form is what the
    // controller keeps.
    const RecoveryOutcome accepted = controller_->validate_username(" ana ");
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.screen, "captcha");
    EXPECT_EQ(controller_->current_username(), std::optional<std::string>("ana"));
    EXPECT_EQ(controller_->questions(), (std::vector<std::string>{"¿Color favorito?", "¿Primera mascota?"}));
    EXPECT_EQ(controller_->failed_attempts(), 0);
}

TEST_F(RecoveryTest, CaptchaAnswerReadsAsAWholeNumber) {
    ASSERT_TRUE(controller_->validate_username("ana").ok);
    draws_ = {5, 12, 1};
    controller_->generate_captcha_question();
    // Read as a number and not compared as text: without the blanks and leading zeros, 007 is 7.
    EXPECT_TRUE(controller_->validate_captcha(" 007 ").ok);

    for (const char* wrong : {"8", "", "siete", "7a"}) {
        SCOPED_TRACE(wrong);
        // The first three draws make the question 12 - 5, and the other three are left for its
        // replacement. A wrong answer draws them at once, so the same question cannot be tried
        // twice. "7a" is refused although it begins with the right number.
        draws_ = {5, 12, 1, 2, 3, 0};
        controller_->generate_captcha_question();
        const RecoveryOutcome out = controller_->validate_captcha(wrong);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, "El captcha ingresado es incorrecto");
        EXPECT_EQ(controller_->captcha().prompt, "¿Cuánto es 2 + 3?") << "a new question is drawn";
    }
}

TEST_F(RecoveryTest, AnswersAreRequiredAndComparedTrimmedInAnyCase) {
    reach_questions(*controller_);
    // The blank second answer is caught before any comparison, so it costs no attempt even though
    // the first answer is right.
    const RecoveryOutcome empty = controller_->validate_answers({"azul", "  "});
    EXPECT_EQ(empty.message, "Debes proporcionar respuesta a todas las preguntas de seguridad.");
    EXPECT_EQ(controller_->failed_attempts(), 0) << "an empty answer is no attempt";

    // The second answer is right and the first is wrong. All must match, and the message does not
    // tell which one failed. However many are wrong, the call counts as one attempt.
    const RecoveryOutcome wrong = controller_->validate_answers({"verde", "firulais"});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.message, "Respuestas incorrectas. Intentos fallidos: 1/5");
    EXPECT_TRUE(wrong.clear_answers);
    EXPECT_EQ(controller_->attempts_line(), "Intentos fallidos: 1/5");

    // A success sets the count back to 0, so earlier failures do not bring a later lock nearer.
    const RecoveryOutcome right = controller_->validate_answers({" Azul ", "FIRULAIS"});
    EXPECT_TRUE(right.ok);
    EXPECT_EQ(right.screen, "reset");
    EXPECT_EQ(controller_->failed_attempts(), 0);
}

TEST_F(RecoveryTest, FourFailuresThenRightOpensTheResetScreen) {
    reach_questions(*controller_);
    // Four is the highest count that still leaves a try; the fifth failure locks.
    for (int i = 1; i <= 4; ++i) ASSERT_FALSE(controller_->validate_answers({"x", "y"}).ok);
    EXPECT_EQ(controller_->failed_attempts(), 4);
    EXPECT_EQ(controller_->validate_answers({"azul", "firulais"}).screen, "reset");
    EXPECT_EQ(controller_->failed_attempts(), 0);
}

TEST_F(RecoveryTest, FifthFailureLocksTheRecoveryForThirtyMinutes) {
    reach_questions(*controller_);
    for (int i = 1; i <= 4; ++i) ASSERT_FALSE(controller_->validate_answers({"x", "y"}).ok);
    // The fifth failure returns the lock message in place of a count, sends the user back to the
    // first screen and forgets the name, so the steps cannot be continued from here.
    const RecoveryOutcome locked = controller_->validate_answers({"x", "y"});
    EXPECT_EQ(locked.message,
              "Cuenta bloqueada temporalmente debido a múltiples intentos fallidos. Inténtalo de nuevo en 30 minutos.");
    EXPECT_TRUE(locked.alert);
    EXPECT_TRUE(locked.reset_fields);
    EXPECT_EQ(locked.screen, "username");
    EXPECT_FALSE(controller_->current_username());
    EXPECT_TRUE(users_->is_account_locked("ana").locked);

    // 30 - 12 = 18 minutes remain. The name step itself is refused while the lock lasts, which
    // keeps the questions out of reach.
    now_ += 12min;
    EXPECT_EQ(controller_->validate_username("ana").message,
              "Cuenta bloqueada temporalmente debido a múltiples intentos fallidos. Inténtalo de nuevo en 18 minutos.");
    // Even right answers cannot be reached while locked.
    EXPECT_FALSE(controller_->current_username());
}

TEST_F(RecoveryTest, GoingBackAndEnteringTheNameAgainKeepsTheCount) {
    reach_questions(*controller_);
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(controller_->validate_answers({"x", "y"}).ok);
    // Going back withdraws the accepted captcha, so even right answers are refused now. That
    // refusal is not counted either: the total is still 3 further down.
    controller_->back_to("captcha");
    controller_->back_to("username");
    EXPECT_FALSE(controller_->validate_answers({"azul", "firulais"}).ok) << "answers need the captcha again";

    reach_questions(*controller_);
    // The count belongs to the stored user and not to the controller. Entering the name again, or
    // opening another controller, therefore picks it up at 3.
    EXPECT_EQ(controller_->failed_attempts(), 3);
    EXPECT_EQ(controller_->attempts_line(), "Intentos fallidos: 3/5");
    // A fresh window does not start over either.
    auto fresh = make_controller();
    reach_questions(*fresh);
    EXPECT_EQ(fresh->failed_attempts(), 3);
    // 3 + 2 = 5: the two failures in the new window complete the earlier three and lock the user.
    ASSERT_FALSE(fresh->validate_answers({"x", "y"}).ok);
    EXPECT_EQ(fresh->validate_answers({"x", "y"}).screen, "username");
    EXPECT_TRUE(users_->is_account_locked("ana").locked);

    // Failures older than the lock time no longer count.
    now_ += 31min;
    EXPECT_FALSE(users_->is_account_locked("ana").locked);
    reach_questions(*fresh);
    EXPECT_EQ(fresh->failed_attempts(), 0);
}

TEST_F(RecoveryTest, NewPasswordFollowsThePolicyAndSignsIn) {
    reach_questions(*controller_);
    ASSERT_TRUE(controller_->validate_answers({"azul", "firulais"}).ok);

    struct Case { const char* password; const char* confirmation; const char* message; };
    // The first pair differs only in its last digit and is refused before the policy is looked at.
    // The second contains the user name and the third the product name, each in another case. The
    // last has 15 characters as typed but only 8 without its blanks, short of the 12 required.
    for (const Case& c : {Case{"Nueva.Clave#2026", "Nueva.Clave#2025", "Las contraseñas no coinciden"},
                          Case{"Soy-Ana-2026!x", "Soy-Ana-2026!x",
                               "Contraseña inválida. Asegúrese de que cumpla con los criterios requeridos."},
                          Case{"Mi.FISCORA.2026", "Mi.FISCORA.2026",
                               "Contraseña inválida. Asegúrese de que cumpla con los criterios requeridos."},
                          // Blanks are dropped before storing: what would be stored is too short.
                          Case{"A b c d e f 1 !", "A b c d e f 1 !",
                               "Contraseña inválida. Asegúrese de que cumpla con los criterios requeridos."}}) {
        SCOPED_TRACE(c.password);
        const RecoveryOutcome out = controller_->save_changes(c.password, c.confirmation);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, c.message);
        EXPECT_FALSE(out.close);
    }
    // Works without answering again: the refusals above leave the verified state in place, so the
    // user can correct the password and retry.
    const RecoveryOutcome saved = controller_->save_changes("Nueva.Clave#2026", "Nueva.Clave#2026");
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.title, "Éxito");
    EXPECT_EQ(saved.message, "La contraseña ha sido restablecida con éxito.");
    EXPECT_TRUE(saved.close);
    // Saving ends the recovery, so another change needs the whole sequence from the name onwards.
    // The new password replaces the old one, which no longer signs in.
    EXPECT_FALSE(controller_->current_username());
    EXPECT_TRUE(users_->authenticate_user("ana", "Nueva.Clave#2026").ok);
    EXPECT_FALSE(users_->authenticate_user("ana", "Clave.Segura1!").ok);
}

TEST_F(RecoveryTest, PasswordIsNotReplacedWithoutVerifiedAnswers) {
    // Only the name step is passed, with no captcha or answers. The password meets the policy, so
    // the missing steps are the reason for the refusal, and the old one still signs in.
    ASSERT_TRUE(controller_->validate_username("ana").ok);
    EXPECT_FALSE(controller_->save_changes("Nueva.Clave#2026", "Nueva.Clave#2026").ok);
    EXPECT_TRUE(users_->authenticate_user("ana", "Clave.Segura1!").ok);
}

}  // namespace
