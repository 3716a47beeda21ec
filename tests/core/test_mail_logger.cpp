/*
 * Checks the mail log that SimpleLogger writes: line layout, address masking, the levels kept per
 * build channel, the trace of a handled exception, and a folder that cannot be made. Each test
 * sets the channel before it makes a logger, because the channel decides whether debug lines are
 * kept, then logs and reads the file back from disk. The fixture points the runtime paths at a
 * temporary folder, where a logger made without a folder of its own also writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fiscora/models/mail_logger.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;

namespace fiscora {
namespace {

using fixtures::ScopedEnv;

// Date 10 characters, space, time 8, comma, milliseconds 3 and a closing space make 24, which is
// why the tests cut lines with substr(24).
const std::regex STAMP(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");

std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A project folder of its own, as in a run from the source tree, with the
// program log attached so that a stray line would show there.
class MailLoggerTest : public testing::Test {
protected:
    void SetUp() override { runtime::set_override_for_tests({dir_.path(), std::nullopt}); }
    // The log files are closed while the folder still exists: dir_ is a member and is destroyed
    // only after TearDown returns.
    void TearDown() override {
        close_log_files();
        runtime::clear_override_for_tests();
    }
    fixtures::TempDir dir_{"fiscora-mail-log-"};
};

TEST_F(MailLoggerTest, LinesCarryLevelPrefixCallerLineAndMaskedAddresses) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    configure_root_logger();
    SimpleLogger log;
    EXPECT_EQ(log.file(), fs::weakly_canonical(dir_.path() / "logs" / "email_reader.log"));
    // The logger reports the line of its caller, so the next three calls must stay on consecutive
    // lines directly under this one; even a comment put between them breaks the expected numbers.
    const int line = __LINE__ + 1;
    log.info("x");
    log.warning("w");
    log.error("Error processing juan.perez@x.com: boom");
    log.debug("hidden in production");
    log.info("already masked j********z@x.com");

    const auto lines = read_lines(log.file());
    // Five calls give four lines, since the prod channel drops the debug one; lines[3] is
    // therefore the last info call.
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, STAMP)) << l;
    EXPECT_EQ(lines[0].substr(24), "[INFO] email_reader (Line:" + std::to_string(line) + ") - [INFO] x");
    EXPECT_EQ(lines[1].substr(24), "[WARNING] email_reader (Line:" + std::to_string(line + 1) + ") - [WARN] w");
    // juan.perez has 10 characters: the first and last stay and the 8 between become stars. An
    // address already masked passes through unchanged.
    EXPECT_EQ(lines[2].substr(24), "[ERROR] email_reader (Line:" + std::to_string(line + 2) +
                                       ") - [ERROR] Error processing j********z@x.com: boom");
    EXPECT_NE(lines[3].find("- [INFO] already masked j********z@x.com"), std::string::npos) << lines[3];

    // Nothing of it reached the program log.
    const fs::path program_log = dir_.path() / "src" / "fiscora" / "logs" / "fiscora.log";
    for (const auto& l : read_lines(program_log)) EXPECT_EQ(l.find("email_reader"), std::string::npos) << l;
}

TEST_F(MailLoggerTest, TwoLoggersShareOneFileAndDebugOnlyInDevelopment) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "dev");
    fixtures::TempDir folder("fiscora-mail-log-own-");
    SimpleLogger first("email_reader", folder.path());
    SimpleLogger second("email_reader", folder.path());
    first.info("one");
    second.info("two");
    second.debug("details");
    const auto lines = read_lines(folder.path() / "email_reader.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("- [INFO] one"), std::string::npos);
    EXPECT_NE(lines[1].find("- [INFO] two"), std::string::npos);
    EXPECT_NE(lines[2].find("[DEBUG] email_reader (Line:"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("- [DEBUG] details"), std::string::npos) << lines[2];
    // Appended, never rotated: a logger made later adds to the same file.
    SimpleLogger("email_reader", folder.path()).info("three");
    EXPECT_EQ(read_lines(folder.path() / "email_reader.log").size(), 4u);
}

TEST_F(MailLoggerTest, ErrorWithTraceAddsTheHandledException) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    fixtures::TempDir folder("fiscora-mail-log-trace-");
    SimpleLogger log("email_reader", folder.path());
    try {
        throw std::runtime_error("login failed for ana.lopez@x.com");
    } catch (...) {
        // The exception is not passed in, so the logger has to pick it up from the active handler.
        log.error("Connection failed", true);
    }
    log.error("No trace outside a handler", true);
    const auto lines = read_lines(folder.path() / "email_reader.log");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find("- [ERROR] Connection failed"), std::string::npos) << lines[0];
    std::string trace;
    // Leaves out the first and last lines, which are the two messages; what lies between is the
    // trace of the first. The second call must add none, or lines.back() would not be its message.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) trace += lines[i] + "\n";
    EXPECT_NE(trace.find("std::runtime_error: login failed for a*******z@x.com"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("ana.lopez"), std::string::npos) << trace;
    EXPECT_NE(lines.back().find("- [ERROR] No trace outside a handler"), std::string::npos) << lines.back();
}

TEST_F(MailLoggerTest, UnusableFolderDoesNotStopTheCaller) {
    ScopedEnv channel("FISCORA_BUILD_CHANNEL", "prod");
    // A regular file stands where a folder is needed, so no folder can be created below it.
    const fs::path blocker = dir_.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    SimpleLogger log("email_reader", blocker / "logs");
    EXPECT_NO_THROW(log.info("still running"));
    EXPECT_FALSE(fs::exists(blocker / "logs"));
}

}  // namespace
}  // namespace fiscora
