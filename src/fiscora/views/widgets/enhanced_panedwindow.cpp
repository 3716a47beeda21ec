/*
 * Extends QSplitter with a sash that changes colour and cursor while the pointer is on it. The
 * event filter on the splitter and its handles turns pointer events into set_hovering calls; a
 * change of state goes on to apply_style, which switches the sash_style property that the style
 * sheet selects on. createHandle prepares each handle as QSplitter asks for it.
 */
#include "fiscora/views/widgets/enhanced_panedwindow.h"

#include <QEvent>
#include <QMouseEvent>
#include <QSplitterHandle>
#include <QStyle>

#include "fiscora/views/theme.h"

namespace fiscora {

EnhancedPanedwindow::EnhancedPanedwindow(Qt::Orientation orientation, QWidget* parent)
    : EnhancedPanedwindow(orientation, Options{}, parent) {}

EnhancedPanedwindow::EnhancedPanedwindow(Qt::Orientation orientation, const Options& options, QWidget* parent)
    : QSplitter(orientation, parent), options_(options) {
    setObjectName("enhanced_panedwindow");
    // Padding counts on both sides: a sashwidth of 4 with a sashpad of 1 gives a handle 6 wide.
    setHandleWidth(options_.sashwidth + 2 * options_.sashpad);
    setChildrenCollapsible(false);
    configure_sash_styles();
    current_style_ = options_.base_style;
    setProperty("sash_style", QString::fromStdString(current_style_));
    if (options_.enable_sash_hover) {
        setMouseTracking(true);
        installEventFilter(this);
    }
}

void EnhancedPanedwindow::configure_sash_styles() {
    // The sash colour is the theme's border colour, on hover its secondary colour.
    const Theme& theme = Theme::current();
    const QString border = theme.color("border").name();
    const QString secondary = theme.color("secondary").name();
    // One rule per style name, chosen by the splitter's sash_style property. The names must
    // differ: with equal ones both rules match and the later one, with the hover colour, wins.
    setStyleSheet(QStringLiteral(
        "QSplitter::handle { border: none; }"
        "QSplitter[sash_style=\"%1\"]::handle { background-color: %3; }"
        "QSplitter[sash_style=\"%2\"]::handle { background-color: %4; }")
                      .arg(QString::fromStdString(options_.base_style), QString::fromStdString(options_.hover_style),
                           border, secondary));
}

QSplitterHandle* EnhancedPanedwindow::createHandle() {
    QSplitterHandle* handle = QSplitter::createHandle();
    // The resize cursor belongs to the hover state only.
    handle->setCursor(Qt::ArrowCursor);
    if (options_.enable_sash_hover) {
        handle->setMouseTracking(true);
        handle->installEventFilter(this);
    }
    return handle;
}

bool EnhancedPanedwindow::eventFilter(QObject* watched, QEvent* event) {
    const bool is_handle = watched != this && qobject_cast<QSplitterHandle*>(watched) != nullptr;
    switch (event->type()) {
        case QEvent::Enter:
        case QEvent::MouseMove:
        case QEvent::HoverMove:
            if (is_handle) {
                set_hovering(true);
            } else if (watched == this && event->type() == QEvent::MouseMove) {
                // The position is in splitter coordinates, so childAt tells whether a handle lies
                // under the pointer.
                const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
                set_hovering(qobject_cast<QSplitterHandle*>(childAt(at)) != nullptr);
            }
            break;
        case QEvent::Leave:
            set_hovering(false);
            break;
        default:
            break;
    }
    return QSplitter::eventFilter(watched, event);
}

void EnhancedPanedwindow::set_hovering(bool on_sash) {
    // Move events arrive in quick succession; only a real change goes on to the restyling and the
    // signal.
    if (on_sash == hovering_) return;
    hovering_ = on_sash;
    apply_style(on_sash ? options_.hover_style : options_.base_style);
    const Qt::CursorShape shape = on_sash ? Qt::SizeVerCursor : Qt::ArrowCursor;
    for (int i = 0; i < count(); ++i) {
        if (QSplitterHandle* sash = handle(i)) sash->setCursor(shape);
    }
    if (on_sash) {
        setCursor(shape);
    } else {
        // Handles carry their own cursor, set in the loop above; the splitter itself goes back to
        // the cursor it inherits.
        unsetCursor();
    }
}

void EnhancedPanedwindow::apply_style(const std::string& style) {
    current_style_ = style;
    setProperty("sash_style", QString::fromStdString(style));
    // Qt does not re-evaluate property selectors when a dynamic property changes, so splitter and
    // handles are unpolished and polished again to pick up the matching rule.
    this->style()->unpolish(this);
    this->style()->polish(this);
    for (int i = 0; i < count(); ++i) {
        if (QSplitterHandle* sash = handle(i)) {
            sash->style()->unpolish(sash);
            sash->style()->polish(sash);
            sash->update();
        }
    }
    Q_EMIT sash_style_changed(QString::fromStdString(style));
}

}  // namespace fiscora
