#pragma once
// What the window kit needs of the application shell: the start-up object
// that the root window carries (`fiscora_app`, with the process's session) and
// the two hooks of the settings wizard base. The start-up object itself is
// FiscoraApp (fiscora/main.h).
#include <QWidget>

#include "fiscora/session.h"

namespace fiscora {

class FiscoraApp;

// Hangs `app` on the root window (the shell does so when it first shows the
// login form); nothing clears it but a later call.
void set_fiscora_app(QWidget* root, FiscoraApp* app);

// The start-up object carried by the top-level window of `widget` or one of
// the windows it belongs to, or nothing.
FiscoraApp* fiscora_app(const QWidget* widget);

// The session of the start-up object on the top-level window of `widget`, or
// the process-wide session when there is none.
Session& session_of(const QWidget* widget);

// The settings wizard base provides these; scrollable containers call the
// hook when the content of the active form changes size.
class WizardHooks {
public:
    virtual ~WizardHooks() = default;
    // The form shown at the moment, or nothing.
    virtual QWidget* _active_form() const = 0;
    // Places the floating Next button again once the event loop is idle;
    // returns nothing and raises nothing.
    virtual void _schedule_next_button_position() = 0;
};

}  // namespace fiscora
