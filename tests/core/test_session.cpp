// The data folder rules and the process session. The program runs here "from
// a source tree" that is a temporary folder, with a temporary home folder and
// without the network configuration module.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/security/kestrin_binding.h"
#include "fiscora/session.h"
#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fixtures/scoped_env.h"

namespace fs = std::filesystem;
using namespace fiscora;

namespace {

// The paths and the log sink that the tests share. main fills them in once before RUN_ALL_TESTS,
// and the tests read them as fixed. Tests that move the data folder or the run kind must put them
// back, because later tests compare against these same paths.
struct World {
    fs::path root, home, project, program;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> session_log;
} g;

// The override is a pair of source root and program folder. Each helper sets one half and leaves
// the other empty, so the run counts as exactly one of the two kinds.
void run_from_source_tree() { runtime::set_override_for_tests({g.project, std::nullopt}); }
void run_packaged() { runtime::set_override_for_tests({std::nullopt, g.program}); }

// Looks at every line the ring sink still holds, at most 64, and counts those with both the error
// level and this exact text. A rewording of the message in the session code would turn the count
// to zero.
int kestrin_missing_lines() {
    int count = 0;
    for (const auto& line : g.session_log->last_raw()) {
        // The raw payload is a view without a closing null, so the comparison takes its data and
        // size together.
        if (line.level == spdlog::level::err &&
            std::string_view(line.payload.data(), line.payload.size()) ==
                "CRITICAL: Kestrin missing. OAuth clients disabled.") {
            ++count;
        }
    }
    return count;
}

// Fills the key with 1, 8, 15 and so on up to 31 * 7 + 1 = 218. No value wraps around a byte, so
// all 32 bytes differ and a shifted or shortened copy would not compare equal.
std::array<std::uint8_t, 32> sample_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

}  // namespace

// Relies on the source tree override that main sets. The folders must exist once the paths have
// been asked for, since nothing in this test creates them.
TEST(DataFolder, SourceTreeRunKeepsDataInProjectFolder) {
    EXPECT_EQ(DATA_PATH(), g.project / "DATA");
    EXPECT_EQ(CACHE_DIR(), g.project / "DATA" / "cache");
    EXPECT_TRUE(fs::is_directory(DATA_PATH()));
    EXPECT_TRUE(fs::is_directory(CACHE_DIR()));
}

// Crosses both kinds of run with both build channels. The channel changes what
// is_dev_environment() answers but leaves the data path alone; only the kind of run moves it.
TEST(DataFolder, DevelopmentSwitchNeverMovesIt) {
    fs::path packaged;
    // get_data_path() takes no system argument and follows the real host, so the expected packaged
    // folder has to be chosen for the machine that runs the test.
    switch (current_host_system()) {
    case HostSystem::Linux: packaged = g.home / ".local/share/fiscora/DATA"; break;
    case HostSystem::MacOS: packaged = g.home / "Library/Application Support/Fiscora/DATA"; break;
    default: packaged = g.program / "DATA"; break;
    }
    struct Case {
        bool source_tree;
        const char* channel;
        fs::path expected;
    };
    const Case cases[] = {
        {true, "prod", g.project / "DATA"},
        {true, "dev", g.project / "DATA"},
        {false, "prod", packaged},
        {false, "dev", packaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source_tree ? "source tree, " : "packaged, ") + c.channel);
        fixtures::ScopedEnv channel("FISCORA_BUILD_CHANNEL", c.channel);
        c.source_tree ? run_from_source_tree() : run_packaged();
        // Proves that the channel is really in force in this pass; without it the equal paths
        // below would say nothing about the switch.
        EXPECT_EQ(EnvUtils::is_dev_environment(), std::string(c.channel) == "dev");
        EXPECT_EQ(fs::path(get_data_path()), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
    // The last case leaves the packaged override in place, and the session tests further down
    // expect the project folder.
    run_from_source_tree();
}

// The rule is given the system and all the folders as arguments, so one host can check every
// system with paths that don't exist. A source root wins on each system listed with one. Without
// it, Linux and macOS go below the home folder, the others beside the program.
TEST(DataFolder, RuleOfEverySystem) {
    const fs::path home = "/home/ana", program = "/opt/Fiscora", project = "/src/fiscora-checkout";
    struct Case {
        HostSystem system;
        std::optional<fs::path> source_root;
        fs::path expected;
    };
    const Case cases[] = {
        {HostSystem::Linux, std::nullopt, "/home/ana/.local/share/fiscora/DATA"},
        {HostSystem::MacOS, std::nullopt, "/home/ana/Library/Application Support/Fiscora/DATA"},
        {HostSystem::Windows, std::nullopt, "/opt/Fiscora/DATA"},
        {HostSystem::Other, std::nullopt, "/opt/Fiscora/DATA"},
        {HostSystem::Linux, project, "/src/fiscora-checkout/DATA"},
        {HostSystem::MacOS, project, "/src/fiscora-checkout/DATA"},
        {HostSystem::Windows, project, "/src/fiscora-checkout/DATA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_path_rule(c.system, c.source_root, home, program), c.expected) << c.expected;
    }
}

// Setting the data folder by hand must move the cache folder with it and create it on disk.
TEST(DataFolder, TestHookFixesBothFolders) {
    const fs::path elsewhere = g.root / "other-data";
    set_data_path_for_tests(elsewhere);
    EXPECT_EQ(DATA_PATH(), elsewhere);
    EXPECT_EQ(CACHE_DIR(), elsewhere / "cache");
    EXPECT_TRUE(fs::is_directory(elsewhere / "cache"));
    // Puts the usual folder back, because the session tests compare against it.
    set_data_path_for_tests(g.project / "DATA");
    EXPECT_EQ(DATA_PATH(), g.project / "DATA");
}

// The session is one object for the whole process, so its defaults can be seen only before another
// test changes them. The test after this one puts back the user, key and font it sets.
TEST(SessionTest, FirstConstructionSetsDefaults) {
    // The temporary home folder starts without Documents.
    Session& session = Session::instance();

    EXPECT_EQ(session.SPLASH_WIDTH, 520);
    EXPECT_EQ(session.SPLASH_HEIGHT, 440);
    EXPECT_EQ(json_text::compact(session.DEFAULT_THEME), R"({"theme":{"name":"litera","style":"light"}})");
    EXPECT_EQ(json_text::compact(session.DEFAULT_FONT), R"({"family":"Segoe UI","size":11})");
    EXPECT_EQ(session.REDIRECT_URI, "http://localhost:8000");
    // Stops the test here if the value is no object, since as_object() would throw. The list is
    // empty because main points the Kestrin library at a folder that does not exist.
    ASSERT_TRUE(session.OAUTH2_CLIENTS.is_object());
    EXPECT_TRUE(session.OAUTH2_CLIENTS.as_object().empty());
    EXPECT_EQ(session.OS_DOCUMENTS_PATH, g.home / "Documents");
    EXPECT_TRUE(fs::is_directory(g.home / "Documents"));
    EXPECT_EQ(session.IMAGES_PATH, g.project / "assets");
    EXPECT_EQ(session.get_base_path(), g.project.string());
    EXPECT_EQ(session.get_data_path(), (g.project / "DATA").string());
    EXPECT_FALSE(session.user_id);
    EXPECT_FALSE(session.encryption_key());
    EXPECT_FALSE(session.pending_update_payload);
    // Only app-logo.png lies in the icons folder.
    EXPECT_EQ(session.ICON_PATH(), g.project / "assets/icons/app-logo.png");
    EXPECT_EQ(session.ICON_PHOTO_PATH(), g.project / "assets/icons/app-logo.png");
}

// Writes through the first reference and reads through the second, so a copy or a second set of
// defaults would show up as a difference.
TEST(SessionTest, SecondConstructionReturnsTheSameObject) {
    Session& first = Session::instance();
    // The two arguments are the high and the low 64 bits, so this is 2^64 + 42. A user id cut down
    // to 64 bits would come back as 42 and fail the comparison.
    first.user_id = fiscora::Uint128(1, 42);
    const auto key = sample_key();
    first.set_encryption_key(key);
    first.DEFAULT_FONT = boost::json::object{{"family", "Arial"}, {"size", 13}};

    Session& second = Session::instance();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.user_id, fiscora::Uint128(1, 42));
    ASSERT_TRUE(second.encryption_key());
    EXPECT_EQ(*second.encryption_key(), key);
    EXPECT_EQ(json_text::compact(second.DEFAULT_FONT), R"({"family":"Arial","size":13})");
    // The line is written when the session is built, and not again by later calls to instance().
    // The sink has been listening since main, so a repeated start would raise the count to 2.
    EXPECT_EQ(kestrin_missing_lines(), 1);

    // Clears what this test stored in the shared object. The next test expects that no key is set.
    second.clear_encryption_key();
    second.user_id.reset();
    second.DEFAULT_FONT = boost::json::object{{"family", "Segoe UI"}, {"size", 11}};
    EXPECT_FALSE(first.encryption_key());
}

// A 16-byte key is refused with an exception, and the refusal must leave the session without a key
// instead of half filled.
TEST(SessionTest, KeyCopyMustBe32Bytes) {
    Session& session = Session::instance();
    const std::array<std::uint8_t, 16> short_key{};
    EXPECT_THROW(session.set_encryption_key(short_key), std::invalid_argument);
    EXPECT_FALSE(session.encryption_key());
}

TEST(SessionTest, SplashPrefersTheCachedRendering) {
    Session& session = Session::instance();
    const fs::path cached = CACHE_DIR() / "splash_optimized.png";
    // Removes any earlier rendering so that the fallback to the icon photo is checked first.
    fs::remove(cached);
    EXPECT_EQ(session.splash_picture_path(), session.ICON_PHOTO_PATH());
    // The text is no image on purpose: the path is chosen because the file exists, without
    // decoding it.
    fixtures::write_file(cached.string(), "not really a picture");
    EXPECT_EQ(session.splash_picture_path(), cached);
    fs::remove(cached);
}

// Checks the order in which icon files are tried. The .ico files count on Windows only, and only
// for the window icon; the photo is a .png in every case. When no file exists, the result is still
// the app-logo.png path, so callers can receive a path with nothing behind it.
TEST(IconPaths, FirstExistingFileWins) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        HostSystem system;
        const char* icon;
        const char* photo;
    };
    const Case cases[] = {
        {"no icons", {}, HostSystem::Linux, "app-logo.png", "app-logo.png"},
        {"no icons, Windows", {}, HostSystem::Windows, "app-logo.png", "app-logo.png"},
        {"logo only, Windows", {"app-logo.png"}, HostSystem::Windows, "app-logo.png", "app-logo.png"},
        {"photo preferred", {"app-logo.png", "app-icon-photo-hq.png"}, HostSystem::Linux,
         "app-icon-photo-hq.png", "app-icon-photo-hq.png"},
        {"ico ignored off Windows", {"app-logo.ico", "app-logo.png"}, HostSystem::MacOS, "app-logo.png",
         "app-logo.png"},
        {"ico on Windows", {"app-logo.ico", "app-logo.png"}, HostSystem::Windows, "app-logo.ico", "app-logo.png"},
        {"hq ico first", {"app-logo.ico", "app-icon-hq.ico", "app-icon-photo-hq.png"}, HostSystem::Windows,
         "app-icon-hq.ico", "app-icon-photo-hq.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so files of one case can't satisfy the next.
        QTemporaryDir dir;
        const fs::path icons = fs::path(dir.path().toStdString()) / "assets" / "icons";
        fs::create_directories(icons);
        for (const auto& file : c.files) fixtures::write_file((icons / file).string(), "x");
        const IconPaths paths = resolve_icon_paths(c.system, icons);
        EXPECT_EQ(paths.icon_path, icons / c.icon);
        EXPECT_EQ(paths.icon_photo_path, icons / c.photo);
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Lives until main returns, which keeps the folder on disk for the whole run and removes it
    // afterwards.
    QTemporaryDir dir;
    g.root = fs::path(dir.path().toStdString());
    g.home = g.root / "home";
    g.project = g.root / "project";
    g.program = g.root / "installed" / "bin";
    fs::create_directories(g.home);
    fs::create_directories(g.project / "src" / "fiscora");
    fs::create_directories(g.program);
    fixtures::write_file((g.project / "assets/icons/app-logo.png").string(), "logo");

    // The home folder and channel are set before any test asks for a path, so no path is derived
    // from the real home of whoever runs the tests.
    fiscora::fixtures::ScopedEnv home("HOME", g.home.string());
    fiscora::fixtures::ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    run_from_source_tree();
    kestrin::set_library_path_for_tests(g.root / "no-such-folder" / "libkestrin.so");

    // Attached before the first Session::instance() call, so the lines of its construction are
    // caught. The sink keeps 64 lines and drops the oldest beyond that, which would spoil the
    // count if the session logged much more.
    g.session_log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    get_logger("fiscora.session")->sinks().push_back(g.session_log);

    // The result is kept aside so that the overrides can be cleared before the process ends with
    // it.
    const int result = RUN_ALL_TESTS();
    runtime::clear_override_for_tests();
    kestrin::reset_for_tests();
    return result;
}
