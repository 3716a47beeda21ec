/*
 * Builds and runs the month calendar window. The shown month comes from the month picker's index
 * and last_valid_year_, and the two pickers and the arrows end in build_grid, which replaces all
 * day buttons from these values. A click on a day or on the today button goes to choose, which
 * stores the date, emits date_selected and closes the window, and closing also deletes it. The
 * constructor sets up the widgets first, then the signals, then the first grid, and lets place
 * size, position and show the result.
 */
#include "fiscora/views/widgets/custom_calendar_popup.h"

#include <algorithm>
#include <iostream>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "fiscora/session.h"
#include "fiscora/views/app_shell_services.h"
#include "fiscora/views/icon_utils.h"
#include "fiscora/views/theme.h"

namespace fiscora {

namespace du = date_entry_utils;
using namespace std::chrono;

namespace {

// The length is passed along because a string_view need not end in a null character.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The theme's sheet gives the colours of the solid and outline forms; the
// grid's buttons are smaller than the theme's, and the link forms are drawn
// here in the theme's colours.
QString popup_style_sheet() {
    const Theme& theme = Theme::current();
    return QStringLiteral(
               "QWidget#calendar_grid QPushButton { padding: 4px 2px; min-height: 0px; }"
               "QPushButton[bootstyle=\"secondary-link\"] { background-color: transparent; color: %1;"
               " border: 1px solid transparent; }"
               "QPushButton[bootstyle=\"secondary-link\"]:focus { border: 1px solid %1; }"
               "QPushButton[bootstyle=\"danger-link\"] { background-color: transparent; color: %2;"
               " border: none; padding: 2px 0px; text-align: left; }"
               "QPushButton#calendar_previous_month, QPushButton#calendar_next_month { padding: 2px 4px; }")
        .arg(theme.color("secondary").name(), theme.color("danger").name());
}

void restyle(QWidget* widget, const QString& bootstyle) { set_bootstyle(widget, bootstyle.toStdString()); }

}  // namespace

// The popup hangs on the window of `master`, not on the field itself, and is a top-level window
// because of Qt::Window. The weekday is folded into 0 to 6 whatever comes in: -1 gives (-1 + 7) %
// 7 = 6, and 9 gives (2 + 7) % 7 = 2.
CustomCalendarPopup::CustomCalendarPopup(QWidget* master, const Date& current_date, const std::string& title,
                                         const std::string& language, const std::string& style, int first_weekday)
    : QWidget(master != nullptr ? master->window() : nullptr, Qt::Window | Qt::WindowStaysOnTopHint),
      BaseGeometryMixin(nullptr),
      master_(master),
      language_(du::calendar_language(language)),
      style_(style.empty() ? "primary" : style),
      first_weekday_(((first_weekday % 7) + 7) % 7) {
    setObjectName("custom_calendar_popup");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(qt(title));
    setStyleSheet(popup_style_sheet());

    // The list covers 201 years, so in 2025 it runs from 1925 to 2125. focus_day_ keeps the day of
    // the starting date for the popup's whole life, so moving through months keeps asking
    // target_date for that same day.
    const int this_year = int(du::today().year());
    min_year_ = this_year - 100;
    max_year_ = this_year + 100;
    last_valid_year_ = int(current_date.year());
    focus_day_ = unsigned(current_date.day());

    // Window icons of the session; a failure only warns.
    try {
        // The session of the start-up object on the field's window, else the process's.
        apply_session_icons(this, session_of(master));
    } catch (const std::exception& e) {
        std::cerr << "Could not apply high-res icon to calendar popup: " << e.what() << '\n';
    }

    const auto& texts = du::calendar_texts(language_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    previous_button_ = new QPushButton(QString::fromUtf8("\u25C0"), this);
    previous_button_->setObjectName("calendar_previous_month");
    restyle(previous_button_, "secondary-outline");
    month_picker_ = new QComboBox(this);
    month_picker_->setObjectName("calendar_month");
    set_bootstyle(month_picker_, style_);
    for (const auto name : texts.months) month_picker_->addItem(qt(name));
    // The index is the month less one, March being 2, and shown_month reads it back that way. The
    // names must therefore stay in calendar order.
    month_picker_->setCurrentIndex(static_cast<int>(unsigned(current_date.month())) - 1);
    month_picker_->setMinimumContentsLength(10);
    next_button_ = new QPushButton(QString::fromUtf8("\u25B6"), this);
    next_button_->setObjectName("calendar_next_month");
    restyle(next_button_, "secondary-outline");
    year_picker_ = new QComboBox(this);
    year_picker_->setObjectName("calendar_year");
    set_bootstyle(year_picker_, style_);
    year_picker_->setEditable(true);
    // Typed text must not become a new item, since set_year_text finds a year by its distance from
    // min_year_.
    year_picker_->setInsertPolicy(QComboBox::NoInsert);
    year_picker_->setMinimumContentsLength(6);
    for (int y = min_year_; y <= max_year_; ++y) year_picker_->addItem(QString::number(y));
    // Partial and empty texts pass on purpose: a line edit holds back returnPressed and
    // editingFinished while its validator is not satisfied, and update_year needs them to put the
    // last good year back. The range is checked there, not here.
    year_picker_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), year_picker_));
    set_year_text(last_valid_year_);
    header->addWidget(previous_button_);
    header->addSpacing(5);
    header->addWidget(month_picker_, 1);
    header->addSpacing(5);
    header->addWidget(next_button_);
    header->addSpacing(5);
    header->addWidget(year_picker_);
    outer->addLayout(header);
    outer->addSpacing(10);

    auto* weekdays = new QGridLayout;
    QFont bold = font();
    bold.setPointSize(9);
    bold.setBold(true);
    // The headings start on the same first_weekday_ that build_grid gives to month_grid, which
    // keeps names and columns in step.
    const auto days = du::header_days(language_, first_weekday_);
    for (int column = 0; column < 7; ++column) {
        auto* label = new QLabel(qt(days[static_cast<std::size_t>(column)]), this);
        label->setObjectName(QStringLiteral("calendar_weekday_%1").arg(column));
        label->setFont(bold);
        label->setAlignment(Qt::AlignCenter);
        weekdays->addWidget(label, 0, column);
        weekdays->setColumnStretch(column, 1);
    }
    outer->addLayout(weekdays);
    outer->addSpacing(5);

    // The holder stays in the layout for good, while build_grid swaps the grid inside it.
    grid_holder_ = new QWidget(this);
    auto* holder_layout = new QVBoxLayout(grid_holder_);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(grid_holder_, 1);

    outer->addSpacing(5);
    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    outer->addWidget(separator);
    outer->addSpacing(5);
    today_button_ = new QPushButton(qt(du::today_text(language_, du::today())), this);
    today_button_->setObjectName("calendar_today");
    today_button_->setCursor(Qt::PointingHandCursor);
    restyle(today_button_, "danger-link");
    auto* footer = new QHBoxLayout;
    footer->addWidget(today_button_);
    footer->addStretch(1);
    outer->addLayout(footer);

    // Connected after the pickers have their starting values, so filling them builds no grid
    // before grid_holder_ exists.
    connect(previous_button_, &QPushButton::clicked, this, [this] { change_month(-1); });
    connect(next_button_, &QPushButton::clicked, this, [this] { change_month(1); });
    // change_month sets syncing_ while it moves this picker, because it builds the grid itself
    // once the year is right too.
    connect(month_picker_, &QComboBox::currentIndexChanged, this, [this] {
        if (!syncing_) build_grid(true);
    });
    // The activated signal comes from a user's choice, not from setCurrentIndex, so set_year_text
    // does not lead back here. The focus stays on the picker.
    connect(year_picker_, &QComboBox::activated, this, [this](int index) {
        const auto year = du::parse_year(year_picker_->itemText(index).toStdString(), min_year_, max_year_);
        if (year && *year != last_valid_year_) {
            last_valid_year_ = *year;
            build_grid(false);
        }
    });
    // Return raises both signals. The second call finds the year already accepted and builds no
    // further grid.
    connect(year_picker_->lineEdit(), &QLineEdit::returnPressed, this, [this] { update_year(true); });
    connect(year_picker_->lineEdit(), &QLineEdit::editingFinished, this, [this] { update_year(false); });
    connect(today_button_, &QPushButton::clicked, this, [this] { choose(du::today()); });

    // Closing with the field or the window that holds it; other widgets of
    // that window may come and go.
    if (master != nullptr) {
        connect(master, &QObject::destroyed, this, &QWidget::close);
        connect(master->window(), &QObject::destroyed, this, &QWidget::close);
    }

    // The grid has to exist before place, which takes the window's final size from the size hint.
    build_grid(true);
    place();
}

unsigned CustomCalendarPopup::shown_month() const { return static_cast<unsigned>(month_picker_->currentIndex() + 1); }

// Shows a year without raising the picker's signals. With min_year_ at 1925, 2025 selects index
// 100; a year outside the list selects nothing and appears as text alone.
void CustomCalendarPopup::set_year_text(int year) {
    const QSignalBlocker block(year_picker_);
    const int index = year - min_year_;
    if (index >= 0 && index < year_picker_->count()) year_picker_->setCurrentIndex(index);
    year_picker_->setEditText(QString::number(year));
}

// The idle look differs between days of the month and its neighbours, so build_grid leaves it on
// the button as a property for the moment the focus goes away.
void CustomCalendarPopup::apply_day_style(QPushButton* button, bool focused) {
    const QString idle = button->property("idle_style").toString();
    restyle(button, focused ? qt(style_) : idle);
}

// Replaces the grid with one for the shown month and last_valid_year_, so callers must update both
// beforehand. `initial_focus` moves the keyboard focus to the target day; year changes pass false
// to leave it where it is.
void CustomCalendarPopup::build_grid(bool initial_focus) {
    const unsigned month = shown_month();
    const Date target = du::target_date(last_valid_year_, month, focus_day_);
    // Leaving the year field by pressing a day can bring a rebuild while that old button is still
    // receiving the press, so the old grid is hidden now and deleted later.
    if (grid_ != nullptr) {
        grid_->hide();
        grid_->deleteLater();
    }
    grid_ = new QWidget(grid_holder_);
    grid_->setObjectName("calendar_grid");
    auto* layout = new QGridLayout(grid_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    grid_dates_ = du::month_grid(last_valid_year_, month, first_weekday_);
    day_buttons_.clear();
    target_button_ = nullptr;
    const int width = fontMetrics().horizontalAdvance(QStringLiteral("000")) + 8;
    for (std::size_t i = 0; i < grid_dates_.size(); ++i) {
        const Date date = grid_dates_[i];
        auto* button = new QPushButton(QString::number(unsigned(date.day())), grid_);
        button->setObjectName(QStringLiteral("calendar_day_%1").arg(i));
        button->setMinimumWidth(width);
        // Comparing the month number is enough, since six weeks cannot reach the same month of
        // another year.
        const bool in_month = unsigned(date.month()) == month;
        button->setProperty("idle_style", in_month ? qt(style_ + "-outline") : QStringLiteral("secondary-link"));
        // The target day starts in the solid style even without focus; once it has had the focus
        // and lost it, it takes its idle style.
        restyle(button, date == target ? qt(style_) : button->property("idle_style").toString());
        button->installEventFilter(this);
        connect(button, &QPushButton::clicked, this, [this, date] { choose(date); });
        // Seven days to a row: index 16 lands in row 2, column 2, both counted from 0.
        layout->addWidget(button, static_cast<int>(i / 7), static_cast<int>(i % 7));
        day_buttons_.push_back(button);
        if (date == target) target_button_ = button;
    }
    for (int column = 0; column < 7; ++column) layout->setColumnStretch(column, 1);
    grid_holder_->layout()->addWidget(grid_);
    grid_->show();
    if (initial_focus && target_button_ != nullptr) {
        // The focus waits for the event loop because during construction the window is not shown
        // yet. With the button as context, the call is dropped if another rebuild deletes it
        // first.
        QTimer::singleShot(0, target_button_, [button = QPointer<QPushButton>(target_button_)] {
            if (button) button->setFocus(Qt::OtherFocusReason);
        });
    }
}

// Moves the solid style along with the keyboard focus. The parent check leaves out buttons of a
// grid already replaced, and the event still reaches the button.
bool CustomCalendarPopup::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        if (auto* button = qobject_cast<QPushButton*>(watched); button != nullptr && button->parent() == grid_) {
            apply_day_style(button, event->type() == QEvent::FocusIn);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Steps the month and, where needed, the year; when step_month gives no result, everything stays
// as it is.
void CustomCalendarPopup::change_month(int delta) {
    const auto next = du::step_month(last_valid_year_, shown_month(), delta, min_year_, max_year_);
    if (!next) return;
    // Without the flag, going from December to January would first build January of the old year,
    // as last_valid_year_ changes a few lines further down.
    syncing_ = true;
    month_picker_->setCurrentIndex(static_cast<int>(next->month) - 1);
    syncing_ = false;
    last_valid_year_ = next->year;
    set_year_text(last_valid_year_);
    build_grid(true);
}

// Takes over the typed year, or restores the last valid one when parse_year rejects the text. The
// grid is rebuilt just for a different year.
void CustomCalendarPopup::update_year(bool move_focus) {
    const auto year = du::parse_year(year_picker_->currentText().toStdString(), min_year_, max_year_);
    if (!year) {
        set_year_text(last_valid_year_);
        return;
    }
    if (*year != last_valid_year_) {
        last_valid_year_ = *year;
        build_grid(false);
    }
    set_year_text(last_valid_year_);
    // Read after the possible rebuild, so the focus goes to a button of the current grid.
    if (move_focus && target_button_ != nullptr) target_button_->setFocus(Qt::OtherFocusReason);
}

// The date is stored before the signal so that receivers can already read selected_date. Closing
// comes last because it disposes of the popup.
void CustomCalendarPopup::choose(const Date& date) {
    selected_date_ = date;
    Q_EMIT date_selected(int(date.year()), static_cast<int>(unsigned(date.month())), static_cast<int>(unsigned(date.day())));
    close();
}

void CustomCalendarPopup::keyPressEvent(QKeyEvent* event) {
    // Escape leaves without emitting date_selected.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Fixes the size, puts the popup next to the field and shows it. Without a field the request
// carries no position; if placing throws, the popup still appears at its wanted size.
void CustomCalendarPopup::place() {
    adjustSize();
    const QSize size = sizeHint().expandedTo(minimumSizeHint());
    GeometryRequest request;
    request.width = size.width();
    request.height = size.height();
    request.center = false;
    if (master_) {
        const QScreen* where = master_->screen();
        // QRect::bottom is the last row inside the screen, so 1079 becomes the edge 1080.
        const int screen_bottom = where != nullptr ? where->geometry().bottom() + 1 : size.height();
        const QPoint top_left = master_->mapToGlobal(QPoint(0, 0));
        const auto position = du::popup_position(top_left.x(), top_left.y(), top_left.y() + master_->height(),
                                                 size.height(), screen_bottom);
        request.x = position.x;
        request.y = position.y;
    }
    try {
        set_geometry_position(this, request);
    } catch (const std::exception& e) {
        std::cerr << "Could not place calendar popup: " << e.what() << '\n';
        resize(size);
    }
    setMaximumSize(size);  // not resizable
    show();
}

}  // namespace fiscora
