/*
 * Places, maximises and raises windows, and supplies shared widgets such as scroll containers,
 * progress windows and help dialogs. Sizes come from the window geometry functions; this code
 * gathers the screen and font measurements they need and applies their results to Qt widgets.
 * Event filters carry the lasting behaviour: children returning with their parent, list tooltips
 * and wheel scrolling. Much of the work is deferred to timers, so guarded pointers and Qt
 * parenthood decide what may still run after a widget has gone. The mixin itself keeps the pending
 * autosize timers and the registered scroll containers.
 */
#include "fiscora/views/base_geometry_mixin.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include "fiscora/font_manager.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/keyboard_utils.h"
#include "fiscora/views/app_shell_services.h"
#include "fiscora/views/icon_utils.h"
#include "fiscora/views/theme.h"

namespace fiscora {
namespace {

std::shared_ptr<spdlog::logger> log() { return root_logger(); }

ScreenRect rect_of(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

// Applies the computed geometry; the minimum is cleared first so a smaller
// frame is never refused because of an earlier minimum.
void apply_geometry(QWidget* window, const GeometryRequest& request, const SizePresets& presets) {
    const QSize screen = BaseGeometryMixin::_get_root_window_screen_size(window);
    const WindowGeometry g =
        compute_window_geometry({screen.width(), screen.height()}, request, rect_of(window->geometry()), presets);
    window->setMinimumSize(0, 0);
    window->setGeometry(g.frame.x, g.frame.y, g.frame.width, g.frame.height);
    window->setMinimumSize(g.min_width, g.min_height);
}

// Brings a safe transient child back when its parent window returns.
class SafeTransientFilter : public QObject {
public:
    // The filter belongs to the child but watches the parent, and it stores the parent's present
    // state so that the first state change has something to be compared with.
    SafeTransientFilter(QWidget* child, QWidget* parent)
        : QObject(child), child_(child), parent_(parent), parent_state_(parent->windowState()) {}

    // Returns false on every path, so the parent window still handles its own events.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent_) return false;
        try {
            switch (event->type()) {
                case QEvent::Hide:
                    _on_unmap();
                    break;
                case QEvent::Show:
                case QEvent::WindowActivate:
                    _restore_later();
                    break;
                case QEvent::WindowStateChange: {
                    const Qt::WindowStates state = parent_ ? parent_->windowState() : Qt::WindowNoState;
                    if (state & Qt::WindowMinimized) {
                        // Minimising does not have to arrive as a Hide event, so the modal state
                        // is recorded here as well.
                        _on_unmap();
                    } else if (parent_state_ & Qt::WindowMinimized) {
                        // Only a change out of the minimised state counts; going from maximised to
                        // normal leaves the child alone.
                        _restore_later();
                    }
                    // Stored after the comparison, because the branch above needs the previous
                    // state.
                    parent_state_ = state;
                    break;
                }
                default:
                    break;
            }
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_DEBUG(log(), "safe transient handler failed: {}", error.what());
        }
        return false;
    }

private:
    void _on_unmap() {
        // Remembers whether the child, or a dialog inside it, was the active modal window when the
        // parent went away. _restore_later uses this to decide about a child that is no longer
        // visible.
        QWidget* modal = QApplication::activeModalWidget();
        had_grab_ = child_ && modal != nullptr && (modal == child_ || child_->isAncestorOf(modal));
    }

    void _restore_later() {
        // A zero timer runs once the current event has been handled, when the parent's own change
        // is complete. With this as its context, a pending call is dropped if the filter is
        // destroyed along with the child.
        QTimer::singleShot(0, this, [this] {
            // A hidden child stays hidden unless it held the modal state when the parent left;
            // otherwise each return of the parent would reopen windows that were hidden on
            // purpose.
            if (!child_ || !child_->isVisible()) {
                if (!child_ || !had_grab_) return;
            }
            child_->setWindowState((child_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
            child_->show();
            child_->raise();
            // A child shown without activation (a toast) only follows the parent;
            // taking the focus would steal it from the window the user works in.
            if (!child_->testAttribute(Qt::WA_ShowWithoutActivating)) {
                child_->activateWindow();
                child_->setFocus(Qt::ActiveWindowFocusReason);
            }
            // Used up by one restore, so a child hidden later is not brought back by an old
            // record.
            had_grab_ = false;
        });
    }

    QPointer<QWidget> child_;
    QPointer<QWidget> parent_;
    Qt::WindowStates parent_state_;
    bool had_grab_ = false;
};

// Truncation tooltips of a list's tree column.
class TreeTooltipFilter : public QObject {
public:
    TreeTooltipFilter(QTreeView* tree, int delay_ms) : QObject(tree), tree_(tree) {
        // Single shot: each newly entered row starts the delay afresh, and the tip appears once
        // when it runs out.
        timer_.setSingleShot(true);
        timer_.setInterval(delay_ms);
        connect(&timer_, &QTimer::timeout, this, [this] { _show(); });
    }
    // The tip has no Qt parent, so nothing else would delete it when the list goes away.
    ~TreeTooltipFilter() override { delete tip_; }

    // The events are only observed, so selection and scrolling in the list work as before.
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseMove:
                _on_motion(static_cast<QMouseEvent*>(event));
                break;
            case QEvent::Leave:
            case QEvent::MouseButtonPress:
            case QEvent::Wheel:
                _hide(true);
                break;
            default:
                break;
        }
        return false;
    }

private:
    void _on_motion(QMouseEvent* event) {
        if (!tree_) return;
        const QPoint pos = event->position().toPoint();
        // Whichever column the pointer is over, the tip concerns the text in the row's first
        // column.
        const QModelIndex row = tree_->indexAt(pos).siblingAtColumn(0);
        // Movement within the same row changes nothing, so a running delay is not restarted and a
        // visible tip does not flicker.
        if (row == current_) return;
        _hide(false);
        // Recorded before the checks below, so a row that needs no tip is not measured again on
        // each movement.
        current_ = row;
        if (!row.isValid()) return;
        const QString text = row.data(Qt::DisplayRole).toString();
        if (text.isEmpty()) return;
        const QRect cell = tree_->visualRect(row);
        if (cell.isValid() && tree_->viewport()->rect().intersects(cell)) {
            const int width = QFontMetrics(tree_->font()).horizontalAdvance(text);
            // 40 pixels of the cell are not counted as room for text. In a cell of 200 pixels a
            // text of 150 fits and gets no tip, while one of 170 does.
            if (width <= cell.width() - 40) return;
        }
        text_ = text;
        // Kept in screen coordinates because the tip is a top-level window; it opens where the
        // pointer entered the row, shifted by 15 pixels each way.
        anchor_ = tree_->viewport()->mapToGlobal(pos);
        timer_.start();
    }

    void _show() {
        // The list may have been destroyed during the delay, and a tip already on screen must not
        // be replaced without being deleted.
        if (tip_ || !tree_) return;
        tip_ = new QLabel(text_, nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        tip_->setObjectName("treeview_tooltip");
        tip_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        set_bootstyle(tip_, "inverse-secondary");
        tip_->setContentsMargins(6, 4, 6, 4);
        tip_->ensurePolished();  // the style sheet's font decides the size
        tip_->adjustSize();
        tip_->move(anchor_ + QPoint(15, 15));
        tip_->show();
    }

    void _hide(bool forget_row) {
        // Stopping the timer matters as much as deleting the tip: a delay still running would show
        // the text of a row the pointer has left.
        timer_.stop();
        delete tip_;
        tip_ = nullptr;
        // After a leave, click or wheel step, coming back to the same row has to count as a new
        // entry. Plain movement passes false, since it sets the new row itself straight after.
        if (forget_row) current_ = QPersistentModelIndex();
    }

    QPointer<QTreeView> tree_;
    QTimer timer_;
    QPointer<QLabel> tip_;
    // A persistent index follows its row when others are inserted or removed, and turns invalid
    // when the row itself is removed.
    QPersistentModelIndex current_;
    QString text_;
    QPoint anchor_;
};

// Wheel steps of a scroll area by the platform's rule, and the wizard's hook
// when the inner frame changes size.
class ScrollAreaFilter : public QObject {
public:
    // One filter serves two objects, the viewport for wheel events and the inner frame for
    // resizes, and the canvas owns it.
    ScrollAreaFilter(QScrollArea* area, QWidget* inner, std::function<void()> on_inner_resize)
        : QObject(area), area_(area), inner_(inner), on_inner_resize_(std::move(on_inner_resize)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == inner_ && event->type() == QEvent::Resize) {
            if (on_inner_resize_) on_inner_resize_();
            // Not consumed: the inner frame still needs its own resize event.
            return false;
        }
        if (event->type() == QEvent::Wheel && area_) {
            const auto* wheel = static_cast<QWheelEvent*>(event);
            const int units = PlatformKeyboardManager::get_scroll_units_from_event(
                WheelEvent{std::nullopt, wheel->angleDelta().y()});
            QScrollBar* bar = area_->verticalScrollBar();
            // With the single step of 20 set in create_scrollable_container, 3 units move the
            // content by 60 pixels. The scroll bar itself keeps the value within its range.
            bar->setValue(bar->value() + units * bar->singleStep());
            // Consumed, or the scroll area would handle the same wheel step again and move twice.
            return true;
        }
        return false;
    }

private:
    QPointer<QScrollArea> area_;
    QPointer<QWidget> inner_;
    std::function<void()> on_inner_resize_;
};

// Walks the model depth first and adds one entry per row. Children are included whether or not
// their parent is expanded, so opening a branch later does not cut off texts. The cost grows with
// the whole model, not with the visible rows.
void collect_rows(const QAbstractItemModel* model, const QModelIndex& parent, int level, const QFontMetrics& metrics,
                  std::vector<MeasuredRow>& rows) {
    const int count = model->rowCount(parent);
    for (int r = 0; r < count; ++r) {
        const QModelIndex index = model->index(r, 0, parent);
        rows.push_back({metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()), level});
        // Children sit one level deeper; fitted_column_width turns the level into indentation.
        if (model->hasChildren(index)) collect_rows(model, index, level + 1, metrics, rows);
    }
}

}  // namespace

// Neither pointer is owned, and both are tested for null before use. They must outlive this
// object.
BaseGeometryMixin::BaseGeometryMixin(Session* session, WizardHooks* wizard) : session_(session), wizard_(wizard) {}

BaseGeometryMixin::~BaseGeometryMixin() {
    // The timers' callbacks use this object, so they must not outlive it. A timer belongs to its
    // list and may already be gone; the guarded pointer is then null and the delete does nothing.
    for (auto& [key, timer] : autosize_jobs_) delete timer.data();
}

QSize BaseGeometryMixin::_get_root_window_screen_size(const QWidget* window) {
    // Climbs to the outermost window, so a dialog is sized for the screen of the root window it
    // belongs to, not for the one it happens to be on.
    const QWidget* top = window ? window->window() : nullptr;
    while (top != nullptr && top->parentWidget() != nullptr) top = top->parentWidget()->window();
    QScreen* screen = top ? top->screen() : nullptr;
    // Covers a null window and a window without a screen; the primary screen is then used.
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) throw std::runtime_error("No root window with winfo_screenwidth found");
    // This is the whole screen, including space taken by task bars or docks, which is why the
    // sizing subtracts margins.
    return screen->geometry().size();
}

void BaseGeometryMixin::set_geometry_position(QWidget* window, const GeometryRequest& request,
                                              const SizePresets& presets) const {
    if (window == nullptr) return;
    if (request.preset == "full") {
        if (session_) apply_session_icons(window, *session_);
        // Margins of 100 x 100 cannot be told apart from margins left unset, so they count as not
        // given and the maximise defaults apply. If either one differs, both are passed on as they
        // are: 100 and 50 arrive as 100 and 50.
        const bool default_margins =
            request.margin_width == SAFE_MARGIN_WIDTH && request.margin_height == SAFE_MARGIN_HEIGHT;
        _maximize_window(window, default_margins ? std::nullopt : std::optional(request.margin_width),
                         default_margins ? std::nullopt : std::optional(request.margin_height));
        // The preset "full" ignores the requested size and position; only the margins were used.
        return;
    }
    apply_geometry(window, request, presets);
    if (session_) apply_session_icons(window, *session_);
}

void BaseGeometryMixin::_maximize_window(QWidget* window, std::optional<int> margin_width,
                                         std::optional<int> margin_height) {
    if (window == nullptr) return;
    try {
        // Only the minimised flag is cleared, so the other window states are kept.
        if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        if (current_host_system() == HostSystem::MacOS) {
            const QSize screen = _get_root_window_screen_size(window);
            const WindowGeometry g =
                compute_maximized_geometry({screen.width(), screen.height()},
                                           margin_width.value_or(MACOS_MAXIMIZE_MARGIN_WIDTH),
                                           margin_height.value_or(MACOS_MAXIMIZE_MARGIN_HEIGHT));
            // Cleared before the new frame is set, for the same reason as in apply_geometry: an
            // earlier, larger minimum would override the computed size.
            window->setMinimumSize(0, 0);
            window->setGeometry(g.frame.x, g.frame.y, g.frame.width, g.frame.height);
            window->setMinimumSize(g.min_width, g.min_height);
            QPointer<QWidget> guard(window);
            // Raised again after pending events have been handled, with a guard in case the window
            // is destroyed first.
            QTimer::singleShot(0, window, [guard] {
                if (guard) guard->raise();
            });
            return;
        }
        // Outside macOS the window system picks the maximised size and the margins go unused. The
        // minimum applies once the user restores the window.
        window->setMinimumSize(MAXIMIZED_MIN_WIDTH, MAXIMIZED_MIN_HEIGHT);
        window->showMaximized();
    } catch (const std::runtime_error&) {
        // This handler must stand before the next one: a runtime_error is also a std::exception
        // and would otherwise be logged and dropped.
        throw;  // no screen: the caller's fault, as with sizing
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_DEBUG(log(), "maximize failed: {}", error.what());
    }
}

// Ties the child to the parent's top-level window, whichever widget inside it was passed. Each
// call installs another filter, so one call per child is enough.
void BaseGeometryMixin::register_safe_transient(QWidget* child, QWidget* parent) {
    if (child == nullptr || parent == nullptr) return;
    QWidget* parent_window = parent->window();
    if (child->parentWidget() == nullptr) {
        // A parentless window: tell the window system whose child it is.
        child->winId();
        // windowHandle() is null until a native window exists, and asking for winId() creates one
        // on each side.
        parent_window->winId();
        if (child->windowHandle() && parent_window->windowHandle()) {
            child->windowHandle()->setTransientParent(parent_window->windowHandle());
        }
    }
    // The filter is a child of the child window, so it leaves the parent with it.
    parent_window->installEventFilter(new SafeTransientFilter(child, parent_window));
}

void BaseGeometryMixin::schedule_treeview_column_autosize(QTreeView* tree, int column, std::optional<int> delay_ms,
                                                          bool grow_only, std::optional<int> max_width,
                                                          bool tooltips) {
    if (tree == nullptr) return;
    if (tooltips) _enable_treeview_tooltips(tree);
    const auto key = std::make_pair(tree, column);
    // A job still waiting for the same list and column is replaced, so a burst of calls while rows
    // are being filled ends in one run, counted from the last call.
    if (auto it = autosize_jobs_.find(key); it != autosize_jobs_.end()) {
        delete it->second.data();
        autosize_jobs_.erase(it);
    }
    // Owned by the list, so a list destroyed during the delay takes its timer along.
    auto* timer = new QTimer(tree);
    timer->setSingleShot(true);
    QPointer<QTreeView> guard(tree);
    QObject::connect(timer, &QTimer::timeout, timer, [this, guard, key, column, grow_only, max_width, timer] {
        // Removed before the work starts, so the map holds only waiting jobs and a new request for
        // this column gets a fresh entry.
        autosize_jobs_.erase(key);
        // The timer is still delivering its signal here, so it is deleted later and not at once.
        timer->deleteLater();
        if (guard) _run_autosize(guard, column, grow_only, max_width);
    });
    autosize_jobs_[key] = timer;
    timer->start(delay_ms.value_or(default_autosize_delay_ms()));
}

void BaseGeometryMixin::_run_autosize(QTreeView* tree, int column, bool grow_only, std::optional<int> max_width) {
    try {
        // Passing true measures without changing the column, because grow-only still has to
        // compare the result with the present width. Fitted 200 against a present 260 stays 260.
        const int fitted = autosize_treeview_column(tree, column, true);
        const int width = autosize_target_width(fitted, tree->columnWidth(column), grow_only, max_width);
        tree->setColumnWidth(column, width);
        QWidget* holder = tree->parentWidget();
        // In a grid layout the list's grid column must widen too, or the layout could squeeze the
        // list below its new column width. A list with another layout, or with no parent, skips
        // this.
        if (auto* grid = holder ? qobject_cast<QGridLayout*>(holder->layout()) : nullptr) {
            const int index = grid->indexOf(tree);
            // indexOf gives -1 when the layout does not hold the list directly.
            if (index >= 0) {
                int row = 0, col = 0, row_span = 0, col_span = 0;
                grid->getItemPosition(index, &row, &col, &row_span, &col_span);
                grid->setColumnMinimumWidth(col, width);
            }
        }
    } catch (const std::exception& error) {
        // An exception stops here because this runs from a timer, where no caller could handle it.
        SPDLOG_LOGGER_ERROR(log(), "Failed to autosize treeview column {} for {}: {}", column,
                            tree->objectName().toStdString(), error.what());
    }
}

int BaseGeometryMixin::autosize_treeview_column(QTreeView* tree, int column, bool return_size) {
    ++autosize_runs_;
    std::vector<MeasuredRow> rows;
    // Without a list or a model there are no rows, and the result is the smallest fitted width,
    // 150.
    if (tree != nullptr && tree->model() != nullptr) {
        collect_rows(tree->model(), tree->rootIndex(), 0, QFontMetrics(_get_treeview_measure_font(tree)), rows);
    }
    const int width = fitted_column_width(rows, column == TREE_COLUMN);
    if (!return_size && tree != nullptr) tree->setColumnWidth(column, width);
    return width;
}

QFont BaseGeometryMixin::_get_treeview_measure_font(const QTreeView* tree) const {
    // Measuring with the list's own font makes the width match what is drawn; the session's font
    // only stands in when there is no list.
    if (tree != nullptr) return tree->font();
    Session& session = session_ ? *session_ : Session::instance();
    return *session.font_manager().get_font("normal");
}

void BaseGeometryMixin::_enable_treeview_tooltips(QTreeView* tree, int delay_ms) {
    // The mark on the list keeps repeated autosize requests from installing a second filter, which
    // would show a second tip.
    if (tree == nullptr || tree->property("fiscora_tooltips").toBool()) return;
    tree->setProperty("fiscora_tooltips", true);
    tree->setMouseTracking(true);
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed. The events arrive at the viewport, which is why the filter is installed there.
    tree->viewport()->setMouseTracking(true);
    tree->viewport()->installEventFilter(new TreeTooltipFilter(tree, delay_ms));
}

// Builds a vertical scroll area inside parent and returns the inner frame, to which the caller
// adds its content. The parent must not be null, since its layout is used directly.
QWidget* BaseGeometryMixin::create_scrollable_container(QWidget* parent, const std::string& key,
                                                        std::string_view orientation) {
    // Checked before anything is created, so a refused call leaves the parent unchanged.
    if (orientation != "vertical") {
        throw std::invalid_argument("create_scrollable_container currently supports only vertical orientation");
    }
    auto* canvas = new QScrollArea(parent);
    canvas->setObjectName("scrollable_canvas");
    canvas->setFrameShape(QFrame::NoFrame);
    // The inner frame follows the canvas width, which is why the horizontal scroll bar can stay
    // off.
    canvas->setWidgetResizable(true);  // the inner frame takes the canvas width
    canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    canvas->verticalScrollBar()->setSingleStep(20);
    auto* inner = new QWidget;
    inner->setObjectName("scrollable_inner_frame");
    canvas->setWidget(inner);

    if (parent->layout() == nullptr) {
        auto* grid = new QGridLayout(parent);
        grid->setContentsMargins(0, 0, 0, 0);
    }
    // In a grid the canvas takes cell 0, 0 and all spare space goes to that row and column; other
    // layouts simply get it appended.
    if (auto* grid = qobject_cast<QGridLayout*>(parent->layout())) {
        grid->addWidget(canvas, 0, 0);
        grid->setRowStretch(0, 1);
        grid->setColumnStretch(0, 1);
    } else {
        parent->layout()->addWidget(canvas);
    }

    QPointer<QWidget> parent_guard(parent);
    auto* filter = new ScrollAreaFilter(canvas, inner, [this, parent_guard] {
        // The wizard is asked on each resize, so only the form shown at that moment moves the Next
        // button; content changing in a hidden form has no effect. The callback uses this mixin,
        // which must therefore be alive whenever the inner frame resizes.
        if (wizard_ != nullptr && parent_guard && wizard_->_active_form() == parent_guard.data()) {
            wizard_->_schedule_next_button_position();
        }
    });
    inner->installEventFilter(filter);
    canvas->viewport()->installEventFilter(filter);

    // An empty key is replaced by a name made from the parent's address, which differs between
    // parents that exist at the same time. To remove such a container later, the caller has to
    // rebuild that name, so a key is simpler.
    const std::string name =
        key.empty() ? "scrollable_" + std::to_string(reinterpret_cast<std::uintptr_t>(parent)) : key;
    containers_[name] = {canvas, canvas->verticalScrollBar(), inner, parent};
    return inner;
}

void BaseGeometryMixin::remove_scrollable_container(const std::string& key) {
    const auto it = containers_.find(key);
    // An unknown key is ignored, so removing a container twice does nothing the second time.
    if (it == containers_.end()) return;
    delete it->second.canvas.data();  // takes the scroll bar and the inner frame with it
    containers_.erase(it);
}

ProgressWindow BaseGeometryMixin::show_progress_window(QWidget* parent, const QString& title, const QString& message,
                                                       Session* session, const std::optional<QString>& tagline) {
    // With no session given, the parent's window chain supplies it, and a null parent leads to the
    // process-wide one.
    Session& fonts_session = session ? *session : session_of(parent);
    auto* window = new QDialog(parent);
    window->setObjectName("progress_window");
    // Closing through hide_progress_window therefore also deletes the label and the bar.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    // Blocks the parent window but leaves unrelated windows usable.
    window->setWindowModality(Qt::WindowModal);
    apply_icon_to_window(window, fonts_session.ICON_PHOTO_PATH());
    if (parent) register_safe_transient(window, parent);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(36, 24, 36, 28);
    layout->setSpacing(0);
    auto* label = new QLabel(message, window);
    label->setObjectName("progress_message");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFixedWidth(380);
    label->setFont(*fonts_session.font_manager().get_font("large"));
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    if (tagline) {
        auto* tag = new QLabel(*tagline, window);
        tag->setObjectName("progress_tagline");
        tag->setAlignment(Qt::AlignCenter);
        tag->setWordWrap(true);
        tag->setFixedWidth(380);
        tag->setFont(*fonts_session.font_manager().get_font("normal"));
        set_bootstyle(tag, "info");
        layout->addWidget(tag, 0, Qt::AlignHCenter);
        layout->addSpacing(14);
    }
    layout->addSpacing(8);
    auto* bar = new QProgressBar(window);
    bar->setObjectName("progress_bar");
    bar->setRange(0, 0);  // indeterminate: the style animates it
    bar->setTextVisible(false);
    bar->setFixedWidth(380);
    set_bootstyle(bar, "info");
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    const int height = tagline ? 185 : 160;
    // Explicit sizes override the preset's percentages. Without a tagline, a 1920 x 1080 screen
    // gives 460 x 160 at x 730 and y 435.
    apply_geometry(window, {.preset = "small", .width = 460, .height = height}, DEFAULT_SIZE_PRESETS());
    // Fixed only now, because apply_geometry sets a minimum of its own and needs the window to be
    // resizable.
    window->setFixedSize(window->size());
    window->show();
    // Paints at once, so the message is drawn even if the caller starts long work before returning
    // to the event loop.
    window->repaint();
    return {window, label, bar};
}

void BaseGeometryMixin::hide_progress_window(const ProgressWindow& progress) {
    try {
        // Leaving the 0 to 0 range ends the running animation before the window closes.
        if (progress.progress_bar) progress.progress_bar->setRange(0, 1);
        if (progress.window) progress.window->close();
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_DEBUG(log(), "hide_progress_window: {}", error.what());
    }
}

void BaseGeometryMixin::show_on_top(QWidget* window) {
    if (window == nullptr) {
        SPDLOG_LOGGER_DEBUG(log(), "show_on_top skipped: target window is no longer available.");
        return;
    }
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    // Setting the flag for a moment brings the window above the others, and clearing it keeps the
    // window from staying pinned there. Changing a window flag hides the window, so each change
    // needs its own show().
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, false);
    window->show();
    window->raise();
    window->activateWindow();
    QPointer<QWidget> guard(window);
    // Raises once more after pending events, since showing the window twice can leave stacking
    // changes still to be handled.
    QTimer::singleShot(0, window, [guard] {
        if (guard) guard->raise();
    });
}

// Shows the dialog and returns at once without waiting for an answer. It deletes itself when
// closed, so the returned pointer must not be used after that.
QDialog* BaseGeometryMixin::show_help_dialog(QWidget* parent, const QString& title, const QString& message, int width,
                                             int height) const {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName("help_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setWindowModality(Qt::WindowModal);
    if (session_) apply_icon_to_window(dialog, session_->ICON_PHOTO_PATH());

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* text = new QTextEdit(dialog);
    text->setObjectName("help_text");
    text->setReadOnly(true);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setPlainText(message.trimmed());
    layout->addWidget(text, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
    ok->setObjectName("help_ok");
    // The style sheet's font takes effect on polishing; measured earlier, the button width below
    // could come from another font.
    ok->ensurePolished();
    ok->setMinimumWidth(ok->fontMetrics().horizontalAdvance(QString(10, QChar('0'))) + 32);  // 10 characters
    ok->setDefault(true);
    set_bootstyle(ok, "primary");
    // accept() ends the dialog, and the delete-on-close attribute then removes it just as closing
    // the window would.
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(ok);
    layout->addLayout(row);

    apply_geometry(dialog, {.preset = "small", .width = width, .height = height}, DEFAULT_SIZE_PRESETS());
    if (parent) register_safe_transient(dialog, parent);
    dialog->show();
    // Set after showing so that the button has the keyboard focus and not the text area, which
    // comes first in the dialog.
    ok->setFocus();
    return dialog;
}

}  // namespace fiscora
