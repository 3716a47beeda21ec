// Worker threads reaching the UI thread, and the application theme.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QPushButton>
#include <QTest>

#include "fiscora/views/theme.h"
#include "fiscora/views/ui_bridge.h"
#include "ui_test_env.h"

using fiscora::Theme;
using fiscora::UiBridge;

namespace {

// The worker posts 200 numbered calls while the UI thread is blocked in join(), so none can run
// until processEvents(). The numbers then prove the order, and the thread comparison inside each
// call proves where it ran.
TEST(UiBridgeTest, CallsFromAWorkerRunOnTheUiThreadInPostingOrder) {
    QWidget window;
    UiBridge bridge(&window);
    std::vector<int> seen;
    std::atomic<bool> off_thread{false};
    std::thread worker([&, bridge] {
        for (int i = 0; i < 200; ++i) {
            // The number is captured by value because the loop has moved on by the time the call
            // runs. The vector and the flag can be captured by reference, since they outlive
            // processEvents() below.
            bridge.post([&, i] {
                if (QThread::currentThread() != qApp->thread()) off_thread = true;
                seen.push_back(i);
            });
        }
    });
    worker.join();
    EXPECT_TRUE(seen.empty()) << "posted calls wait for the event loop";
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(off_thread);
}

// Covers both sides of the window's end: a call queued before the deletion is accepted but
// dropped, and one posted afterwards is refused with false. The counter therefore stays at 0 even
// after the event loop turns.
TEST(UiBridgeTest, CallsQueuedForAClosedWindowNeverRun) {
    auto* window = new QWidget;
    UiBridge bridge(window);
    int runs = 0;
    EXPECT_TRUE(bridge.post([&] { ++runs; }));
    EXPECT_TRUE(bridge.window_alive());
    delete window;
    EXPECT_FALSE(bridge.window_alive());
    EXPECT_FALSE(bridge.post([&] { ++runs; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);
}

TEST(UiBridgeTest, WorkerWaitsUntilEverythingPostedHasRun) {
    QWidget window;
    UiBridge bridge(&window);
    std::vector<int> seen;
    std::atomic<int> seen_by_worker{-1};
    std::atomic<bool> finished{false};
    std::thread worker([&, bridge] {
        bridge.post([&] { seen.push_back(1); });
        bridge.post([&] { seen.push_back(2); });
        const auto result = bridge.wait_for_posted();
        // Reading the vector from the worker is sound only after a result of ran, when both calls
        // have finished on the UI thread. A value of -2 marks another result, and -1 that the
        // worker never got this far.
        seen_by_worker = result == UiBridge::WaitResult::ran ? static_cast<int>(seen.size()) : -2;
        finished = true;
    });
    // The UI thread has to keep handling events here, because the posted calls run on it. Joining
    // first would leave the worker waiting for calls that nobody runs.
    while (!finished) {
        QCoreApplication::processEvents();
        std::this_thread::yield();
    }
    worker.join();
    EXPECT_EQ(seen_by_worker, 2);
}

// This test never turns the event loop, so nothing posted can run: the first wait can end only by
// its 30 ms limit and the second only through the window's deletion.
TEST(UiBridgeTest, WaitEndsWhenTheWindowGoesOrTheTimeRunsOut) {
    auto* window = new QWidget;
    UiBridge bridge(window);
    std::atomic<bool> posted{false};
    // A plain variable is enough, since it is read only after join(), which orders the worker's
    // write before the read.
    UiBridge::WaitResult result = UiBridge::WaitResult::ran;
    std::thread worker([&, bridge] {
        EXPECT_EQ(bridge.wait_for_posted(std::chrono::milliseconds(30)), UiBridge::WaitResult::timed_out);
        posted = true;
        result = bridge.wait_for_posted();
    });
    while (!posted) std::this_thread::yield();
    // Gives the worker time to enter its second wait before the window goes. If it is late, the
    // result is the same, as the final expectation shows for a wait begun after the deletion.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    delete window;  // drops the pending marker, which releases the worker
    worker.join();
    EXPECT_EQ(result, UiBridge::WaitResult::window_gone);
    EXPECT_EQ(bridge.wait_for_posted(), UiBridge::WaitResult::window_gone);
}

TEST(ThemeTest, StyleSheetCarriesTheThemeColoursAndTheSessionFont) {
    const Theme& litera = Theme::named("litera");
    EXPECT_EQ(litera.type(), "light");
    EXPECT_EQ(litera.color("bg"), QColor("#ffffff"));
    EXPECT_EQ(litera.color("primary"), QColor("#4582ec"));
    // Compound style names take the colour of their role; unknown ones the text colour.
    EXPECT_EQ(litera.color("secondary-outline"), litera.color("secondary"));
    // Here the role comes second, while in "secondary-outline" it comes first, so the lookup
    // cannot rely on the leading word alone.
    EXPECT_EQ(litera.color("inverse-primary"), litera.color("primary"));
    EXPECT_EQ(litera.color("no-such-role"), litera.color("fg"));
    // Comparing addresses shows that an unknown name yields the very same theme object, not an
    // equal copy.
    EXPECT_EQ(&Theme::named("no-such-theme"), &litera);

    const QString sheet = litera.style_sheet("Segoe UI", 11);
    EXPECT_FALSE(sheet.contains('@')) << "every mark is filled";
    EXPECT_FALSE(sheet.contains("font-")) << "fonts come from the font manager, not the sheet";
    EXPECT_TRUE(sheet.contains("#4582ec"));
    // The application's sheet and font were set by apply_theme() in run(), before any test
    // started, so both lines depend on that set-up.
    EXPECT_EQ(qApp->styleSheet(), litera.style_sheet("", 0));
    EXPECT_EQ(qApp->font(), *fiscora::Session::instance().font_manager().get_font("normal"));
}

TEST(ThemeTest, BootstyleChangesTheButtonColour) {
    QWidget window;
    auto* primary = new QPushButton("OK", &window);
    auto* danger = new QPushButton("Delete", &window);
    fiscora::set_bootstyle(danger, "danger");
    window.resize(300, 80);
    primary->move(10, 10);
    danger->move(150, 10);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage shot = window.grab().toImage();
    const auto centre = [](QWidget* w) { return w->geometry().center(); };
    // Both buttons are direct children of the window, so their geometry is in the coordinates of
    // the grabbed image. The points lie left of the centre to hit the background and not the
    // caption, further out for the longer "Delete".
    EXPECT_EQ(shot.pixelColor(centre(primary) + QPoint(-20, 0)), Theme::current().color("primary"));
    EXPECT_EQ(shot.pixelColor(centre(danger) + QPoint(-25, 0)), Theme::current().color("danger"));
    fiscora::ui_testing::save_screenshot(&window, "theme_buttons");
}

}  // namespace

// run() creates the QApplication and applies the theme first, which the widgets, qApp and the
// current theme used above require.
int main(int argc, char** argv) { return fiscora::ui_testing::run(argc, argv); }
