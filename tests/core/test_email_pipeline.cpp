// The message pipeline: PDF pairing, error folders, discarded DTEs, text
// files, archives, hostile codes and dates, and the encrypted download tree.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>

#include "fiscora/models/dte_cleaner_model.h"
#include "fiscora/models/email_client_base.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/pdf_text_reader.h"
#include "fiscora/models/security_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fixtures/archive_builders.h"
#include "fixtures/dte_builders.h"
#include "fixtures/file_bytes.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/mail_job_environment.h"
#include "fixtures/recording_logger.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_store.h"
#include "fiscora_pdf/mupdf_text_reader.h"

using namespace fiscora;
namespace fs = std::filesystem;
using fixtures::build_dte;
using fixtures::code_for;

namespace {

// The "PDF" bytes are the text of its first page; "BROKEN" does not open.
class FakePdfReader final : public PdfTextReader {
public:
    std::string first_page_text(std::string_view pdf) const override {
        // The same exception type that the real reader throws for bytes that are not a PDF, so the
        // pipeline's handling of unreadable files is exercised without a real one.
        if (pdf == "BROKEN") throw std::runtime_error("no pages");
        return std::string(pdf);
    }
};

// A small PDF whose pages show the given lines in Helvetica.
std::string pdf_with_pages(const std::vector<std::string>& pages) {
    // Object numbers follow from the order of the push_back calls: 1 is the catalog, 2 the page
    // tree, 3 the font. Page i then takes number 4 + 2i and its content 5 + 2i, so two pages use 4
    // and 6 with contents 5 and 7. Adding an object before the pages would shift these references.
    std::vector<std::string> objects;
    const int count = static_cast<int>(pages.size());
    std::string kids;
    for (int i = 0; i < count; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < count; ++i) {
        // The text goes unescaped into a PDF string, so callers must not pass backslashes or
        // unbalanced parentheses.
        const std::string content = "BT /F1 10 Tf 40 700 Td (" + pages[i] + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
        // Length covers the content alone, without the line breaks that surround it in the stream.
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, because the cross-reference table
        // must point at the first byte of each object.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The table has one entry more than there are objects, since entry 0 is the fixed head of the
    // free list.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto o : offsets) {
        char line[32];
        // The PDF format wants each entry to be exactly 20 bytes: ten digits, a space, five
        // digits, a space, the letter n, and a two-byte line end, here a space and a newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Connecting and fetching are empty because these tests hand messages straight to
// _process_message_advanced. What remains under test is the base class's handling of a message.
class PipelineClient final : public EmailClientBase {
public:
    using EmailClientBase::EmailClientBase;
    ConnectOutcome connect() override { return {true, ""}; }
    void fetch_attachments(const DownloadSink&) override {}
    void disconnect() override {}
    std::vector<ServerMailbox> list_mailboxes() override { return {}; }
    bool _is_retryable_error(const std::exception&) const override { return false; }
    // Extraction drops loopback links; the body's text is the link list here.
    std::vector<std::string> _extract_links_from_email_body(const std::vector<mail::BodyPart>& parts) override {
        std::vector<std::string> out;
        for (const auto& part : parts) {
            // Splits at any white space, so a test can put several links in one body with spaces
            // between them.
            std::istringstream words(part.text);
            for (std::string w; words >> w;) out.push_back(w);
        }
        return out;
    }
};

// The number fixes the generation code, so a test can predict the file name with code_for(n).
// Without a signature, the document is one the pipeline files under ERROR_SIGNATURE.
std::string dte_text(int n, bool signed_ = true, std::string type = "03") {
    fixtures::DteOptions o;
    o.code = code_for(n);
    o.with_signature = signed_;
    o.type = std::move(type);
    return json_text::compact(build_dte(o));
}

class EmailPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("en");
        users_ = std::make_unique<JsonReaderUserModel>(Session::instance(), texts_, true);
        config_.email_address = "compras@ceiba.example";
        config_.email_folder = (root_.path() / "compras@ceiba.example").string();
        services_ = fixtures::local_client_services(root_.path(), texts_, &cleaner_, users_.get(), security_, log_,
                                                    settings_);
        // Keeps the saved files readable, so most tests can look at names and contents directly.
        // The encryption test empties these filters before its run.
        services_.dte_filters = JsonObject{{"export_decrypted_downloads", 1}};
        services_.pdf_reader = &pdf_;
        // Turns each report into one line of domain, sender and two flag digits, so "11" means
        // both flags were true.
        services_.link_reporter = [this](const std::string& d, const std::string& s, bool f, bool ok) {
            reports_.push_back(d + "|" + s + "|" + (f ? "1" : "0") + (ok ? "1" : "0"));
        };
        services_.business_documents_set = fixtures::business_documents();
    }

    // Sends one message through the pipeline and returns its events in order. The sink accepts
    // everything, so nothing is cut short.
    std::vector<JsonObject> run(std::vector<mail::NamedBytes> documents, std::vector<mail::NamedBytes> archives = {},
                                std::string date = "2025-03-04 10:11:12", std::vector<mail::BodyPart> body = {},
                                std::string sender = "facturas@prov.example", std::string subject = "Factura de j********z@x.com") {
        // The client is built at the first run and then reused, so written counts and other state
        // carry over between runs. Tests change services_ before that first run, and reset client_
        // when they need a fresh start.
        if (!client_) client_ = std::make_unique<PipelineClient>(config_, services_);
        PipelineMessage m;
        m.sender = std::move(sender);
        m.body_parts = std::move(body);
        m.date = std::move(date);
        m.message_id = "42";
        m.mailbox = "INBOX";
        m.documents = std::move(documents);
        m.archives = std::move(archives);
        // Comes back as processed_emails in the events, which is why a single message reports 3.
        m.position = 3;
        m.subject = std::move(subject);
        std::vector<JsonObject> events;
        client_->_process_message_advanced(m, [&](const DownloadEvent& e) {
            events.push_back(to_json(e));
            return true;
        });
        return events;
    }
    fs::path month() const { return fs::path(config_.email_folder) / "2025" / "03"; }
    // Every file under the account folder, relative, sorted.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        // The directory iterator throws on a missing folder, and a test that expects no files may
        // well have none.
        if (!fs::exists(config_.email_folder)) return out;
        for (const auto& e : fs::recursive_directory_iterator(config_.email_folder))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), config_.email_folder).generic_string());
        // Directory order is unspecified, so the list is sorted to compare with a fixed one.
        // Expected lists have to be written in the same order.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Only for events that carry a file record. For others, such as info events, the lookup fails.
    static std::string status_of(const JsonObject& event) {
        return std::string(event.at("json_file_onload").at("status").as_string());
    }

    fixtures::StoreEnvironment data_;
    fixtures::TempDir root_;
    TranslationsModel* texts_ = nullptr;
    DteCleanerModel cleaner_;
    SecurityModel security_;
    fixtures::RecordingLogger log_;
    mail::MailSettings settings_;
    FakePdfReader pdf_;
    std::unique_ptr<JsonReaderUserModel> users_;
    EmailAccountConfig config_;
    ClientServices services_;
    std::unique_ptr<PipelineClient> client_;
    std::vector<std::string> reports_;
};

TEST_F(EmailPipelineTest, PdfsArePairedWithTheirDocuments) {
    const std::string c = code_for(1), d = code_for(2);
    // With one document and one PDF, the two are paired whatever their names or contents. With two
    // documents, the PDF needs a matching name or a document's code on its first page; otherwise
    // it is not saved. Accepted pairs take the code as their name, while rejected ones keep the
    // name they came with and go to the error folder together.
    struct Case {
        const char* what;
        std::vector<mail::NamedBytes> files;
        std::vector<std::string> expected;
    } cases[] = {
        {"two files: the PDF takes the code", {{"A.PDF", "pdf-a"}, {"B.JSON", dte_text(1)}},
         {"2025/03/" + c + ".json", "2025/03/" + c + ".pdf"}},
        {"PDF found by its first page", {{"X.JSON", dte_text(1)}, {"Y.JSON", dte_text(2)}, {"Z.PDF", "page 1 " + d}},
         {"2025/03/" + c + ".json", "2025/03/" + d + ".json", "2025/03/" + d + ".pdf"}},
        {"code not on page 1", {{"X.JSON", dte_text(1)}, {"Y.JSON", dte_text(2)}, {"Z.PDF", "nothing"}},
         {"2025/03/" + c + ".json", "2025/03/" + d + ".json"}},
        {"unreadable PDF", {{"X.JSON", dte_text(1)}, {"Y.JSON", dte_text(2)}, {"Z.PDF", "BROKEN"}},
         {"2025/03/" + c + ".json", "2025/03/" + d + ".json"}},
        {"rejected pair", {{"B.JSON", dte_text(1, false)}, {"B.PDF", "pdf-b"}},
         {"2025/03/ERRORS/ERROR_SIGNATURE/B.json", "2025/03/ERRORS/ERROR_SIGNATURE/B.pdf"}},
        {"each PDF follows its own JSON",
         {{"C.PDF", "pdf " + c}, {c + ".JSON", dte_text(1)}, {"D.JSON", dte_text(2, false)}, {"D.PDF", "pdf-d"}},
         {"2025/03/" + c + ".json", "2025/03/" + c + ".pdf", "2025/03/ERRORS/ERROR_SIGNATURE/D.json",
          "2025/03/ERRORS/ERROR_SIGNATURE/D.pdf"}},
        {"only a PDF", {{"A.PDF", "pdf"}}, {}},
    };
    for (auto& k : cases) {
        // Files that already exist are left alone, so leftovers from the previous case would hide
        // a wrong result. The client is dropped as well, so no state passes between cases.
        fs::remove_all(config_.email_folder);
        client_.reset();
        run(k.files);
        EXPECT_EQ(tree(), k.expected) << k.what;
    }
}

TEST_F(EmailPipelineTest, RealPdfsArePairedByTheirFirstPageOnly) {
    MuPdfTextReader reader;
    services_.pdf_reader = &reader;
    const std::string c = code_for(1), d = code_for(2);
    // Confirms that the real reader fails with the type that the fake one imitates.
    EXPECT_THROW(reader.first_page_text("not a pdf"), std::runtime_error);

    // The code stands on the first of two pages, so the PDF joins document 2 and takes its name.
    run({{"X.JSON", dte_text(1)}, {"Y.JSON", dte_text(2)}, {"Z.PDF", pdf_with_pages({"Codigo " + d, "otro"})}});
    EXPECT_EQ(tree(), (std::vector<std::string>{"2025/03/" + c + ".json", "2025/03/" + d + ".json", "2025/03/" + d + ".pdf"}));

    fs::remove_all(config_.email_folder);
    client_.reset();
    // The same files, but now the code is on the second page. That page is not searched, so the
    // PDF is not saved.
    run({{"X.JSON", dte_text(1)}, {"Y.JSON", dte_text(2)}, {"Z.PDF", pdf_with_pages({"portada", "Codigo " + d})}});
    EXPECT_EQ(tree(), (std::vector<std::string>{"2025/03/" + c + ".json", "2025/03/" + d + ".json"}));
}

TEST_F(EmailPipelineTest, ResultRecordsOfAcceptedAndRejectedFiles) {
    // The PDF produces no event of its own, so the pair gives a single result.
    auto events = run({{"A.PDF", "pdf-a"}, {"B.JSON", dte_text(1)}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("type"), Json("processed"));
    // This is the message's position as set in run, not a count of the files handled.
    EXPECT_EQ(events[0].at("processed_emails"), Json(3));
    const auto& record = events[0].at("json_file_onload").as_object();
    EXPECT_EQ(record.at("status"), Json("SUCCESS"));
    EXPECT_EQ(record.at("codigo_generacion"), Json(code_for(1)));
    EXPECT_EQ(record.at("tipo_dte"), Json("03"));
    EXPECT_EQ(record.at("contributor"), Json(fixtures::supplier_party().name));
    EXPECT_EQ(record.at("origin"), Json("email_attachment"));
    EXPECT_EQ(record.at("year"), Json("2025"));
    EXPECT_EQ(record.at("month"), Json("03"));
    EXPECT_TRUE(record.at("resumen").is_number());

    events = run({{"B.JSON", dte_text(5, false)}, {"B.PDF", "p"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(status_of(events[0]), "ERROR_SIGNATURE");
    // A rejected file is reported under its file name instead of its generation code, even though
    // this document does have a code.
    EXPECT_EQ(events[0].at("json_file_onload").at("codigo_generacion"), Json("B.JSON"));

    const auto program_log = get_logger("fiscora.models.email_pipeline");
    // The pipeline writes this error to its own named logger and not to the recording one, so a
    // ring buffer is attached to that logger for the length of one run. It is taken off again
    // straight away, so later runs are not captured.
    const auto captured = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    program_log->sinks().push_back(captured);
    // A lone brace does not parse, so no document type is known. The record therefore has no
    // tipo_dte, and the file is kept in the error folder.
    events = run({{"ROTO.JSON", "{"}});
    program_log->sinks().pop_back();
    const auto lines = captured->last_raw();
    ASSERT_EQ(lines.size(), 1u);
    // The payload is a view that need not end in a null character, so the string is built from
    // pointer and length.
    const std::string line(lines[0].payload.data(), lines[0].payload.size());
    EXPECT_EQ(line.rfind("Error: ", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(" in file ROTO.JSON - Not a valid JSON")) << line;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(status_of(events[0]), "ERROR_INVALID_DATA");
    EXPECT_EQ(events[0].at("json_file_onload").at("codigo_generacion"), Json("ROTO.JSON"));
    EXPECT_FALSE(events[0].at("json_file_onload").as_object().contains("tipo_dte"));
    EXPECT_TRUE(fs::exists(month() / "ERRORS" / "ERROR_INVALID_DATA" / "ROTO.json"));

    // An array in one file is split into its documents, each with its own event and its own file.
    events = run({{"DOS.JSON", "[" + dte_text(6) + "," + dte_text(7) + "]"}});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(fs::exists(month() / (code_for(6) + ".json")));
    EXPECT_TRUE(fs::exists(month() / (code_for(7) + ".json")));
}

TEST_F(EmailPipelineTest, DisabledTypesAreDiscardedWithoutFiles) {
    // Zero switches type 03 off. The choice has to be in place before run builds the client.
    services_.dte_types_purchases_selected = JsonObject{{"03", 0}, {"01", 1}};
    const auto events = run({{"C.JSON", dte_text(1)}, {"C.PDF", "pdf"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("type"), Json("discarted"));
    EXPECT_EQ(events[0].at("message"),
              Json("Skipped DTE " + code_for(1) + " because type 03 is disabled for PURCHASES"));
    // The PDF is dropped along with its document, and no error folder is made either. A discarded
    // type is a choice of the user, not a failure.
    EXPECT_TRUE(tree().empty());
}

TEST_F(EmailPipelineTest, TextFilesAreTriedAsJson) {
    // The first file parses and gives an info event followed by its result. The second is ordinary
    // text and leaves no trace: no event, no error record and no file. That is why two events are
    // expected for two files.
    const auto events = run({{"FACTURA.TXT", dte_text(1)}, {"NOTA.TXT", "hola"}});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(json_text::compact(events[0]),
              R"({"type":"info","message":"Processing text file FACTURA.TXT...","mailbox":"INBOX"})");
    EXPECT_EQ(events[1].at("json_file_onload").at("origin"), Json("text_file"));
    EXPECT_EQ(tree(), std::vector<std::string>{"2025/03/" + code_for(1) + ".json"});
}

// The content "old" shows that the file was not rewritten, and the count of zero shows that a
// skipped document is not taken for a written one.
TEST_F(EmailPipelineTest, ExistingFilesAreLeftAndNotCounted) {
    fs::create_directories(month());
    std::ofstream(month() / (code_for(1) + ".json")) << "old";
    run({{"B.JSON", dte_text(1)}});
    EXPECT_EQ(fixtures::read_bytes(month() / (code_for(1) + ".json")), "old");
    EXPECT_EQ(client_->written_json_count(), 0u);
}

TEST_F(EmailPipelineTest, HostileCodesAndDatesWriteNothingOutside) {
    fixtures::DteOptions o;
    // Used as a file name in the folder 2025/03, this code would climb two levels and land
    // directly in the account folder.
    o.code = "../../evil";
    auto events = run({{"E.JSON", json_text::compact(build_dte(o))}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(status_of(events[0]), "ERROR_INVALID_DATA");
    // The document is rejected, yet a copy may be kept for the user, so the tree need not be
    // empty. Whatever is there must lie below the month folder.
    for (const auto& file : tree()) EXPECT_EQ(file.rfind("2025/03/", 0), 0u) << file;
    EXPECT_FALSE(fs::exists(root_.path() / "evil.json"));

    // Clears what the first run kept, so that the last check can prove that the bad date created
    // nothing.
    fs::remove_all(config_.email_folder);
    // Month 13 does not exist, so no month folder can be chosen. The message ends in a single
    // error event before anything is written, although its document is a good one.
    events = run({{"B.JSON", dte_text(1)}}, {}, "2025-13-04 10:11:12");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("type"), Json("error"));
    EXPECT_FALSE(fs::exists(config_.email_folder));
}

TEST_F(EmailPipelineTest, ArchivesGiveTheirDocuments) {
    const std::string zip = fixtures::zip_archive({{"dte.json", dte_text(1)}});
    const auto events = run({}, {{"DTES.ZIP", zip}});
    // Three events for one archive: the notice that unpacking starts, the confirmation, and the
    // result of the document inside.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(json_text::compact(events[0]), R"({"type":"info","message":"Decompressing DTES.ZIP...","mailbox":"INBOX"})");
    EXPECT_EQ(json_text::compact(events[1]),
              R"({"type":"archive_extracted","filename":"DTES.ZIP","mailbox":"INBOX","message_key":"archive_extracted_console","message_context":{"filename":"DTES.ZIP"}})");
    const auto& record = events[2].at("json_file_onload").as_object();
    EXPECT_EQ(record.at("origin"), Json("compressed_file"));
    // The archive's name stays on the record, so a document can be traced back to the attachment
    // it came in.
    EXPECT_EQ(record.at("compressed_filename"), Json("DTES.ZIP"));
    EXPECT_EQ(record.at("status"), Json("SUCCESS"));
}

// One message with four links covers an archive, a plain JSON file, a PDF and a page that is not
// found. The routes are registered before the server starts.
TEST_F(EmailPipelineTest, LinkedFilesArchivesAndFailures) {
    fiscora::testing::HttpStandIn server;
    const std::string zip = fixtures::zip_archive({{"dte.json", dte_text(1)}});
    const std::string json = dte_text(2);
    server.server().Get("/dtes.zip", [&](const auto&, auto& res) { res.set_content(zip, "application/zip"); });
    server.server().Get("/f.json", [&](const auto&, auto& res) { res.set_content(json, "application/json"); });
    server.server().Get("/a.pdf", [&](const auto&, auto& res) { res.set_content("pdf " + code_for(2), "application/pdf"); });
    server.server().Get("/404/a.pdf", [](const auto&, auto& res) { res.status = 404; });
    server.start();
    // The server runs on the loopback address, which has to be named as permitted before the first
    // run.
    settings_.link_addresses.permitted_addresses = {"127.0.0.1"};
    const std::string base = server.base_url();
    const std::string body = base + "/dtes.zip " + base + "/f.json " + base + "/a.pdf " + base + "/404/a.pdf";

    const auto events = run({}, {}, "2025-03-04 10:11:12", {{"text/plain", body}},
                            "Facturas <Facturas@Prov.example>", "RV: DTE 01");
    std::vector<std::string> types;
    for (const auto& e : events) types.emplace_back(e.at("type").as_string());
    // The links are dealt with first, in the order of the body, and the documents they gave come
    // after. The JSON link therefore has no event until its result, and the failed link does not
    // stop the others.
    ASSERT_EQ(types, (std::vector<std::string>{"info", "archive_extracted", "pdf_recovered", "link_error", "processed",
                                               "processed"}));
    // The message is null. The error code and its context, here the status 404, carry what is
    // needed to build a text.
    EXPECT_EQ(json_text::compact(events[3]),
              R"({"type":"link_error","error_type":"inaccessible","link":")" + base +
                  R"(/404/a.pdf","sender":"Facturas <Facturas@Prov.example>","mailbox":"INBOX","error_code":"link_error_http_error","error_context":{"status_code":404},"message":null})");
    const auto& zipped = events[4].at("json_file_onload").as_object();
    // The link counts as the origin even for a document from an archive, while the archive's name
    // is still kept beside it.
    EXPECT_EQ(zipped.at("origin"), Json("external_link"));
    EXPECT_EQ(zipped.at("compressed_filename"), Json("DTES.ZIP"));
    EXPECT_EQ(zipped.at("external_link"), Json(base + "/dtes.zip"));
    EXPECT_EQ(events[5].at("json_file_onload").at("external_link"), Json(base + "/f.json"));
    // Two documents arrived, so the PDF is matched by its text, which contains the second code.
    EXPECT_EQ(tree(), (std::vector<std::string>{"2025/03/" + code_for(1) + ".json", "2025/03/" + code_for(2) + ".json",
                                                "2025/03/" + code_for(2) + ".pdf"}));
    // The display name is removed and the address put in lower case before reporting. Four links
    // give two reports, both with the two flags set.
    EXPECT_EQ(reports_, (std::vector<std::string>{"prov.example|facturas@prov.example|11",
                                                  "prov.example|facturas@prov.example|11"}));
}

TEST_F(EmailPipelineTest, FilesAreEncryptedWithTheMessageData) {
    // Without the export setting the files are stored encrypted. This has to happen before run
    // builds the client.
    services_.dte_filters = JsonObject{};
    run({{"B.JSON", dte_text(1)}});
    const fs::path file = month() / (code_for(1) + ".json");
    EXPECT_TRUE(security_.is_encrypted(file));
    const auto plain = security_.decrypt_file(file);
    // Stops the test here if decryption gave nothing, because the result is dereferenced on the
    // next line.
    ASSERT_TRUE(plain);
    const Json dte = json_text::parse(std::string(plain->begin(), plain->end()));
    // The date, sender and subject of the message are saved inside the document itself, under
    // _fiscora, so they can be read back from the file alone.
    EXPECT_EQ(json_text::compact(dte.at("_fiscora").at("email_metadata")),
              R"({"email_date":"2025-03-04 10:11:12","email_sender":"facturas@prov.example","subject":"Factura de j********z@x.com"})");
}

TEST_F(EmailPipelineTest, AccountFolderKeepsItsEncryptedName) {
    const std::string address = "compras@ceiba.example";
    EXPECT_EQ(EmailClientBase::set_email_folder(address, address, root_.path(), {}, security_), root_.path() / address);
    // The encrypted address as hex text, two digits per byte: 0xAB gives 10 and 11, so "ab". It is
    // computed once and reused, so that each call below gets the same folder name.
    const auto hex = [&] {
        const auto blob = security_.encrypt_field_blob(Json(address));
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (auto b : *blob) out += {digits[b >> 4], digits[b & 15]};
        return out;
    }();
    // A name already recorded for the address wins over the hex name that was passed in.
    EXPECT_EQ(EmailClientBase::set_email_folder(address, hex, root_.path(), JsonObject{{address, "abc123"}}, security_),
              root_.path() / "abc123");
    // With nothing recorded, the hex name is used as it is and not turned back into the address.
    EXPECT_EQ(EmailClientBase::set_email_folder(address, hex, root_.path(), {}, security_), root_.path() / hex);
    // A recorded name becomes part of a path, so one that would lead out of the root folder is
    // refused with an exception.
    EXPECT_THROW(EmailClientBase::set_email_folder(address, hex, root_.path(), JsonObject{{address, ".."}}, security_),
                 std::invalid_argument);
}

}  // namespace
