#pragma once
// The business registry "tenantdb.json" of the data folder: one record per
// business in `_business`, keyed by the business id (the integer of its NRC,
// else NIT, else DUI, which also names its folder DATA/<id>), and the match
// rows of `_user_business` that link local users to the businesses they may
// open (key: the user id's digits followed by the business id's digits).
//
// Stored form: every member of `business_information`, `location`,
// `reports` and `theme` is an encrypted field record of its value (so the
// whole account map `email_accounts` is one record); `documents` and
// `system_key` are one record each; `locked_periods` is plain. A true/false
// inside an encrypted member reads back as "True"/"False".
//
// Access rule: a record is changed, re-keyed or deleted only on behalf of
// the signed-in user when a match row links that user to it. Each operation
// reads the file afresh; the model keeps no lock.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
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

// The business (or the account asked for) has no record.
class BusinessNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The signed-in user is not matched to the business.
class BusinessAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RegisterBusinessOutcome {
    bool ok = false;
    std::string message;
    std::optional<Uint128> business_id;  // nothing when refused for another user's business
};

struct BusinessOutcome {
    bool ok = false;
    std::string message;
};

// What the business list hands to the document browser.
struct BusinessSelection {
    std::optional<Uint128> user_id;
    std::string name_legal;
    std::string name_business;
    Uint128 business_id;
    std::string display_business_id;    // number of the first stored document, else the id
    std::string primary_document_type;  // type of that document; empty when none
    JsonObject business_documents;      // number without blanks or hyphens -> document type
    std::optional<std::string> system_key;  // trimmed; nothing when empty or absent

    // The map form; the service key appears under both "system_key" and
    // "service_key", the two names its readers use.
    JsonObject to_json() const;
};

class JsonReaderBusinessModel {
public:
    static constexpr const char* FILE_NAME = "tenantdb.json";
    static constexpr const char* BUSINESS_TABLE = "_business";
    static constexpr const char* USER_BUSINESS_TABLE = "_user_business";

    // Opens DATA_PATH()/"tenantdb.json" (the data folder must exist). The
    // signed-in user is the session's user at creation. `texts` null: the
    // shared text store. Leftover trash folders of deleted businesses are
    // removed here.
    JsonReaderBusinessModel(Session& session, TranslationsModel* texts = nullptr,
                            std::optional<Uint128> business_id = std::nullopt);
    // A business id in any form whose integer value is the id (digits, or a
    // whole number); std::invalid_argument for anything else.
    JsonReaderBusinessModel(Session& session, TranslationsModel* texts, const Json& business_id);

    // The integer of a business number: digits only (leading zeros dropped),
    // or a non-negative whole number; nothing otherwise.
    static std::optional<Uint128> business_id_of(std::string_view number);
    static std::optional<Uint128> business_id_of(const Json& number);
    static std::optional<Uint128> business_id_of(const char* number) { return business_id_of(std::string_view(number)); }

    const std::optional<Uint128>& business_id() const { return business_id_; }
    const std::optional<Uint128>& user_id() const { return user_id_; }
    const std::filesystem::path& path() const;

    RegisterBusinessOutcome register_business(const Json& business_data, std::string_view business_number);
    RegisterBusinessOutcome register_business(const Json& business_data, const Json& business_number);
    RegisterBusinessOutcome register_business(const Json& business_data, const char* business_number) {
        return register_business(business_data, std::string_view(business_number));
    }
    RegisterBusinessOutcome register_business(const Json& business_data, const std::string& business_number) {
        return register_business(business_data, std::string_view(business_number));
    }

    // The decrypted record, or nothing.
    std::optional<JsonObject> get_business(const Uint128& business_id) const;
    bool business_exists(const Uint128& business_id) const;
    // The raw (encrypted) `_business` table.
    JsonObject get_table_business() const;

    // The identity documents: NRC, NIT, DUI, then the others in stored order.
    std::optional<JsonArray> get_business_documents(const Uint128& business_id) const;
    static std::optional<JsonArray> get_business_documents(const JsonObject& record);

    BusinessOutcome delete_business(const Uint128& business_id);

    // The match row of the user and business (recognised by its fields), or nothing.
    std::optional<JsonObject> get_match(const Uint128& business_id, const Uint128& user_id) const;
    // Inserts the match row; StoreError when its key exists.
    BusinessOutcome make_match(const std::optional<Uint128>& user_id, const std::optional<Uint128>& business_id);
    // The ids of the businesses the user is matched to, in table order.
    std::vector<Uint128> get_user_business_ids(const Uint128& user_id) const;

    // Accounts of the business (BusinessNotFoundError without a record);
    // nothing when it has none. Active only: keyed by the address with
    // `decrypted_downloads`, else by the hexadecimal text of a new
    // encryption of the address (new on every call).
    std::optional<JsonObject> get_business_email_accounts(const Uint128& business_id,
                                                          bool decrypted_downloads = false,
                                                          bool active_only = true) const;
    // A non-empty `app_password` or `access_token`, and a status that is not
    // "Inactive" (no status counts as "Inactive").
    static bool is_email_account_active(const Json& account);

    // Merges `tokens` into the account; BusinessNotFoundError for a missing
    // business or address, BusinessAccessError for a business of another user.
    void update_email_access_token(const Uint128& business_id, std::string_view address, const JsonObject& tokens);
    // Sets `server_id` of the mailboxes already present; stores even when none matched.
    bool update_email_mailbox_server_ids(const Uint128& business_id, std::string_view address,
                                         const JsonObject& server_ids);
    // Stores only when at least one key was removed.
    bool delete_email_mailboxes(const Uint128& business_id, std::string_view address,
                                const std::vector<std::string>& mailbox_keys);

    // Adds each address (lower-cased) as a community-whitelist sender rule to
    // every account of the business that neither lists it nor dismissed it;
    // stores only when something was added, and answers whether it was.
    bool add_whitelisted_senders(const Uint128& business_id, const std::vector<std::string>& senders);

    // The lock map; empty when there is none or no record. Without an id: the model's business.
    JsonObject get_locked_periods(const std::optional<Uint128>& business_id = std::nullopt) const;
    // Year as four digits (or its integer), month 1-12 with or without a
    // leading zero. An unreadable period counts as unlocked.
    static bool is_period_locked(const JsonObject& locks, std::string_view year, std::string_view month);
    static bool is_period_locked(const JsonObject& locks, int year, int month);
    // False without a record, for a period that is not one, or for a business of another user.
    bool set_period_lock_status(const Uint128& business_id, int year, int month, bool locked);
    bool set_year_lock_status(const Uint128& business_id, int year, bool locked);

    // The selection map of a decrypted record.
    static BusinessSelection make_business_selection(const JsonObject& record, const Uint128& business_id,
                                                     const std::optional<Uint128>& user_id);

private:
    std::string text(std::string_view key) const;
    JsonObject encrypt_record(const JsonObject& record) const;
    JsonObject decrypt_record(const JsonObject& stored) const;
    std::filesystem::path business_folder(const Uint128& business_id) const;
    void remove_leftover_trash() const;
    RegisterBusinessOutcome register_new(const JsonObject& data, const Uint128& id);
    RegisterBusinessOutcome register_edit(const JsonObject& data, const Uint128& id);
    // Reads the decrypted record, lets `change` alter it and stores it as an
    // update when `change` answers true; false without a record or access.
    bool change_record(const Uint128& business_id, const std::function<bool(JsonObject&)>& change,
                       bool throw_when_missing);

    TranslationsModel* texts_;
    std::optional<Uint128> user_id_;
    std::optional<Uint128> business_id_;
    SecurityModel security_;
    JsonDatabase db_;
};

}  // namespace fiscora
