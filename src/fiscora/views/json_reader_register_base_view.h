#pragma once
// The frame both settings windows share: the form tree on the left, the
// active form on the right, the strip with Exit and Save Changes under it and
// the floating Next button over the strip. Subclasses fill the hooks and call
// init_base() at the end of their constructor. UI thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "fiscora/models/location_cascade.h"
#include "fiscora/models/register_base_core.h"
#include "fiscora/views/app_shell_services.h"
#include "fiscora/views/base_geometry_mixin.h"

class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace fiscora {

class EnhancedDateEntry;
class Session;

struct FieldDefinition {
    std::string label;
    std::string var_name;
    std::string type = "entry";
    std::optional<std::string> show;
    bool required = false;
    int width = DEFAULT_WIDTH;
    std::optional<std::string> suggestion;
    std::vector<std::string> values;
    std::string state = "readonly";
};

struct BuiltForm {
    QFrame* form = nullptr;
    // var_name -> the field (QLineEdit, QComboBox, QCheckBox or EnhancedDateEntry)
    std::map<std::string, QWidget*> widgets;
    std::map<std::string, QLabel*> labels;
};

class JsonReaderRegisterBaseView : public QWidget, public BaseGeometryMixin, public WizardHooks {
    Q_OBJECT
public:
    JsonReaderRegisterBaseView(QWidget* root, Session* session);
    ~JsonReaderRegisterBaseView() override;

    BuiltForm create_form(const std::string& title, const std::vector<FieldDefinition>& fields,
                          const std::vector<std::string>& disabled = {}, bool stretch = false);
    void show_form(QWidget* form, const std::string& iid);
    virtual void hide_all_forms();
    void set_next_button_command(std::function<void()> action);
    void hide_next_button();
    void schedule_treeview_autosize();
    virtual void set_location_form();

    void treeview_assistant_click(const std::optional<std::string>& iid = std::nullopt);
    void treeview_assistant_double_left_click(const std::optional<std::string>& iid = std::nullopt);
    void _handle_account_selection(const std::string& email);
    void _save_current_email_data();

    QLineEdit* create_entry_with_buttons(QWidget* parent, QGridLayout* grid, int row,
                                         const std::optional<std::string>& show, int width,
                                         const std::vector<std::pair<QString, std::function<void(QLineEdit*)>>>& buttons);
    QLineEdit* _add_email_entry_with_buttons(QWidget* parent, QGridLayout* grid, int row, int width = DEFAULT_WIDTH);
    static void paste_to_entry(QLineEdit* entry);
    QLabel* _add_suggestion_label(QWidget* parent, QGridLayout* grid, const std::string& text, int row = 1);
    static void setup_date_entry_autofill(EnhancedDateEntry& entry);
    // Every box of a settings window goes through here: kind "error",
    // "warning" or "info", owned by the root, with the alert sound.
    virtual void show_box(const std::string& kind, const std::string& title, const std::string& text);

    // Window kit hooks.
    QWidget* _active_form() const override { return active_form_; }
    void _schedule_next_button_position() override;

    // Places the Next button once; false when layout has not settled.
    bool _position_next_button();

    QWidget* root() const { return root_; }
    QTreeWidget* treeview_assistant() const { return treeview_assistant_; }
    QFrame* frame_external_buttons() const { return frame_external_buttons_; }
    QPushButton* button_next() const { return button_next_; }
    QPushButton* button_exit() const { return button_exit_; }
    QPushButton* button_save() const { return button_save_; }
    const std::string& selection() const { return selection_; }
    const NextButtonPositioner& next_positioner() const { return *positioner_; }

    std::map<std::string, std::function<void()>> form_mapping;
    std::map<std::string, std::function<void()>> form_mapping_actions;
    std::vector<FieldDefinition> location_entry_definitions;
    QPointer<QFrame> location_form;
    LocationCascade location;

    // E-mail account nodes (used by subclasses that show them).
    EmailAccountsState email_state;
    AccountTextMaps account_text_maps;
    EmailProviderSettings email_providers = EmailProviderSettings::from_environment();
    QPointer<QComboBox> combobox_email_provider;
    QPointer<QWidget> label_btn_delete_email_account;

protected:
    // Runs widgets() then canvas() and hides the location form.
    void init_base();

    virtual void widgets();
    virtual void canvas();
    virtual void _handle_rule_selection(const std::string& rule_id, const std::string& email);
    virtual bool validate_save() { return true; }
    virtual void clear_fields();
    virtual void load_data() {}
    virtual JsonObject create_dict() { return {}; }
    // "register" in the system's words; the C++ keyword forbids the name.
    virtual void register_() {}
    virtual void exit() {}
    virtual void set_email_account_form(const JsonObject& /*entry*/, const std::string& /*email*/,
                                        bool /*show_form*/ = true) {}
    // The account form as shown; empty when it has no provider combobox yet.
    virtual std::optional<AccountFormValues> current_account_form_values() const { return std::nullopt; }

    // Binds the location form's comboboxes to the cascade and shows its state.
    void _setup_location_comboboxes(const std::map<std::string, QWidget*>& widgets);
    void _show_location_state();

    bool eventFilter(QObject* watched, QEvent* event) override;

    QGridLayout* main_layout_ = nullptr;
    Session* session_ = nullptr;

private:
    QWidget* _measured_widget() const;
    void _watch(QWidget* widget);
    void _unwatch_all();

    QWidget* root_;
    QTreeWidget* treeview_assistant_ = nullptr;
    QFrame* frame_external_buttons_ = nullptr;
    QPushButton* button_exit_ = nullptr;
    QPushButton* button_save_ = nullptr;
    QPushButton* button_next_ = nullptr;
    std::function<void()> next_action_;
    QPointer<QWidget> active_form_;
    std::vector<QPointer<QWidget>> watched_;
    std::vector<QPointer<QFrame>> forms_;
    std::string selection_;
    std::map<std::string, QPointer<QComboBox>> location_boxes_;
    QPointer<QLineEdit> location_address_;
    std::unique_ptr<PlacementScheduler> scheduler_;
    std::unique_ptr<NextButtonPositioner> positioner_;
};

}  // namespace fiscora
