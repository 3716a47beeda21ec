#pragma once
// Guidance through the first workflow: six per-user flags kept in the user
// record's `onboarding` member, and the toast that names the next button after
// each step. Windows report their steps through register_event on the UI
// thread; the toast goes back through the reporting window's sink, so this
// class needs no GUI.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "fiscora/utils/json_text.h"

namespace fiscora {

class JsonReaderUserModel;
class Session;
class TranslationsModel;

// What a reporting window offers the controller (the window kit's toast).
class ToastSink {
public:
    virtual ~ToastSink() = default;
    virtual void show_accessible_toast(const std::string& title, const std::string& message,
                                       const std::string& bootstyle = "info", int duration_ms = 6000,
                                       const std::optional<std::string>& icon = std::nullopt) = 0;
};

class OnboardingController {
public:
    static constexpr std::array<std::string_view, 6> FLAGS{
        "has_created_business", "has_downloaded", "has_synced",
        "has_inserted_local",   "has_checked_mh", "assistant_mode_enabled"};
    static constexpr int TOAST_DURATION_MS = 6000;

    // `user_record`: the signed-in user's record; without it the record is read
    // through `user_model` with the session's user id. Never throws: a failure
    // leaves the defaults (all false).
    OnboardingController(Session& session, JsonReaderUserModel& user_model, const TranslationsModel& texts,
                         const std::optional<JsonObject>& user_record = std::nullopt);

    bool assistant_enabled() const { return get_flag("assistant_mode_enabled"); }
    // False for a name that is not one of FLAGS.
    bool get_flag(std::string_view name) const;

    // Records the step and shows its toast through `window` (may be null: the
    // flag is still recorded). An unknown event does nothing.
    void register_event(std::string_view event, ToastSink* window);

    void set_assistant_mode_enabled(bool enabled, bool persist = true);
    void dev_reset_all_flags();

    // The six flags as they are stored.
    JsonObject flags_object() const;

private:
    void _load_flags(const std::optional<JsonObject>& user_record);
    void _persist_flags();
    bool* _flag(std::string_view name);

    Session& session_;
    JsonReaderUserModel& user_model_;
    const TranslationsModel& texts_;
    std::array<bool, FLAGS.size()> values_{};
};

}  // namespace fiscora
