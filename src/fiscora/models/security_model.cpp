/*
 * Encrypts and decrypts JSON values, chosen fields of records, whole documents and files with
 * AES-256-GCM, under a key read from the credential store. SecurityModel turns values into bytes
 * and back and passes them on with its method name; EncryptionManager reads the key and builds a
 * handler, which does the cipher work. A blob is the nonce, the cipher text and the tag in that
 * order, and a record is a map with this blob as Base64 in `data`. A key must be saved before the
 * first operation, because nothing here creates one on demand. Data that does not authenticate
 * gives an empty result for fields and files but an error for documents, and a missing key raises
 * KeyUnavailableError except in decrypt_documents, which notes it on each item.
 */
#include "fiscora/models/security_model.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "fiscora/utils/base64_codec.h"
#include "fiscora/utils/local_time.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/parallel_chunks.h"
#include "fiscora/utils/platform/credential_store.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

// Compared letter for letter in get_handler and generate_encryption_key, and written into the
// `method` of each record. Decryption goes by the model's own method and does not read the one in
// the record.
constexpr const char* AES_GCM = "AES-256-GCM";
constexpr const char* RECORD_VERSION = "1.0";

// The logger is fetched at the first call and kept; initialising a local static is thread-safe,
// which matters because decryption may run on several threads.
std::shared_ptr<spdlog::logger> logger() {
    static auto log = get_logger("fiscora.models.security_model");
    return log;
}

// Takes the oldest entry of OpenSSL's error queue for this thread and then empties the queue, so
// that a later failure is not explained by a leftover of this one. With nothing queued a general
// text is returned.
std::string openssl_reason() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "cipher failure";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

// ---------------------------------------------------------------- Base64, hex

std::string base64_encode(const Bytes& data) { return base64::encode(data.data(), data.size()); }

// Turns the codec's error codes into SecurityError, so callers handle bad Base64 like the other
// faults of this module.
Bytes base64_decode(std::string_view text) {
    auto decoded = base64::decode(text);
    switch (decoded.error) {
        case base64::DecodeError::none: break;
        case base64::DecodeError::padding: throw SecurityError("Invalid Base64 text: incorrect padding");
        case base64::DecodeError::character: throw SecurityError("Invalid Base64 text: unexpected character");
    }
    // The bytes are a member of a local object, which a plain return would copy; the move avoids
    // that.
    return std::move(decoded.bytes);
}

// Returns -1 for anything that is not a hexadecimal digit, so the caller must test the sign before
// combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pairs of hexadecimal digits, blanks allowed between pairs.
std::optional<Bytes> hex_decode(std::string_view text) {
    Bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Blanks are skipped only where a pair would start: "0A ff" gives 10 and 255, while "0 A"
        // fails because the blank is read as the second digit.
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // A single digit left at the end makes the whole text invalid. An empty or blank text
        // passes and gives no bytes.
        if (i + 1 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// ---------------------------------------------------------------- value codec

// The first text (string or member name) inside a list or map that is not
// valid UTF-8: it would be encrypted but could never be decrypted again.
std::optional<std::string_view> invalid_text_inside(const Json& value) {
    // The view handed back points into the value searched, so it is good only as long as that
    // value lives.
    auto bad = [](std::string_view s) { return !text_utils::is_valid_utf8(s); };
    switch (value.kind()) {
    case boost::json::kind::string:
        // A whole number that json_text recognises in a string value counts as a number here and
        // skips the text check.
        if (json_text::big_integer_digits(value)) return std::nullopt;
        if (bad(value.get_string())) return std::string_view(value.get_string());
        return std::nullopt;
    case boost::json::kind::array:
        for (const auto& item : value.get_array())
            if (auto found = invalid_text_inside(item)) return found;
        return std::nullopt;
    case boost::json::kind::object:
        // Member names are checked as well as values, since they end up in the same encrypted
        // text.
        for (const auto& member : value.get_object()) {
            if (bad(member.key())) return std::string_view(member.key());
            if (auto found = invalid_text_inside(member.value())) return found;
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Plain bytes of a list or map; the Part's log line and error when it cannot be written.
Bytes container_bytes(const Json& value) {
    // Both kinds of failure, bad UTF-8 and a serializer error, are gathered in `reason`, so a
    // single place below words the error; an empty `reason` means success.
    std::string text;
    std::string reason;
    if (invalid_text_inside(value)) {
        reason = "a text is not valid UTF-8";
    } else {
        try {
            text = json_text::ascii(value);
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }
    if (reason.empty()) return Bytes(text.begin(), text.end());
    // A map is logged with its generation code when it has one, so the document can be found.
    // Every lookup is guarded, so a map without the code still ends in the serialization error
    // rather than another one. A list has no such code and only throws.
    if (value.is_object()) {
        std::string code;
        if (const auto* id = value.get_object().if_contains("identificacion"); id && id->is_object())
            if (const auto* c = id->get_object().if_contains("codigoGeneracion"); c && c->is_string())
                code = std::string(c->get_string());
        SPDLOG_LOGGER_ERROR(logger(), "Encryption error: {} {}", code, reason);
        throw SecurityError("Unable to serialize data to JSON for encryption: " + reason);
    }
    throw SecurityError("Unable to serialize list to JSON for encryption: " + reason);
}

// Gives the bytes that get encrypted, or nothing for null, which callers keep as null. The kind is
// not stored: the text 123 and the number 123 give the same three bytes, and value_of has to work
// out the kind from the text.
std::optional<Bytes> plain_bytes_of(const Json& value) {
    auto bytes_of = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    switch (value.kind()) {
    case boost::json::kind::null:
        return std::nullopt;
    case boost::json::kind::string:
        // A big whole number is written as its bare digits, so no precision is lost through a
        // floating-point value.
        if (const auto digits = json_text::big_integer_digits(value)) return bytes_of(*digits);
        if (!text_utils::is_valid_utf8(value.get_string()))
            throw SecurityError("Text to encrypt is not valid UTF-8");
        return bytes_of(value.get_string());
    case boost::json::kind::int64:
        return bytes_of(std::to_string(value.get_int64()));
    case boost::json::kind::uint64:
        return bytes_of(std::to_string(value.get_uint64()));
    case boost::json::kind::bool_:
        // Written with capitals, unlike JSON's true and false. Stored data holds these words, so
        // changing them would make new data differ from old.
        return bytes_of(value.get_bool() ? "True" : "False");
    case boost::json::kind::array:
    case boost::json::kind::object:
        return container_bytes(value);
    case boost::json::kind::double_:
        break;
    }
    // Reached by floating-point numbers, which break out of the switch instead of being written
    // with some rounding.
    throw SecurityError("Unsupported data type for encryption: a fraction");
}

// Accepts one optional minus and then digits only: "-12" passes, while "-", "+5", "1.5" and "1e5"
// do not.
bool integer_literal(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The counterpart of plain_bytes_of, guessing the kind from the text: first the three special
// numbers, then JSON, and plain text when neither fits. The order matters, since standard JSON has
// no form for NaN or the infinities.
Json value_of(const Bytes& plain) {
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!text_utils::is_valid_utf8(text)) throw SecurityError("Decrypted data is not valid UTF-8 text");
    const std::string_view core = text_utils::trim(text, text_utils::JSON_BLANKS);
    if (core == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());
    if (core == "Infinity") return Json(std::numeric_limits<double>::infinity());
    if (core == "-Infinity") return Json(-std::numeric_limits<double>::infinity());
    // For example, 18446744073709551616 is one more than 64 bits can hold; when it parses as a
    // double, integer_literal is true and the digits are kept as text. The text 1.5 also parses as
    // a double but is no integer literal, so it stays a number.
    if (auto parsed = json_text::try_parse(text)) {
        // A whole number beyond 64 bits would lose digits as a float: keep its text.
        if (parsed->is_double() && integer_literal(core)) return Json(boost::json::string(text));
        return std::move(*parsed);
    }
    // The untrimmed text is returned, so blanks around a plain text survive the round trip.
    return Json(boost::json::string(text));
}

// Goes by the presence of `data` alone. A null or empty `data` still counts as a record, and
// decrypt_field turns it into null.
bool is_encrypted_record(const Json& value) {
    return value.is_object() && value.get_object().contains("data");
}

std::string encrypted_at_now() { return local_iso_now(); }

// Frees the context on every way out, exceptions included. Creation can fail and leave a null
// pointer, so users test `ctx` before the first cipher call; freeing null is harmless.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* aes_256_gcm() {
    // Fetched once: an implicit fetch at every init is measurable per value.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // If the explicit fetch fails, the built-in cipher object serves instead. The fetched one is
    // kept for the life of the process and shared by the threads.
    return cipher != nullptr ? cipher : EVP_aes_256_gcm();
}

void print_decrypt_failure(const std::string& reason) {
    std::string line = "Decryption failed: Invalid authentication tag or not encrypted " + reason + "\n";
    // The line is written by one call so that messages from parallel decryptions do not get mixed
    // within a line, and flushed so that it shows at once.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Bytes read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved straight away, because later library calls may overwrite errno before the message
        // is put together.
        const int err = errno;
        throw std::runtime_error(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string()));
    }
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error(fmt::format("Could not read '{}'", path.string()));
    return data;
}

}  // namespace

// ---------------------------------------------------------------- AES-256-GCM

AESGCMEncryptionHandler::AESGCMEncryptionHandler(Bytes key) : key_(std::move(key)) {
    // When a constructor throws, the destructor of the object does not run, so the rejected key
    // has to be wiped here.
    if (key_.size() != KEY_SIZE) {
        OPENSSL_cleanse(key_.data(), key_.size());
        throw SecurityError("AES-256-GCM key must be 32 bytes");
    }
}

// OPENSSL_cleanse is used because the compiler may drop an ordinary memset on memory that is about
// to be freed.
AESGCMEncryptionHandler::~AESGCMEncryptionHandler() { OPENSSL_cleanse(key_.data(), key_.size()); }

// RAND_bytes reports success with 1 alone; any other result means the buffer must not be used as a
// key.
Bytes AESGCMEncryptionHandler::random_key() {
    Bytes key(KEY_SIZE);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw SecurityError("No random bytes for a new key: " + openssl_reason());
    return key;
}

Bytes AESGCMEncryptionHandler::generate_key() { return random_key(); }

// Builds the whole blob in one buffer of NONCE_SIZE + plain size + TAG_SIZE bytes, each part
// written straight to its place. Failures are logged and become an empty result, which
// encrypt_field of the manager turns into an error.
std::optional<Bytes> AESGCMEncryptionHandler::encrypt(const Bytes& plain) {
    try {
        Bytes blob(NONCE_SIZE + plain.size() + TAG_SIZE);
        // A fresh random nonce for every call: GCM loses its protection when a nonce is used twice
        // with the same key. It is stored in front because decryption needs the same one.
        if (RAND_bytes(blob.data(), NONCE_SIZE) != 1) throw SecurityError(openssl_reason());
        CipherContext c;
        int len = 0;
        if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, aes_256_gcm(), nullptr, key_.data(), blob.data()) != 1)
            throw SecurityError(openssl_reason());
        // An empty text skips this step and still gets a tag, so its blob is just nonce and tag.
        if (!plain.empty() &&
            EVP_EncryptUpdate(c.ctx, blob.data() + NONCE_SIZE, &len, plain.data(), static_cast<int>(plain.size())) != 1)
            throw SecurityError(openssl_reason());
        int tail = 0;
        // GCM has no padding, so this adds no bytes; it completes the tag, which can be read only
        // afterwards.
        if (EVP_EncryptFinal_ex(c.ctx, blob.data() + NONCE_SIZE + len, &tail) != 1) throw SecurityError(openssl_reason());
        if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, blob.data() + NONCE_SIZE + plain.size()) != 1)
            throw SecurityError(openssl_reason());
        return blob;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "Error encrypting data: {}", e.what());
        return std::nullopt;
    }
}

// The blob must be at least NONCE_SIZE + TAG_SIZE long, or the unsigned subtraction wraps round to
// a huge size; both callers check this first. `plain` needs room for the cipher text's length and
// may point at the cipher text itself.
bool AESGCMEncryptionHandler::open_blob(const Bytes& blob, std::uint8_t* plain) {
    const std::size_t text_size = blob.size() - NONCE_SIZE - TAG_SIZE;
    CipherContext c;
    int len = 0;
    if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, aes_256_gcm(), nullptr, key_.data(), blob.data()) != 1) {
        print_decrypt_failure(openssl_reason());
        return false;
    }
    if (text_size > 0 &&
        EVP_DecryptUpdate(c.ctx, plain, &len, blob.data() + NONCE_SIZE, static_cast<int>(text_size)) != 1) {
        print_decrypt_failure(openssl_reason());
        return false;
    }
    // Copied out because the control call takes a pointer to non-const data and the blob is const
    // here.
    std::uint8_t tag[TAG_SIZE];
    std::memcpy(tag, blob.data() + blob.size() - TAG_SIZE, TAG_SIZE);
    int tail = 0;
    // The tag has to be set before the final call, which compares it. Until that call succeeds,
    // the bytes in `plain` are decrypted but not authenticated.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, plain + len, &tail) != 1) {
        // Emptied so that the next failure on this thread does not report this one's reason.
        ERR_clear_error();
        // Wipes the output that failed authentication. In place this also erases the cipher text,
        // so the same blob cannot be tried again.
        OPENSSL_cleanse(plain, text_size);
        print_decrypt_failure("");
        return false;
    }
    return true;
}

std::optional<Bytes> AESGCMEncryptionHandler::decrypt(const Bytes& blob) {
    // Anything shorter than nonce and tag cannot authenticate.
    if (blob.size() < NONCE_SIZE + TAG_SIZE) {
        print_decrypt_failure("");
        return std::nullopt;
    }
    Bytes plain(blob.size() - NONCE_SIZE - TAG_SIZE);
    if (!open_blob(blob, plain.data())) return std::nullopt;
    return plain;
}

// On success the blob keeps its length, with the nonce and the tag still at its ends; the caller
// has to take the text from between them, as document_of_record does.
bool AESGCMEncryptionHandler::decrypt_in_place(Bytes& blob) {
    if (blob.size() < NONCE_SIZE + TAG_SIZE) {
        print_decrypt_failure("");
        return false;
    }
    // The cipher text is at the nonce's end; GCM decrypts it where it is.
    return open_blob(blob, blob.data() + NONCE_SIZE);
}

// ---------------------------------------------------------------- EncryptionManager

EncryptionManager::EncryptionManager(const SecurityModel& model) : model_(model) {}

// Reads the key from the store on every call, so a key saved in the meantime is used at once. The
// handler owns its copy of the key and wipes it when destroyed. The method is checked first, so an
// unknown one fails without touching the store.
std::unique_ptr<EncryptionHandler> EncryptionManager::get_handler(const std::string& method) const {
    if (method != AES_GCM) throw SecurityError("Unsupported encryption method: " + method);
    auto key = model_.get_encryption_key();
    if (!key) throw KeyUnavailableError("No encryption key in the credential store");
    return std::make_unique<AESGCMEncryptionHandler>(std::move(*key));
}

std::optional<Bytes> EncryptionManager::encrypt_field_blob(const Bytes& plain, const std::string& method) const {
    return get_handler(method)->encrypt(plain);
}

Json EncryptionManager::encrypt_field(const Bytes& plain, const std::string& method) const {
    auto blob = encrypt_field_blob(plain, method);
    // A record is never built without data: the handler's empty result becomes an error here,
    // while encrypt_field_blob passes it on as it is.
    if (!blob) throw SecurityError("Encryption failed: no encrypted data");
    JsonObject record;
    record["version"] = RECORD_VERSION;
    record["method"] = method;
    record["encrypted_at"] = encrypted_at_now();
    record["data"] = base64_encode(*blob);
    return record;
}

std::optional<Bytes> EncryptionManager::decrypt_field(const Bytes& blob, const std::string& method) const {
    return get_handler(method)->decrypt(blob);
}

namespace {

// Separates nothing to decrypt from damaged data: no map, or a `data` that is missing, null or
// empty, gives an empty result, while a `data` of another kind or with bad Base64 throws.
std::optional<Bytes> plain_of_record(EncryptionHandler& handler, const Json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto* data = record.get_object().if_contains("data");
    if (data == nullptr || data->is_null()) return std::nullopt;
    if (!data->is_string()) throw SecurityError("The record's data is not Base64 text");
    if (data->get_string().empty()) return std::nullopt;
    return handler.decrypt(base64_decode(data->get_string()));
}

// The parsed document of a plain text. One block of memory for the whole
// document instead of one allocation per value. The reader refuses invalid
// UTF-8 itself, so the text is checked again only to name the fault of a
// document it refused.
Json document_of_text(std::string_view text) {
    // The block starts at three times the text plus 1024 bytes, so a text of 10000 bytes asks for
    // 31024. The document shares ownership of it, and the memory goes back as a whole with the
    // last value that uses it.
    std::string error;
    auto parsed = json_text::try_parse(
        text, &error, boost::json::make_shared_resource<boost::json::monotonic_resource>(text.size() * 3 + 1024));
    if (!parsed) {
        if (!text_utils::is_valid_utf8(text)) throw SecurityError("The decrypted document is not valid UTF-8 text");
        throw SecurityError("The decrypted document is not JSON: " + error);
    }
    return std::move(*parsed);
}

// Documents have no null result as fields do: whatever could not be decrypted becomes an error.
Json document_of_plain(const std::optional<Bytes>& plain) {
    if (!plain) throw SecurityError("The document could not be decrypted");
    return document_of_text(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

// decrypt_document of one record with the handler of AES-GCM: the Base64 is
// decoded into one buffer, decrypted there and parsed from there.
Json document_of_record(AESGCMEncryptionHandler& handler, const Json& record) {
    // Checks the same cases as plain_of_record, but a missing, null or empty `data` is an error
    // here.
    const auto* data = record.is_object() ? record.get_object().if_contains("data") : nullptr;
    if (data == nullptr || data->is_null()) throw SecurityError("The document could not be decrypted");
    if (!data->is_string()) throw SecurityError("The record's data is not Base64 text");
    if (data->get_string().empty()) throw SecurityError("The document could not be decrypted");
    Bytes blob = base64_decode(data->get_string());
    if (!handler.decrypt_in_place(blob)) throw SecurityError("The document could not be decrypted");
    constexpr std::size_t nonce = AESGCMEncryptionHandler::NONCE_SIZE, tag = AESGCMEncryptionHandler::TAG_SIZE;
    // The view lies inside `blob`, between nonce and tag, so the parsing has to be done before
    // this function returns.
    const std::string_view text(reinterpret_cast<const char*>(blob.data()) + nonce, blob.size() - nonce - tag);
    return document_of_text(text);
}

}  // namespace

std::optional<Bytes> EncryptionManager::decrypt_field(const Json& record, const std::string& method) const {
    auto handler = get_handler(method);
    return plain_of_record(*handler, record);
}

std::optional<Bytes> EncryptionManager::encrypt_file(const std::filesystem::path& path, const Bytes& content,
                                                     const std::string& method) const {
    // The content given wins and the path is then not looked at. Empty content means that the file
    // is to be read, so it cannot stand for an empty file.
    if (!content.empty()) return get_handler(method)->encrypt(content);
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined is reported
    // as missing.
    if (!std::filesystem::exists(path, ec))
        throw SecurityError("The file " + path.string() + " does not exist.");
    Bytes data;
    try {
        // A read error is passed on as SecurityError, so that callers need not know a second kind.
        data = read_whole_file(path);
    } catch (const std::runtime_error& e) {
        throw SecurityError(e.what());
    }
    return get_handler(method)->encrypt(data);
}

std::optional<Bytes> EncryptionManager::decrypt_file(const std::filesystem::path& path, const Bytes& content,
                                                     const std::string& method) const {
    // This runs outside the try below, so errors for given content reach the caller, while many of
    // those for a file end as a log line and an empty result.
    if (!content.empty()) return get_handler(method)->decrypt(content);
    try {
        const Bytes data = read_whole_file(path);
        return get_handler(method)->decrypt(data);
    } catch (const KeyUnavailableError&) {
        // Without a reachable key every decryption fails to its caller, files included.
        throw;
    } catch (const credential_store::CredentialStoreError&) {
        throw;
    } catch (const std::exception& e) {
        // Reached when the file cannot be read or the method is unknown. The two handlers before
        // it must stay in front, or a missing key would look like a damaged file.
        SPDLOG_LOGGER_ERROR(logger(), "Error decrypting file: {}", e.what());
        return std::nullopt;
    }
}

bool EncryptionManager::is_encrypted(const Bytes& data, const std::string& method) const {
    // Taken before the data is looked at, so a missing key throws even for data too short to be a
    // blob.
    auto handler = get_handler(method);
    if (data.size() < AESGCMEncryptionHandler::NONCE_SIZE + AESGCMEncryptionHandler::TAG_SIZE) return false;
    // Data that begins with NONCE_SIZE equal bytes, such as a run of zeros, is answered without
    // trying the cipher. A random nonce takes this form in only 256 of 256 to the power of
    // NONCE_SIZE cases.
    bool one_byte = true;
    for (std::size_t i = 1; i < AESGCMEncryptionHandler::NONCE_SIZE; ++i) one_byte = one_byte && data[i] == data[0];
    if (one_byte) return false;
    // The answer comes from a real decryption, so it is true only for data encrypted with the
    // current key.
    return handler->decrypt(data).has_value();
}

// ---------------------------------------------------------------- SecurityModel

SecurityModel::SecurityModel(std::string method) : method_(std::move(method)), manager_(*this) {}

// Only creates the key; it is not in use until save_encryption_key has stored it.
Bytes SecurityModel::generate_encryption_key() const {
    if (method_ != AES_GCM) throw SecurityError("Unsupported encryption method: " + method_);
    return AESGCMEncryptionHandler::random_key();
}

// No stored entry gives an empty result, while an entry that is not Base64 throws. The length is
// checked later, when the handler is built.
std::optional<Bytes> SecurityModel::get_encryption_key() const {
    auto text = credential_store::read_password(SERVICE_NAME, KEY_NAME);
    if (!text) return std::nullopt;
    return base64_decode(*text);
}

// Blobs made under an earlier key do not open with a different one, so data has to be decrypted
// before the key is replaced.
void SecurityModel::save_encryption_key(const Bytes& key) const {
    credential_store::write_password(SERVICE_NAME, KEY_NAME, base64_encode(key));
}

// Null stays null instead of becoming a record, so absent values can still be told apart without
// the key.
Json SecurityModel::encrypt_field(const Json& value) const {
    auto plain = plain_bytes_of(value);
    if (!plain) return nullptr;
    return manager_.encrypt_field(*plain, method_);
}

// Takes the bytes as they are, without the conversion and the UTF-8 check that JSON values go
// through.
Json SecurityModel::encrypt_field(const Bytes& plain) const { return manager_.encrypt_field(plain, method_); }

std::optional<Bytes> SecurityModel::encrypt_field_blob(const Json& value) const {
    auto plain = plain_bytes_of(value);
    if (!plain) return std::nullopt;
    return manager_.encrypt_field_blob(*plain, method_);
}

// Null means either that there was nothing to decrypt or that authentication failed; the result
// does not tell which.
Json SecurityModel::decrypt_field(const Json& record) const {
    auto plain = manager_.decrypt_field(record, method_);
    if (!plain) return nullptr;
    return value_of(*plain);
}

Json SecurityModel::decrypt_field(const Bytes& blob) const {
    auto plain = manager_.decrypt_field(blob, method_);
    if (!plain) return nullptr;
    return value_of(*plain);
}

// Gives text or nothing. Bad hexadecimal, a failed decryption and a value that value_of reads as
// another kind all give nothing: the plain text 123 comes back as a number and is dropped.
std::optional<std::string> SecurityModel::decrypt_hex_field(std::string_view hex) const {
    if (hex.empty()) return std::nullopt;
    auto blob = hex_decode(hex);
    if (!blob) return std::nullopt;
    try {
        Json value = decrypt_field(*blob);
        if (!value.is_string()) return std::nullopt;
        return std::string(value.get_string());
    } catch (const KeyUnavailableError&) {
        // Has to stand before the handler for SecurityError, so that a missing key is not taken
        // for a field without a value.
        throw;
    } catch (const SecurityError&) {
        return std::nullopt;
    }
}

// An entry without member names is optional: a map has its members encrypted one by one, and any
// other value, lists included, is encrypted as a whole. An entry with names requires the field to
// be there and to be a map.
Json& SecurityModel::encrypt_fields(Json& record, const FieldSpec& spec) const {
    if (!record.is_object()) throw SecurityError("Only a map can have its fields encrypted");
    // Encrypted into a copy: a value that cannot be encrypted leaves no half-encrypted record.
    Json result = record;
    auto& fields = result.get_object();
    for (const auto& entry : spec) {
        auto* value = fields.if_contains(entry.field);
        if (!entry.members) {
            if (value == nullptr) continue;
            if (value->is_object()) {
                for (auto& member : value->get_object()) member.value() = encrypt_field(member.value());
            } else {
                *value = encrypt_field(*value);
            }
            continue;
        }
        if (value == nullptr) throw SecurityError("Field to encrypt not found: " + entry.field);
        if (!value->is_object()) throw SecurityError("Field to encrypt by members is not a map: " + entry.field);
        auto& members = value->get_object();
        for (const auto& name : *entry.members) {
            const auto* current = members.if_contains(name);
            // A named member that is missing is added as an encrypted empty text, so the result
            // holds all the names asked for. One that is null stays null.
            members[name] = encrypt_field(current != nullptr ? *current : Json(""));
        }
    }
    record = std::move(result);
    return record;
}

// More lenient than encrypt_fields: fields and members that are missing are skipped, not reported.
Json& SecurityModel::decrypt_fields(Json& record, const FieldSpec& spec) const {
    if (!record.is_object()) throw SecurityError("Only a map can have its fields decrypted");
    // Decrypted into a copy, so a field that fails leaves the record as it was.
    Json result = record;
    auto& fields = result.get_object();
    for (const auto& entry : spec) {
        auto* value = fields.if_contains(entry.field);
        if (value == nullptr) continue;
        if (!entry.members) {
            // A field encrypted as a whole is tested first, since a record is itself a map and
            // would otherwise be treated as a map of members.
            if (is_encrypted_record(*value)) {
                *value = decrypt_field(*value);
            } else if (value->is_object()) {
                // Without a list of names, a member that is not a record becomes null; with names,
                // the loop further down leaves such a member as it is.
                for (auto& member : value->get_object())
                    member.value() = is_encrypted_record(member.value()) ? decrypt_field(member.value()) : Json(nullptr);
            }
            continue;
        }
        if (!value->is_object()) continue;
        auto& members = value->get_object();
        for (const auto& name : *entry.members) {
            auto* member = members.if_contains(name);
            if (member != nullptr && is_encrypted_record(*member)) *member = decrypt_field(*member);
        }
    }
    record = std::move(result);
    return record;
}

Json SecurityModel::decrypt_document(const Json& record) const {
    auto handler = manager_.get_handler(method_);
    // The AES handler can decrypt inside the decoded buffer, which saves a second buffer per
    // document; any other handler takes the general way through plain_of_record.
    if (auto* gcm = dynamic_cast<AESGCMEncryptionHandler*>(handler.get())) return document_of_record(*gcm, record);
    return document_of_plain(plain_of_record(*handler, record));
}

namespace {
// Decryption and freeing are bound by memory more than by the cipher: past
// twelve threads they gain little.
constexpr unsigned DOCUMENT_THREADS = 12;
// Used for decrypting and for freeing alike.
constexpr std::size_t DOCUMENT_CHUNK = 32;
}  // namespace

DecryptedDocuments& DecryptedDocuments::operator=(DecryptedDocuments&& other) noexcept {
    // Without this test, assigning an object to itself would clear its documents before they were
    // moved.
    if (this != &other) {
        clear();
        items_ = std::move(other.items_);
    }
    return *this;
}

void DecryptedDocuments::clear() noexcept {
    // The documents are freed in parallel, each index touching its own item, so the clearing
    // afterwards finds only empty items.
    parallel_chunks(items_.size(), parallel_threads(DOCUMENT_THREADS), DOCUMENT_CHUNK,
                    [this](std::size_t i) noexcept { items_[i].document.reset(); });
    items_.clear();
}

// The result at position i belongs to records[i]. A failure is kept in that item's `error` and
// does not stop the others. The pointers must not be null and must stay valid until the call
// returns.
DecryptedDocuments SecurityModel::decrypt_documents(const std::vector<const Json*>& records, unsigned threads) const {
    DecryptedDocuments out(records.size());
    if (records.empty()) return out;
    std::unique_ptr<EncryptionHandler> handler;
    try {
        // One key lookup serves the whole batch. If it fails, every item gets the same error text
        // and nothing is thrown, unlike decrypt_document.
        handler = manager_.get_handler(method_);
    } catch (const std::exception& e) {
        for (auto& one : out) one.error = e.what();
        return out;
    }
    // The handler only reads its key, so the threads share it.
    auto* gcm = dynamic_cast<AESGCMEncryptionHandler*>(handler.get());
    // Runs on worker threads, so it lets no exception out: one escaping a noexcept function ends
    // the program. Each call writes only to its own item, which is why no lock is needed.
    auto decrypt_one = [&](std::size_t i) noexcept {
        try {
            // Built in place: a Json assigned over another copies itself
            // into the other's memory.
            if (gcm != nullptr) out[i].document.emplace(document_of_record(*gcm, *records[i]));
            else out[i].document.emplace(document_of_plain(plain_of_record(*handler, *records[i])));
        } catch (const std::exception& e) {
            out[i].document.reset();
            out[i].error = e.what();
        } catch (...) {
            out[i].document.reset();
            out[i].error = "unknown error";
        }
    };
    // Zero threads means the default, limited by DOCUMENT_THREADS; any other number is passed on
    // as given.
    parallel_chunks(records.size(), threads == 0 ? parallel_threads(DOCUMENT_THREADS) : threads, DOCUMENT_CHUNK,
                    decrypt_one);
    return out;
}

std::optional<Bytes> SecurityModel::encrypt_file(const std::filesystem::path& path, const Bytes& content) const {
    return manager_.encrypt_file(path, content, method_);
}

std::optional<Bytes> SecurityModel::decrypt_file(const std::filesystem::path& path, const Bytes& content) const {
    return manager_.decrypt_file(path, content, method_);
}

bool SecurityModel::is_encrypted(const Bytes& data) const { return manager_.is_encrypted(data, method_); }

// A file that cannot be read counts as not encrypted, but a missing key still throws, because the
// test itself runs outside the try.
bool SecurityModel::is_encrypted(const std::filesystem::path& path) const {
    Bytes data;
    try {
        data = read_whole_file(path);
    } catch (const std::exception&) {
        return false;
    }
    return manager_.is_encrypted(data, method_);
}

}  // namespace fiscora
