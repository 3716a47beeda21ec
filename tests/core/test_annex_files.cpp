// Annex files (CSV for the authority, XLSX for review), reading CSV files
// back, paper-document rules and learning after an export.
#include "fiscora/models/annex_exporters.h"

#include <gtest/gtest.h>


#include <cmath>
#include <fstream>
#include <stdexcept>

#include "fiscora/models/taxes_annexes_metadata_model.h"
#include "fiscora/session.h"
#include "fixtures/file_bytes.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"
#include "fixtures/workbook_reader.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

// The business that every model here works for; its decimal text is also the key under which sales
// annexes are stored in the history file.
const Uint128 BIZ = Uint128::from_u64(123456);

// The annex comes first here, while the constructor takes the category before the annex. Keep the
// swap in mind when the two differ.
std::shared_ptr<TaxesAnnexesModel> make(std::string annex, std::string category, std::string year = "2024",
                                        std::string month = "03") {
    return std::make_shared<TaxesAnnexesModel>(Session::instance(), year, month, BIZ, category, annex);
}

std::string slurp(const fs::path& path) {
    // Binary mode keeps CR LF pairs as they are on disk. A file that cannot be opened yields an
    // empty string, so the comparison fails instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& path, const std::string& bytes) {
    // Opening truncates an earlier file, and the stream closes on return, so the bytes can be read
    // back straight away.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> out;
    // Only names are kept. Directory order is unspecified, so compare the result with an empty or
    // one-entry list, or sort it first.
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    return out;
}

Decimal dec(const char* text) { return Decimal::from_string(text); }

// GoogleTest builds a new fixture object for each test; the checks that list the folder rely on
// dir starting empty.
class AnnexFilesTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    fx::TempDir dir;
};

}  // namespace

TEST_F(AnnexFilesTest, CsvQuotesOnlyWhatNeedsItAndEndsLinesWithCrLf) {
    auto model = make("_purchases", "_purchases");
    // Row one holds a delimiter, a quote to be doubled and a default cell that becomes an empty
    // field. The amounts check that 0.50 keeps its decimals, 1e3 is written as 1000 and -0.00
    // loses its sign. In the last row a line feed and a lone carriage return force quotes, while
    // accented letters do not.
    const std::vector<AnnexRow> rows = {
        {std::string("A;B"), std::string("x\"y"), AnnexCell{}, dec("0.50"), std::int64_t{12}},
        {std::string("Z"), std::string(""), std::string(""), dec("1e3"), std::int64_t{0}},
        {std::string("ÑANDÚ"), std::string("line\nbreak"), std::string("cr\r"), dec("-0.00"), std::string("0")}};
    const fs::path target = dir.path() / model->annex_file_name("csv");
    const auto outcome = model->generate_file_annex(rows, "csv", target);
    ASSERT_TRUE(outcome && outcome->success);
    EXPECT_EQ(outcome->path, target);
    // The comparison is on raw bytes: no byte order mark in front, and CR LF after the last row
    // too.
    EXPECT_EQ(slurp(target), "\"A;B\";\"x\"\"y\";;0.50;12\r\nZ;;;1000;0\r\nÑANDÚ;\"line\nbreak\";\"cr\r\";0.00;0\r\n");
    // The target must be alone in the folder, so no temporary file survives a successful export.
    EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{target.filename()});
}

TEST_F(AnnexFilesTest, GenerateFileAnnexNamesTypesAndFailures) {
    auto purchases = make("_purchases", "_purchases", "2025", "3");
    // The month was given as "3" and is padded to two digits in the name.
    EXPECT_EQ(purchases->annex_file_name("csv"), "F07_COMPRAS_2025_03.csv");
    EXPECT_EQ(make("vat_withholding_1_percent", "_sales_contributor", "2024", "11")->annex_file_name("xlsx"),
              "FC170_2024_11.xlsx");

    const std::vector<AnnexRow> rows = {{std::string("a")}, {std::string("b")}, {std::string("c")}};
    // No rows gives no outcome at all, which a caller must tell apart from an outcome that failed.
    EXPECT_FALSE(purchases->generate_file_annex({}, "csv", dir.path() / "none.csv").has_value());
    // An unknown type does give an outcome, with success false and no path, and writes nothing.
    const auto pdf = purchases->generate_file_annex(rows, "pdf", dir.path() / "x.pdf");
    ASSERT_TRUE(pdf.has_value());
    EXPECT_FALSE(pdf->success);
    EXPECT_FALSE(pdf->path.has_value());
    EXPECT_TRUE(listing(dir.path()).empty());

    // A failure after the first row leaves the earlier file and no temporary file.
    const fs::path target = dir.path() / "F07_COMPRAS_2025_03.csv";
    // Bytes of an earlier export at the same path; a failed export must leave them untouched.
    spit(target, "older\r\n");
    for (const char* type : {"csv", "xlsx"}) {
        SCOPED_TRACE(type);
        // Built anew for each format, so the count of one message below covers a single export.
        fiscora::testing::LogCapture log({"TaxesAnnexesModel"});
        std::unique_ptr<BaseAnnexExporter> writer;
        if (std::string_view(type) == "csv") writer = std::make_unique<CSVAnnexExporter>();
        else writer = std::make_unique<XLSXAnnexExporter>();
        // The hook throws while rows are still to be written. The exporter must turn the exception
        // into a failed outcome and one log entry, not let it escape.
        writer->after_row = [](std::size_t n) {
            if (n == 1) throw std::runtime_error("disk full");
        };
        // Only a raw pointer is passed; the unique_ptr keeps ownership and outlives the call.
        const auto failed = purchases->generate_file_annex(rows, type, target, {"H"}, writer.get());
        ASSERT_TRUE(failed.has_value());
        EXPECT_FALSE(failed->success);
        EXPECT_EQ(slurp(target), "older\r\n");
        EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{target.filename()});
        EXPECT_EQ(log.starting_with(std::string_view(type) == "csv" ? "An error occurred while creating the CSV file"
                                                                     : "An error occurred while saving the XLSX file")
                      .size(),
                  1u);
    }
    // A missing folder fails too.
    EXPECT_FALSE(purchases->generate_file_annex(rows, "csv", dir.path() / "missing" / "a.csv")->success);
}

TEST_F(AnnexFilesTest, XlsxOfPurchasesHasHeaderWidthsDatesTotalsAndPlainTexts) {
    auto model = make("_purchases", "_purchases");
    const auto headers = TaxesAnnexesModel::kind_entry("_purchases", "_purchases").headers;
    const auto row = [](std::string date, std::string name, const char* amount) {
        // All 23 cells start as empty text; index 15, column P, is left that way and must get no
        // total.
        AnnexRow r(23, AnnexCell{std::string("")});
        r[0] = date;
        r[1] = std::string("4");
        r[2] = std::string("03");
        r[3] = std::string("A1B2C3D4000040008000000000000003");
        r[4] = std::string("2345678");
        r[5] = name;
        // Indexes 6 to 14 are columns G to O, whose two ends are checked below for a subtotal.
        for (int c = 6; c <= 14; ++c) r[c] = dec(amount);
        // Zeros held as text, so that Q2 can show that digits in a text cell are not turned into a
        // number.
        for (int c = 16; c <= 19; ++c) r[c] = std::string("0");
        r[20] = std::string("3");
        r[21] = std::string("DTE-03-M001P001-000000000000003");
        r[22] = std::string("Harina de trigo 25 kg");
        return r;
    };
    // The three dates are a day-first form, an ISO form with a time and a text that is no date.
    // The second name looks like a formula and must reach the sheet as plain text.
    const std::vector<AnnexRow> rows = {row("08/01/2024", "DISTRIBUIDORA ÑANDÚ, S.A. DE C.V.", "10.00"),
                                        row("2024-01-15T10:00:00", "=HYPERLINK(\"http://x\",\"y\")", "1.50"),
                                        row("N/A", "FERRETERIA", "0.00")};
    const fs::path target = dir.path() / "F07_COMPRAS_2024_01.xlsx";
    ASSERT_TRUE(model->generate_file_annex(rows, "xlsx", target, headers)->success);
    const Json book = fixtures::read_workbook(target);
    // The reader reports trouble under an "error" key; stopping here prints it, where the lookups
    // below would fail less clearly.
    ASSERT_FALSE(book.as_object().contains("error")) << json_text::compact(book);
    EXPECT_EQ(book.at("title"), "Sheet1");
    EXPECT_EQ(book.at("height").to_number<double>(), 40.0);
    // A cell comes back as an array: place 0 holds the value, 1 the type ("s" for text, "n" for
    // number) and 2 the number format.
    const Json& head = fixtures::workbook_cell(book, "A1");
    EXPECT_EQ(head.at(0), "Fecha de Emision");
    EXPECT_TRUE(head.at(3).as_bool());
    EXPECT_EQ(head.at(7), "FFFFFFFF");
    EXPECT_EQ(head.at(8), "FF4F81BD");
    // The file keeps libxlsxwriter's cell padding on top of the width in characters.
    const auto& stored_widths = book.at("widths").as_object();
    JsonObject widths;
    // Taking the padding off and rounding gives whole characters again, so 14.7109 becomes 14.
    for (const auto& [k, v] : stored_widths) widths[k] = std::round(v.to_number<double>() - 0.7109);
    // The header has 16 characters, so the 14 shows that this width does not follow the header's
    // length.
    EXPECT_EQ(widths.at("A").to_number<double>(), 14);
    // The document code has 32 characters, plus 2.
    EXPECT_EQ(widths.at("D").to_number<double>(), 34);
    EXPECT_EQ(widths.at("F").to_number<double>(), 35);  // 33 characters (35 bytes) + 2
    EXPECT_EQ(widths.at("N").to_number<double>(), 16);
    EXPECT_EQ(widths.at("P").to_number<double>(), 15);
    // 08/01/2024 is read day first, as 8 January.
    EXPECT_EQ(fixtures::workbook_cell(book, "A2").at(0), "2024-01-08");
    EXPECT_EQ(fixtures::workbook_cell(book, "A2").at(2), "dd/mm/yyyy");
    // The time of day is dropped from the ISO text.
    EXPECT_EQ(fixtures::workbook_cell(book, "A3").at(0), "2024-01-15");
    // What cannot be read as a date is kept as text, not blanked.
    EXPECT_EQ(fixtures::workbook_cell(book, "A4").at(0), "N/A");
    EXPECT_EQ(fixtures::workbook_cell(book, "Q2").at(0), "0");
    EXPECT_EQ(fixtures::workbook_cell(book, "Q2").at(1), "s");
    EXPECT_EQ(fixtures::workbook_cell(book, "F3").at(0), "=HYPERLINK(\"http://x\",\"y\")");
    EXPECT_EQ(fixtures::workbook_cell(book, "F3").at(1), "s");
    EXPECT_EQ(fixtures::workbook_cell(book, "G2").at(2), "0.00");
    // Row 5 follows the header and three data rows; the label sits in the column just before the
    // first summed one.
    EXPECT_EQ(fixtures::workbook_cell(book, "F5").at(0), "TOTAL");
    EXPECT_TRUE(fixtures::workbook_cell(book, "F5").at(3).as_bool());
    // Function 109 is the spreadsheet sum that skips hidden rows, so the total follows whatever
    // the filter shows.
    EXPECT_EQ(fixtures::workbook_cell(book, "G5").at(0), "=SUBTOTAL(109,G2:G4)");
    EXPECT_EQ(fixtures::workbook_cell(book, "O5").at(0), "=SUBTOTAL(109,O2:O4)");
    EXPECT_EQ(fixtures::workbook_cell(book, "O5").at(2), "0.00");
    EXPECT_TRUE(fixtures::workbook_cell(book, "P5").is_null());
    // The range ends at row 4, which keeps the total row out of filtering and sorting.
    EXPECT_EQ(book.at("filter"), "A1:W4");

    // Whole numbers only: no total row.
    auto invalid = make("_invalidated_documents", "_sales_contributor");
    const fs::path plain = dir.path() / "F07_INVALIDADOS_2024_01.xlsx";
    // The zeros are integers, not Decimals, so they do not count as amounts that call for a total.
    const std::vector<AnnexRow> whole = {{std::string("DTE03"), std::string("4"), std::int64_t{0}, std::int64_t{0},
                                          std::string("03"), std::string("D"), std::string("s"), std::int64_t{0},
                                          std::int64_t{0}, std::string("c")}};
    ASSERT_TRUE(invalid->generate_file_annex(whole, "xlsx", plain,
                                             TaxesAnnexesModel::kind_entry("_invalidated_documents", "_sales_contributor").headers)
                    ->success);
    const Json small = fixtures::read_workbook(plain);
    // The header and one data row, with nothing below them.
    EXPECT_EQ(small.at("max_row").to_number<int>(), 2);
    EXPECT_EQ(fixtures::workbook_cell(small, "C2").at(1), "n");
}

TEST_F(AnnexFilesTest, OpenCsvWithFallbackPicksTheFirstEncodingThatReads) {
    auto model = make("_purchases", "_purchases");
    // bytes go to disk as they are; text is the same content expected back in UTF-8.
    struct Case { std::string name, bytes, encoding, text; bool warns; };
    // Byte F1 is ñ and 80 is € in cp1252. That code page leaves 81 undefined, so "latin.csv" falls
    // through to iso-8859-1, where it becomes U+0081, C2 81 in UTF-8. The byte order mark is
    // recognised and removed from the text. The literal after \xF1 is split because the "a" that
    // follows would be read as another hex digit.
    const std::vector<Case> cases = {
        {"ascii.csv", "a;b\r\n", "utf-8", "a;b\r\n", false},
        {"cp1252.csv", "Pe\xF1" "ate;\x80 5\r\n", "cp1252", "Peñate;€ 5\r\n", true},
        {"latin.csv", "x\x81y", "iso-8859-1", "x\xC2\x81y", true},
        {"bom.csv", "\xEF\xBB\xBFid;name", "utf-8-sig", "id;name", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        spit(path, c.bytes);
        fiscora::testing::LogCapture log({"TaxesAnnexesModel"});
        const auto opened = model->open_csv_with_fallback(path);
        EXPECT_EQ(opened.encoding, c.encoding);
        EXPECT_EQ(opened.reader->read(), c.text);
        const auto warnings = log.starting_with("CSV fallback encoding used");
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "CSV fallback encoding used: '" + c.encoding + "' for file '" + path.string() +
                                       "'. Consider re-saving the file as UTF-8.");
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
    // Only the start is tested: a bad byte further in fails when read.
    const fs::path late = dir.path() / "late.csv";
    // The bad byte sits at offset 2048, behind a start that is valid UTF-8. The reported encoding
    // is thus a choice, not a promise, and code that reads on must expect an exception.
    spit(late, std::string(2048, 'a') + "\xFF");
    const auto opened = model->open_csv_with_fallback(late);
    EXPECT_EQ(opened.encoding, "utf-8");
    EXPECT_THROW(opened.reader->read(), std::runtime_error);
    // A missing file already fails on opening, before there is a reader.
    EXPECT_ANY_THROW(model->open_csv_with_fallback(dir.path() / "absent.csv"));
}

TEST(PaperDocumentRules, EachRuleWithItsText) {
    const auto s = [](const char* t) { return AnnexCell{std::string(t)}; };
    struct Case { std::string annex; AnnexRow row; std::vector<std::string> errors; };
    AnnexRow sales(20, s(""));
    // Cell 1 is the class, 5 the document number and 6 the control number; class 2 requires the
    // last two to match.
    sales[1] = s("2"); sales[5] = s("100"); sales[6] = s("101");
    AnnexRow sales_ok = sales;
    sales_ok[6] = s("100");
    AnnexRow consumer(23, s(""));
    // Type 10 in cell 2 needs a register number in cell 9, which is empty here; the next row
    // breaks the opposite rule for type 01.
    consumer[1] = s("4"); consumer[2] = s("10");
    AnnexRow consumer_01 = consumer;
    consumer_01[2] = s("01"); consumer_01[9] = s("M-7");
    AnnexRow printer = consumer_01;
    // Class 1 compares cell 5 with 7 and cell 6 with 8. Only the first pair differs, 5 against 6,
    // so one error is expected; cell 9 is cleared to keep the register rule quiet.
    printer[1] = s("1"); printer[5] = s("5"); printer[7] = s("6"); printer[6] = s("9"); printer[8] = s("9"); printer[9] = s("");
    AnnexRow treasury(23, s(""));
    // This tax number in cell 4 brings in two extra rules: a fixed name in cell 5 and an empty
    // cell 15. The bad copy breaks both.
    treasury[1] = s("3"); treasury[2] = s("13"); treasury[4] = s("06140108140066");
    treasury[5] = s("Dirección General de Tesorería");
    AnnexRow treasury_bad = treasury;
    treasury_bad[5] = s("TESORERIA"); treasury_bad[15] = s("012345678");
    AnnexRow invalid(10, s(""));
    // One row breaks four rules at once: detail type D, a preprinted number in class 1, a
    // generation code, and a series of 14 characters where type 10 allows 13.
    invalid[1] = s("1"); invalid[4] = s("10"); invalid[5] = s("D"); invalid[2] = s("5");
    invalid[6] = s("ABCDEFGHIJKLMN"); invalid[9] = s("X1");
    AnnexRow invalid_ok(10, s(""));
    // The detail type is accepted in lower case, and a generation code of "0" counts as empty.
    invalid_ok[1] = s("2"); invalid_ok[5] = s("a"); invalid_ok[9] = s("0"); invalid_ok[2] = s("5");
    // The row of six cells has class 2 but no cell 6, so the matching rule is skipped and nothing
    // past the end is read. An annex without rules accepts the row that failed under
    // _sales_contributor.
    const std::vector<Case> cases = {
        {"_sales_contributor", sales,
         {"Para Clase 2 (Formulario Único): 'Número de Control Interno' (101) debe ser igual a 'Número de Documento' (100)"}},
        {"_sales_contributor", sales_ok, {}},
        {"_consumer_sales", consumer, {"'N° de Máquina Registradora' es requerido para Tipo 10"}},
        {"_consumer_sales", consumer_01, {"'N° de Máquina Registradora' debe estar vacío para Tipo 01"}},
        {"_consumer_sales", printer,
         {"Para Clase 1 (Imprenta): 'Número de Control Interno (Del)' (5) debe ser igual a 'Número de Documento (Del)' (6)"}},
        {"_purchases", treasury, {}},
        {"_purchases", treasury_bad,
         {"Para NIT de Tesorería, el nombre debe ser 'Dirección General de Tesorería'",
          "DUI debe estar vacío para NIT de Tesorería"}},
        {"_invalidated_documents", invalid,
         {"Para documentos físicos, 'Tipo de Detalle' debe ser 'A' o 'X'. Recibido: 'D'",
          "'Desde/Hasta (preimpreso)' aplica solo para Clase 2 (Formulario Único)",
          "Para documentos físicos (Clase 1 o 2), 'Código de Generación' debe estar vacío",
          "Para Tipo 10, Serie debe tener máximo 13 caracteres. Actual: 14"}},
        {"_invalidated_documents", invalid_ok, {}},
        {"_sales_contributor", AnnexRow(6, s("2")), {}},
        {"vat_withholding_1_percent", sales, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto check = TaxesAnnexesModel::validate_physical_document_row(cases[i].annex, cases[i].row);
        // Whole lists are compared, so the order of the messages is fixed as well as their text.
        EXPECT_EQ(check.errors, cases[i].errors);
        EXPECT_EQ(check.valid, cases[i].errors.empty());
    }
    EXPECT_EQ(PHYSICAL_DOCUMENT_RULES().physical_classes, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(AnnexFilesTest, LearningStoresTheMostFrequentCombinationPerCounterparty) {
    // Passing 0 for a leaves the four classification cells empty, which makes a row with nothing
    // to learn from.
    const auto purchase_row = [](const char* provider, int a, int b, int c, int d) {
        AnnexRow r(23, AnnexCell{std::string("")});
        r[4] = std::string(provider);
        if (a) {
            // The four values come as labelled text, plain text and an integer on purpose;
            // learning must get the same kind of number from each.
            r[16] = std::string(std::to_string(a) + " Gravada");
            r[17] = std::to_string(b);
            r[18] = std::int64_t{c};
            r[19] = std::to_string(d);
        }
        return r;
    };
    auto model = make("_purchases", "_purchases", "2024", "03");
    EXPECT_FALSE(model->update_annexes_metadata({purchase_row("1234567", 0, 0, 0, 0)}));
    // With nothing learnt, the history file must not even be created.
    EXPECT_FALSE(fs::exists(TaxesAnnexMetadataModel(Session::instance(), BIZ).metadata_path()));

    // Two rows say 1, 2, 2, 5 and one says 1, 1, 2, 5, so the first combination wins.
    EXPECT_TRUE(model->update_annexes_metadata({purchase_row("1234567", 1, 2, 2, 5), purchase_row("1234567", 1, 2, 2, 5),
                                                purchase_row("123-4567", 1, 1, 2, 5), purchase_row("", 3, 3, 3, 3)}));
    TaxesAnnexMetadataModel history(Session::instance(), BIZ);
    const auto stored = history.get_prediction_for_period(Json("1234567"), "_purchases", Json(2024), Json(3));
    // The values are stored as numbers: the cell "1 Gravada" comes back as 1.
    EXPECT_EQ(stored, (JsonObject{{"doc_operation_type", 1}, {"doc_classification", 2}, {"doc_sector", 2},
                                  {"doc_cost_type", 5}}));
    const Json file = json_text::parse(slurp(history.metadata_path()));
    // The period key is the year followed by the two-digit month, 2024 and 03.
    EXPECT_TRUE(file.at("_default").at("1234567").at("_purchases").at("history").as_object().contains("202403"));

    // The sales annexes learn under the business itself.
    auto consumer = make("_consumer_sales", "_consumer_sales", "2025", "02");
    AnnexRow sale(23, AnnexCell{std::string("")});
    // A sales row has its classification in cells 20 and 21, not in 16 to 19 as purchases do.
    sale[20] = std::string("1");
    sale[21] = std::string("3");
    EXPECT_TRUE(consumer->update_annexes_metadata({sale}));
    EXPECT_TRUE(json_text::parse(slurp(history.metadata_path())).at("_default").as_object().contains("123456"));

    // Outside the classification map nothing is learnt.
    EXPECT_FALSE(make("vat_withholding_1_percent", "_purchases")->update_annexes_metadata({purchase_row("1", 1, 1, 1, 1)}));
}
