/*
 * Keeps the program's texts in a JSON store on disk and answers lookups from it through one shared
 * object. At start-up set_all_translations() checks the stored document against its own
 * fingerprint and the program version, and rewrites it from the built-in catalogue when they
 * disagree. Lookups load that document on first use and hold it in a cache, which a rewrite drops.
 * Two locks are in play: a global one for creating and resetting the object, and one inside the
 * object for the language and the cache.
 */
#include "fiscora/models/translations_model.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>

#include "fiscora/models/document_store.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/resources.h"
#include "fiscora/version.h"

namespace fiscora {

namespace {

constexpr std::string_view CATALOGUE_RESOURCE = "translations_catalogue.json";
const DocId TEXTS_DOC_ID = DocId::from_u64(1);

// Guards g_instance and the test folder below. The constructor reads that folder while instance()
// holds this lock.
std::mutex g_instance_mutex;
std::unique_ptr<TranslationsModel> g_instance;
// Set by tests: where the next object keeps its texts file.
std::optional<std::filesystem::path> g_texts_folder_for_tests;

std::shared_ptr<spdlog::logger> text_logger() {
    return get_logger(std::string(TranslationsModel::LOGGER_NAME));
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and sets length to 32 for SHA-256. A byte such as 0xa7 then
    // becomes the two characters "a7".
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0f]);
    }
    return out;
}

// Leaves *out untouched and returns false for an absent member, a value of another type and an
// empty string alike.
bool non_empty_text(const JsonObject& object, std::string_view key, std::string* out) {
    const Json* value = object.if_contains(key);
    if (value == nullptr || !value->is_string() || value->as_string().empty()) return false;
    *out = std::string(value->as_string());
    return true;
}

}  // namespace

const JsonObject& TranslationsModel::builtin_catalogue() {
    // C++ runs this initialiser once even with several threads; if it throws, the next call tries
    // again.
    static const JsonObject catalogue = [] {
        const auto bytes = resources::get(CATALOGUE_RESOURCE);
        if (!bytes) throw std::runtime_error("The built-in text catalogue is missing");
        Json parsed = json_text::parse(*bytes);
        JsonObject out;
        for (const char* lang : {"en", "es"}) {
            const Json* half = parsed.is_object() ? parsed.as_object().if_contains(lang) : nullptr;
            // A language that is absent or not an object becomes an empty object, so the at()
            // calls in set_all_translations() find both.
            out[lang] = (half && half->is_object()) ? *half : Json(JsonObject{});
        }
        return out;
    }();
    return catalogue;
}

TranslationsModel& TranslationsModel::instance(std::string_view lang, bool overwrite) {
    std::lock_guard lock(g_instance_mutex);
    // The constructor is private, so std::make_unique could not call it.
    if (!g_instance) g_instance.reset(new TranslationsModel(lang, overwrite));
    return *g_instance;
}

void TranslationsModel::reset_for_tests() {
    std::lock_guard lock(g_instance_mutex);
    // Destroys the object, so references obtained from instance() earlier dangle after this.
    g_instance.reset();
    g_texts_folder_for_tests.reset();
}

void TranslationsModel::reset_for_tests(const std::filesystem::path& folder) {
    std::lock_guard lock(g_instance_mutex);
    g_instance.reset();
    g_texts_folder_for_tests = folder;
}

TranslationsModel::TranslationsModel(std::string_view lang, bool overwrite)
    : overwrite_(overwrite), lang_(lang) {
    const std::filesystem::path data = g_texts_folder_for_tests ? *g_texts_folder_for_tests : DATA_PATH();
    std::filesystem::create_directories(data);  // throws when the folder cannot be made
    db_translation_path_ = data / std::string(FILE_NAME);
}

std::string TranslationsModel::_get_content_fingerprint(const Json& value) {
    json_text::Options options;
    options.sort_keys = true;
    return sha256_hex(json_text::dump(value, options));
}

// Doubt counts as stale: a missing file, document or _meta, a digest mismatch, another version or
// an exception gives true, so the caller rewrites instead of failing.
bool TranslationsModel::_requires_refresh() const {
    try {
        if (!std::filesystem::exists(db_translation_path_)) return true;
        JsonDatabase db(db_translation_path_);
        const auto document = db.get(TEXTS_DOC_ID);
        if (!document) return true;
        const JsonObject& members = document->members;
        const Json* meta_value = members.if_contains("_meta");
        if (meta_value == nullptr || !meta_value->is_object()) return true;
        const JsonObject& meta = meta_value->as_object();
        std::string fingerprint;
        if (!non_empty_text(meta, "content_fingerprint", &fingerprint)) return true;
        // The stored digest was taken before _meta was added, so _meta has to leave the copy
        // before it is hashed again.
        JsonObject content = members;
        content.erase("_meta");
        if (fingerprint != _get_content_fingerprint(content)) return true;
        std::string version;
        if (!non_empty_text(meta, "app_version", &version)) return true;
        return version != APP_VERSION;
    } catch (const std::exception&) {
        return true;
    }
}

void TranslationsModel::set_all_translations() {
    if (std::filesystem::exists(db_translation_path_) && !overwrite_ && !_requires_refresh()) return;

    const JsonObject& catalogue = builtin_catalogue();
    JsonObject content;
    content["en"] = catalogue.at("en");
    content["es"] = catalogue.at("es");
    JsonObject meta;
    meta["content_fingerprint"] = _get_content_fingerprint(content);
    meta["app_version"] = std::string(APP_VERSION);
    JsonObject document = content;
    document["_meta"] = std::move(meta);

    // Stays false after a StoreError, which leads to the rebuild below; an exception of another
    // type goes to the caller.
    bool written = false;
    try {
        JsonDatabase db(db_translation_path_);
        db.upsert(TEXTS_DOC_ID, document);
        written = true;
    } catch (const StoreError& e) {
        // Not a readable store: this file alone may be rebuilt from built-in data.
        auto log = text_logger();
        SPDLOG_LOGGER_WARN(log, "Replacing unreadable texts file {}: {}", db_translation_path_.string(),
                           e.what());
    }
    if (!written) {
        // Builds the whole store from nothing, nested as default table, then document id, then
        // document.
        JsonObject table;
        table[TEXTS_DOC_ID.to_string()] = document;
        JsonObject tables;
        tables[JsonDatabase::DEFAULT_TABLE] = std::move(table);
        JSONStorage(db_translation_path_).write(tables);
    }
    // The file is complete by now, so the next lookup after this reloads the new texts.
    std::lock_guard lock(mutex_);
    cache_.reset();
}

// Shares ownership, so a caller can go on reading its document after the cache is dropped. The
// lock is held during the read, so simultaneous first lookups load the file once. A failure gives
// null and is not cached, so a later lookup tries again.
std::shared_ptr<const JsonObject> TranslationsModel::_document() const {
    std::lock_guard lock(mutex_);
    if (cache_) return cache_;
    try {
        if (!std::filesystem::exists(db_translation_path_)) return nullptr;
        JsonDatabase db(db_translation_path_);
        auto document = db.get(TEXTS_DOC_ID);
        if (!document) return nullptr;
        cache_ = std::make_shared<const JsonObject>(std::move(document->members));
        return cache_;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string TranslationsModel::get_translation(std::string_view key, std::string_view lang,
                                               const std::optional<std::string_view>& fallback) const {
    // lang() takes and releases mutex_ before _document() takes it again. The mutex is not
    // recursive, so this method must not be called with it held.
    const std::string language = lang.empty() ? this->lang() : std::string(lang);
    if (auto document = _document()) {
        const Json* half = document->if_contains(language);
        if (half != nullptr && half->is_object()) {
            const Json* text = half->as_object().if_contains(key);
            // A text stored as an empty string counts as found and is returned without a warning.
            if (text != nullptr && text->is_string()) return std::string(text->as_string());
        }
    }
    auto log = text_logger();
    SPDLOG_LOGGER_WARN(log, "Missing translation key '{}' for lang '{}'", key, language);
    return fallback ? std::string(*fallback) : std::string(key);
}

void TranslationsModel::set_language(std::string_view lang) {
    std::lock_guard lock(mutex_);
    lang_ = std::string(lang);
}

std::string TranslationsModel::lang() const {
    std::lock_guard lock(mutex_);
    return lang_;
}

LanguageNames TranslationsModel::get_languages() const {
    LanguageNames out;
    // Each name is looked up in its own language, so the picker reads the same whatever language
    // is current.
    const std::string english = get_translation("english", "en");
    const std::string spanish = get_translation("spanish", "es");
    out.names_by_code = {{"en", english}, {"es", spanish}};
    out.codes_by_name = {{english, "en"}, {spanish, "es"}};
    return out;
}

}  // namespace fiscora
