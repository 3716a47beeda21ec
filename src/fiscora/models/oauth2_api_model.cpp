/*
 * Waits on the loopback address for the browser's redirect at the end of a sign-in and keeps the
 * code or an error text. The run call binds the port, serves from its own thread and blocks on a
 * one-shot event; the route handler stores the result under the mutex and then sets that event, so
 * a woken waiter reads the final text. Stopping sets the same event, which makes cancelling,
 * timing out and finishing end alike. The result pages are built as one self-contained HTML
 * string.
 */
#include "fiscora/models/oauth2_api_model.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include <httplib.h>
#include <sys/socket.h>

#include "fiscora/models/oauth2_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/utils/base64_codec.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_format.h"

namespace fiscora {
namespace {

// Binding to loopback means that other machines cannot connect to the receiver.
constexpr const char* LOOPBACK = "127.0.0.1";

std::shared_ptr<spdlog::logger> logger() { return get_logger("fiscora.models.oauth2_api_model"); }

// One pass over the input, so the & of an entity just written is not escaped again. Quotes are
// covered too, because some results go into attribute values.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

// A missing, unreadable or empty file gives nullopt alike, so the caller has a single case for "no
// icon".
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.empty()) return std::nullopt;
    return bytes;
}

constexpr const char* STYLE = R"(
    body { margin: 0; background: #f7f9fc; color: #1f2937;
           font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
    .card { max-width: 560px; margin: 8vh auto 0; background: #ffffff; border: 1px solid #e5e7eb;
            border-radius: 14px; box-shadow: 0 10px 30px rgba(15, 23, 42, 0.08); overflow: hidden; }
    .brand { background: #0ea5e9; color: #ffffff; display: flex; align-items: center; gap: 12px; padding: 16px 24px; }
    .brand img { width: 32px; height: 32px; border-radius: 8px; }
    .brand .initial { width: 32px; height: 32px; border-radius: 8px; display: inline-flex; align-items: center;
                      justify-content: center; background: rgba(255, 255, 255, 0.2); font-weight: bold; }
    .brand .name { font-weight: bold; font-size: 18px; }
    .content { padding: 24px; }
    h1 { font-size: 20px; margin: 0 0 12px; }
    p { line-height: 1.6; margin: 0 0 16px; }
    .button { display: inline-block; background: #0ea5e9; color: #ffffff; font-weight: bold; text-decoration: none;
              padding: 10px 18px; border-radius: 10px; }
    .hint { font-size: 13px; color: #6b7280; margin-top: 20px; }
)";

}  // namespace

// The lock is released before notifying, so a woken waiter does not block on it straight away.
// Setting the event again changes nothing.
void OneShotEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool OneShotEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool OneShotEvent::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate covers an event set before the wait began and ignores spurious wake-ups.
    return changed_.wait_for(lock, timeout, [this] { return set_; });
}

// A missing PKCE entry leaves its field empty. The route captures this, so the object must stay in
// place while the server runs; that fits the deleted copies and the join in the destructor.
OAuth2ApiModel::OAuth2ApiModel(const std::map<std::string, std::string>& pkce, int port,
                               std::filesystem::path icon_path, TranslationsModel* texts, std::string website)
    : port_(port), icon_path_(std::move(icon_path)), texts_(texts), website_(std::move(website)) {
    if (auto it = pkce.find("state"); it != pkce.end()) state_ = it->second;
    if (auto it = pkce.find("code_verifier"); it != pkce.end()) code_verifier_ = it->second;

    server_ = std::make_unique<httplib::Server>();
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let another
    // program listen on the same port and take the redirect.
    server_->set_socket_options([](socket_t sock) {
        // Lets a new sign-in bind the port while connections of an earlier one are still in
        // TIME_WAIT.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // No request log of the server; failures of a handler reach the browser only as status 500.
    server_->Get("/", [this](const httplib::Request& request, httplib::Response& response) {
        // Keeps an absent parameter (nullopt) apart from one that is present but empty.
        const auto param = [&](const char* name) -> std::optional<std::string> {
            if (!request.has_param(name)) return std::nullopt;
            return request.get_param_value(name);
        };
        const auto code = param("code");
        const auto error = param("error");
        const auto state = param("state");
        // An empty expected state never matches, so a receiver without a flow accepts nothing.
        const bool state_valid = state && !state_.empty() && *state == state_;
        if (code && state_valid) {
            {
                // The result is written before the event is set; in the other order a waiter could
                // wake and still read the time-out text.
                std::lock_guard lock(mutex_);
                received_code_ = *code;
            }
            event_.set();
            response.status = 200;
            response.set_content(success_page(), "text/html; charset=utf-8");
            return;
        }
        if (error) {
            {
                std::lock_guard lock(mutex_);
                // With the right state an error=access_denied is stored as "Error: access_denied";
                // otherwise the fixed text replaces what the request carried.
                received_code_ = state_valid ? "Error: " + *error : std::string(INVALID_STATE_TEXT);
            }
            event_.set();
            response.status = 200;
            response.set_content(failure_page(*error), "text/html; charset=utf-8");
            return;
        }
        // Neither case applied, for example a code with a wrong state and no error. The event
        // stays unset, so the wait goes on.
        response.status = 400;
        response.set_content("Invalid request.", "text/plain; charset=utf-8");
    });
}

// Destroying a joinable std::thread ends the program, so the loop is stopped and joined before the
// members go.
OAuth2ApiModel::~OAuth2ApiModel() {
    stop();
    if (server_thread_.joinable()) server_thread_.join();
}

std::string OAuth2ApiModel::text(const char* key) const {
    TranslationsModel& store = texts_ != nullptr ? *texts_ : TranslationsModel::instance();
    return store.get_translation(key);
}

std::string OAuth2ApiModel::received_code() const {
    std::lock_guard lock(mutex_);
    return received_code_;
}

// Blocks the calling thread until the event is set or the time is up. A stop that came earlier has
// already set the event, so run then returns without opening the port.
void OAuth2ApiModel::run(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        if (started_ || event_.is_set()) return;  // one run per receiver
        // Binding here and not in the thread lets a port in use be reported at once. The text is
        // assigned directly because the lock is already held.
        if (!server_->bind_to_port(LOOPBACK, port_)) {
            received_code_ = "Error: Port " + std::to_string(port_) + " is not available.";
            logger()->error("The sign-in receiver cannot listen on port {}", port_);
            event_.set();
            return;
        }
        started_ = true;
        server_thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
        // The server's stop() does nothing until its loop runs, so a stop that
        // came first would leave it serving: wait for the loop (under the lock stop takes).
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // On a time-out nothing has replaced the initial TIMEOUT_TEXT, so that is what is printed.
    if (!event_.wait_for(timeout)) {
        std::cout << "Timeout reached, no code received." << std::endl;
        std::cout << received_code() << std::endl;
    }
    stop();
    // The port is free again once run returns.
    if (server_thread_.joinable()) server_thread_.join();
}

// May be called repeatedly and from another thread. Taking the lock makes it wait while run is
// starting the server; setting the event last also wakes a run that is still waiting.
void OAuth2ApiModel::stop() {
    {
        std::lock_guard lock(mutex_);
        if (started_) server_->stop();
    }
    event_.set();
}

std::string OAuth2ApiModel::success_page() const { return page(true, {}); }

std::string OAuth2ApiModel::failure_page(const std::string& error) const { return page(false, error); }

// Translated texts stay raw until they are placed in the HTML. The error is filled into its
// message before escaping, so <b> in it shows as text and not as markup.
std::string OAuth2ApiModel::page(bool success, const std::string& error) const {
    const std::string title = text(success ? "auth_success_title" : "auth_failure_title");
    const std::string message = success ? html_escape(text("auth_success_message"))
                                        : html_escape(text_format::fill(text("auth_failure_message"), {error}));
    // The icon is embedded as a data URI because the server has a single route and stops soon
    // after answering.
    std::optional<std::string> icon;
    if (!icon_path_.empty()) {
        if (auto bytes = read_file(icon_path_))
            icon = "data:image/png;base64," +
                   base64::encode(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    }
    if (!icon) logger()->debug("The sign-in page has no icon: {} cannot be read", icon_path_.filename().string());

    std::string html = "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + html_escape("Fiscora – " + title) + "</title>\n";
    if (icon) html += "<link rel=\"icon\" type=\"image/png\" href=\"" + *icon + "\">\n";
    html += "<style>" + std::string(STYLE) + "</style>\n</head>\n<body>\n<div class=\"card\">\n<div class=\"brand\">";
    if (icon) html += "<img src=\"" + *icon + "\" alt=\"\">";
    else html += "<span class=\"initial\">F</span>";
    html += "<span class=\"name\">Fiscora</span></div>\n<div class=\"content\">\n";
    html += "<h1>" + html_escape(title) + "</h1>\n<p>" + message + "</p>\n";
    if (!website_.empty()) {
        // The site address must not carry a query of its own, since "?" is added here. Escaping
        // turns & into &amp; inside the href, which the browser reads back as &.
        const std::string query = OAuth2Model::form_encode(
            {{"utm_source", "app"}, {"utm_medium", "oauth"}, {"utm_campaign", success ? "oauth_success" : "oauth_failure"}});
        html += "<a class=\"button\" href=\"" + html_escape(website_ + "?" + query) +
                "\" target=\"_blank\" rel=\"noopener noreferrer\">" + html_escape(text("cta_visit_fiscora")) + "</a>\n";
    }
    html += "<p class=\"hint\">" + html_escape(text("email_auto_close_hint")) + "</p>\n</div>\n</div>\n</body>\n</html>\n";
    return html;
}

}  // namespace fiscora
