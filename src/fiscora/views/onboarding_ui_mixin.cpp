/*
 * Covers an empty list with a placeholder, opens a help card when a trigger label is clicked, and
 * shows toasts over a suitable window. The mixin is not a QObject, so a nested Filter watches the
 * widgets for it and calls back into it. An open card is recorded twice, in `popovers_` by trigger
 * and in the filter by card, and both records must change together. Placeholders likewise sit in
 * `placeholders_` by covered widget and in the filter by parent, which lets them be centred again
 * when the parent is resized or shown.
 */
#include "fiscora/views/onboarding_ui_mixin.h"

#include <algorithm>
#include <exception>
#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/accessible_toast.h"

namespace fiscora {
namespace {

constexpr const char* LOGGER = "fiscora.views.onboarding_ui_mixin";
constexpr int PLACEHOLDER_MARGIN = 30;
// Pixels. With PLACEHOLDER_MARGIN on both sides the placeholder is at least 30 + 440 + 30 = 500
// wide; a longer title, which does not wrap, makes it wider.
constexpr int PLACEHOLDER_WRAP = 440;
constexpr int POPOVER_WRAP = 340;
// A click on the trigger that first took the focus from the card (closing it)
// must not open it again.
constexpr int REOPEN_GUARD_MS = 300;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Runs an action on a left click released over the watched label.
class CloseOnClick : public QObject {
public:
    CloseOnClick(QObject* parent, std::function<void()> action) : QObject(parent), action_(std::move(action)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // Called through a copy, because the action may destroy the label and with it this
            // filter, and a std::function must not be destroyed while it runs.
            const auto action = action_;
            action();
            return true;
        }
        return false;
    }

private:
    std::function<void()> action_;
};

// A window that is only one pixel wide or high does not count as usable, even when it is visible.
bool usable_window(const QWidget* w) {
    return w != nullptr && w->isWindow() && w->isVisible() && w->width() > 1 && w->height() > 1;
}

}  // namespace

// The right and bottom limits are applied first and zero last, so a card larger than the screen
// starts at 0 and keeps its top-left part in view. Example: a 20x20 trigger at (1800, 1000), a
// 380x150 card and a 1920x1080 screen. x is min(1800, 1920 - 380 - 10) = 1530; y starts at 1000 +
// 20 + 4 = 1024 and becomes min(1024, 1080 - 150 - 10) = 920.
ScreenPoint help_popover_position(const ScreenRect& trigger, ScreenSize popup, ScreenSize screen) {
    int x = trigger.x;
    int y = trigger.y + trigger.height + OnboardingUIMixin::POPOVER_GAP;
    x = std::min(x, screen.width - popup.width - OnboardingUIMixin::POPOVER_SCREEN_MARGIN);
    y = std::min(y, screen.height - popup.height - OnboardingUIMixin::POPOVER_SCREEN_MARGIN);
    return {std::max(0, x), std::max(0, y)};
}

// One instance serves trigger labels, placeholder parents and open cards alike; the map in which a
// watched object is found decides what an event means for it. The keys are plain pointers that own
// nothing.
class OnboardingUIMixin::Filter : public QObject {
public:
    explicit Filter(OnboardingUIMixin& owner) : owner_(owner) {}

    struct Trigger {
        std::string message_key;
        std::string title_key;
    };
    std::map<QObject*, Trigger> triggers;
    std::map<QObject*, QPointer<QWidget>> placeholder_of_parent;
    std::map<QObject*, QWidget*> trigger_of_popover;
    // Started only when a card closes because its window was deactivated. Closing it with the
    // cross or by a second click on the trigger leaves the timer alone, so the next click opens
    // the card at once.
    std::map<QWidget*, QElapsedTimer> closed_at;

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonRelease: {
            auto it = triggers.find(watched);
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (it != triggers.end() && mouse->button() == Qt::LeftButton) {
                // Copied because _toggle_popover takes the keys by reference, and they must
                // outlive any change to the map during the call.
                const Trigger t = it->second;
                owner_._toggle_popover(static_cast<QLabel*>(watched), t.message_key, t.title_key);
                return true;
            }
            break;
        }
        case QEvent::Resize:
        case QEvent::Show:
            if (auto it = placeholder_of_parent.find(watched); it != placeholder_of_parent.end() && it->second)
                centre(it->second, static_cast<QWidget*>(watched));
            break;
        case QEvent::WindowDeactivate:
            if (auto it = trigger_of_popover.find(watched); it != trigger_of_popover.end()) {
                // Read out before the call, because _close_popover erases the entry that `it`
                // points to.
                QWidget* trigger = it->second;
                closed_at[trigger].start();
                owner_._close_popover(trigger);
            }
            break;
        case QEvent::Destroy:
            // Entries of a dying widget must go, since a later widget can be given the same
            // address and would inherit them.
            triggers.erase(watched);
            placeholder_of_parent.erase(watched);
            trigger_of_popover.erase(watched);
            break;
        default:
            break;
        }
        return false;
    }

    // The size is settled first because the offsets depend on it: a 500x160 placeholder in a
    // 600x400 parent lands at (50, 120). In a parent only 400 wide x becomes -50, so both sides
    // are cut equally. Raising it keeps it above its siblings, as it belongs to no layout.
    static void centre(QWidget* placeholder, QWidget* parent) {
        placeholder->adjustSize();
        placeholder->move((parent->width() - placeholder->width()) / 2, (parent->height() - placeholder->height()) / 2);
        placeholder->raise();
    }

private:
    OnboardingUIMixin& owner_;
};

OnboardingUIMixin::OnboardingUIMixin(QWidget* host, Session* session, const TranslationsModel* texts, QWidget* root)
    : host_(host), session_(session), texts_(texts), root_(root), filter_(new Filter(*this)) {}

OnboardingUIMixin::~OnboardingUIMixin() {
    for (auto& [trigger, popover] : popovers_)
        if (popover) delete popover.data();
    // The filter has no QObject parent, so it is freed here. Qt then also removes it from the
    // widgets it watches and drops the connections that use it as context.
    delete filter_;
}

// The fallback serves when there is no translations model, and is also handed to the model as its
// default.
std::string OnboardingUIMixin::text(const std::string& key, const std::string& fallback) const {
    if (texts_ == nullptr) return fallback;
    return texts_->get_translation(key, {}, std::string_view(fallback));
}

// A root that is no QMainWindow, has no registry as a direct child, or has one without a
// controller does not end the search: it goes on from the host. The registry keeps hold of the
// controller and the caller gets a bare pointer.
OnboardingController* OnboardingUIMixin::get_onboarding_controller() const {
    if (root_) {
        if (auto* root = qobject_cast<QMainWindow*>(root_.data())) {
            if (auto* found = root->findChild<ShellRegistry*>("shell_registry", Qt::FindDirectChildrenOnly);
                found && found->onboarding_controller)
                return found->onboarding_controller.get();
        }
    }
    ShellRegistry* found = ShellRegistry::find(host_.data());
    return found != nullptr && found->onboarding_controller ? found->onboarding_controller.get() : nullptr;
}

// ------------------------------------------------------------ empty state

void OnboardingUIMixin::show_empty_state(QWidget* parent, QWidget* widget, const std::string& message_key,
                                         const std::optional<std::string>& title_key,
                                         const std::optional<text_format::NamedValues>& values) {
    if (parent == nullptr || widget == nullptr) return;
    // A second call while the placeholder exists changes nothing, not even its text; call
    // hide_empty_state first to show another message. If the placeholder was destroyed along with
    // its parent, the QPointer is null and a new one is built.
    if (auto it = placeholders_.find(widget); it != placeholders_.end() && it->second) return;
    // Qt keeps the layout slot of a hidden widget, so showing it again puts it back where it was.
    widget->hide();

    // Without a session of its own the mixin takes the fonts from the shared Session instance.
    FontManager& fonts = session_ != nullptr ? session_->font_manager() : Session::instance().font_manager();
    auto* placeholder = new QFrame(parent);
    placeholder->setObjectName("empty_state_placeholder");
    auto* layout = new QVBoxLayout(placeholder);
    layout->setContentsMargins(PLACEHOLDER_MARGIN, PLACEHOLDER_MARGIN, PLACEHOLDER_MARGIN, PLACEHOLDER_MARGIN);
    layout->setSpacing(0);

    auto* icon = new QLabel(QString::fromUtf8("\U0001F4C2"), placeholder);
    icon->setObjectName("empty_state_icon");
    icon->setFont(emoji_font(*fonts.get_font("xxlarge")));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    layout->addSpacing(8);
    if (title_key) {
        auto* title = new QLabel(q(text(*title_key, "No documents")), placeholder);
        title->setObjectName("empty_state_title");
        title->setFont(*fonts.get_font("large", "bold"));
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        layout->addSpacing(4);
    }
    std::string message = text(message_key, "No items to display.");
    if (values && !values->empty()) {
        try {
            message = text_format::fill(message, *values);
        } catch (const std::exception&) {
            // shown unfilled
        }
    }
    auto* body = new QLabel(q(message), placeholder);
    body->setObjectName("empty_state_message");
    body->setFont(*fonts.get_font("medium"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    body->setFixedWidth(PLACEHOLDER_WRAP);
    layout->addWidget(body);

    // The parent may already be visible and send no further Show or Resize, so the first centring
    // is done by hand below. Installing the same filter on a parent again does not make it run
    // twice.
    filter_->placeholder_of_parent[parent] = placeholder;
    parent->installEventFilter(filter_);
    Filter::centre(placeholder, parent);
    placeholder->show();
    placeholders_[widget] = placeholder;
}

void OnboardingUIMixin::hide_empty_state(QWidget* widget) {
    if (placeholders_.empty() || widget == nullptr) return;
    auto it = placeholders_.find(widget);
    if (it != placeholders_.end()) {
        if (QWidget* placeholder = it->second.data()) {
            // The filter's map is keyed by parent, which is not known here, so the entry is found
            // by its value. This has to happen before the delete, while the pointer can still be
            // compared.
            for (auto p = filter_->placeholder_of_parent.begin(); p != filter_->placeholder_of_parent.end();) {
                p = p->second == placeholder ? filter_->placeholder_of_parent.erase(p) : std::next(p);
            }
            delete placeholder;
        }
        placeholders_.erase(it);
    }
    widget->show();
}

QWidget* OnboardingUIMixin::empty_state_placeholder(QWidget* widget) const {
    auto it = placeholders_.find(widget);
    return it == placeholders_.end() ? nullptr : it->second.data();
}

// ------------------------------------------------------------ help card

void OnboardingUIMixin::attach_help_popover(QLabel* trigger, const std::string& message_key,
                                            const std::string& title_key) {
    if (trigger == nullptr) return;
    trigger->setCursor(Qt::PointingHandCursor);
    // Keys are stored instead of texts, so the translation is looked up each time a card opens.
    // Attaching to the same label again replaces its keys.
    filter_->triggers[trigger] = {message_key, title_key};
    trigger->installEventFilter(filter_);
}

QWidget* OnboardingUIMixin::help_popover(QWidget* trigger) const {
    auto it = popovers_.find(trigger);
    return it == popovers_.end() ? nullptr : it->second.data();
}

void OnboardingUIMixin::_close_popover(QWidget* trigger) {
    auto it = popovers_.find(trigger);
    if (it == popovers_.end()) return;
    // Keeps hold of the card after its map entry is gone. With the entry erased first,
    // help_popover already answers nothing while the card waits for its deletion.
    QPointer<QWidget> popover = it->second;
    popovers_.erase(it);
    if (popover) {
        // Must precede hide(): hiding can deactivate the card, and the filter would otherwise take
        // that for a loss of focus, start the reopen timer and enter this method again.
        filter_->trigger_of_popover.erase(popover.data());
        popover->hide();
        // Deferred because the call can come from an event of the card itself or of its close
        // label, which must survive until that event is done.
        popover->deleteLater();
    }
}

void OnboardingUIMixin::_toggle_popover(QLabel* trigger, const std::string& message_key,
                                        const std::string& title_key) {
    if (help_popover(trigger) != nullptr) {
        _close_popover(trigger);
        return;
    }
    // Pressing the trigger deactivates an open card and closes it, and the release then arrives
    // here with no card open. A release 120 ms after the closing is below 300 and is swallowed;
    // one after 450 ms opens a new card. The entry is used up, so the click after a swallowed one
    // opens the card without waiting.
    if (auto it = filter_->closed_at.find(trigger);
        it != filter_->closed_at.end() && it->second.isValid() && it->second.elapsed() < REOPEN_GUARD_MS) {
        filter_->closed_at.erase(it);
        return;
    }
    FontManager& fonts = session_ != nullptr ? session_->font_manager() : Session::instance().font_manager();
    // A top-level window without a parent, so no widget frees it: _close_popover, WA_DeleteOnClose
    // or the mixin's destructor does.
    auto* popover = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    popover->setObjectName("help_popover");
    popover->setAttribute(Qt::WA_DeleteOnClose);
    auto* outer = new QVBoxLayout(popover);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* border = new QFrame(popover);
    border->setObjectName("help_popover_border");
    border->setStyleSheet(QStringLiteral("QFrame#help_popover_border { border: 2px solid %1; }")
                              .arg(Theme::current().color("info").name()));
    outer->addWidget(border);
    auto* inner = new QVBoxLayout(border);
    inner->setContentsMargins(16, 12, 16, 12);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(q(text(title_key, "Help")), border);
    title->setObjectName("help_popover_title");
    title->setFont(*fonts.get_font("medium", "bold"));
    set_bootstyle(title, "info");
    header->addWidget(title, 1);
    header->addSpacing(8);
    auto* close = new QLabel(QString::fromUtf8("\u2716"), border);
    close->setObjectName("help_popover_close");
    close->setFont(*fonts.get_font("normal", "bold"));
    close->setCursor(Qt::PointingHandCursor);
    set_bootstyle(close, "secondary");
    header->addWidget(close);
    inner->addLayout(header);

    auto* body = new QLabel(q(text(message_key, "No information available.")), border);
    body->setObjectName("help_popover_message");
    body->setFont(*fonts.get_font("normal"));
    body->setWordWrap(true);
    body->setFixedWidth(POPOVER_WRAP);
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    inner->addWidget(body);

    popovers_[trigger] = popover;
    filter_->trigger_of_popover[popover] = trigger;
    popover->installEventFilter(filter_);
    // Catches a card that is destroyed without _close_popover. The null check spares a newer card
    // opened on the same trigger while the old one was awaiting deletion. `trigger` serves only as
    // a map key here and is not dereferenced.
    QObject::connect(popover, &QObject::destroyed, filter_, [this, trigger] {
        auto it = popovers_.find(trigger);
        if (it != popovers_.end() && !it->second) popovers_.erase(it);
    });
    close->installEventFilter(new CloseOnClick(close, [this, trigger] { _close_popover(trigger); }));

    // The position below is computed from the card's size, so the layout has to be applied first.
    popover->adjustSize();
    const QPoint corner = trigger->mapToGlobal(QPoint(0, 0));
    QScreen* screen = trigger->screen() != nullptr ? trigger->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1920, 1080);
    const ScreenPoint at = help_popover_position({corner.x(), corner.y(), trigger->width(), trigger->height()},
                                                 {popover->width(), popover->height()},
                                                 {area.width(), area.height()});
    popover->move(at.x, at.y);
    popover->show();
    popover->raise();
    // The card has to become the active window, since closing on loss of focus relies on the
    // WindowDeactivate event that follows.
    popover->activateWindow();
    popover->setFocus();
}

// ------------------------------------------------------------ toast

QWidget* OnboardingUIMixin::toast_parent() const {
    // The first usable candidate wins, then the host if it is a visible top-level window, then a
    // visible root. The last resort is the host in whatever state it is, which is null once it has
    // been destroyed.
    for (QWidget* candidate : toast_window_candidates())
        if (usable_window(candidate)) return candidate;
    if (host_ && host_->isWindow() && host_->isVisible()) return host_.data();
    if (root_ && root_->isVisible()) return root_.data();
    return host_.data();
}

void OnboardingUIMixin::show_accessible_toast(const std::string& title, const std::string& message,
                                              const std::string& bootstyle, int duration_ms,
                                              const std::optional<std::string>& icon) {
    // A toast is only a hint, so a standard exception while building or showing it is logged and
    // does not reach the caller.
    try {
        std::optional<QString> shown_icon;
        if (icon) shown_icon = q(*icon);
        auto* toast = new AccessibleToast(toast_parent(), session_, q(title), q(message), bootstyle, duration_ms,
                                          shown_icon);
        toast->show();
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Failed to display AccessibleToast: {}", error.what());
    }
}

}  // namespace fiscora
