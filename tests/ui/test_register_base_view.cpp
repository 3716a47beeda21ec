/*
 * Exercises the shared base of the register windows through a small subclass with two accounts,
 * which answers the base's virtual calls with fixed values and records what it was asked. Clicks
 * enter through treeview_assistant_click, which saves the account being left, then selects the new
 * one or hands a rule on. The remaining tests build forms from field definitions, place the Next
 * button over the button strip and drive the location comboboxes. The fixture puts the view in a
 * shown main window, because visibility and placement mean nothing in a hidden one.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "fiscora/views/json_reader_register_base_view.h"
#include "fixtures/text_store.h"
#include "ui_test_env.h"

using namespace fiscora;
namespace ui = fiscora::ui_testing;

namespace {

// A window with two e-mail accounts, recording what the base asks of it.
class TwoAccountsView : public JsonReaderRegisterBaseView {
public:
    // init_base has to come first, since the rows below are added to the tree it sets up. Each row
    // carries its e-mail address in the user role as its id, the same string that keys
    // email_accounts.
    explicit TwoAccountsView(QWidget* root) : JsonReaderRegisterBaseView(root, &Session::instance()) {
        init_base();
        for (const char* email : {"ana@x.com", "luis@y.com"}) {
            auto* item = new QTreeWidgetItem(treeview_assistant(), {QString(email)});
            item->setData(0, Qt::UserRole, QString(email));
            email_state.email_accounts[email] = AccountEntry::from_json({{"email", email}});
        }
        email_state.email_accounts["luis@y.com"].fields["access_token"] = "t";
        combobox_email_provider = new QComboBox(this);
        combobox_email_provider->hide();
        // Leads from the shown word to the status: the form's "Activo" maps to "active", and the
        // saved account then holds "Active".
        account_text_maps.status_mapping = {{"Activo", "active"}};
    }
    // Plays the part of a filled-in form, so a save always has the same provider and status to
    // write.
    std::optional<AccountFormValues> current_account_form_values() const override {
        AccountFormValues values;
        values.provider = "Yahoo";
        values.status = "Activo";
        return values;
    }
    // Only notes the call. The flag tells a call that fills in values (false) from one that also
    // shows the form (true).
    void set_email_account_form(const JsonObject&, const std::string& email, bool show) override {
        form_calls.emplace_back(email, show);
    }
    // Looks at the account at the moment of the call, so the test can tell that the save came
    // before the rule was opened and not after it.
    void _handle_rule_selection(const std::string& rule, const std::string& email) override {
        rules.emplace_back(rule, email);
        saved_before_rule = email_state.email_accounts.at("ana@x.com").fields.contains("status");
    }
    using JsonReaderRegisterBaseView::init_base;

    // The form must be in location_form and its comboboxes set up before a click on "location" can
    // show it; until then such a click leaves the current form in place.
    BuiltForm build_location_form() {
        BuiltForm built = create_form("Ubicación", location_entry_definitions);
        location_form = built.form;
        _setup_location_comboboxes(built.widgets);
        return built;
    }
    void show_location() { _show_location_state(); }

    std::vector<std::pair<std::string, bool>> form_calls;
    std::vector<std::pair<std::string, std::string>> rules;
    bool saved_before_rule = false;
};

class RegisterBaseView : public ::testing::Test {
protected:
    void SetUp() override {
        fiscora::testing::fresh_text_store("es");
        root.resize(1000, 600);
        // The main window takes ownership through setCentralWidget, so the fixture never deletes
        // the view.
        view = new TwoAccountsView(&root);
        root.setCentralWidget(view);
        root.show();
        QTest::qWait(20);
    }
    QMainWindow root;
    TwoAccountsView* view = nullptr;
};

TEST_F(RegisterBaseView, DispatchSavesTheAccountBeingLeftOnlyOnce) {
    // A group row stands for neither an account nor a rule: nothing is selected and no form is
    // asked for.
    view->treeview_assistant_click(iid_group("ana@x.com", "DOWNLOAD_RULES"));
    EXPECT_TRUE(view->form_calls.empty());
    EXPECT_TRUE(view->email_state.email_selected.empty());

    view->treeview_assistant_click("ana@x.com");
    ASSERT_EQ(view->form_calls.size(), 2u);  // values first, then shown
    EXPECT_EQ(view->form_calls[0], (std::pair<std::string, bool>{"ana@x.com", false}));
    EXPECT_TRUE(view->form_calls[1].second);
    EXPECT_TRUE(view->combobox_email_provider->isEnabled());
    // The account already selected is not saved first.
    view->treeview_assistant_click("ana@x.com");
    // The status would be there if the repeated click had saved, because
    // current_account_form_values always supplies one.
    EXPECT_FALSE(view->email_state.email_accounts.at("ana@x.com").fields.contains("status"));

    view->treeview_assistant_click(iid_rule("luis@y.com", "DOWNLOAD_RULES", "DTE_TYPES_SALES"));
    ASSERT_EQ(view->rules.size(), 1u);
    EXPECT_EQ(view->rules[0], (std::pair<std::string, std::string>{"DTE_TYPES_SALES", "luis@y.com"}));
    EXPECT_TRUE(view->saved_before_rule);
    EXPECT_EQ(view->email_state.email_accounts.at("ana@x.com").fields.at("status"), "Active");

    view->treeview_assistant_click("luis@y.com");
    EXPECT_FALSE(view->combobox_email_provider->isEnabled()) << "signed in with OAuth";
}

TEST_F(RegisterBaseView, FormBuilderLabelsWidthsAndDisabling) {
    std::vector<FieldDefinition> defs(3);
    defs[0].label = "Nombre";
    defs[0].var_name = "name";
    defs[1].label = "Correo";
    defs[1].var_name = "mail";
    defs[1].required = true;
    defs[1].type = "email";
    defs[2].label = "Tipo";
    defs[2].var_name = "kind";
    defs[2].type = "combobox";
    // Lists the fields to disable; a name that matches no field is passed over without an error.
    const BuiltForm built = view->create_form("Datos", defs, {"kind", "no_such_field"});
    ASSERT_TRUE(built.form);
    EXPECT_TRUE(built.form->isHidden());
    EXPECT_EQ(built.labels.at("name")->text(), "Nombre");
    EXPECT_EQ(built.labels.at("mail")->text(), "Correo (*)");
    auto* name = qobject_cast<QLineEdit*>(built.widgets.at("name"));
    ASSERT_TRUE(name);
    // Widths are counted in characters, so the least width in pixels is the width of a '0' in the
    // entry's own font times DEFAULT_WIDTH.
    const int zero = QFontMetrics(name->font()).horizontalAdvance('0');
    EXPECT_GE(name->minimumWidth(), zero * DEFAULT_WIDTH);
    EXPECT_EQ(name->echoMode(), QLineEdit::Normal);
    auto* kind = qobject_cast<QComboBox*>(built.widgets.at("kind"));
    ASSERT_TRUE(kind);
    // The definition gives no options, so the box starts empty; its owner fills it later, as the
    // location setup does.
    EXPECT_EQ(kind->count(), 0);
    EXPECT_FALSE(kind->isEditable());
    EXPECT_FALSE(kind->isEnabled());
    EXPECT_TRUE(built.widgets.at("mail")->isEnabled());
}

TEST_F(RegisterBaseView, NextButtonIsPlacedOverTheStripOnceShown) {
    std::vector<FieldDefinition> defs(1);
    defs[0].label = "Nombre";
    defs[0].var_name = "name";
    const BuiltForm built = view->create_form("Datos", defs);
    auto* item = new QTreeWidgetItem(view->treeview_assistant(), {"Datos"});
    item->setData(0, Qt::UserRole, "data");
    // The id passed along with the form also picks the tree row whose user role holds it, so tree
    // and form stay in step.
    view->show_form(built.form, "data");
    EXPECT_EQ(view->selection(), "data");
    EXPECT_EQ(view->_active_form(), built.form);
    EXPECT_TRUE(view->treeview_assistant()->currentItem() == item);
    int pressed = 0;
    view->set_next_button_command([&] { ++pressed; });
    // The button is placed from the event loop after the form is shown, so the test polls for it
    // instead of checking at once.
    QTRY_VERIFY(view->button_next()->isVisible());
    const QRect next = view->button_next()->geometry();
    EXPECT_GE(next.x(), 0);
    EXPECT_LE(next.right(), view->frame_external_buttons()->width());
    EXPECT_LT(next.right(), view->button_exit()->x()) << "covers the strip's buttons";
    QTest::mouseClick(view->button_next(), Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    ui::save_screenshot(&root, "register_base_next_placed");

    view->hide_next_button();
    EXPECT_FALSE(view->button_next()->isVisible());
    // Hiding must also stop the positioner, or a later placement could bring the button back.
    EXPECT_FALSE(view->next_positioner().active());
}

TEST_F(RegisterBaseView, LocationFormBeforeItExistsKeepsTheCurrentForm) {
    std::vector<FieldDefinition> defs(1);
    defs[0].label = "Nombre";
    defs[0].var_name = "name";
    const BuiltForm built = view->create_form("Datos", defs);
    view->show_form(built.form, "data");
    // location_form is still null here, so the click must not hide the current form and leave the
    // window blank.
    view->treeview_assistant_click("location");
    EXPECT_EQ(view->_active_form(), built.form);
    EXPECT_TRUE(built.form->isVisible());
}

TEST_F(RegisterBaseView, LocationComboboxesFollowTheCascade) {
    const BuiltForm built = view->build_location_form();
    auto* country = qobject_cast<QComboBox*>(built.widgets.at("country"));
    auto* department = qobject_cast<QComboBox*>(built.widgets.at("department"));
    auto* municipality = qobject_cast<QComboBox*>(built.widgets.at("municipality"));
    auto* district = qobject_cast<QComboBox*>(built.widgets.at("district"));
    ASSERT_TRUE(country && department && municipality && district);
    EXPECT_EQ(country->currentText(), "El Salvador");
    EXPECT_EQ(department->count(), 15);
    EXPECT_EQ(department->currentIndex(), -1);
    EXPECT_FALSE(department->isEditable());

    department->setCurrentIndex(department->findText("06 - San Salvador"));
    // Setting an index from code does not emit activated, the signal of a user's pick, so the test
    // emits it to start the cascade.
    Q_EMIT department->activated(department->currentIndex());
    EXPECT_EQ(municipality->currentText(), "0620 - San Salvador Norte");
    EXPECT_GT(district->count(), 0);
    EXPECT_EQ(district->currentIndex(), -1);
    // The payload holds the code and not the caption: "0620 - San Salvador Norte" becomes "0620".
    // The municipality was filled in by the cascade, while the district waits for a choice.
    EXPECT_EQ(view->location.get_location_payload().at("municipality"), "0620");

    view->treeview_assistant_click("location");
    EXPECT_EQ(view->_active_form(), built.form);
    EXPECT_EQ(view->button_exit()->text(), "Salir");
    EXPECT_EQ(built.labels.at("district")->text(), "Distrito");
    ui::save_screenshot(&root, "register_base_location_form");

    // The data is changed first and then shown, as the widgets do not follow by themselves.
    // Department and district lists exist for El Salvador, so with another country they are
    // switched off and the address remains.
    view->location.apply_location_data({{"country", "Guatemala"}, {"address", "Zona 10"}});
    view->show_location();
    EXPECT_EQ(country->currentText(), "Guatemala");
    EXPECT_FALSE(department->isEnabled());
    EXPECT_FALSE(district->isEnabled());
    EXPECT_EQ(qobject_cast<QLineEdit*>(built.widgets.at("address"))->text(), "Zona 10");
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
