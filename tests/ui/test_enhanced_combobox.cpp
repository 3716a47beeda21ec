// The searchable combobox as a widget: delayed search while typing, the drop
// button, selection and its payload, the just-selected window, resolution on
// save and the cap on shown rows.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "fiscora/views/widgets/enhanced_combobox.h"
#include "fiscora/views/widgets/suggestion_list_model.h"
#include "ui_test_env.h"

using fiscora::ComboboxPayload;
using fiscora::EnhancedCombobox;

namespace {

// The tests rely on this order and on the shared words: 01161 and 01162 both contain "algodón", so
// a search finds two rows whose order can be checked, and index 1 is the row picked in the
// selection test.
const EnhancedCombobox::Entries ACTIVITIES = {
    {"01111", "Cultivo de cereales excepto arroz y para forrajes"},
    {"01161", "Cultivo de algodón"},
    {"01162", "Cultivo de fibras vegetales excepto algodón"},
    {"56101", "Restaurantes"},
    {"62010", "Programación informática"},
};

// `selections` collects each payload handed to the callback, so a test can check both how often it
// was called and with what. The callback captures `this`, so a Form must not be moved.
struct Form {
    QWidget window;
    EnhancedCombobox* combo = nullptr;
    QLabel* below = nullptr;
    std::vector<ComboboxPayload> selections;

    Form() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel("Actividad económica", &window));
        combo = new EnhancedCombobox(&window, 100, std::nullopt,
                                     [this](const ComboboxPayload& payload) { selections.push_back(payload); });
        combo->set_items(ACTIVITIES);
        layout->addWidget(combo);
        below = new QLabel("Lo que sigue", &window);
        layout->addWidget(below);
        // Takes up the spare height at the bottom, so the label sits right under the combobox and
        // moves only when the list needs room.
        layout->addStretch(1);
        window.resize(460, 300);
        window.show();
        // Key focus and QApplication::focusWidget() depend on an active window, so this comes
        // before the field takes the focus.
        window.activateWindow();
        combo->entry()->setFocus();
        QCoreApplication::processEvents();
    }

    // Writes the text and releases one key, as typing its last character would.
    void type(const QString& text, Qt::Key last_key = Qt::Key_A) {
        combo->entry()->setText(text);
        // setText() alone sends no key event. The release is what schedules the search, and its
        // key decides whether one is scheduled at all.
        QTest::keyRelease(combo->entry(), last_key);
    }
};

TEST(EnhancedComboboxTest, TypingSearchesOnceAfterThePauseInCatalogueOrder) {
    Form form;
    // Capitals and the final "!" do not take part in the match: this finds the same rows as
    // "algodón" would.
    form.type("ALGODÓN!", Qt::Key_Exclam);
    EXPECT_FALSE(form.combo->is_list_shown());  // not before the pause
    // Waits for the widget's own delay plus 100 ms of margin, so the test follows when the
    // constant changes.
    QTest::qWait(EnhancedCombobox::SEARCH_DELAY_MS + 100);
    ASSERT_TRUE(form.combo->is_list_shown());
    const auto shown = form.combo->shown_texts();
    // The search may add weaker matches after these two, so only the first two rows are fixed.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[0], "01161 Cultivo de algodón");
    EXPECT_EQ(shown[1], "01162 Cultivo de fibras vegetales excepto algodón");
    // The list opens inside the form and pushes what follows down.
    EXPECT_GT(form.below->y(), form.combo->entry()->y() + form.combo->listbox()->height());

    // Escape hides; an empty field hides.
    QTest::keyRelease(form.combo->entry(), Qt::Key_Escape);
    EXPECT_FALSE(form.combo->is_list_shown());
    // Escape has hidden the list already, so this shows that an empty text does not bring it back
    // once the pause is over.
    form.type("", Qt::Key_Backspace);
    QTest::qWait(EnhancedCombobox::SEARCH_DELAY_MS + 100);
    EXPECT_FALSE(form.combo->is_list_shown());
}

TEST(EnhancedComboboxTest, NavigationKeysStartNoSearch) {
    Form form;
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Left, Qt::Key_Right, Qt::Key_Return, Qt::Key_Tab,
                              Qt::Key_Escape}) {
        // Written anew for each key, as a text that would find rows. If one of these keys started
        // a search, the list would show after the single wait below.
        form.combo->set_value("cultivo");
        QTest::keyRelease(form.combo->entry(), key);
    }
    QTest::qWait(EnhancedCombobox::SEARCH_DELAY_MS + 100);
    EXPECT_FALSE(form.combo->is_list_shown());
    // A search scheduled by a letter is not undone by a later arrow key.
    form.type("restaurantes");
    // Arrives while the search for the typed letters is still pending. The arrow starts nothing of
    // its own, but must not cancel that search either.
    QTest::keyRelease(form.combo->entry(), Qt::Key_Left);
    QTest::qWait(EnhancedCombobox::SEARCH_DELAY_MS + 100);
    EXPECT_EQ(form.combo->shown_texts(), (std::vector<std::string>{"56101 Restaurantes"}));
}

TEST(EnhancedComboboxTest, SelectingARowWritesTheKeyAndHandsOutThePayload) {
    Form form;
    QTest::mouseClick(form.combo->drop_button(), Qt::LeftButton);
    // The field is empty, so the button shows every entry in catalogue order, without waiting for
    // the search delay.
    ASSERT_EQ(form.combo->shown_texts().size(), ACTIVITIES.size());
    EXPECT_EQ(form.combo->shown_texts()[1], "01161 Cultivo de algodón");

    // Down from the field moves into the list on its first row.
    form.combo->entry()->setFocus();
    QTest::keyPress(form.combo->entry(), Qt::Key_Down);
    EXPECT_EQ(form.combo->listbox()->currentIndex().row(), 0);
    EXPECT_EQ(QApplication::focusWidget(), form.combo->listbox());
    // Up on the first row goes back to the field; the list keeps its row.
    QTest::keyClick(form.combo->listbox(), Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), form.combo->entry());
    // The kept row matters for the next steps: Down from the field enters on row 0 again, and Down
    // inside the list then reaches row 1, which Return accepts.
    EXPECT_EQ(form.combo->listbox()->currentIndex().row(), 0);
    QTest::keyPress(form.combo->entry(), Qt::Key_Down);
    QTest::keyClick(form.combo->listbox(), Qt::Key_Down);
    ASSERT_EQ(form.combo->listbox()->currentIndex().row(), 1);
    QTest::keyClick(form.combo->listbox(), Qt::Key_Return);

    // Only the key goes into the field; label and display text are found in the payload.
    EXPECT_EQ(form.combo->entry()->text(), "01161");
    EXPECT_FALSE(form.combo->is_list_shown());
    const ComboboxPayload expected{{"key", "01161"}, {"label", "Cultivo de algodón"},
                                   {"display", "01161 Cultivo de algodón"}};
    ASSERT_EQ(form.selections.size(), 1u);
    EXPECT_EQ(form.selections[0], expected);
    EXPECT_EQ(form.combo->selected_payload(), expected);

    // A click into the field right after the selection does not reopen the list;
    // one after the window does.
    QTest::mouseClick(form.combo->entry(), Qt::LeftButton);
    EXPECT_FALSE(form.combo->is_list_shown());
    // Selecting puts the user back at the field, where a click would reopen the list just closed.
    // Clicks are ignored for this time only.
    QTest::qWait(EnhancedCombobox::JUST_SELECTED_MS + 100);
    QTest::mouseClick(form.combo->entry(), Qt::LeftButton);
    EXPECT_TRUE(form.combo->is_list_shown());
    EXPECT_EQ(form.combo->shown_texts().front(), "01161 Cultivo de algodón");

    // The drop button toggles the list.
    QTest::mouseClick(form.combo->drop_button(), Qt::LeftButton);
    // The list was opened by the click into the field, so the button closes it no matter what
    // opened it.
    EXPECT_FALSE(form.combo->is_list_shown());
}

TEST(EnhancedComboboxTest, UnresolvedSelectionKeepsTheTextAndHandsOutOnlyTheValue) {
    Form form;
    form.combo->set_value("servicio de comida");
    QTest::mouseClick(form.combo->drop_button(), Qt::LeftButton);
    // Both the current row and the selection are removed, so that Return in the list has no row to
    // take and must fall back on the text.
    form.combo->listbox()->setCurrentIndex(QModelIndex());
    form.combo->listbox()->clearSelection();
    QTest::keyClick(form.combo->listbox(), Qt::Key_Return);
    ASSERT_EQ(form.selections.size(), 1u);
    EXPECT_EQ(form.selections[0], (ComboboxPayload{{"value", "servicio de comida"}}));
    EXPECT_EQ(form.combo->entry()->text(), "servicio de comida");
    // The callback was called with the bare text, yet no payload is kept: an unresolved text does
    // not count as a selection.
    EXPECT_FALSE(form.combo->selected_payload().has_value());
}

TEST(EnhancedComboboxTest, SavingResolvesTheTypedText) {
    Form form;
    form.combo->set_value("cultivo de algodon");
    // Finds the entry although the code and the accent are missing: "cultivo de algodon" gives
    // 01161, and the field then holds that key.
    const auto payload = form.combo->normalize_current_input();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->at("key"), "01161");
    EXPECT_EQ(form.combo->get_value(), "01161");
    EXPECT_EQ(form.combo->selected_payload(), payload);

    form.combo->set_value("xyz");
    EXPECT_FALSE(form.combo->normalize_current_input().has_value());
    EXPECT_EQ(form.combo->get_value(), "xyz");
    // A failed resolution leaves the earlier payload in place. Whoever saves has to use the
    // returned value, since selected_payload() still names 01161 while the field reads "xyz".
    EXPECT_EQ(form.combo->selected_payload(), payload);  // unchanged until a clear
    // Resolving on save does not count as a choice, so the callback stays silent even when it
    // succeeds.
    EXPECT_TRUE(form.selections.empty());

    form.combo->clear();
    EXPECT_EQ(form.combo->get_value(), "");
    EXPECT_FALSE(form.combo->selected_payload().has_value());

    // Plain items: any text is its own value.
    form.combo->set_items(EnhancedCombobox::Items{"uno", "dos"});
    form.combo->set_value("  tres ");
    // "tres" is not among the items and is still accepted, as plain items have no keys to resolve
    // to. The outer spaces are removed in the payload and in the field.
    EXPECT_EQ(form.combo->normalize_current_input(), (ComboboxPayload{{"value", "tres"}}));
    EXPECT_EQ(form.combo->get_value(), "tres");
}

TEST(EnhancedComboboxTest, ListShowsAtMostMaxResultsRows) {
    Form form;
    EnhancedCombobox::Items many;
    // Starting at 1000 gives all 150 texts the same length and shape, 1000 to 1149, so they score
    // alike in the search.
    for (int i = 0; i < 150; ++i) many.push_back("actividad " + std::to_string(1000 + i));
    form.combo->set_items(many);
    QTest::mouseClick(form.combo->drop_button(), Qt::LeftButton);
    EXPECT_EQ(form.combo->suggestions()->rowCount(), 100);
    // Closes the list again, so the next count comes from the search and not from rows left by the
    // button.
    QTest::mouseClick(form.combo->drop_button(), Qt::LeftButton);
    form.type("actividad");
    QTest::qWait(EnhancedCombobox::SEARCH_DELAY_MS + 100);
    ASSERT_EQ(form.combo->suggestions()->rowCount(), 100);
    EXPECT_EQ(form.combo->shown_texts().front(), "actividad 1000");  // equal scores, item order
    // The hundredth item. The cap cuts the end off and keeps the item order, in the search as well
    // as with the button.
    EXPECT_EQ(form.combo->shown_texts().back(), "actividad 1099");
}

TEST(EnhancedComboboxTest, FocusLeavingTheWidgetHidesTheListAfterAPause) {
    Form form;
    auto* other = new QLineEdit(&form.window);
    form.window.layout()->addWidget(other);
    // A child added to a window that is already visible stays hidden until it is shown, and a
    // hidden widget cannot take the focus.
    other->show();
    QApplication::setActiveWindow(&form.window);
    form.combo->entry()->setFocus();
    QTest::mouseClick(form.combo->drop_button(), Qt::LeftButton);  // focus goes to the button
    ASSERT_TRUE(form.combo->is_list_shown());
    // The focus moves from the button to the field, both parts of the combobox. Waiting longer
    // than the hide delay shows that such a move does not close the list.
    form.combo->entry()->setFocus();
    QTest::qWait(EnhancedCombobox::HIDE_DELAY_MS + 100);
    EXPECT_TRUE(form.combo->is_list_shown());  // focus stayed inside the widget

    other->setFocus();
    // If the focus did not move, the rest would check nothing, so the test stops here in that
    // case.
    ASSERT_EQ(QApplication::focusWidget(), other);
    // The delay leaves time for the focus to come back to a part of the combobox, as in the step
    // above; the list goes only when the pause ends with the focus elsewhere.
    EXPECT_TRUE(form.combo->is_list_shown());  // not at once
    QTest::qWait(EnhancedCombobox::HIDE_DELAY_MS + 100);
    EXPECT_FALSE(form.combo->is_list_shown());
}

TEST(EnhancedComboboxTest, Screenshot) {
    Form form;
    form.type("cultivo");
    QTest::qWait(EnhancedCombobox::SEARCH_DELAY_MS + 100);
    ASSERT_TRUE(form.combo->is_list_shown());
    fiscora::ui_testing::save_screenshot(&form.window, "enhanced_combobox_popup");
    // The path is relative to the directory of the test program and not to the working directory,
    // so it does not matter where the test is started from.
    EXPECT_TRUE(QFile::exists(QCoreApplication::applicationDirPath() + "/../screenshots/enhanced_combobox_popup.png"));
}

}  // namespace

int main(int argc, char** argv) { return fiscora::ui_testing::run(argc, argv); }
