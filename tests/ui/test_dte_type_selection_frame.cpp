// The document-type selection frame: its default list, loading a stored
// selection, clicks on rows and headings, the buttons, and its texts.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "fiscora/font_manager.h"
#include "fiscora/views/widgets/dte_type_selection_frame.h"
#include "fiscora/views/widgets/dte_type_selection_model.h"
#include "fixtures/text_store.h"
#include "ui_test_env.h"

using fiscora::DteTypeSelectionFrame;
using fiscora::DteTypeSelectionModel;
using fiscora::JsonObject;

namespace {

// In the order of the rows, since the first test compares row i with code i. A type added to the
// default list has to be added here and in the row counts of 11.
const std::vector<std::string> ALL_CODES = {"01", "03", "04", "05", "06", "07", "08", "09", "11", "14", "15"};

// Members are destroyed in reverse order, so the frame goes first and never outlives the fonts and
// the report list it was given. The callback captures `this`, so a Frame has to stay where it was
// built.
struct Frame {
    fiscora::FontManager fonts;
    std::vector<JsonObject> reports;
    std::unique_ptr<DteTypeSelectionFrame> frame;

    // std::nullopt for the buttons or the default selection means the widget uses its own. Tests
    // that pass neither see the full list of types and the standard buttons.
    explicit Frame(const std::string& language = "es", bool allow_clear_all = true,
                   std::optional<std::vector<DteTypeSelectionFrame::ActionButton>> buttons = std::nullopt,
                   std::optional<JsonObject> default_selection = std::nullopt) {
        auto& texts = fiscora::testing::fresh_text_store(language);
        frame = std::make_unique<DteTypeSelectionFrame>(
            nullptr, fonts, texts, "Tipos de documento de compras",
            "Los tipos marcados se toman de la cuenta de correo al importar compras.", "primary", default_selection,
            [this](const JsonObject& selection) { reports.push_back(selection); }, allow_clear_all, std::move(buttons));
        // Tall enough for the rows to be visible and clickable, with empty space left below them,
        // which one test clicks on.
        frame->resize(560, 560);
        frame->show();
        QCoreApplication::processEvents();
    }
    QTreeView* tree() const { return frame->treeview(); }
    const QAbstractItemModel* model() const { return tree()->model(); }
    int row_count() const { return model()->rowCount(); }
    QString header(int column) const { return model()->headerData(column, Qt::Horizontal).toString(); }
    // The texts shown in the row of `code`: mark and code, type, status.
    QString cell(const std::string& code, int column) const {
        for (int i = 0; i < row_count(); ++i) {
            // The first column reads mark, space, code. Including the space in the comparison
            // makes the whole code match: asking for "5" does not find "05".
            if (model()->index(i, 0).data().toString().endsWith(QString::fromStdString(" " + code))) {
                return model()->index(i, column).data().toString();
            }
        }
        // Marks the test as failed but does not stop it; the caller goes on with an empty text.
        ADD_FAILURE() << "no row " << code;
        return {};
    }
    QModelIndex index_of(const std::string& code) const {
        for (int i = 0; i < row_count(); ++i) {
            // Gives the type column and not the one with the mark, so a click there shows that the
            // whole row reacts. For an unknown code the index is invalid.
            if (model()->index(i, 0).data().toString().endsWith(QString::fromStdString(" " + code))) return model()->index(i, 1);
        }
        return {};
    }
    // Reads the state from what the user sees, not from get_selection(), and checks that both
    // columns tell the same. On a mismatch the test fails but goes on with the mark's answer.
    bool shown_selected(const std::string& code) const {
        const bool checked = cell(code, 0).startsWith(QString::fromUtf8(DteTypeSelectionModel::CHECKED_MARK));
        const bool status = cell(code, 2).toStdString() == frame->selected_text();
        EXPECT_EQ(checked, status) << code;  // the mark and the status text agree
        return checked;
    }
    void click_row(const std::string& code) {
        // visualRect() is in coordinates of the viewport, and item views get their mouse events
        // there, so press and release are sent to the viewport and not to the tree.
        const QRect cell = tree()->visualRect(index_of(code));
        QTest::mousePress(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseRelease(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }
};

JsonObject all_with(const std::map<std::string, int>& changes) {
    JsonObject selection;
    // A full selection with 1 for each code that is not in `changes`: all_with({{"05", 0}}) has 11
    // entries, ten of them 1. Codes outside ALL_CODES are ignored.
    for (const auto& code : ALL_CODES) selection[code] = changes.count(code) ? changes.at(code) : 1;
    return selection;
}

TEST(DteTypeSelectionFrameTest, WithoutADefaultListsEveryTypeSelected) {
    Frame f;
    ASSERT_EQ(f.row_count(), 11);
    for (int i = 0; i < 11; ++i) {
        const auto code = ALL_CODES[static_cast<std::size_t>(i)];
        EXPECT_EQ(f.model()->index(i, 0).data().toString(), QString::fromUtf8("\u2705 ") + QString::fromStdString(code));
        EXPECT_EQ(f.model()->index(i, 2).data().toString(), "Seleccionado");
    }
    EXPECT_EQ(f.cell("03", 1), "Comprobante de crédito fiscal");
    EXPECT_EQ(f.header(0), "Codigo");
    EXPECT_EQ(f.header(1), "Tipo");
    EXPECT_EQ(f.header(2), "Estado");
    EXPECT_EQ(f.frame->get_selection(), all_with({}));
    // Building the frame fills in the default without calling the callback; only user actions are
    // to be reported.
    EXPECT_TRUE(f.reports.empty());
    fiscora::ui_testing::save_screenshot(f.frame.get(), "dte_type_selection_frame");
}

TEST(DteTypeSelectionFrameTest, LoadingAStoredSelectionOverlaysTheDefaultSilently) {
    Frame f;
    f.frame->load_selection(JsonObject{{"03", 0}});
    // Only "03" was given, so the other ten keep the 1 of the default. The text "No Seleccionado"
    // goes with the 0.
    for (const auto& code : ALL_CODES) EXPECT_EQ(f.shown_selected(code), code != "03") << code;
    EXPECT_EQ(f.cell("03", 0), QString::fromUtf8("\U0001F532 03"));
    EXPECT_EQ(f.cell("03", 2), "No Seleccionado");
    EXPECT_TRUE(f.reports.empty());
    fiscora::ui_testing::save_screenshot(f.frame.get(), "dte_type_selection_frame_loaded");

    // Values are whole numbers whatever their form; unknown codes are left out.
    f.frame->load_selection(JsonObject{{"01", "0"}, {"03", true}, {"05", 0.0}, {"99", 0}, {"14", "x"}});
    // "0" and 0.0 count as 0 and true as 1. "x" is no number, so 14 keeps its default of 1, and 99
    // adds neither an entry nor a row.
    EXPECT_EQ(f.frame->get_selection(), all_with({{"01", 0}, {"05", 0}}));
    EXPECT_FALSE(f.frame->get_selection().contains("99"));
    EXPECT_EQ(f.row_count(), 11);
    EXPECT_TRUE(f.reports.empty());

    // Loading nothing goes back to the default.
    f.frame->load_selection();
    // 01 and 05 are 1 again although nothing named them: a load starts from the default and not
    // from the selection before it.
    EXPECT_EQ(f.frame->get_selection(), all_with({}));
}

TEST(DteTypeSelectionFrameTest, ARowClickFlipsItAndAHeadingClickNothing) {
    Frame f;
    const QRect heading = f.tree()->header()->rect();
    // The heading is a widget of its own with its own viewport, so the tree's viewport would not
    // receive this click.
    QTest::mousePress(f.tree()->header()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, heading.center().y()));
    QTest::mouseRelease(f.tree()->header()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, heading.center().y()));
    // Empty space below the rows.
    QTest::mousePress(f.tree()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(20, f.tree()->viewport()->height() - 3));
    // Checks both clicks at once: neither the heading nor the empty space may flip a row or send a
    // report.
    EXPECT_EQ(f.frame->get_selection(), all_with({}));
    EXPECT_TRUE(f.reports.empty());

    f.click_row("05");
    EXPECT_FALSE(f.shown_selected("05"));
    ASSERT_EQ(f.reports.size(), 1u);
    // A report carries the whole selection and not just the changed code, so the receiver can
    // store it as it is.
    EXPECT_EQ(f.reports[0], all_with({{"05", 0}}));
    f.click_row("05");
    EXPECT_TRUE(f.shown_selected("05"));
    ASSERT_EQ(f.reports.size(), 2u);
    EXPECT_EQ(f.reports[1], all_with({}));
}

TEST(DteTypeSelectionFrameTest, ButtonsSetAllAndReportOnce) {
    Frame f;
    ASSERT_EQ(f.frame->buttons().size(), 2u);
    EXPECT_EQ(f.frame->buttons()[0]->text(), "Seleccionar todo");
    EXPECT_EQ(f.frame->buttons()[1]->text(), "Limpiar todo");
    QTest::mouseClick(f.frame->buttons()[1], Qt::LeftButton);
    // Eleven values change but one report comes, sent after the last change, as its zeros for all
    // codes show.
    ASSERT_EQ(f.reports.size(), 1u);
    for (const auto& code : ALL_CODES) {
        EXPECT_EQ(f.reports[0].at(code), 0) << code;
        EXPECT_FALSE(f.shown_selected(code));
    }
    QTest::mouseClick(f.frame->buttons()[0], Qt::LeftButton);
    ASSERT_EQ(f.reports.size(), 2u);
    EXPECT_EQ(f.reports[1], all_with({}));

    // With allow_clear_all false only the button that selects everything remains, at index 0.
    Frame no_clear("es", false);
    ASSERT_EQ(no_clear.frame->buttons().size(), 1u);
    EXPECT_EQ(no_clear.frame->buttons()[0]->text(), "Seleccionar todo");

    int pressed = 0;
    // The caller's list replaces both standard buttons, even though clearing is allowed here. The
    // second entry has no text, action or style: it still gets a button, with an empty text and
    // the style "secondary".
    Frame own("es", true,
              std::vector<DteTypeSelectionFrame::ActionButton>{{"Guardar", [&] { ++pressed; }, "success"},
                                                               {"", {}, ""}});
    ASSERT_EQ(own.frame->buttons().size(), 2u);
    EXPECT_EQ(own.frame->buttons()[0]->text(), "Guardar");
    EXPECT_EQ(own.frame->buttons()[1]->text(), "");
    EXPECT_EQ(own.frame->buttons()[1]->property("bootstyle").toString(), "secondary");
    QTest::mouseClick(own.frame->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    // A caller's button runs only its own action; the selection is not reported.
    EXPECT_TRUE(own.reports.empty());
}

TEST(DteTypeSelectionFrameTest, CallerDefaultAndEnglishTexts) {
    // The caller's default decides which rows exist as well as their state: three rows, with 05
    // listed but not selected.
    JsonObject purchases{{"03", 1}, {"05", 0}, {"14", 1}};
    Frame f("en", true, std::nullopt, purchases);
    EXPECT_EQ(f.frame->item_codes(), (std::vector<std::string>{"03", "05", "14"}));
    EXPECT_EQ(f.frame->get_selection(), purchases);
    EXPECT_EQ(f.cell("05", 2), "No Selected");
    EXPECT_EQ(f.cell("03", 2), "Selected");
    EXPECT_EQ(f.header(0), "Code");
    // The direct call reports just like a click on the row does: 05 goes from 0 to 1 and the full
    // selection is handed out.
    f.frame->toggle_item("05");
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0], (JsonObject{{"03", 1}, {"05", 1}, {"14", 1}}));

    // An empty default counts as none.
    Frame empty("es", true, std::nullopt, JsonObject{});
    // An empty selection would otherwise give a frame without rows, so it leads to the full list.
    EXPECT_EQ(empty.frame->item_codes(), ALL_CODES);
}

}  // namespace

int main(int argc, char** argv) { return fiscora::ui_testing::run(argc, argv); }
