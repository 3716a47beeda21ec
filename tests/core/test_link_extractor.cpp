#include <gtest/gtest.h>

#include <thread>

#include <zlib.h>

#include "fiscora/models/link_extractor.h"
#include "fiscora/models/mail_content_steps.h"
#include "fiscora/utils/json_text.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/recording_logger.h"

using namespace fiscora;
using fiscora::testing::HttpStandIn;
using Links = std::vector<std::string>;

namespace {

mail::MailSettings test_settings() {
    mail::MailSettings settings;
    settings.link_addresses.permitted_addresses = {"127.0.0.1"};
    return settings;
}

// Returns a gzip stream that is tiny on the wire but expands to count zero bytes.
std::string gzip_zeros(std::size_t count) {
    z_stream z{};
    // Window bits of 31 mean 15 for the largest window plus 16 for a gzip wrapper instead of a
    // zlib one, matching the Content-Encoding the route sends.
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(count, '\0');
    // deflateBound needs the initialised stream. A buffer of that size lets the single Z_FINISH
    // call below complete without a loop.
    std::string out(deflateBound(&z, count), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(count);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer from the upper bound to the bytes written, while the stream state still
    // holds the total.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

TEST(LinkExtractor, ExtractsAnchorsFirstThenAddressesWrittenInText) {
    const LinkExtractor extractor;
    struct Case {
        const char* what;
        std::vector<mail::BodyPart> parts;
        Links expected;
    };
    // The first row covers several rules at once: the tag and attribute match in upper case,
    // blanks around the address go, &amp; becomes &, and the empty href is skipped. In the third
    // row w_(1).pdf! loses only the "!", since its closing bracket has a partner inside the
    // address.
    const Case cases[] = {
        {"anchors win over plain text",
         {{"text/html", R"(<p><A HREF=" https://x.example/a.pdf?x=1&amp;id=7 ">f</A><a href="">e</a></p>)"},
          {"text/plain", "https://y.example/b.json"}},
         {"https://x.example/a.pdf?x=1&id=7"}},
        {"plain text, each once, without sentence punctuation",
         {{"text/plain", "ver https://a.example/1.json, y https://a.example/1.json"}},
         {"https://a.example/1.json"}},
        {"closing brackets and quotes only with their partner",
         {{"text/plain", "(https://a.example/x.pdf) 'https://a.example/q.pdf' https://a.example/w_(1).pdf! "
                         "https://a.example/r.pdf?;]"}},
         {"https://a.example/x.pdf", "https://a.example/q.pdf", "https://a.example/w_(1).pdf",
          "https://a.example/r.pdf"}},
        {"only web anchors",
         {{"text/html", R"X(<a href="javascript:alert(1)">j</a><a href="ftp://f.example/a.pdf">f</a>)X"
                        R"(<a href="mailto:a@b.example">m</a>)"}},
         {}},
        {"addresses in the HTML text when it has no anchors",
         {{"text/html", "<p>https://h.example/d.json</p>"}, {"text/plain", "nothing here"}},
         {"https://h.example/d.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(extractor.extract_links_from_email_parts(c.parts), c.expected);
    }
}

TEST(LinkExtractor, FiltersDropWhatCannotBeADocument) {
    const LinkExtractor extractor;
    // The extension is matched without regard to case, as .PNG shows, and words in the query or
    // path can also drop a link.
    EXPECT_EQ(extractor.filter_links_static({"https://a.example/logo.PNG", "https://a.example/f.pdf",
                                             "https://a.example/x?unsubscribe=1", "https://a.example/Help/faq",
                                             "https://a.example/dte/1.json"}),
              (Links{"https://a.example/f.pdf", "https://a.example/dte/1.json"}));
    EXPECT_EQ(extractor.filter_links_blocklist({"http://localhost/a.pdf", "http://printer.local/a.pdf",
                                                "http://10.1.2.3/a.pdf", "http://172.20.0.5/a.pdf",
                                                "http://172.32.0.5/a.pdf", "http://[::1]/a.pdf",
                                                "https://www.facebook.com/a.pdf", "https://mail.mailchimp.com/x",
                                                "https://notfacebook.com/a.pdf"}),
              (Links{"http://172.32.0.5/a.pdf", "https://notfacebook.com/a.pdf"}));
}

TEST(LinkExtractor, CloudShareLinksBecomeDirectDownloads) {
    mail::MailSettings settings;
    settings.cloud_hosts.onedrive_short = "1drv.example";
    settings.cloud_hosts.onedrive_api = "api.example";
    const LinkExtractor extractor(settings);
    // The share id is "u!" followed by the whole share address in URL-safe base64 without padding.
    EXPECT_EQ(extractor.resolve_cloud_link("https://1drv.example/u/s!Aq3"),
              "https://api.example/v1.0/shares/u!aHR0cHM6Ly8xZHJ2LmV4YW1wbGUvdS9zIUFxMw/root/content");
    EXPECT_EQ(extractor.resolve_cloud_link("https://drive.google.com/file/d/1AbC_d-9/view?usp=sharing"),
              "https://drive.google.com/uc?export=download&id=1AbC_d-9");
    EXPECT_EQ(extractor.resolve_cloud_link("https://drive.google.com/open?id=XYZ"),
              "https://drive.google.com/uc?export=download&id=XYZ");
    // No file id can be taken from a folder listing, and the other host is no cloud share, so both
    // give an empty result.
    EXPECT_FALSE(extractor.resolve_cloud_link("https://drive.google.com/drive/folders"));
    EXPECT_FALSE(extractor.resolve_cloud_link("https://portal.example/a.pdf"));

    fixtures::RecordingLogger log;
    MailContentSteps steps(log, settings);
    // An address that cannot be resolved is kept as written rather than dropped: the folder link
    // comes through unchanged, the short link is rewritten, and the logo is filtered out.
    EXPECT_EQ(steps._extract_links_from_email_body(
                  {{"text/plain", "https://drive.google.com/drive/folders https://1drv.example/u/s!Aq3 "
                                  "https://a.example/logo.png"}}),
              (Links{"https://drive.google.com/drive/folders",
                     "https://api.example/v1.0/shares/u!aHR0cHM6Ly8xZHJ2LmV4YW1wbGUvdS9zIUFxMw/root/content"}));
}

// Serves one route per kind of answer. GoogleTest builds a new fixture for each test, so the
// request record starts empty and the large gzip body is compressed again every time.
class LinkDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/403/a.pdf", [](const auto&, auto& res) { res.status = 403; });
        s.Get("/404/a.pdf", [](const auto&, auto& res) { res.status = 404; });
        s.Get("/dte/", [](const auto&, auto& res) { res.set_content("{\"a\":1}", "application/json"); });
        s.Get("/named", [](const auto&, auto& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"factura 7.pdf\"");
            res.set_content("%PDF", "application/octet-stream");
        });
        s.Get("/portal", [](const auto&, auto& res) { res.set_content("<html/>", "text/html; charset=utf-8"); });
        s.Get("/portal500", [](const auto&, auto& res) {
            res.status = 500;
            res.set_content("<html/>", "text/html; charset=utf-8");
        });
        s.Get("/204/a.pdf", [](const auto&, auto& res) { res.status = 204; });
        s.Get("/big/a.pdf", [](const auto&, auto& res) {
            // Declares a length of 60000000, above the limit of 52428800, and hands out at most 1
            // MiB per call.
            res.set_content_provider(60000000, "application/pdf", [](size_t offset, size_t length, auto& sink) {
                const std::string zeros(std::min<size_t>(length, 1 << 20), '\0');
                sink.write(zeros.data(), zeros.size());
                return offset + zeros.size() <= 60000000;
            });
        });
        s.Get("/chunked/a.pdf", [](const auto&, auto& res) {
            // A chunked answer announces no length, so the excess shows only while reading: 50
            // chunks of 1 MiB just meet the limit and the 51st passes it.
            res.set_chunked_content_provider("application/pdf", [](size_t offset, auto& sink) {
                if (offset >= 60000000) {
                    sink.done();
                    return true;
                }
                const std::string zeros(1 << 20, '\0');
                sink.write(zeros.data(), zeros.size());
                return true;
            });
        });
        // The compressed length is far below the limit; only the unpacked size exceeds it.
        s.Get("/gzip/a.pdf", [this](const auto&, auto& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzipped_, "application/pdf");
        });
        s.Get("/loop/a.pdf", [](const auto&, auto& res) { res.set_redirect("/loop/a.pdf"); });
        s.Get("/file/a.pdf", [](const auto&, auto& res) { res.set_redirect("file:///etc/passwd"); });
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.base_url() + path; }
    LinkDownload get(const std::string& path) { return steps_._download_file_from_url(url(path)); }

    // Declared before server_ and so destroyed after it, because the gzip route reads this string
    // through the captured this.
    std::string gzipped_ = gzip_zeros(60000000);
    HttpStandIn server_;
    fixtures::RecordingLogger log_;
    // Must follow log_, which its initialiser uses.
    MailContentSteps steps_{log_, test_settings()};
};

TEST_F(LinkDownloadTest, ErrorsAndNamesFollowTheAnswer) {
    struct Case {
        const char* path;
        const char* type;
        const char* code;
        const char* context;
    };
    // 403 differs from 404 in type, not in code. An HTML answer is reported as invalid content
    // even with status 500, so the content type outranks the status here. The endless redirect
    // ends with its own 302 as the status.
    const Case cases[] = {
        {"/403/a.pdf", "protected", "link_error_http_error", R"({"status_code":403})"},
        {"/404/a.pdf", "inaccessible", "link_error_http_error", R"({"status_code":404})"},
        {"/portal", "inaccessible", "link_error_invalid_content", R"({"content_type":"text/html; charset=utf-8"})"},
        {"/portal500", "inaccessible", "link_error_invalid_content", R"({"content_type":"text/html; charset=utf-8"})"},
        {"/loop/a.pdf", "inaccessible", "link_error_http_error", R"({"status_code":302})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const LinkDownload result = get(c.path);
        EXPECT_EQ(result.error_type, c.type);
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(json_text::dump(Json(result.error_context)), c.context);
        EXPECT_FALSE(result.bytes);
    }

    const LinkDownload json = get("/dte/");
    EXPECT_FALSE(json.failed());
    // The path supplies "dte" and the content type the extension; names come out in upper case.
    EXPECT_EQ(json.name, "DTE.JSON");
    EXPECT_EQ(json.bytes, "{\"a\":1}");

    const LinkDownload named = get("/named");
    // The header's file name beats the path, and its space is removed.
    EXPECT_EQ(named.name, "FACTURA7.PDF");
    EXPECT_EQ(named.bytes, "%PDF");

    const LinkDownload empty = get("/204/a.pdf");
    EXPECT_FALSE(empty.failed());
    EXPECT_EQ(empty.name, "A.PDF");
    // An empty answer is no failure yet carries no bytes, so failed() alone does not tell whether
    // there is a file.
    EXPECT_FALSE(empty.bytes);
}

TEST_F(LinkDownloadTest, BodiesPastTheLimitAreRefusedHoweverTheyCome) {
    // Declared length, chunked transfer and compression each hide or reveal the size differently,
    // yet must end in the same error and warning.
    for (const char* path : {"/big/a.pdf", "/chunked/a.pdf", "/gzip/a.pdf"}) {
        SCOPED_TRACE(path);
        const LinkDownload result = get(path);
        EXPECT_EQ(result.error_type, "inaccessible");
        EXPECT_EQ(result.error_code, "link_error_file_too_large");
        EXPECT_FALSE(result.bytes);
        EXPECT_TRUE(log_.has("[WARN] File at " + url(path) + " exceeded local RAM limits (>52428800 bytes)."));
    }
}

TEST_F(LinkDownloadTest, RedirectsLeaveTheWebOnlyToFail) {
    const std::size_t before = server_.requests().size();
    const LinkDownload result = get("/file/a.pdf");
    EXPECT_TRUE(result.failed());
    EXPECT_EQ(result.error_code, "link_error_http_error");
    EXPECT_FALSE(result.bytes);
    // Exactly one more request: the redirect itself was fetched and its file: target was not
    // followed.
    EXPECT_EQ(server_.requests().size(), before + 1);
}

TEST_F(LinkDownloadTest, DefaultPolicyNeverReachesLocalAddresses) {
    fixtures::RecordingLogger log;
    MailContentSteps steps(log, mail::MailSettings{});
    const std::string port = std::to_string(server_.port());
    // Four spellings of one address. 2130706433 is 127 * 16777216 + 1, 127.1 is the short form,
    // and the last is the IPv4 address mapped into IPv6. Comparing host text alone would miss the
    // latter three.
    for (const std::string host : {"127.0.0.1", "2130706433", "127.1", "[::ffff:127.0.0.1]"}) {
        SCOPED_TRACE(host);
        const LinkDownload result = steps._download_file_from_url("http://" + host + ":" + port + "/dte/");
        EXPECT_EQ(result.error_code, "link_error_http_error");
        // The 500 comes from the client side, as no server answered; the empty request record
        // below confirms that for the four hosts together.
        EXPECT_EQ(json_text::dump(Json(result.error_context)), R"({"status_code":500})");
    }
    EXPECT_TRUE(server_.requests().empty());
}

// The first hop is permitted and the second is not, so the policy has to be applied again to the
// redirect target, before connecting.
TEST(LinkAddressPolicy, RedirectToAnotherLocalAddressIsRefusedBeforeAnyRequest) {
    httplib::Server other;
    // Atomic because the handler runs on a server thread while the test reads the count.
    std::atomic<int> reached{0};
    other.Get("/a.pdf", [&](const auto&, auto& res) {
        ++reached;
        res.set_content("%PDF", "application/pdf");
    });
    // Binding comes first so the port is known for the redirect. The check must precede the
    // thread, since leaving the test with an unjoined thread would terminate the program.
    const int other_port = other.bind_to_any_port("127.0.0.2");
    ASSERT_GT(other_port, 0);
    // The wait that follows ensures the server is up, so a count of zero means refusal and not a
    // server that had yet to start.
    std::thread serving([&] { other.listen_after_bind(); });
    while (!other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    HttpStandIn first;
    first.server().Get("/go", [&](const auto&, auto& res) {
        res.set_redirect("http://127.0.0.2:" + std::to_string(other_port) + "/a.pdf");
    });
    first.start();
    fixtures::RecordingLogger log;
    MailContentSteps steps(log, test_settings());
    const LinkDownload result = steps._download_file_from_url(first.base_url() + "/go");
    // listen_after_bind returns only once the server is stopped, so joining first would hang.
    other.stop();
    serving.join();
    EXPECT_EQ(result.error_code, "link_error_http_error");
    EXPECT_EQ(reached.load(), 0);
    EXPECT_EQ(first.requests().size(), 1u);
}

TEST(LinkAddressPolicy, OnlyPublicAddressesPass) {
    // Mapped IPv6 addresses are judged by the IPv4 address inside, and text that is no address
    // counts as not public.
    for (const char* address : {"127.0.0.1", "10.0.0.1", "172.16.0.1", "192.168.1.1", "169.254.1.1", "100.64.0.1",
                                "0.0.0.0", "224.0.0.1", "255.255.255.255", "::", "::1", "fe80::1", "fc00::1",
                                "fd12::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "not an address"})
        EXPECT_FALSE(is_public_address(address)) << address;
    for (const char* address : {"8.8.8.8", "172.32.0.5", "100.128.0.1", "2606:4700::1111", "::ffff:8.8.8.8"})
        EXPECT_TRUE(is_public_address(address)) << address;
}
