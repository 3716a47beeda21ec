/*
 * Feeds archives built in memory or by real tools to CompressedExtractor and checks which files
 * come out and what is reported when none do. Tests call the extractor directly for files and
 * limits, or go through MailContentSteps where the resulting problem event and mail log matter.
 * RAR handling depends on an outside program, so tests first clear the system tool paths and then
 * name a tool, a shell script or none. The scripts leave their arguments in files beside
 * themselves, which the tests read back to see how often and in what way they were run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/models/compressed_extractor.h"
#include "fiscora/models/mail_content_steps.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/child_process.h"
#include "fiscora/utils/platform/platform_config_manager.h"
#include "fixtures/archive_builders.h"
#include "fixtures/file_bytes.h"
#include "fixtures/recording_logger.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using namespace fiscora;
using fiscora::fixtures::ZipEntry;
using fiscora::fixtures::zip_archive;

namespace {

// Captures what the extractor's own logger writes while the object lives. It works only if
// get_logger returns the same logger that the extractor uses, and it must be created before the
// call whose messages are wanted.
class ProgramLog {
public:
    ProgramLog()
        : logger_(get_logger("fiscora.models.compressed_extractor")),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        // Stores the bare message without time or level, so tests can look for the text alone.
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
    }
    // Removes the last sink, not a particular one, so objects of this class must be destroyed in
    // the reverse order of their creation.
    ~ProgramLog() { logger_->sinks().pop_back(); }
    // Looks for a part of a line, and sees no more than the latest 256 messages, the size of the
    // ring buffer.
    bool contains(const std::string& part) const {
        for (const auto& line : sink_->last_formatted())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Keeps the order of extraction, so comparing the result also checks the order.
std::vector<std::string> names(const std::vector<mail::NamedBytes>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
}

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, not
// an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An extractor that sees only the tool the test names (or none).
CompressedExtractor isolated(std::optional<std::string> tool = std::nullopt) {
    CompressedExtractor extractor;
    extractor.system_tool_paths.clear();
    extractor.stored_tool_path = [tool] { return tool; };
    return extractor;
}

}  // namespace

TEST(CompressedExtractor, NestedZipsStopAtTheDepthLimitAndEntriesKeepOnlyTheirBaseName) {
    ProgramLog log;
    // Archives are built from the innermost outwards because each one needs the finished bytes of
    // the next. Level 1 is the mail attachment itself, so level 4 is the one past the limit of 3,
    // and d4.json must not appear.
    const std::string level4 = zip_archive({{"d4.json", "{\"l\":4}"}});
    const std::string level3 = zip_archive({{"d3.json", "{\"l\":3}"}, {"L4.ZIP", level4}});
    const std::string level2 = zip_archive({{"d2.json", "{\"l\":2}", true}, {"inner/L3.zip", level3}});
    const std::string level1 = zip_archive({{"a/b/dte.json", "{\"l\":1}"},
                                            {"notes.xml", "<x/>"},
                                            {"../../x.json", "x"},
                                            {"/abs/y.json", "y"},
                                            {"a\\..\\..\\z.json", "z"},
                                            {"..", "dots"},
                                            {"sub/", ""},
                                            {"L2.zip", level2}});
    fixtures::TempDir cwd;
    const fs::path before = fs::current_path();
    // A file written under a relative name would land in this empty folder, which is checked at
    // the end.
    fs::current_path(cwd.path());
    auto extractor = isolated();
    const auto files = extractor.extract_dte_files("mail/outer.zip", level1);
    // Goes back before any check can end the test, so the process is not left inside a folder that
    // is about to be removed.
    fs::current_path(before);

    // Both slash styles and absolute paths shrink to the base name. The entry "..", the folder
    // "sub/" and notes.xml give no file, and files of an inner archive follow those listed before
    // it.
    EXPECT_EQ(names(files), (std::vector<std::string>{"dte.json", "x.json", "y.json", "z.json", "d2.json", "d3.json"}));
    EXPECT_EQ(files[0].bytes, "{\"l\":1}");
    EXPECT_EQ(files[4].bytes, "{\"l\":2}");
    EXPECT_TRUE(log.contains("Maximum recursion depth (3) reached for extraction."));
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST(CompressedExtractor, ZipBombsAreSkippedByTheBytesTheyProduce) {
    ProgramLog log;
    const ZipEntry bomb = fixtures::zero_bomb_entry("bomb.json", 1000000000ULL);
    // Checks the fixture itself: a billion bytes must pack into under 2 MiB, or the archive would
    // not show that the expanded size is what counts.
    ASSERT_LT(bomb.deflated.size(), 2u * 1024 * 1024);
    auto extractor = isolated();

    const auto alone = extractor.extract_dte_files("alone.zip", zip_archive({bomb}));
    EXPECT_TRUE(alone.empty());
    EXPECT_TRUE(log.contains("bomb.json"));

    std::vector<ZipEntry> many{{"dte.json", "{\"ok\":true}"}};
    // Ten copies stand after one small good entry, so the test shows that skipping an oversized
    // entry neither loses the good one nor adds up over the archive.
    for (int i = 0; i < 10; ++i) {
        ZipEntry copy = bomb;
        copy.name = "bomb" + std::to_string(i) + ".json";
        many.push_back(std::move(copy));
    }
    const auto files = extractor.extract_dte_files("many.zip", zip_archive(many));
    ASSERT_EQ(names(files), std::vector<std::string>{"dte.json"});
    EXPECT_EQ(files[0].bytes, "{\"ok\":true}");
    EXPECT_TRUE(log.contains("bomb0.json"));
    // The limit of 300 MiB is well below the 1,000,000,000 bytes of a single bomb, so no entry can
    // have been held in memory whole before being refused.
    EXPECT_LT(fixtures::peak_memory_kb(), 300u * 1024);
}

TEST(CompressedExtractor, EntryCountIsCapped) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 12; ++i) entries.push_back({"f" + std::to_string(i) + ".json", "{}"});
    auto extractor = isolated();
    // Twelve entries against a cap of five return five files: the cap cuts the list short and does
    // not reject the archive.
    extractor.caps.max_entries = 5;
    EXPECT_EQ(extractor.extract_dte_files("x.zip", zip_archive(entries)).size(), 5u);
}

TEST(CompressedExtractor, PasswordProtectedZipAnd7zGiveThePasswordProblem) {
    // Real tools create the encrypted archives here, so the test stops at once when either is not
    // installed.
    const auto zip = platform::find_program("zip");
    const auto seven = platform::find_program("7zz");
    ASSERT_TRUE(zip && seven) << "zip and 7zz are installed by scripts/install-deps.sh";
    fixtures::TempDir dir;
    fixtures::write_file((dir.path() / "dte.json").string(), "{\"a\":1}");
    const std::string json = (dir.path() / "dte.json").string();
    // The -j option stores the file without its folder path, and -P encrypts it with the given
    // password.
    ASSERT_TRUE(platform::run_program(*zip, {"-j", "-P", "secret", (dir.path() / "p.zip").string(), json}).ok);
    ASSERT_TRUE(platform::run_program(*seven, {"a", "-psecret", (dir.path() / "p.7z").string(), json}).ok);
    // With -mhe=on the 7z header is encrypted too, so even the file names cannot be listed. The
    // archive before it hides only the contents, and both must lead to the same problem.
    ASSERT_TRUE(
        platform::run_program(*seven, {"a", "-psecret", "-mhe=on", (dir.path() / "h.7z").string(), json}).ok);

    fixtures::RecordingLogger mail_log;
    MailContentSteps steps(mail_log, mail::MailSettings{});
    steps.extractor().system_tool_paths.clear();
    for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
             {"p.zip", "P.ZIP"}, {"p.7z", "P.7Z"}, {"h.7z", "H.7Z"}}) {
        SCOPED_TRACE(name);
        // The upper-case name differs from the file on disk. It shows that the type is recognised
        // whatever the case and that the problem repeats the name exactly as received.
        const auto outcome = steps._extract_dtes_from_compressed(name, read_all(dir.path() / file));
        EXPECT_TRUE(outcome.files.empty());
        ASSERT_TRUE(outcome.problem);
        EXPECT_EQ(outcome.problem->event, "archive_password");
        EXPECT_EQ(outcome.problem->filename, name);
        EXPECT_TRUE(mail_log.has("[WARN] Password-protected archive detected: " + name));
    }
}

TEST(CompressedExtractor, DamagedSevenZipGivesNothingAndNoProblem) {
    fixtures::RecordingLogger mail_log;
    MailContentSteps steps(mail_log, mail::MailSettings{});
    // The first six bytes are the 7z signature and the other eight are no valid header. Damage
    // must not be mistaken for a password or a missing tool, so no problem is set.
    const auto outcome = steps._extract_dtes_from_compressed("x.7z", std::string("7z\xBC\xAF\x27\x1C garbage", 14));
    EXPECT_TRUE(outcome.files.empty());
    EXPECT_FALSE(outcome.problem);
}

TEST(CompressedExtractor, StoredRarThroughUnar) {
    const auto unar = platform::find_program("unar");
    ASSERT_TRUE(unar) << "unar is installed by scripts/install-deps.sh";
    // Naming the installed unar as the stored tool makes the result independent of what else the
    // machine offers.
    auto extractor = isolated(unar->string());
    const auto files = extractor.extract_dte_files("dte.rar", fixtures::stored_rar("dte.json", "{\"r\":1}"));
    ASSERT_EQ(names(files), std::vector<std::string>{"dte.json"});
    EXPECT_EQ(files[0].bytes, "{\"r\":1}");

    fixtures::RecordingLogger mail_log;
    MailContentSteps steps(mail_log, mail::MailSettings{});
    steps.extractor().system_tool_paths.clear();
    steps.extractor().stored_tool_path = [&] { return std::optional<std::string>(unar->string()); };
    // Same tool, but a locked archive: the caller gets a password problem to show and not just an
    // empty list.
    const auto locked = steps._extract_dtes_from_compressed("E.RAR", fixtures::stored_rar("dte.json", "{}", true));
    ASSERT_TRUE(locked.problem);
    EXPECT_EQ(locked.problem->event, "archive_password");
}

TEST(CompressedExtractor, RarWithoutAnyToolNamesTheInnerArchive) {
    fixtures::TempDir empty;
    // An empty folder as PATH closes the last way to find a tool, after the system paths and the
    // stored path are emptied below.
    fixtures::ScopedEnv path("PATH", empty.path().string());
    fixtures::RecordingLogger mail_log;
    MailContentSteps steps(mail_log, mail::MailSettings{});
    steps.extractor().system_tool_paths.clear();
    steps.extractor().stored_tool_path = [] { return std::optional<std::string>(); };
    const std::string outer =
        zip_archive({{"dte.json", "{}"}, {"INNER.RAR", fixtures::stored_rar("a.json", "{}")}});
    const auto outcome = steps._extract_dtes_from_compressed("OUTER.ZIP", outer);
    // The outer archive holds a readable dte.json, but a problem in the inner one discards the
    // files already found.
    EXPECT_TRUE(outcome.files.empty());
    ASSERT_TRUE(outcome.problem);
    EXPECT_EQ(outcome.problem->event, "archive_unrar_missing");
    // The problem names the archive that could not be opened, not the attachment around it, and
    // the message context has to carry the same name.
    EXPECT_EQ(outcome.problem->filename, "INNER.RAR");
    EXPECT_EQ(outcome.problem->message_key, "unrar_missing_console");
    EXPECT_EQ(outcome.problem->message_context.at("filename").as_string(), "INNER.RAR");
    EXPECT_TRUE(mail_log.has("[WARN] UnRAR missing for archive: INNER.RAR"));
}

TEST(CompressedExtractor, StaleStoredToolPathFallsBackToTheSearchPath) {
    fixtures::TempDir home, bin;
    // Points the per-user settings at a temporary folder. This has to come before the first use of
    // PlatformConfigManager, so that the real settings stay untouched.
    fixtures::ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
    fixtures::ScopedEnv path("PATH", bin.path().string());
    fixtures::write_file((bin.path() / "unar").string(), "#!/bin/sh\nexit 1\n", true);
    // The stored path leads to a file that does not exist, so the search must go on to PATH and
    // find unar there.
    ASSERT_TRUE(PlatformConfigManager().set_value("unrar_tool_path", (home.path() / "gone" / "unrar").string()));
    CompressedExtractor extractor;  // reads the real per-user store
    extractor.system_tool_paths.clear();
    EXPECT_EQ(extractor.find_rar_tool(), bin.path() / "unar");

    fixtures::write_file((home.path() / "UnRAR").string(), "#!/bin/sh\nexit 1\n", true);
    ASSERT_TRUE(PlatformConfigManager().set_value("unrar_tool_path", (home.path() / "UnRAR").string()));
    // Once the stored path leads to an existing file, it wins over the unar that is still on PATH.
    EXPECT_EQ(extractor.find_rar_tool(), home.path() / "UnRAR");
}

// A stand-in for 7-Zip: records each run's arguments and acts as `mode` says.
class FakeSevenZip : public ::testing::Test {
protected:
    void SetUp() override {
        // The target of the symbolic link made in "link" mode. It lies outside the output folder,
        // so its text must never reach the results.
        fixtures::write_file((dir_.path() / "secret.json").string(), "outside");
        // The script keeps its state in files beside itself: "count" numbers the runs from 1, and
        // "args.N" and "out.N" hold the arguments and output folder of run N. In "flaky" mode only
        // the first run fails. In "bomb" mode it writes a good file and then one of 5000 bytes.
        fixtures::write_file(tool_.string(), R"SH(#!/bin/sh
d=$(dirname "$0")
n=$(cat "$d/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$d/count"
printf '%s\n' "$@" > "$d/args.$n"
out=""; for a in "$@"; do case "$a" in -o*) out="${a#-o}";; esac; done
echo "$out" > "$d/out.$n"
case "$(cat "$d/mode")" in
  password) echo "ERROR: Wrong password : dte.json" >&2; exit 2;;
  fail) echo "cannot open" >&2; exit 2;;
  flaky) [ $n -eq 1 ] && exit 2; mkdir -p "$out/sub"; printf '{"x":1}' > "$out/sub/dte.json";;
  link) mkdir -p "$out"; printf '{}' > "$out/ok.json"; ln -s "$d/secret.json" "$out/evil.json";;
  bomb) mkdir -p "$out"; printf '{}' > "$out/ok.json"; head -c 5000 /dev/zero > "$out/big.json" || exit 2;;
esac
exit 0
)SH", true);
    }
    // The script reads this file on each run, so it must be written before run() is called.
    void mode(const std::string& m) { fixtures::write_file((dir_.path() / "mode").string(), m); }
    // The count file appears with the first run, so its absence means the tool was never started.
    int runs() const {
        return fs::exists(dir_.path() / "count") ? std::stoi(read_all(dir_.path() / "count")) : 0;
    }
    // The kind is "args" or "out", and n starts at 1, as in the script.
    std::string run_file(const std::string& kind, int n) const {
        return read_all(dir_.path() / (kind + "." + std::to_string(n)));
    }
    // The content of the archive does not matter, because the script never opens its input. The
    // name is what brings the RAR tool into play.
    CompressedOutcome run() {
        steps_.extractor().system_tool_paths.clear();
        steps_.extractor().stored_tool_path = [this] { return std::optional<std::string>(tool_.string()); };
        return steps_._extract_dtes_from_compressed("DOCS.RAR", "Rar!\x1a\x07\x00 bytes");
    }
    void expect_temporary_folders_gone() const {
        for (int n = 1; n <= runs(); ++n) {
            // The script wrote the path with echo, so the line break has to go before it can be
            // used as a path.
            std::string out = run_file("out", n);
            while (!out.empty() && out.back() == '\n') out.pop_back();
            // Checks the parent because the output folder sits inside a work folder, next to the
            // copied archive, and both must be removed after success and failure alike.
            EXPECT_FALSE(fs::exists(fs::path(out).parent_path())) << out;
        }
    }

    // The order of these members matters: tool_ is built from dir_, and steps_ takes log_, so each
    // must be declared after what it uses.
    fixtures::TempDir dir_;
    fs::path tool_ = dir_.path() / "7z";
    fixtures::RecordingLogger log_;
    MailContentSteps steps_{log_, mail::MailSettings{}};
};

TEST_F(FakeSevenZip, ArgumentsAndFilesOfASuccessfulRunAfterOneFailure) {
    mode("flaky");
    const auto outcome = run();
    // The failed first run is tried once more, and the second result is taken as if nothing had
    // happened.
    ASSERT_EQ(runs(), 2);
    std::string out = run_file("out", 2);
    out.pop_back();
    const fs::path work = fs::path(out).parent_path();
    EXPECT_EQ(fs::path(out).filename(), "out");
    // The script prints one argument per line. The archive is handed over as input.rar, so the
    // name from the mail never reaches the command line.
    EXPECT_EQ(run_file("args", 2), "x\n-y\n-o" + out + "\n" + (work / "input.rar").string() + "\n");
    EXPECT_FALSE(outcome.problem);
    // The script put the file into a subfolder, so the output is searched in depth and the result
    // keeps the base name.
    ASSERT_EQ(names(outcome.files), std::vector<std::string>{"dte.json"});
    EXPECT_EQ(outcome.files[0].bytes, "{\"x\":1}");
    expect_temporary_folders_gone();
}

TEST_F(FakeSevenZip, WrongPasswordIsThePasswordProblem) {
    mode("password");
    const auto outcome = run();
    ASSERT_TRUE(outcome.problem);
    EXPECT_EQ(outcome.problem->event, "archive_password");
    // A wrong password is final. A second run could not change it, so there is no retry as after
    // other failures.
    EXPECT_EQ(runs(), 1);
    expect_temporary_folders_gone();
}

TEST_F(FakeSevenZip, TwoFailuresMeanTheToolIsMissing) {
    ProgramLog log;
    mode("fail");
    const auto outcome = run();
    // Two attempts are the limit. After that the tool counts as unusable, and the problem is the
    // same as when none is found.
    EXPECT_EQ(runs(), 2);
    ASSERT_TRUE(outcome.problem);
    EXPECT_EQ(outcome.problem->event, "archive_unrar_missing");
    EXPECT_EQ(outcome.problem->filename, "DOCS.RAR");
    EXPECT_TRUE(log.contains("UnRAR / 7z executable tool missing or unable to execute."));
    expect_temporary_folders_gone();
}

TEST_F(FakeSevenZip, LinksLeftByTheToolAreNeverFollowed) {
    mode("link");
    const auto outcome = run();
    // The link is left out without spoiling the rest: ok.json still comes through and no problem
    // is needed.
    EXPECT_EQ(names(outcome.files), std::vector<std::string>{"ok.json"});
    expect_temporary_folders_gone();
}

TEST_F(FakeSevenZip, AToolWritingPastTheEntryCapIsStoppedAndGivesNothing) {
    ProgramLog log;
    mode("bomb");
    // The tool writes 5000 bytes into one file, five times this cap.
    steps_.extractor().caps.max_entry_bytes = 1000;
    const auto outcome = run();
    // Even ok.json, complete and small, is dropped, because a run that was stopped gives nothing.
    EXPECT_TRUE(outcome.files.empty());
    // Passing the cap is not reported as a missing tool, and the single run below shows that it is
    // not retried either.
    EXPECT_FALSE(outcome.problem);
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(log.contains("big.json in DOCS.RAR expands past the size limit"));
    expect_temporary_folders_gone();
}

TEST(CompressedExtractor, UnrarIsAskedForABareListAndEachEntryWithoutPassword) {
    fixtures::TempDir dir;
    const fs::path tool = dir.path() / "unrar";
    // Here `lb` lists the entries and `p` prints one of them, whose name is the fifth argument.
    // Calls are appended to one file, so it shows their order. The listing includes locked.pdf
    // only when a file named "locked" exists, and printing that entry exits with 11.
    fixtures::write_file(tool.string(), R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$@" >> "$d/calls"
case "$1" in
  lb) printf 'docs/dte.json\nreadme.exe\n'; [ -f "$d/locked" ] && printf 'locked.pdf\n';;
  p) case "$5" in locked.pdf) exit 11;; *) printf '{"u":1}';; esac;;
esac
exit 0
)SH", true);
    auto extractor = isolated(tool.string());
    const auto files = extractor.extract_dte_files("U.RAR", "rar bytes");
    ASSERT_EQ(names(files), std::vector<std::string>{"dte.json"});
    EXPECT_EQ(files[0].bytes, "{\"u\":1}");
    const std::string calls = read_all(dir.path() / "calls");
    // lb -p- <archive>, then p -inul -p- <archive> docs/dte.json; readme.exe is never printed.
    EXPECT_EQ(calls.rfind("lb\n-p-\n", 0), 0u) << calls;
    EXPECT_NE(calls.find("p\n-inul\n-p-\n"), std::string::npos) << calls;
    // The tool is asked for the full path inside the archive, although the extracted file is named
    // dte.json alone.
    EXPECT_NE(calls.find("input.rar\ndocs/dte.json\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("readme.exe"), std::string::npos) << calls;

    // Creating the marker adds the locked entry to the list. Its exit code must become the
    // password problem, and the readable dte.json is then not returned either.
    fixtures::write_file((dir.path() / "locked").string(), "");
    fixtures::RecordingLogger mail_log;
    MailContentSteps steps(mail_log, mail::MailSettings{});
    steps.extractor().system_tool_paths.clear();
    steps.extractor().stored_tool_path = [&] { return std::optional<std::string>(tool.string()); };
    const auto outcome = steps._extract_dtes_from_compressed("U.RAR", "rar bytes");
    EXPECT_TRUE(outcome.files.empty());
    ASSERT_TRUE(outcome.problem);
    EXPECT_EQ(outcome.problem->event, "archive_password");
}
