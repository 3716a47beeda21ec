// Start-up steps before any window: the update lock wait, the staged updater,
// version.json, the data key, the once-a-day store and the updater start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "fiscora/controllers/boot_sequence.h"
#include "fiscora/controllers/daily_check_cache.h"
#include "fiscora/controllers/staged_updater.h"
#include "fiscora/controllers/update_lock.h"
#include "fiscora/controllers/updater_launcher.h"
#include "fiscora/controllers/version_file.h"
#include "fiscora/models/security_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/base64_codec.h"
#include "fiscora/utils/platform/credential_store.h"
#include "fixtures/file_bytes.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/scoped_env.h"
#include "fixtures/store_environment.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using namespace fiscora;
using fiscora::fixtures::read_bytes;
using fiscora::fixtures::TempDir;
using fiscora::fixtures::write_file;
using fiscora::testing::LogCapture;

namespace {

// Counts the pauses; `on_sleep` runs at each with its number (1-based).
struct CountingSleeper {
    // The length of each requested pause in seconds, in order. No real time passes, so the time
    // limit can be checked at once.
    std::vector<double> pauses;
    std::function<void(int)> on_sleep;
    // The returned function holds a pointer to this object, so the object must live as long as the
    // wait that uses it.
    Sleeper sleeper() {
        return [this](double seconds) {
            // Recorded before the callback runs, so the callback's number includes the current
            // pause.
            pauses.push_back(seconds);
            if (on_sleep) on_sleep(static_cast<int>(pauses.size()));
        };
    }
};

}  // namespace

// Goes through the three outcomes with one cache folder. Each block opens its own log capture, so
// the messages of one outcome don't count in the next.
TEST(UpdateLock, WaitsOnlyWhileTheLockExists) {
    const std::string detected = "Update lock detected at startup. Waiting for updater to complete...";
    const std::string released = "Update completed. Lock file released.";
    const std::string timed_out = "Update lock timed out. Proceeding anyway.";
    TempDir cache;
    const fs::path lock = cache.path() / "updating.lock";
    {
        LogCapture log({"fiscora.main"});
        CountingSleeper sleep;
        EXPECT_EQ(wait_for_update_lock(cache.path(), sleep.sleeper()), UpdateLockWait::no_lock);
        EXPECT_TRUE(sleep.pauses.empty());
        EXPECT_TRUE(log.messages().empty());
    }
    {
        // An empty file is enough: the lock counts by being there, not by what it holds.
        write_file(lock.string(), "");
        LogCapture log({"fiscora.main"});
        CountingSleeper sleep;
        // The lock goes away during the fourth pause. The wait must notice it right after that
        // pause, which gives exactly four pauses of 0.5 seconds.
        sleep.on_sleep = [&](int n) {
            if (n == 4) fs::remove(lock);
        };
        EXPECT_EQ(wait_for_update_lock(cache.path(), sleep.sleeper()), UpdateLockWait::released);
        EXPECT_EQ(sleep.pauses, std::vector<double>(4, 0.5));
        EXPECT_EQ(log.messages(), (std::vector<std::string>{detected, released}));
    }
    {
        // The previous block removed the lock, so it is made again, and this time nobody takes it
        // away.
        write_file(lock.string(), "");
        LogCapture log({"fiscora.main"});
        CountingSleeper sleep;
        EXPECT_EQ(wait_for_update_lock(cache.path(), sleep.sleeper()), UpdateLockWait::timed_out);
        // The limit is 30 pauses of 0.5 seconds, 15 seconds in all. After that the start goes on
        // with the lock still in place.
        EXPECT_EQ(sleep.pauses, std::vector<double>(30, 0.5));
        EXPECT_EQ(log.messages(), (std::vector<std::string>{detected, timed_out}));
    }
}

namespace {

// Gives the answer it was built with and remembers the two paths it was asked about, so a test can
// check what was compared with what. A reason is filled in only on refusal.
class FakeVerifier : public CodeSignatureVerifier {
public:
    explicit FakeVerifier(bool accept, std::string reason = {}) : accept_(accept), reason_(std::move(reason)) {}
    bool same_valid_publisher(const fs::path& candidate, const fs::path& reference, std::string& reason) override {
        seen_candidate = candidate;
        seen_reference = reference;
        if (!accept_) reason = reason_;
        return accept_;
    }
    fs::path seen_candidate, seen_reference;

private:
    bool accept_;
    std::string reason_;
};

}  // namespace

// The staged file replaces the updater only on Windows and only when the verifier accepts it.
// Having no verifier counts as a refusal, and on the other systems even an accepting verifier
// changes nothing.
TEST(StagedUpdater, PromotedOnlyOnWindowsWithTheSamePublisher) {
    struct Case {
        const char* name;
        HostSystem system;
        std::optional<bool> accept;  // nothing: no verifier
        StagedUpdaterPromotion expected;
    };
    const Case cases[] = {
        {"valid, same publisher", HostSystem::Windows, true, StagedUpdaterPromotion::promoted},
        {"unsigned", HostSystem::Windows, false, StagedUpdaterPromotion::rejected},
        {"no verifier", HostSystem::Windows, std::nullopt, StagedUpdaterPromotion::rejected},
        {"linux", HostSystem::Linux, true, StagedUpdaterPromotion::not_windows},
        {"macos", HostSystem::MacOS, true, StagedUpdaterPromotion::not_windows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir program;
        const fs::path staged = program.path() / "_internal" / "assets" / "updater_staged.exe";
        const fs::path updater = program.path() / "updater.exe";
        write_file(staged.string(), "new updater bytes");
        write_file(updater.string(), "old updater bytes");
        // Stays empty in the case without a verifier, and the call below then receives a null
        // pointer.
        std::optional<FakeVerifier> verifier;
        if (c.accept) verifier.emplace(*c.accept, "signed by another publisher");
        LogCapture log({"fiscora.main"});
        const auto outcome = promote_staged_updater(c.system, program.path(), program.path() / "Fiscora.exe",
                                                    verifier ? &*verifier : nullptr);
        EXPECT_EQ(outcome, c.expected);
        // Promotion moves the file: the updater has the new bytes and the staged copy is gone. The
        // staged file must be the candidate and the running program the reference. The verifier
        // can be read here because the promoted case has one.
        if (c.expected == StagedUpdaterPromotion::promoted) {
            EXPECT_EQ(read_bytes(updater), "new updater bytes");
            EXPECT_FALSE(fs::exists(staged));
            EXPECT_EQ(verifier->seen_candidate, staged);
            EXPECT_EQ(verifier->seen_reference, program.path() / "Fiscora.exe");
        } else {
            // In every other outcome both files keep their bytes.
            EXPECT_EQ(read_bytes(updater), "old updater bytes");
            EXPECT_EQ(read_bytes(staged), "new updater bytes");
        }
        // A refusal leaves exactly one line that names the staged file. The count is asserted
        // first, as the next check reads the first entry.
        if (c.expected == StagedUpdaterPromotion::rejected) {
            const auto errors = log.starting_with("Staged updater ");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(staged.string()), std::string::npos);
        }
        if (c.expected == StagedUpdaterPromotion::not_windows) {
            EXPECT_TRUE(log.messages().empty());
        }
    }
}

TEST(VersionFile, RewriteDecisionAndRecordedVersions) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no file
        bool rewrite;
        std::optional<std::string> after;   // nothing: byte for byte as before
    };
    const Case cases[] = {
        {"missing", std::nullopt, true,
         std::string("{\n    \"version\": \"1.1.0.0\",\n    \"translations_version\": \"1.1.0.0\"\n}")},
        {"older translations", std::string(R"({"version":"1.1.0.0","translations_version":"1.0.0.9","x":1})"), true,
         std::string("{\n    \"version\": \"1.1.0.0\",\n    \"translations_version\": \"1.1.0.0\",\n    \"x\": 1\n}")},
        {"same version, changelog", std::string(R"({"version":"1.1.0.0","show_changelog":true})"), false,
         std::nullopt},
        {"three-part version", std::string(R"({"version":"1.1.0"})"), true,
         std::string("{\n    \"version\": \"1.1.0.0\",\n    \"translations_version\": \"1.1.0.0\"\n}")},
        {"not JSON", std::string("{not json"), true,
         std::string("{\n    \"version\": \"1.1.0.0\",\n    \"translations_version\": \"1.1.0.0\"\n}")},
    };
    const VersionFileRules production{"1.1.0.0", false, false, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        const fs::path file = data.path() / "version.json";
        const fs::path old_marker = data.path() / "cache" / "translations_version.txt";
        // An older marker file in the cache folder. A successful save removes it; without a save
        // it stays.
        write_file(old_marker.string(), "1.0.0.9");
        if (c.before) write_file(file.string(), *c.before);
        // Deciding and saving are two separate calls, and the decision alone must leave the file
        // as it is.
        const bool rewrite = translations_need_rewrite(file, production);
        EXPECT_EQ(rewrite, c.rewrite);
        if (rewrite) {
            EXPECT_TRUE(save_translations_version(file, data.path() / "cache", production));
        }
        // Expects the new text where one is given, otherwise the text from before. Each case has
        // at least one of the two, so the empty string is never used.
        EXPECT_EQ(read_bytes(file), c.after.value_or(c.before.value_or("")));
        EXPECT_EQ(fs::exists(old_marker), !rewrite);
    }
}

// With the packaged program beside the file, saving keeps the installed version and updates only
// the translations. Once the program is gone, both entries take the program's version.
TEST(VersionFile, DevelopmentRulesAndInstalledVersion) {
    TempDir data;
    const fs::path file = data.path() / "version.json";
    write_file(file.string(), R"({"version":"1.0.0.0"})");
    // An empty file will do, since only its presence matters.
    write_file((data.path() / "Fiscora.exe").string(), "");
    VersionFileRules dev{"1.1.0.0", true, true, data.path()};
    EXPECT_TRUE(translations_need_rewrite(file, dev));  // always in a development build
    ASSERT_TRUE(save_translations_version(file, data.path() / "cache", dev));
    EXPECT_EQ(read_bytes(file), "{\n    \"version\": \"1.0.0.0\",\n    \"translations_version\": \"1.1.0.0\"\n}");
    // The installed version comes from the file; the second argument is used only when the file
    // gives none.
    EXPECT_EQ(get_local_version(file, "1.1.0.0"), "1.0.0.0");

    // Without the packaged program beside it the version follows the program.
    fs::remove(data.path() / "Fiscora.exe");
    ASSERT_TRUE(save_translations_version(file, data.path() / "cache", dev));
    EXPECT_EQ(get_local_version(file, "1.1.0.0"), "1.1.0.0");

    // A write that fails leaves the file as it was.
    const std::string kept = read_bytes(file);
    // The parent of this path is a regular file, so the save can't succeed whatever rights the
    // user has. It must return false and log one warning instead of throwing.
    const fs::path blocked = data.path() / "blocked" / "version.json";
    write_file((data.path() / "blocked").string(), "a file, not a folder");
    LogCapture log({"fiscora.main"});
    EXPECT_FALSE(save_translations_version(blocked, data.path() / "cache", dev));
    EXPECT_EQ(log.starting_with("Warning: Could not save translations version: ").size(), 1u);
    EXPECT_EQ(read_bytes(file), kept);

    // Empty text, broken JSON and JSON without "version" all give the fallback.
    for (const char* text : {"", "{not json", R"({"name":"x"})"}) {
        write_file(file.string(), text);
        EXPECT_EQ(get_local_version(file, "1.1.0.0"), "1.1.0.0") << text;
    }
    write_file(file.string(), R"({"version":"1.0.0.9"})");
    EXPECT_EQ(get_local_version(file, "1.1.0.0"), "1.0.0.9");
    EXPECT_TRUE(_is_remote_version_newer(Json("1.1.0.0"), get_local_version(file, "1.1.0.0")));
}

namespace {

// A store whose reads fail while writes would work.
class UnreadableBackend : public credential_store::MemoryBackend {
public:
    std::optional<std::string> read(const std::string&, const std::string&) override {
        throw credential_store::CredentialStoreError("locked");
    }
};

// Names the base class in the call to get past a derived read(). That way it can look inside
// UnreadableBackend too, whose own read() throws.
std::optional<std::string> stored_key(credential_store::MemoryBackend& store) {
    return store.MemoryBackend::read(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME);
}

}  // namespace

// Covers a store that is empty, one that already has a key and one that can't be read. Only the
// empty store may lead to a new key.
TEST(DataKey, MadeOnceAndNeverOverAnUnreadableStore) {
    fixtures::StoreEnvironment environment;
    Session& session = Session::instance();
    {
        auto store = std::make_shared<credential_store::MemoryBackend>();
        // The test keeps its own pointer to the store it installs, so it can inspect what the
        // program saved there.
        credential_store::install_backend_for_tests(store);
        session.clear_encryption_key();
        setup_encryption_key(session);
        const auto saved = stored_key(*store);
        ASSERT_TRUE(saved.has_value());
        // The key is stored as base64 text and must decode to 32 bytes, the size that the session
        // accepts. The session has to hold those same bytes.
        const auto bytes = base64::decode(*saved).bytes;
        ASSERT_EQ(bytes.size(), 32u);
        ASSERT_TRUE(session.encryption_key().has_value());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), session.encryption_key()->begin()));

        // One already stored: kept as it is.
        session.clear_encryption_key();
        // The session was cleared just before, so the key it holds afterwards can have come only
        // from the store.
        setup_encryption_key(session);
        EXPECT_EQ(stored_key(*store), saved);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), session.encryption_key()->begin()));
    }
    {
        auto store = std::make_shared<UnreadableBackend>();
        credential_store::install_backend_for_tests(store);
        session.clear_encryption_key();
        // A failed read is passed on as an exception and not taken for an empty store. The session
        // is left without a key.
        EXPECT_THROW(setup_encryption_key(session), std::exception);
        EXPECT_FALSE(stored_key(*store).has_value());  // a new key would lose every document
        EXPECT_FALSE(session.encryption_key().has_value());
    }
}

namespace {

// AES-256-GCM of nonce | ciphertext | tag, done here without the program's code.
std::string decrypt_independently(const std::string& blob, const std::vector<std::uint8_t>& key) {
    // A nonce of 12 bytes and a tag of 16 make 28, the smallest possible blob. The text {"k":"1"}
    // has 9 bytes and gives a blob of 37.
    if (blob.size() < 28) return "<short>";
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    const int cipher_size = static_cast<int>(blob.size() - 28);
    std::string plain(cipher_size, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0, ok = 1;
    // The cipher is set first without key or nonce, because the nonce length has to be fixed
    // before the nonce itself is passed in.
    ok &= EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    ok &= EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), bytes);
    ok &= EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, bytes + 12, cipher_size);
    // The tag lies after the ciphertext and must be handed over before the final step, which
    // compares it. The cast is needed because the call takes a pointer to non-const data.
    ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + cipher_size));
    int final_length = 0;
    // GCM has no padding, so this step adds no bytes and the text keeps the size of the
    // ciphertext. Its result tells whether key, nonce, ciphertext and tag belong together.
    ok &= EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length);
    EVP_CIPHER_CTX_free(ctx);
    return ok == 1 ? plain : "<does not authenticate>";
}

}  // namespace

// Follows one cache file through marking, a change of day, a change of key and the loss of the
// key. The steps build on each other: each starts from the file that the one before left behind.
TEST(DailyCheckCache, StoresTheDayEncryptedAndKeepsOtherKeys) {
    fixtures::StoreEnvironment environment;
    const std::string key = DailyCheckCache::UPDATER_RELEASE_CHECK_KEY;
    std::string today = "2026-03-05";
    // The clock reads the variable by reference, so assigning a new date to it moves the cache to
    // another day.
    DailyCheckCache cache(CACHE_DIR(), [&] { return today; });
    EXPECT_EQ(cache.path().filename().string().size(), 24u);
    // The name is 20 hexadecimal digits followed by ".bin", 24 characters in all. The first
    // character that is no such digit is therefore the dot at position 20.
    EXPECT_EQ(cache.path().filename().string().find_first_not_of("0123456789abcdef"), 20u);
    EXPECT_TRUE(cache.path().string().ends_with(".bin"));

    // Taken while the first store is installed. Later blocks swap the store, but the file stays
    // encrypted with this key.
    const auto data_key = base64::decode(*stored_key(environment.credentials())).bytes;
    cache.mark_checked_today(key);
    EXPECT_EQ(decrypt_independently(read_bytes(cache.path()), data_key),
              R"({"__daily_updater_release_check__":"2026-03-05"})");
    EXPECT_FALSE(cache.should_check_today(key));
    cache.mark_checked_today("");  // ignored
    EXPECT_EQ(cache.read().size(), 1u);

    // Entries of other keys are kept, in their place.
    SecurityModel security;
    // Replaces the file with a store that has only the entry "k". Marking must then add its own
    // entry after it and not start from an empty store.
    const auto other = security.encrypt_field_blob(json_text::parse(R"({"k":"1"})"));
    write_file(cache.path().string(), std::string(other->begin(), other->end()));
    cache.mark_checked_today(key);
    EXPECT_EQ(decrypt_independently(read_bytes(cache.path()), data_key),
              R"({"k":"1","__daily_updater_release_check__":"2026-03-05"})");

    // Checked yesterday: due today, and not after marking.
    today = "2026-03-06";
    // The file still says 2026-03-05 while the clock now says 2026-03-06, so the stored day no
    // longer matches.
    EXPECT_TRUE(cache.should_check_today(key));
    cache.mark_checked_today(key);
    EXPECT_FALSE(cache.should_check_today(key));

    // Written with another key: counts as empty.
    {
        // An empty store with a newly made key means that the file no longer authenticates.
        // Reading has to give an empty result without throwing, and the check becomes due again.
        credential_store::install_backend_for_tests(std::make_shared<credential_store::MemoryBackend>());
        SecurityModel other_model;
        other_model.save_encryption_key(other_model.generate_encryption_key());
        EXPECT_TRUE(cache.read().empty());
        EXPECT_TRUE(cache.should_check_today(key));
    }
    // No data key at all: a warning and the file stays as it was.
    credential_store::install_backend_for_tests(std::make_shared<credential_store::MemoryBackend>());
    // The store is empty again, so there is nothing to encrypt with. The comparison with these
    // bytes shows that marking neither empties the file nor writes it in plain text.
    const std::string before = read_bytes(cache.path());
    LogCapture log({"fiscora.main"});
    cache.mark_checked_today(key);
    EXPECT_EQ(log.starting_with("Daily check store not written").size(), 1u);
    EXPECT_EQ(read_bytes(cache.path()), before);
}

// Builds the updater's environment twice from one context: first for a start at boot, then for one
// that the user asks for. The given environment is the base, and the program's own variables are
// laid over it.
TEST(UpdaterEnvironment, FollowsTheTable) {
    UpdaterLaunchContext context;
    context.packaged = true;
    context.environment = {{"PATH", "/usr/bin"}, {"FISCORA_USER_ID", "inherited"}};
    context.parent_pid = 4242;
    context.pending_update_payload = json_text::parse(R"({"version":"1.2.0.0","notes":"añadido"})");
    context.lang = "es";
    // At boot: nothing of the user's making, inherited values pass unchanged.
    auto boot = build_updater_environment(context, false);
    EXPECT_EQ(boot.at("PATH"), "/usr/bin");
    EXPECT_EQ(boot.at("FISCORA_PARENT_PID"), "4242");
    EXPECT_EQ(boot.at("FISCORA_RESUME_AFTER_UPDATE"), "1");
    EXPECT_EQ(boot.at("FISCORA_LANG"), "es");
    EXPECT_EQ(boot.at("FISCORA_UPDATE_PAYLOAD"), R"({"version": "1.2.0.0", "notes": "a\u00f1adido"})");
    // The context has no user yet, so the inherited value passes through untouched.
    EXPECT_EQ(boot.at("FISCORA_USER_ID"), "inherited");
    EXPECT_FALSE(boot.contains("FISCORA_MANUAL_UPDATE"));

    // On demand, signed in, from the source tree, in English.
    context.packaged = false;
    // The inherited id is removed, so the value checked below can come only from the context.
    context.environment.erase("FISCORA_USER_ID");
    context.user_id = Uint128(1, 2);
    context.pending_update_payload.reset();
    context.lang = "en";
    auto manual = build_updater_environment(context, true);
    EXPECT_EQ(manual.at("FISCORA_MANUAL_UPDATE"), "1");
    // High part 1 and low part 2 give 2^64 + 2, written out in decimal. An id cut to 64 bits would
    // read "2".
    EXPECT_EQ(manual.at("FISCORA_USER_ID"), "18446744073709551618");
    EXPECT_EQ(manual.at("FISCORA_LANG"), "en");
    EXPECT_FALSE(manual.contains("FISCORA_RESUME_AFTER_UPDATE"));
    // The payload was reset above, and without one the variable is left out instead of being set
    // to an empty value.
    EXPECT_FALSE(manual.contains("FISCORA_UPDATE_PAYLOAD"));

    const fs::path folder("/opt/fiscora");
    // The packaged form depends on the system, and Linux shares the bundle path with macOS. From a
    // source tree the updater lies in its own "updater" folder.
    EXPECT_EQ(updater_program(HostSystem::Windows, folder, true), folder / "updater.exe");
    EXPECT_EQ(updater_program(HostSystem::MacOS, folder, true), folder / "updater.app/Contents/MacOS/updater");
    EXPECT_EQ(updater_program(HostSystem::Linux, folder, true), folder / "updater.app/Contents/MacOS/updater");
    EXPECT_EQ(updater_program(HostSystem::Linux, folder, false), folder / "updater" / "updater");
}

namespace {

// An updater that records its environment, session, input and folder, then
// marks the record complete.
const char* RECORDING_UPDATER = R"(#!/bin/sh
d=$(dirname "$0")
env > "$d/env.txt"
awk '{print $6}' /proc/$$/stat > "$d/session.txt"
readlink /proc/$$/fd/0 > "$d/stdin.txt"
pwd > "$d/cwd.txt"
touch "$d/done"
)";

// Looks every 10 milliseconds, at most 500 times, so it gives up after about five seconds. The
// script creates "done" last, so the other records are complete once it is there.
bool wait_for(const fs::path& file) {
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asks once more, so a file that appears during the last pause still counts.
    return fs::exists(file);
}

// Splits each line at the first equals sign, so A=b=c gives the name A and the value b=c. Lines
// without one are skipped.
std::map<std::string, std::string> read_environment(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

}  // namespace

// Starts a real script as the updater and checks what it recorded about itself: its variables, its
// input, its session and its folder.
TEST(UpdaterStart, DetachedWithTheTableAndNoShell) {
    TempDir root;
    // If a shell ever saw this path, it would split at the semicolon and run the touch command,
    // leaving a file named "pwned".
    const fs::path program = root.path() / "Fis cora; touch pwned";
    const fs::path updater = updater_program(HostSystem::Linux, program, true);
    write_file(updater.string(), RECORDING_UPDATER, true);

    UpdaterLaunchContext context;
    context.system = HostSystem::Linux;
    context.packaged = true;
    context.program_folder = program;
    // This is the whole environment the updater starts from. PATH is needed because the script
    // calls tools such as dirname and awk by name.
    context.environment = {{"PATH", "/usr/bin:/bin"}};
    context.parent_pid = ::getpid();
    context.pending_update_payload = json_text::parse(R"({"version":"1.2.0.0","notes":"añadido"})");
    context.lang = "es";
    std::vector<std::string> boxes;
    // The last argument receives title and text of a message box. Here they are collected, and the
    // list must stay empty when the start succeeds.
    ASSERT_TRUE(launch_updater_process(context, false, [&](const std::string& t, const std::string& m) {
        boxes.push_back(t + "|" + m);
    }));
    // The script writes beside itself, so its records lie in the updater's own folder.
    const fs::path record = updater.parent_path();
    // The launch does not wait for the updater to end, so the test has to wait for the record.
    ASSERT_TRUE(wait_for(record / "done"));
    const auto env = read_environment(record / "env.txt");
    EXPECT_EQ(env.at("FISCORA_PARENT_PID"), std::to_string(::getpid()));
    EXPECT_EQ(env.at("FISCORA_RESUME_AFTER_UPDATE"), "1");
    EXPECT_EQ(env.at("FISCORA_LANG"), "es");
    EXPECT_EQ(env.at("FISCORA_UPDATE_PAYLOAD"), R"({"version": "1.2.0.0", "notes": "a\u00f1adido"})");
    EXPECT_FALSE(env.contains("FISCORA_USER_ID"));
    EXPECT_FALSE(env.contains("FISCORA_MANUAL_UPDATE"));
    EXPECT_EQ(read_bytes(record / "stdin.txt"), "/dev/null\n");
    // The sixth field of the process's stat file is its session id. It must differ from that of
    // the test, so the updater does not end with the terminal session that started the program.
    EXPECT_NE(std::stol(read_bytes(record / "session.txt")), static_cast<long>(::getsid(0)));
    EXPECT_TRUE(boxes.empty());
    // The folder's name reached no shell.
    EXPECT_FALSE(fs::exists(root.path() / "pwned"));
    // A shell started in the current folder would have left the file here instead.
    EXPECT_FALSE(fs::exists("pwned"));

    // From the source tree: the development form, started in its folder.
    const fs::path dev = updater_program(HostSystem::Linux, program, false);
    write_file(dev.string(), RECORDING_UPDATER, true);
    context.packaged = false;
    ASSERT_TRUE(launch_updater_process(context, true));
    ASSERT_TRUE(wait_for(dev.parent_path() / "done"));
    // The path is made canonical because pwd may print the folder with its symbolic links
    // resolved.
    EXPECT_EQ(read_bytes(dev.parent_path() / "cwd.txt"), fs::canonical(dev.parent_path()).string() + "\n");
    EXPECT_EQ(read_environment(dev.parent_path() / "env.txt").at("FISCORA_MANUAL_UPDATE"), "1");
}

// The second argument decides whether a failure is shown to the user. The return value is false
// either way.
TEST(UpdaterStart, MissingUpdaterIsReportedOnlyWhenAsked) {
    TempDir program;
    UpdaterLaunchContext context;
    context.system = HostSystem::Linux;
    context.program_folder = program.path();
    for (const bool packaged : {true, false}) {
        context.packaged = packaged;
        std::vector<std::string> boxes;
        EXPECT_FALSE(launch_updater_process(context, true, [&](const std::string& t, const std::string& m) {
            boxes.push_back(t + "|" + m);
        }));
        // Each call starts with an empty list and must add exactly one box. The text differs
        // between the packaged program and the source tree.
        EXPECT_EQ(boxes, std::vector<std::string>{packaged ? "Error|El ejecutable del actualizador no fue encontrado."
                                                           : "Error|Updater script not found."});
        EXPECT_FALSE(launch_updater_process(context, false));
    }
    // A file that cannot be executed fails to start, with its reason shown.
    write_file(updater_program(HostSystem::Linux, program.path(), true).string(), "not a program");
    context.packaged = true;
    std::vector<std::string> boxes;
    EXPECT_FALSE(launch_updater_process(context, true, [&](const std::string& t, const std::string& m) {
        boxes.push_back(t + "|" + m);
    }));
    ASSERT_EQ(boxes.size(), 1u);
    // The reason comes from the system and can vary, so only the title is checked.
    EXPECT_TRUE(boxes[0].starts_with("Error|"));
}
