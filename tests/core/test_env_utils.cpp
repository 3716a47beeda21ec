/*
 * Checks how the program decides between development and production. The FISCORA_BUILD_CHANNEL
 * variable decides when it says dev or prod; otherwise a DEV marker file in the base folder does,
 * and without a usable marker the answer is production. The fixture redirects the base folder to a
 * temporary one, and each test sets the variable for its own scope before it asks.
 */
#include "fiscora/utils/env_utils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fiscora/utils/platform/runtime_paths.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using fiscora::EnvUtils;
using fiscora::fixtures::ScopedEnv;

namespace {

// A project folder of its own as the base folder, removed afterwards.
class EnvUtilsTest : public testing::Test {
protected:
    // The override is global state: it has to be cleared in TearDown, or later tests would look in
    // a folder that is already gone.
    void SetUp() override { fiscora::runtime::set_override_for_tests({root_, std::nullopt}); }
    void TearDown() override { fiscora::runtime::clear_override_for_tests(); }
    // Replaces any earlier content. Binary mode keeps "\r\n" and invalid bytes as written, and the
    // stream closes on return, so the next call reads the full text.
    void write_marker(const std::string& content) {
        std::ofstream out(root_ / "DEV", std::ios::binary | std::ios::trunc);
        out << content;
    }
    fiscora::fixtures::TempDir dir_{"fiscora-env-"};
    // Copied from dir_, which therefore has to be declared first.
    const fs::path root_ = dir_.path();
};

// For the marker, nullopt means no file at all and "" means an empty file.
struct SwitchCase {
    const char* name;
    std::optional<std::string> channel;
    std::optional<std::string> marker;
    bool dev;
};

// Blanks and letter case do not matter, and the first line with the key decides.
// "FISCORA_ENV=dev=1" splits at the first equals sign, giving the value "dev=1", which is not dev.
// Invalid UTF-8 discards the whole marker, even after a good first line.
const SwitchCase SWITCH_CASES[] = {
    {"channel_dev_with_blanks", " Dev ", std::nullopt, true},
    {"channel_prod_beats_marker", "PROD", "FISCORA_ENV=dev\n", false},
    {"channel_dev_beats_marker", "dev", "FISCORA_ENV=prod\n", true},
    {"other_channel_defers_to_marker", "staging", "FISCORA_ENV=dev\n", true},
    {"empty_channel_defers_to_marker", "", "FISCORA_ENV=dev\n", true},
    {"marker_lower_key_blanks_upper_value", std::nullopt, " fiscora_env = DEV \n", true},
    {"marker_other_value", std::nullopt, "FISCORA_ENV=production\n", false},
    {"marker_commented_line_ignored", std::nullopt, "#FISCORA_ENV=dev\n", false},
    {"marker_indented_comment_ignored", std::nullopt, "   # FISCORA_ENV=dev\n", false},
    {"marker_first_line_decides_dev", std::nullopt, "FISCORA_ENV=dev\nFISCORA_ENV=prod\n", true},
    {"marker_first_line_decides_prod", std::nullopt, "FISCORA_ENV=prod\nFISCORA_ENV=dev\n", false},
    {"marker_skips_noise_before_key", std::nullopt, "\n# notes\njust words\nOTHER=dev\r\nFISCORA_ENV=dev\r\n", true},
    {"marker_value_split_at_first_equals", std::nullopt, "FISCORA_ENV=dev=1\n", false},
    {"marker_without_key", std::nullopt, "OTHER=dev\n", false},
    {"marker_empty", std::nullopt, "", false},
    {"marker_not_utf8", std::nullopt, "FISCORA_ENV=dev\n\xff\xfe\n", false},
    {"nothing_at_all", std::nullopt, std::nullopt, false},
};

}  // namespace

TEST_F(EnvUtilsTest, ChannelAndMarkerFile) {
    for (const auto& c : SWITCH_CASES) {
        SCOPED_TRACE(c.name);
        ScopedEnv channel("FISCORA_BUILD_CHANNEL", c.channel);
        // Drops the marker of the case before, which a case without one would otherwise read.
        // Removing a file that does not exist is no error.
        fs::remove(root_ / "DEV");
        if (c.marker) write_marker(*c.marker);
        EXPECT_EQ(EnvUtils::is_dev_environment(), c.dev);
    }
}

TEST_F(EnvUtilsTest, MarkerIsReadAfreshOnEveryCall) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", std::nullopt);
    write_marker("FISCORA_ENV=dev\n");
    EXPECT_TRUE(EnvUtils::is_dev_environment());
    // Same path, new content: an answer remembered from the first call would still be true.
    write_marker("FISCORA_ENV=prod\n");
    EXPECT_FALSE(EnvUtils::is_dev_environment());
}

TEST_F(EnvUtilsTest, MarkerThatIsNotAFileCountsAsProduction) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", std::nullopt);
    // A folder under the marker's name exists but cannot be read as a file; the answer has to be
    // false, not an exception.
    fs::create_directory(root_ / "DEV");
    EXPECT_FALSE(EnvUtils::is_dev_environment());
}

TEST_F(EnvUtilsTest, PackagedRunLooksInTheResourceFolder) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", std::nullopt);
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    // Replaces the override of SetUp: no project folder, only the folder of the program. The
    // resource folder is then asked for instead of assumed.
    fiscora::runtime::set_override_for_tests({std::nullopt, bin});
    const fs::path resources = fiscora::runtime::base_folder();
    // If both folders were the same, the marker written to root_ would be found and the check
    // after it would mean nothing.
    ASSERT_NE(resources, root_);
    fs::create_directories(resources);
    write_marker("FISCORA_ENV=dev\n");  // in the project folder, which a packaged run ignores
    EXPECT_FALSE(EnvUtils::is_dev_environment());
    // The temporary stream closes at the end of this statement, so the marker is complete before
    // the next line reads it.
    std::ofstream(resources / "DEV") << "FISCORA_ENV=dev\n";
    EXPECT_TRUE(EnvUtils::is_dev_environment());
}
