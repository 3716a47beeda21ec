/*
 * Exercises SecurityModel's encryption of fields, blobs, files and whole documents, with the key
 * held in an in-memory credential store. The fixture installs a fresh store, then saves a new key
 * through the model and keeps a copy, so a test can decrypt the model's output straight through
 * OpenSSL and compare. The installed store is state outside the model: some tests swap it to take
 * the key away, and teardown removes it. The expectations pin the byte layout (nonce, ciphertext,
 * tag), the text form given to each kind of value, and which failures yield nothing and which
 * throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <openssl/evp.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/models/security_model.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/credential_store.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
namespace cs = fiscora::credential_store;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Decodes padded Base64 independently of the model. EVP_DecodeBlock turns every four characters
// into three bytes and counts padding as zero bytes, so the padding has to be cut off afterwards:
// a 44-character key ending in one '=' decodes to 33 bytes and is trimmed to 32.
Bytes base64_decode(const std::string& text) {
    // The text length is an upper bound, since the decoded form takes only three bytes for four
    // characters.
    Bytes out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64");
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// AES-256-GCM decryption written straight against OpenSSL.
std::optional<std::string> open_blob(const Bytes& key, const Bytes& blob) {
    // 28 is the 12-byte nonce plus the 16-byte tag. A shorter blob would make the unsigned
    // subtraction below wrap round to a huge size; exactly 28 bytes is an empty plain text.
    if (blob.size() < 28) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string plain(blob.size() - 28, '\0');
    int len = 0, tail = 0;
    // The tag is copied out because the blob is const, while the control call takes a pointer to
    // non-const data.
    Bytes tag(blob.end() - 16, blob.end());
    // The order matters: key and nonce first, then the ciphertext, then the tag, which must be set
    // before the final call compares it. GCM's default nonce length is 12 bytes, so none is set.
    // Each step runs only if the one before succeeded.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, blob.data() + 12,
                                static_cast<int>(plain.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The update step has already written plain bytes before the tag is checked, so they must be
    // dropped when the final step fails.
    if (!ok) return std::nullopt;
    return plain;
}

// Collects up to the last 64 messages of a named logger for as long as the object lives. It
// appends its sink to the logger and removes whichever sink is last on destruction, so nothing
// else may add a sink to that logger and leave it there meanwhile, and nested captures must end in
// reverse order.
class LogCapture {
public:
    explicit LogCapture(const std::string& name)
        : logger_(get_logger(name)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        // Formats a line as level, bar, message, such as "error|Error decrypting file: ...", with
        // no time stamp, so tests can match the start of a line.
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { logger_->sinks().pop_back(); }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class SecurityModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_shared<cs::MemoryBackend>();
        // The store must be installed before the key is saved, or the key would not end up in
        // store_, which tests read and count reads on.
        cs::install_backend_for_tests(store_);
        key_ = model_.generate_encryption_key();
        model_.save_encryption_key(key_);
    }
    void TearDown() override { cs::install_backend_for_tests(nullptr); }

    // The value must not be null: encrypt_field_blob returns nullopt for null, and this
    // dereferences the result unchecked.
    Bytes blob_of(const Json& value) { return *model_.encrypt_field_blob(value); }

    std::shared_ptr<cs::MemoryBackend> store_;
    SecurityModel model_;
    Bytes key_;
    fixtures::TempDir dir_{"fiscora-security-"};
    // Members are initialised in declaration order, so folder_ has to stay below dir_, whose path
    // it reads.
    const std::filesystem::path folder_ = dir_.path();
};

}  // namespace

TEST_F(SecurityModelTest, SavedKeyIsBase64OfThirtyTwoBytes) {
    auto entry = store_->read("fiscora", "encryption_key");
    ASSERT_TRUE(entry.has_value());
    // 32 bytes are ten groups of three and two bytes over, which makes eleven groups of four
    // characters, the last ending in one '='.
    EXPECT_EQ(entry->size(), 44u);
    EXPECT_TRUE(std::regex_match(*entry, std::regex("[A-Za-z0-9+/]{43}=")));
    EXPECT_EQ(base64_decode(*entry), key_);
    EXPECT_EQ(model_.get_encryption_key(), key_);
    EXPECT_NE(model_.generate_encryption_key(), key_);
}

TEST_F(SecurityModelTest, RecordFormAndIndependentDecryption) {
    const Json first = model_.encrypt_field(Json("x"));
    const Json second = model_.encrypt_field(Json("x"));
    ASSERT_TRUE(first.is_object());
    const auto& record = first.get_object();
    ASSERT_EQ(record.size(), 4u);
    std::vector<std::string> keys;
    for (const auto& member : record) keys.emplace_back(member.key());
    // The names are compared as a list, so the order of the members is part of the record form,
    // not only their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "method", "encrypted_at", "data"}));
    EXPECT_EQ(record.at("version"), Json("1.0"));
    EXPECT_EQ(record.at("method"), Json("AES-256-GCM"));
    // The time has no zone suffix, and its fraction is either absent or exactly six digits.
    EXPECT_TRUE(std::regex_match(std::string(record.at("encrypted_at").as_string()),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)")));

    const Bytes blob = base64_decode(std::string(record.at("data").as_string()));
    // One byte of plain text gives a 29-byte blob: GCM adds no padding to the ciphertext.
    EXPECT_EQ(blob.size(), 12u + 1u + 16u);
    EXPECT_EQ(open_blob(key_, blob), "x");
    // With the same key and text, AES-GCM output differs only if the nonce does, so this shows
    // that a nonce is not reused between calls.
    EXPECT_NE(first.at("data"), second.at("data"));
    EXPECT_EQ(model_.decrypt_field(first), Json("x"));
    EXPECT_EQ(model_.decrypt_field(second), Json("x"));
}

// Pins both directions of the value encoding: plain is the exact text that gets encrypted, back is
// what decryption returns. The round trip does not keep types, because decrypted text that parses
// as JSON comes back as that JSON value. The text "42" returns as the number 42, while "0042" is
// no valid JSON number and stays text. Booleans are written as "True" and "False", which are not
// JSON literals, so they return as text.
TEST_F(SecurityModelTest, ValueCodec) {
    struct Case {
        const char* name;
        Json value;
        std::string plain;
        Json back;
    };
    const std::vector<Case> cases = {
        {"number", Json(42), "42", Json(42)},
        {"negative", Json(-7), "-7", Json(-7)},
        {"digits text", Json("42"), "42", Json(42)},
        {"leading zero", Json("0042"), "0042", Json("0042")},
        {"null text", Json("null"), "null", Json(nullptr)},
        {"quoted text", Json("\"hola\""), "\"hola\"", Json("hola")},
        {"blanks around", Json(" 5 "), " 5 ", Json(5)},
        {"plain text", Json("a@b.com"), "a@b.com", Json("a@b.com")},
        {"true", Json(true), "True", Json("True")},
        {"false", Json(false), "False", Json("False")},
        {"map", json_text::parse(R"({"a":"é","b":[1,2]})"), R"({"a":"\u00e9","b":[1,2]})",
         json_text::parse(R"({"a":"é","b":[1,2]})")},
        {"list", json_text::parse(R"([1,"ñ",null])"), R"([1,"\u00f1",null])", json_text::parse(R"([1,"ñ",null])")},
        // Integers beyond 64 bits keep every digit, alone and inside a map.
        {"integer beyond 64 bits", *json_text::big_integer("123456789012345678901234567890123456789"),
         "123456789012345678901234567890123456789", *json_text::big_integer("123456789012345678901234567890123456789")},
        {"map with a long integer", json_text::parse(R"({"user_id":123456789012345678901234567890123456789})"),
         R"({"user_id":123456789012345678901234567890123456789})",
         json_text::parse(R"({"user_id":123456789012345678901234567890123456789})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json record = model_.encrypt_field(c.value);
        ASSERT_TRUE(record.is_object());
        // The plain text is checked through OpenSSL as well, since a fault in encoding could
        // otherwise be hidden by a matching one in decoding.
        EXPECT_EQ(open_blob(key_, base64_decode(std::string(record.at("data").as_string()))), c.plain);
        EXPECT_EQ(model_.decrypt_field(record), c.back);
    }

    // NaN is unequal to itself, so it cannot be a row in the table and is tested with isnan.
    const Json nan = model_.decrypt_field(model_.encrypt_field(Json("NaN")));
    ASSERT_TRUE(nan.is_double());
    EXPECT_TRUE(std::isnan(nan.get_double()));
    // Raw bytes are decoded by the same rules as text, and -Infinity is read as a number although
    // standard JSON has no such literal.
    EXPECT_EQ(model_.decrypt_field(model_.encrypt_field(bytes_of("-Infinity"))),
              Json(-std::numeric_limits<double>::infinity()));
}

TEST_F(SecurityModelTest, NothingAndUnsupportedValues) {
    EXPECT_TRUE(model_.encrypt_field(Json(nullptr)).is_null());
    EXPECT_EQ(model_.encrypt_field_blob(Json(nullptr)), std::nullopt);
    // A fractional number is refused when it is the value itself. Inside a map that is encrypted
    // as one text it is accepted, as the 113.5 in WholeDocuments shows.
    EXPECT_THROW(model_.encrypt_field(Json(1.5)), SecurityError);
    EXPECT_THROW(model_.encrypt_field_blob(Json(1.5)), SecurityError);

    Json record = json_text::parse(R"({"a":{"x":1,"y":2.5}})");
    // Without a list of names, each member of the map is encrypted on its own, so y reaches the
    // encoder as a bare 2.5 and is refused. The member x is valid, yet it must not be left
    // encrypted when the call throws.
    EXPECT_THROW(model_.encrypt_fields(record, {{"a", std::nullopt}}), SecurityError);
    EXPECT_EQ(record, json_text::parse(R"({"a":{"x":1,"y":2.5}})")) << "no member half encrypted";
}

TEST_F(SecurityModelTest, TextThatIsNotUtf8IsNotEncrypted) {
    // Such a text would encrypt, but its plain bytes could never be decoded again.
    const Json lone_byte(boost::json::string("caf\xE9"));
    EXPECT_THROW(model_.encrypt_field(lone_byte), SecurityError);
    EXPECT_THROW(model_.encrypt_field_blob(lone_byte), SecurityError);

    JsonObject bad_key;
    bad_key[boost::json::string_view("caf\xE9")] = 1;
    // The bad byte sits in a value, in a member name and in a nested list. Maps and lists report
    // different message starts.
    const struct {
        const char* name;
        Json value;
        const char* message_start;
    } containers[] = {
        {"member value",
         Json(JsonObject{{"identificacion", JsonObject{{"codigoGeneracion", "ABC-1"}}}, {"nombre", lone_byte}}),
         "Unable to serialize data to JSON for encryption: "},
        {"member name", Json(bad_key), "Unable to serialize data to JSON for encryption: "},
        {"list item", Json(JsonArray{"ok", JsonArray{lone_byte}}), "Unable to serialize list to JSON for encryption: "},
    };
    for (const auto& c : containers) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the last line from belonging to an earlier one.
        LogCapture log("fiscora.models.security_model");
        try {
            model_.encrypt_field(c.value);
            ADD_FAILURE() << "encrypted";
        } catch (const SecurityError& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
        if (c.value.is_object()) {
            ASSERT_FALSE(log.lines().empty());
            // The log line names the document by its codigoGeneracion. A map without
            // identificacion gives an empty code, so two spaces follow the colon.
            const std::string code = c.value.as_object().contains("identificacion") ? "ABC-1" : "";
            EXPECT_EQ(log.lines().back().rfind("error|Encryption error: " + code + " ", 0), 0u)
                << log.lines().back();
        }
    }
    // Valid UTF-8 beyond ASCII still goes through.
    EXPECT_EQ(model_.decrypt_field(model_.encrypt_field(Json("café ñ €"))), Json("café ñ €"));
}

// decrypt_fields is all or nothing: if one field throws, those that decrypt well must still be in
// their encrypted form in the caller's record.
TEST_F(SecurityModelTest, DecryptFieldsChangesNothingWhenOneFieldFails) {
    const Json good = model_.encrypt_field(Json("Tienda"));
    const Json bad_base64 = JsonObject{{"version", "1.0"}, {"data", "%%not base64%%"}};
    // Raw bytes encrypt without a UTF-8 check. FF can never occur in UTF-8, so this record
    // authenticates and fails only when its plain bytes are turned into a value.
    const Json not_utf8 = model_.encrypt_field(Bytes{0xff, 0xfe, 0x41});
    const struct {
        const char* name;
        Json bad;
        FieldSpec spec;
    } cases[] = {
        {"named members, damaged Base64", bad_base64,
         {{"business_information", std::vector<std::string>{"name", "nit"}}}},
        {"whole map, plain bytes not UTF-8", not_utf8, {{"business_information", std::nullopt}}},
        {"a later entry fails", not_utf8,
         {{"location", std::nullopt}, {"business_information", std::vector<std::string>{"name", "nit"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = JsonObject{{"business_information", JsonObject{{"name", good}, {"nit", c.bad}}},
                                 {"location", good}};
        const Json before = record;
        EXPECT_THROW(model_.decrypt_fields(record, c.spec), SecurityError);
        EXPECT_EQ(record, before);
    }
}

// Tells two failures apart: a store that answers but holds no key raises KeyUnavailableError, and
// a store that cannot be reached raises CredentialStoreError. The blob, the file and the record
// are made first, while the key is still there.
TEST_F(SecurityModelTest, MissingOrUnreachableKeyFails) {
    const Bytes blob = blob_of(Json("x"));
    const auto blob_path = folder_ / "blob.bin";
    std::ofstream(blob_path, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), blob.size());
    const Json record = model_.encrypt_field(Json("x"));

    cs::install_backend_for_tests(std::make_shared<cs::MemoryBackend>());
    // The model has already used its key by now, so this also requires that a remembered key is
    // not served once another store is installed.
    EXPECT_EQ(model_.get_encryption_key(), std::nullopt);

    struct Operation {
        const char* name;
        std::function<void()> call;
    };
    // The calls are kept as closures so that the same list runs against both stores. They hold
    // references to the locals above, which outlive the list.
    const std::vector<Operation> operations = {
        {"encrypt_field", [&] { model_.encrypt_field(Json("x")); }},
        {"decrypt_field of a blob", [&] { model_.decrypt_field(blob); }},
        {"decrypt_field of a record", [&] { model_.decrypt_field(record); }},
        {"decrypt_document", [&] { model_.decrypt_document(record); }},
        {"is_encrypted", [&] { model_.is_encrypted(blob); }},
        {"is_encrypted of a file", [&] { model_.is_encrypted(blob_path); }},
        {"decrypt_hex_field", [&] { model_.decrypt_hex_field("00ff"); }},
        {"encrypt_file", [&] { model_.encrypt_file(blob_path); }},
        {"decrypt_file of content", [&] { model_.decrypt_file({}, blob); }},
        {"decrypt_file of a file", [&] { model_.decrypt_file(blob_path); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        EXPECT_THROW(op.call(), KeyUnavailableError);
    }

    auto unreachable = std::make_shared<cs::MemoryBackend>();
    unreachable->set_unreachable(true);
    cs::install_backend_for_tests(unreachable);
    for (const auto& op : operations) {
        SCOPED_TRACE(std::string("unreachable store: ") + op.name);
        EXPECT_THROW(op.call(), cs::CredentialStoreError);
    }
}

TEST_F(SecurityModelTest, KeyIsReadFromTheStoreOncePerSave) {
    // Saving the key in SetUp may already have touched the store, so reads are counted as a
    // difference from here.
    const int before = store_->read_count();
    for (int i = 0; i < 50; ++i) model_.decrypt_field(model_.encrypt_field(Json(i)));
    // Fifty encryptions and fifty decryptions share one read, because the model remembers the key
    // after its first use.
    EXPECT_EQ(store_->read_count() - before, 1);

    // A new key replaces the remembered one at once.
    const Json old_record = model_.encrypt_field(Json("old"));
    model_.save_encryption_key(model_.generate_encryption_key());
    // The old record fails authentication under the new key, which decrypt_field answers with null
    // and not with an exception.
    EXPECT_TRUE(model_.decrypt_field(old_record).is_null());
    // One read served everything before the save, and one more served the first use after it.
    EXPECT_EQ(store_->read_count() - before, 2);
}

// A blob counts as encrypted only if it authenticates under the current key; a plausible length is
// not enough.
TEST_F(SecurityModelTest, IsEncrypted) {
    SecurityModel other_model;
    const Bytes own = blob_of(Json("hola"));
    Bytes foreign;
    {
        auto other_store = std::make_shared<cs::MemoryBackend>();
        cs::install_backend_for_tests(other_store);
        other_model.save_encryption_key(other_model.generate_encryption_key());
        foreign = *other_model.encrypt_field_blob(Json("hola"));
        // The fixture's store must be put back, or model_ would take its key from other_store and
        // reject its own blob.
        cs::install_backend_for_tests(store_);
    }
    Bytes repeated_nonce = own;
    // Only the nonce is overwritten. Ciphertext and tag stay genuine, so the blob keeps a valid
    // shape and fails at authentication alone.
    std::fill(repeated_nonce.begin(), repeated_nonce.begin() + 12, 0x41);
    Bytes zero_nonce = own;
    std::fill(zero_nonce.begin(), zero_nonce.begin() + 12, 0x00);

    struct Case {
        const char* name;
        Bytes data;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"27 bytes", Bytes(own.begin(), own.begin() + 27), false},
        {"40 bytes of repeated nonce", Bytes(40, 0x41), false},
        {"blob with one-byte nonce", repeated_nonce, false},
        {"blob with zero nonce", zero_nonce, false},
        {"another key", foreign, false},
        {"own blob", own, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_.is_encrypted(c.data), c.expected);
    }

    const auto path = folder_ / "blob.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(own.data()), own.size());
    EXPECT_TRUE(model_.is_encrypted(path));
    // A file that does not exist gives false, not an exception.
    EXPECT_FALSE(model_.is_encrypted(folder_ / "missing.bin"));
}

TEST_F(SecurityModelTest, ShortAndDamagedInputDecryptsToNothing) {
    Bytes tampered = blob_of(Json("hola"));
    // Index 14 lies past the 12-byte nonce, so one bit of the third ciphertext byte changes while
    // the length stays valid.
    tampered[14] ^= 1;
    // The plain sizes 0, 3, 7, 8 and 27 all fall below the 28-byte minimum; only the tampered blob
    // gets as far as the tag check.
    const std::vector<Bytes> inputs = {Bytes{}, Bytes{1, 2, 3}, Bytes(7, 9), Bytes(8, 9), Bytes(27, 9), tampered};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        testing::internal::CaptureStdout();
        EXPECT_TRUE(model_.decrypt_field(input).is_null());
        // A single zero byte replaces the empty input here, which is still too short to be a blob.
        EXPECT_EQ(model_.decrypt_file({}, input.empty() ? Bytes{0} : input), std::nullopt);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Decryption failed: Invalid authentication tag or not encrypted"), std::string::npos);
    }

    JsonObject empty_data{{"version", "1.0"}, {"data", ""}};
    EXPECT_TRUE(model_.decrypt_field(Json(empty_data)).is_null());
    // The same record that gives null as a field is an error as a document: decrypt_document
    // throws where decrypt_field returns nothing.
    EXPECT_THROW(model_.decrypt_document(Json(empty_data)), SecurityError);
    EXPECT_TRUE(model_.decrypt_field(Json(JsonObject{{"version", "1.0"}})).is_null());
    // Text that is not Base64 throws even from decrypt_field. Null is kept for data that is
    // absent, empty or fails to decrypt.
    EXPECT_THROW(model_.decrypt_field(Json(JsonObject{{"data", "not base64!"}})), SecurityError);
}

TEST_F(SecurityModelTest, HexFields) {
    // Writes two lowercase digits for each byte, high half first, so 0x4b becomes "4b".
    auto hex = [](const Bytes& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (auto b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    const std::string mail = hex(blob_of(Json("a@b.com")));
    EXPECT_EQ(model_.decrypt_hex_field(mail), "a@b.com");
    std::string upper = mail;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(model_.decrypt_hex_field(upper), "a@b.com");
    // A hexadecimal field yields only text. "2024" decrypts to the number 2024, so the result is
    // nothing.
    EXPECT_EQ(model_.decrypt_hex_field(hex(blob_of(Json("2024")))), std::nullopt);
    EXPECT_EQ(model_.decrypt_hex_field("zz"), std::nullopt);
    // Dropping one digit leaves an odd count, which cannot be split into bytes.
    EXPECT_EQ(model_.decrypt_hex_field(mail.substr(1)), std::nullopt);
    EXPECT_EQ(model_.decrypt_hex_field(""), std::nullopt);
    // An unsupported method gives nothing here, whereas decrypt_field throws for it.
    EXPECT_EQ(SecurityModel("ROT13").decrypt_hex_field(mail), std::nullopt);

    // Plain bytes that are not UTF-8: an error as a value, nothing as a hexadecimal field.
    const Bytes not_utf8 = *model_.encrypt_file({}, Bytes{0xff, 0xfe, 0x41});
    EXPECT_THROW(model_.decrypt_field(not_utf8), SecurityError);
    EXPECT_EQ(model_.decrypt_hex_field(hex(not_utf8)), std::nullopt);
}

TEST_F(SecurityModelTest, UnsupportedMethod) {
    // Construction accepts an unknown method name; the error comes only when the model is used.
    // That is why this line stands outside the try block.
    SecurityModel rot("ROT13");
    try {
        rot.encrypt_field(Json("x"));
        FAIL() << "no error";
    } catch (const SecurityError& e) {
        EXPECT_STREQ(e.what(), "Unsupported encryption method: ROT13");
    }
    EXPECT_THROW(rot.decrypt_field(model_.encrypt_field(Json("x"))), SecurityError);
}

TEST_F(SecurityModelTest, Files) {
    LogCapture log("fiscora.models.security_model");
    const auto missing = folder_ / "missing.pdf";
    // The two directions treat a missing file differently: decryption logs one error and returns
    // nothing, while encryption throws with the path in its message.
    EXPECT_EQ(model_.decrypt_file(missing), std::nullopt);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error|Error decrypting file: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("missing.pdf"), std::string::npos);

    try {
        model_.encrypt_file(missing);
        FAIL() << "no error";
    } catch (const SecurityError& e) {
        EXPECT_EQ(std::string(e.what()), "The file " + missing.string() + " does not exist.");
    }

    const auto plain_path = folder_ / "doc.pdf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before encrypt_file reads it.
    std::ofstream(plain_path, std::ios::binary) << "%PDF-1.4 contenido";
    const auto blob = model_.encrypt_file(plain_path);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(open_blob(key_, *blob), "%PDF-1.4 contenido");
    const auto blob_path = folder_ / "doc.pdf.enc";
    std::ofstream(blob_path, std::ios::binary).write(reinterpret_cast<const char*>(blob->data()), blob->size());
    EXPECT_EQ(model_.decrypt_file(blob_path), bytes_of("%PDF-1.4 contenido"));
    // Content given directly wins over the path.
    EXPECT_EQ(model_.decrypt_file(missing, *blob), bytes_of("%PDF-1.4 contenido"));
    EXPECT_EQ(open_blob(key_, *model_.encrypt_file(missing, bytes_of("abc"))), "abc");
}

TEST_F(SecurityModelTest, ChosenFields) {
    Json record = json_text::parse(R"({
        "business_information": {"name": "Tienda", "nit": "0614", "phone": "22223333"},
        "documents": ["a", "b"],
        "location": {"city": "San Salvador"},
        "locked_periods": {"2024": ["01"]}
    })");
    // An entry without names covers the whole field: a map has each member encrypted separately, a
    // list becomes one record, and an absent field is skipped. An entry with names encrypts just
    // those members, and a missing one such as street still gets a record, which decrypts to an
    // empty text.
    const FieldSpec spec = {
        {"business_information", std::nullopt},
        {"documents", std::nullopt},
        {"absent_whole", std::nullopt},
        {"location", std::vector<std::string>{"city", "street"}},
    };
    Json& same = model_.encrypt_fields(record, spec);
    // The record is changed in place and returned by reference, so a caller that needs the plain
    // values must copy them first.
    EXPECT_EQ(&same, &record);
    const auto& info = record.at("business_information").as_object();
    EXPECT_TRUE(info.at("name").as_object().contains("data"));
    EXPECT_TRUE(info.at("nit").as_object().contains("data"));
    EXPECT_TRUE(record.at("documents").as_object().contains("data"));
    EXPECT_FALSE(record.as_object().contains("absent_whole"));
    EXPECT_TRUE(record.at("location").at("street").as_object().contains("data"));
    EXPECT_EQ(record.at("locked_periods"), json_text::parse(R"({"2024":["01"]})"));

    model_.decrypt_fields(record, spec);
    // The phone returns as a number because "22223333" parses as JSON, while the nit "0614" stays
    // text because of its leading zero.
    EXPECT_EQ(record, json_text::parse(R"({
        "business_information": {"name": "Tienda", "nit": "0614", "phone": 22223333},
        "documents": ["a", "b"],
        "location": {"city": "San Salvador", "street": ""},
        "locked_periods": {"2024": ["01"]}
    })"));

    Json without_field = json_text::parse(R"({"other": 1})");
    // Encrypting named members of an absent field is an error, but decrypting them leaves the
    // record as it was.
    EXPECT_THROW(model_.encrypt_fields(without_field, {{"location", std::vector<std::string>{"city"}}}),
                 SecurityError);
    EXPECT_EQ(model_.decrypt_fields(without_field, {{"location", std::vector<std::string>{"city"}}}),
              json_text::parse(R"({"other": 1})"));

    Json mixed(JsonObject{{"theme", JsonObject{{"color", model_.encrypt_field(Json("azul"))}, {"plain", "x"}}}});
    // Whole-map decryption treats every member as a record, so the unencrypted text "x" becomes
    // null. Running it twice over the same map would therefore lose its texts.
    model_.decrypt_fields(mixed, {{"theme", std::nullopt}});
    EXPECT_EQ(mixed, json_text::parse(R"({"theme":{"color":"azul","plain":null}})"));
}

TEST_F(SecurityModelTest, WholeDocuments) {
    const Json document = json_text::parse(R"({"identificacion":{"codigoGeneracion":"ABC","tipoDte":"01"},
        "resumen":{"totalPagar":113.5},"receptor":{"nombre":"José Núñez"}})");
    const Json record = model_.encrypt_field(document);
    EXPECT_EQ(model_.decrypt_document(record), document);

    Json damaged = record;
    std::string data(damaged.at("data").as_string());
    // Character 20 opens the sixth group of four and holds the top bits of byte 15, which is
    // ciphertext. Swapping one letter for another keeps the Base64 valid, so the failure comes
    // from authentication and not from decoding.
    data[20] = data[20] == 'A' ? 'B' : 'A';
    damaged.as_object()["data"] = data;
    EXPECT_THROW(model_.decrypt_document(damaged), SecurityError);
    EXPECT_TRUE(model_.decrypt_field(damaged).is_null());
}

// Many records at once, on one thread and on several: each answer in its
// record's place is the document or the message decrypt_document raises.
TEST_F(SecurityModelTest, ManyDocumentsAtOnce) {
    const std::string undecryptable = "The document could not be decrypted";
    std::vector<Json> records;
    // Runs parallel to records and messages; an empty entry marks a record that must fail.
    std::vector<std::optional<Json>> expected;
    std::vector<std::string> messages;  // the start of each failure's message
    for (int i = 0; i < 300; ++i) {
        // Each document carries its own number, so an answer put in another record's place would
        // be noticed.
        const Json document = JsonObject{{"n", i}, {"name", "Núñez " + std::to_string(i)}, {"total", 113.5 + i}};
        Json record = model_.encrypt_field(document);
        std::string message;
        // Remainders 7 to 14 are damaged, each in its own way. Over 300 records that makes 48
        // failures spread among 252 good documents.
        switch (i % 50) {
            case 7: {  // does not authenticate
                std::string data(record.at("data").as_string());
                data[20] = data[20] == 'A' ? 'B' : 'A';
                record.as_object()["data"] = data;
                message = undecryptable;
                break;
            }
            case 8:  // not JSON inside
                // This authenticates, so the failure comes only from parsing the plain text. Just
                // the start of the message is compared, since parser detail follows it.
                record = model_.encrypt_field(Json("plain text"));
                message = "The decrypted document is not JSON: ";
                break;
            case 9:  // no data
                record = JsonObject{{"version", "1.0"}};
                message = undecryptable;
                break;
            case 10:  // data that is not text
                record.as_object()["data"] = 5;
                message = "The record's data is not Base64 text";
                break;
            case 11:  // empty data
                record.as_object()["data"] = "";
                message = undecryptable;
                break;
            case 12:  // not Base64
                record.as_object()["data"] = "QUJD*A==";
                message = "Invalid Base64 text: unexpected character";
                break;
            case 13:  // shorter than nonce and tag
                // 24 characters with two '=' decode to 16 bytes, so the Base64 is valid but the
                // blob is under 28 bytes.
                record.as_object()["data"] = "QUJDREVGR0hJSktMTU5PUA==";
                message = undecryptable;
                break;
            case 14:  // not a record
                record = Json("text");
                message = undecryptable;
                break;
            default:
                break;
        }
        expected.push_back(message.empty() ? std::optional<Json>(document) : std::nullopt);
        messages.push_back(message);
        records.push_back(std::move(record));
    }
    // Pointers are taken only once records is complete, because a growing vector may move its
    // elements and leave earlier pointers dangling.
    std::vector<const Json*> pointers;
    for (const auto& record : records) pointers.push_back(&record);
    for (unsigned threads : {1u, 4u, 0u}) {
        SCOPED_TRACE(threads);
        const auto answers = model_.decrypt_documents(pointers, threads);
        ASSERT_EQ(answers.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            if (expected[i]) {
                ASSERT_TRUE(answers[i].document.has_value()) << answers[i].error;
                EXPECT_EQ(*answers[i].document, *expected[i]);
                EXPECT_EQ(answers[i].error, "");
                EXPECT_EQ(model_.decrypt_document(records[i]), *expected[i]);
                continue;
            }
            EXPECT_FALSE(answers[i].document.has_value());
            EXPECT_EQ(answers[i].error.rfind(messages[i], 0), 0u) << answers[i].error;
            try {
                model_.decrypt_document(records[i]);
                ADD_FAILURE() << "decrypt_document did not fail";
            } catch (const SecurityError& e) {
                // Beyond the expected start, the whole message must equal the one decrypt_document
                // throws for the same record.
                EXPECT_EQ(answers[i].error, e.what());
            }
        }
    }
    EXPECT_TRUE(model_.decrypt_documents({}).empty());

    cs::install_backend_for_tests(std::make_shared<cs::MemoryBackend>());
    // With no key in the store, the batch call does not throw as decrypt_document does: each
    // answer carries the error in its own place.
    const auto keyless = model_.decrypt_documents(pointers);
    ASSERT_EQ(keyless.size(), records.size());
    for (const auto& answer : keyless) {
        EXPECT_FALSE(answer.document.has_value());
        EXPECT_FALSE(answer.error.empty());
    }
}
