/*
 * Joins a text field to a calendar popup; the field's text is the only store of the date, written
 * by set_date and parsed back by date(). open_calendar starts the popup at the parsed date, waits
 * in a nested event loop for the popup to be destroyed, then copies the choice into the field and
 * emits date_entry_selected. While it waits, popup_ is set and the button disabled, which keeps a
 * second calendar from opening.
 */
#include "fiscora/views/widgets/enhanced_date_entry.h"

#include <iostream>

#include <QEventLoop>
#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/custom_calendar_popup.h"

namespace fiscora {

namespace du = date_entry_utils;

EnhancedDateEntry::EnhancedDateEntry(QWidget* parent, const std::string& language, const std::string& popup_title,
                                     const std::string& style, int first_weekday)
    : QFrame(parent),
      language_(language),
      popup_title_(popup_title),
      style_(style.empty() ? "primary" : style),
      first_weekday_(first_weekday) {
    setObjectName("enhanced_date_entry");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    entry_ = new QLineEdit(this);
    entry_->setObjectName("date_entry_field");
    button_ = new QPushButton(QString::fromUtf8("\U0001F4C5"), this);
    button_->setObjectName("date_entry_button");
    set_bootstyle(button_, style_);
    row->addWidget(entry_, 1);
    row->addWidget(button_);
    set_date(du::today());
    connect(button_, &QPushButton::clicked, this, &EnhancedDateEntry::open_calendar);
}

EnhancedDateEntry::~EnhancedDateEntry() {
    // Aids (plain child objects) filter the field's events and call back into
    // this entry; they go first, while the entry is still whole.
    const QObjectList children_now = children();
    // Works on a copy of the child list, since each delete removes an entry from the real one.
    // Widgets and the layout are left to the base class.
    for (QObject* child : children_now) {
        if (!child->isWidgetType() && qobject_cast<QLayout*>(child) == nullptr) delete child;
    }
}

void EnhancedDateEntry::set_date(const Date& date) {
    entry_->setText(QString::fromStdString(du::format_date(date)));
}

std::optional<EnhancedDateEntry::Date> EnhancedDateEntry::date() const {
    return du::parse_date(entry_->text().toStdString());
}

void EnhancedDateEntry::open_calendar() {
    if (popup_ != nullptr) return;
    const std::string text = entry_->text().isEmpty() ? du::format_date(du::today()) : entry_->text().toStdString();
    const auto shown = du::parse_date(text);
    // Runs before any state changes, so unreadable text leaves the button enabled and popup_ null.
    if (!shown) {
        std::cerr << "Date entry text does not match format: " << du::DATE_FORMAT << '\n';
        return;
    }
    // Events handled by the nested loop may delete this entry, so no member is touched after the
    // loop until self has been checked.
    QPointer<EnhancedDateEntry> self(this);
    std::optional<Date> chosen;
    button_->setEnabled(false);
    auto* popup = new CustomCalendarPopup(entry_, *shown, popup_title_, language_, style_, first_weekday_);
    popup_ = popup;
    connect(popup, &CustomCalendarPopup::date_selected, popup, [&chosen](int y, int m, int d) {
        chosen = Date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                      std::chrono::day{static_cast<unsigned>(d)}};
    });
    QEventLoop loop;
    connect(popup, &QObject::destroyed, &loop, &QEventLoop::quit);
    Q_EMIT calendar_opened(popup);
    // A calendar_opened listener may already have destroyed the popup; quit has no effect on a
    // loop not yet running, so exec would then wait forever.
    if (QPointer<CustomCalendarPopup> alive(popup); alive) loop.exec();
    if (!self) return;  // the entry went while the calendar was open
    popup_ = nullptr;
    button_->setEnabled(true);
    // Without a choice the field keeps its text and no signal goes out. With one, listeners find
    // the new date already in the field.
    if (chosen) {
        set_date(*chosen);
        entry_->setFocus(Qt::OtherFocusReason);
        Q_EMIT date_entry_selected();
    }
}

}  // namespace fiscora
