/*
 * Builds the modal dialogs that tell the user something, ask a yes-or-no question, ask for the
 * unrar program or explain a status code. The first three kinds wait in exec and then hand back
 * what was chosen; closing them without choosing counts as no answer, or as "no" for a question.
 * The status window is different: it is shown without waiting and returned while still open, so it
 * lives on the heap and deletes itself when closed. The accepted unrar path is also stored through
 * PlatformConfigManager and offered again the next time.
 */
#include "fiscora/views/messagebox_utils.h"

#include <system_error>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/models/status_handler_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/dte_icons.h"
#include "fiscora/utils/platform/platform_config_manager.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/utils/text_utils.h"
#include "fiscora/utils/window_geometry.h"
#include "fiscora/views/base_geometry_mixin.h"
#include "fiscora/views/icon_utils.h"
#include "fiscora/views/theme.h"

namespace fiscora {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The text of `key`, with the Spanish text as the fallback; the Spanish text
// alone without a text store.
std::string text_of(const TranslationsModel* texts, const char* key) {
    // The Spanish catalogue must exist, since at() throws without it. A key missing there, or one
    // whose value is not a string, falls back to the key's own name, so the user sees some text
    // instead of an error.
    const auto& spanish = TranslationsModel::builtin_catalogue().at("es").as_object();
    const auto* value = spanish.if_contains(key);
    const std::string fallback = value && value->is_string() ? std::string(value->as_string()) : std::string(key);
    if (texts == nullptr) return fallback;
    return texts->get_translation(key, {}, std::string_view(fallback));
}

// The unit for sizes given in characters: the width of the digit 0 in the widget's current font.
// Set a font before measuring, or the result belongs to the old one.
int char_width(const QWidget* widget) { return QFontMetrics(widget->font()).horizontalAdvance(QChar('0')); }

QPushButton* make_button(QWidget* parent, const QString& caption, const char* style, const char* name) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    // With auto-default off, Return does not press the button, even when it has the focus; the
    // space bar still does.
    button->setAutoDefault(false);
    set_bootstyle(button, style);
    return button;
}

// The message dialog with its default button, for errors and information.
void show_notice(QWidget* parent, const QString& title, const QString& message, MessageDialog::Icon icon) {
    // Waits until the box is closed and drops the answer, since OK and closing the window mean the
    // same here.
    MessageDialog(parent, title, message, {"OK:primary"}, icon).run();
}

// An executable regular file (on Windows an existing ".exe" file): what the
// mail ingestion may run.
bool is_runnable_tool(const QFileInfo& file) {
    if (!file.exists() || !file.isFile()) return false;
    // On Windows the suffix alone decides, in any letter case, so "UnRAR.EXE" passes and a script
    // such as "unrar.bat" does not. Elsewhere the execute permission decides and the name is free.
    if (current_host_system() == HostSystem::Windows) return file.suffix().compare("exe", Qt::CaseInsensitive) == 0;
    return file.isExecutable();
}

// A read-only text whose natural size is a number of characters by a number
// of lines, so the dialog opens at that size and still stretches.
class SizedTextEdit : public QTextEdit {
public:
    // Columns are counted in widths of the digit 0, so in a proportional font a line may hold more
    // or fewer real characters.
    SizedTextEdit(QWidget* parent, int columns, int lines) : QTextEdit(parent), columns_(columns), lines_(lines) {}

    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        const int frame = 2 * frameWidth() + 2 * static_cast<int>(document()->documentMargin());
        const int scrollbar = verticalScrollBar()->sizeHint().width();
        return {metrics.horizontalAdvance(QChar('0')) * columns_ + frame + scrollbar,
                metrics.lineSpacing() * lines_ + frame};
    }
    // Callers may size the window smaller than the natural size.
    QSize minimumSizeHint() const override { return {120, QFontMetrics(font()).lineSpacing() * 2}; }

private:
    int columns_;
    int lines_;
};

}  // namespace

// The last colon separates label and style, so a label may contain colons itself: "Ratio
// 1:2:danger" gives "Ratio 1:2" and "danger". Such a label needs its style written out, because
// "Ratio 1:2" alone would be split into "Ratio 1" and the style "2". Text without a colon becomes
// a primary button.
DialogButton DialogButton::parse(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return {text, "primary"};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

MessageDialog::MessageDialog(QWidget* parent, const QString& title, const QString& message,
                             const std::vector<std::string>& buttons, Icon icon, int width)
    : QDialog(parent) {
    setObjectName("message_dialog");
    setWindowTitle(title);
    // With a parent only its window and the windows above it are blocked; without one the whole
    // application has to be, as there is no window to tie the dialog to.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    apply_session_icons(this, Session::instance());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(16);
    auto* body = new QHBoxLayout;
    body->setSpacing(14);
    // SP_CustomBase stands for "no picture": Icon::none leaves it in place and the icon label is
    // then not created at all.
    QStyle::StandardPixmap standard = QStyle::SP_CustomBase;
    switch (icon) {
        case Icon::question: standard = QStyle::SP_MessageBoxQuestion; break;
        case Icon::info: standard = QStyle::SP_MessageBoxInformation; break;
        case Icon::warning: standard = QStyle::SP_MessageBoxWarning; break;
        case Icon::error: standard = QStyle::SP_MessageBoxCritical; break;
        case Icon::none: break;
    }
    if (standard != QStyle::SP_CustomBase) {
        auto* picture = new QLabel(this);
        picture->setObjectName("message_icon");
        picture->setPixmap(style()->standardIcon(standard).pixmap(40, 40));
        picture->setAlignment(Qt::AlignTop);
        body->addWidget(picture, 0, Qt::AlignTop);
    }
    auto* text = new QLabel(message, this);
    text->setObjectName("message_text");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Equal minimum and maximum pin the width, so the wrapped text can only grow downwards and the
    // height follows from the message's length.
    text->setMinimumWidth(char_width(text) * width);
    text->setMaximumWidth(char_width(text) * width);
    body->addWidget(text, 1);
    layout->addLayout(body);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const DialogButton button = DialogButton::parse(buttons[i]);
        auto* widget = new QPushButton(qs(button.label), this);
        widget->setObjectName(QStringLiteral("message_button_%1").arg(i));
        widget->setAutoDefault(false);
        set_bootstyle(widget, button.style);
        // The label is copied into the handler because `button` ends with this turn of the loop.
        // The answer is set before accept, which ends the exec in run.
        connect(widget, &QPushButton::clicked, this, [this, label = button.label] {
            answer_ = label;
            accept();
        });
        row->addWidget(widget);
        // The last button gets the focus, so the order of `buttons` matters: callers put the one
        // to be reached first at the end.
        if (i + 1 == buttons.size()) widget->setFocus();
    }
    layout->addLayout(row);
    // The dialog keeps the size its layout asks for and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void MessageDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    QApplication::beep();
}

std::optional<std::string> MessageDialog::run() {
    // Clears the answer of an earlier run, so Escape or the title bar's close button gives nothing
    // instead of the old label.
    answer_.reset();
    exec();
    return answer_;
}

// The short form goes through MessageDialog; the scrolling form builds its own dialog for long
// texts. Both return true only when the yes button was pressed. `configure_dialog` is called for
// the scrolling form only.
bool MessageBoxUtils::show_question_dialog(const QString& title, const QString& message, QWidget* parent, int width,
                                           bool scroll, const std::function<void(QDialog*)>& configure_dialog,
                                           const QString& yes_label, const QString& no_label) {
    if (!scroll) {
        // "No" comes first so that "yes", as the last button, gets the focus. The style is
        // appended here, which keeps colons inside a label intact.
        const auto answer = show_parametrized_dialog(
            title, message, {no_label.toStdString() + ":secondary", yes_label.toStdString() + ":primary"},
            MessageDialog::Icon::question, parent, width);
        // The answer is recognised by its text, so the two labels must differ. A dialog closed
        // without a button gives no answer and counts as "no".
        return answer && *answer == yes_label.toStdString();
    }

    QDialog dialog(parent);
    dialog.setObjectName("question_dialog");
    dialog.setWindowTitle(title);
    dialog.setSizeGripEnabled(true);
    if (parent) BaseGeometryMixin::register_safe_transient(&dialog, parent);
    dialog.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);

    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(10);
    const int lines = question_text_lines(message.toStdString());
    // Here `width` is a number of characters, as in the short form, and together with the line
    // count it sets the size that adjustSize starts from.
    auto* text = new SizedTextEdit(&dialog, width, lines);
    text->setObjectName("question_text");
    set_bootstyle(text, "primary");
    text->setReadOnly(true);
    // Always shown, which matches the room that SizedTextEdit::sizeHint reserves for it.
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->document()->setDocumentMargin(6);
    text->setPlainText(message);
    text->setProperty("lines", lines);
    layout->addWidget(text, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* yes = make_button(&dialog, yes_label, "primary", "question_yes");
    auto* no = make_button(&dialog, no_label, "secondary", "question_no");
    row->addWidget(yes);
    row->addSpacing(6);
    row->addWidget(no);
    layout->addLayout(row);

    // Only the yes button changes this, so "no", Escape and closing the window all give false.
    bool answer = false;
    // Capturing locals by reference works because exec below does not return before the dialog is
    // finished, while this frame still exists.
    QObject::connect(yes, &QPushButton::clicked, &dialog, [&] {
        answer = true;
        dialog.accept();
    });
    QObject::connect(no, &QPushButton::clicked, &dialog, &QDialog::reject);
    dialog.adjustSize();
    // Runs after adjustSize, so a size set by the caller is not overwritten; it may be smaller
    // than the text's natural size.
    if (configure_dialog) configure_dialog(&dialog);
    dialog.exec();
    return answer;
}

std::optional<std::string> MessageBoxUtils::show_parametrized_dialog(const QString& title, const QString& message,
                                                                     const std::vector<std::string>& buttons,
                                                                     MessageDialog::Icon icon, QWidget* parent,
                                                                     int width) {
    // The temporary dialog lives until the end of this statement, long enough for run to wait and
    // for the answer to be copied out.
    return MessageDialog(parent, title, message, buttons, icon, width).run();
}

// Pairs of shown name and pattern, in the order the file dialog lists them. On Windows programs
// come first and all files second; other systems get just the second, as programs there have no
// common suffix.
std::vector<std::pair<std::string, std::string>> unrar_file_filters(HostSystem system,
                                                                    const TranslationsModel* texts) {
    std::vector<std::pair<std::string, std::string>> filters;
    if (system == HostSystem::Windows) filters.emplace_back(text_of(texts, "unrar_executables_filter"), "*.exe");
    filters.emplace_back(text_of(texts, "unrar_all_files_filter"), "*.*");
    return filters;
}

UnrarPathDialog::UnrarPathDialog(QWidget* parent, const TranslationsModel* texts, Session* session)
    : QDialog(parent), texts_(texts) {
    setObjectName("unrar_path_dialog");
    if (session) apply_session_icons(this, *session);
    setWindowTitle(qs(text_of(texts, "unrar_dialog_title")));
    if (parent) BaseGeometryMixin::register_safe_transient(this, parent);

    std::shared_ptr<QFont> body_font;
    std::shared_ptr<QFont> label_font;
    // Without a session the font pointers stay empty and the labels keep their default fonts.
    if (session) {
        body_font = session->font_manager().get_body_font();
        label_font = session->font_manager().get_label_font();
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    auto* header = new QLabel(QString::fromUtf8("\u26A0\uFE0F ") + qs(text_of(texts, "unrar_alert")), this);
    header->setObjectName("unrar_header");
    if (label_font) header->setFont(*label_font);
    set_bootstyle(header, "warning");
    header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(header);
    layout->addSpacing(15);

    // Linux is the default, so a system that is neither Windows nor macOS gets its instructions as
    // well.
    const char* message_key = "unrar_message_linux";
    if (current_host_system() == HostSystem::Windows) message_key = "unrar_message_windows";
    if (current_host_system() == HostSystem::MacOS) message_key = "unrar_message_macos";
    auto* message = new QLabel(qs(text_of(texts, message_key)), this);
    message->setObjectName("unrar_message");
    if (body_font) message->setFont(*body_font);
    message->setWordWrap(true);
    // The dialog's width of 520 less the margins of 20 on both sides leaves 480; change them
    // together.
    message->setFixedWidth(480);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(message);
    layout->addSpacing(15);

    auto* selection = new QHBoxLayout;
    selection->setSpacing(10);
    entry_ = new QLineEdit(this);
    entry_->setObjectName("unrar_path_entry");
    entry_->setMinimumWidth(QFontMetrics(entry_->font()).horizontalAdvance(QChar('0')) * 30);
    // Starts with the path stored by an earlier save, or empty when there is none.
    entry_->setText(qs(PlatformConfigManager().get_value("unrar_tool_path").value_or("")));
    selection->addWidget(entry_, 1);
    auto* browse = make_button(this, qs(text_of(texts, "unrar_browse")), "secondary", "unrar_browse");
    selection->addWidget(browse);
    layout->addLayout(selection);
    // The program that will be run, in full, so no search path decides it.
    resolved_ = new QLabel(this);
    resolved_->setObjectName("unrar_resolved_path");
    resolved_->setWordWrap(true);
    set_bootstyle(resolved_, "secondary");
    resolved_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addSpacing(6);
    layout->addWidget(resolved_);
    layout->addSpacing(14);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* save = make_button(this, qs(text_of(texts, "unrar_save_and_continue")), "primary", "unrar_save");
    auto* skip = make_button(this, qs(text_of(texts, "unrar_skip")), "secondary-outline", "unrar_skip");
    buttons->addWidget(save);
    buttons->addSpacing(10);
    buttons->addWidget(skip);
    layout->addLayout(buttons);

    connect(browse, &QPushButton::clicked, this, [this] { _browse(); });
    connect(save, &QPushButton::clicked, this, [this] { _save(); });
    // Skipping rejects the dialog without touching answer_, so the caller gets no path.
    connect(skip, &QPushButton::clicked, this, &QDialog::reject);
    connect(entry_, &QLineEdit::textChanged, this, [this] { _show_resolved_path(); });
    // The entry was filled before textChanged was connected, so the first path has to be shown by
    // hand.
    _show_resolved_path();

    BaseGeometryMixin sizing(session);
    sizing.set_geometry_position(this, {.preset = "small", .width = 520, .height = 580});
    // Freezes the size just set, so this must stay after set_geometry_position.
    setFixedSize(size());
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
}

// Trims and completes the text the same way as _save, so the path shown is the path that would be
// stored. In the working directory /home/u, "../bin/unrar" is shown as /home/bin/unrar. Whether
// the file exists is checked only on saving.
void UnrarPathDialog::_show_resolved_path() {
    const QString typed = entry_->text().trimmed();
    resolved_->setText(typed.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(typed).absoluteFilePath()));
}

void UnrarPathDialog::_browse() {
    QStringList filters;
    for (const auto& [name, pattern] : unrar_file_filters(current_host_system(), texts_)) {
        // Qt's filter form: "name (pattern)", with the entries joined by ";;" below.
        filters << qs(name) + " (" + qs(pattern) + ")";
    }
    const QString chosen = QFileDialog::getOpenFileName(this, qs(text_of(texts_, "unrar_select_executable_title")),
                                                        QString(), filters.join(";;"));
    // Cancelling gives an empty string and leaves the typed path alone. Otherwise setText fires
    // textChanged, which also updates the resolved path.
    if (!chosen.isEmpty()) entry_->setText(chosen);
}

// Each failed check shows an error and returns with the dialog still open, so the user can correct
// the path. Only a path that passes both checks is stored and becomes the answer.
void UnrarPathDialog::_save() {
    const QString typed = entry_->text().trimmed();
    const QString title = qs(text_of(texts_, "unrar_error_title"));
    if (typed.isEmpty()) {
        show_notice(this, title, qs(text_of(texts_, "unrar_error_specify_path")), MessageDialog::Icon::error);
        return;
    }
    const QFileInfo file(typed);
    if (!is_runnable_tool(file)) {
        show_notice(this, title, qs(text_of(texts_, "unrar_error_invalid_file")), MessageDialog::Icon::error);
        return;
    }
    // Made absolute before it is stored, since a relative path would point elsewhere when the
    // program is started from another directory.
    const std::filesystem::path absolute = QDir::cleanPath(file.absoluteFilePath()).toStdString();
    // A store that cannot keep it is not reported: the path still serves the current work.
    PlatformConfigManager().set_value("unrar_tool_path", absolute.string());
    answer_ = absolute;
    accept();
}

std::optional<std::filesystem::path> MessageBoxUtils::show_unrar_path_dialog(QWidget* parent,
                                                                             const TranslationsModel* translation_model,
                                                                             Session* session) {
    UnrarPathDialog dialog(parent, translation_model, session);
    // The result of exec is not needed: answer_ is filled only by a successful save.
    dialog.exec();
    return dialog.answer();
}

// Returns the open window, or null for an unknown code after a notice has been shown and closed.
// The caller must not delete the window and should hold it in a QPointer, because closing it
// destroys it.
QDialog* MessageBoxUtils::show_status_explanation_dialog(
    const std::string& status_code, QWidget* parent_modal, const TranslationsModel& translation_model,
    FontManager& font_manager, const std::function<void(QDialog*, const std::string&)>& cross_nav_callback,
    BaseGeometryMixin* parent_view, bool is_return_invalidated) {
    const StatusHandlerModel registry(translation_model);
    // The code is tried as given, then in upper and then in lower case: "Abc", "ABC", "abc". A
    // registered code in mixed case is therefore found only when spelled exactly.
    std::optional<StatusInfo> info = registry.get_status_info(status_code);
    if (!info) info = registry.get_status_info(text_utils::ascii_upper(status_code));
    if (!info) info = registry.get_status_info(text_utils::ascii_lower(status_code));
    const std::string upper = text_utils::ascii_upper(status_code);
    if (!info) {
        // The Spanish fallback is a temporary string that the view only borrows. It lasts until
        // the end of the full expression, so keep the call inline; a view stored in a variable
        // would dangle.
        const std::string message = text_format::fill(
            translation_model.get_translation("status_info_message", {},
                                              std::string_view(text_of(nullptr, "status_info_message"))),
            {{"error_code", upper}});
        show_notice(parent_modal, qs(translation_model.get_translation(
                                      "status_info_title", {}, std::string_view(text_of(nullptr, "status_info_title")))),
                    qs(message), MessageDialog::Icon::info);
        return nullptr;
    }

    // Stands in when no parent view is given, so the code below needs no null checks. Both are
    // used only during this call, as the window outlives `bare`.
    BaseGeometryMixin bare;
    BaseGeometryMixin& view = parent_view ? *parent_view : bare;
    auto* window = new QDialog(parent_modal);
    window->setObjectName("status_explanation");
    // The function returns while the window is still open, so nobody here can delete it; closing
    // it does.
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (view.session()) apply_session_icons(window, *view.session());
    window->setWindowTitle(qs(translation_model.get_translation(
        "status_explanation", {}, std::string_view(text_of(nullptr, "status_explanation")))));
    if (parent_modal) BaseGeometryMixin::register_safe_transient(window, parent_modal);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    auto* emoji = new QLabel(qs(get_status_emoji(status_code)), window);
    emoji->setObjectName("status_emoji");
    QFont emoji_font = QApplication::font();
    emoji_font.setPointSize(48);
    emoji->setFont(fiscora::emoji_font(emoji_font));
    emoji->setAlignment(Qt::AlignCenter);
    layout->addWidget(emoji);
    layout->addSpacing(10);
    auto* title = new QLabel(qs(upper + " - " + info->short_description), window);
    title->setObjectName("status_title");
    title->setFont(*font_manager.get_heading_font());
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    layout->addWidget(title);
    layout->addSpacing(5);
    if (is_return_invalidated) {
        auto* flag = new QLabel(QString::fromUtf8("\U0001F6AB [EVENTO DE RETORNO INVALIDADO]"), window);
        flag->setObjectName("status_return_invalidated");
        flag->setFont(*font_manager.get_heading_font());
        flag->setAlignment(Qt::AlignCenter);
        set_bootstyle(flag, "danger");
        layout->addWidget(flag);
        layout->addSpacing(10);
    }
    auto* details = new QTextEdit(window);
    details->setObjectName("status_details");
    details->setReadOnly(true);
    details->setLineWrapMode(QTextEdit::WidgetWidth);
    details->setFont(*font_manager.get_body_font());
    details->setPlainText(qs(info->long_description));
    // Keeps about eight lines of text visible; a longer explanation scrolls.
    details->setMinimumHeight(QFontMetrics(details->font()).lineSpacing() * 8 + 2 * details->frameWidth() + 8);
    layout->addWidget(details, 1);
    // Called while the layout ends with the details, so widgets the callback appends to it land
    // between the text and the close button, and before the window is sized.
    if (cross_nav_callback) cross_nav_callback(window, status_code);
    layout->addSpacing(20);
    auto* close = make_button(window, qs(translation_model.get_translation("close", {}, std::string_view("Cerrar"))),
                              "secondary", "status_close");
    QObject::connect(close, &QPushButton::clicked, window, &QDialog::close);
    layout->addWidget(close, 0, Qt::AlignHCenter);

    // The geometry is taken from the parent's top-level window, because a child widget's own is
    // relative to its parent and not to the screen. Without a parent the rectangle is all zeros.
    const QRect parent_rect = parent_modal ? parent_modal->window()->geometry() : QRect();
    const ScreenPoint at =
        status_explanation_position({parent_rect.x(), parent_rect.y(), parent_rect.width(), parent_rect.height()});
    // Centering is turned off because the position was worked out above. The size is fixed only
    // afterwards, from what this call set.
    view.set_geometry_position(window, {.width = 600, .height = 400, .x = at.x, .y = at.y, .center = false});
    window->setFixedSize(window->size());
    // Modality has to be set before show to take effect. Unlike exec, show returns at once, so the
    // caller goes on while the user's input to the other windows is blocked.
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    return window;
}

}  // namespace fiscora
