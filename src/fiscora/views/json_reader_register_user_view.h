#pragma once
// The wizard through which a person registers a local user (from the login
// form, nobody signed in) or, signed in, changes their settings (from the
// menu). It takes the root window's place while shown; the login form or the
// business list stays in the root underneath. Six forms: account, security
// questions, download settings, personal data, location and preferences; the
// account form is built at once, the others when first opened. Save Changes
// checks and stores the record; Exit and the root's close button leave.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>

#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/register_user_core.h"
#include "fiscora/utils/password_validator.h"
#include "fiscora/views/json_reader_register_base_view.h"
#include "fiscora/views/widgets/unclamped_spin_box.h"

class QMainWindow;

namespace fiscora {

class FiscoraMainApp;
class TranslationsModel;

class JsonReaderRegisterUserView : public JsonReaderRegisterBaseView {
    Q_OBJECT
public:
    // A family and a size, or nothing when cancelled.
    using FontChooser = std::function<std::optional<std::pair<std::string, int>>(QWidget* parent, const QString& title)>;
    // A folder, or nothing when cancelled.
    using FolderChooser = std::function<std::optional<std::string>(QWidget* parent, const std::string& start)>;

    // `shell`: the post-login shell in settings mode, null for a registration.
    JsonReaderRegisterUserView(QMainWindow& root, Session& session, FiscoraMainApp* shell = nullptr);
    ~JsonReaderRegisterUserView() override;

    // The seam of the login form and the menu.
    static void open(QMainWindow& root, Session& session, FiscoraMainApp* shell);

    bool settings_mode() const { return values_.settings_mode; }

    void set_account_form();
    void set_security_questions_form();
    void set_download_settings_form();
    void set_personal_data_form();
    void set_location_form() override;
    void set_preferences_form();

    void open_font_dialog();
    void apply_font_settings();
    void browse_download_location();
    void language_changed();
    void exit() override;
    void register_() override;

    bool validations_account();
    bool validations_security_questions();
    bool validations_personal_data();
    bool validation_download_location();
    bool validate_save() override;
    PasswordContext get_context_data() const;
    JsonObject create_dict() override;
    void load_data() override;

    // The shown values, read from the forms that exist.
    UserFormValues current_values() const;

    // Tests answer the font dialog and the folder picker, and move time.
    FontChooser font_chooser;
    FolderChooser folder_chooser;
    UtcClock clock;

    // Widgets tests drive.
    QLineEdit* username_entry() const { return username_entry_; }
    QLineEdit* password_entry() const { return password_entry_; }
    QLineEdit* confirm_password_entry() const { return confirm_entry_; }
    QLabel* show_password_label() const { return show_password_label_; }
    const std::map<std::string, QLabel*>& password_rule_labels() const { return rule_labels_; }
    QComboBox* language_combobox() const { return language_combo_; }
    QCheckBox* include_unsigned_check() const { return include_unsigned_check_; }
    QCheckBox* assistant_check() const { return assistant_check_; }
    UnclampedSpinBox* interval_min_box() const { return interval_min_; }
    UnclampedSpinBox* interval_max_box() const { return interval_max_; }
    QWidget* question_field(int slot) const { return question_fields_[static_cast<std::size_t>(slot)]; }
    QLineEdit* answer_entry(int slot) const { return answer_entries_[static_cast<std::size_t>(slot)]; }
    QLineEdit* download_entry() const { return download_entry_; }
    QCheckBox* export_decrypted_check() const { return export_check_; }
    UnclampedSpinBox* gen_code_length_box() const { return gen_len_; }
    UnclampedSpinBox* control_number_length_box() const { return control_len_; }
    const BuiltForm& personal_data_form() const { return personal_; }
    QFrame* account_form() const { return account_form_; }
    QFrame* security_questions_form() const { return security_form_; }
    QFrame* download_settings_form() const { return download_form_; }
    QFrame* preferences_form() const { return preferences_form_; }
    const std::pair<std::string, int>& chosen_font() const { return font_; }

protected:
    void widgets() override;
    void hide_all_forms() override;
    void clear_fields() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string text(const char* key) const;
    QString qtext(const char* key) const;
    QFrame* new_form(const char* title_key, QWidget* parent = nullptr);
    void build_account_form();
    void build_security_questions_form();
    void build_download_settings_form();
    void build_personal_data_form();
    void build_location_form();
    void build_preferences_form();
    void add_tree_nodes();
    // Runs the checks in order; the first failure shows its box.
    bool run_checks(std::initializer_list<bool (JsonReaderRegisterUserView::*)()> checks);
    bool show_check(const RegisterCheck& check);
    void on_interval_changed(bool minimum_changed);
    void on_question_choice();
    void normalize_length(UnclampedSpinBox* box, int fallback, int maximum);
    QuestionPlaceholders placeholders() const;
    std::string default_download_location() const;
    void set_question_placeholder(bool shown);

    QMainWindow& root_window_;
    TranslationsModel& texts_;
    QPointer<FiscoraMainApp> shell_;
    PasswordValidator validator_;
    JsonReaderUserModel user_model_;
    std::map<std::string, std::string> names_by_code_;
    std::map<std::string, std::string> codes_by_name_;
    std::array<std::string, 2> predefined_questions_;
    std::string custom_option_;
    std::string question_placeholder_;
    UserFormValues values_;
    std::pair<std::string, int> font_{"", 0};
    bool location_applied_ = false;
    bool keep_stored_questions_ = false;
    bool password_visible_ = false;
    bool confirm_visible_ = false;
    std::array<bool, 3> answer_visible_{};
    bool coupling_ = false;
    bool closing_routed_ = false;

    QPointer<QFrame> account_form_;
    QPointer<QFrame> security_form_;
    QPointer<QFrame> download_form_;
    QPointer<QFrame> preferences_form_;
    BuiltForm personal_;
    BuiltForm location_built_;

    QPointer<QLineEdit> username_entry_;
    QPointer<QLineEdit> password_entry_;
    QPointer<QLineEdit> confirm_entry_;
    QPointer<QLabel> show_password_label_;
    QPointer<QLabel> show_confirm_label_;
    std::map<std::string, QLabel*> rule_labels_;
    QPointer<QComboBox> language_combo_;
    QPointer<QCheckBox> include_test_check_;
    QPointer<QCheckBox> include_unsigned_check_;
    QPointer<QCheckBox> include_stamp_check_;
    QPointer<QCheckBox> email_date_check_;
    QPointer<UnclampedSpinBox> interval_min_;
    QPointer<UnclampedSpinBox> interval_max_;
    QPointer<QCheckBox> assistant_check_;
    QPointer<QCheckBox> compact_check_;

    std::array<QPointer<QWidget>, 3> question_fields_;
    std::array<QPointer<QLineEdit>, 3> answer_entries_;
    std::array<QPointer<QLabel>, 3> answer_show_labels_;

    QPointer<QLineEdit> download_entry_;
    QPointer<QCheckBox> export_check_;

    QPointer<QCheckBox> gen_enable_check_;
    QPointer<QRadioButton> gen_start_radio_;
    QPointer<QRadioButton> gen_end_radio_;
    QPointer<UnclampedSpinBox> gen_len_;
    QPointer<QCheckBox> control_enable_check_;
    QPointer<UnclampedSpinBox> control_len_;
};

}  // namespace fiscora
