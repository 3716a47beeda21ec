/*
 * Couples a text field, a drop button and a list beneath them to a ComboboxSearch that ranks items
 * and resolves text to a payload. Typing reaches on_key_release through the event filter and,
 * after a pause, run_search; clicking the field or the button works without that delay. A double
 * click, a left click or Enter in the list ends in select_current, which writes the field, stores
 * the payload and calls the callback. Two flags and three timers keep these paths from disturbing
 * one another.
 */
#include "fiscora/views/widgets/enhanced_combobox.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/suggestion_list_model.h"

namespace fiscora {

namespace {
QString qt(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

EnhancedCombobox::EnhancedCombobox(QWidget* parent, int max_results, std::optional<QFont> font,
                                   SelectCallback on_select)
    : QFrame(parent), max_results_(max_results), on_select_(std::move(on_select)) {
    setObjectName("enhanced_combobox");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);

    entry_ = new QLineEdit(this);
    entry_->setObjectName("combobox_entry");
    if (font) entry_->setFont(*font);
    button_ = new QPushButton(QString::fromUtf8("\u25BC"), this);
    button_->setObjectName("combobox_drop_button");
    set_bootstyle(button_, "secondary");
    button_->setFixedWidth(button_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 3 + 12);
    button_->setFocusPolicy(Qt::StrongFocus);

    suggestions_ = new SuggestionListModel(this);
    listbox_ = new QListView(this);
    listbox_->setModel(suggestions_);
    listbox_->setSelectionMode(QAbstractItemView::SingleSelection);
    listbox_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    listbox_->setObjectName("combobox_list");
    set_bootstyle(listbox_, "secondary");
    listbox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    listbox_->setUniformItemSizes(true);
    const int row_height = listbox_->fontMetrics().height() + 4;
    // Height for LIST_ROWS rows: a font height of 16 gives rows of 20, so 20 * 6 plus a 1 pixel
    // frame on both sides is 122. Longer lists scroll.
    listbox_->setFixedHeight(row_height * LIST_ROWS + 2 * listbox_->frameWidth());
    listbox_->hide();

    auto* field_row = new QHBoxLayout;
    field_row->setContentsMargins(0, 0, 0, 0);
    field_row->setSpacing(0);
    field_row->addWidget(entry_, 1);
    field_row->addWidget(button_, 0);
    grid->addLayout(field_row, 0, 0);
    grid->addWidget(listbox_, 1, 0);

    search_timer_ = new QTimer(this);
    search_timer_->setSingleShot(true);
    connect(search_timer_, &QTimer::timeout, this, [this] { run_search(pending_query_); });
    hide_timer_ = new QTimer(this);
    hide_timer_->setSingleShot(true);
    connect(hide_timer_, &QTimer::timeout, this, &EnhancedCombobox::hide_list);
    just_selected_timer_ = new QTimer(this);
    just_selected_timer_->setSingleShot(true);
    connect(just_selected_timer_, &QTimer::timeout, this, [this] { just_selected_ = false; });

    connect(button_, &QPushButton::clicked, this, &EnhancedCombobox::on_drop_button);
    connect(listbox_, &QListView::doubleClicked, this, [this] { select_current(); });
    entry_->installEventFilter(this);
    listbox_->installEventFilter(this);
    // Mouse events of an item view arrive at its viewport, keys and focus changes at the view
    // itself, so both need the filter.
    listbox_->viewport()->installEventFilter(this);
}

// Only the search data changes; texts already in the list stay until the next time suggestions are
// shown.
void EnhancedCombobox::set_items(const Items& items) { search_.set_items(items); }
void EnhancedCombobox::set_items(const Entries& entries) { search_.set_items(entries); }

std::string EnhancedCombobox::get_value() const { return entry_->text().trimmed().toStdString(); }

// updating_ is raised during the write so that key, focus and selection handlers entered meanwhile
// return early. The cursor ends behind the last character.
void EnhancedCombobox::write_field(const QString& text) {
    updating_ = true;
    entry_->setText(text);
    entry_->setCursorPosition(static_cast<int>(text.size()));
    updating_ = false;
}

void EnhancedCombobox::set_value(const std::string& text) { write_field(qt(text)); }

void EnhancedCombobox::clear() {
    // A search still waiting would reopen the list over the emptied field.
    search_timer_->stop();
    write_field(QString());
    selected_payload_.reset();
    just_selected_ = false;
    just_selected_timer_->stop();
    hide_list();
}

// Picks what the field shows for a resolved item: the "key" member for mapped items, "value" for
// plain ones. A payload with key "7" and value "Seven" puts "7" in the field when the items are
// mapped. Without a payload or that member, the text passes through unchanged.
QString EnhancedCombobox::field_text_for(const std::optional<ComboboxPayload>& payload, const std::string& text) const {
    if (!payload) return qt(text);
    const char* member = search_.is_mapping() ? "key" : "value";
    const auto found = payload->find(member);
    return found == payload->end() ? qt(text) : qt(found->second);
}

std::optional<ComboboxPayload> EnhancedCombobox::normalize_current_input() {
    // When nothing resolves, the field and the earlier payload both stay as they were. The select
    // callback is not called in either case.
    auto payload = search_.resolve(get_value());
    if (!payload) return std::nullopt;
    write_field(field_text_for(payload, get_value()));
    selected_payload_ = payload;
    return payload;
}

// isHidden reads the list's own flag, so the answer does not depend on whether the parent window
// is visible yet.
bool EnhancedCombobox::is_list_shown() const { return !listbox_->isHidden(); }

std::vector<std::string> EnhancedCombobox::shown_texts() const {
    if (!is_list_shown()) return {};
    return suggestions_->texts();
}

void EnhancedCombobox::show_suggestions(const std::vector<std::size_t>& order) {
    const auto& items = search_.items();
    // A negative limit is raised to 0 before the cast, which would otherwise turn it into a huge
    // count. With 250 matches and a limit of 100, 100 are shown; a limit of 0 hides the list.
    const std::size_t shown = std::min(order.size(), static_cast<std::size_t>(std::max(max_results_, 0)));
    std::vector<std::string> texts;
    texts.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) texts.push_back(items[order[i]]);
    suggestions_->set_texts(std::move(texts));
    if (suggestions_->rowCount() == 0) {
        hide_list();
        return;
    }
    listbox_->show();
}

// Item order without ranking: three items give the order 0, 1, 2, still cut by max_results_.
void EnhancedCombobox::show_all() {
    std::vector<std::size_t> order(search_.items().size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    show_suggestions(order);
}

void EnhancedCombobox::hide_list() { listbox_->hide(); }

void EnhancedCombobox::run_search(const std::string& query) { show_suggestions(search_.rank(query)); }

void EnhancedCombobox::on_key_release(int key) {
    if (updating_) return;
    const std::string query = get_value();
    // Checked before the key itself, so deleting the last character closes the list at once and
    // cancels the waiting search.
    if (query.empty()) {
        search_timer_->stop();
        hide_list();
        return;
    }
    switch (key) {
        case Qt::Key_Escape:
            hide_list();
            return;
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return;
        default:
            break;
    }
    // One ranking after a burst of keys, for the text as it was at the last one.
    pending_query_ = query;
    // Starting a running timer restarts it: releases at 0, 200 and 400 ms lead to one search at
    // 900 ms.
    search_timer_->start(SEARCH_DELAY_MS);
}

void EnhancedCombobox::on_entry_click() {
    // For JUST_SELECTED_MS after a selection, a click on the field does not bring the list back.
    if (just_selected_) return;
    const std::string query = get_value();
    if (query.empty()) {
        show_all();
        return;
    }
    const auto order = search_.rank(query);
    // No match leaves the list as it is, whereas run_search would hide it.
    if (!order.empty()) show_suggestions(order);
}

void EnhancedCombobox::on_drop_button() {
    just_selected_ = false;
    just_selected_timer_->stop();
    // Cancels a hide scheduled by an earlier loss of focus, which could otherwise close the list
    // just opened.
    hide_timer_->stop();
    if (is_list_shown()) {
        hide_list();
    } else {
        show_all();
    }
    button_->setFocus(Qt::OtherFocusReason);
}

void EnhancedCombobox::schedule_hide() {
    if (updating_) return;
    QWidget* focus = QApplication::focusWidget();
    // Focus passing between field, list and button counts as staying inside, so no hide is
    // scheduled.
    if (focus == entry_ || focus == listbox_ || focus == button_) return;
    hide_timer_->start(HIDE_DELAY_MS);
}

void EnhancedCombobox::select_current() {
    if (updating_) return;
    const QModelIndex row = listbox_->currentIndex();
    // A current row alone is not enough; it must also be selected, or the typed text is resolved
    // instead.
    const bool has_row = row.isValid() && listbox_->selectionModel()->isSelected(row);
    const std::string text = has_row ? suggestions_->texts()[static_cast<std::size_t>(row.row())]
                                     : entry_->text().toStdString();
    auto payload = search_.resolve(text);
    const QString written = field_text_for(payload, text);
    write_field(written);
    // Unlike normalize_current_input, this also stores an empty result, so an earlier payload does
    // not survive a selection that resolves to nothing.
    selected_payload_ = payload;

    hide_list();
    just_selected_ = true;
    just_selected_timer_->start(JUST_SELECTED_MS);
    entry_->setFocus(Qt::OtherFocusReason);
    entry_->setCursorPosition(static_cast<int>(entry_->text().size()));
    // Called last, with field, payload and focus already settled. Text "abc" that resolves to
    // nothing is reported as a payload whose "value" is "abc".
    if (on_select_) on_select_(payload ? *payload : ComboboxPayload{{"value", written.toStdString()}});
}

bool EnhancedCombobox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == entry_) {
        switch (event->type()) {
            case QEvent::KeyRelease:
                on_key_release(static_cast<QKeyEvent*>(event)->key());
                break;
            case QEvent::KeyPress:
                if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down && is_list_shown() &&
                    suggestions_->rowCount() > 0) {
                    listbox_->setCurrentIndex(suggestions_->index(0));
                    listbox_->setFocus(Qt::OtherFocusReason);
                    return true;
                }
                break;
            case QEvent::MouseButtonPress:
                on_entry_click();
                break;
            case QEvent::FocusOut:
                schedule_hide();
                break;
            default:
                break;
        }
        return false;
    }
    if (watched == listbox_) {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // An invalid current index has row -1, so only the real first row hands focus back to
            // the field.
            if (key == Qt::Key_Up && listbox_->currentIndex().row() == 0) {
                entry_->setFocus(Qt::OtherFocusReason);
                entry_->setCursorPosition(static_cast<int>(entry_->text().size()));
                return true;
            }
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                select_current();
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            schedule_hide();
        }
        return false;
    }
    if (watched == listbox_->viewport() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // The row under the pointer becomes current on press; select after the
        // list has handled the release.
        QTimer::singleShot(0, this, [self = QPointer<EnhancedCombobox>(this)] {
            if (self) self->select_current();
        });
    }
    return false;
}

}  // namespace fiscora
