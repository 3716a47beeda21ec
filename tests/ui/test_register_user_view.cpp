// The user registration and settings window, driven offscreen from the login
// form and from the menu of a signed-in user, over the real user model.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QAbstractItemView>
#include <QTreeWidget>

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/font_manager.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/session.h"
#include "fiscora/views/fiscora_main_app.h"
#include "fiscora/views/json_reader_login_view.h"
#include "fiscora/views/json_reader_register_user_view.h"
#include "fiscora/views/json_reader_user_business_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/accessible_toast.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "fixtures/user_records.h"
#include "ui_test_env.h"

using namespace fiscora;
namespace ui = fiscora::ui_testing;
namespace fs = std::filesystem;

namespace {

// Each answer is 19 to 22 characters long, above the 12-character minimum the questions form
// enforces. The tests type them in a form or store them through the model, then pass the same
// strings to verify_security_answers, so slot order matters.
const char* const ANSWERS[] = {"un sedan rojo viejo", "en un pueblo del norte", "se llamaba firulais"};

// Reads in binary so that a before and after comparison sees the exact bytes, with no newline
// conversion. A file that can't be opened gives an empty string.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// at() throws on a rule name the form did not create, so a misspelt rule stops the test instead of
// comparing an empty text.
QString rule_text(const std::map<std::string, QLabel*>& labels, const char* rule) { return labels.at(rule)->text(); }

// Shared state for the tests: one root window whose central widget switches between login,
// registration or settings form and business list. The open_* helpers drive that switch through
// the real widgets, and message boxes are collected in boxes instead of being shown.
class RegisterUserViewTest : public ::testing::Test {
protected:
    // The session, the box presenter and the sound player outlive a single test, so each one is
    // put in a known state here. The registry needs texts_ first, and the factories must be
    // registered before a button or menu call tries to open their windows.
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        Session::instance().user_id.reset();
        // Boxes are recorded in order and the code that raised them continues at once, so a test
        // can check the kind, title and message right after a click without anyone dismissing a
        // dialog.
        set_message_presenter_for_tests([this](QWidget*, const MessageBox& box) { boxes.push_back(box); });
        AccessibleToast::set_sound_player_for_tests([](const std::string&) {});
        ShellRegistry& registry = ShellRegistry::of(root);
        registry.translation_model = texts_;
        registry.register_user_factory = &JsonReaderRegisterUserView::open;
        registry.business_list_factory = &JsonReaderUserBusinessView::create;
        login = new JsonReaderLoginView(root, Session::instance());
    }
    // The presenter captured this fixture, so it has to be removed before the fixture is
    // destroyed. The session's font manager and the application font are process-wide and one test
    // saves DejaVu Sans 14, so both go back to Segoe UI 11 for the next test.
    void TearDown() override {
        set_message_presenter_for_tests({});
        AccessibleToast::set_sound_player_for_tests({});
        Session::instance().user_id.reset();
        Session::instance().font_manager().update_base_family("Segoe UI");
        Session::instance().font_manager().update_base_size(11);
        QApplication::setFont(QFont("Segoe UI", 11));
        ShellRegistry::of(root).close_registered_windows();
    }

    // A roomy normal window: the offscreen screen is smaller than a desktop's.
    void shoot(const std::string& name) {
        // The window may be maximized or held to a fixed size at this point. The state and both
        // size limits are lifted before the resize, because otherwise 1280 by 1000 could be
        // ignored or clamped.
        root.setWindowState(Qt::WindowNoState);
        root.setMinimumSize(0, 0);
        root.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        root.resize(1280, 1000);
        // Runs the event loop for a moment so that layout and painting catch up with the new size
        // before the picture is taken.
        QTest::qWait(80);
        ui::save_screenshot(&root, name);
    }

    // Gives null when the central widget is the login form, the business list or nothing, so
    // callers assert on the result to learn whether the window really opened.
    JsonReaderRegisterUserView* wizard() { return qobject_cast<JsonReaderRegisterUserView*>(root.centralWidget()); }

    // Uses EXPECT because the ASSERT macros need a function returning void. The caller's own
    // ASSERT on the returned pointer is what stops the test.
    JsonReaderRegisterUserView* open_registration() {
        EXPECT_TRUE(login->signin_button()->isEnabled());
        login->signin_button()->click();
        QApplication::processEvents();
        return wizard();
    }

    // A signed-in user whose record holds a stored interval, a location and
    // three questions; the settings window opened from the menu.
    JsonReaderRegisterUserView* open_settings(const std::string& language = "es") {
        // The account is written through a separate model object over the same session and texts,
        // and the login form then signs in against what was stored.
        JsonReaderUserModel users(Session::instance(), texts_);
        Json extra = json_text::parse(R"({
            "language":"", "location":{"country":"El Salvador","department":"06","municipality":"0623",
                                      "district":"0610","address":"Calle 1"},
            "dte_processing":{"query_interval_range":[20,30],"use_email_date_as_reference":0},
            "onboarding":{"has_created_business":true}})");
        // The language is filled in after parsing because the raw literal can't take the
        // parameter. The language test depends on it differing from the one picked later.
        extra.as_object()["language"] = language;
        EXPECT_TRUE(users
                        .register_user(fixtures::user_record("ana", "Clave.Segura1!",
                                                             {{"¿Cuál fue mi primer auto?", ANSWERS[0]},
                                                              {"¿Dónde nació mi abuela?", ANSWERS[1]},
                                                              {"¿Cómo se llamaba mi perro?", ANSWERS[2]}},
                                                             extra))
                        .ok);
        // Leaves exactly one recovery attempt in the record, which the save test later counts to
        // prove that saving settings does not wipe it.
        EXPECT_TRUE(users.log_recovery_attempt("ana", false));
        login->username_entry()->setText("ana");
        login->password_entry()->setText("Clave.Segura1!");
        // Return in the password entry submits the form, so the sign-in takes the same path as a
        // user's.
        QTest::keyClick(login->password_entry(), Qt::Key_Return);
        QApplication::processEvents();
        shell = login->shell();
        EXPECT_TRUE(shell);
        // Signing in creates the business list through the registered factory. The test keeps a
        // QPointer to it, which turns null by itself if the widget is destroyed while settings are
        // open.
        list = qobject_cast<JsonReaderUserBusinessView*>(ShellRegistry::of(root).json_reader_user_business.data());
        EXPECT_TRUE(list);
        // A failed EXPECT above does not stop this function, so the null check keeps a failed
        // sign-in from becoming a crash.
        if (shell) shell->show_json_reader_register_user();
        QApplication::processEvents();
        return wizard();
    }

    // Every form of a registration filled so that it passes.
    void fill_registration(JsonReaderRegisterUserView* view) {
        // The space is deliberate: the record is later found under "juanperez", while the spaced
        // form still works for verifying answers.
        view->username_entry()->setText("juan perez");
        view->password_entry()->setText("Clave.Segura1!");
        view->confirm_password_entry()->setText("Clave.Segura1!");
        view->set_security_questions_form();
        for (int slot = 0; slot < 2; ++slot) {
            auto* combo = qobject_cast<QComboBox*>(view->question_field(slot));
            ASSERT_TRUE(combo);
            // setCurrentIndex does not emit activated, which Qt reserves for user choices, so the
            // signal is raised by hand. Index 0 works for both slots because the question taken by
            // the first list is no longer offered in the second.
            combo->setCurrentIndex(0);
            combo->activated(0);
        }
        // The third question is a free text field. It starts with an example text that counts as
        // unanswered, so a real question has to replace it.
        qobject_cast<QLineEdit*>(view->question_field(2))->setText("¿Cómo se llamaba mi primer perro?");
        for (int slot = 0; slot < 3; ++slot) view->answer_entry(slot)->setText(ANSWERS[slot]);
        view->set_download_settings_form();
        ASSERT_TRUE(view->download_entry());
        // The folder is a sibling of the data directory and is not created here; the registration
        // test checks that saving creates it.
        view->download_entry()->setText(QString::fromStdString((data_.data().parent_path() / "Facturas").string()));
        view->set_personal_data_form();
        const BuiltForm& personal = view->personal_data_form();
        ASSERT_TRUE(personal.form);
        qobject_cast<QLineEdit*>(personal.widgets.at("names"))->setText("Juan");
        qobject_cast<QLineEdit*>(personal.widgets.at("surnames"))->setText("Pérez");
        qobject_cast<QLineEdit*>(personal.widgets.at("email"))->setText("juan@empresa.online");
    }

    // Declared before root, and members are destroyed in reverse order, so the window goes away
    // while the recorded boxes and the store environment still exist.
    std::vector<MessageBox> boxes;
    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    QMainWindow root;
    JsonReaderLoginView* login = nullptr;
    QPointer<FiscoraMainApp> shell;
    QPointer<JsonReaderUserBusinessView> list;
};

TEST_F(RegisterUserViewTest, RegistrationAccountFormAndLivePasswordRules) {
    JsonReaderRegisterUserView* view = open_registration();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->settings_mode());
    EXPECT_EQ(root.windowTitle(), "Registro de Usuario");
    QStringList nodes;
    for (int i = 0; i < view->treeview_assistant()->topLevelItemCount(); ++i)
        nodes << view->treeview_assistant()->topLevelItem(i)->text(0);
    EXPECT_EQ(nodes, (QStringList{"Configuración de Cuenta", "Preguntas de Seguridad", "Configuración de Descargas",
                                  "Datos Personales", "Ubicación", "Preferencias"}));
    EXPECT_TRUE(view->findChild<QLabel*>("username_suggestion"));
    EXPECT_FALSE(view->username_entry()->isReadOnly());
    // The size is checked first because the loop below would pass without testing anything on an
    // empty map.
    ASSERT_EQ(view->password_rule_labels().size(), 6u);
    for (const auto& [rule, label] : view->password_rule_labels())
        EXPECT_TRUE(label->text().startsWith(QString::fromUtf8("❌ "))) << rule;

    // Held down, the Show label reveals the password; released, it masks it again.
    QTest::mousePress(view->show_password_label(), Qt::LeftButton);
    EXPECT_EQ(view->password_entry()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(view->show_password_label()->text(), "Ocultar");
    QTest::mouseRelease(view->show_password_label(), Qt::LeftButton);
    EXPECT_EQ(view->password_entry()->echoMode(), QLineEdit::Password);

    // Twelve typed, ten stored: the length rule stays failed, and so does the save.
    view->username_entry()->setText("juan");
    // The two spaces are not stored: "Abcd 1234 #x" is 12 characters as typed but "Abcd1234#x" is
    // 10. The uppercase rule passes on the same text, which shows the rules are judged one by one.
    view->password_entry()->setText("Abcd 1234 #x");
    view->confirm_password_entry()->setText("Abcd 1234 #x");
    EXPECT_TRUE(rule_text(view->password_rule_labels(), "length").startsWith(QString::fromUtf8("❌")));
    EXPECT_TRUE(rule_text(view->password_rule_labels(), "uppercase").startsWith(QString::fromUtf8("✅")));
    // Moving to the next form runs the account checks. The refusal shows one error box and leaves
    // the selection on the account form.
    view->set_security_questions_form();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageBox::Kind::error);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].message, "Contraseña inválida. Asegúrese de que cumpla con los criterios requeridos.");
    EXPECT_EQ(view->selection(), "account") << "the form stays";

    // Changing the text alone updates the rule labels; no navigation is needed.
    view->password_entry()->setText("Clave.Segura1!");
    EXPECT_TRUE(rule_text(view->password_rule_labels(), "length").startsWith(QString::fromUtf8("✅")));
    shoot("register_user_account_es");
    EXPECT_TRUE(view->button_next()->isVisible()) << "placed over the strip";
    EXPECT_GE(view->button_next()->geometry().right(), 0);
    // The next button must end at or before the left edge of the exit button, so the two don't
    // overlap at the screenshot size.
    EXPECT_LE(view->button_next()->geometry().right(), view->button_exit()->geometry().left());
}

TEST_F(RegisterUserViewTest, QuestionListsPlaceholderAndNavigationChecks) {
    JsonReaderRegisterUserView* view = open_registration();
    ASSERT_TRUE(view);
    view->username_entry()->setText("juan");
    view->password_entry()->setText("Clave.Segura1!");
    view->confirm_password_entry()->setText("Clave.Segura1!");
    view->set_security_questions_form();
    ASSERT_TRUE(boxes.empty());
    EXPECT_EQ(view->selection(), "security_questions");
    auto* first = qobject_cast<QComboBox*>(view->question_field(0));
    auto* second = qobject_cast<QComboBox*>(view->question_field(1));
    auto* third = qobject_cast<QLineEdit*>(view->question_field(2));
    ASSERT_TRUE(first && second && third);
    // Reads every entry in display order, so the comparisons below check the order as well as the
    // contents.
    auto items = [](QComboBox* combo) {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
        return out;
    };
    const QString teacher = QString::fromStdString(texts_->get_translation("security_question_influential_teacher"));
    const QString firm = QString::fromStdString(texts_->get_translation("security_question_first_firm"));

    // The full list is teacher, firm, "Otro...". Taking index 0 in the first list removes the
    // teacher question from the second and leaves firm and "Otro...".
    first->setCurrentIndex(0);
    first->activated(0);
    EXPECT_EQ(items(second), (QStringList{firm, "Otro..."})) << "the first one's choice is not offered";
    // Choosing "Otro..." makes the list editable with an empty text. It also frees the earlier
    // choice, so the second list is back to three entries.
    first->setCurrentIndex(first->findText("Otro..."));
    first->activated(first->currentIndex());
    EXPECT_TRUE(first->isEditable());
    EXPECT_EQ(first->currentText(), "");
    EXPECT_EQ(items(second), (QStringList{teacher, firm, "Otro..."}));

    // The example is real text in the field, not Qt's own placeholder property, which is why
    // text() returns it. Focus clears it, and leaving the field empty writes it back.
    const QString placeholder = QString::fromStdString(texts_->get_translation("security_question_example_2"));
    EXPECT_EQ(third->text(), placeholder);
    third->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(third->text(), "");
    first->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(third->text(), placeholder) << "put back when left empty";
    shoot("register_user_questions_es");

    first->setCurrentText("¿Cuál fue el nombre de mi escuela?");
    second->setCurrentIndex(0);
    second->activated(0);
    for (int slot = 0; slot < 3; ++slot) view->answer_entry(slot)->setText(ANSWERS[slot]);
    // Everything is filled except the third question, which still shows its example. The example
    // must not pass as a question, so navigation is refused.
    view->set_download_settings_form();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Debes completar todas las preguntas de seguridad.");
    EXPECT_EQ(view->selection(), "security_questions");

    third->setText("¿Cómo se llamaba mi primer perro?");
    // Eleven characters, one below the minimum of 12.
    view->answer_entry(2)->setText("abcdefghijk");
    // Goes through the tree this time, to show that a click there runs the same check as the
    // set_*_form calls.
    view->treeview_assistant_click("personal_data");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].message, "La respuesta debe tener al menos 12 caracteres.");
    EXPECT_EQ(view->answer_entry(2)->text(), "abcdefghijk") << "typed values stay";
}

TEST_F(RegisterUserViewTest, IntervalCouplingLengthBoxesAndFolderPicker) {
    JsonReaderRegisterUserView* view = open_registration();
    ASSERT_TRUE(view);
    UnclampedSpinBox* low = view->interval_min_box();
    UnclampedSpinBox* high = view->interval_max_box();
    // The two boxes push each other to keep the minimum at or below the maximum. Typing 12 as the
    // minimum raises the maximum to 12 and makes 12 its lower bound; typing 3 as the maximum then
    // pulls the minimum and its upper bound down to 3.
    low->set_text_value("12");
    EXPECT_EQ(high->text_value(), "12");
    EXPECT_EQ(high->low(), 12);
    high->set_text_value("3");
    EXPECT_EQ(low->text_value(), "3");
    EXPECT_EQ(low->high(), 3);
    high->set_text_value("");
    low->set_text_value("40");
    EXPECT_EQ(high->text_value(), "") << "an empty box adjusts nothing";
    high->set_text_value("50");
    EXPECT_EQ(high->text_value(), "50") << "typed values beyond the arrows stay";

    fill_registration(view);
    // The streamed message is evaluated only when the assertion fails, so front() is not called on
    // an empty vector.
    ASSERT_TRUE(boxes.empty()) << boxes.front().message.toStdString();
    view->set_location_form();
    view->set_preferences_form();
    UnclampedSpinBox* length = view->gen_code_length_box();
    ASSERT_TRUE(length);
    QTest::qWait(30);
    // Pairs of typed text and the text shown after focus leaves. Numbers are brought into 1 to 36,
    // so 50 becomes 36 and 0 becomes 1, while an empty box falls back to 8.
    const std::pair<QString, QString> leaving[] = {{"50", "36"}, {"", "8"}, {"0", "1"}};
    for (const auto& [typed, shown] : leaving) {
        length->setFocus();
        length->set_text_value(typed);
        // Moving the focus to another box triggers the correction; set_text_value alone leaves the
        // typed text as it is.
        view->control_number_length_box()->setFocus();
        QApplication::processEvents();
        EXPECT_EQ(length->text_value(), shown) << typed.toStdString();
    }
    length->setFocus();
    // With the focus still inside, the correction on leaving has not run, so create_dict has to
    // deal with the raw "0" itself. It yields 8, not the 1 that leaving the box would show.
    length->set_text_value("0");
    EXPECT_EQ(view->create_dict().at("dte_preferences").at("abbrev_gen_code_len"), 8) << "saved with the focus in";
    shoot("register_user_preferences_es");

    view->set_download_settings_form();
    std::vector<std::string> starts;
    std::optional<std::string> pick = "/srv/datos/Facturas";
    // Stands in for the folder dialog: it records the folder the dialog would open in and returns
    // pick, where an empty optional means the user cancelled.
    view->folder_chooser = [&](QWidget*, const std::string& start) {
        starts.push_back(start);
        return pick;
    };
    view->browse_download_location();
    // "Downloads" is appended to the chosen folder unless the path already ends in it, so picking
    // "/srv/datos/Downloads" next does not nest a second one.
    EXPECT_EQ(view->download_entry()->text(), "/srv/datos/Facturas/Downloads");
    pick = "/srv/datos/Downloads";
    view->browse_download_location();
    EXPECT_EQ(view->download_entry()->text(), "/srv/datos/Downloads");
    pick.reset();
    view->browse_download_location();
    EXPECT_EQ(view->download_entry()->text(), "/srv/datos/Downloads") << "cancelled";
    // The entry names a folder that is not on disk, so the dialog falls back to starting in the
    // data directory's parent.
    EXPECT_EQ(starts.back(), data_.data().parent_path().string()) << "the folder does not exist";
}

TEST_F(RegisterUserViewTest, RegistrationSavedReturnsToTheLoginWithTheFontApplied) {
    JsonReaderRegisterUserView* view = open_registration();
    ASSERT_TRUE(view);
    fill_registration(view);
    view->set_location_form();
    auto* department = view->findChild<QComboBox*>("department");
    ASSERT_TRUE(department);
    department->setCurrentIndex(department->findText("06 - San Salvador"));
    // Raising activated by hand makes the form refill the municipality list for the chosen
    // department and select its first entry, 0620.
    department->activated(department->currentIndex());
    auto* municipality = view->findChild<QComboBox*>("municipality");
    EXPECT_EQ(municipality->currentText(), "0620 - San Salvador Norte");
    shoot("register_user_location_es");
    municipality->showPopup();
    QTest::qWait(50);
    // An open list is a window of its own, so a picture of root would not include it.
    ui::save_screenshot(municipality->view()->window(), "register_user_location_list_es");
    municipality->hidePopup();
    view->set_preferences_form();
    // Replaces the modal font dialog, which would otherwise wait for input. The family and size it
    // returns are the ones checked in the font manager and in the stored record.
    view->font_chooser = [](QWidget*, const QString& title) {
        EXPECT_EQ(title, "Configuración de Fuente");
        return std::optional<std::pair<std::string, int>>({"DejaVu Sans", 14});
    };
    view->open_font_dialog();
    view->language_combobox()->setCurrentText("English");
    view->button_save()->click();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().kind, MessageBox::Kind::info);
    EXPECT_EQ(boxes.back().title, "Registrar");
    EXPECT_EQ(boxes.back().message, "Usuario registrado con éxito");
    // Gives the event loop time to finish the return to the login form before the root window is
    // examined.
    QTest::qWait(20);
    EXPECT_EQ(root.centralWidget(), login);
    EXPECT_EQ(root.windowTitle(), "Inicio de sesión");
    EXPECT_EQ(root.size(), QSize(600, 300));
    EXPECT_TRUE(root.isVisible());
    EXPECT_EQ(Session::instance().font_manager().get_base_family(), "DejaVu Sans");
    EXPECT_EQ(Session::instance().font_manager().get_base_size(), 14);
    EXPECT_EQ(texts_->lang(), "es") << "the language waits for the next sign-in";
    EXPECT_TRUE(fs::is_directory(data_.data().parent_path() / "Facturas")) << "created when saved";

    JsonReaderUserModel users(Session::instance(), texts_);
    // The name typed with a space is stored without it. The language is stored as the code "en",
    // not as the "English" shown in the list.
    const JsonObject stored = users.get_user_by_username("juanperez");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.at("language"), "en");
    EXPECT_EQ(stored.at("font"), json_text::parse(R"({"family":"DejaVu Sans","size":14})"));
    EXPECT_TRUE(users.verify_security_answers("juan perez", {ANSWERS[0], ANSWERS[1], ANSWERS[2]}));

    // The same name again is refused by the model, and the window stays.
    JsonReaderRegisterUserView* again = open_registration();
    ASSERT_TRUE(again);
    // Every form passes its own checks again, so the duplicate name is found only when the save
    // reaches the model.
    fill_registration(again);
    again->button_save()->click();
    EXPECT_EQ(boxes.back().message, "El usuario ya existe.");
    EXPECT_EQ(root.centralWidget(), again);
}

TEST_F(RegisterUserViewTest, ClosingTheRootBringsBackTheLoginForm) {
    ASSERT_TRUE(open_registration());
    EXPECT_TRUE(root.isMaximized() || root.windowState() & Qt::WindowMaximized);
    // While registration is open, closing the root is taken as leaving the form: the login form
    // returns at its 600 by 300 size and the window stays visible.
    root.close();
    QTest::qWait(20);
    EXPECT_TRUE(root.isVisible()) << "the program keeps running";
    EXPECT_EQ(root.centralWidget(), login);
    EXPECT_EQ(root.size(), QSize(600, 300));
    EXPECT_EQ(root.windowTitle(), "Inicio de sesión");
}

TEST_F(RegisterUserViewTest, SettingsSaveKeepsStoredSecretsAndFeedsTheBusinessList) {
    JsonReaderRegisterUserView* view = open_settings();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->settings_mode());
    EXPECT_TRUE(view->username_entry()->isReadOnly());
    EXPECT_EQ(view->username_entry()->text(), "ana");
    // Settings mode has no password entry, so the accessor returns null. Code that handles both
    // modes must check it before use.
    EXPECT_FALSE(view->password_entry());
    EXPECT_TRUE(view->password_rule_labels().empty());
    EXPECT_FALSE(view->findChild<QLabel*>("username_suggestion"));
    EXPECT_EQ(view->interval_min_box()->text_value(), "20");
    EXPECT_EQ(view->interval_max_box()->text_value(), "30");
    shoot("register_user_settings_account_es");

    view->include_unsigned_check()->setChecked(true);
    view->assistant_check()->setChecked(true);
    // Visits some forms but never the location form, so the later check can tell whether a save
    // keeps the stored values of a form that was not built.
    view->set_personal_data_form();
    view->set_download_settings_form();
    const std::string folder = (data_.data() / "mis_descargas").string();
    view->download_entry()->setText(QString::fromStdString(folder));
    view->button_save()->click();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Registrar");
    EXPECT_EQ(boxes.back().message, "Usuario actualizado con éxito");

    // A separate model reads the record back from the store, so these checks cover what was
    // written and not what the window still holds. No answer or password was typed, and both must
    // still verify.
    JsonReaderUserModel users(Session::instance(), texts_);
    const JsonObject stored = users.get_user(JsonReaderUserModel::user_id_of("ana"));
    EXPECT_EQ(stored.at("dte_processing").at("query_interval_range"), (JsonArray{20, 30}));
    EXPECT_EQ(stored.at("location"), json_text::parse(R"({"country":"El Salvador","department":"06",
        "municipality":"0623","district":"0610","address":"Calle 1"})")) << "location form never opened";
    EXPECT_EQ(stored.at("security").at("recovery_attempts").as_array().size(), 1u);
    EXPECT_TRUE(users.verify_security_answers("ana", {ANSWERS[0], ANSWERS[1], ANSWERS[2]}));
    EXPECT_TRUE(users.authenticate_user("ana", "Clave.Segura1!").ok);
    EXPECT_TRUE(stored.at("onboarding").at("has_created_business").as_bool());

    // After the save the same list widget is back in the root and already carries the new folder,
    // interval and filters, without a new sign-in. A ticked box arrives as the number 1.
    ASSERT_TRUE(list);
    EXPECT_EQ(root.centralWidget(), list.data());
    EXPECT_EQ(list->download_location, folder);
    EXPECT_EQ(list->dte_processing().at("query_interval_range"), (JsonArray{20, 30}));
    EXPECT_EQ(list->dte_filters().at("include_unsigned"), 1);
    ASSERT_TRUE(ShellRegistry::of(root).onboarding_controller);
    EXPECT_TRUE(ShellRegistry::of(root).onboarding_controller->assistant_enabled());
}

TEST_F(RegisterUserViewTest, SettingsAnswerRules) {
    JsonReaderRegisterUserView* view = open_settings();
    ASSERT_TRUE(view);
    view->set_security_questions_form();
    // In settings mode the first question is a plain line edit, unlike the list used for the same
    // slot during registration.
    EXPECT_EQ(qobject_cast<QLineEdit*>(view->question_field(0))->text(), "¿Cuál fue mi primer auto?");
    EXPECT_EQ(view->answer_entry(0)->text(), "") << "stored answers are never shown";
    // Answers are all or nothing in settings: three blanks keep the stored ones, but a single new
    // answer makes the other two required.
    view->answer_entry(1)->setText("una respuesta nueva");
    view->button_save()->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Debes proporcionar respuesta a todas las preguntas de seguridad.");

    // All three answers are now present but the first has only 11 characters. Settings mode gives
    // a warning and clears all three entries, whereas registration keeps what was typed.
    view->answer_entry(0)->setText("abcdefghijk");
    view->answer_entry(2)->setText("otra respuesta nueva");
    view->set_download_settings_form();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].kind, MessageBox::Kind::warning);
    EXPECT_EQ(boxes[1].title, "Actualización obligatoria de seguridad");
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(view->answer_entry(slot)->text(), "") << slot;
    EXPECT_EQ(view->selection(), "security_questions");
}

TEST_F(RegisterUserViewTest, SettingsExitWithoutSavingHandsTheFiltersOver) {
    JsonReaderRegisterUserView* view = open_settings();
    ASSERT_TRUE(view);
    // Taken after the settings window is open, so registering and signing in are already in the
    // file and any later difference would come from the exit.
    const std::string before = file_text(data_.data() / "users.json");
    ASSERT_EQ(view->include_unsigned_check()->text(), "Incluir DTES no firmados");
    view->include_unsigned_check()->setChecked(true);
    view->button_exit()->click();
    QTest::qWait(20);
    ASSERT_TRUE(list);
    EXPECT_EQ(root.centralWidget(), list.data());
    EXPECT_EQ(root.windowTitle(), "Empresas del Usuario");
    const JsonObject& filters = list->dte_filters();
    // All five filters are handed over, not just the changed one, so the list gets a complete set.
    // The users file stays byte for byte the same because exiting does not save.
    EXPECT_EQ(filters.size(), 5u);
    EXPECT_EQ(filters.at("include_unsigned"), 1);
    for (const char* key : {"include_test_environment", "include_without_reception_stamp",
                            "export_decrypted_downloads", "enable_detailed_email_logs"})
        EXPECT_TRUE(filters.contains(key)) << key;
    EXPECT_EQ(file_text(data_.data() / "users.json"), before);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RegisterUserViewTest, SettingsLanguageChangeLogsOut) {
    JsonReaderRegisterUserView* view = open_settings("es");
    ASSERT_TRUE(view);
    view->language_combobox()->setCurrentText("English");
    view->button_save()->click();
    QTest::qWait(20);
    // The language notice comes after at least one other box, so the checks look at the last one.
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes.back().title, "Info");
    // The notice is already in English, so the texts were switched before it was shown. Unlike
    // registration, a language change in settings takes effect at once and ends the session.
    EXPECT_EQ(boxes.back().message,
              "The application language has been changed. The system will restart to apply the changes.");
    EXPECT_EQ(texts_->lang(), "en");
    EXPECT_FALSE(Session::instance().user_id.has_value()) << "logged out";
    EXPECT_EQ(root.centralWidget(), login);
    EXPECT_EQ(login->signin_button()->text(), "Sign In");
}

TEST_F(RegisterUserViewTest, ScreenshotsInEnglishAndInADarkPalette) {
    // Set before the window opens, because its labels are built from the language in force at that
    // time.
    texts_->set_language("en");
    JsonReaderRegisterUserView* view = open_registration();
    ASSERT_TRUE(view);
    shoot("register_user_account_en");
    view->username_entry()->setText("john");
    view->password_entry()->setText("Clave.Segura1!");
    view->confirm_password_entry()->setText("Clave.Segura1!");
    view->set_security_questions_form();
    shoot("register_user_questions_en");
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    apply_theme(*app, Session::instance().font_manager(), Theme::named("darkly"));
    shoot("register_user_questions_en_darkly");
    // The theme applies to the whole application and TearDown does not restore it, so the light
    // one is put back here before the remaining screenshots.
    apply_theme(*app, Session::instance().font_manager(), Theme::named("litera"));
    shoot("register_user_questions_en_litera");
    // Starts while the questions form is showing; the account entries still exist and are
    // overwritten before the forms are walked through again.
    fill_registration(view);
    ASSERT_TRUE(boxes.empty());
    view->set_download_settings_form();
    shoot("register_user_download_en");
    view->set_personal_data_form();
    shoot("register_user_personal_en");
}

}  // namespace

// No widget can be created before a QApplication exists, and the fixture holds a QMainWindow, so
// the program starts through ui::run instead of the stock test main.
int main(int argc, char** argv) { return ui::run(argc, argv); }
