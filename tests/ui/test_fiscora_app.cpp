// The start-up object on screen: the splash picture for the updater, the
// splash, the boot's warning, the hand-over to the login form, the on-demand
// update boxes and a text store that cannot be built. Screenshots of each.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "fiscora/main.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/views/app_shell_services.h"
#include "fixtures/file_bytes.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;
using namespace fiscora;
namespace ui = fiscora::ui_testing;

namespace {

// Takes FiscoraApp from splash to login form, through the manual update boxes and into a failed
// start, with the update services replaced by local functions. A test sets the release answer,
// arms when_shown for the dialog it expects, starts the action, and lets wait_until run the event
// loop until the outcome is visible. The order matters, because a modal dialog blocks its caller
// until the armed callback closes it. The boot runs on a second thread, so online_ is atomic and
// lookup_ is guarded by mutex_.
QImage drawn_logo(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor("#4582ec"));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0, 0, width, height), width / 8.0, height / 8.0);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(height * 2 / 3);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, width, height), Qt::AlignCenter, "F");
    return image;
}

// Waits, running the event loop, until `ready` holds or 5 s have passed.
bool wait_until(const std::function<bool()>& ready) {
    // The condition is tested before each 10 ms wait, so one that already holds costs no time. It
    // is evaluated again for the return value and should therefore have no side effects.
    for (int i = 0; i < 500 && !ready(); ++i) QTest::qWait(10);
    return ready();
}

// Runs `action` on the window named `name` as soon as it is shown, also from
// inside a nested wait (a dialog's own loop).
void when_shown(const QString& name, std::function<void(QWidget*)> action) {
    // Owned by the application object and not by this call, so it goes on firing after the
    // function returns and while a dialog runs its own loop.
    auto* timer = new QTimer(qApp);
    // The counter is shared because the lambda is not mutable: it can change the int behind the
    // pointer but not a captured copy.
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, name, action, tries] {
        QWidget* window = ui::shown_window(name);
        // A try is counted only while the window is missing. After the 500th, about 5 s at 10 ms
        // each, the search ends with a recorded failure instead of polling forever.
        if (window == nullptr && ++*tries < 500) return;
        // Stopped before the action runs: an action that spins the event loop would otherwise let
        // the timer fire again and act twice on the same window.
        timer->stop();
        timer->deleteLater();
        if (window == nullptr) {
            ADD_FAILURE() << name.toStdString() << " was never shown";
            return;
        }
        action(window);
    });
    timer->start(10);
}

// Compares captions without the '&' that marks a keyboard shortcut, so "&No" is found as "No".
// Gives null when no button matches.
QPushButton* button_with_text(QWidget* window, const QString& text) {
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->text().remove('&') == text) return button;
    return nullptr;
}

// Gives each test a Spanish text store in its own folder, a splash picture and controllable update
// services. The service lambdas capture the fixture, so an app using them must not outlive it; the
// tests keep theirs local to the test body.
class FiscoraAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before instance(), so that the store is set up on this test's
        // temporary folder and not on an earlier test's.
        TranslationsModel::reset_for_tests(texts_dir_.path());
        texts_ = &TranslationsModel::instance("es", true);
        Session& session = Session::instance();
        fs::create_directories(session.ICON_PHOTO_PATH().parent_path());
        // The icon must exist before the next step, which writes no splash picture when its source
        // is missing. An icon left by an earlier test is reused.
        if (!fs::exists(session.ICON_PHOTO_PATH()))
            drawn_logo(300, 300).save(QString::fromStdString(session.ICON_PHOTO_PATH().string()));
        FiscoraApp::_ensure_optimized_splash_exists(session.ICON_PHOTO_PATH(), CACHE_DIR());
        install_dialog_icon_hook();
    }

    // Services that touch nothing outside the test: online, a fixed release answer.
    UpdateCheckServices services() {
        UpdateCheckServices s;
        s.session = &Session::instance();
        s.texts = texts_;
        // Pauses return at once, so the boot sequence does not slow the test down.
        s.sleep = [](double) {};
        s.setup_encryption_key = [] {};
        s.has_internet_connection = [this] { return online_.load(); };
        s.fetch_latest_release_info = [this](const std::string&, bool) {
            // Held until the returned copy has been made, because answer_release and answer_error
            // may replace the lookup while another thread asks for it.
            std::lock_guard lock(mutex_);
            return lookup_;
        };
        s.application_id = [] { return std::string("fiscora-test"); };
        s.local_version = [] { return std::string("1.1.0.0"); };
        // Starts no process: it records whether the user asked for the update and reports success,
        // so tests can read launches_ afterwards.
        s.launch_updater = [this](bool manual, const ErrorBox&) {
            launches_.push_back(manual);
            return true;
        };
        return s;
    }

    void answer_release(const std::string& json) {
        std::lock_guard lock(mutex_);
        lookup_ = kestrin::ReleaseLookup{json_text::parse(json), std::nullopt, std::nullopt};
    }
    // The key selects the translated message, and the detail "server" appears after it in
    // parentheses in the warning.
    void answer_error(const std::string& key) {
        std::lock_guard lock(mutex_);
        lookup_ = kestrin::ReleaseLookup{std::nullopt, key, std::string("server")};
    }

    fixtures::TempDir texts_dir_;
    TranslationsModel* texts_ = nullptr;
    std::atomic<bool> online_{true};
    std::mutex mutex_;
    kestrin::ReleaseLookup lookup_;
    std::vector<bool> launches_;
};

}  // namespace

TEST(SplashPicture, ScaledTo150HighOnceAndNeverRewritten) {
    fixtures::TempDir folder;
    const fs::path cache = folder.path() / "cache";
    const fs::path target = cache / "splash_optimized.png";
    const fs::path wide = folder.path() / "wide.png";
    drawn_logo(701, 400).save(QString::fromStdString(wide.string()));
    FiscoraApp::_ensure_optimized_splash_exists(wide, cache);
    QImage scaled(QString::fromStdString(target.string()));
    // 701 x 400 brought to a height of 150 gives a width of 701 * 150 / 400 = 262.875, which is
    // cut to 262 and not rounded to 263.
    EXPECT_EQ(scaled.size(), QSize(262, 150));

    // An existing picture keeps its bytes.
    const std::string before = fixtures::read_bytes(target);
    const fs::path other = folder.path() / "other.png";
    // Square on purpose: had it replaced the existing 262 x 150 picture, the bytes would differ.
    drawn_logo(150, 150).save(QString::fromStdString(other.string()));
    FiscoraApp::_ensure_optimized_splash_exists(other, cache);
    EXPECT_EQ(fixtures::read_bytes(target), before);

    // Already 150 high: the same pixels.
    fs::remove(target);
    const fs::path exact = folder.path() / "exact.png";
    const QImage original = drawn_logo(180, 150);
    original.save(QString::fromStdString(exact.string()));
    FiscoraApp::_ensure_optimized_splash_exists(exact, cache);
    QImage copy(QString::fromStdString(target.string()));
    // Image equality in Qt also compares the pixel format, and a loaded PNG may come back in
    // another one, so the copy is converted first.
    EXPECT_EQ(copy.convertToFormat(QImage::Format_ARGB32), original);

    // No icon: nothing written, nothing raised.
    fs::remove(target);
    FiscoraApp::_ensure_optimized_splash_exists(folder.path() / "missing.png", cache);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(FiscoraAppTest, SplashThenWarningThenLoginForm) {
    FiscoraAppOptions options;
    options.services = services();
    options.packaged = true;
    FiscoraApp app(Session::instance(), options);
    RootWindow* root = app.root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->windowTitle(), "Fiscora");
    // Building the app creates the root but leaves it hidden; it is build_bootstrapper_ui that
    // puts the splash on screen.
    EXPECT_FALSE(root->isVisible());
    EXPECT_EQ(root->translation_model, texts_);

    app.build_bootstrapper_ui();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
    EXPECT_TRUE(root->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(root->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(root->size(), QSize(520, 440));
    ASSERT_TRUE(app.status_label);
    EXPECT_EQ(app.status_label->text(), "Iniciando la verificación del sistema...");
    EXPECT_EQ(root->findChild<QLabel*>("splash_title")->text(), "Fiscora 1.1.0.0");
    EXPECT_FALSE(root->findChild<QLabel*>("splash_picture")->pixmap().isNull());
    EXPECT_EQ(app.progress_bar->maximum(), 0);  // indeterminate
    ui::save_screenshot(root, "splash");

    // Set before the boot thread starts, so that its release lookup finds the error.
    answer_error("error_server_internal");
    const std::string error = "El servidor de actualizaciones encontró un error interno. Por favor, intente más tarde.";
    QString warning_text;
    // Armed before the boot begins, because the box holds up the sequence until accept() is called
    // here. The captured locals stay valid while the test waits below.
    when_shown("updates_warning", [&](QWidget* box) {
        ui::save_screenshot(box, "updates_warning");
        auto* message = qobject_cast<QMessageBox*>(box);
        warning_text = message->text();
        EXPECT_EQ(message->windowTitle(), "Actualizaciones");
        EXPECT_FALSE(message->windowIcon().isNull());  // the dialog icon hook
        EXPECT_TRUE(app.status_label);                 // still the splash behind it
        message->accept();
    });
    std::atomic<bool> boot_done{false};
    // The boot gets its own thread because this one must keep running the event loop: widgets can
    // only be created and shown on the GUI thread.
    std::thread boot([&] {
        app.start_boot_sequence();
        boot_done = true;
    });
    // Two separate conditions: the sequence has returned, and the login form exists. Neither alone
    // shows that the hand-over is complete.
    ASSERT_TRUE(wait_until([&] { return boot_done && root->json_reader_login_view; }));
    // Joined only after the wait. Joining earlier would stop the event loop and with it the dialog
    // that the boot is waiting for.
    boot.join();
    EXPECT_EQ(warning_text.toStdString(), error + " (server)");
    EXPECT_FALSE(app.splash_frame);
    EXPECT_FALSE(app.status_label);
    EXPECT_FALSE(root->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(fiscora_app(root), &app);
    EXPECT_EQ(&session_of(root), &Session::instance());
    // The boot leaves a signal file holding "1" in the cache folder once the interface is up.
    EXPECT_EQ(fixtures::read_bytes(CACHE_DIR() / "app_rendered.signal"), "1");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
    ui::save_screenshot(root, "login_placeholder");
}

TEST_F(FiscoraAppTest, ManualUpdateBoxes) {
    FiscoraAppOptions options;
    options.services = services();
    options.packaged = false;
    FiscoraApp app(Session::instance(), options);
    app.transition_to_login();
    std::vector<int> decisions;
    // This signal ends each manual check, so the size of `decisions` counts finished rounds; the
    // waits below expect 1, 2, 3 and then 4.
    QObject::connect(&app, &FiscoraApp::manual_update_decided, [&](int kind) { decisions.push_back(kind); });

    answer_release(R"({"version":"1.1.0.0"})");
    QString latest;
    when_shown("updates_latest", [&](QWidget* box) {
        ui::save_screenshot(box, "updates_latest");
        latest = qobject_cast<QMessageBox*>(box)->text();
        qobject_cast<QMessageBox*>(box)->accept();
    });
    app.start_manual_update();
    ASSERT_TRUE(wait_until([&] { return decisions.size() == 1; }));
    EXPECT_EQ(latest, "Ya tienes la última versión de Fiscora (1.1.0.0).");

    // Newer, answered No: nothing happens.
    answer_release(R"({"version":"1.2.0.0"})");
    QString question;
    when_shown("message_dialog", [&](QWidget* dialog) {
        ui::save_screenshot(dialog, "updates_confirmation");
        // The dialog has several labels, so the question is picked out by a phrase it contains.
        for (auto* label : dialog->findChildren<QLabel*>())
            if (label->text().contains("nueva versión")) question = label->text();
        QTest::mouseClick(button_with_text(dialog, "No"), Qt::LeftButton);
    });
    app.start_manual_update();
    ASSERT_TRUE(wait_until([&] { return decisions.size() == 2; }));
    EXPECT_TRUE(question.startsWith("Se encontró una nueva versión de Fiscora."));
    EXPECT_TRUE(question.endsWith("\n\n¿Deseas continuar?"));
    EXPECT_TRUE(launches_.empty());
    EXPECT_TRUE(app.root()->isVisible());

    // Yes from the source tree: the updater starts as asked by the user and the root hides.
    when_shown("message_dialog", [&](QWidget* dialog) { QTest::mouseClick(button_with_text(dialog, "Si"), Qt::LeftButton); });
    app.start_manual_update();
    ASSERT_TRUE(wait_until([&] { return decisions.size() == 3; }));
    // Exactly one launch, with the manual flag set; the round answered No added none.
    EXPECT_EQ(launches_, std::vector<bool>{true});
    ASSERT_NE(app.root(), nullptr);
    EXPECT_FALSE(app.root()->isVisible());

    // Offline: only the connection box.
    online_ = false;
    QString offline;
    when_shown("updates_offline", [&](QWidget* box) {
        offline = qobject_cast<QMessageBox*>(box)->text();
        qobject_cast<QMessageBox*>(box)->accept();
    });
    app.start_manual_update();
    ASSERT_TRUE(wait_until([&] { return decisions.size() == 4; }));
    EXPECT_EQ(offline, "No hay conexión a Internet.");
    // Still the single launch from the Yes round.
    EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(FiscoraAppTest, DialogsWithoutAParentGetTheProgramIcon) {
    // A window without an icon falls back to the application's. Clearing that leaves the hook
    // installed in SetUp as the source of the icon seen below.
    QApplication::setWindowIcon(QIcon());
    QMessageBox box(QMessageBox::Information, "Actualizaciones", "Texto");
    box.setObjectName("icon_probe");
    ASSERT_TRUE(box.windowIcon().isNull() || box.windowIcon().availableSizes().isEmpty());
    when_shown("icon_probe", [](QWidget* shown) {
        EXPECT_FALSE(shown->windowIcon().availableSizes().isEmpty());
        qobject_cast<QMessageBox*>(shown)->accept();
    });
    // Blocks in the dialog's own loop until the armed callback accepts the box.
    box.exec();
}

TEST_F(FiscoraAppTest, RootRegistersItsWindowsAndClosesThemAtLogout) {
    FiscoraAppOptions options;
    options.services = services();
    FiscoraApp app(Session::instance(), options);
    // A QPointer turns null when its widget is deleted, so the test can see whether closing the
    // windows also destroyed them.
    QPointer<QWidget> first = new QWidget();
    QPointer<QWidget> second = new QWidget();
    app.root()->register_window(first);
    app.root()->register_window(second);
    app.root()->register_window(first);
    // Three registrations but two windows: registering `first` again adds no second entry.
    EXPECT_EQ(app.root()->registered_windows().size(), 2u);
    // A window deleted elsewhere must drop out of the list, or closing at logout would touch a
    // dangling pointer.
    delete second.data();
    EXPECT_EQ(app.root()->registered_windows(), std::vector<QWidget*>{first.data()});
    app.root()->close_registered_windows();
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(app.root()->registered_windows().empty());
}

TEST(FiscoraAppStart, TextStoreThatCannotBeBuiltEndsTheStart) {
    fixtures::TempDir folder;
    const fs::path blocked = folder.path() / "not-a-folder";
    // A regular file stands where the store's parent folder would have to be, so the folder
    // "texts" cannot be created below it.
    fixtures::write_file(blocked.string(), "a file");
    TranslationsModel::reset_for_tests(blocked / "texts");
    fiscora::testing::LogCapture log({"fiscora.main"});
    ::testing::internal::CaptureStdout();
    // The exception from the failed store must not escape: run_entry_steps turns it into status 1
    // and a line on standard output.
    const int status = run_entry_steps([] {
        FiscoraApp app(Session::instance());
        return app.run();
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(out.starts_with("Error: ")) << out;
    EXPECT_EQ(log.starting_with("Failed to initialize translations model").size(), 1u);
    // A failed start must not leave a half-built window on screen.
    for (QWidget* window : QApplication::topLevelWidgets()) EXPECT_FALSE(window->isVisible());
}

int main(int argc, char** argv) { return ui::run(argc, argv); }
