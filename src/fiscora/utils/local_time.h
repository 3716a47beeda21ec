#pragma once
// Local date and time as ISO text, the form stored in records and metadata:
// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only when the microseconds are not zero.
#include <chrono>
#include <string>

namespace fiscora {

std::string local_isoformat(std::chrono::system_clock::time_point when);
std::string local_iso_now();

}  // namespace fiscora
