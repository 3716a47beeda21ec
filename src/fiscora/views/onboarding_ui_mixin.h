#pragma once
// The guidance building blocks a window inherits: the empty-state placeholder
// over a list with nothing to show, the "?" help card that opens on a click,
// and the accessible toast that the guidance controller shows through the
// window. UI thread only.
#include <map>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/utils/window_geometry.h"

class QLabel;

namespace fiscora {

class Session;
class TranslationsModel;

// Top-left corner of a help card of `popup` size under `trigger`: at the
// trigger's left edge, 4 px below it, moved left or up to keep 10 px from the
// screen's right and bottom edges.
ScreenPoint help_popover_position(const ScreenRect& trigger, ScreenSize popup, ScreenSize screen);

class OnboardingUIMixin : public ToastSink {
public:
    static constexpr int POPOVER_GAP = 4;
    static constexpr int POPOVER_SCREEN_MARGIN = 10;

    // `host`: the window itself; `root`: the root window, or nothing.
    OnboardingUIMixin(QWidget* host, Session* session, const TranslationsModel* texts, QWidget* root = nullptr);
    ~OnboardingUIMixin() override;
    OnboardingUIMixin(const OnboardingUIMixin&) = delete;
    OnboardingUIMixin& operator=(const OnboardingUIMixin&) = delete;

    // The controller on the root, else on the windows the host belongs to; nothing when none has one.
    OnboardingController* get_onboarding_controller() const;

    void show_empty_state(QWidget* parent, QWidget* widget, const std::string& message_key,
                          const std::optional<std::string>& title_key = std::nullopt,
                          const std::optional<text_format::NamedValues>& values = std::nullopt);
    void hide_empty_state(QWidget* widget);
    // The placeholder of `widget` while it is shown.
    QWidget* empty_state_placeholder(QWidget* widget) const;

    void attach_help_popover(QLabel* trigger, const std::string& message_key, const std::string& title_key);
    // The open help card of `trigger`, or nothing.
    QWidget* help_popover(QWidget* trigger) const;

    void show_accessible_toast(const std::string& title, const std::string& message,
                               const std::string& bootstyle = "info", int duration_ms = 6000,
                               const std::optional<std::string>& icon = std::nullopt) override;
    // The window a toast of this host is shown over.
    QWidget* toast_parent() const;

protected:
    // Top-level windows the host owns, tried first as the toast's parent.
    virtual std::vector<QWidget*> toast_window_candidates() const { return {}; }

    QWidget* onboarding_host() const { return host_; }

private:
    class Filter;
    std::string text(const std::string& key, const std::string& fallback) const;
    void _toggle_popover(QLabel* trigger, const std::string& message_key, const std::string& title_key);
    void _close_popover(QWidget* trigger);

    QPointer<QWidget> host_;
    Session* session_;
    const TranslationsModel* texts_;
    QPointer<QWidget> root_;
    std::map<QWidget*, QPointer<QWidget>> placeholders_;
    std::map<QWidget*, QPointer<QWidget>> popovers_;
    Filter* filter_ = nullptr;
};

}  // namespace fiscora
