#pragma once
// Local encryption of records, documents and files with the one data key of
// the operating-system user, kept in the credential store.
//
// Stored forms:
//  - EncryptedBlob: 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag (no
//    associated data).
//  - EncryptedFieldRecord: {"version":"1.0","method":"AES-256-GCM",
//    "encrypted_at":"YYYY-MM-DDTHH:MM:SS[.ffffff]","data":<Base64 of the blob>}.
//
// Value codec (plain bytes of a value): text as UTF-8; whole numbers as
// digits; true/false as "True"/"False"; lists and maps as compact JSON with
// every non-ASCII character escaped; bytes as they are; null gives no record;
// fractions are refused. Reading back: when the text is valid JSON (NaN and
// the infinities included) the value is that JSON, otherwise the text. So a
// stored "42" reads back as 42 and true as "True"; stored data relies on it.
//
// Json null stands for "nothing" in arguments and results.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/utils/json_text.h"

namespace fiscora {

using Bytes = std::vector<std::uint8_t>;

// Every refused or failed operation of this module.
class SecurityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No data key in the credential store: nothing can be encrypted or decrypted.
class KeyUnavailableError : public SecurityError {
public:
    using SecurityError::SecurityError;
};

// One entry of a field list: a top-level field encrypted whole
// (no member names) or member by member.
struct FieldSpecEntry {
    std::string field;
    std::optional<std::vector<std::string>> members;  // nothing: whole
};
// Applied in its order.
using FieldSpec = std::vector<FieldSpecEntry>;

// One document of SecurityModel::decrypt_documents.
struct DecryptedDocument {
    std::optional<Json> document;  // nothing when it failed
    std::string error;             // what failed; empty when it worked
};

// The answers of SecurityModel::decrypt_documents, in their order. Freed on
// several threads: a month of documents takes about as long to free on one
// thread as to decrypt on several.
class DecryptedDocuments {
public:
    DecryptedDocuments() = default;
    explicit DecryptedDocuments(std::size_t count) : items_(count) {}
    DecryptedDocuments(DecryptedDocuments&&) noexcept = default;
    DecryptedDocuments& operator=(DecryptedDocuments&& other) noexcept;
    DecryptedDocuments(const DecryptedDocuments&) = delete;
    DecryptedDocuments& operator=(const DecryptedDocuments&) = delete;
    ~DecryptedDocuments() { clear(); }

    void clear() noexcept;
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    DecryptedDocument& operator[](std::size_t i) { return items_[i]; }
    const DecryptedDocument& operator[](std::size_t i) const { return items_[i]; }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<DecryptedDocument> items_;
};

class EncryptionHandler {
public:
    virtual ~EncryptionHandler() = default;
    // Blob of the plain bytes; nothing when the cipher fails (logged).
    virtual std::optional<Bytes> encrypt(const Bytes& plain) = 0;
    // Plain bytes; nothing when the blob does not authenticate.
    virtual std::optional<Bytes> decrypt(const Bytes& blob) = 0;
    virtual Bytes generate_key() = 0;
};

class AESGCMEncryptionHandler : public EncryptionHandler {
public:
    static constexpr std::size_t KEY_SIZE = 32;
    static constexpr std::size_t NONCE_SIZE = 12;
    static constexpr std::size_t TAG_SIZE = 16;

    // The key must be 32 bytes (SecurityError otherwise).
    explicit AESGCMEncryptionHandler(Bytes key);
    ~AESGCMEncryptionHandler() override;

    std::optional<Bytes> encrypt(const Bytes& plain) override;
    // A failed authentication prints "Decryption failed: Invalid
    // authentication tag or not encrypted <reason>" to standard output.
    std::optional<Bytes> decrypt(const Bytes& blob) override;
    // decrypt without a second buffer: on success the plain bytes are
    // blob[NONCE_SIZE, size - TAG_SIZE), and true is answered; on failure
    // that range is wiped and the same line as decrypt's is printed.
    bool decrypt_in_place(Bytes& blob);
    Bytes generate_key() override;
    // 32 bytes from the operating system's random source.
    static Bytes random_key();

private:
    // The cipher text of `blob` decrypted into `plain` (which may be the
    // cipher text itself).
    bool open_blob(const Bytes& blob, std::uint8_t* plain);

    Bytes key_;
};

class SecurityModel;

class EncryptionManager {
public:
    explicit EncryptionManager(const SecurityModel& model);

    // A new handler with the key read now; SecurityError for an unknown
    // method ("Unsupported encryption method: <name>"), KeyUnavailableError
    // for a missing key.
    std::unique_ptr<EncryptionHandler> get_handler(const std::string& method) const;

    // The record of the plain bytes (SecurityError when the cipher fails).
    Json encrypt_field(const Bytes& plain, const std::string& method) const;
    // The raw blob (the return_bytes form); nothing when the cipher fails.
    std::optional<Bytes> encrypt_field_blob(const Bytes& plain, const std::string& method) const;
    // Plain bytes of a record (a map with a non-empty "data") or nothing.
    std::optional<Bytes> decrypt_field(const Json& record, const std::string& method) const;
    std::optional<Bytes> decrypt_field(const Bytes& blob, const std::string& method) const;

    std::optional<Bytes> encrypt_file(const std::filesystem::path& path, const Bytes& content,
                                      const std::string& method) const;
    std::optional<Bytes> decrypt_file(const std::filesystem::path& path, const Bytes& content,
                                      const std::string& method) const;
    bool is_encrypted(const Bytes& data, const std::string& method) const;

private:
    const SecurityModel& model_;
};

class SecurityModel {
public:
    static constexpr const char* SERVICE_NAME = "fiscora";
    static constexpr const char* KEY_NAME = "encryption_key";
    static constexpr const char* DEFAULT_METHOD = "AES-256-GCM";

    explicit SecurityModel(std::string method = DEFAULT_METHOD);
    SecurityModel(const SecurityModel&) = delete;
    SecurityModel& operator=(const SecurityModel&) = delete;

    Bytes generate_encryption_key() const;
    const std::string& get_encryption_method() const { return method_; }
    // The data key, or nothing when the entry is absent; CredentialStoreError
    // when the store cannot be reached.
    std::optional<Bytes> get_encryption_key() const;
    void save_encryption_key(const Bytes& key) const;

    // The value's record; null for null. SecurityError for a fraction or a
    // value that cannot be written.
    Json encrypt_field(const Json& value) const;
    Json encrypt_field(const Bytes& plain) const;
    // The return_bytes form: the raw blob; nothing for null.
    std::optional<Bytes> encrypt_field_blob(const Json& value) const;

    // The value of a record or a blob; null when there is nothing to decrypt
    // or it does not authenticate.
    Json decrypt_field(const Json& record) const;
    Json decrypt_field(const Bytes& blob) const;
    // The text inside the blob written as hexadecimal; nothing when it is not
    // a text or anything fails.
    std::optional<std::string> decrypt_hex_field(std::string_view hex) const;

    // In place; the record is also returned.
    Json& encrypt_fields(Json& record, const FieldSpec& spec) const;
    Json& decrypt_fields(Json& record, const FieldSpec& spec) const;

    // The document of a record made by encrypt_field from a map; SecurityError
    // when it cannot be decrypted or is not JSON.
    Json decrypt_document(const Json& record) const;
    // decrypt_document of many records, answered in their order; the work is
    // shared among up to `threads` threads (0: the machine's cores, at most
    // 12; short lists stay on the calling thread). A record that fails gets
    // the message decrypt_document would raise and the others go on; so does
    // every record when the key cannot be read.
    DecryptedDocuments decrypt_documents(const std::vector<const Json*>& records, unsigned threads = 0) const;

    // Non-empty content is encrypted as it is; otherwise the file is read.
    // SecurityError "The file <path> does not exist." for a missing file.
    std::optional<Bytes> encrypt_file(const std::filesystem::path& path, const Bytes& content = {}) const;
    // Nothing (and the log line "Error decrypting file: ...") when it fails.
    std::optional<Bytes> decrypt_file(const std::filesystem::path& path, const Bytes& content = {}) const;

    bool is_encrypted(const Bytes& data) const;
    // A missing or unreadable file answers false.
    bool is_encrypted(const std::filesystem::path& path) const;

private:
    std::string method_;
    EncryptionManager manager_;
};

}  // namespace fiscora
