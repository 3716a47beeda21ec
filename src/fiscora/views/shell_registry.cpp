/*
 * Attaches one registry to a main window and finds it again by object name among the window's
 * direct children, so callers need only the window or a widget in it. The registry settles which
 * text store the window uses and tracks the windows opened from it, leaving that tracking to the
 * root when it is a start-up root.
 */
#include "fiscora/views/shell_registry.h"

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/main.h"
#include "fiscora/models/translations_model.h"

namespace fiscora {
namespace {
constexpr const char* OBJECT_NAME = "shell_registry";
}

ShellRegistry::ShellRegistry(QMainWindow& root) : QObject(&root) { setObjectName(OBJECT_NAME); }

ShellRegistry& ShellRegistry::of(QMainWindow& root) {
    if (auto* found = root.findChild<ShellRegistry*>(OBJECT_NAME, Qt::FindDirectChildrenOnly)) return *found;
    return *new ShellRegistry(root);
}

ShellRegistry* ShellRegistry::find(const QWidget* widget) {
    // Climbs from window to window: w jumps to its top window, then the loop step takes that
    // window's parent. For a label in a dialog over the root, the dialog is searched first, then
    // the root.
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        const QWidget* top = w->window();
        if (auto* found = top->findChild<ShellRegistry*>(OBJECT_NAME, Qt::FindDirectChildrenOnly)) return found;
        w = top;
    }
    return nullptr;
}

TranslationsModel& ShellRegistry::texts_of(QMainWindow& root) {
    ShellRegistry& registry = of(root);
    // Settled on first use: a store set beforehand wins, and a later change of the start-up root's
    // store goes unnoticed.
    if (registry.translation_model == nullptr) {
        auto* start_up_root = qobject_cast<RootWindow*>(&root);
        registry.translation_model = start_up_root != nullptr && start_up_root->translation_model != nullptr
                                         ? start_up_root->translation_model
                                         : &TranslationsModel::instance();
    }
    return *registry.translation_model;
}

void ShellRegistry::register_window(QWidget* window) {
    if (window == nullptr) return;
    if (auto* start_up_root = qobject_cast<RootWindow*>(parent())) {
        start_up_root->register_window(window);
        return;
    }
    for (const auto& known : windows_)
        if (known == window) return;
    windows_.emplace_back(window);
}

std::vector<QWidget*> ShellRegistry::registered_windows() const {
    std::vector<QWidget*> open;
    for (const auto& window : windows_)
        if (window) open.push_back(window.data());
    return open;
}

void ShellRegistry::close_registered_windows() {
    if (auto* start_up_root = qobject_cast<RootWindow*>(parent())) start_up_root->close_registered_windows();
    const auto open = registered_windows();
    // Emptied before closing starts, so a close handler that registers a window adds to a fresh
    // list. The delete also removes windows that only hide on close().
    windows_.clear();
    for (QWidget* window : open) {
        window->close();
        delete window;
    }
}

}  // namespace fiscora
