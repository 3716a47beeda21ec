/*
 * Attaches a helper object to a date entry that listens to its text field and corrects what is
 * typed. Key releases lead to formatting, focus and left clicks to selecting a date part, and
 * leaving the field or picking a date to validation against a fixed default. The helper belongs to
 * the entry and is found again by its object name, which is how a second setup replaces the first.
 * coerce_date_entry_or_default works on its own and needs no helper.
 */
#include "fiscora/views/widgets/date_entry_autofill.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

#include "fiscora/views/widgets/enhanced_date_entry.h"

namespace fiscora {

namespace du = date_entry_utils;

namespace {

constexpr int SEGMENT_DELAY_MS = 10;
const char* const AID_NAME = "date_entry_autofill";

// Writes a date back in either case, whether it was read from the text or is the default.
void validate(EnhancedDateEntry& entry, const du::Date& default_date) {
    const std::string text = entry.entry()->text().trimmed().toStdString();
    entry.set_date(du::validated_date(text, default_date, int(du::today().year())));
}

// Watches the entry's text field; lives as a child of the entry.
class DateEntryAutofill : public QObject {
public:
    DateEntryAutofill(EnhancedDateEntry& entry, du::Date default_date)
        : QObject(&entry), entry_(&entry), default_date_(default_date) {
        setObjectName(AID_NAME);
        entry.entry()->installEventFilter(this);
        // The helper is the context object, so deleting it also ends this connection.
        connect(&entry, &EnhancedDateEntry::date_entry_selected, this, [this] {
            if (entry_) validate(*entry_, default_date_);
        });
    }

protected:
    // Returns false throughout, so the field still handles every event itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!entry_ || watched != entry_->entry()) return false;
        switch (event->type()) {
            // The filter runs before the field does, so on a key press the new character would
            // still be missing; by the release it is in the text.
            case QEvent::KeyRelease:
                auto_format(static_cast<QKeyEvent*>(event)->key());
                break;
            case QEvent::FocusOut:
                validate(*entry_, default_date_);
                break;
            case QEvent::FocusIn:
                select_segment_later();
                break;
            case QEvent::MouseButtonRelease:
                if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) select_segment_later();
                break;
            default:
                break;
        }
        return false;
    }

private:
    // Deleting keys are left alone so that formatting does not put back what was just removed, and
    // the others listed change no text.
    void auto_format(int key) {
        switch (key) {
            case Qt::Key_Backspace:
            case Qt::Key_Delete:
            case Qt::Key_Left:
            case Qt::Key_Right:
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
            case Qt::Key_Shift:
                return;
            default:
                break;
        }
        QLineEdit* field = entry_->entry();
        const auto outcome = du::auto_format(field->text().toStdString(), field->cursorPosition());
        if (!outcome.changed) return;
        // setText moves the cursor to the end, so cursor or selection must be set afterwards. The
        // selection holds start and end while Qt wants a length: 3 and 5 become start 3, length 2.
        field->setText(QString::fromStdString(outcome.text));
        if (outcome.selection) {
            field->setSelection(outcome.selection->first, outcome.selection->second - outcome.selection->first);
        } else {
            field->setCursorPosition(outcome.cursor);
        }
    }

    // The field places its cursor after this filter has run, so the part is looked up a moment
    // later. Both ends are cut to the text: a part from 3 to 5 in a text of four characters
    // selects just one.
    void select_segment_later() {
        QTimer::singleShot(SEGMENT_DELAY_MS, this, [this] {
            if (!entry_) return;
            QLineEdit* field = entry_->entry();
            const auto segment = du::segment_at(field->cursorPosition());
            const int length = static_cast<int>(field->text().size());
            const int start = std::min(segment.start, length);
            const int end = std::min(segment.end, length);
            field->setSelection(start, end - start);
        });
    }

    QPointer<EnhancedDateEntry> entry_;
    du::Date default_date_;
};

}  // namespace

du::Date setup_date_entry_autofill(EnhancedDateEntry& entry, std::optional<du::Date> default_date) {
    // Worked out once: without a given default, the day of this call stays the fallback for as
    // long as the helper lives.
    const du::Date fallback = default_date.value_or(du::today());
    validate(entry, fallback);
    // One aid per entry: a new one replaces the handlers of the old.
    for (QObject* old : entry.findChildren<QObject*>(AID_NAME, Qt::FindDirectChildrenOnly)) delete old;
    // The entry is the parent and deletes the helper with itself, so no pointer is kept.
    new DateEntryAutofill(entry, fallback);
    return fallback;
}

// Reads the text once, now, and takes today at the time of the call when no default is given.
du::Date coerce_date_entry_or_default(EnhancedDateEntry& entry, std::optional<du::Date> default_date) {
    const du::Date fallback = default_date.value_or(du::today());
    const auto read = du::parse_date(entry.entry()->text().trimmed().toStdString());
    const du::Date result = read.value_or(fallback);
    entry.set_date(result);
    return result;
}

}  // namespace fiscora
