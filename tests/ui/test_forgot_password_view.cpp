// The password recovery window driven through its four screens offscreen,
// with the boxes it shows recorded, and the root it gives back.
#include <gtest/gtest.h>

#include <deque>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/session.h"
#include "fiscora/views/json_reader_forgot_password_view.h"
#include "fiscora/views/json_reader_login_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/shell_registry.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "fixtures/user_records.h"
#include "ui_test_env.h"

using namespace fiscora;
namespace ui = fiscora::ui_testing;

namespace {

// Walks the password recovery window through username, captcha, questions and reset on a real main
// window, against a fresh store with one account, "ana". Two inputs are replaced: message boxes
// are recorded in `boxes` instead of opening, and the captcha's numbers come from `draws`. The
// login view is built on the root before the recovery view takes it over, so the tests can check
// that the root goes back to it, whether the recovery succeeds or is closed.
class RecoveryViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        // The session is shared by all tests in the process, so a user left by an earlier one is
        // cleared first.
        Session::instance().user_id.reset();
        JsonReaderUserModel users(Session::instance(), texts_);
        ASSERT_TRUE(users
                        .register_user(fixtures::user_record(
                            "ana", "Clave.Segura1!", {{"¿Color favorito?", "azul"}, {"¿Primera mascota?", "Firulais"}}))
                        .ok);
        // Recording returns at once, so a click that reports an error does not block in a dialog
        // and the test can read the box on its next line.
        set_message_presenter_for_tests([this](QWidget*, const MessageBox& box) { boxes.push_back(box); });
        ShellRegistry::of(root).translation_model = texts_;
        login = new JsonReaderLoginView(root, Session::instance());
        // Hidden here, so that a visible root in the first test is the work of the recovery view.
        root.hide();
        // Hands out the scripted numbers in order and the lower bound once they run out. The upper
        // bound is ignored, so scripted values must lie in the range asked for.
        view = new JsonReaderForgotPasswordView(root, Session::instance(), [this](int low, int) {
            if (draws.empty()) return low;
            const int v = draws.front();
            draws.pop_front();
            return v;
        });
        // Turns null when the window is deleted, whereas `view` would dangle. After closing, only
        // this pointer may be examined.
        guarded = view;
    }
    // The presenter captures this fixture and has to be removed before the fixture is destroyed.
    void TearDown() override { set_message_presenter_for_tests({}); }

    QPushButton* button(const char* name) { return root.findChild<QPushButton*>(name); }
    // Draws are the two operands and then the operation, 0 for plus and 1 for minus. With 5, 12, 1
    // the larger number goes first, so the question is 12 - 5 and the answer 7.
    void pass_captcha() {
        draws = {5, 12, 1};
        view->generate_captcha_question();
        view->captcha_entry()->setText("7");
        QTest::keyClick(view->captcha_entry(), Qt::Key_Return);
    }
    // Works only on the questions screen, with its two answer fields in the order in which the
    // account's questions were registered.
    void answer(const QString& first, const QString& second) {
        view->answer_entries()[0]->setText(first);
        view->answer_entries()[1]->setText(second);
        button("questions_submit_answers")->click();
    }

    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    QMainWindow root;
    JsonReaderLoginView* login = nullptr;
    JsonReaderForgotPasswordView* view = nullptr;
    QPointer<JsonReaderForgotPasswordView> guarded;
    std::deque<int> draws;
    std::vector<MessageBox> boxes;
};

TEST_F(RecoveryViewTest, WalksTheFourScreensAndGivesTheRootBackToTheLogin) {
    EXPECT_TRUE(root.isVisible());
    EXPECT_EQ(root.windowTitle(), "Recuperación De Contraseña");
    const QSize screen = root.screen()->geometry().size();
    // The wanted size is 925 x 780, limited to the screen less 100 each way: an 800 x 600 screen
    // would give 700 x 500.
    EXPECT_EQ(root.size(), QSize(std::min(925, screen.width() - 100), std::min(780, screen.height() - 100)));
    EXPECT_EQ(root.centralWidget(), view);
    EXPECT_EQ(view->current_screen(), "username");
    ui::save_screenshot(&root, "recovery_username");

    button("username_next")->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].message, "Se requiere nombre de usuario");
    EXPECT_EQ(view->current_screen(), "username");

    // Set before the name is submitted, because the question is drawn on the way to the captcha
    // screen.
    draws = {5, 12, 1};
    QTest::keyClicks(view->username_entry(), "ana");
    QTest::keyClick(view->username_entry(), Qt::Key_Return);
    EXPECT_EQ(view->current_screen(), "captcha");
    EXPECT_EQ(view->captcha_label()->text(), "¿Cuánto es 12 - 5?");
    // Sent as key presses because the field filters what is typed; of "a7b" only the 7 remains.
    QTest::keyClicks(view->captcha_entry(), "a7b");
    EXPECT_EQ(view->captcha_entry()->text(), "7") << "letters are refused as typed";
    ui::save_screenshot(&root, "recovery_captcha");
    view->captcha_entry()->setText("8");
    // A wrong answer draws a new question at once, so its numbers must be ready before the click:
    // 2, 3, 0 gives 2 + 3.
    draws = {2, 3, 0};
    button("captcha_verify")->click();
    EXPECT_EQ(boxes.back().message, "El captcha ingresado es incorrecto");
    EXPECT_EQ(view->captcha_label()->text(), "¿Cuánto es 2 + 3?");
    EXPECT_TRUE(view->captcha_entry()->text().isEmpty());
    // The answer counts as a number, so "005" passes for 5.
    view->captcha_entry()->setText("005");
    button("captcha_verify")->click();
    ASSERT_EQ(view->current_screen(), "questions");
    ASSERT_EQ(view->answer_entries().size(), 2u);
    EXPECT_NE(root.findChild<QWidget*>("question_card_2"), nullptr);

    // The second answer is right and the first wrong: the pair is judged as a whole and costs one
    // attempt.
    answer("verde", "firulais");
    EXPECT_EQ(boxes.back().message, "Respuestas incorrectas. Intentos fallidos: 1/5");
    EXPECT_EQ(view->attempts_label()->text(), "Intentos fallidos: 1/5");
    EXPECT_TRUE(view->answer_entries()[0]->text().isEmpty());
    // The Show label toggles an answer at each click.
    view->answer_entries()[0]->setText("azul");
    // Widget names count from 1 while the list of entries counts from 0, so this label belongs to
    // answer_entries()[0].
    QLabel* show = root.findChild<QLabel*>("answer_entry_1_show");
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(view->answer_entries()[0]->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(show->text(), "Ocultar");
    ui::save_screenshot(&root, "recovery_questions");
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(view->answer_entries()[0]->echoMode(), QLineEdit::Password);

    // Answers match regardless of outer spaces and letter case: the stored ones are "azul" and
    // "Firulais".
    answer(" Azul ", "FIRULAIS");
    ASSERT_EQ(view->current_screen(), "reset");
    EXPECT_EQ(view->account_label()->text(), "Usuario: ana");
    // Long enough, but it contains the user name "ana", so the contextual rule fails while the
    // length rule passes. The marks change with the text, without a click.
    view->new_password_entry()->setText("Clave-de-ana-9");
    EXPECT_TRUE(view->rule_labels().at("length")->text().startsWith(QString::fromUtf8("\u2705")));
    EXPECT_TRUE(view->rule_labels().at("no_contextual")->text().startsWith(QString::fromUtf8("\u274C")));
    ui::save_screenshot(&root, "recovery_reset");
    view->confirm_password_entry()->setText("Clave-de-ana-9");
    // Both fields agree here, so the refusal comes from the password rules alone.
    button("reset_save_changes")->click();
    EXPECT_EQ(boxes.back().message, "Contraseña inválida. Asegúrese de que cumpla con los criterios requeridos.");
    view->new_password_entry()->setText("Nueva.Clave#2026");
    EXPECT_TRUE(view->rule_labels().at("no_contextual")->text().startsWith(QString::fromUtf8("\u2705")));
    // The new password is valid now, but the confirmation still holds the old text, which leads to
    // the mismatch message.
    button("reset_save_changes")->click();
    EXPECT_EQ(boxes.back().message, "Las contraseñas no coinciden");
    view->confirm_password_entry()->setText("Nueva.Clave#2026");
    // Remembers the count, so that the successful save can be shown to add exactly one box.
    const std::size_t before = boxes.size();
    button("reset_save_changes")->click();
    ASSERT_EQ(boxes.size(), before + 1);
    EXPECT_EQ(boxes.back().title, "Éxito");
    EXPECT_EQ(boxes.back().message, "La contraseña ha sido restablecida con éxito.");
    EXPECT_EQ(boxes.back().kind, MessageBox::Kind::info);

    // Objects released with deleteLater wait for the event loop, which does not run here, so their
    // deletion is triggered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(guarded) << "the window is gone";
    EXPECT_EQ(root.windowTitle(), "Inicio de sesión");
    EXPECT_EQ(root.size(), QSize(600, 300));
    EXPECT_EQ(root.centralWidget(), login);
    JsonReaderUserModel users(Session::instance(), texts_);
    // Logging in with the new password shows that it reached the store and not just the window.
    EXPECT_TRUE(users.authenticate_user("ana", "Nueva.Clave#2026").ok);
    Session::instance().user_id.reset();
}

TEST_F(RecoveryViewTest, FifthFailureLocksAndStartsOverWithEmptyFields) {
    view->username_entry()->setText("ana");
    button("username_next")->click();
    pass_captcha();
    // Three failures, two short of the limit. Going back must not clear them, or the limit could
    // be avoided by starting over.
    for (int i = 0; i < 3; ++i) answer("x", "y");
    // Back twice and the name again: the count goes on.
    button("questions_back")->click();
    EXPECT_EQ(view->current_screen(), "captcha");
    button("captcha_back")->click();
    EXPECT_EQ(view->current_screen(), "username");
    button("username_next")->click();
    pass_captcha();
    EXPECT_EQ(view->attempts_label()->text(), "Intentos fallidos: 3/5");
    // The fourth and fifth failures; the fifth locks the account and returns to an emptied
    // username screen.
    answer("x", "y");
    answer("x", "y");
    EXPECT_EQ(boxes.back().message,
              "Cuenta bloqueada temporalmente debido a múltiples intentos fallidos. Inténtalo de nuevo en 30 minutos.");
    EXPECT_EQ(view->current_screen(), "username");
    EXPECT_TRUE(view->username_entry()->text().isEmpty());

    view->username_entry()->setText("ana");
    // A locked account is already refused at the name, before a captcha is drawn.
    button("username_next")->click();
    EXPECT_EQ(boxes.back().message,
              "Cuenta bloqueada temporalmente debido a múltiples intentos fallidos. Inténtalo de nuevo en 30 minutos.");
    EXPECT_EQ(view->current_screen(), "username");
}

TEST_F(RecoveryViewTest, ClosingTheRootClosesOnlyTheRecovery) {
    // While the recovery is open, closing the root ends the recovery and leaves the root on
    // screen.
    root.close();
    // Runs the pending deletion, so that the check on `guarded` sees the final state.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(guarded);
    EXPECT_TRUE(root.isVisible()) << "the program goes on with the login form";
    EXPECT_EQ(root.windowTitle(), "Inicio de sesión");
    EXPECT_EQ(root.centralWidget(), login);
    // From now on the close button ends the program again.
    root.close();
    EXPECT_FALSE(root.isVisible());
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
