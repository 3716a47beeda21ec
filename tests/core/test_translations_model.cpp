/*
 * Exercises the store of translated texts against a real file in a temporary data folder. A
 * fixture test begins with no store object and no file; start() then acts as a program start,
 * creating the single store and letting it bring the file up to date. The helpers read and write
 * that file directly, so tests can damage it and compare it between starts. The store is one
 * shared object, so a reset has to come before a start that should take new arguments or reread
 * the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <QByteArray>
#include <QCryptographicHash>
#include <spdlog/sinks/ostream_sink.h>

#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/version.h"
#include "fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fiscora::Json;
using fiscora::JsonObject;
using fiscora::TranslationsModel;
namespace json_text = fiscora::json_text;

// One data folder for the whole binary: the session fixes it once.
const fs::path& data_folder() {
    // Declared before path, so the folder exists when the lambda uses it and is destroyed after
    // path at exit. The lambda runs once, on the first call from SetUp, before that test makes a
    // store.
    static const fiscora::fixtures::TempDir dir("fiscora-translations-");
    static const fs::path path = [] {
        fs::path p = dir.path() / "DATA";
        fiscora::set_data_path_for_tests(p);
        return p;
    }();
    return path;
}

// Binary mode keeps the bytes exact for the before and after comparisons. A file that cannot be
// opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

class TranslationsModelTest : public ::testing::Test {
protected:
    // Drops the store left by an earlier test and then its file, so a test starts from nothing.
    // Removing a file that does not exist is no error.
    void SetUp() override {
        file = data_folder() / "translations.json";
        TranslationsModel::reset_for_tests();
        fs::remove(file);
    }
    void TearDown() override { TranslationsModel::reset_for_tests(); }

    // A fresh start of the program: a new store that brings the file up to date.
    TranslationsModel& start(bool overwrite = false) {
        // Without this reset, instance() would hand back the existing object and ignore overwrite.
        TranslationsModel::reset_for_tests();
        auto& model = TranslationsModel::instance("es", overwrite);
        model.set_all_translations();
        return model;
    }

    // The texts lie under _default and then 1. The object is returned by value because parsed ends
    // with this call.
    JsonObject document() {
        Json parsed = json_text::parse(read_file(file));
        return parsed.at("_default").at("1").as_object();
    }

    // Wraps doc in the same two levels that document() unwraps. The fingerprint is written as
    // given, not recomputed, so an edited text no longer matches it.
    void write_document(const JsonObject& doc) {
        JsonObject table;
        table["1"] = doc;
        JsonObject tables;
        tables["_default"] = table;
        write_file(file, json_text::compact(tables));
    }

    fs::path file;
};

TEST_F(TranslationsModelTest, FirstStartWritesTheCatalogueWithItsFingerprintAndVersion) {
    auto& model = start();
    EXPECT_EQ(model.db_translation_path(), file);
    ASSERT_TRUE(fs::exists(file));
    Json parsed = json_text::parse(read_file(file));
    ASSERT_EQ(parsed.as_object().size(), 1u);
    JsonObject doc = document();
    std::vector<std::string> members;
    for (const auto& m : doc) members.emplace_back(m.key());
    EXPECT_EQ(members, (std::vector<std::string>{"en", "es", "_meta"}));
    EXPECT_EQ(doc.at("en").as_object().size(), 853u);
    EXPECT_EQ(doc.at("es").as_object().size(), 854u);

    const JsonObject& meta = doc.at("_meta").as_object();
    const std::string fingerprint(meta.at("content_fingerprint").as_string());
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The fingerprint is stored inside _meta, so it cannot cover _meta; that member is taken out
    // before hashing.
    JsonObject content = doc;
    content.erase("_meta");
    EXPECT_EQ(fingerprint, TranslationsModel::_get_content_fingerprint(content));
    EXPECT_EQ(meta.at("app_version").as_string(), fiscora::APP_VERSION);
    EXPECT_FALSE(model._requires_refresh());
}

TEST_F(TranslationsModelTest, FingerprintIsTheDigestOfTheCanonicalText) {
    EXPECT_EQ(TranslationsModel::_get_content_fingerprint(json_text::parse(R"({"en":{"a":"b"},"es":{}})")),
              "20fa4f3829db8350cd402c4267355a0b682114b5cd1f43799b4697f40432e4de");
    struct Case { const char* json; std::string canonical; };
    // The expected value is the hash of a canonical text written by hand. In the first case en
    // moves before es, b before z, and a before é.
    const Case cases[] = {
        // Keys sorted by code point at every level, no blanks.
        {R"({"es":{"z":"1","b":"2"},"en":{"é":"x","a":"y"}})", R"({"en":{"a":"y","é":"x"},"es":{"b":"2","z":"1"}})"},
        // Short escapes, six-character escapes for other control characters,
        // non-ASCII and emoji unescaped.
        {R"({"k":"\b\f\n\r\t\u0001\u001f \"\\ ñ 😀"})", "{\"k\":\"\\b\\f\\n\\r\\t\\u0001\\u001f \\\"\\\\ ñ 😀\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(TranslationsModel::_get_content_fingerprint(json_text::parse(c.json)), sha256(c.canonical));
    }
}

TEST_F(TranslationsModelTest, StaleFilesAreRewrittenAtTheNextStart) {
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> damage;
    };
    // Each damage breaks a condition for keeping the file: the texts match the fingerprint, the
    // version matches the program, and both are stored as text inside a _meta map. The cases of a
    // wrong type also show that the check answers with a refresh rather than an exception.
    const std::vector<Case> cases = {
        {"hand-edited text", [](JsonObject& d) { d["es"].as_object()["yes"] = "Quizás"; }},
        {"older version", [](JsonObject& d) { d["_meta"].as_object()["app_version"] = "1.0.9.0"; }},
        {"no _meta", [](JsonObject& d) { d.erase("_meta"); }},
        {"empty _meta", [](JsonObject& d) { d["_meta"] = JsonObject{}; }},
        {"_meta not a map", [](JsonObject& d) { d["_meta"] = "x"; }},
        {"empty fingerprint", [](JsonObject& d) { d["_meta"].as_object()["content_fingerprint"] = ""; }},
        {"fingerprint not text", [](JsonObject& d) { d["_meta"].as_object()["content_fingerprint"] = 5; }},
        {"version not text", [](JsonObject& d) { d["_meta"].as_object()["app_version"] = 1100; }},
    };
    start();
    const JsonObject fresh = document();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject damaged = fresh;
        c.damage(damaged);
        write_document(damaged);
        // The running store must go before the damaged file can be judged; the new instance() then
        // answers for the file as it stands, before start() repairs it.
        TranslationsModel::reset_for_tests();
        EXPECT_TRUE(TranslationsModel::instance()._requires_refresh());
        auto& model = start();
        EXPECT_EQ(document(), fresh);
        EXPECT_EQ(model.get_translation("yes"), "Sí");
    }
}

TEST_F(TranslationsModelTest, FileThatIsNotJsonIsReplacedAndLookupsWork) {
    write_file(file, "{ this is not json");
    auto& model = start();
    EXPECT_EQ(document().at("es").as_object().size(), 854u);
    EXPECT_EQ(model.get_translation("user_not_found"), "Usuario no encontrado");
}

TEST_F(TranslationsModelTest, IntactFileIsLeftUntouchedUnlessRewriteIsAsked) {
    // Texts that differ from the built-in ones but match their own fingerprint
    // and the program version: a production start keeps them.
    JsonObject doc;
    doc["en"] = JsonObject{{"yes", "Yep"}};
    doc["es"] = JsonObject{{"yes", "Claro"}};
    // Copied before _meta is added, so the hash covers the two languages alone.
    JsonObject content = doc;
    doc["_meta"] = JsonObject{{"content_fingerprint", TranslationsModel::_get_content_fingerprint(content)},
                              {"app_version", std::string(fiscora::APP_VERSION)}};
    write_document(doc);
    const std::string before = read_file(file);

    auto& kept = start(false);
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(kept.get_translation("yes"), "Claro");

    // start() resets the store, so kept must not be used from here on.
    auto& rewritten = start(true);
    EXPECT_NE(read_file(file), before);
    EXPECT_EQ(rewritten.get_translation("yes"), "Sí");
}

TEST_F(TranslationsModelTest, LaterConstructionsReturnTheFirstObjectUnchanged) {
    auto& first = TranslationsModel::instance("es", false);
    // The "en" and true given here are ignored; both settings stay as the first call gave them.
    auto& second = TranslationsModel::instance("en", true);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.lang(), "es");
    EXPECT_FALSE(second.overwrite());
    EXPECT_FALSE(fs::exists(file));  // construction does not touch the file
}

// Collects what the text store logs.
class LogCapture {
public:
    LogCapture() : logger_(fiscora::get_logger("TranslationModel")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink_->set_pattern("%l|%n|%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        // The logger is shared and may live longer than this object, while the sink writes into
        // stream_. Leaving it attached would let later log lines write to a destroyed stream. Only
        // this sink is removed; others stay.
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() const { return stream_.str(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    // Declared before sink_, so it is destroyed after that member, which refers to it.
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(TranslationsModelTest, MissingKeysFallBackAndAreLogged) {
    auto& model = start();
    {
        LogCapture log;
        EXPECT_EQ(model.get_translation("nokey"), "");
        EXPECT_NE(log.text().find("warning|TranslationModel|Missing translation key 'nokey' for lang 'es'"),
                  std::string::npos)
            << log.text();
    }
    // With no fallback argument a missing key gives an empty string, as above; an explicit nullopt
    // gives the key itself, and a text gives that text.
    EXPECT_EQ(model.get_translation("nokey", {}, std::nullopt), "nokey");
    EXPECT_EQ(model.get_translation("nokey", {}, "texto"), "texto");
    // Keys that exist in one language only.
    EXPECT_EQ(model.get_translation("sender_already_exists", "es", "fb"), "fb");
    EXPECT_EQ(model.get_translation("sender_already_exists", "en"), "Sender already exists.");
    EXPECT_EQ(model.get_translation("error_open_pdf", "en", "fb"), "fb");
    EXPECT_EQ(model.get_translation("other_taxes", "en", "fb"), "fb");
    EXPECT_EQ(model.get_translation("error_open_pdf", "es"), "Error al abrir el archivo PDF.");
}

TEST_F(TranslationsModelTest, LanguageChoiceAndLanguageNames) {
    auto& model = start();
    EXPECT_EQ(model.get_translation("user_not_found", "en"), "User not found");
    EXPECT_EQ(model.get_translation("user_not_found"), "Usuario no encontrado");
    // A language without texts is accepted, and lookups then fall back instead of switching to
    // Spanish. Naming a language in the call overrides the setting.
    model.set_language("fr");
    EXPECT_EQ(model.get_translation("user_not_found", {}, "fb"), "fb");
    EXPECT_EQ(model.get_translation("user_not_found", "es"), "Usuario no encontrado");
    const auto languages = model.get_languages();
    EXPECT_EQ(languages.names_by_code, (std::map<std::string, std::string>{{"en", "English"}, {"es", "Español"}}));
    EXPECT_EQ(languages.codes_by_name, (std::map<std::string, std::string>{{"English", "en"}, {"Español", "es"}}));
}

TEST_F(TranslationsModelTest, WithoutTheFileEveryLookupFallsBack) {
    // Made without set_all_translations(), so no file is written and the lookup falls back even
    // for a key the built-in catalogue holds.
    auto& model = TranslationsModel::instance();
    EXPECT_EQ(model.get_translation("yes", {}, "fb"), "fb");
    EXPECT_TRUE(model._requires_refresh());
}

}  // namespace
