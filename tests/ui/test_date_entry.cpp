// The date entry with its calendar popup, and the typing aid of its field:
// month changes with day clamping, choosing dates, the year picker, placement,
// and completion / checks of the text as the user types and leaves.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "fiscora/views/widgets/custom_calendar_popup.h"
#include "fiscora/views/widgets/date_entry_autofill.h"
#include "fiscora/views/widgets/enhanced_date_entry.h"
#include "ui_test_env.h"

namespace du = fiscora::date_entry_utils;
using fiscora::CustomCalendarPopup;
using fiscora::EnhancedDateEntry;
using namespace std::chrono;

namespace {

// Takes year, month, day, the reverse of the field's text: ymd(2026, 3, 14) is what the field
// shows as 14/03/2026.
du::Date ymd(int y, unsigned m, unsigned d) { return du::Date{year{y}, month{m}, day{d}}; }

// The window is a member and owns the widgets made in the constructor, so they go away with the
// Form and the raw pointers need no delete. A test that deletes one early must stop using its
// pointer, as the Escape test does with `other`.
struct Form {
    QWidget window;
    EnhancedDateEntry* entry = nullptr;
    QLabel* other = nullptr;

    // `at` is the screen position of the window. The placement test uses it to leave too little
    // room below the field, and the other tests keep the default near the top left corner.
    explicit Form(const std::string& language = "es", QPoint at = {40, 40}) {
        auto* layout = new QVBoxLayout(&window);
        entry = new EnhancedDateEntry(&window, language);
        layout->addWidget(entry);
        other = new QLabel("otro", &window);
        layout->addWidget(other);
        window.move(at);
        window.resize(240, 80);
        window.show();
        // Lets the pending show and layout events run, so that sizes and global positions are real
        // when a test reads them.
        QCoreApplication::processEvents();
    }
    QLineEdit* field() const { return entry->entry(); }
    // Sends the event straight to the field, so its handlers have run when this returns. The
    // keyboard focus itself does not move, and the test does not depend on the window being
    // active.
    void leave_field() {
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(field(), &out);
    }
};

// Opens the calendar of `entry` and runs `drive` on it inside the entry's wait.
void with_calendar(EnhancedDateEntry* entry, const std::function<void(CustomCalendarPopup*)>& drive) {
    // The click below returns only once the calendar is gone, so code placed after it could not
    // reach an open popup. That is why `drive` is started from a timer, which fires in the event
    // loop of that wait. The same blocking keeps the locals captured by reference alive while the
    // lambdas use them.
    bool ran = false;
    auto connection = QObject::connect(entry, &EnhancedDateEntry::calendar_opened, entry,
                                       [&](CustomCalendarPopup* popup) {
                                           // After the popup's own queued focus call.
                                           QTimer::singleShot(20, popup, [&, popup] {
                                               // Set before `drive`, so a failed ASSERT inside it
                                               // is reported as that failure and not as a calendar
                                               // that did not open.
                                               ran = true;
                                               drive(popup);
                                               // A choice or Escape inside `drive` may have closed
                                               // the popup already. If it is still open it must be
                                               // closed here, or the click would go on waiting. An
                                               // ASSERT that leaves `drive` early also ends up at
                                               // this line.
                                               if (entry->popup() != nullptr) popup->close();
                                           });
                                       });
    QTest::mouseClick(entry->button(), Qt::LeftButton);
    // A test may call this helper twice on one entry. Without the disconnect, the second opening
    // would run the first lambda again, whose references to `drive` and `ran` are dead by then.
    QObject::disconnect(connection);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(ran) << "the calendar did not open";
}

// Starts on 31 January, a day February lacks, to tell the shown focus day from the remembered one:
// 31 becomes 28 in February and is 31 again in March. Had the clamped value been stored, March
// would show 28.
TEST(CalendarPopupTest, MonthArrowsClampTheFocusDayAndKeepIt) {
    Form form;
    form.field()->setText("31/01/2026");
    with_calendar(form.entry, [&](CustomCalendarPopup* popup) {
        // The button is off while the calendar is open, so a second one cannot be started from it.
        // The matching check after the calendar has closed sees it on again.
        EXPECT_FALSE(form.entry->button()->isEnabled());
        ASSERT_NE(popup->target_button(), nullptr);
        EXPECT_EQ(popup->target_button()->text(), "31");
        EXPECT_EQ(popup->target_button()->property("bootstyle").toString(), "primary");
        EXPECT_EQ(QApplication::focusWidget(), popup->target_button());

        QTest::mouseClick(popup->next_button(), Qt::LeftButton);
        EXPECT_EQ(popup->month_picker()->currentText(), "Febrero");
        EXPECT_EQ(popup->target_button()->text(), "28");
        // Six full weeks of seven days. February 2026 starts on a Sunday and fills 28 cells, which
        // leaves 14 for March, hence 14 March as the last date.
        ASSERT_EQ(popup->grid_dates().size(), 42u);
        EXPECT_EQ(popup->grid_dates().front(), ymd(2026, 2, 1));  // a Sunday, the first weekday
        EXPECT_EQ(popup->grid_dates().back(), ymd(2026, 3, 14));
        // Days of the neighbouring month look different.
        EXPECT_EQ(popup->day_buttons().back()->property("bootstyle").toString(), "secondary-link");

        QTest::mouseClick(popup->next_button(), Qt::LeftButton);
        EXPECT_EQ(popup->target_button()->text(), "31");
        EXPECT_EQ(popup->last_valid_year(), 2026);

        // Back over the year boundary.
        for (int i = 0; i < 3; ++i) QTest::mouseClick(popup->previous_button(), Qt::LeftButton);
        // Three steps back from March: February, January, then December of 2025. The year has to
        // change along with the month, both in the stored value and in the picker's text.
        EXPECT_EQ(popup->month_picker()->currentText(), "Diciembre");
        EXPECT_EQ(popup->last_valid_year(), 2025);
        EXPECT_EQ(popup->year_picker()->currentText(), "2025");
    });
    EXPECT_TRUE(form.entry->button()->isEnabled());
    EXPECT_EQ(form.field()->text(), "31/01/2026");  // closed without a choice
}

TEST(CalendarPopupTest, ChoosingADayOfTheNextMonthWritesThatDate) {
    Form form;
    form.field()->setText("15/02/2026");
    QSignalSpy selected(form.entry, &EnhancedDateEntry::date_entry_selected);
    with_calendar(form.entry, [&](CustomCalendarPopup* popup) {
        // Pins down the date behind the last cell first, so a failure below points to the choice
        // and not to the layout of the grid.
        ASSERT_EQ(popup->grid_dates().back(), ymd(2026, 3, 14));
        QTest::mouseClick(popup->day_buttons().back(), Qt::LeftButton);
    });
    EXPECT_EQ(form.field()->text(), "14/03/2026");
    // One click gives one signal. The spy keeps counting over the whole test, so after the second
    // choice the total is 2.
    EXPECT_EQ(selected.count(), 1);
    EXPECT_TRUE(form.entry->button()->isEnabled());

    // Today's shortcut.
    with_calendar(form.entry, [&](CustomCalendarPopup* popup) {
        // The expected text changes from day to day, so it is built with the same helpers and not
        // written out.
        EXPECT_EQ(popup->today_button()->text().toStdString(), du::today_text("es", du::today()));
        QTest::mouseClick(popup->today_button(), Qt::LeftButton);
    });
    EXPECT_EQ(form.field()->text().toStdString(), du::format_date(du::today()));
    EXPECT_EQ(selected.count(), 2);
}

TEST(CalendarPopupTest, EscapeAndOtherWidgetsGoingAwayLeaveTheField) {
    Form form;
    form.field()->setText("15/02/2026");
    QSignalSpy selected(form.entry, &EnhancedDateEntry::date_entry_selected);
    with_calendar(form.entry, [&](CustomCalendarPopup* popup) {
        // Deleting a child early is fine in Qt: it takes itself out of its parent, so the window
        // does not delete it again. The calendar has to tell this widget from the ones it depends
        // on and stay open.
        delete form.other;  // another widget of the window
        form.other = nullptr;
        // Gives a reaction that was only queued the chance to run before the visibility check.
        QCoreApplication::processEvents();
        EXPECT_TRUE(popup->isVisible());
        QTest::keyClick(popup, Qt::Key_Escape);
    });
    EXPECT_EQ(form.field()->text(), "15/02/2026");
    EXPECT_EQ(selected.count(), 0);
}

TEST(CalendarPopupTest, DestroyingTheWindowOfTheFieldClosesTheCalendar) {
    // On the heap and without Form, because the window has to be destroyed while the click on its
    // own button is still waiting.
    auto* window = new QWidget;
    auto* entry = new EnhancedDateEntry(window);
    window->show();
    // QPointer turns null when the popup is destroyed. After the click, `window` and `entry`
    // dangle, so this is the only pointer the test may still look at.
    QPointer<CustomCalendarPopup> open;
    QObject::connect(entry, &EnhancedDateEntry::calendar_opened, [&](CustomCalendarPopup* popup) {
        open = popup;
        // Waits until the popup is up and the click is inside its event loop. The lambda copies
        // the window pointer, since it runs after the outer lambda has returned.
        QTimer::singleShot(20, [window] { delete window; });
    });
    QTest::mouseClick(entry->button(), Qt::LeftButton);  // returns once the calendar is gone
    // Objects given to deleteLater() are destroyed by an event loop, and none runs here any more.
    // Delivering those events by hand makes the null check meaningful.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(open.isNull());
}

TEST(CalendarPopupTest, UnreadableTextOpensNoCalendar) {
    Form form;
    // Year first and with dashes, while the field reads day/month/year with slashes.
    form.field()->setText("2026-02-15");
    bool opened = false;
    QObject::connect(form.entry, &EnhancedDateEntry::calendar_opened, [&] { opened = true; });
    ::testing::internal::CaptureStderr();
    QTest::mouseClick(form.entry->button(), Qt::LeftButton);
    // Reading the captured text also ends the capture, so it has to happen before the test
    // finishes, whatever the outcome of the checks.
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    EXPECT_NE(warning.find("Date entry text does not match format: %d/%m/%Y"), std::string::npos) << warning;
    // The refused opening must not leave the button switched off, or the user could not try again
    // after correcting the text.
    EXPECT_TRUE(form.entry->button()->isEnabled());
}

TEST(CalendarPopupTest, YearPickerAcceptsOnlyFourDigitsAndRevertsOutOfRange) {
    Form form;
    form.field()->setText("10/01/2026");
    with_calendar(form.entry, [&](CustomCalendarPopup* popup) {
        QLineEdit* year_text = popup->year_picker()->lineEdit();
        // The box already holds 2026, four digits, so it would take no further ones until it is
        // emptied.
        year_text->clear();
        // Sent key by key, so each character is checked alone: the letters a and x are dropped,
        // and 2, 0, 3 remain.
        QTest::keyClicks(year_text, "2a0x3");
        EXPECT_EQ(year_text->text(), "203");
        QTest::keyClicks(year_text, "09");
        EXPECT_EQ(year_text->text(), "2030");  // a fifth digit is refused
        QTest::keyClick(year_text, Qt::Key_Return);
        EXPECT_EQ(popup->last_valid_year(), 2030);
        // 1 January 2030 is a Tuesday, so the week starting on Sunday begins with 30 December
        // 2029.
        EXPECT_EQ(popup->grid_dates().front(), ymd(2029, 12, 30));
        EXPECT_EQ(QApplication::focusWidget(), popup->target_button());

        // Four digits as well, so typing rules do not stop it; only the range check on Return
        // does. Counted from today, because the upper limit moves with the current year.
        const int too_far = int(du::today().year()) + 101;
        year_text->setText(QString::number(too_far));
        QTest::keyClick(year_text, Qt::Key_Return);
        EXPECT_EQ(popup->last_valid_year(), 2030);
        // The text goes back to the last accepted year, so picker and grid keep showing the same
        // one.
        EXPECT_EQ(year_text->text(), "2030");

        // The previous-month arrow in January of the lowest year does nothing.
        year_text->setText(QString::number(popup->min_year()));
        QTest::keyClick(year_text, Qt::Key_Return);
        ASSERT_EQ(popup->last_valid_year(), popup->min_year());
        QTest::mouseClick(popup->previous_button(), Qt::LeftButton);
        EXPECT_EQ(popup->last_valid_year(), popup->min_year());
        // The field's date was in January and only the year was changed since, so the month is
        // still 1. A step back would have shown 12.
        EXPECT_EQ(popup->shown_month(), 1u);
    });
}

TEST(CalendarPopupTest, OpensBelowTheFieldOrAboveNearTheScreenBottom) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const bool near_bottom : {false, true}) {
        // The window is 80 pixels high and starts 90 above the lower screen edge, which leaves no
        // room for a calendar below the field.
        Form form("es", near_bottom ? QPoint(40, screen.bottom() - 90) : QPoint(40, 40));
        form.field()->setText("15/02/2026");
        with_calendar(form.entry, [&](CustomCalendarPopup* popup) {
            // The popup's geometry is in screen coordinates, so the field's corner has to be
            // mapped to them before the two are compared.
            const QPoint field_top = form.field()->mapToGlobal(QPoint(0, 0));
            const int field_bottom = field_top.y() + form.field()->height();
            const QRect placed = popup->geometry();
            if (near_bottom) {
                // QRect::bottom() is the last row inside the rectangle, one less than y plus
                // height, hence the + 1. With a field top at 600, the popup ends at 598, a gap of
                // 2 pixels, the same as below the field.
                EXPECT_EQ(placed.bottom() + 1, field_top.y() - 2);
            } else {
                EXPECT_EQ(placed.y(), field_bottom + 2);
                EXPECT_EQ(placed.x(), field_top.x());
            }
        });
    }
}

TEST(CalendarPopupTest, ScreenshotsInBothLanguages) {
    for (const std::string language : {"es", "en"}) {
        Form form(language);
        form.field()->setText("15/02/2026");
        with_calendar(form.entry, [&](CustomCalendarPopup* popup) {
            // Found by object name, which ends in the column number. Column 0 is Sunday in both
            // languages, so only the text differs.
            auto* first_header = popup->findChild<QLabel*>("calendar_weekday_0");
            ASSERT_NE(first_header, nullptr);
            EXPECT_EQ(first_header->text(), language == "es" ? "Do" : "Su");
            EXPECT_EQ(popup->month_picker()->currentText(), language == "es" ? "Febrero" : "February");
            fiscora::ui_testing::save_screenshot(popup, "calendar_popup_" + language);
        });
    }
}

// --- typing aid ---

TEST(DateEntryAutofillTest, TypingAndPastingAreCompleted) {
    Form form;
    fiscora::setup_date_entry_autofill(*form.entry, ymd(2026, 7, 1));
    form.field()->setFocus();
    // Cleared after installing, since installing can itself write a date into the field.
    form.field()->clear();
    std::vector<QString> seen;
    for (const char key : std::string("150220269")) {
        QTest::keyClick(form.field(), key);
        seen.push_back(form.field()->text());
    }
    // One entry per key. The second digit of day and month brings its slash with it: 1, 5 gives
    // "15/", and 0, 2 then gives "15/02/". The ninth key finds a full date and changes nothing.
    EXPECT_EQ(seen, (std::vector<QString>{"1", "15/", "15/0", "15/02/", "15/02/2", "15/02/20", "15/02/202",
                                          "15/02/2026", "15/02/2026"}));

    for (const auto& [pasted, expected] : {std::pair{"15022026", "15/02/2026"}, std::pair{"4122026", "04/12/2026"}}) {
        form.field()->clear();
        // insert() causes no key event, so the release of Ctrl+V is sent by hand to stand for a
        // paste. Eight digits split as 15, 02, 2026; with seven, the day has one digit: 4, 12,
        // 2026.
        form.field()->insert(pasted);
        QTest::keyRelease(form.field(), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(form.field()->text(), expected);
    }

    // A day that can only have one digit moves the selection to the month.
    form.field()->setText("15/02/2026");
    form.field()->setSelection(0, 2);
    // The typed 4 replaces the selected "15". No day starts with 4 and has two digits, so 04 is
    // complete at once.
    QTest::keyClick(form.field(), '4');
    EXPECT_EQ(form.field()->text(), "04/02/2026");
    EXPECT_EQ(form.field()->selectedText(), "02");
    // Backspace is left alone.
    form.field()->setText("15/0");
    QTest::keyClick(form.field(), Qt::Key_Backspace);
    EXPECT_EQ(form.field()->text(), "15/");
}

TEST(DateEntryAutofillTest, LeavingTheFieldCompletesOrPutsTheDefault) {
    Form form;
    const du::Date fallback = ymd(2026, 7, 1);
    EXPECT_EQ(fiscora::setup_date_entry_autofill(*form.entry, fallback), fallback);
    // Text without a year gets the current one, so the expected value cannot be a constant.
    const std::string this_year = std::to_string(int(du::today().year()));
    // Only a bare day and month are completed: "15/02" gets the year, while "15/02/" with its open
    // slash falls back to the default. 31 April does not exist and falls back too. "1/5/2026" is a
    // real date and is just padded with zeros.
    const std::pair<std::string, std::string> cases[] = {
        {"15/02", "15/02/" + this_year}, {"15/02/", "01/07/2026"}, {"", "01/07/2026"},
        {"31/04/2026", "01/07/2026"},    {"abc", "01/07/2026"},     {"1/5/2026", "01/05/2026"},
    };
    for (const auto& [text, expected] : cases) {
        // setText() sends no key event, so the typing rules stay out and the result comes from
        // leaving the field.
        form.field()->setText(QString::fromStdString(text));
        form.leave_field();
        EXPECT_EQ(form.field()->text().toStdString(), expected) << '"' << text << '"';
    }
    // A calendar choice is checked as well: installing twice keeps one aid.
    fiscora::setup_date_entry_autofill(*form.entry, fallback);
    // Counted by object name. A second aid on the same field would handle its events twice.
    EXPECT_EQ(form.entry->findChildren<QObject*>("date_entry_autofill").size(), 1);
}

TEST(DateEntryAutofillTest, InstallingChecksTheCurrentTextOnce) {
    Form form;
    form.field()->setText("31/02/2026");
    fiscora::setup_date_entry_autofill(*form.entry, ymd(2026, 1, 5));
    EXPECT_EQ(form.field()->text(), "05/01/2026");
    form.field()->setText("bad");
    // Without a date argument the default is today, and the second call checks the text anew
    // although an aid is already installed.
    fiscora::setup_date_entry_autofill(*form.entry);
    EXPECT_EQ(form.field()->text().toStdString(), du::format_date(du::today()));
}

TEST(DateEntryAutofillTest, ClickSelectsThePartUnderTheCursor) {
    Form form;
    fiscora::setup_date_entry_autofill(*form.entry, ymd(2026, 7, 1));
    form.field()->setText("15/02/2026");
    // In "15/02/2026", index 4 lies in the month, 8 in the year and 1 in the day.
    for (const auto& [position, part] : {std::pair{4, "02"}, std::pair{8, "2026"}, std::pair{1, "15"}}) {
        form.field()->setCursorPosition(position);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(form.field(), &release);
        // setCursorPosition() drops any selection, so the part found below must have been selected
        // after the release was handled. The short wait gives that delayed step time to run.
        form.field()->setCursorPosition(position);  // where the click put the cursor
        QTest::qWait(40);
        EXPECT_EQ(form.field()->selectedText(), part) << position;
    }
}

TEST(DateEntryAutofillTest, CoerceWritesAndReturnsTheDateOrTheDefault) {
    Form form;
    const du::Date fallback = ymd(2026, 7, 1);
    form.field()->setText("29/02/2025");
    // No typing aid is installed in this test: the function works on a bare entry. 2025 is no leap
    // year, so 29 February falls back, and the field is rewritten to match the returned date.
    EXPECT_EQ(fiscora::coerce_date_entry_or_default(*form.entry, fallback), fallback);
    EXPECT_EQ(form.field()->text(), "01/07/2026");
    form.field()->setText(" 1/5/2026 ");
    // Outer spaces and missing zeros are accepted; the field then holds the padded form.
    EXPECT_EQ(fiscora::coerce_date_entry_or_default(*form.entry, fallback), ymd(2026, 5, 1));
    EXPECT_EQ(form.field()->text(), "01/05/2026");
    form.field()->setText("");
    EXPECT_EQ(fiscora::coerce_date_entry_or_default(*form.entry), du::today());
}

}  // namespace

int main(int argc, char** argv) { return fiscora::ui_testing::run(argc, argv); }
