#pragma once
// The status symbols of documents: result codes and MH answers to emoji, and
// the rows of the status guide. The window side lives in views/emoji_guide.h.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fiscora {

class TranslationsModel;

// Status code (matched exactly, case included) to its emoji.
const std::map<std::string, std::string, std::less<>>& DTE_STATUS_ICONS();

// BLACK QUESTION MARK ORNAMENT, for codes without an entry.
inline constexpr std::string_view STATUS_ICON_FALLBACK = "\u2753";

struct StatusIconFlags {
    bool has_observations = false;  // the MH answer carried observations
    bool period_locked = false;     // the document's target period is locked
    bool is_transitional = false;   // issued in contingency (no symbol of its own)
};

// A success with observations shows the monocle, a duplicate-period error in a
// locked period the lock with key; otherwise the table's emoji, or the question
// mark. Never fails.
std::string get_status_emoji(std::string_view status_code, const StatusIconFlags& flags = {});

struct EmojiGuideRow {
    std::string emoji;
    std::string description;
};

// The rows of the status guide for a view context: "dte" (the document
// browser) or anything else (the import window); texts in the store's language.
std::vector<EmojiGuideRow> emoji_guide_rows(const TranslationsModel& texts, std::string_view view_context);

}  // namespace fiscora
