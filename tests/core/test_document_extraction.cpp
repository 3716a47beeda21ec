// Documents taken out of the store as plain JSON with their PDFs, and the
// list spreadsheet, read back with python3-openpyxl.
#include <gtest/gtest.h>


#include <fstream>
#include <set>
#include <sstream>

#include "fiscora/models/dte_dto.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/file_bytes.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"
#include "fixtures/workbook_reader.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

// Lists regular files only, as paths relative to root with forward slashes, so sets compare alike
// on each platform. Empty folders do not show. A missing root gives an empty set, where the
// iterator would throw.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    if (!fs::exists(root)) return entries;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) entries.insert(fs::relative(e.path(), root).generic_string());
    return entries;
}

// Local to this file through the unnamed namespace, as is business_numbers(), so equal names in
// other test files do not clash.
const Uint128 BIZ = Uint128::from_u64(77);

BusinessDocuments business_numbers() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

// The number is part of the content, so a test can tell whose PDF came out and not just that there
// is one.
std::string pdf_text(int n) { return "%PDF-1.4\n% document " + std::to_string(n) + "\n%%EOF\n"; }

// Sets the month the document is filed in, which can differ from its issue month. It works on a
// copy and returns that, so the argument passed in keeps its metadata.
Json with_period(Json dte, const std::string& period) {
    JsonReaderDteModel::_ensure_internal(dte)["current_period"] = period;
    return dte;
}

class ExtractionTest : public ::testing::Test {
protected:
    // Both folders lie beside the data folder and not in it, so tree(out) lists nothing of the
    // store itself.
    void SetUp() override {
        incoming = env.data().parent_path() / "incoming";
        out = env.data().parent_path() / "out";
    }
    // The caller owns the model. No controller is set on it, so extraction has to find the PDFs of
    // other months without one.
    std::unique_ptr<JsonReaderDteModel> open(std::string year, std::string month) {
        return std::make_unique<JsonReaderDteModel>(Session::instance(), year, month, BIZ, business_numbers());
    }
    // Stores the plain PDF of document `n` encrypted in that model's category folder.
    void store_pdf(JsonReaderDteModel& model, const std::string& category, int n) {
        // The same source file is overwritten for each document. The last argument of
        // save_encrypted_pdf is its name without the extension, so "plain" here must match
        // plain.pdf.
        fx::write_bytes(incoming / "plain.pdf", pdf_text(n));
        ASSERT_TRUE(model.save_encrypted_pdf(incoming, category, fx::code_for(n), "plain"));
    }
    // Declared before the paths because SetUp derives both from it.
    fx::StoreEnvironment env;
    fs::path incoming, out;
};

}  // namespace

TEST_F(ExtractionTest, AMonthGoesOutAsJsonCopiesWithDecryptedPdfs) {
    auto march = open("2024", "03");
    std::vector<Json> docs;
    for (int n = 1; n <= 3; ++n) docs.push_back(with_period(fx::build_dte({.code = fx::code_for(n)}), "2024-03"));
    docs[0].as_object()["emisor"].as_object()["nombre"] = "Panadería Ñandú";
    // Document 2 gets no PDF. A missing PDF is no failure: the result is ok with an empty message,
    // and only its JSON comes out.
    store_pdf(*march, "PURCHASES", 1);
    store_pdf(*march, "PURCHASES", 3);
    // Taken before the extraction, to show afterwards that the documents passed in were not
    // changed.
    const std::vector<Json> before = docs;

    const auto flat = march->extract_dtes(docs, out / "flat", false, "month", "PURCHASES");
    ASSERT_TRUE(flat.ok) << flat.message;
    EXPECT_EQ(flat.message, "");
    const std::string c1 = fx::code_for(1), c2 = fx::code_for(2), c3 = fx::code_for(3);
    EXPECT_EQ(tree(out / "flat"),
              (std::set<std::string>{c1 + ".json", c2 + ".json", c3 + ".json", c1 + ".pdf", c3 + ".pdf"}));
    EXPECT_EQ(fx::read_bytes(out / "flat" / (c1 + ".pdf")), pdf_text(1));
    EXPECT_EQ(fx::read_bytes(out / "flat" / (c3 + ".pdf")), pdf_text(3));

    // Indented by 4, non-ASCII as it is, without the metadata; the caller's documents keep theirs.
    const std::string text = fx::read_bytes(out / "flat" / (c1 + ".json"));
    EXPECT_NE(text.find("Panadería Ñandú"), std::string::npos);
    // Eight spaces before "version" show the indent at the second level, and its place right after
    // "identificacion" shows that the order of the keys is kept.
    EXPECT_NE(text.find("\n    \"identificacion\": {\n        \"version\""), std::string::npos);
    EXPECT_EQ(text.find("_fiscora"), std::string::npos);
    // Apart from the removed metadata the copy must equal the document in full, so the comparison
    // is made on the parsed JSON.
    Json expected = docs[0];
    expected.as_object().erase("_fiscora");
    EXPECT_EQ(json_text::parse(text), expected);
    EXPECT_EQ(docs, before);

    // Without a category each document's own decides; sub-folders split the kinds;
    // files already there are replaced.
    fx::write_bytes(out / "sub" / "JSON" / (c2 + ".json"), "old");
    const auto sub = march->extract_dtes(docs, out / "sub", true);
    ASSERT_TRUE(sub.ok) << sub.message;
    EXPECT_EQ(tree(out / "sub"), (std::set<std::string>{"JSON/" + c1 + ".json", "JSON/" + c2 + ".json",
                                                        "JSON/" + c3 + ".json", "PDF/" + c1 + ".pdf",
                                                        "PDF/" + c3 + ".pdf"}));
    // Parsing would fail on the "old" text, so this also proves that the file was replaced.
    EXPECT_EQ(json_text::parse(fx::read_bytes(out / "sub" / "JSON" / (c2 + ".json"))).at("identificacion").at("codigoGeneracion"),
              Json(c2));

    // The list's view records extract the documents they stand for.
    std::vector<DteDTO> views;
    for (const auto& d : docs) views.emplace_back(d, "_purchases");
    ASSERT_TRUE(march->extract_dtes(views, out / "views").ok);
    EXPECT_EQ(tree(out / "views"), tree(out / "flat"));
    // Byte for byte the same as the copy made from the document itself, so a view record loses
    // nothing on the way.
    EXPECT_EQ(fx::read_bytes(out / "views" / (c1 + ".json")), text);
}

TEST_F(ExtractionTest, AYearGoesOutByIssueMonthWithPdfsFromTheMonthTheyAreFiledIn) {
    auto january = open("2024", "01");
    auto april = open("2024", "04");
    // A sale of January, a purchase issued in March but filed in April, a
    // purchase of March without metadata, and one whose issue date is too short.
    const Json sale = with_period(fx::build_dte({.type = "03", .code = fx::code_for(1), .date = "2024-01-10",
                                                 .issuer = fx::business_party(), .receiver = fx::supplier_party()}),
                                  "2024-01");
    const Json late = with_period(fx::build_dte({.code = fx::code_for(2), .date = "2024-03-28"}), "2024-04");
    // Without metadata there is no filing month to read. Issue month and model month are both
    // March here, and that is where its PDF is stored.
    const Json plain = fx::build_dte({.code = fx::code_for(3), .date = "2024-03-02"});
    Json odd = fx::build_dte({.code = fx::code_for(4)});
    // Four characters hold no month, so this document is expected in folder 00 instead of ending
    // the run.
    odd.as_object()["identificacion"].as_object()["fecEmi"] = "2024";
    store_pdf(*january, "SALES_CONTRIBUTOR", 1);
    store_pdf(*april, "PURCHASES", 2);
    auto march = open("2024", "03");
    store_pdf(*march, "PURCHASES", 3);
    // A PDF of the same code in the issue month is not the filed one.
    fx::write_bytes(incoming / "plain.pdf", "%PDF-1.4 of the wrong month");
    // Document 2 now has a PDF in March and one in April with different content. Its
    // current_period is 2024-04, so the one from April must come out, though it is written to
    // folder 03 after the issue date.
    ASSERT_TRUE(march->save_encrypted_pdf(incoming, "PURCHASES", fx::code_for(2), "plain"));

    // The documents are passed out of date order, and the model used is that of March for all of
    // them: the folder follows each document and not the model.
    const auto result = march->extract_dtes({plain, sale, late, odd}, out, false, "year");
    ASSERT_TRUE(result.ok) << result.message;
    const std::string c1 = fx::code_for(1), c2 = fx::code_for(2), c3 = fx::code_for(3), c4 = fx::code_for(4);
    EXPECT_EQ(tree(out), (std::set<std::string>{"01/" + c1 + ".json", "01/" + c1 + ".pdf", "03/" + c2 + ".json",
                                                "03/" + c2 + ".pdf", "03/" + c3 + ".json", "03/" + c3 + ".pdf",
                                                "00/" + c4 + ".json"}));
    EXPECT_EQ(fx::read_bytes(out / "01" / (c1 + ".pdf")), pdf_text(1));
    EXPECT_EQ(fx::read_bytes(out / "03" / (c2 + ".pdf")), pdf_text(2));

    // Cleared so that the next listing shows the second run alone.
    fs::remove_all(out);
    const auto sub = march->extract_dtes({sale, late}, out, true, "year");
    ASSERT_TRUE(sub.ok) << sub.message;
    // The month folder comes first and the split into JSON and PDF lies inside it.
    EXPECT_EQ(tree(out), (std::set<std::string>{"01/JSON/" + c1 + ".json", "01/PDF/" + c1 + ".pdf",
                                                "03/JSON/" + c2 + ".json", "03/PDF/" + c2 + ".pdf"}));
}

TEST_F(ExtractionTest, TheFirstFailureEndsTheExtractionAndKeepsWhatWasWritten) {
    auto march = open("2024", "03");
    // A stored PDF that does not decrypt.
    fx::write_bytes(*march->pdf_path("PURCHASES", fx::code_for(2)), "not encrypted");
    const std::vector<Json> docs{fx::build_dte({.code = fx::code_for(1)}), fx::build_dte({.code = fx::code_for(2)}),
                                 fx::build_dte({.code = fx::code_for(3)})};
    // No category is given and the documents have no metadata, yet the PDF under PURCHASES is
    // found, as the decryption error shows.
    const auto broken = march->extract_dtes(docs, out);
    EXPECT_FALSE(broken.ok);
    EXPECT_NE(broken.message.find("could not be decrypted"), std::string::npos) << broken.message;
    // The JSON of a document is written before its PDF is tried, so document 2 leaves its JSON
    // behind. Document 3 is not reached.
    EXPECT_EQ(tree(out), (std::set<std::string>{fx::code_for(1) + ".json", fx::code_for(2) + ".json"}));

    // A generation code that cannot name a file writes nothing outside the folder.
    Json evil = fx::build_dte();
    evil.as_object()["identificacion"].as_object()["codigoGeneracion"] = "../../escape";
    const auto refused = march->extract_dtes({evil}, out / "evil");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.message.find("cannot name a file"), std::string::npos) << refused.message;
    EXPECT_TRUE(tree(out / "evil").empty());
    // From out/evil, "../../escape" leads to the parent of out, so this is where the file would
    // land if the code were joined to the path as it is.
    EXPECT_FALSE(fs::exists(out.parent_path() / "escape.json"));
}

// ---------------------------------------------------------------- the sheet

namespace {

// Seventeen headers fill columns A to Q. The checks below depend on this order: the date is in E,
// the identification in F, the name in G, the amounts in H to P and the state in Q.
JsonReaderDteModel::ExtractHeaders list_headers() {
    const char* texts[] = {"Tipo", "Documento", "Código", "Control", "Fecha", "NIT/DUI", "Nombre", "Neto", "IVA",
                           "Retenido", "Percibido", "Renta", "FOVIAL", "COTRANS", "Otros", "Total", "Estado"};
    JsonReaderDteModel::ExtractHeaders headers;
    for (std::size_t i = 0; i < std::size(texts); ++i) headers.emplace_back("k" + std::to_string(i), texts[i]);
    return headers;
}

// A column without a recorded width makes at() throw, so the test fails instead of comparing with
// zero.
double width_of(const Json& book, const char* column) { return book.at("widths").at(column).to_number<double>(); }

}  // namespace

TEST(DocumentSheet, RowsBecomeATableWithTotalsFormatsAndTexts) {
    fx::TempDir dir;
    const fs::path path = dir.path() / "lista.xlsx";
    using Row = JsonReaderDteModel::ExtractRow;
    // The first row fills all seventeen cells and mixes numbers, a number as text and an empty
    // value among its amounts. The second stops after eight cells, at column H.
    std::vector<Row> rows{
        {std::string("03"), std::string("CCF"), fx::code_for(1), std::string("DTE-03-1"), std::string("05/03/2024"),
         std::string("06141234567890"), std::string("=HYPERLINK(\"http://x\",\"y\")"), 100.5, 13.07, std::string("1"),
         std::monostate{}, 0.0, 0.0, 0.0, 0.0, 114.57, std::string("PROCESADO")},
        {std::string("01"), std::string("FE"), fx::code_for(2), std::string("DTE-01-2"),
         std::string("2024-03-15T10:20:30"), 12345.0, std::string("Panadería Ñandú"), std::string("20.25")},
    };
    const auto result = JsonReaderDteModel::extract_dtes_as_excel(rows, list_headers(), path);
    ASSERT_TRUE(result.ok) << result.message;
    const Json book = fixtures::read_workbook(path);
    ASSERT_FALSE(book.as_object().contains("error")) << book;

    // One header and two data rows. The totals in row 4 stay outside the table, so they are not
    // sorted or filtered with the data.
    EXPECT_EQ(book.at("tables"), json_text::parse(R"([["A1:Q3", "TableStyleMedium2"]])"));
    EXPECT_EQ(book.at("height").to_number<double>(), 40.0);
    // Headers wrap and are centred both ways.
    EXPECT_EQ(fixtures::workbook_cell(book, "A1", 7),
              json_text::parse(R"(["Tipo", "s", "General", false, true, "center", "center"])"));
    EXPECT_EQ(fixtures::workbook_cell(book, "Q1").at(0), "Estado");

    // Dates from either text form, the identification as text, the amounts as numbers.
    EXPECT_EQ(fixtures::workbook_cell(book, "E2").at(0), "2024-03-05");
    EXPECT_EQ(fixtures::workbook_cell(book, "E2").at(1), "d");
    EXPECT_EQ(fixtures::workbook_cell(book, "E2").at(2), "dd/mm/yyyy");
    // The time after the T is dropped.
    EXPECT_EQ(fixtures::workbook_cell(book, "E3").at(0), "2024-03-15");
    // As a number this would lose its leading zero, which is why the column is written as text.
    EXPECT_EQ(fixtures::workbook_cell(book, "F2").at(0), "06141234567890");
    EXPECT_EQ(fixtures::workbook_cell(book, "F2").at(1), "s");
    EXPECT_EQ(fixtures::workbook_cell(book, "F2").at(2), "@");
    // A number in this column becomes text too, with the decimal part it has as a double.
    EXPECT_EQ(fixtures::workbook_cell(book, "F3").at(0), "12345.0");
    EXPECT_EQ(fixtures::workbook_cell(book, "F3").at(1), "s");
    EXPECT_EQ(fixtures::workbook_cell(book, "H2").at(0).to_number<double>(), 100.5);
    EXPECT_EQ(fixtures::workbook_cell(book, "H2").at(2), "0.00");
    // Given as the text "20.25", but written as a number, since a text cell would be left out of
    // the sum below.
    EXPECT_EQ(fixtures::workbook_cell(book, "H3").at(0).to_number<double>(), 20.25);
    EXPECT_EQ(fixtures::workbook_cell(book, "J2").at(0).to_number<double>(), 1.0);
    EXPECT_EQ(fixtures::workbook_cell(book, "J2").at(1), "n");
    EXPECT_EQ(fixtures::workbook_cell(book, "K2").at(0).to_number<double>(), 0.0);  // nothing is zero
    EXPECT_EQ(fixtures::workbook_cell(book, "I3").at(0).to_number<double>(), 0.0);  // short rows are padded
    // A name that looks like a formula stays a text.
    EXPECT_EQ(fixtures::workbook_cell(book, "G2").at(0), "=HYPERLINK(\"http://x\",\"y\")");
    EXPECT_EQ(fixtures::workbook_cell(book, "G2").at(1), "s");
    EXPECT_EQ(fixtures::workbook_cell(book, "G3").at(0), "Panadería Ñandú");

    // TOTAL in bold under the name column, SUBTOTAL(109) over each amount column.
    EXPECT_EQ(fixtures::workbook_cell(book, "G4").at(0), "TOTAL");
    EXPECT_EQ(fixtures::workbook_cell(book, "G4").at(3), Json(true));
    // Function 109 adds up visible rows only, so the totals follow the filter of the table. The
    // range leaves out the header and the total row itself.
    EXPECT_EQ(fixtures::workbook_cell(book, "H4").at(0), "=SUBTOTAL(109,H2:H3)");
    EXPECT_EQ(fixtures::workbook_cell(book, "H4").at(1), "f");
    EXPECT_EQ(fixtures::workbook_cell(book, "H4").at(2), "0.00");
    EXPECT_EQ(fixtures::workbook_cell(book, "P4").at(0), "=SUBTOTAL(109,P2:P3)");
    // The state is no amount, so its column gets no total.
    EXPECT_TRUE(fixtures::workbook_cell(book, "Q4").is_null());
    EXPECT_EQ(book.at("max_row"), Json(4));

    // Amount columns 15 wide; the others fit their header and first two rows, plus 2
    // (openpyxl reads libxlsxwriter's widths with its padding of about 0.71).
    EXPECT_NEAR(width_of(book, "H"), 15.71, 0.05);
    EXPECT_NEAR(width_of(book, "P"), 15.71, 0.05);
    // The formula-like text has 26 characters and is longer than both the header and the name in
    // the second row.
    EXPECT_NEAR(width_of(book, "G"), 26 + 2 + 0.71, 0.05);  // the HYPERLINK text
    // The second row's text has 19 characters with its time, but the width counts the 10 of the
    // date that is shown.
    EXPECT_NEAR(width_of(book, "E"), 10 + 2 + 0.71, 0.05);  // a date as "YYYY-MM-DD"
    // The header decides here, as the values "03" and "01" have only two characters.
    EXPECT_NEAR(width_of(book, "A"), 4 + 2 + 0.71, 0.05);   // "Tipo"
}

TEST(DocumentSheet, NoRowsStillGiveTheHeaderAnEmptyRowAndTheTotals) {
    fx::TempDir dir;
    const fs::path path = dir.path() / "vacia.xlsx";
    const auto result = JsonReaderDteModel::extract_dtes_as_excel(std::vector<DteRow>{}, list_headers(), path);
    ASSERT_TRUE(result.ok) << result.message;
    const Json book = fixtures::read_workbook(path);
    ASSERT_FALSE(book.as_object().contains("error")) << book;
    // A table needs at least one data row, so an empty row 2 is included and the totals move to
    // row 3.
    EXPECT_EQ(book.at("tables"), json_text::parse(R"([["A1:Q2", "TableStyleMedium2"]])"));
    EXPECT_EQ(fixtures::workbook_cell(book, "A1").at(0), "Tipo");
    EXPECT_TRUE(fixtures::workbook_cell(book, "A2").is_null());
    EXPECT_EQ(fixtures::workbook_cell(book, "G3").at(0), "TOTAL");
    // The range covers the one empty row, so the formula stays valid and does not refer to its own
    // cell.
    EXPECT_EQ(fixtures::workbook_cell(book, "H3").at(0), "=SUBTOTAL(109,H2:H2)");
    EXPECT_EQ(book.at("max_row"), Json(3));
}

TEST(DocumentSheet, FailuresAnswerTheirText) {
    fx::TempDir dir;
    // The folder "no" does not exist. The writer reports the failure and must not create the
    // folder.
    const auto no_folder =
        JsonReaderDteModel::extract_dtes_as_excel(std::vector<DteRow>{}, list_headers(), dir.path() / "no" / "x.xlsx");
    EXPECT_FALSE(no_folder.ok);
    EXPECT_FALSE(no_folder.message.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "no"));

    // An amount that is no number.
    const std::vector<DteRow> rows{{std::string("01"), std::string(""), std::string(""), std::string(""),
                                    std::string("x"), std::string(""), std::string(""), std::string("abc")}};
    const auto bad = JsonReaderDteModel::extract_dtes_as_excel(rows, list_headers(), dir.path() / "y.xlsx");
    EXPECT_FALSE(bad.ok);
    // The message quotes the value, so the user can find the cell.
    EXPECT_NE(bad.message.find("abc"), std::string::npos) << bad.message;
    // A text that is no date stays a text.
    const std::vector<DteRow> texts{{std::string("01"), std::string(""), std::string(""), std::string(""),
                                     std::string("sin fecha"), std::string("")}};
    ASSERT_TRUE(JsonReaderDteModel::extract_dtes_as_excel(texts, list_headers(), dir.path() / "z.xlsx").ok);
    const Json book = fixtures::read_workbook(dir.path() / "z.xlsx");
    ASSERT_FALSE(book.as_object().contains("error")) << book;
    EXPECT_EQ(fixtures::workbook_cell(book, "E2").at(0), "sin fecha");
    EXPECT_EQ(fixtures::workbook_cell(book, "E2").at(1), "s");
}
