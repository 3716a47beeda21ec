#pragma once
// Dialogs that windows of several subsystems share: the yes/no question (plain
// or with a scrolling text), the message dialog with the caller's buttons, the
// RAR tool dialog, the explanation of a result code, and running a call on the
// UI thread from a worker. All dialogs are modal to their parent.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDialog>
#include <QMetaObject>
#include <QThread>

#include "fiscora/utils/platform/host_system.h"

class QLineEdit;
class QLabel;

namespace fiscora {

class BaseGeometryMixin;
class FontManager;
class Session;
class TranslationsModel;

// A button of a message dialog: "Label:style" (the caption, a colon, a style).
struct DialogButton {
    std::string label;
    std::string style;
    // The text before the last colon is the label; without a colon it is all label.
    static DialogButton parse(const std::string& text);
};

// The program's message dialog: a title, a message wrapped to `width`
// characters, an icon, an alert sound when it opens and a row of buttons.
// exec() waits; answer() is the pressed button's label, or nothing when the
// dialog was closed.
class MessageDialog : public QDialog {
    Q_OBJECT
public:
    enum class Icon { none, question, info, warning, error };

    MessageDialog(QWidget* parent, const QString& title, const QString& message,
                  const std::vector<std::string>& buttons, Icon icon = Icon::none, int width = 50);

    const std::optional<std::string>& answer() const { return answer_; }
    // Opens it, waits and answers.
    std::optional<std::string> run();

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::optional<std::string> answer_;
};

// What show_unrar_path_dialog offers in its file picker on `system`.
std::vector<std::pair<std::string, std::string>> unrar_file_filters(HostSystem system,
                                                                    const TranslationsModel* texts);

// The RAR tool dialog as a window, for those who build it themselves;
// MessageBoxUtils::show_unrar_path_dialog opens it and waits.
class UnrarPathDialog : public QDialog {
    Q_OBJECT
public:
    UnrarPathDialog(QWidget* parent, const TranslationsModel* texts, Session* session);

    // The stored, absolute path of the accepted tool, or nothing.
    const std::optional<std::filesystem::path>& answer() const { return answer_; }

private:
    void _browse();
    void _save();
    void _show_resolved_path();

    const TranslationsModel* texts_;
    QLineEdit* entry_ = nullptr;
    QLabel* resolved_ = nullptr;
    std::optional<std::filesystem::path> answer_;
};

class MessageBoxUtils {
public:
    // Runs `func` on the UI thread and answers what it returned; from a worker
    // thread the call is posted to `root`'s thread and the worker waits for it.
    // A failure of `func` gives nothing. Without a root the call runs here.
    template <typename F>
    static auto call_in_main_thread(QObject* root, F func) -> std::optional<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        static_assert(!std::is_void_v<R>, "the call must answer something");
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr || QThread::currentThread() == app->thread() || root == nullptr) return func();
        std::optional<R> result;
        QMetaObject::invokeMethod(
            root,
            [&] {
                try {
                    result = func();
                } catch (const std::exception&) {
                    result.reset();
                }
            },
            Qt::BlockingQueuedConnection);
        return result;
    }

    // Any dialog call, made safely from a worker thread.
    template <typename Method, typename... Args>
    static auto safe_messagebox(Method method, QObject* root, Args... args) {
        return call_in_main_thread(root, [=] { return method(args...); });
    }

    // True only when the yes button was pressed. The scrollable form shows the
    // message in a read-only text 5 to 8 lines high; `configure_dialog` may size it.
    static bool show_question_dialog(const QString& title, const QString& message, QWidget* parent = nullptr,
                                     int width = 50, bool scroll = false,
                                     const std::function<void(QDialog*)>& configure_dialog = {},
                                     const QString& yes_label = QStringLiteral("Si"),
                                     const QString& no_label = QStringLiteral("No"));

    // The label of the pressed button, or nothing when the dialog was closed.
    static std::optional<std::string> show_parametrized_dialog(const QString& title, const QString& message,
                                                               const std::vector<std::string>& buttons,
                                                               MessageDialog::Icon icon = MessageDialog::Icon::none,
                                                               QWidget* parent = nullptr, int width = 50);

    // Asks for the outside RAR tool. Only an executable regular file (on
    // Windows an existing ".exe" file) is accepted; its absolute path is stored
    // under `unrar_tool_path` of the per-user configuration store and answered.
    // Skip and closing answer nothing and keep the stored value.
    static std::optional<std::filesystem::path> show_unrar_path_dialog(QWidget* parent,
                                                                       const TranslationsModel* translation_model,
                                                                       Session* session);

    // Explains a result code in a small modal window that stays after the call
    // returns; an unregistered code gets an information box instead.
    static QDialog* show_status_explanation_dialog(
        const std::string& status_code, QWidget* parent_modal, const TranslationsModel& translation_model,
        FontManager& font_manager, const std::function<void(QDialog*, const std::string&)>& cross_nav_callback = {},
        BaseGeometryMixin* parent_view = nullptr, bool is_return_invalidated = false);
};

}  // namespace fiscora
