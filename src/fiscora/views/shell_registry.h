#pragma once
// What the root window carries for the windows of the signed-in time: the
// login form, the business list, the guidance controller, the seams to windows
// built elsewhere (business list, About, registration wizard, the start-up
// object's update check) and the register of top-level windows opened from the
// root, which logout closes. It is a child object of the root, so it lives as
// long as the root and survives the clearing of the root's widgets.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class FiscoraMainApp;
class OnboardingController;
class Session;
class TranslationsModel;

// What the business list keeps of a window it opened through a seam.
struct BusinessWindowHandle {
    QPointer<QWidget> window;             // its top-level window; null once gone
    std::optional<Uint128> business_id;   // nothing for a new business
    bool synchronizer = false;            // import windows: synchronise mode
    bool exists() const { return !window.isNull(); }
};

// The arguments of an import window opened from the business list.
struct InsertFilesRequest {
    bool from_email = true;
    JsonObject emails_data;
    Uint128 business_id;
    std::string download_location;
    JsonObject business_documents;
    JsonObject* dte_filters = nullptr;       // the list's own map
    JsonObject* dte_processing = nullptr;    // synchronise mode
    std::optional<bool> update_dte_view;     // synchronise mode: false
    bool synchronizer = false;
    std::string transaction_type;            // synchronise mode: "sales"
};

class ShellRegistry : public QObject {
    Q_OBJECT
public:
    // Builds the business list in the root (it titles and sizes the root itself).
    using BusinessListFactory = std::function<QWidget*(QMainWindow& root, const JsonObject& user, Session& session)>;
    // Opens the About window with the update action.
    using AboutFactory =
        std::function<QWidget*(QMainWindow& root, Session& session, std::function<void()> check_for_updates)>;
    // Opens the registration wizard (shell null) or the user settings (the shell).
    using RegisterUserFactory = std::function<void(QMainWindow& root, Session& session, FiscoraMainApp* shell)>;

    // The registry of `root`, made on first use.
    static ShellRegistry& of(QMainWindow& root);
    // The registry on the window of `widget` or on the windows it belongs to, or nothing.
    static ShellRegistry* find(const QWidget* widget);
    // The root's text store: the start-up root's, else the one set here, else the process's.
    static TranslationsModel& texts_of(QMainWindow& root);

    TranslationsModel* translation_model = nullptr;
    QPointer<QWidget> json_reader_login_view;
    QPointer<QWidget> json_reader_user_business;
    std::shared_ptr<OnboardingController> onboarding_controller;

    // Windows the business list opens, built elsewhere; unset ones are shown disabled.
    using RegisterBusinessFactory = std::function<BusinessWindowHandle(
        QMainWindow& root, Session& session, std::optional<Uint128> business_id, const JsonObject& user)>;
    using DteViewFactory = std::function<BusinessWindowHandle(
        QMainWindow& root, Session& session, const JsonObject& business_selected_info, const JsonObject& theme,
        JsonObject& dte_filters, JsonObject& dte_processing)>;
    using InsertFilesFactory =
        std::function<BusinessWindowHandle(QWidget* parent, Session& session, const InsertFilesRequest& request)>;

    BusinessListFactory business_list_factory;
    RegisterBusinessFactory register_business_factory;
    DteViewFactory dte_view_factory;
    InsertFilesFactory insert_files_factory;
    // The most recently opened document browser and its business.
    QPointer<QWidget> json_reader_dte;
    std::optional<Uint128> json_reader_dte_business_doc_id;
    AboutFactory about_factory;
    RegisterUserFactory register_user_factory;
    // The manual update check where the root carries no start-up object.
    std::function<void()> start_manual_update;

    // Remembers a top-level window opened from the root (in the start-up
    // root's register when the root is one); logout closes it.
    void register_window(QWidget* window);
    std::vector<QWidget*> registered_windows() const;
    // Closes and deletes every registered window still open.
    void close_registered_windows();

private:
    explicit ShellRegistry(QMainWindow& root);
    std::vector<QPointer<QWidget>> windows_;
};

}  // namespace fiscora
