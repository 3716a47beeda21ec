/*
 * Provides the common frame of the registration screens: a navigation tree on the left, the active
 * form on the right, and a button strip below it. init_base() has to run before the other methods,
 * since the constructor creates no widgets. A tree click carries the item's id to
 * treeview_assistant_click(), which runs the action mapped to it or opens an e-mail account.
 * show_form() then swaps the form in, and the positioner places the Next button by hand whenever a
 * watched widget changes size. The location boxes are redrawn from the cascade state, which holds
 * the real values.
 */
#include "fiscora/views/json_reader_register_base_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include "fiscora/font_manager.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/date_entry_autofill.h"
#include "fiscora/views/widgets/enhanced_date_entry.h"

namespace fiscora {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string text_for(const char* key) { return TranslationsModel::instance().get_translation(key); }

// Single-shot timers of the view's event loop, cancellable by id.
class QtPlacementScheduler : public PlacementScheduler {
public:
    explicit QtPlacementScheduler(QObject* owner) : owner_(owner) {}
    ~QtPlacementScheduler() override {
        // The timers are children of the owner and may be gone already, hence the null check.
        for (auto& [id, timer] : timers_)
            if (timer) timer->deleteLater();
    }
    // A delay of zero does not run the job at once; it runs when control is back in the event
    // loop, so layout work already queued can come first.
    JobId when_idle(std::function<void()> job) override { return after(0, std::move(job)); }
    JobId after(int ms, std::function<void()> job) override {
        // Incremented before use, so the first id handed out is 1 and 0 can stand for no job.
        const JobId id = ++next_;
        auto* timer = new QTimer(owner_);
        timer->setSingleShot(true);
        // The entry is erased before the job runs, so the job may schedule again or cancel its own
        // id without touching a spent timer. The timer is removed with deleteLater() because it is
        // still emitting the signal, and the running lambda belongs to its connection. Naming
        // owner_ as context drops the connection when the owner dies.
        QObject::connect(timer, &QTimer::timeout, owner_, [this, id, timer, job = std::move(job)] {
            timers_.erase(id);
            timer->deleteLater();
            job();
        });
        timers_[id] = timer;
        timer->start(ms);
        return id;
    }
    // Unknown ids and jobs that have already run are ignored, so a caller may cancel twice.
    void cancel(JobId id) override {
        const auto it = timers_.find(id);
        if (it == timers_.end()) return;
        if (it->second) {
            // Stopped explicitly because deleteLater() acts only later, and the timeout could
            // still fire before that.
            it->second->stop();
            it->second->deleteLater();
        }
        timers_.erase(it);
    }

private:
    QObject* owner_;
    std::map<JobId, QPointer<QTimer>> timers_;
    JobId next_ = 0;
};

// Copies the geometry of a widget tree into plain boxes, so the placement calculation needs no Qt
// widgets. Each x is relative to the parent, so whoever reads the boxes has to add the offsets on
// the way down.
WidgetBox box_of(const QWidget* widget) {
    WidgetBox box{widget->x(), widget->width(), widget->sizeHint().width(), {}};
    for (const QObject* object : widget->children()) {
        const auto* child = qobject_cast<const QWidget*>(object);
        // isHidden() is true only for widgets hidden themselves, so children of a parent that is
        // not on screen yet still count. Child windows are skipped because their x is a screen
        // position, not an offset in the parent.
        if (child == nullptr || child->isWindow() || child->isHidden()) continue;
        box.children.push_back(box_of(child));
    }
    return box;
}

// Pixel width for a number of digits in the widget's own font, plus 12 for the frame: with digits
// 8 pixels wide, 15 characters give 132. Set a special font first, as a later change is not picked
// up.
int char_width(const QWidget* widget, int chars) {
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

}  // namespace

// The scheduler is created first because the positioner is given a reference to it.
JsonReaderRegisterBaseView::JsonReaderRegisterBaseView(QWidget* root, Session* session)
    : QWidget(root), BaseGeometryMixin(session, this), session_(session), root_(root) {
    scheduler_ = std::make_unique<QtPlacementScheduler>(this);
    positioner_ = std::make_unique<NextButtonPositioner>(*scheduler_, [this] { return _position_next_button(); });
}

// Releases the positioner before the scheduler it refers to, whatever order the members are
// declared in.
JsonReaderRegisterBaseView::~JsonReaderRegisterBaseView() {
    positioner_.reset();
    scheduler_.reset();
}

// Call once after construction. The mapping is reset and the location entry added before widgets()
// runs, so entries added during widgets() are kept.
void JsonReaderRegisterBaseView::init_base() {
    selection_.clear();
    form_mapping.clear();
    form_mapping["location"] = [this] { set_location_form(); };
    widgets();
    canvas();
    if (location_form) location_form->hide();
}

void JsonReaderRegisterBaseView::widgets() {
    setObjectName("main_frame");
    main_layout_ = new QGridLayout(this);
    treeview_assistant_ = new QTreeWidget(this);
    treeview_assistant_->setObjectName("treeview_assistant");
    treeview_assistant_->setHeaderHidden(true);
    treeview_assistant_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Each tree item keeps its id in UserRole of column 0. An item without one yields an empty
    // string, which treeview_assistant_click() ignores.
    connect(treeview_assistant_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        treeview_assistant_click(item->data(0, Qt::UserRole).toString().toStdString());
    });
    connect(treeview_assistant_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        treeview_assistant_double_left_click(item->data(0, Qt::UserRole).toString().toStdString());
    });

    frame_external_buttons_ = new QFrame(this);
    frame_external_buttons_->setObjectName("frame_external_buttons");
    auto* strip = new QHBoxLayout(frame_external_buttons_);
    strip->addStretch(1);
    button_exit_ = new QPushButton(q(text_for("exit")), frame_external_buttons_);
    button_exit_->setObjectName("button_exit");
    set_bootstyle(button_exit_, "secondary");
    button_save_ = new QPushButton(q(text_for("save_changes")), frame_external_buttons_);
    button_save_->setObjectName("button_save_changes");
    button_save_->setDefault(true);
    strip->addWidget(button_exit_, 0, Qt::AlignBottom);
    strip->addWidget(button_save_, 0, Qt::AlignBottom);
    connect(button_exit_, &QPushButton::clicked, this, [this] { exit(); });
    connect(button_save_, &QPushButton::clicked, this, [this] { register_(); });

    // Not in the strip's layout: placed over it by hand.
    button_next_ = new QPushButton(q(text_for("next")), frame_external_buttons_);
    button_next_->setObjectName("button_next");
    set_bootstyle(button_next_, "primary");
    button_next_->hide();
    // The action is looked up at click time, so set_next_button_command() can replace it without
    // reconnecting, and an empty action does nothing.
    connect(button_next_, &QPushButton::clicked, this, [this] {
        if (next_action_) next_action_();
    });

    // The second value of each row is the key under which create_form() returns the field, and
    // _setup_location_comboboxes() looks up exactly these five names. Rename them in both places.
    location_entry_definitions = {
        {text_for("country"), "country", "combobox"},
        {text_for("department"), "department", "combobox"},
        {text_for("municipality"), "municipality", "combobox"},
        {text_for("district"), "district", "combobox"},
        {text_for("address"), "address", "entry"},
    };
}

// The tree spans both rows of column 0. Cell (0, 1) stays free for show_form(), and row 0 takes
// all spare height, so the strip keeps its natural height at the bottom.
void JsonReaderRegisterBaseView::canvas() {
    main_layout_->addWidget(treeview_assistant_, 0, 0, 2, 1);
    main_layout_->addWidget(frame_external_buttons_, 1, 1);
    main_layout_->setColumnStretch(0, 0);
    main_layout_->setColumnStretch(1, 1);
    main_layout_->setRowStretch(0, 1);
    main_layout_->setRowStretch(1, 0);
    // This filter is not entered in watched_, so it survives _unwatch_all() and a resize of the
    // strip keeps moving the Next button.
    frame_external_buttons_->installEventFilter(this);
}

void JsonReaderRegisterBaseView::schedule_treeview_autosize() {
    schedule_treeview_column_autosize(treeview_assistant_, 0, 0, true, TREEVIEW_MAX_WIDTH_ASSISTANT, true);
}

// Builds one hidden form with the title in row 0 and one row per field, and returns the fields and
// labels keyed by var_name. Names must be unique within a form: a repeated one still gets its row,
// but the map keeps only the later widget.
BuiltForm JsonReaderRegisterBaseView::create_form(const std::string& title,
                                                  const std::vector<FieldDefinition>& fields,
                                                  const std::vector<std::string>& disabled, bool stretch) {
    FontManager* fonts = session_ ? &session_->font_manager() : nullptr;
    BuiltForm built;
    auto* form = new QFrame(this);
    form->hide();
    built.form = form;
    forms_.emplace_back(form);
    auto* grid = new QGridLayout(form);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setColumnMinimumWidth(0, 150);
    grid->setColumnStretch(1, 1);
    auto* title_label = new QLabel(q(title), form);
    title_label->setObjectName("form_title");
    if (fonts) title_label->setFont(*fonts->get_title_font());
    title_label->setContentsMargins(0, 10, 0, 10);
    grid->addWidget(title_label, 0, 0, 1, 4, Qt::AlignLeft);

    // An empty alignment lets a field fill its cell, while AlignLeft keeps it at its own width.
    const Qt::Alignment align = stretch ? Qt::Alignment() : Qt::AlignLeft;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldDefinition& def = fields[i];
        // Row 0 holds the title, so the third field, with i = 2, lands in row 3.
        const int row = static_cast<int>(i) + 1;
        auto* label = new QLabel(q(def.label + (def.required ? " (*)" : "")), form);
        if (fonts) label->setFont(*fonts->get_label_font());
        grid->addWidget(label, row, 0);

        QWidget* host = form;
        QGridLayout* host_grid = grid;
        int field_row = row;
        // A field with a suggestion gets a small grid of its own inside the form's cell: the field
        // in row 0, the hint in row 1. The form therefore still uses one row per field, and the
        // row numbers stay in step with the index.
        if (def.suggestion) {
            host = new QWidget(form);
            host_grid = new QGridLayout(host);
            host_grid->setContentsMargins(0, 0, 0, 0);
            grid->addWidget(host, row, 1);
            field_row = 0;
        }
        QWidget* field = nullptr;
        if (def.type == "date") {
            auto* date = new EnhancedDateEntry(host, TranslationsModel::instance().lang(), "");
            date->entry()->setMinimumWidth(char_width(date, 15));
            setup_date_entry_autofill(*date);
            field = date;
        } else if (def.type == "phone") {
            auto* entry = new QLineEdit(host);
            entry->setFixedWidth(char_width(entry, 20));
            field = entry;
        } else if (def.type == "combobox") {
            auto* combo = new QComboBox(host);
            for (const auto& value : def.values) combo->addItem(q(value));
            // A readonly box can be opened but not typed in, a disabled one neither; any other
            // state allows free text beside the listed values.
            combo->setEditable(def.state != "readonly" && def.state != "disabled");
            combo->setEnabled(def.state != "disabled");
            combo->setMinimumWidth(char_width(combo, def.width));
            field = combo;
        } else if (def.type == "checkbox") {
            field = new QCheckBox(host);
        } else if (def.type == "email") {
            // The helper places its row in the grid itself and returns the bare line edit, whose
            // parent is the frame that also holds the buttons. That is why the placement code
            // further down leaves e-mail fields out.
            QLineEdit* entry = _add_email_entry_with_buttons(host, host_grid, field_row, def.width);
            if (def.suggestion) {
                // Above its suggestion, in the host's only column.
                host_grid->removeWidget(entry->parentWidget());
                // The helper chose column 1 because this grid is the host's own layout; the row is
                // moved to column 0 so that it lines up with the hint.
                host_grid->addWidget(entry->parentWidget(), 0, 0);
            }
            field = entry;
        } else {
            auto* entry = new QLineEdit(host);
            if (def.show && !def.show->empty()) entry->setEchoMode(QLineEdit::Password);
            entry->setMinimumWidth(char_width(entry, def.width));
            // With the minimum set to the same value, this fixes the width; fields that stretch or
            // have a hint below them may still grow.
            if (!def.suggestion && !stretch) entry->setMaximumWidth(char_width(entry, def.width));
            field = entry;
        }
        if (fonts && def.type != "checkbox") field->setFont(*fonts->get_body_font());
        field->setObjectName(q(def.var_name));
        if (def.type != "email") {
            if (def.suggestion)
                host_grid->addWidget(field, 0, 0);
            else
                grid->addWidget(field, row, 1, align);
        } else if (!def.suggestion) {
            // the e-mail row already sits in the form's grid
        }
        if (def.suggestion) _add_suggestion_label(host, host_grid, *def.suggestion, 1);
        // For e-mail fields this is the line edit and not the frame around it, so callers can read
        // the text directly.
        built.widgets[def.var_name] = field;
        built.labels[def.var_name] = label;
    }
    // The row after the last field takes the spare height: five fields fill rows 1 to 5, and row 6
    // pushes them up.
    grid->setRowStretch(static_cast<int>(fields.size()) + 1, 1);
    // Names without a field in this form are skipped silently.
    for (const auto& name : disabled) {
        const auto it = built.widgets.find(name);
        if (it != built.widgets.end()) it->second->setEnabled(false);
    }
    return built;
}

// Brings a form to the front and marks its tree item. Call set_next_button_command() after this
// and not before, because hide_all_forms() clears the Next action and the watched widgets on the
// way in.
void JsonReaderRegisterBaseView::show_form(QWidget* form, const std::string& iid) {
    hide_all_forms();
    active_form_ = form;
    main_layout_->addWidget(form, 0, 1);
    form->show();
    form->raise();
    _watch(form);
    // In a scrolling form the inner frame can grow while the outer form keeps its size, so both
    // are watched.
    if (QWidget* measured = _measured_widget(); measured && measured != form) _watch(measured);
    _schedule_next_button_position();
    selection_ = iid;
    for (QTreeWidgetItemIterator it(treeview_assistant_); *it; ++it) {
        if ((*it)->data(0, Qt::UserRole).toString().toStdString() == iid) {
            // Changing the current item in code does not emit itemClicked, so this does not start
            // another treeview_assistant_click().
            treeview_assistant_->setCurrentItem(*it);
            treeview_assistant_->setFocus();
            return;
        }
    }
    // Reached when no item has the id; the form is shown and selection_ is set all the same, only
    // the tree has nothing marked.
    spdlog::warn("show_form called with missing treeview iid: {}", iid);
}

// Hides the location form only, so any other form has to be hidden by whoever manages it. The Next
// button goes too, since its action belongs to the form being left.
void JsonReaderRegisterBaseView::hide_all_forms() {
    hide_next_button();
    if (location_form) location_form->hide();
    treeview_assistant_->clearSelection();
}

// The positioner must be active before a placement is requested, as _position_next_button() passes
// that flag on to the calculation.
void JsonReaderRegisterBaseView::set_next_button_command(std::function<void()> action) {
    next_action_ = std::move(action);
    positioner_->set_active(true);
    _schedule_next_button_position();
}

// Placement is stopped before the button is hidden; a placement still pending could otherwise show
// it again.
void JsonReaderRegisterBaseView::hide_next_button() {
    positioner_->stop();
    _unwatch_all();
    next_action_ = nullptr;
    button_next_->hide();
}

void JsonReaderRegisterBaseView::_schedule_next_button_position() { positioner_->schedule(); }

// The widget whose content decides where the Next button goes: the inner frame when the active
// form hosts a scroll container, otherwise the form itself, or null when there is no form.
QWidget* JsonReaderRegisterBaseView::_measured_widget() const {
    if (!active_form_) return nullptr;
    for (const auto& [key, container] : scrollable_containers())
        if (container.parent == active_form_ && container.inner_frame) return container.inner_frame;
    return active_form_;
}

// Collects the current geometry, asks compute_next_position() for a place and moves the button
// there. Returns false, with the button untouched, when no place comes back. The usable strip
// width ends near Exit: with Exit at x = 400 it is 400 + 15 - 6 = 409, and with Exit hidden it is
// the whole strip.
bool JsonReaderRegisterBaseView::_position_next_button() {
    QWidget* measured = _measured_widget();
    NextPlacementInput in;
    in.active = positioner_->active();
    in.has_active_form = active_form_ != nullptr;
    in.form_shown = active_form_ && active_form_->isVisible();
    in.strip_shown = frame_external_buttons_->isVisible();
    in.measured_shown = measured && measured->isVisible();
    // The strip's free part: the Next button never covers Exit or Save Changes.
    in.strip_width = button_exit_->isVisible() ? button_exit_->x() + 15 - 6 : frame_external_buttons_->width();
    in.strip_height = frame_external_buttons_->height();
    // The size hint is used because no layout manages this button, so its current size means
    // nothing until the resize below.
    in.button_width = button_next_->sizeHint().width();
    in.button_height = button_next_->sizeHint().height();
    if (measured) in.right_edge = content_right_edge(box_of(measured));
    const auto place = compute_next_position(in);
    if (!place) return false;
    button_next_->resize(in.button_width, in.button_height);
    button_next_->move(place->x, place->y);
    button_next_->show();
    button_next_->raise();
    return true;
}

void JsonReaderRegisterBaseView::_watch(QWidget* widget) {
    widget->installEventFilter(this);
    watched_.emplace_back(widget);
}

// Widgets deleted in the meantime are null here and are skipped.
void JsonReaderRegisterBaseView::_unwatch_all() {
    for (auto& widget : watched_)
        if (widget) widget->removeEventFilter(this);
    watched_.clear();
}

// Only asks for a new placement and passes the event on, so the watched widgets behave as usual.
// The Next button itself is not watched, so moving it does not trigger another round.
bool JsonReaderRegisterBaseView::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::Resize || event->type() == QEvent::Show) && positioner_->active())
        _schedule_next_button_position();
    return QWidget::eventFilter(watched, event);
}

void JsonReaderRegisterBaseView::set_location_form() {
    if (!location_form) {
        spdlog::warn("set_location_form called before location_form was initialized");
        return;
    }
    show_form(location_form, "location");
}

void JsonReaderRegisterBaseView::clear_fields() {
    for (auto& [name, box] : location_boxes_)
        if (box) box->setCurrentText({});
    if (location_address_) location_address_->clear();
    // The cascade state is emptied along with the widgets, because _show_location_state() redraws
    // from it and would bring the old texts back.
    location.country.text.clear();
    location.department.text.clear();
    location.municipality.text.clear();
    location.district.text.clear();
    location.address.clear();
}

// Takes the widget map of a form built from location_entry_definitions and ties its boxes to the
// cascade. Missing names are tolerated, and a widget of another type becomes null through
// qobject_cast. Without a country box the cascade is still set up, but nothing is connected.
void JsonReaderRegisterBaseView::_setup_location_comboboxes(const std::map<std::string, QWidget*>& widgets) {
    location_boxes_.clear();
    for (const char* name : {"country", "department", "municipality", "district"}) {
        const auto it = widgets.find(name);
        if (it != widgets.end()) location_boxes_[name] = qobject_cast<QComboBox*>(it->second);
    }
    if (const auto it = widgets.find("address"); it != widgets.end())
        location_address_ = qobject_cast<QLineEdit*>(it->second);
    const bool has_country = location_boxes_.count("country") && location_boxes_["country"];
    location.setup(has_country);
    if (!has_country) return;
    for (auto& [name, box] : location_boxes_)
        if (box) box->setEditable(false);
    const auto bind = [this](const char* name, auto change) {
        QComboBox* box = location_boxes_[name];
        if (!box) return;
        // activated is emitted for a choice by the user and not for changes made in code, so the
        // refill in _show_location_state() does not come back here. The chosen text is stored
        // before the cascade method runs, since that method gets no text of its own.
        connect(box, &QComboBox::activated, this, [this, box, change](int) {
            if (box == location_boxes_["country"]) location.country.text = box->currentText().toStdString();
            if (box == location_boxes_["department"]) location.department.text = box->currentText().toStdString();
            if (box == location_boxes_["municipality"])
                location.municipality.text = box->currentText().toStdString();
            (location.*change)(true);
            _show_location_state();
        });
    };
    bind("country", &LocationCascade::country_changed);
    bind("department", &LocationCascade::department_changed);
    bind("municipality", &LocationCascade::municipality_changed);
    connect(location_boxes_["district"], &QComboBox::activated, this, [this](int) {
        location.district.text = location_boxes_["district"]->currentText().toStdString();
    });
    // textEdited fires for typing but not for setText(), so redrawing the address does not write
    // it back.
    if (location_address_)
        connect(location_address_, &QLineEdit::textEdited, this,
                [this](const QString& text) { location.address = text.toStdString(); });
    _show_location_state();
}

// Redraws all boxes from the cascade state, so that state must be up to date before the call;
// whatever a box showed before is lost.
void JsonReaderRegisterBaseView::_show_location_state() {
    const std::pair<const char*, const LocationComboState*> levels[] = {
        {"country", &location.country}, {"department", &location.department},
        {"municipality", &location.municipality}, {"district", &location.district}};
    for (const auto& [name, state] : levels) {
        // Indexing with [] adds a null entry for a missing box, so loops over location_boxes_ have
        // to test the pointer.
        QComboBox* box = location_boxes_[name];
        if (!box) continue;
        const QSignalBlocker block(box);
        box->clear();
        for (const auto& value : state->values) box->addItem(q(value));
        // A text outside the list (the country, which has none) still shows.
        if (!state->text.empty() && box->findText(q(state->text)) < 0) box->addItem(q(state->text));
        // Index -1 leaves the box blank. With the values A and B and the text C, C has just been
        // added as the third item, so the index is 2.
        box->setCurrentIndex(state->text.empty() ? -1 : box->findText(q(state->text)));
        // The country starts the chain and stays enabled; the other levels follow their own state.
        box->setEnabled(std::string(name) == "country" || state->enabled);
    }
    if (location_address_) location_address_->setText(q(location.address));
}

// Resolves a click in three steps: an id in form_mapping runs its action, an id without @ is
// dropped, and the rest is parsed as an account or a rule of an account. Called without an id, it
// uses the tree's current item.
void JsonReaderRegisterBaseView::treeview_assistant_click(const std::optional<std::string>& given) {
    std::string iid;
    if (given) {
        iid = *given;
    } else if (auto* item = treeview_assistant_->currentItem()) {
        iid = item->data(0, Qt::UserRole).toString().toStdString();
    }
    if (iid.empty()) return;
    selection_ = iid;
    if (const auto it = form_mapping.find(iid); it != form_mapping.end()) {
        it->second();
        return;
    }
    if (iid.find('@') == std::string::npos) return;
    const ParsedIid parsed = parse_iid(iid);
    if (parsed.type != "account" && parsed.type != "rule") return;
    // Edits in the form of the previous account are stored before the form is refilled, or they
    // would be lost. This must come before email_selected changes, because the save receives
    // email_state and has to see the old address there. A click on the same account skips the
    // save.
    if (!email_state.email_selected.empty() && email_state.email_selected != parsed.email)
        _save_current_email_data();
    email_state.email_selected = parsed.email;
    const auto entry = email_state.email_accounts.find(parsed.email);
    if (entry == email_state.email_accounts.end()) return;
    // Both kinds of id load the account's form first, so a rule is handled with its account
    // already in place.
    set_email_account_form(entry->second.to_json(), parsed.email, false);
    if (parsed.type == "account")
        _handle_account_selection(parsed.email);
    else
        _handle_rule_selection(parsed.rule_id, parsed.email);
}

// Without an id it acts on selection_, the id last clicked or shown. The delete label is hidden
// even when no action is mapped.
void JsonReaderRegisterBaseView::treeview_assistant_double_left_click(const std::optional<std::string>& given) {
    std::string iid = given.value_or(selection_);
    if (const auto it = form_mapping_actions.find(iid); it != form_mapping_actions.end()) it->second();
    if (label_btn_delete_email_account) label_btn_delete_email_account->hide();
}

void JsonReaderRegisterBaseView::_handle_account_selection(const std::string& email) {
    const auto entry = email_state.email_accounts.find(email_state.email_selected);
    if (entry == email_state.email_accounts.end()) return;
    // The provider can be changed only while the account has no access_token field.
    if (combobox_email_provider)
        combobox_email_provider->setEnabled(!entry->second.fields.contains("access_token"));
    set_email_account_form(entry->second.to_json(), email);
}

void JsonReaderRegisterBaseView::_handle_rule_selection(const std::string&, const std::string&) {}

void JsonReaderRegisterBaseView::_save_current_email_data() {
    const auto values = current_account_form_values();
    // No value means there is no account form to read, and the stored data stays as it is.
    if (!values) return;
    save_current_email_data(email_state, *values, account_text_maps, email_providers);
}

// Puts a line edit and its buttons side by side in a new frame and adds that frame to the grid.
// The return value is the line edit, so a caller that wants to move the whole row has to go
// through its parentWidget().
QLineEdit* JsonReaderRegisterBaseView::create_entry_with_buttons(
    QWidget* parent, QGridLayout* grid, int row, const std::optional<std::string>& show, int width,
    const std::vector<std::pair<QString, std::function<void(QLineEdit*)>>>& buttons) {
    auto* frame = new QWidget(parent);
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* entry = new QLineEdit(frame);
    if (session_) entry->setFont(*session_->font_manager().get_body_font());
    if (show && !show->empty()) entry->setEchoMode(QLineEdit::Password);
    entry->setMinimumWidth(char_width(entry, width));
    layout->addWidget(entry, 1);
    for (const auto& [text, command] : buttons) {
        auto* button = new QPushButton(text, frame);
        button->setFixedWidth(char_width(button, 2) + 8);
        // The lambda holds its own copy of the command, because the buttons list may be a
        // temporary that is gone before the first click. With the entry as context, the connection
        // ends when the entry is deleted.
        connect(button, &QPushButton::clicked, entry, [entry, command = command] { command(entry); });
        layout->addWidget(button);
    }
    // Column 1 when the grid is the parent's own layout, which leaves column 0 to the label; any
    // other grid gets the row in column 0.
    grid->addWidget(frame, row, grid == parent->layout() && parent->layout() ? 1 : 0);
    return entry;
}

QLineEdit* JsonReaderRegisterBaseView::_add_email_entry_with_buttons(QWidget* parent, QGridLayout* grid, int row,
                                                                     int width) {
    return create_entry_with_buttons(parent, grid, row, std::nullopt, width,
                                     {{QStringLiteral("@"), [](QLineEdit* e) { e->insert(QStringLiteral("@")); }},
                                      {QStringLiteral("📋"), [](QLineEdit* e) { paste_to_entry(e); }}});
}

// Inserts at the cursor and replaces a selection, so text already typed around it is kept. An
// empty clipboard, or one without text, changes nothing.
void JsonReaderRegisterBaseView::paste_to_entry(QLineEdit* entry) {
    const QClipboard* clipboard = QApplication::clipboard();
    if (clipboard == nullptr) return;
    const QString text = clipboard->text();
    if (!text.isEmpty()) entry->insert(text);
}

QLabel* JsonReaderRegisterBaseView::_add_suggestion_label(QWidget* parent, QGridLayout* grid, const std::string& text,
                                                          int row) {
    auto* label = new QLabel(q("💡 " + text), parent);
    label->setWordWrap(true);
    label->setContentsMargins(0, 2, 0, 0);
    if (session_) label->setFont(*session_->font_manager().get_body_font());
    set_bootstyle(label, "info");
    grid->addWidget(label, row, 0);
    return label;
}

void JsonReaderRegisterBaseView::show_box(const std::string& kind, const std::string& title, const std::string& text) {
    MessageBox box;
    // Any kind other than info or warning is shown as an error, a misspelt one included.
    box.kind = kind == "info" ? MessageBox::Kind::info
               : kind == "warning" ? MessageBox::Kind::warning
                                   : MessageBox::Kind::error;
    box.title = q(title);
    box.message = q(text);
    show_message_box(root_ ? root_->window() : window(), box);
}

void JsonReaderRegisterBaseView::setup_date_entry_autofill(EnhancedDateEntry& entry) {
    // The namespace prefix is required: without it the name would find this method, and the call
    // would recurse without end.
    fiscora::setup_date_entry_autofill(entry);
}

}  // namespace fiscora
