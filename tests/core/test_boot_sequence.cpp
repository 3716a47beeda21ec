// The boot checks behind the splash and the on-demand update check, driven
// through a recording host, a counting sleeper, the connectivity probe on a
// loopback port and the built kestrin module against a local stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "fiscora/controllers/boot_sequence.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/credential_store.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fixtures/file_bytes.h"
#include <fstream>
#include <unistd.h>
#include "fixtures/http_stand_in.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_store.h"

namespace fs = std::filesystem;
using namespace fiscora;
using fiscora::fixtures::ScopedEnv;
using fiscora::testing::HttpStandIn;
using fiscora::testing::LogCapture;

namespace {

// Every daily cache these tests write or query gets this fixed date, so marking and checking agree
// even if a run crosses midnight.
const std::string TODAY = "2026-03-05";

// Records what the boot posts, in order. A warning stays open until close_warning().
class RecordingHost : public BootHost {
public:
    // Set this before the boot starts: it is read without the lock. While it is false, a warning
    // counts as closed the moment it is posted.
    bool hold_warning = false;

    void start_splash_picture() override { add("splash-picture"); }
    void post_status(const std::string& text) override { add("status:" + text); }
    void post_setup_styles() override { add("styles"); }
    void post_destroy_root() override { add("destroy"); }
    void post_withdraw_root() override { add("withdraw"); }
    void post_transition_to_login() override { add("login"); }
    // The event is recorded first, because add() takes the mutex itself and the mutex is not
    // recursive. Without hold_warning the callback runs at once on the posting thread with no lock
    // held. Otherwise it is parked in closed_ and the boot stays blocked until close_warning()
    // runs it.
    void post_warning(const std::string& title, const std::string& message, std::function<void()> closed) override {
        add("warning:" + title + "|" + message);
        if (!hold_warning) return closed();
        std::lock_guard lock(mutex_);
        closed_ = std::move(closed);
    }
    void close_warning() {
        // The callback is moved out under the lock but called after the lock is released, since a
        // callback that posts to this host would otherwise lock the same mutex twice.
        std::function<void()> closed;
        {
            std::lock_guard lock(mutex_);
            closed = std::move(closed_);
        }
        if (closed) closed();
    }
    // Returns a copy taken under the lock, so a test can poll while the boot is still posting from
    // another thread.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Keeps only the status lines, in posting order, and cuts off the seven characters of
    // "status:". For example "status:Listo" becomes "Listo".
    std::vector<std::string> statuses() const {
        std::vector<std::string> result;
        for (const auto& e : events())
            if (e.starts_with("status:")) result.push_back(e.substr(7));
        return result;
    }
    // Matches the whole recorded string, prefix included, so a status must be asked for as
    // "status:" plus its exact text.
    bool has(const std::string& event) const {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Guards events_ and closed_, which are shared when a test runs the boot on a second thread.
    // It is mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::function<void()> closed_;
};

// Joins the real connectivity probe and release lookup to loopback peers, and replaces the parts
// that would wait, start a program or depend on the date. A test normally calls serve() and
// online() or offline() first and then builds services(), so that the environment is in place
// before the boot reads it.
class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The session reads the module's client table when it is built: bind afresh after it.
        Session::instance().pending_update_payload.reset();
        // SetUp and TearDown both reset the module and the pending payload, because both are
        // process-wide and would otherwise carry over into the next test.
        kestrin::reset_for_tests();
        texts_ = &fiscora::testing::fresh_text_store("es");
    }
    void TearDown() override {
        kestrin::reset_for_tests();
        Session::instance().pending_update_payload.reset();
    }

    // The release stand-in answers with `status` and `body`.
    void serve(int status, const std::string& body) {
        answer(status, body);
        // The handler reads the answer fields when a request arrives, so answer() can change the
        // reply between cases without registering the route again. It runs on a server thread,
        // hence the lock.
        peer_.server().Get("/release/latest", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(answer_mutex_);
            response.status = answer_status_;
            response.set_content(answer_body_, "application/json");
        });
        peer_.start();
        // The order matters: the base URL is taken from the peer once it is started, and the
        // module is reset last so that its next use finds the new URL in the environment.
        base_ = std::make_unique<ScopedEnv>("_NIMBREL_BASE_URL_PROD", peer_.base_url());
        kestrin::reset_for_tests();
    }

    // What the stand-in answers from now on.
    void answer(int status, const std::string& body) {
        std::lock_guard lock(answer_mutex_);
        answer_status_ = status;
        answer_body_ = body;
    }

    void online() {
        listener_ = std::make_unique<fiscora::testing::SilentListener>();
        probe_port_ = std::make_unique<ScopedEnv>("FISCORA_PROBE_PORT", std::to_string(listener_->port()));
    }
    void offline() {
        refusing_ = std::make_unique<fiscora::testing::RefusingPort>();
        probe_port_ = std::make_unique<ScopedEnv>("FISCORA_PROBE_PORT", std::to_string(refusing_->port()));
    }

    // Starts from the production defaults and overrides only what a test must control, which
    // leaves the probe and the release lookup real. The lambdas capture the fixture, so the result
    // must not outlive the test.
    UpdateCheckServices services() {
        UpdateCheckServices s = default_update_check_services(Session::instance(), *texts_);
        // Records the requested pause and returns at once, so tests can check the pacing without
        // spending the time.
        s.sleep = [this](double seconds) {
            std::lock_guard lock(sleep_mutex_);
            pauses_.push_back(seconds);
        };
        s.dev = false;
        s.packaged = true;
        s.local_version = [] { return std::string("1.1.0.0"); };
        // Notes the manual flag and starts nothing. The result is read from updater_starts_ at
        // call time, so a test can make the launch fail.
        s.launch_updater = [this](bool manual, const ErrorBox&) {
            launches_.push_back(manual);
            return updater_starts_;
        };
        s.daily_cache.emplace(CACHE_DIR(), [] { return TODAY; });
        return s;
    }

    double slept() const { return std::accumulate(pauses_.begin(), pauses_.end(), 0.0); }
    // Asks through a new cache object on the same directory, so the answer comes from what the
    // boot stored there and not from the state of the boot's own object.
    bool day_marked() const {
        return !DailyCheckCache(CACHE_DIR(), [] { return TODAY; })
                    .should_check_today(DailyCheckCache::UPDATER_RELEASE_CHECK_KEY);
    }

    fixtures::StoreEnvironment store_;
    const TranslationsModel* texts_ = nullptr;
    std::mutex answer_mutex_;
    int answer_status_ = 200;
    std::string answer_body_;
    HttpStandIn peer_;
    ScopedEnv probe_host_{"FISCORA_PROBE_HOST", "127.0.0.1"};
    ScopedEnv key_{"_NIMBREL_API_KEY_PROD", "test-key"};
    ScopedEnv app_id_{"_FISCORA_APPLICATION_ID", "fiscora-test"};
    // Tests begin with no resume flag, so a value in the outer environment cannot send a boot down
    // the resume path.
    ScopedEnv resume_{"FISCORA_RESUME_AFTER_UPDATE", std::nullopt};
    std::unique_ptr<ScopedEnv> base_;
    std::unique_ptr<ScopedEnv> probe_port_;
    std::unique_ptr<fiscora::testing::SilentListener> listener_;
    std::unique_ptr<fiscora::testing::RefusingPort> refusing_;
    std::mutex sleep_mutex_;
    std::vector<double> pauses_;
    // One entry for each launch, holding its manual flag: {false} means exactly one launch, made
    // by the automatic check.
    std::vector<bool> launches_;
    bool updater_starts_ = true;
};

// The status texts are compared letter for letter, accents included, and therefore depend on the
// "es" text store chosen in SetUp.
const std::string VERIFYING = "Verificando seguridad local...";
const std::string CHECKING_INTERNET = "Comprobando la conexión a internet...";
const std::string CHECKING_UPDATES = "Buscando actualizaciones...";
const std::string READY = "Listo. Abriendo la aplicación...";

}  // namespace

TEST_F(BootTest, OfflineGoesToLoginWithoutAnyLookup) {
    serve(200, R"({"version":"9.9.9.9"})");
    offline();
    RecordingHost host;
    BootSequence(host, services()).start_boot_sequence();
    EXPECT_EQ(host.statuses(),
              (std::vector<std::string>{VERIFYING, CHECKING_INTERNET, "No hay conexión a Internet.", READY}));
    // The exact list fixes the pacing: four pauses of 0.5 and one of 0.35, 2.35 seconds in all,
    // recorded but not waited for.
    EXPECT_EQ(pauses_, (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.35}));
    EXPECT_EQ(host.events().front(), "splash-picture");
    EXPECT_EQ(host.events().back(), "login");
    EXPECT_TRUE(host.has("styles"));
    EXPECT_TRUE(peer_.requests().empty());
    // An offline start must not use up the day's check, so that a later start with a connection
    // still looks for a release.
    EXPECT_FALSE(fs::exists(DailyCheckCache(CACHE_DIR()).path()));
}

TEST_F(BootTest, CheckedTodayOrResumingMakesNoLookup) {
    serve(200, R"({"version":"9.9.9.9"})");
    online();
    {
        // With the day already marked, the boot still shows the checking status but sends no
        // request.
        DailyCheckCache(CACHE_DIR(), [] { return TODAY; }).mark_checked_today(DailyCheckCache::UPDATER_RELEASE_CHECK_KEY);
        RecordingHost host;
        BootSequence(host, services()).start_boot_sequence();
        EXPECT_EQ(host.statuses(), (std::vector<std::string>{VERIFYING, CHECKING_INTERNET, CHECKING_UPDATES, READY}));
        EXPECT_TRUE(peer_.requests().empty());
        // Removes the mark so that in the next block only the resume flag can be what stops the
        // lookup.
        fs::remove(DailyCheckCache(CACHE_DIR()).path());
    }
    {
        pauses_.clear();
        ScopedEnv resume("FISCORA_RESUME_AFTER_UPDATE", "1");
        LogCapture log({"fiscora.main"});
        RecordingHost host;
        BootSequence(host, services()).start_boot_sequence();
        // The boot consumes the flag: it is gone from the process environment afterwards, so it
        // applies to one start only.
        EXPECT_EQ(std::getenv("FISCORA_RESUME_AFTER_UPDATE"), nullptr);
        EXPECT_EQ(host.statuses(), (std::vector<std::string>{VERIFYING, CHECKING_INTERNET, READY}));
        // The sum is 0.5 below the 2.35 of the offline start. The comparison allows for rounding
        // in the addition.
        EXPECT_DOUBLE_EQ(slept(), 1.85);
        EXPECT_EQ(log.count("Skipping update check during resume-after-update startup path."), 1);
        EXPECT_TRUE(peer_.requests().empty());
        // Resuming skips the check without marking the day, so the next ordinary start still makes
        // it.
        EXPECT_FALSE(fs::exists(DailyCheckCache(CACHE_DIR()).path()));
        EXPECT_EQ(host.events().back(), "login");
    }
}

TEST_F(BootTest, ServerErrorWarnsAndWaitsForTheDialog) {
    serve(500, R"({"detail":"boom"})");
    online();
    RecordingHost host;
    host.hold_warning = true;
    // The boot blocks until the warning is closed, so it needs its own thread while this one
    // watches the events and closes the dialog.
    std::thread boot([&] { BootSequence(host, services()).start_boot_sequence(); });
    const std::string error = "El servidor de actualizaciones encontró un error interno. Por favor, intente más tarde.";
    const std::string warning = "warning:Actualizaciones|" + error + " (server)";
    // Polls for up to 500 times 10 ms, about five seconds, and stops as soon as the warning
    // appears.
    for (int i = 0; i < 500 && !host.has(warning); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(host.has(warning));
    // Gives a boot that wrongly ignored the open dialog time to post its next status, which the
    // check below would then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(host.has("status:" + READY));  // the boot waits for the dialog
    host.close_warning();
    // After the join the event list is final, so the full sequence can be compared.
    boot.join();
    EXPECT_EQ(host.statuses(),
              (std::vector<std::string>{VERIFYING, CHECKING_INTERNET, CHECKING_UPDATES, error, READY}));
    EXPECT_EQ(host.events().back(), "login");
    // A server error is not retried within the same boot.
    EXPECT_EQ(peer_.requests().size(), 1u);
    // A failed lookup counts as the day's check too, so further starts that day do not repeat the
    // warning.
    EXPECT_TRUE(day_marked());
}

TEST_F(BootTest, NewerReleaseHandsOverToTheUpdater) {
    serve(200, R"({"version":"1.2.0.0"})");
    online();
    // Both runs hand over to the updater and differ only in how the main window goes away. The day
    // mark, the payload and the launches are cleared each time, because any of them left from the
    // first run would affect the second.
    for (const bool packaged : {true, false}) {
        SCOPED_TRACE(packaged ? "packaged" : "source tree");
        fs::remove(DailyCheckCache(CACHE_DIR()).path());
        Session::instance().pending_update_payload.reset();
        launches_.clear();
        LogCapture log({"fiscora.main"});
        RecordingHost host;
        auto s = services();
        s.packaged = packaged;
        BootSequence(host, s).start_boot_sequence();
        EXPECT_TRUE(host.has("status:Actualización 1.2.0.0 encontrada. Iniciando..."));
        ASSERT_TRUE(Session::instance().pending_update_payload.has_value());
        // The release answer is kept whole in the session, where the updater launch can pick it
        // up.
        EXPECT_EQ(json_text::compact(*Session::instance().pending_update_payload), R"({"version":"1.2.0.0"})");
        EXPECT_EQ(launches_, std::vector<bool>{false});
        // A packaged program closes so that its files can be overwritten, while a source tree run
        // only hides its window and keeps the process alive. Neither reaches the login form.
        EXPECT_EQ(host.events().back(), packaged ? "destroy" : "withdraw");
        EXPECT_FALSE(host.has("login"));
        EXPECT_FALSE(host.has("status:" + READY));
        EXPECT_EQ(log.count(packaged ? "Updater launched; closing main process to allow file overwrite."
                                     : "Updater launched; withdrawing main process (Dev Mode) to keep debugger alive."),
                  1);
        EXPECT_TRUE(day_marked());
    }
}

// Whatever goes wrong or turns out to need no update, the user must still get the login form. The
// table covers an answer without a version, an equal version, an updater that fails to start and a
// lookup that throws.
TEST_F(BootTest, EveryOtherOutcomeEndsInTheLoginForm) {
    struct Case {
        const char* name;
        std::string body;
        bool updater_starts;
        bool throwing_lookup;
        std::optional<std::string> status;  // a status the case must show
        std::optional<std::string> log_prefix;
    };
    const Case cases[] = {
        {"no version", R"({"name":"Fiscora"})", true, false, std::nullopt, std::nullopt},
        {"equal version", R"({"version":"1.1.0.0"})", true, false, std::nullopt, std::nullopt},
        {"updater will not start", R"({"version":"1.2.0.0"})", false, false,
         std::string("Actualización 1.2.0.0 encontrada. Iniciando..."), std::nullopt},
        {"lookup throws", R"({"version":"1.2.0.0"})", true, true, std::nullopt,
         std::string("Silent error checking for updates: lookup exploded")},
    };
    serve(200, R"({"version":"1.2.0.0"})");
    online();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the mark left by the previous case would make the boot skip the lookup.
        fs::remove(DailyCheckCache(CACHE_DIR()).path());
        answer(200, c.body);
        updater_starts_ = c.updater_starts;
        auto s = services();
        // Replaces the real lookup with one that throws, to show that the boot catches the
        // exception, logs it and goes on.
        if (c.throwing_lookup)
            s.fetch_latest_release_info = [](const std::string&, bool) -> kestrin::ReleaseLookup {
                throw std::runtime_error("lookup exploded");
            };
        LogCapture log({"fiscora.main"});
        RecordingHost host;
        BootSequence(host, s).start_boot_sequence();
        EXPECT_EQ(host.events().back(), "login");
        EXPECT_TRUE(host.has("status:" + READY));
        EXPECT_FALSE(host.has("destroy"));
        if (c.status) {
            EXPECT_TRUE(host.has("status:" + *c.status));
        }
        if (c.log_prefix) {
            EXPECT_EQ(log.starting_with(*c.log_prefix).size(), 1u);
        }
        // The day is marked in all four cases, including the exception and the failed launch.
        EXPECT_TRUE(day_marked());
    }
}

TEST_F(BootTest, MissingModuleAndUnreadableKeyStoreStillBoot) {
    // The boot must be online here, since an offline start ends before the lookup that needs the
    // module.
    online();
    fixtures::TempDir folder;
    // Points the loader at a file that does not exist, so the module cannot be bound. TearDown
    // resets the module for the next test.
    kestrin::set_library_path_for_tests(folder.path() / "libkestrin-absent.so");
    auto unreadable = std::make_shared<credential_store::MemoryBackend>();
    unreadable->set_unreachable(true);
    credential_store::install_backend_for_tests(unreadable);
    ScopedEnv debug_log("FISCORA_BUILD_CHANNEL", "dev");  // debug lines are kept in a development build
    LogCapture log({"fiscora.main"});
    RecordingHost host;
    auto s = services();
    s.daily_cache.emplace(CACHE_DIR(), [] { return TODAY; });
    BootSequence(host, s).start_boot_sequence();
    EXPECT_TRUE(host.has("status:El módulo de seguridad central no está disponible."));
    EXPECT_TRUE(host.has("warning:Actualizaciones|El módulo de seguridad central no está disponible. (server)"));
    // The unreadable key store leads to one log line and does not stop the boot, while the missing
    // module is also shown to the user.
    EXPECT_EQ(log.starting_with("Encryption key setup failed").size(), 1u);
    EXPECT_EQ(host.events().back(), "login");
}

TEST_F(BootTest, UpdateErrorTexts) {
    // An empty error code falls back to the general text. The last argument asks for the error
    // kind in brackets: "server" with true gives " (server)", and with false it is left out.
    EXPECT_EQ(_get_update_error_text(*texts_, std::string(""), std::string("server"), true),
              "Error inesperado al verificar actualizaciones. (server)");
    EXPECT_EQ(_get_update_error_text(*texts_, std::string("error_app_not_found_server"), std::string("server"), false),
              "La aplicación no se encontró en el servidor de actualizaciones.");
    // With no error kind there is nothing to append, even when the suffix is asked for.
    EXPECT_EQ(_get_update_error_text(*texts_, std::string("error_server_timeout"), std::nullopt, true),
              "El servidor de actualizaciones no respondió a tiempo.");
    struct Versions {
        const char* remote;
        const char* local;
        bool newer;
    };
    for (const auto& v : {Versions{"1.0.10", "1.0.9", true}, Versions{"1.0.1", "1.0.0.9", true},
                          Versions{"1.1.0", "1.1.0.0", false}, Versions{"1.0.0-beta", "0.0.1", false},
                          Versions{"1.1.0.0", "1.1.0.0", false}, Versions{"1.1.0.0", "1.0.0.9", true}})
        EXPECT_EQ(_is_remote_version_newer(Json(v.remote), v.local), v.newer) << v.remote << " vs " << v.local;
}

TEST_F(BootTest, ManualCheckDecisions) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        ManualUpdateDecision::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"equal", 200, R"({"version":"1.1.0.0"})", ManualUpdateDecision::Kind::up_to_date,
         "Ya tienes la última versión de Fiscora (1.1.0.0)."},
        {"404", 404, R"({"detail":"none"})", ManualUpdateDecision::Kind::error,
         "La aplicación no se encontró en el servidor de actualizaciones. (server)"},
        {"newer", 200, R"({"version":"1.2.0.0"})", ManualUpdateDecision::Kind::newer,
         "Se encontró una nueva versión de Fiscora. El sistema se cerrará temporalmente para aplicar mejoras.\n\n"
         "¿Deseas continuar?"},
    };
    serve(200, "{}");
    online();
    // The loop does not reset the pending payload between cases, so the newer case, which sets it,
    // stays last; the two before it expect none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        const auto decision = check_for_manual_update(services());
        EXPECT_EQ(decision.kind, c.kind);
        EXPECT_EQ(decision.title, "Actualizaciones");
        EXPECT_EQ(decision.message, c.message);
        EXPECT_EQ(Session::instance().pending_update_payload.has_value(),
                  c.kind == ManualUpdateDecision::Kind::newer);
    }
    // Taken before the offline check, so the equal count afterwards shows that this check sent no
    // request.
    const auto requests = peer_.requests().size();
    offline();
    const auto decision = check_for_manual_update(services());
    EXPECT_EQ(decision.kind, ManualUpdateDecision::Kind::offline);
    EXPECT_EQ(decision.message, "No hay conexión a Internet.");
    EXPECT_EQ(peer_.requests().size(), requests);
    // The manual check only returns a decision. Even for a newer release it stores the payload and
    // leaves the launch to its caller.
    EXPECT_TRUE(launches_.empty());
    EXPECT_FALSE(fs::exists(DailyCheckCache(CACHE_DIR()).path()));  // the daily store is not the manual check's
}

TEST_F(BootTest, PackagedBootStartsTheProgramsUpdaterWithItsEnvironment) {
    // A packaged program in a folder whose name would be a command to a shell.
    fixtures::TempDir root;
    const fs::path program = root.path() / "Fis cora; touch pwned";
    const fs::path updater = program / "updater.app" / "Contents" / "MacOS" / "updater";
    // The script stands in for the updater and writes what it was given beside itself: its
    // environment, its session id (the sixth field of its stat entry) and the target of its
    // standard input. It creates "done" last, so once that file exists the other three are
    // complete.
    fixtures::write_file(updater.string(), R"(#!/bin/sh
d=$(dirname "$0")
env > "$d/env.txt"
awk '{print $6}' /proc/$$/stat > "$d/session.txt"
readlink /proc/$$/fd/0 > "$d/stdin.txt"
touch "$d/done"
)",
                         true);
    // Clears both variables in this process, so that finding them in the updater's environment
    // could only mean the launch had set them.
    ScopedEnv inherited("FISCORA_MANUAL_UPDATE", std::nullopt);
    ScopedEnv user("FISCORA_USER_ID", std::nullopt);
    serve(200, R"({"version":"1.2.0.0","notes":"añadido"})");
    online();
    ASSERT_TRUE(kestrin::is_available());  // bound from the build folder before the program folder moves
    runtime::set_override_for_tests({std::nullopt, program});
    RecordingHost host;
    // Uses the defaults directly and not services(), because this test needs the real
    // launch_updater.
    UpdateCheckServices s = default_update_check_services(Session::instance(), *texts_);
    s.sleep = [](double) {};
    s.dev = false;
    s.local_version = [] { return std::string("1.1.0.0"); };
    s.daily_cache.emplace(CACHE_DIR(), [] { return TODAY; });
    BootSequence(host, s).start_boot_sequence();
    // Cleared right after the boot and before any assertion that can leave the test, so the
    // program folder override does not reach later tests.
    runtime::clear_override_for_tests();
    EXPECT_EQ(host.events().back(), "destroy");

    const fs::path done = updater.parent_path() / "done";
    // The updater runs as a separate process that the boot does not wait for, so the test polls
    // for its last file for up to about five seconds.
    for (int i = 0; i < 500 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(done));
    std::map<std::string, std::string> env;
    std::ifstream in(updater.parent_path() / "env.txt");
    // Splits at the first equals sign, so a value that contains one stays whole. Lines without one
    // are skipped.
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(env["FISCORA_PARENT_PID"], std::to_string(::getpid()));
    EXPECT_EQ(env["FISCORA_RESUME_AFTER_UPDATE"], "1");
    EXPECT_EQ(env["FISCORA_LANG"], "es");
    EXPECT_EQ(env["FISCORA_UPDATE_PAYLOAD"], R"({"version": "1.2.0.0", "notes": "a\u00f1adido"})");
    EXPECT_FALSE(env.contains("FISCORA_USER_ID"));
    EXPECT_FALSE(env.contains("FISCORA_MANUAL_UPDATE"));
    // Standard input is not inherited from the main program. The newline is the one readlink
    // prints.
    EXPECT_EQ(fixtures::read_bytes(updater.parent_path() / "stdin.txt"), "/dev/null\n");
    // A different session id shows that the updater was started in a session of its own, detached
    // from that of the program which is about to close.
    EXPECT_NE(std::stol(fixtures::read_bytes(updater.parent_path() / "session.txt")), static_cast<long>(::getsid(0)));
    EXPECT_FALSE(fs::exists(root.path() / "pwned"));
}
