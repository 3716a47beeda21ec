#pragma once
// Shared set-up of the window tests: an offscreen application with the default
// theme, a session in a temporary home and data folder, and screenshots saved
// under the build folder's "screenshots".
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include "fiscora/font_manager.h"
#include "fiscora/security/kestrin_binding.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/views/theme.h"
#include "fixtures/scoped_env.h"

namespace fiscora::ui_testing {

inline std::filesystem::path& test_root() {
    static std::filesystem::path root;
    return root;
}

// Saves `widget` as build/screenshots/<name>.png.
inline void save_screenshot(QWidget* widget, const std::string& name) {
    const QString folder = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(folder);
    widget->grab().save(folder + "/" + QString::fromStdString(name) + ".png");
}

// Runs `action` once the event loop turns, i.e. inside a dialog's nested wait.
inline void when_idle(std::function<void()> action, int delay_ms = 0) {
    QTimer::singleShot(delay_ms, qApp, std::move(action));
}

// The top-level widget with this object name that is shown, or nothing.
template <typename W = QWidget>
W* shown_window(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == name && w->isVisible()) return qobject_cast<W*>(w);
    }
    return nullptr;
}

inline int run(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);

    QTemporaryDir dir;
    const std::filesystem::path root(dir.path().toStdString());
    test_root() = root;
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "project" / "src" / "fiscora");
    std::filesystem::create_directories(root / "project" / "assets" / "icons");
    fixtures::ScopedEnv home("HOME", (root / "home").string());
    fixtures::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
    runtime::set_override_for_tests({root / "project", std::nullopt});
    set_data_path_for_tests(root / "data");
    kestrin::set_library_path_for_tests(root / "no-such-folder" / "libkestrin.so");
    apply_theme(app, Session::instance().font_manager());

    const int result = RUN_ALL_TESTS();
    runtime::clear_override_for_tests();
    kestrin::reset_for_tests();
    return result;
}

}  // namespace fiscora::ui_testing
