/*
 * Builds and runs the window in which one business is entered or edited, from the form tree to the
 * saved record. The constructor builds the tree and the first form, loads a stored record if there
 * is an id, and then shows the window. Tree entries and the Next button both lead to the
 * set_*_form() methods, which build their page on first use. Settings of pages not built yet wait
 * in members, so a save works without visiting them. register_() validates, collects the record,
 * refreshes the account data, writes it and then updates the business list. Closing goes through
 * exit().
 */
#include "fiscora/views/json_reader_register_business_view.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/models/catalogos.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/views/icon_utils.h"
#include "fiscora/views/json_reader_user_business_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/messagebox_utils.h"
#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/enhanced_combobox.h"

namespace fiscora {

namespace {

constexpr const char* LOGGER = "JsonReaderRegisterBusinessView";

// These two convert between the models' std::string and the widgets' QString. Both go through
// UTF-8, so accented text survives the round trip.
QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

// The top-level window the view lives in: parentless, so it blocks nothing.
QWidget* new_host() {
    // Without a parent, no other widget deletes this window. exit() disposes of it with
    // deleteLater(), and the view goes with it because it is its child.
    auto* host = new QWidget(nullptr, Qt::Window);
    host->setObjectName("register_business_view");
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    return host;
}

const EnhancedCombobox::Entries& activity_entries() {
    // Filled on the first call and kept until the program ends, so later windows reuse the same
    // list. A catalogue change after that first call would not show up here.
    static const EnhancedCombobox::Entries entries = [] {
        EnhancedCombobox::Entries out;
        for (const CatalogEntry& entry : Catalogos::ACTIVIDAD_ECONOMICA()) out.emplace_back(entry.code, entry.name);
        return out;
    }();
    return entries;
}

// Sets only the label, the name and the type. The rest keeps the defaults of FieldDefinition, such
// as required = false, and callers change what they need afterwards.
FieldDefinition field(const QString& label, const char* var_name, const char* type = "entry") {
    FieldDefinition out;
    out.label = label.toStdString();
    out.var_name = var_name;
    out.type = type;
    return out;
}

}  // namespace

// An empty business_id_in opens a blank form for a new business; a value makes the constructor
// load that record. The host window is created inside the base class initializer, before this
// class has members to hold it, so the body fetches it back through parentWidget().
JsonReaderRegisterBusinessView::JsonReaderRegisterBusinessView(QMainWindow& root, Session& session,
                                                               std::optional<Uint128> business_id_in,
                                                               const JsonObject& user)
    : JsonReaderRegisterBaseView(new_host(), &session),
      business_id(business_id_in),
      user_data(user),
      app_root_(&root),
      texts_(ShellRegistry::texts_of(root)) {
    register_business_view = parentWidget();
    register_business_view->layout()->addWidget(this);
    register_business_view->setWindowTitle(tr_key("title_register_business"));
    apply_session_icons(register_business_view, session);
    register_business_view->hide();

    maps = BusinessTextMaps::build(texts_);
    account_text_maps = maps.account_text_maps();
    // The lock needs all three conditions: a business with an id, a run outside the source tree
    // and no development environment. A new business therefore always starts with an editable
    // legal name, NRC and NIT. It has to be set before init_base(), because widgets() reads it.
    critical_fields_locked =
        business_id.has_value() && !runtime::runs_from_source_tree() && !EnvUtils::is_dev_environment();

    // Called here and not by the base constructor, since a virtual call made there would not reach
    // this class's widgets(). The texts must be ready by now, as the tree captions are translated
    // in that call.
    init_base();

    json_reader_business_model = std::make_unique<JsonReaderBusinessModel>(session, &texts_, business_id);
    // The host is a plain QWidget with no closeEvent() of its own to override, so its Close event
    // is caught in eventFilter().
    register_business_view->installEventFilter(this);

    // The keys must match the iids that widgets() stores on the tree nodes, including the upper
    // case of NIT and DUI. The group headings and the e-mail entries have no form here.
    form_mapping["location"] = [this] { set_location_form(); };
    form_mapping["business_information"] = [this] { set_business_information_form(); };
    form_mapping["iva_record"] = [this] { set_record_iva_form(); };
    form_mapping["NIT"] = [this] { set_nit_form(); };
    form_mapping["DUI"] = [this] { set_dui_form(); };
    form_mapping["reports"] = [this] { set_reports_form(); };
    form_mapping["themes"] = [this] { set_theme_form(); };
    // The new-account form comes with the account pages.
    form_mapping_actions.clear();

    if (business_id) load_data();

    schedule_treeview_autosize();
    // load_data() already ends on this form, but a new business or a record that could not be read
    // never gets that far, so it is shown here as well.
    set_business_information_form();
    // A failure to place the window must not stop it from opening. The fallback keeps the same
    // size and leaves the position to the system.
    try {
        GeometryRequest request;
        request.width = 1200;
        request.height = 800;
        set_geometry_position(register_business_view, request);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(get_logger(LOGGER), "Window not placed: {}", error.what());
        register_business_view->resize(1200, 800);
    }
    show_on_top(register_business_view);
}

JsonReaderRegisterBusinessView::~JsonReaderRegisterBusinessView() = default;

// The caller gets a handle and does not own the view: the view belongs to its host window, which
// exit() deletes.
BusinessWindowHandle JsonReaderRegisterBusinessView::open(QMainWindow& root, Session& session,
                                                          std::optional<Uint128> business_id, const JsonObject& user) {
    auto* view = new JsonReaderRegisterBusinessView(root, session, business_id, user);
    return {view->register_business_view, business_id, false};
}

QString JsonReaderRegisterBusinessView::tr_key(const char* key) const { return q(texts_.get_translation(key)); }

// ------------------------------------------------------------------ frame

void JsonReaderRegisterBusinessView::widgets() {
    // The base version runs first so that the tree exists before nodes are added to it.
    JsonReaderRegisterBaseView::widgets();
    QTreeWidget* tree = treeview_assistant();
    // The iid is kept as item data, apart from the caption, so tree_item() can find a node
    // whatever language the captions are in.
    const auto node = [](QTreeWidgetItem* item, const QString& iid) {
        item->setData(0, Qt::UserRole, iid);
        return item;
    };
    auto* business = node(new QTreeWidgetItem(tree, {tr_key("business")}), {});
    node(new QTreeWidgetItem(business, {tr_key("business_information")}), "business_information");
    node(new QTreeWidgetItem(business, {tr_key("location")}), "location");
    node(new QTreeWidgetItem(business, {tr_key("reports")}), "reports");
    auto* documents = node(new QTreeWidgetItem(tree, {tr_key("documents")}), {});
    node(new QTreeWidgetItem(documents, {tr_key("iva_record")}), "iva_record");
    node(new QTreeWidgetItem(documents, {tr_key("nit")}), "NIT");
    node(new QTreeWidgetItem(documents, {QStringLiteral("DUI")}), "DUI");
    accounts_group_ = node(new QTreeWidgetItem(tree, {tr_key("email_accounts")}), "EACCS");
    add_account_item_ = node(new QTreeWidgetItem(accounts_group_, {tr_key("add_email_account")}), "AEC");
    // The account pages are not built yet: their entries act on nothing.
    accounts_group_->setDisabled(true);
    _grey_out(accounts_group_);
    _grey_out(add_account_item_);
    node(new QTreeWidgetItem(tree, {tr_key("themes")}), "themes");
    business->setExpanded(true);
    documents->setExpanded(true);
    accounts_group_->setExpanded(true);
    // A double-click on the disabled group would fold it: it stays open.
    connect(tree, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (item == accounts_group_ && item->isDisabled()) item->setExpanded(true);
    });

    FontManager& fonts = session()->font_manager();
    std::vector<FieldDefinition> fields(4);
    fields[0] = field(tr_key("name_legal"), "name_legal");
    fields[0].required = true;
    fields[1] = field(tr_key("name_business"), "name_business");
    fields[2] = field(tr_key("phone_number"), "phone_number", "phone");
    fields[3] = field(tr_key("cellphone_number"), "cellphone_number", "phone");
    std::vector<std::string> disabled;
    // Covers a window opened with the lock already on. After a save, disable_critical_fields()
    // does the same to the entry that already exists.
    if (critical_fields_locked) disabled.push_back("name_legal");
    business_information_form = create_form(s(tr_key("business_information")), fields, disabled, true);
    business_information_form.form->setObjectName("business_information_form");

    auto* grid = qobject_cast<QGridLayout*>(business_information_form.form->layout());
    // Row 0 and the four field rows are taken, so first is 5 and the two extra fields go to rows 5
    // and 6. Row 5 loses any stretch and row 7 gets it, which leaves the spare height below the
    // last field. Adding a definition to the list shifts all of this by itself.
    const int first = static_cast<int>(fields.size()) + 1;
    grid->setRowStretch(first, 0);
    auto* code_label = new QLabel(tr_key("code"), business_information_form.form);
    code_label->setFont(*fonts.get_label_font());
    grid->addWidget(code_label, first, 0);
    // The callback reads business_line_entry through this when a pick happens, so it does not
    // matter that the entry is created further down. A pick without a code leaves the picker's
    // text alone, but the line is still replaced by whatever activity_on_pick() returned.
    economic_activity_picker =
        new EnhancedCombobox(business_information_form.form, 100, *fonts.get_body_font(),
                             [this](const ComboboxPayload& payload) {
                                 const EconomicActivity picked = activity_on_pick(payload);
                                 if (!picked.code.empty()) economic_activity_picker->set_value(picked.code);
                                 business_line_entry->setText(q(picked.line));
                             });
    economic_activity_picker->setObjectName("economic_activity_code");
    economic_activity_picker->set_items(activity_entries());
    grid->addWidget(economic_activity_picker, first, 1);
    auto* line_label = new QLabel(tr_key("business_line"), business_information_form.form);
    line_label->setFont(*fonts.get_label_font());
    grid->addWidget(line_label, first + 1, 0);
    business_line_entry = new QLineEdit(business_information_form.form);
    business_line_entry->setObjectName("business_line");
    // The line follows from the chosen code, so the user cannot type in it. create_dict() still
    // reads its text when saving.
    business_line_entry->setReadOnly(true);
    business_line_entry->setFont(*fonts.get_body_font());
    grid->addWidget(business_line_entry, first + 1, 1);
    grid->setRowStretch(first + 2, 1);
    // These labels were not made by create_form(), so they are added to the map by hand. The
    // picker and the line entry are not put in the widgets map; loading, clearing and saving reach
    // them through their own members.
    business_information_form.labels["economic_activity_code"] = code_label;
    business_information_form.labels["business_line"] = line_label;
}

void JsonReaderRegisterBusinessView::_grey_out(QTreeWidgetItem* item) {
    // The style sheet's text colour hides the disabled state otherwise.
    item->setForeground(0, Theme::current().color("secondary"));
}

// Returning true keeps the event from the window's own handler, and accepting it lets Qt carry on
// with the close. exit() only schedules the deletion, so the window is still valid when this
// returns.
bool JsonReaderRegisterBusinessView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == register_business_view && event->type() == QEvent::Close) {
        event->accept();
        exit();
        return true;
    }
    return JsonReaderRegisterBaseView::eventFilter(watched, event);
}

// at() throws if the name is missing. The form is built by widgets() during construction, so
// callers use the result without a null check.
QLineEdit* JsonReaderRegisterBusinessView::name_legal_entry() const {
    return qobject_cast<QLineEdit*>(business_information_form.widgets.at("name_legal"));
}

// Returns null while the form has not been built. Callers that ran _build_documents_forms() first
// may use the result directly; the others have to test it.
QLineEdit* JsonReaderRegisterBusinessView::number_entry(const BuiltForm& form) const {
    if (!form.form) return nullptr;
    return qobject_cast<QLineEdit*>(form.widgets.at("number"));
}

// Null means the theme page was never opened. create_dict() relies on this to choose between the
// comboboxes and the pending values.
QComboBox* JsonReaderRegisterBusinessView::theme_combobox(const char* name) const {
    if (!theme_form.form) return nullptr;
    return qobject_cast<QComboBox*>(theme_form.widgets.at(name));
}

// Walks the whole tree from the top and returns the first match, or null if there is none. An
// empty iid finds the first heading, because headings store an empty one.
QTreeWidgetItem* JsonReaderRegisterBusinessView::tree_item(const QString& iid) const {
    for (QTreeWidgetItemIterator it(treeview_assistant()); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toString() == iid) return *it;
    return nullptr;
}

void JsonReaderRegisterBusinessView::_show_error(const std::string& message) {
    show_error_box(register_business_view, QStringLiteral("Error"), q(message));
}

// ------------------------------------------------------------------ forms

void JsonReaderRegisterBusinessView::_build_location_form() {
    // The early return keeps one form per window, so what the user has entered survives when the
    // page is opened again.
    if (location_form) return;
    BuiltForm built = create_form(s(tr_key("location")), location_entry_definitions, {}, true);
    built.form->setObjectName("location_form");
    location_form = built.form;
    // The boxes are bound to the cascade right after they are made, so a later
    // _show_location_state() has something to fill.
    _setup_location_comboboxes(built.widgets);
}

void JsonReaderRegisterBusinessView::_build_reports_form() {
    if (reports_form) return;
    FontManager& fonts = session()->font_manager();
    // The literal passed with each key is the caption to fall back on when the translation is
    // missing.
    const auto text = [this](const char* key, const char* fallback) {
        return q(texts_.get_translation(key, {}, std::string_view(fallback)));
    };
    QFont heading_font = *fonts.get_label_font();
    heading_font.setBold(true);
    heading_font.setUnderline(true);
    // Reads reports_form when it is called, not when it is defined. It must be used only after the
    // frame is created below, or the label would get no parent.
    const auto heading = [&](const QString& caption, const QFont& font) {
        auto* label = new QLabel(caption, reports_form);
        label->setFont(font);
        set_bootstyle(label, "heading");
        return label;
    };

    reports_form = new QFrame(this);
    reports_form->setObjectName("reports_form");
    reports_form->hide();
    auto* grid = new QGridLayout(reports_form);
    grid->setContentsMargins(15, 15, 15, 15);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    QLabel* title = heading(text("reports_title", "Configuración de las firmas en los reportes"),
                            *fonts.get_title_font());
    title->setObjectName("reports_title");
    grid->addWidget(title, 0, 0, 1, 2, Qt::AlignHCenter);
    auto* description =
        new QLabel(text("reports_description", "Configuración de firmas en los reportes contables"), reports_form);
    description->setFont(*fonts.get_body_font());
    grid->addWidget(description, 1, 0, 1, 2, Qt::AlignHCenter);
    grid->addWidget(heading(text("signature_iva_title", "Firma de Libros de Iva"), heading_font), 2, 0);
    grid->addWidget(heading(text("signature_name_label", "Nombre del Firmante"), heading_font), 2, 1);
    signature_iva_role = new QLineEdit(reports_form);
    signature_iva_role->setObjectName("signature_iva_role");
    signature_iva_name = new QLineEdit(reports_form);
    signature_iva_name->setObjectName("signature_iva_name");
    for (QLineEdit* entry : {signature_iva_role, signature_iva_name}) entry->setFont(*fonts.get_body_font());
    grid->addWidget(signature_iva_role, 3, 0);
    grid->addWidget(signature_iva_name, 3, 1);
    auto* separator = new QFrame(reports_form);
    separator->setFrameShape(QFrame::HLine);
    grid->addWidget(separator, 4, 0, 1, 2);
    grid->addWidget(heading(QStringLiteral("Parámetros de Reportes"), heading_font), 5, 0);
    auto* watermark_label = new QLabel(text("watermark_enabled", "Imprimir Marca de Agua"), reports_form);
    watermark_label->setFont(*fonts.get_label_font());
    grid->addWidget(watermark_label, 6, 0);
    watermark_enabled = new QCheckBox(reports_form);
    watermark_enabled->setObjectName("watermark_enabled");
    grid->addWidget(watermark_enabled, 6, 1);
    grid->setRowStretch(7, 1);
    // Fills the new widgets from the values held so far, so the page also shows settings that were
    // applied before it existed.
    _apply_reports(reports_values_);
}

void JsonReaderRegisterBusinessView::_apply_reports(const ReportSettings& settings) {
    // The argument may be reports_values_ itself, as when _build_reports_form() calls this;
    // assigning it to itself changes nothing. The values are stored even without a page, which is
    // why this comes before the check.
    reports_values_ = settings;
    if (!reports_form) return;
    signature_iva_role->setText(q(settings.signature_iva_role));
    signature_iva_name->setText(q(settings.signature_iva_name));
    watermark_enabled->setChecked(settings.watermark_enabled);
}

ReportSettings JsonReaderRegisterBusinessView::_reports_from_form() const {
    // Starting from the stored settings keeps everything when the page was never built, and
    // otherwise only the three values shown on it are replaced.
    ReportSettings out = reports_values_;
    if (reports_form) {
        out.signature_iva_role = s(signature_iva_role->text());
        out.signature_iva_name = s(signature_iva_name->text());
        out.watermark_enabled = watermark_enabled->isChecked();
    }
    return out;
}

void JsonReaderRegisterBusinessView::_build_documents_forms() {
    // The three document forms are always built together, so testing one of them is enough.
    if (record_iva_form.form) return;
    const auto build = [this](const QString& title, bool required, bool locked, const char* name) {
        std::vector<FieldDefinition> fields(1);
        // All three forms use the same field name, which lets number_entry() work on each of them.
        // The object names tell them apart, for example nrc_form and nrc_number.
        fields[0] = field(title, "number");
        fields[0].required = required;
        std::vector<std::string> disabled;
        if (locked) disabled.push_back("number");
        BuiltForm built = create_form(s(title), fields, disabled, false);
        built.form->setObjectName(QStringLiteral("%1_form").arg(name));
        built.widgets.at("number")->setObjectName(QStringLiteral("%1_number").arg(name));
        return built;
    };
    // NRC and NIT are required and follow the lock. The DUI is optional and stays editable.
    record_iva_form = build(tr_key("iva_record"), true, critical_fields_locked, "nrc");
    nit_form = build(tr_key("nit"), true, critical_fields_locked, "nit");
    dui_form = build(QStringLiteral("DUI"), false, false, "dui");
}

void JsonReaderRegisterBusinessView::_build_theme_form() {
    if (theme_form.form) return;
    std::vector<FieldDefinition> fields(2);
    fields[0] = field(tr_key("style"), "style", "combobox");
    fields[0].values = {"light", "dark"};
    fields[1] = field(tr_key("theme"), "theme", "combobox");
    theme_form = create_form(s(tr_key("themes")), fields, {}, false);
    theme_form.form->setObjectName("theme_form");
    theme_form.widgets.at("style")->setObjectName("theme_style");
    theme_form.widgets.at("theme")->setObjectName("theme_name");

    // Uses the theme of the loaded record, if there was one. load_data() only stores it, because
    // this page is built when it is first opened.
    const ThemeChoice choice = initial_theme_choice(pending_theme_name, pending_theme_style);
    QComboBox* style = theme_combobox("style");
    QComboBox* theme = theme_combobox("theme");
    style->setCurrentText(q(choice.style));
    // The names have to be in the list before one is selected: setCurrentText() on a combobox that
    // is not editable does nothing for a text it does not contain.
    for (const auto& name : choice.names) theme->addItem(q(name));
    theme->setCurrentText(q(choice.name));
    // activated is emitted only when the user picks an entry, so setting the text from code does
    // not rebuild the theme list.
    connect(style, &QComboBox::activated, this, [this, style](int) { on_theme_style_selected(style->currentText()); });
}

void JsonReaderRegisterBusinessView::on_theme_style_selected(const QString& style) {
    QComboBox* theme = theme_combobox("theme");
    if (theme == nullptr) return;
    // The fiscora:: prefix is needed because this method hides the free function of the same name.
    // The current theme is read here, before clear() empties the box, so that the function can
    // take it into account.
    const ThemeChoice choice = fiscora::on_theme_style_selected(s(style), s(theme->currentText()));
    theme->clear();
    for (const auto& name : choice.names) theme->addItem(q(name));
    theme->setCurrentText(q(choice.name));
}

// ------------------------------------------------------------- navigation

void JsonReaderRegisterBusinessView::set_business_information_form() {
    // This page opens without a check, since it is where the legal name is typed. Requiring the
    // name first would keep the user from ever entering it.
    show_form(business_information_form.form, "business_information");
    // Each page hands Next its successor: business information, location, reports, IVA record,
    // NIT, DUI, themes. A user who enters through the tree continues from that point.
    set_next_button_command([this] { set_location_form(); });
}

void JsonReaderRegisterBusinessView::set_location_form() {
    // On a failed check nothing has changed yet: the current page stays up and Next keeps its
    // command. The later pages begin the same way.
    if (!validations_business_information()) return;
    // The form is built before the base method runs, because that method works with location_form.
    _build_location_form();
    JsonReaderRegisterBaseView::set_location_form();
    set_next_button_command([this] { set_reports_form(); });
}

void JsonReaderRegisterBusinessView::set_reports_form() {
    if (!validations_business_information()) return;
    _build_reports_form();
    show_form(reports_form, "reports");
    set_next_button_command([this] { set_record_iva_form(); });
}

void JsonReaderRegisterBusinessView::set_record_iva_form() {
    if (!validations_business_information()) return;
    _build_documents_forms();
    show_form(record_iva_form.form, "iva_record");
    set_next_button_command([this] { set_nit_form(); });
}

void JsonReaderRegisterBusinessView::set_nit_form() {
    if (!validations_business_information()) return;
    _build_documents_forms();
    show_form(nit_form.form, "NIT");
    set_next_button_command([this] { set_dui_form(); });
}

void JsonReaderRegisterBusinessView::set_dui_form() {
    if (!validations_business_information()) return;
    _build_documents_forms();
    show_form(dui_form.form, "DUI");
    // Until the account pages exist the walk goes on to the theme.
    set_next_button_command([this] { set_theme_form(); });
}

void JsonReaderRegisterBusinessView::set_theme_form() {
    // The document numbers are checked as well before this last page. The || stops at the first
    // failure, so an empty legal name gives one error box and not two.
    if (!validations_business_information() || !validations_documents()) return;
    _build_theme_form();
    show_form(theme_form.form, "themes");
}

void JsonReaderRegisterBusinessView::hide_all_forms() {
    JsonReaderRegisterBaseView::hide_all_forms();
    // Pages are built on first use, so some of these pointers are null until the user, a load or a
    // save has needed them.
    for (QWidget* form : std::initializer_list<QWidget*>{
             theme_form.form, business_information_form.form, record_iva_form.form, nit_form.form, dui_form.form,
             reports_form.data()})
        if (form != nullptr) form->hide();
}

// ----------------------------------------------------------------- checks

bool JsonReaderRegisterBusinessView::validations_business_information() {
    const auto problem = business_information_problem(s(name_legal_entry()->text()), texts_);
    if (!problem) return true;
    _show_error(*problem);
    return false;
}

bool JsonReaderRegisterBusinessView::validations_documents() {
    // Builds the forms even if the user never opened them, so the required numbers cannot be
    // skipped by saving early.
    _build_documents_forms();
    QLineEdit* nrc = number_entry(record_iva_form);
    QLineEdit* nit = number_entry(nit_form);
    QLineEdit* dui = number_entry(dui_form);
    const DocumentsCheck check =
        fiscora::validations_documents({s(nrc->text()), s(nit->text()), s(dui->text())}, texts_);
    // The checked texts are written back whether or not the check passed. The user sees the
    // numbers as the check left them, and a save reads the same text from the fields.
    nrc->setText(q(check.fields.nrc));
    nit->setText(q(check.fields.nit));
    dui->setText(q(check.fields.dui));
    if (!check.ok) _show_error(check.message);
    return check.ok;
}

bool JsonReaderRegisterBusinessView::validate_save() {
    // The checks stop at the first failure, so the user gets at most one error box from this class
    // per attempt.
    return JsonReaderRegisterBaseView::validate_save() && validations_business_information() &&
           validations_documents();
}

void JsonReaderRegisterBusinessView::disable_critical_fields() {
    // The legal name always has an entry, but the two document entries may not exist yet. For
    // those, setting the flag below is enough.
    name_legal_entry()->setEnabled(false);
    if (QLineEdit* nrc = number_entry(record_iva_form)) nrc->setEnabled(false);
    if (QLineEdit* nit = number_entry(nit_form)) nit->setEnabled(false);
    critical_fields_locked = true;  // documents forms built later start disabled too
}

// ----------------------------------------------------------- load and save

void JsonReaderRegisterBusinessView::clear_fields() {
    JsonReaderRegisterBaseView::clear_fields();
    for (const char* name : {"name_legal", "name_business", "phone_number", "cellphone_number"})
        if (auto* entry = qobject_cast<QLineEdit*>(business_information_form.widgets.at(name))) entry->clear();
    economic_activity_picker->clear();
    business_line_entry->clear();
    for (const BuiltForm* form : {&record_iva_form, &nit_form})
        if (QLineEdit* entry = number_entry(*form)) entry->clear();
    // Resets the stored settings too and not only the widgets. Otherwise a reports page built
    // later would bring the old values back.
    _apply_reports(ReportSettings{});
}

void JsonReaderRegisterBusinessView::load_data() {
    if (!business_id) return;
    std::optional<JsonObject> record;
    // A read that throws is logged and then treated like a record that was not found: the forms
    // stay as they are and the window remains usable.
    try {
        record = json_reader_business_model->get_business(*business_id);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Business {} could not be read: {}", business_id->to_string(),
                            error.what());
    }
    if (!record) return;
    // These pages must exist before the values are written, since the document entries are used
    // below without null checks. The theme page is left out because its values can wait in the
    // pending members.
    _build_location_form();
    _build_reports_form();
    _build_documents_forms();

    const BusinessFormValues values = business_form_values_of(*record);
    _apply_reports(values.reports);
    // The cascade holds the location and the boxes only display it, so it is filled first and
    // shown afterwards.
    location.apply_location_data(values.location);
    _show_location_state();

    const std::pair<const char*, const std::string*> information[] = {
        {"name_legal", &values.name_legal},
        {"name_business", &values.name_business},
        {"phone_number", &values.phone_number},
        {"cellphone_number", &values.cellphone_number}};
    for (const auto& [name, value] : information)
        qobject_cast<QLineEdit*>(business_information_form.widgets.at(name))->setText(q(*value));
    economic_activity_picker->set_value(values.activity.code);
    business_line_entry->setText(q(values.activity.line));

    number_entry(record_iva_form)->setText(q(values.documents.nrc));
    number_entry(nit_form)->setText(q(values.documents.nit));
    number_entry(dui_form)->setText(q(values.documents.dui));

    email_accounts = values.email_accounts;
    _add_account_nodes();

    pending_theme_name = values.theme_name;
    pending_theme_style = values.theme_style;
    set_business_information_form();
}

void JsonReaderRegisterBusinessView::_add_account_nodes() {
    for (const auto& account : email_accounts) {
        auto* item = new QTreeWidgetItem({q(std::string(account.key()))});
        item->setData(0, Qt::UserRole, q(std::string(account.key())));
        // Inserting at the position of the add entry pushes that entry down, so it stays last and
        // the accounts keep their order. With the entry at index 0, the first account takes 0 and
        // moves it to 1, then the second takes 1 and moves it to 2. From here on the tree owns the
        // item.
        accounts_group_->insertChild(accounts_group_->indexOfChild(add_account_item_), item);
        _grey_out(item);
    }
    schedule_treeview_autosize();
}

JsonObject JsonReaderRegisterBusinessView::create_dict() {
    // Builds pages the user never opened, so the entries read below exist and give the stored or
    // empty values.
    _build_location_form();
    _build_reports_form();
    _build_documents_forms();

    BusinessFormValues values;
    const auto text_of = [this](const char* name) {
        return s(qobject_cast<QLineEdit*>(business_information_form.widgets.at(name))->text());
    };
    values.name_legal = text_of("name_legal");
    values.name_business = text_of("name_business");
    values.phone_number = text_of("phone_number");
    values.cellphone_number = text_of("cellphone_number");

    // The shown code is read before the input is normalized, so activity_at_save() gets the text
    // as the user left it even if normalizing changes it.
    const std::string shown_code = economic_activity_picker->get_value();
    const auto resolved = economic_activity_picker->normalize_current_input();
    values.activity = activity_at_save(resolved, shown_code, s(business_line_entry->text()));
    // The fields are updated to show what will be saved. If the picker is empty and nothing was
    // resolved, they are left alone.
    if (resolved || !shown_code.empty()) {
        economic_activity_picker->set_value(values.activity.code);
        business_line_entry->setText(q(values.activity.line));
    }

    // No page here edits the accounts, so the list that was loaded goes into the record as it is
    // held.
    values.email_accounts = email_accounts;
    values.location = location.get_location_payload();
    values.documents = {s(number_entry(record_iva_form)->text()), s(number_entry(nit_form)->text()),
                        s(number_entry(dui_form)->text())};
    values.reports = _reports_from_form();

    if (QComboBox* theme = theme_combobox("theme")) {
        values.theme_name = s(theme->currentText());
        values.theme_style = s(theme_combobox("style")->currentText());
    } else {
        values.theme_name = pending_theme_name;
        values.theme_style = pending_theme_style;
    }
    // The defaults fill only what is still empty, and name and style are filled separately. A
    // record with a theme name but no style keeps its name and takes just the style from the
    // session.
    const Json& defaults = session()->DEFAULT_THEME;
    if (defaults.is_object() && defaults.get_object().contains("theme")) {
        const Json& theme = defaults.at("theme");
        if (values.theme_name.empty() && theme.get_object().contains("name"))
            values.theme_name = std::string(theme.at("name").as_string());
        if (values.theme_style.empty() && theme.get_object().contains("style"))
            values.theme_style = std::string(theme.at("style").as_string());
    }
    return build_business_record(values, maps);
}

// Gives null when there is no main window, no registered list, or an object of another type in its
// place. Callers test for it, and saving works without a list.
JsonReaderUserBusinessView* JsonReaderRegisterBusinessView::_business_list() const {
    if (!app_root_) return nullptr;
    return qobject_cast<JsonReaderUserBusinessView*>(ShellRegistry::of(*app_root_).json_reader_user_business.data());
}

void JsonReaderRegisterBusinessView::register_() {
    if (!validate_save()) return;
    JsonObject record = create_dict();
    // Validation has already written the checked numbers back into the entries, so these are the
    // same texts that create_dict() put into the record.
    const DocumentNumbers numbers{s(number_entry(record_iva_form)->text()), s(number_entry(nit_form)->text()),
                                  s(number_entry(dui_form)->text())};
    const std::string document = business_document(numbers);

    // A download job may have renewed tokens or repaired mailboxes since the window opened.
    if (business_id) {
        std::optional<JsonObject> stored;
        // Failing to read the stored accounts does not block the save. It goes on with the
        // accounts as this window holds them.
        try {
            stored = json_reader_business_model->get_business(*business_id);
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_WARN(get_logger(LOGGER), "Stored accounts not read before saving: {}", error.what());
        }
        if (stored) {
            // This is a reference into record, so refreshing it changes what is about to be
            // written. The member list is refreshed as well, so a second save from the same window
            // starts from the same values.
            JsonObject& accounts = record["business_information"].as_object()["email_accounts"].as_object();
            refresh_stored_account_fields(accounts, &*stored, own_accounts_);
            refresh_stored_account_fields(email_accounts, &*stored, own_accounts_);
        }
    }

    RegisterBusinessOutcome outcome;
    try {
        outcome = json_reader_business_model->register_business(record, document);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Business {} not saved: {}", document, error.what());
        // An exception is turned into a failed outcome, so both kinds of failure end in the one
        // check below.
        outcome = {false, texts_.get_translation("error_adding_business") + " " + document, std::nullopt};
    }
    // Success without an id counts as a failure, because every step after this needs the id. The
    // window stays open with its input.
    if (!outcome.ok || !outcome.business_id) {
        _show_error(outcome.message);
        return;
    }

    // The old id is kept before the member is replaced, because the list must know which row to
    // remove.
    const std::optional<Uint128> old_id = business_id;
    _update_business_list(old_id, *outcome.business_id, record);
    business_id = outcome.business_id;
    // The model is tied to an id when it is constructed, so it is made anew. The next save from
    // this window then applies to the business just stored.
    json_reader_business_model = std::make_unique<JsonReaderBusinessModel>(*session(), &texts_, business_id);
    // The list's handle is changed only if it refers to this window; it may be empty or belong to
    // another one.
    if (JsonReaderUserBusinessView* list = _business_list();
        list && list->register_business_view_instance &&
        list->register_business_view_instance->window == register_business_view)
        list->register_business_view_instance->business_id = business_id;
    // Applies after every successful save, even where the constructor left the fields open, such
    // as for a new business.
    disable_critical_fields();

    const std::string exit_text = texts_.get_translation("exit");
    const auto answer = MessageBoxUtils::show_parametrized_dialog(
        tr_key("register"), q(outcome.message), {exit_text + ":secondary", "OK:primary"}, MessageDialog::Icon::info,
        register_business_view);
    // Only the exit button closes the window. After OK, or a dialog dismissed without an answer,
    // editing goes on.
    if (answer && *answer == exit_text) exit();
}

void JsonReaderRegisterBusinessView::_update_business_list(const std::optional<Uint128>& old_id,
                                                           const Uint128& new_id, const JsonObject& record) {
    // With an unchanged id no row is removed or added. A new business gets a row, and a changed id
    // has its old row replaced by a new one.
    if (old_id && *old_id == new_id) return;
    JsonReaderUserBusinessView* list = _business_list();
    if (list == nullptr) return;
    if (old_id) {
        QTreeWidget* table = list->treeview_table_user_business;
        const QString old_text = q(old_id->to_string());
        // Runs backwards because removing a row shifts those after it. If row 3 of 0 to 4 goes,
        // the former row 4 becomes 3, which has already been checked. takeTopLevelItem() gives up
        // ownership, so the item is deleted here.
        for (int i = table->topLevelItemCount() - 1; i >= 0; --i)
            if (table->topLevelItem(i)->text(2) == old_text) delete table->takeTopLevelItem(i);
    }
    const JsonObject& information = record.at("business_information").as_object();
    list->insert_treeview_table_user_business(std::string(information.at("name_legal").as_string()),
                                              std::string(information.at("name_business").as_string()), new_id);
}

void JsonReaderRegisterBusinessView::exit() {
    // The window can be closed from the title bar or from the dialog after a save. The flag lets
    // only the first call do the work.
    if (closing_) return;
    closing_ = true;
    // The handle is cleared before the window goes, so the list does not keep pointing at it. A
    // handle that belongs to another window is left alone.
    if (JsonReaderUserBusinessView* list = _business_list();
        list && list->register_business_view_instance &&
        list->register_business_view_instance->window == register_business_view)
        list->register_business_view_instance.reset();
    if (register_business_view) {
        register_business_view->hide();
        // Deletion is deferred because this can run inside eventFilter() or at the end of
        // register_(), where the view and its window are still in use.
        register_business_view->deleteLater();
    }
}

}  // namespace fiscora
