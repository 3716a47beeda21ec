// Toasts: placement against their parent or the screen, fade-in, hover hold,
// self-closing and the sound they play.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include "fiscora/utils/window_geometry.h"
#include "fiscora/views/widgets/accessible_toast.h"
#include "ui_test_env.h"

using fiscora::AccessibleToast;
namespace ui = fiscora::ui_testing;

namespace {

// The tests show toasts, let the event loop run for measured times with qWait, and then look at
// the position, opacity or existence of the window. The fixture swaps the sound player for a
// lambda that records the requested kind; the lambda captures the fixture, so TearDown must
// replace it before the fixture dies. Hovering is imitated by sending Enter and Leave events
// straight to widgets, with no real pointer involved. QPointers show whether a toast and its
// window have really been destroyed. The timed checks depend on real milliseconds, so changing a
// wait or a duration means redoing the sums around it.
class ToastTest : public ::testing::Test {
protected:
    void SetUp() override {
        sounds.clear();
        AccessibleToast::set_sound_player_for_tests([this](const std::string& kind) { sounds.push_back(kind); });
    }
    void TearDown() override { AccessibleToast::set_sound_player_for_tests({}); }

    static QSize screen_size() { return QGuiApplication::primaryScreen()->geometry().size(); }

    // sendEvent delivers before it returns, so the event can live on the stack and its effect can
    // be checked on the next line.
    static void send(QObject* target, QEvent::Type type) {
        QEvent event(type);
        QCoreApplication::sendEvent(target, &event);
    }

    std::vector<std::string> sounds;
};

TEST_F(ToastTest, PlacedInsideTheParentsTopRightCornerAndFadedIn) {
    QWidget parent;
    parent.setGeometry(10, 20, 700, 500);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QPointer<AccessibleToast> toast =
        new AccessibleToast(&parent, &fiscora::Session::instance(), "Importación terminada",
                            "Se guardaron 48 documentos en el período 2025-03.", "success", 0);
    toast->show();
    QWidget* window = toast->window();
    ASSERT_NE(window, nullptr);
    // No event has been processed since show(), so the fade cannot have advanced yet.
    EXPECT_EQ(window->windowOpacity(), 0.0) << "transparent until the fade starts";
    QTest::qWait(200);
    // Qt keeps the opacity of a window in 255 steps, so 0.97 reads back as 247/255, about 0.969;
    // hence the tolerance.
    EXPECT_NEAR(window->windowOpacity(), 0.97, 0.005);

    // The parent's inner corner is translated to screen coordinates, because the toast is a window
    // of its own and its pos() is measured on the screen.
    const QPoint corner = parent.mapToGlobal(QPoint(0, 0));
    const auto expected = fiscora::toast_position(
        fiscora::ScreenRect{corner.x(), corner.y(), parent.width(), parent.height()},
        {screen_size().width(), screen_size().height()}, window->width(), window->height());
    EXPECT_EQ(window->pos(), QPoint(expected.x, expected.y));
    EXPECT_EQ(toast->icon(), QString::fromUtf8("\u2705"));
    EXPECT_EQ(sounds, std::vector<std::string>{"success"});
    EXPECT_FALSE(toast->countdown_pending()) << "duration 0 never closes by itself";
    ui::save_screenshot(window, "toast_success");

    // The close mark hides it.
    QWidget* close = window->findChild<QLabel*>("toast_close");
    // The close mark is a label without a click() method, so a left press is built by hand just
    // inside its corner.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), close->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(close, &press);
    QTest::qWait(10);
    // Objects given to deleteLater wait for a DeferredDelete event. Sending those events here
    // makes the deletion happen before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(toast);
}

TEST_F(ToastTest, HiddenParentSendsTheToastToTheScreensCorner) {
    QWidget parent;  // never shown
    auto* toast = new AccessibleToast(&parent, nullptr, "Sugerencia", "Use Ctrl+F para buscar.", "secondary", 0);
    toast->show();
    QWidget* window = toast->window();
    QTest::qWait(10);
    // The toast keeps 50 pixels from the right edge and 80 from the top. On a screen 1920 wide a
    // toast of 350 lands at x = 1520; where the sum would turn negative, x is 0.
    EXPECT_EQ(window->pos(), QPoint(std::max(0, screen_size().width() - window->width() - 50), 80));
    EXPECT_EQ(toast->icon(), QString::fromUtf8("\U0001F4A1"));
    // The "secondary" style has no sound of its own and plays "info"; its symbol is also the one
    // of "info".
    EXPECT_EQ(sounds, std::vector<std::string>{"info"});
    ui::save_screenshot(window, "toast_info");
    toast->hide();
    toast->hide();  // twice is harmless
}

TEST_F(ToastTest, IconsByStyle) {
    EXPECT_EQ(AccessibleToast::default_icon("danger"), QString::fromUtf8("\u274C"));
    // The second code point is a variation selector that asks for the colour form of the sign, and
    // it is part of the compared text.
    EXPECT_EQ(AccessibleToast::default_icon("warning"), QString::fromUtf8("\u26A0\uFE0F"));
    EXPECT_EQ(AccessibleToast::default_icon("info"), QString::fromUtf8("\U0001F4A1"));
    // A symbol passed in wins over the one of the style, here the cross of "danger". The toast
    // needs neither a parent nor show() for this.
    AccessibleToast given(nullptr, nullptr, "t", "m", "danger", 0, QString("X"));
    EXPECT_EQ(given.icon(), "X");
}

TEST_F(ToastTest, QuietToastWithoutSymbol) {
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    AccessibleToast loud(&parent, nullptr, "Info", "m", "info", 0);
    loud.show();
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_NE(loud.window()->findChild<QLabel*>("toast_icon"), nullptr);

    // The last argument makes the toast quiet: it drops both the sound and the symbol label. The
    // loud toast before it proves that this label exists otherwise.
    AccessibleToast quiet(&parent, nullptr, "Info", "No hay conexión a Internet.", "info", 4500, QString(), false);
    quiet.show();
    EXPECT_EQ(sounds.size(), 1u) << "no sound for the quiet toast";
    ASSERT_NE(quiet.window(), nullptr);
    EXPECT_EQ(quiet.window()->findChild<QLabel*>("toast_icon"), nullptr);
    // Quiet concerns sound and symbol only; the toast still closes by itself after its duration.
    EXPECT_TRUE(quiet.countdown_pending());
}

TEST_F(ToastTest, HoverHoldsTheToastAndLeavingRestartsOneFullDuration) {
    QWidget parent;
    parent.setGeometry(0, 0, 700, 500);
    parent.show();
    constexpr int duration = 600;
    QPointer<AccessibleToast> toast =
        new AccessibleToast(&parent, nullptr, "Aviso", "El período 2025-02 está bloqueado.", "warning", duration);
    toast->show();
    QPointer<QWidget> window = toast->window();
    ui::save_screenshot(window, "toast_warning");
    EXPECT_TRUE(toast->countdown_pending());

    QWidget* message = window->findChild<QLabel*>("toast_message");
    // The event goes to the label and not to the window, so the hold must also work for widgets
    // inside the toast.
    send(message, QEvent::Enter);  // the pointer rests on a widget inside the toast
    EXPECT_FALSE(toast->countdown_pending());
    // 750 ms is longer than the whole duration, so a countdown that was still running would have
    // closed the toast by now.
    QTest::qWait(duration + 150);
    ASSERT_TRUE(window) << "held open while hovered";

    // Off, back on after 200 ms and off again: the countdown counts from the
    // last leave. Had the first one stayed pending, the toast would close
    // 400 ms after the second leave instead of 600.
    send(message, QEvent::Leave);
    QTest::qWait(200);
    EXPECT_TRUE(toast->countdown_pending());
    send(window, QEvent::Enter);
    EXPECT_FALSE(toast->countdown_pending());
    send(window, QEvent::Leave);
    send(message, QEvent::Leave);  // moving between widgets: still one countdown
    QTest::qWait(50);
    EXPECT_TRUE(toast->countdown_pending());
    // About 50 ms after the last leave some 550 ms should remain, and the limit of 450 allows for
    // a slow machine. A countdown left from the first leave would have at most 350 ms.
    EXPECT_GT(toast->countdown_remaining_ms(), duration - 150);
    QTest::qWait(450);  // 500 ms after the last leave
    EXPECT_TRUE(window) << "the first leave's countdown was replaced";
    // This brings the total to 800 ms after the last leave, 200 more than the duration, to leave
    // time for closing.
    QTest::qWait(300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window) << "closed one full duration after the last leave";
    EXPECT_FALSE(toast);
}

TEST_F(ToastTest, ToastGoesWithItsParent) {
    auto* parent = new QWidget;
    parent->show();
    QPointer<AccessibleToast> toast = new AccessibleToast(parent, nullptr, "t", "m", "info", 0);
    toast->show();
    QPointer<QWidget> window = toast->window();
    // Deleting the parent must destroy the toast and its window at once: no events run between
    // this line and the checks.
    delete parent;
    EXPECT_FALSE(window);
    EXPECT_FALSE(toast);
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
