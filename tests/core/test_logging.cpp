/*
 * Tests the application's logging: line format, level per build channel, log folder, error traces
 * with shortened paths, and URL masking. The fixture redirects the project root to a temporary
 * folder, and the tests configure the root logger, write through it and read the log file back.
 * The channel comes from an environment variable that must be set before the logger is configured
 * or requested, since the level is taken at that moment. Loggers outlive a single test, so
 * teardown closes the log files and restores the run mode.
 */
#include "fiscora/utils/logging_utils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fiscora/utils/platform/runtime_paths.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using fiscora::PathHidingFormatter;
using fiscora::fixtures::ScopedEnv;

namespace {

// Timestamp with comma and milliseconds, level, logger name and source line. The timestamp takes
// 23 characters and is followed by a space, which is where the substr(24) further down comes from.
const std::regex LINE_START(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] \S+ \(Line:\d+\) - )");

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count.
std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A project folder of its own (a run from the source tree); the log files are
// closed and the run mode restored afterwards.
class LoggingTest : public testing::Test {
protected:
    // The first field stands for a run from the source tree; the folder test fills the second one
    // instead to act as a packaged run.
    void SetUp() override { fiscora::runtime::set_override_for_tests({root_, std::nullopt}); }
    void TearDown() override {
        // Closed before dir_ is destroyed, so no log file is still open when the temporary folder
        // goes away.
        fiscora::close_log_files();
        fiscora::runtime::clear_override_for_tests();
    }
    fs::path log_file() const { return root_ / "src" / "fiscora" / "logs" / "fiscora.log"; }

    fiscora::fixtures::TempDir dir_{"fiscora-log-"};
    // Initialized from dir_, so it has to stay declared after it.
    const fs::path root_ = dir_.path();
};

}  // namespace

TEST_F(LoggingTest, LineFormatAndLevelPerBuild) {
    struct Case {
        const char* channel;
        bool debug_written;
    };
    for (const Case& c : {Case{"dev", true}, Case{"prod", false}}) {
        SCOPED_TRACE(c.channel);
        ScopedEnv channel("FISCORA_BUILD_CHANNEL", c.channel);
        fiscora::configure_root_logger();
        auto log = fiscora::get_logger("fiscora.utils.sample");
        // The expected line numbers are counted from here. The five log calls must follow
        // directly, one per line; a blank line or comment among them would shift the numbers and
        // fail the test.
        const int first_line = __LINE__ + 1;
        SPDLOG_LOGGER_DEBUG(log, "debug {}", 1);
        SPDLOG_LOGGER_INFO(log, "info {}", 2);
        SPDLOG_LOGGER_WARN(log, "warning {}", 3);
        SPDLOG_LOGGER_ERROR(log, "error {}", 4);
        SPDLOG_LOGGER_CRITICAL(fiscora::root_logger(), "critical {}", 5);

        std::vector<std::string> expected_tails = {
            "[INFO] fiscora.utils.sample (Line:" + std::to_string(first_line + 1) + ") - info 2",
            "[WARNING] fiscora.utils.sample (Line:" + std::to_string(first_line + 2) + ") - warning 3",
            "[ERROR] fiscora.utils.sample (Line:" + std::to_string(first_line + 3) + ") - error 4",
            "[CRITICAL] root (Line:" + std::to_string(first_line + 4) + ") - critical 5",
        };
        // The debug line is expected only on the dev channel, and first, as it is logged first.
        if (c.debug_written)
            expected_tails.insert(expected_tails.begin(),
                                  "[DEBUG] fiscora.utils.sample (Line:" + std::to_string(first_line) + ") - debug 1");

        const auto lines = read_lines(log_file());
        ASSERT_EQ(lines.size(), expected_tails.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_search(lines[i], LINE_START)) << lines[i];
            // Drops the timestamp and its space, leaving the part that is the same on each run.
            EXPECT_EQ(lines[i].substr(24), expected_tails[i]);
        }
        // The second round counts lines from zero, so the file is closed and deleted in between.
        fiscora::close_log_files();
        fs::remove(log_file());
    }
}

TEST_F(LoggingTest, ConfiguringTwiceWritesEachLineOnce) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    fiscora::configure_root_logger();
    // A second set-up must not attach the file output again, or the message below would be written
    // twice.
    fiscora::configure_root_logger();
    SPDLOG_LOGGER_INFO(fiscora::get_logger("fiscora.once"), "only once");
    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("only once"), std::string::npos);
}

TEST_F(LoggingTest, ErrorTraceFollowsWithShortenedPaths) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    fiscora::configure_root_logger();
    auto log = fiscora::get_logger("fiscora.utils.sample");
    int catch_line = 0;
    try {
        // Throws one error inside another, so that the trace has a cause to print.
        try {
            throw std::invalid_argument("inner cause");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer failure"));
        }
    } catch (const std::exception& e) {
        // Records the line of the macro call, which must therefore stay directly below.
        catch_line = __LINE__ + 1;
        FISCORA_LOG_ERROR_TRACE(log, e, "Import of {} failed", "dte.json");
    }

    const auto lines = read_lines(log_file());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(std::regex_search(lines[0], LINE_START)) << lines[0];
    EXPECT_NE(lines[0].find("[ERROR] fiscora.utils.sample (Line:" + std::to_string(catch_line) + ") - Import of dte.json failed"),
              std::string::npos)
        << lines[0];
    // Expects the last folder and the file name only, so tests/core/test_logging.cpp becomes
    // ".../core/test_logging.cpp".
    const fs::path source(__FILE__);
    const std::string short_path =
        ".../" + source.parent_path().filename().string() + "/" + source.filename().string();
    // Joins the lines after the message, with a fifth one if present, so the checks do not depend
    // on which line holds which part.
    const std::string trace = lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" + (lines.size() > 4 ? lines[4] : "");
    EXPECT_NE(trace.find("File \"" + short_path + "\", line " + std::to_string(catch_line)), std::string::npos)
        << trace;
    // Searches for the path above the last folder; finding it would mean that a full path got
    // through.
    EXPECT_EQ(trace.find(source.parent_path().parent_path().string() + "/"), std::string::npos)
        << "no full path is left";
    EXPECT_NE(trace.find("std::runtime_error: outer failure"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Caused by: std::invalid_argument: inner cause"), std::string::npos) << trace;
}

TEST(PathHidingFormatterTest, ShortensEveryQuotedFilePath) {
    struct Case {
        const char* trace;
        const char* expected;
    };
    // Only a closed quote after the word File is rewritten. Longer paths keep their last folder
    // and turn backslashes into slashes, "/store.cpp" only loses its slash, and a bare name stays.
    // Unquoted and unterminated paths pass unchanged.
    const Case cases[] = {
        {R"(  File "/home/ana/proyecto/src/fiscora/models/period_model.cpp", line 12, in load)",
         R"(  File ".../models/period_model.cpp", line 12, in load)"},
        {R"(  File "C:\Program Files\Fiscora\lib\store.cpp", line 3)", R"(  File ".../lib/store.cpp", line 3)"},
        {R"(  File "store.cpp", line 3)", R"(  File "store.cpp", line 3)"},
        {R"(  File "/store.cpp", line 3)", R"(  File "store.cpp", line 3)"},
        {"File \"/a/b/one.cpp\"\nFile \"/c/d/two.cpp\"", "File \".../b/one.cpp\"\nFile \".../d/two.cpp\""},
        {R"(no file here: /a/b/c.cpp)", R"(no file here: /a/b/c.cpp)"},
        {R"(File "/a/b/unterminated)", R"(File "/a/b/unterminated)"},
    };
    for (const auto& c : cases) EXPECT_EQ(PathHidingFormatter::hide_paths(c.trace), c.expected) << c.trace;
}

TEST(PathHidingFormatterTest, MessageLineItselfIsKept) {
    PathHidingFormatter formatter;
    // Both lines quote a path, but only the one after the first line break is trace text. The
    // message itself keeps its path in full.
    const std::string payload = "Reading File \"/a/b/c/keep.json\"\n  File \"/x/y/z/code.cpp\", line 1";
    // The message only views the payload, so the string has to outlive it.
    spdlog::details::log_msg msg(spdlog::source_loc{"f.cpp", 7, "fn"}, "fiscora.sample", spdlog::level::err,
                                 spdlog::string_view_t(payload.data(), payload.size()));
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    const std::string text(out.data(), out.size());
    EXPECT_TRUE(std::regex_search(text, LINE_START)) << text;
    EXPECT_NE(text.find("- Reading File \"/a/b/c/keep.json\"\n  File \".../z/code.cpp\", line 1"), std::string::npos)
        << text;
}

TEST_F(LoggingTest, LevelFollowsTheSwitchForEveryLogger) {
    // The channel override ends with the lambda, so the level checked next is the one stored in
    // the logger when it was requested.
    auto log = [] {
        ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
        return fiscora::get_logger("fiscora.level_probe");
    }();
    EXPECT_EQ(log->level(), spdlog::level::info);

    // A level that neither channel uses, so the return to info can only come from the next
    // request.
    log->set_level(spdlog::level::critical);
    {
        ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
        EXPECT_EQ(fiscora::get_logger("fiscora.level_probe")->level(), spdlog::level::info)
            << "asking again resets the level";
    }
    {
        ScopedEnv channel("FISCORA_BUILD_CHANNEL", "dev");
        EXPECT_EQ(fiscora::get_effective_log_level(), spdlog::level::debug);
        fiscora::configure_root_logger();
        // The pointer obtained earlier sees the change, so holders of a logger need not ask for it
        // again.
        EXPECT_EQ(log->level(), spdlog::level::debug) << "set-up applies the level to existing loggers";
    }
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    fiscora::configure_root_logger();
    EXPECT_EQ(log->level(), spdlog::level::info);
}

TEST_F(LoggingTest, FolderDependsOnRunModeNotOnTheSwitch) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    EXPECT_EQ(fiscora::log_folder(), root_ / "src" / "fiscora" / "logs");

    const fs::path home = root_ / "home";
    fs::create_directories(home);
    ScopedEnv home_env("HOME", home.string());
    // Switches to a packaged run. The channel is still prod, as in the check above, so the
    // different folder can only come from the run mode.
    fiscora::runtime::set_override_for_tests({std::nullopt, root_ / "bin"});
    EXPECT_EQ(fiscora::log_folder(), home / ".local" / "share" / "fiscora");
    fiscora::configure_root_logger();
    SPDLOG_LOGGER_INFO(fiscora::get_logger("fiscora.packaged"), "packaged line");
    EXPECT_EQ(read_lines(home / ".local" / "share" / "fiscora" / "fiscora.log").size(), 1u);
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWhole) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    fiscora::configure_root_logger();
    constexpr int THREADS = 4;
    constexpr int LINES = 250;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t)
        workers.emplace_back([t] {
            auto log = fiscora::get_logger("fiscora.worker" + std::to_string(t));
            for (int i = 0; i < LINES; ++i) SPDLOG_LOGGER_INFO(log, "line {} of worker {} {}", i, t, std::string(64, 'x'));
        });
    for (auto& w : workers) w.join();
    const auto lines = read_lines(log_file());
    // 4 x 250 = 1000 lines; fewer would mean lost or merged lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    // Anchored at the end, so a line with another one's text appended fails as well as a cut one.
    const std::regex whole(R"( - line \d+ of worker \d x{64}$)");
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_search(line, LINE_START)) << line;
        ASSERT_TRUE(std::regex_search(line, whole)) << line;
    }
}

TEST(MaskUrlTest, ShortensForTheLog) {
    struct Case {
        const char* address;
        const char* level;
        const char* expected;
    };
    // User name and password disappear at each level, even "none". Level names ignore case, and an
    // unknown one is treated as "host", the strictest. A query without a path gains a slash before
    // the marker. An unclosed bracket, a port that is not a number or one above 65535 gives the
    // invalid marker, and an empty address has a marker of its own.
    const char* full = "https://u:p@h.example:8443/a/b?x=1";
    const Case cases[] = {
        {full, "query", "https://h.example:8443/a/b?REDACTED"},
        {full, "QUERY", "https://h.example:8443/a/b?REDACTED"},
        {full, "path", "https://h.example:8443/REDACTED"},
        {full, "host", "https://h.example:8443"},
        {full, "everything", "https://h.example:8443"},
        {full, "none", "https://h.example:8443/a/b?x=1"},
        {"https://h.example/a/b", "query", "https://h.example/a/b"},
        {"https://h.example?x=1", "query", "https://h.example/?REDACTED"},
        {"https://h.example/a#frag", "none", "https://h.example/a#frag"},
        {"http://[::1]:8080/x?y", "host", "http://[::1]:8080"},
        {"", "query", "<no-url>"},
        {"http://[::1/x", "host", "<invalid-url>"},
        {"http://h.example:port/x", "host", "<invalid-url>"},
        {"http://h.example:99999/x", "host", "<invalid-url>"},
    };
    for (const auto& c : cases) EXPECT_EQ(fiscora::mask_url(c.address, c.level), c.expected) << c.address << " " << c.level;
    EXPECT_EQ(fiscora::mask_url(full), "https://h.example:8443") << "host is the default level";
}
