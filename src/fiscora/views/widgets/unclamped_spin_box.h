#pragma once
// A whole-number spin box that may be empty and keeps a typed value beyond its
// arrow bounds (a QSpinBox clamps both); only the arrows stay within them.
// Keys pass the numeric key check of the settings forms.
#include <optional>

#include <QAbstractSpinBox>

namespace fiscora {

class UnclampedSpinBox : public QAbstractSpinBox {
    Q_OBJECT
public:
    UnclampedSpinBox(int low, int high, bool zero_allowed = true, QWidget* parent = nullptr);

    QString text_value() const;
    void set_text_value(const QString& text);
    // The shown whole number, or nothing (empty or not a number).
    std::optional<int> value() const;

    void set_arrow_range(int low, int high);
    void set_low(int low) { set_arrow_range(low, high_); }
    void set_high(int high) { set_arrow_range(low_, high); }
    int low() const { return low_; }
    int high() const { return high_; }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;

Q_SIGNALS:
    void text_value_changed(const QString& text);
    void focus_left();

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int low_;
    int high_;
    bool zero_allowed_;
};

}  // namespace fiscora
