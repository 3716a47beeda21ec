/*
 * Runs raw document bytes through one cleaner object and checks each stage: finding the text
 * encoding, repairing broken JSON, collecting the documents nested in it, and then judging
 * environment, signature and stamp. Decoding keeps state between calls, because the encoding found
 * for a source hint is remembered, so several tests reuse one cleaner on purpose and depend on the
 * order of their calls. Validation also writes into the document it judges, so its helpers differ
 * in whether they take a reference or a copy. Failures in decoding arrive as exceptions, failures
 * in validation as codes in the outcome.
 */
#include "fiscora/models/dte_cleaner_model.h"

#include <gtest/gtest.h>

#include "fixtures/dte_builders.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;

namespace {

std::string dte_text(int n = 1) { return json_text::compact(fx::build_dte({.code = fx::code_for(n)})); }

// Writes the low byte and then a zero high byte for each character, so "no" becomes 6E 00 6F 00.
// This holds for ASCII input alone. No byte order mark is added; a case that wants one puts FF FE
// in front itself.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// An absent result and an empty list both give an empty vector, so a comparison with expected
// codes fails cleanly instead of dereferencing an empty optional.
std::vector<std::string> codes(const std::optional<std::vector<DteParseResult>>& results) {
    std::vector<std::string> out;
    if (results)
        for (const auto& r : *results) out.push_back(r.codigo_generacion);
    return out;
}

// Turns the exception into a string that a test can compare. Another exception type passes through
// and fails the test, and "no error" marks a call that returned normally, which is what the
// EXPECT_NE checks rely on.
std::string decode_error(DteCleanerModel& cleaner, std::string_view content, const DecodeOptions& options = {}) {
    try {
        cleaner.decode_and_parse(content, options);
    } catch (const DteDecodeError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(DteDecoding, DecodesTheEncodingsFilesComeIn) {
    // The text stops inside the name, so each case supplies the remaining letters in its own
    // encoding and then closes the string and the object.
    const std::string json = R"({"identificacion":{"codigoGeneracion":"X","fecEmi":"2024-03-15"},"nombre":"Ni)";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected_name;
        std::string encoding;
    };
    // The letter ñ is C3 B1 in UTF-8 and the single byte F1 in windows-1252. A lone F1 followed by
    // "o" is not valid UTF-8, so that case has to fall back. Byte 81 has no character in
    // windows-1252, which leaves latin-1, where it is U+0081, written C2 81 in the expected UTF-8
    // text.
    const Case cases[] = {
        {"UTF-8", json + "\xc3\xb1o\"}", "Niño", "utf-8"},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" + json + "\xc3\xb1o\"}", "Niño", "utf-8-sig"},
        {"UTF-16LE without a mark", utf16le(json + "no\"}"), "Nino", "utf-16-le"},
        {"UTF-16LE with a mark", "\xFF\xFE" + utf16le(json + "no\"}"), "Nino", "utf-16"},
        {"windows-1252", json + "\xF1o\"}", "Niño", "windows-1252"},
        {"latin-1", json + "\x81o\"}", "Ni\xc2\x81o", "latin-1"},
    };
    for (const auto& c : cases) {
        DteCleanerModel cleaner;
        // Both passes share the cleaner and the hint, so the second one runs with an encoding
        // already remembered. It must give the same name and leave the same encoding on record,
        // with or without mark cleaning.
        for (bool bom_cleaning : {false, true}) {
            const auto results =
                cleaner.decode_and_parse(c.bytes, {.source_hint = std::string("/in/") + c.name, .apply_bom_cleaning = bom_cleaning});
            ASSERT_TRUE(results) << c.name;
            ASSERT_EQ(results->size(), 1u) << c.name;
            EXPECT_EQ(results->front().data.at("nombre"), Json(c.expected_name)) << c.name;
            EXPECT_EQ(results->front().fecha_emision, "2024-03-15");
        }
        EXPECT_EQ(cleaner.remembered_encoding(std::string("/in/") + c.name), c.encoding) << c.name;
    }
}

TEST(DteDecoding, RememberedLegacyEncodingsNeverTurnUtf8IntoMojibake) {
    DteCleanerModel cleaner;
    const std::string json = R"({"identificacion":{},"nombre":"Ni)";
    ASSERT_TRUE(cleaner.decode_and_parse(json + "\xF1o\"}", {.source_hint = "/mail/2024/03"}));
    EXPECT_EQ(cleaner.remembered_encoding("/mail/2024/03"), "windows-1252");
    // Read as windows-1252, C3 B1 would decode without an error into two wrong characters. The
    // remembered encoding must therefore not be taken before UTF-8 has been ruled out.
    const auto utf8 = cleaner.decode_and_parse(json + "\xc3\xb1o\"}", {.source_hint = "/mail/2024/03"});
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->front().data.at("nombre"), "Niño");
    // A later file that needs another encoding leaves the first one remembered.
    ASSERT_TRUE(cleaner.decode_and_parse(json + "\x81o\"}", {.source_hint = "/mail/2024/03"}));
    EXPECT_EQ(cleaner.remembered_encoding("/mail/2024/03"), "windows-1252");

    // The 257th source pushes the oldest out; an empty hint is never kept.
    for (int i = 0; i < 256; ++i) cleaner.decoder_content_json(std::string_view("{}"), "/folder/" + std::to_string(i));
    EXPECT_FALSE(cleaner.remembered_encoding("/mail/2024/03"));
    EXPECT_EQ(cleaner.remembered_encoding("/folder/0"), "utf-8");
    // The table is full with /folder/0 to /folder/255, so this source displaces /folder/0. Looking
    // up /folder/0 just before did not renew its place: age counts from when a source was stored.
    cleaner.decoder_content_json(std::string_view("{}"), "/folder/256");
    EXPECT_FALSE(cleaner.remembered_encoding("/folder/0"));
    cleaner.decoder_content_json(std::string_view("{}"), "");
    EXPECT_FALSE(cleaner.remembered_encoding(""));
}

// Each input is broken in one way: a comma before the closing bracket, two objects set directly
// against each other, or text around the object. For the two joined objects the first one is kept
// and the second is dropped.
TEST(DteDecoding, RepairsOnlyWhatDoesNotParse) {
    DteCleanerModel cleaner;
    EXPECT_EQ(codes(cleaner.decode_and_parse("[" + dte_text(1) + ",]")), std::vector<std::string>{fx::code_for(1)});
    EXPECT_EQ(codes(cleaner.decode_and_parse(dte_text(1) + dte_text(2))), std::vector<std::string>{fx::code_for(1)});
    EXPECT_EQ(codes(cleaner.decode_and_parse("Archivo: " + dte_text(3) + " -- fin")),
              std::vector<std::string>{fx::code_for(3)});
    // A newline between the objects is enough to put them outside the repaired pattern, so this
    // ends in an error. Searching backwards from position 0 matches at the start alone, which
    // makes it a prefix test that leaves the parser's own detail open.
    EXPECT_EQ(decode_error(cleaner, dte_text(1) + "\n" + dte_text(2)).rfind("Failed to parse JSON after cleaning: ", 0),
              0u);

    // A valid document whose texts hold the repaired patterns stays as it is.
    Json odd = fx::build_dte();
    // The value contains both "}{" and ",]". If repairs ran before a plain parse was tried, they
    // would change this text and the comparison with the original would fail.
    odd.as_object()["apendice"] = JsonArray{JsonObject{{"campo", "nota"}, {"valor", "a}{b ,] c"}}};
    const auto kept = cleaner.decode_and_parse(json_text::compact(odd));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->front().data, odd);

    // NaN and Infinity are not JSON.
    std::string with_nan = dte_text(1);
    // The replaced text is exactly 20 characters: 14 for the quoted key, one colon and five for
    // 100.0. Should the fixture stop writing the amount this way, find gives npos and replace
    // throws, so the test cannot pass by accident.
    with_nan.replace(with_nan.find("\"totalGravada\":100.0"), 20, "\"totalGravada\":NaN");
    EXPECT_NE(decode_error(cleaner, with_nan), "no error");
    EXPECT_NE(decode_error(cleaner, R"([{"identificacion":{},"x":Infinity}])"), "no error");
}

TEST(DteDecoding, FindsNestedDocumentsDepthFirst) {
    DteCleanerModel cleaner;
    const auto wrapped = cleaner.decode_and_parse(R"({"estado":"ok","dte":)" + dte_text(1) + "}");
    ASSERT_TRUE(wrapped);
    ASSERT_EQ(wrapped->size(), 1u);
    // The key list has to describe the inner document. Validation receives such a list, and the
    // wrapper's "estado" would name a member that the document does not have.
    EXPECT_EQ(wrapped->front().data_keys_list.front(), "identificacion");
    EXPECT_EQ(std::count(wrapped->front().data_keys_list.begin(), wrapped->front().data_keys_list.end(), "estado"), 0);

    // Two documents sit two levels down in a list and a third sits beside that branch. The search
    // finishes "lote" before it goes on to "extra", which gives 1, 2, 3, and it passes over the
    // plain number.
    const std::string mixed = R"({"lote":{"items":[)" + dte_text(1) + "," + dte_text(2) + R"(]},"extra":)" +
                              dte_text(3) + R"(,"n":5})";
    EXPECT_EQ(codes(cleaner.decode_and_parse(mixed)),
              (std::vector<std::string>{fx::code_for(1), fx::code_for(2), fx::code_for(3)}));
    EXPECT_EQ(codes(cleaner.decode_and_parse("[" + dte_text(1) + "," + dte_text(2) + "," + dte_text(3) + "]")).size(), 3u);

    // Without a generation code the fallback name takes its place, and a missing date becomes an
    // empty string. Neither gap is treated as an error.
    const auto no_code = cleaner.decode_and_parse(std::string(R"({"identificacion":{"tipoDte":"01"}})"),
                                                  {.fallback_name = "factura 12.json"});
    ASSERT_TRUE(no_code);
    EXPECT_EQ(no_code->front().codigo_generacion, "factura 12.json");
    EXPECT_EQ(no_code->front().fecha_emision, "");

    // Valid JSON with no document in it gives an empty optional, whereas an "identificacion" of
    // the wrong type throws. Callers have to handle both outcomes.
    EXPECT_FALSE(cleaner.decode_and_parse(std::string_view("{}")));
    EXPECT_FALSE(cleaner.decode_and_parse(std::string_view("[]")));
    EXPECT_EQ(decode_error(cleaner, R"([{"identificacion":"01"}])"), "Field \"identificacion\" is not an object");
}

TEST(DteDecoding, RefusesWhatIsNoJsonText) {
    DteCleanerModel cleaner;
    EXPECT_EQ(decode_error(cleaner, ""), "Empty content received for decoding");
    EXPECT_EQ(decode_error(cleaner, "42"), "Unable to decode content with fast-path and fallback strategy");
    // A short lead-in before the object was cut away in the repair test. With 200 letters in
    // front, the content is refused at decoding, before any repair is tried.
    const std::string prose(200, 'a');
    EXPECT_EQ(decode_error(cleaner, prose + " {\"x\":1}"), "Unable to decode content with fast-path and fallback strategy");
    // Repeated marks at the start are all removed, but one inside the text stays, since there it
    // is part of the content.
    EXPECT_EQ(DteCleanerModel::bomb_cleaner("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
    EXPECT_EQ(DteCleanerModel::bomb_cleaner("{\xEF\xBB\xBF}"), "{\xEF\xBB\xBF}");
    EXPECT_EQ(DteCleanerModel::cleaner_outside_brackets("xx [1] yy"), "[1]");
    EXPECT_EQ(DteCleanerModel::cleaner_outside_brackets("no brackets"), "no brackets");
}

// ------------------------------------------------------------------- validation

namespace {

// Takes the document by reference because validation stores what it finds under "_fiscora", and
// some tests inspect that afterwards. The keys are collected in the document's own order.
ValidationOutcome validate(Json& dte, const ValidationSettings& settings = {}) {
    DteCleanerModel cleaner;
    std::vector<std::string> keys;
    for (const auto& m : dte.as_object()) keys.emplace_back(m.key());
    return cleaner.validate_dte(dte, keys, settings);
}

// Takes a copy, so what validation writes never reaches the caller's document and constants or
// temporaries can be passed.
std::optional<std::string> code_of(Json dte, const ValidationSettings& settings = {}) {
    return validate(dte, settings).code;
}

Json without(Json dte, std::initializer_list<const char*> members) {
    for (const char* m : members) dte.as_object().erase(m);
    return dte;
}

// Packs three bytes into 24 bits and cuts them into four groups of six: "Man" gives "TWFu". A rest
// of two bytes gives three characters ("Ma" is "TWE") and a rest of one gives two ("M" is "TQ"),
// with no padding added.
std::string b64(std::string_view text) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    // The casts keep bytes above 7F from being sign-extended into the other groups.
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    if (i + 1 == text.size()) {
        const unsigned v = (unsigned char)text[i] << 16;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63]};
    } else if (i + 2 == text.size()) {
        const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
    }
    return out;
}

}  // namespace

TEST(DteValidation, JudgesIdentificationEnvironmentSignatureAndStamp) {
    auto dte = fx::build_dte();
    auto passed = validate(dte);
    EXPECT_TRUE(passed.passed);
    EXPECT_EQ(passed.message, "SUCCESS");
    EXPECT_FALSE(passed.code);
    EXPECT_EQ(dte.at("_fiscora").at("reception_stamp"), Json(fx::sample_stamp()));

    Json empty_id = fx::build_dte();
    // An empty object counts as missing, with the same code as a document that lacks the member
    // altogether.
    empty_id.as_object()["identificacion"] = JsonObject{};
    const auto invalid = validate(empty_id);
    EXPECT_EQ(invalid.code, "ERROR_INVALID_DATA");
    EXPECT_EQ(invalid.message, "Field \"identificacion\" is missing");
    EXPECT_EQ(code_of(without(fx::build_dte(), {"identificacion"})), "ERROR_INVALID_DATA");

    const Json test_env = fx::build_dte({.ambiente = "00"});
    EXPECT_EQ(code_of(test_env), "ERROR_ENVIRONMENT");
    EXPECT_FALSE(code_of(test_env, {.include_test_environment = true}));
    Json numeric_env = fx::build_dte();
    // The number 0 is not the text "00", so it does not mark a test document; neither does an
    // absent member. Both pass under the default settings.
    numeric_env.as_object()["identificacion"].as_object()["ambiente"] = 0;
    EXPECT_FALSE(code_of(numeric_env));
    Json no_env = fx::build_dte();
    no_env.as_object()["identificacion"].as_object().erase("ambiente");
    EXPECT_FALSE(code_of(no_env));

    Json unsigned_dte = fx::build_dte({.with_signature = false});
    EXPECT_EQ(validate(unsigned_dte).code, "ERROR_SIGNATURE");
    // The stamp is recorded even though the signature is refused, so a failed outcome does not
    // mean an untouched document.
    EXPECT_EQ(unsigned_dte.at("_fiscora").at("reception_stamp"), Json(fx::sample_stamp()));
    EXPECT_FALSE(code_of(fx::build_dte({.with_signature = false}), {.include_unsigned = true}));
    EXPECT_EQ(code_of(fx::build_dte({.with_stamp = false})), "ERROR_RECEPTION_STAMP");

    Json bare = fx::build_dte({.with_signature = false, .with_stamp = false});
    const auto all_allowed = validate(bare, {true, true, true});
    EXPECT_TRUE(all_allowed.passed);
    // With nothing found there is nothing to store, and no empty "_fiscora" member may be left
    // behind.
    EXPECT_FALSE(bare.as_object().contains("_fiscora"));

    Json skipped = json_text::parse(R"({"nada":1})");
    DteCleanerModel cleaner;
    // The last argument skips the checks: a document without "identificacion" passes and comes
    // back unchanged.
    const auto skip = cleaner.validate_dte(skipped, {"nada"}, {}, true);
    EXPECT_TRUE(skip.passed);
    EXPECT_EQ(skip.message, "SUCCESS");
    EXPECT_EQ(skipped, json_text::parse(R"({"nada":1})"));
}

TEST(DteValidation, KnowsAStampAndASignatureByTheirShape) {
    const std::string stamp = fx::sample_stamp();
    EXPECT_TRUE(DteCleanerModel::is_reception_stamp(stamp));
    EXPECT_FALSE(DteCleanerModel::is_reception_stamp(stamp.substr(0, 39)));
    EXPECT_FALSE(DteCleanerModel::is_reception_stamp("202A" + stamp.substr(4)));
    // This text has the full length of 40, four digits plus 35 letters plus the hyphen, so the
    // hyphen alone must cause the refusal.
    EXPECT_FALSE(DteCleanerModel::is_reception_stamp("2024" + std::string(35, 'B') + "-"));
    for (const auto& [stamp_value, code] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"2024" + std::string(36, 'Z'), std::nullopt}, {"2024" + std::string(35, 'Z'), "ERROR_RECEPTION_STAMP"}}) {
        Json dte = fx::build_dte();
        dte.as_object()["selloRecibido"] = stamp_value;
        EXPECT_EQ(code_of(dte), code) << stamp_value;
    }

    const std::string payload = ".eyJ4IjoxfQ.c2ln";
    struct Case {
        std::string signature;
        bool valid;
    };
    // The payload supplies the second and third parts, so most cases vary the header alone. A
    // header passes with a non-empty "alg" or with "typ" set to JWT. The cut one keeps 16
    // characters, which is 12 of its 15 bytes and ends inside the string RS512.
    const Case cases[] = {
        {fx::sample_signature(), true},
        {b64(R"({"typ":"JWT"})") + payload, true},
        {b64(R"({"alg":"RS512"})").substr(0, 16) + payload, false},  // header cut short: no JSON
        {"eyJhbGciOiJSUzUxMiJ9.eyJ4IjoxfQ", false},                  // two parts
        {b64(R"(["alg"])") + payload, false},                         // a list
        {b64(R"({"typ":"JWS"})") + payload, false},                   // no alg, not JWT
        {b64(R"({"alg":""})") + payload, false},
        {"abc.def.ghi", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DteCleanerModel::is_valid_signature(Json(c.signature)), c.valid) << c.signature;
        Json dte = fx::build_dte();
        dte.as_object()["firmaElectronica"] = c.signature;
        EXPECT_EQ(code_of(dte), c.valid ? std::nullopt : std::optional<std::string>("ERROR_SIGNATURE")) << c.signature;
    }
    EXPECT_FALSE(DteCleanerModel::is_valid_signature(Json(nullptr)));
    EXPECT_FALSE(DteCleanerModel::is_valid_signature(JsonObject{{"alg", "x"}}));
}

TEST(DteValidation, SearchesStampsWhereMhLeavesThem) {
    const std::string stamp = fx::sample_stamp();
    const std::string later = "2025" + std::string(36, 'Q');
    auto keys_of = [](const Json& dte) {
        std::vector<std::string> keys;
        for (const auto& m : dte.as_object()) keys.emplace_back(m.key());
        return keys;
    };

    Json in_answer = without(fx::build_dte(), {"selloRecibido"});
    in_answer.as_object()["respuestaMH"] = JsonObject{{"estado", "PROCESADO"}, {"selloRecibido", stamp}};
    EXPECT_FALSE(code_of(in_answer));

    Json in_list = without(fx::build_dte(), {"selloRecibido"});
    in_list.as_object()["respuestas"] = JsonArray{JsonObject{{"codigo", stamp}}, JsonObject{{"otro", 1}}};
    // The stamp is found under an arbitrary key of a list item. The second item has none and must
    // not clear what the first one gave.
    EXPECT_EQ(DteCleanerModel::get_signature_and_stamp(in_list, keys_of(in_list)).reception_stamp, stamp);

    Json text_item = without(fx::build_dte(), {"selloRecibido"});
    text_item.as_object()["sellos"] = JsonArray{stamp};
    // A stamp that stands directly in a list, not inside an object, is missed by the search
    // validation uses but found by the other. The two are not interchangeable.
    EXPECT_FALSE(DteCleanerModel::get_signature_and_stamp(text_item, keys_of(text_item)).reception_stamp);
    EXPECT_EQ(DteCleanerModel::get_reception_stamp(text_item, keys_of(text_item)), stamp);

    // Two stamps under other keys: both searches take the later key; a stamp
    // under selloRecibido wins in the validation only.
    Json two = without(fx::build_dte(), {"selloRecibido"});
    two.as_object()["primero"] = stamp;
    two.as_object()["segundo"] = later;
    EXPECT_EQ(DteCleanerModel::get_signature_and_stamp(two, keys_of(two)).reception_stamp, later);
    EXPECT_EQ(DteCleanerModel::get_reception_stamp(two, keys_of(two)), later);
    Json named = json_text::parse(json_text::compact(two));
    named.as_object()["selloRecibido"] = "2023" + std::string(36, 'W');
    named.as_object()["tercero"] = "9999" + std::string(36, 'X');
    EXPECT_EQ(DteCleanerModel::get_signature_and_stamp(named, keys_of(named)).reception_stamp,
              "2023" + std::string(36, 'W'));
    EXPECT_EQ(DteCleanerModel::get_reception_stamp(named, keys_of(named)), "9999" + std::string(36, 'X'));
    // Finding nothing gives an empty string here, while the combined search reports it as an empty
    // optional.
    EXPECT_EQ(DteCleanerModel::get_reception_stamp(without(fx::build_dte(), {"selloRecibido"}),
                                                   keys_of(without(fx::build_dte(), {"selloRecibido"}))),
              "");
}
