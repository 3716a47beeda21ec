/*
 * Shows a list of codes with a selected or not selected state, and lets the user change it by
 * clicking rows or using buttons. The default selection fixes which codes exist and their order,
 * while current_selection_ holds the present values. A change goes into current_selection_ first,
 * then to the model's row, and then the whole selection goes to the callback. load_selection
 * follows the first two steps but does not call back.
 */
#include "fiscora/views/widgets/dte_type_selection_frame.h"

#include <charconv>
#include <cmath>

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/utils/text_utils.h"
#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/dte_type_selection_model.h"

namespace fiscora {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// A stored value as a whole number: numbers are truncated, true and false are
// 1 and 0, texts of a whole number are read. Anything else gives nothing.
std::optional<long long> whole_number(const Json& value) {
    if (value.is_int64()) return value.as_int64();
    // A number beyond the signed range turns negative but never zero, and the callers here just
    // ask whether it is zero.
    if (value.is_uint64()) return static_cast<long long>(value.as_uint64());
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    // NaN and the infinities count as unreadable. The fraction is dropped, so 0.9 becomes 0 and
    // reads as not selected, while 1.9 becomes 1.
    if (value.is_double()) {
        const double number = value.as_double();
        if (!std::isfinite(number)) return std::nullopt;
        return static_cast<long long>(std::trunc(number));
    }
    if (value.is_string()) {
        const auto text = text_utils::trim(std::string_view(value.as_string()));
        long long number = 0;
        const char* begin = text.data();
        // from_chars does not take a leading plus, so it is skipped here: \"+1\" gives 1. The
        // whole text must be used up, so \"1.5\", a lone \"+\" and an empty text give nothing.
        if (!text.empty() && text.front() == '+') ++begin;
        const auto [end, error] = std::from_chars(begin, text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || begin == text.data() + text.size()) {
            return std::nullopt;
        }
        return number;
    }
    return std::nullopt;
}

}  // namespace

// Builds title, list, information box and buttons from top to bottom, then fills the rows. An
// absent or empty default selection is replaced by DTE_TYPES_DEFAULT_SELECTION.
DteTypeSelectionFrame::DteTypeSelectionFrame(QWidget* parent, FontManager& fonts, const TranslationsModel& texts,
                                             const std::string& title, const std::string& information,
                                             const std::string& style,
                                             const std::optional<JsonObject>& default_selection,
                                             ChangeCallback on_change, bool allow_clear_all,
                                             std::optional<std::vector<ActionButton>> action_buttons)
    : QFrame(parent), on_change_(std::move(on_change)) {
    setObjectName("dte_type_selection_frame");
    default_selection_ = (default_selection && !default_selection->empty())
                             ? *default_selection
                             : selection_object(DTE_TYPES_DEFAULT_SELECTION);
    // These codes set the order of the rows and the keys of get_selection; a code missing here is
    // not taken over from stored data later.
    for (const auto& member : default_selection_) item_codes_.emplace_back(member.key());
    current_selection_ = default_selection_;
    selected_text_ = texts.get_translation("selected_option");
    not_selected_text_ = "No " + selected_text_;

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 0);
    // The list and the information box share spare height three to one, while title and buttons
    // keep their own.
    grid->setRowStretch(1, 3);
    grid->setRowStretch(2, 1);
    grid->setRowStretch(3, 0);

    auto* title_label = new QLabel(qt(title), this);
    title_label->setObjectName("dte_type_selection_title");
    title_label->setFont(*fonts.get_font("xlarge", "bold", "normal", true));
    title_label->setContentsMargins(0, 10, 0, 10);
    grid->addWidget(title_label, 0, 0, 1, 2);

    model_ = new DteTypeSelectionModel({texts.get_translation("code"), texts.get_translation("type"),
                                        texts.get_translation("status")},
                                       selected_text_, not_selected_text_, this);
    tree_ = new QTreeView(this);
    tree_->setObjectName("dte_type_selection_tree");
    set_bootstyle(tree_, style);
    tree_->setModel(model_);
    tree_->setRootIsDecorated(false);
    tree_->setItemsExpandable(false);
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Clicking a row changes its state rather than highlighting it; eventFilter does that work.
    tree_->setSelectionMode(QAbstractItemView::NoSelection);
    tree_->setFocusPolicy(Qt::StrongFocus);
    tree_->header()->setSectionsClickable(false);
    tree_->header()->setStretchLastSection(true);
    tree_->header()->setSectionResizeMode(QHeaderView::Interactive);
    tree_->header()->setDefaultAlignment(Qt::AlignCenter);
    tree_->setColumnWidth(DteTypeSelectionModel::CODE, 120);
    tree_->setColumnWidth(DteTypeSelectionModel::DTE_TYPE, 260);
    tree_->setColumnWidth(DteTypeSelectionModel::STATUS, 120);
    // An item view receives its mouse events on the viewport, so a filter on the tree itself would
    // not see the clicks.
    tree_->viewport()->installEventFilter(this);
    auto* tree_box = new QVBoxLayout;
    tree_box->setContentsMargins(5, 10, 5, 10);
    tree_box->addWidget(tree_);
    grid->addLayout(tree_box, 1, 0, 1, 2);

    auto* info_box = new QGroupBox(qt(texts.get_translation("information")), this);
    info_box->setObjectName("dte_type_selection_information");
    set_bootstyle(info_box, "info");
    auto* info_layout = new QVBoxLayout(info_box);
    info_layout->setContentsMargins(10, 10, 10, 10);
    information_label_ = new QLabel(qt(information), info_box);
    information_label_->setFont(*fonts.get_body_font());
    information_label_->setWordWrap(true);
    information_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    information_label_->setMinimumWidth(220);
    info_layout->addWidget(information_label_);
    auto* info_holder = new QVBoxLayout;
    info_holder->setContentsMargins(5, 10, 5, 10);
    info_holder->addWidget(info_box);
    grid->addLayout(info_holder, 2, 0, 1, 2);

    auto* button_row = new QHBoxLayout;
    button_row->setContentsMargins(0, 10, 0, 10);
    button_row->setSpacing(5);
    // Captures the constructor's locals by reference, so it must not outlive the constructor. A
    // button with an empty command is shown but does nothing.
    auto add_button = [&](const std::string& text, const std::string& bootstyle, std::function<void()> command,
                          const char* name) {
        auto* button = new QPushButton(qt(text), this);
        button->setObjectName(name);
        set_bootstyle(button, bootstyle);
        if (command) connect(button, &QPushButton::clicked, this, [command = std::move(command)] { command(); });
        button_row->addWidget(button);
        buttons_.push_back(button);
    };
    // A given list replaces both standard buttons, even when it is empty, and allow_clear_all then
    // has no effect.
    if (action_buttons) {
        int index = 0;
        for (auto& action : *action_buttons) {
            // Names count from 0 in list order. The string lasts for one pass, which is enough
            // because setObjectName makes its own copy.
            const std::string name = "dte_type_selection_action_" + std::to_string(index++);
            add_button(action.text, action.bootstyle.empty() ? "secondary" : action.bootstyle, action.command,
                       name.c_str());
        }
    } else {
        add_button(texts.get_translation("select_all"), "success", [this] { set_all(true); },
                   "dte_type_selection_select_all");
        if (allow_clear_all) {
            add_button(texts.get_translation("clear_all"), "danger", [this] { set_all(false); },
                       "dte_type_selection_clear_all");
        }
    }
    button_row->addStretch(1);
    grid->addLayout(button_row, 3, 0, 1, 2);

    // Puts the defaults into the rows. The callback is not called, so the owner hears nothing
    // during construction.
    load_selection();
}

// Reduces a code's value to 0 or 1, looking in the current selection, then in the defaults, and
// settling on 1 when neither has a readable number. A current \"abc\" with a default of 0 gives 0,
// and a stored 5 gives 1.
int DteTypeSelectionFrame::value_of(const std::string& code) const {
    for (const JsonObject* source : {&current_selection_, &default_selection_}) {
        if (const Json* value = source->if_contains(code)) {
            if (const auto number = whole_number(*value)) return *number != 0 ? 1 : 0;
        }
    }
    return 1;
}

// The state shown is taken from value_of, so current_selection_ must be changed before this call.
void DteTypeSelectionFrame::update_row(const std::string& code) { model_->update_row(code, value_of(code) == 1); }

// Builds a new object holding every listed code with 0 or 1. A missing or unreadable value counts
// as 0.
JsonObject DteTypeSelectionFrame::get_selection() const {
    JsonObject selection;
    for (const auto& code : item_codes_) {
        int value = 0;
        if (const Json* stored = current_selection_.if_contains(code)) {
            if (const auto number = whole_number(*stored)) value = *number != 0 ? 1 : 0;
        }
        selection[code] = value;
    }
    return selection;
}

// The callback receives the complete selection, not just the code that changed.
void DteTypeSelectionFrame::report() {
    if (on_change_) on_change_(get_selection());
}

void DteTypeSelectionFrame::toggle_item(const std::string& code) {
    // value_of gives 0 or 1, so the subtraction flips the state even when the stored value was
    // something like 5.
    current_selection_[code] = 1 - value_of(code);
    update_row(code);
    report();
}

void DteTypeSelectionFrame::set_all(bool selected) {
    for (const auto& code : item_codes_) {
        current_selection_[code] = selected ? 1 : 0;
        update_row(code);
    }
    // Reported once after the loop, so receivers do not see half-changed selections. It is also
    // sent when no value differed.
    report();
}

// Starts again from the defaults and lays the stored values over them, dropping earlier changes.
// With defaults 01 = 1 and 03 = 1, stored values 01 = \"0\" and 99 = 1 leave 01 at 0 and 03 at 1,
// and 99 is ignored. A listed code with an unreadable value keeps its default.
void DteTypeSelectionFrame::load_selection(const std::optional<JsonObject>& stored) {
    current_selection_ = default_selection_;
    if (stored) {
        for (const auto& member : *stored) {
            const std::string code(member.key());
            // Only listed codes are shown or reported.
            if (!default_selection_.contains(code)) continue;
            if (const auto number = whole_number(member.value())) current_selection_[code] = *number != 0 ? 1 : 0;
        }
    }
    // The rows are cleared and filled again in the order of item_codes_, whatever order the stored
    // data had.
    model_->clear_rows();
    for (const auto& code : item_codes_) update_row(code);
}

// A left press on any column of a row toggles its code; a press on the empty area below has no
// valid index and does nothing. Qt reports the second press of a double click as a different
// event, so a double click toggles once. The press is passed on to the tree as well.
bool DteTypeSelectionFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tree_->viewport() && event->type() == QEvent::MouseButtonPress) {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton) {
            const QModelIndex cell = tree_->indexAt(press->position().toPoint());
            if (cell.isValid()) toggle_item(model_->code_at(cell.row()));
        }
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace fiscora
