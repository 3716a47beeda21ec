// User records: registration, sign-in with password hashes, the recovery
// lock and audit list, and the mailbox tables of "emails.json".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/record_ids.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fixtures/file_bytes.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;
using namespace std::chrono_literals;

namespace {

// Fills one complete user record from a fixed text and then sets the two values that vary. Two
// details matter to the tests: the recovery answer has blanks around it and a capital letter, so a
// match against "FIRULAIS" proves it is normalised, and "dte_processing" has no
// "query_interval_range", so sign-in has something to add.
Json user(const std::string& name, const std::string& password) {
    JsonObject record = json_text::parse(R"({
        "username":"","password":"","language":"es","download_location":"/descargas",
        "personal_data":{"names":"Ana","surnames":"López","phone_number":"2222-1111","cellphone_number":"7777-1111",
            "birth_date":"01/02/1990","email":"ana@example.org","email_accounts":{}},
        "location":{"country":"El Salvador","department":"06","municipality":"0614","district":"0614","address":"Calle 1"},
        "documents":[],
        "theme":{"name":"litera","style":"light"},
        "font":{"family":"Segoe UI","size":11},
        "dte_filters":{"include_test_environment":0,"include_unsigned":0,"include_without_reception_stamp":0,
            "enable_detailed_email_logs":false},
        "dte_processing":{"use_email_date_as_reference":0},
        "security":{"encryption_method":"AES-256-GCM","export_decrypted_downloads":0,
            "questions":[{"question":"Mascota","answer":"  Firulais ","created_at":"2024-01-01T00:00:00+00:00",
                          "updated_at":"2024-01-01T00:00:00+00:00"}],
            "locked_until":"","recovery_attempts":[]},
        "onboarding":{"has_created_business":false}})")
                            .as_object();
    record["username"] = name;
    record["password"] = password;
    return record;
}

// Looks at the shape alone: an object with "data" and "encrypted_at" counts as an encrypted field.
// Nothing is decrypted, so a true result says nothing about the value inside.
bool is_field_record(const Json& value) {
    return value.is_object() && value.as_object().contains("data") && value.as_object().contains("encrypted_at");
}

// The session is a singleton that outlives each test, so the signed-in user is cleared both before
// and after; a user left behind would make the "nobody signed in" checks fail in a later test. The
// text store is opened in Spanish, which is why the expected messages are Spanish literals.
class UserModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        Session::instance().user_id.reset();
    }
    void TearDown() override { Session::instance().user_id.reset(); }

    std::unique_ptr<JsonReaderUserModel> model(bool mailboxes = false) {
        auto m = std::make_unique<JsonReaderUserModel>(Session::instance(), texts_, mailboxes);
        // The clock reads now_ at each call, so a test moves time by changing now_ after the model
        // is made. The lambda holds this, so the model must not outlive the fixture.
        m->set_clock([this] { return now_; });
        return m;
    }
    // Reads the file again on each call and goes past the model, so it returns the stored form
    // with its fields still encrypted. A missing table or user makes at() throw, which fails the
    // test.
    JsonObject raw_user(const std::string& name) const {
        const auto tables = json_text::parse(fixtures::read_bytes((data_.data() / "users.json"))).as_object();
        return tables.at("_default").at(JsonReaderUserModel::user_id_of(name).to_string()).as_object();
    }

    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    // 10:00 UTC on a fixed day. The timestamps expected in the recovery attempts are counted from
    // this moment, so changing it means changing them too.
    std::chrono::system_clock::time_point now_ = std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + 10h;
};

TEST_F(UserModelTest, RegistrationKeysCleansAndRefusesRepeats) {
    auto m = model();
    // Pins the id derived from a name. Rows are keyed by it, so a different derivation would no
    // longer find the users already stored.
    EXPECT_EQ(JsonReaderUserModel::user_id_of("admin").to_string(), "248306162431721910071843403046461911090");
    const auto first = m->register_user(user("admin", "Clave.Segura1"));
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, "Usuario registrado con éxito");
    const auto tables = json_text::parse(fixtures::read_bytes((data_.data() / "users.json"))).as_object();
    EXPECT_TRUE(tables.at("_default").as_object().contains("248306162431721910071843403046461911090"));

    // The password differs from the first one, so the refusal rests on the name alone.
    const auto second = m->register_user(user("admin", "Otra.Clave2"));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.message, "El usuario ya existe.");
    // The same name with blanks or a control character is the same user.
    EXPECT_EQ(m->register_user(user(" ad min\t", "x")).message, "El usuario ya existe.");
    // Once blanks and control characters are removed nothing is left of this name, and it is
    // refused for being empty rather than for being taken.
    EXPECT_FALSE(m->register_user(user(" \t\n", "x")).ok);
    EXPECT_EQ(m->register_user(user(" \t\n", "x")).message, "Se requiere nombre de usuario");

    // A name typed with blanks signs in to the same record; "é" composed or not is one name.
    EXPECT_TRUE(m->authenticate_user(" admin ", "Clave.Segura1").ok);
    // Registered with "é" as the single character U+00E9, then signed in with "e" followed by the
    // combining accent U+0301. The bytes differ, so both must be brought to one form before the id
    // is derived.
    ASSERT_TRUE(m->register_user(user("jos\xC3\xA9", "Clave.Segura1")).ok);
    EXPECT_TRUE(m->authenticate_user("jose\xCC\x81", "Clave.Segura1").ok);
    // Two rows, "admin" and "josé": the refused registrations added none.
    EXPECT_EQ(m->get_users().size(), 2u);
}

TEST_F(UserModelTest, StoredFormEncryptsTheListedMembersOnly) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    const auto raw = raw_user("ana");
    EXPECT_EQ(raw.at("username"), Json("ana"));
    EXPECT_TRUE(is_field_record(raw.at("password")));
    EXPECT_TRUE(is_field_record(raw.at("documents")));
    // These four objects are encrypted member by member, not as a whole, so their member names
    // stay readable in the file while each value becomes a field record.
    for (const char* member : {"personal_data", "location", "theme", "font"}) {
        SCOPED_TRACE(member);
        for (const auto& field : raw.at(member).as_object()) EXPECT_TRUE(is_field_record(field.value())) << field.key();
    }
    const auto& security = raw.at("security").as_object();
    // Inside "security" the method name stays in clear while the four members checked next are
    // encrypted one by one.
    EXPECT_EQ(security.at("encryption_method"), Json("AES-256-GCM"));
    for (const char* member : {"questions", "locked_until", "recovery_attempts", "export_decrypted_downloads"})
        EXPECT_TRUE(is_field_record(security.at(member))) << member;
    // The filters are stored in clear. Comparing the compact text also checks that numbers, the
    // boolean and the member order come through unchanged.
    EXPECT_EQ(json_text::compact(raw.at("dte_filters")),
              R"({"include_test_environment":0,"include_unsigned":0,"include_without_reception_stamp":0,"enable_detailed_email_logs":false})");

    // Decrypted: the password and the answer are hash records, nothing in clear.
    const auto record = m->get_user_by_username("ana");
    ASSERT_TRUE(JsonReaderUserModel::is_hash_record(record.at("password")));
    const auto& answer = record.at("security").at("questions").at(0).at("answer");
    ASSERT_TRUE(JsonReaderUserModel::is_hash_record(answer));
    // The answer was registered as "  Firulais ", so neither blanks nor letter case count. The
    // next check drops the last letter and must fail, which shows that the comparison covers the
    // full word.
    EXPECT_TRUE(JsonReaderUserModel::check_answer(answer, "FIRULAIS"));
    EXPECT_FALSE(JsonReaderUserModel::check_answer(answer, "Firulai"));
    EXPECT_EQ(record.at("personal_data").at("surnames"), Json("López"));
    EXPECT_EQ(record.at("security").at("locked_until"), Json(""));
    // An unknown id gives an empty object, not an exception.
    EXPECT_TRUE(m->get_user(Uint128::from_u64(1)).empty());
}

TEST_F(UserModelTest, SamePasswordGivesDifferentSaltsAndHashes) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    ASSERT_TRUE(m->register_user(user("luis", "Clave.Segura1")).ok);
    const auto a = m->get_user_by_username("ana").at("password").as_object();
    const auto b = m->get_user_by_username("luis").at("password").as_object();
    EXPECT_NE(a.at("salt"), b.at("salt"));
    EXPECT_NE(a.at("hash"), b.at("hash"));
    // The iteration count is stored in each hash record next to its salt.
    EXPECT_EQ(a.at("iterations"), Json(JsonReaderUserModel::HASH_ITERATIONS));
}

TEST_F(UserModelTest, SignInSetsTheSessionAndAddsTheQueryInterval) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    // Kept to show that a refused sign-in writes nothing: the file must hold the same bytes
    // afterwards.
    const std::string before = fixtures::read_bytes((data_.data() / "users.json"));
    // One pair has a known name with the password in the wrong letter case, the other an unknown
    // name. Both get the same message and no record, so the answer does not tell which part was
    // wrong.
    for (const auto& [name, password] : {std::pair{"ana", "clave.segura1"}, std::pair{"nadie", "Clave.Segura1"}}) {
        const auto refused = m->authenticate_user(name, password);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.message, "Usuario o contraseña inválidos");
        EXPECT_FALSE(refused.record);
    }
    EXPECT_FALSE(Session::instance().user_id);
    EXPECT_EQ(fixtures::read_bytes((data_.data() / "users.json")), before);

    const auto out = m->authenticate_user("ana", "Clave.Segura1");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.message, "Autenticación exitosa");
    EXPECT_EQ(Session::instance().user_id, JsonReaderUserModel::user_id_of("ana"));
    EXPECT_EQ(m->user_id(), JsonReaderUserModel::user_id_of("ana"));
    // The interval is added to the returned record and, as the next check shows, to the stored one
    // as well, after the member that was already there.
    EXPECT_EQ(json_text::compact(out.record->at("dte_processing").at("query_interval_range")), "[5,10]");
    EXPECT_EQ(json_text::compact(m->get_user_by_username("ana").at("dte_processing")),
              R"({"use_email_date_as_reference":0,"query_interval_range":[5,10]})");
}

TEST_F(UserModelTest, OlderTextPasswordIsAcceptedAndThenStoredAsAHash) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "x")).ok);
    // The older form: the password as text inside its encryption.
    SecurityModel security;
    const Uint128 id = JsonReaderUserModel::user_id_of("ana");
    // Written straight into the table, because registration would turn the password into a hash
    // record.
    JsonDatabase((data_.data() / "users.json")).upsert(id, JsonObject{{"password", security.encrypt_field(Json("Vieja Clave1"))}});
    const JsonObject older = raw_user("ana");

    EXPECT_FALSE(m->authenticate_user("ana", "Vieja Clave2").ok);
    // A failed sign-in must not convert the old password. The whole raw record is compared,
    // encrypted values included, so even encrypting the same text again would show.
    EXPECT_EQ(raw_user("ana"), older);

    // The password is cleaned as names are, so the blank does not count.
    ASSERT_TRUE(m->authenticate_user("ana", "ViejaClave1").ok);
    const auto stored = m->get_user_by_username("ana").at("password");
    ASSERT_TRUE(JsonReaderUserModel::is_hash_record(stored));
    // The hash was made at a sign-in typed without the blank, yet the text with the blank matches
    // it: both are cleaned to "ViejaClave1".
    EXPECT_TRUE(JsonReaderUserModel::check_password(stored, "Vieja Clave1"));
    EXPECT_TRUE(m->authenticate_user("ana", "Vieja Clave1").ok);

    // Digits only come back from the codec as a number and still match.
    JsonDatabase((data_.data() / "users.json")).upsert(id, JsonObject{{"password", security.encrypt_field(Json("12345678"))}});
    EXPECT_TRUE(m->authenticate_user("ana", "12345678").ok);
}

TEST_F(UserModelTest, PasswordUpdateReplacesOnlyThePassword) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    const JsonObject before = raw_user("ana");
    const auto out = m->update_user_password(" ana", "Nueva.Clave2");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.message, "Contraseña actualizada con éxito");
    JsonObject after = raw_user("ana");
    EXPECT_NE(after.at("password"), before.at("password"));
    // With the password taken out of both copies, the rest must be equal in stored form. The other
    // fields therefore keep the very ciphertext they had before the update.
    after.erase("password");
    JsonObject rest = before;
    rest.erase("password");
    EXPECT_EQ(after, rest);
    EXPECT_FALSE(m->authenticate_user("ana", "Clave.Segura1").ok);
    EXPECT_TRUE(m->authenticate_user("ana", "Nueva.Clave2").ok);
    EXPECT_FALSE(m->update_user_password("nadie", "x").ok);
    // Updating an unknown name is refused and must not create a row for it.
    EXPECT_EQ(m->get_users().size(), 1u);
}

TEST_F(UserModelTest, UpdateMergesIntoTheSignedInUsersRecord) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    EXPECT_FALSE(m->update_user(JsonObject{{"language", "en"}}).ok);  // nobody signed in
    ASSERT_TRUE(m->authenticate_user("ana", "Clave.Segura1").ok);
    const auto hash = m->get_user_by_username("ana").at("password");
    // The record's own hash is sent back along with the changes, as happens when a caller edits a
    // record it has read. Hashing it a second time would make the real password stop matching.
    const auto out = m->update_user(JsonObject{{"language", "en"}, {"password", hash},
                                              {"dte_preferences", JsonObject{{"abbrev_gen_code_len", 12}}}});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.message, "Usuario actualizado con éxito");
    const auto record = m->get_user_by_username("ana");
    EXPECT_EQ(record.at("language"), Json("en"));
    EXPECT_EQ(record.at("password"), hash);  // a hash given back stays as it is
    // "personal_data" was not part of the update, so it must survive: members that are not given
    // are kept.
    EXPECT_EQ(record.at("personal_data").at("names"), Json("Ana"));
    // The stored preferences hold just the length 12. The other three values come from defaults
    // filled in on reading: true, "start" and 5.
    const auto prefs = JsonReaderUserModel::get_dte_preferences(record);
    EXPECT_EQ(prefs.abbrev_gen_code_len, 12);
    EXPECT_TRUE(prefs.compact_status_mode);
    EXPECT_EQ(prefs.abbrev_gen_code_pos, "start");
    EXPECT_EQ(prefs.abbrev_control_num_len, 5);
}

TEST_F(UserModelTest, RecoveryLockExpiresAndIsCleared) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    EXPECT_FALSE(m->lock_account("nadie"));
    EXPECT_FALSE(m->is_account_locked("nadie").locked);

    ASSERT_TRUE(m->lock_account("ana", 30));
    auto state = m->is_account_locked("ana");
    EXPECT_TRUE(state.locked);
    EXPECT_EQ(state.minutes_left, 30);
    // The clock is now at 10:10:30 and the lock ends at 10:30:00, which leaves 19 minutes and 30
    // seconds. The expected 20 shows that a started minute is rounded up.
    now_ += 10min + 30s;
    EXPECT_EQ(m->is_account_locked("ana").minutes_left, 20);

    // The clock reaches 10:30:30, half a minute past the end of the lock. After this check the
    // stored "locked_until" is back to an empty text, not merely ignored.
    now_ += 20min;
    state = m->is_account_locked("ana");
    EXPECT_FALSE(state.locked);
    EXPECT_EQ(state.minutes_left, 0);
    EXPECT_EQ(m->get_user_by_username("ana").at("security").at("locked_until"), Json(""));

    // A value that is no time leaves the account unlocked and is kept.
    auto record = m->get_user_by_username("ana");
    record["security"].as_object()["locked_until"] = "mañana";
    // update_user works on the signed-in user's record, so the sign-in has to come before it.
    ASSERT_TRUE(m->authenticate_user("ana", "Clave.Segura1").ok);
    ASSERT_TRUE(m->update_user(record).ok);
    EXPECT_FALSE(m->is_account_locked("ana").locked);
    EXPECT_EQ(m->get_user_by_username("ana").at("security").at("locked_until"), Json("mañana"));
}

TEST_F(UserModelTest, RecoveryAttemptsKeepTheNewestFifty) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    EXPECT_FALSE(m->log_recovery_attempt("nadie", false));
    std::vector<std::string> times;
    for (int i = 0; i < 51; ++i) {
        now_ += 1s;
        // The attempts are one second apart, from 10:00:01 to 10:00:51, and the last one alone is
        // a success.
        ASSERT_TRUE(m->log_recovery_attempt("ana", i == 50));
    }
    const auto attempts = m->get_user_by_username("ana").at("security").at("recovery_attempts").as_array();
    ASSERT_EQ(attempts.size(), 50u);
    // Of 51 attempts the one at 10:00:01 is dropped, so the list starts at 10:00:02. The order is
    // oldest first, with the newest at the back.
    EXPECT_EQ(attempts.front().at("timestamp"), Json("2026-03-14T10:00:02.000000+00:00"));
    EXPECT_EQ(attempts.back().at("timestamp"), Json("2026-03-14T10:00:51.000000+00:00"));
    EXPECT_EQ(attempts.back().at("success"), Json(true));
    EXPECT_EQ(attempts.front().at("event_type"), Json("password_recovery"));
}

TEST_F(UserModelTest, WhitelistedSendersJoinTheRulesOfTheUsersAccounts) {
    auto m = model();
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    ASSERT_TRUE(m->authenticate_user("ana", "Clave.Segura1").ok);
    const Uint128 ana = JsonReaderUserModel::user_id_of("ana");
    // The account starts with one sender rule that is switched off and one dismissed address. A
    // sync must leave both decisions of the user as they are.
    JsonObject business = json_text::parse(R"({"business_information":{"name_legal":"Tornillos","email_accounts":{
        "compras@tornillo.example":{"email":"compras@tornillo.example","status":"Active","app_password":"s",
          "search_advanced_extraction":{"senders":[{"email":"Facturas@Proveedor.example","active":false,
            "external_links":false,"attachments":true,"source":"manual"}],
            "dismissed_whitelist":["quitado@dte.example"]}}}},"documents":[]})")
                               .as_object();
    JsonReaderBusinessModel businesses(Session::instance(), texts_);
    // Registered while Ana is signed in, through the same session the user model uses. The sync
    // below is then called with her id.
    const Uint128 id = *businesses.register_business(business, "123456").business_id;

    // One entry for each case: an address that already has a rule but in other letter case, a
    // dismissed one in other letter case, a new one, and an entry without "sender_email".
    const JsonArray whitelist = json_text::parse(R"([{"sender_email":"facturas@proveedor.example"},
        {"sender_email":"QUITADO@dte.example"},{"sender_email":"Nuevo@DTE.example"},{"other":"x"}])")
                                    .as_array();
    // The result tells whether something changed. No business was registered for this user, so it
    // is false.
    EXPECT_FALSE(m->sync_email_accounts_with_whitelist(JsonReaderUserModel::user_id_of("luis"), whitelist));
    EXPECT_TRUE(m->sync_email_accounts_with_whitelist(ana, whitelist));
    const auto accounts = *businesses.get_business_email_accounts(id, true, false);
    const auto senders = accounts.at("compras@tornillo.example").at("search_advanced_extraction").at("senders");
    // The existing rule keeps its spelling, its flags and its "manual" source. One rule is
    // appended: the new address in lower case, active, with external links on, attachments off and
    // its own source.
    EXPECT_EQ(json_text::compact(senders),
              R"([{"email":"Facturas@Proveedor.example","active":false,"external_links":false,"attachments":true,)"
              R"("source":"manual"},{"email":"nuevo@dte.example","active":true,"external_links":true,)"
              R"("attachments":false,"source":"community_whitelist"}])");

    const std::string before = fixtures::read_bytes(data_.data() / "tenantdb.json");
    // The second run finds the new address already among the rules, so it reports no change and
    // leaves the file's bytes alone.
    EXPECT_FALSE(m->sync_email_accounts_with_whitelist(ana, whitelist));
    EXPECT_EQ(fixtures::read_bytes(data_.data() / "tenantdb.json"), before);
}

TEST_F(UserModelTest, MailboxSyncStatusChangesOnlyWhatDiffers) {
    auto m = model(true);
    EXPECT_TRUE(m->get_decrypted_email_tables().empty());
    EXPECT_TRUE(m->get_decrypted_email_tables(std::string("_email_users")).empty());

    // Both spellings fold to the one key "INBOX". The call returns the state from before the
    // change, which is empty for an address seen for the first time.
    const auto previous = m->update_mailbox_sync_status({"inbox", "INBOX"}, "compras@tornillo.example");
    EXPECT_TRUE(previous.empty());
    const auto table = m->get_decrypted_email_tables();
    // Rows are keyed by the decimal text of an id derived from the address, not by the address
    // itself.
    const std::string key = UtilsModel::string_to_uuid_int("compras@tornillo.example").to_string();
    ASSERT_TRUE(table.contains(key));
    EXPECT_EQ(json_text::compact(table.at(key).at("mailboxes_sync")), R"({"INBOX":true})");

    const std::string before = fixtures::read_bytes((data_.data() / "emails.json"));
    // The mailbox is already set, so the returned earlier state equals the current one and there
    // is nothing to write.
    const auto again = m->update_mailbox_sync_status({"INBOX"}, "compras@tornillo.example");
    EXPECT_EQ(json_text::compact(Json(again)), R"({"INBOX":true})");
    EXPECT_EQ(fixtures::read_bytes((data_.data() / "emails.json")), before);
    // Clearing a mailbox that was never set writes nothing either.
    m->update_mailbox_sync_status({"Sent"}, "compras@tornillo.example", false);
    EXPECT_EQ(fixtures::read_bytes((data_.data() / "emails.json")), before);

    // Clearing a mailbox that was set keeps its name with the value false; the name is not
    // removed.
    m->update_mailbox_sync_status({"inbox"}, "compras@tornillo.example", false);
    EXPECT_EQ(json_text::compact(m->get_decrypted_email_tables().at(key).at("mailboxes_sync")), R"({"INBOX":false})");

    // The table is one encrypted row.
    const auto raw = json_text::parse(fixtures::read_bytes((data_.data() / "emails.json"))).as_object();
    ASSERT_EQ(raw.at("_default").as_object().size(), 1u);
    EXPECT_TRUE(is_field_record(raw.at("_default").at("1")));
}

TEST_F(UserModelTest, AddressLinksOfTheSignedInUser) {
    auto m = model(true);
    const Uint128 ana = JsonReaderUserModel::user_id_of("ana");
    const Uint128 luis = JsonReaderUserModel::user_id_of("luis");
    m->make_match_user_email("compras@tornillo.example", ana);
    // Linking the same pair again adds no row, so three calls leave two links.
    m->make_match_user_email("compras@tornillo.example", ana);
    m->make_match_user_email("ventas@tornillo.example", luis);
    const auto links = m->get_decrypted_email_tables(std::string("_email_users"));
    EXPECT_EQ(links.size(), 2u);
    // Keys of up to 78 digits stay text; the ids in the rows keep every digit through the writes.
    const std::string key = ana.to_string() + UtilsModel::string_to_uuid_int("compras@tornillo.example").to_string();
    ASSERT_TRUE(links.contains(key));
    // A guard for the checks after it: the id must need more than 64 bits, or reading it back
    // correctly would not prove that wide ids keep their digits.
    ASSERT_NE(ana.high(), 0u);
    EXPECT_EQ(record_ids::from_json(links.at(key).at("user_id")), ana);
    EXPECT_EQ(record_ids::from_json(links.at(key).at("email_id")),
              UtilsModel::string_to_uuid_int("compras@tornillo.example"));

    const JsonObject accounts{
        {"compras@tornillo.example", JsonObject{{"email", "compras@tornillo.example"}}},
        {"ventas@tornillo.example", JsonObject{{"email", "ventas@tornillo.example"}}},
    };
    EXPECT_FALSE(m->get_matches_user_emails(accounts));  // nobody signed in

    // The links were made before this user was registered. They are found all the same, because
    // they hold the id derived from the name.
    ASSERT_TRUE(m->register_user(user("ana", "Clave.Segura1")).ok);
    ASSERT_TRUE(m->authenticate_user("ana", "Clave.Segura1").ok);
    // Two accounts are offered and one comes back: the other is linked to a different user.
    auto mine = m->get_matches_user_emails(accounts);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->size(), 1u);
    EXPECT_TRUE(mine->contains("compras@tornillo.example"));

    // Deleting acts on the links of the signed-in user, so the count stays at two here and drops
    // to one for her own address.
    m->delete_email_account("ventas@tornillo.example");  // Luis's link stays
    EXPECT_EQ(m->get_decrypted_email_tables(std::string("_email_users")).size(), 2u);
    m->delete_email_account("compras@tornillo.example");
    EXPECT_EQ(m->get_decrypted_email_tables(std::string("_email_users")).size(), 1u);
    // With no link left the result is absent, the same answer as when nobody is signed in, and not
    // an empty object.
    EXPECT_FALSE(m->get_matches_user_emails(accounts));

    // A model made without the mailbox tables throws when they are asked for, so a wrong set-up is
    // not mistaken for an empty table.
    EXPECT_THROW(model(false)->get_decrypted_email_tables(), std::logic_error);
}

}  // namespace
