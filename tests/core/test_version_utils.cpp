/*
 * Checks how version text is parsed and compared, and what is logged on the way. Parsing never
 * fails outwards: unusable input gives four zeros and a warning, and the comparison builds on
 * that. The fixture therefore hooks a sink into the version logger, and the tests read the
 * captured lines after a call to see whether it warned.
 */
#include "fiscora/utils/version_utils.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "fiscora/utils/logging_utils.h"

using fiscora::Json;
using fiscora::VersionUtils;
using Version = VersionUtils::Version;

namespace {

// Collects the lines of the version logger in the program's format.
class VersionUtilsTest : public testing::Test {
protected:
    // The logger is fetched by name and outlives the fixture, so the sink is added to those it
    // already has.
    void SetUp() override {
        logger_ = fiscora::get_logger("fiscora.utils.version_utils");
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_st>(lines_);
        sink_->set_formatter(std::make_unique<fiscora::PathHidingFormatter>());
        logger_->sinks().push_back(sink_);
    }
    // The sink writes into lines_ by reference. Left in the logger, it would write to a destroyed
    // stream once this fixture is gone.
    void TearDown() override {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // Empties the buffer as well, so each table row sees only its own warnings.
    std::string take_lines() {
        std::string text = lines_.str();
        lines_.str("");
        return text;
    }

    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream lines_;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

// What unusable input yields. It has four components, so it differs from the valid "0.0", which
// parses to two.
const Version ZERO{0, 0, 0, 0};

}  // namespace

TEST_F(VersionUtilsTest, ParsesDottedNumbers) {
    struct Case {
        const char* text;
        Version expected;
    };
    // The number of components is kept as written and leading zeros vanish, so 1.01 equals 1.1. A
    // component may go up to 2^64-1.
    const Case cases[] = {
        {"1.1.0.0", {1, 1, 0, 0}},
        {"1.01", {1, 1}},
        {"  2.10.3\t", {2, 10, 3}},
        {"0.0", {0, 0}},
        {"18446744073709551615.1", {18446744073709551615ULL, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionUtils::parse_version(c.text), c.expected) << c.text;
    EXPECT_EQ(take_lines(), "") << "valid versions log nothing";
}

TEST_F(VersionUtilsTest, NonVersionsAreZeroWithAWarning) {
    struct Case {
        std::optional<std::string> text;  // nothing: a value that is not a string
        Json value;
        const char* warning;
    };
    // A single number without a dot is no version. The component 2^64 has the right form but does
    // not fit, so it gets a different warning, of which only the start is compared.
    const Case cases[] = {
        {"7", nullptr, "Invalid version format: '7'. Expected numeric components separated by dots."},
        {"1.2.0-beta", nullptr, "Invalid version format: '1.2.0-beta'. Expected numeric components separated by dots."},
        {"1..2", nullptr, "Invalid version format: '1..2'. Expected numeric components separated by dots."},
        {"v1.2", nullptr, "Invalid version format: 'v1.2'. Expected numeric components separated by dots."},
        {"1.2.", nullptr, "Invalid version format: '1.2.'. Expected numeric components separated by dots."},
        {"", nullptr, "Empty version string provided"},
        {"   ", nullptr, "Empty version string provided"},
        {"18446744073709551616.0", nullptr, "Failed to parse version '18446744073709551616.0': "},
        {std::nullopt, 7, "Version value is not a string: 7"},
        {std::nullopt, nullptr, "Version value is not a string: None"},
    };
    for (const auto& c : cases) {
        // Rows with text use the string overload, the others the Json one, which warns about the
        // type instead of the format.
        const Version parsed = c.text ? VersionUtils::parse_version(*c.text) : VersionUtils::parse_version(c.value);
        EXPECT_EQ(parsed, ZERO);
        const std::string lines = take_lines();
        SCOPED_TRACE(lines);
        // The line number in the log is left open by searching for the parts before and after it.
        EXPECT_NE(lines.find("[WARNING] fiscora.utils.version_utils (Line:"), std::string::npos);
        EXPECT_NE(lines.find(std::string(") - ") + c.warning), std::string::npos);
    }
}

TEST_F(VersionUtilsTest, StrictlyNewer) {
    struct Case {
        const char* remote;
        const char* local;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.10", "1.0.2", true},
        {"1.0.2", "1.0.10", false},
        {"1.1.0.0", "1.1.0", true},
        {"1.1.0", "1.1.0.0", false},
        {"1.1.0.0", "1.1.0.0", false},
        {" 1.2.0.0 ", "1.1.0.0", true},
        {"2.0", "1.99.99.99", true},
        {"7", "0.0.0.0", false},
        {"7", "1.1.0.0", false},
        {"1.2.0-beta", "1.1.0.0", false},
        {"", "1.1.0.0", false},
        {"1.1.0.1", "garbage", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VersionUtils::is_strictly_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

TEST_F(VersionUtilsTest, LooseValuesCompareByTheirText) {
    // The comparison turns values into text first, so null arrives as "None" and draws the format
    // warning, not the one about a value that is no string.
    EXPECT_FALSE(VersionUtils::is_strictly_newer(Json(nullptr), Json("1.1.0.0")));
    EXPECT_NE(take_lines().find("Invalid version format: 'None'."), std::string::npos);
    EXPECT_TRUE(VersionUtils::is_strictly_newer(Json(1.2), Json("1.1.0.0"))) << "1.2 reads as the text 1.2";
    EXPECT_TRUE(VersionUtils::is_strictly_newer(Json("1.1.0.1"), Json("1.1.0.0")));
}
