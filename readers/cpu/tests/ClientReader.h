#pragma once
// The CPU reader of a client SKU over the driver's dispatch in process, on the machine's clock:
// the frequency and P-state libraries' seams over the SDK as in production except the start of the
// hardware access and CPU utility libraries, which the driver in place does not need.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "hardware/PlexaAccess.h"
#include "hardware/tests/SimulatedPackage.h"
#include "readers/cpu/CPUReader.h"
#include "sdk/cpuutil/CpuUtilitySeams.h"
#include "sdk/os/OsPowerScheme.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "telemetry/freq/FreqInternal.h"
#include "telemetry/freq/FreqSystem.h"
#include "telemetry/pstate/PStateSystem.h"
#include "testing/ClockedDriverHardware.h"
#include "testing/TempFolder.h"

namespace vorn::api {

// The frequency library's seam over the SDK, as in production, except the start of the hardware
// access and CPU utility libraries: the driver in place needs none.
class InPlaceFreqSystem final : public freq::IFreqSystem {
  public:
    explicit InPlaceFreqSystem(freq::IFreqSystem& sdk) : sdk_(sdk) {}
    HaldenStatus PlexaInitialize() override { return 1; }
    HaldenStatus PlexaTerminate() override { return 1; }
    HaldenStatus LibTopologyInit() override { return sdk_.LibTopologyInit(); }
    HaldenStatus LibTopologyTerminate() override { return sdk_.LibTopologyTerminate(); }
    HaldenStatus GetLogicalProcessorCount(std::uint16_t* count) override {
        return sdk_.GetLogicalProcessorCount(count);
    }
    HaldenStatus InitCPUUtility() override { return 1; }
    HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) override {
        return sdk_.IsTurboSupportEnabled(cpu, state);
    }
    HaldenStatus IsThrottleEnabled(std::uint32_t cpu, std::uint32_t* onDemand,
                                   std::uint32_t* automatic) override {
        return sdk_.IsThrottleEnabled(cpu, onDemand, automatic);
    }
    HaldenStatus GetBusClockFrequency(double* busClockMHz) override {
        return sdk_.GetBusClockFrequency(busClockMHz);
    }
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) override {
        return sdk_.ReadMSR(cpu, msr, value);
    }
    HaldenStatus ReadMSRPair(std::uint32_t cpu, const std::uint32_t msrs[2],
                             std::uint64_t values[2]) override {
        return sdk_.ReadMSRPair(cpu, msrs, values);
    }
    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t value) override {
        return sdk_.WriteMSR(cpu, msr, value);
    }
    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override {
        return sdk_.PCIRead(bdf, offset, data, size);
    }
    HaldenStatus ReadMMIO(std::uint64_t base, std::uint32_t offset, void* data, std::uint32_t size) override {
        return sdk_.ReadMMIO(base, offset, data, size);
    }
    HaldenStatus GetACPITable(const char* signature, std::vector<std::uint8_t>* table) override {
        return sdk_.GetACPITable(signature, table);
    }
    HaldenStatus CalcFreqNonTurbo(freq::NonTurboMeasurement* measurement) override {
        return sdk_.CalcFreqNonTurbo(measurement);
    }
    HaldenStatus BindThread(std::uint32_t cpu, freq::ThreadBinding* saved) override {
        return sdk_.BindThread(cpu, saved);
    }
    void RestoreThread(const freq::ThreadBinding& saved) override { sdk_.RestoreThread(saved); }

  private:
    freq::IFreqSystem& sdk_;
};

// The P-state library's seam likewise.
class InPlacePStateSystem final : public pstate::IPStateSystem {
  public:
    explicit InPlacePStateSystem(pstate::IPStateSystem& sdk) : sdk_(sdk) {}
    HaldenStatus PlexaInitialize() override { return 1; }
    HaldenStatus PlexaTerminate() override { return 1; }
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) override {
        return sdk_.ReadMSR(cpu, msr, value);
    }
    HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                           std::uint32_t regs[4]) override {
        return sdk_.ReadCPUID(cpu, leaf, subleaf, regs);
    }
    HaldenStatus GetBusClockFrequency(double* busClockMHz) override {
        return sdk_.GetBusClockFrequency(busClockMHz);
    }
    HaldenStatus osGetPStates(PStateEntry* table, std::uint32_t* count) override {
        return sdk_.osGetPStates(table, count);
    }
    HaldenStatus osGetCurrentPState(std::uint32_t* index, std::uint32_t count,
                                    const PStateEntry* table) override {
        return sdk_.osGetCurrentPState(index, count, table);
    }
    HaldenStatus osSetPState(const PStateEntry* entry) override { return sdk_.osSetPState(entry); }
    HaldenStatus osInitializePowerScheme() override { return sdk_.osInitializePowerScheme(); }
    HaldenStatus osRestorePowerScheme() override { return sdk_.osRestorePowerScheme(); }

  private:
    pstate::IPStateSystem& sdk_;
};

// The reader "CPU" of a client SKU over a machine (pellor-s unless named) with the test's changes,
// its platform detected as the program detects it, every library reaching the driver in place and
// timed by the machine's clock. The reader is made, not initialised.
class ClientReader {
  public:
    explicit ClientReader(const nlohmann::json& changes, const char* profile = "pellor-s")
        : sim(profile, changes), hardware(sim.machine(), sim.clock), access(hardware) {
        for (const char* file : {CPUReader::kThermalFile, CPUReader::kFrequencyFile})
            std::filesystem::copy_file(std::filesystem::path(VORN_BIN_DIR) / file, folder.path() / file);
        cputhermal::ResetLibraryForTesting();
        freq::ResetFreqLibForTesting();
        pstate::ResetPStateLibForTesting();
        freq::BindSystem(nullptr);
        pstate::BindSystem(nullptr);
        freqSystem = std::make_unique<InPlaceFreqSystem>(freq::System());
        pstateSystem = std::make_unique<InPlacePStateSystem>(pstate::System());
        freq::BindSystem(freqSystem.get());
        pstate::BindSystem(pstateSystem.get());
        telemetry::BindHardware(&hardware);
        const auto clock = sim.clock;
        CpuUtilitySetClock({[clock](std::uint64_t* ms) {
                                *ms = static_cast<std::uint64_t>(clock->nowNs() / 1'000'000);
                                return HaldenStatus{1};
                            },
                            [clock](std::uint32_t ms) { clock->advanceNs(std::int64_t{ms} * 1'000'000); }});
        CpuUtilitySetHardwareAccess({[] { return 1u; }, [] { return 1u; }});

        savedSettings = GlobalSettings::instance().get();
        GlobalSettings::instance().set(AppSettings{});
        PlatformContext context(PlatformProbes::production());
        context.PlatformDetection();
        settings = GlobalSettings::instance().get();
        settings.isClientSku = 1;
        reader = std::make_unique<CPUReader>("CPU", settings, &access, &sim.topology, sim.clocks());
    }
    ~ClientReader() {
        reader.reset();
        // The frequency library has no end of its own: the topology library's uses it took go back
        // here, so that the next machine of the process is enumerated afresh.
        for (std::uint32_t n = freq::State().initCount; n > 0; --n) freq::System().LibTopologyTerminate();
        GlobalSettings::instance().set(savedSettings);
        CpuUtilitySetHardwareAccess({});
        CpuUtilitySetClock({});
        telemetry::BindHardware(nullptr);
        freq::BindSystem(nullptr);
        pstate::BindSystem(nullptr);
        freq::ResetFreqLibForTesting();
        pstate::ResetPStateLibForTesting();
    }

    test::SimulatedPackage sim;
    test::ClockedDriverHardware hardware;
    PlexaAccess access;
    test::ScopedWorkingFolder folder;
    std::unique_ptr<InPlaceFreqSystem> freqSystem;
    std::unique_ptr<InPlacePStateSystem> pstateSystem;
    AppSettings savedSettings;
    AppSettings settings;
    std::unique_ptr<CPUReader> reader;
};

}  // namespace vorn::api
