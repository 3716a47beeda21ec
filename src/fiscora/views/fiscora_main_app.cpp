/*
 * Turns the bare root window into the signed-in shell and back into the login form. The
 * constructor applies the user's language and font, builds the menu bar from them, creates the
 * guidance controller and asks a factory in the root's ShellRegistry for the business list. Menu
 * actions also go through that registry, which holds the factories, the login view and the windows
 * to close. logout runs the reverse path: it clears the session, empties the root through
 * clear_widgets and has the login view rebuild itself.
 */
#include "fiscora/views/fiscora_main_app.h"

#include <exception>
#include <memory>

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/font_manager.h"
#include "fiscora/main.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/views/json_reader_login_view.h"
#include "fiscora/views/shell_registry.h"

namespace fiscora {
namespace {

constexpr const char* LOGGER = "fiscora.views.fiscora_main_app";

TranslationsModel& texts_of(QMainWindow& root) { return ShellRegistry::texts_of(root); }

// The controller together with the user model it stores through.
struct GuidanceBundle {
    // Members are initialised in the order of their declaration, so users must stay declared
    // before controller, which receives a reference to it.
    GuidanceBundle(Session& session, const TranslationsModel& texts, const JsonObject& user)
        : users(session, const_cast<TranslationsModel*>(&texts)), controller(session, users, texts, user) {}
    JsonReaderUserModel users;
    OnboardingController controller;
};

}  // namespace

// The object is a child of the root, which therefore owns it. Language and font come before menu,
// because menu reads the translated texts and the body font once, while it builds the entries.
FiscoraMainApp::FiscoraMainApp(QMainWindow& root, JsonObject user_data, Session& session)
    : QObject(&root),
      BaseGeometryMixin(&session),
      OnboardingUIMixin(&root, &session, &texts_of(root), &root),
      root_(&root),
      session_(session),
      texts_(texts_of(root)),
      user_data_(std::move(user_data)) {
    setObjectName("fiscora_main_app");
    set_language(root, user_data_);
    set_font(user_data_);
    menu();
    _setup_onboarding_controller();

    ShellRegistry& registry = ShellRegistry::of(root);
    // The business list titles the root again when it is built.
    root.setWindowTitle(QString::fromStdString(texts_.get_translation("title_user_business")));
    // The factory is optional: without it the shell still opens with its menu, and only a log line
    // tells of the lack.
    if (registry.business_list_factory) {
        registry.json_reader_user_business = registry.business_list_factory(root, user_data_, session_);
        if (auto* start_up_root = qobject_cast<RootWindow*>(&root))
            start_up_root->json_reader_user_business = registry.json_reader_user_business;
    } else {
        SPDLOG_LOGGER_INFO(get_logger(LOGGER), "No business list available to show");
    }
}

// The shortcut is a child of the root, not of this object, so it would outlive the shell. The
// pointer is already null when logout or the root deleted it first.
FiscoraMainApp::~FiscoraMainApp() {
    if (dev_reset_shortcut_) delete dev_reset_shortcut_.data();
}

// A missing, non-string or empty language keeps the one in use.
void FiscoraMainApp::set_language(QMainWindow& root, const JsonObject& user_data) {
    const Json* language = user_data.if_contains("language");
    if (language == nullptr || !language->is_string() || language->get_string().empty()) return;
    texts_of(root).set_language(std::string(language->get_string()));
}

// Family and size are checked apart from each other, so one bad value does not discard the other:
// {"family": "Arial", "size": 0} changes the family and keeps the current size. A missing or empty
// font object changes nothing.
void FiscoraMainApp::set_font(const JsonObject& user_data) {
    const Json* font = user_data.if_contains("font");
    if (font == nullptr || !font->is_object() || font->get_object().empty()) return;
    const JsonObject& map = font->get_object();
    const Json* family = map.if_contains("family");
    const Json* size = map.if_contains("size");
    FontManager& fonts = session_.font_manager();
    QFont base = QApplication::font();
    if (family != nullptr && family->is_string() && !family->get_string().empty()) {
        base.setFamily(QString::fromStdString(std::string(family->get_string())));
        fonts.update_base_family(std::string(family->get_string()));
    }
    // Only whole numbers above zero count; a size stored as a floating-point number, such as 11.0,
    // is skipped.
    if (size != nullptr && (size->is_int64() || size->is_uint64()) && size->to_number<std::int64_t>() > 0) {
        const int points = static_cast<int>(size->to_number<std::int64_t>());
        base.setPointSize(points);
        fonts.update_base_size(points);
    }
    QApplication::setFont(base);
    // The session keeps the whole map as received, including a family or size that was skipped
    // above.
    session_.DEFAULT_FONT = Json(map);
}

void FiscoraMainApp::menu() {
    if (!root_) return;
    ShellRegistry& registry = ShellRegistry::of(*root_);
    auto* bar = new QMenuBar(root_);
    bar->setObjectName("main_menu_bar");
    const QFont body = *session_.font_manager().get_body_font();
    bar->setFont(body);
    auto text = [this](const char* key) { return QString::fromStdString(texts_.get_translation(key)); };

    QMenu* options = bar->addMenu(text("options"));
    options->setObjectName("menu_options");
    options->setFont(body);
    options->setTearOffEnabled(false);
    QAction* user_config = options->addAction(text("user_config"), this, &FiscoraMainApp::show_json_reader_register_user);
    user_config->setObjectName("action_user_config");
    // The user settings window is built elsewhere; the entry waits for it.
    user_config->setEnabled(static_cast<bool>(registry.register_user_factory));
    options->addSeparator();
    options->addAction(text("exit"), this, &FiscoraMainApp::logout)->setObjectName("action_exit");

    QMenu* help = bar->addMenu(text("help"));
    help->setObjectName("menu_help");
    help->setFont(body);
    help->setTearOffEnabled(false);
    help->addAction(text("check_for_updates"), this, &FiscoraMainApp::check_for_updates)
        ->setObjectName("action_check_for_updates");
    help->addSeparator();
    QAction* about = help->addAction(text("about_of"), this, &FiscoraMainApp::show_about_of);
    about->setObjectName("action_about_of");
    // The state is fixed when the menu is built; a factory registered later does not enable the
    // entry by itself.
    about->setEnabled(static_cast<bool>(registry.about_factory));

    // The root takes ownership of the bar; menu_bar_ only observes it.
    root_->setMenuBar(bar);
    menu_bar_ = bar;
}

// An exception in here is logged and goes no further, so the constructor still reaches the
// business list and the shell runs without guidance.
void FiscoraMainApp::_setup_onboarding_controller() {
    try {
        auto bundle = std::make_shared<GuidanceBundle>(session_, texts_, user_data_);
        // This shared pointer points at the controller but shares ownership of the whole bundle.
        // The user model therefore lives as long as anyone holds the controller that uses it.
        ShellRegistry::of(*root_).onboarding_controller =
            std::shared_ptr<OnboardingController>(bundle, &bundle->controller);
        if (EnvUtils::is_dev_environment()) {
            dev_reset_shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), root_);
            dev_reset_shortcut_->setObjectName("dev_reset_onboarding_shortcut");
            connect(dev_reset_shortcut_, &QShortcut::activated, this, &FiscoraMainApp::dev_reset_onboarding);
        }
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Failed to initialise OnboardingController: {}", error.what());
    }
}

void FiscoraMainApp::dev_reset_onboarding() {
    OnboardingController* controller = get_onboarding_controller();
    if (controller == nullptr) return;
    controller->dev_reset_all_flags();
    show_accessible_toast("DEV: Onboarding reset", "All onboarding flags have been cleared.", "warning", 4000);
}

void FiscoraMainApp::check_for_updates() {
    if (!root_) return;
    // A RootWindow goes through its own application object and returns even when that is null; the
    // registry's hook serves only other kinds of root.
    if (auto* start_up_root = qobject_cast<RootWindow*>(root_.data())) {
        if (start_up_root->fiscora_app != nullptr) start_up_root->fiscora_app->start_manual_update();
        return;
    }
    ShellRegistry& registry = ShellRegistry::of(*root_);
    if (registry.start_manual_update) registry.start_manual_update();
}

void FiscoraMainApp::show_about_of() {
    if (!root_) return;
    ShellRegistry& registry = ShellRegistry::of(*root_);
    if (!registry.about_factory) return;
    // The callback may run after this shell is gone, so it holds a guarded pointer and then does
    // nothing.
    QPointer<FiscoraMainApp> self(this);
    QWidget* about = registry.about_factory(*root_, session_, [self] {
        if (self) self->check_for_updates();
    });
    // Registration is what lets clear_widgets close this window at logout.
    registry.register_window(about);
}

void FiscoraMainApp::show_json_reader_register_user() {
    if (!root_) return;
    ShellRegistry& registry = ShellRegistry::of(*root_);
    if (registry.register_user_factory) registry.register_user_factory(*root_, session_, this);
}

// Empties the root of everything but the login view, which must survive to be shown again. The
// order is registered windows, central widget, menu bar, then the remaining direct children.
void FiscoraMainApp::clear_widgets() {
    if (!root_) return;
    QMainWindow& root = *root_;
    ShellRegistry& registry = ShellRegistry::of(root);
    // Windows opened from the root without being its children go first.
    registry.close_registered_windows();
    QWidget* login = registry.json_reader_login_view.data();
    if (root.centralWidget() != nullptr && root.centralWidget() != login) {
        QWidget* central = root.takeCentralWidget();
        central->hide();
        // takeCentralWidget hands ownership to the caller, so the widget has to be deleted here.
        // The login view is only detached in the other branch.
        delete central;
    } else if (root.centralWidget() == login) {
        root.takeCentralWidget();
    }
    // The menu bar goes later: logout usually runs from one of its entries.
    QWidget* bar = root.menuWidget();
    if (bar != nullptr) {
        bar->hide();
        root.setMenuWidget(nullptr);
        bar->deleteLater();
    }
    // Every other widget and window whose parent is the root (dialogs too);
    // deleting them ends their work.
    for (QWidget* child : root.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The bar's deletion is already pending, so deleting it here as well would destroy it
        // while its own action may still be running.
        if (child == login || child == bar) continue;
        // Qt uses the "qt_" prefix for its internal helper widgets; those stay. A separate window
        // is deleted whatever its name.
        if (!child->isWindow() && child->objectName().startsWith("qt_")) continue;
        child->hide();
        delete child;
    }
    // The constructor stored the business list in two places, so both are cleared together.
    registry.json_reader_user_business = nullptr;
    if (auto* start_up_root = qobject_cast<RootWindow*>(&root)) start_up_root->json_reader_user_business = nullptr;
}

void FiscoraMainApp::logout() {
    if (!root_) return;
    QMainWindow& root = *root_;
    // Identity and key go first, so code that runs while the windows are torn down finds no
    // signed-in user.
    session_.user_id.reset();
    session_.clear_encryption_key();

    root.setWindowState(Qt::WindowNoState);
    // Old size limits would restrict the login geometry set further down.
    root.setMinimumSize(0, 0);
    root.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    root.hide();

    clear_widgets();
    // A QShortcut is not a widget, so clear_widgets leaves it. Without this line the key would
    // still work on the login form.
    if (dev_reset_shortcut_) delete dev_reset_shortcut_.data();
    root.setWindowTitle(QString::fromStdString(texts_.get_translation("login")));

    auto* login = qobject_cast<JsonReaderLoginView*>(ShellRegistry::of(root).json_reader_login_view.data());
    if (login != nullptr) {
        login->widgets();
        login->canvas();
        login->show_in_root();
    }
    set_geometry_position(&root, {.width = LOGIN_WIDTH, .height = LOGIN_HEIGHT});
    root.setFixedSize(root.size());
    // Pending events are handled while the root is still hidden, before the login form appears.
    QCoreApplication::processEvents();
    root.show();
    if (login != nullptr && login->frame() != nullptr) {
        login->frame()->raise();
        login->username_entry()->setFocus();
    }
}

}  // namespace fiscora
