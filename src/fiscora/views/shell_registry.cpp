#include "fiscora/views/shell_registry.h"

#include "fiscora/controllers/onboarding_controller.h"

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
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        const QWidget* top = w->window();
        if (auto* found = top->findChild<ShellRegistry*>(OBJECT_NAME, Qt::FindDirectChildrenOnly)) return found;
        w = top;
    }
    return nullptr;
}

void ShellRegistry::register_window(QWidget* window) {
    if (window == nullptr) return;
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
    const auto open = registered_windows();
    windows_.clear();
    for (QWidget* window : open) {
        window->close();
        delete window;
    }
}

}  // namespace fiscora
