/*
 * Takes the program from splash to login and carries out the on-demand update check. Construction
 * makes the hidden root window and loads the texts; run() then shows the splash, starts the boot
 * sequence on a detached thread and enters the event loop. Background threads reach the windows
 * only through calls posted over the UiBridge, which test a QPointer to the app before using it.
 * transition_to_login replaces the splash with the login form. Once run() has connected it,
 * destruction of the root window ends the loop with status 0.
 */
#include "fiscora/main.h"

#include <exception>
#include <thread>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QGridLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>

#include "fiscora/controllers/startup_support.h"
#include "fiscora/controllers/version_file.h"
#include "fiscora/font_manager.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session_window.h"
#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/version.h"
#include "fiscora/views/app_shell_services.h"
#include "fiscora/views/icon_utils.h"
#include "fiscora/views/messagebox_utils.h"
#include "fiscora/views/theme.h"
#include "fiscora/views/about_of_view.h"
#include "fiscora/views/json_reader_register_business_view.h"
#include "fiscora/views/json_reader_register_user_view.h"
#include "fiscora/views/json_reader_user_business_view.h"
#include "fiscora/views/shell_registry.h"

namespace fiscora {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("fiscora.main"); }

void log_trace(spdlog::level::level_enum level, const std::string& message, const std::exception& error) {
    log_with_trace(log(), spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, message,
                   exception_trace(error, __FILE__, __LINE__, SPDLOG_FUNCTION));
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// Height in pixels of the prepared splash picture; its width follows from the proportions of the
// icon.
constexpr int SPLASH_PICTURE_HEIGHT = 150;

}  // namespace

// --- root window ------------------------------------------------------------

RootWindow::RootWindow() { setObjectName("fiscora_root"); }

// Null and already known windows are ignored, so each open window is listed once and closed once.
void RootWindow::register_window(QWidget* window) {
    if (window == nullptr) return;
    for (const auto& known : windows_)
        if (known == window) return;
    windows_.emplace_back(window);
}

std::vector<QWidget*> RootWindow::registered_windows() const {
    std::vector<QWidget*> open;
    // Entries whose window is gone stay in the list but are left out of the answer.
    for (const auto& window : windows_)
        if (window) open.push_back(window.data());
    return open;
}

void RootWindow::close_registered_windows() {
    // The list is moved out first, so a window that registers another while closing cannot disturb
    // the loop; such a newcomer lands in the fresh list and is not closed here.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& window : windows) {
        if (!window) continue;
        window->close();
        // The pointer is read again after close(), because closing may already have destroyed the
        // window; deleting null does nothing.
        delete window.data();
    }
}

// --- what the boot thread posts ---------------------------------------------

// Lives as long as the boot thread; reaches the start-up object only in calls
// that run on the UI thread, and only while it still exists.
class FiscoraApp::Host final : public BootHost {
public:
    // The paths are handed in as copies, so the boot thread need not ask the session for them.
    Host(UiBridge bridge, QPointer<FiscoraApp> app, fs::path icon, fs::path cache)
        : bridge_(std::move(bridge)), app_(std::move(app)), icon_(std::move(icon)), cache_(std::move(cache)) {}

    void start_splash_picture() override {
        // The thread gets its own copies of both paths and calls a static function, so neither
        // this host nor the app has to outlive it.
        std::thread([icon = icon_, cache = cache_] { FiscoraApp::_ensure_optimized_splash_exists(icon, cache); })
            .detach();
    }
    void post_status(const std::string& text) override {
        // The pointers are tested when the call runs, not when it is posted: a status that arrives
        // after the login form has replaced the splash finds no label and is dropped.
        bridge_.post([app = app_, text] {
            if (app && app->status_label) app->status_label->setText(q(text));
        });
    }
    void post_setup_styles() override {
        bridge_.post([app = app_] {
            if (app) app->setup_styles();
        });
    }
    void post_destroy_root() override {
        // Deleting the window fires its destroyed signal, which run() has tied to the end of the
        // event loop.
        bridge_.post([app = app_] {
            if (app && app->root()) delete app->root();
        });
    }
    void post_withdraw_root() override {
        // Hiding leaves the event loop running, unlike post_destroy_root.
        bridge_.post([app = app_] {
            if (app && app->root()) app->root()->hide();
        });
    }
    void post_transition_to_login() override {
        bridge_.post([app = app_] {
            if (app) app->transition_to_login();
        });
    }
    void post_warning(const std::string& title, const std::string& message, std::function<void()> closed) override {
        // Shared, so that the posted call and the fallback below can both reach the one function.
        // The posted call runs it after the box closes, but also when the window is gone or the
        // box throws a std::exception.
        auto once = std::make_shared<std::function<void()>>(std::move(closed));
        const bool posted = bridge_.post([app = app_, title, message, once] {
            try {
                if (app && app->root()) {
                    QMessageBox box(QMessageBox::Warning, q(title), q(message), QMessageBox::Ok, app->root());
                    box.setObjectName("updates_warning");
                    // Blocks in a nested event loop until the user answers, so `closed` is not
                    // called while the box is open.
                    box.exec();
                }
            } catch (const std::exception& error) {
                SPDLOG_LOGGER_DEBUG(log(), "Could not show the update warning: {}", error.what());
            }
            (*once)();
        });
        // A refused post would never run `closed`, so it is called here, on the calling thread.
        if (!posted) (*once)();
    }

private:
    UiBridge bridge_;
    QPointer<FiscoraApp> app_;
    fs::path icon_;
    fs::path cache_;
};

// --- construction -----------------------------------------------------------

FiscoraApp::FiscoraApp(Session& session, FiscoraAppOptions options)
    : BaseGeometryMixin(&session), session_(&session), login_form_(std::move(options.login_form)) {
    // Filled in here so that transition_to_login can call login_form_ without a test.
    if (!login_form_) login_form_ = &placeholder_login_form;
    // Every window of the process is drawn in the default theme.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        apply_theme(*application, font_manager());
    root_ = new RootWindow();
    // Closing the window therefore destroys it, and that is what ends run().
    root_->setAttribute(Qt::WA_DeleteOnClose);
    root_->setWindowTitle("Fiscora");
    root_->hide();
    apply_session_icons(root_, session);
    // Registered before any login form is made, so a form built later finds these openers on the
    // root.
    ShellRegistry::of(*root_).business_list_factory = &JsonReaderUserBusinessView::create;
    ShellRegistry::of(*root_).about_factory = &AboutOfView::open;
    ShellRegistry::of(*root_).register_business_factory = &JsonReaderRegisterBusinessView::open;
    ShellRegistry::of(*root_).register_user_factory = &JsonReaderRegisterUserView::open;
    bridge_ = std::make_unique<UiBridge>(root_.data());
    try {
        setup_translations();
    } catch (const std::exception& error) {
        log_trace(spdlog::level::err, "Failed to initialize translations model", error);
        // A constructor that throws never gets its destructor run, so the root window has to be
        // deleted by hand.
        delete root_.data();
        throw;
    }
    // Must follow setup_translations, which sets texts_; the default services are built from it.
    services_ = options.services ? std::move(*options.services) : default_update_check_services(session, *texts_);
    // An explicit option wins over what the services report. It is written back to them, so that
    // the splash, the boot sequence and the manual check act on the same answer.
    packaged_ = options.packaged.value_or(services_.packaged);
    services_.packaged = packaged_;
}

FiscoraApp::~FiscoraApp() {
    // The window may have been destroyed already by closing; the pointer is then null and nothing
    // is deleted twice.
    if (root_) delete root_.data();
}

FontManager& FiscoraApp::font_manager() const { return session_->font_manager(); }

TranslationsModel& FiscoraApp::setup_translations() {
    VersionFileRules rules;
    rules.app_version = std::string(APP_VERSION);
    rules.dev = EnvUtils::is_dev_environment();
    rules.from_source = runtime::runs_from_source_tree();
    rules.program_folder = runtime::program_folder();
    const fs::path version_file = DATA_PATH() / "version.json";
    // Asked before the texts are loaded, because the answer decides how the model is made, and
    // before the save below, which would make the versions equal.
    const bool rewrite = translations_need_rewrite(version_file, rules);
    TranslationsModel& texts = TranslationsModel::instance("es", rewrite);
    texts.set_all_translations();
    // Comes after the texts are set: if that step throws, the old version stays on record and the
    // next start tries again. A failed save is not fatal either, as it only leads to another
    // rewrite.
    if (rewrite) save_translations_version(version_file, CACHE_DIR(), rules);
    texts_ = &texts;
    if (root_) root_->translation_model = &texts;
    return texts;
}

void FiscoraApp::setup_styles() {
    // Stays 11 when DEFAULT_FONT is no object or its size is missing or not an integer; a size of
    // 12.0 is a floating-point value in JSON and is passed over.
    int size = 11;
    if (const auto* font = session_->DEFAULT_FONT.if_object())
        if (const Json* value = font->if_contains("size"); value && value->is_int64())
            size = static_cast<int>(value->get_int64());
    // The font manager and the application font get the same size, so widgets without a font of
    // their own match those that use a role font.
    font_manager().update_base_size(size);
    QFont base = QApplication::font();
    base.setPointSize(size);
    QApplication::setFont(base);
}

void FiscoraApp::setup_encryption_key() { services_.setup_encryption_key(); }

// --- splash -----------------------------------------------------------------

void FiscoraApp::build_bootstrapper_ui() {
    try {
        // Changing the window flags hides a window, so they are set before the show() at the end.
        // A packaged splash has no frame and stays on top; a development run keeps an ordinary
        // window.
        if (packaged_) {
            root_->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        } else {
            root_->setWindowFlags(Qt::Window);
        }
        GeometryRequest request;
        request.width = session_->SPLASH_WIDTH;
        request.height = session_->SPLASH_HEIGHT;
        set_geometry_position(root_, request);

        const Theme& theme = Theme::current();
        auto* frame = new QWidget();
        frame->setObjectName("splash_frame");
        frame->setAutoFillBackground(true);
        QPalette palette = frame->palette();
        palette.setColor(QPalette::Window, theme.color("bg"));
        frame->setPalette(palette);
        auto* grid = new QGridLayout(frame);
        grid->setContentsMargins(20, 20, 20, 20);
        grid->setColumnStretch(0, 1);
        // The empty rows 0 and 6 share the spare height, which keeps the content rows 1 to 4 in
        // the middle.
        grid->setRowStretch(0, 1);
        grid->setRowStretch(6, 1);
        grid->setVerticalSpacing(0);

        auto* picture = new QLabel(frame);
        picture->setObjectName("splash_picture");
        picture->setAlignment(Qt::AlignCenter);
        // Without a picture the label stays in the grid, empty, and the splash is shown all the
        // same.
        if (const auto image = get_splash_photo_image(*session_)) {
            splash_pictures_.push_back(QPixmap::fromImage(*image));
            picture->setPixmap(splash_pictures_.back());
        }
        picture->setContentsMargins(0, 0, 0, 10);
        grid->addWidget(picture, 1, 0, Qt::AlignHCenter);

        auto* title = new QLabel(q("Fiscora " + std::string(APP_VERSION)), frame);
        title->setObjectName("splash_title");
        title->setFont(*font_manager().get_font("xlarge", "bold"));
        QPalette title_palette = title->palette();
        title_palette.setColor(QPalette::WindowText, theme.color("dark"));
        title->setPalette(title_palette);
        title->setContentsMargins(0, 0, 0, 5);
        grid->addWidget(title, 2, 0, Qt::AlignHCenter);

        auto* status = new QLabel(q(texts_->get_translation("initializing_verification")), frame);
        status->setObjectName("splash_status");
        status->setAlignment(Qt::AlignCenter);
        status->setFont(*font_manager().get_font("normal"));
        status->setContentsMargins(0, 0, 0, 20);
        grid->addWidget(status, 3, 0);

        auto* bar = new QProgressBar(frame);
        bar->setObjectName("splash_progress");
        bar->setRange(0, 0);  // indeterminate: the style animates it on the event loop
        bar->setTextVisible(false);
        bar->setMinimumWidth(350);
        set_bootstyle(bar, "primary");
        auto* bar_row = new QWidget(frame);
        auto* bar_layout = new QVBoxLayout(bar_row);
        bar_layout->setContentsMargins(40, 0, 40, 0);
        bar_layout->addWidget(bar);
        grid->addWidget(bar_row, 4, 0);

        // The root takes ownership of the frame and of everything in it. The members are set only
        // now, so a failure further up leaves them as they were, and their users test them for
        // null.
        root_->setCentralWidget(frame);
        splash_frame = frame;
        status_label = status;
        progress_bar = bar;
        root_->show();
    } catch (const std::exception& error) {
        log_trace(spdlog::level::err, std::string("Could not create bootstrapper UI: ") + error.what(), error);
        // A failed splash does not stop the start: the login form is shown at once, and as the
        // error ends here, run() still goes on to the boot sequence.
        transition_to_login();
    }
}

void FiscoraApp::_ensure_optimized_splash_exists(const fs::path& icon, const fs::path& cache_dir) {
    try {
        fs::create_directories(cache_dir);
        const fs::path target = cache_dir / "splash_optimized.png";
        // An existing picture is kept without comparing it to the icon, so a changed icon takes
        // effect only after the cached file is deleted.
        if (fs::exists(target) || !fs::exists(icon)) return;
        QImageReader reader(q(icon.string()));
        const QImage image = reader.read();
        if (image.isNull()) throw std::runtime_error("cannot read " + icon.string() + ": " +
                                                     reader.errorString().toStdString());
        QImage result = image;
        if (image.height() != SPLASH_PICTURE_HEIGHT) {
            // Calculated in floating point and truncated: 512 by 256 becomes 300 by 150, and 100
            // by 333 becomes 45 by 150.
            const int width = static_cast<int>(static_cast<double>(image.width()) * SPLASH_PICTURE_HEIGHT /
                                               image.height());
            result = resize_picture(QPixmap::fromImage(image), QSize(width, SPLASH_PICTURE_HEIGHT)).toImage();
        }
        // Written beside and renamed, so the updater never reads half a picture.
        const fs::path temporary = cache_dir / "splash_optimized.png.part";
        // The format is named outright because the ".part" ending tells Qt nothing about it.
        if (!result.save(q(temporary.string()), "PNG")) throw std::runtime_error("cannot write " + temporary.string());
        fs::rename(temporary, target);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_DEBUG(log(), "Could not render the optimized splash: {}", error.what());
    }
}

std::shared_ptr<FiscoraApp::Host> FiscoraApp::make_host() {
    // The host takes its own copy of the bridge and a guarded pointer to the app, so it may
    // outlive this object.
    return std::make_shared<Host>(*bridge_, QPointer<FiscoraApp>(this), session_->ICON_PHOTO_PATH(), CACHE_DIR());
}

void FiscoraApp::start_boot_sequence() {
    auto host = make_host();
    // Calls the sequence on the calling thread, where run() hands it to a detached one.
    BootSequence(*host, services_).start_boot_sequence();
}

int FiscoraApp::run() {
    try {
        build_bootstrapper_ui();
        // The boot thread keeps what it uses alive itself and never outlives
        // the process's wish to end.
        auto host = make_host();
        auto boot = std::make_shared<BootSequence>(*host, services_);
        // The thread holds host as well as boot, because boot was given only a reference to the
        // host and not the shared pointer that keeps it alive.
        std::thread([host, boot] { boot->start_boot_sequence(); }).detach();
    } catch (const std::exception& error) {
        log_trace(spdlog::level::err, std::string("Could not start bootstrapper UI/sequence: ") + error.what(), error);
    }
    // The root may be gone already; its destroyed signal could then never end the loop, so the
    // loop is not entered.
    if (!root_) return 0;
    QObject::connect(root_.data(), &QObject::destroyed, qApp, [] { QCoreApplication::exit(0); });
    // The root window can be hidden while work goes on, so the loop must not end for want of a
    // visible window; that is left to the root's destruction or an explicit exit.
    QApplication::setQuitOnLastWindowClosed(false);
    try {
        return QApplication::exec();
    } catch (const std::exception& error) {
        log_trace(spdlog::level::err, "Mainloop failed", error);
        throw;
    }
}

// --- login ------------------------------------------------------------------

QWidget* placeholder_login_form(RootWindow& root, Session& session) {
    // Owned by the root from the start; transition_to_login then makes it the central widget, as
    // it does with any other login form.
    auto* form = new QWidget(&root);
    form->setObjectName("json_reader_login_view");
    auto* layout = new QVBoxLayout(form);
    auto* label = new QLabel(QStringLiteral("Fiscora"), form);
    label->setObjectName("login_placeholder");
    label->setAlignment(Qt::AlignCenter);
    label->setFont(*session.font_manager().get_font("xlarge", "bold"));
    layout->addWidget(label);
    return form;
}

void FiscoraApp::transition_to_login() {
    try {
        if (!root_) return;
        try {
            if (splash_frame) {
                // A range other than 0 to 0 takes the bar out of its endless animation before it
                // is deleted along with the frame.
                if (progress_bar) progress_bar->setRange(0, 1);
                delete splash_frame.data();
            }
        } catch (...) {
        }
        splash_frame = nullptr;
        status_label = nullptr;
        progress_bar = nullptr;
        try {
            // Removes the frameless and on-top flags of a packaged splash. The change hides the
            // window, hence the show() below.
            root_->setWindowFlags(Qt::Window);
        } catch (...) {
        }
        // Set before the form is made, so the factory can already reach the app through the root.
        root_->fiscora_app = this;
        root_->show();
        QWidget* form = login_form_(*root_, *session_);
        root_->setCentralWidget(form);
        root_->json_reader_login_view = form;
        try {
            fs::create_directories(CACHE_DIR());
            // Written only once the form is in place, so the file's presence means that login was
            // reached. A failure here is logged and leaves the form usable.
            replace_file_contents(CACHE_DIR() / "app_rendered.signal", "1");
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_DEBUG(log(), "Could not emit render signal: {}", error.what());
        }
    } catch (const std::exception& error) {
        log_trace(spdlog::level::err, std::string("Error transitioning to login: ") + error.what(), error);
    }
}

// --- on-demand update check -----------------------------------------------------

void FiscoraApp::start_manual_update() {
    // Bridge, guarded pointer and services are copied on the UI thread, so the worker never reads
    // a member of this object and may outlive it.
    UiBridge bridge = *bridge_;
    QPointer<FiscoraApp> app(this);
    std::thread([services = services_, bridge, app] {
        const ManualUpdateDecision decision = check_for_manual_update(services);
        // The decision goes back to the UI thread, where the dialogs must run; if the app is gone
        // by then, it is dropped.
        bridge.post([app, decision] {
            if (app) app->show_manual_decision(decision);
        });
    }).detach();
}

void FiscoraApp::show_manual_decision(const ManualUpdateDecision& decision) {
    using Kind = ManualUpdateDecision::Kind;
    QWidget* parent = root_.data();
    const QString title = q(decision.title), message = q(decision.message);
    auto box = [&](QMessageBox::Icon icon, const char* name) {
        QMessageBox dialog(icon, title, message, QMessageBox::Ok, parent);
        dialog.setObjectName(name);
        dialog.exec();
    };
    switch (decision.kind) {
        case Kind::offline:
            box(QMessageBox::Warning, "updates_offline");
            break;
        case Kind::error:
            box(QMessageBox::Critical, "updates_error");
            break;
        case Kind::up_to_date:
            box(QMessageBox::Information, "updates_latest");
            break;
        case Kind::newer: {
            if (!MessageBoxUtils::show_question_dialog(title, message, parent)) break;
            // Given to the launcher so that it can report a failure in a box over the root window
            // without knowing the window itself.
            const ErrorBox show_error = [parent](const std::string& error_title, const std::string& text) {
                QMessageBox dialog(QMessageBox::Critical, q(error_title), q(text), QMessageBox::Ok, parent);
                dialog.setObjectName("updater_error");
                dialog.exec();
            };
            // When the updater does not start, the program carries on as before; the break leaves
            // only the switch, so the signal below is still sent.
            if (!services_.launch_updater(true, show_error)) break;
            if (packaged_) {
                // The loop of run() ends with status 0 and the process with it.
                QCoreApplication::exit(0);
                if (root_) delete root_.data();
            } else if (root_) {
                // Outside a package the window is only hidden and the process stays alive, since
                // run() has turned off quitting with the last window.
                root_->hide();
            }
            break;
        }
    }
    // Sent for every kind once its dialogs are closed, even when the user declines the update. It
    // carries the kind alone, not whether an updater was started.
    Q_EMIT manual_update_decided(static_cast<int>(decision.kind));
}

// --- dialog icons -------------------------------------------------------------

namespace {

class DialogIconHook final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Installed on the application, this filter sees the events of all its objects on the UI
        // thread, so the cheap type test comes first. Every path returns false, which lets the
        // event go on to its receiver.
        if (event->type() != QEvent::Show) return false;
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog == nullptr || dialog->property("fiscora_icon_applied").toBool()) return false;
        // Marked before the attempt, so a dialog that is shown again, or whose icon failed, is not
        // tried a second time.
        dialog->setProperty("fiscora_icon_applied", true);
        try {
            QWidget* master = dialog->parentWidget();
            // A dialog without a parent is itself used to find the session.
            apply_session_icons(dialog, session_of(master != nullptr ? master : dialog));
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_DEBUG(log(), "Could not apply the icon to a dialog: {}", error.what());
        }
        return false;
    }
};

}  // namespace

bool install_dialog_icon_hook() {
    auto* app = QCoreApplication::instance();
    // Needs the application object; a call made too early changes nothing, and a later one can
    // still install the hook.
    if (app == nullptr) {
        SPDLOG_LOGGER_DEBUG(log(), "Dialog icon hook not installed: no application object");
        return false;
    }
    static DialogIconHook* hook = nullptr;
    // The static pointer makes repeated calls harmless: one filter is installed, owned by the
    // application object.
    if (hook == nullptr) {
        hook = new DialogIconHook(app);
        app->installEventFilter(hook);
    }
    return true;
}

}  // namespace fiscora

#include <iostream>

namespace fiscora {

// Passes on the status of `steps`, and turns a std::exception into a line on standard output and
// status 1. Exceptions of other types go through to the caller.
int run_entry_steps(const std::function<int()>& steps) {
    try {
        return steps();
    } catch (const std::exception& error) {
        std::cout << "Error: " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace fiscora
