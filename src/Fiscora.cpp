#include <QApplication>

#include "fiscora/controllers/book_worker_process.h"
#include "fiscora/controllers/staged_updater.h"
#include "fiscora/controllers/update_lock.h"
#include "fiscora/main.h"
#include "fiscora/security/kestrin_binding.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/views/json_reader_login_view.h"

int main(int argc, char** argv) {
    // A worker process runs only its VAT-book worker: no window, no GUI
    // application object, and it ends with its one result.
    if (const auto worker_exit = fiscora::run_book_worker_process(argc, argv)) return *worker_exit;

    // The log comes first, so every later line goes to the one program log;
    // then the release lookup is bound and dialogs get the program icon.
    fiscora::configure_root_logger();
    fiscora::kestrin::bind_release_lookup();
    QApplication application(argc, argv);
    fiscora::install_dialog_icon_hook();

    return fiscora::run_entry_steps([] {
        fiscora::Session& session = fiscora::Session::instance();
        fiscora::wait_for_update_lock(fiscora::CACHE_DIR(), fiscora::real_sleeper());
        // Before any window exists, so nothing of ours holds the updater file.
        const auto verifier = fiscora::system_code_signature_verifier();
        fiscora::promote_staged_updater(fiscora::current_host_system(), fiscora::runtime::program_folder(),
                                        QCoreApplication::applicationFilePath().toStdString(), verifier.get());
        fiscora::FiscoraAppOptions options;
        options.login_form = [](fiscora::RootWindow& root, fiscora::Session& login_session) -> QWidget* {
            return new fiscora::JsonReaderLoginView(root, login_session);
        };
        fiscora::FiscoraApp app(session, std::move(options));
        return app.run();
    });
}
