// Business records, their match rows, e-mail accounts and period locks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fixtures/file_bytes.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;
namespace fs = std::filesystem;

namespace {

// User ids derived from names. ANA's is wider than 64 bits, which the first test asserts before it
// relies on that to check that large numbers survive storage.
const Uint128 ANA = UtilsModel::string_to_uuid_int("ana.contadora");
const Uint128 LUIS = UtilsModel::string_to_uuid_int("luis.auditor");

// Builds one e-mail account. An empty status leaves the member out altogether, so the rule for
// active accounts can be tried on a missing status; an empty token also empties the refresh token,
// while "token" gives "refresh-token".
JsonObject account(const std::string& address, const std::string& status, const std::string& password,
                   const std::string& token) {
    JsonObject out = json_text::parse(R"({"email_provider":"Other","authentication_method":"App Password",
        "imap_server":"imap.example.org","port":993,"security_type":"SSL","expires_at":0,
        "mailboxes":{"INBOX":{"active":1,"source":"receiver","display_name":"Inbox","normalized_name":"INBOX",
        "is_default":1,"server_id":""},"SENT":{"active":1,"source":"sender","display_name":"Sent",
        "normalized_name":"SENT","is_default":1,"server_id":""}}})")
                         .as_object();
    out["email"] = address;
    if (!status.empty()) out["status"] = status;
    out["app_password"] = password;
    out["access_token"] = token;
    out["refresh_token"] = token.empty() ? "" : "refresh-" + token;
    return out;
}

// A record as the settings window writes it; an empty number leaves its document out.
Json business(const std::string& legal_name, const std::string& nrc, const std::string& nit) {
    JsonObject record = json_text::parse(R"({
        "business_information":{"name_legal":"","name_business":"Ferretería El Tornillo","phone_number":"2222-1111",
            "cellphone_number":"7777-1111","economic_activity_code":"46632","business_line":"Venta de herramientas",
            "email_accounts":{}},
        "location":{"country":"El Salvador","department":"06","municipality":"0614","district":"0614",
            "address":"Calle Arce 123"},
        "documents":[],
        "reports":{"signature_prepared_name":"Ana","signature_prepared_role":"Contadora",
            "signature_reviewed_name":"","signature_reviewed_role":"","signature_audited_name":"",
            "signature_audited_role":"","signature_legal_name":"Luis","signature_legal_role":"Representante",
            "signature_iva_name":"Ana","signature_iva_role":"Contadora","watermark_enabled":true,
            "signature_name":"Ana","signature_role":"Contadora"},
        "theme":{"name":"litera","style":"light"},
        "system_key":"svc-key-1"})")
                            .as_object();
    record["business_information"].as_object()["name_legal"] = legal_name;
    auto& documents = record["documents"].as_array();
    // The first number is filed under "Registro de IVA", the second under type "36". With both
    // empty the record has no documents, which is still a valid argument for tests that only look
    // at the id.
    if (!nrc.empty())
        documents.push_back(JsonObject{{"document_type", "Registro de IVA"}, {"document_number", nrc},
                                       {"document_name", legal_name}});
    if (!nit.empty())
        documents.push_back(JsonObject{{"document_type", "36"}, {"document_number", nit}, {"document_name", legal_name}});
    // One active account with a password and no token; tests that need another mix replace or
    // extend this map before registering.
    record["business_information"].as_object()["email_accounts"] =
        JsonObject{{"compras@tornillo.example", account("compras@tornillo.example", "Active", "app-secret", "")}};
    return record;
}

// Recognises the wrapper of an encrypted value. The size check matters: an object with these four
// members and a further one is not accepted.
bool is_field_record(const Json& value) {
    if (!value.is_object()) return false;
    const auto& o = value.as_object();
    return o.size() == 4 && o.contains("version") && o.contains("method") && o.contains("encrypted_at") &&
           o.contains("data");
}

// Runs each test against its own data directory, Spanish texts and a signed-in user. The session
// is shared by the whole process, so SetUp signs ANA in and TearDown clears the user again, or the
// next suite would inherit it. The raw helpers read the store file directly, past the model, to
// check what was really written.
class BusinessModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        sign_in(ANA);
    }
    void TearDown() override { Session::instance().user_id.reset(); }

    void sign_in(const Uint128& user) { Session::instance().user_id = user; }
    // Gives a new model on the same store at each call. Without an id it registers new businesses;
    // with one it edits that business, and saving under another number then moves it.
    JsonReaderBusinessModel model(std::optional<Uint128> business_id = std::nullopt) {
        return JsonReaderBusinessModel(Session::instance(), texts_, business_id);
    }
    fs::path file() const { return (data_.data() / "tenantdb.json"); }
    JsonObject raw() const { return json_text::parse(fixtures::read_bytes(file())).as_object(); }
    // A table that does not exist yet counts as empty, so tests can compare sizes without checking
    // for it first.
    JsonObject raw_table(const char* name) const {
        auto tables = raw();
        return tables.contains(name) ? tables.at(name).as_object() : JsonObject();
    }

    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
};

TEST_F(BusinessModelTest, RegisteringByNitGivesTheIdTheKeysAndTheMessage) {
    auto m = model();
    // The id is the typed number read as an integer, so 06141234567890 becomes 6141234567890. The
    // message, the table key and the folder name all use the form without the leading zero.
    const auto out = m.register_business(business("Tornillos S.A. de C.V.", "", "06141234567890"), "06141234567890");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.message, "Empresa 6141234567890 agregada con éxito");
    ASSERT_TRUE(out.business_id);
    EXPECT_EQ(*out.business_id, Uint128::from_u64(6141234567890ULL));

    const auto businesses = raw_table("_business");
    ASSERT_EQ(businesses.size(), 1u);
    EXPECT_TRUE(businesses.contains("6141234567890"));
    const auto matches = raw_table("_user_business");
    ASSERT_EQ(matches.size(), 1u);
    // A match row's key is the user id's decimal digits followed directly by the business id's,
    // with no separator. It cannot be split again reliably, which is why the row also stores both
    // ids as fields.
    const std::string key = ANA.to_string() + "6141234567890";
    ASSERT_TRUE(matches.contains(key));
    const auto match = m.get_match(*out.business_id, ANA);
    ASSERT_TRUE(match);
    EXPECT_EQ(m.get_user_business_ids(ANA), std::vector<Uint128>(1, *out.business_id));
    EXPECT_TRUE(m.get_user_business_ids(LUIS).empty());
    EXPECT_FALSE(m.get_match(*out.business_id, LUIS));

    // Another write of the file keeps the long key and the user id beyond 64 bits digit for digit.
    ASSERT_NE(ANA.high(), 0u);
    // Any change would do here: it makes the store read the file and write it again, and a user id
    // that went through a floating-point number on the way would come back rounded.
    ASSERT_TRUE(m.set_period_lock_status(*out.business_id, 2024, 1, true));
    const std::string text = fixtures::read_bytes(file());
    // Searches the text of the file and not a parsed value, so that rounding in the parser cannot
    // hide a wrong digit.
    EXPECT_NE(text.find("\"" + key + "\":{\"user_id\":" + ANA.to_string() + ",\"business_id\":6141234567890}"),
              std::string::npos)
        << text;
    const auto reread = json_text::parse(text).at("_user_business").at(key);
    EXPECT_EQ(json_text::big_integer_digits(reread.at("user_id")), ANA.to_string());
    EXPECT_TRUE(model().get_match(*out.business_id, ANA));
}

TEST_F(BusinessModelTest, StoredFormEncryptsMemberByMemberAndKeepsLocksPlain) {
    auto m = model();
    const auto id = *m.register_business(business("Tornillos", "123456", "06141234567890"), "123456").business_id;
    ASSERT_TRUE(m.set_period_lock_status(id, 2024, 3, true));

    const auto record = raw_table("_business").at(id.to_string()).as_object();
    // In these four sections each field is encrypted on its own and the field names stay readable.
    // The account map, the document list and the system key are each encrypted as one value.
    for (const char* member : {"business_information", "location", "reports", "theme"}) {
        SCOPED_TRACE(member);
        ASSERT_TRUE(record.at(member).is_object());
        ASSERT_FALSE(record.at(member).as_object().empty());
        for (const auto& field : record.at(member).as_object()) EXPECT_TRUE(is_field_record(field.value())) << field.key();
    }
    EXPECT_TRUE(is_field_record(record.at("business_information").at("email_accounts")));
    EXPECT_TRUE(is_field_record(record.at("documents")));
    EXPECT_TRUE(is_field_record(record.at("system_key")));
    const auto& locks = record.at("locked_periods");
    // Locks stay in plain JSON. The month key has no leading zero, and with one month locked the
    // year is not marked as fully locked.
    EXPECT_EQ(json_text::compact(locks), R"({"2024":{"is_fully_locked":false,"months":{"3":true}}})");

    const auto read = m.get_business(id);
    ASSERT_TRUE(read);
    // The flag went in as the boolean true and comes back as the text "True", so code that reads
    // it must not expect a boolean.
    EXPECT_EQ(read->at("reports").at("watermark_enabled"), Json("True"));
    EXPECT_EQ(read->at("business_information").at("name_legal"), Json("Tornillos"));
    EXPECT_EQ(read->at("documents").as_array().size(), 2u);
    EXPECT_EQ(read->at("business_information").at("email_accounts").at("compras@tornillo.example").at("app_password"),
              Json("app-secret"));
    EXPECT_EQ(read->at("system_key"), Json("svc-key-1"));
    EXPECT_FALSE(m.get_business(Uint128::from_u64(99)));
}

TEST_F(BusinessModelTest, SecondRegistrationBySameUserChangesNothing) {
    auto m = model();
    const auto first = m.register_business(business("Tornillos", "", "06141234567890"), "06141234567890");
    ASSERT_TRUE(first.ok);
    // The file's bytes are the reference for "nothing changed": even a rewrite with a fresh
    // encryption of the same values would show up as a difference.
    const std::string before = fixtures::read_bytes(file());
    const auto second = model().register_business(business("Otro nombre", "", "06141234567890"), "06141234567890");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.message, "La empresa ya existe");
    // The refusal still names the existing business, since it already belongs to this user. The
    // refusal for another user's business carries no id.
    EXPECT_EQ(second.business_id, first.business_id);
    EXPECT_EQ(fixtures::read_bytes(file()), before);
}

TEST_F(BusinessModelTest, AnotherUserTypingTheSameNumberIsRefusedAndNothingChanges) {
    auto m = model();
    Json data = business("Tornillos", "", "06141234567890");
    data.as_object()["business_information"].as_object()["email_accounts"] = JsonObject{
        {"compras@tornillo.example", account("compras@tornillo.example", "Active", "", "token-ana")}};
    ASSERT_TRUE(m.register_business(data, "06141234567890").ok);
    const std::string before = fixtures::read_bytes(file());

    // Changes the user in the shared session; the models made after this act as LUIS on the store
    // that ANA filled.
    sign_in(LUIS);
    const auto out = model().register_business(business("Tornillos falsos", "", "06141234567890"), "06141234567890");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "La empresa ya está registrada por otro usuario de este equipo");
    EXPECT_FALSE(out.business_id);
    EXPECT_EQ(fixtures::read_bytes(file()), before);

    // Nor can that user change or delete it.
    const Uint128 id = Uint128::from_u64(6141234567890ULL);
    auto foreign = model();
    // Refusals take different forms: the lock call returns false, the token update throws
    // BusinessAccessError, and delete and register return an outcome with ok unset. Callers have
    // to handle each accordingly.
    EXPECT_FALSE(foreign.set_period_lock_status(id, 2024, 1, true));
    EXPECT_THROW(foreign.update_email_access_token(id, "compras@tornillo.example", JsonObject{{"access_token", "x"}}),
                 BusinessAccessError);
    const auto refused = foreign.delete_business(id);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Esta empresa no está vinculada a su usuario");
    // Opening the business by its id gives no more rights than typing its number: the save is
    // refused because LUIS has no match row for it.
    auto edit = model(id);
    EXPECT_FALSE(edit.register_business(business("Cambio", "", "06141234567890"), "06141234567890").ok);
    EXPECT_EQ(fixtures::read_bytes(file()), before);
}

TEST_F(BusinessModelTest, RecordMatchedToNobodyIsLinkedAndTakesTheTypedData) {
    // As the batch import leaves a party's business: a record without match rows.
    {
        auto m = model();
        ASSERT_TRUE(m.register_business(business("Proveedor importado", "", "06141234567890"), "06141234567890").ok);
        // Works on the file through its own storage object, outside the model, because only the
        // match rows have to go while the record stays.
        JSONStorage storage(file());
        storage.transact([](JsonObject& tables) {
            tables["_user_business"].as_object().clear();
            return true;
        });
    }
    sign_in(LUIS);
    auto m = model();
    // With no match row left the record belongs to nobody, so LUIS may take it over: he gets a
    // match row, his data replaces the stored data, and the message is the one for a new business.
    const auto out = m.register_business(business("Proveedor S.A.", "", "06141234567890"), "06141234567890");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.message, "Empresa 6141234567890 agregada con éxito");
    EXPECT_TRUE(m.get_match(*out.business_id, LUIS));
    EXPECT_EQ(m.get_business(*out.business_id)->at("business_information").at("name_legal"), Json("Proveedor S.A."));
}

TEST_F(BusinessModelTest, SavingUnderTheSameIdKeepsLocks) {
    const auto id = *model().register_business(business("Tornillos", "123456", ""), "123456").business_id;
    auto edit = model(id);
    // The locks are not part of the data that the form submits. Saving has to carry them over from
    // the stored record, or an edit would unlock closed periods.
    ASSERT_TRUE(edit.set_year_lock_status(id, 2023, true));
    const auto out = edit.register_business(business("Tornillos Renovados", "123456", ""), "123456");
    EXPECT_TRUE(out.ok);
    // The text ends in a space, and the comparison includes it.
    EXPECT_EQ(out.message, "Empresa 123456 actualizada con éxito ");
    const auto read = edit.get_business(id);
    EXPECT_EQ(read->at("business_information").at("name_legal"), Json("Tornillos Renovados"));
    // Only the whole year was locked, never July by itself, so the lookup has to find the month
    // locked through the year.
    EXPECT_TRUE(JsonReaderBusinessModel::is_period_locked(edit.get_locked_periods(), 2023, 7));
}

TEST_F(BusinessModelTest, ReKeyingMovesTheFolderAndTheMatchAndKeepsLocks) {
    const Uint128 old_id = *model().register_business(business("Tornillos", "123456", ""), "123456").business_id;
    auto edit = model(old_id);
    ASSERT_TRUE(edit.set_period_lock_status(old_id, 2024, 2, true));
    // Gives the business a folder with a file in it, so the test can see that the contents move
    // along and not just the folder's name.
    fs::create_directories(data_.data() / "123456" / "DTES" / "2024");
    std::ofstream(data_.data() / "123456" / "DTES" / "2024" / "dte-2024-02.json") << "{}";

    const auto out = edit.register_business(business("Tornillos", "654321", ""), "654321");
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.business_id, Uint128::from_u64(654321));
    // The model follows the move and now edits 654321; later calls without an id, such as the lock
    // query below, depend on that.
    EXPECT_EQ(edit.business_id(), Uint128::from_u64(654321));
    EXPECT_FALSE(fs::exists(data_.data() / "123456"));
    EXPECT_TRUE(fs::exists(data_.data() / "654321" / "DTES" / "2024" / "dte-2024-02.json"));
    const auto matches = raw_table("_user_business");
    // The old match row is replaced, not joined by a second one, or the user's list would point to
    // a business that is gone.
    EXPECT_EQ(matches.size(), 1u);
    EXPECT_TRUE(matches.contains(ANA.to_string() + "654321"));
    EXPECT_FALSE(edit.business_exists(old_id));
    EXPECT_TRUE(JsonReaderBusinessModel::is_period_locked(edit.get_locked_periods(), 2024, 2));
    EXPECT_EQ(edit.get_business(Uint128::from_u64(654321))->at("reports").at("signature_legal_name"), Json("Luis"));
}

TEST_F(BusinessModelTest, ReKeyingOntoATakenIdIsRefusedBeforeAnythingChanges) {
    const Uint128 mine = *model().register_business(business("Mía", "111", ""), "111").business_id;
    ASSERT_TRUE(model().register_business(business("Otra", "222", ""), "222").ok);
    fs::create_directories(data_.data() / "111");
    fs::create_directories(data_.data() / "333");  // a folder left without a record
    const std::string before = fixtures::read_bytes(file());
    // 222 is taken by a record and 333 only by a folder. Both must be refused before the move
    // starts, since otherwise the files of two businesses would end up mixed.
    for (const char* target : {"222", "333"}) {
        SCOPED_TRACE(target);
        auto edit = model(mine);
        const auto out = edit.register_business(business("Mía", target, ""), target);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, std::string("Otra empresa o carpeta de empresa ya usa el número ") + target);
        // After a refusal the model still edits the old business, so the user can correct the
        // number and save again.
        EXPECT_EQ(edit.business_id(), mine);
        EXPECT_EQ(fixtures::read_bytes(file()), before);
        EXPECT_TRUE(fs::exists(data_.data() / "111"));
    }
}

TEST_F(BusinessModelTest, DeleteRemovesFolderEveryMatchAndTheRecord) {
    auto m = model();
    const Uint128 id = *m.register_business(business("Tornillos", "123456", ""), "123456").business_id;
    const Uint128 other = *m.register_business(business("Otra", "999", ""), "999").business_id;
    // Adds a second user to the same business, so that the delete has to remove every match row of
    // it and not just that of the user who asked.
    ASSERT_TRUE(m.make_match(LUIS, id).ok);  // shared in older data
    fs::create_directories(data_.data() / "123456" / "DTES");
    std::ofstream(data_.data() / "123456" / "DTES" / "x.json") << "{}";

    const auto out = m.delete_business(id);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.message, "Empresa eliminada con éxito");
    EXPECT_FALSE(m.business_exists(id));
    EXPECT_TRUE(m.business_exists(other));
    const auto matches = raw_table("_user_business");
    // Of the three rows only ANA's link to the other business is left.
    EXPECT_EQ(matches.size(), 1u);
    EXPECT_TRUE(m.get_match(other, ANA));
    std::vector<std::string> left;
    // Lists the whole data directory, because a delete first moves the folder to a .trash- name;
    // looking only for the old folder would miss one that was moved but never removed.
    for (const auto& entry : fs::directory_iterator(data_.data())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(std::count(left.begin(), left.end(), "123456"), 0);
    for (const auto& name : left) EXPECT_EQ(name.find(".trash-"), std::string::npos) << name;

    // A second delete finds no record and fails with the general message, not with the one about a
    // business that is not linked to the user.
    const auto again = m.delete_business(id);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message, "Error al eliminar la empresa");
}

#if defined(__linux__)
// Makes a file immutable (nothing may replace it) while it lives; not every
// file system or user may do so.
class ImmutableFile {
public:
    // Reading the flags first serves two ends: a file system without them leaves the object
    // inactive, and the destructor can put back exactly what was there. Opening for reading is
    // enough, as the flags are changed through ioctl and not by writing.
    explicit ImmutableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
        int locked = flags_ | FS_IMMUTABLE_FL;
        active_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &locked) == 0;
    }
    // Restores the flags only if they were changed. The file must become writable again before the
    // temporary directory is cleaned up, since an immutable file cannot be deleted.
    ~ImmutableFile() {
        if (active_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool active() const { return active_; }

private:
    int fd_;
    int flags_ = 0;
    bool active_ = false;
};

TEST_F(BusinessModelTest, DeleteThatCannotRemoveTheRecordPutsTheFolderBack) {
    auto m = model();
    const Uint128 id = *m.register_business(business("Tornillos", "123456", ""), "123456").business_id;
    fs::create_directories(data_.data() / "123456" / "DTES");
    std::ofstream(data_.data() / "123456" / "DTES" / "x.json") << "{}";
    const std::string before = fixtures::read_bytes(file());
    // Declared outside the block so that the outcome can be checked once the file has been
    // released.
    BusinessOutcome out;
    {
        ImmutableFile frozen(file());
        // Skipping returns from the test, but the destructor of frozen still runs and closes the
        // file.
        if (!frozen.active()) GTEST_SKIP() << "files cannot be made immutable here";
        out = m.delete_business(id);
    }
    EXPECT_FALSE(out.ok);
    // rfind with position 0 can match only at the start, so this tests for a prefix; the cause
    // that follows differs between systems.
    EXPECT_EQ(out.message.rfind("Error al eliminar la empresa: ", 0), 0u) << out.message;
    EXPECT_EQ(fixtures::read_bytes(file()), before);
    // By the time the write fails the folder may already have been moved aside, so it has to be
    // moved back with its contents. Otherwise the record would stay without its files.
    EXPECT_TRUE(fs::exists(data_.data() / "123456" / "DTES" / "x.json"));
    for (const auto& entry : fs::directory_iterator(data_.data()))
        EXPECT_EQ(entry.path().filename().string().find(".trash-"), std::string::npos);
    EXPECT_TRUE(m.delete_business(id).ok);  // and it goes once the file can be written
}
#endif

TEST_F(BusinessModelTest, LeftoverTrashIsRemovedOnlyOnceItsRecordIsGone) {
    const Uint128 id = *model().register_business(business("Tornillos", "123456", ""), "123456").business_id;
    // The name carries the business id between the prefix and a suffix, which is how a leftover is
    // matched to its record. 123456 still has one, 777 does not.
    fs::create_directories(data_.data() / ".trash-123456-0000abcd");  // a delete still under way
    fs::create_directories(data_.data() / ".trash-777-0000abcd");     // one that ended before its cleanup
    (void)model();
    // Making a model is what cleans up. A folder whose record still exists is kept, because a
    // delete may yet fail and need to move it back.
    EXPECT_TRUE(fs::exists(data_.data() / ".trash-123456-0000abcd"));
    EXPECT_FALSE(fs::exists(data_.data() / ".trash-777-0000abcd"));
    EXPECT_TRUE(model().business_exists(id));
}

TEST_F(BusinessModelTest, MatchRowsNeedBothIdsAndAreNotInsertedTwice) {
    auto m = model();
    EXPECT_EQ(m.make_match(std::nullopt, Uint128::from_u64(5)).message, "Invalid user_id or business_id");
    EXPECT_FALSE(m.make_match(ANA, std::nullopt).ok);
    // Business 5 has no record; a match row needs both ids but does not check that the business
    // exists.
    const auto out = m.make_match(ANA, Uint128::from_u64(5));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.message, "Business added successfully");
    // The missing ids above come back as a failed outcome, but a duplicate row throws from the
    // store, so callers need to be ready for both.
    EXPECT_THROW(m.make_match(ANA, Uint128::from_u64(5)), StoreError);
}

TEST_F(BusinessModelTest, MatchRowsAreRecognisedByTheirFieldsNotByAKeyPrefix) {
    // User 12 with business 345 and user 1 with business 2345 share the key prefix "12"/"1".
    auto m = model();
    // The stored key is "12345", the same that user 12 with business 345 would give. Only the
    // row's own fields tell the two apart.
    ASSERT_TRUE(m.make_match(Uint128::from_u64(1), Uint128::from_u64(2345)).ok);
    EXPECT_TRUE(m.get_user_business_ids(Uint128::from_u64(12)).empty());
    // Mind the order of the arguments: get_match takes the business first, make_match the user
    // first. Both are Uint128, so the compiler does not notice a swap.
    EXPECT_FALSE(m.get_match(Uint128::from_u64(345), Uint128::from_u64(12)));
    EXPECT_EQ(m.get_user_business_ids(Uint128::from_u64(1)), std::vector<Uint128>(1, Uint128::from_u64(2345)));
}

// An account is active only if its status is "Active" and it has a password or a token. A missing
// status counts as inactive, even with a password.
TEST_F(BusinessModelTest, ActiveAccountRule) {
    struct Case {
        const char* status;
        const char* password;
        const char* token;
        bool active;
    } cases[] = {
        {"Active", "app-secret", "", true}, {"Active", "", "token", true},   {"Inactive", "", "token", false},
        {"Active", "", "", false},          {"", "app-secret", "", false},   {"Inactive", "app-secret", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + "/" + c.password + "/" + c.token);
        EXPECT_EQ(JsonReaderBusinessModel::is_email_account_active(account("a@b.example", c.status, c.password, c.token)),
                  c.active);
    }
}

TEST_F(BusinessModelTest, ActiveAccountsAreKeyedByANewEncryptionOfTheAddress) {
    auto m = model();
    Json data = business("Tornillos", "123456", "");
    auto& accounts = data.as_object()["business_information"].as_object()["email_accounts"].as_object();
    // A second account that has a token but is inactive; it must be missing from the default
    // result and appear once inactive accounts are asked for.
    accounts["ventas@tornillo.example"] = account("ventas@tornillo.example", "Inactive", "", "token");
    const Uint128 id = *m.register_business(data, "123456").business_id;

    const auto first = m.get_business_email_accounts(id);
    const auto second = m.get_business_email_accounts(id);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 1u);
    ASSERT_EQ(second->size(), 1u);
    const std::string key1(first->begin()->key()), key2(second->begin()->key());
    // The same address encrypts to a different key on each call, so these keys cannot be compared
    // or looked up. Decrypting them, or asking for plain keys, is the only way to find an account.
    EXPECT_NE(key1, key2);
    SecurityModel security;
    EXPECT_EQ(security.decrypt_hex_field(key1), "compras@tornillo.example");
    EXPECT_EQ(security.decrypt_hex_field(key2), "compras@tornillo.example");

    // The second argument asks for plain addresses as keys, and false as the third, used below,
    // includes inactive accounts.
    const auto plain = m.get_business_email_accounts(id, true);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->contains("compras@tornillo.example"));
    EXPECT_EQ(m.get_business_email_accounts(id, false, false)->size(), 2u);

    Json empty = business("Sin cuentas", "777", "");
    empty.as_object()["business_information"].as_object()["email_accounts"] = JsonObject();
    const Uint128 bare = *m.register_business(empty, "777").business_id;
    // A business without accounts gives an empty optional, while an unknown business throws; the
    // first is an ordinary state and the second an error of the caller.
    EXPECT_FALSE(m.get_business_email_accounts(bare));
    EXPECT_THROW(m.get_business_email_accounts(Uint128::from_u64(4242)), BusinessNotFoundError);
}

TEST_F(BusinessModelTest, AccountUpdatesTokensMailboxIdsAndRemovals) {
    auto m = model();
    const Uint128 id = *m.register_business(business("Tornillos", "123456", ""), "123456").business_id;
    const std::string address = "compras@tornillo.example";

    // Only the members passed in are replaced. The password was not among them and has to survive,
    // as checked below.
    m.update_email_access_token(id, address,
                                JsonObject{{"access_token", "new-token"}, {"expires_at", 1767225600}, {"refresh_token", "r2"}});
    auto stored = m.get_business_email_accounts(id, true, false)->at(address).as_object();
    EXPECT_EQ(stored.at("access_token"), Json("new-token"));
    EXPECT_EQ(stored.at("expires_at"), Json(1767225600));
    EXPECT_EQ(stored.at("app_password"), Json("app-secret"));
    // An unknown address throws here, whereas the two mailbox calls further down return false for
    // an address or business they cannot find.
    EXPECT_THROW(m.update_email_access_token(id, "nadie@x.example", JsonObject{}), BusinessNotFoundError);
    EXPECT_THROW(m.update_email_access_token(Uint128::from_u64(4242), address, JsonObject{}), BusinessNotFoundError);

    // Ids are set only on mailboxes the account already has. SPAM is not one of them, so it is
    // skipped and not created, and the call still succeeds thanks to INBOX.
    EXPECT_TRUE(m.update_email_mailbox_server_ids(id, address, JsonObject{{"INBOX", "INBOX"}, {"SPAM", "[Gmail]/Spam"}}));
    stored = m.get_business_email_accounts(id, true, false)->at(address).as_object();
    EXPECT_EQ(stored.at("mailboxes").at("INBOX").at("server_id"), Json("INBOX"));
    EXPECT_FALSE(stored.at("mailboxes").as_object().contains("SPAM"));
    EXPECT_FALSE(m.update_email_mailbox_server_ids(id, "nadie@x.example", JsonObject{}));

    const std::string before = fixtures::read_bytes(file());
    // None of the named mailboxes exists, so the call reports false and does not write the file at
    // all.
    EXPECT_FALSE(m.delete_email_mailboxes(id, address, {"SPAM", "ARCHIVE"}));
    EXPECT_EQ(fixtures::read_bytes(file()), before);
    // One match is enough for success: SENT goes, the unknown SPAM is ignored, and INBOX is the
    // one mailbox left.
    EXPECT_TRUE(m.delete_email_mailboxes(id, address, {"SENT", "SPAM"}));
    stored = m.get_business_email_accounts(id, true, false)->at(address).as_object();
    EXPECT_EQ(stored.at("mailboxes").as_object().size(), 1u);
    EXPECT_FALSE(m.delete_email_mailboxes(Uint128::from_u64(4242), address, {"INBOX"}));
}

TEST_F(BusinessModelTest, PeriodLocks) {
    auto m = model();
    const Uint128 id = *m.register_business(business("Tornillos", "123456", ""), "123456").business_id;
    // Reads the locks from the store at each call, so the flag is never stale. at() throws if the
    // year has no entry yet, so lock something in that year first.
    auto fully = [&](const char* year) {
        return m.get_locked_periods(id).at(year).at("is_fully_locked").as_bool();
    };
    // Eleven months leave the year open; the twelfth turns on is_fully_locked by itself, and
    // unlocking any month turns it off again.
    for (int month = 1; month <= 11; ++month) ASSERT_TRUE(m.set_period_lock_status(id, 2024, month, true));
    EXPECT_FALSE(fully("2024"));
    ASSERT_TRUE(m.set_period_lock_status(id, 2024, 12, true));
    EXPECT_TRUE(fully("2024"));
    ASSERT_TRUE(m.set_period_lock_status(id, 2024, 5, false));
    EXPECT_FALSE(fully("2024"));

    const JsonObject locks = m.get_locked_periods(id);
    // Year and month are accepted as text or as numbers, and "03" finds the month that is stored
    // as 3.
    EXPECT_TRUE(JsonReaderBusinessModel::is_period_locked(locks, "2024", "03"));
    EXPECT_TRUE(JsonReaderBusinessModel::is_period_locked(locks, 2024, 3));
    EXPECT_FALSE(JsonReaderBusinessModel::is_period_locked(locks, "2024", "05"));
    EXPECT_FALSE(JsonReaderBusinessModel::is_period_locked(locks, 2023, 3));
    EXPECT_FALSE(JsonReaderBusinessModel::is_period_locked(locks, "2024", "13"));

    // Locks the year in one step and then opens March. The other eleven months must stay locked,
    // so opening one month may not simply drop the lock on the year.
    ASSERT_TRUE(m.set_year_lock_status(id, 2025, true));
    ASSERT_TRUE(m.set_period_lock_status(id, 2025, 3, false));
    const JsonObject after = m.get_locked_periods(id);
    EXPECT_FALSE(fully("2025"));
    int locked = 0;
    // Each true adds 1, so the sum is the number of months still locked.
    for (int month = 1; month <= 12; ++month) locked += JsonReaderBusinessModel::is_period_locked(after, 2025, month);
    EXPECT_EQ(locked, 11);

    // An unknown business and a month outside 1 to 12 both give false instead of throwing, and the
    // query for an unknown business returns an empty object.
    EXPECT_FALSE(m.set_period_lock_status(Uint128::from_u64(4242), 2024, 1, true));
    EXPECT_FALSE(m.set_period_lock_status(id, 2024, 13, true));
    EXPECT_TRUE(m.get_locked_periods(Uint128::from_u64(4242)).empty());
}

TEST_F(BusinessModelTest, DocumentsInIdentityOrderAndTheSelectionMap) {
    JsonObject record;
    // Listed out of order on purpose: the result has to be "Registro de IVA", 36, 13 and then
    // other types such as 37, whatever the order in the record.
    record["documents"] = json_text::parse(R"([
        {"document_type":"13","document_number":"01234567-8","document_name":"Ana"},
        {"document_type":"37","document_number":"X1","document_name":"Ana"},
        {"document_type":"36","document_number":"0614-123456-789-0","document_name":"Ana"},
        {"document_type":"Registro de IVA","document_number":"12345-6","document_name":"Ana"}])");
    record["business_information"] = JsonObject{{"name_legal", "Ana López"}, {"name_business", "Tienda Ana"}};
    record["system_key"] = "  svc-9  ";
    const auto documents = JsonReaderBusinessModel::get_business_documents(record);
    ASSERT_TRUE(documents);
    std::vector<std::string> types;
    for (const auto& d : *documents) types.emplace_back(d.at("document_type").as_string());
    EXPECT_EQ(types, (std::vector<std::string>{"Registro de IVA", "36", "13", "37"}));

    const auto selection = JsonReaderBusinessModel::make_business_selection(record, Uint128::from_u64(12345), ANA);
    // The number on display comes from the type 13 document although two others rank before it in
    // the list, and it keeps its hyphen.
    EXPECT_EQ(selection.display_business_id, "01234567-8");
    EXPECT_EQ(selection.primary_document_type, "13");
    // The map goes from number to type. Hyphens are dropped from the keys but leading zeros stay,
    // so 0614-123456-789-0 becomes 06141234567890 and not the shorter integer form used for ids.
    EXPECT_EQ(json_text::compact(Json(selection.business_documents)),
              R"({"123456":"Registro de IVA","06141234567890":"36","012345678":"13","X1":"37"})");
    // The spaces around the stored key are trimmed.
    EXPECT_EQ(selection.system_key, "svc-9");
    EXPECT_EQ(selection.name_legal, "Ana López");

    // With an empty record the id itself serves as the number on display, the type is empty text
    // and the system key is not set, so the selection can be built from incomplete data.
    const auto bare = JsonReaderBusinessModel::make_business_selection(JsonObject{}, Uint128::from_u64(77), ANA);
    EXPECT_EQ(bare.display_business_id, "77");
    EXPECT_EQ(bare.primary_document_type, "");
    EXPECT_FALSE(bare.system_key);
    EXPECT_FALSE(model().get_business_documents(Uint128::from_u64(4242)));
}

TEST_F(BusinessModelTest, BusinessNumbersAsTypedOrAsIntegers) {
    EXPECT_EQ(JsonReaderBusinessModel::business_id_of("06141234567890"), Uint128::from_u64(6141234567890ULL));
    EXPECT_EQ(JsonReaderBusinessModel::business_id_of(Json(42)), Uint128::from_u64(42));
    // A hyphen is refused here and not stripped, unlike in the selection map; only digits make an
    // id. Empty text and negative integers give no id either.
    EXPECT_FALSE(JsonReaderBusinessModel::business_id_of("0614-123"));
    EXPECT_FALSE(JsonReaderBusinessModel::business_id_of(""));
    EXPECT_FALSE(JsonReaderBusinessModel::business_id_of(Json(-3)));
    // A number that gives no id ends in a failed outcome and leaves the table empty.
    const auto out = model().register_business(business("X", "", ""), "12-3");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(model().get_table_business().empty());
    // The constructor has no outcome to return, so a business id it cannot read makes it throw.
    EXPECT_THROW(JsonReaderBusinessModel(Session::instance(), texts_, Json("abc")), std::invalid_argument);
}

}  // namespace
