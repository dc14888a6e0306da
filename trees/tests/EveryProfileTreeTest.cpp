// Every shipped machine profile, each in this process on a clock the test moves, with both SKUs:
// every reader the program makes (CPU, chipset, C-state, topology, memory, NVMe, battery, discrete
// graphics, both VPUs, scheduling feedback, the NEVA service's values and the temperature probes)
// over the profile's machine and devices, the client tree built over what they offer, and the
// server tree over the server SKU's CPU and memory readers; every leaf pushed once a second, at rest
// and under full load (every CPU fully busy, as a profile's fixed "load" makes it, so the test runs
// whole on any host and any share of it). What a reader of the values must see: no leaf a reader
// offers answers "Invalid" or repeats its unit, no leaf for hardware the profile lacks, no power
// before the first interval, each value in its unit, and values a hardware engineer finds plausible.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/PlatformFamilies.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/devices/Batteries.h"
#include "platform/devices/SimulatedStorage.h"
#include "platform/machine/DiscreteGpu.h"
#include "platform/machine/GraphicsLoad.h"
#include "platform/machine/MachineTestAccess.h"
#include "platform/machine/MemoryLoad.h"
#include "platform/machine/PlatformState.h"
#include "platform/vendor/levelzero/SimulatedGpuDriver.h"
#include "platform/vendor/neva/MachineNevaValues.h"
#include "platform/vendor/neva/NevaService.h"
#include "platform/vendor/probes/SimulatedProbes.h"
#include "program/Subsystems.h"
#include "readers/cpu/CPUReader.h"
#include "readers/devices/BatteryReader.h"
#include "readers/devices/CStateReader.h"
#include "readers/devices/DGReader.h"
#include "readers/devices/DVPUReader.h"
#include "readers/devices/IVPUReader.h"
#include "readers/devices/NEVAReader.h"
#include "readers/devices/NVMeReader.h"
#include "readers/devices/PCHReader.h"
#include "readers/devices/PHIDGETReader.h"
#include "readers/devices/TopoReader.h"
#include "readers/devices/VNTReader.h"
#include "readers/memory/MEMReader.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "telemetry/cstate/CStateInternal.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"
#include "telemetry/freq/FreqSystem.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"
#include "telemetry/pstate/PStateSystem.h"
#include "testing/SimulatedMachineHardware.h"
#include "testing/TempFolder.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/MachineTreeSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> shippedProfiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(platform::MachineProfile::profilesDirectory())) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The settings the platform detection gives the profile's machine.
AppSettings settingsOf(const platform::MachineProfile& profile) {
    AppSettings settings;
    settings.isClientSku = 1;
    settings.platformFamily = -1;
    const json detection = profile.raw().value("expected_detection", json::object());
    const std::string family = detection.value("family", "");
    for (const auto& f : PlatformFamilies) {
        if (f.name == family) settings.platformFamily = f.number;
    }
    settings.platformFamilyName = family;
    settings.platformVariant = detection.value("variant", 0);
    return settings;
}

// The Level Zero loader and its driver keep the first machine they met for the rest of the
// process: the discrete graphics are read on the first machine with discrete GPUs that a process
// makes (ctest runs each profile in a process of its own).
bool levelZeroServes() {
    static bool first = true;
    return std::exchange(first, false);
}

// Every reader kind of the program, made as the program makes it but over the test's machine.
class MachineReaders {
  public:
    MachineReaders(test::SimulatedPackage& machine, PlexaAccess& access, const AppSettings& settings,
                   const fs::path& workingFolder) {
        const auto clock = machine.clock;
        const auto& profile = machine.machine().profile().raw();
        platform::devices::SimulatedStorage::instance().useProfileDrives();
        platform::devices::SimulatedBatteries::instance().useProfileBatteries();
        platform::devices::SimulatedBatteries::instance().setClock(clock);
        platform::probes::useProfileProbes();

        add("CPU", std::make_shared<api::CPUReader>("CPU", settings, &access, &machine.topology));
        add("Topology", std::make_shared<api::TopoReader>("Topology", settings, &access, &machine.topology));
        add("PCH", std::make_shared<api::PCHReader>("PCH", settings, &access, &machine.topology,
                                                    fs::path(VORN_BIN_DIR) / "PCHThermal_KeyValue.json"));
        add("CState", std::make_shared<api::CStateReader>("CState", settings, &access, &machine.topology));

        // The NEVA service over this machine, on the port the reader's configuration names.
        neva_ = std::make_unique<neva::NevaService>(
            neva::NevaServiceOptions{},
            std::make_shared<neva::MachineNevaValues>(
                std::shared_ptr<platform::Machine>(&machine.machine(), [](platform::Machine*) {})));
        std::ofstream(workingFolder / "NEVAInfo.json")
            << json{{"NEVAServicePort", neva_->port()}, {"PollingPeriod", 600'000}}.dump();
        api::NEVAReader::Options options;
        options.executableFolder = VORN_BIN_DIR;
        options.workingFolder = workingFolder;
        add("KORU", std::make_shared<api::NEVAReader>(options));

        if (profile.contains("discrete_gpus") && levelZeroServes()) {
            ::setenv("ZE_ENABLE_ALT_DRIVERS", VORN_BIN_DIR "/" QUORL_DGPU_LIBRARY, 1);
            add("DG", std::make_shared<api::DGReader>("DG", settings, &access, &machine.topology));
        }
        made_.insert("DG");
        add("NVMe",
            std::make_shared<api::NVMeReader>("NVMe", settings, &access, &machine.topology,
                                              fs::path(VORN_BIN_DIR) / api::NVMeReader::kKeyValueFileName));
        add("dVPU", std::make_shared<api::DVPUReader>("dVPU", settings, &access, &machine.topology));
        api::MEMReader::Sources memory;
        memory.registerFile = VORN_BIN_DIR "/DDRThermal_KeyValue.json";
        memory.workloadStatus = [] { return json{{"core-test", "Memory Read"}, {"pwr-level", 64}}; };
        add("Memory", std::make_shared<api::MEMReader>(
                          "MEM", settings, &access, &machine.topology,
                          [clock] { return static_cast<std::uint64_t>(clock->nowNs() / 1000); }, memory));
        add("VNT", std::make_shared<api::VNTReader>("VNT", settings, &access, &machine.topology, [this] {
                const auto cpu = readers_.find("CPU");
                return cpu != readers_.end() ? cpu->second : nullptr;
            }));
        add("Battery", std::make_shared<api::BatteryReader>("Battery", settings, &access, &machine.topology));
        // The probe reader waits a second for a board to attach: on a machine without boards it
        // would wait in vain.
        if (profile.contains("temperature_probes"))
            add("PHIDGET",
                std::make_shared<api::PHIDGETReader>("PHIDGET", settings, &access, &machine.topology));
        made_.insert("PHIDGET");
        add("iVPU", std::make_shared<api::IVPUReader>("IVPU", settings, &access, &machine.topology));
    }
    ~MachineReaders() {
        readers_.clear();
        neva_.reset();
    }
    MachineReaders(const MachineReaders&) = delete;
    MachineReaders& operator=(const MachineReaders&) = delete;

    ReaderMap& offered() { return readers_; }
    const std::set<std::string>& made() const { return made_; }

  private:
    // Kept as the reader factory keeps a reader: when its Init answers 0.
    void add(const std::string& key, std::shared_ptr<api::IReaderApi> reader) {
        made_.insert(key);
        if (reader->Init() == 0) readers_.emplace(key, std::move(reader));
    }

    std::unique_ptr<neva::NevaService> neva_;
    ReaderMap readers_;
    std::set<std::string> made_;
};

// The number a value text starts with; none when it starts with no number.
std::optional<double> numberIn(const std::string& text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == 0 || !std::isfinite(value)) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// At rest; every CPU fully busy with the graphics fully busy too; at rest with memory workers on
// eight CPUs of each package (reading for two seconds, then writing for two).
enum class Load { Rest, Full, Memory };

// What a tree's leaves showed: their parameters and, per push, each uid's text.
struct Pushes {
    std::vector<json> params;
    std::vector<std::map<std::int32_t, std::string>> values;

    // The texts of push `push` of the leaves whose parameter `pick` takes, with the parameters.
    template <class Pick>
    std::vector<std::pair<json, std::string>> at(std::size_t push, Pick pick) const {
        std::vector<std::pair<json, std::string>> found;
        if (push >= values.size()) return found;
        for (const json& param : params) {
            if (!pick(param)) continue;
            const auto value = values[push].find(param.at("uid").get<std::int32_t>());
            if (value != values[push].end()) found.emplace_back(param, value->second);
        }
        return found;
    }
    // The same of the last push.
    template <class Pick>
    std::vector<std::pair<json, std::string>> last(Pick pick) const {
        return at(values.empty() ? 0 : values.size() - 1, pick);
    }
};

std::vector<double> numbersOf(const std::vector<std::pair<json, std::string>>& leaves) {
    std::vector<double> numbers;
    for (const auto& [param, text] : leaves)
        if (const auto number = numberIn(text)) numbers.push_back(*number);
    return numbers;
}

double meanOf(const std::vector<double>& numbers) {
    double sum = 0;
    for (double n : numbers) sum += n;
    return numbers.empty() ? 0.0 : sum / static_cast<double>(numbers.size());
}

// Each package's power over one second of a full load, and the limits in force then.
struct PowerSample {
    double second = 0;
    unsigned package = 0;
    double watts = 0;
};

// What the machine itself says a reader may show under full load.
struct MachineLimits {
    double pl1W = 0, pl2W = 0;                // package power limits (0: not enabled)
    double settledAfterS = 0;                 // when the running average has met PL1 under full load
    double baseMhz = 0;                       // every core at least at base within PL1
    std::map<unsigned, double> allActiveMhz;  // per core type: the turbo limit with all its cores active
};

// One phase of a profile: its machine, the readers of both SKUs, both trees, its pushes.
struct Phase {
    Pushes client, server;
    json systemData;
    json tableHeader;                                 // the server tree's
    std::map<std::int32_t, std::string> serverNames;  // each server leaf's display name by uid
    std::set<std::string> offered;
    std::vector<PowerSample> power;
    MachineLimits limits;
    // Under full load, each discrete card's GPU temperature from its register (degrees) before its
    // load starts, a second after and at the end.
    std::vector<std::array<double, 3>> cardC;
};

std::uint64_t msrOf(telemetry::IHardwareAccess& hardware, std::uint32_t cpu, std::uint32_t msr,
                    bool* ok = nullptr) {
    std::uint32_t high = 0, low = 0;
    const bool read = hardware.ReadMSR(cpu, msr, &high, &low) == 1;
    if (ok != nullptr) *ok = read;
    return read ? (std::uint64_t{high} << 32) | low : 0;
}

// The turbo ratio limit with `active` cores active: the first group that covers them.
double ratioWithActive(std::uint64_t ratios, std::uint64_t counts, bool haveCounts, unsigned active) {
    double last = 0;
    for (unsigned group = 0; group < 8; ++group) {
        const unsigned ratio = (ratios >> (8 * group)) & 0xFF;
        const unsigned count = haveCounts ? (counts >> (8 * group)) & 0xFF : group + 1;
        if (ratio == 0) break;
        last = ratio;
        if (count >= active) return ratio;
    }
    return last;
}

MachineLimits limitsOf(test::SimulatedPackage& machine, telemetry::IHardwareAccess& hardware) {
    MachineLimits limits;
    const auto& profile = machine.machine().profile();
    const std::uint64_t units = msrOf(hardware, 0, 0x606);
    const double powerUnit = std::ldexp(1.0, -static_cast<int>(units & 0xF));
    const double timeUnit = std::ldexp(1.0, -static_cast<int>((units >> 16) & 0xF));
    const std::uint64_t pl = msrOf(hardware, 0, 0x610);
    auto window = [&](unsigned shift) {
        const unsigned y = (pl >> shift) & 0x1F, z = (pl >> (shift + 5)) & 0x3;
        return std::ldexp(1.0, static_cast<int>(y)) * (1.0 + z / 4.0) * timeUnit;
    };
    if ((pl >> 15) & 1) limits.pl1W = static_cast<double>(pl & 0x7FFF) * powerUnit;
    if ((pl >> 47) & 1) limits.pl2W = static_cast<double>((pl >> 32) & 0x7FFF) * powerUnit;
    limits.settledAfterS = 3.0 * std::max(window(17), window(49));
    const double bus = profile.pstates().busMhz;
    limits.baseMhz = profile.pstates().baseRatio * bus;
    for (unsigned type = 0; type < profile.coreTypes().size(); ++type) {
        std::uint32_t cpu = 0;
        for (const auto& logical : profile.logicalCpus())
            if (logical.coreType == type) {
                cpu = logical.index;
                break;
            }
        // A hybrid part's small cores follow limits of their own.
        const bool small = type > 0;
        bool haveRatios = false, haveCounts = false;
        std::uint64_t ratios = msrOf(hardware, cpu, small ? 0x650 : 0x1AD, &haveRatios);
        std::uint64_t counts = msrOf(hardware, cpu, small ? 0x651 : 0x1AE, &haveCounts);
        if (!haveRatios) {
            ratios = msrOf(hardware, cpu, 0x1AD);
            counts = msrOf(hardware, cpu, 0x1AE, &haveCounts);
        }
        limits.allActiveMhz[type] =
            ratioWithActive(ratios, counts, haveCounts, profile.coreTypes()[type].count) * bus;
    }
    return limits;
}

// Files each row of a record text under the uid it names, as the monitoring engine does.
void spreadRows(std::map<std::int32_t, std::string>& values) {
    std::map<std::int32_t, std::string> rows;
    for (auto at = values.begin(); at != values.end();) {
        if (at->second.size() < 2 || at->second[0] != '[' || at->second[1] != '{') {
            ++at;
            continue;
        }
        const json parsed = json::parse(at->second, nullptr, false);
        if (!parsed.is_array()) {
            ++at;
            continue;
        }
        rows[at->first] = "-";
        for (const json& row : parsed)
            if (row.is_object() && row.contains("Key") && row.contains("Value") && row["Value"].is_string())
                rows[row["Key"].get<std::int32_t>()] = row["Value"].get<std::string>();
        at = values.erase(at);
    }
    for (auto& [uid, text] : rows) values[uid] = std::move(text);
}

void pushOnce(const ReaderMap& readers, Pushes& pushes, bool spread) {
    std::map<std::int32_t, std::string> values;
    for (const auto& [key, reader] : readers) reader->GetFeatureValues(values);
    if (spread) spreadRows(values);
    pushes.values.push_back(std::move(values));
}

Phase runPhase(const std::string& profileName, Load load) {
    Phase phase;
    test::ScopedWorkingFolder folder;
    for (const char* file : {api::CPUReader::kThermalFile, api::CPUReader::kFrequencyFile})
        fs::copy_file(fs::path(VORN_BIN_DIR) / file, folder.path() / file);
    // A fixed load on the test's clock: next to nothing at rest, every CPU fully busy under load.
    test::SimulatedPackage machine(profileName, {{"load", load == Load::Full ? 1.0 : 0.03}});
    AppSettings settings = settingsOf(machine.machine().profile());
    test::SimulatedMachineHardware hardware(machine.machine(), machine.clock);
    test::MachineFreqSystem frequency(hardware);
    PlexaAccess access(hardware);
    telemetry::BindHardware(&hardware);
    freq::BindSystem(&frequency);
    cputhermal::ResetLibraryForTesting();
    cstate::ResetLibraryForTesting();
    ddrthermal::ResetLibraryForTesting();
    pchthermal::ResetLibraryForTesting();
    freq::ResetFreqLibForTesting();
    pstate::ResetPStateLibForTesting();
    if (load == Load::Full) phase.limits = limitsOf(machine, hardware);
    {
        MachineReaders readers(machine, access, settings, folder.path());
        std::set<std::string> kinds;
        for (const auto& kind : vorn::readers()) kinds.emplace(kind.requestName);
        EXPECT_EQ(readers.made(), kinds) << "every reader kind of the program is made";
        EXPECT_TRUE(readers.offered().count("CPU")) << profileName;
        for (const auto& [key, reader] : readers.offered()) phase.offered.insert(key);

        MonitorTreeViewInputs inputs;
        inputs.topology = TopologyNumbers::of(&machine.topology);
        inputs.searchRoot = VORN_BIN_DIR;
        MonitorTreeView view(readers.offered(), inputs);
        EXPECT_EQ(view.CreateTreeView(json(), {}), 0);
        test::collectParams(json::parse(view.getTreeString()), phase.client.params);
        for (const json& param : phase.client.params) {
            const auto reader = readers.offered().find(param.value("reader", ""));
            if (reader != readers.offered().end())
                reader->second->UpdateComponentFeatureSet(param.at("uid"), true);
        }

        // The server SKU over the same machine: its CPU and memory readers and its tree, every leaf
        // selected as a server monitor selects them.
        AppSettings serverSettings = settings;
        serverSettings.isClientSku = 0;
        auto serverCpu = std::make_shared<api::CPUReader>("CPU", serverSettings, &access, &machine.topology,
                                                          machine.clocks());
        api::MEMReader::Sources memory;
        memory.registerFile = VORN_BIN_DIR "/DDRThermal_KeyValue.json";
        memory.workloadStatus = [] { return json::object(); };
        const auto clock = machine.clock;
        auto serverMemory = std::make_shared<api::MEMReader>(
            "MEM", serverSettings, &access, &machine.topology,
            [clock] { return static_cast<std::uint64_t>(clock->nowNs() / 1000); }, memory);
        ReaderMap serverReaders;
        if (serverCpu->Init() == 0) serverReaders.emplace("CPU", serverCpu);
        if (serverMemory->Init() == 0) serverReaders.emplace("MEM", serverMemory);
        EXPECT_TRUE(serverReaders.count("CPU")) << profileName << ": " << serverCpu->initError();
        MonitorTreeViewInputs serverInputs = inputs;
        serverInputs.isServer = true;
        MonitorTreeView serverView(serverReaders, serverInputs);
        EXPECT_EQ(serverView.CreateTreeView(json(), {}), 0);
        DataSet dataSet;
        serverView.buildIndex(dataSet);
        for (const auto& [uid, node] : dataSet)
            if (node->isLeaf()) {
                phase.server.params.push_back(node->getParam());
                phase.serverNames[uid] = node->getName();
            }
        // In uid order, which both phases' trees share.
        std::sort(phase.server.params.begin(), phase.server.params.end(), [](const json& a, const json& b) {
            return a.at("uid").get<std::int64_t>() < b.at("uid").get<std::int64_t>();
        });
        phase.systemData = serverView.getSystemData();
        phase.tableHeader = serverView.getTableHeader();
        for (const json& param : phase.server.params) {
            const auto reader = serverReaders.find(param.value("reader", ""));
            if (reader != serverReaders.end())
                reader->second->UpdateComponentFeatureSet(param.at("uid"), true);
        }

        // A push a second; under load the model runs until the running average has met PL1, with
        // each package's power read every second as its energy counter tells it.
        const int seconds = load == Load::Rest ? 3
                            : load == Load::Memory
                                ? 4
                                : std::max(4, static_cast<int>(std::ceil(phase.limits.settledAfterS)) + 3);
        // The graphics workloads of a full load: the integrated graphics and every discrete card
        // fully busy from the start, each card's temperature read before, a second after and at the end.
        const auto& cards = machine.machine().profile().section("discrete_gpus");
        std::vector<std::uint64_t> cardBars;
        std::unique_ptr<platform::GraphicsLoadReporter> cardWork;
        const auto cardTemperatures = [&](std::size_t slot) {
            for (std::size_t card = 0; card < cardBars.size(); ++card)
                phase.cardC[card][slot] =
                    static_cast<double>((machine.machine().readPhysical(
                                             cardBars[card] + platform::DiscreteGpus::kTccRegister, 4) >>
                                         8) &
                                        0xFF);
        };
        if (load == Load::Full) {
            if (machine.machine().profile().graphicsDeviceId())
                machine.machine().testAccess().setGraphicsBusy(1.0);
            for (const auto& config : platform::DiscreteGpus::configs(cards, profileName))
                cardBars.push_back(config.bar);
            phase.cardC.assign(cardBars.size(), {});
            cardTemperatures(0);
            const auto clock = machine.clock;
            cardWork = std::make_unique<platform::GraphicsLoadReporter>(platform::stateDirectory(),
                                                                        [clock] { return clock->nowNs(); });
            for (const auto& config : platform::DiscreteGpus::configs(cards, profileName))
                cardWork->begin(
                    platform::graphics_engine::discrete(config.bus, config.device, config.function));
        }
        // The memory workload: streams on the first eight CPUs of each package (more than the
        // channels carry), of the kind the second asks.
        std::vector<std::unique_ptr<platform::MemoryStreamReporter>> streams;
        const auto streamsOf = [&](platform::MemoryStreamKind kind) {
            streams.clear();
            std::map<unsigned, unsigned> perPackage;
            for (const auto& logical : machine.machine().profile().logicalCpus())
                if (perPackage[logical.package]++ < 8)
                    streams.push_back(std::make_unique<platform::MemoryStreamReporter>(
                        platform::stateDirectory(), platform::MemoryStream{logical.index, kind}));
        };
        std::map<unsigned, std::uint32_t> firstCpu;
        for (const auto& logical : machine.machine().profile().logicalCpus())
            firstCpu.emplace(logical.package, logical.index);
        const std::uint64_t units = msrOf(hardware, 0, 0x606);
        const double energyUnit = std::ldexp(1.0, -static_cast<int>((units >> 8) & 0x1F));
        std::map<unsigned, std::uint64_t> energy;
        for (const auto& [package, cpu] : firstCpu)
            energy[package] = msrOf(hardware, cpu, 0x611) & 0xFFFFFFFFu;
        for (int second = 1; second <= seconds; ++second) {
            if (load == Load::Memory && second == 1) streamsOf(platform::MemoryStreamKind::Read);
            if (load == Load::Memory && second == 3) streamsOf(platform::MemoryStreamKind::Write);
            for (int step = 0; step < 20; ++step) {
                machine.advanceMs(50);
                machine.machine().power();
                if (cardWork) cardWork->heartbeat();
            }
            if (second == 1) cardTemperatures(1);
            if (load == Load::Full) {
                for (const auto& [package, cpu] : firstCpu) {
                    const std::uint64_t now = msrOf(hardware, cpu, 0x611) & 0xFFFFFFFFu;
                    const double joules =
                        static_cast<double>((now - energy[package]) & 0xFFFFFFFFu) * energyUnit;
                    phase.power.push_back({static_cast<double>(second), package, joules});
                    energy[package] = now;
                }
            }
            // At rest and under the memory workload every second is pushed; under full load the last three.
            if (load != Load::Full || second > seconds - 3) {
                pushOnce(readers.offered(), phase.client, false);
                pushOnce(serverReaders, phase.server, true);
            }
        }
        cardTemperatures(2);
        serverReaders.clear();
    }
    freq::BindSystem(nullptr);
    telemetry::BindHardware(nullptr);
    cstate::ResetLibraryForTesting();
    return phase;
}

class EveryProfileTreeTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (platform::MachineProfile::load(GetParam()).vendor() != "GenuineQuorl")
            GTEST_SKIP() << "the program does not start on another vendor's processor";
        if (settingsOf(platform::MachineProfile::load(GetParam())).platformFamily < 0)
            GTEST_SKIP() << "not a platform the program knows";
    }
};

std::string where(const std::string& profile, const json& param) {
    return profile + ": " + param.value("reader", "") + " " + param.value("groupName", "") + "$" +
           param.value("name", "") + " (" + param.value("feature", "") + ")";
}

std::string place(const json& param) {
    return param.value("feature", "") + " pkg " + std::to_string(param.value("pkg", -1)) + " core " +
           std::to_string(param.value("core", -1)) + " thread " + std::to_string(param.value("thread", -1));
}

// Each core row of the server tree shows its own core's residencies: C0, C1 and C6 add up to
// 100 %, and C0 is the core's utilisation (a core of several threads: at least their mean, the core
// being in C0 while any of them is).
void checkCoreRowsAddUp(const std::string& profile, const platform::MachineProfile& machine,
                        const Pushes& server) {
    std::map<std::pair<int, int>, int> threads;
    for (const auto& logical : machine.logicalCpus())
        ++threads[{static_cast<int>(logical.package), static_cast<int>(logical.core)}];
    std::map<std::pair<int, int>, std::map<std::string, double>> cores;
    for (const auto& [param, text] : server.last([](const json& p) {
             return p.value("reader", "") == "CPU" && p.value("core", -1) >= 0 && p.value("thread", -1) < 0;
         }))
        if (const auto number = numberIn(text))
            cores[{param.value("pkg", 0), param.value("core", -1)}][param.value("feature", "")] = *number;
    for (auto& [core, values] : cores) {
        const std::string at =
            profile + " pkg " + std::to_string(core.first) + " core " + std::to_string(core.second);
        if (!values.count("C0") || !values.count("C1") || !values.count("C6")) continue;
        EXPECT_NEAR(values["C0"] + values["C1"] + values["C6"], 100.0, 0.05)
            << at << ": C0 " << values["C0"] << " C1 " << values["C1"] << " C6 " << values["C6"];
        if (!values.count("UTIL") || values["UTIL"] > 98.9) continue;  // shown as 100 from 98.9 on
        if (threads[core] == 1) {
            EXPECT_NEAR(values["C0"], values["UTIL"], 0.02) << at;
        } else {
            EXPECT_GE(values["C0"], values["UTIL"] - 0.02) << at;
        }
    }
}

// At rest the machine's processors run the profile's fixed load and nothing else: every server
// utilisation row reads it, the first processors' as the others'.
void checkRestUtilisation(const std::string& profile, const Pushes& server, double percent) {
    for (const auto& [param, text] : server.last([](const json& p) {
             return p.value("reader", "") == "CPU" && p.value("feature", "") == "UTIL";
         }))
        if (const auto number = numberIn(text)) {
            EXPECT_NEAR(*number, percent, 0.05) << profile << " " << place(param);
        }
}

// Values that must agree on the client tree: no core hotter than its package's sensor, which reads
// the hottest point of the package; no package C1 while every core is in C0 all the time.
void checkClientAgreement(const std::string& profile, const Pushes& client) {
    const auto byFeature = [&](const char* feature) {
        return numbersOf(client.last([feature](const json& p) { return p.value("feature", "") == feature; }));
    };
    const auto package = byFeature("CLIENT_MSR_PKG_TEMP");
    if (!package.empty()) {
        for (const double core : byFeature("CLIENT_CORE_DTS"))
            EXPECT_LE(core, package.front()) << profile << ": a core hotter than its package";
    }
    const auto coreC0 = byFeature("CORE_C0");
    const auto packageC1 = byFeature("PKG_C1");
    if (!coreC0.empty() && !packageC1.empty() && *std::min_element(coreC0.begin(), coreC0.end()) >= 99.995) {
        EXPECT_LT(packageC1.front(), 0.005) << profile << ": package C1 beside cores in C0 all the time";
    }
}

// The text of `param`'s leaf in push `push`; "-" when the push left it out.
std::string pushed(const Pushes& pushes, std::size_t push, const json& param) {
    const auto found = pushes.values.at(push).find(param.at("uid").get<std::int32_t>());
    return found != pushes.values.at(push).end() ? found->second : "-";
}

// A rate needs an interval: a discrete card's power, the DDR power and its average and every C-state
// residency read "-" in the first push and a number from the second on; a package's DRAM power, which
// the tree's build already read once, a positive number in every push.
void checkNothingBeforeTheFirstInterval(const std::string& profile, const Phase& rest) {
    const std::set<std::string> rates = {"DG_POWER", "DDR_POWER", "DDR_ENRGY_STAT_EWMA"};
    for (const json& param : rest.client.params) {
        if (param.value("reader", "") != "CState" && rates.count(param.value("feature", "")) == 0) continue;
        EXPECT_EQ(pushed(rest.client, 0, param), "-") << where(profile, param) << " before an interval";
        for (std::size_t push = 1; push < rest.client.values.size(); ++push)
            EXPECT_TRUE(numberIn(pushed(rest.client, push, param)))
                << where(profile, param) << " push " << push << ": " << pushed(rest.client, push, param);
    }
    for (const json& param : rest.server.params) {
        if (param.value("reader", "") != "MEM" || param.value("feature", "") != "POWER" ||
            param.value("mc", 0) != -1)
            continue;
        for (std::size_t push = 0; push < rest.server.values.size(); ++push) {
            const auto watts = numberIn(pushed(rest.server, push, param));
            EXPECT_TRUE(watts && *watts > 0.0) << profile << " server " << place(param) << " push " << push
                                               << ": " << pushed(rest.server, push, param);
        }
    }
}

// A table leaf of the server tree: a package's, a core's, a thread's, a channel's or a slot's (the
// common information's leaves carry a package but no group name).
bool tableLeaf(const json& param) {
    return param.contains("pkg") && param.contains("groupName");
}

// A leaf the hardware or its generation lacks is not offered: every table leaf of the server tree
// shows a value in some push (where its reader answers the package at all), and the client offers
// no C-state whose residency counter the profile takes away.
void checkEveryLeafFills(const std::string& profile, const Phase& rest, const Phase& full) {
    std::map<std::pair<std::string, int>, std::vector<std::pair<json, bool>>> packages;
    for (const json& param : rest.server.params) {
        if (!tableLeaf(param)) continue;
        bool filled = false;
        for (const Phase* phase : {&rest, &full})
            for (std::size_t push = 0; push < phase->server.values.size(); ++push)
                filled = filled || pushed(phase->server, push, param) != "-";
        packages[{param.value("reader", ""), param.value("pkg", -1)}].emplace_back(param, filled);
    }
    for (const auto& [package, leaves] : packages) {
        if (std::none_of(leaves.begin(), leaves.end(), [](const auto& leaf) { return leaf.second; })) {
            ::testing::Test::RecordProperty("unanswered",
                                            package.first + " package " + std::to_string(package.second));
            continue;
        }
        for (const auto& [param, filled] : leaves)
            EXPECT_TRUE(filled) << profile << " server " << place(param) << " never reads a value";
    }
    const std::map<std::string, const char*> counters = {
        {"CORE_C3", "0x3FC"}, {"CORE_C6", "0x3FD"}, {"CORE_C7", "0x3FE"}, {"PKG_C2", "0x60D"},
        {"PKG_C3", "0x3F8"},  {"PKG_C6", "0x3F9"},  {"PKG_C7", "0x3FA"},  {"PKG_C8", "0x630"},
        {"PKG_C9", "0x631"},  {"PKG_C10", "0x632"}};
    const platform::MachineProfile machineProfile = platform::MachineProfile::load(profile);
    const json& msrs = machineProfile.section("msr");
    for (const json& param : rest.client.params) {
        const auto counter = counters.find(param.value("feature", ""));
        if (param.value("reader", "") != "CState" || counter == counters.end()) continue;
        const bool removed =
            msrs.is_object() && msrs.contains(counter->second) && msrs[counter->second].is_null();
        EXPECT_FALSE(removed) << where(profile, param) << ": the profile has no counter " << counter->second;
    }
}

// A server table's header lists the columns that have rows: every table leaf's name, and besides
// them only the column of row names.
void checkHeadersListTheColumnsThatHaveRows(const std::string& profile, const Phase& rest) {
    for (const char* key : {"CPU", "MEM"}) {
        std::set<std::string> names;
        for (const json& param : rest.server.params)
            if (tableLeaf(param) && param.value("reader", "") == key)
                names.insert(rest.serverNames.at(param.at("uid").get<std::int32_t>()));
        std::set<std::string> header;
        for (const json& column : rest.tableHeader.value(key, json::array()))
            header.insert(column.get<std::string>());
        for (const std::string& name : names)
            EXPECT_EQ(header.count(name), 1u) << profile << " " << key << ": no column " << name;
        for (const std::string& column : header)
            EXPECT_TRUE(column == "Component" || names.count(column) != 0)
                << profile << " " << key << ": column " << column << " has no row";
    }
}

std::function<bool(const json&)> leafOf(const char* reader, const char* feature, int mc = -2) {
    return [reader, feature, mc](const json& param) {
        return param.value("reader", "") == reader && param.value("feature", "") == feature &&
               (mc == -2 || param.value("mc", -2) == mc);
    };
}

// The number of a leaf's text in a push, by the leaf's package; none where the text has no number.
std::map<int, double> byPackage(const std::vector<std::pair<json, std::string>>& leaves) {
    std::map<int, double> numbers;
    for (const auto& [param, text] : leaves)
        if (const auto number = numberIn(text)) numbers[param.value("pkg", 0)] = *number;
    return numbers;
}

// Memory traffic is what the memory workers do, with a small share from the cores' own work: a
// memory workload moves a package's DRAM power far more than every CPU busy does; reading workers
// read and writing workers write.
void checkMemoryFollowsItsWorkers(const std::string& profile, const Phase& rest, const Phase& full,
                                  const Phase& memory) {
    // Push 1 closes two seconds of reading workers, push 3 a second of writing ones.
    for (const auto& [name, pushes, pick] :
         {std::tuple{"server DRAM Power", &Phase::server, leafOf("MEM", "POWER", -1)},
          std::tuple{"client DDR Power", &Phase::client, leafOf("Memory", "DDR_POWER")}}) {
        const auto atRest = byPackage((rest.*pushes).last(pick));
        const auto busy = byPackage((full.*pushes).last(pick));
        const auto reading = byPackage((memory.*pushes).at(1, pick));
        for (const auto& [package, watts] : atRest) {
            if (!busy.count(package) || !reading.count(package)) continue;
            const double byWorkers = reading.at(package) - watts, byCores = busy.at(package) - watts;
            EXPECT_GE(byWorkers, 1.0) << profile << " " << name << " package " << package << ": " << watts
                                      << " W at rest, " << reading.at(package) << " W with memory workers";
            EXPECT_LE(byCores, 0.25 * byWorkers)
                << profile << " " << name << " package " << package << ": every CPU busy adds " << byCores
                << " W, memory workers " << byWorkers << " W";
        }
    }
    const auto readAtRest = byPackage(rest.server.last(leafOf("MEM", "READ", -1)));
    const auto readBusy = byPackage(full.server.last(leafOf("MEM", "READ", -1)));
    const auto read = byPackage(memory.server.at(1, leafOf("MEM", "READ", -1)));
    const auto readWritten = byPackage(memory.server.at(3, leafOf("MEM", "READ", -1)));
    const auto writeRead = byPackage(memory.server.at(1, leafOf("MEM", "WRITE", -1)));
    const auto write = byPackage(memory.server.at(3, leafOf("MEM", "WRITE", -1)));
    for (const auto& [package, mbps] : readAtRest) {
        if (!read.count(package) || !readBusy.count(package) || !writeRead.count(package) ||
            !write.count(package) || !readWritten.count(package))
            continue;
        const std::string at = profile + " package " + std::to_string(package) + ": ";
        EXPECT_GE(read.at(package), 3 * writeRead.at(package))
            << at << "reading workers read " << read.at(package) << " and write " << writeRead.at(package)
            << " MB/s";
        EXPECT_GT(write.at(package), readWritten.at(package))
            << at << "writing workers write " << write.at(package) << " and read " << readWritten.at(package)
            << " MB/s";
        EXPECT_LE(readBusy.at(package) - mbps, 0.25 * (read.at(package) - mbps))
            << at << "reads " << mbps << " MB/s at rest, " << readBusy.at(package) << " with every CPU busy, "
            << read.at(package) << " with reading workers";
    }
}

// A part at all-core turbo is held by its power limits within seconds: once PL2's window has passed,
// every package draws PL1 (within 3 %) under full load.
void checkPowerLimitsHoldAnAllCoreTurbo(const std::string& profile, const Phase& full) {
    std::vector<std::string> belowPl1;
    for (const PowerSample& sample : full.power)
        if (full.limits.pl1W > 0 && sample.second > full.limits.settledAfterS &&
            sample.watts < 0.97 * full.limits.pl1W)
            belowPl1.push_back("package " + std::to_string(sample.package) + " at " +
                               std::to_string(static_cast<int>(sample.second)) +
                               " s: " + std::to_string(sample.watts) + " W");
    EXPECT_TRUE(belowPl1.empty()) << profile << ": " << belowPl1.size()
                                  << " samples of a full load below PL1 " << full.limits.pl1W << " W, first "
                                  << belowPl1.front();
}

// DIMMs warm with their package far below the thresholds of real modules: none reads warm or hot
// at rest or under full load.
void checkDimmsAreColdAtANormalHeat(const std::string& profile, const Phase& rest, const Phase& full) {
    for (const Phase* phase : {&rest, &full})
        for (const auto& [param, text] : phase->client.last([](const json& p) {
                 return p.value("reader", "") == "Memory" &&
                        p.value("feature", "").rfind("DDR_THER_CH", 0) == 0;
             }))
            EXPECT_EQ(text, "COLD") << where(profile, param)
                                    << (phase == &rest ? " at rest" : " under full load");
}

// A card's temperature follows its power through its time constant, as a package's does: a second
// after its load starts it has risen by a small part of what it rises in a minute and more.
void checkCardsWarmWithTheirTimeConstant(const std::string& profile, const Phase& full) {
    for (std::size_t card = 0; card < full.cardC.size(); ++card) {
        const auto& [before, oneSecond, settled] = full.cardC[card];
        EXPECT_GT(settled, before) << profile << " card " << card << ": " << before << " -> " << settled;
        // Whole degrees: one more either way.
        EXPECT_LE(oneSecond - before, 0.25 * (settled - before) + 1.0)
            << profile << " card " << card << ": " << before << " C at rest, " << oneSecond
            << " C a second into its load, " << settled << " C at the end";
    }
}

// A server package's uncore clock follows its load: well above its resting clock with every CPU busy.
void checkUncoreFollowsTheLoad(const std::string& profile, const Phase& rest, const Phase& full) {
    const auto atRest = byPackage(rest.server.last(leafOf("CPU", "UFREQ")));
    const auto busy = byPackage(full.server.last(leafOf("CPU", "UFREQ")));
    for (const auto& [package, mhz] : atRest) {
        if (!busy.count(package)) continue;
        EXPECT_GE(busy.at(package), 1.25 * mhz)
            << profile << " package " << package << ": uncore " << mhz << " MHz at rest, " << busy.at(package)
            << " MHz with every CPU busy";
    }
}

TEST_P(EveryProfileTreeTest, EveryLeafAtRestAndUnderFullLoad) {
    const std::string profile = GetParam();
    const platform::MachineProfile machineProfile = platform::MachineProfile::load(profile);
    const bool graphics = machineProfile.graphicsDeviceId().has_value();
    const bool hybrid = machineProfile.coreTypes().size() > 1;
    const Phase rest = runPhase(profile, Load::Rest);
    const Phase full = runPhase(profile, Load::Full);
    const Phase memory = runPhase(profile, Load::Memory);
    ASSERT_EQ(rest.client.values.size(), 3u);
    ASSERT_EQ(full.client.values.size(), 3u);
    ASSERT_EQ(memory.client.values.size(), 4u);
    for (const Phase* phase : {&rest, &full}) {
        checkCoreRowsAddUp(profile, machineProfile, phase->server);
        checkClientAgreement(profile, phase->client);
    }
    checkRestUtilisation(profile, rest.server, 3.0);

    // ---- Each value an alert can name (every reader leaf of either tree) has a name that no other
    // value of its tree has: a saved alert comes back on the value it was made for.
    for (const auto* params : {&rest.client.params, &rest.server.params}) {
        std::map<std::string, std::int64_t> named;
        for (const json& param : *params) {
            if (!param.contains("groupName")) continue;  // the server's static leaves
            const std::string name = MonitorTreeView::alertNameOf(
                param.at("groupName"), param.value("name", ""), param.value("unit", ""));
            const auto [first, fresh] = named.emplace(name, param.at("uid").get<std::int64_t>());
            EXPECT_TRUE(fresh) << profile << ": \"" << name << "\" names uid " << first->second << " and uid "
                               << param.at("uid");
        }
        EXPECT_FALSE(named.empty()) << profile;
    }

    // ---- Each leaf of the client tree: polled, not "Invalid", its unit once, and only for hardware
    // the profile has.
    const std::set<std::string> graphicsFeatures = {
        "GT_CLIP_REASON",     "GFX_DTS",      "RC6",         "CUR_UNSLICE_GFX_FREQ",
        "CUR_SLICE_GFX_FREQ", "PKG_GT_POWER", "GFX_WORKLOAD"};
    for (const Phase* phase : {&rest, &full, &memory}) {
        const auto& values = phase->client.values.back();
        std::map<std::string, std::size_t> checked;
        for (const json& param : phase->client.params) {
            const std::string feature = param.value("feature", "");
            const auto found = values.find(param.at("uid").get<std::int32_t>());
            if (found == values.end()) {
                ADD_FAILURE() << where(profile, param) << " is not polled";
                continue;
            }
            if (!graphics) {
                EXPECT_EQ(graphicsFeatures.count(feature), 0u) << where(profile, param) << ": no graphics";
            }
            // A core's frequency is measured against the ACPI timer by the driver, which this
            // machine in process has not.
            if (feature == "CLIENT_CORE_FREQ") continue;
            ++checked[param.value("reader", "")];
            EXPECT_NE(found->second, "Invalid") << where(profile, param);
            const std::string unit = param.value("unit", "");
            const std::string& text = found->second;
            EXPECT_FALSE(!unit.empty() && text.size() > unit.size() &&
                         text.compare(text.size() - unit.size(), unit.size(), unit) == 0)
                << where(profile, param) << ": \"" << text << "\" under \"" << unit << "\"";
        }
        // Every reader that is offered has leaves in the tree, and they were read.
        for (const std::string& key : phase->offered) EXPECT_GT(checked[key], 0u) << profile << " " << key;
    }
    std::string offered;
    for (const std::string& key : rest.offered) offered += key + " ";
    RecordProperty("offered", offered);
    checkNothingBeforeTheFirstInterval(profile, rest);
    checkEveryLeafFills(profile, rest, full);
    checkHeadersListTheColumnsThatHaveRows(profile, rest);

    // ---- The topology rows: each physical core lists the processors it has, each processor under
    // one core (a big core of a part without SMT lists one). The core-active rows show the big
    // cores by their type, then the others, and under full load no core runs above the row of all
    // the cores of its kind active.
    {
        std::map<unsigned, std::vector<unsigned>> threadsOf;  // global core -> its processors
        std::map<std::pair<unsigned, unsigned>, bool> bigOf;  // package, core -> a big core
        unsigned coresOfPackage0 = 0, bigOfPackage0 = 0;
        for (const auto& cpu : machineProfile.logicalCpus()) {
            threadsOf[cpu.globalCore].push_back(cpu.index);
            const auto& type = machineProfile.coreTypes()[cpu.coreType];
            const bool big = machineProfile.hybrid() ? type.cpuidCoreType != 0x20 : type.threads == 2;
            bigOf[{cpu.package, cpu.core}] = big;
            if (cpu.package == 0 && cpu.thread == 0) {
                ++coresOfPackage0;
                if (big) ++bigOfPackage0;
            }
        }
        std::vector<std::string> coreRows;  // by core, in the order of their first processor
        for (const auto& [core, threads] : threadsOf) {
            std::string row;
            for (const unsigned t : threads) row += (row.empty() ? "" : ";") + std::to_string(t);
            coreRows.push_back(row);
        }
        std::sort(coreRows.begin(), coreRows.end(),
                  [](const std::string& a, const std::string& b) { return std::stoul(a) < std::stoul(b); });
        std::size_t shownCores = 0;
        for (const auto& [param, text] : rest.client.last([](const json& p) {
                 return p.value("reader", "") == "Topology" &&
                        p.value("feature", "").rfind("PHYCORE_", 0) == 0;
             })) {
            const std::size_t k = std::stoul(param.value("feature", "").substr(8));
            ASSERT_LT(k, coreRows.size()) << where(profile, param);
            EXPECT_EQ(text, coreRows[k]) << where(profile, param);
            ++shownCores;
        }
        EXPECT_EQ(shownCores, coresOfPackage0) << profile << ": a row for each core";

        std::map<bool, std::vector<std::pair<json, std::string>>> activeRows;  // big -> rows in order
        for (const auto& row : full.client.last(
                 [](const json& p) { return p.value("feature", "").rfind("CORE_ACTIVE_FREQ_", 0) == 0; })) {
            activeRows[row.first.value("isBigCore", "") == "1"].push_back(row);
        }
        if (!activeRows.empty()) {
            EXPECT_EQ(activeRows[true].size(), bigOfPackage0) << profile << ": pCore rows";
            EXPECT_EQ(activeRows[false].size(), coresOfPackage0 - bigOfPackage0) << profile << ": eCore rows";
            for (const auto& [big, rows] : activeRows) {
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const std::string expected = std::to_string(big ? i + 1 : bigOfPackage0 + i + 1) +
                                                 (big ? "- pCore Active" : "- eCore Active");
                    EXPECT_EQ(rows[i].first.value("name", ""), expected) << where(profile, rows[i].first);
                }
            }
            std::vector<std::string> aboveRow;
            for (const auto& [param, text] : full.server.last([](const json& p) {
                     return p.value("reader", "") == "CPU" && p.value("feature", "") == "FREQ" &&
                            p.value("core", -1) >= 0;
                 })) {
                const auto mhz = numberIn(text);
                const bool big = bigOf[{static_cast<unsigned>(param.value("pkg", 0)),
                                        static_cast<unsigned>(param.value("core", 0))}];
                if (!mhz || activeRows[big].empty()) continue;
                const auto allActive = numberIn(activeRows[big].back().second);
                ASSERT_TRUE(allActive) << profile << " " << activeRows[big].back().second;
                if (*mhz > *allActive * 1.005)
                    aboveRow.push_back(place(param) + ": " + text + " above \"" +
                                       activeRows[big].back().first.value("name", "") + "\" " +
                                       activeRows[big].back().second);
            }
            EXPECT_TRUE(aboveRow.empty())
                << profile << ": " << aboveRow.size() << " cores, first " << aboveRow.front();
        }
    }

    // ---- A power needs an interval: "-" in the first push, a reading from the second on.
    const std::set<std::string> powers = {"CPUPKG_POWER", "PKG_EWMA_POWER", "PKG_IA_POWER", "REST_PKG_POWER",
                                          "MSR_PSYS_POWER"};
    for (const json& param : rest.client.params) {
        if (param.value("reader", "") != "CPU" || powers.count(param.value("feature", "")) == 0) continue;
        const auto uid = param.at("uid").get<std::int32_t>();
        EXPECT_EQ(rest.client.values[0].at(uid), "-") << where(profile, param) << " before an interval";
        // From the second push on, a reading over the interval since the one before.
        for (std::size_t push = 1; push < rest.client.values.size(); ++push) {
            const std::string& text = rest.client.values[push].at(uid);
            const auto watts = numberIn(text);
            EXPECT_TRUE(watts && *watts > 0.0) << where(profile, param) << " push " << push << ": " << text;
        }
    }

    // ---- Each value in its unit: a power state's power in watts, a battery's time in seconds, a
    // transfer rate named as one.
    for (const json& param : rest.client.params) {
        const std::string feature = param.value("feature", "");
        if (feature.rfind("POW_STATE", 0) == 0) {
            EXPECT_EQ(param.value("unit", ""), "Watts") << where(profile, param);
        } else if (feature == "EST_TIME_LEFT") {
            EXPECT_EQ(param.value("unit", ""), "Seconds") << where(profile, param);
        } else if (feature == "DDR_FREQ") {
            EXPECT_NE(param.value("name", "").find("MT/s"), std::string::npos) << where(profile, param);
        }
    }

    // ---- The server tree: every leaf pushed; the system-data rows carry no value of their own.
    for (const Phase* phase : {&rest, &full, &memory}) {
        EXPECT_FALSE(phase->server.params.empty()) << profile;
        for (const auto& values : phase->server.values) {
            for (const json& param : phase->server.params) {
                const auto found = values.find(param.at("uid").get<std::int32_t>());
                if (found == values.end()) continue;  // a row the processor generation does not measure
                EXPECT_NE(found->second, "Invalid") << profile << " server " << place(param);
            }
            ASSERT_TRUE(phase->systemData.is_array());
            EXPECT_EQ(phase->systemData.size(), 7u) << profile;
            for (const json& row : phase->systemData) {
                // Placeholders of the readers: a row that is pushed shows no value.
                const auto found = values.find(row.at("Index").get<std::int32_t>());
                if (found == values.end()) continue;
                EXPECT_TRUE(found->second == "-" || found->second.empty()) << profile << " " << row.dump();
            }
        }
    }

    // ==== Plausibility that other changes bring (graphics, power, memory, HWP, IPC and turbo
    // models); each check names the value a hardware engineer expects.
    {
        const auto serverFeature = [](const char* feature) {
            return [feature](const json& param) {
                return param.value("reader", "") == "CPU" && param.value("feature", "") == feature;
            };
        };
        const auto memFeature = [](const char* feature) {
            return [feature](const json& param) {
                return param.value("reader", "") == "MEM" && param.value("feature", "") == feature &&
                       param.value("mc", 0) == -1;
            };
        };
        {
            const MachineLimits& limits = full.limits;

            // Package power never above the limit in force by more than 1 %: PL2 while the running
            // average allows it, PL1 once it has met PL1.
            std::vector<std::string> abovePl2, abovePl1;
            for (const PowerSample& sample : full.power) {
                const std::string at = "package " + std::to_string(sample.package) + " at " +
                                       std::to_string(static_cast<int>(sample.second)) +
                                       " s: " + std::to_string(sample.watts) + " W";
                if (limits.pl2W > 0 && sample.watts > limits.pl2W * 1.01) abovePl2.push_back(at);
                if (limits.pl1W > 0 && sample.second > limits.settledAfterS &&
                    sample.watts > limits.pl1W * 1.01)
                    abovePl1.push_back(at);
            }
            EXPECT_TRUE(abovePl2.empty()) << profile << ": " << abovePl2.size() << " samples above PL2 "
                                          << limits.pl2W << " W, first " << abovePl2.front();
            EXPECT_TRUE(abovePl1.empty())
                << profile << ": " << abovePl1.size() << " samples above PL1 " << limits.pl1W << " W after "
                << limits.settledAfterS << " s, first " << abovePl1.front();
            // Under full load every core runs within the turbo limit of all its kind's cores active
            // (within 0.5 %) and, on a part of one core kind, at least at base frequency within PL1.
            std::map<std::pair<unsigned, unsigned>, unsigned> coreType;
            for (const auto& logical : machineProfile.logicalCpus())
                coreType[{logical.package, logical.core}] = logical.coreType;
            double highest = 0;
            for (const auto& [type, mhz] : limits.allActiveMhz) highest = std::max(highest, mhz);
            std::vector<std::string> aboveLimit, belowBase;
            for (const auto& [param, text] : full.server.last(serverFeature("FREQ"))) {
                const auto mhz = numberIn(text);
                if (!mhz) continue;
                const int core = param.value("core", -1);
                const double limit =
                    core < 0 ? highest
                             : limits.allActiveMhz.at(coreType[{static_cast<unsigned>(param.value("pkg", 0)),
                                                                static_cast<unsigned>(core)}]);
                if (*mhz > limit * 1.005) aboveLimit.push_back(place(param) + ": " + text);
                if (!hybrid && *mhz < limits.baseMhz * 0.99) belowBase.push_back(place(param) + ": " + text);
            }
            EXPECT_TRUE(aboveLimit.empty())
                << profile << ": " << aboveLimit.size() << " readings above the turbo limit, first "
                << aboveLimit.front();
            EXPECT_TRUE(belowBase.empty()) << profile << ": " << belowBase.size() << " readings below base "
                                           << limits.baseMhz << " MHz, first " << belowBase.front();

            // Instructions per cycle follow what the processors do: not one constant at rest and under load.
            for (const auto& [name, pick] : {std::pair<const char*, std::function<bool(const json&)>>{
                                                 "server IPC", serverFeature("IPC")},
                                             {"client Core IPC", [](const json& param) {
                                                  return param.value("feature", "") == "CORE_IPC";
                                              }}}) {
                const auto atRest = numbersOf((name[0] == 's' ? rest.server : rest.client).last(pick));
                const auto underLoad = numbersOf((name[0] == 's' ? full.server : full.client).last(pick));
                if (atRest.empty() || underLoad.empty()) continue;
                EXPECT_GT(std::abs(meanOf(atRest) - meanOf(underLoad)), 0.01 * meanOf(underLoad))
                    << profile << " " << name << ": " << meanOf(atRest) << " at rest and under load";
            }

            // A package's DRAM power follows its load: a server's its DIMMs' traffic, a client part's
            // its busy share.
            const auto dramAtRest = rest.server.last(memFeature("POWER"));
            const auto dramUnderLoad = full.server.last(memFeature("POWER"));
            for (std::size_t p = 0; p < std::min(dramAtRest.size(), dramUnderLoad.size()); ++p)
                EXPECT_NE(numberIn(dramAtRest[p].second), numberIn(dramUnderLoad[p].second))
                    << profile << " " << place(dramAtRest[p].first) << ": " << dramAtRest[p].second
                    << " at rest and under load";
        }

        // The server SKU's memory offers a DIMM temperature, a thermal log and a bandwidth only where
        // its memory model measures them: none reads 0 C or 0.0 MB/s for want of a reading. A hybrid
        // part's model reads no DIMM and counts no traffic, and it has no NVDIMM: it offers none of them.
        if (hybrid) {
            for (const char* feature : {"TEMPERATURE", "READ", "WRITE", "T_LOG", "ALERT", "N-CNTLR_TEMP",
                                        "N-MEDIA_TEMP", "N-DCPP_POWER", "N-12V_POWER", "N-1P2V_POWER"})
                EXPECT_TRUE(rest.server.last(memFeature(feature)).empty())
                    << profile << " MEM offers " << feature << ", which its memory model cannot measure";
        }
        for (const char* feature : {"TEMPERATURE", "READ", "WRITE"})
            for (const Phase* phase : {&rest, &full})
                for (const auto& [param, text] : phase->server.last(memFeature(feature))) {
                    const auto number = numberIn(text);
                    EXPECT_TRUE(number && *number > 0.0)
                        << profile << " MEM " << place(param) << ": " << text;
                }

        // The HWP request's maximum is the processor's highest performance level.
        std::map<std::string, std::string> hwp;
        for (const auto& [param, text] :
             rest.client.last([](const json& p) { return p.value("reader", "") == "CPU"; }))
            hwp.emplace(param.value("feature", ""), text);
        for (const auto& [feature, text] : hwp) {
            const std::size_t at = feature.find("OSPM_MAX_PERF");
            if (at == std::string::npos) continue;
            const auto highestLevel = hwp.find(feature.substr(0, at) + "HWP_HIGH_PERF");
            if (highestLevel == hwp.end()) continue;
            EXPECT_EQ(numberIn(text), numberIn(highestLevel->second))
                << profile << " " << feature << " " << text << " against " << highestLevel->second;
        }

        // A discrete VPU's own power is part of its card's package power.
        for (const Phase* phase : {&rest, &full}) {
            const auto vpu =
                phase->client.last([](const json& p) { return p.value("feature", "") == "VPU_PWR"; });
            const auto card = phase->client.last([](const json& p) {
                return p.value("reader", "") == "dVPU" && p.value("feature", "") == "PACKAGE_POWER";
            });
            if (vpu.empty() || card.empty()) continue;
            const auto milliwatts = numberIn(vpu[0].second);
            const auto watts = numberIn(card[0].second);
            ASSERT_TRUE(milliwatts && watts) << vpu[0].second << " " << card[0].second;
            EXPECT_LE(*milliwatts, *watts * 1000.0)
                << profile << ": VPU " << vpu[0].second << " mW, card " << card[0].second << " W";
        }
    }

    checkMemoryFollowsItsWorkers(profile, rest, full, memory);
    checkPowerLimitsHoldAnAllCoreTurbo(profile, full);
    checkDimmsAreColdAtANormalHeat(profile, rest, full);
    checkCardsWarmWithTheirTimeConstant(profile, full);
    checkUncoreFollowsTheLoad(profile, rest, full);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EveryProfileTreeTest, ::testing::ValuesIn(shippedProfiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace vorn
