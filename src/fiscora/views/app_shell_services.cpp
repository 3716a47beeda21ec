/*
 * Finds the start-up object and its session from any widget. A RootWindow keeps the pointer in its
 * own field, other windows in a dynamic property; the setter and the reader make the same choice
 * and must change together. The lookup climbs from window to window, and the session lookup falls
 * back to the process-wide instance.
 */
#include "fiscora/views/app_shell_services.h"

#include <QVariant>

#include "fiscora/main.h"

namespace fiscora {
namespace {
constexpr const char* PROPERTY = "fiscora_app";

FiscoraApp* carried_by(const QWidget* window) {
    if (const auto* root = qobject_cast<const RootWindow*>(window)) return root->fiscora_app;
    const QVariant value = window->property(PROPERTY);
    if (value.isValid()) return static_cast<FiscoraApp*>(value.value<void*>());
    return nullptr;
}
}  // namespace

void set_fiscora_app(QWidget* root, FiscoraApp* app) {
    if (root == nullptr) return;
    if (auto* typed = qobject_cast<RootWindow*>(root)) {
        typed->fiscora_app = app;
        return;
    }
    // Stored as void*, so the reader must also take it out as void* before casting.
    root->setProperty(PROPERTY, QVariant::fromValue(static_cast<void*>(app)));
}

FiscoraApp* fiscora_app(const QWidget* widget) {
    if (widget == nullptr) return nullptr;
    // A dialog's own top-level window may be parented to the root: follow the
    // parents until a window carries the object.
    for (const QWidget* w = widget->window(); w != nullptr;
         w = w->parentWidget() ? w->parentWidget()->window() : nullptr) {
        if (FiscoraApp* app = carried_by(w)) return app;
    }
    return nullptr;
}

Session& session_of(const QWidget* widget) {
    FiscoraApp* app = fiscora_app(widget);
    if (app != nullptr) return app->session();
    return Session::instance();
}

}  // namespace fiscora
