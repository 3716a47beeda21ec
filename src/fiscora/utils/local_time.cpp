/*
 * Converts between instants and the wall time of the process's time zone, and writes wall time as
 * ISO-style text. The C library (localtime_s or localtime_r, and mktime) does the zone arithmetic,
 * while std::chrono types carry the values between functions. The offset text comes from
 * converting the wall time back to an instant and comparing the two, so it follows the same zone
 * rules.
 */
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
    // Padded to six digits, so 5 microseconds give .000005.
    if (micros > 0) out += fmt::format(".{:06d}", micros);
    return out;
}

std::string local_iso_now() { return local_isoformat(std::chrono::system_clock::now()); }

namespace {

std::tm local_tm(std::time_t seconds) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return local;
}

}  // namespace

std::chrono::local_seconds to_local_seconds(std::chrono::sys_seconds when) {
    using namespace std::chrono;
    const std::tm tm = local_tm(static_cast<std::time_t>(when.time_since_epoch().count()));
    // tm counts years from 1900 and months from 0, hence the two additions.
    const local_days day{year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                         static_cast<unsigned>(tm.tm_mday)};
    return day + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

std::chrono::sys_seconds local_to_sys(std::chrono::local_seconds when) {
    using namespace std::chrono;
    // floor rounds towards the past before 1970 too; a cast would round towards zero and leave a
    // negative time of day.
    const local_days day = floor<days>(when);
    const year_month_day ymd{day};
    const hh_mm_ss hms{when - day};
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    // With -1 mktime itself works out whether summer time applies; 0 would read a summer wall time
    // as standard time.
    tm.tm_isdst = -1;
    return sys_seconds{seconds{static_cast<long long>(std::mktime(&tm))}};
}

std::string local_datetime_text(std::chrono::local_seconds when) {
    using namespace std::chrono;
    const local_days day = floor<days>(when);
    const year_month_day ymd{day};
    const hh_mm_ss hms{when - day};
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string local_iso_with_offset(std::chrono::local_seconds when) {
    // Wall time minus UTC: 14:00 here against 12:00 UTC gives 7200.
    const long long offset =
        (when.time_since_epoch() - local_to_sys(when).time_since_epoch()).count();  // seconds east of UTC
    const long long magnitude = offset < 0 ? -offset : offset;
    std::string out = local_datetime_text(when);
    out[10] = 'T';
    // An offset of -12600 has magnitude 12600, which gives 3 hours and 1800 / 60 = 30 minutes:
    // -03:30.
    return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

}  // namespace fiscora
