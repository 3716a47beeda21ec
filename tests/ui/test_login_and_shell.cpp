// Sign-in, the post-login shell and logout, driven offscreen: the login form's
// keys and Show label, the user's language and font, the menu, the guidance
// reset of development builds and what logout leaves behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/font_manager.h"
#include "fiscora/main.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/session.h"
#include "fiscora/views/fiscora_main_app.h"
#include "fiscora/views/json_reader_forgot_password_view.h"
#include "fiscora/views/json_reader_login_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/widgets/accessible_toast.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "fixtures/user_records.h"
#include "ui_test_env.h"

using namespace fiscora;
namespace ui = fiscora::ui_testing;

namespace {

// Gives the entry texts in menu order and skips separators, so an expected list compares wording
// and order only and a moved separator does not fail it.
QStringList entries(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) out << action->text();
    return out;
}

// Each test gets a login form on a real QMainWindow and a fresh store with two users who differ on
// purpose. "ana" carries a language and a font, "luis" carries neither, so signing in with one and
// then the other shows what a user's record changes and what it leaves alone. Message boxes are
// recorded in `boxes` instead of being opened, so a refused sign-in cannot block the test.
class LoginShellTest : public ::testing::Test {
protected:
    // The order matters: the users are registered and the registry has its text store before the
    // login view is built, because the tests expect Spanish texts on the form from its first
    // moment.
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        // The session is one object for the whole process, so a user signed in by an earlier test
        // would otherwise still be there.
        Session::instance().user_id.reset();
        JsonReaderUserModel users(Session::instance(), texts_);
        ASSERT_TRUE(users
                        .register_user(fixtures::user_record(
                            "ana", "Clave.Segura1!", {},
                            json_text::parse(R"({"language":"en","font":{"family":"DejaVu Sans","size":14}})")))
                        .ok);
        ASSERT_TRUE(users.register_user(fixtures::user_record("luis", "Clave.Segura2!")).ok);
        // The presenter captures `this`, so it must be removed in TearDown, before the fixture is
        // destroyed.
        set_message_presenter_for_tests([this](QWidget*, const MessageBox& box) { boxes.push_back(box); });
        AccessibleToast::set_sound_player_for_tests([](const std::string&) {});
        ShellRegistry& registry = ShellRegistry::of(root);
        registry.translation_model = texts_;
        login = new JsonReaderLoginView(root, Session::instance());
    }
    // Undoes what outlives the fixture: the two test hooks, the signed-in user and the base font.
    // Without the font reset, the 14-point DejaVu Sans of "ana" would carry over into the next
    // test.
    void TearDown() override {
        set_message_presenter_for_tests({});
        AccessibleToast::set_sound_player_for_tests({});
        Session::instance().user_id.reset();
        Session::instance().font_manager().update_base_family("Segoe UI");
        Session::instance().font_manager().update_base_size(11);
    }

    // Signs in as a user would, with Return in the password field, so the key handling is
    // exercised along with the login itself. Both fields are overwritten on each call, whatever an
    // earlier refusal left in them.
    void sign_in(const QString& name, const QString& password) {
        login->username_entry()->setText(name);
        login->password_entry()->setText(password);
        QTest::keyClick(login->password_entry(), Qt::Key_Return);
    }

    // Declared first and therefore destroyed last: the store environment outlives the window and
    // the views that work on it.
    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    QMainWindow root;
    // Not deleted here: the form is the root's central widget, and the main window owns that.
    JsonReaderLoginView* login = nullptr;
    std::vector<MessageBox> boxes;
};

TEST_F(LoginShellTest, FormOpensTitledSizedAndFixed) {
    EXPECT_EQ(root.windowTitle(), "Inicio de sesión");
    EXPECT_EQ(root.size(), QSize(600, 280));
    // Equal minimum and maximum sizes are how a fixed window shows itself in Qt.
    EXPECT_EQ(root.minimumSize(), root.maximumSize()) << "not resizable";
    EXPECT_EQ(root.centralWidget(), login);
    // The window's own focusWidget() is asked, because it remembers the focused child even while
    // the window is not shown or active.
    EXPECT_EQ(root.focusWidget(), login->username_entry());
    EXPECT_FALSE(login->signin_button()->isEnabled()) << "no registration wizard behind it yet";

    // Enter and Down in the user name move on to the password.
    QTest::keyClick(login->username_entry(), Qt::Key_Return);
    EXPECT_EQ(root.focusWidget(), login->password_entry());
    // The focus goes back to the name first; otherwise the Down check would pass on the focus that
    // Return had already moved.
    login->username_entry()->setFocus();
    QTest::keyClick(login->username_entry(), Qt::Key_Down);
    EXPECT_EQ(root.focusWidget(), login->password_entry());
}

TEST_F(LoginShellTest, ForgotPasswordLinkHandsTheRootToTheRecovery) {
    QLabel* link = root.findChild<QLabel*>("forgot_password_link");
    ASSERT_NE(link, nullptr);
    QTest::mouseClick(link, Qt::LeftButton);
    auto* recovery = qobject_cast<JsonReaderForgotPasswordView*>(root.centralWidget());
    ASSERT_NE(recovery, nullptr);
    EXPECT_EQ(root.windowTitle(), "Recuperación De Contraseña");
    // Leaving the recovery must bring back the same login object, not a new one, so the form has
    // to survive while another view holds the root.
    recovery->exit();
    EXPECT_EQ(root.centralWidget(), login);
    EXPECT_EQ(root.windowTitle(), "Inicio de sesión");
}

TEST_F(LoginShellTest, EmptyFieldsDoNothingAndRefusalsKeepWhatWasTyped) {
    // One field is left empty at a time. Neither attempt may show a box or set a user.
    sign_in("ana", "");
    sign_in("", "Clave.Segura1!");
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(Session::instance().user_id);

    // Three wrong attempts must give three boxes, one each. The correct sign-in further down, with
    // no wait in between, then shows that refusals do not lock the user out.
    for (int i = 0; i < 3; ++i) sign_in("ana", "equivocada");
    ASSERT_EQ(boxes.size(), 3u) << "no lock and no delay";
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].message, "Usuario o contraseña inválidos");
    EXPECT_EQ(login->username_entry()->text(), "ana");
    EXPECT_EQ(login->password_entry()->text(), "equivocada");
    // The name is handed on as typed: a trailing blank still finds the user.
    sign_in("ana ", "Clave.Segura1!");
    EXPECT_TRUE(Session::instance().user_id);
}

TEST_F(LoginShellTest, ShowRevealsThePasswordOnlyWhileHeld) {
    login->password_entry()->setText("Clave.Segura1!");
    root.show();
    ui::save_screenshot(&root, "login_masked");
    // Press and release are sent separately, since mouseClick would do both at once and leave no
    // moment to look at the revealed state. The label names the next change: "Ocultar" while held,
    // "Mostrar" once masked again.
    QTest::mousePress(login->show_label(), Qt::LeftButton);
    EXPECT_EQ(login->password_entry()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(login->show_label()->text(), "Ocultar");
    ui::save_screenshot(&root, "login_shown");
    QTest::mouseRelease(login->show_label(), Qt::LeftButton);
    EXPECT_EQ(login->password_entry()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(login->show_label()->text(), "Mostrar");
}

TEST_F(LoginShellTest, SignInAppliesLanguageAndFontAndLogoutRebuildsTheForm) {
    // A QPointer turns null when its widget is deleted, which is how the test sees that logout
    // really destroyed the window.
    QPointer<QWidget> about;
    ShellRegistry& registry = ShellRegistry::of(root);
    // The factory holds a reference to the local `about`, so it must not be called after this
    // test's body has ended.
    registry.about_factory = [&about](QMainWindow&, Session&, std::function<void()>) {
        about = new QWidget(nullptr, Qt::Window);
        about->setObjectName("about_of_view");
        about->show();
        return about.data();
    };
    // Set before the sign-in and kept to the end of the test, so the channel is in place whenever
    // the shell reads it.
    fixtures::ScopedEnv prod("FISCORA_BUILD_CHANNEL", "prod");
    sign_in("ana", "Clave.Segura1!");
    ASSERT_NE(login->shell(), nullptr);
    // A successful sign-in empties both fields, so the password does not linger in the form,
    // whereas a refusal keeps them.
    EXPECT_TRUE(login->username_entry()->text().isEmpty());
    EXPECT_TRUE(login->password_entry()->text().isEmpty());

    EXPECT_EQ(root.windowTitle(), "User's Businesses");
    QMenuBar* bar = root.menuBar();
    ASSERT_EQ(bar->actions().size(), 2);
    EXPECT_EQ(bar->actions()[0]->text(), "Options");
    EXPECT_EQ(entries(bar->actions()[0]->menu()), (QStringList{"User Config", "Exit"}));
    EXPECT_EQ(bar->actions()[1]->text(), "Help");
    EXPECT_EQ(entries(bar->actions()[1]->menu()), (QStringList{"Check for updates", "About of"}));
    // The font from the user's record must arrive in three places: the application font, the
    // session's DEFAULT_FONT and the font manager. The JSON is compared as text, so its key order
    // counts too.
    EXPECT_EQ(QApplication::font().family(), "DejaVu Sans");
    EXPECT_EQ(QApplication::font().pointSize(), 14);
    EXPECT_EQ(json_text::compact(Session::instance().DEFAULT_FONT), R"({"family":"DejaVu Sans","size":14})");
    EXPECT_EQ(Session::instance().font_manager().get_font("normal")->pointSize(), 14);
    ASSERT_TRUE(registry.onboarding_controller);
    root.show();
    for (int i = 0; i < 2; ++i) {
        QMenu* menu = bar->actions()[i]->menu();
        // popup() returns at once, unlike exec(), so the test can go on to take the picture. The
        // menus open at x 10 and 90 within the window.
        menu->popup(root.mapToGlobal(QPoint(10 + 80 * i, 20)));
        QTest::qWait(20);
        ui::save_screenshot(menu, i == 0 ? "shell_menu_options" : "shell_menu_help");
        menu->hide();
    }

    // Production build: the guidance reset shortcut does nothing.
    login->shell()->set_font(JsonObject());
    QTest::keyClick(&root, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    // The toast is the visible sign of a reset; the development test below gets one from the same
    // keys.
    EXPECT_TRUE(ui::shown_window("accessible_toast") == nullptr);

    // A key is put in place so that the check after logout has something to see removed.
    Session::instance().set_encryption_key(std::vector<std::uint8_t>(32, 7));
    login->shell()->show_about_of();
    ASSERT_TRUE(about && about->isVisible());
    // The menu's Exit entry signs out.
    QAction* exit_entry = root.findChild<QAction*>("action_exit");
    ASSERT_NE(exit_entry, nullptr);
    exit_entry->trigger();
    // Objects released with deleteLater() go only when this event is handled, and no event loop
    // runs here to do so.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_FALSE(Session::instance().user_id);
    EXPECT_FALSE(Session::instance().encryption_key());
    EXPECT_FALSE(about) << "the About window closes with the signed-in time";
    EXPECT_EQ(root.windowTitle(), "Log In");
    EXPECT_EQ(root.size(), QSize(600, 280));
    EXPECT_EQ(root.minimumSize(), root.maximumSize());
    EXPECT_EQ(root.centralWidget(), login);
    EXPECT_TRUE(login->username_entry()->text().isEmpty());
    EXPECT_TRUE(login->password_entry()->text().isEmpty());
    EXPECT_EQ(root.focusWidget(), login->username_entry());
    EXPECT_EQ(login->show_label()->text(), "Show") << "the form is rebuilt in the user's language";
    // The children are searched because root.menuBar() would create an empty bar if there were
    // none, and the check could never fail.
    EXPECT_TRUE(root.findChildren<QMenuBar*>().empty());

    // The next user has neither language nor font: both stay.
    sign_in("luis", "Clave.Segura2!");
    EXPECT_EQ(root.windowTitle(), "User's Businesses");
    EXPECT_EQ(QApplication::font().family(), "DejaVu Sans");
    EXPECT_EQ(QApplication::font().pointSize(), 14);
    EXPECT_EQ(Session::instance().font_manager().get_base_size(), 14);
    texts_->set_language("es");
}

TEST_F(LoginShellTest, DevelopmentShortcutResetsTheGuidanceFlags) {
    fixtures::ScopedEnv dev("FISCORA_BUILD_CHANNEL", "dev");
    sign_in("luis", "Clave.Segura2!");
    ASSERT_NE(login->shell(), nullptr);
    OnboardingController* controller = login->shell()->get_onboarding_controller();
    ASSERT_NE(controller, nullptr);
    // Both flags are raised first, so that finding them false later is the work of the reset and
    // not their starting value.
    controller->register_event("business_created", nullptr);
    controller->set_assistant_mode_enabled(true);
    root.show();
    // Qt triggers a window's shortcuts only while that window is active, so it is shown, exposed
    // and activated before the keys are sent.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    root.activateWindow();
    QTest::qWait(20);
    QTest::keyClick(&root, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(controller->get_flag("has_created_business"));
    EXPECT_FALSE(controller->assistant_enabled());
    // A new model reads the user's record back, which checks that the reset was stored and not
    // only made in the controller.
    JsonReaderUserModel users(Session::instance(), texts_);
    const JsonObject stored = users.get_user(*Session::instance().user_id).at("onboarding").as_object();
    EXPECT_EQ(stored.at("has_created_business"), Json(false));
    EXPECT_EQ(stored.at("assistant_mode_enabled"), Json(false));

    AccessibleToast* toast = root.findChild<AccessibleToast*>();
    ASSERT_NE(toast, nullptr);
    ASSERT_NE(toast->window(), nullptr);
    // The texts of all labels in the toast's window are joined, so the checks do not depend on
    // which label holds the title and which the message.
    const QString all_text = [&] {
        QString out;
        for (QLabel* label : toast->window()->findChildren<QLabel*>()) out += label->text() + "\n";
        return out;
    }();
    EXPECT_TRUE(all_text.contains("DEV: Onboarding reset"));
    EXPECT_TRUE(all_text.contains("All onboarding flags have been cleared."));
    EXPECT_EQ(toast->icon(), AccessibleToast::default_icon("warning"));
    // 4 s, not the default 6 s (a coarse timer may report a little more).
    EXPECT_GT(toast->countdown_remaining_ms(), 3000);
    // A six-second countdown would still stand near 6000 here and fail this bound.
    EXPECT_LT(toast->countdown_remaining_ms(), 5000);
    ui::save_screenshot(toast->window(), "shell_dev_reset_toast");
    toast->hide();
}

// Runs the same form inside the real start-up sequence, where FiscoraApp creates the root and
// calls the supplied factory for the form.
TEST(StartUpRootTest, LoginFormFillsTheStartUpRootAndLogoutClosesItsRegister) {
    fixtures::StoreEnvironment data;
    TranslationsModel& texts = fiscora::testing::fresh_text_store("es");
    Session::instance().user_id.reset();
    {
        JsonReaderUserModel users(Session::instance(), &texts);
        ASSERT_TRUE(users.register_user(fixtures::user_record("ana", "Clave.Segura1!")).ok);
    }
    FiscoraAppOptions options;
    options.packaged = false;
    options.login_form = [](RootWindow& root, Session& session) -> QWidget* {
        return new JsonReaderLoginView(root, session);
    };
    FiscoraApp app(Session::instance(), options);
    app.transition_to_login();
    RootWindow* root = app.root();
    ASSERT_NE(root, nullptr);
    auto* login = qobject_cast<JsonReaderLoginView*>(root->centralWidget());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(root->json_reader_login_view, login);
    EXPECT_EQ(root->windowTitle(), "Inicio de sesión");
    EXPECT_EQ(&ShellRegistry::texts_of(*root), root->translation_model);

    ShellRegistry::of(*root).about_factory = [](QMainWindow&, Session&, std::function<void()>) {
        auto* about = new QWidget(nullptr, Qt::Window);
        about->show();
        return about;
    };
    login->username_entry()->setText("ana");
    login->password_entry()->setText("Clave.Segura1!");
    login->login();
    ASSERT_NE(login->shell(), nullptr);
    login->shell()->show_about_of();
    // The window was created without a parent, so this register is what ties it to the root and
    // lets logout find and close it.
    ASSERT_EQ(root->registered_windows().size(), 1u) << "the About window joins the root's register";
    QPointer<QWidget> about = root->registered_windows().front();
    login->shell()->logout();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(about);
    EXPECT_TRUE(root->registered_windows().empty());
    EXPECT_EQ(root->centralWidget(), login);
    // The title after logout is worded differently from the opening one, "Inicio de sesión"; the
    // two are separate expectations.
    EXPECT_EQ(root->windowTitle(), "Iniciar sesión");
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
