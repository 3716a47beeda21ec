// The business list after sign-in: rows, selection, menus, the windows it
// opens through its seams, the delete checks and the What's-new check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "fiscora/controllers/onboarding_controller.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/views/json_reader_user_business_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/shell_registry.h"
#include "fiscora/views/widgets/accessible_toast.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"
#include "fixtures/text_store.h"
#include "ui_test_env.h"

using namespace fiscora;
namespace fs = std::filesystem;
namespace ui = fiscora::ui_testing;

namespace {

// The session's user in this fixture, and the same id under which an account is later marked as
// downloaded, so both refer to one user.
const Uint128 ANA = UtilsModel::string_to_uuid_int("ana.contadora");

// One mail account as stored in a business record. Address, status and password vary between
// tests; the sign-in method is fixed.
JsonObject account(const std::string& address, const std::string& status, const std::string& password) {
    JsonObject out;
    out["email"] = address;
    out["status"] = status;
    out["app_password"] = password;
    out["access_token"] = "";
    out["authentication_method"] = "App Password";
    return out;
}

// Accounts are keyed by their address, which is also repeated inside as "email". The import
// requests are later checked by that same key.
JsonObject accounts_of(const std::string& address, const std::string& status, const std::string& password) {
    JsonObject out;
    out[address] = account(address, status, password);
    return out;
}

// A complete record for registration with one document, whose number is nit. The theme is included
// because opening a business passes it on to the browser window, where a test looks for "litera".
Json business(const std::string& legal, const std::string& trade, const std::string& nit, JsonObject accounts = {}) {
    JsonObject record;
    JsonObject information;
    information["name_legal"] = legal;
    information["name_business"] = trade;
    information["email_accounts"] = std::move(accounts);
    record["business_information"] = std::move(information);
    record["documents"] = JsonArray{JsonObject{{"document_type", "36"}, {"document_number", nit}}};
    record["theme"] = JsonObject{{"name", "litera"}, {"style", "light"}};
    return record;
}

// A loopback port that accepts connections while the object lives; after
// close() the same port refuses them.
class LoopbackListener {
public:
    // The port is left at 0 in the zeroed address, so the system picks a free one and getsockname
    // reads it back. There is no accept call: the kernel completes up to about 8 waiting
    // connections by itself, which is enough for a probe that only connects.
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The calls are chained, so a failed socket or bind stops the rest and leaves ok_ false.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 8) == 0;
        socklen_t length = sizeof address;
        if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { close(); }
    // Can be called more than once. Setting fd_ to -1 keeps the destructor from closing a
    // descriptor number that the process may have reused since.
    void close() {
        // The leading colons select the system call; inside this class the plain name means the
        // member.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The port is checked as well, because the socket may be listening while reading its number
    // back failed.
    bool ok() const { return ok_ && port_ != 0; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    int port_ = 0;
};

// Menu texts without separators. A missing menu gives an empty list, so a comparison fails with a
// readable difference instead of a crash.
QStringList entries(QMenu* menu) {
    QStringList out;
    if (menu == nullptr) return out;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) out << action->text();
    return out;
}

// The ids from column 2 in display order, which lets a test check content and sorting in one
// comparison.
QStringList row_ids(QTreeWidget* tree) {
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(2);
    return out;
}

// A stand-in window that the seams hand back.
BusinessWindowHandle fake_window(const QString& name, std::optional<Uint128> id = std::nullopt) {
    // Created without a parent, so no other widget deletes it along with itself. Tests that need
    // it gone delete it through the handle's pointer.
    auto* window = new QWidget;
    window->setObjectName(name);
    window->show();
    return {window, id, false};
}

// Runs the real view on a real store but replaces what would leave it: message boxes, sounds,
// questions, toasts and the windows it opens are recorded in the vectors below. A test stores its
// businesses and adjusts the factories, then calls open(), then drives the view and reads the
// vectors.
class BusinessListTest : public ::testing::Test {
protected:
    void SetUp() override {
        texts_ = &fiscora::testing::fresh_text_store("es");
        Session::instance().user_id = ANA;
        // A real modal box would wait for a click that never comes, so boxes are only recorded.
        set_message_presenter_for_tests([this](QWidget*, const MessageBox& box) { boxes.push_back(box); });
        AccessibleToast::set_sound_player_for_tests([](const std::string&) {});
        ShellRegistry& registry = ShellRegistry::of(root);
        registry.translation_model = texts_;
        // Counts the openings and puts the id in the handle, so a test can tell which business the
        // open window belongs to.
        registry.register_business_factory = [this](QMainWindow&, Session&, std::optional<Uint128> id,
                                                    const JsonObject&) {
            ++settings_opened;
            return fake_window("fake_settings", id);
        };
        registry.dte_view_factory = [this](QMainWindow&, Session&, const JsonObject& info, const JsonObject& theme,
                                           JsonObject&, JsonObject&) {
            // The arguments are references, so copies are kept for checks after the call.
            browser_infos.push_back(info);
            browser_themes.push_back(theme);
            return fake_window("fake_browser");
        };
        registry.insert_files_factory = [this](QWidget*, Session&, const InsertFilesRequest& request) {
            // The request is copied, but the pointers in it still lead to the view's own maps,
            // which a test compares by address.
            import_requests.push_back(request);
            return fake_window("fake_import");
        };
        download_dir_ = data_.data() / "descargas";
        fs::create_directories(download_dir_);
        user_ = JsonObject{{"username", "ana.contadora"},
                           {"download_location", download_dir_.string()},
                           {"dte_filters", JsonObject{{"include_unsigned", false}}},
                           {"dte_processing", JsonObject{}},
                           {"security", JsonObject{{"export_decrypted_downloads", true}}}};
    }
    void TearDown() override {
        // The view goes first, while the root window and its registry still exist. Deleting a
        // child widget also takes it out of its parent, so the root does not delete it again.
        delete view;
        ShellRegistry::of(root).close_registered_windows();
        // The presenter captures this fixture, so leaving it installed would give the next test a
        // dangling pointer.
        set_message_presenter_for_tests({});
        AccessibleToast::set_sound_player_for_tests({});
        Session::instance().user_id.reset();
    }

    // Registers through the real model and returns the new id, which is the number without leading
    // zeros: "06140000000010" becomes 6140000000010. Has to be called before open() for the
    // business to be in the list from the start.
    Uint128 store(const std::string& legal, const std::string& trade, const std::string& nit, JsonObject accounts = {}) {
        JsonReaderBusinessModel model(Session::instance(), texts_);
        const auto out = model.register_business(business(legal, trade, nit, std::move(accounts)), nit);
        // EXPECT is used because the ASSERT macros need a function that returns nothing.
        EXPECT_TRUE(out.ok) << out.message;
        return *out.business_id;
    }
    void open() {
        view = new JsonReaderUserBusinessView(root, user_, Session::instance());
        root.setCentralWidget(view);
        // Answers at once with the current value of answer, which a test may change between two
        // calls. Title and text are joined with a bar so that one comparison covers both.
        view->ask = [this](QWidget*, const QString& title, const QString& message) {
            questions.push_back(title + "|" + message);
            return answer;
        };
        view->toast = [this](const QString& title, const QString& message, const std::string& style, int ms,
                             bool sound, const QString& icon) {
            toasts.push_back({title, message, style, ms, sound, icon});
        };
        // The choice is recorded and no window is handed back.
        view->open_changelog = [this](const ChangelogChoice& choice) {
            changelogs.push_back(choice);
            return nullptr;
        };
        root.show();
        root.resize(1000, 600);
        // Lets the layout run, since several tests read row rectangles right after opening.
        QApplication::processEvents();
    }
    // Compares ids as decimal text in column 2. An id that is not in the list leaves the current
    // selection as it was.
    void select(const Uint128& id) {
        QTreeWidget* tree = view->treeview_table_user_business;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->text(2) == QString::fromStdString(id.to_string()))
                tree->setCurrentItem(tree->topLevelItem(i));
    }

    struct ToastSeen {
        QString title, message;
        std::string style;
        int ms;
        bool sound;
        QString icon;
    };
    // Declared before root, so it is destroyed after the window and whatever still hangs on it.
    fixtures::StoreEnvironment data_;
    TranslationsModel* texts_ = nullptr;
    QMainWindow root;
    JsonReaderUserBusinessView* view = nullptr;
    JsonObject user_;
    fs::path download_dir_;
    std::vector<MessageBox> boxes;
    std::vector<QString> questions;
    std::vector<ToastSeen> toasts;
    std::vector<ChangelogChoice> changelogs;
    std::vector<JsonObject> browser_infos, browser_themes;
    std::vector<InsertFilesRequest> import_requests;
    int settings_opened = 0;
    // The reply that the ask seam gives; true unless a test wants a refusal.
    bool answer = true;
};

TEST(BusinessListRules, MacosGeometryFollowsTheScreen) {
    struct Case {
        int w, h;
        RootPlacement want;
    };
    // At widths of 1440 and 1024 the window leaves 12 pixels on each side: 12 + 1416 + 12 and 12 +
    // 1000 + 12. The height does not go below 640, even on a screen of 600. At 800x600 the 900x640
    // window is larger than the screen and is placed in the corner.
    for (const Case& c : {Case{1440, 900, {12, 32, 1416, 804}}, Case{1024, 700, {12, 20, 1000, 640}},
                          Case{800, 600, {0, 0, 900, 640}}}) {
        const RootPlacement got = macos_user_business_geometry(c.w, c.h);
        // Compares the four values as one tuple; the screen size in the message tells which case
        // failed.
        EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height),
                  std::tie(c.want.x, c.want.y, c.want.width, c.want.height))
            << c.w << "x" << c.h;
    }
}

TEST(BusinessListRules, SortingComparesTextsAndBreaksTiesByRowId) {
    // As text, "10" is a prefix of "100" and "1" comes before "9", so the order is 10, 100, 9 and
    // not the numeric one.
    EXPECT_EQ(sorted_row_ids({{"9", "9"}, {"10", "10"}, {"100", "100"}}, false),
              (std::vector<std::string>{"10", "100", "9"}));
    EXPECT_EQ(sorted_row_ids({{"9", "9"}, {"10", "10"}, {"100", "100"}}, true),
              (std::vector<std::string>{"9", "100", "10"}));
    // Each pair is a row id and its text. "Antes" sorts first, and the two equal texts fall back
    // to their ids, 3 before 7, although 7 was given first.
    EXPECT_EQ(sorted_row_ids({{"7", "Igual"}, {"3", "Igual"}, {"5", "Antes"}}, false),
              (std::vector<std::string>{"5", "3", "7"}));
}

TEST(BusinessListRules, SelectionMapTakesFirstDocumentAndTrimmedKey) {
    JsonObject record;
    record["business_information"] = JsonObject{{"name_legal", "Tornillos"}, {"name_business", "El Tornillo"}};
    record["documents"] = JsonArray{JsonObject{{"document_type", "36"}, {"document_number", "0614-150190-101-3"}},
                                    JsonObject{{"document_type", "Registro de IVA"}, {"document_number", "123-4"}}};
    record["system_key"] = " k1 ";
    // The first document supplies the shown number with its dashes. As map keys the numbers lose
    // them, so "123-4" becomes "1234" and "0614-150190-101-3" becomes "06141501901013".
    const JsonObject info = business_selected_info(record, Uint128::from_u64(1234), ANA);
    EXPECT_EQ(info.at("display_business_id"), Json("0614-150190-101-3"));
    EXPECT_EQ(info.at("primary_document_type"), Json("36"));
    const JsonObject& documents = info.at("business_documents").as_object();
    ASSERT_EQ(documents.size(), 2u);
    // This document is second in the record, so the map does not simply follow the order of the
    // list.
    EXPECT_EQ(documents.begin()->key(), "1234");  // NRC first
    EXPECT_EQ(documents.at("1234"), Json("Registro de IVA"));
    EXPECT_EQ(documents.at("06141501901013"), Json("36"));
    EXPECT_EQ(info.at("service_key"), Json("k1"));

    // With no documents the business id itself, 77, is shown. A system key of blanks only is
    // trimmed to nothing and becomes null, not an empty text.
    record["documents"] = JsonArray{};
    record["system_key"] = "  ";
    const JsonObject bare = business_selected_info(record, Uint128::from_u64(77), ANA);
    EXPECT_EQ(bare.at("display_business_id"), Json("77"));
    EXPECT_EQ(bare.at("primary_document_type"), Json(""));
    EXPECT_TRUE(bare.at("service_key").is_null());
}

TEST(BusinessListRules, ChangelogMemberIsTheFirstAtOrAboveThePaddedVersion) {
    const Json file = json_text::parse(R"({"1.0.9":{"change_log":["old"]},
        "1.1.0":{"release_type":"major","change_log":["a",{"description":"b"},5]},
        "1.2.0":{"change_log":["next"]}})");
    const ChangelogChoice chosen = choose_changelog(file, "1.1.0.0", "minor");
    EXPECT_EQ(chosen.version, "1.1.0");
    EXPECT_EQ(chosen.release_type, "major");
    EXPECT_EQ(Json(chosen.change_log), json_text::parse(R"([{"description":"a"},{"description":"b"}])"));

    // The member "x" is passed over. The exact version is still chosen although its change_log is
    // a text, and the result is an empty list instead of the entry of 1.3.
    const ChangelogChoice not_a_list =
        choose_changelog(json_text::parse(R"({"x":1,"1.1.0.0":{"change_log":"texto"},"1.3":{"change_log":["z"]}})"),
                         "1.1.0.0", "minor");
    EXPECT_EQ(not_a_list.version, "1.1.0.0");
    EXPECT_TRUE(not_a_list.change_log.empty());

    // Without a changelog file the requested version is returned as it was given, with nothing to
    // list.
    const ChangelogChoice none = choose_changelog(std::nullopt, "1.1.0.0", "minor");
    EXPECT_EQ(none.version, "1.1.0.0");
    EXPECT_TRUE(none.change_log.empty());
}

TEST_F(BusinessListTest, EmptyListShowsThePlaceholderUntilABusinessIsInserted) {
    JsonReaderUserModel users(Session::instance(), texts_);
    auto controller = std::make_shared<OnboardingController>(Session::instance(), users, *texts_,
                                                             JsonObject{{"onboarding", JsonObject{}}});
    // Registered before open(), so the controller is in place while the view builds its empty
    // state.
    ShellRegistry::of(root).onboarding_controller = controller;
    open();
    QTreeWidget* tree = view->treeview_table_user_business;
    EXPECT_TRUE(tree->isHidden());
    EXPECT_EQ(tree->toolTip(), "Debes crear una empresa antes de continuar");
    QWidget* placeholder = view->empty_state_placeholder(tree);
    ASSERT_NE(placeholder, nullptr);
    // The text may sit in whichever label of the placeholder, so one match among them is enough.
    bool message_shown = false;
    for (QLabel* label : placeholder->findChildren<QLabel*>())
        message_shown |= label->text().contains("Debes crear una empresa antes de continuar");
    EXPECT_TRUE(message_shown);
    QApplication::processEvents();
    ui::save_screenshot(view, "business_list_empty");

    view->insert_treeview_table_user_business("Tornillos", "El Tornillo", Uint128::from_u64(614));
    // The same id again: the row count checked below stays at 1.
    view->insert_treeview_table_user_business("Tornillos", "El Tornillo", Uint128::from_u64(614));
    EXPECT_EQ(view->empty_state_placeholder(tree), nullptr);
    EXPECT_FALSE(tree->isHidden());
    EXPECT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_TRUE(controller->get_flag("has_created_business"));
    // The registry shares ownership. Without this reset the controller would live on after the
    // local users model it was given.
    ShellRegistry::of(root).onboarding_controller.reset();
}

TEST_F(BusinessListTest, RowsHeadingsSelectionAndSorting) {
    store("Beta S.A.", "Beta", "06140000000010");
    store("Alfa S.A.", "Alfa", "06140000000009");
    // Removes the section that holds the export setting, so that the filters below show the
    // default for it.
    user_.erase("security");
    open();
    EXPECT_EQ(root.windowTitle(), "Empresas del Usuario");
    // The filters combine several sources: the export flag falls back to false, the log setting
    // absent from the user record becomes 0, and include_unsigned comes from the user's own
    // filters.
    EXPECT_EQ(view->dte_filters().at("export_decrypted_downloads"), Json(false));
    EXPECT_EQ(view->dte_filters().at("enable_detailed_email_logs"), Json(0));
    EXPECT_EQ(view->dte_filters().at("include_unsigned"), Json(false));
    QTreeWidget* tree = view->treeview_table_user_business;
    EXPECT_EQ(tree->headerItem()->text(0), "Nombre Legal");
    EXPECT_EQ(tree->headerItem()->text(1), "Nombre Comercial");
    EXPECT_EQ(tree->headerItem()->text(2), "Registro de Empresa");
    EXPECT_EQ(tree->toolTip(), "Selecciona una empresa");
    // Rows first appear in the order of registration, Beta before Alfa, sorted neither by name nor
    // by id.
    EXPECT_EQ(row_ids(tree), (QStringList{"6140000000010", "6140000000009"}));
    EXPECT_TRUE(view->download_button()->isHidden());
    EXPECT_TRUE(view->help_label()->isHidden());

    tree->setCurrentItem(tree->topLevelItem(1));
    // The selection is kept as a number, while the row shows it as text.
    EXPECT_EQ(view->selected_business, Uint128::from_u64(6140000000009ULL));
    EXPECT_FALSE(view->download_button()->isHidden());
    EXPECT_FALSE(view->synchronize_button()->isHidden());
    EXPECT_EQ(view->help_label()->text(), " [?] ");
    EXPECT_FALSE(view->help_label()->isHidden());
    EXPECT_EQ(tree->toolTip(),
              "Usa doble clic o Enter para abrir una empresa.\nClic derecho para ver las opciones.");
    QApplication::processEvents();
    ui::save_screenshot(view, "business_list_rows");

    // Headings sort by their text; each click turns its own direction.
    tree->header()->sectionClicked(0);
    // The first click sorts ascending by legal name, so Alfa (ending in 09) moves above Beta. The
    // second click on the same heading reverses that.
    EXPECT_EQ(row_ids(tree), (QStringList{"6140000000009", "6140000000010"}));
    tree->header()->sectionClicked(0);
    EXPECT_EQ(row_ids(tree), (QStringList{"6140000000010", "6140000000009"}));
}

TEST_F(BusinessListTest, MenusActOnTheSelectionAndOneSettingsWindowAtATime) {
    const Uint128 a = store("Alfa S.A.", "Alfa", "06140000000001");
    const Uint128 b = store("Beta S.A.", "Beta", "06140000000002");
    open();
    QTreeWidget* tree = view->treeview_table_user_business;
    const QPoint row_b = tree->visualItemRect(tree->topLevelItem(1)).center();

    // Nothing is selected yet, and a right click does not select the row under it, so no menu
    // opens.
    QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, row_b);
    EXPECT_EQ(view->last_menu(), nullptr);

    select(a);
    // The pointer is over Beta while Alfa is selected. The menu opens, but the selection stays on
    // Alfa, and its actions apply to Alfa.
    QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, row_b);
    ASSERT_NE(view->last_menu(), nullptr);
    EXPECT_EQ(entries(view->last_menu()),
              (QStringList{"📝 Modificar Empresa", "📥 Descargar archivos JSON desde Correo Electrónico",
                           "🔁 Sincronizar", "🗑 Eliminar Empresa"}));
    EXPECT_EQ(view->selected_business, a);
    ui::save_screenshot(view->last_menu(), "business_list_menu");
    // The first entry edits the selected business, which opens the settings window for Alfa.
    view->last_menu()->actions().front()->trigger();
    ASSERT_EQ(settings_opened, 1);
    EXPECT_EQ(view->register_business_view_instance->business_id, a);

    select(b);
    // The settings window for Alfa is still open, so this request for Beta opens no second one.
    // Creating a business through the menu below is held back in the same way, and the count stays
    // at 1.
    view->open_register_business_view(b);
    view->create_businesses();
    ASSERT_NE(view->last_menu(), nullptr);
    EXPECT_EQ(entries(view->last_menu()), QStringList{"Crear manualmente"});
    view->last_menu()->actions().front()->trigger();
    EXPECT_EQ(settings_opened, 1);
    EXPECT_EQ(view->register_business_view_instance->business_id, a);

    // Double-click opens the row under the pointer with its selection map and theme.
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, row_b);
    ASSERT_EQ(browser_infos.size(), 1u);
    EXPECT_EQ(browser_infos[0].at("name_legal"), Json("Beta S.A."));
    // The shown number comes from the document and keeps its leading zero; the business id is the
    // number without it.
    EXPECT_EQ(browser_infos[0].at("display_business_id"), Json("06140000000002"));
    EXPECT_EQ(browser_themes[0].at("name"), Json("litera"));
    EXPECT_EQ(ShellRegistry::of(root).json_reader_dte_business_doc_id, b);

    // A record that can no longer be read opens nothing.
    view->insert_treeview_table_user_business("Fantasma", "", Uint128::from_u64(999));
    // This row was put only into the list and has no stored record, so Return finds nothing to
    // pass on and the count of browsers stays at 1.
    select(Uint128::from_u64(999));
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_EQ(browser_infos.size(), 1u);
}

TEST_F(BusinessListTest, SeamsNotSetAreShownDisabled) {
    ShellRegistry& registry = ShellRegistry::of(root);
    // Emptied before open(), so the view is built without these two factories. The factory for the
    // browser window stays set.
    registry.register_business_factory = {};
    registry.insert_files_factory = {};
    const Uint128 a = store("Alfa S.A.", "Alfa", "06140000000001");
    open();
    select(a);
    EXPECT_FALSE(view->create_button()->isEnabled());
    EXPECT_FALSE(view->download_button()->isEnabled());
    EXPECT_FALSE(view->synchronize_button()->isEnabled());
    view->open_business_menu(QPoint(10, 10));
    ASSERT_NE(view->last_menu(), nullptr);
    const auto actions = view->last_menu()->actions();
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_FALSE(actions[1]->isEnabled());
    // Deleting needs no window factory, so this entry stays available.
    EXPECT_TRUE(actions[3]->isEnabled());
    // Called directly, past the disabled button: it has to return without a toast or a box, so the
    // missing factory must be noticed before the network probe reports anything.
    view->download_json_files_from_email();
    EXPECT_TRUE(toasts.empty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(BusinessListTest, DownloadAndSynchroniseCheckInTheirOrder) {
    // Binding and then closing gives a port number that refuses connections, which plays the part
    // of being offline without touching the network.
    LoopbackListener refused;
    ASSERT_TRUE(refused.ok());
    const std::string closed_port = std::to_string(refused.port());
    refused.close();
    LoopbackListener listening;
    ASSERT_TRUE(listening.ok());
    fixtures::ScopedEnv host("FISCORA_PROBE_HOST", "127.0.0.1");
    // Held by pointer so the port can be changed during the test; the host stays the same
    // throughout.
    auto port = std::make_unique<fixtures::ScopedEnv>("FISCORA_PROBE_PORT", closed_port);

    // One business has only an inactive account and the other an active one. The test then removes
    // one obstacle after another until the import window opens.
    const Uint128 idle = store("Sin Correo", "", "06140000000003",
                               accounts_of("x@idle.example", "Inactive", "clave"));
    const Uint128 mail = store("Con Correo", "", "06140000000004",
                               accounts_of("compras@mail.example", "Active", "clave"));
    open();
    select(mail);

    view->download_json_files_from_email();
    // Being offline is reported as a silent toast. The problems checked further down use message
    // boxes, so the two lists tell them apart.
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Info");
    EXPECT_EQ(toasts[0].message, "No hay conexión a Internet.");
    EXPECT_EQ(toasts[0].ms, 4500);
    EXPECT_EQ(toasts[0].style, "info");
    EXPECT_FALSE(toasts[0].sound);
    EXPECT_TRUE(toasts[0].icon.isEmpty());
    EXPECT_TRUE(import_requests.empty());

    // Synchronise has no probe, but nothing was downloaded yet.
    view->synchronize_json_files_from_email();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "No hay correos para sincronizar");
    EXPECT_EQ(boxes[0].message, "Debes realizar al menos una descarga de correo antes de sincronizar.");

    port.reset();  // the old value must be put back before the new one is set
    port = std::make_unique<fixtures::ScopedEnv>("FISCORA_PROBE_PORT", std::to_string(listening.port()));
    // The connection now works, so the missing folder is what stops the download. This subfolder
    // is never created.
    view->download_location = (download_dir_ / "falta").string();
    view->download_json_files_from_email();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].kind, MessageBox::Kind::error);
    EXPECT_EQ(boxes[1].title, "Error");
    EXPECT_EQ(boxes[1].message.toStdString(), (download_dir_ / "falta").string() + " no existe");
    view->download_location = download_dir_.string();

    select(idle);
    // An inactive account counts as none, and both actions report it with the same title.
    view->download_json_files_from_email();
    view->synchronize_json_files_from_email();
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[2].title, "No hay correos activos");
    EXPECT_EQ(boxes[3].title, "No hay correos activos");

    select(mail);
    view->download_json_files_from_email();
    // With a connection, an existing folder and an active account, the download request goes
    // through.
    ASSERT_EQ(import_requests.size(), 1u);
    EXPECT_TRUE(import_requests[0].from_email);
    EXPECT_FALSE(import_requests[0].synchronizer);
    EXPECT_EQ(import_requests[0].business_id, mail);
    EXPECT_TRUE(import_requests[0].emails_data.contains("compras@mail.example"));
    // The request carries a pointer to the view's filters and not a copy, so the view has to
    // outlive a window that uses it.
    EXPECT_EQ(import_requests[0].dte_filters, &view->dte_filters());
    EXPECT_EQ(import_requests[0].business_documents.at("06140000000004"), Json("36"));

    // Offline, synchronise still opens once the account was downloaded.
    view->json_reader_user_model.make_match_user_email("compras@mail.example", ANA);
    port.reset();  // the old value must be put back before the new one is set
    port = std::make_unique<fixtures::ScopedEnv>("FISCORA_PROBE_PORT", closed_port);
    // The probe port refuses connections again, yet the request is made. The only change since the
    // refusal above is the match between the account and the user.
    view->synchronize_json_files_from_email();
    ASSERT_EQ(import_requests.size(), 2u);
    const InsertFilesRequest& sync = import_requests[1];
    EXPECT_TRUE(sync.synchronizer);
    EXPECT_EQ(sync.transaction_type, "sales");
    EXPECT_EQ(sync.update_dte_view, false);
    EXPECT_EQ(sync.dte_processing, &view->dte_processing());
    EXPECT_TRUE(sync.emails_data.contains("compras@mail.example"));
    // Both import windows are open together; the one-at-a-time rule of the settings window does
    // not apply to them.
    EXPECT_EQ(view->open_import_windows().size(), 2u);
}

TEST_F(BusinessListTest, DeleteIsRefusedWhileItsWindowsAreOpenThenAsksAndDeletes) {
    const Uint128 a = store("Alfa S.A.", "Alfa", "06140000000001",
                            accounts_of("compras@mail.example", "Active", "clave"));
    open();
    select(a);
    // Opens the settings window for the business first; the two Return keys then add browser
    // windows, so two kinds of window block the deletion.
    view->open_register_business_view(a);
    QTest::keyClick(view->treeview_table_user_business, Qt::Key_Return);
    QTest::keyClick(view->treeview_table_user_business, Qt::Key_Return);  // a second browser of the same business
    ASSERT_EQ(browser_infos.size(), 2u);

    // The refusal lists each kind once: two browsers are open, but "Lector JSON" appears a single
    // time.
    view->delete_business();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Eliminar Empresa");
    EXPECT_EQ(boxes[0].message, "No se permite esta acción mientras hay una operación en curso.\n\n"
                                "Operaciones activas: Modificar Empresa, Lector JSON");
    ui::save_screenshot(view, "business_list_delete_refused");

    // The older browser still counts once the root knows only the newer one.
    delete view->register_business_view_instance->window.data();
    // The registry points at the newest browser, so deleting that one leaves the older browser
    // open. The deletion must still be refused because of it.
    delete ShellRegistry::of(root).json_reader_dte.data();
    view->delete_business();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].message, "No se permite esta acción mientras hay una operación en curso.\n\n"
                                "Operaciones activas: Lector JSON");
    // Clears the remaining browser away, so the next refusal can name only the downloads.
    ShellRegistry::of(root).close_registered_windows();

    // Two download windows give one label.
    std::vector<QPointer<QWidget>> downloads;
    // Replaced after open() and still used, so the view looks the factory up when it is called.
    // The pointers are kept so that the test can close the windows itself later.
    ShellRegistry::of(root).insert_files_factory = [&downloads](QWidget*, Session&, const InsertFilesRequest&) {
        BusinessWindowHandle handle = fake_window("fake_import");
        downloads.push_back(handle.window);
        return handle;
    };
    LoopbackListener listening;
    ASSERT_TRUE(listening.ok());
    // Downloading probes the connection first, so a listening port is needed for the two windows
    // to open.
    fixtures::ScopedEnv host("FISCORA_PROBE_HOST", "127.0.0.1");
    fixtures::ScopedEnv port("FISCORA_PROBE_PORT", std::to_string(listening.port()));
    JsonReaderBusinessModel model(Session::instance(), texts_);
    view->download_json_files_from_email();
    view->download_json_files_from_email();
    ASSERT_EQ(downloads.size(), 2u);
    view->delete_business();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].message, "No se permite esta acción mientras hay una operación en curso.\n\n"
                                "Operaciones activas: Descargar archivos JSON desde Correo Electrónico");
    // With the last blocking windows gone, the next attempt gets as far as the question.
    for (auto& window : downloads) delete window.data();

    // A refusal leaves both the row and the stored record in place.
    answer = false;
    view->delete_business();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "Eliminar Empresa|¿Estás seguro de que deseas eliminar esta empresa? "
                            "Esta acción no se puede deshacer.");
    EXPECT_EQ(view->treeview_table_user_business->topLevelItemCount(), 1);
    EXPECT_TRUE(model.business_exists(a));

    answer = true;
    const fs::path folder = data_.data() / a.to_string();
    // The subfolder makes the folder non-empty, so the check below needs a removal that includes
    // its contents.
    fs::create_directories(folder / "2026");
    view->delete_business();
    EXPECT_EQ(view->treeview_table_user_business->topLevelItemCount(), 0);
    // A fresh model asks the store again instead of relying on anything the earlier one may hold.
    EXPECT_FALSE(JsonReaderBusinessModel(Session::instance(), texts_).business_exists(a));
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[3].title, "Éxito");
    EXPECT_EQ(boxes[3].message, "Empresa eliminada con éxito");
    EXPECT_FALSE(view->selected_business);
    EXPECT_TRUE(view->download_button()->isHidden());
    EXPECT_TRUE(view->help_label()->isHidden());
    // The list is empty now, but the placeholder does not come back; it is seen only when the view
    // opens without businesses.
    EXPECT_EQ(view->empty_state_placeholder(view->treeview_table_user_business), nullptr);
}

TEST_F(BusinessListTest, WhatsNewRunsOnceAndClearsTheFlag) {
    // Has to be written before open(), because the check is started by the view and not by the
    // test. The extra member "x" is there to see whether rewriting the file keeps what the check
    // does not use.
    const fs::path version_file = data_.data() / "version.json";
    {
        std::ofstream out(version_file);
        out << R"({"version":"1.1.0.0","show_changelog":true,"release_type":"major","x":1})";
    }
    open();
    // The check may run only after open() has returned, so the event loop is kept going until a
    // choice arrives, for at most 3 seconds.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !changelogs.empty(); }, 3000));
    ASSERT_EQ(changelogs.size(), 1u);
    EXPECT_EQ(changelogs[0].version, "1.1.0.0");
    EXPECT_EQ(changelogs[0].release_type, "major");
    // The test writes no changelog, so the choice has the version and release type of the version
    // file and an empty list.
    EXPECT_TRUE(changelogs[0].change_log.empty());
    std::ifstream in(version_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Json written = json_text::parse(text);
    // Only the flag is turned off; the other member is written back unchanged.
    EXPECT_EQ(written.at("show_changelog"), Json(false));
    EXPECT_EQ(written.at("x"), Json(1));
    // The raw text is checked too: members stand on their own lines, indented by four spaces.
    EXPECT_NE(text.find("\n    \"version\""), std::string::npos);

    // A second check, now that the file says false, adds no further choice.
    view->check_and_show_changelog();
    EXPECT_EQ(changelogs.size(), 1u);
}

}  // namespace

// Widgets cannot be created before a QApplication exists, so the tests start through the shared
// runner.
int main(int argc, char** argv) { return ui::run(argc, argv); }
