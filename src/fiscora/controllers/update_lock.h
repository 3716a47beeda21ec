#pragma once
// The wait for a running update of the outside updater program, which holds
// "updating.lock" in the cache folder while it replaces the program's files.
#include <filesystem>

#include "fiscora/controllers/startup_support.h"

namespace fiscora {

enum class UpdateLockWait { no_lock, released, timed_out, failed };

inline constexpr int UPDATE_LOCK_TESTS = 30;
inline constexpr double UPDATE_LOCK_PAUSE_SECONDS = 0.5;

// Tests for `cache_dir`/"updating.lock"; while it exists, pauses 0.5 s and
// tests again, at most 30 times. Logs what it saw (logger "fiscora.main");
// never raises.
UpdateLockWait wait_for_update_lock(const std::filesystem::path& cache_dir, const Sleeper& sleep);

}  // namespace fiscora
