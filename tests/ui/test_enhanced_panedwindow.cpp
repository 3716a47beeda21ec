// The paned window's divider: its style and cursor switch only when the
// pointer crosses onto or off it.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QSplitterHandle>

#include "fiscora/views/widgets/enhanced_panedwindow.h"
#include "ui_test_env.h"

using fiscora::EnhancedPanedwindow;

namespace {

// Puts two labels in a vertical EnhancedPanedwindow, sends it made-up enter, leave and move
// events, and counts sash_style_changed signals to see when the sash changes its look. Each test
// builds its own Paned, attaches a QSignalSpy and then sends events to the sash or to the paned
// window, because both can report the pointer. sendEvent delivers before it returns, so style,
// cursor and count can be checked on the next line.
struct Paned {
    std::unique_ptr<EnhancedPanedwindow> paned;
    explicit Paned(const EnhancedPanedwindow::Options& options = {}) {
        paned = std::make_unique<EnhancedPanedwindow>(Qt::Vertical, options);
        paned->addWidget(new QLabel("resultados"));
        paned->addWidget(new QLabel("consola"));
        paned->resize(300, 200);
        paned->show();
        // Lets the pending show and layout events run, so that the sash has its final geometry
        // before a test aims at its center.
        QCoreApplication::processEvents();
    }
    // A QSplitter keeps a hidden handle at index 0; the one between the first and second pane is
    // index 1.
    QSplitterHandle* sash() const { return paned->handle(1); }
    // Qt handlers cast an event according to its type, so Enter and the mouse types need their own
    // event classes here; a plain QEvent is enough for Leave.
    void send(QObject* target, QEvent::Type type, QPoint at = {2, 1}) {
        if (type == QEvent::Enter) {
            QEnterEvent event(at, at, at);
            QCoreApplication::sendEvent(target, &event);
        } else if (type == QEvent::Leave) {
            QEvent event(QEvent::Leave);
            QCoreApplication::sendEvent(target, &event);
        } else {
            QMouseEvent event(type, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &event);
        }
    }
};

TEST(EnhancedPanedwindowTest, StyleSwitchesOnlyWhenCrossingTheSash) {
    Paned p;
    ASSERT_NE(p.sash(), nullptr);
    EXPECT_EQ(p.paned->handleWidth(), 4);
    EXPECT_EQ(p.paned->current_style(), "Subtle.TPanedwindow");
    EXPECT_EQ(p.sash()->cursor().shape(), Qt::ArrowCursor);
    QSignalSpy changes(p.paned.get(), &EnhancedPanedwindow::sash_style_changed);

    p.send(p.sash(), QEvent::Enter);
    // Nine moves, x = 3, 10, ... 59, all along the sash: the count must stay at the one change
    // made by Enter.
    for (int x = 3; x < 60; x += 7) p.send(p.sash(), QEvent::MouseMove, {x, 1});
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].toString(), "SubtleHover.TPanedwindow");
    EXPECT_TRUE(p.paned->hovering());
    EXPECT_EQ(p.sash()->cursor().shape(), Qt::SizeVerCursor);

    p.send(p.sash(), QEvent::Leave);
    // Moving over a pane while off the sash changes nothing more.
    p.send(p.paned.get(), QEvent::MouseMove, {10, 10});
    p.send(p.paned.get(), QEvent::MouseMove, {20, 12});
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes[1][0].toString(), "Subtle.TPanedwindow");
    EXPECT_EQ(p.sash()->cursor().shape(), Qt::ArrowCursor);

    // Motion reported by the paned window itself over the sash counts too.
    p.send(p.paned.get(), QEvent::MouseMove, p.sash()->geometry().center());
    EXPECT_EQ(changes.count(), 3);
    EXPECT_TRUE(p.paned->hovering());
}

TEST(EnhancedPanedwindowTest, LeavingThePanedWindowOnTheSashRestoresTheBase) {
    Paned p;
    QSignalSpy changes(p.paned.get(), &EnhancedPanedwindow::sash_style_changed);
    p.send(p.sash(), QEvent::Enter);
    // The sash gets no Leave of its own here, so the paned window's Leave alone has to bring back
    // the base style and cursor.
    p.send(p.paned.get(), QEvent::Leave);
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(p.paned->current_style(), "Subtle.TPanedwindow");
    EXPECT_FALSE(p.paned->hovering());
    EXPECT_EQ(p.sash()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(p.paned->cursor().shape(), Qt::ArrowCursor);
}

TEST(EnhancedPanedwindowTest, WithoutHoverTheSashKeepsItsLook) {
    EnhancedPanedwindow::Options options;
    options.enable_sash_hover = false;
    options.base_style = "Quiet.TPanedwindow";
    Paned p(options);
    QSignalSpy changes(p.paned.get(), &EnhancedPanedwindow::sash_style_changed);
    p.send(p.sash(), QEvent::Enter);
    p.send(p.sash(), QEvent::MouseMove, {5, 1});
    p.send(p.paned.get(), QEvent::MouseMove, p.sash()->geometry().center());
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(p.paned->current_style(), "Quiet.TPanedwindow");
    EXPECT_EQ(p.sash()->cursor().shape(), Qt::ArrowCursor);
}

}  // namespace

int main(int argc, char** argv) { return fiscora::ui_testing::run(argc, argv); }
