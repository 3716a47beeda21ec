// Window services on real widgets: sizing applied to a window, column fitting
// with its coalescing delay and truncation tooltips, scroll areas, the progress
// window, the help dialog and safe modal children. Runs offscreen.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QTextEdit>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "fiscora/views/app_shell_services.h"
#include "fiscora/views/base_geometry_mixin.h"
#include "ui_test_env.h"

using fiscora::BaseGeometryMixin;
using fiscora::GeometryRequest;
namespace ui = fiscora::ui_testing;

namespace {

// Builds a one-column model owned by the given object, so it goes away with the view under test.
// When child is given, the first top row gets a "nested" row that holds the child text, which puts
// that text at level 2. The top list must then have at least one entry, because item(0) is used
// directly.
QStandardItemModel* make_rows(QObject* owner, const QStringList& top, const QString& child = {}) {
    auto* model = new QStandardItemModel(owner);
    for (const QString& text : top) model->appendRow(new QStandardItem(text));
    if (!child.isEmpty()) {
        auto* nested = new QStandardItem("nested");
        nested->appendRow(new QStandardItem(child));
        model->item(0)->appendRow(nested);
    }
    return model;
}

// Expected values come from compute_window_geometry fed with the same window's screen size, so the
// test holds on whatever screen the run provides and checks only that the widget receives what was
// computed.
TEST(BaseGeometryTest, SizingAppliesTheComputedGeometryOnTheWindowsScreen) {
    BaseGeometryMixin mixin(&fiscora::Session::instance());
    QWidget window;
    const QSize screen = BaseGeometryMixin::_get_root_window_screen_size(&window);
    for (const GeometryRequest& request :
         {GeometryRequest{.preset = "small", .width = 600, .height = 280}, GeometryRequest{.preset = "medium"}}) {
        // One widget takes both requests in turn, so the second also has to replace the minimum
        // size that the first one left behind.
        mixin.set_geometry_position(&window, request);
        const auto expected = fiscora::compute_window_geometry({screen.width(), screen.height()}, request);
        EXPECT_EQ(window.geometry(),
                  QRect(expected.frame.x, expected.frame.y, expected.frame.width, expected.frame.height));
        EXPECT_EQ(window.minimumSize(), QSize(expected.min_width, expected.min_height));
    }
    mixin.set_geometry_position(&window, {.preset = "full"});
    EXPECT_TRUE(window.isMaximized());
}

// Covers the whole life of a column-fit request: merging, measuring, widening the surrounding grid
// column, then the grow-only and capped forms.
TEST(BaseGeometryTest, BurstOfAutosizeRequestsMeasuresOnce) {
    BaseGeometryMixin mixin;
    QWidget holder;
    auto* grid = new QGridLayout(&holder);
    auto* tree_in_grid = new QTreeView;
    grid->addWidget(new QLabel("Períodos"), 0, 0);
    grid->addWidget(tree_in_grid, 0, 1);
    QTreeView& tree = *tree_in_grid;
    tree.setModel(make_rows(&tree, {"short", QString(60, 'W')}, QString(62, 'W')));
    tree.expandAll();
    tree.header()->setStretchLastSection(false);  // the only column would otherwise fill the list
    // Starts far narrower than the texts, so a width equal to the expected one can only come from
    // the fitting.
    tree.setColumnWidth(0, 50);
    for (int i = 0; i < 3; ++i) mixin.schedule_treeview_column_autosize(&tree, 0, 40);
    // The event loop has not run since the three calls, so a count of 0 shows that they only
    // schedule work.
    EXPECT_EQ(mixin.autosize_runs(), 0);
    // Three times the 40 ms delay. Separate timers for the three requests would all have fired by
    // now and left the count at 3.
    QTest::qWait(120);
    EXPECT_EQ(mixin.autosize_runs(), 1);

    // The nested row (level 2, 20 pixels per level) is the widest.
    const QFontMetrics metrics(tree.font());
    // The 62-letter row gets 2 * 20 + 24 = 64 pixels on top of its text width. The 60-letter row
    // sits at level 0 and has a shorter text, so it cannot be the widest.
    const int expected = metrics.horizontalAdvance(QString(62, 'W')) + 2 * 20 + 24;
    EXPECT_EQ(tree.columnWidth(0), expected);
    EXPECT_EQ(grid->columnMinimumWidth(1), expected) << "the list's grid column keeps the width";

    // Grow-only keeps a wider column; a cap cuts it.
    tree.setColumnWidth(0, expected + 300);
    // A delay of 0 still goes through the event loop, hence the short wait before the width is
    // read.
    mixin.schedule_treeview_column_autosize(&tree, 0, 0, true);
    QTest::qWait(30);
    EXPECT_EQ(tree.columnWidth(0), expected + 300);
    // The content has not changed and still measures to the expected width, so only the cap can
    // bring the column to 200.
    mixin.schedule_treeview_column_autosize(&tree, 0, 0, false, 200);
    QTest::qWait(30);
    EXPECT_EQ(tree.columnWidth(0), 200);
    // One run for the burst of three plus one for each of the two later requests.
    EXPECT_EQ(mixin.autosize_runs(), 3);
}

// The list is deleted while its request is still waiting. The wait then goes past the 10 ms delay,
// so the request comes due with its target gone and must be dropped before it counts as a run.
TEST(BaseGeometryTest, AutosizeOfAListClosedMeanwhileDoesNothing) {
    BaseGeometryMixin mixin;
    auto* tree = new QTreeView;
    tree->setModel(make_rows(tree, {"row"}));
    mixin.schedule_treeview_column_autosize(tree, 0, 10);
    delete tree;
    QTest::qWait(40);
    EXPECT_EQ(mixin.autosize_runs(), 0);
}

// Looks the tooltip up by object name; the tests read null as no tooltip on screen.
QLabel* shown_tooltip() { return ui::shown_window<QLabel>("treeview_tooltip"); }

// Sends the move to the viewport, where item views receive their mouse events. sendEvent delivers
// at once, so the handlers have run when this returns and only the tooltip delay is left to wait
// for. The row must be laid out, or its rectangle has no useful centre.
void move_over(QTreeView& tree, const QModelIndex& index) {
    const QPoint pos = tree.visualRect(index).center();
    QMouseEvent move(QEvent::MouseMove, pos, tree.viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(tree.viewport(), &move);
}

TEST(BaseGeometryTest, TooltipShowsTheFullTextOfRowsThatAreCutOff) {
    QTreeView tree;
    const QString long_text = "Distribuidora de Productos Alimenticios del Pacífico, Sociedad Anónima de Capital Variable";
    tree.setModel(make_rows(&tree, {"Corto", long_text}));
    // At 200 pixels "Corto" fits and the long company name does not, which gives one row for each
    // outcome.
    tree.setColumnWidth(0, 200);
    tree.resize(260, 200);
    tree.show();
    // Row rectangles are read by move_over, so the view has to be laid out on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    BaseGeometryMixin::_enable_treeview_tooltips(&tree, 50);
    BaseGeometryMixin::_enable_treeview_tooltips(&tree, 50);  // a second call adds nothing

    move_over(tree, tree.model()->index(0, 0));
    // Twice the 50 ms tooltip delay, so a tooltip that was going to appear would be there by now.
    QTest::qWait(100);
    EXPECT_EQ(shown_tooltip(), nullptr) << "a row that fits gets no tooltip";

    move_over(tree, tree.model()->index(1, 0));
    QTest::qWait(100);
    QLabel* tip = shown_tooltip();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->text(), long_text);
    ui::save_screenshot(tip, "treeview_tooltip");

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), tree.viewport()->mapToGlobal(QPoint(5, 5)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // No wait follows: the tooltip has to be gone by the time the press has been delivered.
    QCoreApplication::sendEvent(tree.viewport(), &press);
    EXPECT_EQ(shown_tooltip(), nullptr) << "a click removes the tooltip";
    // The row was forgotten, so moving over it again shows the tooltip again.
    move_over(tree, tree.model()->index(1, 0));
    QTest::qWait(100);
    EXPECT_NE(shown_tooltip(), nullptr);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(tree.viewport(), &leave);
    EXPECT_EQ(shown_tooltip(), nullptr);
}

// Stands in for the wizard: form is what the container code sees as the active form, null until a
// test sets it, and placements counts the requests to position the next button again.
class FakeWizard : public fiscora::WizardHooks {
public:
    QWidget* form = nullptr;
    int placements = 0;
    QWidget* _active_form() const override { return form; }
    void _schedule_next_button_position() override { ++placements; }
};

TEST(BaseGeometryTest, ScrollableContainerScrollsByWheelStepsAndTellsTheWizard) {
    FakeWizard wizard;
    // The wizard is declared before the mixin and so destroyed after it, which keeps the hook
    // valid for the mixin's whole life.
    BaseGeometryMixin mixin(nullptr, &wizard);
    QWidget form;
    wizard.form = &form;
    form.resize(300, 200);
    QWidget* inner = mixin.create_scrollable_container(&form, "form");
    auto* column = new QVBoxLayout(inner);
    // Forty labels need far more height than the 200-pixel form, so the scroll bar gets a range to
    // move in.
    for (int i = 0; i < 40; ++i) column->addWidget(new QLabel(QString("Campo %1").arg(i)));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::qWait(20);
    EXPECT_GT(wizard.placements, 0) << "the inner frame's resize reaches the wizard";

    const auto& parts = mixin.scrollable_containers().at("form");
    ASSERT_TRUE(parts.canvas && parts.scrollbar);
    EXPECT_EQ(parts.inner_frame.data(), inner);
    EXPECT_EQ(inner->width(), parts.canvas->viewport()->width()) << "the inner frame takes the canvas width";
    QScrollBar* bar = parts.scrollbar;
    ASSERT_GT(bar->maximum(), 0);
    // The pixel delta is left empty, so only the angle delta counts; 120 is one notch of an
    // ordinary mouse wheel.
    const auto wheel = [&](int delta) {
        const QPointF at(10, 10);
        QWheelEvent event(at, parts.canvas->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(parts.canvas->viewport(), &event);
    };
    wheel(-120);
    EXPECT_EQ(bar->value(), bar->singleStep()) << "a negative delta scrolls one unit down";
    wheel(-120);
    // Two steps down and one up end at one step, which shows that both directions move by the same
    // amount.
    wheel(120);
    EXPECT_EQ(bar->value(), bar->singleStep());

    // Another form is active: the hook is left alone.
    QWidget other;
    wizard.form = &other;
    const int before = wizard.placements;
    // The same kind of resize reached the wizard earlier. Here only the active form differs, so an
    // unchanged count comes from that check.
    inner->resize(inner->width(), inner->height() + 50);
    EXPECT_EQ(wizard.placements, before);

    mixin.remove_scrollable_container("no-such-key");
    EXPECT_EQ(mixin.scrollable_containers().size(), 1u);
    mixin.remove_scrollable_container("form");
    EXPECT_TRUE(mixin.scrollable_containers().empty());
    // Read straight after the removal with no event loop turn between, so the scroll area must
    // leave the form during the call itself.
    EXPECT_EQ(form.findChild<QScrollArea*>(), nullptr);
    EXPECT_THROW(mixin.create_scrollable_container(&form, "x", "horizontal"), std::invalid_argument);
}

TEST(BaseGeometryTest, ProgressWindowIsModalAndClosesOnHide) {
    QWidget parent;
    parent.resize(900, 600);
    parent.show();
    auto progress = BaseGeometryMixin::show_progress_window(&parent, "Procesando", "Verificando documentos con MH...",
                                                            &fiscora::Session::instance(),
                                                            QString("Esto puede tardar unos minutos"));
    ASSERT_TRUE(progress.window);
    EXPECT_TRUE(progress.window->isVisible());
    EXPECT_EQ(progress.window->windowModality(), Qt::WindowModal);
    EXPECT_EQ(progress.window->size(), QSize(460, 185));
    // Minimum and maximum both at 0 make QProgressBar show a busy indicator instead of a
    // percentage.
    EXPECT_EQ(progress.progress_bar->maximum(), 0) << "indeterminate";
    progress.message->setText("Verificando 3 de 10...");
    QTest::qWait(30);
    ui::save_screenshot(progress.window, "progress_window");
    BaseGeometryMixin::hide_progress_window(progress);
    QTest::qWait(10);
    // deleteLater only posts an event. Flushing those events here makes sure the destruction has
    // happened before the window pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(progress.window) << "the window is destroyed";
    BaseGeometryMixin::hide_progress_window(progress);  // twice is harmless

    auto plain = BaseGeometryMixin::show_progress_window(&parent, "Procesando", "Un momento", nullptr);
    // This call passes neither a session nor the extra note and gets a height of 160; the call
    // with both got 185.
    EXPECT_EQ(plain.window->size(), QSize(460, 160));
    BaseGeometryMixin::hide_progress_window(plain);
}

TEST(BaseGeometryTest, HelpDialogShowsTheTrimmedMessageAndClosesOnEscapeReturnAndOk) {
    BaseGeometryMixin mixin(&fiscora::Session::instance());
    QWidget parent;
    parent.show();
    const QString body = "Cómo importar documentos:\n\n1. Abra la ventana de importación.\n2. Elija los archivos JSON.";
    for (const char* how : {"escape", "return", "ok"}) {
        // The padding mixes newlines and spaces at both ends, while the blank line inside the body
        // has to survive. The QPointer turns null when the dialog is destroyed, which the last
        // check of the loop relies on.
        QPointer<QDialog> dialog = mixin.show_help_dialog(&parent, "Ayuda", "\n\n  " + body + "\n  \n");
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        EXPECT_EQ(dialog->findChild<QTextEdit*>("help_text")->toPlainText(), body);
        if (std::string(how) == "ok") {
            ui::save_screenshot(dialog, "help_dialog");
            QTest::mouseClick(dialog->findChild<QPushButton*>("help_ok"), Qt::LeftButton);
        } else {
            // The key goes to the widget that holds the focus, not to the dialog, so closing has
            // to work from where the focus starts.
            QTest::keyClick(dialog->focusWidget(), std::string(how) == "escape" ? Qt::Key_Escape : Qt::Key_Return);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(dialog) << how;
    }
}

TEST(BaseGeometryTest, ModalChildComesBackWhenItsParentIsRestored) {
    QWidget parent;
    parent.resize(800, 500);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    int other_events = 0;
    // An unrelated filter on the same parent. It shows later that removing the child's handlers
    // leaves those of others in place.
    struct Counter : QObject {
        int* count;
        explicit Counter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::WindowStateChange) ++*count;
            // False lets the event go on to the other filters and to the parent itself.
            return false;
        }
    } counter(&other_events);
    parent.installEventFilter(&counter);

    auto* child = new QDialog(&parent);
    child->setWindowModality(Qt::WindowModal);
    BaseGeometryMixin::register_safe_transient(child, &parent);
    child->show();
    parent.showMinimized();
    child->hide();  // what a window manager does to a transient of a minimised window
    parent.showNormal();
    QTest::qWait(20);
    EXPECT_TRUE(child->isVisible());
    EXPECT_FALSE(child->isMinimized());

    delete child;  // its handlers leave; the parent's own stay
    // Drops the changes counted while the child existed, so the final check sees only those after
    // its deletion.
    other_events = 0;
    parent.showMinimized();
    parent.showNormal();
    QTest::qWait(10);
    EXPECT_GT(other_events, 0);
}

TEST(BaseGeometryTest, ShowOnTopRestoresAndRaisesWithoutStayingOnTop) {
    QWidget window;
    window.show();
    window.showMinimized();
    BaseGeometryMixin::show_on_top(&window);
    QTest::qWait(10);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
    // Raising a window by means of this flag would leave it above all others if the flag were not
    // taken off again.
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    BaseGeometryMixin::show_on_top(nullptr);  // an absent window is skipped
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
