/*
 * Keeps user records and mailbox tables encrypted in two JSON stores and checks passwords and
 * security answers against salted PBKDF2 hashes. Whole records are written through to_stored,
 * which hashes plain secrets before encrypting, and read through from_stored, so the methods in
 * between work on decrypted records whose secrets are hashes. A user's row id is derived from the
 * cleaned name, so lookup, sign-in and recovery must all clean it in the same way. Sign-in puts
 * the id into both the session and this model, and the methods acting on the current user rely on
 * it. Mailbox tables are encrypted as one block, so changing one entry means rewriting its table.
 */
#include "fiscora/models/json_reader_user_model.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <stdexcept>

#include <QList>
#include <QString>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/record_ids.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

namespace {

constexpr const char* LOGGER = "JsonReaderUserModel";
// Written into each hash record and compared by is_hash_record. Changing the text would make
// existing records unrecognised, and check_secret would then refuse them, since an object has no
// plain text to compare.
constexpr const char* HASH_METHOD = "PBKDF2-HMAC-SHA256";
// Length of the derived key in bytes. check_secret refuses a stored hash of another length, so a
// new value here would lock out the records already written.
constexpr std::size_t HASH_SIZE = 32;
// A stored count above this is refused rather than run (a damaged or hostile record).
constexpr std::int64_t MAX_ITERATIONS = 10'000'000;
// A mailbox table holds a single row under this id, and that row is the encrypted content of the
// whole table.
const DocId EMAIL_TABLE_ROW = DocId::from_u64(1);

const FieldSpec& user_fields() {
    // `password` is handled on its own: a hash record is a map and must stay one record.
    static const FieldSpec fields = {
        {"documents", std::nullopt}, {"personal_data", std::nullopt}, {"location", std::nullopt},
        {"theme", std::nullopt},     {"font", std::nullopt},
    };
    return fields;
}

// Lists the members of `security` by name. The same list serves to_stored and from_stored, so a
// member handled in one direction is handled in the other.
const FieldSpec& security_fields() {
    static const FieldSpec fields = {
        {"security",
         std::vector<std::string>{"questions", "locked_until", "recovery_attempts", "export_decrypted_downloads"}},
    };
    return fields;
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
    // Four characters for each started group of three bytes: a 32-byte hash gives 4 * 11 = 44.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and
    // needs no extra room.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Gives nullopt for empty text, for a length that is not a multiple of four and for characters
// outside the alphabet, so a damaged record can be refused without an exception.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "QQ=="
    // reports 3 bytes, has 2 padding signs and keeps 1. Without this a 32-byte hash would come
    // back as 33 bytes and fail the size check.
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Derives the key from an already cleaned secret. The same secret, salt and iteration count give
// the same bytes, which is what makes checking possible. A failure in the library throws, so an
// all-zero result is not taken for a hash.
std::array<unsigned char, HASH_SIZE> derive(std::string_view secret, const unsigned char* salt, std::size_t salt_size,
                                            int iterations) {
    std::array<unsigned char, HASH_SIZE> out{};
    if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt, static_cast<int>(salt_size),
                          iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
        throw SecurityError("PBKDF2 derivation failed");
    return out;
}

// Passwords follow the rules of user names: spaces and control characters are dropped and accents
// are put into one form. Hashing and checking must both go through this, or a correct password
// would not match.
std::string clean_password(std::string_view password) { return JsonReaderUserModel::clean_username(password); }

// Answers ignore letter case and outer spaces, but inner spaces count: " New York " becomes "new
// york", which differs from "newyork".
std::string clean_answer(std::string_view answer) {
    return QString::fromUtf8(answer.data(), static_cast<qsizetype>(answer.size())).trimmed().toLower().toStdString();
}

// Expects text that was cleaned beforehand. A new random salt is drawn on each call, so hashing
// the same secret twice gives different records and they cannot be compared with each other; use
// check_secret. The iteration count is stored in the record, so HASH_ITERATIONS can change while
// older records are still checked with their own count.
JsonObject hash_of(const std::string& cleaned) {
    std::array<unsigned char, JsonReaderUserModel::SALT_SIZE> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw SecurityError("The system's random source gave no salt");
    const auto hash = derive(cleaned, salt.data(), salt.size(), JsonReaderUserModel::HASH_ITERATIONS);
    JsonObject record;
    record["method"] = HASH_METHOD;
    record["iterations"] = JsonReaderUserModel::HASH_ITERATIONS;
    record["salt"] = base64_encode(salt.data(), salt.size());
    record["hash"] = base64_encode(hash.data(), hash.size());
    return record;
}

// A value of an older record read back through the value codec as text
// (digits come back as a number).
std::optional<std::string> secret_text(const Json& value) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_int64() || value.is_uint64() || value.is_double()) return json_text::compact(value);
    return std::nullopt;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // Digests first, so neither the length nor the content shows in the time taken.
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// Checks a candidate against either form of stored secret. A hash record is checked by deriving
// again with its own salt and count; an older plain value is cleaned and compared as text. The
// candidate must already be cleaned with the same function that is passed as `clean`. Any other
// kind of value gives false.
bool check_secret(const Json& stored, const std::string& cleaned_candidate,
                  std::string (*clean)(std::string_view)) {
    if (JsonReaderUserModel::is_hash_record(stored)) {
        const JsonObject& record = stored.get_object();
        const auto salt = base64_decode(std::string_view(record.at("salt").get_string()));
        const auto hash = base64_decode(std::string_view(record.at("hash").get_string()));
        const std::int64_t iterations = record.at("iterations").to_number<std::int64_t>();
        // Runs before the derivation, because the count comes from the record and decides how long
        // the work takes. The upper limit also keeps the cast to int below in range.
        if (!salt || !hash || hash->size() != HASH_SIZE || iterations < 1 || iterations > MAX_ITERATIONS) return false;
        const auto derived = derive(cleaned_candidate, salt->data(), salt->size(), static_cast<int>(iterations));
        return CRYPTO_memcmp(derived.data(), hash->data(), HASH_SIZE) == 0;
    }
    const auto text = secret_text(stored);
    if (!text) return false;
    return equal_in_constant_time(clean(*text), cleaned_candidate);
}

JsonObject* object_member(JsonObject& record, const char* name) {
    Json* value = record.if_contains(name);
    return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

// Creates the member when it is missing and replaces a value that is not an object, so the caller
// can write into the result at once. Use object_member for reading, as it leaves the record
// untouched.
JsonObject& object_for_change(JsonObject& record, const char* name) {
    Json& value = record[name];
    if (!value.is_object()) value = JsonObject();
    return value.get_object();
}

// Reads a flag that may be stored as a bool, text or whole number. "True" and 1 are true, while
// "yes", null, fractions and an absent member are false.
bool flag_of(const Json* value) {
    if (value == nullptr) return false;
    if (value->is_bool()) return value->get_bool();
    if (value->is_string()) return text_utils::ascii_lower(std::string_view(value->get_string())) == "true";
    if (value->is_int64()) return value->get_int64() != 0;
    if (value->is_uint64()) return value->get_uint64() != 0;
    return false;
}

using TimePoint = std::chrono::system_clock::time_point;

// Rounds down rather than towards zero, which keeps the fraction positive for times before 1970
// too: a quarter second before the epoch becomes second 59 with .750000. The fixed six digits and
// the offset match what parse_iso reads.
std::string iso_utc(TimePoint when) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(when);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    const auto fraction = (micros - seconds).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}+00:00", seconds, fraction);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]"; no offset is read as UTC.
std::optional<TimePoint> parse_iso(std::string_view text) {
    auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        if (at + len > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The length test comes first, since the fixed positions read after it all lie within the
    // first 19 characters.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
               s = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                           std::chrono::day(static_cast<unsigned>(*d))};
    // The calendar check refuses dates such as 30 February. A second of 60 is let through for leap
    // seconds and rolls over into the next minute in the sum below.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    std::size_t at = 19;
    std::chrono::microseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        long long micros = 0;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the sixth are read but dropped, so ".1234567" gives 123456
            // microseconds. Shorter fractions are filled up after the loop: ".5" becomes 500000.
            if (digits < 6) micros = micros * 10 + (text[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0) return std::nullopt;
        for (int i = digits; i < 6; ++i) micros *= 10;
        fraction = std::chrono::microseconds(micros);
    }
    std::chrono::minutes offset{0};
    if (at < text.size()) {
        // A closing Z leaves the offset at zero. Anything after it, or an offset not written as
        // +HH:MM or -HH:MM, makes the whole text invalid.
        if (text[at] == 'Z' && at + 1 == text.size()) {
        } else if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 && text[at + 3] == ':') {
            const auto oh = number(at + 1, 2), om = number(at + 4, 2);
            if (!oh || !om) return std::nullopt;
            offset = std::chrono::minutes(*oh * 60 + *om);
            if (text[at] == '-') offset = -offset;
        } else {
            return std::nullopt;
        }
    }
    // The offset is subtracted to reach UTC: 01:00 at +02:00 is 23:00 of the day before.
    return TimePoint(std::chrono::sys_days(date)) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
           std::chrono::seconds(*s) + fraction - offset;
}

std::string upper(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper().toStdString();
}

}  // namespace

// ------------------------------------------------------------ names and secrets

std::string JsonReaderUserModel::clean_username(std::string_view name) {
    // Composed form first, so a letter typed with a separate accent and the same letter as one
    // character give the same name, and so the same user id.
    const QString normalized =
        QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).normalized(QString::NormalizationForm_C);
    QString out;
    out.reserve(normalized.size());
    // Goes by whole code points, so characters outside the basic plane are tested and copied in
    // one piece. Spaces are dropped inside the name as well as around it, while letter case is
    // kept.
    for (const uint code : normalized.toUcs4()) {
        const char32_t c = static_cast<char32_t>(code);
        if (QChar::isSpace(c) || QChar::category(c) == QChar::Other_Control) continue;
        out.append(QString::fromUcs4(&c, 1));
    }
    return out.toStdString();
}

// The id depends on nothing but the cleaned name. A change to clean_username could therefore leave
// stored users out of reach under their old ids.
Uint128 JsonReaderUserModel::user_id_of(std::string_view name) {
    return UtilsModel::string_to_uuid_int(clean_username(name));
}

JsonObject JsonReaderUserModel::hash_password(std::string_view password) { return hash_of(clean_password(password)); }

JsonObject JsonReaderUserModel::hash_answer(std::string_view answer) { return hash_of(clean_answer(answer)); }

// Tests the member types as well as their presence, which lets check_secret read salt, hash and
// iterations without further checks. to_stored also relies on it to avoid hashing a hash.
bool JsonReaderUserModel::is_hash_record(const Json& value) {
    if (!value.is_object()) return false;
    const JsonObject& record = value.get_object();
    const Json* method = record.if_contains("method");
    const Json* iterations = record.if_contains("iterations");
    const Json* salt = record.if_contains("salt");
    const Json* hash = record.if_contains("hash");
    return method && method->is_string() && method->get_string() == HASH_METHOD && iterations &&
           (iterations->is_int64() || iterations->is_uint64()) && salt && salt->is_string() && hash &&
           hash->is_string();
}

bool JsonReaderUserModel::check_password(const Json& stored, std::string_view candidate) {
    return check_secret(stored, clean_password(candidate), &clean_password);
}

bool JsonReaderUserModel::check_answer(const Json& stored, std::string_view candidate) {
    return check_secret(stored, clean_answer(candidate), &clean_answer);
}

// Starts from the defaults of DtePreferences and replaces only what the record holds in a usable
// form. A null flag or a number stored as text keeps its default.
DtePreferences JsonReaderUserModel::get_dte_preferences(const JsonObject& record) {
    DtePreferences out;
    const Json* value = record.if_contains("dte_preferences");
    if (value == nullptr || !value->is_object()) return out;
    const JsonObject& prefs = value->get_object();
    auto flag = [&](const char* name, bool& target) {
        if (const Json* v = prefs.if_contains(name); v && !v->is_null()) target = flag_of(v);
    };
    auto number = [&](const char* name, int& target) {
        if (const Json* v = prefs.if_contains(name); v && (v->is_int64() || v->is_uint64()))
            target = static_cast<int>(v->to_number<std::int64_t>());
    };
    flag("compact_status_mode", out.compact_status_mode);
    flag("abbrev_gen_code_enable", out.abbrev_gen_code_enable);
    flag("abbrev_control_num_enable", out.abbrev_control_num_enable);
    number("abbrev_gen_code_len", out.abbrev_gen_code_len);
    number("abbrev_control_num_len", out.abbrev_control_num_len);
    if (const Json* v = prefs.if_contains("abbrev_gen_code_pos"); v && v->is_string())
        out.abbrev_gen_code_pos = std::string(v->get_string());
    return out;
}

// ------------------------------------------------------------ model

JsonReaderUserModel::JsonReaderUserModel(Session& session, TranslationsModel* texts, bool email_tables)
    : session_(session),
      texts_(texts != nullptr ? texts : &TranslationsModel::instance()),
      user_id_(session.user_id),
      users_(DATA_PATH() / FILE_NAME),
      clock_([] { return std::chrono::system_clock::now(); }) {
    // The mailbox store is opened only on request. Without it, the methods that go through
    // emails() throw.
    if (email_tables) emails_ = std::make_unique<JsonDatabase>(DATA_PATH() / EMAILS_FILE_NAME);
}

std::string JsonReaderUserModel::text(std::string_view key) const { return texts_->get_translation(key); }

std::string JsonReaderUserModel::now_iso() const { return iso_utc(clock_()); }

// Works on a copy and turns a record into its stored form. Each secret must be hashed before the
// encryption that follows, because afterwards its text is no longer there to hash. Existing hash
// records pass through unhashed, so a record from read_user can be changed and stored again, as
// lock_account does, with its password still valid.
JsonObject JsonReaderUserModel::to_stored(const JsonObject& record) const {
    Json copy(record);
    JsonObject& out = copy.get_object();
    if (Json* password = out.if_contains("password"); password && !password->is_null()) {
        if (!is_hash_record(*password)) {
            if (const auto plain = secret_text(*password)) *password = hash_password(*plain);
        }
        *password = security_.encrypt_field(*password);
    }
    if (JsonObject* security = object_member(out, "security")) {
        if (Json* questions = security->if_contains("questions"); questions && questions->is_array())
            for (Json& question : questions->get_array()) {
                if (!question.is_object()) continue;
                Json* answer = question.get_object().if_contains("answer");
                if (answer == nullptr || is_hash_record(*answer)) continue;
                if (const auto plain = secret_text(*answer)) *answer = hash_answer(*plain);
            }
        security_.encrypt_fields(copy, security_fields());
    }
    security_.encrypt_fields(copy, user_fields());
    return std::move(copy.get_object());
}

// Undoes the encryption of to_stored but not the hashing: `password` comes back as a hash record,
// or as plain text in an older record. It has its own field list here because user_fields leaves
// it out.
JsonObject JsonReaderUserModel::from_stored(const JsonObject& stored) const {
    Json copy(stored);
    static const FieldSpec password_fields = {{"password", std::nullopt}};
    security_.decrypt_fields(copy, password_fields);
    security_.decrypt_fields(copy, user_fields());
    security_.decrypt_fields(copy, security_fields());
    return std::move(copy.get_object());
}

std::optional<JsonObject> JsonReaderUserModel::read_user(const Uint128& id) const {
    auto document = users_.get(id);
    if (!document) return std::nullopt;
    return from_stored(document->members);
}

void JsonReaderUserModel::store_user(const Uint128& id, const JsonObject& record) {
    users_.upsert(id, to_stored(record));
}

// Stores a new user under the id of the cleaned name, so two spellings that clean to the same name
// count as the same user. A name that is missing, is not text or has nothing left after cleaning
// is refused.
UserOutcome JsonReaderUserModel::register_user(const Json& record) {
    if (!record.is_object()) return {false, text("username_required")};
    JsonObject given = record.get_object();
    const Json* name = given.if_contains("username");
    const std::string cleaned = name != nullptr && name->is_string() ? clean_username(name->get_string()) : std::string();
    if (cleaned.empty()) return {false, text("username_required")};
    given["username"] = cleaned;
    const Uint128 id = UtilsModel::string_to_uuid_int(cleaned);
    // An early refusal that spares the hashing. It does not settle the matter, as another writer
    // can add the same user before the insert.
    if (users_.contains(id)) return {false, text("user_already_exists")};
    const JsonObject stored = to_stored(given);  // hashing is slow: outside the file's lock
    try {
        users_.insert(stored, id);
    } catch (const StoreError&) {
        // Tells a name taken in the meantime from a real storage error: if the id exists now it is
        // reported as a duplicate, otherwise the error goes on to the caller.
        if (users_.contains(id)) return {false, text("user_already_exists")};
        throw;
    }
    return {true, text("user_registered_successfully")};
}

// Merges the given members into the stored row of the current user. The row is changed in its raw,
// encrypted form inside the transaction, so the new values are brought into stored form
// beforehand.
UserOutcome JsonReaderUserModel::update_user(const Json& record) {
    if (!user_id_ || !record.is_object()) return {false, text("user_not_found")};
    JsonObject given = record.get_object();
    if (const Json* name = given.if_contains("username"); name && name->is_string())
        given["username"] = clean_username(name->get_string());
    // Only what the record carries: the stored form fills absent members in.
    std::set<std::string> carried_security;
    // Must be collected before to_stored runs, while `given` still shows which members the caller
    // really supplied.
    if (const JsonObject* security = object_member(given, "security"))
        for (const auto& member : *security) carried_security.insert(std::string(member.key()));
    const JsonObject stored_form = to_stored(given);  // hashing is slow: outside the file's lock
    // Members replace the stored ones; inside `security` member by member, so
    // the stored questions, lock and recovery log stay when the record omits them.
    bool merged = false;
    users_.storage().transact([&](JsonObject& tables) {
        Json* table = tables.if_contains(JsonDatabase::DEFAULT_TABLE);
        if (table == nullptr || !table->is_object()) return false;
        Json* raw = table->get_object().if_contains(user_id_->to_string());
        if (raw == nullptr || !raw->is_object()) return false;
        JsonObject& target = raw->get_object();
        for (const auto& member : stored_form) {
            Json* current = target.if_contains(member.key());
            if (member.key() == "security" && member.value().is_object() && current && current->is_object()) {
                // Copies only the members the caller supplied. A record carrying just `questions`
                // leaves the stored `locked_until` and `recovery_attempts` alone.
                for (const auto& inner : member.value().get_object())
                    if (carried_security.count(std::string(inner.key())))
                        current->get_object()[inner.key()] = inner.value();
            } else {
                target[member.key()] = member.value();
            }
        }
        merged = true;
        return true;
    });
    // Reached when the user has no usable row yet; the given record then becomes the row.
    if (!merged) users_.upsert(*user_id_, stored_form);
    return {true, text("user_update_success")};
}

// An unknown id gives an empty object, not an error, so callers have to test for emptiness.
JsonObject JsonReaderUserModel::get_user(const Uint128& user_id) const {
    auto record = read_user(user_id);
    return record ? std::move(*record) : JsonObject();
}

JsonObject JsonReaderUserModel::get_user_by_username(std::string_view name) const {
    return get_user(user_id_of(name));
}

// Hands out the documents without from_stored, so encrypted members are still encrypted here,
// unlike in get_user.
std::vector<Document> JsonReaderUserModel::get_users() const { return users_.all(); }

// ------------------------------------------------------------ sign-in

AuthenticationOutcome JsonReaderUserModel::authenticate_user(std::string_view name, std::string_view password) {
    const AuthenticationOutcome refused{false, text("invalid_email_or_password"), std::nullopt};
    const std::string cleaned = clean_username(name);
    if (cleaned.empty()) return refused;
    const Uint128 id = UtilsModel::string_to_uuid_int(cleaned);
    auto record = read_user(id);
    if (!record) return refused;
    const Json* stored = record->if_contains("password");
    if (stored == nullptr || !check_password(*stored, password)) return refused;

    // Set only after the password has matched. Both copies of the id are needed: this model uses
    // user_id_, while other models are given the session.
    session_.user_id = id;
    user_id_ = id;
    bool changed = false;
    // An older plain password is replaced by a hash now, while the typed password is at hand.
    // `stored` points into the record, so it is last used here, before a new member can move the
    // contents.
    if (!is_hash_record(*stored)) {
        (*record)["password"] = hash_password(password);
        changed = true;
    }
    JsonObject& processing = object_for_change(*record, "dte_processing");
    if (!processing.contains("query_interval_range")) {
        processing["query_interval_range"] = JsonArray{5, 10};
        changed = true;
    }
    // Both possible changes share one write, and a record that is already up to date is not
    // written at all.
    if (changed) store_user(id, *record);
    return {true, text("authentication_success"), std::move(*record)};
}

// ------------------------------------------------------------ recovery

AccountLockState JsonReaderUserModel::is_account_locked(std::string_view name) {
    const auto record = read_user(user_id_of(name));
    if (!record) return {};
    const Json* security = record->if_contains("security");
    if (security == nullptr || !security->is_object()) return {};
    const Json* until = security->get_object().if_contains("locked_until");
    if (until == nullptr || !until->is_string() || until->get_string().empty()) return {};
    const auto end = parse_iso(std::string_view(until->get_string()));
    if (!end) return {};
    const auto now = clock_();
    if (*end > now) {
        // Whole minutes rounded up: 29:59 left and 30:00 left both show 30.
        const auto minutes = std::chrono::ceil<std::chrono::minutes>(*end - now).count();
        return {true, static_cast<long long>(minutes)};
    }
    unlock_account(name);
    return {};
}

// Sets the end of the lock counted from the model's clock and replaces an earlier one, so locks do
// not add up: 30 minutes set at 10:00 and again at 10:10 end at 10:40. Returns false for an
// unknown user.
bool JsonReaderUserModel::lock_account(std::string_view name, int minutes) {
    const Uint128 id = user_id_of(name);
    auto record = read_user(id);
    if (!record) return false;
    const std::string until = iso_utc(clock_() + std::chrono::minutes(minutes));
    object_for_change(*record, "security")["locked_until"] = until;
    store_user(id, *record);
    SPDLOG_LOGGER_WARN(get_logger(LOGGER), "User {} LOCKED until {} ({} minutes)",
                       UtilsModel::obfuscate_email(clean_username(name)), until, minutes);
    return true;
}

// Returns true for any stored user, locked or not, and the record is written back in both cases.
bool JsonReaderUserModel::unlock_account(std::string_view name) {
    const Uint128 id = user_id_of(name);
    auto record = read_user(id);
    if (!record) return false;
    if (JsonObject* security = object_member(*record, "security"); security && security->contains("locked_until"))
        (*security)["locked_until"] = "";
    store_user(id, *record);
    SPDLOG_LOGGER_INFO(get_logger(LOGGER), "User {} UNLOCKED", UtilsModel::obfuscate_email(clean_username(name)));
    return true;
}

// Adds one entry to the user's recovery log. A record passed in saves reading the store, and its
// own user name then takes precedence over `name`. That record is stored with the new entry, so it
// should be a complete, decrypted one as read_user returns.
bool JsonReaderUserModel::log_recovery_attempt(std::string_view name, bool success,
                                               const std::optional<JsonObject>& given) {
    std::optional<JsonObject> record = given;
    std::string user_name = clean_username(name);
    if (record) {
        if (const Json* stored_name = record->if_contains("username"); stored_name && stored_name->is_string())
            user_name = clean_username(stored_name->get_string());
    } else {
        record = read_user(user_id_of(user_name));
    }
    if (!record || user_name.empty()) return false;
    const Uint128 id = UtilsModel::string_to_uuid_int(user_name);
    if (!users_.contains(id)) return false;  // a record given for a user not stored is not made up

    const std::string when = now_iso();
    JsonObject& security = object_for_change(*record, "security");
    Json& attempts = security["recovery_attempts"];
    if (!attempts.is_array()) attempts = JsonArray();
    JsonArray& list = attempts.get_array();
    list.push_back(JsonObject{{"timestamp", when}, {"success", success}, {"event_type", "password_recovery"}});
    // New entries go to the end, so the oldest are cut from the front.
    // recent_failed_recovery_attempts depends on this order.
    if (list.size() > MAX_RECOVERY_ATTEMPTS) list.erase(list.begin(), list.begin() + (list.size() - MAX_RECOVERY_ATTEMPTS));
    store_user(id, *record);
    SPDLOG_LOGGER_INFO(get_logger(LOGGER), "[SECURITY LOG] {} - user {} - password recovery {}", when,
                       UtilsModel::obfuscate_email(user_name), success ? "SUCCESS" : "FAILED");
    return true;
}

// Writes only the password member, in the same form as to_stored: hashed first, then encrypted.
// The slow hashing is done before the transaction, which therefore looks for the row once more.
UserOutcome JsonReaderUserModel::update_user_password(std::string_view name, std::string_view new_password) {
    const Uint128 id = user_id_of(name);
    if (!users_.contains(id)) return {false, text("user_not_found")};
    JsonObject only;
    only["password"] = security_.encrypt_field(Json(hash_password(new_password)));
    // Only the password changes; a record gone meanwhile is not made up again.
    bool stored = false;
    users_.storage().transact([&](JsonObject& tables) {
        Json* table = tables.if_contains(JsonDatabase::DEFAULT_TABLE);
        if (table == nullptr || !table->is_object()) return false;
        Json* raw = table->get_object().if_contains(id.to_string());
        if (raw == nullptr || !raw->is_object()) return false;
        raw->get_object()["password"] = only["password"];
        stored = true;
        return true;
    });
    if (!stored) return {false, text("user_not_found")};
    return {true, text("password_updated_successfully")};
}

// Answers are matched by position, so they must come in the order of the stored questions and in
// the same number. A user without questions gets false, otherwise an empty list of answers would
// pass.
bool JsonReaderUserModel::verify_security_answers(std::string_view name, const std::vector<std::string>& answers) const {
    const auto record = read_user(user_id_of(name));
    if (!record) return false;
    const Json* security = record->if_contains("security");
    if (security == nullptr || !security->is_object()) return false;
    const Json* questions = security->get_object().if_contains("questions");
    if (questions == nullptr || !questions->is_array() || questions->get_array().empty()) return false;
    const JsonArray& list = questions->get_array();
    if (list.size() != answers.size()) return false;
    bool all = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json* stored = list[i].is_object() ? list[i].get_object().if_contains("answer") : nullptr;
        // Every answer is checked, so the time taken does not tell which one failed.
        if (stored == nullptr || !check_answer(*stored, answers[i])) all = false;
    }
    return all;
}

// Counts the failures within the window that came after the last success: failed, failed, success,
// failed gives 1. An entry exactly at the start of the window counts, while a failure without a
// readable time does not.
int JsonReaderUserModel::recent_failed_recovery_attempts(std::string_view name, std::chrono::minutes window) const {
    const auto record = read_user(user_id_of(name));
    if (!record) return 0;
    const Json* security = record->if_contains("security");
    if (security == nullptr || !security->is_object()) return 0;
    const Json* attempts = security->get_object().if_contains("recovery_attempts");
    if (attempts == nullptr || !attempts->is_array()) return 0;
    const auto since = clock_() - window;
    int failed = 0;
    for (const Json& entry : attempts->get_array()) {
        if (!entry.is_object()) continue;
        const Json* success = entry.get_object().if_contains("success");
        const Json* when = entry.get_object().if_contains("timestamp");
        // Tested before the time is read, so a success resets the count even if it is older than
        // the window or has no valid timestamp.
        if (success != nullptr && success->is_bool() && success->get_bool()) {
            failed = 0;
            continue;
        }
        if (when == nullptr || !when->is_string()) continue;
        const auto at = parse_iso(std::string_view(when->get_string()));
        if (at && *at >= since) ++failed;
    }
    return failed;
}

// Adds the sender addresses of the whitelist to each business of the user. False means that
// nothing changed, which covers an empty list and a user who is not the one signed in.
bool JsonReaderUserModel::sync_email_accounts_with_whitelist(const Uint128& user_id, const JsonArray& whitelist_items) {
    std::vector<std::string> senders;
    for (const Json& item : whitelist_items) {
        if (!item.is_object()) continue;
        const Json* address = item.get_object().if_contains("sender_email");
        if (address != nullptr && address->is_string()) senders.emplace_back(address->get_string());
    }
    // Business records change only on behalf of the signed-in user.
    if (senders.empty() || session_.user_id != user_id) return false;
    JsonReaderBusinessModel businesses(session_, texts_);
    bool changed = false;
    for (const auto& business_id : businesses.get_user_business_ids(user_id))
        changed = businesses.add_whitelisted_senders(business_id, senders) || changed;
    return changed;
}

// ------------------------------------------------------------ mailbox tables

JsonDatabase& JsonReaderUserModel::emails() const {
    if (!emails_) throw std::logic_error("The mailbox tables were not opened with this user model");
    return *emails_;
}

namespace {

// The decrypted content of a mailbox table inside the raw tables; empty without its row.
JsonObject table_content(const SecurityModel& security, const JsonObject& tables, const std::string& name) {
    const Json* table = tables.if_contains(name);
    if (table == nullptr || !table->is_object()) return {};
    const Json* row = table->get_object().if_contains(EMAIL_TABLE_ROW.to_string());
    if (row == nullptr || !row->is_object() || !row->get_object().contains("data")) return {};
    Json content = security.decrypt_document(*row);
    if (!content.is_object()) throw SecurityError("The mailbox table " + name + " does not hold a map");
    return std::move(content.get_object());
}

// Replaces the table with one newly encrypted row. `content` has to be complete, because entries
// left out of it are gone afterwards.
void put_table_content(const SecurityModel& security, JsonObject& tables, const std::string& name,
                       const JsonObject& content) {
    JsonObject table;
    table[EMAIL_TABLE_ROW.to_string()] = security.encrypt_field(Json(content));
    tables[name] = std::move(table);
}

// Compares parsed ids and not the Json values. A missing or unreadable id matches nothing.
bool row_has(const Json& row, const char* member, const Uint128& id) {
    if (!row.is_object()) return false;
    const Json* value = row.get_object().if_contains(member);
    const auto stored = value != nullptr ? record_ids::from_json(*value) : std::nullopt;
    return stored && *stored == id;
}

}  // namespace

// Reads one table per call: the first name given, or the default table for an empty list.
JsonObject JsonReaderUserModel::get_decrypted_email_tables(const std::vector<std::string>& table_names) const {
    if (table_names.empty()) return get_decrypted_email_tables(std::string(DEFAULT_TABLE));
    return get_decrypted_email_tables(table_names.front());
}

JsonObject JsonReaderUserModel::get_decrypted_email_tables(const std::string& table_name) const {
    JsonObject out;
    emails().storage().view([&](const JsonObject& tables) { out = table_content(security_, tables, table_name); });
    return out;
}

// Overwrites the table without merging, so pass the full content, as obtained from
// get_decrypted_email_tables, with the changes made in it.
void JsonReaderUserModel::encrypt_email_tables(const JsonObject& content, const std::string& table_name) {
    emails().storage().transact([&](JsonObject& tables) {
        put_table_content(security_, tables, table_name, content);
        return true;
    });
}

// Links a user to a mailbox. Repeating the call is harmless: an existing row with the same pair
// ends it without a write, whatever key it has. A key already held by a different pair throws, so
// that row is not replaced.
void JsonReaderUserModel::make_match_user_email(std::string_view address, const Uint128& user_id) {
    const Uint128 email_id = UtilsModel::string_to_uuid_int(address);
    const std::string key = record_ids::joined_key(user_id, email_id);
    emails().storage().transact([&](JsonObject& tables) {
        JsonObject content = table_content(security_, tables, EMAIL_USERS_TABLE);
        for (const auto& row : content)
            if (row_has(row.value(), "user_id", user_id) && row_has(row.value(), "email_id", email_id)) return false;
        if (content.contains(key)) throw StoreError("Document with ID " + key + " already exists");
        content[key] = JsonObject{{"user_id", record_ids::to_json(user_id)}, {"email_id", record_ids::to_json(email_id)}};
        put_table_content(security_, tables, EMAIL_USERS_TABLE, content);
        return true;
    });
}

// Picks from `accounts` those linked to the current user and returns them keyed by address, not by
// the key they came with. If two entries share an address, the later one stays. No current user
// and no match both give nullopt.
std::optional<JsonObject> JsonReaderUserModel::get_matches_user_emails(const JsonObject& accounts) const {
    if (!user_id_) return std::nullopt;
    const JsonObject links = get_decrypted_email_tables(std::string(EMAIL_USERS_TABLE));
    std::set<Uint128> linked;
    for (const auto& row : links) {
        if (!row_has(row.value(), "user_id", *user_id_)) continue;
        if (const Json* email_id = row.value().get_object().if_contains("email_id"))
            if (auto id = record_ids::from_json(*email_id)) linked.insert(*id);
    }
    JsonObject out;
    for (const auto& entry : accounts) {
        if (!entry.value().is_object()) continue;
        const Json* email = entry.value().get_object().if_contains("email");
        if (email == nullptr || !email->is_string()) continue;
        const std::string_view address(email->get_string());
        // Links hold ids, not addresses, so the id is derived from the address as in
        // make_match_user_email. The text must be the same one that was linked.
        if (linked.count(UtilsModel::string_to_uuid_int(address))) out[address] = entry.value();
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Sets the flag of the given mailboxes and returns the flags as they were before the call. Names
// are stored in upper case, so "inbox" and "INBOX" are one mailbox and the second of them finds
// nothing left to change.
JsonObject JsonReaderUserModel::update_mailbox_sync_status(const std::vector<std::string>& mailbox_keys,
                                                           std::string_view address, bool synchronized) {
    const std::string key = UtilsModel::string_to_uuid_int(address).to_string();
    JsonObject previous;
    std::vector<std::string> changed_keys;
    emails().storage().transact([&](JsonObject& tables) {
        JsonObject content = table_content(security_, tables, DEFAULT_TABLE);
        Json& row = content[key];
        if (!row.is_object()) row = JsonObject();
        Json& sync = row.get_object()["mailboxes_sync"];
        if (!sync.is_object()) sync = JsonObject();
        // Copied before the loop, since `sync` refers to the live entry and changes with it.
        previous = sync.get_object();
        for (const auto& mailbox : mailbox_keys) {
            const std::string name = upper(mailbox);
            if (flag_of(sync.get_object().if_contains(name)) == synchronized) continue;  // absent counts as false
            sync.get_object()[name] = synchronized;
            if (std::find(changed_keys.begin(), changed_keys.end(), name) == changed_keys.end())
                changed_keys.push_back(name);
        }
        // Nothing is written when every flag already had the wanted value. The empty entries made
        // above for an unknown address are then dropped with the local copy.
        if (changed_keys.empty()) return false;
        put_table_content(security_, tables, DEFAULT_TABLE, content);
        return true;
    });
    if (!changed_keys.empty())
        SPDLOG_LOGGER_INFO(get_logger(LOGGER), "Mailboxes {} of {}: {}", synchronized ? "synchronized" : "desynchronized",
                           UtilsModel::obfuscate_email(address), fmt::join(changed_keys, ", "));
    return previous;
}

// Removes the link between the current user and the mailbox, and nothing else: the mailbox's own
// entry and the links of other users stay. Without a current user it does nothing.
void JsonReaderUserModel::delete_email_account(std::string_view address) {
    if (!user_id_) return;
    const Uint128 email_id = UtilsModel::string_to_uuid_int(address);
    emails().storage().transact([&](JsonObject& tables) {
        JsonObject content = table_content(security_, tables, EMAIL_USERS_TABLE);
        // Keys are gathered first and erased afterwards, because erasing during the loop would
        // disturb the iteration. All rows holding the pair are removed, should there be more than
        // one.
        std::vector<std::string> keys;
        for (const auto& row : content)
            if (row_has(row.value(), "user_id", *user_id_) && row_has(row.value(), "email_id", email_id))
                keys.emplace_back(row.key());
        if (keys.empty()) return false;
        for (const auto& k : keys) content.erase(k);
        put_table_content(security_, tables, EMAIL_USERS_TABLE, content);
        return true;
    });
}

}  // namespace fiscora
