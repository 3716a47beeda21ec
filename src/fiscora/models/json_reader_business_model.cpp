/*
 * Keeps business records, and the rows that link them to users, in two tables of one JSON store,
 * next to a document folder per business. Reads copy a record out under a view and decrypt it
 * afterwards; changes run inside a transact callback, which returns true after a change to keep
 * and false when nothing is to be stored. Access depends on a match row for the signed-in user,
 * and changes test it inside the transaction. Re-keying and deleting also rename the folder first
 * and put it back when the store step fails. Period locks stay outside the encrypted members, so
 * they are read without decryption.
 */
#include "fiscora/models/json_reader_business_model.h"

#include <algorithm>
#include <array>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "fiscora/models/record_ids.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "JsonReaderBusinessModel";
// The trailing dash is part of the format: trash_owner cuts exactly this prefix off before it
// looks for the dash that ends the id. Folders left under a different prefix would no longer be
// recognised by the clean-up.
constexpr std::string_view TRASH_PREFIX = ".trash-";

// Whole entries: an object has each member encrypted, anything else is one record.
const FieldSpec& business_fields() {
    // Built once, on the first call, and shared by encryption and decryption, so both work on the
    // same members. A member that is not listed here, such as locked_periods, is stored as it is.
    static const FieldSpec fields = {
        {"business_information", std::nullopt}, {"location", std::nullopt}, {"documents", std::nullopt},
        {"reports", std::nullopt},              {"theme", std::nullopt},    {"system_key", std::nullopt},
    };
    return fields;
}

// Null stands both for a missing table and for one that is not an object, so readers treat a
// damaged table like an empty store.
const JsonObject* find_table(const JsonObject& tables, const char* name) {
    const Json* table = tables.if_contains(name);
    return table != nullptr && table->is_object() ? &table->get_object() : nullptr;
}

// Boost.JSON's operator[] makes room before it looks a key up, so even for a
// table that exists it may move every other table: look first, insert only
// when absent. An insert still moves the others; take references after it.
JsonObject& table_for_change(JsonObject& tables, const char* name) {
    Json* table = tables.if_contains(name);
    if (table == nullptr) table = &tables.emplace(name, JsonObject()).first->value();
    // A value of the wrong type is replaced by an empty table, so the reference returned is usable
    // in every case.
    if (!table->is_object()) *table = JsonObject();
    return table->get_object();
}

// Compares parsed ids, not their JSON form. A row that is not an object, lacks the member or holds
// an unreadable id simply does not match.
bool row_is(const Json& row, const char* member, const Uint128& id) {
    if (!row.is_object()) return false;
    const Json* value = row.get_object().if_contains(member);
    if (value == nullptr) return false;
    const auto stored = record_ids::from_json(*value);
    return stored && *stored == id;
}

// Looks at the members of each row instead of its key, so a link is found whatever key it was
// stored under. Both ids must match in the same row.
bool has_match(const JsonObject* matches, const Uint128& user_id, const Uint128& business_id) {
    if (matches == nullptr) return false;
    for (const auto& row : *matches)
        if (row_is(row.value(), "user_id", user_id) && row_is(row.value(), "business_id", business_id)) return true;
    return false;
}

// Keys of every match row of the business, whoever the user.
std::vector<std::string> match_keys_of_business(const JsonObject* matches, const Uint128& business_id) {
    // The keys are copied out first because callers erase these rows, which they could not do
    // while iterating over the table itself.
    std::vector<std::string> keys;
    if (matches == nullptr) return keys;
    for (const auto& row : *matches)
        if (row_is(row.value(), "business_id", business_id)) keys.emplace_back(row.key());
    return keys;
}

JsonObject match_row(const Uint128& user_id, const Uint128& business_id) {
    JsonObject row;
    row["user_id"] = record_ids::to_json(user_id);
    row["business_id"] = record_ids::to_json(business_id);
    return row;
}

// Refuses an existing key with a StoreError instead of overwriting it. Thrown inside a transact
// callback, the error leaves through transact to the caller.
void insert_match(JsonObject& matches, const Uint128& user_id, const Uint128& business_id) {
    const std::string key = record_ids::joined_key(user_id, business_id);
    if (matches.contains(key)) throw StoreError(fmt::format("Document with ID {} already exists", key));
    matches[key] = match_row(user_id, business_id);
}

// Shallow merge: a member with the same name is replaced whole, and members found only in the
// stored object stay. Merging {b:3} into {a:1, b:2} gives {a:1, b:3}.
void merge_into(JsonObject& stored, const JsonObject& members) {
    for (const auto& member : members) stored[member.key()] = member.value();
}

// A scalar read back through the value codec as text ("123" may come back as 123).
std::string text_of(const Json* value) {
    // Missing, null, object and array all become empty text, so callers need a single test for "no
    // value".
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return std::string(value->get_string());
    if (value->is_object() || value->is_array()) return {};
    return json_text::compact(*value);
}

const JsonObject* object_member(const JsonObject& record, const char* name) {
    const Json* value = record.if_contains(name);
    return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

// Accepts a real boolean or the text "true" in any letter case. Anything else, the number 1
// included, counts as false.
bool flag_of(const Json* value) {
    if (value == nullptr) return false;
    if (value->is_bool()) return value->get_bool();
    if (value->is_string()) return text_utils::ascii_lower(std::string_view(value->get_string())) == "true";
    return false;
}

// Reads one or two digits after trimming, so "7" and "07" both give 7. "13", "0", "007" and "+7"
// give no month. The length limit also keeps the sum from overflowing.
std::optional<int> month_of(std::string_view month) {
    month = text_utils::trim(month);
    if (month.empty() || month.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : month) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 12) return std::nullopt;
    return value;
}

// Pads to four digits, so year 24 becomes "0024". Lock entries are written and looked up by
// integer year through this one form.
std::optional<std::string> year_key(int year) {
    if (year < 1 || year > 9999) return std::nullopt;
    return fmt::format("{:04d}", year);
}

// Writes two digits for each byte, high half first: the byte 175 becomes "af". This turns binary
// data into text that can serve as a JSON member name.
std::string hex_of(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// Padded to eight digits, so 255 becomes "000000ff". The suffix keeps a new trash folder apart
// from an older one of the same business.
std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}", device());
}

// The id a trash folder was made for, from ".trash-<id>-<suffix>".
std::optional<Uint128> trash_owner(const std::string& name) {
    // For ".trash-123-0a1b2c3d" the rest is "123-0a1b2c3d" and the text before its first dash,
    // "123", is the id. A name without a second dash, or with an unreadable id, has no owner and
    // is left alone by the clean-up.
    if (name.rfind(TRASH_PREFIX, 0) != 0) return std::nullopt;
    const std::string rest = name.substr(TRASH_PREFIX.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos) return std::nullopt;
    return Uint128::from_string(rest.substr(0, dash));
}

// A text with one "{}" field for a business id.
std::string text_format_id(std::string_view text, const std::string& id) {
    return text_format::fill(text, {text_format::FormatValue(id)});
}

// A lower rank sorts earlier; unknown or empty types share rank 3. Types are compared as text, so
// a type stored as the number 36 must pass through text_of first.
int document_rank(const std::string& type) {
    if (type == "Registro de IVA") return 0;
    if (type == "36") return 1;
    if (type == "13") return 2;
    return 3;
}

}  // namespace

// ------------------------------------------------------------ selection map

JsonObject BusinessSelection::to_json() const {
    JsonObject out;
    // Absent optionals are written as null, not left out, so the members are the same for each
    // selection.
    out["user_id"] = user_id ? record_ids::to_json(*user_id) : Json(nullptr);
    out["name_legal"] = name_legal;
    out["name_business"] = name_business;
    out["business_id"] = record_ids::to_json(business_id);
    out["display_business_id"] = display_business_id;
    out["primary_document_type"] = primary_document_type;
    out["business_documents"] = business_documents;
    // One value goes out under two names, system_key and service_key, and they must stay equal.
    const Json key = system_key ? Json(*system_key) : Json(nullptr);
    out["system_key"] = key;
    out["service_key"] = key;
    return out;
}

// ------------------------------------------------------------ model

JsonReaderBusinessModel::JsonReaderBusinessModel(Session& session, TranslationsModel* texts,
                                                 std::optional<Uint128> business_id)
    : texts_(texts != nullptr ? texts : &TranslationsModel::instance()),
      user_id_(session.user_id),
      business_id_(business_id),
      db_(DATA_PATH() / FILE_NAME) {
    // Each new model sweeps the data folder once, which picks up trash that an earlier delete
    // could not remove.
    remove_leftover_trash();
}

JsonReaderBusinessModel::JsonReaderBusinessModel(Session& session, TranslationsModel* texts, const Json& business_id)
    : JsonReaderBusinessModel(session, texts, [&]() -> std::optional<Uint128> {
          // JSON null means a model without a current business, which makes register_business add
          // a new one. Any other value that cannot be read as an id throws here, before the other
          // constructor opens the store or touches folders.
          if (business_id.is_null()) return std::nullopt;
          auto id = business_id_of(business_id);
          if (!id) throw std::invalid_argument("The business id is not a whole number: " + json_text::compact(business_id));
          return id;
      }()) {}

std::optional<Uint128> JsonReaderBusinessModel::business_id_of(std::string_view number) {
    return Uint128::from_string(text_utils::trim(number));
}

std::optional<Uint128> JsonReaderBusinessModel::business_id_of(const Json& number) {
    if (number.is_string()) return business_id_of(std::string_view(number.get_string()));
    // A boolean is refused before the general id conversion sees it, so true can never end up as a
    // business number.
    if (number.is_bool()) return std::nullopt;
    return record_ids::from_json(number);
}

const fs::path& JsonReaderBusinessModel::path() const { return db_.path(); }

std::string JsonReaderBusinessModel::text(std::string_view key) const { return texts_->get_translation(key); }

JsonObject JsonReaderBusinessModel::encrypt_record(const JsonObject& record) const {
    // Works on a copy, so the caller's record keeps its plain values.
    Json copy(record);
    security_.encrypt_fields(copy, business_fields());
    return std::move(copy.get_object());
}

JsonObject JsonReaderBusinessModel::decrypt_record(const JsonObject& stored) const {
    Json copy(stored);
    security_.decrypt_fields(copy, business_fields());
    return std::move(copy.get_object());
}

// The folder is named after the id's text, the same text that keys the record. This is why a
// changed id also needs a folder rename.
fs::path JsonReaderBusinessModel::business_folder(const Uint128& business_id) const {
    return DATA_PATH() / business_id.to_string();
}

void JsonReaderBusinessModel::remove_leftover_trash() const {
    std::error_code ec;
    // Folders are collected first and removed later, so the directory does not change while it is
    // being walked.
    std::vector<std::pair<fs::path, Uint128>> leftovers;
    // A data folder that cannot be opened ends the loop at once, without an exception. An error
    // from is_directory only skips that entry, because increment resets ec before the condition is
    // tested again.
    for (fs::directory_iterator it(DATA_PATH(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        if (auto owner = trash_owner(it->path().filename().string())) leftovers.emplace_back(it->path(), *owner);
    }
    // The usual case: without leftovers the business table is not read at all.
    if (leftovers.empty()) return;
    JsonObject businesses = get_table_business();
    for (const auto& [folder, owner] : leftovers) {
        // A delete in progress elsewhere still has its record: leave its folder.
        if (businesses.contains(owner.to_string())) continue;
        std::error_code remove_error;
        fs::remove_all(folder, remove_error);
        if (remove_error)
            SPDLOG_LOGGER_WARN(get_logger(LOGGER), "Could not remove the leftover folder {}: {}",
                               folder.filename().string(), remove_error.message());
    }
}

// ------------------------------------------------------------ registering

RegisterBusinessOutcome JsonReaderBusinessModel::register_business(const Json& business_data,
                                                                   std::string_view business_number) {
    // An unreadable number, data that is not an object or a missing user gives an error outcome
    // here. The two methods below rely on this check when they dereference user_id_ without
    // testing it.
    const auto id = business_id_of(business_number);
    if (!id || !business_data.is_object() || !user_id_)
        return {false, fmt::format("{} {}", text("error_adding_business"), business_number), std::nullopt};
    const JsonObject& data = business_data.get_object();
    // Whether the model holds a current business decides the path: with one, the call edits that
    // business and may give it a new id; without one, it adds a business.
    return business_id_ ? register_edit(data, *id) : register_new(data, *id);
}

RegisterBusinessOutcome JsonReaderBusinessModel::register_business(const Json& business_data,
                                                                   const Json& business_number) {
    if (business_number.is_string()) return register_business(business_data, std::string_view(business_number.get_string()));
    const auto id = business_id_of(business_number);
    // The id is turned into its text form for the string overload. If it cannot be read, its JSON
    // text is passed on, so the error message still shows what was received.
    return register_business(business_data, id ? id->to_string() : json_text::compact(business_number));
}

RegisterBusinessOutcome JsonReaderBusinessModel::register_new(const JsonObject& data, const Uint128& id) {
    // Encrypted before the transaction opens, so an error raised here leaves the store untouched.
    const JsonObject encrypted = encrypt_record(data);
    const std::string key = id.to_string();
    const std::string added = fmt::format("{} {} {}", text("business"), key, text("added_successfully"));
    RegisterBusinessOutcome out;
    try {
        db_.storage().transact([&](JsonObject& tables) {
            // There are three cases. Record and own link exist: already registered. Record exists
            // with links of others only: refused. Otherwise the record is added, or a record
            // without any link is taken over, and the user is linked.
            const JsonObject* businesses = find_table(tables, BUSINESS_TABLE);
            const JsonObject* matches = find_table(tables, USER_BUSINESS_TABLE);
            const bool exists = businesses != nullptr && businesses->contains(key);
            if (exists && has_match(matches, *user_id_, id)) {
                out = {false, text("business_already_exist"), id};
                return false;
            }
            if (exists && !match_keys_of_business(matches, id).empty()) {
                // Another local user keeps this business: link nothing, change nothing.
                out = {false, text("business_registered_by_another_user"), std::nullopt};
                return false;
            }
            JsonObject& business_table = table_for_change(tables, BUSINESS_TABLE);
            if (exists) {
                // A record that nobody is linked to keeps the members the new data does not
                // mention; the others are overwritten.
                Json& stored = business_table[key];
                if (!stored.is_object()) stored = JsonObject();
                merge_into(stored.get_object(), encrypted);
            } else {
                business_table[key] = encrypted;
            }
            // The link table is fetched last because creating it may move the business table;
            // business_table and stored must not be used after this line.
            insert_match(table_for_change(tables, USER_BUSINESS_TABLE), *user_id_, id);
            out = {true, added, id};
            return true;
        });
    } catch (const StoreError& error) {
        // The outcome may already say success when the error arrives, so a fresh failure is
        // returned instead of out. Only StoreError is turned into an outcome; other exceptions
        // reach the caller.
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Business {} could not be added: {}", key, error.what());
        return {false, fmt::format("{} {}", text("error_adding_business"), key), id};
    }
    return out;
}

RegisterBusinessOutcome JsonReaderBusinessModel::register_edit(const JsonObject& data, const Uint128& id) {
    // Copied because business_id_ changes at the end, while the old id is needed throughout. The
    // caller has made sure that it is set.
    const Uint128 old_id = *business_id_;
    const std::string key = id.to_string();
    const std::string updated = fmt::format("{} {} {}", text("business"), key, text("updated_successfully"));
    const JsonObject encrypted = encrypt_record(data);

    bool allowed = false;
    bool target_taken = false;
    // Both answers come from one view, so they describe the same state of the store. They may be
    // outdated by the time transact runs, which is why they are tested again there or covered by
    // taken_meanwhile.
    db_.storage().view([&](const JsonObject& tables) {
        const JsonObject* businesses = find_table(tables, BUSINESS_TABLE);
        allowed = has_match(find_table(tables, USER_BUSINESS_TABLE), *user_id_, old_id);
        // Keeping the same id is not a collision, although a record with that key exists.
        target_taken = id != old_id && businesses != nullptr && businesses->contains(key);
    });
    if (!allowed) return {false, text("business_access_denied"), std::nullopt};

    if (id == old_id) {
        db_.storage().transact([&](JsonObject& tables) {
            // The link may have gone since the view. Here that throws, unlike the ordinary refusal
            // above, which returns an outcome.
            if (!has_match(find_table(tables, USER_BUSINESS_TABLE), *user_id_, old_id))
                throw BusinessAccessError("The business is not linked to the signed-in user");
            // The operator creates a null value when the record is missing, and the next line
            // turns it into an object, so a linked business without a record gets one.
            Json& stored = table_for_change(tables, BUSINESS_TABLE)[key];
            if (!stored.is_object()) stored = JsonObject();
            merge_into(stored.get_object(), encrypted);
            return true;
        });
        return {true, updated, id};
    }

    // Re-keying: refused before anything changes when the new id is taken.
    const fs::path old_folder = business_folder(old_id);
    const fs::path new_folder = business_folder(id);
    std::error_code ec;
    // A folder under the new id blocks the change even if no record has that id; otherwise the
    // documents of two businesses could get mixed.
    if (target_taken || fs::exists(new_folder, ec))
        return {false, text_format_id(text("business_id_in_use"), key), std::nullopt};

    // A business without documents may have no folder. The flag also tells the failure paths
    // whether there is a rename to take back.
    const bool move_folder = fs::exists(old_folder, ec);
    if (move_folder) fs::rename(old_folder, new_folder);  // errors reach the caller; nothing changed yet
    bool taken_meanwhile = false;
    try {
        db_.storage().transact([&](JsonObject& tables) {
            table_for_change(tables, USER_BUSINESS_TABLE);  // both exist before either is held
            JsonObject& businesses = table_for_change(tables, BUSINESS_TABLE);
            if (businesses.contains(key)) {
                // Someone took the new id between the view and this transaction. Returning false
                // is not an exception, so the catch block does not run and the folder is moved
                // back after the transaction.
                taken_meanwhile = true;
                return false;
            }
            // The old record is copied before it is erased, and the edited members are laid over
            // the copy. Members the edit does not mention, such as locked_periods, therefore
            // survive the new id.
            JsonObject record;
            if (Json* old_record = businesses.if_contains(old_id.to_string()); old_record && old_record->is_object())
                record = old_record->get_object();
            merge_into(record, encrypted);
            businesses.erase(old_id.to_string());
            // Every user of the business follows it to its new id.
            JsonObject& matches = table_for_change(tables, USER_BUSINESS_TABLE);
            std::vector<Uint128> users;
            for (const auto& match_key : match_keys_of_business(&matches, old_id)) {
                if (auto user = record_ids::from_json(matches.at(match_key).get_object().at("user_id")))
                    users.push_back(*user);
                matches.erase(match_key);
            }
            // The signed-in user is added only when absent from the list, because inserting the
            // same link twice would throw and undo the whole change.
            if (std::find(users.begin(), users.end(), *user_id_) == users.end()) users.push_back(*user_id_);
            for (const auto& user : users) insert_match(matches, user, id);
            businesses[key] = std::move(record);
            return true;
        });
    } catch (...) {
        // The error_code form does not throw, so a failed move back cannot replace the exception
        // that is passed on below.
        if (move_folder) fs::rename(new_folder, old_folder, ec);
        throw;
    }
    if (taken_meanwhile) {
        if (move_folder) fs::rename(new_folder, old_folder, ec);
        return {false, text_format_id(text("business_id_in_use"), key), std::nullopt};
    }
    // Set only once the store and the folder both carry the new id. The next edit through this
    // model then starts from it.
    business_id_ = id;
    return {true, updated, id};
}

// ------------------------------------------------------------ reading

std::optional<JsonObject> JsonReaderBusinessModel::get_business(const Uint128& business_id) const {
    // The record is copied inside the view and decrypted after it, so no pointer into the store
    // outlives the callback.
    std::optional<JsonObject> stored;
    db_.storage().view([&](const JsonObject& tables) {
        if (const JsonObject* businesses = find_table(tables, BUSINESS_TABLE))
            if (const Json* record = businesses->if_contains(business_id.to_string()); record && record->is_object())
                stored = record->get_object();
    });
    if (!stored) return std::nullopt;
    return decrypt_record(*stored);
}

bool JsonReaderBusinessModel::business_exists(const Uint128& business_id) const {
    bool found = false;
    db_.storage().view([&](const JsonObject& tables) {
        const JsonObject* businesses = find_table(tables, BUSINESS_TABLE);
        // Tests only for the key. A stored value that is not an object counts as existing here,
        // while get_business returns nothing for it.
        found = businesses != nullptr && businesses->contains(business_id.to_string());
    });
    return found;
}

JsonObject JsonReaderBusinessModel::get_table_business() const {
    JsonObject out;
    db_.storage().view([&](const JsonObject& tables) {
        // The copy is the stored form, so the members listed in business_fields are still
        // encrypted.
        if (const JsonObject* businesses = find_table(tables, BUSINESS_TABLE)) out = *businesses;
    });
    return out;
}

std::optional<JsonArray> JsonReaderBusinessModel::get_business_documents(const Uint128& business_id) const {
    const auto record = get_business(business_id);
    // No value means that the business does not exist; a business without documents gives an empty
    // array.
    if (!record) return std::nullopt;
    return get_business_documents(*record);
}

std::optional<JsonArray> JsonReaderBusinessModel::get_business_documents(const JsonObject& record) {
    const Json* documents = record.if_contains("documents");
    if (documents == nullptr || !documents->is_array()) return JsonArray();
    // Holds pointers into the record's array, which stays unchanged here, so documents are copied
    // only once, in their final order.
    std::vector<std::pair<int, const Json*>> ranked;
    for (const Json& document : documents->get_array()) {
        std::string type;
        if (document.is_object()) type = text_of(document.get_object().if_contains("document_type"));
        ranked.emplace_back(document_rank(type), &document);
    }
    // The stable sort keeps the stored order within a rank. Types "13", "99", "Registro de IVA",
    // "36" have ranks 2, 3, 0, 1 and come out as "Registro de IVA", "36", "13", "99".
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonArray out;
    for (const auto& [rank, document] : ranked) out.push_back(*document);
    return out;
}

// ------------------------------------------------------------ matches

std::optional<JsonObject> JsonReaderBusinessModel::get_match(const Uint128& business_id, const Uint128& user_id) const {
    std::optional<JsonObject> out;
    db_.storage().view([&](const JsonObject& tables) {
        const JsonObject* matches = find_table(tables, USER_BUSINESS_TABLE);
        if (matches == nullptr) return;
        // The first row that fits wins and is copied out; without one the result stays empty.
        for (const auto& row : *matches)
            if (row_is(row.value(), "user_id", user_id) && row_is(row.value(), "business_id", business_id)) {
                out = row.value().get_object();
                return;
            }
    });
    return out;
}

BusinessOutcome JsonReaderBusinessModel::make_match(const std::optional<Uint128>& user_id,
                                                    const std::optional<Uint128>& business_id) {
    // Missing ids give a failed outcome, but a link that already exists surfaces as the StoreError
    // of insert_match, so callers have to handle both.
    if (!user_id || !business_id) {
        SPDLOG_LOGGER_WARN(get_logger(LOGGER), "Invalid user_id or business_id");
        return {false, "Invalid user_id or business_id"};
    }
    db_.storage().transact([&](JsonObject& tables) {
        insert_match(table_for_change(tables, USER_BUSINESS_TABLE), *user_id, *business_id);
        return true;
    });
    return {true, "Business added successfully"};
}

std::vector<Uint128> JsonReaderBusinessModel::get_user_business_ids(const Uint128& user_id) const {
    std::vector<Uint128> out;
    db_.storage().view([&](const JsonObject& tables) {
        const JsonObject* matches = find_table(tables, USER_BUSINESS_TABLE);
        if (matches == nullptr) return;
        for (const auto& row : *matches) {
            if (!row_is(row.value(), "user_id", user_id)) continue;
            // Rows whose business id cannot be read are skipped. Several rows for one business
            // yield its id once, at the place of the first.
            if (auto business = record_ids::from_json(row.value().get_object().at("business_id"));
                business && std::find(out.begin(), out.end(), *business) == out.end())
                out.push_back(*business);
        }
    });
    return out;
}

// ------------------------------------------------------------ deleting

BusinessOutcome JsonReaderBusinessModel::delete_business(const Uint128& business_id) {
    const std::string key = business_id.to_string();
    bool exists = false;
    bool allowed = false;
    db_.storage().view([&](const JsonObject& tables) {
        const JsonObject* businesses = find_table(tables, BUSINESS_TABLE);
        exists = businesses != nullptr && businesses->contains(key);
        // Testing user_id_ first protects the dereference: without a signed-in user the delete is
        // refused.
        allowed = user_id_ && has_match(find_table(tables, USER_BUSINESS_TABLE), *user_id_, business_id);
    });
    if (!exists) return {false, text("error_deleting_business")};
    if (!allowed) return {false, text("business_access_denied")};
    // The record of this business still exists now, so an older trash folder with the same id is
    // kept until a later sweep.
    remove_leftover_trash();

    // The documents go aside in one step and come back if the record cannot be removed.
    const fs::path folder = business_folder(business_id);
    // The trash folder lies in the same parent directory, so setting the documents aside is a
    // plain rename and not a copy.
    const fs::path trash = DATA_PATH() / fmt::format("{}{}-{}", TRASH_PREFIX, key, random_suffix());
    std::error_code ec;
    const bool has_folder = fs::exists(folder, ec);
    if (has_folder) {
        fs::rename(folder, trash, ec);
        // Nothing has changed yet at this point, so a folder that cannot be moved ends the delete
        // with record and documents in place.
        if (ec) return {false, fmt::format("{}: {}", text("error_deleting_business_folder"), ec.message())};
    }
    // Does not throw, because it runs on failure paths that still have an outcome to return. If
    // the move back fails, the documents remain in the trash folder, and the sweep spares it as
    // long as the record exists.
    auto restore_folder = [&] {
        if (!has_folder) return;
        std::error_code back;
        fs::rename(trash, folder, back);
        if (back)
            SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "The folder of business {} stays under {}: {}", key,
                                trash.filename().string(), back.message());
    };

    bool removed = false;
    try {
        db_.storage().transact([&](JsonObject& tables) {
            table_for_change(tables, BUSINESS_TABLE);  // both exist before either is held
            JsonObject& matches = table_for_change(tables, USER_BUSINESS_TABLE);
            JsonObject& businesses = table_for_change(tables, BUSINESS_TABLE);
            // Link and record are tested again, since both could have changed after the view
            // above. In that case removed stays false and the folder goes back.
            if (!user_id_ || !has_match(&matches, *user_id_, business_id) || !businesses.contains(key)) return false;
            // The links of all users go, not only that of the signed-in one, so no row points to a
            // missing record.
            for (const auto& match_key : match_keys_of_business(&matches, business_id)) matches.erase(match_key);
            businesses.erase(key);
            removed = true;
            return true;
        });
    } catch (const std::exception& error) {
        restore_folder();
        return {false, fmt::format("{}: {}", text("error_deleting_business"), error.what())};
    }
    if (!removed) {
        restore_folder();
        return {false, text("error_deleting_business")};
    }
    if (has_folder) {
        // The record is already gone, so a failure here is only logged and the delete still counts
        // as successful. A later sweep finds the folder without a record and tries again.
        fs::remove_all(trash, ec);
        if (ec)
            SPDLOG_LOGGER_WARN(get_logger(LOGGER), "The removed folder of business {} could not be deleted: {}", key,
                               ec.message());
    }
    return {true, text("business_deleted_successfully")};
}

// ------------------------------------------------------------ e-mail accounts

bool JsonReaderBusinessModel::is_email_account_active(const Json& account) {
    if (!account.is_object()) return false;
    const JsonObject& entry = account.get_object();
    // Either secret is enough. An account with an empty password but a filled access token can
    // still be active.
    const bool has_secret = !text_of(entry.if_contains("app_password")).empty() ||
                            !text_of(entry.if_contains("access_token")).empty();
    const Json* status = entry.if_contains("status");
    // A missing status means inactive, while any present value other than the exact text
    // "Inactive" passes.
    if (status == nullptr) return false;
    return has_secret && text_of(status) != "Inactive";
}

std::optional<JsonObject> JsonReaderBusinessModel::get_business_email_accounts(const Uint128& business_id,
                                                                              bool decrypted_downloads,
                                                                              bool active_only) const {
    const auto record = get_business(business_id);
    if (!record) throw BusinessNotFoundError("Business " + business_id.to_string() + " does not exist");
    const JsonObject* information = object_member(*record, "business_information");
    const JsonObject* accounts = information != nullptr ? object_member(*information, "email_accounts") : nullptr;
    // No value means that there are no accounts at all. When accounts exist but none is active,
    // the result is an empty object instead.
    if (accounts == nullptr || accounts->empty()) return std::nullopt;
    // Without the active filter, the accounts are returned as they are, under their plain
    // addresses.
    if (!active_only) return *accounts;
    JsonObject out;
    for (const auto& account : *accounts) {
        if (!is_email_account_active(account.value())) continue;
        if (decrypted_downloads) {
            out[account.key()] = account.value();
            continue;
        }
        // Only the member name changes: the address is encrypted and written as hex, while the
        // account entry is the same as in the plain form.
        const auto blob = security_.encrypt_field_blob(Json(std::string_view(account.key())));
        if (!blob) throw SecurityError("The address could not be encrypted");
        out[hex_of(*blob)] = account.value();
    }
    return out;
}

// Shared path for changes to encrypted members: find the record, test the link, decrypt, let the
// callback edit, encrypt, store. The result is true only if the callback accepted its edit. With
// throw_when_missing, a missing record or link throws; without it, both give false.
bool JsonReaderBusinessModel::change_record(const Uint128& business_id,
                                            const std::function<bool(JsonObject&)>& change,
                                            bool throw_when_missing) {
    const std::string key = business_id.to_string();
    bool stored = false;
    db_.storage().transact([&](JsonObject& tables) {
        JsonObject& businesses = table_for_change(tables, BUSINESS_TABLE);
        const JsonObject* matches = find_table(tables, USER_BUSINESS_TABLE);
        Json* raw = businesses.if_contains(key);
        if (raw == nullptr || !raw->is_object()) {
            if (throw_when_missing) throw BusinessNotFoundError("Business " + key + " does not exist");
            return false;
        }
        if (!user_id_ || !has_match(matches, *user_id_, business_id)) {
            if (throw_when_missing) throw BusinessAccessError("Business " + key + " is not linked to the signed-in user");
            return false;
        }
        // The callback edits a decrypted copy. If it returns false, whatever it altered is dropped
        // with the copy.
        JsonObject record = decrypt_record(raw->get_object());
        if (!change(record)) return false;
        // The merge replaces top-level members but removes none. A mailbox deleted deep inside
        // business_information disappears, because that member is replaced whole; a top-level
        // member erased by the callback would remain stored.
        merge_into(raw->get_object(), encrypt_record(record));
        stored = true;
        return true;
    });
    return stored;
}

namespace {

// The account entry of `address` inside a decrypted record, or null.
JsonObject* account_of(JsonObject& record, std::string_view address) {
    Json* information = record.if_contains("business_information");
    if (information == nullptr || !information->is_object()) return nullptr;
    Json* accounts = information->get_object().if_contains("email_accounts");
    if (accounts == nullptr || !accounts->is_object()) return nullptr;
    // The exact spelling is tried first, then the lower-case one. An address given with capitals
    // thus finds an entry stored in lower case, but an entry stored with capitals needs the exact
    // spelling.
    Json* account = accounts->get_object().if_contains(address);
    if (account == nullptr) account = accounts->get_object().if_contains(text_utils::ascii_lower(address));
    return account != nullptr && account->is_object() ? &account->get_object() : nullptr;
}

}  // namespace

void JsonReaderBusinessModel::update_email_access_token(const Uint128& business_id, std::string_view address,
                                                        const JsonObject& tokens) {
    change_record(
        business_id,
        [&](JsonObject& record) {
            JsonObject* account = account_of(record, address);
            // Throwing inside the callback leaves change_record before anything is merged, so
            // tokens for an unknown account are reported and not silently lost.
            if (account == nullptr) throw BusinessNotFoundError("The e-mail account does not exist in the business");
            merge_into(*account, tokens);
            return true;
        },
        true);
}

bool JsonReaderBusinessModel::update_email_mailbox_server_ids(const Uint128& business_id, std::string_view address,
                                                              const JsonObject& server_ids) {
    return change_record(
        business_id,
        [&](JsonObject& record) {
            JsonObject* account = account_of(record, address);
            if (account == nullptr) return false;
            Json* mailboxes = account->if_contains("mailboxes");
            // Only mailboxes that are already present get an id; unknown keys in server_ids are
            // ignored. The callback accepts the edit even if none matched, so the result tells
            // that the account was found, not that an id changed.
            if (mailboxes != nullptr && mailboxes->is_object())
                for (const auto& entry : server_ids)
                    if (Json* mailbox = mailboxes->get_object().if_contains(entry.key()); mailbox && mailbox->is_object())
                        mailbox->get_object()["server_id"] = entry.value();
            return true;
        },
        false);
}

bool JsonReaderBusinessModel::delete_email_mailboxes(const Uint128& business_id, std::string_view address,
                                                     const std::vector<std::string>& mailbox_keys) {
    return change_record(
        business_id,
        [&](JsonObject& record) {
            JsonObject* account = account_of(record, address);
            if (account == nullptr) return false;
            Json* mailboxes = account->if_contains("mailboxes");
            if (mailboxes == nullptr || !mailboxes->is_object()) return false;
            bool removed = false;
            // The erase stands left of the || on purpose: with the operands swapped,
            // short-circuiting would stop erasing after the first hit. Keys that do not exist are
            // harmless, and only a call that removes nothing returns false.
            for (const auto& key : mailbox_keys) removed = mailboxes->get_object().erase(key) > 0 || removed;
            return removed;
        },
        false);
}

bool JsonReaderBusinessModel::add_whitelisted_senders(const Uint128& business_id,
                                                      const std::vector<std::string>& senders) {
    return change_record(
        business_id,
        [&](JsonObject& record) {
            Json* information = record.if_contains("business_information");
            if (information == nullptr || !information->is_object()) return false;
            Json* accounts = information->get_object().if_contains("email_accounts");
            if (accounts == nullptr || !accounts->is_object()) return false;
            // Covers all accounts of the business, so true means that at least one of them gained
            // a sender.
            bool added = false;
            for (auto& entry : accounts->get_object()) {
                if (!entry.value().is_object()) continue;
                Json& rules_value = entry.value().get_object()["search_advanced_extraction"];
                // Missing or malformed rules are filled in as needed. If no sender is added in the
                // end, these repairs are dropped with the decrypted copy.
                if (!rules_value.is_object()) rules_value = JsonObject{{"senders", JsonArray()}};
                JsonObject& rules = rules_value.get_object();
                if (!rules["senders"].is_array()) rules["senders"] = JsonArray();
                // Taken after the last operator[] on rules, which could move its members. Below,
                // rules is only searched, so this reference stays valid while senders are
                // appended.
                JsonArray& listed = rules["senders"].get_array();
                // Addresses that must not be added to this account: those already listed, active
                // or not, and those the account has dismissed. They are kept in lower case, as are
                // the candidates.
                std::vector<std::string> skip;
                for (const Json& rule : listed)
                    if (rule.is_object()) skip.push_back(text_utils::ascii_lower(text_of(rule.get_object().if_contains("email"))));
                if (const Json* dismissed = rules.if_contains("dismissed_whitelist"); dismissed && dismissed->is_array())
                    for (const Json& address : dismissed->get_array()) skip.push_back(text_utils::ascii_lower(text_of(&address)));
                for (const auto& sender : senders) {
                    const std::string address = text_utils::ascii_lower(text_utils::trim(sender));
                    if (address.empty() || std::find(skip.begin(), skip.end(), address) != skip.end()) continue;
                    listed.push_back(JsonObject{{"email", address},
                                                {"active", true},
                                                {"external_links", true},
                                                {"attachments", false},
                                                {"source", "community_whitelist"}});
                    // Also guards against repeats within the input: " ABC" and "abc" reduce to the
                    // same address, and the second is skipped.
                    skip.push_back(address);
                    added = true;
                }
            }
            return added;
        },
        false);
}

// ------------------------------------------------------------ period locks

JsonObject JsonReaderBusinessModel::get_locked_periods(const std::optional<Uint128>& business_id) const {
    // An explicit id takes precedence over the model's current business. With neither, or without
    // a record, the empty result reads as nothing locked.
    const std::optional<Uint128> id = business_id ? business_id : business_id_;
    JsonObject out;
    if (!id) return out;
    db_.storage().view([&](const JsonObject& tables) {
        const JsonObject* businesses = find_table(tables, BUSINESS_TABLE);
        if (businesses == nullptr) return;
        const Json* record = businesses->if_contains(id->to_string());
        if (record == nullptr || !record->is_object()) return;
        // Read straight from the stored record, because this member is not encrypted.
        if (const JsonObject* locks = object_member(record->get_object(), "locked_periods")) out = *locks;
    });
    return out;
}

bool JsonReaderBusinessModel::is_period_locked(const JsonObject& locks, std::string_view year, std::string_view month) {
    const Json* entry = locks.if_contains(text_utils::trim(year));
    if (entry == nullptr || !entry->is_object()) return false;
    const JsonObject& year_entry = entry->get_object();
    // Tested before the month is parsed, so a fully locked year answers true even for an empty or
    // unreadable month.
    if (flag_of(year_entry.if_contains("is_fully_locked"))) return true;
    const auto number = month_of(month);
    if (!number) return false;
    const JsonObject* months = object_member(year_entry, "months");
    // Months are keyed without padding: "03" is parsed to 3 and looked up as "3", the form in
    // which the setters write it.
    return months != nullptr && flag_of(months->if_contains(std::to_string(*number)));
}

bool JsonReaderBusinessModel::is_period_locked(const JsonObject& locks, int year, int month) {
    const auto key = year_key(year);
    // A year outside 1 to 9999 cannot have an entry, so it counts as unlocked.
    if (!key) return false;
    return is_period_locked(locks, *key, std::to_string(month));
}

namespace {

// The plain lock map of a raw record, made when absent, with the year's entry.
JsonObject& year_entry_for_change(JsonObject& raw_record, const std::string& year) {
    Json& locks = raw_record["locked_periods"];
    if (!locks.is_object()) locks = JsonObject();
    Json& entry = locks.get_object()[year];
    // Creates the entry unlocked and without months. The two lines after it complete an older or
    // partial entry, so callers can use both members without testing them.
    if (!entry.is_object()) entry = JsonObject{{"is_fully_locked", false}, {"months", JsonObject()}};
    JsonObject& year_entry = entry.get_object();
    if (!year_entry.contains("is_fully_locked")) year_entry["is_fully_locked"] = false;
    if (!year_entry["months"].is_object()) year_entry["months"] = JsonObject();
    return year_entry;
}

}  // namespace

bool JsonReaderBusinessModel::set_period_lock_status(const Uint128& business_id, int year, int month, bool locked) {
    const auto key = year_key(year);
    // Out-of-range input is refused before the store is opened.
    if (!key || month < 1 || month > 12) return false;
    bool stored = false;
    db_.storage().transact([&](JsonObject& tables) {
        JsonObject& businesses = table_for_change(tables, BUSINESS_TABLE);
        Json* raw = businesses.if_contains(business_id.to_string());
        if (raw == nullptr || !raw->is_object()) return false;
        // The record is changed in place, not through change_record, since the locks need no
        // decryption. The link to the user therefore has to be tested here as well.
        if (!user_id_ || !has_match(find_table(tables, USER_BUSINESS_TABLE), *user_id_, business_id)) return false;
        JsonObject& entry = year_entry_for_change(raw->get_object(), *key);
        JsonObject& months = entry["months"].get_object();
        months[std::to_string(month)] = locked;
        bool all = true;
        // The year flag follows from the twelve months, a missing month counting as open. Locking
        // month 12 when 1 to 11 are locked sets it; unlocking month 5 of a full year clears it and
        // leaves the other eleven locked.
        for (int m = 1; m <= 12; ++m) all = all && flag_of(months.if_contains(std::to_string(m)));
        // Written last, because operator[] on entry may move the months table, and the reference
        // to it is in use up to here.
        entry["is_fully_locked"] = all;
        stored = true;
        return true;
    });
    return stored;
}

bool JsonReaderBusinessModel::set_year_lock_status(const Uint128& business_id, int year, bool locked) {
    const auto key = year_key(year);
    if (!key) return false;
    bool stored = false;
    db_.storage().transact([&](JsonObject& tables) {
        JsonObject& businesses = table_for_change(tables, BUSINESS_TABLE);
        Json* raw = businesses.if_contains(business_id.to_string());
        if (raw == nullptr || !raw->is_object()) return false;
        if (!user_id_ || !has_match(find_table(tables, USER_BUSINESS_TABLE), *user_id_, business_id)) return false;
        JsonObject& entry = year_entry_for_change(raw->get_object(), *key);
        JsonObject& months = entry["months"].get_object();
        // Each month is written along with the year flag, so that a single month can be opened
        // later while the other eleven keep their lock.
        for (int m = 1; m <= 12; ++m) months[std::to_string(m)] = locked;
        entry["is_fully_locked"] = locked;
        stored = true;
        return true;
    });
    return stored;
}

// ------------------------------------------------------------ selection map

BusinessSelection JsonReaderBusinessModel::make_business_selection(const JsonObject& record,
                                                                   const Uint128& business_id,
                                                                   const std::optional<Uint128>& user_id) {
    BusinessSelection out;
    out.user_id = user_id;
    out.business_id = business_id;
    // Expects a decrypted record. Without business information both names simply stay empty.
    if (const JsonObject* information = object_member(record, "business_information")) {
        out.name_legal = text_of(information->if_contains("name_legal"));
        out.name_business = text_of(information->if_contains("name_business"));
    }
    // Default display id, replaced below only if the first document has a number.
    out.display_business_id = business_id.to_string();
    if (const Json* documents = record.if_contains("documents"); documents && documents->is_array() &&
                                                                  !documents->get_array().empty()) {
        // This is the first document in stored order, not in ranked order. Its type is taken even
        // when its number is empty.
        if (const Json& first = documents->get_array().front(); first.is_object()) {
            const std::string number = text_of(first.get_object().if_contains("document_number"));
            if (!number.empty()) out.display_business_id = number;
            out.primary_document_type = text_of(first.get_object().if_contains("document_type"));
        }
    }
    if (auto documents = get_business_documents(record))
        for (const Json& document : *documents) {
            if (!document.is_object()) continue;
            const std::string number =
                UtilsModel::remove_spaces_and_hyphens(text_of(document.get_object().if_contains("document_number")));
            if (number.empty()) continue;
            // Documents arrive in ranked order and a repeated number overwrites the earlier entry,
            // so with types "36" and "13" under one number, "13" remains.
            out.business_documents[number] = text_of(document.get_object().if_contains("document_type"));
        }
    const std::string key(text_utils::trim(text_of(record.if_contains("system_key"))));
    // A blank key leaves system_key unset, which to_json writes as null instead of empty text.
    if (!key.empty()) out.system_key = key;
    return out;
}

}  // namespace fiscora
