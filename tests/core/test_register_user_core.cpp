// The checks and the user record of the registration and settings window,
// without widgets, and the settings-mode update on the real user model.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/register_user_core.h"
#include "fiscora/session.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_store.h"
#include "fixtures/user_records.h"

using namespace fiscora;

namespace {

// Exercises the registration and settings checks, and the user record they lead to, without
// opening a window. Most cases start from a form that passes every check, change a little and
// compare the exact Spanish message or the stored member. The clock is passed in as a function, so
// stamps in the record can be compared as literal text. The checks run in the order account,
// questions, personal data, and a later one runs only when the earlier ones passed. The last test
// leaves the fixture and sends a settings record through the real user model; it shares the
// process-wide session, whose user id it clears at both ends.
std::chrono::system_clock::time_point march_fifth() {
    using namespace std::chrono;
    return sys_days(year(2026) / 3 / 5) + hours(14) + minutes(3) + seconds(7) + milliseconds(250);
}

class RegisterUserCore : public ::testing::Test {
protected:
    // The text store must be fresh before the placeholders are read, because the question check
    // compares the form's text with exactly these translations. The fixture only keeps a pointer
    // to the store and does not own it.
    void SetUp() override {
        texts = &fiscora::testing::fresh_text_store("es");
        // The order matters: example 2 is the text a case puts back into the third question to
        // show that an untouched box counts as unfilled.
        placeholders.examples = {texts->get_translation("security_question_example_0"),
                                 texts->get_translation("security_question_example_1"),
                                 texts->get_translation("security_question_example_2")};
        // The three dots are part of the compared value; the bare translation of "other" is a
        // different text.
        placeholders.custom_option = texts->get_translation("other") + "...";
    }

    // A registration that passes every check.
    UserFormValues valid() const {
        // Cases rely on these values passing each check, so a change here can make an unrelated
        // rule fail first. The user name has an inner blank on purpose: the record must store it
        // as "juanperez".
        UserFormValues v;
        v.username = "juan perez";
        v.password = "Clave.Segura1!";
        v.confirmation = v.password;
        v.questions = {"¿Cuál fue mi primer auto?", "¿Dónde nació mi abuela?", "¿Cómo se llamaba mi perro?"};
        v.answers = {"un sedan rojo viejo", "en un pueblo del norte", "se llamaba firulais"};
        v.names = "Juan";
        v.surnames = "Pérez";
        v.email = "juan@empresa.com";
        return v;
    }

    TranslationsModel* texts = nullptr;
    QuestionPlaceholders placeholders;
};

TEST_F(RegisterUserCore, RegistrationRecordFromAFreshForm) {
    UserFormValues v = valid();
    // The next lines give the form values that cannot be used as typed: blank interval bounds, an
    // unknown position, a zero length and a blank length. Each one must be replaced by a default
    // in the record rather than stored or refused.
    v.interval_min = "";
    v.interval_max = "";
    v.abbrev_gen_code_pos = "middle";
    v.abbrev_gen_code_len = "0";
    v.abbrev_control_num_len = "";
    v.assistant_mode_enabled = true;
    v.onboarding["has_synced"] = true;  // carried over from a loaded record
    // Theme, font family and font size for a form that sets none. The second record below sets its
    // own font, which then wins over these.
    const RecordDefaults defaults{json_text::parse(R"({"name":"litera","style":"light"})"), "DejaVu Sans", 13};
    const JsonObject record = create_user_record(v, false, defaults, march_fifth);

    EXPECT_EQ(record.at("username"), "juanperez");
    EXPECT_EQ(record.at("password"), "Clave.Segura1!");
    // Both bounds were left blank, so the pair falls back to 5 and 10.
    EXPECT_EQ(record.at("dte_processing").at("query_interval_range"), (JsonArray{5, 10}));
    EXPECT_EQ(record.at("theme"), json_text::parse(R"({"name":"litera","style":"light"})"));
    EXPECT_EQ(record.at("personal_data").at("email_accounts"), JsonObject());
    EXPECT_EQ(record.at("documents"), JsonArray());
    // Neither a new nor a loaded location is set, so the record still gets every member, with
    // zero-filled codes of two, four and four digits.
    EXPECT_EQ(record.at("location"),
              json_text::parse(R"({"country":"","department":"00","municipality":"0000","district":"0000","address":""})"));
    const Json& prefs = record.at("dte_preferences");
    EXPECT_EQ(prefs.at("abbrev_gen_code_pos"), "start");
    // The typed "0" becomes the default 8 here, whereas normalize_length_text turns "0" into "1"
    // when the box is left. The two paths differ and each is pinned by its own test.
    EXPECT_EQ(prefs.at("abbrev_gen_code_len"), 8);
    EXPECT_EQ(prefs.at("abbrev_control_num_len"), 5);
    EXPECT_EQ(record.at("font"), json_text::parse(R"({"family":"DejaVu Sans","size":13})"));
    EXPECT_EQ(record.at("security").at("encryption_method"), "AES-256-GCM");

    const JsonArray& questions = record.at("security").at("questions").as_array();
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_EQ(questions[0].at("answer"), "un sedan rojo viejo");
    // The clock's 250 milliseconds appear as six digits, ".250000", followed by a zero offset. A
    // new question gets the same stamp for creation and update.
    EXPECT_EQ(questions[2].at("created_at"), "2026-03-05T14:03:07.250000+00:00");
    EXPECT_EQ(questions[2].at("updated_at"), "2026-03-05T14:03:07.250000+00:00");

    const JsonObject& onboarding = record.at("onboarding").as_object();
    // The exact count makes a newly added or dropped flag show up here. Of the six, the loop
    // expects true only for the two that the form set.
    EXPECT_EQ(onboarding.size(), 6u);
    for (const auto& member : onboarding) {
        const bool expected = member.key() == "assistant_mode_enabled" || member.key() == "has_synced";
        EXPECT_EQ(member.value().as_bool(), expected) << member.key();
    }

    // A typed 0 must stay apart from a blank box: the blank minimum became 5 above, while "0"
    // gives the range 0 to 20.
    v.interval_min = "0";
    v.interval_max = "20";
    v.font_family = "Liberation Serif";
    v.font_size = 15;
    const JsonObject second = create_user_record(v, false, defaults, march_fifth);
    EXPECT_EQ(second.at("dte_processing").at("query_interval_range"), (JsonArray{0, 20})) << "minimum 0 is kept";
    EXPECT_EQ(second.at("font"), json_text::parse(R"({"family":"Liberation Serif","size":15})"));
}

TEST_F(RegisterUserCore, SettingsRecordKeepsWhatItDoesNotCarry) {
    // The form still holds a password and three answered questions, so their absence from the
    // record below comes from the settings call and not from empty input.
    UserFormValues v = valid();
    v.settings_mode = true;
    v.loaded_location = json_text::parse(R"({"country":"El Salvador","department":"06"})").as_object();
    const JsonObject record = create_user_record(v, true, {}, march_fifth);
    EXPECT_FALSE(record.contains("password"));
    EXPECT_FALSE(record.at("security").as_object().contains("questions"));
    // With no new location in the form, the loaded one is passed through unchanged, including its
    // missing members; it is not filled up with zero codes as a fresh registration is.
    EXPECT_EQ(record.at("location"), *v.loaded_location) << "location form never opened";

    // Once both are set, the new location replaces the loaded one whole: no department is merged
    // in from the old object.
    v.location = json_text::parse(R"({"country":"Guatemala"})").as_object();
    EXPECT_EQ(create_user_record(v, true, {}, march_fifth).at("location"), *v.location);
}

TEST_F(RegisterUserCore, FirstFailingRuleGivesItsMessage) {
    struct Case {
        const char* what;
        std::function<void(UserFormValues&)> change;
        std::string expected;
    };
    // Each change must break one rule and leave the earlier ones intact, which is why the password
    // cases set the confirmation too. Lengths count characters, not bytes: "¿Mi auto?" has 9
    // characters but 10 bytes in UTF-8, and must still fail the minimum of 10. "Abcd 1234 #x" has
    // 12 characters, of which 10 remain without blanks. The equal-answers case adds a leading
    // blank, so answers have to be trimmed before they are compared.
    const std::vector<Case> cases = {
        {"blank name", [](UserFormValues& v) { v.username = "   "; }, "Se requiere nombre de usuario"},
        {"12 typed, 10 stored",
         [](UserFormValues& v) { v.password = v.confirmation = "Abcd 1234 #x"; },
         "Contraseña inválida. Asegúrese de que cumpla con los criterios requeridos."},
        {"name inside password",
         [](UserFormValues& v) { v.password = v.confirmation = "Juanperez#2026"; },
         "Contraseña inválida. Asegúrese de que cumpla con los criterios requeridos."},
        {"confirmation", [](UserFormValues& v) { v.confirmation = "Clave.Segura2!"; }, "Las contraseñas no coinciden"},
        {"question 3 at its placeholder",
         [this](UserFormValues& v) { v.questions[2] = placeholders.examples[2]; },
         "Debes completar todas las preguntas de seguridad."},
        {"custom option", [this](UserFormValues& v) { v.questions[0] = placeholders.custom_option; },
         "Debes completar todas las preguntas de seguridad."},
        {"empty answer", [](UserFormValues& v) { v.answers[1] = "  "; },
         "Debes proporcionar respuesta a todas las preguntas de seguridad."},
        {"short question", [](UserFormValues& v) { v.questions[1] = "¿Mi auto?"; },
         "La pregunta debe tener al menos 10 caracteres."},
        {"11-character answer", [](UserFormValues& v) { v.answers[0] = "abcdefghijk"; },
         "La respuesta debe tener al menos 12 caracteres."},
        {"answer with the name", [](UserFormValues& v) { v.answers[2] = "mi amigo Juan Perez"; },
         "La respuesta no debe contener información contextual."},
        {"equal questions", [](UserFormValues& v) { v.questions[2] = v.questions[0]; },
         "Las preguntas de seguridad deben ser únicas"},
        {"equal answers", [](UserFormValues& v) { v.answers[1] = " " + v.answers[0]; },
         "Las respuestas de seguridad deben ser únicas"},
        {"no surnames", [](UserFormValues& v) { v.surnames = ""; }, "Se requieren nombres y apellidos"},
        {"no top-level label", [](UserFormValues& v) { v.email = "ana@empresa"; }, "Correo electrónico inválido"},
    };
    for (const Case& c : cases) {
        UserFormValues v = valid();
        c.change(v);
        // Later checks run only while the result is still ok, so the message compared below
        // belongs to the first rule that fails across all three functions.
        RegisterCheck check = validations_account(v, *texts);
        if (check.ok) check = validations_security_questions(v, placeholders, *texts);
        if (check.ok) check = validations_personal_data(v, *texts);
        EXPECT_FALSE(check.ok) << c.what;
        EXPECT_EQ(check.message, c.expected) << c.what;
        EXPECT_EQ(check.title, "Error") << c.what;
    }
    // The unchanged form has to pass all three checks, otherwise the failures above would prove
    // nothing. The address gets a six-letter last label, so a pattern limited to short ones would
    // fail here.
    UserFormValues v = valid();
    v.email = "ana@empresa.online";
    EXPECT_TRUE(validations_account(v, *texts).ok);
    EXPECT_TRUE(validations_security_questions(v, placeholders, *texts).ok);
    EXPECT_TRUE(validations_personal_data(v, *texts).ok) << "long top-level labels are addresses too";
}

TEST_F(RegisterUserCore, SettingsModeQuestionRules) {
    UserFormValues v = valid();
    v.settings_mode = true;
    v.password.clear();
    v.confirmation.clear();
    // Same questions as loaded and three blank answers mean that the user left the security part
    // alone.
    v.loaded_questions = v.questions;
    v.answers = {"", "", ""};
    // Blanks around a question must not count as an edit, so the comparison with the loaded text
    // has to ignore them.
    v.questions[1] = "  " + v.questions[1] + " ";
    const RegisterCheck kept = validations_security_questions(v, placeholders, *texts);
    EXPECT_TRUE(kept.ok);
    // A passing result alone does not say whether the answers were replaced or left alone; this
    // flag carries the difference.
    EXPECT_TRUE(kept.keep_stored_questions);
    EXPECT_TRUE(validations_account(v, *texts).ok) << "no password in settings mode";

    // One answer filled and two blank is neither an untouched form nor a full replacement, so it
    // is refused instead of keeping the stored set.
    v.answers[0] = "una respuesta nueva";
    EXPECT_EQ(validations_security_questions(v, placeholders, *texts).message,
              "Debes proporcionar respuesta a todas las preguntas de seguridad.");

    // All three answers are present, but the first has 11 characters, one below the minimum of 12.
    // In registration the same answer gives a plain "Error"; in settings mode it is a warning with
    // its own title that also asks for the answers to be cleared.
    v.answers = {"abcdefghijk", "otra respuesta larga", "una tercera respuesta"};
    const RegisterCheck warning = validations_security_questions(v, placeholders, *texts);
    EXPECT_FALSE(warning.ok);
    EXPECT_EQ(warning.kind, "warning");
    EXPECT_EQ(warning.title, "Actualización obligatoria de seguridad");
    EXPECT_TRUE(warning.clear_answers);
}

TEST_F(RegisterUserCore, DownloadFolderIsCreatedOrRefused) {
    fixtures::TempDir dir;
    // None of the three levels exists yet, so passing the check also requires the missing parents
    // to be created. The check therefore changes the disk.
    const auto folder = dir.path() / "a" / "b" / "Downloads";
    EXPECT_TRUE(validation_download_location(folder.string(), *texts).ok);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(validation_download_location("", *texts).message, "Ubicación de descarga inválida.");

    // A regular file stands where a parent folder is needed, so creation fails whatever the user's
    // rights are. The temporary stream closes at the end of this statement, before the check runs.
    std::ofstream(dir.path() / "plain.txt") << "x";
    const RegisterCheck refused = validation_download_location((dir.path() / "plain.txt" / "Downloads").string(), *texts);
    EXPECT_FALSE(refused.ok);
    // The text after the colon comes from the failure itself and may differ between systems, so
    // only the prefix is compared and the size then proves that some reason follows.
    EXPECT_EQ(refused.message.rfind("Ubicación de descarga inválida.: ", 0), 0u) << refused.message;
    EXPECT_GT(refused.message.size(), std::string("Ubicación de descarga inválida.: ").size());
}

TEST_F(RegisterUserCore, LengthBoxesOnLeaving) {
    // Each entry holds the typed text, the fallback, the maximum and the result. Too large is cut
    // to the maximum (50 gives 36), blank or non-numeric text takes the fallback, and 0 is raised
    // to 1 instead of taking the fallback.
    const std::vector<std::tuple<std::string, int, int, std::string>> cases = {
        {"50", 8, 36, "36"}, {"", 8, 36, "8"}, {"abc", 5, 31, "5"}, {"0", 8, 36, "1"}, {"12", 5, 31, "12"}};
    for (const auto& [typed, fallback, maximum, expected] : cases)
        EXPECT_EQ(normalize_length_text(typed, fallback, maximum), expected) << typed;
}

// A settings record carries no password and no questions, so the update has to merge it into the
// stored security object; replacing that object would lose the credentials, the attempts and the
// lock.
TEST(RegisterUserUpdate, UpdateKeepsTheSecurityMembersARecordOmits) {
    fixtures::StoreEnvironment env;
    TranslationsModel& texts = fiscora::testing::fresh_text_store("es");
    Session& session = Session::instance();
    // The session is one object for the whole process, so an id left by another test must be gone
    // before the first model is built.
    session.user_id.reset();
    JsonReaderUserModel users(session, &texts);
    ASSERT_TRUE(users
                    .register_user(fixtures::user_record("ana", "Clave.Segura1!",
                                                         {{"¿Primer auto de la familia?", "un sedan rojo viejo"},
                                                          {"¿Dónde nació mi abuela?", "en un pueblo del norte"},
                                                          {"¿Cómo se llamaba mi perro?", "se llamaba firulais"}}))
                    .ok);
    // One failed recovery attempt and a lock give the stored record two security members that the
    // form never carries.
    ASSERT_TRUE(users.log_recovery_attempt("ana", false));
    ASSERT_TRUE(users.lock_account("ana", 30));
    session.user_id = JsonReaderUserModel::user_id_of("ana");
    // A second model is built only after the session has its user id, so the update runs as the
    // signed-in user.
    JsonReaderUserModel signed_in(session, &texts);

    UserFormValues v;
    // The form is filled from the stored record first, as the settings window needs it, so that
    // the changed names are the only edit sent back.
    load_user_values(v, signed_in.get_user(*session.user_id), "es", "/descargas");
    v.settings_mode = true;
    v.names = "Ana María";
    ASSERT_TRUE(signed_in.update_user(create_user_record(v, true, {}, march_fifth)).ok);

    const JsonObject after = signed_in.get_user(*session.user_id);
    EXPECT_EQ(after.at("personal_data").at("names"), "Ana María");
    const JsonObject& security = after.at("security").as_object();
    EXPECT_EQ(security.at("recovery_attempts").as_array().size(), 1u);
    EXPECT_FALSE(security.at("locked_until").as_string().empty());
    // The update sent no questions, so these answers can match only if the stored ones survived
    // it.
    EXPECT_TRUE(signed_in.verify_security_answers(
        "ana", {"un sedan rojo viejo", "en un pueblo del norte", "se llamaba firulais"}));
    // The same holds for the password, which the settings record leaves out.
    EXPECT_TRUE(signed_in.authenticate_user("ana", "Clave.Segura1!").ok);
    session.user_id.reset();
}

}  // namespace
