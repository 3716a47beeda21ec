// Fonts of the windows, and the window side of the session (its font manager,
// the splash picture). Runs with the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>

#include "fiscora/font_manager.h"
#include "fiscora/security/kestrin_binding.h"
#include "fiscora/session.h"
#include "fiscora/session_window.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fixtures/scoped_env.h"

namespace fs = std::filesystem;
using fiscora::FontManager;
using fiscora::FontTuple;

namespace {

// Checks how FontManager turns size, weight and style names into shared font objects or plain
// tuples, and how the session supplies its font manager and splash picture. The font tests build
// their own managers; the session tests depend on the temporary project, home and data folders
// that main sets up before running them. g_project carries the project folder from main to the
// splash test, which looks for the icon there.
fs::path g_project;

TEST(FontManagerTest, NamedSizesTruncateTheProduct) {
    struct Case {
        int base;
        const char* size;
        int points;
    };
    // Expected points are written out, so a changed factor or rounding shows up. For example,
    // xxlarge doubles the base, 11 to 22 and 10 to 20, while small gives 9 and 8.
    const Case cases[] = {
        {11, "tiny", 8},   {11, "small", 9},  {11, "normal", 11}, {11, "medium", 12},
        {11, "large", 14}, {11, "xlarge", 17}, {11, "xxlarge", 22},
        {10, "tiny", 7},   {10, "small", 8},  {10, "medium", 11}, {10, "xxlarge", 20},
    };
    for (const auto& c : cases) {
        FontManager fonts("Segoe UI", c.base);
        EXPECT_EQ(fonts.get_font(c.size)->pointSize(), c.points) << "base " << c.base << ' ' << c.size;
        EXPECT_EQ(fonts.get_font_tuple(c.size).size, c.points) << "base " << c.base << ' ' << c.size;
    }
}

TEST(FontManagerTest, UnknownNamesAreRefusedWithTheAllowedList) {
    FontManager fonts;
    struct Case {
        const char* size;
        const char* weight;
        const char* style;
        const char* message;
    };
    // The messages are compared word for word, including the order of the allowed names.
    const Case cases[] = {
        {"huge", "normal", "normal",
         "Invalid size 'huge'. Must be one of ['tiny', 'small', 'normal', 'medium', 'large', 'xlarge', 'xxlarge']"},
        {"normal", "heavy", "normal", "Invalid weight 'heavy'. Must be one of ['normal', 'bold']"},
        {"normal", "normal", "oblique", "Invalid style 'oblique'. Must be one of ['normal', 'italic']"},
        // The size is checked first.
        {"huge", "heavy", "oblique",
         "Invalid size 'huge'. Must be one of ['tiny', 'small', 'normal', 'medium', 'large', 'xlarge', 'xxlarge']"},
    };
    for (const auto& c : cases) {
        try {
            fonts.get_font(c.size, c.weight, c.style);
            // Reached only when get_font returned normally. An exception of another type passes
            // the handler below and fails the test as well.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(FontManagerTest, EqualRequestsShareOneObject) {
    FontManager fonts;
    auto body = fonts.get_font();
    // Equality here means the same object, not just an equal font: spelling out the defaults must
    // lead to the same shared entry as leaving them out.
    EXPECT_EQ(fonts.get_font("normal", "normal", "normal", false, ""), body);
    EXPECT_EQ(fonts.get_body_font(), body);
    EXPECT_EQ(fonts.get_label_font(), fonts.get_button_font());
    EXPECT_NE(fonts.get_title_font(false), fonts.get_title_font());
    EXPECT_NE(fonts.get_font("normal", "bold"), body);

    auto title = fonts.get_title_font();
    EXPECT_EQ(title->family().toStdString(), "Segoe UI");
    // The xlarge size for the default base of 11; the link font below uses small, which is 9.
    EXPECT_EQ(title->pointSize(), 17);
    EXPECT_TRUE(title->bold());
    EXPECT_TRUE(title->underline());
    auto link = fonts.get_link_font();
    EXPECT_EQ(link->pointSize(), 9);
    EXPECT_TRUE(link->underline());
    EXPECT_FALSE(link->bold());
    EXPECT_TRUE(fonts.get_font("normal", "normal", "italic")->italic());
}

TEST(FontManagerTest, UpdatesGiveNewObjectsAndKeepOldOnes) {
    FontManager fonts;
    auto before = fonts.get_body_font();
    // Fonts already handed out are not changed: `before` stays at 11 points. Whoever holds one has
    // to ask again to get the new size.
    fonts.update_base_size(14);
    auto after = fonts.get_body_font();
    EXPECT_NE(after, before);
    EXPECT_EQ(after->pointSize(), 14);
    EXPECT_EQ(before->pointSize(), 11);
    EXPECT_EQ(fonts.get_base_size(), 14);

    fonts.update_base_family("Arial");
    EXPECT_EQ(fonts.get_base_family(), "Arial");
    EXPECT_EQ(fonts.get_heading_font()->family().toStdString(), "Arial");
    // The code font keeps its own family when the base family changes, but its size follows the
    // base, here 14.
    EXPECT_EQ(fonts.get_code_font()->family().toStdString(), "Consolas");
    EXPECT_EQ(fonts.get_code_font()->pointSize(), 14);
}

TEST(FontManagerTest, TupleForms) {
    FontManager fonts;
    EXPECT_EQ(fonts.get_font_tuple(), (FontTuple{"Segoe UI", 11, std::nullopt}));
    EXPECT_EQ(fonts.get_font_tuple("small", "bold", "normal", true), (FontTuple{"Segoe UI", 9, "bold underline"}));
    // The style words come in a fixed order, bold, italic, underline, and the whole part is
    // nullopt when none applies.
    EXPECT_EQ(fonts.get_font_tuple("large", "bold", "italic", true, "Arial"),
              (FontTuple{"Arial", 14, "bold italic underline"}));
    // Unlike get_font, the tuple form accepts an unknown weight and just adds no word for it. An
    // unknown size does throw, but as out_of_range and not invalid_argument.
    EXPECT_EQ(fonts.get_font_tuple("normal", "heavy"), (FontTuple{"Segoe UI", 11, std::nullopt}));
    EXPECT_THROW(fonts.get_font_tuple("huge"), std::out_of_range);
}

TEST(SessionWindowTest, SessionOwnsOneFontManager) {
    auto& session = fiscora::Session::instance();
    FontManager& fonts = session.font_manager();
    EXPECT_EQ(&fonts, &fiscora::Session::instance().font_manager());
    EXPECT_EQ(fonts.get_base_family(), "Segoe UI");
    EXPECT_EQ(fonts.get_base_size(), 11);
}

TEST(SessionWindowTest, SplashPicture) {
    auto& session = fiscora::Session::instance();
    const fs::path cached = fiscora::CACHE_DIR() / "splash_optimized.png";
    // A damaged rendering gives no picture, although a good icon exists.
    fiscora::fixtures::write_file(cached.string(), "\x89PNG damaged");
    ASSERT_EQ(session.ICON_PHOTO_PATH(), g_project / "assets/icons/app-icon-photo-hq.png");
    EXPECT_FALSE(fiscora::get_splash_photo_image(session));

    QImage rendering(7, 5, QImage::Format_RGB32);
    rendering.fill(Qt::darkBlue);
    ASSERT_TRUE(rendering.save(QString::fromStdString(cached.string()), "PNG"));
    auto picture = fiscora::get_splash_photo_image(session);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size(), QSize(7, 5));

    fs::remove(cached);
    // The picture loaded above is kept by the session, so it survives the removal of its file. The
    // earlier failure was not kept, or the second call could not have succeeded.
    auto kept = fiscora::get_splash_photo_image(session);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), QSize(7, 5));

    // Without a rendering the picture icon is loaded.
    auto icon = fiscora::load_splash_picture(session.splash_picture_path());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), QSize(3, 3));
    EXPECT_FALSE(fiscora::load_splash_picture(std::nullopt));
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is constructed, since Qt chooses its platform plugin at that
    // point.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);

    // Deletes the whole tree when main returns. It is declared before `home`, so the environment
    // variable is restored first.
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    g_project = root / "project";
    fs::create_directories(root / "home");
    fs::create_directories(g_project / "src" / "fiscora");
    fs::create_directories(g_project / "assets" / "icons");
    QImage icon(3, 3, QImage::Format_RGB32);
    icon.fill(Qt::white);
    icon.save(QString::fromStdString((g_project / "assets/icons/app-icon-photo-hq.png").string()), "PNG");

    fiscora::fixtures::ScopedEnv home("HOME", (root / "home").string());
    // The overrides have to be in place before the first test asks for the session, whose paths
    // depend on them.
    fiscora::runtime::set_override_for_tests({g_project, std::nullopt});
    fiscora::set_data_path_for_tests(root / "data");
    // This folder is never created, so no library can be loaded from there.
    fiscora::kestrin::set_library_path_for_tests(root / "no-such-folder" / "libkestrin.so");

    // The result is held back so that the overrides can be cleared before main returns it.
    const int result = RUN_ALL_TESTS();
    fiscora::runtime::clear_override_for_tests();
    fiscora::kestrin::reset_for_tests();
    return result;
}
