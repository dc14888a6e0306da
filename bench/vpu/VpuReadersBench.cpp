// One poll (GetFeatureValues with every feature selected) of the scheduling-feedback reader (every
// logical processor and class) and of the integrated and discrete VPU readers, through the real
// driver host on fixed-load machines: driver requests, wall time and CPU time of the calling
// process per poll, and the wall time against requests x one driver round trip of the same run.
// Then one "VPU_PRESENT" of each VPU reader: its driver requests, class walks and re-enumerations.
//
// Usage: vpu_bench [polls]. Each machine is measured in a child process of its own (the platform
// keeps one machine profile per process).

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/ReaderBench.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/devices/DeviceClasses.h"
#include "readers/base/ReaderBase.h"
#include "readers/devices/DVPUReader.h"
#include "readers/devices/IVPUReader.h"
#include "readers/devices/VNTReader.h"
#include "testing/DriverHost.h"

namespace {

using vorn::bench::Figures;
using vorn::bench::measurePolls;
using vorn::bench::median;
using vorn::bench::processCpuMs;
using vorn::bench::selectAll;

// The CPU reader as far as the feedback reader asks it: the feature is not switched off.
class CpuReaderStandIn : public vorn::api::ReaderBase {
  public:
    CpuReaderStandIn() : ReaderBase("CPU", vorn::AppSettings{}, nullptr, nullptr) {}
    std::int32_t Init() override {
        registerFeature("VNT_ENABLE", [](nlohmann::json, std::string& out) {
            out = "Enabled";
            return kSuccess;
        });
        return kSuccess;
    }
};

// The scheduling-feedback table and its registers, for a machine whose profile lacks them.
const nlohmann::json kFeedback = {
    {"scheduling_feedback", {{"table", "0x7F000000"}, {"classes", 4}}},
    {"msr",
     {{"0x17D0", {{"scope", "thread"}, {"reset", "0x7F000001"}, {"writable", "0x0"}}},
      {"0x17D1", {{"scope", "package"}, {"reset", "0x1"}, {"writable", "0x3"}}}}}};

// Measures one machine from driver start to shutdown. It returns 1 only when the driver or the
// topology is missing; a reader whose Init fails gets a line of its own and is skipped, and the
// others are still measured.
int measure(const std::string& profileName, const nlohmann::json& changes, int polls) {
    auto profile = vorn::test::profileDocument(profileName, changes);
    // The load has to be in the document before the host is built from it. The host is declared
    // ahead of the device and the readers, so it is destroyed after them.
    profile["load"] = 0.5;
    vorn::test::DriverHost host(profile);
    vorn::PlexaAccess* access = vorn::PlexaAccess::getInstance();
    // Success is 1 here, unlike the readers' Init below, where it is 0.
    if (access->initialize() != 1) {
        std::printf("%-10s the driver did not start\n", profileName.c_str());
        return 1;
    }
    vorn::Topology* topology = vorn::Topology::getInstance();
    if (topology == nullptr) {
        std::printf("%-10s no topology\n", profileName.c_str());
        return 1;
    }
    // One device serves the polls and the presence queries of all readers, so its request count is
    // only meaningful as a difference between two moments.
    vorn::test::CountingDevice device;

    // One driver round trip: an MSR read.
    const vorn::bench::RoundTrip trip = vorn::bench::measureRoundTrip(*access);
    const double tripCpuMs = trip.cpuMs;
    const double tripMs = trip.wallMs;
    // One physical-memory round trip: a byte of plain RAM (the driver maps and unmaps it).
    std::vector<double> memTrips;
    // Each read is timed on its own and the median of the 400 times is taken, so a few calls
    // delayed by the scheduler barely move the figure, as they would a mean.
    for (int i = 0; i < 400; ++i) {
        std::uint8_t byte = 0;
        const auto w0 = std::chrono::steady_clock::now();
        access->readMem(0x100000, 1, &byte, 0);
        memTrips.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    }
    const double memTripMs = median(memTrips);
    const std::int32_t cpus = topology->getLogicalProcessorCount();
    std::printf("%-10s %4d CPUs  one round trip: wall p50 %.3f ms, CPU %.3f ms; one memory read %.3f ms\n",
                profileName.c_str(), cpus, tripMs, tripCpuMs, memTripMs);

    // Sets a reader's poll against the round trip measured above. With a trip of 0.050 ms wall and
    // 0.020 ms CPU, a poll of 40 requests taking 2.5 ms wall and 0.9 ms CPU prints a ratio of 2.5
    // / (40 x 0.050) = 1.25 and 0.9 - 40 x 0.020 = 0.1 ms of CPU beyond the trips. A poll without
    // requests prints a ratio of 0 instead of dividing by zero.
    auto report = [&](const char* name, vorn::api::IReaderApi& reader, std::size_t features) {
        const Figures f = measurePolls(reader, device, polls, std::chrono::milliseconds(0));
        std::printf(
            "%-10s %-5s %5zu features  %7.1f req/poll  wall p50 %8.3f ms  CPU p50 %7.3f ms  "
            "wall / (req x trip) %5.2f  CPU beyond the trips %6.3f ms\n",
            profileName.c_str(), name, features, f.requests, f.wallMs, f.cpuMs,
            f.requests > 0 ? f.wallMs / (f.requests * tripMs) : 0.0, f.cpuMs - f.requests * tripCpuMs);
    };
    // Costs a single query by the change in three running counters: a request count of 120 before
    // and 123 after prints 3. The counters are first read before the clock starts and again after
    // it stops, so reading them is not part of the time.
    auto presence = [&](const char* name, vorn::api::IReaderApi& reader) {
        namespace dev = vorn::platform::devices;
        const std::uint64_t r0 = device.requests, w0 = dev::classWalkCount(), e0 = dev::reenumerationCount();
        const auto t0 = std::chrono::steady_clock::now();
        std::string out;
        reader.GetValue({{"feature", "VPU_PRESENT"}}, out);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf(
            "%-10s %-5s VPU_PRESENT \"%s\": %llu requests, %llu class walks, %llu re-enumerations "
            "(the loop's included), %.3f ms\n",
            profileName.c_str(), name, out.c_str(), static_cast<unsigned long long>(device.requests - r0),
            static_cast<unsigned long long>(dev::classWalkCount() - w0),
            static_cast<unsigned long long>(dev::reenumerationCount() - e0), ms);
    };

    {
        auto cpu = std::make_shared<CpuReaderStandIn>();
        cpu->Init();
        vorn::api::VNTReader vnt("VNT", {}, access, topology, [cpu] { return cpu; });
        if (vnt.Init() == 0) {
            std::vector<nlohmann::json> features;
            for (const char* f : {"HFICheck", "VNTMSRCHECK", "VNTENABLECHECK"})
                features.push_back({{"feature", f}});
            // The processors and their class counts are read only after a successful Init. Two
            // features are added per processor and class on top of the three checks: 8 processors
            // with 4 classes each would give 3 + 2 x 8 x 4 = 67. The feature key is the same for
            // every pair, so groupName carries the processor's index and name the class.
            for (std::size_t p = 0; p < vnt.processors().size(); ++p) {
                for (std::int32_t c = 0; c < vnt.processors()[p].classCount; ++c) {
                    const std::string group = "VNT-CPU" + std::to_string(p);
                    features.push_back({{"feature", "PERF_CPBLTY"},
                                        {"groupName", group},
                                        {"name", "Performance capability-C" + std::to_string(c)}});
                    features.push_back({{"feature", "ENER_EFF_CPBLTY"},
                                        {"groupName", group},
                                        {"name", "Energy Efficiency capability-C" + std::to_string(c)}});
                }
            }
            // The selection must be in place before report, whose polls ask for the selected
            // features.
            vnt.SetUIDstoFeatures(selectAll(features));
            report("VNT", vnt, features.size());
        } else {
            std::printf("%-10s VNT not available\n", profileName.c_str());
        }
    }
    {
        // Each reader lives in its own block, so it is gone before the next one is built and
        // before the topology and driver access it was given are shut down.
        vorn::api::IVPUReader ivpu("IVPU", {}, access, topology);
        if (ivpu.Init() == 0) {
            std::vector<nlohmann::json> features;
            for (const char* f : {"VPU_DEVICE_ID", "TILE_COUNT", "DPU_COUNT", "VELTA_COUNT", "DMA_COUNT",
                                  "QMR_SIZE_PER_TILE", "VPU_FREQ", "VPU_PRESENT", "IVPU_DEVICES", "DPU_CLK",
                                  "VPU_CLK", "MIN_FREQ", "MAX_FREQ", "TURBO_CAP", "LAST_FREQ"})
                features.push_back({{"feature", f}});
            ivpu.SetUIDstoFeatures(selectAll(features));
            report("iVPU", ivpu, features.size());
            // Comes after the polls, which already include VPU_PRESENT, so this is the cost on a
            // reader in use and not that of its first query.
            presence("iVPU", ivpu);
        } else {
            std::printf("%-10s iVPU not available\n", profileName.c_str());
        }
    }
    {
        vorn::api::DVPUReader dvpu("dVPU", {}, access, topology);
        if (dvpu.Init() == 0) {
            std::vector<nlohmann::json> features;
            for (const char* f :
                 {"QVB_DEVICE_ID",     "TILE_COUNT",    "DPU_COUNT", "VELTA_COUNT",     "DMA_COUNT",
                  "QMR_SIZE_PER_TILE", "VPU_FREQ",      "DDR_FREQ",  "TCC_OFFSET_TEMP", "TJMAX",
                  "THROTTLING_TEMP",   "PACKAGE_POWER", "VPU_PWR",   "ARM_PWR",         "PCIe_PWR",
                  "DDR_PWR",           "eMMC_PWR",      "LKG_PWR",   "QVBD0_PWR",       "VPU_PRESENT"})
                features.push_back({{"feature", f}});
            dvpu.SetUIDstoFeatures(selectAll(features));
            report("dVPU", dvpu, features.size());
            presence("dVPU", dvpu);
        } else {
            std::printf("%-10s dVPU not available\n", profileName.c_str());
        }
    }
    // Both calls wait until the reader blocks have closed, since the readers were given these raw
    // pointers. The topology goes first, then driver access, and the host itself ends when the
    // function returns.
    vorn::Topology::releaseLibrary();
    access->terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The default is 20 polls. A zero, negative or non-numeric argument becomes 1, so there is at
    // least one sample to take a median of.
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // The null document stands for a profile used without changes; the second machine gets the
    // feedback table and registers added.
    const std::pair<const char*, nlohmann::json> machines[] = {{"pellor-p", nullptr},
                                                               {"wendro-80", kFeedback}};
    for (const auto& [profile, changes] : machines) {
        vorn::bench::inChildProcess(profile, [&] { return measure(profile, changes, polls); });
    }
    return 0;
}
