/*
 * Exercises the Linux form of the settings store, which keeps its keys in one JSON file under the
 * user's configuration folder. The fixture points the home folder at a temporary one, so the
 * user's real settings are not touched. Tests write through the store and then compare the raw
 * bytes of the file, or write the file themselves and read it through the store. Failures are
 * reported as a return value or the caller's default plus one line on standard output, which the
 * tests capture.
 */
#include "fiscora/utils/platform/platform_config_manager.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using fiscora::PlatformConfigManager;
using fiscora::fixtures::ScopedEnv;

namespace {

// Binary mode, so the comparison covers each byte, line ends included.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the store reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A home folder of its own with XDG_CONFIG_HOME unset.
class LinuxConfigStoreTest : public testing::Test {
protected:
    void SetUp() override {
        // Set before any store is built, since the store's folder depends on these variables. The
        // second is removed, not set to empty, so that the path under HOME is chosen.
        home_env_.emplace("HOME", home_.string());
        xdg_env_.emplace("XDG_CONFIG_HOME", std::nullopt);
    }
    void TearDown() override {
        xdg_env_.reset();
        home_env_.reset();
    }
    // The first "fiscora" is the application name, which a store can be given; the second is a
    // fixed folder below it.
    fs::path store_file() const { return home_ / ".config" / "fiscora" / "fiscora" / "config.json"; }

    fiscora::fixtures::TempDir dir_{"fiscora-config-"};
    // Taken from dir_, which must therefore be declared above it.
    const fs::path home_ = dir_.path();
    std::optional<ScopedEnv> home_env_;
    std::optional<ScopedEnv> xdg_env_;
};

}  // namespace

TEST(PlatformFacts, LinuxAnswers) {
    EXPECT_TRUE(PlatformConfigManager::is_linux());
    EXPECT_FALSE(PlatformConfigManager::is_windows());
    EXPECT_FALSE(PlatformConfigManager::is_macos());
    EXPECT_FALSE(PlatformConfigManager::is_apple_silicon());
    // With no argument the answer is "windows" even on Linux, so it does not describe the running
    // machine. A name passed in is returned.
    EXPECT_EQ(PlatformConfigManager::get_release_platform(), "windows");
    EXPECT_EQ(PlatformConfigManager::get_release_platform("linux"), "linux");

    const std::string arch = PlatformConfigManager::get_machine_architecture();
    EXPECT_FALSE(arch.empty());
    for (char c : arch) EXPECT_FALSE(c >= 'A' && c <= 'Z') << arch;
}

TEST_F(LinuxConfigStoreTest, StoreLivesUnderConfigHomeWrittenIndented) {
    // Constructing the store makes the folder but no file; the file appears with the first value.
    PlatformConfigManager store;
    EXPECT_TRUE(fs::is_directory(store_file().parent_path())) << "the folder is made with the store";
    EXPECT_FALSE(fs::exists(store_file()));

    ASSERT_TRUE(store.set_value("unrar_tool_path", "/opt/rar/unrar"));
    ASSERT_TRUE(store.set_value("nombre", "Compañía"));
    // Two blanks of indent, keys in the order they were set, accented letters written as they are
    // and no line end after the brace.
    EXPECT_EQ(read_bytes(store_file()),
              "{\n  \"unrar_tool_path\": \"/opt/rar/unrar\",\n  \"nombre\": \"Compañía\"\n}");
    EXPECT_EQ(store.get_value("unrar_tool_path"), "/opt/rar/unrar");
    EXPECT_EQ(PlatformConfigManager().get_value("nombre"), "Compañía") << "a second store reads the same file";

    ASSERT_TRUE(store.set_value("unrar_tool_path", "/usr/bin/unrar"));
    EXPECT_EQ(store.get_value("unrar_tool_path"), "/usr/bin/unrar");
    EXPECT_EQ(fs::directory_iterator(store_file().parent_path())->path().filename(), "config.json")
        << "no temporary file is left behind";
}

TEST_F(LinuxConfigStoreTest, ConfigHomeAndApplicationNameChooseTheFolder) {
    const fs::path config_home = home_ / "elsewhere";
    // Replaces the fixture's unset variable for this test and ends before TearDown() releases the
    // outer ones.
    ScopedEnv xdg("XDG_CONFIG_HOME", config_home.string());
    ASSERT_TRUE(PlatformConfigManager().set_value("k", "v"));
    // Same key, other application name: the two stores have separate files, so "w" does not
    // overwrite "v".
    ASSERT_TRUE(PlatformConfigManager("taller").set_value("k", "w"));
    EXPECT_TRUE(fs::exists(config_home / "fiscora" / "fiscora" / "config.json"));
    EXPECT_TRUE(fs::exists(config_home / "taller" / "fiscora" / "config.json"));
    EXPECT_EQ(PlatformConfigManager("taller").get_value("k"), "w");
    EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(LinuxConfigStoreTest, AbsentKeysAndFilesAreQuiet) {
    PlatformConfigManager store;
    testing::internal::CaptureStdout();
    EXPECT_EQ(store.get_value("missing"), std::nullopt);
    EXPECT_EQ(store.get_value("missing", "fallback"), "fallback");
    // Deleting a key that is not there counts as success, and it must not create the file.
    EXPECT_TRUE(store.delete_value("missing")) << "no file at all";
    EXPECT_FALSE(fs::exists(store_file()));

    ASSERT_TRUE(store.set_value("kept", "1"));
    const std::string before = read_bytes(store_file());
    EXPECT_EQ(store.get_value("missing", "fallback"), "fallback");
    EXPECT_TRUE(store.delete_value("missing")) << "file without the key";
    // With nothing to remove, the file keeps its exact bytes. The indented form would reveal a
    // changed rewrite.
    EXPECT_EQ(read_bytes(store_file()), before);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_TRUE(store.delete_value("kept"));
    EXPECT_EQ(store.get_value("kept"), std::nullopt);
    // Removing the last key leaves an empty object; the file itself stays.
    EXPECT_EQ(read_bytes(store_file()), "{}");
}

TEST_F(LinuxConfigStoreTest, MembersThatAreNotTextReadAsTheirText) {
    // The file is written before any store exists, so the folder has to be made by hand.
    fs::create_directories(store_file().parent_path());
    write_bytes(store_file(), R"({"count": 3, "flag": true, "path": "x"})");
    PlatformConfigManager store;
    EXPECT_EQ(store.get_value("count"), "3");
    EXPECT_EQ(store.get_value("flag"), "true");
    // Reading 3 as "3" is a conversion for the caller only. After another key is set, the number
    // and the boolean are still stored without quotes.
    ASSERT_TRUE(store.set_value("path", "y"));
    EXPECT_EQ(read_bytes(store_file()), "{\n  \"count\": 3,\n  \"flag\": true,\n  \"path\": \"y\"\n}")
        << "other members are kept as they were";
}

TEST_F(LinuxConfigStoreTest, UnreadableFileIsReportedAndNeverOverwritten) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The first content breaks off in the middle of the JSON. The second is valid JSON but a list,
    // which has no keys to look up.
    const Case cases[] = {{"not_json", "{\"unrar_tool_path\": "}, {"not_an_object", "[\"a\", \"b\"]"}};
    // Built before the loop because its construction makes the folder that write_bytes() needs.
    PlatformConfigManager store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(store_file(), c.content);

        testing::internal::CaptureStdout();
        EXPECT_EQ(store.get_value("unrar_tool_path", "fallback"), "fallback");
        const std::string get_output = testing::internal::GetCapturedStdout();
        // rfind() from position 0 finds the text only at the very start, so this tests the prefix.
        EXPECT_EQ(get_output.rfind("Linux config get error: ", 0), 0u) << get_output;
        EXPECT_GT(get_output.size(), std::string("Linux config get error: \n").size()) << "carries the error text";
        EXPECT_EQ(get_output.back(), '\n');
        EXPECT_EQ(get_output.find('\n'), get_output.size() - 1) << "one line";

        testing::internal::CaptureStdout();
        // A write has to read the existing members first. As that fails, it gives up and leaves
        // the content as it was, which may still be repaired by hand.
        EXPECT_FALSE(store.set_value("unrar_tool_path", "/usr/bin/unrar"));
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Linux config set error: ", 0), 0u);
        EXPECT_EQ(read_bytes(store_file()), c.content);

        testing::internal::CaptureStdout();
        EXPECT_FALSE(store.delete_value("unrar_tool_path"));
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Linux config delete error: ", 0), 0u);
        EXPECT_EQ(read_bytes(store_file()), c.content);
    }
}

TEST_F(LinuxConfigStoreTest, FolderThatCannotBeMadeFailsTheWrite) {
    const fs::path config_home = home_ / "blocked";
    fs::create_directories(config_home);
    // A plain file takes the name of the application folder, so no folder can be created there.
    write_bytes(config_home / "fiscora", "a file where the folder should be");
    ScopedEnv xdg("XDG_CONFIG_HOME", config_home.string());

    // Construction does not fail here, although the folder cannot be made. The trouble is reported
    // by the write, and a read gives the caller's default.
    PlatformConfigManager store;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(store.set_value("k", "v"));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.rfind("Linux config set error: ", 0), 0u) << output;
    EXPECT_EQ(store.get_value("k", "d"), "d");
}
