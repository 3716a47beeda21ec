#pragma once
// The main window after sign-in: the signed-in user's businesses, from which
// the business settings, the document browser and the import windows start.
// It deletes a business only while none of its windows is at work, and opens
// the What's-new window once after an update. It stores nothing itself.
// UI thread only.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"
#include "fiscora/views/onboarding_ui_mixin.h"
#include "fiscora/views/shell_registry.h"

class QLabel;
class QMainWindow;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace fiscora {

class Session;
class TranslationsModel;

struct RootPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The root's place on macOS for a screen of that size.
RootPlacement macos_user_business_geometry(int screen_width, int screen_height);

// Row ids ordered by their shown text (plain text order, ties by row id).
std::vector<std::string> sorted_row_ids(std::vector<std::pair<std::string, std::string>> id_and_text, bool descending);

// The selection map a document browser receives.
JsonObject business_selected_info(const JsonObject& record, const Uint128& business_id,
                                  const std::optional<Uint128>& user_id);

// What the What's-new window shows for the installed version.
struct ChangelogChoice {
    std::string version;
    std::string release_type;
    JsonArray change_log;
};
// `changelog`: the parsed "changelog.json", or nothing. The first member at or
// above `version` (member names padded with zeros to the installed version's
// length, so "1.1.0" counts as "1.1.0.0") in file order is chosen.
ChangelogChoice choose_changelog(const std::optional<Json>& changelog, std::string version, std::string release_type);

class JsonReaderUserBusinessView : public QWidget, public OnboardingUIMixin {
    Q_OBJECT
public:
    using Question = std::function<bool(QWidget* parent, const QString& title, const QString& message)>;
    using ChangelogOpener = std::function<QWidget*(const ChangelogChoice& choice)>;
    using Toast = std::function<void(const QString& title, const QString& message, const std::string& bootstyle,
                                     int duration_ms, bool sound, const QString& icon)>;

    JsonReaderUserBusinessView(QMainWindow& root, const JsonObject& user_data, Session& session);
    ~JsonReaderUserBusinessView() override;

    // Builds the list in `root` and makes it the root's business list.
    static QWidget* create(QMainWindow& root, const JsonObject& user, Session& session);

    void treeview_table_user_business_load();
    void insert_treeview_table_user_business(const std::string& name_legal, const std::string& name_business,
                                             const Uint128& business_id);
    void set_selected_business();
    // The row at `viewport_y` when given and there is one, else the selection.
    void open_json_reader_dte_view(std::optional<int> viewport_y = std::nullopt);
    void open_business_menu(const QPoint& global_position);
    void create_businesses();
    void download_json_files_from_email();
    void synchronize_json_files_from_email(const std::string& transaction_type = "sales", bool synchronizer = true);
    void open_register_business_view(std::optional<Uint128> business_id);
    void delete_business();
    void sort_treeview_column(int column, bool descending);
    void check_and_show_changelog();

    // Members other windows use.
    QWidget* main_frame = nullptr;
    QTreeWidget* treeview_table_user_business = nullptr;
    std::optional<BusinessWindowHandle> register_business_view_instance;
    JsonObject user_data;
    std::string download_location;
    JsonObject& dte_filters();
    JsonObject& dte_processing();
    Session& session;
    std::optional<Uint128> user_id;
    std::optional<Uint128> selected_business;
    JsonReaderBusinessModel json_reader_business_model;
    JsonReaderUserModel json_reader_user_model;

    // Widgets tests look at.
    QPushButton* create_button() const { return create_button_; }
    QPushButton* download_button() const { return download_button_; }
    QPushButton* synchronize_button() const { return synchronize_button_; }
    QLabel* help_label() const { return help_label_; }
    QMenu* last_menu() const { return last_menu_; }
    const std::vector<BusinessWindowHandle>& open_import_windows() const { return import_windows_; }

    // Tests answer questions, catch toasts and the What's-new window.
    Question ask;
    Toast toast;
    ChangelogOpener open_changelog;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    void _refresh_seams();
    QTreeWidgetItem* _row(const Uint128& business_id) const;
    std::optional<Uint128> _selected_row_id() const;
    JsonObject _business_documents(const Uint128& business_id) const;
    std::optional<JsonObject> _active_accounts(const Uint128& business_id) const;
    bool _download_folder_exists();
    void _open_import_window(InsertFilesRequest request, const char* failure);
    QString tr_key(const char* key) const;

    QMainWindow& root_;
    TranslationsModel& texts_;
    ShellRegistry& registry_;
    QPushButton* create_button_ = nullptr;
    QPushButton* download_button_ = nullptr;
    QPushButton* synchronize_button_ = nullptr;
    QLabel* help_label_ = nullptr;
    QPointer<QMenu> last_menu_;
    std::vector<BusinessWindowHandle> import_windows_;
    std::vector<BusinessWindowHandle> browsers_;
    std::vector<bool> sort_descending_{false, false, false};
};

}  // namespace fiscora
