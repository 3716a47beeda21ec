#pragma once
// Whether a VAT book is written in a worker process (large books would freeze
// the window) or in place, from its row count, its kind and the machine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fiscora/utils/json_text.h"

namespace fiscora {

inline constexpr int DEFAULT_SUBPROCESS_ROW_THRESHOLD = 80;
inline constexpr int DEFAULT_EXCEL_SUBPROCESS_ROW_THRESHOLD = 60;
inline constexpr int LOW_END_CPU = 2;
inline constexpr int LOW_END_MEMORY_GB = 4;
inline constexpr int HIGH_END_CPU = 8;
inline constexpr int HIGH_END_MEMORY_GB = 16;

// What the operating system tells about the machine; each answer may be missing.
struct HardwareProbe {
    std::function<std::optional<int>()> usable_cpu_count;      // processors this process may run on
    std::function<std::optional<int>()> machine_cpu_count;     // processors of the machine
    std::function<std::optional<std::uint64_t>()> memory_bytes;  // total physical memory

    static HardwareProbe system();
};

struct HardwareProfile {
    int cpu_count = 1;  // at least 1
    int memory_gb = 1;  // whole gigabytes of 1073741824 bytes, at least 1

    HardwareProfile(int cpus, int memory) : cpu_count(cpus < 1 ? 1 : cpus), memory_gb(memory < 1 ? 1 : memory) {}

    // The profile of this machine; 8 GB when the memory cannot be read.
    static HardwareProfile detect(const HardwareProbe& probe = HardwareProbe::system());
};

struct ExecutionDecision {
    bool use_subprocess = false;
    int threshold = 0;  // 0 when no threshold applied
    int cpu_count = 1;
    int memory_gb = 1;
    std::string reason;
};

class HardwareAwareExecutionPlanner {
public:
    // On the measured machine unless a profile is given.
    explicit HardwareAwareExecutionPlanner(std::optional<HardwareProfile> profile = std::nullopt);

    const HardwareProfile& profile() const { return profile_; }

    // Rows from which a book of this kind ("excel" is a spreadsheet, anything else a PDF)
    // goes to a worker process.
    int get_threshold(std::string_view export_type = "pdf") const;

    // `row_count` is loosely typed, as callers hand it over: null is no count; a
    // fraction is cut to its whole part; a text must read as a whole number.
    ExecutionDecision evaluate(const Json& row_count, std::string_view export_type = "pdf") const;
    bool should_use_subprocess(const Json& row_count, std::string_view export_type = "pdf") const;

private:
    HardwareProfile profile_;
};

// The same answer on a profile of the two numbers when both are given, else on the measured machine.
bool should_use_subprocess_for_book_export(const Json& row_count, std::string_view export_type = "pdf",
                                           std::optional<int> cpu_count = std::nullopt,
                                           std::optional<int> memory_gb = std::nullopt);

}  // namespace fiscora
