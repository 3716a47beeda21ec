/*
 * Builds the About window and runs its two actions, the update check and the website link. The
 * constructor lays out the widgets, connects the buttons and then places the window over the root.
 * An event filter on the inner frame rewraps the description whenever that frame changes size.
 * Both actions go through replaceable function members that are read at the time of the click, so
 * a replacement set after construction takes effect.
 */
#include "fiscora/views/about_of_view.h"

#include <algorithm>
#include <cstdlib>

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/file_manager.h"
#include "fiscora/version.h"
#include "fiscora/views/icon_utils.h"
#include "fiscora/views/messagebox_utils.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/theme.h"

namespace fiscora {

// A frame of 420 pixels wraps at 380; from 120 pixels down the result stays at 80, so the label
// never gets a zero or negative width.
int about_description_wrap_width(int frame_width) { return std::max(80, frame_width - 40); }

std::string about_website_address() {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* value = std::getenv("FISCORA_WEBSITE_URL");
    return value != nullptr ? std::string(value) : std::string();
}

// The translations are held by reference and the session by pointer, so both must outlive the
// window. The update action and the address are moved into the window.
AboutOfView::AboutOfView(QWidget* root, Session& session, const TranslationsModel& texts,
                         std::function<void()> on_check_updates, std::string website)
    : QWidget(root, Qt::Window),
      BaseGeometryMixin(&session),
      texts_(texts),
      on_check_updates_(std::move(on_check_updates)),
      website_(std::move(website)) {
    setObjectName("about_of_view");
    // Closing destroys the window and its child widgets, so pointers taken from the accessors must
    // not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(text("about_of", "About Fiscora"));
    ask = [](QWidget* parent, const QString& title, const QString& message) {
        return MessageBoxUtils::show_question_dialog(title, message, parent);
    };
    open_url = [](const std::string& address) { platform::open_url(address); };
    FontManager& fonts = session.font_manager();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* pane = new QFrame(this);
    pane->setObjectName("about_pane");
    // The selector names this one frame; a bare colour rule would also reach the widgets inside
    // it.
    pane->setStyleSheet(QStringLiteral("QFrame#about_pane { background-color: %1; }")
                            .arg(Theme::current().color("primary").name()));
    outer->addWidget(pane);
    auto* pane_layout = new QVBoxLayout(pane);
    pane_layout->setContentsMargins(20, 40, 20, 40);
    inner_ = new QWidget(pane);
    inner_->setObjectName("about_inner");
    inner_->setStyleSheet(QStringLiteral("QWidget#about_inner { background: transparent; }"));
    pane_layout->addWidget(inner_);
    auto* column = new QVBoxLayout(inner_);
    column->setContentsMargins(0, 0, 0, 0);

    logo_ = render_app_logo(inner_, column, session, {}, &pictures_);
    auto* name = new QLabel(QStringLiteral("Fiscora"), inner_);
    name->setObjectName("about_name");
    name->setFont(*fonts.get_font("xxlarge", "bold"));
    name->setAlignment(Qt::AlignCenter);
    set_bootstyle(name, "inverse-primary");
    column->addWidget(name);

    auto* version_frame = new QFrame(inner_);
    version_frame->setObjectName("about_version_frame");
    version_frame->setStyleSheet(QStringLiteral("QFrame#about_version_frame { background-color: %1; }")
                                     .arg(Theme::current().color("secondary").name()));
    auto* version_layout = new QVBoxLayout(version_frame);
    version_layout->setContentsMargins(12, 3, 12, 3);
    // APP_VERSION is a string_view, so its length is passed along instead of relying on a
    // terminating zero.
    auto* version = new QLabel(QStringLiteral("v") + QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()),
                               version_frame);
    version->setObjectName("about_version");
    version->setFont(*fonts.get_font("normal", "bold"));
    set_bootstyle(version, "inverse-secondary");
    version_layout->addWidget(version);
    column->addSpacing(8);
    column->addWidget(version_frame, 0, Qt::AlignCenter);
    column->addSpacing(8);

    // Without an update action the link is not created and update_link() returns null.
    if (on_check_updates_) {
        update_link_ = new QPushButton(QStringLiteral("↻ ") + text("check_for_updates", "Buscar actualizaciones"), inner_);
        update_link_->setObjectName("about_update_link");
        update_link_->setFlat(true);
        update_link_->setCursor(Qt::PointingHandCursor);
        set_bootstyle(update_link_, "info-link");
        // Passing this as the context ends the connection with the window, so the lambda cannot
        // run on a destroyed object.
        connect(update_link_, &QPushButton::clicked, this, [this] { _on_check_updates_clicked(); });
        column->addWidget(update_link_, 0, Qt::AlignCenter);
        column->addSpacing(15);
    }

    description_ = new QLabel(text("app_description_short",
                                   "Electronic accounting system for El Salvador. Automate your DTEs, organize your "
                                   "information and prepare your data for the future."),
                              inner_);
    description_->setObjectName("about_description");
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignCenter);
    // A starting width only; the first resize of the inner frame replaces it through eventFilter.
    description_->setFixedWidth(160);
    // A wrapped label needs more height the narrower it is, so the height for this width is
    // reserved to keep the last lines from being cut off.
    description_->setMinimumHeight(description_->heightForWidth(160));
    set_bootstyle(description_, "inverse-primary");
    column->addWidget(description_, 0, Qt::AlignCenter);
    column->addStretch(1);

    website_button_ = new QPushButton(QStringLiteral("\U0001F310  ") + text("website", "Official website"), inner_);
    website_button_->setObjectName("about_website_button");
    set_bootstyle(website_button_, "info");
    // The button is there even without an address; a click then does nothing.
    connect(website_button_, &QPushButton::clicked, this, [this] {
        if (!website_.empty() && open_url) open_url(website_);
    });
    column->addWidget(website_button_);
    column->addSpacing(10);

    // Installed once the description exists, since the filter resizes that label.
    inner_->installEventFilter(this);
    // Explicit sizes bypass the preset's percentages. On a screen of at least 520 x 660 the window
    // opens at 420 x 560, which also becomes its minimum size.
    set_geometry_position(this, {.width = 420, .height = 560});
    register_safe_transient(this, root);
}

QWidget* AboutOfView::open(QMainWindow& root, Session& session, std::function<void()> check_for_updates) {
    // No owner is needed for the new window: it deletes itself on close, or goes with the root,
    // which is its Qt parent.
    auto* view = new AboutOfView(&root, session, ShellRegistry::texts_of(root), std::move(check_for_updates));
    view->show();
    return view;
}

QString AboutOfView::text(const char* key, const char* fallback) const {
    return QString::fromStdString(texts_.get_translation(key, {}, std::string_view(fallback)));
}

bool AboutOfView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == inner_ && event->type() == QEvent::Resize && description_ != nullptr) {
        // The height must follow the width: a frame of 400 pixels gives a label of 360, and the
        // text may then need more lines. From 120 pixels up the label stays 40 narrower than the
        // frame, so it does not push the frame wider.
        const int wrap = about_description_wrap_width(inner_->width());
        description_->setFixedWidth(wrap);
        description_->setMinimumHeight(description_->heightForWidth(wrap));
    }
    // The event is passed on and not consumed, so the inner frame still does its own resize
    // handling.
    return QWidget::eventFilter(watched, event);
}

void AboutOfView::_on_check_updates_clicked() {
    // This method is public and can be called without the link; calling an empty std::function
    // would throw.
    if (!on_check_updates_) return;
    // The question blocks until it is answered, and a refusal leaves without calling the action.
    if (!ask(this, text("check_for_updates", "Buscar actualizaciones"),
             text("ask_check_updates", "¿Deseas buscar nuevas actualizaciones ahora?")))
        return;
    on_check_updates_();
}

}  // namespace fiscora
