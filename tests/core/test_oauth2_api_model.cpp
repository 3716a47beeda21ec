// The sign-in redirect receiver: what it accepts, what the waiter reads and
// the pages the browser gets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <httplib.h>

#include "fiscora/models/oauth2_api_model.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_store.h"

using namespace fiscora;
using namespace std::chrono_literals;

namespace {

// The receiver compares the state of each redirect with this "S"; the requests below use "T" for a
// foreign one.
const std::map<std::string, std::string> PKCE = {{"code_verifier", "verifier-123"}, {"state", "S"}};

// A socket bound to 127.0.0.1 (and listening when asked); its port is free once it closes.
struct BoundSocket {
    // With port 0 the system picks a free port, and getsockname reads back which one it was. A
    // failed bind or listen throws nothing and only leaves ok false, so the caller has to check
    // it.
    explicit BoundSocket(bool listening, const char* address = "127.0.0.1", int port = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (ok && listening) ok = ::listen(fd, 1) == 0;
        socklen_t size = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
        this->port = ntohs(addr.sin_port);
    }
    ~BoundSocket() { ::close(fd); }
    int fd = -1;
    int port = 0;
    bool ok = false;
};

// The temporary socket is closed at the end of the statement, so the port is free again when the
// caller gets it.
int free_port() { return BoundSocket(false).port; }

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { texts_ = &fiscora::testing::fresh_text_store("es"); }

    // Starts `run` on a thread and waits until the port answers.
    void start(OAuth2ApiModel& receiver, std::chrono::milliseconds timeout = 20s) {
        // The thread holds a reference to the receiver, which is a local of the test. The test
        // must therefore see the run end, through finished(), before the receiver goes out of
        // scope.
        done_ = std::async(std::launch::async, [&receiver, timeout] { receiver.run(timeout); });
        // Tries again every 5 ms until something answers. Any reply will do: the bare "/" is
        // refused with 400, which already proves that the port listens and does not end the run.
        for (int i = 0; i < 2000; ++i) {
            httplib::Client probe("127.0.0.1", receiver.port());
            probe.set_connection_timeout(0, 100000);
            if (probe.Get("/")) return;
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "the receiver never listened";
    }
    httplib::Result get(int port, const std::string& target) {
        httplib::Client client("127.0.0.1", port);
        return client.Get(target);
    }
    // The wait of 5 seconds is well below the default run time of 20, so a true result means that
    // a request or a stop ended the run, not its timeout.
    bool finished() { return done_.wait_for(5s) == std::future_status::ready; }

    TranslationsModel* texts_ = nullptr;
    std::future<void> done_;
    fixtures::TempDir dir_;
};

TEST_F(ReceiverTest, CodeWithTheStateWakesTheWaiterAndShowsTheSuccessPage) {
    const auto icon = dir_.path() / "app-logo.png";
    // The stream is a temporary, closed at the end of this statement, so the icon is complete on
    // disk before the receiver is built.
    std::ofstream(icon, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n-icon", 13);
    OAuth2ApiModel receiver(PKCE, free_port(), icon, texts_, "https://www.fiscora.example/");
    start(receiver);
    ASSERT_FALSE(receiver.code_received_event().is_set());  // the probe carried nothing

    // The extra scope parameter is ignored; code and state are enough.
    const auto res = get(receiver.port(), "/?code=abc&state=S&scope=openid");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(receiver.code_received_event().wait_for(5s));
    EXPECT_EQ(receiver.received_code(), "abc");
    EXPECT_TRUE(finished());

    const std::string& page = res->body;
    EXPECT_NE(page.find("<html lang=\"es\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Fiscora – Autorización Exitosa</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Autorización Exitosa</h1>"), std::string::npos);
    EXPECT_NE(page.find("Has autorizado la aplicación correctamente. Puedes cerrar esta ventana."), std::string::npos);
    // The site address was given with a closing slash, which is not doubled before the query, and
    // each & is escaped for the attribute.
    EXPECT_NE(page.find("href=\"https://www.fiscora.example/?utm_source=app&amp;utm_medium=oauth&amp;"
                        "utm_campaign=oauth_success\" target=\"_blank\" rel=\"noopener noreferrer\">"
                        "Visitar Sitio Web de Fiscora</a>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("Si esta ventana no se cierra automáticamente, puedes cerrarla manualmente."),
              std::string::npos);
    // The icon twice as a PNG data address (tab and band), the product name in bold.
    const std::string data = "data:image/png;base64,iVBORw0KGgotaWNvbg==";
    EXPECT_NE(page.find("<link rel=\"icon\" type=\"image/png\" href=\"" + data + "\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<img src=\"" + data + "\""), std::string::npos);
    EXPECT_NE(page.find("<span class=\"name\">Fiscora</span>"), std::string::npos);
    EXPECT_EQ(page.find("class=\"initial\""), std::string::npos);
}

TEST_F(ReceiverTest, ProviderErrorsAreReadAndShownEscaped) {
    struct Case {
        std::string target;
        std::string received;
        std::string shown;  // the paragraph's error as the page has it
    };
    // Waiter and browser may be told different things. With the right state both get the
    // provider's error, raw for the waiter and escaped in the page. With a wrong or absent state
    // the waiter reads the state error, while the page still shows the provider's text.
    const Case cases[] = {
        {"/?error=access_denied&state=S", "Error: access_denied", "error: access_denied. Puedes"},
        {"/?error=%3Cscript%3Ealert(1)%3C%2Fscript%3E&state=S", "Error: <script>alert(1)</script>",
         "error: &lt;script&gt;alert(1)&lt;/script&gt;. Puedes"},
        {"/?error=x&state=T", "Error: Invalid state parameter.", "error: x. Puedes"},
        {"/?error=x", "Error: Invalid state parameter.", "error: x. Puedes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Each case needs a new receiver, because an error redirect ends the run even when its
        // state is wrong.
        OAuth2ApiModel receiver(PKCE, free_port(), dir_.path() / "missing.png", texts_, "https://www.fiscora.example");
        start(receiver);
        const auto res = get(receiver.port(), c.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(finished());
        EXPECT_EQ(receiver.received_code(), c.received);
        EXPECT_NE(res->body.find("<title>Fiscora – Autorización Fallida</title>"), std::string::npos);
        EXPECT_NE(res->body.find("La autorización falló con el siguiente " + c.shown), std::string::npos) << res->body;
        EXPECT_EQ(res->body.find("<script>"), std::string::npos);
        EXPECT_NE(res->body.find("utm_campaign=oauth_failure"), std::string::npos);
        // Without its icon file the band shows the initial and the tab has no icon.
        EXPECT_NE(res->body.find("<span class=\"initial\">F</span>"), std::string::npos);
        EXPECT_EQ(res->body.find("rel=\"icon\""), std::string::npos);
    }
}

TEST_F(ReceiverTest, CodeOfAnotherRequestIsRefusedAndTheWaitGoesOn) {
    OAuth2ApiModel receiver(PKCE, free_port(), {}, texts_);
    start(receiver);
    // A foreign state, no state, no code, and neither of them. Unlike an error, a code with the
    // wrong state does not end the run, so a stray request cannot use up the user's sign-in.
    for (const char* target : {"/?code=abc&state=T", "/?code=abc", "/?state=S", "/"}) {
        SCOPED_TRACE(target);
        const auto res = get(receiver.port(), target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, "Invalid request.");
    }
    EXPECT_FALSE(receiver.code_received_event().is_set());
    // Until a redirect is accepted, the received code reads as the timeout text, so the event has
    // to be checked to tell waiting from a result.
    EXPECT_EQ(receiver.received_code(), OAuth2ApiModel::TIMEOUT_TEXT);
    ASSERT_EQ(get(receiver.port(), "/?code=good&state=S")->status, 200);
    EXPECT_TRUE(finished());
    EXPECT_EQ(receiver.received_code(), "good");
}

TEST_F(ReceiverTest, TimeoutLeavesItsTextAndFreesThePort) {
    const int port = free_port();
    OAuth2ApiModel receiver(PKCE, port, {}, texts_);
    const auto begun = std::chrono::steady_clock::now();
    // Runs on the test's own thread, so the call returns only when the time is up.
    receiver.run(1s);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1s);
    // The event is set on a timeout too, or a waiter would go on sleeping after the run has ended.
    EXPECT_TRUE(receiver.code_received_event().is_set());
    EXPECT_EQ(receiver.received_code(), "Timeout: No code received, you need to try again.");
    // Binding and listening on the same port succeeds only if the receiver has let go of it.
    BoundSocket again(true, "127.0.0.1", port);
    EXPECT_TRUE(again.ok);
}

TEST_F(ReceiverTest, ListensOnLoopbackOnlyAndEndsAtOnceOnABusyPort) {
    {
        OAuth2ApiModel receiver(PKCE, free_port(), {}, texts_);
        start(receiver);
        httplib::Client other("127.0.0.2", receiver.port());
        other.set_connection_timeout(1, 0);
        EXPECT_FALSE(other.Get("/?code=abc&state=S"));
        EXPECT_FALSE(receiver.code_received_event().is_set());
        // Cancelling from another thread wakes the waiter and ends the run.
        receiver.stop();
        EXPECT_TRUE(finished());
        EXPECT_EQ(receiver.received_code(), OAuth2ApiModel::TIMEOUT_TEXT);
    }
    // Holds a listening socket on the port for the rest of the test, so the receiver cannot bind
    // it.
    BoundSocket busy(true);
    ASSERT_TRUE(busy.ok);
    OAuth2ApiModel receiver(PKCE, busy.port, {}, texts_);
    const auto begun = std::chrono::steady_clock::now();
    receiver.run(30s);
    // The run was given 30 seconds, so ending in under 5 shows that a failed bind returns without
    // waiting. The event is set as well, and the waiter reads the reason as its code.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_TRUE(receiver.code_received_event().is_set());
    EXPECT_EQ(receiver.received_code(), "Error: Port " + std::to_string(busy.port) + " is not available.");
}

TEST_F(ReceiverTest, PagesFollowTheCurrentLanguage) {
    texts_->set_language("en");
    OAuth2ApiModel receiver(PKCE, free_port(), {}, texts_, "https://www.fiscora.example");
    // The pages can be built without a run, and they take their texts from the store's language at
    // the time of the call.
    const std::string success = receiver.success_page();
    EXPECT_NE(success.find("<html lang=\"es\">"), std::string::npos);
    EXPECT_NE(success.find("<title>Fiscora – Authorization Successful</title>"), std::string::npos);
    EXPECT_NE(success.find(">Visit Fiscora Website</a>"), std::string::npos);
    EXPECT_NE(receiver.failure_page("access_denied")
                  .find("Authorization failed with the following error: access_denied. You can close this window."),
              std::string::npos);
    texts_->set_language("es");
}

}  // namespace
