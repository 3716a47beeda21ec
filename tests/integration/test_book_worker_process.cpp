// The built program in its worker role, over a stored month, with the data key
// in the real credential store (private D-Bus session, throw-away keyring) and
// no display: the book is written by the child and its one result read back.
#include <gtest/gtest.h>

#include <regex>

#include <QCoreApplication>
#include <QProcess>

#include "fiscora/controllers/book_worker_launcher.h"
#include "fiscora/controllers/book_worker_process.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/base64_codec.h"
#include "fiscora/utils/platform/credential_store.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace cs = fiscora::credential_store;

namespace {

// Runs the built program as a child process that writes a VAT book, then checks the result it
// reports and the files it leaves. The fixture saves a fresh data key, then stores three invoices
// under a temporary data folder, and puts the earlier key back at the end. Tests start from
// request(), change a field when they want a refusal, and pass it to launch() or feed it to the
// child by hand. The number here names the business in the records, in the request and in the
// names of the books.
constexpr const char* BIZ = "654321";
// kk must be a single digit: it fills the last place of a fixed-length code, and likewise of the
// date and the control number in invoice().
std::string code(int kk) { return "C1D2E3F4-0000-4000-8000-00000000000" + std::to_string(kk); }
// The same code without dashes, the form looked for in the book after "FAE".
std::string plain(int kk) { return "C1D2E3F40000400080000000000000" + std::string("0") + std::to_string(kk); }

Json invoice(int kk) {
    const std::string date = "2025-03-0" + std::to_string(kk);
    // Multiples of 11.3 keep the tax part short: for kk = 2 the total is 22.6 and 22.6 / 113 * 13
    // gives 2.6, the 13 percent already contained in it.
    const double total = 11.3 * kk;
    return JsonObject{
        {"identificacion", JsonObject{{"version", 1}, {"ambiente", "01"}, {"tipoDte", "01"},
                                      {"numeroControl", "DTE-01-M001P001-00000000000000" + std::to_string(kk)},
                                      {"codigoGeneracion", code(kk)}, {"fecEmi", date}, {"horEmi", "09:30:00"},
                                      {"tipoMoneda", "USD"}}},
        {"documentoRelacionado", nullptr},
        {"emisor", JsonObject{{"nit", "06142503211015"}, {"nrc", BIZ}, {"nombre", "Comercial El Roble"}}},
        {"receptor", JsonObject{{"nombre", "Consumidor"}}},
        {"cuerpoDocumento", JsonArray{}},
        {"resumen", JsonObject{{"totalGravada", total}, {"subTotal", total}, {"totalIva", total / 113 * 13},
                               {"montoTotalOperacion", total}, {"totalPagar", total}}},
        {"selloRecibido", "2025" + std::string(35, '0') + std::to_string(kk)},
    };
}

// Collapses each run of white space, line breaks included, to one blank, so a search does not
// depend on the page layout. A failed start, a non-zero exit or a wait over 60 seconds gives a
// marker text instead, in which the counts come out as 0.
std::string pdf_text(const fs::path& pdf) {
    QProcess p;
    p.start("pdftotext", {"-layout", QString::fromStdString(pdf.string()), "-"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return "<pdftotext failed>";
    return std::regex_replace(p.readAllStandardOutput().toStdString(), std::regex(R"(\s+)"), " ");
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool folder_empty(const fs::path& folder) { return fs::is_empty(folder); }

class BookWorkerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests overwrite and remove this entry, so whatever it held is kept aside for
        // TearDown.
        saved_ = cs::system_backend()->read(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME);
        // A backend installed in this process would not exist in the child, so none is installed
        // and the key goes where both can read it.
        cs::install_backend_for_tests(nullptr);
        set_data_path_for_tests(root_.path() / "DATA");
        // fs::is_empty throws on a folder that does not exist, so the checks for "no file" need it
        // created first.
        fs::create_directories(out_);
        SecurityModel model;
        key_ = model.generate_encryption_key();
        model.save_encryption_key(key_);
        JsonReaderDteModel march(Session::instance(), "2025", "03", *Uint128::from_string(BIZ));
        // Invoices 1 to 3 fall on 1, 2 and 3 March 2025, the month request() asks for; each is
        // stored under the integer form of its code.
        for (int kk = 1; kk <= 3; ++kk)
            march.store()->table("_consumer_sales").insert(march.make_stored_record(invoice(kk)).as_object(),
                                                           *JsonReaderDteModel::guuid_as_int(code(kk)));
    }
    // With no earlier key the entry is removed, so the generated key does not outlive the test in
    // either case.
    void TearDown() override {
        auto backend = cs::system_backend();
        if (saved_) backend->write(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME, *saved_);
        else backend->remove(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME);
        cs::install_backend_for_tests(nullptr);
    }

    // A request the worker accepts. Of save_path only the folder shows in the result: "libro"
    // gives way to a name built from business, year and month.
    JsonObject request() const {
        return {{"business_id", std::stoll(BIZ)},
                {"company_name", "Comercial El Roble"},
                {"business_documents", JsonObject{{BIZ, "Registro de IVA"}}},
                {"year", "2025"},
                {"month", "03"},
                {"format_type", "detailed"},
                {"category", "_consumer_sales"},
                {"save_path", (out_ / "libro").string()},
                {"consumer_sales_mode", "detailed"}};
    }

    // The program is named explicitly because the running executable is the test binary. The wait
    // for the child is limited to 120 seconds.
    BookWorkerProcessOutcome launch(const Json& request) const {
        BookWorkerLaunch launch = book_worker_launch("generate_consumer_sales_pdf", request);
        launch.program = FISCORA_PROGRAM;
        launch.timeout = std::chrono::seconds(120);
        return run_book_worker_subprocess(launch);
    }

    fixtures::TempDir root_;
    // Initialised from root_, so it must stay declared after it.
    fs::path out_ = root_.path() / "out";
    std::optional<std::string> saved_;
    Bytes key_;
};

}  // namespace

TEST_F(BookWorkerProcessTest, TheChildWritesTheBookWithoutADisplay) {
    // The child inherits this environment, so the variables have to be gone before launch(); they
    // come back when the scope ends.
    const fixtures::ScopedEnv no_display("DISPLAY", std::nullopt);
    const fixtures::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    const fixtures::ScopedEnv no_platform("QT_QPA_PLATFORM", std::nullopt);

    // Only prepared, not started: it serves to look at what would be handed over, while launch()
    // below starts a child with an equal request.
    const BookWorkerLaunch started = book_worker_launch("generate_consumer_sales_pdf", request());
    // The key crosses no process boundary: neither in the arguments nor in the request.
    std::string told = json_text::compact(started.request);
    for (const auto& argument : started.arguments) told += " " + argument;
    EXPECT_EQ(told.find(base64::encode(key_.data(), key_.size())), std::string::npos);

    const auto outcome = launch(request());
    ASSERT_FALSE(outcome.result.is_error) << outcome.result.error;
    ASSERT_TRUE(outcome.result.success);
    const fs::path expected = out_ / (std::string("IVA_VENTAS_CF_") + BIZ + "_2025_03_DET.pdf");
    EXPECT_EQ(outcome.result.path, expected.string());
    const std::string text = pdf_text(expected);
    // Exactly one hit each, so a missing invoice and one printed twice both fail.
    for (int kk = 1; kk <= 3; ++kk) EXPECT_EQ(count_of(text, "FAE " + plain(kk)), 1u) << text;
}

TEST_F(BookWorkerProcessTest, ABadRequestOrAMissingKeyIsAnErrorResultAndNoFile) {
    JsonObject bad_month = request();
    bad_month["month"] = "13";
    JsonObject bad_business = request();
    bad_business["business_id"] = "../1";
    // One value is out of range, the other is of the wrong kind; both must be refused with the
    // same prefix and before anything is written.
    for (const JsonObject& r : {bad_month, bad_business}) {
        const auto outcome = launch(r);
        EXPECT_TRUE(outcome.result.is_error);
        EXPECT_EQ(outcome.result.error.rfind("Invalid book request: ", 0), 0u) << outcome.result.error;
    }
    EXPECT_TRUE(folder_empty(out_));

    // The request is valid this time, so the missing key is the one thing left to fail. TearDown
    // writes an earlier key back if there was one.
    cs::system_backend()->remove(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME);
    const auto outcome = launch(request());
    EXPECT_TRUE(outcome.result.is_error);
    EXPECT_EQ(outcome.result.error, "The data key is not in the credential store");
    EXPECT_TRUE(folder_empty(out_));
}

// Starts the child by hand instead of through launch(), because the raw bytes of its output are
// compared and not a parsed result.
TEST_F(BookWorkerProcessTest, StandardOutputHoldsOnlyTheResult) {
    QProcess child;
    QStringList arguments;
    for (const auto& a : book_worker_arguments("generate_consumer_sales_excel", DATA_PATH()))
        arguments << QString::fromStdString(a);
    child.start(FISCORA_PROGRAM, arguments);
    ASSERT_TRUE(child.waitForStarted());
    const std::string payload = json_text::compact(Json(request()));
    child.write(payload.data(), static_cast<qint64>(payload.size()));
    // Gives the child the end of its input once the request has been written, so a read up to the
    // end can return.
    child.closeWriteChannel();
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitCode(), 0);
    const std::string output = child.readAllStandardOutput().toStdString();
    // Unlike the PDF, the Excel book carries no _DET in its name, although the request asks for
    // the same detailed mode.
    const std::string expected = (out_ / (std::string("IVA_VENTAS_CF_") + BIZ + "_2025_03.xlsx")).string();
    // Equality over the whole output: a single log line or library message on standard output
    // would fail it.
    EXPECT_EQ(output, json_text::compact(JsonObject{{"success", true}, {"path", expected}}) + "\n");
    EXPECT_TRUE(fs::is_regular_file(expected));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Created before the tests so that QProcess runs with an application object; the core class
    // needs no display.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
