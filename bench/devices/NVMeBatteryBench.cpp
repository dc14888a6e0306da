// One poll of every NVMe and battery feature, in process over the simulated storage stack (the
// default machine's drives, all of them monitored) and two simulated batteries: storage commands
// or battery I/O controls per poll, wall and CPU time per poll.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/ReaderBench.h"
#include "platform/devices/Batteries.h"
#include "platform/devices/SimulatedStorage.h"
#include "platform/machine/MachineProfile.h"
#include "readers/devices/BatteryReader.h"
#include "readers/devices/NVMeReader.h"

namespace {

using nlohmann::json;
using vorn::bench::median;
using vorn::bench::msSince;
using vorn::bench::processCpuMs;

// Adds the protocol queries of all disks and the pass-through commands of all ports. The result is
// a total so far, not a figure per poll, so the caller takes the difference of two readings.
std::uint64_t storageCommands() {
    const auto activity = vorn::platform::devices::simulatedStorageActivity();
    std::uint64_t n = 0;
    for (const auto& [disk, count] : activity.protocolQueries) n += count;
    for (const auto& [port, count] : activity.passThroughs) n += count;
    return n;
}

// Works for any reader whose device operations can be counted. Count is a callable that returns a
// running total; being a template parameter, it can be a plain function such as storageCommands or
// a lambda.
template <class Count>
void measure(const char* name, vorn::api::IReaderApi& reader, const std::vector<json>& features, int polls,
             Count count) {
    reader.SetUIDstoFeatures(vorn::bench::selectAll(features));
    std::map<std::int32_t, std::string> values;
    // One poll outside the figures, so that work done only on the first poll does not distort
    // them.
    reader.GetFeatureValues(values);
    std::vector<double> wall, cpu;
    std::uint64_t operations = 0;
    for (int i = 0; i < polls; ++i) {
        // The counter is read before the clocks start and again after they stop, so its own cost,
        // such as summing the storage activity, is not timed.
        const std::uint64_t o0 = count();
        const double c0 = processCpuMs();
        const auto w0 = std::chrono::steady_clock::now();
        reader.GetFeatureValues(values);
        wall.push_back(msSince(w0));
        cpu.push_back(processCpuMs() - c0);
        operations += count() - o0;
    }
    // Requests are a mean and the times are medians: 2600 operations over 200 polls print as 13.0,
    // while one slow poll hardly moves the times.
    std::printf("%-8s %3zu features  %6.1f device requests/poll  wall %.3f ms  cpu %.3f ms per poll\n", name,
                features.size(), static_cast<double>(operations) / polls, median(wall), median(cpu));
}

}  // namespace

int main(int argc, char** argv) {
    // At least 1, which also keeps the division by polls in measure defined.
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    // The drives must be in place before the reader's Init. at() throws if the profile has no
    // "drives" entry.
    vorn::platform::devices::setSimulatedDrives(
        vorn::platform::MachineProfile::load("pellor-s").raw().at("drives"));
    const auto overrideFile =
        std::filesystem::temp_directory_path() / "nvme_battery_bench_NVMe_KeyValue.json";
    {
        // Mode "w" replaces a file left by an earlier run. It is closed before the reader gets its
        // path, since buffered text may reach the file only at fclose.
        std::FILE* f = std::fopen(overrideFile.c_str(), "w");
        if (f == nullptr) return 1;
        std::fputs(R"({"Platforms":[{"PlatformName":"COMMON","Registers":{"DriveFilter":1}}]})", f);
        std::fclose(f);
    }
    // No driver access or topology is passed: this bench starts no driver host and works on
    // simulated devices in its own process.
    vorn::api::NVMeReader nvme("NVMe", vorn::AppSettings{}, nullptr, nullptr, overrideFile);
    if (nvme.Init() != 0) {
        std::fprintf(stderr, "NVMe reader not available\n");
        return 1;
    }
    std::vector<json> nvmeFeatures;
    for (const char* f :
         {"PSD_COUNT", "NVME_DEVICE_COUNT", "NVME_PHY_DEV_COUNT", "PRODUCT_ID_LIST", "SER_NO", "BUS_TYPE",
          "FW_VER", "M_NO", "WAR_TEM", "CRI_TEMP", "COM_TEMP", "CURR_TEMP", "HI_TEMP", "LO_TEMP",
          "MAX_OPER_TEMP", "LOW_OPER_TEMP", "POW_STATE0", "POW_STATE1", "CURR_POW_ST"})
        nvmeFeatures.push_back({{"feature", f}});
    measure("NVMe", nvme, nvmeFeatures, polls, storageCommands);
    // The file stays in place until the last NVMe poll is done.
    std::filesystem::remove(overrideFile);

    const json battery = {{"capacity_mwh", 40000}, {"rate_mw", -8000}, {"temperature_dk", 3012}};
    // The same description twice gives two identical batteries, set before the battery reader's
    // Init.
    vorn::platform::devices::setSimulatedBatteries(json::array({battery, battery}));
    vorn::api::BatteryReader batteries("Battery", vorn::AppSettings{}, nullptr, nullptr);
    if (batteries.Init() != 0) {
        std::fprintf(stderr, "Battery reader not available\n");
        return 1;
    }
    // The count is asked for once without a group and the other 12 names once per battery group,
    // so 1 + 2 x 12 = 25 features.
    std::vector<json> batteryFeatures{{{"feature", "BATTERY_COUNT"}}};
    for (const char* group : {"Battery0", "Battery1"}) {
        for (const char* f :
             {"NAME", "MANUFACTURER", "CHEMISTRY", "DESIGN_CAP", "FULL_CHARGE_CAP", "CYCLE_COUNT", "TEMP",
              "VOLT", "EST_TIME_LEFT", "CURR_RATE", "CURR_CAP", "CURR_STATE"})
            batteryFeatures.push_back({{"feature", f}, {"groupName", group}});
    }
    // controlCount is read as a running total too, so measure can subtract two readings of it.
    measure("Battery", batteries, batteryFeatures, polls,
            [] { return vorn::platform::devices::SimulatedBatteries::instance().controlCount(); });
    return 0;
}
