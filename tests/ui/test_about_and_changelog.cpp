// The About window and the What's-new window.
#include <gtest/gtest.h>

#include <filesystem>

#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include "fiscora/session.h"
#include "fiscora/views/about_of_view.h"
#include "fiscora/views/changelog_view.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "ui_test_env.h"

using namespace fiscora;
namespace ui = fiscora::ui_testing;

namespace {

// The rule tests call the splitting, grouping and wrap-width functions on plain values, while the
// window tests build the real widgets under a QMainWindow that is never shown. Widgets are looked
// up by object name, so renaming one in a view breaks these tests even if the window looks the
// same. texts_named returns the texts of the labels sharing a name, and the expected lists fix
// their order as well. Where the About buttons are clicked, its ask and open_url hooks are first
// replaced by lambdas, so no dialog or browser opens.
QStringList texts_named(QWidget* window, const QString& name) {
    QStringList out;
    for (QLabel* label : window->findChildren<QLabel*>(name)) out << label->text();
    return out;
}

TEST(ChangelogRules, SplittingSortsFeaturesAndDropsWhatCannotBeShown) {
    const ChangelogSplit split = split_change_log(json_text::parse(R"([
        " texto ", "", 7,
        {"feature":"Dos","description":"segunda","index":2},
        {"feature":"","description":"sin nombre","index":1},
        {"feature":"Equis","description":"tercera","index":"x"},
        {"feature":"Anexos","index":null,"description":"general"},
        {"feature":"Nada"}])"));
    ASSERT_EQ(split.features.size(), 3u);
    EXPECT_EQ(split.features[0].title, "New feature");
    EXPECT_EQ(split.features[1].title, "Dos");
    EXPECT_EQ(split.features[2].title, "Equis");
    ASSERT_EQ(split.changes.size(), 2u);
    EXPECT_EQ(split.changes[0].description, "texto");
    EXPECT_EQ(split.changes[1].feature, "Anexos");
    // Input that is valid JSON but not a list gives an empty result instead of an error.
    EXPECT_TRUE(split_change_log(json_text::parse(R"({"a":1})")).changes.empty());
}

// Five changes fall into three groups in the order their names first appear: Anexos, Libros,
// unnamed. The later "a2" joins the first group and does not open a fourth, and the unnamed group
// gets no special place.
TEST(ChangelogRules, GroupsFollowFirstOccurrence) {
    const auto groups = group_changes({{"Anexos", "a1"}, {"Libros", "l1"}, {"", "g1"}, {"Anexos", "a2"}, {"", "g2"}});
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].feature, "Anexos");
    EXPECT_EQ(groups[0].descriptions, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(groups[1].feature, "Libros");
    EXPECT_EQ(groups[2].descriptions, (std::vector<std::string>{"g1", "g2"}));
    const auto none = group_changes({});
    // No changes at all still give one unnamed group holding a placeholder sentence, so the window
    // has something to list.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].feature, "");
    EXPECT_EQ(none[0].descriptions,
              std::vector<std::string>{"No hay cambios adicionales para mostrar en esta versión."});
}

// data_ is constructed before SetUp runs, so the text store is made with the test's store
// environment in place. root is declared last and destroyed first, taking any window still
// parented to it along while the texts and data exist.
class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override { texts_ = &fiscora::testing::fresh_text_store("es"); }
    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    QMainWindow root;
};

TEST_F(WindowsTest, WhatsNewWithTextsOnlyHasNoCardsAndOneGroup) {
    auto* view = new ChangelogView(&root, Session::instance(), *texts_, "1.1.0.0",
                                   json_text::parse(R"(["uno","dos"])"), "patch");
    EXPECT_EQ(view->windowTitle(), "Novedades de Fiscora 1.1.0.0");
    EXPECT_EQ(texts_named(view, "changelog_header"), QStringList{"¡Descubre lo nuevo en Fiscora 1.1.0.0!"});
    EXPECT_EQ(texts_named(view, "changelog_subtitle"), QStringList{"Cambios y mejoras incluidas en esta versión:"});
    // The view was built with "patch" but reports "minor".
    EXPECT_EQ(view->release_type(), "minor");
    // Plain texts produce no features, so there are no cards and no line to set them off, and
    // their single unnamed group has no badge.
    EXPECT_TRUE(view->findChildren<QWidget*>("changelog_card").isEmpty());
    EXPECT_EQ(view->findChild<QWidget*>("changelog_line"), nullptr);
    EXPECT_TRUE(texts_named(view, "changelog_badge").isEmpty());
    EXPECT_EQ(texts_named(view, "changelog_change"), (QStringList{"uno", "dos"}));
    // The parent would keep the window until the end of the test, so it goes before the next one
    // is built.
    delete view;

    // An empty list reaches the window as the placeholder sentence that group_changes supplies.
    auto* empty = new ChangelogView(&root, Session::instance(), *texts_, "1.1.0.0", JsonArray{}, "minor");
    EXPECT_EQ(texts_named(empty, "changelog_change"),
              QStringList{"No hay cambios adicionales para mostrar en esta versión."});
    delete empty;
}

TEST_F(WindowsTest, WhatsNewCardsInOrderThenBadgedGroupsAndStartCloses) {
    // The two entries with an index become cards sorted 1, 2, although they are listed 2, 1. The
    // three without one are grouped below the line.
    auto* view = new ChangelogView(&root, Session::instance(), *texts_, "1.2.0.0", json_text::parse(R"([
        {"feature":"Dos","description":"Segunda","index":2},
        {"feature":"","description":"Primera","index":1},
        {"feature":"Anexos","description":"a1"},
        {"feature":"Libros","description":"l1"},
        {"feature":"Anexos","description":"a2"}])"),
                                   "major");
    EXPECT_EQ(texts_named(view, "changelog_subtitle"), QStringList{"Nuevas funciones activadas en tu cuenta:"});
    EXPECT_EQ(texts_named(view, "changelog_card_title"), (QStringList{"New feature", "Dos"}));
    EXPECT_EQ(texts_named(view, "changelog_card_status"), (QStringList{"Activada", "Activada"}));
    EXPECT_NE(view->findChild<QWidget*>("changelog_line"), nullptr);
    // The badge text itself carries a space on each side, and each group has one badge however
    // many changes it holds.
    EXPECT_EQ(texts_named(view, "changelog_badge"), (QStringList{" Anexos ", " Libros "}));
    // Grouping pulls "a2" ahead of "l1", which preceded it in the input.
    EXPECT_EQ(texts_named(view, "changelog_change"), (QStringList{"a1", "a2", "l1"}));
    ui::save_screenshot(view, "whats_new_cards");
    // The QPointer turns null once the window is destroyed. That may happen only after the click
    // has returned, so the wait below keeps events running for up to 2 seconds.
    QPointer<ChangelogView> alive(view);
    auto* start = view->findChild<QPushButton*>("changelog_start_button");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), "Empezar a usar");
    start->click();
    EXPECT_TRUE(QTest::qWaitFor([&alive] { return alive.isNull(); }, 2000));
}

TEST_F(WindowsTest, AboutShowsVersionAndAsksBeforeTheUpdateCheck) {
    auto* plain = new AboutOfView(&root, Session::instance(), *texts_);
    EXPECT_EQ(plain->windowTitle(), "Acerca de");
    EXPECT_EQ(plain->findChild<QLabel*>("about_version")->text(), "v1.1.0.0");
    // Built without an update callback, the window offers no update link at all.
    EXPECT_EQ(plain->update_link(), nullptr);
    plain->show();
    ui::save_screenshot(plain, "about_without_update_link");
    delete plain;

    // The lambdas below hold these locals by reference, so the window is deleted before they go
    // out of scope.
    int runs = 0;
    std::vector<QString> asked;
    bool answer = false;
    std::vector<std::string> opened;
    auto* about = new AboutOfView(&root, Session::instance(), *texts_, [&runs] { ++runs; }, "https://fiscora.example");
    about->ask = [&](QWidget*, const QString& title, const QString& message) {
        asked.push_back(title + "|" + message);
        return answer;
    };
    about->open_url = [&opened](const std::string& address) { opened.push_back(address); };
    ASSERT_NE(about->update_link(), nullptr);
    EXPECT_EQ(about->update_link()->text(), "↻ Revisar actualizaciones");
    // The answer is still false here: the question is asked, but the callback must not run. The
    // second click, with the answer true, runs it once.
    about->update_link()->click();
    EXPECT_EQ(asked, std::vector<QString>{"Revisar actualizaciones|¿Deseas revisar si hay actualizaciones ahora?"});
    EXPECT_EQ(runs, 0);
    answer = true;
    about->update_link()->click();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(about->website_button()->text(), "🌐  Sitio web");
    about->website_button()->click();
    EXPECT_EQ(opened, std::vector<std::string>{"https://fiscora.example"});

    about->show();
    about->resize(about->minimumSizeHint().width() + 40, about->height());
    // The resize and the layout work it causes are handled through events, so a few rounds must
    // pass before the widths below are final.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(about->description()->width(), about_description_wrap_width(about->inner_frame()->width()));
    ui::save_screenshot(about, "about_with_update_link");
    delete about;

    auto* no_site = new AboutOfView(&root, Session::instance(), *texts_, {}, "");
    no_site->open_url = [&opened](const std::string& address) { opened.push_back(address); };
    no_site->website_button()->click();
    // The one entry dates from the click on the earlier window, so this click opened nothing.
    EXPECT_EQ(opened.size(), 1u);
    delete no_site;
}

// The wrap width is the frame width less 40, but at least 80: 300 gives 260 and 121 gives 81,
// while 100 would give 60 and is raised to 80.
TEST(AboutRules, DescriptionWrapFollowsTheFrameDownTo80) {
    EXPECT_EQ(about_description_wrap_width(300), 260);
    EXPECT_EQ(about_description_wrap_width(100), 80);
    EXPECT_EQ(about_description_wrap_width(121), 81);
}

TEST_F(WindowsTest, AboutLogoOrItsFallbackSymbol) {
    const std::filesystem::path logo = Session::instance().IMAGES_PATH / "icons" / "app-logo.png";
    // A missing file is no error for remove, so the fallback case starts the same whether or not a
    // logo was there.
    std::filesystem::remove(logo);
    auto* fallback = new AboutOfView(&root, Session::instance(), *texts_);
    EXPECT_EQ(fallback->logo()->text(), QString::fromUtf8("\U0001F5A5"));
    fallback->show();
    ui::save_screenshot(fallback, "about_without_logo");
    delete fallback;

    // QImage::save does not create directories, so the icons folder has to exist first.
    std::filesystem::create_directories(logo.parent_path());
    QImage picture(200, 200, QImage::Format_ARGB32);
    picture.fill(Qt::darkBlue);
    ASSERT_TRUE(picture.save(QString::fromStdString(logo.string())));
    auto* with_logo = new AboutOfView(&root, Session::instance(), *texts_, [] {});
    // The 200 by 200 picture must come out at half its size, which shows that the view scales the
    // logo and does not show it as stored.
    EXPECT_EQ(with_logo->logo()->pixmap().size(), QSize(100, 100));
    with_logo->show();
    ui::save_screenshot(with_logo, "about_with_logo");
    delete with_logo;
    // The file is taken away again so that the logo does not stay behind in the images folder.
    std::filesystem::remove(logo);
}

}  // namespace

int main(int argc, char** argv) { return ui::run(argc, argv); }
