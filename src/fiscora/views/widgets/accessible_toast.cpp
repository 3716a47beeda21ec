/*
 * Shows a short notification in a frameless window that fades in, and removes it after a countdown
 * or a click on its cross. show() builds the window afresh, places it while transparent, and
 * leaves the fade to timers once the event loop has run. An event filter on the window and its
 * children pauses the countdown while the pointer is over them. Hiding deletes the window and then
 * the toast object, so a toast is shown and forgotten, not kept for reuse.
 */
#include "fiscora/views/widgets/accessible_toast.h"

#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/host_system.h"
#include "fiscora/utils/platform/sound_manager.h"
#include "fiscora/utils/window_geometry.h"
#include "fiscora/views/app_shell_services.h"
#include "fiscora/views/base_geometry_mixin.h"
#include "fiscora/views/theme.h"

namespace fiscora {
namespace {

AccessibleToast::SoundPlayer& sound_player() {
    // Returned by reference, so that assigning to the result replaces the player for all toasts.
    // An empty player passed to the test setter puts this default back.
    static AccessibleToast::SoundPlayer player = [](const std::string& kind) { play_notification_sound_async(kind); };
    return player;
}

// A parent that is shown, laid out and wholly on the screen's positive side.
std::optional<ScreenRect> usable_rect(const QWidget* parent) {
    if (parent == nullptr) return std::nullopt;
    const QWidget* top = parent->window();
    // A window not yet laid out may report a size of 1 or less, which is no use for placing a
    // toast.
    if (!top->isVisible() || top->isMinimized() || top->width() <= 1 || top->height() <= 1) return std::nullopt;
    const QPoint corner = top->mapToGlobal(QPoint(0, 0));
    // A window on a screen left of or above the primary one can have a negative corner, such as
    // (-1920, 0); it is treated like a missing parent.
    if (corner.x() < 0 || corner.y() < 0) return std::nullopt;
    return ScreenRect{corner.x(), corner.y(), top->width(), top->height()};
}

}  // namespace

QString AccessibleToast::default_icon(const std::string& bootstyle) {
    // The match is exact: "danger-outline" gets the bulb, although its colour would still resolve
    // to "danger".
    if (bootstyle == "success") return QString::fromUtf8("\u2705");
    if (bootstyle == "danger") return QString::fromUtf8("\u274C");
    // U+FE0F asks for the emoji form of the sign, which otherwise may be drawn as plain text.
    if (bootstyle == "warning") return QString::fromUtf8("\u26A0\uFE0F");
    return QString::fromUtf8("\U0001F4A1");
}

void AccessibleToast::set_sound_player_for_tests(SoundPlayer player) {
    sound_player() = player ? std::move(player)
                            : SoundPlayer([](const std::string& kind) { play_notification_sound_async(kind); });
}

// The icon default reads bootstyle_ after the argument was moved into it, so bootstyle_ must be
// declared before icon_ in the class. No icon given means the default for the style, while an
// empty string means a toast without an icon.
AccessibleToast::AccessibleToast(QWidget* parent, Session* session, QString title, QString message,
                                 std::string bootstyle, int duration_ms, std::optional<QString> icon, bool sound)
    : QObject(parent ? static_cast<QObject*>(parent) : QCoreApplication::instance()),
      parent_(parent),
      session_(session),
      title_(std::move(title)),
      message_(std::move(message)),
      bootstyle_(std::move(bootstyle)),
      duration_ms_(duration_ms),
      icon_(icon.value_or(default_icon(bootstyle_))),
      sound_(sound) {
    countdown_.setSingleShot(true);
    connect(&countdown_, &QTimer::timeout, this, [this] { hide(); });
}

// The window's Qt parent is the parent's window, not this object, so it would stay on screen if it
// were not deleted here.
AccessibleToast::~AccessibleToast() { delete window_.data(); }

void AccessibleToast::show() {
    delete window_.data();
    // Only "success" has a sound of its own; "danger" and "warning" play "info" like the rest.
    if (sound_) sound_player()(bootstyle_ == "success" ? "success" : "info");
    _build();

    window_->adjustSize();
    window_->setFixedSize(window_->sizeHint());
    _place();
    // Transparent before it is shown, so the moves and size changes of the first event loop turns
    // are not seen.
    window_->setWindowOpacity(0.0);
    if (usable_rect(parent_)) BaseGeometryMixin::register_safe_transient(window_, parent_);

    window_->show();
    window_->raise();
    // The timers hold this window, not just the member: if show() has replaced it meanwhile, the
    // pointer is null and the old timers do nothing. The first turn places the window again now
    // that it is shown, the second starts the fade.
    QPointer<QWidget> toast = window_;
    QTimer::singleShot(0, this, [this, toast] {
        if (!toast) return;
        _place();
        QTimer::singleShot(0, this, [this, toast] {
            if (toast) _fade_step(1);
        });
    });
    if (current_host_system() == HostSystem::MacOS) {
        QTimer::singleShot(1000, this, [toast] {
            if (!toast) return;
            // Changing a window flag hides the widget in Qt, hence the show() that follows.
            toast->setWindowFlag(Qt::WindowStaysOnTopHint, false);
            toast->show();
        });
    }

    // Enter, leave and press events go to the widget under the pointer, so the children need the
    // filter too, and it can be installed only once they are built.
    window_->installEventFilter(this);
    for (QWidget* inner : window_->findChildren<QWidget*>()) inner->installEventFilter(this);
    // With a duration of 0 or less no countdown runs, and the toast stays until it is closed or
    // its parent goes.
    if (duration_ms_ > 0) countdown_.start(duration_ms_);
}

void AccessibleToast::_build() {
    Session& session = session_ ? *session_ : session_of(parent_);
    FontManager& fonts = session.font_manager();
    const QColor colour = Theme::current().color(bootstyle_);

    // A child window of the parent: it is destroyed with it.
    window_ = new QWidget(parent_ ? parent_->window() : nullptr,
                          Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window_->setObjectName("accessible_toast");
    // Keeps the keyboard focus where the user is typing.
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    auto* outer = new QVBoxLayout(window_);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* border = new QFrame(window_);
    border->setObjectName("toast_border");
    // The object name limits the rule to this frame. QLabel derives from QFrame, so a plain QFrame
    // selector would draw the border around the labels as well.
    border->setStyleSheet(QStringLiteral("QFrame#toast_border { border: 3px solid %1; background-color: %2; }")
                              .arg(colour.name(), Theme::current().color("bg").name()));
    outer->addWidget(border);

    auto* content = new QHBoxLayout(border);
    content->setContentsMargins(23, 23, 23, 23);  // 20 of padding inside the 3-pixel border
    content->setSpacing(15);
    if (!icon_.isEmpty()) {
        auto* symbol = new QLabel(icon_, border);
        symbol->setObjectName("toast_icon");
        symbol->setFont(emoji_font(*fonts.get_font("xxlarge")));
        symbol->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        content->addWidget(symbol, 0, Qt::AlignTop);
    }

    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* title = new QLabel(title_, border);
    title->setObjectName("toast_title");
    title->setFont(*fonts.get_font("large", "bold"));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    title->setWordWrap(true);
    header->addWidget(title, 1);
    auto* close = new QLabel(QString::fromUtf8("\u2716"), border);
    // The event filter recognises the close mark by this name; the two must stay equal.
    close->setObjectName("toast_close");
    set_bootstyle(close, "secondary");
    close->setCursor(Qt::PointingHandCursor);
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);
    auto* message = new QLabel(message_, border);
    message->setObjectName("toast_message");
    message->setFont(*fonts.get_font("medium"));
    message->setWordWrap(true);
    // With the width fixed, a long message makes the toast taller instead of wider.
    message->setFixedWidth(380);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(message);
    content->addLayout(column, 1);
}

void AccessibleToast::_place() {
    if (!window_) return;
    QScreen* screen = parent_ ? parent_->window()->screen() : nullptr;
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // Taking the larger of actual and wanted size lets a repeated call grow the toast but not
    // shrink it. The position is worked out from this same size.
    const QSize size(std::max(window_->width(), window_->sizeHint().width()),
                     std::max(window_->height(), window_->sizeHint().height()));
    const QSize screen_size = screen->geometry().size();
    const ScreenPoint at =
        toast_position(usable_rect(parent_), {screen_size.width(), screen_size.height()}, size.width(), size.height());
    window_->setFixedSize(size);
    window_->move(at.x, at.y);
}

void AccessibleToast::_fade_step(int step) {
    if (!window_) return;
    window_->setWindowOpacity(toast_fade_opacity(step));
    // Steps count up from 1, each one scheduling the next. The last sets the final opacity
    // outright, so the end value does not depend on the step formula.
    if (step >= TOAST_FADE_STEPS) {
        window_->setWindowOpacity(TOAST_OPACITY);
        return;
    }
    QTimer::singleShot(TOAST_FADE_INTERVAL_MS, this, [this, step] { _fade_step(step + 1); });
}

void AccessibleToast::hide() {
    countdown_.stop();
    if (window_) {
        // Once the window is gone, a second call only stops the timer. The object itself goes
        // through deleteLater() because this may be running inside its own countdown's signal.
        delete window_.data();
        deleteLater();  // the toast is not reused
    }
}

bool AccessibleToast::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Enter:
            _on_enter();
            break;
        case QEvent::Leave:
            _on_leave();
            break;
        case QEvent::MouseButtonPress:
            if (watched->objectName() == "toast_close" &&
                static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                // Deferred, since hiding at once would delete the label whose press is still being
                // delivered.
                QTimer::singleShot(0, this, [this] { hide(); });
                return true;
            }
            break;
        default:
            break;
    }
    return false;
}

void AccessibleToast::_on_enter() { countdown_.stop(); }

void AccessibleToast::_on_leave() {
    // Moving between the toast's own labels also sends a leave, so the pointer is checked 20 ms
    // later, when it has settled. If it is really outside, the full duration starts again: a 5000
    // ms toast left after 4000 ms stays for another 5000.
    QTimer::singleShot(20, this, [this] {
        if (!window_ || duration_ms_ <= 0 || _pointer_over()) return;
        countdown_.start(duration_ms_);  // replaces a countdown still pending
    });
}

bool AccessibleToast::_pointer_over() const {
    if (!window_) return false;
    QWidget* under = QApplication::widgetAt(QCursor::pos());
    // isAncestorOf() is false for the window itself, hence the separate comparison.
    return under != nullptr && (under == window_ || window_->isAncestorOf(under));
}

}  // namespace fiscora
