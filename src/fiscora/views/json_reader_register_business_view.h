#pragma once
// The business settings window: a top-level window of its own, opened by the
// business list for a new business or the selected one, in which the user
// edits the business's identity and activity, location, VAT-book signature,
// identity documents and theme. Forms are built the first time they are
// needed. It stores the record through the business model only. E-mail
// account pages are not built yet: their tree entries are shown disabled and
// the stored account map travels through unchanged. UI thread only.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QPointer>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/register_business_core.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"
#include "fiscora/views/json_reader_register_base_view.h"
#include "fiscora/views/shell_registry.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QMainWindow;
class QTreeWidgetItem;

namespace fiscora {

class EnhancedCombobox;
class JsonReaderUserBusinessView;
class TranslationsModel;

class JsonReaderRegisterBusinessView : public JsonReaderRegisterBaseView {
    Q_OBJECT
public:
    JsonReaderRegisterBusinessView(QMainWindow& root, Session& session, std::optional<Uint128> business_id,
                                   const JsonObject& user_data);
    ~JsonReaderRegisterBusinessView() override;

    // The business list's settings-window factory.
    static BusinessWindowHandle open(QMainWindow& root, Session& session, std::optional<Uint128> business_id,
                                     const JsonObject& user);

    // Openers; each runs its checks first and leaves the current form on failure.
    void set_business_information_form();
    void set_location_form() override;
    void set_reports_form();
    void set_record_iva_form();
    void set_nit_form();
    void set_dui_form();
    void set_theme_form();

    bool validations_business_information();
    bool validations_documents();
    void disable_critical_fields();
    void on_theme_style_selected(const QString& style);

    void hide_all_forms() override;
    void clear_fields() override;
    void load_data() override;
    JsonObject create_dict() override;
    bool validate_save() override;
    void register_() override;
    void exit() override;

    QPointer<QWidget> register_business_view;
    std::optional<Uint128> business_id;
    std::unique_ptr<JsonReaderBusinessModel> json_reader_business_model;
    JsonObject user_data;
    // The business's accounts as stored, address to record.
    JsonObject email_accounts;
    std::string email_selected;

    BusinessTextMaps maps;
    const EmailProviderDomains EMAIL_PROVIDER_DOMAINS = EmailProviderDomains::from_environment();

    BuiltForm business_information_form;
    EnhancedCombobox* economic_activity_picker = nullptr;
    QLineEdit* business_line_entry = nullptr;
    QPointer<QFrame> reports_form;
    QLineEdit* signature_iva_role = nullptr;
    QLineEdit* signature_iva_name = nullptr;
    QCheckBox* watermark_enabled = nullptr;
    BuiltForm record_iva_form;
    BuiltForm nit_form;
    BuiltForm dui_form;
    BuiltForm theme_form;

    // The theme as stored, used until the theme form is built.
    std::string pending_theme_name;
    std::string pending_theme_style;
    // The identity fields start disabled (existing business, packaged production build).
    bool critical_fields_locked = false;

    QLineEdit* name_legal_entry() const;
    QLineEdit* number_entry(const BuiltForm& form) const;
    QComboBox* theme_combobox(const char* name) const;
    QTreeWidgetItem* tree_item(const QString& iid) const;

protected:
    void widgets() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_location_form();
    void _build_reports_form();
    void _build_documents_forms();
    void _build_theme_form();
    void _apply_reports(const ReportSettings& settings);
    ReportSettings _reports_from_form() const;
    void _add_account_nodes();
    static void _grey_out(QTreeWidgetItem* item);
    void _show_error(const std::string& message);
    JsonReaderUserBusinessView* _business_list() const;
    void _update_business_list(const std::optional<Uint128>& old_id, const Uint128& new_id, const JsonObject& record);
    QString tr_key(const char* key) const;

    // The root may go first (the program ends): then there is no list to tell.
    QPointer<QMainWindow> app_root_;
    TranslationsModel& texts_;
    ReportSettings reports_values_;  // the eight values without a field travel here
    QTreeWidgetItem* accounts_group_ = nullptr;
    QTreeWidgetItem* add_account_item_ = nullptr;
    // Accounts this window signed in or listed itself: their stored tokens do not win.
    std::set<std::string> own_accounts_;
    bool closing_ = false;
};

}  // namespace fiscora
