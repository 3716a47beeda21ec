#pragma once
// The user records of "users.json" (one per local user, keyed by the integer
// of the version 5 UUID of the cleaned user name) and, when asked for, the
// two mailbox tables of "emails.json": `_email_users` (which addresses each
// user downloads from) and the default table (per account: synchronised
// mailboxes and months).
//
// Stored form of a user record: `password` and `documents` one encrypted
// field record each; every member of `personal_data`, `location`, `theme`
// and `font` one record; of `security` only `questions`, `locked_until`,
// `recovery_attempts` and `export_decrypted_downloads` (one record each);
// the rest plain. Passwords and security answers are kept as
// PBKDF2-HMAC-SHA256 hash records; older records holding them as text are
// still accepted, and the password is hashed at its next successful sign-in.
//
// User names are cleaned (Unicode NFC, control characters and blanks
// removed) at registration, sign-in and recovery alike. Every operation reads
// the files afresh; the model keeps no lock.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/document_store.h"
#include "fiscora/models/security_model.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
class TranslationsModel;

struct UserOutcome {
    bool ok = false;
    std::string message;
};

struct AuthenticationOutcome {
    bool ok = false;
    std::string message;
    std::optional<JsonObject> record;  // the decrypted record on success
};

struct AccountLockState {
    bool locked = false;
    long long minutes_left = 0;
};

// The document-list preferences of a user record with their defaults.
struct DtePreferences {
    bool compact_status_mode = true;
    bool abbrev_gen_code_enable = true;
    std::string abbrev_gen_code_pos = "start";
    int abbrev_gen_code_len = 8;
    bool abbrev_control_num_enable = true;
    int abbrev_control_num_len = 5;
};

class JsonReaderUserModel {
public:
    static constexpr const char* FILE_NAME = "users.json";
    static constexpr const char* EMAILS_FILE_NAME = "emails.json";
    static constexpr const char* EMAIL_USERS_TABLE = "_email_users";
    static constexpr const char* DEFAULT_TABLE = "_default";
    static constexpr int HASH_ITERATIONS = 600000;
    static constexpr std::size_t SALT_SIZE = 16;
    static constexpr std::size_t MAX_RECOVERY_ATTEMPTS = 50;

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Opens DATA_PATH()/"users.json", and "emails.json" with `email_tables`
    // (the data folder must exist). `texts` null: the shared text store.
    JsonReaderUserModel(Session& session, TranslationsModel* texts = nullptr, bool email_tables = false);

    // NFC, control characters and every blank removed.
    static std::string clean_username(std::string_view name);
    // The record id of a user name (cleaned first).
    static Uint128 user_id_of(std::string_view name);

    // A new hash record of a password (cleaned as user names are) or of a
    // security answer (surrounding white space removed, lower case).
    static JsonObject hash_password(std::string_view password);
    static JsonObject hash_answer(std::string_view answer);
    // Checks a candidate against a stored hash record or an older text value,
    // in constant time.
    static bool check_password(const Json& stored, std::string_view candidate);
    static bool check_answer(const Json& stored, std::string_view candidate);
    static bool is_hash_record(const Json& value);

    static DtePreferences get_dte_preferences(const JsonObject& record);

    const std::optional<Uint128>& user_id() const { return user_id_; }
    // Tests move time; the default is the system clock.
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    UserOutcome register_user(const Json& record);
    // Merges into the signed-in user's record: top-level members, and the
    // members of `security` one by one.
    UserOutcome update_user(const Json& record);
    // The decrypted record; empty when there is none.
    JsonObject get_user(const Uint128& user_id) const;
    JsonObject get_user_by_username(std::string_view name) const;
    // Every stored record as stored.
    std::vector<Document> get_users() const;

    AuthenticationOutcome authenticate_user(std::string_view name, std::string_view password);

    AccountLockState is_account_locked(std::string_view name);
    bool lock_account(std::string_view name, int minutes = 30);
    bool unlock_account(std::string_view name);
    // `record`: the already read record whose `username` names the user.
    bool log_recovery_attempt(std::string_view name, bool success, const std::optional<JsonObject>& record = std::nullopt);
    UserOutcome update_user_password(std::string_view name, std::string_view new_password);
    // The typed answers, in the order of the stored questions, against the
    // stored ones (trimmed, lower case, constant time); false when the counts
    // differ or the account has no questions.
    bool verify_security_answers(std::string_view name, const std::vector<std::string>& answers) const;
    // Failed recovery attempts logged after the last successful one and within
    // the last `window`, so a restarted recovery keeps counting.
    int recent_failed_recovery_attempts(std::string_view name, std::chrono::minutes window) const;

    // Merges the `sender_email` of each whitelist item into the sender rules
    // of every e-mail account of the user's businesses (user records hold no
    // accounts of their own); only for the signed-in user. Whether anything
    // was stored.
    bool sync_email_accounts_with_whitelist(const Uint128& user_id, const JsonArray& whitelist_items);

    // Mailbox tables (std::logic_error on a model made without `email_tables`).
    // The decrypted map of the first table named; keys as decimal text.
    JsonObject get_decrypted_email_tables(const std::vector<std::string>& table_names) const;
    JsonObject get_decrypted_email_tables(const std::string& table_name = DEFAULT_TABLE) const;
    void encrypt_email_tables(const JsonObject& content, const std::string& table_name = DEFAULT_TABLE);
    void make_match_user_email(std::string_view address, const Uint128& user_id);
    // The entries whose `email` is linked to the signed-in user, keyed by address; nothing when none is.
    std::optional<JsonObject> get_matches_user_emails(const JsonObject& accounts) const;
    // The account's previous `mailboxes_sync` map.
    JsonObject update_mailbox_sync_status(const std::vector<std::string>& mailbox_keys, std::string_view address,
                                          bool synchronized = true);
    void delete_email_account(std::string_view address);

private:
    std::string text(std::string_view key) const;
    JsonObject to_stored(const JsonObject& record) const;
    JsonObject from_stored(const JsonObject& stored) const;
    std::optional<JsonObject> read_user(const Uint128& id) const;
    void store_user(const Uint128& id, const JsonObject& record);
    JsonDatabase& emails() const;
    std::string now_iso() const;

    Session& session_;
    TranslationsModel* texts_;
    std::optional<Uint128> user_id_;
    SecurityModel security_;
    JsonDatabase users_;
    std::unique_ptr<JsonDatabase> emails_;
    Clock clock_;
};

}  // namespace fiscora
