/*
 * Leads the user through password recovery on four stacked screens: user name, captcha, security
 * questions and new password. The widgets hold only the input; each validate method and
 * save_changes passes it to the controller, and _apply carries out the returned outcome by showing
 * its message, clearing fields, then closing or changing screen. While it runs, this view replaces
 * the login form as the root's central widget, and exit gives the root back. An event filter turns
 * closing the root into exit and makes the "show" labels clickable.
 */
#include "fiscora/views/json_reader_forgot_password_view.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/views/json_reader_login_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/password_fields.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/theme.h"

namespace fiscora {
namespace {

// Size that exit gives the root for the login form; during recovery the root uses WIDTH and HEIGHT
// instead.
constexpr int LOGIN_WIDTH = 600;
constexpr int LOGIN_HEIGHT = 300;
constexpr int QUESTION_WRAP = 700;

TranslationsModel& texts_of(QMainWindow& root) { return ShellRegistry::texts_of(root); }

// Width for about count average characters plus 12 pixels of margin: at 7 pixels a character, 40
// characters give 7 * 40 + 12 = 292. It measures the widget's present font, so set the font first.
int chars(const QWidget* widget, int count) { return widget->fontMetrics().averageCharWidth() * count + 12; }

}  // namespace

// The controller receives a reference to the user model, so users_ has to be initialised before
// controller_; the declaration order in the class decides this. All four screens are built before
// the root is touched, because show_screen finds them by name and fills widgets that the builders
// create.
JsonReaderForgotPasswordView::JsonReaderForgotPasswordView(QMainWindow& root, Session& session,
                                                           PasswordRecoveryController::RandomSource random)
    : QWidget(&root),
      BaseGeometryMixin(&session),
      root_(&root),
      session_(session),
      texts_(texts_of(root)),
      users_(std::make_unique<JsonReaderUserModel>(session, &texts_)),
      controller_(std::make_unique<PasswordRecoveryController>(*users_, texts_, std::move(random))),
      validator_(texts_) {
    setObjectName("json_reader_forgot_password_view");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);
    _build_username();
    _build_captcha();
    _build_questions();
    _build_reset();

    // The login form stays underneath, hidden, until this window closes.
    if (QWidget* previous = root.takeCentralWidget(); previous != nullptr) {
        previous->hide();
        // A taken central widget has no parent. Giving it back to the root keeps it owned and
        // keeps it from becoming a window of its own.
        previous->setParent(&root);
    }
    root.setCentralWidget(this);
    root.setWindowTitle(text("password_recovery"));
    // Lifts a fixed size left on the root, which would otherwise hold back the new geometry.
    root.setMinimumSize(0, 0);
    root.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    set_geometry_position(&root, {.width = WIDTH, .height = HEIGHT});
    root.installEventFilter(this);
    show_screen("username");
    root.show();
}

JsonReaderForgotPasswordView::~JsonReaderForgotPasswordView() {
    if (root_) root_->removeEventFilter(this);
}

QString JsonReaderForgotPasswordView::text(const char* key) const {
    return QString::fromStdString(texts_.get_translation(key));
}

// Adds a titled page to the stack and files it in screens_ under the short name that show_screen
// and the controller's outcomes use. The page's layout must stay a QVBoxLayout, since the builders
// and _buttons cast to it without a check.
QWidget* JsonReaderForgotPasswordView::_screen(const char* name, const char* title_key) {
    auto* screen = new QWidget(stack_);
    screen->setObjectName(QString("screen_") + name);
    auto* layout = new QVBoxLayout(screen);
    auto* title = new QLabel(text(title_key), screen);
    title->setObjectName(QString("title_") + name);
    title->setFont(*session_.font_manager().get_title_font());
    title->setAlignment(Qt::AlignCenter);
    set_bootstyle(title, "primary");
    layout->addWidget(title);
    layout->addSpacing(12);
    stack_->addWidget(screen);
    screens_[name] = screen;
    return screen;
}

// Appends the row with the secondary button on the left and the forward button on the right.
// Object names join screen and key: "screen_captcha" with "back" gives "captcha_back". Call it
// last in a builder, as the row goes to the end of the page's layout.
QWidget* JsonReaderForgotPasswordView::_buttons(QWidget* screen, const char* back_key, const char* forward_key,
                                                bool success_style, std::function<void()> back,
                                                std::function<void()> forward) {
    auto* row = new QWidget(screen);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 12, 0, 0);
    layout->addStretch(1);
    auto* back_button = new QPushButton(text(back_key), row);
    back_button->setObjectName(QString(screen->objectName()).replace("screen_", "") + "_" + back_key);
    set_bootstyle(back_button, "secondary");
    back_button->setMinimumWidth(chars(back_button, 12));
    auto* forward_button = new QPushButton(text(forward_key), row);
    forward_button->setObjectName(QString(screen->objectName()).replace("screen_", "") + "_" + forward_key);
    set_bootstyle(forward_button, success_style ? "success" : "primary");
    forward_button->setMinimumWidth(chars(forward_button, success_style ? 15 : 12));
    layout->addWidget(back_button);
    layout->addWidget(forward_button);
    connect(back_button, &QPushButton::clicked, this, std::move(back));
    connect(forward_button, &QPushButton::clicked, this, std::move(forward));
    static_cast<QVBoxLayout*>(screen->layout())->addWidget(row);
    return row;
}

// Builds a masked entry with a clickable label beside it, and returns the entry so the caller can
// read it later.
QLineEdit* JsonReaderForgotPasswordView::_secret_field(QWidget* parent, QVBoxLayout* layout,
                                                       const QString& label_text, int width_chars,
                                                       const QString& name) {
    FontManager& fonts = session_.font_manager();
    auto* label = new QLabel(label_text, parent);
    label->setFont(*fonts.get_label_font());
    layout->addWidget(label);
    auto* row = new QHBoxLayout();
    auto* entry = new QLineEdit(parent);
    entry->setObjectName(name);
    entry->setFont(*fonts.get_body_font());
    entry->setEchoMode(QLineEdit::Password);
    entry->setFixedWidth(chars(entry, width_chars));
    auto* show = new QLabel(text("show"), parent);
    show->setObjectName(name + "_show");
    show->setFont(*fonts.get_font("small", "bold"));
    show->setCursor(Qt::PointingHandCursor);
    show->installEventFilter(this);
    // The event filter finds the entry through this map, with false meaning that the text is still
    // masked. Whoever deletes the label must also erase its entry here.
    toggles_[show] = {entry, false};
    row->addWidget(entry);
    row->addWidget(show);
    row->addStretch(1);
    layout->addLayout(row);
    return entry;
}

void JsonReaderForgotPasswordView::_build_username() {
    QWidget* screen = _screen("username", "password_recovery");
    auto* layout = static_cast<QVBoxLayout*>(screen->layout());
    FontManager& fonts = session_.font_manager();
    auto* instructions = new QLabel(text("enter_username_forgot_password_instructions"), screen);
    instructions->setFont(*fonts.get_body_font());
    instructions->setWordWrap(true);
    layout->addWidget(instructions);
    auto* label = new QLabel(text("username"), screen);
    label->setFont(*fonts.get_label_font());
    layout->addWidget(label);
    username_entry_ = new QLineEdit(screen);
    username_entry_->setObjectName("recovery_username_entry");
    username_entry_->setFont(*fonts.get_body_font());
    username_entry_->setFixedWidth(chars(username_entry_, 50));
    // Enter and the forward button lead to the same method, so both follow the same checks.
    connect(username_entry_, &QLineEdit::returnPressed, this, &JsonReaderForgotPasswordView::validate_username);
    layout->addWidget(username_entry_);
    layout->addStretch(1);
    _buttons(screen, "cancel", "next", false, [this] { exit(); }, [this] { validate_username(); });
}

void JsonReaderForgotPasswordView::_build_captcha() {
    QWidget* screen = _screen("captcha", "captcha_verification");
    auto* layout = static_cast<QVBoxLayout*>(screen->layout());
    FontManager& fonts = session_.font_manager();
    captcha_label_ = new QLabel(screen);
    captcha_label_->setObjectName("captcha_question");
    captcha_label_->setFont(*fonts.get_heading_font());
    set_bootstyle(captcha_label_, "info");
    layout->addWidget(captcha_label_);
    auto* label = new QLabel(text("enter_captcha_answer"), screen);
    label->setFont(*fonts.get_label_font());
    layout->addWidget(label);
    captcha_entry_ = new QLineEdit(screen);
    captcha_entry_->setObjectName("captcha_entry");
    captcha_entry_->setFont(*fonts.get_body_font());
    captcha_entry_->setFixedWidth(chars(captcha_entry_, 20));
    // Only an empty text or digits can be typed.
    captcha_entry_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), captcha_entry_));
    connect(captcha_entry_, &QLineEdit::returnPressed, this, &JsonReaderForgotPasswordView::validate_captcha);
    layout->addWidget(captcha_entry_);
    layout->addStretch(1);
    _buttons(
        screen, "back", "verify", false,
        [this] {
            // The controller steps back before the view does, so its state matches the screen
            // about to be shown.
            controller_->back_to("username");
            show_screen("username");
        },
        [this] { validate_captcha(); });
}

void JsonReaderForgotPasswordView::_build_questions() {
    QWidget* screen = _screen("questions", "answer_security_questions");
    auto* layout = static_cast<QVBoxLayout*>(screen->layout());
    attempts_label_ = new QLabel(screen);
    attempts_label_->setObjectName("attempts_label");
    attempts_label_->setFont(*session_.font_manager().get_body_font());
    set_bootstyle(attempts_label_, "warning");
    layout->addWidget(attempts_label_);
    auto* scroll = new QScrollArea(screen);
    scroll->setObjectName("questions_scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Starts out empty: the questions are read from the controller only when the screen is shown,
    // and _rebuild_question_cards fills the frame then.
    cards_frame_ = new QWidget(scroll);
    cards_frame_->setObjectName("question_cards");
    new QVBoxLayout(cards_frame_);
    scroll->setWidget(cards_frame_);
    layout->addWidget(scroll, 1);
    _buttons(
        screen, "back", "submit_answers", true,
        [this] {
            // Going back to the captcha also brings a new question, since show_screen asks for one
            // each time it opens that screen.
            controller_->back_to("captcha");
            show_screen("captcha");
        },
        [this] { validate_answers(); });
}

// Replaces the cards with one for each of the controller's current questions. Stored pointers to
// the old entries and labels are dropped before the widgets are deleted, so neither
// answer_entries_ nor toggles_ refers to a destroyed widget.
void JsonReaderForgotPasswordView::_rebuild_question_cards() {
    for (QLineEdit* entry : answer_entries_) (void)entry;
    answer_entries_.clear();
    // Only labels inside the cards are forgotten; those of the two password fields on the reset
    // screen must stay. The ancestor test needs live labels, so it runs before the deletion below.
    for (auto it = toggles_.begin(); it != toggles_.end();) {
        auto* label = static_cast<QWidget*>(it->first);
        it = cards_frame_->isAncestorOf(label) ? toggles_.erase(it) : std::next(it);
    }
    auto* layout = static_cast<QVBoxLayout*>(cards_frame_->layout());
    // takeAt passes ownership of the layout item but does not delete its widget, so both are
    // deleted. The stretch at the end has no widget.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        delete item;
    }
    FontManager& fonts = session_.font_manager();
    const auto& questions = controller_->questions();
    for (std::size_t i = 0; i < questions.size(); ++i) {
        auto* card = new QGroupBox(QString("  %1 %2  ").arg(text("question")).arg(i + 1), cards_frame_);
        card->setObjectName(QString("question_card_%1").arg(i + 1));
        set_bootstyle(card, "info");
        auto* card_layout = new QVBoxLayout(card);
        auto* question = new QLabel(QString::fromStdString(questions[i]), card);
        question->setFont(*fonts.get_body_font());
        question->setWordWrap(true);
        question->setMaximumWidth(QUESTION_WRAP);
        card_layout->addWidget(question);
        // Entries are stored in question order, because validate_answers hands the texts over by
        // position alone.
        answer_entries_.push_back(
            _secret_field(card, card_layout, text("answer") + " (*)", 40, QString("answer_entry_%1").arg(i + 1)));
        layout->addWidget(card);
    }
    layout->addStretch(1);
    attempts_label_->setText(QString::fromStdString(controller_->attempts_line()));
}

void JsonReaderForgotPasswordView::_build_reset() {
    QWidget* screen = _screen("reset", "reset_password");
    auto* layout = static_cast<QVBoxLayout*>(screen->layout());
    account_label_ = new QLabel(screen);
    account_label_->setObjectName("account_label");
    account_label_->setFont(*session_.font_manager().get_heading_font());
    set_bootstyle(account_label_, "info");
    layout->addWidget(account_label_);
    new_password_entry_ = _secret_field(screen, layout, text("new_password") + " (*)", 40, "new_password_entry");
    confirm_password_entry_ =
        _secret_field(screen, layout, text("confirm_password") + " (*)", 40, "confirm_password_entry");
    auto* rules = new QWidget(screen);
    rules->setObjectName("password_rules");
    // The labels are kept so that _refresh_rules can update them as the password is typed.
    rule_labels_ = setup_password_validations(validator_, rules);
    layout->addWidget(rules);
    // Fires on clearing as well as on typing, so the rules also follow _reset_fields.
    connect(new_password_entry_, &QLineEdit::textChanged, this, [this] { _refresh_rules(); });
    layout->addStretch(1);
    _buttons(screen, "cancel", "save_changes", true, [this] { exit(); }, [this] { save_changes(); });
}

// Checks the new password against rules that also take the account name and the program name. The
// controller's confirmed name comes first; until there is one, the trimmed text of the user name
// field stands in.
void JsonReaderForgotPasswordView::_refresh_rules() {
    const std::string name =
        controller_->current_username() ? *controller_->current_username() : username_entry_->text().trimmed().toStdString();
    validate_password(validator_, rule_labels_, new_password_entry_->text(),
                      {{"username", name}, {"app_name", PasswordRecoveryController::APP_NAME}});
}

// An unknown name changes nothing. Otherwise the page's content is prepared first, then the page
// is switched, and the focus is set last, when the entry's page is the current one.
void JsonReaderForgotPasswordView::show_screen(const std::string& name) {
    auto it = screens_.find(name);
    if (it == screens_.end()) return;
    if (name == "captcha") generate_captcha_question();
    if (name == "questions") _rebuild_question_cards();
    // The account name is known only at run time, so the label is filled here and not in
    // _build_reset.
    if (name == "reset" && controller_->current_username())
        account_label_->setText(text("user") + ": " + QString::fromStdString(*controller_->current_username()));
    stack_->setCurrentWidget(it->second);
    current_screen_ = name;
    if (name == "username") username_entry_->setFocus();
    if (name == "captcha") captcha_entry_->setFocus();
}

void JsonReaderForgotPasswordView::generate_captcha_question() {
    const Captcha& captcha = controller_->generate_captcha_question();
    captcha_label_->setText(QString::fromStdString(captcha.prompt));
    // An answer typed for the previous question must not remain beside the new one.
    captcha_entry_->clear();
}

// Carries out an outcome in a fixed order: message, clearing, then closing or changing screen.
// Closing wins over a screen named in the same outcome, and an empty screen name leaves the user
// where they are.
void JsonReaderForgotPasswordView::_apply(const RecoveryOutcome& outcome) {
    if (!outcome.message.empty()) {
        show_message_box(root_, {outcome.ok ? MessageBox::Kind::info : MessageBox::Kind::error,
                                 QString::fromStdString(outcome.title), QString::fromStdString(outcome.message)});
    }
    if (outcome.clear_answers)
        for (QLineEdit* entry : answer_entries_) entry->clear();
    // The attempts line is read again from the controller, so it shows the state after the answers
    // were judged.
    if (outcome.clear_answers) attempts_label_->setText(QString::fromStdString(controller_->attempts_line()));
    if (outcome.reset_fields) _reset_fields();
    if (outcome.close) {
        exit();
        return;
    }
    if (!outcome.screen.empty()) show_screen(outcome.screen);
}

void JsonReaderForgotPasswordView::_reset_fields() {
    username_entry_->clear();
    new_password_entry_->clear();
    confirm_password_entry_->clear();
}

// The text is handed over exactly as typed; the outcome alone decides what happens next.
void JsonReaderForgotPasswordView::validate_username() { _apply(controller_->validate_username(username_entry_->text().toStdString())); }

void JsonReaderForgotPasswordView::validate_captcha() {
    const RecoveryOutcome outcome = controller_->validate_captcha(captcha_entry_->text().toStdString());
    if (!outcome.ok) {
        // The controller drew a new question.
        captcha_label_->setText(QString::fromStdString(controller_->captcha().prompt));
        captcha_entry_->clear();
    }
    _apply(outcome);
}

// Collects one text for each card, blank ones included, so that every answer keeps the position of
// its question.
void JsonReaderForgotPasswordView::validate_answers() {
    std::vector<std::string> answers;
    for (QLineEdit* entry : answer_entries_) answers.push_back(entry->text().toStdString());
    _apply(controller_->validate_answers(answers));
}

// The typed user name goes along with both passwords, so the field on the first screen has to keep
// its text until the save is done.
void JsonReaderForgotPasswordView::save_changes() {
    _apply(controller_->save_changes(new_password_entry_->text().toStdString(),
                                     confirm_password_entry_->text().toStdString(),
                                     username_entry_->text().toStdString()));
}

// Returns the root to the login form. Cancel buttons, a closing outcome and the root's close event
// all lead here, and closed_ makes every call after the first do nothing.
void JsonReaderForgotPasswordView::exit() {
    if (closed_ || !root_) return;
    closed_ = true;
    QMainWindow& root = *root_;
    // Once this view is leaving, closing the root must close it again instead of coming back here.
    root.removeEventFilter(this);
    root.setWindowTitle(text("title_login"));
    ShellRegistry& registry = ShellRegistry::of(root);
    if (auto* login = qobject_cast<JsonReaderLoginView*>(registry.json_reader_login_view.data())) {
        login->show_in_root();  // takes this window out of the root and deletes it
    } else {
        if (root.centralWidget() == this) root.takeCentralWidget();
        hide();
        // Deletion waits for the event loop, because exit can be running from one of this view's
        // own buttons.
        deleteLater();
    }
    // The limits are lifted before the resize and the new size is fixed after it; in another order
    // an old limit could hold the resize back.
    root.setMinimumSize(0, 0);
    root.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    set_geometry_position(&root, {.width = LOGIN_WIDTH, .height = LOGIN_HEIGHT});
    root.setFixedSize(root.size());
    root.show();
}

bool JsonReaderForgotPasswordView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root_ && event->type() == QEvent::Close) {
        // Ignoring the event and returning true keep the root open, so its close button leads back
        // to the login form instead of ending the program.
        event->ignore();
        exit();
        return true;
    }
    // Labels have no clicked signal, so the release of the left button over a registered label
    // counts as the click.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (auto it = toggles_.find(watched); it != toggles_.end()) {
            // The pair holds the entry and its visibility flag, so each field is switched
            // independently of the others.
            toggle_field_visibility(it->second.first, static_cast<QLabel*>(watched), it->second.second, texts_);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace fiscora
