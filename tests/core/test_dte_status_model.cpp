/*
 * Checks how DteStatusModel asks the query service for a document's status and turns the reply
 * into a status record. A local HTTP server plays the service, and the model finds it through an
 * environment variable that the fixture sets. Time, sleeping and the random draw are replaced by
 * hooks on a fake clock, so pauses can be tested without waiting for them. The first tests call
 * fetch_status for single documents: the request, the environment, the replies, the failures and
 * the pause after a request. The later ones walk whole batches through the iterator, which hands
 * one record at a time to a callback.
 */
#include "fiscora/models/dte_status_model.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <map>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"

using namespace fiscora;
using fiscora::fixtures::ScopedEnv;
using fiscora::testing::HttpStandIn;
using fiscora::testing::RefusingPort;
using fiscora::testing::SilentListener;
namespace fx = fiscora::fixtures;
namespace cols = fiscora::treeview_dte_columns;

namespace {

const Uint128 BIZ = Uint128::from_u64(321);

// The marker tells a member that is missing, or is not text, from one that holds an empty string;
// the expected values in the tables below use it too.
std::string text_of(const Json& answer, const char* key) {
    const Json* v = answer.get_object().if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string("<absent>");
}

// Packs the data in one go. The window size also chooses the wrapper: 15 gives the zlib format
// that HTTP calls deflate, and 15 + 16 = 31 gives gzip.
std::string zlib_pack(const std::string& data, int window_bits) {
    z_stream s{};
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings of the stream, so it is asked for after the stream is set
    // up. With this much room a single call with Z_FINISH can complete the output.
    std::string out(deflateBound(&s, data.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // The real length is taken from the stream before deflateEnd releases it.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string brotli_pack(const std::string& data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    // `size` goes in as the room available and comes back as the bytes written, which is why the
    // string is cut to it afterwards.
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::string zstd_pack(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    // The string is first sized for the worst case, then cut to the length the compressor returns.
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

// A stand-in of the query service: the body answered for each generation code.
class MhStandIn {
public:
    MhStandIn() {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            const std::string code = request.get_param_value("codigoGeneracion");
            std::lock_guard lock(mutex);
            auto it = bodies.find(code);
            // A code without a registered answer gets a 500, which the transport test uses as its
            // HTTP error case.
            if (it == bodies.end()) {
                response.status = 500;
                response.set_content("boom", "text/plain");
                return;
            }
            // Packed bytes go out as they are with the matching header, so decoding is left
            // entirely to the client under test.
            if (auto enc = encodings.find(code); enc != encodings.end()) {
                response.set_header("Content-Encoding", enc->second.first);
                response.set_content(enc->second.second, "application/octet-stream");
                return;
            }
            response.set_content(it->second, "application/octet-stream");
        };
        // Both environments share one handler, so a test that cares which one was used has to look
        // at the recorded request path.
        peer.server().Get("/prod/consultas/publica/simple/1", handler);
        peer.server().Get("/test/consultas/publica/simple/1", handler);
        // Started once both routes are in place, so a request cannot arrive before its handler
        // exists.
        peer.start();
    }
    void answer(const std::string& code, const std::string& body) {
        std::lock_guard lock(mutex);
        bodies[code] = body;
    }
    void answer_packed(const std::string& code, const std::string& body, const std::string& encoding,
                       const std::string& packed) {
        std::lock_guard lock(mutex);
        // The plain body has to be stored too, because the handler looks there first and would
        // answer 500 without it.
        bodies[code] = body;
        encodings[code] = {encoding, packed};
    }

    HttpStandIn peer;
    std::mutex mutex;
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::pair<std::string, std::string>> encodings;
};

// The stamp arrives under selloVal and the list of observations is empty. In the model's answer
// the first appears as selloRecepcion and the second is left out.
const std::string SUCCESS_BODY =
    R"({"estadoDoc":"Transmitido Satisfactoriamente","descripcionEstado":"RECIBIDO","fechaProcesado":"15/03/2024 10:21:00","observaciones":[],"selloVal":"2024ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"})";

class StatusModelTest : public ::testing::Test {
protected:
    TranslationsModel& texts = fiscora::testing::fresh_text_store("es");
    fx::StoreEnvironment env;
    MhStandIn mh;
    ScopedEnv host{"FISCORA_MH_QUERY_URL", mh.peer.base_url()};
    // Production is the default here; tests that need a development build put their own value over
    // it for a while.
    ScopedEnv channel{"FISCORA_BUILD_CHANNEL", "prod"};

    // The fake clock: sleeping moves it on.
    std::chrono::sys_seconds clock{std::chrono::sys_days{std::chrono::year{2024} / 3 / 15}};
    // Records the pauses the model asked for in seconds, and `draws` below the bounds it passed,
    // so tests can check the waiting without any real delay.
    std::vector<long long> sleeps;
    std::vector<std::pair<int, int>> draws;

    // The functions capture the fixture, so a model made with them must not outlive the test.
    DteStatusModel::Hooks hooks() {
        DteStatusModel::Hooks h;
        h.now = [this] { return clock; };
        h.sleep = [this](std::chrono::seconds s) {
            sleeps.push_back(s.count());
            clock += s;
        };
        h.draw = [this](int low, int high) {
            draws.emplace_back(low, high);
            // Returning the upper bound makes the pause predictable: an interval of 5 to 10 gives
            // 10 seconds.
            return high;
        };
        return h;
    }
    // The default interval of 0 to 0 means no pause, so tests that are not about waiting can send
    // one request after another.
    std::unique_ptr<DteStatusModel> model(std::pair<int, int> range = {0, 0}) {
        auto settings = DteStatusModel::default_http_settings();
        settings.connect_timeout = std::chrono::milliseconds(2000);
        // One second is what the silent server case has to wait for in real time; the fake clock
        // does not shorten network timeouts.
        settings.read_timeout = std::chrono::milliseconds(1000);
        return std::make_unique<DteStatusModel>(Session::instance(), texts, BIZ, range, hooks(), settings);
    }
    // A batch input in its JSON form; the last test passes a table row instead. The environment
    // code is stated here, so it need not be looked up in the store.
    static Json doc(const std::string& code, const std::string& ambiente = "01") {
        JsonObject d;
        d["codigo_generacion"] = code;
        d["issue_date"] = "2024-03-15";
        d["category"] = "_purchases";
        d["current_period"] = "2024-03";
        d["reception_stamp"] = "";
        d["ambiente"] = ambiente;
        return d;
    }
    // Returning true asks for the next record, so the walk runs to its end and the last element is
    // the closing record.
    std::vector<JsonObject> walk(DteStatusModel& m, const std::vector<StatusCheckInput>& documents) {
        std::vector<JsonObject> records;
        m.fetch_all_statuses_iterator(documents, [&](const StatusCheckRecord& r) {
            // Copied into JSON at once, so the test does not hold on to a reference after the
            // callback returns.
            records.push_back(r.to_json());
            return true;
        });
        return records;
    }
};

}  // namespace

TEST_F(StatusModelTest, RequestCarriesThePathQueryAndHeaderSet) {
    mh.answer(fx::code_for(1), SUCCESS_BODY);
    auto m = model();
    const Json answer = m->fetch_status(fx::code_for(1), "2024-03-15", "01");
    EXPECT_EQ(text_of(answer, "status"), "success");

    const auto requests = mh.peer.requests();
    // Must stop the test on failure, since the first element is read right after.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    // The whole target is compared, so the order of the query parameters counts and not just their
    // values.
    EXPECT_EQ(r.target, "/prod/consultas/publica/simple/1?codigoGeneracion=" + fx::code_for(1) +
                            "&fechaEmi=2024-03-15&ambiente=01");
    const std::pair<const char*, std::string> headers[] = {
        {"accept", "application/json, text/plain, */*"},
        {"accept-encoding", "gzip, deflate, br, zstd"},
        {"accept-language", "es,es-ES;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6"},
        {"referer", mh.peer.base_url() + "/consultaPublica"},
        {"sec-ch-ua", R"("Chromium";v="140", "Not=A?Brand";v="24")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", "\"Windows\""},
        {"sec-fetch-dest", "empty"},
        {"sec-fetch-mode", "cors"},
        {"sec-fetch-site", "same-origin"},
        {"user-agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 "
         "Safari/537.36"},
        {"x-kl-saas-ajax-request", "Ajax_Request"},
    };
    for (const auto& [name, value] : headers) EXPECT_EQ(r.header(name), value) << name;
}

// In a development build the document's own code decides, after spaces are trimmed. The production
// cases, with "02" and with an empty code, go to the production path and are sent as 01.
TEST_F(StatusModelTest, EnvironmentDecidesPathAndCodeSent) {
    struct Case {
        const char* channel;
        const char* ambiente;
        const char* path;
        const char* sent;
    };
    const Case cases[] = {
        {"dev", "00", "/test/", "00"},
        {"dev", " 01 ", "/prod/", "01"},
        {"prod", "02", "/prod/", "01"},
        {"prod", "", "/prod/", "01"},
    };
    mh.answer(fx::code_for(2), SUCCESS_BODY);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " '" + c.ambiente + "'");
        // Put over the fixture's value for one round of the loop; the model is created afterwards,
        // so it works under the channel of the case.
        ScopedEnv build("FISCORA_BUILD_CHANNEL", c.channel);
        const std::size_t before = mh.peer.requests().size();
        const Json answer = model()->fetch_status(fx::code_for(2), "2024-03-15", c.ambiente);
        EXPECT_EQ(text_of(answer, "status"), "success");
        const auto requests = mh.peer.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().path.rfind(c.path, 0), 0u) << requests.back().path;
        EXPECT_NE(requests.back().target.find(std::string("&ambiente=") + c.sent), std::string::npos)
            << requests.back().target;
    }
}

TEST_F(StatusModelTest, TestDocumentInAProductionBuildIsRefusedWithoutARequest) {
    // A real interval is needed: with 0 to 0 the check for an inactive pause at the end would say
    // little.
    auto m = model({5, 10});
    const Json answer = m->fetch_status(fx::code_for(3), "2024-03-15", "00");
    EXPECT_EQ(text_of(answer, "status"), "error");
    EXPECT_EQ(text_of(answer, "error_code"), "ERROR_ENVIRONMENT");
    EXPECT_EQ(text_of(answer, "details"), "Ambiente de pruebas");
    EXPECT_EQ(text_of(answer, "extended_details").rfind("El DTE fue emitido en ambiente de pruebas", 0), 0u);
    EXPECT_TRUE(mh.peer.requests().empty());
    // No request was sent, so there is nothing to wait for, and the next document can be checked
    // at once.
    EXPECT_FALSE(m->delay().active);
}

// A reply that can be read but reports an error or an unknown state gives "error", while one that
// is not JSON gives "failed", as transport failures do. A stamp from the service is passed on only
// if the caller brought none.
TEST_F(StatusModelTest, AnswersMapToStatuses) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> caller_stamp;
        std::string status;
        std::string details;
        std::map<std::string, std::string> extra;  // "<absent>" for a member that must not be there
    };
    // The same text as selloVal in SUCCESS_BODY; the two have to stay equal.
    const std::string stamp = "2024ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const Case cases[] = {
        {"success with a recovered stamp", SUCCESS_BODY, std::nullopt, "success", "Transmitido Satisfactoriamente",
         {{"extended_details", "RECIBIDO"}, {"fechaProcesado", "15/03/2024 10:21:00"}, {"selloRecepcion", stamp}}},
        {"caller has a stamp", SUCCESS_BODY, std::string("2024OLD"), "success", "Transmitido Satisfactoriamente",
         {{"selloRecepcion", "<absent>"}}},
        {"rejected", R"({"estadoDoc":"Rechazado","descripcionEstado":"SELLO INVALIDO"})", std::nullopt, "rejected",
         "Rechazado", {{"extended_details", "SELLO INVALIDO"}}},
        {"invalidated", R"({"estadoDoc":"Invalidado","invalidacion":{"fechaInval":"2024-03-20"}})", std::nullopt,
         "invalidated", "Invalidado", {{"invalidation_date", "2024-03-20"}, {"extended_details", ""}}},
        {"mh error", R"({"estadoDoc":"Error"})", std::nullopt, "error", "Error", {}},
        {"unknown", R"({"estadoDoc":"Observado"})", std::nullopt, "error", "Estado desconocido: Observado",
         {{"extended_details", "El valor de estado recibido no es reconocido. Contacta a soporte."}}},
        {"no status", R"({"descripcionEstado":"x"})", std::nullopt, "error",
         "No se encontró el estado en la respuesta",
         {{"extended_details", "La respuesta no incluye un campo de estado."}}},
        {"not json", "<html>down</html>", std::nullopt, "failed", "JSON inválido",
         {{"extended_details", "El servidor devolvió un JSON inválido."}}},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Codes 11 to 18, one per case, so a case cannot receive the reply registered for another.
        const std::string code = fx::code_for(++n);
        mh.answer(code, c.body);
        const Json answer = model()->fetch_status(code, "2024-03-15", "01", c.caller_stamp);
        EXPECT_EQ(text_of(answer, "status"), c.status);
        EXPECT_EQ(text_of(answer, "details"), c.details);
        for (const auto& [key, value] : c.extra) EXPECT_EQ(text_of(answer, key.c_str()), value) << key;
        // The flag for a recovered stamp has to be present exactly when the stamp is, including
        // the cases where both are missing.
        const bool recovered = answer.get_object().contains("selloRecepcion");
        EXPECT_EQ(answer.get_object().contains("reception_stamp_recovered"), recovered);
        EXPECT_FALSE(answer.get_object().contains("observaciones")) << "empty lists are left out";
    }
}

TEST_F(StatusModelTest, CompressedAnswersAreDecoded) {
    // Two thousand equal characters compress well and give the decoder much more output than
    // input. The list with one element shows that lists which are not empty are passed on.
    const std::string body =
        R"({"estadoDoc":"Invalidado","descripcionEstado":")" + std::string(2000, 'x') + R"(","ajustes":[{"a":1}]})";
    const std::pair<std::string, std::string> packs[] = {
        {"gzip", zlib_pack(body, 31)},
        {"deflate", zlib_pack(body, 15)},
        {"br", brotli_pack(body)},
        {"zstd", zstd_pack(body)},
    };
    int n = 40;
    for (const auto& [encoding, packed] : packs) {
        SCOPED_TRACE(encoding);
        // Makes sure the bytes sent really are compressed, otherwise a client that skips decoding
        // might go unnoticed.
        ASSERT_LT(packed.size(), body.size());
        const std::string code = fx::code_for(++n);
        mh.answer_packed(code, body, encoding, packed);
        const Json answer = model()->fetch_status(code, "2024-03-15");
        EXPECT_EQ(text_of(answer, "status"), "invalidated");
        // The full length has to come back, so output cut off at some buffer size would fail here.
        EXPECT_EQ(text_of(answer, "extended_details").size(), 2000u);
        EXPECT_TRUE(answer.get_object().contains("ajustes"));
    }
}

TEST_F(StatusModelTest, TransportFailuresAreFailedAnswersWithTheirTexts) {
    // Both are kept for the whole loop, so the refusing port and the listener that accepts but
    // does not answer hold their addresses while the cases use them.
    RefusingPort refused;
    SilentListener silent;
    struct Case {
        std::string name;
        std::string host;
        std::string details;
    };
    const Case cases[] = {
        {"http error status", mh.peer.base_url(), "Fallo en la solicitud"},
        {"refused", refused.base_url(), "Error de conexión"},
        {"no answer in time", silent.base_url(), "Tiempo de espera agotado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv h("FISCORA_MH_QUERY_URL", c.host);
        // With equal bounds the pause is 3 seconds whatever the draw does.
        auto m = model({3, 3});
        const Json answer = m->fetch_status(fx::code_for(99), "2024-03-15");
        EXPECT_EQ(text_of(answer, "status"), "failed");
        EXPECT_EQ(text_of(answer, "details"), c.details);
        EXPECT_NE(text_of(answer, "extended_details"), "");
        // A failed attempt starts the pause just as a success does, so a service in trouble is not
        // asked again at once.
        EXPECT_TRUE(m->delay().active) << "every request starts a pause";
        EXPECT_EQ(m->delay().seconds, 3);
    }
}

// Follows one pause through the fake clock. It starts at 10 seconds; after 3 there are 7 left and
// the model answers "waiting", and after 7 more the next request goes out.
TEST_F(StatusModelTest, SecondCheckWithinThePauseWaitsWithoutARequest) {
    mh.answer(fx::code_for(1), SUCCESS_BODY);
    auto m = model({5, 10});
    EXPECT_EQ(text_of(m->fetch_status(fx::code_for(1), "2024-03-15"), "status"), "success");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0], std::make_pair(5, 10));
    // The end is fixed when the request is made; the time remaining is worked out later from the
    // clock.
    EXPECT_EQ(m->delay().end_time, clock + std::chrono::seconds(10));

    clock += std::chrono::seconds(3);
    const Json waiting = m->fetch_status(fx::code_for(1), "2024-03-15");
    EXPECT_EQ(text_of(waiting, "status"), "waiting");
    EXPECT_EQ(waiting.at("seconds_remaining").as_int64(), 7);
    EXPECT_EQ(text_of(waiting, "details"), "Esperando el tiempo de espera");
    EXPECT_EQ(text_of(waiting, "extended_details"), "Debes esperar 7s antes de realizar nuevas solicitudes.");
    EXPECT_EQ(mh.peer.requests().size(), 1u);

    // The clock now stands exactly on end_time, which already counts as over.
    clock += std::chrono::seconds(7);
    EXPECT_EQ(text_of(m->fetch_status(fx::code_for(1), "2024-03-15"), "status"), "success");
    EXPECT_EQ(mh.peer.requests().size(), 2u);
}

// The bounds are put in order when the model is created, so delay_range() and the draw both see 2
// and 9.
TEST_F(StatusModelTest, ReversedIntervalIsUsedSwapped) {
    auto m = model({9, 2});
    EXPECT_EQ(m->delay_range(), std::make_pair(2, 9));
    mh.answer(fx::code_for(1), SUCCESS_BODY);
    m->fetch_status(fx::code_for(1), "2024-03-15");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0], std::make_pair(2, 9));
}

// Switched-off queries give "error" and not "failed", which is the status for requests that were
// tried and went wrong.
TEST_F(StatusModelTest, EmptyHostSettingTurnsQueriesOff) {
    ScopedEnv off("FISCORA_MH_QUERY_URL", "");
    auto m = model();
    const Json answer = m->fetch_status(fx::code_for(1), "2024-03-15");
    EXPECT_EQ(text_of(answer, "status"), "error");
    EXPECT_EQ(text_of(answer, "details"), "Consulta a MH desactivada");
    EXPECT_TRUE(mh.peer.requests().empty());
}

TEST_F(StatusModelTest, BatchWaitsBetweenDocumentsAndEnds) {
    for (int i : {1, 2, 3}) mh.answer(fx::code_for(i), SUCCESS_BODY);
    // Pauses of one second are enough to make the batch wait between documents.
    auto m = model({1, 1});
    const auto records = walk(*m, {doc(fx::code_for(1)), doc(fx::code_for(2)), doc(fx::code_for(3))});

    std::vector<std::string> statuses;
    for (const auto& r : records) statuses.push_back(text_of(r.at("mh_status"), "status"));
    // The callback is told about a pause before it is slept through. Three documents have two
    // gaps: none before the first, and none after the last although its request started a pause
    // too.
    EXPECT_EQ(statuses, (std::vector<std::string>{"success", "waiting", "success", "waiting", "success", "finished"}));
    EXPECT_EQ(sleeps, (std::vector<long long>{1, 1}));
    EXPECT_EQ(mh.peer.requests().size(), 3u);
    EXPECT_EQ(records[2].at("codigo_generacion"), Json(fx::code_for(2)));
    EXPECT_EQ(records[2].at("retries"), 0);
    EXPECT_EQ(records[2].at("category"), "_purchases");
    EXPECT_EQ(records[2].at("current_period"), "2024-03");
    // A waiting record carries the time still to go, which a caller can show as a countdown.
    EXPECT_EQ(records[1].at("mh_status").at("seconds_remaining"), 1);
    const JsonObject& end = records.back();
    // The closing record belongs to no document, so it has no generation code, category or period;
    // callers must not read those without checking.
    EXPECT_EQ(end.size(), 1u);
    EXPECT_EQ(text_of(end.at("mh_status"), "details"), "Todos los documentos han sido procesados");
    EXPECT_EQ(text_of(end.at("mh_status"), "extended_details"), "No hay DTEs pendientes por procesar.");
}

TEST_F(StatusModelTest, BatchGivesUpAfterThreeFailuresAndGoesOn) {
    RefusingPort refused;
    ScopedEnv h("FISCORA_MH_QUERY_URL", refused.base_url());
    auto m = model({1, 1});
    std::vector<JsonObject> records;
    m->fetch_all_statuses_iterator({doc(fx::code_for(1)), doc(fx::code_for(2))}, [&](const StatusCheckRecord& r) {
        records.push_back(r.to_json());
        // Returning false ends the walk. The sixth record makes the size 6, so the second document
        // stops after its first failure and no closing record arrives.
        return records.size() < 6;  // stop inside the second document
    });
    ASSERT_EQ(records.size(), 6u);
    // Three attempts are made, with retries counting 0, 1 and 2. The pauses between them produce
    // no records of their own, as the three failures follow each other directly.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text_of(records[i].at("mh_status"), "status"), "failed");
        EXPECT_EQ(records[i].at("retries"), i);
        EXPECT_EQ(records[i].at("codigo_generacion"), Json(fx::code_for(1)));
    }
    // After the third failure the document gets one last record that is an error and has no retry
    // count, and the batch moves on to the next one.
    EXPECT_EQ(text_of(records[3].at("mh_status"), "status"), "error");
    EXPECT_EQ(text_of(records[3].at("mh_status"), "details"), "Se superó el número máximo de reintentos.");
    EXPECT_FALSE(records[3].contains("retries"));
    EXPECT_EQ(records[3].at("codigo_generacion"), Json(fx::code_for(1)));
    EXPECT_EQ(records[4].at("codigo_generacion"), Json(fx::code_for(2)));
    // The pause left by the first document's last attempt still holds, so the second begins with a
    // wait.
    EXPECT_EQ(text_of(records[4].at("mh_status"), "status"), "waiting");
    EXPECT_EQ(text_of(records[5].at("mh_status"), "status"), "failed");
}

TEST_F(StatusModelTest, BatchAnswersATestDocumentAtOnceInAProductionBuild) {
    mh.answer(fx::code_for(2), SUCCESS_BODY);
    auto m = model({1, 1});
    const auto records = walk(*m, {doc(fx::code_for(1), "00"), doc(fx::code_for(2))});
    // The refusal, the success and the closing record; a "waiting" record would make it four.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(text_of(records[0].at("mh_status"), "error_code"), "ERROR_ENVIRONMENT");
    EXPECT_EQ(text_of(records[1].at("mh_status"), "status"), "success") << "not delayed by the refused one";
    // The refused document sent no request and started no pause, and after the success there is
    // nothing left to wait for.
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(StatusModelTest, RowsTakeTheirEnvironmentFromTheStoredDocument) {
    // A development build, since a production build would refuse the test code 00 before sending
    // anything.
    ScopedEnv build("FISCORA_BUILD_CHANNEL", "dev");
    fx::DteOptions options;
    options.code = fx::code_for(7);
    options.ambiente = "00";
    {
        // The period model lives only in this block, so it is gone before the status model opens
        // the same month.
        JsonReaderDteModel period(Session::instance(), "2024", "03", BIZ);
        const auto id = *DocumentManager::guuid_as_int(options.code);
        // Only in its category table, so the lookup has to fall back to it.
        period.store()->table("_purchases").upsert(id, period.make_stored_record(fx::build_dte(options)).get_object());
    }
    // All cells start as empty strings, so columns the test does not set can still be read.
    DteRow row(cols::ROW_SIZE, std::string());
    row[cols::COL_GENERATION_CODE] = options.code;
    row[cols::COL_ISSUE_DATE] = std::string("2024-03-15");
    // The row names the category as "PURCHASES" while the table is `_purchases`; the lookup has to
    // match the two.
    row[cols::COL_CATEGORY] = std::string("PURCHASES");
    row[cols::COL_CURRENT_PERIOD] = std::string("2024-03");
    mh.answer(options.code, SUCCESS_BODY);

    auto m = model();
    // A row does not state the environment, so it is read from the document stored under the row's
    // period, category and code.
    EXPECT_EQ(m->_extract_ambiente(row), "00");
    DteRow elsewhere = row;
    // In a month where the document is not stored the answer falls back to 01, the production
    // code.
    elsewhere[cols::COL_CURRENT_PERIOD] = std::string("2023-01");
    EXPECT_EQ(m->_extract_ambiente(elsewhere), "01");
    EXPECT_FALSE(std::filesystem::exists(JsonReaderDteModel::business_dtes_path(BIZ) / "2023"))
        << "asking creates no period file";

    const auto records = walk(*m, {row});
    // The one document and the closing record.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(text_of(records[0].at("mh_status"), "status"), "success");
    // Follows the looked-up value through to the wire: the 00 from the store picks the test path
    // and is sent as the parameter.
    EXPECT_EQ(mh.peer.requests().back().path, "/test/consultas/publica/simple/1");
    EXPECT_NE(mh.peer.requests().back().target.find("ambiente=00"), std::string::npos);
}
