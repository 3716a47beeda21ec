/*
 * Checks the binding to the Kestrin library from loading to the release lookup, and calls the
 * library's C functions directly to test their arguments. Settings come from environment variables
 * and are read when the library loads; the host callbacks then supply the build switch, platform
 * and architecture, and the switch or an explicit flag selects the development or production base
 * and key. Lookups go to servers on the local machine that record what they receive. A reset drops
 * the loaded state and restores the default callbacks, so tests install their own callbacks after
 * it, before the next call.
 */
#include "fiscora/security/kestrin_binding.h"

#include <gtest/gtest.h>

#include <QLibrary>
#include <QString>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/platform/platform_config_manager.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "kestrin/kestrin_abi.h"

namespace fs = std::filesystem;
using fiscora::Json;
using fiscora::testing::HttpStandIn;
using fiscora::testing::LogCapture;
using fiscora::testing::RawStandIn;
using fiscora::testing::RefusingPort;
using fiscora::fixtures::ScopedEnv;
using fiscora::testing::SilentListener;
namespace kestrin = fiscora::kestrin;
namespace json_text = fiscora::json_text;

namespace {

// The two environments differ in both base and key, so a configuration that joined one's base to
// the other's key would not match. These bases are compared as text; tests that send requests put
// a local server in place of the development one.
const std::string DEV_BASE = "http://127.0.0.1:8101";
const std::string PROD_BASE = "http://127.0.0.1:8102";
const std::string DEV_KEY = "devkyABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
const std::string PROD_KEY = "cHJvZHVjdGlvbi1rZXktZm9yLXRlc3RzLW9ubHkhIQ==";
const std::string APP_ID = "fiscora-desktop-test";
const std::string MISSING_UPDATES = "CRITICAL: Kestrin missing. Updates check will fail.";

// QLibrary is given the name without prefix or suffix and finds the platform's file itself. After
// a successful load fileName() holds the full path, which is what the callers need. An empty path
// means it could not be loaded. The library stays loaded afterwards, since destroying a QLibrary
// does not unload it.
fs::path built_library() {
    QLibrary probe(QString::fromStdString((fiscora::runtime::program_folder() / "kestrin").string()));
    if (!probe.load()) return {};
    return fs::path(probe.fileName().toStdString());
}

// A private folder for one test, removed at the end.
// A stand-in that answers every release lookup with `body`.
void serve_release(HttpStandIn& peer, const std::string& body) {
    // The handler keeps its own copy of the body, because it runs after this function has
    // returned. It is registered before the server starts.
    peer.server().Get("/release/latest", [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
    });
    peer.start();
}

// The environment members are set before SetUp and restored after TearDown, so they are in place
// whenever the library loads during a test. The reset at both ends keeps one test's library path,
// callbacks and settings out of the next.
class KestrinTest : public ::testing::Test {
protected:
    void SetUp() override { kestrin::reset_for_tests(); }
    void TearDown() override { kestrin::reset_for_tests(); }

    // Settings are read when the module loads, so each change is followed by a rebind.
    void use_dev_base(const std::string& url) {
        dev_base_.reset();  // restore first, so the new one remembers the original state
        dev_base_ = std::make_unique<ScopedEnv>("_NIMBREL_BASE_URL_DEV", url);
        kestrin::reset_for_tests();
    }

    // Supplies all three callbacks with a fixed platform and architecture, so that the build
    // switch is the one thing a test varies.
    static kestrin::HostCallbacks host(std::function<bool()> is_dev) {
        return {std::move(is_dev), [] { return std::string("windows"); },
                [] { return std::string("x86_64"); }};
    }

    ScopedEnv prod_base_{"_NIMBREL_BASE_URL_PROD", PROD_BASE};
    ScopedEnv prod_key_{"_NIMBREL_API_KEY_PROD", PROD_KEY};
    ScopedEnv dev_key_{"_NIMBREL_API_KEY_DEV", DEV_KEY};
    ScopedEnv app_id_{"_FISCORA_APPLICATION_ID", APP_ID};
    ScopedEnv google_id_{"_GOOGLE_CLIENT_ID", "google-id-from-settings"};
    ScopedEnv google_secret_{"_GOOGLE_CLIENT_SECRET", "google-secret-from-settings"};
    ScopedEnv microsoft_id_{"_MICROSOFT_CLIENT_ID", "microsoft-id-from-settings"};
    ScopedEnv yahoo_id_{"_YAHOO_CLIENT_ID", "yahoo-id-from-settings"};
    ScopedEnv connect_timeout_{"_NIMBREL_CONNECT_TIMEOUT", "2"};
    // Kept low because the test with the silent listener has to wait until this limit runs out.
    ScopedEnv read_timeout_{"_NIMBREL_READ_TIMEOUT", "1"};
    // Held by pointer because use_dev_base replaces it in the middle of a test; the other settings
    // last for the whole test.
    std::unique_ptr<ScopedEnv> dev_base_ = std::make_unique<ScopedEnv>("_NIMBREL_BASE_URL_DEV", DEV_BASE);
};

// A service configuration as the back-end clients expect it.
std::string expected_config(const std::string& base, const std::string& key, const std::string& prefix,
                            const std::vector<std::pair<std::string, std::string>>& endpoints) {
    // The configurations are compared as compact text, so the order in which members are added
    // here is part of the expectation. An endpoint is base, prefix and path joined: DEV_BASE with
    // "/desktop/isr" and "/classification", for instance.
    fiscora::JsonObject headers;
    headers["Content-Type"] = "application/json";
    headers["Accept"] = "application/json";
    headers["User-Agent"] = "Fiscora-Desktop-Client/1.0";
    headers["x-api-key"] = key;
    fiscora::JsonObject table;
    for (const auto& [name, path] : endpoints) table[name] = base + prefix + path;
    fiscora::JsonObject config;
    config["base_url"] = base + prefix;
    config["timeout"] = 15;
    config["headers"] = headers;
    config["endpoints"] = table;
    return json_text::compact(config);
}

// The order of the entries counts too, as expected_config adds them one after another.
const std::vector<std::pair<std::string, std::string>> TAXES_ENDPOINTS = {
    {"classification", "/classification"},
    {"classifications_batch", "/classifications"},
    {"classification_public", "/classification/purchase"},
    {"classifications_public_batch", "/classifications/purchase"}};
const std::vector<std::pair<std::string, std::string>> LINK_ENDPOINTS = {
    {"whitelist", "/whitelist"}, {"telemetry", "/telemetry"}};

}  // namespace

TEST_F(KestrinTest, AbsentLibraryLeavesCallersWithoutItAndSendsNothing) {
    HttpStandIn peer;
    // The server is running and would answer, so its empty request list at the end proves that
    // nothing was sent, not that nothing could be reached.
    serve_release(peer, R"({"version":"9.9.9.9"})");
    use_dev_base(peer.base_url());
    fiscora::fixtures::TempDir folder("kestrin-test-");
    // Set after use_dev_base, whose reset comes first. The folder is new and empty, so no library
    // can be found at this path.
    kestrin::set_library_path_for_tests(folder.path() / "libkestrin-absent.so");
    LogCapture log({"fiscora.security.kestrin_binding"});

    // The missing module is reported once, when the lookup is bound at load.
    EXPECT_FALSE(kestrin::bind_release_lookup());
    EXPECT_FALSE(kestrin::bind_release_lookup());
    EXPECT_EQ(log.count(MISSING_UPDATES), 1);
    EXPECT_FALSE(kestrin::is_available());
    // The configuration calls throw when the library is absent, while the release lookup below
    // returns an error key that its caller can show. Callers of the two kinds have to handle the
    // absence differently.
    EXPECT_THROW(kestrin::get_oauth_clients(), kestrin::KestrinMissing);
    EXPECT_THROW(kestrin::get_taxes_api_config(false), kestrin::KestrinMissing);
    EXPECT_THROW(kestrin::get_link_extractor_api_config(), kestrin::KestrinMissing);
    for (int call = 0; call < 2; ++call) {
        const auto answer = kestrin::fetch_latest_release_info(APP_ID, false);
        EXPECT_FALSE(answer.release.has_value());
        EXPECT_EQ(answer.error_key.value_or(""), "error_kestrin_missing");
        EXPECT_EQ(answer.error_type.value_or(""), "server");
    }
    // Still one line after two more lookups: the warning is not repeated at each call.
    EXPECT_EQ(log.count(MISSING_UPDATES), 1);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(KestrinTest, RefusesToLoadWithoutEveryCallBack) {
    HttpStandIn peer;
    serve_release(peer, R"({"version":"9.9.9.9"})");
    // Leaves out one callback per round, so each of the three is shown to be required by itself.
    for (int omitted = 0; omitted < 3; ++omitted) {
        SCOPED_TRACE(omitted);
        use_dev_base(peer.base_url());
        auto callbacks = host([] { return false; });
        if (omitted == 0) callbacks.is_dev_environment = nullptr;
        if (omitted == 1) callbacks.get_release_platform = nullptr;
        if (omitted == 2) callbacks.get_machine_architecture = nullptr;
        // Has to follow use_dev_base: its reset would put the default callbacks back and the
        // omission would be lost.
        kestrin::set_host_callbacks_for_tests(callbacks);

        EXPECT_FALSE(kestrin::is_available());
        EXPECT_THROW(kestrin::get_oauth_clients(), kestrin::KestrinMissing);
        // A library that refuses to load for want of a callback gives the same error key as one
        // that is not there.
        const auto answer = kestrin::fetch_latest_release_info(APP_ID, false);
        EXPECT_EQ(answer.error_key.value_or(""), "error_kestrin_missing");
    }
    EXPECT_TRUE(peer.requests().empty());
    // With all three it loads again from the same file.
    kestrin::reset_for_tests();
    EXPECT_TRUE(kestrin::is_available());
}

TEST_F(KestrinTest, ServiceConfigurationsTakeBaseAndKeyFromOneEnvironment) {
    struct Case { bool production; std::string base, key; };
    // The flag is given explicitly in both rounds, so the build switch has no part in the result.
    for (const Case& c : {Case{false, DEV_BASE, DEV_KEY}, Case{true, PROD_BASE, PROD_KEY}}) {
        SCOPED_TRACE(c.production);
        EXPECT_EQ(json_text::compact(kestrin::get_taxes_api_config(c.production)),
                  expected_config(c.base, c.key, "/desktop/isr", TAXES_ENDPOINTS));
        EXPECT_EQ(json_text::compact(kestrin::get_link_extractor_api_config(c.production)),
                  expected_config(c.base, c.key, "/api/v1/link-extractor", LINK_ENDPOINTS));
    }
}

TEST_F(KestrinTest, FlagOverridesTheSwitchAndAFailingSwitchMeansProduction) {
    // An empty flag means that the switch decides. The name is printed by SCOPED_TRACE when a case
    // fails.
    struct Case {
        const char* name;
        std::optional<bool> flag;
        std::function<bool()> is_dev;
        bool production;
    };
    // The last two cases set the flag against the switch, and the flag wins both times. When the
    // switch throws, production is chosen and the exception does not reach the caller. That lambda
    // states its return type because its body returns nothing from which bool could be deduced.
    const Case cases[] = {
        {"no flag, development build", std::nullopt, [] { return true; }, false},
        {"no flag, production build", std::nullopt, [] { return false; }, true},
        {"no flag, switch fails", std::nullopt, []() -> bool { throw std::runtime_error("no switch"); }, true},
        {"false in a production build", false, [] { return false; }, false},
        {"true in a development build", true, [] { return true; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestrin::reset_for_tests();
        kestrin::set_host_callbacks_for_tests(host(c.is_dev));
        EXPECT_EQ(kestrin::resolve_use_production(c.flag), c.production);
        // The decision is checked again on a real configuration: base and key must both follow the
        // answer of resolve_use_production.
        const Json config = kestrin::get_taxes_api_config(c.flag);
        EXPECT_EQ(config.at("base_url").as_string(), (c.production ? PROD_BASE : DEV_BASE) + "/desktop/isr");
        EXPECT_EQ(config.at("headers").at("x-api-key").as_string(), c.production ? PROD_KEY : DEV_KEY);
    }
}

TEST_F(KestrinTest, BuildChannelIsAskedAgainAtEveryCall) {
    // Restores the variable at the end of the test, including after the direct setenv below.
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "dev");
    const Json first = kestrin::get_link_extractor_api_config();
    ::setenv("FISCORA_BUILD_CHANNEL", "prod", 1);
    // There is no reset between the two calls, so the changed base shows that the channel is
    // looked up at call time. The bases and keys, in contrast, are fixed when the library loads.
    const Json second = kestrin::get_link_extractor_api_config();

    EXPECT_EQ(first.at("base_url").as_string(), DEV_BASE + "/api/v1/link-extractor");
    EXPECT_EQ(second.at("base_url").as_string(), PROD_BASE + "/api/v1/link-extractor");
}

TEST_F(KestrinTest, OAuthTableListsTheThreeProvidersAndIsNewAtEveryCall) {
    Json table = kestrin::get_oauth_clients();

    std::vector<std::string> providers;
    for (const auto& member : table.as_object()) providers.emplace_back(member.key());
    // The keys are collected into a vector, so their order is checked along with their names; the
    // members of each entry are checked the same way.
    EXPECT_EQ(providers, (std::vector<std::string>{"Google", "Microsoft", "Yahoo"}));
    struct Case { const char* provider; const char* id; const char* secret; std::vector<std::string> scope; };
    // The first provider takes its secret from the settings. The other two have none, and their
    // entries still carry the member with an empty text.
    const Case cases[] = {
        {"Google", "google-id-from-settings", "google-secret-from-settings",
         {"openid", "email", "https://www.googleapis.com/auth/gmail.readonly"}},
        {"Microsoft", "microsoft-id-from-settings", "", {"openid", "email", "offline_access", "Mail.Read", "User.Read"}},
        {"Yahoo", "yahoo-id-from-settings", "", {"openid", "mail-r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        const auto& entry = table.at(c.provider).as_object();
        std::vector<std::string> members;
        for (const auto& member : entry) members.emplace_back(member.key());
        EXPECT_EQ(members, (std::vector<std::string>{"client_id", "client_secret", "client_type", "scope"}));
        EXPECT_EQ(entry.at("client_id").as_string(), c.id);
        EXPECT_EQ(entry.at("client_secret").as_string(), c.secret);
        EXPECT_EQ(entry.at("client_type").as_string(), "desktop");
        std::vector<std::string> scope;
        for (const auto& s : entry.at("scope").as_array()) scope.emplace_back(s.as_string());
        EXPECT_EQ(scope, c.scope);
    }

    const std::string before = json_text::compact(table);
    // Changes the returned table both deep inside and at the top. The next call must match the
    // text taken before, so a caller can edit its table without affecting others.
    table.as_object()["Google"].as_object()["scope"].as_array().emplace_back("changed");
    table.as_object().erase("Yahoo");
    EXPECT_EQ(json_text::compact(kestrin::get_oauth_clients()), before);
    EXPECT_EQ(kestrin::application_id(), APP_ID);
}

TEST_F(KestrinTest, SettingsComeFromTheEnvironmentElseTheFileBesideTheLibrary) {
    const fs::path original = built_library();
    ASSERT_FALSE(original.empty());
    fiscora::fixtures::TempDir folder("kestrin-test-");
    // The settings file is looked for beside the library, so the test works on a copy in its own
    // folder and leaves the build folder alone.
    const fs::path copy = folder.path() / original.filename();
    fs::copy_file(original, copy);
    {
        // The stream lives in its own block, so the file is closed and complete before the library
        // reads it.
        std::ofstream file(folder.path() / "kestrin.json");
        file << R"({"_NIMBREL_BASE_URL_DEV": "http://127.0.0.1:8201", "_NIMBREL_API_KEY_DEV": "from-file",)"
             << R"( "_YAHOO_CLIENT_ID": "yahoo-from-file", "_FISCORA_APPLICATION_ID": "app-from-file"})";
    }
    // These variables are removed, not set to an empty text, since a value in the environment
    // would win over the file.
    ScopedEnv no_base("_NIMBREL_BASE_URL_DEV", std::nullopt);
    ScopedEnv no_yahoo("_YAHOO_CLIENT_ID", std::nullopt);
    ScopedEnv no_app("_FISCORA_APPLICATION_ID", std::nullopt);
    ScopedEnv no_microsoft("_MICROSOFT_CLIENT_ID", std::nullopt);
    // _NIMBREL_API_KEY_DEV stays set in the environment, which wins over the file.
    kestrin::set_library_path_for_tests(copy);

    const Json config = kestrin::get_taxes_api_config(false);
    const Json clients = kestrin::get_oauth_clients();

    EXPECT_EQ(config.at("base_url").as_string(), "http://127.0.0.1:8201/desktop/isr");
    EXPECT_EQ(config.at("headers").at("x-api-key").as_string(), DEV_KEY);
    EXPECT_EQ(clients.at("Yahoo").at("client_id").as_string(), "yahoo-from-file");
    // This id is neither in the environment nor in the file, and comes out as an empty text
    // instead of an error.
    EXPECT_EQ(clients.at("Microsoft").at("client_id").as_string(), "");
    EXPECT_EQ(kestrin::application_id(), "app-from-file");
}

TEST_F(KestrinTest, ArgumentsOfTheWrongKindAreRefusedByName) {
    // Comes first so that the binding has loaded the library and handed over its callbacks before
    // the functions are called directly.
    ASSERT_TRUE(kestrin::is_available());
    QLibrary library(QString::fromStdString(built_library().string()));
    ASSERT_TRUE(library.load());
    // resolve() returns an untyped function pointer. The types come from the library's own ABI
    // header and must match the exported functions, because nothing checks the cast.
    auto taxes = reinterpret_cast<kestrin_flag_fn>(library.resolve("kestrin_get_taxes_api_config"));
    auto resolve = reinterpret_cast<kestrin_flag_fn>(library.resolve("kestrin_resolve_use_production"));
    auto fetch = reinterpret_cast<kestrin_release_fn>(library.resolve("kestrin_fetch_latest_release_info"));
    auto detail = reinterpret_cast<kestrin_detail_fn>(library.resolve("kestrin_format_api_detail"));
    auto release = reinterpret_cast<kestrin_free_fn>(library.resolve("kestrin_free"));
    ASSERT_TRUE(taxes && resolve && fetch && detail && release);

    struct Case { const char* name; std::function<int(char**)> call; const char* argument; };
    // The numbers 7, 2 and 5 lie outside the values a flag may take, and the two bytes of the
    // unreadable name are not UTF-8. Each case names the argument that the answer must blame.
    const Case cases[] = {
        {"number as flag", [&](char** out) { return taxes(7, out); }, "use_production"},
        {"number as flag to resolve", [&](char** out) { return resolve(2, out); }, "use_production"},
        {"no application name", [&](char** out) { return fetch(nullptr, KESTRIN_ENV_DEFAULT, out); }, "application_name"},
        {"application name not text", [&](char** out) { return fetch("\xff\xfe", KESTRIN_ENV_DEFAULT, out); }, "application_name"},
        {"flag of the lookup", [&](char** out) { return fetch("app", 5, out); }, "use_production"},
        {"detail not JSON", [&](char** out) { return detail("{not json", out); }, "detail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char* out = nullptr;
        EXPECT_EQ(c.call(&out), KESTRIN_ARGUMENT_ERROR);
        ASSERT_NE(out, nullptr);
        const auto answer = json_text::try_parse(out);
        // The text belongs to the library and goes back through its own free function. It is
        // parsed first, and released before the next assertion, which could leave the test early.
        release(out);
        ASSERT_TRUE(answer && answer->is_object());
        EXPECT_EQ(answer->at("argument").as_string(), c.argument);
    }
}

TEST_F(KestrinTest, FormatsErrorDetailsAsOneLine) {
    struct Case { const char* detail; std::optional<std::string> line; };
    // A list gives one part per entry, joined by "; ". An entry reads as message, then loc in
    // brackets, then type in square brackets, and whatever is missing is left out: a type alone
    // gives "type=missing" without brackets. "msg" comes before "message" unless it is empty. An
    // object with no known member is written as spaced JSON. Blank text, null and an empty list
    // give no line.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"null", std::nullopt},
        {R"("  Not found \n")", "Not found"},
        {R"("   ")", std::nullopt},
        {"[]", std::nullopt},
        {R"([{"loc":["query","platform"],"msg":"field required","type":"value_error.missing"}])",
         "field required (loc=['query', 'platform']) [type=value_error.missing]"},
        {R"([{"message":"bad","loc":["body",0]}, {"type":"missing"}, "plain", 3])",
         "bad (loc=['body', 0]); type=missing; plain; 3"},
        {R"([{"loc":["query"]}])", "loc=['query']"},
        {R"([{"other":"x"}])", R"({"other": "x"})"},
        {R"({"message":"only message"})", "only message"},
        {R"({"msg":"","message":"second"})", "second"},
        {R"({"code":7})", R"({"code": 7})"},
        {R"({"código":"ñ"})", R"({"código": "ñ"})"},
        {"42", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail ? c.detail : "(absent)");
        // A null pointer stands for a detail that was not given, which is different from a given
        // JSON null. Both must end in no line.
        std::optional<Json> detail;
        if (c.detail) detail = json_text::parse(c.detail);
        EXPECT_EQ(kestrin::format_api_detail(detail), c.line);
    }
}

TEST_F(KestrinTest, ReleaseLookupSendsTheDocumentedRequest) {
    const std::string record = R"({"version":"1.2.0.0","notes":"ñ"})";
    // This server sends fixed bytes and keeps the request as received, so the request line and
    // headers can be compared to the letter. The length is counted in bytes, as HTTP requires: the
    // "ñ" in the record takes two.
    RawStandIn peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(record.size()) + "\r\nConnection: close\r\n\r\n" + record);
    use_dev_base(peer.base_url());
    LogCapture log({"kestrin"});

    const auto answer = kestrin::fetch_latest_release_info(APP_ID, false);

    ASSERT_TRUE(answer.release.has_value());
    EXPECT_EQ(json_text::compact(*answer.release), record);
    EXPECT_FALSE(answer.error_key.has_value());
    EXPECT_FALSE(answer.error_type.has_value());
    ASSERT_EQ(peer.requests().size(), 1u);
    const std::string raw = peer.requests()[0];
    // No callbacks are installed in this test, so the defaults must report what
    // PlatformConfigManager reports.
    const std::string platform = fiscora::PlatformConfigManager::get_release_platform();
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")),
              "GET /release/latest?application_name=" + APP_ID + "&platform=" + platform + " HTTP/1.1");
    const std::string headers = "Content-Type: application/json\r\nAccept: application/json\r\n"
                                "User-Agent: Fiscora-Desktop-Client/1.0\r\nx-api-key: " + DEV_KEY + "\r\n";
    // One search for the four headers as a block, so their order and spelling must match and no
    // other header may stand between them.
    EXPECT_NE(raw.find(headers), std::string::npos) << raw;
    EXPECT_EQ(log.count("Checking updates for " + APP_ID + " on platform: " + platform +
                        " (arch: " + fiscora::PlatformConfigManager::get_machine_architecture() + ")"),
              1);
}

TEST_F(KestrinTest, ReleaseLookupAnswersEveryStatus) {
    struct Case {
        int status;
        std::string body;
        std::string error_key;  // empty: success
        std::string log_line;   // empty: no ERROR line
    };
    // Its detail is empty, so the log falls back to the response text. At over 600 characters the
    // text is longer than the 500 that are logged.
    const std::string padded = R"({"detail":[],"pad":")" + std::string(600, 'p') + R"("})";
    // The blanks and line breaks around the page must be gone from the log line, while its 700
    // letters stay: text logged as a detail is not cut at 500.
    const std::string page = "\n  <html><body>" + std::string(700, 'h') + "</body></html>\n";
    const std::string empty_200 = "Kestrin fetch_latest_release: 200 but empty data; detail=(none)";
    // Status 200 needs a body that is a non-empty object; an empty object, an empty list, null and
    // text that is not JSON all count as no version. 404 and 500 have error keys of their own, and
    // 401, 422, 502 and 503 share one. The log shows the detail where there is one, otherwise the
    // start of the response text.
    const Case cases[] = {
        {200, R"({"version":"1.2.0.0"})", "", ""},
        {200, "{}", "error_update_remote_version_not_found", empty_200},
        {200, "[]", "error_update_remote_version_not_found", empty_200},
        {200, "null", "error_update_remote_version_not_found", empty_200},
        {200, "<html>not json</html>", "error_update_remote_version_not_found", empty_200},
        {404, R"({"detail":"Application not found"})", "error_app_not_found_server",
         "Kestrin fetch_latest_release: status=404 detail=Application not found"},
        {500, page, "error_server_internal",
         "Kestrin fetch_latest_release: status=500 detail=<html><body>" + std::string(700, 'h') + "</body></html>"},
        {401, R"({"detail":"Invalid API key"})", "error_server_not_responding",
         "Kestrin fetch_latest_release: status=401 detail=Invalid API key"},
        {422, R"({"detail":[{"loc":["query","platform"],"msg":"field required","type":"value_error.missing"}]})",
         "error_server_not_responding",
         "Kestrin fetch_latest_release: status=422 detail=field required (loc=['query', 'platform']) "
         "[type=value_error.missing]"},
        {502, "", "error_server_not_responding", "Kestrin fetch_latest_release: status=502 response_text (truncated): "},
        {503, R"({"detail":[]})", "error_server_not_responding",
         R"(Kestrin fetch_latest_release: status=503 response_text (truncated): {"detail":[]})"},
        {503, padded, "error_server_not_responding",
         "Kestrin fetch_latest_release: status=503 response_text (truncated): " + padded.substr(0, 500)},
    };
    // The handler runs on a thread of the server while the test thread changes the current case,
    // so both take this lock. The case must be set before the request, because the handler reads
    // through the pointer without testing it.
    std::mutex mutex;
    const Case* current = nullptr;
    HttpStandIn peer;
    peer.server().Get("/release/latest", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(mutex);
        response.status = current->status;
        // The type is not JSON on purpose of this check: the body must be read as JSON whatever
        // type the server declares.
        response.set_content(current->body, "application/octet-stream");
    });
    peer.start();
    use_dev_base(peer.base_url());

    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
        {
            // The block ends the lock before the lookup starts. Holding it longer would block the
            // handler, and the request would run into its read time-out.
            std::lock_guard lock(mutex);
            current = &c;
        }
        // A new capture for each case, so that lines logged by earlier cases are not counted.
        LogCapture log({"kestrin"});
        const auto answer = kestrin::fetch_latest_release_info(APP_ID, false);
        const auto errors = log.starting_with("Kestrin fetch_latest_release:");
        if (c.error_key.empty()) {
            ASSERT_TRUE(answer.release.has_value());
            EXPECT_EQ(json_text::compact(*answer.release), c.body);
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_FALSE(answer.release.has_value());
            EXPECT_EQ(answer.error_key.value_or(""), c.error_key);
            EXPECT_EQ(answer.error_type.value_or(""), "server");
            // Comparing with a list of one also proves that the failure is logged once.
            EXPECT_EQ(errors, std::vector<std::string>{c.log_line});
        }
    }
}

TEST_F(KestrinTest, ReleaseLookupAnswersTransportFailuresWithoutRaising) {
    RefusingPort refusing;
    SilentListener silent;
    struct Case { std::string name, base, key, type, log_prefix; };
    // A refused connection is reported as missing internet, while a server that accepts and then
    // says nothing is a server time-out. The last port is far above 65535, so that address cannot
    // be used at all; it is the one failure here that also leaves a log line.
    const Case cases[] = {
        {"refused", refusing.base_url(), "error_update_server_unreachable", "no_internet", ""},
        {"silent past the read time-out", silent.base_url(), "error_server_timeout", "server", ""},
        {"malformed address", "http://127.0.0.1:99999999", "error_connection_check_updates", "server",
         "Background check failed (network error): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_dev_base(c.base);
        LogCapture log({"kestrin"});
        const auto answer = kestrin::fetch_latest_release_info(APP_ID, false);
        EXPECT_FALSE(answer.release.has_value());
        EXPECT_EQ(answer.error_key.value_or(""), c.key);
        EXPECT_EQ(answer.error_type.value_or(""), c.type);
        std::vector<std::string> errors;
        // The line announcing the check is normal and is left out. A search with rfind from
        // position 0 finds a match at the very start or not at all, which makes it a test for the
        // prefix.
        for (const auto& line : log.messages())
            if (line.rfind("Checking updates for ", 0) != 0) errors.push_back(line);
        if (c.log_prefix.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind(c.log_prefix, 0), 0u) << errors[0];
        }
    }
}

TEST_F(KestrinTest, PlatformFailureReachesTheCallerBeforeAnyRequest) {
    HttpStandIn peer;
    serve_release(peer, R"({"version":"1.2.0.0"})");
    use_dev_base(peer.base_url());
    // The switch says development, and the development base is the running server, so a request
    // would be recorded if one were sent.
    auto callbacks = host([] { return true; });
    callbacks.get_release_platform = []() -> std::string { throw std::runtime_error("no platform"); };
    kestrin::set_host_callbacks_for_tests(callbacks);

    // Failures of the connection are returned as an answer, but a callback that throws comes out
    // as an exception. The platform is part of the query, so it is asked for first and the server
    // sees nothing.
    EXPECT_THROW(kestrin::fetch_latest_release_info(APP_ID), kestrin::KestrinError);
    EXPECT_TRUE(peer.requests().empty());
}
