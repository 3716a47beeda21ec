#pragma once
// The post-login shell: applies the signed-in user's language and font, adds
// the menu bar, puts a fresh guidance controller on the root and fills the root
// with the business list. Its logout clears the signed-in state, closes every
// window of the signed-in time and rebuilds the login form. One per sign-in.
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QShortcut>

#include "fiscora/utils/json_text.h"
#include "fiscora/views/base_geometry_mixin.h"
#include "fiscora/views/onboarding_ui_mixin.h"

class QAction;
class QMainWindow;
class QMenu;

namespace fiscora {

class Session;
class TranslationsModel;

class FiscoraMainApp : public QObject, public BaseGeometryMixin, public OnboardingUIMixin {
    Q_OBJECT
public:
    static constexpr int LOGIN_WIDTH = 600;
    static constexpr int LOGIN_HEIGHT = 280;

    FiscoraMainApp(QMainWindow& root, JsonObject user_data, Session& session);
    ~FiscoraMainApp() override;

    void menu();
    void check_for_updates();
    void show_about_of();
    void show_json_reader_register_user();
    void clear_widgets();
    void logout();
    static void set_language(QMainWindow& root, const JsonObject& user_data);
    void set_font(const JsonObject& user_data);
    // Development builds: every guidance flag back to false, with a toast.
    void dev_reset_onboarding();

    const JsonObject& user_data() const { return user_data_; }
    QMenuBar* menu_bar() const { return menu_bar_; }

private:
    void _setup_onboarding_controller();

    QPointer<QMainWindow> root_;
    Session& session_;
    TranslationsModel& texts_;
    JsonObject user_data_;
    QPointer<QMenuBar> menu_bar_;
    QPointer<QShortcut> dev_reset_shortcut_;
};

}  // namespace fiscora
