/*
 * Takes the program from the splash to the login window, or hands over to the updater. The boot
 * thread loads the data key, then probes the connection and looks up the latest release, at most
 * once a day when a daily cache is present. A newer release is stored in the session before the
 * updater is launched, since the launch reads it from there. Windows are reached through the host,
 * and the boot thread waits for the UI in one place, the warning dialog. The manual check shares
 * the lookup and comparison but returns a decision instead of launching anything.
 */
#include "fiscora/controllers/boot_sequence.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <QCoreApplication>

#include "fiscora/controllers/version_file.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/child_process.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/utils/version_utils.h"
#include "fiscora/version.h"

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("fiscora.main"); }

// A macro, so that file, line and function are those of the catch block that uses it.
#define FISCORA_LOG_TRACE(level, message, error)                                                       \
    log_with_trace(log(), spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, message,    \
                   exception_trace(error, __FILE__, __LINE__, SPDLOG_FUNCTION))

// Set once by the UI thread, waited for by the boot thread.
class OneShotEvent {
public:
    void set() {
        {
            // The flag changes under the lock, so a waiter cannot miss it between testing the flag
            // and falling asleep.
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // Returns at once when set() came first, and the predicate sends spurious wake-ups back to
        // sleep.
        cv_.wait(lock, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Gives {"version":"2.1.0"} as 2.1.0 and a numeric 3 as "3". A release that is no object, or whose
// version is missing or null, counts as 0.0.0.
std::string release_version(const Json& release) {
    if (const auto* object = release.if_object()) {
        if (const Json* version = object->if_contains("version"); version && !version->is_null()) {
            if (version->is_string()) return std::string(version->get_string());
            return json_text::compact(*version);
        }
    }
    return "0.0.0";
}

// Just the exact value "1" counts. The variable is removed on that path, so a second call answers
// false.
bool take_resume_flag() {
    const char* value = std::getenv("FISCORA_RESUME_AFTER_UPDATE");
    if (value == nullptr || std::string_view(value) != "1") return false;
    // Removed here so that no child process inherits it.
#if defined(_WIN32)
    _putenv_s("FISCORA_RESUME_AFTER_UPDATE", "");
#else
    ::unsetenv("FISCORA_RESUME_AFTER_UPDATE");
#endif
    return true;
}

}  // namespace

// Optional fields appear only when set: a default result gives {"success":true}, and one for a
// launched updater adds error_type.
Json VerificationResult::to_json() const {
    JsonObject object;
    object["success"] = success;
    if (!error_type.empty()) object["error_type"] = error_type;
    if (!error_message.empty()) object["error_message"] = error_message;
    if (internet_unavailable) object["internet_unavailable"] = true;
    if (update_warning_message) object["update_warning_message"] = *update_warning_message;
    return object;
}

void setup_encryption_key(Session& session) {
    SecurityModel security;
    auto key = security.get_encryption_key();
    if (!key) {
        key = security.generate_encryption_key();
        // Saved before the session gets it: if saving raises, the session does not end up with a
        // key that was not stored.
        security.save_encryption_key(*key);
    }
    session.set_encryption_key(*key);
}

std::string _get_update_error_text(const TranslationsModel& texts, const std::optional<std::string>& error_key,
                                   const std::optional<std::string>& error_type, bool with_type) {
    // An empty key or type is treated like a missing one. No key, type "server" and with_type give
    // the default text followed by " (server)".
    const std::string key = error_key && !error_key->empty() ? *error_key : "error_unexpected_check_updates";
    std::string text = texts.get_translation(key);
    if (with_type && error_type && !error_type->empty()) text += " (" + *error_type + ")";
    return text;
}

bool _is_remote_version_newer(const Json& remote, const std::string& local) {
    try {
        return VersionUtils::is_strictly_newer(remote, Json(local));
    } catch (...) {
        // A version that cannot be compared counts as not newer, so it does not start an update.
        return false;
    }
}

// The lambdas keep references to `session` and `texts`, so both must outlive the returned services
// and any copy of them.
UpdateCheckServices default_update_check_services(Session& session, const TranslationsModel& texts) {
    UpdateCheckServices services;
    services.session = &session;
    services.texts = &texts;
    services.sleep = real_sleeper();
    services.setup_encryption_key = [&session] { setup_encryption_key(session); };
    services.has_internet_connection = [] { return UtilsModel::has_internet_connection(); };
    services.fetch_latest_release_info = [](const std::string& id, bool production) {
        return kestrin::fetch_latest_release_info(id, production);
    };
    services.application_id = [] {
        try {
            return kestrin::application_id();
        } catch (const kestrin::KestrinMissing&) {
            // The lookup then goes ahead with an empty id instead of ending in this exception.
            return std::string();
        }
    };
    services.local_version = [] { return get_local_version(DATA_PATH() / "version.json", APP_VERSION); };
    services.dev = EnvUtils::is_dev_environment();
    services.packaged = !runtime::runs_from_source_tree();
    // A local copy, so the lambda below does not refer to `services`, which leaves this function.
    const bool packaged = services.packaged;
    services.launch_updater = [&session, &texts, packaged](bool manual, const ErrorBox& show_error) {
        // Filled at the moment of launch, so user, language, environment and pending release are
        // the current ones. The release must therefore be in the session before this is called.
        UpdaterLaunchContext context;
        context.packaged = packaged;
        context.program_folder = runtime::program_folder();
        context.environment = platform::current_environment();
        context.parent_pid = QCoreApplication::applicationPid();
        context.user_id = session.user_id;
        context.pending_update_payload = session.pending_update_payload;
        context.lang = texts.lang();
        return launch_updater_process(context, manual, show_error);
    };
    services.daily_cache.emplace(CACHE_DIR());
    return services;
}

BootSequence::BootSequence(BootHost& host, UpdateCheckServices services)
    : host_(host), services_(std::move(services)) {
    // The sleeper is the one service with a fallback here; calling another one left empty raises.
    if (!services_.sleep) services_.sleep = real_sleeper();
}

std::string BootSequence::text(const char* key) const { return services_.texts->get_translation(key); }

// Sleeps on the calling thread, so it must not be used on the UI thread. With the default pause a
// status stands for at least half a second before the next.
void BootSequence::_update_bootstrap_status(const std::string& message, double pause) {
    host_.post_status(message);
    services_.sleep(pause);
}

// Statuses, checks and the final window change run in sequence on the boot thread. Failures lead
// to the login window as well; the one ending without it is a launched updater, which closes or
// withdraws the root. With the default pauses an offline start sleeps 2.35 s: four statuses
// (security, internet, no connection, ready) of 0.5 s each, plus 0.35 s.
void BootSequence::start_boot_sequence() {
    try {
        host_.start_splash_picture();
        bool resume_after_update = false;
        try {
            resume_after_update = take_resume_flag();
        } catch (...) {
        }

        _update_bootstrap_status(text("verifying_security"));
        try {
            services_.setup_encryption_key();
        } catch (const std::exception& error) {
            // A failed key setup does not stop the boot: it is logged at debug level and the
            // checks go on.
            FISCORA_LOG_TRACE(spdlog::level::debug, "Encryption key setup failed", error);
        }
        host_.post_setup_styles();

        const VerificationResult result = verify_system_integrity(
            [this](const std::string& status) { _update_bootstrap_status(status); }, resume_after_update);

        if (!result.success) {
            // Not a real failure: success is false here so that the boot stops before the login
            // window while the updater takes over.
            if (result.error_type == "updater_launched") {
                if (services_.packaged) {
                    SPDLOG_LOGGER_INFO(log(), "Updater launched; closing main process to allow file overwrite.");
                    host_.post_destroy_root();
                } else {
                    SPDLOG_LOGGER_INFO(log(),
                                       "Updater launched; withdrawing main process (Dev Mode) to keep debugger alive.");
                    host_.post_withdraw_root();
                }
                return;
            }
            SPDLOG_LOGGER_ERROR(log(), "Bootstrap integrity verification failed: {}",
                                json_text::compact(result.to_json()));
            host_.post_transition_to_login();
            return;
        }

        if (result.internet_unavailable) _update_bootstrap_status(text("no_internet_connection"));

        if (result.update_warning_message) {
            // Shared with the callback because set() notifies after releasing its lock: this
            // thread may already have left the block by then, and the event must still exist.
            auto closed = std::make_shared<OneShotEvent>();
            host_.post_warning(text("updates_title"), *result.update_warning_message, [closed] { closed->set(); });
            // Blocks until the dialog's callback runs. On the UI thread this would deadlock, as
            // that thread has to show and close the dialog.
            closed->wait();
        }

        _update_bootstrap_status(text("ready"));
        services_.sleep(READY_PAUSE_SECONDS);
        host_.post_transition_to_login();
    } catch (const std::exception& error) {
        FISCORA_LOG_TRACE(spdlog::level::err, std::string("Bootstrapper failed: ") + error.what(), error);
        try {
            // Tried again in case the error came before the login window was asked for. This post
            // may raise as well, and an exception must not leave the thread's body.
            host_.post_transition_to_login();
        } catch (...) {
        }
    }
}

// Checks run from cheapest reason to stop to the most costly: no connection, resume after an
// update, already checked today, then the release lookup. The first three return with success
// true. Success turns false for a launched updater or an unexpected error, while a failed lookup
// gives just a warning.
VerificationResult BootSequence::verify_system_integrity(const std::function<void(const std::string&)>& progress,
                                                         bool skip_update_check) {
    VerificationResult result;
    try {
        progress(text("checking_internet"));
        if (!services_.has_internet_connection()) {
            result.internet_unavailable = true;
            return result;
        }
        if (skip_update_check) {
            SPDLOG_LOGGER_INFO(log(), "Skipping update check during resume-after-update startup path.");
            return result;
        }
        progress(text("checking_updates"));

        const std::string key = DailyCheckCache::UPDATER_RELEASE_CHECK_KEY;
        // Without a cache there is no daily limit and the lookup runs at each start.
        const DailyCheckCache* cache = services_.daily_cache ? &*services_.daily_cache : nullptr;
        if (cache != nullptr && !cache->should_check_today(key)) return result;
        // However the check ends, the day counts as checked.
        struct MarkToday {
            const DailyCheckCache* cache;
            std::string key;
            ~MarkToday() {
                // Runs on the ways out below this point, after a failed lookup or an exception
                // too. Offline, resumed and already checked starts return before `mark` exists, so
                // a start without connection does not use up the day's check.
                if (cache != nullptr) cache->mark_checked_today(key);
            }
        } mark{cache, key};

        try {
            const auto lookup = services_.fetch_latest_release_info(services_.application_id(), !services_.dev);
            if (lookup.release) {
                const std::string remote = release_version(*lookup.release);
                const std::string local = services_.local_version();
                SPDLOG_LOGGER_INFO(log(), "Boot update check: remote_version={} local_version={}", remote, local);
                if (_is_remote_version_newer(Json(remote), local)) {
                    progress(text_format::fill(text("update_found_starting"), {{"version", remote}}));
                    // Must come before the launch, because the launcher takes the release from the
                    // session.
                    services_.session->pending_update_payload = *lookup.release;
                    // The empty error box means no dialog. When the launch fails, success stays
                    // true and the boot goes on to login.
                    if (services_.launch_updater(false, {})) {
                        result.success = false;
                        result.error_type = "updater_launched";
                    }
                }
                return result;
            }
            // The splash gets the short text; the later dialog gets the same text with the error
            // type added.
            progress(_get_update_error_text(*services_.texts, lookup.error_key, lookup.error_type, false));
            SPDLOG_LOGGER_WARN(log(), "Update check returned no release data (error_type={}, error_msg={})",
                               lookup.error_type.value_or("None"), lookup.error_key.value_or("None"));
            result.update_warning_message =
                _get_update_error_text(*services_.texts, lookup.error_key, lookup.error_type, true);
            return result;
        } catch (const std::exception& error) {
            FISCORA_LOG_TRACE(spdlog::level::err, std::string("Silent error checking for updates: ") + error.what(),
                              error);
            // A fresh result means success without a warning, so the user sees nothing of this
            // error and goes on to login.
            return VerificationResult{};
        }
    } catch (const std::exception& error) {
        // Reached by exceptions from outside the inner try, such as from the probe, the first
        // texts or the cache.
        VerificationResult failed;
        failed.success = false;
        failed.error_type = "unexpected_error";
        failed.error_message = error.what();
        return failed;
    }
}

// Neither reads nor marks the daily cache, so it can be repeated on the same day. It starts no
// updater: the caller acts on the returned kind. `texts` and `session` must be set.
ManualUpdateDecision check_for_manual_update(const UpdateCheckServices& services) {
    const TranslationsModel& texts = *services.texts;
    ManualUpdateDecision decision;
    decision.title = texts.get_translation("updates_title");
    try {
        if (!services.has_internet_connection()) {
            decision.kind = ManualUpdateDecision::Kind::offline;
            decision.message = texts.get_translation("no_internet_connection");
            return decision;
        }
        const auto lookup = services.fetch_latest_release_info(services.application_id(), !services.dev);
        if (!lookup.release) {
            decision.kind = ManualUpdateDecision::Kind::error;
            decision.message = _get_update_error_text(texts, lookup.error_key, lookup.error_type, true);
            return decision;
        }
        const std::string remote = release_version(*lookup.release);
        const std::string local = services.local_version();
        SPDLOG_LOGGER_INFO(log(), "Manual update check: remote_version={} local_version={}", remote, local);
        // An equal, older or incomparable remote version ends here as up to date.
        if (!_is_remote_version_newer(Json(remote), local)) {
            decision.kind = ManualUpdateDecision::Kind::up_to_date;
            decision.message = text_format::fill("Ya tienes la última versión de Fiscora ({local_version}).",
                                                 {{"local_version", local}});
            return decision;
        }
        // Stored before the user has answered, so that a launch after a yes finds it in the
        // session.
        services.session->pending_update_payload = *lookup.release;
        decision.kind = ManualUpdateDecision::Kind::newer;
        decision.message =
            "Se encontró una nueva versión de Fiscora. El sistema se cerrará temporalmente para aplicar mejoras."
            "\n\n¿Deseas continuar?";
        return decision;
    } catch (const std::exception& error) {
        FISCORA_LOG_TRACE(spdlog::level::err, std::string("Error checking pre-update: ") + error.what(), error);
        // Overwrites whatever kind and message were set before the error; the title stays.
        decision.kind = ManualUpdateDecision::Kind::error;
        decision.message = _get_update_error_text(texts, std::nullopt, std::string("server"), true);
        return decision;
    }
}

}  // namespace fiscora
