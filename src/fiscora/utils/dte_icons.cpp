/*
 * Turns document status codes into emoji and builds the rows of the legend that explains them. A
 * single static table supplies the symbols: get_status_emoji applies two flag-driven overrides
 * before looking a code up, and emoji_guide_rows gets its symbols through that same function, so
 * the legend cannot drift from what a lookup returns. Descriptions come from the caller's
 * translations, mostly through a registry built for the duration of one call.
 */
#include "fiscora/utils/dte_icons.h"

#include "fiscora/models/status_handler_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

const std::map<std::string, std::string, std::less<>>& DTE_STATUS_ICONS() {
    // Built on the first call and kept until the program ends, so the returned reference may be
    // held. Keys are case-sensitive: "SUCCESS" and "success" are separate entries.
    static const std::map<std::string, std::string, std::less<>> icons{
        {"SUCCESS", "\u2705"},
        {"ERROR_ENVIRONMENT", "\U0001F9EA"},
        {"ERROR_SIGNATURE", "\u2712"},
        {"ERROR_RECEPTION_STAMP", "\U0001F6A9"},
        {"ERROR_DUPLICATE_PERIOD", "\U0001F500"},
        {"ERROR_INVALID_DATA", "\U0001F9E9"},
        {"ERROR_MOVE_FAILED", "\u2699"},
        {"DTE_TYPE_INACTIVE", "\u23F8"},
        {"DTE_PROTECTED", "\U0001F6E1"},
        {"DTE_TRANSITIONAL", "\U0001F198"},
        {"PERIOD_LOCKED", "\U0001F510"},
        {"DTE_EVENT_UNSUPPORTED", "\u2753"},
        {"invalidated", "\U0001F6AB"},
        {"adjusted", "\u2696"},
        {"returned", "\u21A9"},
        {"rejected", "\u274C"},
        {"ERROR_ROLLBACK_MOVE", "\u2699"},
        {"DTE_NOT_BELONG", "\u2694"},
        {"success", "\u2705"},
        {"ERROR_MH", "\u26A0"},
        {"failed", "\u26A0"},
        {"NOT_CONSULTED", "\u23F3"},
        {"OBSERVED", "\U0001F9D0"},
    };
    return icons;
}

std::string get_status_emoji(std::string_view status_code, const StatusIconFlags& flags) {
    const auto& icons = DTE_STATUS_ICONS();
    // This test ignores case, so "success" with observations also gets the OBSERVED symbol. at()
    // throws for an absent key, so OBSERVED and PERIOD_LOCKED must stay in the table.
    if (flags.has_observations && text_utils::ascii_upper(status_code) == "SUCCESS") return icons.at("OBSERVED");
    if (flags.period_locked && status_code == "ERROR_DUPLICATE_PERIOD") return icons.at("PERIOD_LOCKED");
    const auto it = icons.find(status_code);
    return it != icons.end() ? it->second : std::string(STATUS_ICON_FALLBACK);
}

std::vector<EmojiGuideRow> emoji_guide_rows(const TranslationsModel& texts, std::string_view view_context) {
    const StatusHandlerModel registry(texts);
    const auto short_text = [&](std::string_view code) { return registry.get_short_description(code); };
    std::vector<EmojiGuideRow> rows;
    if (view_context == "dte") {
        rows.push_back({get_status_emoji("SUCCESS"), short_text("SUCCESS")});
        // Same code as the row before; only the flag changes the symbol, and the description gains
        // a suffix in parentheses.
        rows.push_back({get_status_emoji("SUCCESS", {.has_observations = true}),
                        short_text("SUCCESS") + " (" +
                            texts.get_translation("observations", {}, std::string_view("Observaciones")) + ")"});
        for (const char* code : {"NOT_CONSULTED", "DTE_PROTECTED", "DTE_TRANSITIONAL", "PERIOD_LOCKED", "invalidated",
                                 "adjusted", "returned", "rejected"}) {
            rows.push_back({get_status_emoji(code), short_text(code)});
        }
        rows.push_back({get_status_emoji("ERROR_MH"),
                        texts.get_translation("error_mh", {}, std::string_view("Error de Consulta MH"))});
        return rows;
    }
    // Reached for every context other than "dte", an empty one included.
    for (const char* code : {"SUCCESS", "ERROR_ENVIRONMENT", "ERROR_SIGNATURE", "ERROR_RECEPTION_STAMP",
                             "DTE_NOT_BELONG", "ERROR_DUPLICATE_PERIOD", "ERROR_INVALID_DATA", "DTE_TYPE_INACTIVE",
                             "DTE_PROTECTED", "DTE_TRANSITIONAL", "PERIOD_LOCKED", "DTE_EVENT_UNSUPPORTED"}) {
        rows.push_back({get_status_emoji(code), short_text(code)});
    }
    return rows;
}

}  // namespace fiscora
