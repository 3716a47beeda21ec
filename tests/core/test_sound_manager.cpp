// Sounds played through a stand-in player that records the file it was given.
#include <gtest/gtest.h>

#include <fstream>

#include <QTemporaryDir>

#include "fiscora/utils/platform/sound_manager.h"
#include "fixtures/scoped_env.h"

namespace fs = std::filesystem;
using fiscora::CrossPlatformSoundManager;
using fiscora::HostSystem;
using fiscora::SoundSetup;
using fiscora::fixtures::write_file;

namespace {

// Each test gets its own fixture object and so its own temporary folder. player() writes a script
// that leaves played.txt there, setup_for() points the manager at that script, and played() reads
// the record and deletes it.
class SoundManagerTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = fs::path(dir_.path().toStdString()); }

    // A player script that records its arguments and ends with `status`.
    fs::path player(const std::string& name, int status = 0) {
        // The script writes each argument on its own line, so the first line is the sound file
        // when the player is given just that. Its exit status is the one passed in, which lets a
        // test act out a failing player.
        const fs::path path = root_ / "bin" / name;
        write_file(path.string(),
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (root_ / "played.txt").string() + "\"\nexit " +
                       std::to_string(status) + "\n",
                   true);
        return path;
    }

    // The system's setup with its sound files moved into the temporary folder.
    SoundSetup setup_for(HostSystem system, std::vector<fs::path> players, bool create_files = true) {
        SoundSetup setup = SoundSetup::for_system(system);
        setup.players = std::move(players);
        // Only the folder is replaced and the file name stays, so the tests still check the names
        // chosen by for_system(). With create_files off, the paths point at files that don't
        // exist.
        for (auto& [kind, file] : setup.files) {
            file = root_ / "sounds" / file.filename();
            if (create_files) write_file(file.string(), "RIFF");
        }
        return setup;
    }

    // Gives the file name from the first recorded line, or nothing when no player ran. The record
    // is deleted after reading, so a sound from one case can't be taken for the next.
    std::optional<std::string> played() {
        std::ifstream in(root_ / "played.txt");
        if (!in) return std::nullopt;
        std::string line;
        std::getline(in, line);
        // Closed before the removal, because some systems refuse to delete an open file.
        in.close();
        fs::remove(root_ / "played.txt");
        return fs::path(line).filename().string();
    }

    QTemporaryDir dir_;
    fs::path root_;
};

// A kind without its own sound differs by system: on Linux "question" and "fanfare" play nothing
// and return false, on macOS both fall back to Glass.aiff.
TEST_F(SoundManagerTest, EachKindPlaysItsFile) {
    struct Case {
        HostSystem system;
        const char* kind;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {HostSystem::Linux, "success", "Front_Left.wav"},
        {HostSystem::Linux, "error", "Front_Right.wav"},
        {HostSystem::Linux, "warning", "Rear_Left.wav"},
        {HostSystem::Linux, "info", "Rear_Right.wav"},
        {HostSystem::Linux, "question", std::nullopt},
        {HostSystem::Linux, "fanfare", std::nullopt},
        {HostSystem::MacOS, "success", "Glass.aiff"},
        {HostSystem::MacOS, "error", "Sosumi.aiff"},
        {HostSystem::MacOS, "warning", "Tink.aiff"},
        {HostSystem::MacOS, "info", "Pop.aiff"},
        {HostSystem::MacOS, "question", "Glass.aiff"},
        {HostSystem::MacOS, "fanfare", "Glass.aiff"},
    };
    const fs::path stand_in = player("paplay");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.system == HostSystem::Linux ? "Linux " : "macOS ") + c.kind);
        // The same script serves both systems, as the manager goes by the setup it is given and
        // not by the real host.
        CrossPlatformSoundManager manager(setup_for(c.system, {stand_in}));
        EXPECT_EQ(manager.play_system_sound(c.kind), c.file.has_value());
        // Read right after the call, so play_system_sound() has to wait for the player to finish
        // before it returns.
        EXPECT_EQ(played(), c.file);
    }
}

// paplay comes first in the list but is not on disk, so aplay is used. Calling without a kind
// plays the success sound.
TEST_F(SoundManagerTest, FirstPlayerThatExistsIsUsed) {
    const fs::path aplay = player("aplay");
    CrossPlatformSoundManager manager(setup_for(HostSystem::Linux, {root_ / "bin" / "paplay", aplay}));
    EXPECT_TRUE(manager.sound_available());
    EXPECT_TRUE(manager.play_system_sound());
    EXPECT_EQ(played(), "Front_Left.wav");
}

// A machine without a player is a normal case: every call returns false and nothing is printed.
// The asynchronous call still gives a future that becomes ready, with false in it.
TEST_F(SoundManagerTest, WithoutPlayersEverySoundIsQuietlyFalse) {
    CrossPlatformSoundManager manager(
        setup_for(HostSystem::Linux, {root_ / "none" / "paplay", root_ / "none" / "aplay"}));
    EXPECT_FALSE(manager.sound_available());
    ::testing::internal::CaptureStdout();
    for (const char* kind : {"success", "error", "warning", "info", "question"}) {
        EXPECT_FALSE(manager.play_system_sound(kind)) << kind;
    }
    EXPECT_FALSE(manager.play_system_sound_async("error").get());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The player exists here but the sound file does not. The empty record shows that the player was
// not even started.
TEST_F(SoundManagerTest, MissingSoundFileIsQuietlyFalse) {
    CrossPlatformSoundManager manager(setup_for(HostSystem::Linux, {player("paplay")}, false));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.play_system_sound("info"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(played(), std::nullopt);
}

// Exit status 1 counts as a failure and is printed, unlike a missing player or file.
TEST_F(SoundManagerTest, FailingPlayerIsReported) {
    CrossPlatformSoundManager manager(setup_for(HostSystem::Linux, {player("paplay", 1)}));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.play_system_sound("error"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Error reproduciendo sonido: ", 0), 0u);
}

TEST_F(SoundManagerTest, AsyncPlayAnswersThroughTheFuture) {
    // Declared outside the block so that it outlives the manager. The record is read only after
    // get() has returned, when the player is done.
    std::shared_future<bool> answer;
    {
        // The background play must not depend on the manager that started it.
        CrossPlatformSoundManager manager(setup_for(HostSystem::Linux, {player("paplay")}));
        answer = manager.play_system_sound_async("warning");
    }
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(played(), "Rear_Left.wav");
}

// For Windows only the flag is checked, so no beep sounds and the test runs on any host.
TEST(SoundSetupTest, WindowsUsesTheMessageBeepAndOtherSystemsNothing) {
    EXPECT_TRUE(SoundSetup::for_system(HostSystem::Windows).message_beep);
    CrossPlatformSoundManager other(SoundSetup::for_system(HostSystem::Other));
    EXPECT_FALSE(other.sound_available());
    EXPECT_FALSE(other.play_system_sound("success"));
}

}  // namespace
