#pragma once
// The start-up object of the program: the one hidden root window, its text
// store, the splash while the boot checks run, the hand-over to the login
// form and the on-demand update check. The checks themselves are core code
// (controllers/boot_sequence.h); this side shows what they post.
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>

#include "fiscora/controllers/boot_sequence.h"
#include "fiscora/views/base_geometry_mixin.h"
#include "fiscora/views/ui_bridge.h"

class QLabel;
class QProgressBar;

namespace fiscora {

class FiscoraApp;
class FontManager;
class TranslationsModel;

// The root window: hosts in turn the splash, the login form and what follows;
// carries the objects every window finds on it, and the top-level windows
// opened from it (closed at logout).
class RootWindow : public QMainWindow {
    Q_OBJECT
public:
    RootWindow();

    TranslationsModel* translation_model = nullptr;
    FiscoraApp* fiscora_app = nullptr;
    QPointer<QWidget> json_reader_login_view;
    QPointer<QWidget> json_reader_user_business;
    QPointer<QObject> onboarding_controller;

    // Remembers a top-level window opened from the root.
    void register_window(QWidget* window);
    // The registered windows still open.
    std::vector<QWidget*> registered_windows() const;
    // Closes and deletes every registered window (logout).
    void close_registered_windows();

private:
    std::vector<QPointer<QWidget>> windows_;
};

// Builds the login form in the root (the login window fills it later).
using LoginFormFactory = std::function<QWidget*(RootWindow& root, Session& session)>;

struct FiscoraAppOptions {
    // Services of the checks; nothing: the program's own.
    std::optional<UpdateCheckServices> services;
    // Packaged build (frameless, on-top splash; exit after the updater starts).
    std::optional<bool> packaged;
    LoginFormFactory login_form;
};

class FiscoraApp : public QObject, public BaseGeometryMixin {
    Q_OBJECT
public:
    // Builds the hidden root and the text store. Throws when either fails
    // ("Failed to initialize translations model" logged for the texts).
    explicit FiscoraApp(Session& session, FiscoraAppOptions options = {});
    ~FiscoraApp() override;

    Session& session() const { return *session_; }
    FontManager& font_manager() const;
    // Nothing once the root has been destroyed.
    RootWindow* root() const { return root_.data(); }
    TranslationsModel& translation_model() const { return *texts_; }

    // Shows the splash, starts the boot thread and runs the event loop until
    // the root is destroyed.
    int run();

    TranslationsModel& setup_translations();
    void setup_styles();
    void setup_encryption_key();

    void build_bootstrapper_ui();
    // Runs the boot checks on the calling thread (run() calls it on the boot thread).
    void start_boot_sequence();
    void transition_to_login();
    void start_manual_update();

    // The updater's splash picture: the photo icon 150 px high, in `cache_dir`.
    static void _ensure_optimized_splash_exists(const std::filesystem::path& icon, const std::filesystem::path& cache_dir);

    // Splash members while the splash is shown.
    QPointer<QWidget> splash_frame;
    QPointer<QLabel> status_label;
    QPointer<QProgressBar> progress_bar;

    const UpdateCheckServices& services() const { return services_; }
    bool packaged() const { return packaged_; }

Q_SIGNALS:
    void manual_update_decided(int kind);

private:
    class Host;
    std::shared_ptr<Host> make_host();
    void show_manual_decision(const ManualUpdateDecision& decision);

    Session* session_;
    QPointer<RootWindow> root_;
    TranslationsModel* texts_ = nullptr;
    UpdateCheckServices services_;
    bool packaged_ = true;
    LoginFormFactory login_form_;
    std::unique_ptr<UiBridge> bridge_;
    std::vector<QPixmap> splash_pictures_;
};

// The placeholder form the root shows until the login window lands.
QWidget* placeholder_login_form(RootWindow& root, Session& session);

// Every dialog the toolkit builds gets the program icon right after it is built.
// False when the hook cannot be installed (a debug line, dialogs keep the toolkit's icon).
bool install_dialog_icon_hook();

}  // namespace fiscora

namespace fiscora {

// The entry's steps after loading, with any failure that escapes them printed
// as "Error: <text>" on standard output (status 1 then).
int run_entry_steps(const std::function<int()>& steps);

}  // namespace fiscora
