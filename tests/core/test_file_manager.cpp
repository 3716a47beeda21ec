// Opening files and addresses through a stand-in `xdg-open` put first on PATH;
// it writes the arguments it was given, one per line, after their count.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <QTemporaryDir>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/file_manager.h"
#include "fixtures/scoped_env.h"

namespace fs = std::filesystem;
using fiscora::fixtures::ScopedEnv;
using fiscora::fixtures::write_file;

namespace {

#if defined(__linux__)

// Puts a script in place of the desktop opener for each test. A test calls the platform function
// and then recorded(), which tells what reached the script, if it ran at all.
class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(dir_.path().toStdString());
        bin_ = root_ / "bin";
        record_ = root_ / "opener-arguments.txt";
        // printf repeats its format for each argument, which gives the count and then one line per
        // argument. The exit status is 0 unless FISCORA_OPENER_STATUS says otherwise.
        write_file((bin_ / "xdg-open").string(),
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$#\" \"$@\" > \"$FISCORA_OPENER_RECORD\"\n"
                   "exit \"${FISCORA_OPENER_STATUS:-0}\"\n",
                   true);
        // getenv gives null when PATH is unset. The old value stays behind bin_, so other programs
        // are still found.
        const char* old_path = std::getenv("PATH");
        path_ = std::make_unique<ScopedEnv>("PATH", bin_.string() + ":" + (old_path ? old_path : ""));
        record_env_ = std::make_unique<ScopedEnv>("FISCORA_OPENER_RECORD", record_.string());
    }

    // The arguments of the last run, or nothing when the opener did not run.
    std::optional<std::vector<std::string>> recorded() {
        // No record means that the opener was not started. The file is read right after the call
        // under test, so that call has to wait for the opener to end.
        std::ifstream in(record_);
        if (!in) return std::nullopt;
        std::string line;
        std::getline(in, line);
        const int count = std::stoi(line);
        std::vector<std::string> arguments;
        while (std::getline(in, line)) arguments.push_back(line);
        // An argument with a line break inside would give more lines than the count.
        EXPECT_EQ(static_cast<int>(arguments.size()), count);
        // Without this, a call that starts nothing would seem to have repeated the run before it.
        fs::remove(record_);
        return arguments;
    }

    // Declared first and so destroyed last: the environment is restored before the folder goes
    // away.
    QTemporaryDir dir_;
    fs::path root_, bin_, record_;
    std::unique_ptr<ScopedEnv> path_, record_env_;
};

TEST_F(FileManagerTest, ShowInFileManagerOpensTheFolderOfTheFile) {
    const fs::path file = root_ / "exports" / "libro de ventas.xlsx";
    write_file(file.string(), "x");
    EXPECT_TRUE(fiscora::platform::show_in_file_manager(file));
    // The opener gets the folder and not the file, as a single argument.
    EXPECT_EQ(recorded(), std::vector<std::string>{(root_ / "exports").string()});
}

TEST_F(FileManagerTest, MissingPathIsNotShown) {
    EXPECT_FALSE(fiscora::platform::show_in_file_manager(root_ / "gone.pdf"));
    EXPECT_EQ(recorded(), std::nullopt);
}

TEST_F(FileManagerTest, OpenFileHandsOverOneAbsoluteArgument) {
    // Names that a shell would split, expand or read as an option.
    const std::vector<std::string> names = {"factura; rm -rf x.pdf", "$(touch owned).json", "-n.pdf", "a b\tc.pdf"};
    // The working directory belongs to the whole process, so it is put back after the loop. Inside
    // root_ the files can be named by relative paths, which have to arrive as absolute ones.
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        write_file((root_ / name).string(), "x");
        EXPECT_TRUE(fiscora::platform::open_file(name));
        // As an absolute path, "-n.pdf" starts with a slash and cannot be taken for an option.
        EXPECT_EQ(recorded(), std::vector<std::string>{(root_ / name).string()});
    }
    fs::current_path(previous);
    // A shell would have run the text in "$(touch owned).json" and left this file in the working
    // directory.
    EXPECT_FALSE(fs::exists(root_ / "owned"));
}

TEST_F(FileManagerTest, FailuresAnswerFalse) {
    const fs::path file = root_ / "informe.pdf";
    write_file(file.string(), "x");
    auto logger = fiscora::get_logger("fiscora.utils.platform.file_manager");
    // Keeps the last 16 lines. The index in take_lines counts from the oldest line kept, so it
    // holds only while the test logs no more than that.
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logger->sinks().push_back(lines);
    // The lines written since the last call, as "W|message" for a warning.
    std::size_t seen = 0;
    auto take_lines = [&] {
        const auto all = lines->last_raw();
        std::vector<std::string> taken;
        for (std::size_t i = seen; i < all.size(); ++i)
            taken.push_back((all[i].level == spdlog::level::warn ? "W|" : "?|") +
                            std::string(all[i].payload.data(), all[i].payload.size()));
        seen = all.size();
        return taken;
    };
    {
        // The opener runs but ends with status 4. The override lasts to the end of this block.
        ScopedEnv status("FISCORA_OPENER_STATUS", "4");
        EXPECT_FALSE(fiscora::platform::open_file(file));
        EXPECT_FALSE(fiscora::platform::show_in_file_manager(file));
        const auto taken = take_lines();
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].rfind("W|Failed to open file/folder " + file.string() + ": ", 0), 0u) << taken[0];
        EXPECT_EQ(taken[1].rfind("W|Failed to show in file manager " + file.string() + ": ", 0), 0u) << taken[1];
        for (const auto& line : taken) EXPECT_NE(line.find("status 4"), std::string::npos) << line;
        EXPECT_FALSE(fiscora::platform::open_url("https://docs.example.test/errors/E1"));
    }
    // This folder is not created, so no opener can be found: here the start fails, not the run.
    ScopedEnv no_opener("PATH", (root_ / "empty").string());
    take_lines();  // drops the line of the failed address above
    EXPECT_FALSE(fiscora::platform::open_file(file));
    const auto taken = take_lines();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].rfind("W|Failed to open file/folder " + file.string() + ": ", 0), 0u) << taken[0];
    EXPECT_FALSE(fiscora::platform::open_url("https://docs.example.test/errors/E1"));
    // The logger is shared, so the sink is taken off again and later tests do not write to it.
    logger->sinks().erase(std::find(logger->sinks().begin(), logger->sinks().end(), lines));
}

TEST_F(FileManagerTest, OnlyWebAddressesAreOpened) {
    struct Case {
        std::string address;
        bool opened;
    };
    // Only http and https pass, in any letter case. A line break inside refuses an address even
    // with a good scheme, and "?" and "&" arrive unchanged.
    const Case cases[] = {
        {"https://docs.example.test/errors/ERROR_SIGNATURE", true},
        {"HTTP://127.0.0.1:8080/errors/X?a=1&b=2", true},
        {"file:///etc/passwd", false},
        {"--help", false},
        {"javascript:alert(1)", false},
        {"https://docs.example.test/\nerrors", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(fiscora::platform::open_url(c.address), c.opened);
        // For a refused address false is not enough: the opener must not have run either.
        if (c.opened) EXPECT_EQ(recorded(), std::vector<std::string>{c.address});
        else EXPECT_EQ(recorded(), std::nullopt);
    }
}

#endif

}  // namespace
