// The shared dialogs, driven with clicks and keys offscreen; each one is also
// saved as a screenshot.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "fiscora/models/translations_model.h"
#include "fiscora/utils/platform/platform_config_manager.h"
#include "fiscora/views/base_geometry_mixin.h"
#include "fiscora/views/messagebox_utils.h"
#include "fixtures/text_store.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;
using fiscora::MessageBoxUtils;
using fiscora::MessageDialog;
namespace ui = fiscora::ui_testing;

namespace {

// Finds a button by its exact label, or returns null so that the caller can assert on it with its
// own context.
QPushButton* button_with_text(QWidget* window, const QString& text) {
    for (auto* button : window->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// Runs `action` on the dialog named `name` once it is open.
void on_dialog(const QString& name, std::function<void(QWidget*)> action) {
    // Must be queued before the call that opens the dialog, because that call blocks until the
    // dialog is closed. Name and action are copied into the callback, as on_dialog has long
    // returned when it runs. The action has to close the dialog, or the blocked call does not come
    // back.
    ui::when_idle([name, action] {
        QWidget* dialog = ui::shown_window(name);
        if (dialog == nullptr) {
            ADD_FAILURE() << name.toStdString() << " is not open";
            return;
        }
        // A failed ASSERT leaves only this callback, not the test that queued it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        action(dialog);
    });
}

TEST(MessageBoxUtilsTest, ParametrizedDialogAnswersThePressedLabelOrNothing) {
    const std::vector<std::string> buttons{"Cancelar:secondary", "Eliminar todo:danger"};
    on_dialog("message_dialog", [](QWidget* dialog) {
        ui::save_screenshot(dialog, "parametrized_dialog");
        QPushButton* danger = button_with_text(dialog, "Eliminar todo");
        ASSERT_NE(danger, nullptr);
        EXPECT_EQ(danger->property("bootstyle").toString(), "danger");
        QTest::mouseClick(danger, Qt::LeftButton);
    });
    EXPECT_EQ(MessageBoxUtils::show_parametrized_dialog("Lista de remitentes",
                                                        "¿Desea eliminar todos los remitentes de la lista?", buttons,
                                                        MessageDialog::Icon::warning),
              std::optional<std::string>("Eliminar todo"));

    // Closing without pressing a button answers nullopt, which callers can tell apart from every
    // label.
    on_dialog("message_dialog", [](QWidget* dialog) { dialog->close(); });
    EXPECT_EQ(MessageBoxUtils::show_parametrized_dialog("Lista", "¿Eliminar?", buttons), std::nullopt);
}

TEST(MessageBoxUtilsTest, PlainQuestionIsYesOnlyWhenYesIsPressed) {
    on_dialog("message_dialog", [](QWidget* dialog) {
        ui::save_screenshot(dialog, "question_dialog");
        // No comes first, yes second.
        EXPECT_EQ(dialog->findChild<QPushButton*>("message_button_0")->text(), "No");
        QTest::mouseClick(dialog->findChild<QPushButton*>("message_button_1"), Qt::LeftButton);
    });
    EXPECT_TRUE(MessageBoxUtils::show_question_dialog("Salir", "¿Desea salir sin guardar los cambios?"));
    // Dismissing the question counts as no, whether the window is closed or Escape is pressed, so
    // a confirmed action needs an explicit yes.
    on_dialog("message_dialog", [](QWidget* dialog) { dialog->close(); });
    EXPECT_FALSE(MessageBoxUtils::show_question_dialog("Salir", "¿Desea salir?"));
    on_dialog("message_dialog", [](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    EXPECT_FALSE(MessageBoxUtils::show_question_dialog("Salir", "¿Desea salir?", nullptr, 50, false, {}, "Sí", "No"));
}

// The text area follows the number of lines within limits: the 20-line message is cut to 8 visible
// lines and the single line is raised to 5. The long case closes the window and the short one
// presses yes, so both answers are covered.
TEST(MessageBoxUtilsTest, ScrollableQuestionIsFiveToEightLinesHighAndClosingAnswersNo) {
    QWidget parent;
    parent.resize(900, 600);
    parent.show();
    QString twenty;
    // The month is i % 9 + 1, which stays a single digit behind the fixed 0: row 1 gives 02, row 9
    // gives 01 and row 20 gives 03.
    for (int i = 1; i <= 20; ++i) twenty += QString("Fila %1: documento duplicado en el período 2025-0%2\n").arg(i).arg(i % 9 + 1);
    // Removes the last newline, which would otherwise add an empty 21st line.
    twenty.chop(1);
    struct Case {
        QString message;
        int lines;
        bool press_yes;
    };
    for (const Case& c : {Case{twenty, 8, false}, Case{"Una sola línea", 5, true}}) {
        int text_height = 0;
        // Capturing by reference is sound here because the dialog call below blocks, so `c` and
        // `text_height` are still alive when the callback runs.
        on_dialog("question_dialog", [&](QWidget* dialog) {
            auto* text = dialog->findChild<QTextEdit*>("question_text");
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->property("lines").toInt(), c.lines);
            // Measured while the dialog is open and compared after it has closed, since the widget
            // no longer has to exist by then.
            text_height = text->viewport()->height();
            EXPECT_TRUE(text->isReadOnly());
            ui::save_screenshot(dialog, c.lines == 8 ? "question_scroll_long" : "question_scroll_short");
            if (c.press_yes) {
                // Yes stands left of No at the right end of the bar.
                auto* yes = dialog->findChild<QPushButton*>("question_yes");
                auto* no = dialog->findChild<QPushButton*>("question_no");
                EXPECT_LT(yes->x(), no->x());
                QTest::mouseClick(yes, Qt::LeftButton);
            } else {
                dialog->close();
            }
        });
        // The callback changes only the width, so the height checked below is still the one
        // derived from the line count.
        const bool answer = MessageBoxUtils::show_question_dialog("Filas incompletas", c.message, &parent, 70, true,
                                                                  [](QDialog* d) { d->resize(720, d->height()); });
        EXPECT_EQ(answer, c.press_yes) << c.lines;
        // The visible text area holds the lines and its 6-pixel margins.
        const int spacing = QFontMetrics(qApp->font()).lineSpacing();
        // With a line spacing of 17, for example, 8 lines should take 8 * 17 + 12 = 148 pixels,
        // give or take 17 / 2 = 8. Half a line of tolerance absorbs rounding but not a missing
        // line.
        EXPECT_NEAR(text_height, c.lines * spacing + 12, spacing / 2) << c.lines << " lines high";
    }
}

// Offers the dialog three kinds of path: a folder, a program and a plain text file. Only the
// program may be accepted.
class UnrarDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts = &fiscora::testing::fresh_text_store("es");
        folder = ui::test_root() / "tools";
        fs::create_directories(folder);
        tool = folder / "unrar";
        plain = folder / "notes.txt";
        fiscora::fixtures::write_file(tool.string(), "#!/bin/sh\nexit 0\n", true);
        fiscora::fixtures::write_file(plain.string(), "not a program\n");
        // The stored path lives in the platform configuration, not in the fixture, so it is
        // removed to let each test start without one.
        fiscora::PlatformConfigManager().delete_value("unrar_tool_path");
    }

    // Types `path`, presses save and answers the error that must follow.
    static void expect_refused(QWidget* dialog, const QString& path, const QString& error_text,
                               const std::string& screenshot = {}) {
        dialog->findChild<QLineEdit*>("unrar_path_entry")->setText(path);
        bool error_seen = false;
        // Queued before the click on save, because the click opens a second modal dialog on top of
        // the first and returns only when that one is closed. This also keeps the captured
        // references valid.
        ui::when_idle([&] {
            QWidget* error = nullptr;
            // Two dialogs are open at this point, so the error is picked out by its object name
            // and visibility.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == "message_dialog" && w->isVisible()) error = w;
            }
            ASSERT_NE(error, nullptr);
            // Stays false if no error box turns up, and the check after the click then reports
            // which path was wrongly let through.
            error_seen = true;
            EXPECT_EQ(error->findChild<QLabel*>("message_text")->text(), error_text);
            if (!screenshot.empty()) ui::save_screenshot(error, screenshot);
            QTest::mouseClick(error->findChild<QPushButton*>("message_button_0"), Qt::LeftButton);
        });
        QTest::mouseClick(dialog->findChild<QPushButton*>("unrar_save"), Qt::LeftButton);
        EXPECT_TRUE(error_seen) << path.toStdString();
        EXPECT_TRUE(dialog->isVisible()) << "the dialog stays open";
        EXPECT_EQ(dialog->findChild<QLineEdit*>("unrar_path_entry")->text(), path) << "the entry stays as typed";
    }

    fiscora::TranslationsModel* texts = nullptr;
    fs::path folder, tool, plain;
};

TEST_F(UnrarDialogTest, OnlyAnExecutableFileIsStoredAndAnswered) {
    on_dialog("unrar_path_dialog", [&](QWidget* dialog) {
        ui::save_screenshot(dialog, "unrar_dialog");
        // Blanks alone count as no path at all and get their own message. A folder exists but is
        // not a file, so it gets the same message as a missing one.
        expect_refused(dialog, "   ", "Por favor, especifique una ruta de archivo.", "unrar_error");
        expect_refused(dialog, QString::fromStdString(folder.string()),
                       "El archivo especificado no existe o no es válido.");
        // An existing file that is not a program is refused too: the mail ingestion runs it.
        expect_refused(dialog, QString::fromStdString(plain.string()),
                       "El archivo especificado no existe o no es válido.");
        // A relative path is shown and stored in full.
        const fs::path relative = fs::relative(tool, fs::current_path());
        // The two leading blanks check trimming as well: the label below must show the full path
        // without them, and it must do so before save is pressed.
        dialog->findChild<QLineEdit*>("unrar_path_entry")->setText("  " + QString::fromStdString(relative.string()));
        EXPECT_EQ(dialog->findChild<QLabel*>("unrar_resolved_path")->text().toStdString(), tool.string());
        // The accepted path closes the dialog, which lets the blocked call below return its
        // answer.
        QTest::mouseClick(dialog->findChild<QPushButton*>("unrar_save"), Qt::LeftButton);
    });
    const auto answer = MessageBoxUtils::show_unrar_path_dialog(nullptr, texts, &fiscora::Session::instance());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, tool);
    // The value is read through a new configuration object, so what is checked is the stored path
    // and not just the returned one.
    EXPECT_EQ(fiscora::PlatformConfigManager().get_value("unrar_tool_path"), tool.string());
}

TEST_F(UnrarDialogTest, SkipAnswersNothingAndKeepsTheStoredPath) {
    fiscora::PlatformConfigManager().set_value("unrar_tool_path", tool.string());
    on_dialog("unrar_path_dialog", [&](QWidget* dialog) {
        auto* entry = dialog->findChild<QLineEdit*>("unrar_path_entry");
        EXPECT_EQ(entry->text().toStdString(), tool.string()) << "the stored path is offered";
        // A different path is typed before skipping, to show that the entry's text is dropped and
        // not stored.
        entry->setText(QString::fromStdString(plain.string()));
        QTest::mouseClick(dialog->findChild<QPushButton*>("unrar_skip"), Qt::LeftButton);
    });
    EXPECT_EQ(MessageBoxUtils::show_unrar_path_dialog(nullptr, texts, nullptr), std::nullopt);
    // Closing the window is treated like skip: no answer, and the stored path stays.
    on_dialog("unrar_path_dialog", [](QWidget* dialog) { dialog->close(); });
    EXPECT_EQ(MessageBoxUtils::show_unrar_path_dialog(nullptr, texts, nullptr), std::nullopt);
    EXPECT_EQ(fiscora::PlatformConfigManager().get_value("unrar_tool_path"), tool.string());
}

TEST_F(UnrarDialogTest, TextsInTheStoresLanguageOrSpanishWithoutAStore) {
    texts->set_language("en");
    // The dialogs are only constructed, not run, so their texts can be read without a callback to
    // close them.
    fiscora::UnrarPathDialog english(nullptr, texts, nullptr);
    EXPECT_EQ(english.windowTitle(), "Configure RAR Extraction Tool");
    EXPECT_EQ(english.findChild<QPushButton*>("unrar_skip")->text(), "Skip");
    // Without a store the texts are Spanish, even though the store used just above is set to
    // English.
    fiscora::UnrarPathDialog spanish(nullptr, nullptr, nullptr);
    EXPECT_EQ(spanish.windowTitle(), "Configurar Herramienta de Extracción RAR");
    EXPECT_TRUE(spanish.findChild<QLabel*>("unrar_message")->text().startsWith("Para extraer comprobantes"));

    using fiscora::HostSystem;
    using Filters = std::vector<std::pair<std::string, std::string>>;
    // Only Windows gets a filter for programs, placed ahead of the one for all files. The labels
    // follow the same rule as the dialog: Spanish for a null store, otherwise the store's
    // language.
    EXPECT_EQ(fiscora::unrar_file_filters(HostSystem::Linux, nullptr), (Filters{{"Todos los archivos", "*.*"}}));
    EXPECT_EQ(fiscora::unrar_file_filters(HostSystem::MacOS, texts), (Filters{{"All files", "*.*"}}));
    EXPECT_EQ(fiscora::unrar_file_filters(HostSystem::Windows, texts),
              (Filters{{"Executables", "*.exe"}, {"All files", "*.*"}}));
}

TEST(StatusExplanationTest, RegisteredCodeOpensTheWindowRightOfTheParentsCentre) {
    auto& texts = fiscora::testing::fresh_text_store("es");
    fiscora::BaseGeometryMixin view(&fiscora::Session::instance());
    QWidget parent;
    parent.setGeometry(20, 30, 760, 560);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    // This window does not block: the call returns it while it is open, and the test goes on with
    // it. The QPointer shows later whether closing deleted it.
    QPointer<QDialog> window = MessageBoxUtils::show_status_explanation_dialog(
        "invalidated", &parent, texts, fiscora::Session::instance().font_manager(), {}, &view, true);
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_TRUE(window->findChild<QLabel*>("status_title")->text().startsWith("INVALIDATED - "));
    EXPECT_EQ(window->findChild<QLabel*>("status_emoji")->text(), QString::fromUtf8("\U0001F6AB"));
    EXPECT_NE(window->findChild<QLabel*>("status_return_invalidated"), nullptr);
    EXPECT_FALSE(window->findChild<QTextEdit*>("status_details")->toPlainText().isEmpty());
    const QRect p = parent.geometry();
    // For this parent the corner is x = 20 + 380 - 250 = 150 and y = 30 + 280 - 200 = 110. The
    // lower limit of 0 matters for small parents near the screen edge: one 400 wide at x 0 would
    // give -50, which becomes 0.
    EXPECT_EQ(window->geometry().topLeft(), QPoint(std::max(0, p.x() + p.width() / 2 - 250), std::max(0, p.y() + p.height() / 2 - 200)));
    EXPECT_EQ(window->size(), QSize(600, 400));
    ui::save_screenshot(window, "status_explanation");
    QTest::mouseClick(window->findChild<QPushButton*>("status_close"), Qt::LeftButton);
    // Handles the pending deferred deletion by hand, as no event loop is running; closing the
    // window must delete it and not just hide it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window);
}

TEST(StatusExplanationTest, UnregisteredCodeShowsTheInformationBox) {
    auto& texts = fiscora::testing::fresh_text_store("es");
    QString shown;
    on_dialog("message_dialog", [&](QWidget* box) {
        shown = box->findChild<QLabel*>("message_text")->text();
        ui::save_screenshot(box, "status_info_box");
        box->close();
    });
    // The box blocks, so `shown` is filled before this returns. Null tells the caller that no
    // explanation window exists.
    EXPECT_EQ(MessageBoxUtils::show_status_explanation_dialog("waiting", nullptr, texts,
                                                              fiscora::Session::instance().font_manager()),
              nullptr);
    // The code goes in as "waiting" and is shown in capitals, as in the title of the explanation
    // window.
    EXPECT_EQ(shown, "No se encontró información detallada para el estado: WAITING");
}

TEST(CallInMainThreadTest, WorkerGetsTheAnswerComputedOnTheUiThread) {
    QWidget root;
    std::optional<int> answer;
    // Starts with a value, so that nullopt at the end proves that the failed call assigned it.
    std::optional<int> failed = 1;
    // Atomic because the worker sets it while the UI thread polls it. The other results are plain
    // variables, read only after join().
    std::atomic<bool> done{false};
    bool ran_on_ui_thread = false;
    std::thread worker([&] {
        answer = MessageBoxUtils::call_in_main_thread(&root, [&] {
            ran_on_ui_thread = QThread::currentThread() == qApp->thread();
            return 42;
        });
        // An exception in the callable does not reach the worker; it arrives there as nullopt.
        failed = MessageBoxUtils::call_in_main_thread(&root, []() -> int { throw std::runtime_error("boom"); });
        done = true;
    });
    while (!done) QCoreApplication::processEvents();
    // Joined only after the event loop above has seen `done`. Joining first would deadlock: the
    // worker waits for the UI thread to run its callable, and the UI thread would be waiting for
    // the worker.
    worker.join();
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(ran_on_ui_thread);
    EXPECT_EQ(failed, std::nullopt);
    // On the UI thread the call runs at once.
    EXPECT_EQ(MessageBoxUtils::call_in_main_thread(&root, [] { return std::string("here"); }), "here");
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
