/*
 * Exercises a monthly document store for one business: a period file of encrypted records, the
 * metadata kept inside each document, and encrypted PDFs filed by category. PeriodModelTest
 * supplies the store environment and a helper that opens models, and PdfTest adds a ready 2024-03
 * model and a folder of incoming files. Data goes in through a record insert or a PDF save and is
 * then checked both as bytes on disk and through the model's own readers. Rejected input is
 * checked by comparing folder listings taken before and after the calls. Tests that need no store
 * call the model's static functions directly.
 */
#include "fiscora/models/json_reader_dte_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/credential_store.h"
#include "fixtures/dte_builders.h"
#include "fixtures/file_bytes.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace fx = fiscora::fixtures;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Lists files and folders below root as relative paths, so two snapshots compare equal when
// nothing was created, removed or renamed. Changed file contents do not show up. The root must
// exist, because the directory iterator throws otherwise.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root))
        entries.insert(fs::relative(e.path(), root).generic_string());
    return entries;
}

// The decimal form of this id is the folder name that dtes() expects, so the two must change
// together.
const Uint128 BIZ = Uint128::from_u64(123);

BusinessDocuments business_numbers() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

// GoogleTest builds a new fixture object for each test, so env is constructed before the body runs
// and outlives the models held there as locals.
class PeriodModelTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    // Year and month are passed on exactly as given, so tests can try "4", "13" or "../x". An
    // exception from the constructor passes through make_unique to the caller.
    std::unique_ptr<JsonReaderDteModel> open(std::string year = "2024", std::string month = "03") {
        return std::make_unique<JsonReaderDteModel>(Session::instance(), year, month, BIZ, business_numbers());
    }
    fs::path dtes() const { return env.data() / "123" / "DTES"; }
};

}  // namespace

TEST_F(PeriodModelTest, BuildingAModelCreatesThePeriodFileAndHistoryFolder) {
    auto model = open();
    EXPECT_TRUE(fs::is_regular_file(dtes() / "2024" / "dte-2024-03.json"));
    EXPECT_TRUE(fs::is_directory(dtes() / "history"));
    EXPECT_EQ(model->period_file_path(), dtes() / "2024" / "dte-2024-03.json");
    EXPECT_EQ(model->month, "03");
    // Every model of a business shares one purchase-history cache entry.
    auto other = open("2024", "4");
    // The one-digit "4" is padded to "04", the form used in period file names.
    EXPECT_EQ(other->month, "04");
    EXPECT_EQ(model->_history_cache, other->_history_cache);
}

// The spellings differ in case, hyphens and braces but hold the same 32 hexadecimal digits, which
// are read as one 128-bit integer. Equal ids let a document be found under whichever of these
// spellings a caller has.
TEST_F(PeriodModelTest, DocumentIdIsTheIntegerOfTheGenerationCode) {
    for (std::string_view code : {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
                                  "{123e4567-e89b-12d3-a456-426614174000}"}) {
        const auto id = DocumentManager::guuid_as_int(code);
        ASSERT_TRUE(id) << code;
        EXPECT_EQ(id->to_string(), "24249434048109030647017182301789831168") << code;
    }
    // These are valid hexadecimal digits, but 3 of them instead of 32, so the result is empty
    // rather than a small number.
    EXPECT_FALSE(DocumentManager::guuid_as_int("ABC"));
}

TEST_F(PeriodModelTest, StoresDocumentsEncryptedUnderTheirDecimalId) {
    auto model = open();
    Json dte = fx::build_dte({.code = "123e4567-e89b-12d3-a456-426614174000"});
    // The returned reference points into dte, so the period becomes part of the document and is
    // encrypted with it. The comparison after reading therefore covers the metadata too.
    JsonReaderDteModel::_ensure_internal(dte)["current_period"] = "2024-03";
    const auto id = *DocumentManager::guuid_as_int("123e4567-e89b-12d3-a456-426614174000");
    model->store()->table().insert(model->make_stored_record(dte).as_object(), id);

    const std::string file = fx::read_bytes(model->period_file_path());
    // The match is on exact text: the id as a quoted decimal key, no spaces, and version ahead of
    // method. Changing the layout of the period file breaks this check even if the data still
    // reads back.
    EXPECT_NE(file.find("\"24249434048109030647017182301789831168\":{\"version\":\"1.0\",\"method\":\"AES-256-GCM\""),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("Distribuidora"), std::string::npos) << "the document must not be stored in clear";

    // The lookup uses another spelling than the one stored, which works because both become the
    // same integer id.
    const auto read = model->get_document("123E4567E89B12D3A456426614174000");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, dte);
    // With no code given, the row is chosen by the id alone.
    const auto text = model->get_document_text(std::nullopt, id);
    ASSERT_TRUE(text);
    EXPECT_EQ(json_text::parse(*text), dte);
    EXPECT_NE(text->find("\n    \"identificacion\": {"), std::string::npos);
    // A malformed code and a well-formed code without a row give the same empty answer.
    EXPECT_FALSE(model->get_document("ABC"));
    EXPECT_FALSE(model->get_document(fx::code_for(77)));

    model->close_db();
    // Closing twice must be harmless, and lookups on a closed model return empty instead of
    // throwing.
    model->close_db();
    EXPECT_FALSE(model->get_document(std::nullopt, id));
    EXPECT_FALSE(model->read_document(id));
}

TEST_F(PeriodModelTest, AnUnreadableRowIsNeverTakenForAnAbsentOne) {
    auto model = open();
    const auto id = *DocumentManager::guuid_as_int(fx::code_for(1));
    model->store()->table().insert(model->make_stored_record(fx::build_dte()).as_object(), id);
    ASSERT_TRUE(model->read_document(id));
    EXPECT_FALSE(model->read_document(*DocumentManager::guuid_as_int(fx::code_for(2))));

    // Another key: the reader that answers nothing on failure says nothing,
    // the one for storing paths raises.
    SecurityModel keys;
    // The model is already open here, so the new key has to take effect for its later reads. The
    // row written under the former key can then no longer be decrypted.
    keys.save_encryption_key(keys.generate_encryption_key());
    EXPECT_FALSE(model->get_document(fx::code_for(1)));
    // A storing caller that took this failure for an absent row could write over a record that
    // still exists, so read_document keeps the two cases apart.
    EXPECT_THROW(model->read_document(id), SecurityError);
}

TEST_F(PeriodModelTest, IssueDatesThatAreNoCalendarDatesNeverBecomePaths) {
    auto model = open();
    // The snapshot starts one level above the data folder, so an entry that "../" placed beside
    // that folder would be seen too. It is taken after open(), which creates files itself.
    const auto before = tree(env.data().parent_path());
    // The dates cover path parts in place of a year, a month above 12, and a day that passes a
    // plain 1 to 31 check although February 2024 has 29 days.
    for (std::string_view date : {"../../x-01-01", "2024-13-01", "2024-02-30"}) {
        Json dte = fx::build_dte({.date = std::string(date)});
        const auto period = JsonReaderDteModel::get_document_period(dte);
        EXPECT_FALSE(period.ok) << date;
        EXPECT_EQ(period.code, "ERROR_INVALID_DATA") << date;
    }
    // Nor can a period model be opened for such a month.
    EXPECT_THROW(open("2024", "13"), std::invalid_argument);
    EXPECT_THROW(open("../..", "01"), std::invalid_argument);
    EXPECT_THROW(open("2024", "../x"), std::invalid_argument);
    EXPECT_EQ(tree(env.data().parent_path()), before);
    EXPECT_FALSE(fs::exists(dtes() / "2024" / "dte-2024-13.json"));
    EXPECT_FALSE(fs::exists(dtes() / "2024" / "13"));
}

TEST_F(PeriodModelTest, TheIssueDateOfAnOlderInvalidationIsItsFecAnula) {
    // In the older form the date is found under fecAnula. "2023-11-30" then gives year "2023" and
    // month "11", just as a normal issue date would.
    const auto older = fx::build_invalidation({.date = "2023-11-30", .older_form = true});
    EXPECT_EQ(JsonReaderDteModel::get_document_issue_date(older), "2023-11-30");
    const auto period = JsonReaderDteModel::get_document_period(older);
    ASSERT_TRUE(period.ok);
    EXPECT_EQ(period.year, "2023");
    EXPECT_EQ(period.month, "11");
    EXPECT_EQ(JsonReaderDteModel::get_document_issue_date(fx::build_invalidation({.date = "2024-04-02"})),
              "2024-04-02");
    // Only invalidation events fall back to fecAnula.
    Json invoice = fx::build_dte();
    // The invoice now has a valid date, but only under fecAnula. It must count as undated, and the
    // period lookup reports that through its code instead of throwing.
    invoice.as_object()["identificacion"].as_object().erase("fecEmi");
    invoice.as_object()["identificacion"].as_object()["fecAnula"] = "2024-03-01";
    EXPECT_FALSE(JsonReaderDteModel::get_document_issue_date(invoice));
    EXPECT_EQ(JsonReaderDteModel::get_document_period(invoice).code, "ERROR_INVALID_DATA");
}

TEST(PeriodEvents, TargetsWithoutARealDateAreSkippedWithAWarning) {
    auto logger = get_logger("fiscora.models.json_reader_dte_model");
    // The sink keeps the last 8 messages in memory, which is ample for the two warnings expected
    // below.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Each line becomes level, bar, message, so a warning starts with "warning|".
    sink->set_pattern("%l|%v");
    logger->sinks().push_back(sink);

    const auto bad_invalidation = fx::build_invalidation({.target_code = fx::code_for(4), .target_date = "2024-02-30"});
    EXPECT_TRUE(JsonReaderDteModel::get_event_targets(bad_invalidation).empty());
    // 2024 is a leap year, so February 29 is a real date and the target is kept, while February 30
    // above was dropped.
    const auto good_invalidation = fx::build_invalidation({.target_date = "2024-02-29"});
    const auto one = JsonReaderDteModel::get_event_targets(good_invalidation);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].codigo_generacion, fx::code_for(1));
    EXPECT_EQ(one[0].year, "2024");
    EXPECT_EQ(one[0].month, "02");

    // Only the middle entry has an unusable date. It is left out on its own, and the other two
    // keep their order.
    const auto ret = fx::build_return_event({.related = {{"01", fx::code_for(1), "2024-03-01"},
                                                         {"01", fx::code_for(2), "../../x-01-01"},
                                                         {"14", fx::code_for(3), "2024-01-31"}}});
    const auto targets = JsonReaderDteModel::get_event_targets(ret);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].codigo_generacion, fx::code_for(1));
    EXPECT_EQ(targets[1].codigo_generacion, fx::code_for(3));
    EXPECT_EQ(targets[1].month, "01");
    // A document that is no event has no targets and logs nothing, which the count of two lines
    // below confirms.
    EXPECT_TRUE(JsonReaderDteModel::get_event_targets(fx::build_dte()).empty());

    const auto lines = sink->last_formatted();
    // Removes the sink added above and relies on it still being the last one in the list.
    logger->sinks().pop_back();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("warning|", 0), 0u);
    EXPECT_NE(lines[0].find(fx::code_for(4)), std::string::npos);
    EXPECT_NE(lines[0].find("2024-02-30"), std::string::npos);
    EXPECT_NE(lines[1].find(fx::code_for(2)), std::string::npos);
}

TEST(PeriodMetadata, StatusHistoryAppendsOnlyNewEntries) {
    Json dte = fx::build_dte();
    JsonReaderDteModel::_append_status_history(dte, "invalidated", "E1");
    // The same status with the same event code is a duplicate, so the history keeps one entry.
    JsonReaderDteModel::_append_status_history(dte, "invalidated", "E1");
    // This refers to the array inside dte and so sees later appends. The entry reference taken
    // below points at a single element and may dangle once the array grows, so it is read before
    // the next append.
    auto& history = dte.at("_fiscora").at("status_history").as_array();
    ASSERT_EQ(history.size(), 1u);
    const auto& entry = history[0].as_object();
    std::vector<std::string> keys;
    for (const auto& m : entry) keys.emplace_back(m.key());
    // Comparing a vector checks the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "is_return_invalidated", "event_code",
                                              "invalidation_event_code", "timestamp", "description"}));
    EXPECT_EQ(entry.at("description"), "Status changed to invalidated");
    EXPECT_TRUE(entry.at("invalidation_event_code").is_null());
    EXPECT_EQ(entry.at("timestamp").as_string().size(), 26u);  // YYYY-MM-DDTHH:MM:SS.ffffff

    JsonReaderDteModel::_append_status_history(dte, "invalidated", "E2", "Anulado por evento");
    JsonReaderDteModel::_append_status_history(dte, "returned", "R1", std::nullopt, true, "E3");
    // This differs from the previous call only in the flag, yet it is added, so the flag takes
    // part in the duplicate check. The total is 1 + 3 = 4 entries.
    JsonReaderDteModel::_append_status_history(dte, "returned", "R1", std::nullopt, false, "E3");
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].at("description"), "Anulado por evento");

    // Removing by a code also removes entries that name it as the invalidation code.
    JsonReaderDteModel::_remove_status_history_entries(dte, "E3");
    ASSERT_EQ(dte.at("_fiscora").at("status_history").as_array().size(), 2u);
    // Both remaining entries go in one call. Once the list is empty its key is removed too, rather
    // than left holding an empty array.
    JsonReaderDteModel::_remove_status_history_entries(dte, "E1", "E2");
    EXPECT_FALSE(dte.at("_fiscora").as_object().contains("status_history"));
}

TEST(PeriodMetadata, CleaningInternalFieldsKeepsOnlyWhatIsAsked) {
    Json plain = fx::build_dte();
    const Json copy = plain;
    EXPECT_EQ(JsonReaderDteModel::clean_internal_fields(plain), copy);

    Json dte = fx::build_dte();
    auto& meta = JsonReaderDteModel::_ensure_internal(dte);
    meta["current_period"] = "2024-03";
    meta["date_source"] = "DTE";
    // This key is not among those allowed to stay, so the cleaning below must drop it.
    meta["mh_status"] = JsonObject{{"status", "success"}};
    Json kept = dte;
    JsonReaderDteModel::clean_internal_fields(kept, "_fiscora", JsonReaderDteModel::_REINSERT_ALLOWED_META_KEYS());
    EXPECT_EQ(kept.at("_fiscora"), (JsonObject{{"current_period", "2024-03"}, {"date_source", "DTE"}}));
    Json none = fx::build_dte();
    JsonReaderDteModel::clean_internal_fields(none, "_fiscora", JsonReaderDteModel::_REINSERT_ALLOWED_META_KEYS());
    // When a list of keys to keep is passed, the document ends up with a metadata object even if
    // it had none before. Without such a list, the whole object is removed.
    EXPECT_EQ(none.at("_fiscora"), JsonObject{});
    JsonReaderDteModel::clean_internal_fields(dte);
    EXPECT_FALSE(dte.as_object().contains("_fiscora"));
}

// ------------------------------------------------------------------------- PDFs

namespace {

// The model is a member of the derived class, so it is destroyed before the env of the base class
// that it works on.
class PdfTest : public PeriodModelTest {
protected:
    void SetUp() override {
        model = open();
        // The folder lies beside the data folder, so files placed here do not appear in a
        // tree(dtes()) snapshot.
        source = env.data().parent_path() / "incoming";
        fs::create_directories(source);
    }
    fs::path category_file(const char* year, const char* month, const char* category, const std::string& code) {
        return dtes() / year / month / category / (code + ".pdf");
    }
    std::unique_ptr<JsonReaderDteModel> model;
    fs::path source;
    const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << >>\n%%EOF\n";
};

}  // namespace

TEST_F(PdfTest, APurchasePdfIsStoredAsARawBlobInItsCategoryFolder) {
    const std::string code = "6f2c1a7b-3d4e-4a5b-9c8d-000000000001";
    fx::write_bytes(source / "factura.pdf", pdf);
    const Json dte = fx::build_dte({.code = code});
    const auto stored = model->set_pdf(source / "factura.pdf", dte, code);
    const fs::path expected = category_file("2024", "03", "PURCHASES", fx::code_for(1));
    ASSERT_EQ(stored, expected);
    const std::string blob = fx::read_bytes(expected);
    // The stored file is raw binary with a fixed 28 bytes added to the PDF. A text encoding would
    // grow with the size of the content.
    EXPECT_EQ(blob.size(), pdf.size() + 28);
    EXPECT_EQ(blob.find("%PDF"), std::string::npos);
    EXPECT_EQ(model->security().decrypt_file(expected), bytes_of(pdf));

    // The document may be null when a category is named, and "PURCHASES" and "_purchases" lead to
    // the same folder. With a document and no category, the folder is worked out from the
    // document.
    EXPECT_EQ(model->get_pdf_category(nullptr, code, "PURCHASES"), expected);
    EXPECT_EQ(model->get_pdf_category(nullptr, fx::code_for(1), "_purchases"), expected);
    EXPECT_EQ(model->get_pdf_category(&dte, code), expected);
    EXPECT_FALSE(model->get_pdf_category(nullptr, code, "_other_purchases"));

    const fs::path out = source / "copia.pdf";
    model->decrypt_and_save_pdf(out, expected);
    EXPECT_EQ(fx::read_bytes(out), pdf);
    // The source is a plain PDF, which decryption rejects with an exception instead of passing it
    // through.
    EXPECT_THROW(model->decrypt_and_save_pdf(out, source / "factura.pdf"), SecurityError);
}

TEST_F(PdfTest, EncryptedSourcesAreCopiedAndPlainOnesGetFreshNonces) {
    const std::string code = fx::code_for(5);
    const auto blob = *model->security().encrypt_file({}, bytes_of(pdf));
    fx::write_bytes(source / (code + ".pdf"), std::string(blob.begin(), blob.end()));
    // Without a file name the source is looked up as the code plus ".pdf". It is already
    // encrypted, so it is copied byte for byte; encrypting it again would leave a blob that needs
    // two decryptions.
    const auto copied = model->save_encrypted_pdf(source, "_purchases", code);
    ASSERT_TRUE(copied);
    EXPECT_EQ(fx::read_bytes(*copied), std::string(blob.begin(), blob.end()));

    fx::write_bytes(source / "plain.pdf", pdf);
    const auto first = model->save_encrypted_pdf(source, "_consumer_sales", fx::code_for(6), "plain");
    ASSERT_TRUE(first);
    // The bytes are read now because the second save goes to the same path and replaces them.
    const std::string first_blob = fx::read_bytes(*first);
    const auto second = model->save_encrypted_pdf(source, "_consumer_sales", fx::code_for(6), "plain");
    ASSERT_TRUE(second);
    EXPECT_NE(fx::read_bytes(*second), first_blob);
    EXPECT_EQ(model->security().decrypt_file(*second), bytes_of(pdf));

    // No category: the OTHER_PURCHASES folder.
    const auto other = model->save_encrypted_pdf(source, "", fx::code_for(7), "plain");
    EXPECT_EQ(other, category_file("2024", "03", "OTHER_PURCHASES", fx::code_for(7)));
    // Missing or empty sources store nothing.
    EXPECT_FALSE(model->save_encrypted_pdf(source, "_purchases", fx::code_for(8), "absent"));
    fx::write_bytes(source / "empty.pdf", "");
    EXPECT_FALSE(model->save_encrypted_pdf(source, "_purchases", fx::code_for(8), "empty"));
    EXPECT_FALSE(fs::exists(category_file("2024", "03", "PURCHASES", fx::code_for(8))));
}

TEST_F(PdfTest, CodesAndCategoriesThatCannotNameAFileStoreNothing) {
    fx::write_bytes(source / "plain.pdf", pdf);
    const auto before = tree(dtes());
    EXPECT_FALSE(model->save_encrypted_pdf(source, "_purchases", "../../../../evil", "plain"));
    EXPECT_FALSE(model->save_encrypted_pdf(source, "_purchases", "ABC", "plain"));
    EXPECT_FALSE(model->save_encrypted_pdf(source, "../../x", fx::code_for(1), "plain"));
    // This path leads back to the existing plain.pdf, so the refusal is due to the path parts in
    // the name and not to a missing file.
    EXPECT_FALSE(model->save_encrypted_pdf(source, "_purchases", fx::code_for(1), "../incoming/plain"));
    EXPECT_FALSE(model->move_pdf("_purchases", "../../evil", "2024", "04").ok);
    EXPECT_EQ(tree(dtes()), before);
}

TEST_F(PdfTest, AnImportedJsonPairsWithItsPdfWhateverTheCase) {
    const fs::path mailbox = source / "mail";
    fx::write_bytes(source / "ABC.json", "{}");
    fx::write_bytes(source / "abc.PDF", pdf);
    fs::create_directories(mailbox);
    PdfListing listing;
    JsonReaderDteModel::add_pdf_listing(listing, source);
    // Names are listed in lower case, so "abc.PDF" is found as "abc.pdf" and can pair with
    // "ABC.json".
    ASSERT_TRUE(listing.at(JsonReaderDteModel::pdf_listing_key(source)).contains("abc.pdf"));

    const auto stored = model->set_pdf_filename_json_directory(source / "ABC.json", "_purchases", listing, fx::code_for(1));
    ASSERT_EQ(stored, category_file("2024", "03", "PURCHASES", fx::code_for(1)));
    EXPECT_EQ(model->security().decrypt_file(*stored), bytes_of(pdf));

    // A PDF folder without a listing entry falls back to the JSON file's own folder.
    const auto fallback = model->set_pdf_filename_json_directory(source / "ABC.json", "SALES_CONTRIBUTOR", listing,
                                                                 fx::code_for(2), mailbox);
    EXPECT_EQ(fallback, category_file("2024", "03", "SALES_CONTRIBUTOR", fx::code_for(2)));
    EXPECT_FALSE(model->set_pdf_filename_json_directory(source / "XYZ.json", "_purchases", listing, fx::code_for(3)));
}

TEST_F(PdfTest, MovesAndDeletesFollowTheDocument) {
    fx::write_bytes(source / "plain.pdf", pdf);
    const std::string code = fx::code_for(1);
    ASSERT_TRUE(model->save_encrypted_pdf(source, "PURCHASES", code, "plain"));
    // The target month "4" is padded, so the file lands in folder "04".
    const auto moved = model->move_pdf("_purchases", code, "2024", "4");
    EXPECT_TRUE(moved.ok);
    EXPECT_EQ(moved.message, "The PDF file was moved successfully");
    EXPECT_TRUE(fs::exists(category_file("2024", "04", "PURCHASES", code)));
    EXPECT_FALSE(fs::exists(category_file("2024", "03", "PURCHASES", code)));
    // This model still stands for March, where the file no longer is, so a repeated move fails
    // with a message and leaves the April copy alone.
    const auto again = model->move_pdf("_purchases", code, "2024", "04");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message, "The PDF file does not exist in the current period");

    // Deleting works on the model's own period, so the moved file needs a model opened for April.
    auto april = open("2024", "04");
    const Json dte = fx::build_dte({.code = code});
    const auto deleted = april->delete_pdf(&dte, code);
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.message, "The pdf was deleted");
    EXPECT_FALSE(fs::exists(category_file("2024", "04", "PURCHASES", code)));
    EXPECT_EQ(april->delete_pdf(&dte, code).message, "The pdf was not deleted");
    // A document of no category of the business has no PDF folder.
    const Json foreign = fx::build_dte({.receiver = fx::consumer_party()});
    EXPECT_FALSE(april->delete_pdf(&foreign, code).ok);
    EXPECT_FALSE(april->set_pdf(source / "plain.pdf", foreign, code));
}

TEST_F(PdfTest, SaveJsonWritesTheDocumentWithoutItsMetadata) {
    Json dte = fx::build_dte();
    dte.as_object()["emisor"].as_object()["nombre"] = "Panadería Ñandú";
    JsonReaderDteModel::_ensure_internal(dte)["current_period"] = "2024-03";
    const fs::path out = source / "doc.json";
    // The metadata is stripped from the caller's own object, not from a copy. Code that still
    // needs it must copy the document before saving.
    model->save_json(out, dte);
    EXPECT_FALSE(dte.as_object().contains("_fiscora"));
    const std::string text = fx::read_bytes(out);
    // Accented letters are written as they are, not as escape sequences.
    EXPECT_NE(text.find("Panadería Ñandú"), std::string::npos);
    EXPECT_NE(text.find("\n    \"identificacion\": {\n        \"version\""), std::string::npos);
    EXPECT_EQ(json_text::parse(text), dte);
}
