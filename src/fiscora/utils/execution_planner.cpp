/*
 * Decides whether an export is large enough to run in a subprocess, by comparing its row count
 * with a threshold that depends on the machine. Platform probes feed HardwareProfile::detect,
 * which replaces unknown readings with defaults; the planner keeps the resulting profile and picks
 * a threshold from it. evaluate reads the row count from loosely typed JSON and reports the
 * decision with its reason, and the boolean helpers are thin wrappers around it.
 */
#include "fiscora/utils/execution_planner.h"

#include <cmath>
#include <limits>
#include <thread>

#include "fiscora/utils/text_utils.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace fiscora {
namespace {

constexpr std::uint64_t BYTES_PER_GB = 1073741824ULL;
constexpr int UNKNOWN_MEMORY_GB = 8;

std::optional<int> system_usable_cpus() {
#if defined(_WIN32)
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // An empty mask is reported as unknown, not as zero CPUs, so that detect asks for the
    // machine's count instead.
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) || process_mask == 0)
        return std::nullopt;
    int count = 0;
    // Each pass clears the lowest set bit, so the loop runs once per usable CPU: 1011 becomes
    // 1010, 1000, 0, giving 3.
    for (; process_mask; process_mask &= process_mask - 1) ++count;
    return count;
#elif defined(__APPLE__)
    return std::nullopt;  // macOS has no affinity masks
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    // This can fail where the kernel's CPU mask is larger than cpu_set_t; the result is then
    // unknown and the machine's count is used.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
    const int count = CPU_COUNT(&set);
    return count > 0 ? std::optional<int>(count) : std::nullopt;
#endif
}

std::optional<int> system_machine_cpus() {
    const unsigned count = std::thread::hardware_concurrency();
    // The standard library returns 0 when it cannot tell the number.
    if (count == 0) return std::nullopt;
    return static_cast<int>(count);
}

std::optional<std::uint64_t> system_memory_bytes() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    // Windows requires the size to be filled in before the call, which fails otherwise.
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return static_cast<std::uint64_t>(status.ullTotalPhys);
#elif defined(__APPLE__)
    std::uint64_t bytes = 0;
    size_t size = sizeof(bytes);
    if (sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0) return std::nullopt;
    return bytes;
#else
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    // Both factors are widened first, because the product can overflow where long has 32 bits.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

// A whole number from a text such as " 120 " or "+5"; nothing for "12.5" or "abc".
std::optional<std::int64_t> whole_number_from_text(std::string_view text) {
    text = text_utils::trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, so value * 10 + digit cannot overflow. With 922337203685477580
        // read so far, a final 7 gives exactly the maximum, while an 8 saturates. Once saturated,
        // the value stays there, but a later non-digit still rejects the text.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
            value = std::numeric_limits<std::int64_t>::max();  // a count this large exceeds any threshold
        else
            value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

enum class CountKind { missing, invalid, valid };

// Sets rows only when it returns valid. Fractions are cut off for JSON numbers but rejected in
// text: 12.5 gives 12, while "12.5" is invalid.
CountKind read_row_count(const Json& value, std::int64_t& rows) {
    switch (value.kind()) {
        case boost::json::kind::null: return CountKind::missing;
        case boost::json::kind::bool_: rows = value.get_bool() ? 1 : 0; return CountKind::valid;
        case boost::json::kind::int64: rows = value.get_int64(); return CountKind::valid;
        case boost::json::kind::uint64: {
            const auto v = value.get_uint64();
            rows = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(v);
            return CountKind::valid;
        }
        case boost::json::kind::double_: {
            const double d = value.get_double();
            if (!std::isfinite(d)) return CountKind::invalid;
            const double whole = std::trunc(d);
            // Converting a double outside the int64 range is undefined behaviour, so values from
            // 9.2e18 up, just under 2^63, are clamped before the cast.
            if (whole >= 9.2e18) rows = std::numeric_limits<std::int64_t>::max();
            else if (whole <= -9.2e18) rows = std::numeric_limits<std::int64_t>::min();
            else rows = static_cast<std::int64_t>(whole);
            return CountKind::valid;
        }
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            const auto parsed = whole_number_from_text(std::string_view(s.data(), s.size()));
            if (!parsed) return CountKind::invalid;
            rows = *parsed;
            return CountKind::valid;
        }
        default: return CountKind::invalid;
    }
}

}  // namespace

HardwareProbe HardwareProbe::system() {
    return HardwareProbe{system_usable_cpus, system_machine_cpus, system_memory_bytes};
}

// Prefers the CPUs this process may use, then the machine's count, then 1. A probe left empty
// counts as an unknown reading.
HardwareProfile HardwareProfile::detect(const HardwareProbe& probe) {
    std::optional<int> cpus = probe.usable_cpu_count ? probe.usable_cpu_count() : std::nullopt;
    if (!cpus || *cpus < 1) cpus = probe.machine_cpu_count ? probe.machine_cpu_count() : std::nullopt;
    const auto bytes = probe.memory_bytes ? probe.memory_bytes() : std::nullopt;
    int memory = UNKNOWN_MEMORY_GB;
    if (bytes) {
        // Whole gigabytes, rounded down: 15.9 GB of memory counts as 15 when compared with the
        // tier limits.
        const std::uint64_t gb = *bytes / BYTES_PER_GB;
        memory = gb > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                   : static_cast<int>(gb);
    }
    return HardwareProfile(cpus.value_or(1), memory);
}

HardwareAwareExecutionPlanner::HardwareAwareExecutionPlanner(std::optional<HardwareProfile> profile)
    : profile_(profile ? *profile : HardwareProfile::detect()) {}

int HardwareAwareExecutionPlanner::get_threshold(std::string_view export_type) const {
    const bool excel = text_utils::ascii_lower(export_type) == "excel";
    // Both CPU and memory must qualify for the high tier, and likewise for the low one; a mixed
    // machine, such as many CPUs with little memory, gets the default. Stronger machines have
    // lower thresholds and so move to a subprocess sooner.
    if (profile_.cpu_count >= HIGH_END_CPU && profile_.memory_gb >= HIGH_END_MEMORY_GB) return excel ? 40 : 50;
    if (profile_.cpu_count <= LOW_END_CPU && profile_.memory_gb <= LOW_END_MEMORY_GB) return excel ? 120 : 140;
    return excel ? DEFAULT_EXCEL_SUBPROCESS_ROW_THRESHOLD : DEFAULT_SUBPROCESS_ROW_THRESHOLD;
}

// The hardware figures are filled in first, so they are present even when an early return leaves
// the threshold and the decision at their initial values.
ExecutionDecision HardwareAwareExecutionPlanner::evaluate(const Json& row_count, std::string_view export_type) const {
    ExecutionDecision decision;
    decision.cpu_count = profile_.cpu_count;
    decision.memory_gb = profile_.memory_gb;
    std::int64_t rows = 0;
    switch (read_row_count(row_count, rows)) {
        case CountKind::missing: decision.reason = "No workload size provided"; return decision;
        case CountKind::invalid: decision.reason = "Invalid workload size"; return decision;
        case CountKind::valid: break;
    }
    if (rows <= 0) {
        decision.reason = "Empty workload";
        return decision;
    }
    decision.threshold = get_threshold(export_type);
    // The threshold itself counts as reached: an Excel export on a high-tier machine uses a
    // subprocess at 40 rows but not at 39.
    decision.use_subprocess = rows >= decision.threshold;
    decision.reason = decision.use_subprocess ? "workload exceeds threshold" : "workload stays below threshold";
    return decision;
}

bool HardwareAwareExecutionPlanner::should_use_subprocess(const Json& row_count, std::string_view export_type) const {
    return evaluate(row_count, export_type).use_subprocess;
}

bool should_use_subprocess_for_book_export(const Json& row_count, std::string_view export_type,
                                           std::optional<int> cpu_count, std::optional<int> memory_gb) {
    std::optional<HardwareProfile> profile;
    // Both figures are needed; if only one is given it is ignored, and the planner probes the
    // hardware again on each such call.
    if (cpu_count && memory_gb) profile = HardwareProfile(*cpu_count, *memory_gb);
    return HardwareAwareExecutionPlanner(profile).should_use_subprocess(row_count, export_type);
}

}  // namespace fiscora
