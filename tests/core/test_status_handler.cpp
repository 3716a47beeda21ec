/*
 * Builds DTEStatusHandler registries over a text store and checks what lookups by code, category
 * and severity answer, for registered and unregistered codes alike. The fixture sets the help base
 * address and a fresh Spanish store first, because the handlers take their help addresses and
 * texts from them. A test that needs another language or address changes it before it constructs
 * its handler. Tests that open existing help pages install their own opener to record or refuse
 * the call. The last test sends the same lookups through StatusHandlerModel, which picks a
 * registry by name.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "fiscora/models/status_handler_model.h"
#include "fiscora/models/translations_model.h"
#include "fixtures/text_store.h"

namespace {

using fiscora::DTEStatusHandler;
using fiscora::StatusHandlerModel;
using fiscora::TranslationsModel;

class StatusHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fiscora::set_help_base_url(std::string("http://127.0.0.1:9/docs"));
        texts = &fiscora::testing::fresh_text_store("es");
    }
    // Both settings are shared beyond one test, so they are put back here. The handlers are locals
    // of the test bodies and are already destroyed when this runs.
    void TearDown() override {
        fiscora::set_help_base_url(std::nullopt);
        TranslationsModel::reset_for_tests();
    }
    // Not owned: it points at the store that fresh_text_store returned by reference.
    TranslationsModel* texts = nullptr;
};

TEST_F(StatusHandlerTest, AnyLetterCaseFindsTheRegisteredCode) {
    DTEStatusHandler handler(*texts);
    struct Case { const char* asked; const char* found; };
    // The registry mixes upper-case codes with lower-case ones such as "rejected". Upper-casing
    // the question is therefore not enough: "rejected" would become "REJECTED", which is not how
    // that record spells its code.
    const Case cases[] = {
        {"SUCCESS", "SUCCESS"}, {"success", "SUCCESS"}, {"Success", "SUCCESS"},
        {"rejected", "rejected"}, {"REJECTED", "rejected"}, {"Rejected", "rejected"},
        {"error_signature", "ERROR_SIGNATURE"}, {"Not_Consulted", "NOT_CONSULTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        auto info = handler.get_status_info(c.asked);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->code, c.found);
    }
}

TEST_F(StatusHandlerTest, RecordsCarryTextsCategorySeverityAndHelpAddress) {
    DTEStatusHandler handler(*texts);
    ASSERT_EQ(handler.statuses().size(), 20u);
    EXPECT_EQ(handler.statuses().front().code, "SUCCESS");
    EXPECT_EQ(handler.statuses().back().code, "rejected");

    auto success = handler.get_status_info("SUCCESS");
    ASSERT_TRUE(success);
    EXPECT_EQ(success->short_description, "Éxito");
    EXPECT_EQ(success->long_description,
              "El DTE cumple con todos los parámetros de validación y no presenta errores.");
    EXPECT_EQ(success->category, "validation");
    EXPECT_EQ(success->severity, "success");
    EXPECT_FALSE(success->help_url.has_value());

    auto rollback = handler.get_status_info("ERROR_ROLLBACK_MOVE");
    ASSERT_TRUE(rollback);
    EXPECT_EQ(rollback->category, "system");
    EXPECT_EQ(rollback->severity, "warning");
    // The record keeps the {details} placeholder unfilled; filling it is left to whoever shows the
    // text.
    EXPECT_EQ(rollback->long_description, "El movimiento fue revertido debido a un error: {details}");
    // The address is the fixture's base followed by "/errors/rollback-move".
    EXPECT_EQ(rollback->help_url, "http://127.0.0.1:9/docs/errors/rollback-move");
}

TEST_F(StatusHandlerTest, UnknownAndEmptyCodesGetNeutralAnswers) {
    DTEStatusHandler handler(*texts);
    EXPECT_FALSE(handler.get_status_info("OBSERVED"));
    // An unknown code is echoed as its own short text and counts as a system error, so a caller
    // can show something without first testing for a hit.
    EXPECT_EQ(handler.get_short_description("OBSERVED"), "OBSERVED");
    EXPECT_EQ(handler.get_long_description("OBSERVED"), "No detailed information found for code: OBSERVED");
    EXPECT_EQ(handler.get_severity("OBSERVED"), "error");
    EXPECT_EQ(handler.get_category("OBSERVED"), "system");
    EXPECT_FALSE(handler.open_help_url("OBSERVED"));
    EXPECT_FALSE(handler.get_status_info(""));
    EXPECT_EQ(handler.get_short_description(""), "");
}

TEST_F(StatusHandlerTest, HelpPagesGoThroughTheOpenerAndItsAnswerCounts) {
    DTEStatusHandler handler(*texts);
    std::vector<std::string> opened;
    bool answer = true;
    // The opener captures by reference, so setting answer to false further down changes what the
    // installed opener returns.
    handler.set_url_opener_for_tests([&](const std::string& url) {
        opened.push_back(url);
        return answer;
    });
    // These codes have no help page, so the opener must not even be called for them.
    for (const char* code : {"SUCCESS", "NOT_CONSULTED", "invalidated", "adjusted", "returned", "rejected"}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(handler.open_help_url(code));
    }
    EXPECT_TRUE(opened.empty());

    EXPECT_TRUE(handler.open_help_url("error_signature"));
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:9/docs/errors/signature"});
    answer = false;
    EXPECT_FALSE(handler.open_help_url("ERROR_SIGNATURE"));
    // An exception from the opener has to come back as a plain false, not reach the caller.
    handler.set_url_opener_for_tests([](const std::string&) -> bool { throw std::runtime_error("no browser"); });
    EXPECT_FALSE(handler.open_help_url("ERROR_SIGNATURE"));
}

TEST_F(StatusHandlerTest, WithoutABaseAddressNoCodeHasAHelpPage) {
    fiscora::set_help_base_url(std::string());
    DTEStatusHandler handler(*texts);
    int calls = 0;
    // This opener counts its calls and returns true, so a false from open_help_url cannot have
    // come from the opener.
    handler.set_url_opener_for_tests([&](const std::string&) { return ++calls > 0; });
    for (const auto& info : handler.statuses()) EXPECT_FALSE(info.help_url.has_value()) << info.code;
    EXPECT_FALSE(handler.open_help_url("ERROR_SIGNATURE"));
    EXPECT_EQ(calls, 0);
}

TEST_F(StatusHandlerTest, ListsByCategoryAndSeverityKeepRegistryOrder) {
    DTEStatusHandler handler(*texts);
    auto codes = [](const fiscora::StatusList& list) {
        std::vector<std::string> out;
        for (const auto& i : list) out.push_back(i.code);
        return out;
    };
    EXPECT_EQ(codes(handler.get_all_statuses_by_category("format")), std::vector<std::string>{"ERROR_INVALID_DATA"});
    EXPECT_EQ(codes(handler.get_all_statuses_by_category("skipped")), std::vector<std::string>{"DTE_EVENT_UNSUPPORTED"});
    // The expected lists give registry order, not alphabetical order. The extra parentheses keep
    // the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(codes(handler.get_all_statuses_by_severity("warning")),
              (std::vector<std::string>{"ERROR_ROLLBACK_MOVE", "DTE_TRANSITIONAL", "PERIOD_LOCKED",
                                        "DTE_EVENT_UNSUPPORTED"}));
    EXPECT_TRUE(handler.get_all_statuses_by_category("nothing").empty());
}

TEST_F(StatusHandlerTest, RegistryKeepsTheLanguageItWasBuiltIn) {
    // The store is switched to Spanish after the first handler is built; that handler must still
    // answer in English.
    texts->set_language("en");
    DTEStatusHandler english(*texts);
    texts->set_language("es");
    DTEStatusHandler spanish(*texts);
    EXPECT_EQ(english.get_short_description("ERROR_SIGNATURE"), "Invalid digital signature");
    EXPECT_EQ(spanish.get_short_description("ERROR_SIGNATURE"), "Firma digital inválida");
}

TEST_F(StatusHandlerTest, FallbacksFillInOnlyForCodesThatHaveThem) {
    // A language without texts: every lookup falls back.
    texts->set_language("fr");
    DTEStatusHandler handler(*texts);
    EXPECT_EQ(handler.get_short_description("NOT_CONSULTED"), "No Consultado");
    EXPECT_EQ(handler.get_short_description("invalidated"), "Invalidación o Anulación");
    EXPECT_EQ(handler.get_long_description("rejected"), "El documento fue rechazado.");
    // SUCCESS is registered but has no fallback, so its missing text comes back empty. Only an
    // unregistered code is echoed.
    EXPECT_EQ(handler.get_short_description("SUCCESS"), "");
}

TEST_F(StatusHandlerTest, ModelForwardsToItsRegistries) {
    StatusHandlerModel model(*texts);
    ASSERT_TRUE(model.get_handler("dte"));
    EXPECT_EQ(model.get_short_description("period_locked"), "Periodo Bloqueado");
    EXPECT_FALSE(model.get_status_info("SUCCESS", "xml"));
    EXPECT_EQ(model.get_short_description("SUCCESS", "xml"), "SUCCESS");
    // For a registry name it does not know, the model answers with its own Spanish sentence, not
    // the handler's English one.
    EXPECT_EQ(model.get_long_description("SUCCESS", "xml"), "No se encontró información para: SUCCESS");
    EXPECT_FALSE(model.open_help_url("ERROR_SIGNATURE", "xml"));

    texts->set_language("en");
    // The new registry is built while the store is in English, and the existing "dte" one stays
    // Spanish. The two last lines show that a call without a name still goes to "dte".
    model.add_handler("xml", std::make_shared<DTEStatusHandler>(*texts));
    EXPECT_EQ(model.get_short_description("SUCCESS", "xml"), "Success");
    EXPECT_EQ(model.get_short_description("SUCCESS"), "Éxito");
}

}  // namespace
