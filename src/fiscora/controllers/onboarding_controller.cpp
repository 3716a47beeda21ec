/*
 * Records onboarding steps as boolean flags in the user's stored record and shows a toast that
 * points to the next step. The constructor fills the flags from the given record or, failing that,
 * from the user model. After that, an event name is looked up in a fixed table, its flag is set
 * and saved, and a toast is built from translated texts and handed to the window. The flags in
 * memory are what the code reads; each save writes the full set back. Storage and toast errors are
 * logged and do not reach the caller.
 */
#include "fiscora/controllers/onboarding_controller.h"

#include <exception>

#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_format.h"

namespace fiscora {
namespace {

constexpr const char* LOGGER = "fiscora.controllers.onboarding_controller";

// One event's flag and toast. The views point at string literals, so rows can be copied or pointed
// to freely. An empty secondary_action_key means the toast text has no second button label.
struct ToastRow {
    std::string_view event;
    std::string_view flag;  // empty: the event sets none
    bool has_toast;
    std::string_view title_key;
    std::string_view message_key;
    std::string_view style;
    std::string_view action_key;
    std::string_view secondary_action_key;
    std::string_view icon;
};

// The size must match the number of rows: a larger one would add blank rows, and a blank row
// matches an empty event name. Each flag named here must also stand in FLAGS, because
// register_event dereferences the lookup result unchecked.
constexpr std::array<ToastRow, 5> EVENTS{{
    {"business_created", "has_created_business", false, "", "", "", "", "", ""},
    {"download_complete", "has_downloaded", true, "toast_download_success_title", "toast_download_success_msg",
     "success", "synchronize", "", "\U0001F4E5"},
    {"sync_complete", "has_synced", true, "toast_sync_success_title", "toast_sync_success_msg", "success",
     "check_dte_mh_status", "", "\U0001F504"},
    {"local_insert", "has_inserted_local", true, "toast_local_insert_success_title",
     "toast_local_insert_success_msg", "info", "check_all_dte_mh_statuses", "check_dte_mh_status", "\U0001F4C2"},
    {"mh_check_complete", "has_checked_mh", true, "toast_mh_check_success_title", "toast_mh_check_success_msg",
     "success", "generate", "", "\u2705"},
}};

// Kept out of EVENTS because it shares the event name sync_complete, and row_of returns the first
// match. register_event swaps it in.
constexpr ToastRow SUGGEST_MH_CHECK{"sync_complete", "has_synced", true, "toast_suggest_mh_check_title",
                                    "toast_suggest_mh_check_msg", "info", "check_dte_mh_status", "",
                                    "\U0001F4A1"};

const ToastRow* row_of(std::string_view event) {
    for (const ToastRow& row : EVENTS)
        if (row.event == event) return &row;
    return nullptr;
}

}  // namespace

OnboardingController::OnboardingController(Session& session, JsonReaderUserModel& user_model,
                                           const TranslationsModel& texts,
                                           const std::optional<JsonObject>& user_record)
    : session_(session), user_model_(user_model), texts_(texts) {
    _load_flags(user_record);
}

// Position i in FLAGS belongs to values_[i]. The pointer leads into values_, so writing through it
// changes the controller's state; an unknown name gives null.
bool* OnboardingController::_flag(std::string_view name) {
    for (std::size_t i = 0; i < FLAGS.size(); ++i)
        if (FLAGS[i] == name) return &values_[i];
    return nullptr;
}

bool OnboardingController::get_flag(std::string_view name) const {
    for (std::size_t i = 0; i < FLAGS.size(); ++i)
        if (FLAGS[i] == name) return values_[i];
    return false;
}

// Writes every flag, also the false ones, since a save replaces the whole onboarding member.
JsonObject OnboardingController::flags_object() const {
    JsonObject out;
    for (std::size_t i = 0; i < FLAGS.size(); ++i) out[FLAGS[i]] = values_[i];
    return out;
}

void OnboardingController::_load_flags(const std::optional<JsonObject>& user_record) {
    // Cleared first, so that each early return or skipped entry below leaves its flags false.
    values_.fill(false);
    try {
        JsonObject record;
        if (user_record) {
            record = *user_record;
        } else if (session_.user_id) {
            record = user_model_.get_user(*session_.user_id);
        }
        const Json* stored = record.if_contains("onboarding");
        if (stored == nullptr || !stored->is_object()) return;
        for (std::size_t i = 0; i < FLAGS.size(); ++i) {
            // A missing or null entry keeps false. Numbers count as set when not zero, so 1 gives
            // true and 0 gives false; other types, such as strings, are ignored.
            const Json* value = stored->get_object().if_contains(FLAGS[i]);
            if (value == nullptr || value->is_null()) continue;
            if (value->is_bool()) values_[i] = value->get_bool();
            else if (value->is_int64()) values_[i] = value->get_int64() != 0;
            else if (value->is_uint64()) values_[i] = value->get_uint64() != 0;
        }
    } catch (const std::exception& error) {
        // An error may strike after some flags were filled in; clearing again avoids a half-loaded
        // set.
        values_.fill(false);
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "OnboardingController: failed to load flags; using defaults: {}",
                            error.what());
    }
}

// On failure the flags in memory keep their new values, so the next successful save stores them
// too.
void OnboardingController::_persist_flags() {
    try {
        // Only the member changes: the model merges top-level members into the
        // stored record, so the rest of it stays as stored.
        JsonObject change;
        change["onboarding"] = flags_object();
        const UserOutcome outcome = user_model_.update_user(Json(std::move(change)));
        if (!outcome.ok)
            SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "OnboardingController: failed to persist flags: {}",
                                outcome.message);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "OnboardingController: failed to persist flags: {}", error.what());
    }
}

void OnboardingController::register_event(std::string_view event, ToastSink* window) {
    const bool assistant_on = assistant_enabled();
    const ToastRow* row = row_of(event);
    if (row == nullptr) return;

    bool was_set = false;
    if (!row->flag.empty()) {
        bool* flag = _flag(row->flag);
        // Must be read before the flag is set: on the first local_insert it is false, on the
        // second true.
        was_set = *flag;
        *flag = true;
        _persist_flags();
    }
    // business_created ends here, with its flag already saved.
    if (!row->has_toast) return;
    // With the assistant off, a toast appears only the first time its event sets the flag; with it
    // on, repeats show it again.
    if (!assistant_on && was_set) return;
    // After a sync with has_checked_mh still false, the suggestion replaces the success toast.
    // Only texts, style and icon differ from here on, as the flag was saved above.
    if (event == "sync_complete" && !get_flag("has_checked_mh")) row = &SUGGEST_MH_CHECK;

    const std::string title_text = texts_.get_translation(row->title_key, {}, std::nullopt);
    const std::string title =
        row->icon.empty() ? title_text : std::string(row->icon) + " " + title_text;
    const std::string message_text = texts_.get_translation(row->message_key, {}, std::nullopt);
    const std::string action = texts_.get_translation(row->action_key, {}, std::nullopt);
    const std::string secondary =
        row->secondary_action_key.empty() ? std::string()
                                          : texts_.get_translation(row->secondary_action_key, {}, std::nullopt);
    std::string message;
    try {
        // Several placeholder names stand for the same label, so a translation may use any of
        // them.
        message = text_format::fill(message_text, {{"action_button", action},
                                                   {"button_label", action},
                                                   {"next_button", action},
                                                   {"primary_button", action},
                                                   {"action_button_secondary", secondary},
                                                   {"secondary_action_button_label", secondary},
                                                   {"secondary_button", secondary}});
    } catch (const std::exception&) {
        // If filling fails, the toast shows the text with its placeholders unfilled.
        message = message_text;
    }
    // Without a window only the toast is dropped; the flag is already stored.
    if (window == nullptr) return;
    try {
        window->show_accessible_toast(title, message, std::string(row->style), TOAST_DURATION_MS);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "OnboardingController: failed to show toast for event '{}': {}",
                            event, error.what());
    }
}

// With persist false the change stays in memory for now, but the next save from any event writes
// it as well, since all flags are saved together.
void OnboardingController::set_assistant_mode_enabled(bool enabled, bool persist) {
    *_flag("assistant_mode_enabled") = enabled;
    if (persist) _persist_flags();
}

// Also turns off assistant_mode_enabled, which lives among the same values.
void OnboardingController::dev_reset_all_flags() {
    values_.fill(false);
    _persist_flags();
    SPDLOG_LOGGER_INFO(get_logger(LOGGER), "OnboardingController: all flags reset to defaults");
}

}  // namespace fiscora
