#pragma once
// Local date and time as ISO text, the form stored in records and metadata:
// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only when the microseconds are not zero.
#include <chrono>
#include <string>

namespace fiscora {

std::string local_isoformat(std::chrono::system_clock::time_point when);
std::string local_iso_now();

// Between an instant and the wall time of the process's time zone.
std::chrono::local_seconds to_local_seconds(std::chrono::sys_seconds when);
std::chrono::sys_seconds local_to_sys(std::chrono::local_seconds when);
// "YYYY-MM-DD HH:MM:SS".
std::string local_datetime_text(std::chrono::local_seconds when);
// "YYYY-MM-DDTHH:MM:SS+hh:mm" with the zone's offset at that time.
std::string local_iso_with_offset(std::chrono::local_seconds when);

}  // namespace fiscora
