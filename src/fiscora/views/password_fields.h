#pragma once
// Password fields shared by the login form, the password recovery and the
// user settings window: the Show/Hide toggle and the list of policy rules that
// turn from a cross to a tick as the password is typed.
#include <map>
#include <string>

#include <QString>

#include "fiscora/utils/password_validator.h"

class QLabel;
class QLineEdit;
class QWidget;

namespace fiscora {

class TranslationsModel;

// Masked ("*") while `visible` is set: unmasks, labels "hide" and sets it;
// otherwise masks, labels "show" and clears it.
void toggle_field_visibility(QLineEdit* entry, QLabel* show_label, bool& visible, const TranslationsModel& texts);

// One "❌ " label per rule in the validator's order, in the danger colour, one
// per row of `frame` (a vertical layout is made when it has none).
std::map<std::string, QLabel*> setup_password_validations(const PasswordValidator& validator, QWidget* frame);

// Redraws the rule labels for `password`: empty marks them all failed.
void validate_password(const PasswordValidator& validator, const std::map<std::string, QLabel*>& labels,
                       const QString& password, const PasswordContext& context);

}  // namespace fiscora
