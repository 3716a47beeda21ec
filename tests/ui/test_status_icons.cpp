// The status guide window, window icons and the program logo.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "fiscora/utils/dte_icons.h"
#include "fiscora/views/emoji_guide.h"
#include "fiscora/views/icon_utils.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/text_store.h"
#include "ui_test_env.h"

namespace fs = std::filesystem;
namespace ui = fiscora::ui_testing;

namespace {

// The expected texts come from emoji_guide_rows() for the same context, so the loop checks that
// the window shows what that function returns, in the same order. The literal counts, 11 and 12,
// are what notices a row gained or lost in both places.
TEST(EmojiGuideTest, BrowserAndImportGuidesListTheirRows) {
    auto& texts = fiscora::testing::fresh_text_store("es");
    QWidget parent;
    parent.resize(900, 600);
    parent.show();
    struct Case {
        const char* context;
        int rows;
    };
    for (const Case& c : {Case{"dte", 11}, Case{"insert", 12}}) {
        // QPointer turns null by itself when the window is destroyed, which is what the last
        // expectation of the loop body reads. A plain pointer would dangle there.
        QPointer<fiscora::EmojiGuideWindow> guide =
            fiscora::open_emoji_guide(&parent, texts, &fiscora::Session::instance(), c.context);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(guide));
        EXPECT_EQ(guide->windowTitle(), QString::fromUtf8("\u2139\uFE0F Guía de Estados"));
        EXPECT_EQ(guide->size(), QSize(450, 550));
        EXPECT_EQ(guide->windowModality(), Qt::ApplicationModal);
        QTreeWidget* list = guide->list();
        // Stops the test on a wrong count, because topLevelItem(i) returns null past the end and
        // the loop below dereferences it.
        ASSERT_EQ(list->topLevelItemCount(), c.rows) << c.context;
        const auto rows = fiscora::emoji_guide_rows(texts, c.context);
        for (int i = 0; i < c.rows; ++i) {
            EXPECT_EQ(list->topLevelItem(i)->text(0).toStdString(), rows[i].emoji);
            EXPECT_EQ(list->topLevelItem(i)->text(1).toStdString(), rows[i].description);
        }
        EXPECT_EQ(list->headerItem()->text(0), "Emoji");
        EXPECT_EQ(list->headerItem()->text(1), "Description");
        ui::save_screenshot(guide, std::string("emoji_guide_") + c.context);
        QTest::mouseClick(guide->findChild<QPushButton*>("emoji_guide_close"), Qt::LeftButton);
        // A deleteLater() takes effect when its DeferredDelete event is delivered. Sending that
        // event type for all receivers of this thread delivers it now, without running an event
        // loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(guide) << "closing destroys the guide";
    }
}

TEST(WindowIconTest, PictureIconIsSetOnlyWhenItsFileExists) {
    const fs::path icons = ui::test_root() / "icons-test";
    fs::create_directories(icons);
    // One solid colour lets a single sampled pixel identify the picture.
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(QColor("#4582ec"));
    picture.save(QString::fromStdString((icons / "app-icon-photo-hq.png").string()));

    fiscora::testing::LogCapture log({"fiscora.icon_utils"});
    QWidget missing;
    fiscora::apply_icon_to_window(&missing, icons / "no-such.png", icons / "app-logo.ico");
    // A widget without an icon of its own reports the application's icon, or a null one if there
    // is none, so either result means that nothing was set.
    EXPECT_TRUE(missing.windowIcon().cacheKey() == QApplication::windowIcon().cacheKey() ||
                missing.windowIcon().isNull());
    EXPECT_TRUE(log.messages().empty()) << "a missing file logs nothing";

    QWidget window;
    QWidget other;
    fiscora::apply_icon_to_window(&window, icons / "app-icon-photo-hq.png");
    ASSERT_FALSE(window.windowIcon().isNull());
    // Asks for the source size, 32 by 32, and samples the middle, away from the edges.
    EXPECT_EQ(window.windowIcon().pixmap(32, 32).toImage().pixelColor(16, 16), QColor("#4582ec"));
    EXPECT_TRUE(other.windowIcon().isNull() || other.windowIcon().cacheKey() != window.windowIcon().cacheKey())
        << "only that window gets it";

    // The empty path and the missing file are passed over, so the third entry is returned. With no
    // existing entry the result is nullopt.
    EXPECT_EQ(fiscora::first_existing_path({"", icons / "none.png", icons / "app-icon-photo-hq.png"}),
              icons / "app-icon-photo-hq.png");
    EXPECT_EQ(fiscora::first_existing_path({"", icons / "none.png"}), std::nullopt);
}

// The fallback is rendered first, while no logo file exists, and the picture afterwards into the
// same holder and layout.
TEST(AppLogoTest, LogoIsResizedOrReplacedByTheFallbackSymbol) {
    auto& session = fiscora::Session::instance();
    const fs::path logo = session.IMAGES_PATH / "icons" / "app-logo.png";
    // Removing a file that is not there returns false and does not throw, so this works whether or
    // not a logo exists.
    fs::remove(logo);
    fiscora::testing::LogCapture log({"fiscora.icon_utils"});
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    QLabel* fallback = fiscora::render_app_logo(&holder, layout, session);
    EXPECT_EQ(fallback->text(), QString::fromUtf8("\U0001F5A5"));
    EXPECT_EQ(fallback->font().pointSize(), 60);
    EXPECT_EQ(layout->count(), 3) << "20 pixels above, the label, 15 below";
    EXPECT_EQ(log.starting_with("render_app_logo: could not load logo: ").size(), 1u);
    holder.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
    ui::save_screenshot(&holder, "app_logo_fallback");
    // Checked again because the application's style sheet is applied to the label by the time it
    // is shown, and could change the font that was set before.
    EXPECT_EQ(fallback->font().pointSize(), 60) << "the style sheet keeps the label's own font";

    fs::create_directories(logo.parent_path());
    QImage picture(400, 400, QImage::Format_ARGB32);
    picture.fill(Qt::white);
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 200; ++x) picture.setPixelColor(x, y, Qt::black);
    ASSERT_TRUE(picture.save(QString::fromStdString(logo.string())));
    std::vector<QPixmap> keep;
    QLabel* label = fiscora::render_app_logo(&holder, layout, session, {.size = QSize(100, 100)}, &keep);
    ASSERT_EQ(keep.size(), 1u);
    EXPECT_EQ(label->pixmap().size(), QSize(100, 100));
    // Smooth shrinking averages areas: the left half stays black, the right white.
    const QImage shrunk = keep[0].toImage();
    // The picture shrinks from 400 to 100 pixels, so its edge at x = 200 lands at x = 50. Column
    // 20 stems from about x = 80, which is black, and column 80 from about x = 320, which is
    // white.
    EXPECT_EQ(shrunk.pixelColor(20, 50), QColor(Qt::black));
    EXPECT_EQ(shrunk.pixelColor(80, 50), QColor(Qt::white));
    // The images folder belongs to the shared session, so a logo left here would still be found by
    // later code in this process.
    fs::remove(logo);
}

}  // namespace

// The tests need the offscreen application, the temporary session folders and test_root(), which
// run() prepares before it starts them.
int main(int argc, char** argv) { return ui::run(argc, argv); }
