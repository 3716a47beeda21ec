/*
 * Exercises the HTTP client end to end against servers that run inside the test process on the
 * loopback interface. Most tests set up a peer, send a request through a short-timeout client,
 * then check two sides: the response the caller gets and, where it matters, what the peer recorded
 * of the request. Raw peers send fixed bytes, for answers a real server would not produce, while
 * the library-backed ones route by path. Peers must be started before their address is used, and
 * the TLS servers also own a listening thread that has to be stopped and joined before they are
 * destroyed.
 */
#include "fiscora/utils/http_client.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <string>

#include "fixtures/http_stand_in.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_material.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

using fiscora::HttpClient;
using fiscora::HttpFailure;
using fiscora::HttpRequest;
using fiscora::HttpResponse;
using fiscora::testing::HttpStandIn;
using fiscora::testing::RawStandIn;
using fiscora::testing::RefusingPort;
using fiscora::testing::SilentListener;

namespace {

// The one-second read limit bounds how long a peer that goes quiet can hold a test up. Tests that
// need another setting, such as a CA file or a body limit, build their own client.
HttpClient quick_client() {
    HttpClient::Settings settings;
    settings.connect_timeout = std::chrono::milliseconds(2000);
    settings.read_timeout = std::chrono::milliseconds(1000);
    return HttpClient(settings);
}

// Header lines of a raw request, without the request line.
std::vector<std::string> header_names(const std::string& raw) {
    // Each pass starts at the line break that ends the previous line, so the request line is
    // skipped by starting at the first break. For "GET / HTTP/1.1\r\nHost: x\r\nAccept: y\r\n\r\n"
    // the result is Host, Accept.
    std::vector<std::string> names;
    std::size_t at = raw.find("\r\n");
    while (at != std::string::npos) {
        std::size_t next = raw.find("\r\n", at + 2);
        // Two adjacent line breaks mark the blank line that ends the headers. Stopping there keeps
        // body text out of the names, and a request cut off before its next break ends the loop
        // too.
        if (next == std::string::npos || next == at + 2) break;
        std::string line = raw.substr(at + 2, next - at - 2);
        // A line without a colon is kept whole, because substr with npos takes everything.
        names.push_back(line.substr(0, line.find(':')));
        at = next;
    }
    return names;
}

}  // namespace

TEST(HttpClient, SendsQueryEncodedAndHeadersInTheirOrder) {
    // The raw peer keeps the request as plain text, which is what lets the test compare exact
    // escapes and header order. The answer declares two bytes, matching "ok".
    RawStandIn peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    HttpRequest request;
    request.url = peer.base_url() + "/release/latest";
    // Both names and values are picked to expose changes: z before a shows that parameters are not
    // sorted, the space and & must be escaped inside a value, and ñ is two UTF-8 bytes, hence
    // %C3%B1.
    request.query = {{"z_first", "a b&c"}, {"a_second", "ñ"}};
    request.headers = {{"X-Zeta", "1"}, {"Accept", "application/json"}, {"X-Alpha", "2"}};

    const HttpResponse response = quick_client().send(request);

    ASSERT_TRUE(response.ok()) << response.error;
    EXPECT_EQ(response.body, "ok");
    ASSERT_EQ(peer.requests().size(), 1u);
    const std::string raw = peer.requests().front();
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")),
              "GET /release/latest?z_first=a%20b%26c&a_second=%C3%B1 HTTP/1.1");
    std::vector<std::string> ours;
    // The client library adds headers of its own, Host for one, so only the three given here are
    // compared. Their relative order is the point, not their position in the request.
    for (const auto& name : header_names(raw))
        if (name == "X-Zeta" || name == "Accept" || name == "X-Alpha") ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"X-Zeta", "Accept", "X-Alpha"}));
    EXPECT_EQ(raw.find("Accept: */*"), std::string::npos) << "the given Accept replaces libcurl's";
}

TEST(HttpClient, PostsJsonAndReadsStatusHeadersAndBody) {
    HttpStandIn peer;
    peer.server().Post("/telemetry", [](const httplib::Request& request, httplib::Response& response) {
        response.status = 201;
        // Sends the received Content-Type back as a header, so the test can see what post_json put
        // on the wire without being told it by the client.
        response.set_header("X-Echo-Type", request.get_header_value("Content-Type"));
        // The body is spliced in as raw JSON, so {"n":1} comes back as {"received":{"n":1}} and
        // parses only if it arrived intact.
        response.set_content(R"({"received":)" + request.body + "}", "application/json");
    });
    peer.start();

    const HttpResponse response =
        quick_client().post_json(peer.base_url() + "/telemetry", R"({"n":1})", {{"x-api-key", "k"}});

    ASSERT_TRUE(response.ok()) << response.error;
    EXPECT_EQ(response.status, 201);
    // The peer set X-Echo-Type, so finding it under a lower-case name shows that response header
    // lookup ignores case.
    EXPECT_EQ(response.header("x-echo-type").value_or(""), "application/json");
    auto json = response.json();
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->at("received").at("n").as_int64(), 1);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, "POST");
    EXPECT_EQ(peer.requests()[0].header("x-api-key"), "k");
}

// An error status is still a completed exchange: the failure becomes http_status, but status and
// body stay readable, so a caller can show the server's explanation.
TEST(HttpClient, ClassifiesAnswersByStatusAndKeepsTheirBody) {
    struct Case { int status; HttpFailure failure; };
    const Case cases[] = {{200, HttpFailure::none}, {204, HttpFailure::none},
                          {404, HttpFailure::http_status}, {422, HttpFailure::http_status},
                          {503, HttpFailure::http_status}};
    HttpStandIn peer;
    peer.server().Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.status = std::stoi(request.matches[1]);
        // A 204 answer carries no content by definition, so the handler sets none and the test
        // expects an empty body for that one case.
        if (response.status != 204) response.set_content("body " + std::string(request.matches[1]), "text/plain");
    });
    peer.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const HttpResponse response = quick_client().get(peer.base_url() + "/status/" + std::to_string(c.status));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.failure, c.failure) << fiscora::http_failure_name(response.failure);
        EXPECT_EQ(response.body, c.status == 204 ? "" : "body " + std::to_string(c.status));
    }
}

TEST(HttpClient, DecodesTheContentEncodingsItAdvertises) {
    // Long and repetitive, so it shrinks well under compression and an undecoded body could not
    // pass for the original.
    const std::string document(20000, 'x');
    HttpStandIn peer;
    // cpp-httplib compresses compressible types itself (brotli or gzip, as advertised).
    peer.server().Get("/auto", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(document, "application/json");
    });
    // "deflate" is the zlib stream: Qt's qCompress output without its 4-byte length.
    peer.server().Get("/deflate", [&](const httplib::Request&, httplib::Response& response) {
        QByteArray packed = qCompress(QByteArray::fromStdString(document)).mid(4);
        response.set_header("Content-Encoding", "deflate");
        // A binary content type keeps the server from compressing again what is already packed by
        // hand.
        response.set_content(packed.toStdString(), "application/octet-stream");
    });
    peer.start();

    const HttpResponse automatic = quick_client().get(peer.base_url() + "/auto");
    const HttpResponse deflated = quick_client().get(peer.base_url() + "/deflate");

    ASSERT_TRUE(automatic.ok()) << automatic.error;
    // Guards the comparison below: had the peer sent plain text, equal bodies would say nothing
    // about decoding.
    EXPECT_FALSE(automatic.header("Content-Encoding").value_or("").empty()) << "the peer compressed";
    EXPECT_EQ(automatic.body, document);
    ASSERT_TRUE(deflated.ok()) << deflated.error;
    EXPECT_EQ(deflated.body, document);
    // The requests run one after the other, so index 0 is the one for /auto.
    const std::string advertised = peer.requests().at(0).header("Accept-Encoding");
    for (const char* encoding : {"gzip", "deflate"})
        EXPECT_NE(advertised.find(encoding), std::string::npos) << advertised;
}

// Every case ends without a usable answer, and each must map to the kind of failure a caller can
// act on: unreachable, timeout, bad_body or request_error. Error text is required in all of them.
TEST(HttpClient, ClassifiesTransportFailures) {
    RefusingPort refusing;
    SilentListener silent;
    RawStandIn garbage("NOT HTTP AT ALL\r\n\r\n");
    // Promises 100 bytes and delivers 10, so the transfer ends early. The same plain-text peer
    // also serves the TLS case, where the handshake fails before any HTTP is exchanged.
    RawStandIn cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    // The length is right, nine bytes for "not gzip!", so only the decoding can fail. That
    // separates this case from the broken transfer.
    RawStandIn bad_encoding(
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot gzip!");
    // Answers with the same redirect whatever the path, so following it cannot end on its own and
    // the redirect limit has to stop it.
    RawStandIn loop("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    struct Case { std::string name; std::string url; HttpFailure failure; };
    // The malformed address uses a port far above the 65535 maximum, so it is rejected as a bad
    // request before any connection, unlike the refused port, which is well formed but has no one
    // answering.
    const Case cases[] = {
        {"refused", refusing.base_url() + "/", HttpFailure::unreachable},
        {"tls handshake with a plain peer", "https://127.0.0.1:" + std::to_string(cut_short.port()) + "/",
         HttpFailure::unreachable},
        {"connection broken mid-body", cut_short.base_url() + "/", HttpFailure::unreachable},
        {"silent after connecting", silent.base_url() + "/", HttpFailure::timeout},
        {"not an HTTP answer", garbage.base_url() + "/", HttpFailure::bad_body},
        {"undecodable content encoding", bad_encoding.base_url() + "/", HttpFailure::bad_body},
        {"malformed address", "http://127.0.0.1:99999999/", HttpFailure::request_error},
        {"unsupported scheme", "ftp://127.0.0.1/", HttpFailure::request_error},
        {"too many redirects", loop.base_url() + "/", HttpFailure::request_error},
    };
    HttpClient::Settings settings;
    settings.connect_timeout = std::chrono::milliseconds(2000);
    settings.read_timeout = std::chrono::milliseconds(1000);
    // A small limit ends the redirect loop after a few round trips.
    settings.max_redirects = 3;
    const HttpClient client(settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = client.get(c.url);
        EXPECT_EQ(response.failure, c.failure) << fiscora::http_failure_name(response.failure)
                                               << ": " << response.error;
        EXPECT_FALSE(response.error.empty());
    }
}

TEST(HttpClient, FollowsRedirectsAndStopsAtTheBodyLimit) {
    HttpStandIn peer;
    peer.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/final");
    });
    peer.server().Get("/final", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(1000, 'b'), "application/octet-stream");
    });
    peer.start();

    const HttpResponse followed = quick_client().get(peer.base_url() + "/moved");
    // The 1000-byte answer is ten times this limit. The first request uses a client without it, so
    // the same route yields both a full and a capped result.
    HttpClient::Settings limited;
    limited.max_body_size = 100;
    const HttpResponse capped = HttpClient(limited).get(peer.base_url() + "/final");

    ASSERT_TRUE(followed.ok()) << followed.error;
    EXPECT_EQ(followed.body.size(), 1000u);
    // The caller gets the address that finally answered, not the one it asked for.
    EXPECT_EQ(followed.effective_url, peer.base_url() + "/final");
    EXPECT_EQ(capped.failure, HttpFailure::too_large);
    // An upper bound rather than an exact size: what matters is that no more than the limit is
    // kept, not how much of the partial body remains.
    EXPECT_LE(capped.body.size(), 100u);
}

// Needs no peer, since set_json_body only edits the request. The header is given first and in
// lower case, so a case-sensitive check would add a second Content-Type beside it.
TEST(HttpClient, JsonBodyKeepsAGivenContentType) {
    HttpRequest plain;
    plain.set_json_body("{}");
    HttpRequest typed;
    typed.headers = {{"content-type", "application/merge-patch+json"}};
    typed.set_json_body("{}");

    EXPECT_EQ(plain.headers, (fiscora::HttpHeaders{{"Content-Type", "application/json"}}));
    EXPECT_EQ(typed.headers, (fiscora::HttpHeaders{{"content-type", "application/merge-patch+json"}}));
    EXPECT_EQ(typed.body.value_or(""), "{}");
}

TEST(HttpClient, VerifiesTlsAgainstTheSystemOrTheGivenCaFile) {
    const fiscora::fixtures::TempDir folder("http-client-tls-");
    const auto material = fiscora::testing::make_self_signed_localhost(folder.path());
    httplib::SSLServer server(material.certificate.string().c_str(), material.private_key.string().c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secret", "text/plain");
    });
    // Binding on this thread gives the port before the URL is built; the new thread then only has
    // to accept connections.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

    HttpClient::Settings trusting;
    // A self-signed certificate is its own issuer, so naming it as the CA file is enough to verify
    // the server that presents it.
    trusting.ca_file = material.certificate;
    const HttpResponse unknown_peer = quick_client().get(url);
    const HttpResponse known_peer = HttpClient(trusting).get(url);

    // Both answers are in hand by now, and the server is shut down before any check on them. A
    // failing ASSERT returns from the test, and destroying a thread that is still joinable would
    // terminate the process.
    server.stop();
    thread.join();
    // The system's certificate store does not know this issuer, so the handshake is refused and no
    // byte of the body may reach the caller.
    EXPECT_EQ(unknown_peer.failure, HttpFailure::unreachable) << unknown_peer.error;
    EXPECT_TRUE(unknown_peer.body.empty());
    ASSERT_TRUE(known_peer.ok()) << known_peer.error;
    EXPECT_EQ(known_peer.body, "secret");
}

namespace {

// A TLS stand-in on 127.0.0.1 that records each request as HttpStandIn does.
class TlsStandIn {
public:
    explicit TlsStandIn(const fiscora::testing::TlsMaterial& material)
        : server_(material.certificate.string().c_str(), material.private_key.string().c_str()) {
        // Runs ahead of routing, so requests for unknown paths are recorded as well. The entry is
        // stored before the answer goes out, so it is already there when the client's call
        // returns.
        server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            fiscora::testing::RecordedRequest record{request.method, request.target, request.path, {}};
            for (const auto& [key, value] : request.headers) record.headers.emplace_back(key, value);
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(record));
            // Unhandled passes the request on to the normal routes; Handled would end it here with
            // no route consulted.
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    // The thread has to be finished before the members go: the handler uses the mutex and the
    // list, which are destroyed ahead of the server. The joinable check covers a peer that was
    // never started.
    ~TlsStandIn() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::SSLServer& server() { return server_; }
    // Returns only once the server is running, so neither a first request nor an early stop() can
    // overtake the new thread.
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so the caller can filter it while the server keeps
    // recording.
    std::vector<fiscora::testing::RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<fiscora::testing::RecordedRequest> requests_;
};

// Taking the base class lets plain and TLS servers share it. The name is captured by value because
// the handler outlives this call.
void answer_final(httplib::Server& server, const std::string& name) {
    server.Get("/final", [name](const httplib::Request&, httplib::Response& response) {
        response.set_content(name, "text/plain");
    });
}

}  // namespace

TEST(HttpClient, RedirectsNeverDowngradeAndKeepCredentialsWithinTheOrigin) {
    const fiscora::fixtures::TempDir folder("http-client-redirects-");
    const auto material = fiscora::testing::make_self_signed_localhost(folder.path());
    HttpStandIn home;
    HttpStandIn other_port;
    TlsStandIn secure(material);
    answer_final(home.server(), "home");
    answer_final(other_port.server(), "other port");
    answer_final(secure.server(), "secure");
    other_port.start();
    secure.start();
    // Routes need the ports, so home's redirects are added before its own start
    // with a port captured by reference.
    int home_port = 0;
    // The target is a function, called when the redirect is served rather than when the route is
    // added. That is how /to-host can use home_port, which is assigned only after home has
    // started.
    auto redirect = [](httplib::Server& server, const std::string& path, std::function<std::string()> to) {
        server.Get(path, [to](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(to());
        });
    };
    redirect(home.server(), "/to-same", [] { return "/final"; });
    redirect(home.server(), "/to-port", [&] { return other_port.base_url() + "/final"; });
    // Reaches the same server and port under another host name, so only the host part of the
    // origin differs.
    redirect(home.server(), "/to-host", [&] { return "http://localhost:" + std::to_string(home_port) + "/final"; });
    redirect(home.server(), "/to-https", [&] { return secure.base_url() + "/final"; });
    redirect(secure.server(), "/to-same", [] { return "/final"; });
    redirect(secure.server(), "/to-http", [&] { return home.base_url() + "/final"; });
    home.start();
    home_port = home.port();

    // Accept is harmless and must survive every followed redirect. X-Session has no special
    // meaning by itself; it counts as a credential because the request lists it in secret_headers,
    // there in lower case to show that case is ignored.
    const fiscora::HttpHeaders headers = {{"Accept", "text/plain"},       {"x-api-key", "k-123"},
                                          {"Authorization", "Bearer t"}, {"Cookie", "s=1"},
                                          {"X-Session", "secret-session"}};
    const std::vector<std::string> credentials = {"x-api-key", "Authorization", "Cookie", "X-Session"};
    enum class Peer { home, other_port, secure };
    struct Case {
        std::string name;
        std::string url;
        bool followed;
        Peer target;
        bool credentials_sent;
    };
    const Case cases[] = {
        {"same origin", home.base_url() + "/to-same", true, Peer::home, true},
        {"same https origin", secure.base_url() + "/to-same", true, Peer::secure, true},
        {"another port", home.base_url() + "/to-port", true, Peer::other_port, false},
        {"another host", home.base_url() + "/to-host", true, Peer::home, false},
        {"http to https", home.base_url() + "/to-https", true, Peer::secure, false},
        {"https to http", secure.base_url() + "/to-http", false, Peer::home, false},
    };
    HttpClient::Settings settings;
    settings.connect_timeout = std::chrono::milliseconds(2000);
    settings.read_timeout = std::chrono::milliseconds(2000);
    settings.ca_file = material.certificate;
    const HttpClient client(settings);
    // Keeps only arrivals at /final, because home and secure also record the requests that they
    // answer with a redirect.
    auto finals = [&](Peer peer) {
        auto all = peer == Peer::home ? home.requests()
                   : peer == Peer::other_port ? other_port.requests() : secure.requests();
        std::erase_if(all, [](const auto& r) { return r.path != "/final"; });
        return all;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Peers are shared between cases, so arrivals are counted relative to this. Home has one
        // after "same origin" and two after "another host", and "https to http" must leave it at
        // two.
        const std::size_t before = finals(c.target).size();
        HttpRequest request;
        request.url = c.url;
        request.headers = headers;
        request.secret_headers = {"x-session"};

        const HttpResponse response = client.send(request);

        const auto reached = finals(c.target);
        // A redirect from https to http must fail before the plain address is contacted, so the
        // target's count may not grow at all.
        if (!c.followed) {
            EXPECT_EQ(response.failure, HttpFailure::request_error) << response.error;
            EXPECT_TRUE(response.body.empty());
            EXPECT_EQ(reached.size(), before) << "the refused address was asked";
            continue;
        }
        ASSERT_TRUE(response.ok()) << response.error;
        ASSERT_EQ(reached.size(), before + 1);
        const auto& last = reached.back();
        EXPECT_EQ(last.header("Accept"), "text/plain");
        // One comparison covers both directions: within the origin each credential must be
        // present, elsewhere each must be absent, which the recorded request reports as an empty
        // string.
        for (const auto& name : credentials)
            EXPECT_EQ(last.header(name).empty(), !c.credentials_sent) << name;
        if (c.credentials_sent) {
            EXPECT_EQ(last.header("x-api-key"), "k-123");
        }
    }
}

TEST(HttpClient, RedirectsTurnAPostIntoAGetOnlyWhereTheStatusSaysSo) {
    HttpStandIn peer;
    for (int status : {302, 303, 307, 308})
        peer.server().Post("/post-" + std::to_string(status),
                           [status](const httplib::Request&, httplib::Response& response) {
                               response.status = status;
                               response.set_header("Location", "/landing");
                           });
    // Echoes method and body in one string, so "GET " with nothing after the space proves that the
    // body was dropped along with the method change.
    auto landing = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + " " + request.body, "text/plain");
    };
    // Landing accepts both methods, so a wrong choice by the client shows up as a differing text
    // instead of a 404.
    peer.server().Get("/landing", landing);
    peer.server().Post("/landing", landing);
    peer.start();
    // 302 and 303 lead to a GET without a body, while 307 and 308 require the same method and body
    // to be sent again.
    const std::pair<int, std::string> cases[] = {
        {302, "GET "}, {303, "GET "}, {307, "POST {\"n\":1}"}, {308, "POST {\"n\":1}"}};
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        const HttpResponse response =
            quick_client().post_json(peer.base_url() + "/post-" + std::to_string(status), R"({"n":1})");
        ASSERT_TRUE(response.ok()) << response.error;
        EXPECT_EQ(response.body, expected);
    }
    // Only the GET landings from 302 and 303 are checked, since the repeated POSTs still carry
    // JSON and need their Content-Type.
    for (const auto& recorded : peer.requests()) {
        if (recorded.path == "/landing" && recorded.method == "GET") {
            EXPECT_EQ(recorded.header("Content-Type"), "") << "a GET without body keeps no body type";
        }
    }
}
