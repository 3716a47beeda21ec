#pragma once
// A date field ("%d/%m/%Y") with a button that opens the calendar popup; the
// entry waits for the popup in a nested event loop and, when a date was
// chosen, writes it and emits date_entry_selected. UI thread only.
#include <optional>
#include <string>

#include <QFrame>

#include "fiscora/utils/date_entry_utils.h"

class QLineEdit;
class QPushButton;

namespace fiscora {

class CustomCalendarPopup;

class EnhancedDateEntry : public QFrame {
    Q_OBJECT
public:
    using Date = date_entry_utils::Date;

    // An empty style means "primary"; language "es" or "en".
    explicit EnhancedDateEntry(QWidget* parent = nullptr, const std::string& language = "es",
                               const std::string& popup_title = {}, const std::string& style = "primary",
                               int first_weekday = 6);
    ~EnhancedDateEntry() override;

    QLineEdit* entry() const { return entry_; }
    QPushButton* button() const { return button_; }
    const std::string& language() const { return language_; }
    const std::string& style() const { return style_; }
    int first_weekday() const { return first_weekday_; }
    std::string date_format() const { return std::string(date_entry_utils::DATE_FORMAT); }

    // Writes `date` into the field in the date format.
    void set_date(const Date& date);
    // The field's date, or nothing when its text is no date.
    std::optional<Date> date() const;

    // Opens the calendar and waits for it (the button does this). Returns
    // without a calendar when the text cannot be read.
    void open_calendar();
    // The calendar while it is open.
    CustomCalendarPopup* popup() const { return popup_; }

Q_SIGNALS:
    // After a date was chosen in the calendar.
    void date_entry_selected();
    // Once the calendar is shown, for callers that drive it.
    void calendar_opened(fiscora::CustomCalendarPopup* popup);

private:
    std::string language_;
    std::string popup_title_;
    std::string style_;
    int first_weekday_;
    QLineEdit* entry_ = nullptr;
    QPushButton* button_ = nullptr;
    CustomCalendarPopup* popup_ = nullptr;
};

}  // namespace fiscora
