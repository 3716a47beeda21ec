// The VAT-book workers run in this process: the request is checked before
// anything is read or written, the month is loaded from its store, the book
// goes under the chosen or the default name, and exactly one result comes back.
#include <gtest/gtest.h>

#include <regex>

#include <QProcess>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/models/book_workers.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/credential_store.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_store.h"
#include "fiscora/utils/logging_utils.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

// Calls the six VAT-book workers directly and checks the single result each gives back, the file
// it writes and the text of its PDF. The helpers build tax documents whose codes come from a small
// number kk, and store_in puts them in a month's table. BookWorkerTest then makes a valid request,
// which a test changes in one respect, and run() gathers what the worker reports. The last two
// tests need no store: they check the table of worker names and the JSON form of a result.
constexpr const char* BIZ = "123456";
// Pads to two digits, so 3 becomes "03". The codes below keep their length only while kk is
// between 0 and 99.
std::string two(int kk) { return (kk < 10 ? "0" : "") + std::to_string(kk); }
std::string code(int kk) { return "B1C2D3E4-0000-4000-8000-0000000000" + two(kk); }
// The same code without its dashes, which is how the tests look for it in the printed book.
std::string plain(int kk) { return "B1C2D3E40000400080000000000000" + two(kk); }

// A consumer sale by the business, used as the base for the other builders. The generation code,
// control number and seal all follow from kk, so two documents stored in one test need different
// numbers.
Json document(int kk, const std::string& type, const std::string& date, double total) {
    JsonObject dte;
    dte["identificacion"] = JsonObject{{"version", 1},
                                       {"ambiente", "01"},
                                       {"tipoDte", type},
                                       {"numeroControl", "DTE-" + type + "-M001P001-0000000000000" + two(kk)},
                                       {"codigoGeneracion", code(kk)},
                                       {"fecEmi", date},
                                       {"horEmi", "10:00:00"},
                                       {"tipoMoneda", "USD"}};
    dte["documentoRelacionado"] = nullptr;
    dte["emisor"] = JsonObject{{"nit", "06142503211015"}, {"nrc", BIZ}, {"nombre", "Comercial La Ceiba"}};
    dte["receptor"] = JsonObject{{"nombre", "Consumidor"}};
    dte["cuerpoDocumento"] = JsonArray{};
    // The total includes the 13% tax, so the tax is taken out of it: 11.3 / 113 * 13 = 1.3.
    dte["resumen"] = JsonObject{{"totalGravada", total},
                                {"subTotal", total},
                                {"totalIva", total / 113 * 13},
                                {"montoTotalOperacion", total},
                                {"totalPagar", total}};
    // The year, 34 zeros and the two digits of kk make 40 characters.
    dte["selloRecibido"] = date.substr(0, 4) + std::string(34, '0') + two(kk);
    return dte;
}

// Starts from a plain document of type "18" and points it at the sale numbered target, both in the
// related documents and in the body line. The amounts are fixed at 11.3 with 1.3 of tax, so they
// match a target sale whose total is 11.3.
Json return_event(int kk, const std::string& date, int target, const std::string& target_date) {
    Json event = document(kk, "18", date, 11.3);
    event.as_object()["identificacion"].as_object()["tipoEvento"] = "18";
    event.as_object()["documentoRelacionado"] = JsonArray{
        JsonObject{{"tipoDocumento", "01"}, {"codigoGeneracion", code(target)}, {"fechaEmision", target_date}}};
    event.as_object()["cuerpoDocumento"] =
        JsonArray{JsonObject{{"codigoGeneracion", code(target)}, {"ventaGravada", 11.3}, {"ivaItem", 1.3}}};
    return event;
}

// A CCF of a supplier to the business.
Json purchase(int kk, const std::string& date, double gravada) {
    // Here the amount is net and the tax comes on top: 100 gives 13 of tax and a total of 113. The
    // summary made by document() counts tax as included, so it is replaced as a whole further
    // down.
    Json dte = document(kk, "03", date, gravada);
    auto& d = dte.as_object();
    d["identificacion"].as_object()["version"] = 3;
    // The roles are turned round: the supplier issues the document and the business receives it.
    d["emisor"] = JsonObject{{"nit", "06140101011012"}, {"nrc", "1234567"}, {"nombre", "FERRETERIA EL SOL"}};
    d["receptor"] = JsonObject{{"nit", "06142503211015"}, {"nrc", BIZ}, {"nombre", "Comercial La Ceiba"}};
    d["resumen"] = JsonObject{{"totalNoSuj", 0},
                              {"totalExenta", 0},
                              {"totalGravada", gravada},
                              {"subTotal", gravada},
                              {"tributos", JsonArray{JsonObject{{"codigo", "20"}, {"valor", gravada * 0.13}}}},
                              {"ivaPerci1", 0},
                              {"ivaRete1", 0},
                              {"montoTotalOperacion", gravada * 1.13}};
    return dte;
}

// A CCF of the business to a taxpayer client.
Json sale_to_taxpayer(int kk, const std::string& date, double net) {
    // The issuer set by document() stays, since the business is the seller. Only the version, the
    // client and the summary change, and the net amount is taxed on top as in purchase().
    Json dte = document(kk, "03", date, net);
    auto& d = dte.as_object();
    d["identificacion"].as_object()["version"] = 3;
    d["receptor"] = JsonObject{{"nit", "06140101901011"}, {"nrc", "2222"}, {"nombre", "CLIENTE CONTRIBUYENTE UNO"}};
    d["resumen"] = JsonObject{{"totalGravada", net},
                              {"subTotal", net},
                              {"tributos", JsonArray{JsonObject{{"codigo", "20"}, {"valor", net * 0.13}}}},
                              {"ivaPerci1", 0},
                              {"montoTotalOperacion", net * 1.13},
                              {"totalPagar", net * 1.13}};
    return dte;
}

// Stores one document in the given month and table, with its generation code as an integer for the
// key. The caller must choose a year, month and table that fit the document, as nothing here
// compares them. Both conversions are dereferenced directly, so BIZ and the code must be well
// formed.
void store_in(const std::string& year, const std::string& month, const std::string& table, const Json& dte) {
    JsonReaderDteModel period(Session::instance(), year, month, *Uint128::from_string(BIZ));
    const std::string generation = std::string(dte.at("identificacion").at("codigoGeneracion").as_string());
    period.store()->table(table).insert(period.make_stored_record(dte).as_object(),
                                        *JsonReaderDteModel::guuid_as_int(generation));
}

// Gives the text of a PDF with each run of white space reduced to one space, so a search does not
// depend on column gaps or line breaks. pdftotext writes to standard output because of the "-"
// argument. If it cannot start, takes over a minute or fails, a marker text is returned in place
// of the book.
std::string pdf_text(const fs::path& pdf) {
    QProcess p;
    p.start("pdftotext", {"-layout", QString::fromStdString(pdf.string()), "-"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return "<pdftotext failed>";
    return std::regex_replace(p.readAllStandardOutput().toStdString(), std::regex(R"(\s+)"), " ");
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Lists what lies under a folder by relative path, subfolders included. A folder that does not
// exist gives an empty list.
std::vector<std::string> files_under(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    // Directory iteration has no fixed order, so the names are sorted to make two lists
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

class BookWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { texts_ = &fiscora::testing::fresh_text_store("es"); }

    // A complete request for the consumer-sales book unless told otherwise. The save path ends in
    // "libro" without an extension, which makes the worker choose the default file name in that
    // folder. The sales mode follows the layout: "detailed" stays detailed and every other layout
    // is consolidated.
    JsonObject request(const std::string& format_type = "detailed", const std::string& month = "03",
                       const std::string& category = "_consumer_sales") const {
        return {{"business_id", std::stoll(BIZ)},
                {"company_name", "Comercial La Ceiba S.A. de C.V."},
                {"business_documents", JsonObject{{"12345678", "13"}}},
                {"year", "2025"},
                {"month", month},
                {"format_type", format_type},
                {"category", category},
                {"save_path", (out_.path() / "libro").string()},
                {"consumer_sales_mode", format_type == "detailed" ? "detailed" : "consolidated"}};
    }

    // Keeps every result the worker passes to its sink, not just the last one, so a test can check
    // that exactly one arrived.
    std::vector<BookWorkerResult> run(BookWorker worker, const Json& request) const {
        std::vector<BookWorkerResult> results;
        worker([&](const BookWorkerResult& r) { results.push_back(r); }, request);
        return results;
    }

    // Each worker writes its March book of `table` under its own name.
    struct Written {
        BookWorker worker;
        std::string format_type;
        std::string file;
    };
    // Every case uses the save path of request(), so c.file is the default name for that worker
    // and layout. The first failed ASSERT ends this helper, and the remaining cases are not run.
    void expect_written(const std::string& table, const std::vector<Written>& cases) const {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            const auto results = run(c.worker, request(c.format_type, "03", table));
            ASSERT_EQ(results.size(), 1u);
            ASSERT_TRUE(results[0].success) << results[0].error;
            EXPECT_EQ(results[0].path, (out_.path() / c.file).string());
            EXPECT_TRUE(fs::is_regular_file(out_.path() / c.file));
        }
    }

    // Three sales, on 11, 12 and 13 March 2025, with totals of 11.3, 22.6 and 33.9. The day is
    // made by adding kk to "1", which works only for a single digit.
    void store_march() const {
        for (int kk = 1; kk <= 3; ++kk)
            store_in("2025", "03", "_consumer_sales", document(kk, "01", "2025-03-1" + std::to_string(kk), 11.3 * kk));
    }

    // GoogleTest makes a new fixture object for each test, so env_ and out_ are made anew and
    // exist before SetUp runs.
    fx::StoreEnvironment env_;
    fx::TempDir out_;
    TranslationsModel* texts_ = nullptr;
};

}  // namespace

TEST_F(BookWorkerTest, ALayoutOfAnotherBookIsAnErrorAndNoFile) {
    store_march();
    // The workers log through this logger, so an extra sink on it catches their messages. The
    // pattern keeps only the level and the text, which is why the lines below start with "error|".
    auto logger = get_logger("SubprocessWorker");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l|%v");
    logger->sinks().push_back(sink);
    for (BookWorker worker : {&generate_consumer_sales_pdf, &generate_consumer_sales_excel}) {
        // "double_row" is a real layout, but of the purchases book, so a consumer-sales worker
        // must refuse it.
        const auto results = run(worker, request("double_row"));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].is_error);
        EXPECT_EQ(results[0].error, "Unknown consumer-sales format_type: 'double_row'");
    }
    // The lines are copied first, then the last sink, the one added above, is taken off again so
    // that later tests log as before.
    const auto lines = sink->last_formatted();
    logger->sinks().pop_back();
    ASSERT_EQ(lines.size(), 2u);
    const std::string cause = "Unknown consumer-sales format_type: 'double_row'";
    // rfind with position 0 tests only the start of the line, so more text may follow the cause.
    // Exactly two lines are expected, one for each worker in the order they ran.
    EXPECT_EQ(lines[0].rfind("error|Subprocess PDF generation failed: " + cause, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("error|Subprocess Excel generation failed: " + cause, 0), 0u) << lines[1];
    EXPECT_TRUE(files_under(out_.path()).empty());
}

TEST_F(BookWorkerTest, TheBookGoesUnderTheChosenOrTheDefaultNameAndCarriesTheMonth) {
    store_march();
    struct Case {
        BookWorker worker;
        std::string format_type;
        std::string chosen;  // relative to the output folder
        std::string written;
    };
    const std::string id = BIZ;
    // "libro" has no extension, so the name is built from the business number, year, month and a
    // suffix for the layout: DET for "detailed", AGRUP for "grouped_day". A name that already ends
    // in .pdf or .xlsx is kept as chosen.
    const Case cases[] = {
        {&generate_consumer_sales_pdf, "detailed", "libro", "IVA_VENTAS_CF_" + id + "_2025_03_DET.pdf"},
        {&generate_consumer_sales_pdf, "grouped_day_vertical", "marzo.pdf", "marzo.pdf"},
        {&generate_consumer_sales_excel, "grouped_day", "libro", "IVA_VENTAS_CF_" + id + "_2025_03_AGRUP.xlsx"},
        {&generate_consumer_sales_excel, "detailed", "ventas.xlsx", "ventas.xlsx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format_type + " " + c.chosen);
        JsonObject r = request(c.format_type);
        r["save_path"] = (out_.path() / c.chosen).string();
        const auto results = run(c.worker, r);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0].is_error) << results[0].error;
        EXPECT_TRUE(results[0].success);
        // A default name also lands in the folder of the chosen path.
        const fs::path expected = out_.path() / c.written;
        EXPECT_EQ(results[0].path, expected.string());
        EXPECT_TRUE(fs::is_regular_file(expected));
    }

    // Without a sink the book is still written.
    JsonObject unseen = request("grouped_day");
    unseen["save_path"] = (out_.path() / "sin_cola.pdf").string();
    // The empty braces make an empty std::function, which the worker must not call.
    generate_consumer_sales_pdf({}, unseen);
    EXPECT_TRUE(fs::is_regular_file(out_.path() / "sin_cola.pdf"));

    // Reads the PDF of the first case above, so it has to come after the loop.
    const std::string text = pdf_text(out_.path() / ("IVA_VENTAS_CF_" + id + "_2025_03_DET.pdf"));
    for (int kk = 1; kk <= 3; ++kk) EXPECT_EQ(count_of(text, "FAE " + plain(kk)), 1u) << kk;
    // The header gives the whole month, from its first to its last day, although the sales lie
    // between the 11th and the 13th.
    EXPECT_NE(text.find("del: 01/03/2025 al 31/03/2025"), std::string::npos);
    EXPECT_NE(text.find("Comercial La Ceiba S.A. de C.V."), std::string::npos);
}

TEST_F(BookWorkerTest, TheHeaderShowsTheNitOnlyWhenTheDocumentsMapHasOne) {
    store_march();
    struct Case {
        JsonObject documents;
        std::string header;
    };
    // The map goes from document number to type code. An entry with "36" is printed as the NIT and
    // one with "13" is not. With two "36" entries the first one listed is used, even though the
    // other would come first when sorted.
    const Case cases[] = {
        {{{"12345678", "13"}}, std::string(" NRC: ") + BIZ + " "},
        {{{"12345678", "13"}, {"06142503211015", "36"}, {"06140000000000", "36"}},
         std::string("NIT: 06142503211015 NRC: ") + BIZ},
    };
    for (const auto& c : cases) {
        JsonObject r = request();
        r["business_documents"] = c.documents;
        const auto results = run(&generate_consumer_sales_pdf, r);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0].success) << results[0].error;
        const std::string text = pdf_text(*results[0].path);
        EXPECT_NE(text.find(c.header), std::string::npos) << text.substr(0, 300);
        // Only the first case has a single entry and no NIT; there the label itself must be
        // absent, not just its number.
        if (c.documents.size() == 1) {
            EXPECT_EQ(text.find("NIT:"), std::string::npos);
        }
    }
}

TEST_F(BookWorkerTest, ARequestOutsideItsBoundsIsAnErrorBeforeAnythingIsReadOrWritten) {
    // The file names under the data folder are noted first and compared at the end, to show that a
    // refused request creates nothing there either.
    const auto data_before = files_under(env_.data());
    struct Case {
        const char* key;
        Json value;
    };
    // Each case spoils one field of a valid request. "3" lacks its leading zero, "2O25" has a
    // letter O in place of the zero, and "../1" would lead out of a folder if used in a path.
    // "_purchases" is a table of another book, "libro.pdf" is a relative path, and the last path
    // lies in a folder that does not exist.
    const Case cases[] = {
        {"month", "13"},
        {"month", "3"},
        {"month", "00"},
        {"year", "25"},
        {"year", "2O25"},
        {"business_id", "../1"},
        {"business_id", -1},
        {"business_id", 12.5},
        {"business_id", ""},
        {"category", "_purchases"},
        {"category", nullptr},
        {"save_path", "libro.pdf"},
        {"save_path", Json((out_.path() / "missing" / "libro.pdf").string())},
        {"business_documents", "36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + json_text::compact(c.value));
        JsonObject r = request();
        // A null value here means that the key is left out of the request, not that it is sent as
        // null.
        if (c.value.is_null()) r.erase(c.key);
        else r[c.key] = c.value;
        const auto results = run(&generate_consumer_sales_pdf, r);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].is_error);
        // Only the start of the message is fixed; the rest depends on the field.
        EXPECT_EQ(results[0].error.rfind("Invalid book request: ", 0), 0u) << results[0].error;
    }
    // A request that is not a map at all must also end in one error result and not in an
    // exception.
    const auto results = run(&generate_consumer_sales_excel, Json("not a map"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].is_error);
    EXPECT_TRUE(files_under(out_.path()).empty());
    EXPECT_EQ(files_under(env_.data()), data_before);
}

TEST_F(BookWorkerTest, WithoutTheDataKeyTheResultIsAnErrorAndNoBook) {
    store_march();
    // Taken away only after the sales are stored. The month therefore exists but cannot be read,
    // and that must give an error and not a book without lines.
    credential_store::delete_password(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME);
    const auto results = run(&generate_consumer_sales_pdf, request());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].is_error);
    EXPECT_EQ(results[0].error, "The data key is not in the credential store");
    EXPECT_TRUE(files_under(out_.path()).empty());
}

TEST_F(BookWorkerTest, AMonthWithoutStoreStillGivesABook) {
    // Nothing is stored for July. Unlike the missing key above, this is a normal case, and the
    // book is still written with its totals.
    const auto results = run(&generate_consumer_sales_pdf, request("detailed", "07"));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].success) << results[0].error;
    EXPECT_NE(pdf_text(*results[0].path).find("Totales"), std::string::npos);
}

TEST_F(BookWorkerTest, TheConsumerBookTakesTheBusinessLockMap) {
    // A March sale returned in April: with March locked the return is April's line.
    store_in("2025", "03", "_consumer_sales", document(1, "01", "2025-03-10", 11.3));
    // The return is stored in April, the month of its own date, and points back to sale 1 of
    // March.
    store_in("2025", "04", "_returned_consumer_sales", return_event(3, "2025-04-08", 1, "2025-03-10"));
    // An ordinary April sale with a code of its own, so it cannot be mistaken for the line of sale
    // 1 searched for below.
    store_in("2025", "04", "_consumer_sales", document(2, "01", "2025-04-05", 22.6));
    // The user id is needed for registering the business and is reset before any worker runs.
    Session::instance().user_id = UtilsModel::string_to_uuid_int("ana.contadora");
    JsonReaderBusinessModel businesses(Session::instance(), texts_);
    const Json record = json_text::parse(R"({
        "business_information":{"name_legal":"Comercial La Ceiba","name_business":"La Ceiba",
            "phone_number":"2222-1111","cellphone_number":"7777-1111","economic_activity_code":"46632",
            "business_line":"Comercio","email_accounts":{}},
        "location":{"country":"El Salvador","department":"06","municipality":"0614","district":"0614",
            "address":"Calle Arce 123"},
        "documents":[{"document_type":"Registro de IVA","document_number":"123456","document_name":"La Ceiba"}],
        "theme":{"name":"litera","style":"light"}})");
    // Registered under the same number that the request sends as business_id, which is how the
    // book and the lock map belong together.
    ASSERT_TRUE(businesses.register_business(record, BIZ).ok);
    Session::instance().user_id.reset();

    // Writes the April book and returns its text. ASSERT cannot be used in a lambda that returns a
    // value, so a failed run gives "<no book>" after the EXPECT. Both calls use the same save
    // path, so the text is read before the next run.
    auto april_text = [&] {
        const auto results = run(&generate_consumer_sales_pdf, request("detailed", "04"));
        EXPECT_EQ(results.size(), 1u);
        if (results.empty() || !results[0].success) return std::string("<no book>");
        return pdf_text(*results[0].path);
    };
    // A lock map with entries and March open: the return counts in March, not here.
    ASSERT_TRUE(businesses.set_period_lock_status(*Uint128::from_string(BIZ), 2025, 1, true));
    // Only January is locked so far. This shows that a lock on some other month does not move the
    // return.
    EXPECT_EQ(count_of(april_text(), "ER: " + plain(1)), 0u);
    ASSERT_TRUE(businesses.set_period_lock_status(*Uint128::from_string(BIZ), 2025, 3, true));
    // No document was stored or changed between the two runs, so the new line comes from the lock
    // on March alone.
    EXPECT_EQ(count_of(april_text(), "ER: " + plain(1)), 1u);
}

TEST_F(BookWorkerTest, ThePurchasesBookHasItsOwnLayoutsNamesAndTable) {
    store_in("2025", "03", "_purchases", purchase(1, "2025-03-04", 100.0));
    // A consumer sale in the same month, there to show that the purchases book does not pick it
    // up.
    store_in("2025", "03", "_consumer_sales", document(2, "01", "2025-03-05", 11.3));

    // "grouped_day" is accepted by the consumer-sales workers but is not a layout of the purchases
    // book.
    const auto unknown = run(&generate_purchases_pdf, request("grouped_day", "03", "_purchases"));
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].error, "Unknown purchases format_type: 'grouped_day'");
    // The layout is valid here but the table belongs to another book, which is refused as well.
    const auto other_table = run(&generate_purchases_excel, request("detailed", "03", "_consumer_sales"));
    ASSERT_EQ(other_table.size(), 1u);
    EXPECT_TRUE(other_table[0].is_error);
    EXPECT_TRUE(files_under(out_.path()).empty());

    const std::string id = BIZ;
    // The PDF names end in a suffix for the layout, while the Excel name has none, even for
    // "with_annexes".
    expect_written("_purchases",
                   {{&generate_purchases_pdf, "double_row", "IVA_COMPRAS_" + id + "_2025_03_DOBLE_FILA.pdf"},
                    {&generate_purchases_pdf, "with_annexes", "IVA_COMPRAS_" + id + "_2025_03_CON_ANEXOS.pdf"},
                    {&generate_purchases_excel, "with_annexes", "IVA_COMPRAS_" + id + "_2025_03.xlsx"}});
    const std::string text = pdf_text(out_.path() / ("IVA_COMPRAS_" + id + "_2025_03_DOBLE_FILA.pdf"));
    EXPECT_NE(text.find("Libro de IVA Compras \u2014 Doble Fila"), std::string::npos);
    // The supplier's name must appear once, so the single purchase is not listed twice in the
    // double-row layout.
    EXPECT_EQ(count_of(text, "FERRETERIA EL SOL"), 1u);
    EXPECT_EQ(text.find("Consumidor"), std::string::npos);  // only the purchases table is read
}

TEST_F(BookWorkerTest, TheSalesToTaxpayersBookHasItsOwnLayoutsNamesAndTable) {
    store_in("2025", "03", "_sales_contributor", sale_to_taxpayer(1, "2025-03-04", 100.0));
    store_in("2025", "03", "_consumer_sales", document(2, "01", "2025-03-05", 11.3));

    // "double_row" belongs to the purchases book, and the message names the book that refused it.
    const auto unknown = run(&generate_sales_contributor_excel, request("double_row", "03", "_sales_contributor"));
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].error, "Unknown sales-contributor format_type: 'double_row'");
    EXPECT_TRUE(files_under(out_.path()).empty());

    const std::string id = BIZ;
    // As with purchases, the PDF names carry the layout and the Excel name stops at the month.
    expect_written("_sales_contributor",
                   {{&generate_sales_contributor_pdf, "detailed_extended", "IVA_VENTAS_C_" + id + "_2025_03_DET_EXT.pdf"},
                    {&generate_sales_contributor_pdf, "with_annexes", "IVA_VENTAS_C_" + id + "_2025_03_CON_ANEXOS.pdf"},
                    {&generate_sales_contributor_excel, "detailed", "IVA_VENTAS_C_" + id + "_2025_03.xlsx"}});
    const std::string text = pdf_text(out_.path() / ("IVA_VENTAS_C_" + id + "_2025_03_DET_EXT.pdf"));
    EXPECT_NE(text.find("Libro de IVA Ventas a Contribuyentes \u2014 Detallado Extendido"), std::string::npos);
    // One stored sale gives the client's name exactly once.
    EXPECT_EQ(count_of(text, "CLIENTE CONTRIBUYENTE UNO"), 1u);
}

TEST(BookWorkerTable, EveryNameFindsItsWorker) {
    const auto names = book_worker_names();
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) EXPECT_NE(find_book_worker(name), nullptr) << name;
    EXPECT_EQ(find_book_worker("generate_consumer_sales_pdf"), &generate_consumer_sales_pdf);
    EXPECT_EQ(find_book_worker("generate_consumer_sales_excel"), &generate_consumer_sales_excel);
    EXPECT_EQ(find_book_worker("generate_purchases_pdf"), &generate_purchases_pdf);
    EXPECT_EQ(find_book_worker("generate_purchases_excel"), &generate_purchases_excel);
    EXPECT_EQ(find_book_worker("generate_sales_contributor_pdf"), &generate_sales_contributor_pdf);
    EXPECT_EQ(find_book_worker("generate_sales_contributor_excel"), &generate_sales_contributor_excel);
    // A new worker makes this fail until the count is raised, a reminder to add its own line
    // above.
    EXPECT_EQ(names.size(), 6u);
    // A name outside the table gives a null pointer, so a caller must check before calling the
    // worker.
    EXPECT_EQ(find_book_worker("run_anything"), nullptr);
}

TEST(BookWorkerResultForm, ReadsBackOnlyItsTwoForms) {
    const BookWorkerResult written = BookWorkerResult::written(true, "/x/libro.pdf");
    // The exact text is compared, so the order of the keys counts: "success" comes before "path".
    EXPECT_EQ(json_text::compact(written.to_json()), R"({"success":true,"path":"/x/libro.pdf"})");
    const auto back = BookWorkerResult::from_json(written.to_json());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->success);
    EXPECT_EQ(back->path, "/x/libro.pdf");

    const auto failed = BookWorkerResult::from_json(BookWorkerResult::written(false, std::nullopt).to_json());
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->success || failed->is_error || failed->path.has_value());

    const auto error = BookWorkerResult::from_json(BookWorkerResult::failure("boom").to_json());
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is_error);
    EXPECT_EQ(error->error, "boom");

    // Anything else is refused as a whole: an empty map, a list, a value of the wrong type, or a
    // valid result with one key too many.
    for (const char* text : {R"({})", R"([true,"/x"])", R"({"success":"yes","path":null})", R"({"error":1})",
                             R"({"success":true,"path":"/x","extra":1})"})
        EXPECT_FALSE(BookWorkerResult::from_json(json_text::parse(text)).has_value()) << text;
}
