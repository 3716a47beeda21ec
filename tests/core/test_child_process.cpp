/*
 * Runs real programs through run_program and checks how the outcome tells apart a normal exit with
 * an error code, a child ended for writing too much and a program that never started.
 */
#include <gtest/gtest.h>

#include "fiscora/utils/platform/child_process.h"

using namespace fiscora::platform;

TEST(ChildProcess, OutputAndErrorComeApartAndInputIsClosed) {
    const auto sh = find_program("sh");
    ASSERT_TRUE(sh);
    // `read` gets end of file at once, so a prompt cannot wait.
    const auto outcome = run_program(*sh, {"-c", "echo out; echo err >&2; read answer || exit 3"});
    EXPECT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.ok);
    // Code 3 can come only from `read` failing, so it also proves that the input was closed.
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_EQ(outcome.output, "out\n");
    EXPECT_EQ(outcome.error_output, "err\n");
}

TEST(ChildProcess, AChildWritingPastTheCapIsEnded) {
    const auto sh = find_program("sh");
    ASSERT_TRUE(sh);
    RunOptions options;
    // The cap is 1 MiB. The shell loop never ends by itself, so the test returns only if the child
    // is stopped.
    options.max_output = 1 << 20;
    const auto outcome = run_program(*sh, {"-c", "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done"}, options);
    EXPECT_TRUE(outcome.output_capped);
    EXPECT_FALSE(outcome.ok);
    // The bound of 64 MiB is loose on purpose of the cap: output may pass 1 MiB somewhat before
    // the child ends.
    EXPECT_LT(outcome.output.size(), 64u << 20);
}

TEST(ChildProcess, AMissingProgramDoesNotStart) {
    const auto outcome = run_program("/nonexistent/tool", {});
    EXPECT_FALSE(outcome.started);
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.error.empty());
}
