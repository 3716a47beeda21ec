// The business settings window: tree, navigation checks, forms built on first
// need, the record built from them, load, save through the business list,
// re-keying, locking of the identity fields and accounts carried through.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fiscora/views/json_reader_register_business_view.h"
#include "fiscora/views/json_reader_user_business_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/widgets/enhanced_combobox.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "ui_test_env.h"

using namespace fiscora;
namespace ui = fiscora::ui_testing;

namespace {

// Worked out from the user name that the fixture also puts in the user record, so session and
// record speak of the same user.
const Uint128 ANA = UtilsModel::string_to_uuid_int("ana.contadora");

// A copy of what the dialog showed, taken before it is answered, because the dialog may be gone
// when the test looks.
struct DialogSeen {
    QString title;
    QString message;
    QStringList buttons;
};

// Answers the next message dialog with the button of that caption.
void answer_dialog(const QString& caption, DialogSeen* seen = nullptr, const std::string& screenshot = {}) {
    // Must be armed before the action that opens the dialog: a modal dialog blocks its caller in
    // an event loop of its own, and the answer runs from inside that loop. The captures are
    // copies, since this function has returned by then, so the object behind seen has to live
    // until the dialog is answered.
    ui::when_idle([=] {
        QWidget* dialog = ui::shown_window("message_dialog");
        if (dialog == nullptr) {
            ADD_FAILURE() << "no dialog to answer with " << caption.toStdString();
            return;
        }
        if (!screenshot.empty()) ui::save_screenshot(dialog, screenshot);
        QPushButton* chosen = nullptr;
        DialogSeen found{dialog->windowTitle(), {}, {}};
        if (auto* text = dialog->findChild<QLabel*>("message_text")) found.message = text->text();
        // The buttons are named message_button_0, message_button_1 and so on; the first number
        // without a button ends the search.
        for (int i = 0;; ++i) {
            auto* button = dialog->findChild<QPushButton*>(QStringLiteral("message_button_%1").arg(i));
            if (button == nullptr) break;
            found.buttons << button->text();
            if (button->text() == caption) chosen = button;
        }
        if (seen) *seen = found;
        if (chosen == nullptr) {
            ADD_FAILURE() << "no button " << caption.toStdString();
            // Closing the dialog lets the blocked caller return, so a wrong caption fails the test
            // instead of hanging it.
            dialog->close();
            return;
        }
        QTest::mouseClick(chosen, Qt::LeftButton);
    }, 30);
}

// Builds a stored business with the given legal name and up to two documents. It leaves out
// watermark_enabled and the signature_iva fields on purpose of the load tests: they check what the
// window puts in place of absent members.
JsonObject stored_record(const std::string& legal, const std::string& nrc, const std::string& nit) {
    JsonObject record = json_text::parse(R"({
        "business_information":{"name_legal":"","name_business":"Tienda Ana","phone_number":"2222-1111",
            "cellphone_number":"","economic_activity_code":"62010","business_line":"","email_accounts":{}},
        "location":{"country":"El Salvador","department":"06","municipality":"0623","district":"0601","address":"Calle 1"},
        "documents":[],
        "reports":{"signature_role":"Contadora","signature_name":"Ana","signature_legal_name":"Luis"},
        "theme":{"name":"solar","style":"dark"}})")
                            .as_object();
    record["business_information"].as_object()["name_legal"] = legal;
    auto& documents = record["documents"].as_array();
    // An empty number adds no document, so ("Ana S.A.", "5555", "") has the NRC alone. The NRC is
    // typed by its caption and the NIT by the code "36", so loading has to recognise both
    // spellings.
    if (!nrc.empty()) documents.push_back(JsonObject{{"document_type", "Registro de IVA"}, {"document_number", nrc}});
    if (!nit.empty()) documents.push_back(JsonObject{{"document_type", "36"}, {"document_number", nit}});
    return record;
}

// Runs the business window against a store and session of its own. Messages reach a test in two
// ways: errors go to the presenter installed here and collect in boxes, while the question after a
// successful save opens a real dialog that answer_dialog has to answer.
class RegisterBusinessView : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        Session::instance().user_id = ANA;
        set_message_presenter_for_tests([this](QWidget* parent, const MessageBox& box) {
            boxes.push_back(box);
            box_parents.push_back(parent);
        });
        ShellRegistry& registry = ShellRegistry::of(root);
        registry.translation_model = texts_;
        // The business list opens its register window through this entry of the registry, so it
        // has to be set before open_list is used.
        registry.register_business_factory = &JsonReaderRegisterBusinessView::open;
        user_ = JsonObject{{"username", "ana.contadora"},
                           {"download_location", (data_.data() / "descargas").string()},
                           {"dte_filters", JsonObject{}},
                           {"dte_processing", JsonObject{}}};
    }
    // Windows go first, while the list, presenter and session they work with still exist; events
    // they posted are handled before the list is deleted. The presenter captures this fixture and
    // so must be removed before the fixture goes.
    void TearDown() override {
        ShellRegistry::of(root).close_registered_windows();
        for (auto& window : own_windows)
            if (window) delete window.data();
        QApplication::processEvents();
        delete list;
        set_message_presenter_for_tests({});
        Session::instance().user_id.reset();
    }

    // Saves through the model and not by writing files, so the stored form is the one the program
    // itself produces. The id follows from the number: "5555" gives Uint128(0, 5555).
    Uint128 store(const JsonObject& record, const std::string& number) {
        JsonReaderBusinessModel model(Session::instance(), texts_);
        const auto out = model.register_business(record, number);
        EXPECT_TRUE(out.ok) << out.message;
        return *out.business_id;
    }
    // A new model for each call reads what is in the store now. An absent business comes back as
    // an empty object, which is how tests see that an id is gone.
    JsonObject read(const Uint128& id) {
        JsonReaderBusinessModel model(Session::instance(), texts_);
        return model.get_business(id).value_or(JsonObject{});
    }
    // The list is put in the registry as well as in the root, because a save in the register
    // window looks for it there to refresh the rows.
    void open_list() {
        list = new JsonReaderUserBusinessView(root, user_, Session::instance());
        root.setCentralWidget(list);
        ShellRegistry::of(root).json_reader_user_business = list;
        root.resize(900, 600);
        root.show();
        QApplication::processEvents();
    }
    // A window opened without the list.
    JsonReaderRegisterBusinessView* open_window(std::optional<Uint128> id = std::nullopt) {
        const BusinessWindowHandle handle = JsonReaderRegisterBusinessView::open(root, Session::instance(), id, user_);
        // Kept as a guarded pointer, so TearDown can tell a window the test has already closed
        // from one it still has to delete.
        own_windows.push_back(handle.window);
        return window_of(handle);
    }
    static JsonReaderRegisterBusinessView* window_of(const BusinessWindowHandle& handle) {
        return handle.window ? handle.window->findChild<JsonReaderRegisterBusinessView*>() : nullptr;
    }
    // Gives null while the form that holds the field has not been built, so a test opens that form
    // before it asks for its entries.
    static QLineEdit* entry(JsonReaderRegisterBusinessView* view, const char* name) {
        return view->register_business_view->findChild<QLineEdit*>(name);
    }
    // The third column holds the id as text; this is how the tests see which businesses the list
    // shows.
    QStringList row_ids() const {
        QStringList out;
        for (int i = 0; i < list->treeview_table_user_business->topLevelItemCount(); ++i)
            out << list->treeview_table_user_business->topLevelItem(i)->text(2);
        return out;
    }
    QStringList messages() const {
        QStringList out;
        for (const auto& box : boxes) out << box.title + "|" + box.message;
        return out;
    }

    // Declared first and therefore destroyed last, so the store is still there when root and its
    // windows are taken down.
    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    QMainWindow root;
    JsonReaderUserBusinessView* list = nullptr;
    JsonObject user_;
    std::vector<MessageBox> boxes;
    std::vector<QWidget*> box_parents;
    std::vector<QPointer<QWidget>> own_windows;
};

TEST_F(RegisterBusinessView, NewBusinessTreeFirstFormAndTheLegalNameCheck) {
    JsonReaderRegisterBusinessView* view = open_window();
    ASSERT_TRUE(view);
    QWidget* window = view->register_business_view;
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->parentWidget(), nullptr) << "blocks no other window";
    EXPECT_EQ(window->windowTitle(), "Registro de Empresa");
    // Just the information form exists at the start. The others are built when first needed, and
    // these null pointers are how the tests tell.
    EXPECT_FALSE(view->location_form);
    EXPECT_FALSE(view->reports_form);
    EXPECT_FALSE(view->record_iva_form.form);
    EXPECT_FALSE(view->theme_form.form);
    EXPECT_TRUE(view->business_information_form.form->isVisible());
    EXPECT_EQ(view->business_information_form.labels.at("name_legal")->text(), "Nombre Legal (*)");

    QTreeWidget* tree = view->treeview_assistant();
    // Writes each top row as its text, "[off]" when disabled, and its children in brackets, so one
    // comparison covers order, captions and disabled state.
    QStringList shape;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = tree->topLevelItem(i);
        QStringList children;
        for (int c = 0; c < top->childCount(); ++c)
            children << top->child(c)->text(0) + (top->child(c)->isDisabled() ? "[off]" : "");
        shape << top->text(0) + (top->isDisabled() ? "[off]" : "") + "(" + children.join(", ") + ")";
    }
    EXPECT_EQ(shape, (QStringList{"Empresa(Información de Empresa, Ubicación, Reportes)",
                                  "Documentos(Registro de IVA, NIT, DUI)",
                                  "Cuentas de Correo Electrónico[off](Agregar Correo Electrónico[off])", "Temas()"}));
    window->resize(1200, 800);
    QTest::qWait(50);
    ui::save_screenshot(window, "register_business_tree");

    // A click on the disabled entries acts on nothing.
    for (const char* iid : {"EACCS", "AEC"}) {
        QTreeWidgetItem* item = view->tree_item(iid);
        const QRect rect = tree->visualItemRect(item);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
        view->treeview_assistant_click(std::string(iid));
    }
    EXPECT_TRUE(view->business_information_form.form->isVisible());
    EXPECT_TRUE(view->tree_item("EACCS")->isExpanded());
    EXPECT_TRUE(boxes.empty());

    // Location needs the legal name; the information form opens without a check.
    view->treeview_assistant_click(std::string("location"));
    ASSERT_EQ(messages(), QStringList{"Error|Nombre Legal es obligatorio."});
    EXPECT_EQ(box_parents.back(), window);
    EXPECT_FALSE(view->location_form) << "not built while the check fails";
    EXPECT_TRUE(view->business_information_form.form->isVisible());
    // Going to the information form has to work without a legal name, since that is where the user
    // types it; the count of messages stays at one.
    view->set_business_information_form();
    EXPECT_EQ(boxes.size(), 1u);

    // Next walks information, location, reports, NRC, NIT, DUI, theme.
    entry(view, "name_legal")->setText("Ana S.A.");
    std::vector<QWidget*> walk;
    // Six presses lead from the information form to the theme. Press 3 shows the NIT form and
    // press 4 the DUI form. The number set after press 4 is tidied by the check in press 5, which
    // therefore covers all three document fields: "0614-150190-101-3" becomes "06141501901013".
    // The wait gives the button time to be placed again after each change of form.
    for (int i = 0; i < 6; ++i) {
        QTest::qWait(40);
        ASSERT_TRUE(view->button_next()->isVisible()) << "step " << i;
        view->button_next()->click();
        if (i == 4) entry(view, "nit_number")->setText("0614-150190-101-3");
    }
    EXPECT_TRUE(view->theme_form.form && view->theme_form.form->isVisible());
    EXPECT_EQ(entry(view, "nit_number")->text(), "06141501901013");
    QTest::qWait(40);
    EXPECT_FALSE(view->button_next()->isVisible()) << "the walk ends at the theme";
    ui::save_screenshot(window, "register_business_theme_form");
}

TEST_F(RegisterBusinessView, RecordOfANewBusinessWithFormsNeverOpened) {
    JsonReaderRegisterBusinessView* view = open_window();
    // Spaces at both ends are cut and runs inside are reduced to one, so the record gets
    // "Comercial Ana S.A.".
    entry(view, "name_legal")->setText("  Comercial   Ana  S.A. ");
    view->set_record_iva_form();
    entry(view, "nrc_number")->setText("123-4");
    // The check also rewrites the field, so it has to run before create_dict: "123-4" is shown and
    // stored as "1234".
    ASSERT_TRUE(view->validate_save());
    EXPECT_EQ(entry(view, "nrc_number")->text(), "1234");
    const JsonObject record = view->create_dict();
    EXPECT_FALSE(view->theme_form.form) << "the record does not build the theme form";

    std::vector<std::string> members;
    for (const auto& member : record) members.emplace_back(member.key());
    // Compares the order of the members along with their names.
    EXPECT_EQ(members, (std::vector<std::string>{"business_information", "location", "documents", "reports", "theme"}));
    EXPECT_EQ(record.at("business_information").at("name_legal"), "Comercial Ana S.A.");
    // NIT and DUI are empty and give no document; the NRC alone is written, with the legal name as
    // its document_name.
    ASSERT_EQ(record.at("documents").as_array().size(), 1u);
    const Json& nrc = record.at("documents").at(0);
    EXPECT_EQ(nrc.at("document_type"), "Registro de IVA");
    EXPECT_EQ(nrc.at("document_number"), "1234");
    EXPECT_EQ(nrc.at("document_name"), "Comercial Ana S.A.");
    const JsonObject& reports = record.at("reports").as_object();
    // The reports form was never opened, so these are its default roles with empty names.
    // signature_role and signature_name repeat the signature_iva pair.
    const std::pair<const char*, const char*> expected[] = {
        {"signature_prepared_role", "Contador"}, {"signature_reviewed_role", "Supervisado por"},
        {"signature_audited_role", "Auditor"},   {"signature_legal_role", "Representante Legal"},
        {"signature_iva_role", "Contador"},      {"signature_iva_name", ""},
        {"signature_prepared_name", ""},         {"signature_role", "Contador"},
        {"signature_name", ""}};
    for (const auto& [key, value] : expected) EXPECT_EQ(reports.at(key), value) << key;
    EXPECT_EQ(reports.at("watermark_enabled"), true);
    EXPECT_EQ(record.at("theme"), (Json(JsonObject{{"name", "litera"}, {"style", "light"}})));
    EXPECT_EQ(record.at("location").at("country"), "El Salvador");
}

TEST_F(RegisterBusinessView, SaveThroughTheBusinessListAndTheDuplicateRefusal) {
    open_list();
    list->open_register_business_view(std::nullopt);
    ASSERT_TRUE(list->register_business_view_instance);
    JsonReaderRegisterBusinessView* view = window_of(*list->register_business_view_instance);
    ASSERT_TRUE(view);
    entry(view, "name_legal")->setText("Comercial Ana S.A.");
    view->set_record_iva_form();
    entry(view, "nrc_number")->setText("12-34");

    DialogSeen seen;
    // Armed before the click, because the save does not return until its dialog has been answered.
    answer_dialog("OK", &seen, "register_business_saved_dialog");
    QTest::mouseClick(view->button_save(), Qt::LeftButton);
    EXPECT_TRUE(boxes.empty()) << messages().join("; ").toStdString();
    EXPECT_EQ(seen.title, "Registrar");
    EXPECT_EQ(seen.message, "Empresa 1234 agregada con éxito");
    EXPECT_EQ(seen.buttons, (QStringList{"Salir", "OK"}));
    // The hyphen is dropped before the id is derived, so "12-34" is stored under 1234.
    const JsonObject stored = read(Uint128(0, 1234));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.at("documents").at(0).at("document_number"), "1234");
    EXPECT_EQ(row_ids(), QStringList{"1234"});
    // The window takes the new id after its first save, so the next save updates this business
    // instead of adding another.
    EXPECT_EQ(view->business_id, Uint128(0, 1234));
    EXPECT_EQ(list->register_business_view_instance->business_id, Uint128(0, 1234)) << "the handle follows";
    // Locked after a save even in a development build.
    EXPECT_FALSE(entry(view, "name_legal")->isEnabled());
    EXPECT_FALSE(entry(view, "nrc_number")->isEnabled());
    EXPECT_FALSE(entry(view, "nit_number")->isEnabled());
    EXPECT_TRUE(entry(view, "dui_number")->isEnabled());
    EXPECT_TRUE(view->register_business_view->isVisible()) << "OK keeps the window";

    // The guarded pointer turns null when the window is deleted, which tells a closed window from
    // a hidden one.
    const QPointer<QWidget> first_window = view->register_business_view;
    answer_dialog("Salir", &seen);
    view->register_();
    // The text from the store ends in a space, and the comparison is exact.
    EXPECT_EQ(seen.message, "Empresa 1234 actualizada con éxito ");
    // Deletion of the window and emptying of the list's slot happen in the event loop, so the test
    // lets it run.
    QTest::qWait(20);
    EXPECT_FALSE(list->register_business_view_instance) << "the slot empties";
    EXPECT_FALSE(first_window) << "Salir closes the window";

    list->open_register_business_view(std::nullopt);
    ASSERT_TRUE(list->register_business_view_instance);
    JsonReaderRegisterBusinessView* fresh = window_of(*list->register_business_view_instance);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(entry(fresh, "name_legal")->text().isEmpty());
    entry(fresh, "name_legal")->setText("Otra S.A.");
    fresh->set_record_iva_form();
    entry(fresh, "nrc_number")->setText("1234");
    // No answer is armed here: a refusal goes to the presenter and opens no dialog. The window
    // must stay as it was, with its fields open and without an id, so the user can correct the
    // number and save again as new.
    fresh->register_();
    EXPECT_EQ(messages(), QStringList{"Error|La empresa ya existe"});
    EXPECT_EQ(row_ids(), QStringList{"1234"});
    EXPECT_TRUE(entry(fresh, "name_legal")->isEnabled());
    EXPECT_TRUE(entry(fresh, "nrc_number")->isEnabled());
    EXPECT_FALSE(fresh->business_id);
    EXPECT_EQ(read(Uint128(0, 1234)).at("business_information").at("name_legal"), "Comercial Ana S.A.");
}

TEST_F(RegisterBusinessView, LoadFillsTheFormsAndTheSaveKeepsWhatHasNoField) {
    // One NRC document and no NIT, so the business is stored under 5555. The record has no
    // signature_iva fields and an empty business line, which the window has to fill from other
    // members.
    const Uint128 id = store(stored_record("Tienda Ana S.A. de C.V.", "5555", ""), "5555");
    JsonReaderRegisterBusinessView* view = open_window(id);
    EXPECT_TRUE(view->location_form && view->reports_form && view->record_iva_form.form);
    EXPECT_FALSE(view->theme_form.form);
    EXPECT_EQ(entry(view, "name_legal")->text(), "Tienda Ana S.A. de C.V.");
    EXPECT_EQ(entry(view, "nrc_number")->text(), "5555");
    EXPECT_EQ(view->economic_activity_picker->get_value(), "62010");
    // The stored line is empty; the text is looked up from activity code 62010, and the field is
    // read-only because it follows the picker.
    EXPECT_EQ(entry(view, "business_line")->text(), "Programación informática");
    EXPECT_TRUE(entry(view, "business_line")->isReadOnly());
    // The record has just signature_role and signature_name, so they fill the IVA fields. On
    // saving both pairs are written with the same values, which keeps the older names up to date.
    EXPECT_EQ(entry(view, "signature_iva_role")->text(), "Contadora");
    EXPECT_EQ(entry(view, "signature_iva_name")->text(), "Ana");
    EXPECT_TRUE(view->watermark_enabled->isChecked()) << "absent counts as ticked";
    EXPECT_EQ(view->location.get_location_payload().at("municipality"), "0623");
    EXPECT_EQ(view->location.get_location_payload().at("district"), "0601");

    JsonObject record = view->create_dict();
    const JsonObject& reports = record.at("reports").as_object();
    EXPECT_EQ(reports.at("signature_iva_role"), "Contadora");
    EXPECT_EQ(reports.at("signature_role"), "Contadora");
    EXPECT_EQ(reports.at("signature_iva_name"), "Ana");
    EXPECT_EQ(reports.at("signature_name"), "Ana");
    EXPECT_EQ(reports.at("signature_legal_name"), "Luis");
    // The theme is carried over from the loaded record and not read from widgets, so a save
    // without opening that form cannot reset it to the default.
    EXPECT_EQ(record.at("theme"), (Json(JsonObject{{"name", "solar"}, {"style", "dark"}}))) << "form never opened";
    EXPECT_FALSE(view->theme_form.form);

    // Opened: the stored theme shows; a style change keeps a name only when listed.
    view->set_theme_form();
    QComboBox* style = view->theme_combobox("style");
    QComboBox* theme = view->theme_combobox("theme");
    EXPECT_EQ(style->currentText(), "dark");
    EXPECT_EQ(theme->currentText(), "solar");
    // "solar" is not among the light themes, so the name falls to "litera"; going back to dark,
    // "litera" is not listed there and "solar" takes its place. A name that fits the chosen style
    // would be kept.
    view->on_theme_style_selected("light");
    EXPECT_EQ(theme->currentText(), "litera");
    view->on_theme_style_selected("dark");
    EXPECT_EQ(theme->currentText(), "solar");
    view->on_theme_style_selected("light");
    theme->setCurrentText("litera");
    style->setCurrentText("dark");
    view->on_theme_style_selected("dark");
    EXPECT_EQ(theme->currentText(), "solar");
    style->setCurrentText("light");
    view->on_theme_style_selected("light");
    EXPECT_EQ(theme->currentText(), "litera");

    // "xyz" in the picker resolves to nothing: code and line are dropped.
    view->economic_activity_picker->set_value("xyz");
    record = view->create_dict();
    EXPECT_EQ(record.at("business_information").at("economic_activity_code"), "");
    EXPECT_EQ(record.at("business_information").at("business_line"), "");
    EXPECT_EQ(entry(view, "business_line")->text(), "");
}

TEST_F(RegisterBusinessView, LoadedActivityAndWatermarkVariants) {
    // One loaded record with what the window should show for it and what it should save again.
    // Shown and saved differ where saving puts the official wording in place of the stored one.
    struct Case {
        const char* number;
        Json watermark;  // null: absent
        const char* code;
        const char* line;
        bool ticked;
        const char* shown_code;
        const char* shown_line;
        const char* saved_code;
        const char* saved_line;
    };
    // 7001 has a line and no code: the line is matched without regard to case, giving 62010, and
    // is saved in the table's spelling; the text "False" unticks the box. 7002 has a line that
    // matches no activity, so it is kept with an empty code, and the text "1" ticks the box. 7003
    // has the code alone, so the line is filled from it, and the absent watermark counts as
    // ticked.
    const Case cases[] = {
        {"7001", Json("False"), "", "PROGRAMACIÓN INFORMÁTICA", false, "62010", "PROGRAMACIÓN INFORMÁTICA", "62010",
         "Programación informática"},
        {"7002", Json("1"), "", "Venta de sueños", true, "", "Venta de sueños", "", "Venta de sueños"},
        {"7003", Json(nullptr), "62010", "", true, "62010", "Programación informática", "62010",
         "Programación informática"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        JsonObject record = stored_record("Ana S.A.", c.number, "");
        auto& information = record["business_information"].as_object();
        information["economic_activity_code"] = c.code;
        information["business_line"] = c.line;
        // A null case leaves the member out altogether; a stored null would be a different input.
        if (!c.watermark.is_null()) record["reports"].as_object()["watermark_enabled"] = c.watermark;
        const Uint128 id = store(record, c.number);
        JsonReaderRegisterBusinessView* view = open_window(id);
        EXPECT_EQ(view->watermark_enabled->isChecked(), c.ticked);
        EXPECT_EQ(view->economic_activity_picker->get_value(), c.shown_code);
        EXPECT_EQ(entry(view, "business_line")->text(), c.shown_line);
        const JsonObject saved = view->create_dict();
        EXPECT_EQ(saved.at("business_information").at("economic_activity_code"), c.saved_code);
        EXPECT_EQ(saved.at("business_information").at("business_line"), c.saved_line);
        EXPECT_EQ(saved.at("reports").at("watermark_enabled"), c.ticked);
        // Closes this window before the next case opens its own.
        view->exit();
    }
}

TEST_F(RegisterBusinessView, ClearFieldsKeepsTheDuiAndPutsReportDefaultsBack) {
    JsonObject record = stored_record("Ana S.A.", "5555", "06141501901013");
    // Type "13" is what loads into the DUI field, the one document entry that clearing leaves
    // alone.
    record["documents"].as_array().push_back(JsonObject{{"document_type", "13"}, {"document_number", "045678901"}});
    JsonReaderRegisterBusinessView* view = open_window(store(record, "5555"));
    view->clear_fields();
    for (const char* name : {"name_legal", "name_business", "phone_number", "business_line", "nrc_number", "nit_number"})
        EXPECT_TRUE(entry(view, name)->text().isEmpty()) << name;
    EXPECT_EQ(view->economic_activity_picker->get_value(), "");
    EXPECT_EQ(entry(view, "dui_number")->text(), "045678901");
    // The loaded role was "Contadora". Clearing brings back the default "Contador" and not an
    // empty field, while the name has no default and becomes empty.
    EXPECT_EQ(entry(view, "signature_iva_role")->text(), "Contador");
    EXPECT_EQ(entry(view, "signature_iva_name")->text(), "");
    EXPECT_TRUE(view->watermark_enabled->isChecked());
    EXPECT_EQ(view->location.get_location_payload().at("address"), "");
}

TEST_F(RegisterBusinessView, UnreadableRecordLeavesTheFormsEmptyAndSaveEditsThatId) {
    // No business is stored under this id, so opening finds nothing to load. The window keeps the
    // id all the same, and that alone decides that the save is an edit.
    const Uint128 missing(0, 777);
    JsonReaderRegisterBusinessView* view = open_window(missing);
    EXPECT_FALSE(view->location_form) << "nothing loaded, nothing built";
    EXPECT_TRUE(entry(view, "name_legal")->text().isEmpty());
    entry(view, "name_legal")->setText("Ana S.A.");
    view->set_record_iva_form();
    entry(view, "nrc_number")->setText("777");
    view->register_();
    EXPECT_EQ(messages(), QStringList{"Error|Esta empresa no está vinculada a su usuario"}) << "an edit, not a new business";
    // The failed save must not drop the id, or a second try would add a new business.
    EXPECT_EQ(view->business_id, missing);

    // The window's close button closes it as Exit does.
    const QPointer<QWidget> window = view->register_business_view;
    window->close();
    QTest::qWait(20);
    EXPECT_FALSE(window);
}

TEST_F(RegisterBusinessView, ActivityPickFillsCodeAndLine) {
    JsonReaderRegisterBusinessView* view = open_window();
    view->register_business_view->show();
    view->register_business_view->resize(1200, 800);
    EnhancedCombobox* picker = view->economic_activity_picker;
    QTest::mouseClick(picker->drop_button(), Qt::LeftButton);
    QTest::keyClicks(picker->entry(), "program");
    // The search starts after a pause in typing, so the test waits that long plus 100 ms before it
    // expects the list.
    QTest::qWait(EnhancedCombobox::SEARCH_DELAY_MS + 100);
    ASSERT_TRUE(picker->is_list_shown());
    ui::save_screenshot(view->register_business_view, "register_business_activity_list");
    // The row picked and the text noted have to be the same one, the first of the filtered list.
    const QModelIndex first = picker->listbox()->model()->index(0, 0);
    const std::string shown = picker->shown_texts().front();
    picker->listbox()->setCurrentIndex(first);
    QTest::keyClick(picker->listbox(), Qt::Key_Return);
    QTest::qWait(20);
    const std::string code = picker->get_value();
    ASSERT_EQ(code.size(), 5u) << shown;
    // A row starts with the five-digit code and a space, as "62010 " does, so its first six
    // characters give back the code the picker holds.
    EXPECT_EQ(shown.substr(0, 6), code + " ");
    EXPECT_EQ(entry(view, "business_line")->text().toStdString(), activity_description(code));
}

TEST_F(RegisterBusinessView, ReKeyingMovesTheRowOrKeepsTheIdWhenRefused) {
    // Without an NRC the business is stored under its NIT. Entering an NRC later changes the
    // number the id is derived from, so the save has to move the record to a new id.
    const Uint128 nit_id = store(stored_record("Ana S.A.", "", "06141501901013"), "06141501901013");
    store(stored_record("Luis S.A.", "5678", ""), "5678");
    open_list();
    ASSERT_EQ(row_ids().size(), 2);
    list->selected_business = nit_id;
    list->open_register_business_view(nit_id);
    JsonReaderRegisterBusinessView* view = window_of(*list->register_business_view_instance);
    ASSERT_TRUE(view);
    EXPECT_TRUE(entry(view, "nrc_number")->isEnabled()) << "development build";

    // 5678 belongs to the other business. The refusal must leave window, row and record under the
    // old id, so the same window can try again with another number.
    entry(view, "nrc_number")->setText("5678");
    view->register_();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Otra empresa o carpeta de empresa ya usa el número 5678");
    EXPECT_EQ(view->business_id, nit_id);
    EXPECT_EQ(row_ids().size(), 2);
    EXPECT_TRUE(row_ids().contains(QString::fromStdString(nit_id.to_string())));

    entry(view, "nrc_number")->setText("4321");
    answer_dialog("OK");
    view->register_();
    // Still the one message of the refused try, so the second save raised no error.
    EXPECT_EQ(boxes.size(), 1u) << messages().join("; ").toStdString();
    EXPECT_EQ(view->business_id, Uint128(0, 4321));
    EXPECT_EQ(list->register_business_view_instance->business_id, Uint128(0, 4321));
    // Sorted because the test asks which rows exist and not where a moved row ends up.
    QStringList ids = row_ids();
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"4321", "5678"}));
    // The record has moved and was not copied: the old id reads as empty and the new one has the
    // same legal name.
    EXPECT_TRUE(read(nit_id).empty());
    EXPECT_EQ(read(Uint128(0, 4321)).at("business_information").at("name_legal"), "Ana S.A.");
}

TEST_F(RegisterBusinessView, IdentityFieldsLockedInAPackagedProductionBuild) {
    const Uint128 id = store(stored_record("Ana S.A.", "5555", "06141501901013"), "5555");
    // Lasts to the end of the test, so the save further down still runs on the production channel.
    fixtures::ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    // Both parts of the override are empty just while the two windows are opened, and the project
    // folder is put back before the checks. The locks asserted below are therefore the ones set at
    // opening.
    runtime::set_override_for_tests({std::nullopt, std::nullopt});
    JsonReaderRegisterBusinessView* existing = open_window(id);
    JsonReaderRegisterBusinessView* fresh = open_window();
    runtime::set_override_for_tests({ui::test_root() / "project", std::nullopt});

    EXPECT_FALSE(entry(existing, "name_legal")->isEnabled());
    EXPECT_FALSE(entry(existing, "nrc_number")->isEnabled());
    EXPECT_FALSE(entry(existing, "nit_number")->isEnabled());
    EXPECT_TRUE(entry(existing, "dui_number")->isEnabled());
    EXPECT_TRUE(entry(existing, "name_business")->isEnabled());

    // A new business has to stay editable even here, as its legal name and numbers have not been
    // entered yet; the lock comes with the first save.
    EXPECT_TRUE(entry(fresh, "name_legal")->isEnabled());
    entry(fresh, "name_legal")->setText("Nueva S.A.");
    fresh->set_record_iva_form();
    ASSERT_TRUE(entry(fresh, "nrc_number"));
    EXPECT_TRUE(entry(fresh, "nrc_number")->isEnabled());
    EXPECT_TRUE(entry(fresh, "nit_number")->isEnabled());
    entry(fresh, "nrc_number")->setText("9999");
    answer_dialog("OK");
    fresh->register_();
    EXPECT_FALSE(entry(fresh, "name_legal")->isEnabled());
    EXPECT_FALSE(entry(fresh, "nrc_number")->isEnabled());
    EXPECT_FALSE(entry(fresh, "nit_number")->isEnabled());
}

TEST_F(RegisterBusinessView, AccountsTravelAsStoredAndRenewedTokensSurvive) {
    JsonObject record = stored_record("Ana S.A.", "5555", "");
    // Two accounts of different kinds, one with tokens that expire and one with a password and
    // server settings. The window has no fields for much of this, such as sender_rules, so a save
    // must pass it through untouched.
    record["business_information"].as_object()["email_accounts"] = json_text::parse(R"({
        "ana@gmail.com":{"email":"ana@gmail.com","email_provider":"Google","authentication_method":"OAuth2",
            "status":"Active","access_token":"at-1","refresh_token":"rt-1","expires_at":100,
            "mailboxes":{"INBOX":{"active":1,"source":"receiver","is_default":1,"server_id":""}},
            "sender_rules":{"facturas@proveedor.com":{"enabled":true}}},
        "caja@empresa.com":{"email":"caja@empresa.com","email_provider":"Other","app_password":"pw",
            "status":"Inactive","imap_server":"imap.empresa.com","port":"993","security_type":"SSL",
            "mailboxes":{"INBOX":{"active":1,"source":"receiver","is_default":1,"server_id":""},
                         "SENT":{"active":0,"source":"sender","is_default":1,"server_id":""}}}})");
    const Uint128 id = store(record, "5555");
    // The baseline is read back from the store and not taken from record, so anything the model
    // changes while registering does not count as a difference.
    const Json accounts_before = read(id).at("business_information").at("email_accounts");

    JsonReaderRegisterBusinessView* view = open_window(id);
    QTreeWidgetItem* group = view->tree_item("EACCS");
    // Two accounts and the row for adding one, which stays last.
    ASSERT_EQ(group->childCount(), 3);
    EXPECT_EQ(group->child(0)->text(0), "ana@gmail.com");
    EXPECT_EQ(group->child(1)->text(0), "caja@empresa.com");
    EXPECT_EQ(group->child(2)->data(0, Qt::UserRole).toString(), "AEC");
    EXPECT_TRUE(group->child(0)->isDisabled());

    entry(view, "name_business")->setText("Tienda Ana Centro");
    answer_dialog("OK");
    view->register_();
    JsonObject after = read(id);
    EXPECT_EQ(after.at("business_information").at("email_accounts"), accounts_before);
    EXPECT_EQ(after.at("business_information").at("name_business"), "Tienda Ana Centro");

    // A download job renews tokens and repairs a mailbox while the window is open.
    JsonReaderBusinessModel job(Session::instance(), texts_);
    // A second model writes to the store behind the window, which still holds "at-1", "rt-1", 100
    // and an empty server id from loading. If the save wrote that copy back, the renewed tokens
    // would be lost; the store has to win for these members while the new business name still
    // comes from the form.
    job.update_email_access_token(id, "ana@gmail.com",
                                  JsonObject{{"access_token", "at-2"}, {"refresh_token", "rt-2"}, {"expires_at", 200}});
    job.update_email_mailbox_server_ids(id, "caja@empresa.com", JsonObject{{"INBOX", "INBOX-77"}});
    entry(view, "name_business")->setText("Tienda Ana Norte");
    answer_dialog("OK");
    view->register_();
    after = read(id);
    const Json& accounts = after.at("business_information").at("email_accounts");
    EXPECT_EQ(accounts.at("ana@gmail.com").at("access_token"), "at-2");
    EXPECT_EQ(accounts.at("ana@gmail.com").at("refresh_token"), "rt-2");
    EXPECT_EQ(accounts.at("ana@gmail.com").at("expires_at"), 200);
    EXPECT_EQ(accounts.at("caja@empresa.com").at("mailboxes").at("INBOX").at("server_id"), "INBOX-77");
    EXPECT_EQ(accounts.at("ana@gmail.com").at("sender_rules"), accounts_before.at("ana@gmail.com").at("sender_rules"));
    EXPECT_EQ(after.at("business_information").at("name_business"), "Tienda Ana Norte");
}

TEST_F(RegisterBusinessView, ScreenshotsOfTheFormsInBothLanguages) {
    const Uint128 id = store(stored_record("Tienda Ana S.A. de C.V.", "5555", ""), "5555");
    JsonReaderRegisterBusinessView* view = open_window(id);
    // Shown and sized before the forms are opened, so the pictures have the same layout.
    view->register_business_view->show();
    view->register_business_view->resize(1200, 800);
    view->set_location_form();
    QTest::qWait(30);
    ui::save_screenshot(view->register_business_view, "register_business_location");
    view->set_reports_form();
    QTest::qWait(30);
    ui::save_screenshot(view->register_business_view, "register_business_reports_es");
    auto* title = view->reports_form->findChild<QLabel*>("reports_title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Configuración de las firmas en los reportes");
    EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor("#0E76A8"));

    // The NRC form with its message, shown in the program's own box.
    view->set_record_iva_form();
    entry(view, "nrc_number")->setText("12a-4");
    // Removing the presenter sends the next message to a real dialog. From here on errors no
    // longer collect in boxes.
    set_message_presenter_for_tests({});
    // Armed ahead of the check for the same reason as in answer_dialog: validations_documents does
    // not return until the dialog closes. Here it is closed without pressing a button.
    ui::when_idle([] {
        QWidget* dialog = ui::shown_window("message_dialog");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), "Error");
        ui::save_screenshot(dialog, "register_business_nrc_message");
        dialog->close();
    }, 30);
    EXPECT_FALSE(view->validations_documents());
    // The hyphen is removed and the letter stays, so "12a-4" becomes "12a4". The number is still
    // refused, but the field already shows the tidied text.
    EXPECT_EQ(entry(view, "nrc_number")->text(), "12a4");
    ui::save_screenshot(view->register_business_view, "register_business_nrc_form");
    view->exit();

    // Texts are looked up when a window is built, so the language is changed between closing the
    // Spanish window and opening the English one on the same business.
    texts_->set_language("en");
    JsonReaderRegisterBusinessView* english = open_window(id);
    english->register_business_view->show();
    english->register_business_view->resize(1200, 800);
    english->set_reports_form();
    QTest::qWait(30);
    ui::save_screenshot(english->register_business_view, "register_business_reports_en");
    EXPECT_EQ(english->register_business_view->windowTitle(), "Register Business");
    EXPECT_EQ(english->reports_form->findChild<QLabel*>("reports_title")->text(),
              "Configuration of signatures in reports");
    texts_->set_language("es");
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
