/*
 * Declares a widget that leads a user through password recovery as named screens kept in one
 * QStackedWidget. The validate methods and save_changes() take no arguments and return nothing, so
 * they work on the view's own fields and state, and _apply() takes in a RecoveryOutcome. The
 * session and the translations are borrowed by reference and must outlive the view, while the user
 * model and the controller are owned by it.
 */
#pragma once
// The password recovery in the root window: user name, captcha, security
// answers and new password, one screen at a time. The checks are the
// recovery controller's; this window shows its answers. While it is shown the
// root's close button closes it instead of the program.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "fiscora/controllers/password_recovery_controller.h"
#include "fiscora/utils/password_validator.h"
#include "fiscora/views/base_geometry_mixin.h"

class QLabel;
class QLineEdit;
class QMainWindow;
class QStackedWidget;
class QVBoxLayout;

namespace fiscora {

class JsonReaderUserModel;
class Session;
class TranslationsModel;

class JsonReaderForgotPasswordView : public QWidget, public BaseGeometryMixin {
    Q_OBJECT
public:
    // Both limits are aliases of the controller's constants, so a text that quotes them here
    // cannot drift from the values defined there.
    static constexpr int MAX_ATTEMPTS = PasswordRecoveryController::MAX_ATTEMPTS;
    static constexpr int LOCK_DURATION_MINUTES = PasswordRecoveryController::LOCK_DURATION_MINUTES;
    static constexpr int WIDTH = 925;
    static constexpr int HEIGHT = 780;

    // Takes the root's central place (the login form stays underneath) and shows the root.
    JsonReaderForgotPasswordView(QMainWindow& root, Session& session,
                                 PasswordRecoveryController::RandomSource random = {});
    // Defined out of line because JsonReaderUserModel is only forward-declared here, and
    // unique_ptr needs the complete type to delete it.
    ~JsonReaderForgotPasswordView() override;

    void show_screen(const std::string& name);
    void generate_captcha_question();
    void validate_username();
    void validate_captcha();
    void validate_answers();
    void save_changes();
    void exit();

    const std::string& current_screen() const { return current_screen_; }
    const PasswordRecoveryController& controller() const { return *controller_; }
    QLineEdit* username_entry() const { return username_entry_; }
    QLineEdit* captcha_entry() const { return captcha_entry_; }
    QLabel* captcha_label() const { return captcha_label_; }
    QLabel* attempts_label() const { return attempts_label_; }
    // Returned by reference, so a caller sees later changes to the vector; copy the pointers out
    // if the list may change during a loop.
    const std::vector<QLineEdit*>& answer_entries() const { return answer_entries_; }
    QLineEdit* new_password_entry() const { return new_password_entry_; }
    QLineEdit* confirm_password_entry() const { return confirm_password_entry_; }
    const std::map<std::string, QLabel*>& rule_labels() const { return rule_labels_; }
    QLabel* account_label() const { return account_label_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _screen(const char* name, const char* title_key);
    QWidget* _buttons(QWidget* screen, const char* back_key, const char* forward_key, bool success_style,
                      std::function<void()> back, std::function<void()> forward);
    QLineEdit* _secret_field(QWidget* parent, QVBoxLayout* layout, const QString& label_text, int width_chars,
                             const QString& name);
    void _build_username();
    void _build_captcha();
    void _build_questions();
    void _build_reset();
    void _rebuild_question_cards();
    void _apply(const RecoveryOutcome& outcome);
    void _reset_fields();
    void _refresh_rules();
    QString text(const char* key) const;

    // Turns null by itself when the window is destroyed, so test it before use in code that can
    // run late.
    QPointer<QMainWindow> root_;
    Session& session_;
    TranslationsModel& texts_;
    // Declared ahead of controller_ on purpose of order: members are destroyed in reverse, so the
    // controller goes first and the model is still alive while it does.
    std::unique_ptr<JsonReaderUserModel> users_;
    std::unique_ptr<PasswordRecoveryController> controller_;
    PasswordValidator validator_;
    // This and the field pointers below are plain pointers that start as null, so the accessors
    // return null until the screens are built.
    QStackedWidget* stack_ = nullptr;
    std::map<std::string, QWidget*> screens_;
    std::string current_screen_;
    QLineEdit* username_entry_ = nullptr;
    QLineEdit* captcha_entry_ = nullptr;
    QLabel* captcha_label_ = nullptr;
    QLabel* attempts_label_ = nullptr;
    QWidget* cards_frame_ = nullptr;
    std::vector<QLineEdit*> answer_entries_;
    QLabel* account_label_ = nullptr;
    QLineEdit* new_password_entry_ = nullptr;
    QLineEdit* confirm_password_entry_ = nullptr;
    std::map<std::string, QLabel*> rule_labels_;
    // Show labels and the visibility flag of the field each one toggles.
    std::map<QObject*, std::pair<QLineEdit*, bool>> toggles_;
    bool closed_ = false;
};

}  // namespace fiscora
