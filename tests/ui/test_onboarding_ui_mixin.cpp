// Guidance building blocks of a window: the empty-state placeholder, the
// click help card and its placement, the toast's parent and the controller
// found through the root.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/session.h"
#include "fiscora/views/onboarding_ui_mixin.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/widgets/accessible_toast.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "ui_test_env.h"

using namespace fiscora;
namespace ui = fiscora::ui_testing;

namespace {

// A bare top-level window that is both the widget and the mixin's host: QWidget comes first among
// the bases, so the object handed to the mixin as host is already a constructed widget.
class GuidedWindow : public QWidget, public OnboardingUIMixin {
public:
    // The root goes to the mixin alone and is not made the Qt parent, so root and window can be
    // shown and hidden independently, which the toast test depends on.
    GuidedWindow(QWidget* root, TranslationsModel* texts)
        : QWidget(nullptr, Qt::Window), OnboardingUIMixin(this, &Session::instance(), texts, root) {
        resize(640, 420);
        auto* layout = new QVBoxLayout(this);
        list = new QTreeView(this);
        layout->addWidget(list);
        help = new QLabel("?", this);
        help->setObjectName("help_trigger");
        layout->addWidget(help);
    }
    // Until a test sets child_window the list holds one null entry, so the search for a toast
    // parent has to step over nulls as well as hidden windows.
    std::vector<QWidget*> toast_window_candidates() const override { return {child_window}; }

    QTreeView* list = nullptr;
    QLabel* help = nullptr;
    QWidget* child_window = nullptr;
};

class MixinTest : public ::testing::Test {
protected:
    // The silent player keeps a toast from making a sound while the tests run.
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        AccessibleToast::set_sound_player_for_tests([](const std::string&) {});
    }
    // Passing an empty function removes the lambda, so nothing installed here reaches the next
    // test.
    void TearDown() override { AccessibleToast::set_sound_player_for_tests({}); }

    // Both events are delivered before the call returns, so a test can look at the popover
    // straight after a click.
    static void click(QWidget* widget) {
        QTest::mousePress(widget, Qt::LeftButton);
        QTest::mouseRelease(widget, Qt::LeftButton);
    }

    TranslationsModel* texts_ = nullptr;
};

TEST_F(MixinTest, PopoverKeepsTenPixelsFromTheScreenEdges) {
    struct Case { ScreenRect trigger; ScreenPoint expected; };
    // The card goes at the trigger's left edge, 4 pixels below it: 100 + 20 + 4 = 124. Where it
    // would overrun, it is pulled back to 10 pixels from the edge: 1920 - 372 - 10 = 1538 across
    // and 1080 - 120 - 10 = 950 down. The last two cases overrun on one axis each, which shows
    // that the axes are limited separately.
    for (const Case& c : {Case{{100, 100, 40, 20}, {100, 124}}, Case{{1800, 1000, 40, 20}, {1538, 950}},
                          Case{{1600, 200, 40, 20}, {1538, 224}}, Case{{10, 1050, 16, 16}, {10, 950}}}) {
        EXPECT_EQ(help_popover_position(c.trigger, {372, 120}, {1920, 1080}), c.expected)
            << c.trigger.x << "," << c.trigger.y;
    }
}

TEST_F(MixinTest, EmptyStateShowsOnePlaceholderAndGivesTheListBack) {
    GuidedWindow window(nullptr, texts_);
    window.show();
    // Neither key is in the store, so the English fallback texts appear although the store is
    // Spanish. The repeated call for the same list must not stack a second placeholder.
    window.show_empty_state(&window, window.list, "no_such_message_key", std::string("no_such_title_key"));
    window.show_empty_state(&window, window.list, "no_such_message_key");
    EXPECT_EQ(window.findChildren<QWidget*>("empty_state_placeholder").size(), 1);
    QWidget* placeholder = window.empty_state_placeholder(window.list);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_FALSE(window.list->isVisible());
    EXPECT_EQ(placeholder->findChild<QLabel*>("empty_state_title")->text(), "No documents");
    EXPECT_EQ(placeholder->findChild<QLabel*>("empty_state_message")->text(), "No items to display.");
    // At the 640 pixels set in the constructor the middle is 320; the tolerance of 2 absorbs
    // integer rounding.
    EXPECT_NEAR(placeholder->geometry().center().x(), window.width() / 2, 2) << "centred in its parent";
    ui::save_screenshot(&window, "empty_state_placeholder");

    // A text from the store with its placeholders filled.
    window.hide_empty_state(window.list);
    EXPECT_TRUE(window.list->isVisible());
    // A widget released with deleteLater stays among its parent's children until this event is
    // delivered, and no event loop runs here to do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.findChildren<QWidget*>("empty_state_placeholder").isEmpty());
    // Without a title no title label is created. The empty set of values fills nothing, so the
    // braces stay in the text as they are.
    window.show_empty_state(&window, window.list, "failed_attempts_counter", std::nullopt,
                            text_format::NamedValues{});
    EXPECT_EQ(window.empty_state_placeholder(window.list)->findChild<QLabel*>("empty_state_title"), nullptr);
    EXPECT_EQ(window.empty_state_placeholder(window.list)->findChild<QLabel*>("empty_state_message")->text(),
              "Intentos fallidos: {}/{}");

    // A widget that never had a placeholder is simply shown.
    QLabel other("x", &window);
    other.hide();
    window.hide_empty_state(&other);
    EXPECT_TRUE(other.isVisible());
}

TEST_F(MixinTest, HelpPopoverTogglesOnClicksAndClosesOnItsMark) {
    GuidedWindow window(nullptr, texts_);
    window.attach_help_popover(window.help, "enter_captcha_answer", "captcha_verification");
    window.show();
    // The trigger's global position is settled once the window is exposed, and the card's expected
    // place is worked out from it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.help->cursor().shape(), Qt::PointingHandCursor);

    click(window.help);
    QWidget* popover = window.help_popover(window.help);
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(popover->findChild<QLabel*>("help_popover_title")->text(), "Verificación Captcha");
    EXPECT_EQ(popover->findChild<QLabel*>("help_popover_message")->text(), "Ingresa la respuesta del captcha");
    const QPoint below = window.help->mapToGlobal(QPoint(0, window.help->height() + 4));
    const QRect screen = window.screen()->geometry();
    // The expected place comes from the function checked above, fed with live sizes, so the test
    // does not depend on one screen size or font.
    const ScreenPoint expected = help_popover_position(
        {window.help->mapToGlobal(QPoint(0, 0)).x(), window.help->mapToGlobal(QPoint(0, 0)).y(),
         window.help->width(), window.help->height()},
        {popover->width(), popover->height()}, {screen.width(), screen.height()});
    EXPECT_EQ(popover->pos(), QPoint(expected.x, expected.y));
    // Equal when the card fits below the trigger, smaller when the bottom edge pushes it up.
    EXPECT_LE(popover->pos().y(), below.y());
    ui::save_screenshot(popover, "help_popover");

    click(window.help);
    EXPECT_EQ(window.help_popover(window.help), nullptr) << "a second click closes it";

    // The pause sets this click apart from the one that just closed the card, so it counts as a
    // new opening. The pointer is fetched again because the earlier card is gone.
    QTest::qWait(350);
    click(window.help);
    popover = window.help_popover(window.help);
    ASSERT_NE(popover, nullptr);
    click(popover->findChild<QLabel*>("help_popover_close"));
    EXPECT_EQ(window.help_popover(window.help), nullptr);

    // Losing the focus closes it.
    QTest::qWait(350);
    click(window.help);
    popover = window.help_popover(window.help);
    ASSERT_NE(popover, nullptr);
    // Sending the event directly imitates the loss of focus without needing another active window.
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(popover, &deactivate);
    EXPECT_EQ(window.help_popover(window.help), nullptr);
}

TEST_F(MixinTest, ToastGoesOverTheFirstShownWindowOfTheHost) {
    QMainWindow root;
    GuidedWindow window(&root, texts_);
    // Nothing shown: the window proper.
    EXPECT_EQ(window.toast_parent(), &window);
    root.show();
    EXPECT_EQ(window.toast_parent(), &root) << "a hidden host gives way to the shown root";
    window.show();
    EXPECT_EQ(window.toast_parent(), &window);
    QWidget child(nullptr, Qt::Window);
    child.resize(300, 200);
    window.child_window = &child;
    EXPECT_EQ(window.toast_parent(), &window) << "a hidden member window is passed over";
    child.show();
    EXPECT_EQ(window.toast_parent(), &child);

    // The toast is looked up among the children of child, which proves that it was attached to the
    // window toast_parent had just returned.
    window.show_accessible_toast("\U0001F4E5 ¡Descarga completada!", "Tus DTEs están listos.", "success", 0);
    auto* toast = child.findChild<AccessibleToast*>();
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->window()->findChild<QLabel*>("toast_title")->text(), "\U0001F4E5 ¡Descarga completada!");
    // Gives the toast time to be laid out and painted before the picture is taken.
    QTest::qWait(150);
    ui::save_screenshot(toast->window(), "guidance_toast");
    toast->hide();
}

TEST_F(MixinTest, ControllerIsFoundThroughTheRootsRegistry) {
    fixtures::StoreEnvironment data;
    QMainWindow root;
    GuidedWindow window(&root, texts_);
    EXPECT_EQ(window.get_onboarding_controller(), nullptr);
    JsonReaderUserModel users(Session::instance(), texts_);
    auto controller = std::make_shared<OnboardingController>(Session::instance(), users, *texts_, JsonObject());
    ShellRegistry::of(root).onboarding_controller = controller;
    EXPECT_EQ(window.get_onboarding_controller(), controller.get());
    // A dialog of a child window finds it through the windows it belongs to.
    QWidget child(&root, Qt::Window);
    // This window is built without a root, so the controller can be reached only by climbing from
    // nested to child to root. Being declared after child, nested is destroyed first and child
    // never deletes a stack object.
    GuidedWindow nested(nullptr, texts_);
    nested.setParent(&child, Qt::Window);
    EXPECT_EQ(nested.get_onboarding_controller(), controller.get());
    // The controller was built on users, which is destroyed before root. Dropping the registry's
    // share here keeps the controller from outliving it.
    ShellRegistry::of(root).onboarding_controller.reset();
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
