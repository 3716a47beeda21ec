#include "fiscora/views/app_shell_services.h"

#include <QVariant>

namespace fiscora {
namespace {
constexpr const char* PROPERTY = "fiscora_app";
}

void set_fiscora_app(QWidget* root, FiscoraApp* app) {
    if (root == nullptr) return;
    root->setProperty(PROPERTY, QVariant::fromValue(static_cast<void*>(app)));
}

FiscoraApp* fiscora_app(const QWidget* widget) {
    if (widget == nullptr) return nullptr;
    const QWidget* top = widget->window();
    // A dialog's own top-level window may be parented to the root: follow the
    // parents until a window carries the object.
    for (const QWidget* w = top; w != nullptr; w = w->parentWidget() ? w->parentWidget()->window() : nullptr) {
        const QVariant value = w->property(PROPERTY);
        if (value.isValid()) return static_cast<FiscoraApp*>(value.value<void*>());
    }
    return nullptr;
}

Session& session_of(const QWidget* widget) {
    FiscoraApp* app = fiscora_app(widget);
    if (app != nullptr && app->session != nullptr) return *app->session;
    return Session::instance();
}

}  // namespace fiscora
