#include "fiscora/utils/local_time.h"

#include <ctime>

#include <fmt/format.h>

namespace fiscora {

std::string local_isoformat(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
    if (micros < 0) micros += 1000000;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (micros > 0) out += fmt::format(".{:06d}", micros);
    return out;
}

std::string local_iso_now() { return local_isoformat(std::chrono::system_clock::now()); }

}  // namespace fiscora
