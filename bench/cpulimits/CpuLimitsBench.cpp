// One poll (GetFeatureValues with every name selected) of the CPU reader's limit-reason, power-,
// current- and platform-limit, platform-information, graphics, workload and power-plan names
// through the real driver host, on fixed-load copies of pellor-s and wendro: wall time and driver
// requests per poll, and the same for the names whose reading goes through a firmware mailbox
// (PECI, pcode, voltage regulators), asked one by one.
//
// Usage: cpulimits_bench [polls]. Each machine is measured in a child process of its own (the
// platform keeps one machine profile per process).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "bench/ReaderBench.h"
#include "hardware/LogicalProcessors.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineProfile.h"
#include "readers/cpu/CPUReader.h"
#include "readers/cpu/CPUReaderLimitValues.h"
#include "testing/DriverHost.h"
#include "testing/TempFolder.h"

namespace {

using vorn::bench::median;
using vorn::bench::processCpuMs;

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::api::cpuvalues::Source;

// Decides which group a name is reported in. A source not listed here falls to the default and is
// counted among the other names.
bool throughMailbox(Source source) {
    switch (source) {
        case Source::TurboPeci:
        case Source::PsysPeci1:
        case Source::PsysPeci2:
        case Source::Pl3Peci:
        case Source::PlanePeci:
        case Source::Pl4Peci:
        case Source::Pl4OffsetPeci:
        case Source::IccPeci:
        case Source::FivrIccMax:
        case Source::VrImax:
        case Source::VrTdc:
        case Source::PsysPmax:
        case Source::EdramFreq:
            return true;
        default:
            return false;
    }
}

struct Name {
    std::string feature;
    bool mailbox = false;
};

// Builds the list to poll from the reader's own client features, keeping a feature only if
// callOf() or, failing that, statusDecoding() knows it. The rest are left out, so the number of
// names follows the reader's tables.
std::vector<Name> names() {
    std::vector<Name> out;
    for (const auto& binding : vorn::api::CPUReader::clientFeatures()) {
        const std::string name(binding.name);
        vorn::api::cpuvalues::Call call{};
        vorn::api::cpuvalues::StatusDecoding decoding{};
        if (vorn::api::cpuvalues::callOf(name, call)) {
            // The tables are asked with the bare name, but for names starting with CTDP_ the
            // reader is asked with "_1" appended.
            out.push_back({name.rfind("CTDP_", 0) == 0 ? name + "_1" : name, throughMailbox(call.source)});
        } else if (vorn::api::cpuvalues::statusDecoding(name, 0, decoding)) {
            out.push_back({name, false});
        }
    }
    // Added without a table lookup and counted among the other names.
    for (const char* name : {"CPU_WORKLOAD_0", "GFX_WORKLOAD", "POWER_PLAN", "ACTIVE_DURATION_IN_CYCLE",
                             "IDLE_DURATION_IN_CYCLE", "START_DELAY", "CUR_CYCLE_NUMBER", "WORKLOAD"}) {
        out.push_back({name, false});
    }
    return out;
}

// Sets up one simulated machine, polls it and takes it down again; returns 1 if the driver or the
// reader does not start. The order matters: host and machine profile come first, then the driver
// access, the platform detection and at last the reader, which uses them all.
int measure(const std::string& profileName, int polls) {
    json profile = vorn::test::profileDocument(profileName, {{"load", 0.5}});
    vorn::test::ScopedWorkingFolder folder;
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    // The reader's two data files are taken from beside the executable and have to be in place
    // before the reader is made; a missing one makes copy_file throw.
    for (const char* file : {vorn::api::CPUReader::kThermalFile, vorn::api::CPUReader::kFrequencyFile}) {
        fs::copy_file(bin / file, folder.path() / file);
    }
    // The host and the process-wide profile below are built from the same document, so both
    // describe one machine.
    vorn::test::DriverHost host(profile);
    vorn::platform::MachineProfile::useForThisProcess(
        vorn::platform::MachineProfile::fromJson(profile, profileName));
    vorn::resetLogicalProcessorTableForTesting();
    vorn::PlexaAccess* access = vorn::PlexaAccess::getInstance();
    if (access->initialize() != 1) {
        std::printf("%-9s the driver did not start\n", profileName.c_str());
        return 1;
    }
    vorn::GlobalSettings::instance().set(vorn::AppSettings{});
    {
        vorn::PlatformContext context(vorn::PlatformProbes::production());
        context.PlatformDetection();
    }
    // Fetched after the detection, so that anything it stored in the global settings is included.
    // The change below touches only this copy.
    vorn::AppSettings settings = vorn::GlobalSettings::instance().get();
    settings.isClientSku = 1;
    int result = 0;
    {
        // Lives in a scope of its own so that it is destroyed before the topology library is
        // released and the driver access terminated.
        vorn::api::CPUReader reader("CPU", settings, access, vorn::Topology::getInstance());
        if (reader.Init() != 0) {
            std::printf("%-9s the reader did not start: %s\n", profileName.c_str(),
                        reader.initError().c_str());
            result = 1;
        } else {
            const auto all = names();
            vorn::test::CountingDevice device;
            // One poll figure per selection: every name, the mailbox names, the others.
            const auto pollFigures = [&](int which, std::size_t& count, double& requestsPerPoll,
                                         double& wallMs) {
                json uids = json::object();
                json selection = json::array();
                count = 0;
                for (std::size_t i = 0; i < all.size(); ++i) {
                    // Selection 0 keeps all names, 1 the mailbox names and 2 the rest, so the
                    // counts of 1 and 2 add up to that of 0.
                    if (which == 1 && !all[i].mailbox) continue;
                    if (which == 2 && all[i].mailbox) continue;
                    // The uid comes from the place in the full list, not in the selection, so a
                    // name keeps its uid in all three runs; the first name has uid 1.
                    const int uid = static_cast<int>(i) + 1;
                    uids[std::to_string(uid)] = {{"feature", all[i].feature}, {"uid", uid}};
                    // A braced pair that starts with a number becomes a JSON array, so the
                    // selection reads [[1,true],[2,true]] and so on.
                    selection.push_back({uid, true});
                    ++count;
                }
                reader.SetUIDstoFeatures({{"UIDs", uids}, {"Selection", selection}});
                std::map<std::int32_t, std::string> values;
                reader.GetFeatureValues(values);  // warm-up
                std::vector<double> wall;
                std::uint64_t requests = 0;
                for (int i = 0; i < polls; ++i) {
                    // The counter is never reset; the difference around each poll leaves out the
                    // requests of the selection and the warm-up.
                    const std::uint64_t r0 = device.requests;
                    const auto w0 = std::chrono::steady_clock::now();
                    reader.GetFeatureValues(values);
                    wall.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0)
                            .count());
                    requests += device.requests - r0;
                }
                // Requests are a mean and may be fractional, 130 over 20 polls being 6.5, while
                // the wall time is a median, which a single slow poll hardly moves. The caller
                // must pass at least one poll.
                requestsPerPoll = static_cast<double>(requests) / polls;
                wallMs = median(wall);
            };
            // Setting the variable to any value, even an empty one, turns this listing on. It runs
            // before the first selection is made and asks by feature name, and each time is a
            // single reading without a warm-up.
            if (std::getenv("CPULIMITS_BENCH_NAMES") != nullptr) {
                // Each name on its own, with its answer: the slowest first.
                std::vector<std::pair<double, std::string>> each;
                for (const auto& name : all) {
                    std::string text;
                    const std::uint64_t r0 = device.requests;
                    const auto w0 = std::chrono::steady_clock::now();
                    reader.GetValue({{"feature", name.feature}}, text);
                    const double ms =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0)
                            .count();
                    each.emplace_back(
                        ms, name.feature + " " + std::to_string(device.requests - r0) + " req = " + text);
                }
                // Sorting through reverse iterators puts the largest pair first, and the time is
                // the first member of the pair.
                std::sort(each.rbegin(), each.rend());
                for (std::size_t i = 0; i < each.size(); ++i) {
                    std::printf("  %8.3f ms  %s\n", each[i].first, each[i].second.c_str());
                }
            }
            // Indexed by the same number that pollFigures() takes as its selection, so the order
            // has to match the tests there.
            const char* labels[] = {"every name", "mailbox names", "other names"};
            for (int which = 0; which < 3; ++which) {
                std::size_t count = 0;
                double requests = 0, wallMs = 0;
                pollFigures(which, count, requests, wallMs);
                std::printf("%-9s %-13s %3zu names  %6.1f req/poll  wall p50 %8.3f ms\n", profileName.c_str(),
                            labels[which], count, requests, wallMs);
            }
        }
    }
    vorn::Topology::releaseLibrary();
    access->terminate();
    vorn::resetLogicalProcessorTableForTesting();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument 20 polls are made; zero, a negative number or text that is not a number
    // gives 1, which keeps the division per poll valid.
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    for (const char* profile : {"pellor-s", "wendro"}) {
        vorn::bench::inChildProcess(profile, [&] { return measure(profile, polls); });
    }
    return 0;
}
