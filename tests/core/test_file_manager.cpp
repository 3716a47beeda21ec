// Opening files and addresses through a stand-in `xdg-open` put first on PATH;
// it writes the arguments it was given, one per line, after their count.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QTemporaryDir>

#include "fiscora/utils/platform/file_manager.h"
#include "fixtures/scoped_env.h"

namespace fs = std::filesystem;
using fiscora::fixtures::ScopedEnv;
using fiscora::fixtures::write_file;

namespace {

#if defined(__linux__)

class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(dir_.path().toStdString());
        bin_ = root_ / "bin";
        record_ = root_ / "opener-arguments.txt";
        write_file((bin_ / "xdg-open").string(),
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$#\" \"$@\" > \"$FISCORA_OPENER_RECORD\"\n"
                   "exit \"${FISCORA_OPENER_STATUS:-0}\"\n",
                   true);
        const char* old_path = std::getenv("PATH");
        path_ = std::make_unique<ScopedEnv>("PATH", bin_.string() + ":" + (old_path ? old_path : ""));
        record_env_ = std::make_unique<ScopedEnv>("FISCORA_OPENER_RECORD", record_.string());
    }

    // The arguments of the last run, or nothing when the opener did not run.
    std::optional<std::vector<std::string>> recorded() {
        std::ifstream in(record_);
        if (!in) return std::nullopt;
        std::string line;
        std::getline(in, line);
        const int count = std::stoi(line);
        std::vector<std::string> arguments;
        while (std::getline(in, line)) arguments.push_back(line);
        EXPECT_EQ(static_cast<int>(arguments.size()), count);
        fs::remove(record_);
        return arguments;
    }

    QTemporaryDir dir_;
    fs::path root_, bin_, record_;
    std::unique_ptr<ScopedEnv> path_, record_env_;
};

TEST_F(FileManagerTest, ShowInFileManagerOpensTheFolderOfTheFile) {
    const fs::path file = root_ / "exports" / "libro de ventas.xlsx";
    write_file(file.string(), "x");
    EXPECT_TRUE(fiscora::platform::show_in_file_manager(file));
    EXPECT_EQ(recorded(), std::vector<std::string>{(root_ / "exports").string()});
}

TEST_F(FileManagerTest, MissingPathIsNotShown) {
    EXPECT_FALSE(fiscora::platform::show_in_file_manager(root_ / "gone.pdf"));
    EXPECT_EQ(recorded(), std::nullopt);
}

TEST_F(FileManagerTest, OpenFileHandsOverOneAbsoluteArgument) {
    // Names that a shell would split, expand or read as an option.
    const std::vector<std::string> names = {"factura; rm -rf x.pdf", "$(touch owned).json", "-n.pdf", "a b\tc.pdf"};
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        write_file((root_ / name).string(), "x");
        EXPECT_TRUE(fiscora::platform::open_file(name));
        EXPECT_EQ(recorded(), std::vector<std::string>{(root_ / name).string()});
    }
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(root_ / "owned"));
}

TEST_F(FileManagerTest, FailuresAnswerFalse) {
    const fs::path file = root_ / "informe.pdf";
    write_file(file.string(), "x");
    {
        ScopedEnv status("FISCORA_OPENER_STATUS", "4");
        EXPECT_FALSE(fiscora::platform::open_file(file));
        EXPECT_FALSE(fiscora::platform::show_in_file_manager(file));
        EXPECT_FALSE(fiscora::platform::open_url("https://docs.example.test/errors/E1"));
    }
    ScopedEnv no_opener("PATH", (root_ / "empty").string());
    EXPECT_FALSE(fiscora::platform::open_file(file));
    EXPECT_FALSE(fiscora::platform::open_url("https://docs.example.test/errors/E1"));
}

TEST_F(FileManagerTest, OnlyWebAddressesAreOpened) {
    struct Case {
        std::string address;
        bool opened;
    };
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
        if (c.opened) EXPECT_EQ(recorded(), std::vector<std::string>{c.address});
        else EXPECT_EQ(recorded(), std::nullopt);
    }
}

#endif

}  // namespace
