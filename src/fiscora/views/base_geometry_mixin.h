#pragma once
// The window services every window of the program uses: sizing from presets by
// screen width or from an explicit size inside the safety margin, placement,
// maximising, safe modal children, list column fitting with truncation
// tooltips, vertical scroll areas, the standard progress window, bringing a
// window to the front and the read-only help dialog.
//
// A window class inherits it beside its Qt base and passes its session and,
// for the settings wizard, its hooks. The static operations need no host. UI
// thread only. The shape every window follows:
//
//   class ExampleView : public QDialog, public BaseGeometryMixin {
//   public:
//       ExampleView(QWidget* parent, Session& session, const TranslationsModel& texts)
//           : QDialog(parent), BaseGeometryMixin(&session), bridge_(this) {
//           setObjectName("example_view");              // every interactive widget too
//           setWindowTitle(QString::fromStdString(texts.get_translation("status_guide")));
//           title->setFont(*session.font_manager().get_heading_font());
//           set_bootstyle(save_button, "primary");      // colours only through the theme
//           set_geometry_position(this, {.preset = "medium"});  // also sets the icons
//           register_safe_transient(this, parent);
//       }
//       // Workers report only through bridge_.post(...); calls posted after the
//       // window is gone are dropped.
//   private:
//       UiBridge bridge_;
//   };
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QPointer>
#include <QSize>
#include <QString>

#include "fiscora/utils/window_geometry.h"

class QDialog;
class QLabel;
class QProgressBar;
class QScrollArea;
class QScrollBar;
class QTimer;
class QTreeView;
class QWidget;
class QFont;

namespace fiscora {

class Session;
class WizardHooks;

// What show_progress_window hands back; the caller changes the message through
// the label meanwhile.
struct ProgressWindow {
    QPointer<QDialog> window;
    QPointer<QLabel> message;
    QPointer<QProgressBar> progress_bar;
};

// The parts of a scrollable container.
struct ScrollableContainer {
    QPointer<QScrollArea> canvas;
    QPointer<QScrollBar> scrollbar;
    QPointer<QWidget> inner_frame;
    QPointer<QWidget> parent;
};

class BaseGeometryMixin {
public:
    static constexpr int SAFE_MARGIN_WIDTH = fiscora::SAFE_MARGIN_WIDTH;
    static constexpr int SAFE_MARGIN_HEIGHT = fiscora::SAFE_MARGIN_HEIGHT;
    static constexpr int MACOS_MAXIMIZE_MARGIN_WIDTH = fiscora::MACOS_MAXIMIZE_MARGIN_WIDTH;
    static constexpr int MACOS_MAXIMIZE_MARGIN_HEIGHT = fiscora::MACOS_MAXIMIZE_MARGIN_HEIGHT;
    static constexpr int TREEVIEW_MAX_WIDTH_ASSISTANT = fiscora::TREEVIEW_MAX_WIDTH_ASSISTANT;
    static constexpr int TREEVIEW_MAX_WIDTH_PATH = fiscora::TREEVIEW_MAX_WIDTH_PATH;
    static constexpr int TREE_COLUMN = 0;

    // `session`: the host's session (icons after sizing, measuring font), or
    // nothing; `wizard`: the settings wizard's hooks, or nothing.
    explicit BaseGeometryMixin(Session* session = nullptr, WizardHooks* wizard = nullptr);
    virtual ~BaseGeometryMixin();
    BaseGeometryMixin(const BaseGeometryMixin&) = delete;
    BaseGeometryMixin& operator=(const BaseGeometryMixin&) = delete;

    Session* session() const { return session_; }

    // Sizes, places and bounds `window` (preset "full" maximises it). Throws
    // std::runtime_error when no screen can be found for the window.
    void set_geometry_position(QWidget* window, const GeometryRequest& request = {},
                               const SizePresets& presets = DEFAULT_SIZE_PRESETS()) const;

    // The maximised state, or on macOS (and where the system refuses that
    // state) the computed geometry with the given or the platform's margins.
    static void _maximize_window(QWidget* window, std::optional<int> margin_width = std::nullopt,
                                 std::optional<int> margin_height = std::nullopt);

    // The size of the screen the window's outermost ancestor stands on. Throws
    // std::runtime_error "No root window with winfo_screenwidth found".
    static QSize _get_root_window_screen_size(const QWidget* window);

    // Makes `child` transient to `parent` and brings it back (raised, focused)
    // when the parent is restored after a minimise; the handlers go with the child.
    static void register_safe_transient(QWidget* child, QWidget* parent);

    // One fit of `column` after `delay_ms` (platform default when absent),
    // replacing a pending one for the same list and column.
    void schedule_treeview_column_autosize(QTreeView* tree, int column = TREE_COLUMN,
                                           std::optional<int> delay_ms = std::nullopt, bool grow_only = false,
                                           std::optional<int> max_width = std::nullopt, bool tooltips = false);
    // The fitted width of the column; set on the column unless `return_size`.
    int autosize_treeview_column(QTreeView* tree, int column = TREE_COLUMN, bool return_size = false);
    QFont _get_treeview_measure_font(const QTreeView* tree) const;
    // Fits that ran so far (a burst of requests counts once).
    int autosize_runs() const { return autosize_runs_; }

    // Tooltips with the full text of rows cut off in the tree column; once per list.
    static void _enable_treeview_tooltips(QTreeView* tree, int delay_ms = 600);

    // A vertical scroll area filling `parent`; the caller puts its widgets into
    // the returned inner frame. Throws std::invalid_argument for any other
    // orientation. A key given again replaces the earlier registration.
    QWidget* create_scrollable_container(QWidget* parent, const std::string& key = {},
                                         std::string_view orientation = "vertical");
    void remove_scrollable_container(const std::string& key);
    const std::map<std::string, ScrollableContainer>& scrollable_containers() const { return containers_; }

    // A modal window with a message, an optional tagline and a running bar,
    // drawn before the call returns.
    static ProgressWindow show_progress_window(QWidget* parent, const QString& title, const QString& message,
                                               Session* session, const std::optional<QString>& tagline = std::nullopt);
    static void hide_progress_window(const ProgressWindow& progress);

    // Restores `window` and brings it to the front with the keyboard focus.
    static void show_on_top(QWidget* window);

    // A read-only text with an OK button, modal to `parent`, already shown.
    QDialog* show_help_dialog(QWidget* parent, const QString& title, const QString& message, int width = 760,
                              int height = 620) const;

private:
    void _run_autosize(QTreeView* tree, int column, bool grow_only, std::optional<int> max_width);

    Session* session_;
    WizardHooks* wizard_;
    std::map<std::pair<QTreeView*, int>, QPointer<QTimer>> autosize_jobs_;
    std::map<std::string, ScrollableContainer> containers_;
    int autosize_runs_ = 0;
};

}  // namespace fiscora
