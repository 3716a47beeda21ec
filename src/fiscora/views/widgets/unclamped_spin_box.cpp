/*
 * Edits a whole number as plain text: the line edit holds the only copy of the value, and reading
 * parses it on demand. Typed keys go through the numeric check, while the bounds act only in
 * stepBy().
 */
#include "fiscora/views/widgets/unclamped_spin_box.h"

#include <algorithm>

#include <QLineEdit>

#include "fiscora/models/register_base_core.h"
#include "fiscora/models/register_user_core.h"

namespace fiscora {

UnclampedSpinBox::UnclampedSpinBox(int low, int high, bool zero_allowed, QWidget* parent)
    : QAbstractSpinBox(parent), low_(low), high_(high), zero_allowed_(zero_allowed) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
    connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString& text) { Q_EMIT text_value_changed(text); });
}

QString UnclampedSpinBox::text_value() const { return lineEdit()->text(); }

void UnclampedSpinBox::set_text_value(const QString& text) {
    // Setting equal text again would still reset the cursor and undo history.
    if (lineEdit()->text() != text) lineEdit()->setText(text);
}

std::optional<int> UnclampedSpinBox::value() const { return whole_number(text_value().toStdString()); }

void UnclampedSpinBox::set_arrow_range(int low, int high) {
    low_ = low;
    high_ = high;
    update();
}

void UnclampedSpinBox::stepBy(int steps) {
    // Text without a number steps from low_: with bounds 1 to 10, one step up gives 2. A typed 50
    // stepped down once gives 10, not 49.
    const int current = value().value_or(low_);
    // std::clamp needs ordered bounds, so crossed ones collapse to low_.
    set_text_value(QString::number(std::clamp(current + steps, low_, std::max(low_, high_))));
}

QValidator::State UnclampedSpinBox::validate(QString& input, int&) const {
    return validate_numeric_input(input.toStdString(), zero_allowed_, true) ? QValidator::Acceptable
                                                                            : QValidator::Invalid;
}

QAbstractSpinBox::StepEnabled UnclampedSpinBox::stepEnabled() const { return StepUpEnabled | StepDownEnabled; }

void UnclampedSpinBox::focusOutEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusOutEvent(event);
    Q_EMIT focus_left();
}

}  // namespace fiscora
