/*
 * Holds start-up back while the updater's lock file exists, polling through the injected sleeper,
 * and reports how the wait ended without removing the lock itself.
 */
#include "fiscora/controllers/update_lock.h"

#include <exception>

#include "fiscora/utils/logging_utils.h"

namespace fiscora {

UpdateLockWait wait_for_update_lock(const std::filesystem::path& cache_dir, const Sleeper& sleep) {
    const auto log = get_logger("fiscora.main");
    try {
        const auto lock = cache_dir / "updating.lock";
        if (!std::filesystem::exists(lock)) return UpdateLockWait::no_lock;
        SPDLOG_LOGGER_INFO(log, "Update lock detected at startup. Waiting for updater to complete...");
        // The pause comes before each test because the lock was seen just above; 30 tests of 0.5 s
        // give up after about 15 s.
        for (int test = 0; test < UPDATE_LOCK_TESTS; ++test) {
            sleep(UPDATE_LOCK_PAUSE_SECONDS);
            if (!std::filesystem::exists(lock)) {
                SPDLOG_LOGGER_INFO(log, "Update completed. Lock file released.");
                return UpdateLockWait::released;
            }
        }
        SPDLOG_LOGGER_WARN(log, "Update lock timed out. Proceeding anyway.");
        return UpdateLockWait::timed_out;
    } catch (const std::exception& error) {
        // An error from the file system or from the sleeper ends the wait early instead of
        // stopping start-up.
        SPDLOG_LOGGER_ERROR(log, "Error checking for update lock at startup: {}", error.what());
        return UpdateLockWait::failed;
    }
}

}  // namespace fiscora
