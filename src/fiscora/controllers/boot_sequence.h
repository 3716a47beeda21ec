#pragma once
// The start-up checks behind the splash, without any window: the data key,
// the connectivity probe, the once-a-day release check and the hand-off to
// the updater, and the on-demand release check. They run on worker threads
// and reach the windows only through a host, which posts each request to the
// UI thread in order.
#include <functional>
#include <optional>
#include <string>

#include "fiscora/controllers/daily_check_cache.h"
#include "fiscora/controllers/startup_support.h"
#include "fiscora/controllers/updater_launcher.h"
#include "fiscora/security/kestrin_binding.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

class Session;
class TranslationsModel;

// What the boot asks of the windows; every call only posts to the UI thread.
class BootHost {
public:
    virtual ~BootHost() = default;
    // Starts the rendering of the updater's splash picture on a thread of its own.
    virtual void start_splash_picture() = 0;
    // The splash's status line (nothing when there is no splash).
    virtual void post_status(const std::string& text) = 0;
    virtual void post_setup_styles() = 0;
    virtual void post_destroy_root() = 0;
    virtual void post_withdraw_root() = 0;
    virtual void post_transition_to_login() = 0;
    // A warning dialog over the root; `closed` runs once it has been closed,
    // also when it could not be shown.
    virtual void post_warning(const std::string& title, const std::string& message, std::function<void()> closed) = 0;
};

// The map verify_system_integrity answers.
struct VerificationResult {
    bool success = true;
    std::string error_type;     // "updater_launched" or "unexpected_error"
    std::string error_message;  // with "unexpected_error"
    bool internet_unavailable = false;
    std::optional<std::string> update_warning_message;

    Json to_json() const;
};

using ReleaseLookupFn = std::function<kestrin::ReleaseLookup(const std::string& application_id, bool production)>;

// Everything the checks use, each replaceable by tests.
struct UpdateCheckServices {
    Session* session = nullptr;
    const TranslationsModel* texts = nullptr;
    Sleeper sleep;
    std::function<void()> setup_encryption_key;
    std::function<bool()> has_internet_connection;
    ReleaseLookupFn fetch_latest_release_info;
    std::function<std::string()> application_id;
    std::function<std::string()> local_version;
    // Starts the updater: whether the user asked, and the error box (empty: none).
    std::function<bool(bool manual, const ErrorBox& show_error)> launch_updater;
    std::optional<DailyCheckCache> daily_cache;
    bool dev = false;
    bool packaged = true;
};

// The program's own services: the session's data key, UtilsModel's probe,
// the kestrin lookup and application id, version.json in the data folder, the
// updater of the running program, the daily store in the cache folder.
UpdateCheckServices default_update_check_services(Session& session, const TranslationsModel& texts);

// Makes sure the data key exists in the credential store (a new 32-byte key
// when there is none) and keeps a copy in the session. A failing read raises,
// so a store that cannot be read never gets a new key.
void setup_encryption_key(Session& session);

// The text of an update error key (error_unexpected_check_updates when empty)
// in the current language, with " (<type>)" when asked and a type is given.
std::string _get_update_error_text(const TranslationsModel& texts, const std::optional<std::string>& error_key,
                                   const std::optional<std::string>& error_type, bool with_type);

// True only when `remote` is strictly newer than `local`; false on any failure.
bool _is_remote_version_newer(const Json& remote, const std::string& local);

class BootSequence {
public:
    static constexpr double STATUS_PAUSE_SECONDS = 0.5;
    static constexpr double READY_PAUSE_SECONDS = 0.35;

    BootSequence(BootHost& host, UpdateCheckServices services);

    // The boot thread's body; never raises.
    void start_boot_sequence();
    // Connectivity and the once-a-day release check; `progress` gets each status.
    VerificationResult verify_system_integrity(const std::function<void(const std::string&)>& progress,
                                               bool skip_update_check);
    // Posts the status, then pauses the calling thread.
    void _update_bootstrap_status(const std::string& message, double pause = STATUS_PAUSE_SECONDS);

private:
    std::string text(const char* key) const;

    BootHost& host_;
    UpdateCheckServices services_;
};

// What the on-demand check found, for the box the UI shows.
struct ManualUpdateDecision {
    enum class Kind { offline, error, up_to_date, newer };
    Kind kind = Kind::error;
    std::string title;
    std::string message;
};

// The on-demand check (run on a worker thread): probe, lookup, comparison.
// A newer release is kept as the session's pending_update_payload. Never raises.
ManualUpdateDecision check_for_manual_update(const UpdateCheckServices& services);

}  // namespace fiscora
