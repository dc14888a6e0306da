// One poll (GetFeatureValues) of the CPU reader with every name of a family selected, per-core
// names for every logical CPU, through the real driver host on fixed-load copies of a 16-CPU
// client (pellor-s) and a 20-CPU hybrid client (orvane-s): driver requests, wall time and CPU time
// of the calling process per poll. The per-CPU frequency family is also measured on the first
// quarter, half and all of the CPUs, to show how it grows.
//
// Usage: cpureader_bench [polls]. Each machine is measured in a child process of its own (the
// platform keeps one machine profile per process).

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "bench/ReaderBench.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineProfile.h"
#include "readers/cpu/CPUReader.h"
#include "testing/DriverHost.h"
#include "testing/TempFolder.h"

namespace {

using vorn::bench::Figures;
using vorn::bench::measurePolls;
using vorn::bench::median;
using vorn::bench::processCpuMs;
using vorn::bench::selectAll;

using nlohmann::json;

// Wraps each name as {"feature": name}, with no groupName, so these entries ask for a value that
// is not tied to one CPU.
std::vector<json> named(std::initializer_list<const char*> names) {
    std::vector<json> out;
    for (const char* n : names) out.push_back({{"feature", n}});
    return out;
}

// The per-CPU names of the first `cpus` logical CPUs.
std::vector<json> perCpu(std::int32_t cpus) {
    // Seven names per CPU, each under its group "CPU0", "CPU1" and so on: 5 CPUs give 35 entries
    // and 20 give 140. The list for fewer CPUs is a prefix of the list for more, which makes the
    // growing families comparable.
    std::vector<json> out;
    for (std::int32_t cpu = 0; cpu < cpus; ++cpu) {
        const std::string group = "CPU" + std::to_string(cpu);
        for (const char* n : {"CLIENT_CORE_FREQ", "CLIENT_CORE_DTS", "CORE_IPC", "CPU_THROT",
                              "TURBO_CAPABILITY", "CORE_TYPE", "QPE"}) {
            out.push_back({{"feature", n}, {"groupName", group}});
        }
    }
    return out;
}

// Sets one machine up from nothing, then times each family on the same reader. The steps depend on
// each other: register files, driver host, process profile, driver access, platform detection,
// topology, reader. A step that reports failure prints its reason and returns 1 before anything is
// measured.
int measure(const std::string& profileName, int polls) {
    // Declared first, so it is destroyed last, after the reader and the driver host.
    const vorn::test::ScopedWorkingFolder folder;
    namespace fs = std::filesystem;
    // copy_file throws when the source is missing or the target already exists, so a wrong build
    // layout ends the run here rather than later in the reader.
    for (const char* file : {vorn::api::CPUReader::kThermalFile, vorn::api::CPUReader::kFrequencyFile}) {
        // The register files ship beside the executables.
        fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / file, folder.path() / file);
    }
    json profile = vorn::test::profileDocument(profileName);
    // Set before the document is used, because the driver host and this process's MachineProfile
    // are both made from it and must describe the same machine with the same load.
    profile["load"] = 0.5;
    vorn::test::DriverHost host(profile);
    vorn::platform::MachineProfile::useForThisProcess(
        vorn::platform::MachineProfile::fromJson(profile, profileName));
    vorn::PlexaAccess* access = vorn::PlexaAccess::getInstance();
    // Success is 1 here, while PlatformDetection and Init below report success as 0.
    if (access->initialize() != 1) {
        std::printf("%-9s the driver did not start\n", profileName.c_str());
        return 1;
    }
    // Start from default settings. They are read back only after detection has run, so the copy
    // given to the reader includes whatever detection stored there.
    vorn::GlobalSettings::instance().set(vorn::AppSettings{});
    vorn::PlatformContext context(vorn::PlatformProbes::production());
    if (context.PlatformDetection() != 0) {
        std::printf("%-9s platform detection failed\n", profileName.c_str());
        return 1;
    }
    vorn::AppSettings settings = vorn::GlobalSettings::instance().get();
    // Both machines measured here are clients, so the flag is forced on in this copy; the global
    // settings stay as they were.
    settings.isClientSku = 1;
    vorn::Topology* topology = vorn::Topology::getInstance();
    vorn::api::CPUReader reader("CPU", settings, access, topology);
    if (reader.Init() != 0) {
        std::printf("%-9s the reader did not start: %s\n", profileName.c_str(), reader.initError().c_str());
        return 1;
    }
    const std::int32_t cpus = topology->getLogicalProcessorCount();
    // Created after Init, so the requests that start the reader are made before this counter
    // exists.
    vorn::test::CountingDevice device;

    // Family name and the entries it selects, in printing order. The names matter further down:
    // "snapshot" and "all" get the extra key table, and the "per-cpu/" prefix is filtered when
    // "all" is built. "snapshot" holds a single null entry, so it has no feature name but still
    // counts as one when the wall time is divided by the number of names.
    std::vector<std::pair<std::string, std::vector<json>>> families = {
        {"identity", named({"CPUID", "STEPPING", "GRAPHICS_ID", "HOST_ID", "FW_VERSION", "CPU_NAME",
                            "CPU_BRAND", "TJMAX", "TSC_FREQ", "RDTSC"})},
        {"pstate", named({"CLIENT_CORE_PSTATE", "CUR_PSTATE_RATIO", "CUR_PSTATE", "LFM", "HFM", "PN_FREQ"})},
        {"flags", named({"VNT_ENABLE", "PSYS_ENABLE_STATUS"})},
        {"hwp", named({"HWP_CAP",
                       "HWP_CAP_VER",
                       "HWP_HIGH_PERF",
                       "HWP_GUARANTEED_PERF",
                       "HWP_EFF_PERF",
                       "HWP_LOW_PERF",
                       "P_HWP_HIGH_PERF",
                       "E_HWP_HIGH_PERF",
                       "OSPM_MIN_PERF",
                       "OSPM_MAX_PERF",
                       "OSPM_DESIRED_PERF",
                       "OSPM_ENERGY_PERF",
                       "OSPM_ACTIVITY_WINDOW",
                       "P_OSPM_MIN_PERF",
                       "E_OSPM_MIN_PERF",
                       "HDC_STATUS",
                       "HDC_THREAD_ENABLE",
                       "HDC_IDLE_DURATION",
                       "HDC_DIRECT_CTL",
                       "HDC_MIN_ACT_TIME",
                       "EPP_FREQ_CLIP_DURATION"})},
        {"thermal", named({"CLIENT_MSR_PKG_TEMP", "CLIENT_MMIO_PKG_TEMP", "PKG_TEMP_GREATER_THAN_TJMAX",
                           "TCC_OFF_TEMP", "TJMAX_TEMP", "TCC_OFF_CLAMP", "TCC_OFF_TAU", "TCONTROL_OFF",
                           "THERMAL_MARGINING", "ACOUSTIC_MITIGATION_RAMPUP", "ACOUSTIC_MITIGATION_RAMPDOWN",
                           "ACOUSTIC_MITIGATION_PREWAKE"})},
        {"vr", named({"IA_VR_SLEW_RATE", "GT_VR_SLEW_RATE",  "SA_VR_SLEW_RATE",   "VCCIN_SLEW_RATE",
                      "IA_DC_LOADLINE",  "IA_AC_LOADLINE",   "GT_DC_LOADLINE",    "GT_AC_LOADLINE",
                      "SA_DC_LOADLINE",  "SA_AC_LOADLINE",   "VCCIN_DC_LOADLINE", "VCCIN_AC_LOADLINE",
                      "IA_PS1_CUTOFF",   "IA_PS2_CUTOFF",    "IA_PS3_CUTOFF",     "GT_PS1_CUTOFF",
                      "GT_PS2_CUTOFF",   "GT_PS3_CUTOFF",    "SA_PS1_CUTOFF",     "SA_PS2_CUTOFF",
                      "SA_PS3_CUTOFF",   "VCCIN_PS1_CUTOFF", "VCCIN_PS2_CUTOFF",  "VCCIN_PS3_CUTOFF",
                      "IA_VR_MAX_VOLT",  "GT_VR_MAX_VOLT",   "SA_VR_MAX_VOLT",    "VCCIN_VR_MAX_VOLT",
                      "VR_OFFSET",       "VR_SLOPE"})},
        {"power", named({"PKG_EWMA_POWER", "PKG_IA_POWER", "PKG_GT_POWER", "REST_PKG_POWER", "CPUPKG_POWER",
                         "EFF_EWMA_PECIMMIO", "MSR_PSYS_POWER", "PSYS_EWMA_POWER", "PECI_PSYS_POWER",
                         "SA_POWER", "EDRAM_POWER"})},
        {"snapshot", {json()}},
    };
    // Each count from 1 to 16 is asked for twice, once with isBigCore "1" and once with "0", which
    // makes 32 entries. The flag is passed as a string, not a number.
    std::vector<json> activeBins;
    for (int k = 1; k <= 16; ++k) {
        activeBins.push_back({{"feature", "CORE_ACTIVE_FREQ_" + std::to_string(k)}, {"isBigCore", "1"}});
        activeBins.push_back({{"feature", "CORE_ACTIVE_FREQ_" + std::to_string(k)}, {"isBigCore", "0"}});
    }
    families.emplace_back("turbo-bins", activeBins);
    // A quarter, half and all of the CPUs by integer division: 20 CPUs give per-cpu/5, per-cpu/10
    // and per-cpu/20, with 35, 70 and 140 names.
    for (std::int32_t share : {4, 2, 1}) {
        families.emplace_back("per-cpu/" + std::to_string(cpus / share), perCpu(cpus / share));
    }
    // Joins every family once. The smaller per-cpu families are skipped because the full one
    // already contains their names. With 20 CPUs that makes 125 other entries plus 140 per-CPU
    // ones, 265 in all.
    std::vector<json> all;
    for (const auto& [name, features] : families) {
        if (name.starts_with("per-cpu/") && name != "per-cpu/" + std::to_string(cpus)) continue;
        all.insert(all.end(), features.begin(), features.end());
    }
    // Added after the loop, since growing the vector inside it would invalidate the iterators of
    // the range-for.
    families.emplace_back("all", all);

    for (const auto& [name, features] : families) {
        json table = selectAll(features);
        if (name == "snapshot" || name == "all") {
            // The snapshot's key table: every package row of package 0 (the rows of cores that it
            // lacks end the snapshot early, so give them all).
            json keys = table["UIDs"];
            // Counts up with every row added below, so no two of those rows share a key.
            int key = 100000;
            for (std::int32_t p = 0; p < topology->getPackageCount(); ++p) {
                // Rows nest by package, core and thread index, as in keys["0"]["3"]["1"]["FREQ"].
                // operator[] creates a level that does not exist yet, and the reference keeps
                // writing into keys, not into a copy.
                json& package = keys[std::to_string(p)];
                for (const char* row :
                     {"FREQ", "UFREQ", "UTIL", "IPC", "C0", "C1", "C6", "PC2", "PC6", "TEMP", "DTS", "VOLT",
                      "PWR", "TSTAT", "TLOG", "NTLOG", "TMARGIN", "ALERT"}) {
                    // A row that is already in the selection keeps its key.
                    if (!package.contains(row)) package[row] = {{"key", key++}};
                }
                // Each core adds 19 rows: 13 of its own and 3 for each of two threads. Thread rows
                // are written for both indexes whether or not the core runs two threads.
                for (std::int32_t c = 0; c < topology->getCoreCount(p); ++c) {
                    json& core = package[std::to_string(c)];
                    for (const char* row : {"IPC", "FREQ", "UTIL", "C0", "C1", "C6", "TEMP", "DTS", "VOLT",
                                            "TSTAT", "TLOG", "NTLOG", "ALERT"}) {
                        core[row] = {{"key", key++}};
                    }
                    for (int t = 0; t < 2; ++t) {
                        for (const char* row : {"FREQ", "UTIL", "IPC"})
                            core[std::to_string(t)][row] = {{"key", key++}};
                    }
                }
            }
            // The snapshot UID has no feature description of its own.
            for (auto& [uid, entry] : table["UIDs"].items()) {
                // The loop walks the table while erasing from the separate copy, so its iterators
                // stay valid. The copy replaces the table's UIDs only once the loop has ended.
                if (entry.is_object() && !entry.contains("feature")) keys.erase(uid);
            }
            table["UIDs"] = keys;
        }
        // One reader serves all families, so its selection is replaced before each measurement.
        reader.SetUIDstoFeatures(table);
        const Figures f = measurePolls(reader, device, polls, std::chrono::milliseconds(5));
        // The count of names covers the family's entries, not the rows added to the key table. For
        // "snapshot" it is 1, so its wall/name equals the wall time of the whole poll.
        std::printf(
            "%-9s %3d CPUs  %-13s %4zu names  %7.1f req/poll  wall p50 %8.3f ms  CPU p50 %7.3f ms  "
            "wall/name %6.3f ms\n",
            profileName.c_str(), cpus, name.c_str(), features.size(), f.requests, f.wallMs, f.cpuMs,
            f.wallMs / static_cast<double>(features.size()));
        // Into a pipe or file stdout is fully buffered; flushing shows each family's line as soon
        // as it is measured.
        std::fflush(stdout);
    }
    // No poll may follow, because the reader was built on both the topology and the driver access.
    vorn::Topology::releaseLibrary();
    access->terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 in atoi and is raised to 1, so at least one poll is
    // measured.
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    for (const char* profile : {"pellor-s", "orvane-s"}) {
        // The result of measure is not looked at here: a machine that fails to start prints its
        // reason, and the next one is still tried.
        vorn::bench::inChildProcess(profile, [&] { return measure(profile, polls); });
    }
    return 0;
}
