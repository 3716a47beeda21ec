// Guidance flags and toasts: which step shows which toast, once or every time,
// and what is stored in the user record.
#include <gtest/gtest.h>

#include <memory>

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/session.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "fixtures/user_records.h"

using namespace fiscora;

namespace {

struct Toast {
    std::string title, message, style;
    int duration_ms;
};

// Stands in for the window that receives toasts. It keeps them in call order, so a test can check
// both how many were shown and what each one said. The optional last argument is dropped, so
// nothing here depends on it.
class RecordingWindow : public ToastSink {
public:
    void show_accessible_toast(const std::string& title, const std::string& message, const std::string& style,
                               int duration_ms, const std::optional<std::string>&) override {
        toasts.push_back({title, message, style, duration_ms});
    }
    std::vector<Toast> toasts;
};

// Each test starts with a registered and signed-in user, "ana". Controllers write the flags
// through users_, and stored_flags() reads them back from there, so a test sees what was stored
// and not merely what a controller remembers.
class OnboardingTest : public ::testing::Test {
protected:
    // The old session id is cleared before the user is registered and signed in. Those two steps
    // leave the new id in the session, and stored_flags() dereferences it without a check. If
    // either ASSERT fails, the test body is not run.
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        Session::instance().user_id.reset();
        JsonReaderUserModel setup(Session::instance(), texts_);
        ASSERT_TRUE(setup.register_user(fixtures::user_record("ana", "Clave.Segura1", {}, extra_)).ok);
        ASSERT_TRUE(setup.authenticate_user("ana", "Clave.Segura1").ok);
        // A second model, apart from the one that registered the user, so the record must be
        // reachable beyond the instance that wrote it.
        users_ = std::make_unique<JsonReaderUserModel>(Session::instance(), texts_);
    }
    // The session is a singleton that outlives the test, so an id left in it would carry over to
    // the next one.
    void TearDown() override { Session::instance().user_id.reset(); }

    // Builds a new controller on each call over the same session and user model. A second call
    // therefore plays the part of a later sign-in, which knows only what was stored.
    std::unique_ptr<OnboardingController> controller() {
        return std::make_unique<OnboardingController>(Session::instance(), *users_, *texts_);
    }
    JsonObject stored_flags() const {
        return users_->get_user(*Session::instance().user_id).at("onboarding").as_object();
    }

    // Declared first so that it exists before the models and is destroyed after users_.
    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    // Extra members for the registered record. A derived fixture must fill this before SetUp()
    // runs, because the user is registered there.
    Json extra_ = JsonObject();
    std::unique_ptr<JsonReaderUserModel> users_;
    RecordingWindow window_;
};

TEST_F(OnboardingTest, FirstDownloadShowsItsToastOnceWhileTheAssistantIsOff) {
    auto c = controller();
    // The first occurrence does two things: it shows the toast and stores has_downloaded as true.
    // The second call finds the flag set, so the count stays at 1.
    c->register_event("download_complete", &window_);
    ASSERT_EQ(window_.toasts.size(), 1u);
    EXPECT_EQ(window_.toasts[0].title, "\U0001F4E5 ¡Descarga completada!");
    EXPECT_EQ(window_.toasts[0].message,
              "Tus DTEs están listos en tu equipo. El siguiente paso es hacer clic en 'Sincronizar' para "
              "clasificarlos automáticamente.");
    EXPECT_EQ(window_.toasts[0].style, "success");
    EXPECT_EQ(window_.toasts[0].duration_ms, 6000);
    EXPECT_EQ(stored_flags().at("has_downloaded"), Json(true));

    c->register_event("download_complete", &window_);
    EXPECT_EQ(window_.toasts.size(), 1u) << "a repeated step is silent with the assistant off";

    // A new sign-in reads the stored flag: still silent.
    auto next = controller();
    EXPECT_TRUE(next->get_flag("has_downloaded"));
    next->register_event("download_complete", &window_);
    EXPECT_EQ(window_.toasts.size(), 1u);

    // The flag is already true, yet both of the next calls show a toast: 1 + 2 = 3. The assistant
    // mode overrides the once-only rule, and the mode itself is stored with the flags.
    next->set_assistant_mode_enabled(true);
    next->register_event("download_complete", &window_);
    next->register_event("download_complete", &window_);
    EXPECT_EQ(window_.toasts.size(), 3u) << "the assistant shows every occurrence";
    EXPECT_EQ(stored_flags().at("assistant_mode_enabled"), Json(true));
}

TEST_F(OnboardingTest, SynchronisationSuggestsTheMhCheckUntilOneWasDone) {
    auto c = controller();
    // No MH check has been recorded yet, so the toast is the "info" suggestion and not the success
    // message for the synchronisation itself.
    c->register_event("sync_complete", &window_);
    ASSERT_EQ(window_.toasts.size(), 1u);
    EXPECT_EQ(window_.toasts[0].title, "\U0001F4A1 Sugerencia del Asistente");
    EXPECT_EQ(window_.toasts[0].style, "info");
    EXPECT_NE(window_.toasts[0].message.find("'Consultar DTE'"), std::string::npos);

    c->register_event("mh_check_complete", &window_);
    ASSERT_EQ(window_.toasts.size(), 2u);
    EXPECT_EQ(window_.toasts[1].title, "\u2705 ¡Validación completa!");
    EXPECT_NE(window_.toasts[1].message.find("'Generar'"), std::string::npos);

    // The synchronisation has already happened once, so the mode is switched on to have the repeat
    // shown. As the check is now done, the same event gives the "success" toast, which still names
    // the button.
    c->set_assistant_mode_enabled(true);
    c->register_event("sync_complete", &window_);
    ASSERT_EQ(window_.toasts.size(), 3u);
    EXPECT_EQ(window_.toasts[2].title, "\U0001F504 ¡Sincronización exitosa!");
    EXPECT_EQ(window_.toasts[2].style, "success");
    EXPECT_NE(window_.toasts[2].message.find("'Consultar DTE'"), std::string::npos);
}

TEST_F(OnboardingTest, LocalInsertNamesBothButtons) {
    // The temporary controller lives until the end of this statement, so the event is fully
    // handled before the toasts are read.
    controller()->register_event("local_insert", &window_);
    ASSERT_EQ(window_.toasts.size(), 1u);
    EXPECT_EQ(window_.toasts[0].title, "\U0001F4C2 Inserción local completada");
    EXPECT_EQ(window_.toasts[0].message,
              "Tus archivos locales se importaron correctamente. Como primera verificación, usa 'Consultar MH "
              "(Todos)' para validar todos los DTEs, o 'Consultar DTE' para validarlos uno por uno.");
    EXPECT_EQ(window_.toasts[0].style, "info");
}

TEST_F(OnboardingTest, BusinessCreatedStoresItsFlagOnlyAndUnknownEventsDoNothing) {
    auto c = controller();
    c->register_event("business_created", &window_);
    EXPECT_TRUE(window_.toasts.empty());
    EXPECT_EQ(stored_flags().at("has_created_business"), Json(true));

    // The whole flag map is compared as text, so an unknown event that added a key or changed a
    // value would show up.
    const std::string before = json_text::compact(Json(stored_flags()));
    c->register_event("no_such_step", &window_);
    c->register_event("", &window_);
    EXPECT_TRUE(window_.toasts.empty());
    EXPECT_EQ(json_text::compact(Json(stored_flags())), before);
    EXPECT_FALSE(c->get_flag("no_such_flag"));
}

TEST_F(OnboardingTest, ResetStoresAllSixFlagsFalse) {
    auto c = controller();
    // One flag and the mode are set first, so the reset has something to clear.
    c->register_event("download_complete", &window_);
    c->set_assistant_mode_enabled(true);
    c->dev_reset_all_flags();
    EXPECT_FALSE(c->assistant_enabled());
    // The exact text also fixes the order of the keys and shows that flags which were never set
    // are written out as false, not left out.
    EXPECT_EQ(json_text::compact(Json(stored_flags())),
              R"({"has_created_business":false,"has_downloaded":false,"has_synced":false,)"
              R"("has_inserted_local":false,"has_checked_mh":false,"assistant_mode_enabled":false})");
}

// Starts from a record that already has an incomplete flag map with one unknown key, beside an
// unrelated "language" member.
class StoredExtraFlagTest : public OnboardingTest {
protected:
    void SetUp() override {
        // Must come before the base SetUp(), which passes extra_ to the registration. Set later,
        // it would not reach the stored record.
        extra_ = json_text::parse(R"({"onboarding":{"has_synced":true,"legacy_tour_seen":true},"language":"es"})");
        OnboardingTest::SetUp();
    }
};

TEST_F(StoredExtraFlagTest, StoredMapHoldsExactlyTheSixFlagsAfterTheNextEvent) {
    auto c = controller();
    EXPECT_TRUE(c->get_flag("has_synced"));
    EXPECT_FALSE(c->get_flag("has_downloaded")) << "a missing flag takes its default";
    // A null window is accepted for this event, which has no toast to show; the flag is still
    // stored.
    c->register_event("business_created", nullptr);
    const JsonObject flags = stored_flags();
    // The map is written anew from the known flags: the unknown key is gone and the missing ones
    // are filled in. has_synced keeps its stored true, so values are carried over and not reset to
    // defaults.
    EXPECT_EQ(flags.size(), 6u);
    EXPECT_FALSE(flags.contains("legacy_tour_seen"));
    EXPECT_EQ(flags.at("has_synced"), Json(true));
    EXPECT_EQ(flags.at("has_created_business"), Json(true));
    // The rest of the record is untouched.
    const JsonObject record = users_->get_user(*Session::instance().user_id);
    EXPECT_EQ(record.at("language"), Json("es"));
    // Saving the flags rewrites a record that also holds the password, which must still be in its
    // hashed form afterwards.
    EXPECT_TRUE(JsonReaderUserModel::is_hash_record(record.at("password")));
}

}  // namespace
