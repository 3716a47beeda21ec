#pragma once
// The month calendar that a date entry opens under (or above) its field:
// month and year pickers, arrows, a fixed six-week grid starting on the first
// weekday, and a "today" shortcut, in Spanish or English. The grid rules live
// in fiscora/utils/date_entry_utils.h. UI thread only.
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "fiscora/utils/date_entry_utils.h"
#include "fiscora/views/base_geometry_mixin.h"

class QComboBox;
class QGridLayout;
class QPushButton;

namespace fiscora {

class CustomCalendarPopup : public QWidget, public BaseGeometryMixin {
    Q_OBJECT
public:
    using Date = date_entry_utils::Date;

    // Builds, places and shows the calendar; it deletes itself when closed.
    CustomCalendarPopup(QWidget* master, const Date& current_date, const std::string& title = {},
                        const std::string& language = "es", const std::string& style = "primary",
                        int first_weekday = 6);

    const std::optional<Date>& selected_date() const { return selected_date_; }
    const std::string& language() const { return language_; }
    int min_year() const { return min_year_; }
    int max_year() const { return max_year_; }
    int last_valid_year() const { return last_valid_year_; }
    unsigned shown_month() const;
    // The dates of the grid and their buttons, in order (42 each).
    const std::vector<Date>& grid_dates() const { return grid_dates_; }
    const std::vector<QPushButton*>& day_buttons() const { return day_buttons_; }
    // The button of the target date of the shown month.
    QPushButton* target_button() const { return target_button_; }
    QComboBox* month_picker() const { return month_picker_; }
    QComboBox* year_picker() const { return year_picker_; }
    QPushButton* previous_button() const { return previous_button_; }
    QPushButton* next_button() const { return next_button_; }
    QPushButton* today_button() const { return today_button_; }

    void change_month(int delta);
    // Reads the year picker's text (Return: `move_focus` on).
    void update_year(bool move_focus);
    void choose(const Date& date);

Q_SIGNALS:
    void date_selected(int year, int month, int day);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_grid(bool initial_focus);
    void set_year_text(int year);
    void apply_day_style(QPushButton* button, bool focused);
    void place();

    QPointer<QWidget> master_;
    std::string language_;
    std::string style_;
    int first_weekday_;
    int min_year_;
    int max_year_;
    int last_valid_year_;
    unsigned focus_day_;
    std::optional<Date> selected_date_;
    bool syncing_ = false;

    QComboBox* month_picker_ = nullptr;
    QComboBox* year_picker_ = nullptr;
    QPushButton* previous_button_ = nullptr;
    QPushButton* next_button_ = nullptr;
    QPushButton* today_button_ = nullptr;
    QWidget* grid_holder_ = nullptr;
    QWidget* grid_ = nullptr;
    std::vector<Date> grid_dates_;
    std::vector<QPushButton*> day_buttons_;
    QPushButton* target_button_ = nullptr;
};

}  // namespace fiscora
