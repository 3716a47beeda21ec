/*
 * Builds the login form in the root window and turns what is typed there into a signed-in shell.
 * The constructor runs widgets(), canvas() and show_in_root() in that order, because the grid and
 * the focus calls need the widgets to exist. Key presses and label clicks arrive through
 * eventFilter(), button clicks through signals, and both lead to login(), signin() or
 * forgot_password(). The root window is shared with the other forms: the form leaves by hiding the
 * root or handing it to another view, and show_in_root() brings it back.
 */
#include "fiscora/views/json_reader_login_view.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/views/fiscora_main_app.h"
#include "fiscora/views/json_reader_forgot_password_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/password_fields.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/theme.h"

namespace fiscora {
namespace {

QString tr_text(const TranslationsModel& texts, const char* key) {
    return QString::fromStdString(texts.get_translation(key));
}

TranslationsModel& texts_of(QMainWindow& root) { return ShellRegistry::texts_of(root); }

}  // namespace

JsonReaderLoginView::JsonReaderLoginView(QMainWindow& root, Session& session)
    : QWidget(&root), BaseGeometryMixin(&session), root_(&root), session_(session), texts_(texts_of(root)) {
    setObjectName("json_reader_login_view");
    // Registered before the widgets are built, so code reached from here on can already find the
    // form through the root's registry.
    ShellRegistry::of(root).json_reader_login_view = this;
    root.setWindowTitle(tr_text(texts_, "title_login"));
    widgets();
    canvas();
    show_in_root();
    set_geometry_position(&root, {.width = WIDTH, .height = HEIGHT});
    // Freezes the window at the size it has after the geometry call above; in the reverse order
    // the old size would be locked in.
    root.setFixedSize(root.size());
    show_on_top(&root);
}

JsonReaderLoginView::~JsonReaderLoginView() = default;

// Can be run again on the same object: the old frame is deleted with its children, and the outer
// layout is made just once because a widget can hold only one. The raw field pointers are stale
// from the delete until they are assigned anew below.
void JsonReaderLoginView::widgets() {
    if (frame_) delete frame_.data();
    if (layout() == nullptr) {
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
    }
    FontManager& fonts = session_.font_manager();
    frame_ = new QFrame(this);
    frame_->setObjectName("login_frame");
    auto* grid = new QGridLayout(frame_);
    grid->setContentsMargins(20, 20, 20, 20);

    auto* user_label = new QLabel(tr_text(texts_, "username"), frame_);
    user_label->setFont(*fonts.get_body_font());
    // At least 90 pixels, or ten average characters if that is more: a character width of 8 gives
    // 90, a width of 12 gives 120.
    user_label->setMinimumWidth(std::max(90, user_label->fontMetrics().averageCharWidth() * 10));
    grid->addWidget(user_label, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    username_entry_ = new QLineEdit(frame_);
    username_entry_->setObjectName("username_entry");
    username_entry_->setFont(*fonts.get_body_font());
    grid->addWidget(username_entry_, 0, 1);
    grid->setRowMinimumHeight(0, username_entry_->sizeHint().height() + 10);

    auto* password_label = new QLabel(tr_text(texts_, "password"), frame_);
    password_label->setFont(*fonts.get_body_font());
    grid->addWidget(password_label, 1, 0, Qt::AlignLeft | Qt::AlignTop);
    auto* password_box = new QVBoxLayout();
    password_box->setSpacing(4);
    password_entry_ = new QLineEdit(frame_);
    password_entry_->setObjectName("password_entry");
    password_entry_->setFont(*fonts.get_body_font());
    password_entry_->setEchoMode(QLineEdit::Password);
    password_box->addWidget(password_entry_);
    forgot_label_ = new QLabel(tr_text(texts_, "forgot_password"), frame_);
    forgot_label_->setObjectName("forgot_password_link");
    forgot_label_->setFont(*fonts.get_link_font());
    forgot_label_->setCursor(Qt::PointingHandCursor);
    set_bootstyle(forgot_label_, "primary");
    password_box->addWidget(forgot_label_);
    password_box->addSpacing(6);
    grid->addLayout(password_box, 1, 1);
    // The new field starts masked, so the flag must start false too; after a rebuild with the
    // password showing, the next toggle would otherwise go the wrong way.
    password_visible = false;
    show_label_ = new QLabel(tr_text(texts_, "show"), frame_);
    show_label_->setObjectName("show_password");
    show_label_->setFont(*fonts.get_font("small", "bold"));
    show_label_->setCursor(Qt::PointingHandCursor);
    show_label_->setMinimumWidth(60);
    grid->addWidget(show_label_, 1, 2, Qt::AlignLeft | Qt::AlignTop);

    login_button_ = new QPushButton(tr_text(texts_, "login"), frame_);
    login_button_->setObjectName("login_button");
    set_bootstyle(login_button_, "primary");
    login_button_->setMinimumHeight(login_button_->sizeHint().height() + 4);
    // The row is 22 pixels taller than the button, and bottom alignment turns that into a gap
    // above it. A size hint of 26 gives a button of 30 and a row of 52.
    grid->setRowMinimumHeight(2, login_button_->minimumHeight() + 22);
    grid->addWidget(login_button_, 2, 0, 1, 3, Qt::AlignBottom);

    // Whether the button is enabled is read once, while the form is built; a factory registered
    // afterwards takes effect at the next widgets() call.
    signin_button_ = new QPushButton(tr_text(texts_, "signin"), frame_);
    signin_button_->setObjectName("signin_button");
    set_bootstyle(signin_button_, "secondary-outline");
    signin_button_->setMinimumHeight(signin_button_->sizeHint().height() + 4);
    grid->addWidget(signin_button_, 3, 0, 1, 3);
    // The registration wizard is built elsewhere; until it is there the button waits.
    signin_button_->setEnabled(static_cast<bool>(ShellRegistry::of(*root_).register_user_factory));

    connect(login_button_, &QPushButton::clicked, this, &JsonReaderLoginView::login);
    connect(signin_button_, &QPushButton::clicked, this, &JsonReaderLoginView::signin);
    // Filters belong to the individual widgets, so each rebuild has to install them again on the
    // new ones.
    username_entry_->installEventFilter(this);
    password_entry_->installEventFilter(this);
    show_label_->installEventFilter(this);
    forgot_label_->installEventFilter(this);

    layout()->addWidget(frame_);
    username_entry_->setFocus();
}

void JsonReaderLoginView::canvas() {
    if (frame_ == nullptr) return;
    // The cast holds because widgets() gives the frame a QGridLayout; another layout type there
    // must be changed here as well.
    auto* grid = static_cast<QGridLayout*>(frame_->layout());
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(0, 90);
    grid->setColumnMinimumWidth(2, 60);
    for (int row = 0; row < 4; ++row) grid->setRowStretch(row, 0);
    // Row 4 is empty and takes all spare height, which keeps the four real rows together at the
    // top.
    grid->setRowStretch(4, 1);
}

void JsonReaderLoginView::show_in_root() {
    if (!root_) return;
    if (root_->centralWidget() != this) {
        // takeCentralWidget() passes ownership to the caller, so the old form has to be disposed
        // of here. deleteLater() waits for the event loop, which lets a handler of that form that
        // is still running finish first.
        QWidget* previous = root_->takeCentralWidget();
        if (previous != nullptr && previous != this) {
            previous->hide();
            previous->deleteLater();
        }
        root_->setCentralWidget(this);
    }
    show();
    if (frame_) frame_->raise();
    if (username_entry_) username_entry_->setFocus();
}

// Returning true swallows the event, so a handled Enter or Down does not reach the field as well;
// everything else goes on to QWidget.
bool JsonReaderLoginView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (watched == username_entry_ && (enter || key->key() == Qt::Key_Down)) {
            password_entry_->setFocus();
            return true;
        }
        if (watched == password_entry_ && enter) {
            login();
            return true;
        }
    }
    // Acts on press and on release: the first toggle reveals the password and the second masks it,
    // so it shows while the button is held.
    if (watched == show_label_ &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        toggle_field_visibility(password_entry_, show_label_, password_visible, texts_);
        return true;
    }
    if (watched == forgot_label_ && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        forgot_password();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Does nothing while either field is empty. A refused sign-in shows the model's message and leaves
// both fields as typed; they are cleared after a success.
void JsonReaderLoginView::login() {
    const QString name = username_entry_->text();
    const QString password = password_entry_->text();
    if (name.isEmpty() || password.isEmpty()) return;
    JsonReaderUserModel users(session_, &texts_);
    AuthenticationOutcome outcome = users.authenticate_user(name.toStdString(), password.toStdString());
    // An outcome marked ok but without a record counts as a failure too, because the record is
    // dereferenced further down.
    if (!outcome.ok || !outcome.record) {
        show_error_box(root_, QStringLiteral("Error"), QString::fromStdString(outcome.message));
        return;
    }
    username_entry_->clear();
    password_entry_->clear();
    if (shell_) delete shell_.data();  // the previous sign-in's shell is dropped
    // The record is moved into the shell, so outcome.record must not be read after this line.
    shell_ = new FiscoraMainApp(*root_, std::move(*outcome.record), session_);
}

// The factory is checked before the root is hidden; the other way round, a missing factory would
// leave the user with no window.
void JsonReaderLoginView::signin() {
    ShellRegistry& registry = ShellRegistry::of(*root_);
    if (!registry.register_user_factory) return;
    root_->hide();
    registry.register_user_factory(*root_, session_, nullptr);
}

void JsonReaderLoginView::forgot_password() {
    root_->hide();
    // The pointer is not kept: the new view takes the root's central place and shows the hidden
    // root again from its constructor.
    new JsonReaderForgotPasswordView(*root_, session_);
}

}  // namespace fiscora
