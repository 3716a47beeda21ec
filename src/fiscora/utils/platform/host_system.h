#pragma once
// The operating system the program was built for, as one value, so that rules
// which differ per system can be tested for every system on any machine.

namespace fiscora {

enum class HostSystem { Linux, MacOS, Windows, Other };

constexpr HostSystem current_host_system() {
#if defined(_WIN32)
    return HostSystem::Windows;
#elif defined(__APPLE__)
    return HostSystem::MacOS;
#elif defined(__linux__)
    return HostSystem::Linux;
#else
    return HostSystem::Other;
#endif
}

}  // namespace fiscora
