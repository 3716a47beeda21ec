/*
 * Turns the main window into a six-page user form that registers a new user or, when the session
 * already has a user id, edits that user's settings. Pages after the first are built on first
 * opening, and their openers run the checks of the pages before them. values_ holds the loaded or
 * default data; current_values() lays the widgets that exist over a copy of it, and both the
 * checks and create_dict() work on that result. register_() validates, stores through user_model_,
 * passes the new settings to an open business list and then leaves. exit() detaches the view and
 * puts the business list or the login page back in the window.
 */
#include "fiscora/views/json_reader_register_user_view.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFontDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/font_manager.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/views/fiscora_main_app.h"
#include "fiscora/views/json_reader_login_view.h"
#include "fiscora/views/json_reader_user_business_view.h"
#include "fiscora/views/password_fields.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/enhanced_date_entry.h"
#include "fiscora/views/widgets/unclamped_spin_box.h"

namespace fiscora {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Width in pixels for a number of characters, measured on the digit 0 in the font the widget has
// at the time of the call. With a digit 8 pixels wide, 40 characters give 8 * 40 + 12 = 332. A
// later font change does not adjust a width that was already fixed with this.
int char_width(const QWidget* widget, int chars) {
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

// The login window's size in pixels; exit() fixes the main window to it when no business list is
// open.
constexpr int LOGIN_WIDTH = 600;
constexpr int LOGIN_HEIGHT = 300;
// Pixel width at which the hints under the preference check boxes wrap. It is used both as the
// label's maximum width and to work out the height to reserve, so the two must stay equal.
constexpr int HINT_WRAP = 640;

// Page ids in tree order. The same strings are the keys of form_mapping and the ids passed to
// show_form(), so a renamed page must change in all three places.
const char* const FORM_IDS[] = {"account", "security_questions", "download_settings",
                                "personal_data", "location", "preferences"};
// Translation keys of the tree captions, parallel to FORM_IDS: entry i here names page i there, so
// both arrays need the same length and order.
const char* const FORM_TEXT_KEYS[] = {"account_settings", "security_questions", "download_settings",
                                      "personal_data", "location", "preferences"};

// Reads a form field whatever its widget type, so that callers can treat a question combo and a
// plain entry alike. A null pointer or another widget type gives an empty string, because each
// qobject_cast then fails.
std::string line_text(const QWidget* field) {
    if (const auto* combo = qobject_cast<const QComboBox*>(field)) return combo->currentText().toStdString();
    if (const auto* entry = qobject_cast<const QLineEdit*>(field)) return entry->text().toStdString();
    if (const auto* date = qobject_cast<const EnhancedDateEntry*>(field)) return date->entry()->text().toStdString();
    return {};
}

// Counterpart of line_text(). A null or unknown widget is ignored. On a combo that is not
// editable, setCurrentText() only selects an item with that exact text; with no such item the
// selection stays as it was.
void set_line_text(QWidget* field, const std::string& text) {
    if (auto* combo = qobject_cast<QComboBox*>(field)) combo->setCurrentText(q(text));
    else if (auto* entry = qobject_cast<QLineEdit*>(field)) entry->setText(q(text));
    else if (auto* date = qobject_cast<EnhancedDateEntry*>(field)) date->entry()->setText(q(text));
}

// Null when the widget's layout is not a grid. Frames from new_form() have one, which is why the
// builders use the result unchecked.
QGridLayout* grid_of(QWidget* form) { return qobject_cast<QGridLayout*>(form->layout()); }

}  // namespace

// Takes over the root's central area and opens the account page. Whatever the account form reads
// while it is built, such as the mode, the language names and the defaults, is set before
// init_base(). The account widgets must exist before load_data(), which uses them without a null
// check.
JsonReaderRegisterUserView::JsonReaderRegisterUserView(QMainWindow& root, Session& session, FiscoraMainApp* shell)
    : JsonReaderRegisterBaseView(&root, &session),
      root_window_(root),
      texts_(ShellRegistry::texts_of(root)),
      shell_(shell),
      validator_(texts_),
      user_model_(session, &texts_) {
    setObjectName("json_reader_register_user_view");
    // A user id in the session means editing that user; without one the view registers a new user.
    // The mode decides which widgets exist and whether the record is stored as an update or a
    // registration.
    values_.settings_mode = session.user_id.has_value();
    const LanguageNames languages = texts_.get_languages();
    names_by_code_ = languages.names_by_code;
    codes_by_name_ = languages.codes_by_name;
    values_.language = texts_.lang();
    predefined_questions_ = {text("security_question_influential_teacher"), text("security_question_first_firm")};
    // This exact text marks the write-your-own entry in the question combos. on_question_choice()
    // compares against it, and placeholders() hands it to the security check.
    custom_option_ = text("other") + "...";
    question_placeholder_ = text("security_question_example_2");
    values_.download_location = default_download_location();
    values_.encryption_method = SecurityModel().get_encryption_method();
    // The clock and the two choosers are replaceable function members. The font and folder actions
    // do nothing when their chooser is empty, and a chooser returns nullopt when the user cancels.
    clock = [] { return std::chrono::system_clock::now(); };
    font_chooser = [](QWidget* parent, const QString& title) -> std::optional<std::pair<std::string, int>> {
        bool ok = false;
        const QFont font = QFontDialog::getFont(&ok, QApplication::font(), parent, title);
        if (!ok) return std::nullopt;
        return std::pair<std::string, int>{font.family().toStdString(), font.pointSize()};
    };
    folder_chooser = [](QWidget* parent, const std::string& start) -> std::optional<std::string> {
        const QString folder = QFileDialog::getExistingDirectory(parent, QString(), q(start));
        if (folder.isEmpty()) return std::nullopt;
        return folder.toStdString();
    };

    // The page underneath stays in the root, hidden, until the window leaves.
    if (QWidget* previous = root.takeCentralWidget(); previous != nullptr) {
        // takeCentralWidget() hands the page to the caller, so it is parented to the root again to
        // stay owned. Taking it out first matters: setCentralWidget() would otherwise delete the
        // page it replaces.
        previous->hide();
        previous->setParent(&root);
    }
    root.setCentralWidget(this);

    init_base();
    root.setWindowTitle(qtext("title_register_user"));
    // Lets eventFilter() catch the root's close event. closing_routed_ records that the filter is
    // installed, so that exit() and the destructor remove it only while it is there.
    root.installEventFilter(this);
    closing_routed_ = true;
    // Lifts any fixed size, such as the one exit() sets for the login page; while it holds, the
    // window could not grow to the full preset.
    root.setMinimumSize(0, 0);
    root.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    set_geometry_position(&root, {.preset = "full"});

    // The same openers serve the next button, so a page's checks run whichever way it is reached.
    form_mapping["account"] = [this] { set_account_form(); };
    form_mapping["security_questions"] = [this] { set_security_questions_form(); };
    form_mapping["download_settings"] = [this] { set_download_settings_form(); };
    form_mapping["personal_data"] = [this] { set_personal_data_form(); };
    form_mapping["location"] = [this] { set_location_form(); };
    form_mapping["preferences"] = [this] { set_preferences_form(); };
    // Both branches end on the account page, since load_data() opens it as its last step.
    if (values_.settings_mode)
        load_data();
    else
        set_account_form();
    schedule_treeview_autosize();
}

JsonReaderRegisterUserView::~JsonReaderRegisterUserView() {
    // Covers destruction without exit(), which clears the flag once it has removed the filter
    // itself.
    if (closing_routed_) root_window_.removeEventFilter(this);
}

void JsonReaderRegisterUserView::open(QMainWindow& root, Session& session, FiscoraMainApp* shell) {
    // The pointer is not kept: the constructor makes the view the root's central widget, so the
    // root owns it until exit() takes it out and schedules its deletion.
    new JsonReaderRegisterUserView(root, session, shell);
}

std::string JsonReaderRegisterUserView::text(const char* key) const { return texts_.get_translation(key); }
QString JsonReaderRegisterUserView::qtext(const char* key) const { return q(text(key)); }

std::string JsonReaderRegisterUserView::default_download_location() const {
    // A Downloads folder beside the data folder, not inside it: a data path of /home/app/data
    // gives /home/app/Downloads.
    return (DATA_PATH().parent_path() / "Downloads").string();
}

// ------------------------------------------------------------------ building

void JsonReaderRegisterUserView::widgets() {
    // Only the account page is built up front. The other pages wait for their first opening and
    // then take their start values from values_.
    JsonReaderRegisterBaseView::widgets();
    add_tree_nodes();
    build_account_form();
}

void JsonReaderRegisterUserView::add_tree_nodes() {
    for (std::size_t i = 0; i < std::size(FORM_IDS); ++i) {
        auto* item = new QTreeWidgetItem(treeview_assistant(), {qtext(FORM_TEXT_KEYS[i])});
        // The id travels with the item because its caption is translated and cannot serve as a
        // key.
        item->setData(0, Qt::UserRole, QString(FORM_IDS[i]));
    }
}

// Makes a page frame with a grid whose row 0 holds the title across four columns, so callers place
// their fields from row 1 on. Without a parent the frame belongs to the view and starts hidden
// until show_form(); with one it is left visible inside that parent.
QFrame* JsonReaderRegisterUserView::new_form(const char* title_key, QWidget* parent) {
    auto* form = new QFrame(parent != nullptr ? parent : this);
    form->setObjectName(QString("form_") + title_key);
    if (parent == nullptr) form->hide();
    auto* grid = new QGridLayout(form);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setColumnMinimumWidth(0, 150);
    auto* title = new QLabel(qtext(title_key), form);
    title->setObjectName("form_title");
    title->setFont(*session_->font_manager().get_title_font());
    title->setContentsMargins(0, 10, 0, 10);
    grid->addWidget(title, 0, 0, 1, 4, Qt::AlignLeft);
    return form;
}

// Builds the first page for either mode. In settings mode the username is read-only and the
// password rows are not created, so password_entry_, confirm_entry_ and their labels stay null and
// code that uses them must check. Grid rows 2 to 4 are then simply empty.
void JsonReaderRegisterUserView::build_account_form() {
    FontManager& fonts = session_->font_manager();
    account_form_ = new_form("account_settings");
    QGridLayout* grid = grid_of(account_form_);
    const bool registration = !values_.settings_mode;
    auto label = [&](const QString& text, int row) {
        auto* l = new QLabel(text, account_form_);
        l->setFont(*fonts.get_label_font());
        grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignTop);
        return l;
    };

    label(qtext("username") + " (*)", 1);
    auto* name_box = new QWidget(account_form_);
    auto* name_layout = new QVBoxLayout(name_box);
    name_layout->setContentsMargins(0, 0, 0, 0);
    username_entry_ = new QLineEdit(name_box);
    username_entry_->setObjectName("username");
    username_entry_->setFont(*fonts.get_body_font());
    username_entry_->setFixedWidth(char_width(username_entry_, DEFAULT_WIDTH));
    username_entry_->setReadOnly(!registration);
    name_layout->addWidget(username_entry_);
    if (registration) {
        auto* hint = new QLabel(qtext("username_email_suggestion"), name_box);
        hint->setObjectName("username_suggestion");
        hint->setWordWrap(true);
        hint->setFont(*fonts.get_small_font());
        set_bootstyle(hint, "secondary");
        name_layout->addWidget(hint);
    }
    grid->addWidget(name_box, 1, 1, 1, 3, Qt::AlignLeft);

    if (registration) {
        // The entry and its label are passed by reference to the QPointer members, so one lambda
        // fills both password rows. A QPointer turns null when its widget is destroyed.
        auto password_row = [&](const char* key, int row, QPointer<QLineEdit>& entry, QPointer<QLabel>& show,
                                const char* name) {
            label(qtext(key) + " (*)", row);
            entry = new QLineEdit(account_form_);
            entry->setObjectName(name);
            entry->setFont(*fonts.get_body_font());
            entry->setEchoMode(QLineEdit::Password);
            entry->setFixedWidth(char_width(entry, DEFAULT_WIDTH));
            grid->addWidget(entry, row, 1, Qt::AlignLeft);
            show = new QLabel(qtext("show"), account_form_);
            show->setObjectName(QString(name) + "_show");
            show->setFont(*fonts.get_font("small", "bold"));
            show->setCursor(Qt::PointingHandCursor);
            set_bootstyle(show, "info");
            // A QLabel has no clicked signal, so eventFilter() picks up the mouse events that show
            // or hide the text.
            show->installEventFilter(this);
            grid->addWidget(show, row, 2, Qt::AlignLeft);
        };
        password_row("password", 2, password_entry_, show_password_label_, "password");
        password_row("confirm_password", 3, confirm_entry_, show_confirm_label_, "confirm_password");
        auto* rules = new QFrame(account_form_);
        rules->setObjectName("password_rules");
        rule_labels_ = setup_password_validations(validator_, rules);
        // One line each: wrapped labels squeeze into each other in a tight grid.
        for (auto& [key, rule] : rule_labels_) {
            rule->setFont(*fonts.get_small_font());
            rule->setWordWrap(false);
        }
        grid->addWidget(rules, 4, 1, 1, 3, Qt::AlignLeft);
        // Rechecks the rules on every edit. The username is read afresh each time through
        // get_context_data(), so the rules see the name as it stands at that moment.
        connect(password_entry_, &QLineEdit::textChanged, this, [this](const QString& typed) {
            validate_password(validator_, rule_labels_, typed, get_context_data());
        });
    }

    label(qtext("select_language") + ": ", 5);
    language_combo_ = new QComboBox(account_form_);
    language_combo_->setObjectName("language");
    // The combo shows language names only; current_values() translates the chosen name back to its
    // code through codes_by_name_.
    for (const auto& [code, name] : names_by_code_) language_combo_->addItem(q(name));
    language_combo_->setFixedWidth(char_width(language_combo_, DEFAULT_WIDTH));
    language_combo_->setFont(*fonts.get_body_font());
    grid->addWidget(language_combo_, 5, 1, Qt::AlignLeft);

    auto check = [&](const char* key, int row, const char* name) {
        auto* box = new QCheckBox(qtext(key), account_form_);
        box->setObjectName(name);
        box->setFont(*fonts.get_body_font());
        grid->addWidget(box, row, 0, 1, 4, Qt::AlignLeft);
        return box;
    };
    include_test_check_ = check("include_dtes_from_test_environment", 7, "include_test_environment");
    include_unsigned_check_ = check("include_unsigned_dtes", 8, "include_unsigned");
    include_stamp_check_ = check("include_dtes_without_reception_stamp", 9, "include_without_reception_stamp");
    email_date_check_ = check("use_email_date_for_db", 10, "use_email_date_as_reference");

    auto* interval_label = new QLabel(qtext("dte_query_interval_seconds"), account_form_);
    interval_label->setFont(*fonts.get_label_font());
    grid->addWidget(interval_label, 11, 0, 1, 4, Qt::AlignLeft);
    auto* interval = new QWidget(account_form_);
    auto* interval_layout = new QHBoxLayout(interval);
    interval_layout->setContentsMargins(0, 0, 0, 0);
    auto spin = [&](const char* key, int low, int high, const char* name) {
        auto* l = new QLabel(qtext(key), interval);
        l->setFont(*fonts.get_body_font());
        interval_layout->addWidget(l);
        auto* box = new UnclampedSpinBox(low, high, true, interval);
        box->setObjectName(name);
        box->setFixedWidth(char_width(box, 6) + 24);
        interval_layout->addWidget(box);
        return box;
    };
    // The minimum may go 4 below INTERVAL_MIN_DEFAULT, while the maximum starts at that default.
    // These are only the starting limits: on_interval_changed() moves them as the user edits.
    interval_min_ = spin("minimum", INTERVAL_MIN_DEFAULT - 4, INTERVAL_MAX_DEFAULT, "interval_min");
    interval_max_ = spin("maximum", INTERVAL_MIN_DEFAULT, INTERVAL_MAX_DEFAULT, "interval_max");
    interval_layout->addStretch(1);
    grid->addWidget(interval, 12, 0, 1, 4, Qt::AlignLeft);
    // The flag tells the shared handler which box the user changed, since that one wins when the
    // pair conflicts.
    connect(interval_min_, &UnclampedSpinBox::text_value_changed, this, [this] { on_interval_changed(true); });
    connect(interval_max_, &UnclampedSpinBox::text_value_changed, this, [this] { on_interval_changed(false); });

    auto* prefs = new QGroupBox(q(texts_.get_translation("preferences", {}, std::string_view("Preferencias"))),
                                account_form_);
    prefs->setObjectName("account_preferences");
    auto* prefs_layout = new QVBoxLayout(prefs);
    auto hinted = [&](const char* key, const char* fallback, const char* hint_key, const char* hint_fallback,
                      const char* name) {
        auto* box = new QCheckBox(q(texts_.get_translation(key, {}, std::string_view(fallback))), prefs);
        box->setObjectName(name);
        box->setFont(*fonts.get_body_font());
        prefs_layout->addWidget(box);
        auto* hint = new QLabel(q(texts_.get_translation(hint_key, {}, std::string_view(hint_fallback))), prefs);
        hint->setObjectName(QString(name) + "_hint");
        hint->setWordWrap(true);
        hint->setMaximumWidth(HINT_WRAP);
        hint->setFont(*fonts.get_small_font());
        set_bootstyle(hint, "secondary");
        // The grid row asks no height for width: reserve the wrapped lines.
        hint->setMinimumHeight(hint->heightForWidth(HINT_WRAP));
        prefs_layout->addWidget(hint);
        return box;
    };
    assistant_check_ = hinted("assistant_mode_enabled_label", "Enable onboarding reminders",
                              "assistant_mode_enabled_hint", "", "assistant_mode_enabled");
    compact_check_ = hinted("compact_status_mode_label", "Modo Compacto de Estados", "compact_status_mode_hint",
                            "Si está habilitado, el estado se mostrará de forma compacta (emojis). Si se "
                            "deshabilita, se usará texto extendido.",
                            "compact_status_mode");
    grid->addWidget(prefs, 13, 0, 1, 4);
    grid->setRowStretch(14, 1);
    grid->setColumnStretch(3, 1);

    // The variables' initial values.
    language_combo_->setCurrentText(q(names_by_code_.count(values_.language) ? names_by_code_[values_.language]
                                                                               : values_.language));
    interval_min_->set_text_value(q(values_.interval_min));
    interval_max_->set_text_value(q(values_.interval_max));
    compact_check_->setChecked(values_.compact_status_mode);
}

// Builds three question and answer groups in a scrollable area. When registering, the first two
// questions are combos with predefined texts and the third is a free entry; in settings mode all
// three are plain entries. line_text() and set_line_text() hide that difference from the rest of
// the class.
void JsonReaderRegisterUserView::build_security_questions_form() {
    FontManager& fonts = session_->font_manager();
    security_form_ = new_form("security_questions");
    security_form_->setObjectName("form_security_questions");
    QGridLayout* outer = grid_of(security_form_);
    auto* host = new QWidget(security_form_);
    outer->addWidget(host, 1, 0, 1, 4);
    outer->setRowStretch(1, 1);
    outer->setColumnStretch(0, 1);
    QWidget* inner = create_scrollable_container(host, "security_questions");
    auto* layout = new QVBoxLayout(inner);
    auto* info = new QLabel(
        q(text_format::fill(text("security_questions_info"),
                             text_format::NamedValues{{"answer_len", SECURITY_ANSWER_MIN_LENGTH}})), inner);
    info->setObjectName("security_questions_info");
    info->setWordWrap(true);
    info->setFont(*fonts.get_body_font());
    set_bootstyle(info, "info");
    layout->addWidget(info);

    const bool registration = !values_.settings_mode;
    for (int slot = 0; slot < 3; ++slot) {
        const auto i = static_cast<std::size_t>(slot);
        auto* group = new QGroupBox(q("  " + text("question") + " " + std::to_string(slot + 1) + "  "), inner);
        group->setObjectName(QString("question_group_%1").arg(slot + 1));
        auto* grid = new QGridLayout(group);
        grid->setColumnStretch(1, 1);
        auto* question_label = new QLabel(qtext("question") + " (*)", group);
        question_label->setFont(*fonts.get_label_font());
        grid->addWidget(question_label, 0, 0);
        QWidget* field = nullptr;
        if (registration && slot < 2) {
            auto* combo = new QComboBox(group);
            // A question the user types must not be added to the list of choices when Enter is
            // pressed.
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setFont(*fonts.get_body_font());
            // Long questions must not widen the form past the window.
            combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            combo->setMinimumContentsLength(DEFAULT_WIDTH);
            for (const auto& question : predefined_questions_) combo->addItem(q(question));
            combo->addItem(q(custom_option_));
            // Adding the first item to an empty combo selects it, so the selection is cleared
            // again; otherwise an untouched combo would count as a chosen question.
            combo->setCurrentIndex(-1);
            // activated fires only for a choice made by the user, so the list rebuilding in
            // on_question_choice() does not call the handler again.
            connect(combo, &QComboBox::activated, this, [this](int) { on_question_choice(); });
            field = combo;
        } else {
            auto* entry = new QLineEdit(group);
            entry->setFont(*fonts.get_body_font());
            field = entry;
        }
        field->setObjectName(QString("question_%1").arg(slot + 1));
        grid->addWidget(field, 0, 1);
        question_fields_[i] = field;

        auto* answer_label = new QLabel(qtext("answer") + " (*)", group);
        answer_label->setFont(*fonts.get_label_font());
        grid->addWidget(answer_label, 1, 0);
        auto* answer = new QLineEdit(group);
        answer->setObjectName(QString("answer_%1").arg(slot + 1));
        answer->setFont(*fonts.get_body_font());
        answer->setEchoMode(QLineEdit::Password);
        grid->addWidget(answer, 1, 1);
        answer_entries_[i] = answer;
        auto* show = new QLabel(qtext("show"), group);
        show->setObjectName(QString("answer_%1_show").arg(slot + 1));
        show->setCursor(Qt::PointingHandCursor);
        show->setMinimumWidth(char_width(show, 10));
        set_bootstyle(show, "info");
        show->installEventFilter(this);
        grid->addWidget(show, 1, 2);
        answer_show_labels_[i] = show;
        layout->addWidget(group);
    }
    layout->addStretch(1);

    for (std::size_t i = 0; i < 3; ++i) {
        // An empty stored question is skipped, which leaves a combo without a selection.
        if (!values_.questions[i].empty()) set_line_text(question_fields_[i], values_.questions[i]);
        answer_entries_[i]->setText(q(values_.answers[i]));
    }
    if (registration) {
        // Focus changes on the third question add and remove its example text. That text appears
        // only when registering and only while no question is stored.
        question_fields_[2]->installEventFilter(this);
        if (values_.questions[2].empty()) set_question_placeholder(true);
    }
}

// Writes the example into the third question as ordinary text in a muted colour, or clears it and
// restores the input colour. Because it is real text and not Qt's own placeholder, line_text()
// returns it too, and the security check needs placeholders() to tell it from an answer by the
// user.
void JsonReaderRegisterUserView::set_question_placeholder(bool shown) {
    auto* entry = qobject_cast<QLineEdit*>(question_fields_[2].data());
    if (entry == nullptr) return;
    if (shown) {
        entry->setText(q(question_placeholder_));
        entry->setStyleSheet(QString("color: %1;").arg(Theme::current().color("secondary").name()));
    } else {
        entry->clear();
        entry->setStyleSheet(QString("color: %1;").arg(Theme::current().color("inputfg").name()));
    }
}

// Runs in two passes after the user picks a question in either combo. The first switches each
// combo between list and free typing, and the second rebuilds both lists so that a predefined
// question taken in one is not offered in the other. With question A chosen in the first, the
// second offers only B and the custom entry.
void JsonReaderRegisterUserView::on_question_choice() {
    std::array<QComboBox*, 2> combos{qobject_cast<QComboBox*>(question_fields_[0].data()),
                                     qobject_cast<QComboBox*>(question_fields_[1].data())};
    if (!combos[0] || !combos[1]) return;
    const QString custom = q(custom_option_);
    for (QComboBox* combo : combos) {
        if (combo->currentText() == custom) {
            // The custom entry turns the combo into an empty text field with the cursor in it, so
            // the user types a question in place of the marker text.
            const QSignalBlocker block(combo);
            combo->setEditable(true);
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setCurrentText(QString());
            combo->lineEdit()->setFocus();
        } else if (!combo->currentText().isEmpty()) {
            // Only a predefined question ends free typing. Any other text is the user's own
            // question, and its combo stays editable.
            bool predefined = false;
            for (const auto& question : predefined_questions_) predefined |= combo->currentText() == q(question);
            if (predefined) combo->setEditable(false);
        }
    }
    for (std::size_t i = 0; i < 2; ++i) {
        QComboBox* combo = combos[i];
        const QString other = combos[1 - i]->currentText();
        // Read before clear(), because emptying and refilling the list changes the current text;
        // the choice is put back at the end.
        const QString own = combo->currentText();
        const QSignalBlocker block(combo);
        combo->clear();
        for (const auto& question : predefined_questions_)
            if (q(question) != other) combo->addItem(q(question));
        combo->addItem(custom);
        // The combo's own question is still found in the new list unless the other combo holds the
        // same one. Without a choice the index goes back to -1, and an editable combo gets its
        // typed text back instead of an index.
        const int at = combo->findText(own);
        if (combo->isEditable())
            combo->setCurrentText(own);
        else
            combo->setCurrentIndex(own.isEmpty() ? -1 : at);
    }
}

// Shows the folder entry with a browse button and the export option. The start values come from
// values_ at the end, because the page may be built long after load_data() ran.
void JsonReaderRegisterUserView::build_download_settings_form() {
    FontManager& fonts = session_->font_manager();
    download_form_ = new_form("download_settings");
    QGridLayout* grid = grid_of(download_form_);
    auto* label = new QLabel(qtext("download_location") + ": ", download_form_);
    label->setFont(*fonts.get_label_font());
    grid->addWidget(label, 1, 0);
    download_entry_ = new QLineEdit(download_form_);
    download_entry_->setObjectName("download_location");
    download_entry_->setFont(*fonts.get_body_font());
    grid->addWidget(download_entry_, 1, 1);
    auto* browse = new QPushButton(QString::fromUtf8("\U0001F4C2"), download_form_);
    browse->setObjectName("browse_download_location");
    browse->setFont(emoji_font(browse->font()));
    set_bootstyle(browse, "info");
    connect(browse, &QPushButton::clicked, this, [this] { browse_download_location(); });
    grid->addWidget(browse, 1, 2);
    export_check_ = new QCheckBox(qtext("export_decrypted_downloads_folder"), download_form_);
    export_check_->setObjectName("export_decrypted_downloads");
    export_check_->setFont(*fonts.get_body_font());
    grid->addWidget(export_check_, 2, 0, 1, 3, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(3, 1);
    download_entry_->setText(q(values_.download_location));
    // The option is stored as a number, 0 or 1, and current_values() turns the check box back into
    // one.
    export_check_->setChecked(values_.export_decrypted_downloads != 0);
}

// Describes the six fields as data and lets create_form() build them. The variable names are the
// keys that current_values() looks up with at(), which throws on a missing key, so a rename has to
// be made in both methods.
void JsonReaderRegisterUserView::build_personal_data_form() {
    auto field = [](std::string label, const char* name, const char* type, bool required, int width) {
        FieldDefinition def;
        def.label = std::move(label);
        def.var_name = name;
        def.type = type;
        def.required = required;
        def.width = width;
        return def;
    };
    std::vector<FieldDefinition> fields = {
        field(text("names"), "names", "entry", true, 40),
        field(text("surnames"), "surnames", "entry", true, 40),
        field(text("phone_number"), "phone_number", "phone", false, 20),
        field(text("cellphone_number"), "cellphone_number", "phone", false, 20),
        field(text("birthdate"), "birth_date", "date", false, 40),
        field(text("email"), "email", "email", true, 40),
    };
    // Index 5 is the email field; inserting or moving a field above it means changing this index.
    fields[5].suggestion = text("personal_email_notice");
    personal_ = create_form(text("personal_data"), fields);
    const std::pair<const char*, const std::string*> initial[] = {
        {"names", &values_.names},         {"surnames", &values_.surnames},
        {"phone_number", &values_.phone_number}, {"cellphone_number", &values_.cellphone_number},
        {"birth_date", &values_.birth_date}, {"email", &values_.email}};
    for (const auto& [name, value] : initial) set_line_text(personal_.widgets.at(name), *value);
}

// Only builds the page and sets up its combo boxes. The stored location is put in by
// set_location_form(), once.
void JsonReaderRegisterUserView::build_location_form() {
    location_built_ = create_form(text("location"), location_entry_definitions);
    location_form = location_built_.form;
    _setup_location_comboboxes(location_built_.widgets);
}

// Builds the font button and the two abbreviation groups. The chosen font is not shown in a widget
// here: it lives in font_ until the record is created.
void JsonReaderRegisterUserView::build_preferences_form() {
    FontManager& fonts = session_->font_manager();
    preferences_form_ = new_form("preferences");
    QGridLayout* grid = grid_of(preferences_form_);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 1);

    auto* font_frame = new QGroupBox(q("  " + text("font_settings") + "  "), preferences_form_);
    auto* font_layout = new QHBoxLayout(font_frame);
    auto* select = new QLabel(qtext("select_font"), font_frame);
    select->setFont(*fonts.get_body_font());
    font_layout->addWidget(select);
    auto* font_button = new QPushButton(QString::fromUtf8("\U0001F4DD"), font_frame);
    font_button->setObjectName("open_font_dialog");
    font_button->setFont(emoji_font(font_button->font()));
    font_button->setFixedWidth(char_width(font_button, 15));
    connect(font_button, &QPushButton::clicked, this, [this] { open_font_dialog(); });
    font_layout->addWidget(font_button);
    font_layout->addStretch(1);
    grid->addWidget(font_frame, 1, 0, 1, 3);

    auto* abbrev = new QGroupBox(q("  " + text("abbreviations") + "  "), preferences_form_);
    auto* abbrev_grid = new QGridLayout(abbrev);
    gen_enable_check_ = new QCheckBox(qtext("abbrev_generation_code"), abbrev);
    gen_enable_check_->setObjectName("abbrev_gen_code_enable");
    abbrev_grid->addWidget(gen_enable_check_, 0, 0, 1, 4);
    gen_start_radio_ = new QRadioButton(qtext("first_digits"), abbrev);
    gen_start_radio_->setObjectName("abbrev_gen_code_start");
    gen_end_radio_ = new QRadioButton(qtext("last_digits"), abbrev);
    gen_end_radio_->setObjectName("abbrev_gen_code_end");
    auto* positions = new QButtonGroup(abbrev);
    positions->addButton(gen_start_radio_);
    positions->addButton(gen_end_radio_);
    abbrev_grid->addWidget(gen_start_radio_, 1, 0);
    abbrev_grid->addWidget(gen_end_radio_, 1, 1);
    abbrev_grid->addWidget(new QLabel(qtext("abbrev_length") + ":", abbrev), 1, 2);
    gen_len_ = new UnclampedSpinBox(1, GEN_CODE_LEN_MAX, true, abbrev);
    gen_len_->setObjectName("abbrev_gen_code_len");
    gen_len_->setFixedWidth(char_width(gen_len_, 6) + 24);
    abbrev_grid->addWidget(gen_len_, 1, 3);

    control_enable_check_ = new QCheckBox(qtext("abbrev_control_number"), abbrev);
    control_enable_check_->setObjectName("abbrev_control_num_enable");
    abbrev_grid->addWidget(control_enable_check_, 2, 0, 1, 4);
    auto* note = new QLabel("(" + qtext("last_digits") + ")", abbrev);
    set_bootstyle(note, "secondary");
    abbrev_grid->addWidget(note, 3, 0, 1, 2);
    abbrev_grid->addWidget(new QLabel(qtext("abbrev_length") + ":", abbrev), 3, 2);
    control_len_ = new UnclampedSpinBox(1, CONTROL_NUM_LEN_MAX, true, abbrev);
    control_len_->setObjectName("abbrev_control_num_len");
    control_len_->setFixedWidth(char_width(control_len_, 6) + 24);
    abbrev_grid->addWidget(control_len_, 3, 3);
    abbrev_grid->setColumnStretch(4, 1);
    grid->addWidget(abbrev, 2, 0, 1, 3);
    grid->setRowStretch(3, 1);

    // Lengths are put in order when the box loses focus and not on each keystroke, so the user can
    // empty the box and type a new number undisturbed.
    connect(gen_len_, &UnclampedSpinBox::focus_left, this,
            [this] { normalize_length(gen_len_, GEN_CODE_LEN_DEFAULT, GEN_CODE_LEN_MAX); });
    connect(control_len_, &UnclampedSpinBox::focus_left, this,
            [this] { normalize_length(control_len_, CONTROL_NUM_LEN_DEFAULT, CONTROL_NUM_LEN_MAX); });

    // Start values from values_. For the position, any text other than "end" selects the
    // first-digits button, so one of the two is always checked here.
    gen_enable_check_->setChecked(values_.abbrev_gen_code_enable);
    (values_.abbrev_gen_code_pos == "end" ? gen_end_radio_ : gen_start_radio_)->setChecked(true);
    gen_len_->set_text_value(q(values_.abbrev_gen_code_len));
    control_enable_check_->setChecked(values_.abbrev_control_num_enable);
    control_len_->set_text_value(q(values_.abbrev_control_num_len));
}

// Passes the box's text with its default and maximum through normalize_length_text() and writes
// the result back. Both abbreviation lengths share it with their own limits.
void JsonReaderRegisterUserView::normalize_length(UnclampedSpinBox* box, int fallback, int maximum) {
    if (box == nullptr) return;
    box->set_text_value(q(normalize_length_text(box->text_value().toStdString(), fallback, maximum)));
}

// Keeps the query interval's minimum from passing its maximum. The box the user changed keeps its
// value and the other one follows. coupling_ is set while this method writes to the boxes, so
// changes it causes itself do not start it again.
void JsonReaderRegisterUserView::on_interval_changed(bool minimum_changed) {
    if (coupling_ || !interval_min_ || !interval_max_) return;
    const auto low = interval_min_->value();
    const auto high = interval_max_->value();
    // A box without a usable number, for instance one being retyped, leaves the pair alone until
    // both have values.
    if (!low || !high) return;
    coupling_ = true;
    if (minimum_changed) {
        // With a maximum of 20, a minimum of 30 pulls the maximum up to 30 and makes 30 its lower
        // limit.
        if (*low > *high) {
            interval_max_->set_text_value(QString::number(*low));
            interval_max_->set_low(*low);
        } else {
            // No conflict, so only the limits move: with 10 and 20 the maximum may not go below 10
            // nor the minimum above 20.
            interval_max_->set_low(*low);
            interval_min_->set_high(*high);
        }
    } else {
        // The mirror case: with a minimum of 10, a maximum of 5 pulls the minimum down to 5 and
        // makes 5 its upper limit.
        if (*high < *low) {
            interval_min_->set_text_value(QString::number(*high));
            interval_min_->set_high(*high);
        } else {
            interval_min_->set_high(*high);
            interval_max_->set_low(*low);
        }
    }
    coupling_ = false;
}

// ------------------------------------------------------------------ forms

void JsonReaderRegisterUserView::hide_all_forms() {
    JsonReaderRegisterBaseView::hide_all_forms();
    // Pages not opened yet are still null and are skipped.
    for (QWidget* form : {static_cast<QWidget*>(account_form_.data()), static_cast<QWidget*>(security_form_.data()),
                          static_cast<QWidget*>(download_form_.data()), static_cast<QWidget*>(personal_.form),
                          static_cast<QWidget*>(preferences_form_.data())})
        if (form != nullptr) form->hide();
}

// Runs the checks in the given order and stops at the first failure, so the user sees one message
// at a time and later checks can rely on the earlier ones.
bool JsonReaderRegisterUserView::run_checks(std::initializer_list<bool (JsonReaderRegisterUserView::*)()> checks) {
    for (auto check : checks)
        if (!(this->*check)()) return false;
    return true;
}

// The first page needs no checks, so it can be opened at any moment, also from load_data().
void JsonReaderRegisterUserView::set_account_form() {
    show_form(account_form_, "account");
    set_next_button_command([this] { set_security_questions_form(); });
}

void JsonReaderRegisterUserView::set_security_questions_form() {
    // Checked before building: on failure the current page stays and the new one is not even
    // created. The other openers follow the same order.
    if (!run_checks({&JsonReaderRegisterUserView::validations_account})) return;
    if (!security_form_) build_security_questions_form();
    show_form(security_form_, "security_questions");
    set_next_button_command([this] { set_download_settings_form(); });
}

// Also works when the security page was never opened, by a jump from another page: the check then
// sees the questions and answers held in values_.
void JsonReaderRegisterUserView::set_download_settings_form() {
    if (!run_checks({&JsonReaderRegisterUserView::validations_account,
                     &JsonReaderRegisterUserView::validations_security_questions}))
        return;
    if (!download_form_) build_download_settings_form();
    show_form(download_form_, "download_settings");
    set_next_button_command([this] { set_personal_data_form(); });
}

void JsonReaderRegisterUserView::set_personal_data_form() {
    if (!run_checks({&JsonReaderRegisterUserView::validations_account,
                     &JsonReaderRegisterUserView::validations_security_questions}))
        return;
    if (!personal_.form) build_personal_data_form();
    show_form(personal_.form, "personal_data");
    set_next_button_command([this] { set_location_form(); });
}

void JsonReaderRegisterUserView::set_location_form() {
    if (!run_checks({&JsonReaderRegisterUserView::validations_account,
                     &JsonReaderRegisterUserView::validations_security_questions,
                     &JsonReaderRegisterUserView::validations_personal_data}))
        return;
    if (!location_form) build_location_form();
    // The stored location is applied on the first opening only. Applying it again on a later visit
    // would overwrite what the user has changed since.
    if (!location_applied_) {
        location_applied_ = true;
        if (values_.loaded_location) {
            location.apply_location_data(*values_.loaded_location);
            _show_location_state();
        }
    }
    show_form(location_form, "location");
    set_next_button_command([this] { set_preferences_form(); });
}

// The last page of the chain, so it sets no next command. It needs the same three checks as the
// location page, and the location itself is not checked here.
void JsonReaderRegisterUserView::set_preferences_form() {
    if (!run_checks({&JsonReaderRegisterUserView::validations_account,
                     &JsonReaderRegisterUserView::validations_security_questions,
                     &JsonReaderRegisterUserView::validations_personal_data}))
        return;
    if (!preferences_form_) build_preferences_form();
    show_form(preferences_form_, "preferences");
}

// ------------------------------------------------------------------ values

UserFormValues JsonReaderRegisterUserView::current_values() const {
    UserFormValues v = values_;
    if (username_entry_) v.username = username_entry_->text().toStdString();
    if (password_entry_) v.password = password_entry_->text().toStdString();
    if (confirm_entry_) v.confirmation = confirm_entry_->text().toStdString();
    if (language_combo_) {
        // A name without a known code leaves the language from values_ in place.
        const auto it = codes_by_name_.find(language_combo_->currentText().toStdString());
        if (it != codes_by_name_.end()) v.language = it->second;
    }
    if (include_test_check_) v.include_test_environment = include_test_check_->isChecked() ? 1 : 0;
    if (include_unsigned_check_) v.include_unsigned = include_unsigned_check_->isChecked() ? 1 : 0;
    if (include_stamp_check_) v.include_without_reception_stamp = include_stamp_check_->isChecked() ? 1 : 0;
    if (email_date_check_) v.use_email_date_as_reference = email_date_check_->isChecked() ? 1 : 0;
    // The interval bounds stay text, so whatever was typed reaches the account check unconverted.
    if (interval_min_) v.interval_min = interval_min_->text_value().toStdString();
    if (interval_max_) v.interval_max = interval_max_->text_value().toStdString();
    if (assistant_check_) v.assistant_mode_enabled = assistant_check_->isChecked();
    if (compact_check_) v.compact_status_mode = compact_check_->isChecked();
    // Questions and answers are read together, because building the security page creates all
    // three pairs at once.
    if (security_form_) {
        for (std::size_t i = 0; i < 3; ++i) {
            v.questions[i] = line_text(question_fields_[i]);
            v.answers[i] = answer_entries_[i]->text().toStdString();
        }
    }
    if (download_entry_) v.download_location = download_entry_->text().toStdString();
    if (export_check_) v.export_decrypted_downloads = export_check_->isChecked() ? 1 : 0;
    if (personal_.form) {
        v.names = line_text(personal_.widgets.at("names"));
        v.surnames = line_text(personal_.widgets.at("surnames"));
        v.phone_number = line_text(personal_.widgets.at("phone_number"));
        v.cellphone_number = line_text(personal_.widgets.at("cellphone_number"));
        v.birth_date = line_text(personal_.widgets.at("birth_date"));
        v.email = line_text(personal_.widgets.at("email"));
    }
    if (location_form) v.location = location.get_location_payload();
    // The font has no input widget; font_ is filled by load_data() or the font dialog and is
    // otherwise still unset.
    v.font_family = font_.first;
    v.font_size = font_.second;
    if (gen_enable_check_) v.abbrev_gen_code_enable = gen_enable_check_->isChecked();
    if (gen_end_radio_) v.abbrev_gen_code_pos = gen_end_radio_->isChecked() ? "end" : "start";
    if (gen_len_) v.abbrev_gen_code_len = gen_len_->text_value().toStdString();
    if (control_enable_check_) v.abbrev_control_num_enable = control_enable_check_->isChecked();
    if (control_len_) v.abbrev_control_num_len = control_len_->text_value().toStdString();
    return v;
}

// The username gives the password rules their context. It comes from the entry, or from values_
// while the entry does not exist.
PasswordContext JsonReaderRegisterUserView::get_context_data() const {
    return register_context(username_entry_ ? username_entry_->text().toStdString() : values_.username);
}

// The texts that may stand in a question field without being the user's question: the three
// examples, the last of which is question_placeholder_, and the custom marker.
QuestionPlaceholders JsonReaderRegisterUserView::placeholders() const {
    return {{text("security_question_example_0"), text("security_question_example_1"),
             text("security_question_example_2")},
            custom_option_};
}

// Shows a failed check in a message box and returns whether it passed, so it can end a validation
// in one line. A failure that asks for it also wipes the answers and takes the user to the
// security page.
bool JsonReaderRegisterUserView::show_check(const RegisterCheck& check) {
    if (check.ok) return true;
    show_box(check.kind, check.title, check.message);
    if (check.clear_answers) {
        for (auto& answer : answer_entries_)
            if (answer) answer->clear();
        // Cleared in values_ as well, since a security page built later would fill its entries
        // from there.
        for (auto& answer : values_.answers) answer.clear();
        if (security_form_) {
            // Shown directly and not through set_security_questions_form(), which would run the
            // account check again and could open a second message box. That is also why the next
            // command is set here by hand.
            show_form(security_form_, "security_questions");
            set_next_button_command([this] { set_download_settings_form(); });
        }
    }
    return false;
}

bool JsonReaderRegisterUserView::validations_account() {
    // The fiscora:: prefix is needed: inside the class the plain name finds this method and hides
    // the free function that does the check.
    return show_check(fiscora::validations_account(current_values(), texts_));
}

bool JsonReaderRegisterUserView::validations_security_questions() {
    const RegisterCheck check = fiscora::validations_security_questions(current_values(), placeholders(), texts_);
    // Set anew on each run and read by create_dict(), so this check has to run on the current
    // input before a record is made. A failed check always resets it.
    keep_stored_questions_ = check.ok && check.keep_stored_questions;
    return show_check(check);
}

bool JsonReaderRegisterUserView::validations_personal_data() {
    return show_check(fiscora::validations_personal_data(current_values(), texts_));
}

bool JsonReaderRegisterUserView::validation_download_location() {
    return show_check(fiscora::validation_download_location(current_values().download_location, texts_));
}

// Stops at the first failure, so only one message appears. register_() relies on it having run,
// because the security check leaves behind the flag that create_dict() reads.
bool JsonReaderRegisterUserView::validate_save() {
    return JsonReaderRegisterBaseView::validate_save() && validations_account() && validations_security_questions() &&
           validations_personal_data() && validation_download_location();
}

// Builds the record to store from the shown values plus the session's theme and base font as
// defaults. Call it after validate_save().
JsonObject JsonReaderRegisterUserView::create_dict() {
    FontManager& fonts = session_->font_manager();
    RecordDefaults defaults;
    // The session's theme may not be an object or may lack the "theme" member; the light litera
    // theme then takes its place.
    const Json* theme = session_->DEFAULT_THEME.is_object() ? session_->DEFAULT_THEME.get_object().if_contains("theme")
                                                            : nullptr;
    defaults.theme = theme != nullptr ? *theme : Json(JsonObject{{"name", "litera"}, {"style", "light"}});
    defaults.font_family = fonts.get_base_family();
    defaults.font_size = fonts.get_base_size();
    // Keeping the stored questions makes sense only for an existing user, so registration passes
    // false whatever the check reported.
    return create_user_record(current_values(), values_.settings_mode && keep_stored_questions_, defaults, clock);
}

// Fills values_ from the stored record and copies it into the account widgets. The other pages are
// not touched, because they read values_ when they are built; calling this after they exist would
// not refresh them. Without a user id the record is empty.
void JsonReaderRegisterUserView::load_data() {
    const JsonObject record = session_->user_id ? user_model_.get_user(*session_->user_id) : JsonObject();
    load_user_values(values_, record, texts_.lang(), default_download_location());
    font_ = {values_.font_family, values_.font_size};
    username_entry_->setText(q(values_.username));
    include_test_check_->setChecked(values_.include_test_environment != 0);
    include_unsigned_check_->setChecked(values_.include_unsigned != 0);
    include_stamp_check_->setChecked(values_.include_without_reception_stamp != 0);
    email_date_check_->setChecked(values_.use_email_date_as_reference != 0);
    // The maximum first, so the coupling keeps the stored pair.
    interval_max_->set_text_value(q(values_.interval_max));
    interval_min_->set_text_value(q(values_.interval_min));
    compact_check_->setChecked(values_.compact_status_mode);
    assistant_check_->setChecked(values_.assistant_mode_enabled);
    const auto name = names_by_code_.find(values_.language);
    language_combo_->setCurrentText(q(name != names_by_code_.end() ? name->second : values_.language));
    set_account_form();
}

// Clears the entries together with their copies in values_, because current_values() falls back to
// those copies for pages that were never built. The check boxes and the language are not cleared
// in this method: exit() and language_changed() read them after it has run.
void JsonReaderRegisterUserView::clear_fields() {
    JsonReaderRegisterBaseView::clear_fields();
    for (QLineEdit* entry : {username_entry_.data(), password_entry_.data(), confirm_entry_.data()})
        if (entry) entry->clear();
    values_.username.clear();
    values_.password.clear();
    values_.confirmation.clear();
    for (auto& [name, field] : personal_.widgets) set_line_text(field, "");
    values_.names.clear();
    values_.surnames.clear();
    values_.phone_number.clear();
    values_.cellphone_number.clear();
    values_.birth_date.clear();
    values_.email.clear();
}

// ------------------------------------------------------------------ actions

void JsonReaderRegisterUserView::open_font_dialog() {
    // Choosing a font only changes font_. It takes effect in apply_font_settings(), after the
    // record has been saved, and a cancelled dialog keeps the earlier choice.
    if (!font_chooser) return;
    const auto chosen = font_chooser(preferences_form_ ? static_cast<QWidget*>(preferences_form_) : this,
                                     qtext("font_settings"));
    if (chosen) font_ = *chosen;
}

void JsonReaderRegisterUserView::apply_font_settings() {
    // Without a family or with size 0 there is no chosen font, and the program's current one
    // stays.
    if (font_.first.empty() || font_.second == 0) return;
    const QFont font(q(font_.first), font_.second);
    QApplication::setFont(font);
    root_window_.setFont(font);
    // A widget with a font of its own does not follow the application font, so each widget under
    // the root is set as well. register_() calls this after exit(), when the page that comes next
    // is already back in the root.
    for (QWidget* widget : root_window_.findChildren<QWidget*>()) widget->setFont(font);
    // The session and its font manager take the choice over too, so that fonts asked for later
    // start from the same family and size.
    session_->DEFAULT_FONT = JsonObject{{"family", font_.first}, {"size", font_.second}};
    session_->font_manager().update_base_family(font_.first);
    session_->font_manager().update_base_size(font_.second);
}

void JsonReaderRegisterUserView::browse_download_location() {
    if (!folder_chooser) return;
    std::string start = download_entry_ ? download_entry_->text().toStdString() : values_.download_location;
    std::error_code error;
    // An empty path or one that is not an existing folder starts the dialog in the folder that
    // holds the data folder. The error_code overload reports a failed lookup as false and does not
    // throw.
    if (start.empty() || !std::filesystem::is_directory(start, error)) start = DATA_PATH().parent_path().string();
    const auto picked = folder_chooser(this, start);
    if (!picked || picked->empty()) return;
    std::filesystem::path folder(*picked);
    const std::string shown = folder.string();
    // The stored path is meant to end in Downloads, which has 9 characters. Picking
    // /home/a/Downloads keeps it as it is, while /home/a/docs becomes /home/a/docs/Downloads.
    const bool named_downloads = shown.size() >= 9 && shown.compare(shown.size() - 9, 9, "Downloads") == 0;
    const std::string chosen = named_downloads ? shown : (folder / "Downloads").string();
    if (download_entry_)
        download_entry_->setText(q(chosen));
    else
        values_.download_location = chosen;
}

// Saves the form and leaves the page. A failed check or a refused save returns early, with the
// page and its input still in place.
void JsonReaderRegisterUserView::register_() {
    if (!validate_save()) return;
    // Taken before clear_fields() empties the form, because the steps after saving still need the
    // values.
    const UserFormValues shown = current_values();
    const JsonObject record = create_dict();
    const UserOutcome outcome =
        values_.settings_mode ? user_model_.update_user(record) : user_model_.register_user(record);
    if (!outcome.ok) {
        show_box("error", "Error", outcome.message);
        return;
    }
    show_box("info", text("register"), outcome.message);

    ShellRegistry& registry = ShellRegistry::of(root_window_);
    // An open business list gets the changed settings written into its own data, so it works with
    // them without loading the user again. With no list open, as when registering from the login
    // page, this is skipped.
    if (auto* list = qobject_cast<JsonReaderUserBusinessView*>(registry.json_reader_user_business.data())) {
        list->download_location = shown.download_location;
        list->user_data["download_location"] = shown.download_location;
        list->user_data["dte_preferences"] = record.at("dte_preferences");
        JsonObject& filters = list->dte_filters();
        // Only the three filters this form edits are copied here; other members of the map stay as
        // they are at this point.
        for (const char* key : {"include_test_environment", "include_unsigned", "include_without_reception_stamp"})
            filters[key] = record.at("dte_filters").at(key);
        JsonObject& processing = list->dte_processing();
        processing["use_email_date_as_reference"] = record.at("dte_processing").at("use_email_date_as_reference");
        processing["query_interval_range"] = record.at("dte_processing").at("query_interval_range");
    }
    if (registry.onboarding_controller) registry.onboarding_controller->set_assistant_mode_enabled(shown.assistant_mode_enabled);

    // The order matters: exit() puts the next page into the root, and only then can
    // apply_font_settings() reach its widgets. The members stay usable after exit() because
    // deleteLater() destroys the view only once control is back in the event loop.
    clear_fields();
    exit();
    apply_font_settings();
    // Comes last because a changed language can end in a logout.
    if (values_.settings_mode) language_changed();
}

// Applies a changed interface language and logs out through the shell when there is one. An
// unchanged language does nothing.
void JsonReaderRegisterUserView::language_changed() {
    const std::string chosen = language_combo_ ? current_values().language : values_.language;
    if (chosen == texts_.lang()) return;
    // Switched before the message box, so the notice is already looked up in the new language.
    texts_.set_language(chosen);
    show_box("info", "Info", text("language_change_restart_info"));
    if (shell_) shell_->logout();
}

// Leaves the page after a save or when the window is closed. The filter values are read first,
// then the view is detached from the root, and last the page to show is chosen: the business list
// if the registry has one, otherwise the login page.
void JsonReaderRegisterUserView::exit() {
    JsonReaderRegisterBaseView::exit();
    const JsonObject filters = dte_filters_of(current_values());
    // From here a close event belongs to the root again; with the filter still in place, closing
    // the window would call this method a second time.
    if (closing_routed_) {
        root_window_.removeEventFilter(this);
        closing_routed_ = false;
    }
    // The widgets' values are read above; from here the window is gone.
    if (root_window_.centralWidget() == this) root_window_.takeCentralWidget();
    hide();
    // Without a parent the view is no longer destroyed along with the root's children, so
    // deleteLater() is what frees it. The deferred deletion also lets callers such as register_()
    // and eventFilter() finish.
    setParent(nullptr);
    deleteLater();

    ShellRegistry& registry = ShellRegistry::of(root_window_);
    auto* list = qobject_cast<JsonReaderUserBusinessView*>(registry.json_reader_user_business.data());
    if (list == nullptr) {
        root_window_.setWindowTitle(qtext("title_login"));
        // The window filled the screen for this page. Its state and size limits are reset before
        // the login size is set, and setFixedSize() then locks it at 600 by 300.
        root_window_.setWindowState(Qt::WindowNoState);
        root_window_.setMinimumSize(0, 0);
        root_window_.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        set_geometry_position(&root_window_, {.width = LOGIN_WIDTH, .height = LOGIN_HEIGHT});
        root_window_.setFixedSize(LOGIN_WIDTH, LOGIN_HEIGHT);
        if (auto* login = qobject_cast<JsonReaderLoginView*>(registry.json_reader_login_view.data()))
            login->show_in_root();
        root_window_.show();
        root_window_.raise();
        return;
    }
    if (root_window_.centralWidget() != list) {
        // Another page in the central place is taken out, hidden and parented to the root, because
        // setCentralWidget() would delete it.
        if (QWidget* other = root_window_.takeCentralWidget(); other != nullptr) {
            other->hide();
            other->setParent(&root_window_);
        }
        root_window_.setCentralWidget(list);
    }
    list->show();
    list->raise();
    root_window_.setWindowTitle(qtext("title_user_business"));
    // The same map object: the list hands it to the windows it opens.
    JsonObject& target = list->dte_filters();
    // Emptied first, so that entries missing from the new filters do not linger.
    target.clear();
    for (const auto& member : filters) target[member.key()] = member.value();
}

// Handles three things: the root's close event, the labels that show or hide secret text, and the
// example text of the third question. Apart from the close event, everything is passed on to the
// base class afterwards.
bool JsonReaderRegisterUserView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &root_window_ && event->type() == QEvent::Close && closing_routed_) {
        // Closing the window means leaving this page and not ending the program, so the event is
        // refused and consumed and exit() brings back the page before.
        event->ignore();
        exit();
        return true;
    }
    const auto type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) {
        // The two password labels call the toggle on both press and release, the answer labels on
        // press only, so one click there changes the state once.
        const bool press = type == QEvent::MouseButtonPress;
        if (watched == show_password_label_.data())
            toggle_field_visibility(password_entry_, show_password_label_, password_visible_, texts_);
        else if (watched == show_confirm_label_.data())
            toggle_field_visibility(confirm_entry_, show_confirm_label_, confirm_visible_, texts_);
        else if (press)
            for (std::size_t i = 0; i < 3; ++i)
                if (watched == answer_show_labels_[i].data())
                    toggle_field_visibility(answer_entries_[i], answer_show_labels_[i], answer_visible_[i], texts_);
    }
    // Gaining focus removes the example only if it is still there unchanged, so a typed question
    // survives. Losing focus puts it back when the field was left empty.
    if (!values_.settings_mode && watched == question_fields_[2].data()) {
        auto* entry = qobject_cast<QLineEdit*>(question_fields_[2].data());
        if (entry && type == QEvent::FocusIn && entry->text() == q(question_placeholder_))
            set_question_placeholder(false);
        else if (entry && type == QEvent::FocusOut && entry->text().isEmpty())
            set_question_placeholder(true);
    }
    return JsonReaderRegisterBaseView::eventFilter(watched, event);
}

}  // namespace fiscora
