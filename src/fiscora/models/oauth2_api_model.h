#pragma once
// The one-shot receiver of an OAuth sign-in's redirect: a small HTTP server on
// 127.0.0.1 that takes the authorization code (or the provider's error) when
// the state matches, shows the browser a result page and wakes the waiter.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace fiscora {

class TranslationsModel;

// Set once, never cleared; waiters wake when it is set.
class OneShotEvent {
public:
    void set();
    bool is_set() const;
    // True when set within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

class OAuth2ApiModel {
public:
    static constexpr int OAUTH2_VERIFICATION_TIMEOUT = 300;
    static constexpr const char* TIMEOUT_TEXT = "Timeout: No code received, you need to try again.";
    static constexpr const char* INVALID_STATE_TEXT = "Error: Invalid state parameter.";

    // `pkce`: "code_verifier" and "state" of the OAuth client. It listens on
    // 127.0.0.1 only. `website`: the maker's site for the page's link (empty: no link).
    // `texts` null: the shared text store.
    OAuth2ApiModel(const std::map<std::string, std::string>& pkce, int port = 8000,
                   std::filesystem::path icon_path = {}, TranslationsModel* texts = nullptr,
                   std::string website = {});
    ~OAuth2ApiModel();

    OAuth2ApiModel(const OAuth2ApiModel&) = delete;
    OAuth2ApiModel& operator=(const OAuth2ApiModel&) = delete;

    // Serves until a code or an error arrives, the time-out passes or the flow
    // is cancelled, then stops. A port that cannot be bound ends at once with
    // "Error: Port <port> is not available.".
    void run(std::chrono::milliseconds timeout = std::chrono::seconds(OAUTH2_VERIFICATION_TIMEOUT));
    // Shuts the server down (when started) and sets the event.
    void stop();

    // Read after the event is set.
    std::string received_code() const;
    OneShotEvent& code_received_event() { return event_; }
    const std::string& state() const { return state_; }
    const std::string& code_verifier() const { return code_verifier_; }
    int port() const { return port_; }

    // The result pages (also served by the route).
    std::string success_page() const;
    std::string failure_page(const std::string& error) const;

private:
    std::string page(bool success, const std::string& error) const;
    std::string text(const char* key) const;

    std::string state_;
    std::string code_verifier_;
    int port_;
    std::filesystem::path icon_path_;
    TranslationsModel* texts_;
    std::string website_;

    mutable std::mutex mutex_;
    std::string received_code_ = TIMEOUT_TEXT;
    OneShotEvent event_;
    std::unique_ptr<httplib::Server> server_;
    std::thread server_thread_;
    bool started_ = false;
};

}  // namespace fiscora
