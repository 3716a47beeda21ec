/*
 * Checks when a book export is handed to a subprocess. The CPU count and memory of a machine,
 * together with the kind of export, give a threshold of rows, and a workload that reaches it goes
 * to a subprocess. The first tests use fixed machines, so the computer running them has no
 * influence; the later ones cover how a profile is put together from system probes, including
 * probes that know nothing.
 */
#include "fiscora/utils/execution_planner.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

using fiscora::ExecutionDecision;
using fiscora::HardwareAwareExecutionPlanner;
using fiscora::HardwareProbe;
using fiscora::HardwareProfile;
using fiscora::Json;

TEST(ExecutionPlanner, ThresholdsByMachineAndKind) {
    struct Case {
        int cpus;
        int memory_gb;
        const char* kind;
        int threshold;
    };
    // A machine needs both many CPUs and much memory for the low thresholds: 16 CPUs with 8 GB
    // stay at 80. One CPU with 32 GB also gets 80, so few CPUs alone do not make a small machine.
    // Only "excel", in any letter case, has its own number; "xlsx" and "" get the pdf one.
    const Case cases[] = {
        {4, 8, "pdf", 80},      {4, 8, "excel", 60},    {8, 16, "pdf", 50},   {8, 16, "EXCEL", 40},
        {2, 4, "pdf", 140},     {2, 4, "excel", 120},   {16, 8, "pdf", 80},   {16, 8, "excel", 60},
        {1, 32, "pdf", 80},     {32, 64, "xlsx", 50},   {2, 4, "Pdf", 140},   {2, 4, "", 140},
    };
    for (const auto& c : cases) {
        const HardwareAwareExecutionPlanner planner(HardwareProfile(c.cpus, c.memory_gb));
        EXPECT_EQ(planner.get_threshold(c.kind), c.threshold) << c.cpus << " CPUs, " << c.memory_gb << " GB, " << c.kind;
    }
}

TEST(ExecutionPlanner, Decisions) {
    struct Case {
        int cpus;
        int memory_gb;
        // Held as Json so that one table can mix integers, fractions, texts, null and a list.
        Json rows;
        const char* kind;
        bool use_subprocess;
        int threshold;
        const char* reason;
    };
    // Reaching the threshold is enough: 80 of 80 goes out, 79 does not. Fractions are cut first,
    // so 80.9 counts as 80, 79.9 as 79 and 0.5 as an empty workload. A text has to hold a whole
    // number: " 80 " passes, "80.5" does not. Without a usable size the threshold is reported as
    // 0.
    const Case cases[] = {
        {4, 8, 80, "pdf", true, 80, "workload exceeds threshold"},
        {4, 8, 79, "pdf", false, 80, "workload stays below threshold"},
        {8, 16, 40, "excel", true, 40, "workload exceeds threshold"},
        {2, 4, 119, "excel", false, 120, "workload stays below threshold"},
        {4, 8, 80.9, "pdf", true, 80, "workload exceeds threshold"},
        {4, 8, 79.9, "pdf", false, 80, "workload stays below threshold"},
        {4, 8, " 80 ", "pdf", true, 80, "workload exceeds threshold"},
        {4, 8, 0, "pdf", false, 0, "Empty workload"},
        {4, 8, -5, "pdf", false, 0, "Empty workload"},
        {4, 8, 0.5, "pdf", false, 0, "Empty workload"},
        {4, 8, nullptr, "pdf", false, 0, "No workload size provided"},
        {4, 8, "eighty", "pdf", false, 0, "Invalid workload size"},
        {4, 8, "80.5", "pdf", false, 0, "Invalid workload size"},
        {4, 8, std::numeric_limits<double>::quiet_NaN(), "pdf", false, 0, "Invalid workload size"},
        {4, 8, Json(fiscora::JsonArray{80}), "pdf", false, 0, "Invalid workload size"},
    };
    for (const auto& c : cases) {
        const HardwareAwareExecutionPlanner planner(HardwareProfile(c.cpus, c.memory_gb));
        const ExecutionDecision d = planner.evaluate(c.rows, c.kind);
        fiscora::json_text::Options label;
        // Lets the label be written for the NaN row, since NaN has no form in standard JSON.
        label.allow_nan = true;
        SCOPED_TRACE(fiscora::json_text::dump(c.rows, label) + " " + c.kind);
        EXPECT_EQ(d.use_subprocess, c.use_subprocess);
        EXPECT_EQ(d.threshold, c.threshold);
        EXPECT_EQ(d.reason, c.reason);
        // The machine is reported even when the workload was refused.
        EXPECT_EQ(d.cpu_count, c.cpus);
        EXPECT_EQ(d.memory_gb, c.memory_gb);
        EXPECT_EQ(planner.should_use_subprocess(c.rows, c.kind), c.use_subprocess);
    }
}

TEST(ExecutionPlanner, ModuleFunctionUsesGivenMachineOnlyWhenBothNumbersAreGiven) {
    // 50 rows just reach the pdf threshold of an 8 CPU, 16 GB machine; 139 and 140 lie on either
    // side of the 140 of a small one.
    EXPECT_TRUE(fiscora::should_use_subprocess_for_book_export(50, "pdf", 8, 16));
    EXPECT_FALSE(fiscora::should_use_subprocess_for_book_export(139, "pdf", 2, 4));
    EXPECT_TRUE(fiscora::should_use_subprocess_for_book_export(140, "pdf", 2, 4));
    EXPECT_FALSE(fiscora::should_use_subprocess_for_book_export(nullptr, "pdf", 2, 4));

    // With one number missing the measured machine decides, whose threshold is never above 140.
    const HardwareAwareExecutionPlanner measured;
    // By the thresholds in the first test, 49 stays below and 140 reaches the pdf number of each
    // machine, while 100 depends on the machine. Comparing with a measured planner keeps this
    // right wherever it runs.
    for (const Json& rows : {Json(49), Json(100), Json(140)})
        EXPECT_EQ(fiscora::should_use_subprocess_for_book_export(rows, "pdf", 2, std::nullopt),
                  measured.should_use_subprocess(rows, "pdf"));
}

TEST(HardwareProfileTest, DetectFromWhatTheSystemTells) {
    // 2 to the power of 30 bytes, so 16 * GB - 1 holds only 15 whole units.
    constexpr std::uint64_t GB = 1073741824ULL;
    struct Case {
        const char* name;
        std::optional<int> usable;
        std::optional<int> machine;
        std::optional<std::uint64_t> bytes;
        int cpus;
        int memory_gb;
    };
    // The CPUs usable by the process win over those of the machine: 3 of 16 gives 3. Half a GB
    // would be cut to 0 and is raised to 1. Unknown memory counts as 8 GB and an unknown CPU count
    // as 1.
    const Case cases[] = {
        {"affinity_wins", 3, 16, 16 * GB, 3, 16},
        {"no_affinity", std::nullopt, 12, 8 * GB, 12, 8},
        {"memory_cut_to_whole_gb", 4, 4, 16 * GB - 1, 4, 15},
        {"tiny_memory_is_one_gb", 1, 1, GB / 2, 1, 1},
        {"unknown_memory_is_eight", 16, 16, std::nullopt, 16, 8},
        {"unknown_cpus_is_one", std::nullopt, std::nullopt, 4 * GB, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The probes refer to the current row, which is fine because detect() is called within the
        // same pass of the loop.
        const HardwareProbe probe{[&] { return c.usable; }, [&] { return c.machine; }, [&] { return c.bytes; }};
        const HardwareProfile profile = HardwareProfile::detect(probe);
        EXPECT_EQ(profile.cpu_count, c.cpus);
        EXPECT_EQ(profile.memory_gb, c.memory_gb);
    }
}

// The assumed 8 GB is too much for the small class and too little for the large one, so from 1 to
// 64 CPUs the thresholds stay at 80 and 60.
TEST(HardwareProfileTest, UnreadableMemoryMakesAMiddleMachine) {
    for (int cpus : {1, 2, 8, 64}) {
        const HardwareProbe probe{[=] { return std::optional<int>(cpus); }, [] { return std::optional<int>(); },
                                  [] { return std::optional<std::uint64_t>(); }};
        const HardwareAwareExecutionPlanner planner(HardwareProfile::detect(probe));
        EXPECT_EQ(planner.get_threshold("pdf"), 80) << cpus;
        EXPECT_EQ(planner.get_threshold("excel"), 60) << cpus;
    }
}

TEST(HardwareProfileTest, ThisMachineGivesAUsableProfile) {
    const HardwareProfile profile = HardwareProfile::detect();
    EXPECT_GE(profile.cpu_count, 1);
    EXPECT_GE(profile.memory_gb, 1);
    // The constructor itself raises zero and negative numbers to 1.
    EXPECT_EQ(HardwareProfile(0, -3).cpu_count, 1);
    EXPECT_EQ(HardwareProfile(0, -3).memory_gb, 1);
}
