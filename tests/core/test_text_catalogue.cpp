// The built-in catalogue and the field-filling helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "fiscora/models/translations_model.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/utils/text_format.h"

namespace {

using fiscora::JsonObject;
using fiscora::TranslationsModel;
namespace tf = fiscora::text_format;

// The reference points into the built-in catalogue itself, so loops over half(lang) walk the real
// table without copying it.
const JsonObject& half(const char* lang) {
    return TranslationsModel::builtin_catalogue().at(lang).as_object();
}

// Returns a visible marker when the key is absent or its value is not a string, so a comparison
// fails with a readable message instead of reading through a null pointer.
std::string text(const char* lang, const char* key) {
    const auto* value = half(lang).if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string("<missing>");
}

// The keys that exist in one language only.
const std::set<std::string> ENGLISH_ONLY = {"sender_already_exists"};
const std::set<std::string> SPANISH_ONLY = {"error_open_pdf", "other_taxes"};

// Collects the fields with their braces, so {count:,} and {count} count as different. A multiset
// keeps repeats and drops position: a translation may move a field within the sentence, but must
// use it as often as the other language does.
std::multiset<std::string> fields_of(const std::string& s) {
    static const std::regex field(R"(\{[^{}]*\})");
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), field); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

TEST(TextCatalogue, HalvesHoldTheirKeysAndOnlyTheKnownOnesAreMissing) {
    // 852 shared keys plus one English-only key make 853, and the same 852 plus two Spanish-only
    // keys make 854. Together they give 852 + 1 + 2 = 855 distinct keys, so adding a text means
    // updating these totals.
    EXPECT_EQ(half("en").size(), 853u);
    EXPECT_EQ(half("es").size(), 854u);
    std::set<std::string> all;
    for (const char* lang : {"en", "es"})
        for (const auto& member : half(lang)) all.insert(std::string(member.key()));
    EXPECT_EQ(all.size(), 855u);
    for (const std::string& key : all) {
        SCOPED_TRACE(key);
        // Checks both directions: a key outside the one-language sets must be in both halves, and
        // a listed key must really be absent from the other half. A text that gains its
        // translation therefore has to leave the set.
        EXPECT_EQ(half("en").contains(key), !SPANISH_ONLY.count(key));
        EXPECT_EQ(half("es").contains(key), !ENGLISH_ONLY.count(key));
    }
}

TEST(TextCatalogue, KeysAndTextsAreWellFormed) {
    static const std::regex key_pattern("[a-z0-9_]+");
    for (const char* lang : {"en", "es"}) {
        for (const auto& member : half(lang)) {
            const std::string key(member.key());
            SCOPED_TRACE(std::string(lang) + ":" + key);
            EXPECT_TRUE(std::regex_match(key, key_pattern));
            // ASSERT ends the test here, because the as_string() call below needs a string value.
            ASSERT_TRUE(member.value().is_string());
            const std::string value(member.value().as_string());
            EXPECT_FALSE(value.empty());
            // Braces only ever open and close a field.
            std::string rest = value;
            // Removes one occurrence per entry of the multiset, so a field used twice is erased
            // twice. A brace left over belongs to no field: "a {x}" leaves "a ", while {{x}}
            // leaves {} and fails the next check.
            for (const auto& f : fields_of(value)) rest.erase(rest.find(f), f.size());
            EXPECT_EQ(rest.find_first_of("{}"), std::string::npos);
        }
    }
}

TEST(TextCatalogue, BothLanguagesCarryTheSameFields) {
    std::size_t keys_with_fields = 0;
    for (const auto& member : half("en")) {
        const std::string key(member.key());
        if (!half("es").contains(key)) continue;
        SCOPED_TRACE(key);
        const auto en = fields_of(std::string(member.value().as_string()));
        EXPECT_EQ(en, fields_of(text("es", key.c_str())));
        if (!en.empty()) ++keys_with_fields;
    }
    // Guards the comparison above: if fields_of() stopped matching, the pairs would compare as
    // empty sets and pass, but this count would drop to 0.
    EXPECT_EQ(keys_with_fields, 62u);
}

TEST(TextCatalogue, SameTextInBothLanguagesOnlyWhereItCannotDiffer) {
    std::set<std::string> same;
    for (const auto& member : half("en")) {
        const std::string key(member.key());
        if (half("es").contains(key) && text("es", key.c_str()) == std::string(member.value().as_string()))
            same.insert(key);
    }
    const std::set<std::string> expected = {"nit", "email", "local", "total", "no",
                                            "invalid_date_format_hint", "unrar_error_title"};
    // Exact equality works both ways. A new key left untranslated adds to the set and fails, and
    // so does a listed key whose two texts come to differ.
    EXPECT_EQ(same, expected);
}

TEST(TextCatalogue, TextsOtherModulesRelyOn) {
    struct Case { const char* key; const char* es; const char* en; };
    const Case cases[] = {
        {"user_not_found", "Usuario no encontrado", "User not found"},
        {"english", "Inglés", "English"},
        {"spanish", "Español", "Spanish"},
        {"yes", "Sí", "Yes"},
        {"invalid_password", "Contraseña inválida. Asegúrese de que cumpla con los criterios requeridos.",
         "Invalid password. Please ensure it meets the required criteria."},
        {"dte_transitional_status", "DTE en Estado de Contingencia", "DTE in Contingency Statuss"},
        {"error_kestrin_missing", "El módulo de seguridad central no está disponible.",
         "Kestrin module not available."},
        {"error_server_not_responding",
         "El servidor de actualizaciones no responde. Por favor, intente más tarde.",
         "Sorry, the update server is not responding."},
        {"language_change_restart_info",
         "El idioma de la aplicación ha sido cambiado. El sistema se reiniciará para aplicar los cambios.",
         "The application language has been changed. The system will restart to apply the changes."},
        {"cta_visit_fiscora", "Visitar Sitio Web de Fiscora", "Visit Fiscora Website"},
        {"dte_event_unsupported_msg", "Tipo de evento {tipo_evento} no soportado actualmente",
         "Event type {tipo_evento} currently not supported"},
        {"link_error_http_error", "El recurso devolvió un error HTTP {status_code}.",
         "The resource returned an HTTP error {status_code}."},
        {"link_error_file_too_large", "El recurso superó el tamaño máximo permitido para descarga.",
         "The resource exceeded the maximum allowed download size."},
        {"link_error_unavailable", "No fue posible descargar el recurso desde el link.",
         "The resource could not be downloaded from the link."},
        {"confirm_delete_period_instruction",
         "Para eliminar el periodo '{file}', escribe: '{confirmation_text}'.",
         "To delete the period '{file}', type: '{confirmation_text}'."},
    };
    // text() returns the stored pattern unfilled, so field names such as {tipo_evento} and {file}
    // are checked too; renaming one would leave a value passed under the old name without a field.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(text("es", c.key), c.es);
        EXPECT_EQ(text("en", c.key), c.en);
    }
}

TEST(TextCatalogue, FilledTextsReadAsTheUserSeesThem) {
    EXPECT_EQ(tf::fill(text("es", "io_loading_csv_read_rows"), {{"count", 1234567}}),
              "Leyendo CSV... 1,234,567 filas");
    EXPECT_EQ(tf::fill(text("es", "math_captcha_prompt"), {7, "+", 5}), "¿Cuánto es 7 + 5?");
    EXPECT_EQ(tf::fill(text("en", "move_dte_success"), {{"year", "2025"}, {"month", "03"}}),
              "DTE moved successfully to dte-2025-03");
}

TEST(TextFormat, FillsEachKindOfField) {
    struct Case {
        const char* pattern;
        tf::NamedValues named;
        std::vector<tf::FormatValue> positional;
        const char* expected;
    };
    // The {name:,} form groups numbers and also text made of digits, so "12345" becomes 12,345,
    // while n/a goes in unchanged. With fewer positional values than fields, the first fields are
    // filled and the rest stay as written.
    const std::vector<Case> cases = {
        {"{a} and {b}", {{"a", "x"}, {"b", 2}}, {}, "x and 2"},
        {"{} / {}", {}, {"3", 9}, "3 / 9"},
        {"{count:,} rows", {{"count", 1000}}, {}, "1,000 rows"},
        {"{count:,}", {{"count", -1234567}}, {}, "-1,234,567"},
        {"{count:,}", {{"count", 999}}, {}, "999"},
        {"{count:,}", {{"count", "12345"}}, {}, "12,345"},
        {"{count:,}", {{"count", "n/a"}}, {}, "n/a"},
        // A field without a value is kept, so nothing is lost.
        {"{missing} {}", {}, {}, "{missing} {}"},
        {"{} {} {}", {}, {"only"}, "only {} {}"},
        {"open { brace", {}, {}, "open { brace"},
        {"ñ {name} ü", {{"name", "é"}}, {}, "ñ é ü"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(tf::fill(c.pattern, c.named, c.positional), c.expected);
    }
}

TEST(TextFormat, GroupsThousands) {
    EXPECT_EQ(tf::group_thousands(0), "0");
    EXPECT_EQ(tf::group_thousands(1234567), "1,234,567");
    EXPECT_EQ(tf::group_thousands(-100000), "-100,000");
    // The smallest long long has no positive counterpart, so simply negating it before grouping
    // would overflow.
    EXPECT_EQ(tf::group_thousands(std::numeric_limits<long long>::min()), "-9,223,372,036,854,775,808");
}

std::filesystem::path source_tree() {
    // The environment variable wins over source_root(). If it is set but empty, the path is empty
    // too, and the test below skips itself.
    if (const char* env = std::getenv("FISCORA_TEST_SOURCE_DIR")) return env;
    if (auto root = fiscora::runtime::source_root()) return *root;
    return {};
}

// Every key that code asks for by name must have its texts, except the three
// that exist in one language only.
TEST(TextCatalogue, EveryKeyNamedInCodeExists) {
    const auto root = source_tree();
    if (root.empty() || !std::filesystem::exists(root / "src")) GTEST_SKIP() << "no source tree";
    // Group 1 captures the key when the first argument is a string literal, and \s* lets the call
    // break across lines. A key passed as a variable is not seen, so a pass here says nothing
    // about keys chosen at run time.
    static const std::regex call(R"re(get_translation\s*\(\s*"([a-z0-9_]+)")re");
    std::set<std::string> keys;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(entry.path());
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string source = buffer.str();
        for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it)
            keys.insert((*it)[1].str());
    }
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        // A one-language key is checked only against the half that holds it: error_open_pdf is
        // looked for in Spanish but not in English.
        if (!SPANISH_ONLY.count(key)) {
            EXPECT_TRUE(half("en").contains(key));
        }
        if (!ENGLISH_ONLY.count(key)) {
            EXPECT_TRUE(half("es").contains(key));
        }
    }
}

}  // namespace
