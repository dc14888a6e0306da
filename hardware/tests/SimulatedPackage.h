#pragma once
// A simulated machine for the CPU model and the sampler in one process: a private state folder,
// a profile (with changes), the driver's dispatch over the machine in place of the device, on a
// clock the test moves; a hardware access facade of the test's own over the SDK binding and a
// topology object; and a count of the driver requests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "driver/PlexaIoctl.h"
#include "hardware/LogicalProcessors.h"
#include "hardware/PackageSampler.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/TopologyLibrary.h"
#include "platform/machine/MachineClock.h"
#include "sdk/plexa/PlexaDevice.h"
#include "sdk/topology/TopologySeams.h"
#include "testing/InProcessDriver.h"
#include "testing/TempFolder.h"

namespace vorn::test {

// Counts the requests that reach the device in its place.
class CountingDevice final : public plexa::DeviceIo {
  public:
    CountingDevice() : next_(plexa::exchangeDevice(this)) {}
    ~CountingDevice() override { plexa::exchangeDevice(next_); }
    CountingDevice(const CountingDevice&) = delete;
    CountingDevice& operator=(const CountingDevice&) = delete;

    bool control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                 std::uint32_t outLength, std::uint32_t* bytesReturned) override {
        ++requests;
        if (code == plexa::kPlexaReadMSRList && inLength >= sizeof(plexa::MSRListRequest)) {
            registers += plexa::loadRecord<plexa::MSRListRequest>(in).n / sizeof(plexa::MSRRecord);
        } else {
            ++registers;
        }
        return next_ != nullptr
                   ? next_->control(code, in, inLength, out, outLength, bytesReturned)
                   : plexa::openedDevice().control(code, in, inLength, out, outLength, bytesReturned);
    }

    std::atomic<std::uint64_t> requests{0};
    // The registers those requests reach: one per request, each entry of an MSR list.
    std::atomic<std::uint64_t> registers{0};

  private:
    plexa::DeviceIo* next_;
};

// A device whose every request takes `latencyNs` of the machine's time, the registers being read
// at `readAt` of it (halfway unless set), as on a host that is busy to a different degree at each
// snapshot.
class SlowDevice final : public plexa::DeviceIo {
  public:
    explicit SlowDevice(std::shared_ptr<platform::ManualClock> clock)
        : next_(plexa::exchangeDevice(this)), clock_(std::move(clock)) {}
    ~SlowDevice() override { plexa::exchangeDevice(next_); }
    SlowDevice(const SlowDevice&) = delete;
    SlowDevice& operator=(const SlowDevice&) = delete;

    bool control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                 std::uint32_t outLength, std::uint32_t* bytesReturned) override {
        const auto before = static_cast<std::int64_t>(static_cast<double>(latencyNs) * readAt);
        clock_->advanceNs(before);
        const bool done = next_->control(code, in, inLength, out, outLength, bytesReturned);
        clock_->advanceNs(latencyNs - before);
        return done;
    }

    std::int64_t latencyNs = 0;
    double readAt = 0.5;

  private:
    plexa::DeviceIo* next_;
    std::shared_ptr<platform::ManualClock> clock_;
};

// The topology library over the device in place (no service to start), and its use given back
// when the topology object goes.
struct TopologyLibraryUse {
    TopologyLibraryUse() {
        TopologySetHardwareAccess({[] { return std::uint32_t{1}; }, [] { return std::uint32_t{1}; }});
    }
    ~TopologyLibraryUse() {
        boundTopologyLibrary()->LibTopologyTerminate();
        TopologySetHardwareAccess({});
    }
};

class SimulatedPackage {
  public:
    explicit SimulatedPackage(std::string_view profile,
                              const nlohmann::json& changes = nlohmann::json::object())
        : clock(std::make_shared<platform::ManualClock>(10'000'000'000)),
          driver(prepare(profile, changes), clock),
          topology(*boundTopologyLibrary()) {}
    ~SimulatedPackage() { resetLogicalProcessorTableForTesting(); }

    platform::Machine& machine() { return driver.machine(); }
    void advanceMs(std::int64_t ms) { clock->advanceNs(ms * 1'000'000); }

    // System time and time-stamp counter from the machine's clock.
    SamplerClocks clocks() const {
        const auto c = clock;
        const auto tscHz = static_cast<std::uint64_t>(tscHzOf(driver_profile_));
        return SamplerClocks{[c] { return static_cast<std::uint64_t>(c->nowNs() / 1000); },
                             [c, tscHz] { return platform::ticksAt(c->nowNs(), tscHz); }};
    }

    std::unique_ptr<PackageSampler> sampler(std::int32_t package = 0, bool program = true) {
        auto s = std::make_unique<PackageSampler>(package, createCpuModel(package, access, &topology), access,
                                                  &topology, clocks());
        s->setCounterSource(PackageSampler::kSourceFixedCounters);
        s->init(program);
        return s;
    }

    static CPUExtSamples records(const PackageSampler& s) {
        CPUExtSamples r;
        r.cores.resize(s.getCpu()->getPackageLogicalProcessorCount());
        return r;
    }

  private:
    static double tscHzOf(const platform::MachineProfile* p) {
        return p->pstates().baseRatio * p->pstates().busMhz * 1e6;
    }
    const platform::MachineProfile& prepare(std::string_view profile, const nlohmann::json& changes) {
        resetLogicalProcessorTableForTesting();
        driver_profile_ = &test::useProfile(profile, changes);
        return *driver_profile_;
    }

    test::StateFolder state_;
    const platform::MachineProfile* driver_profile_ = nullptr;

  public:
    std::shared_ptr<platform::ManualClock> clock;
    test::InProcessDriver driver;
    CountingDevice device;
    PlexaAccess plexa{telemetry::ProductionHardware()};
    PlexaAccess* access = &plexa;
    TopologyLibraryUse topologyUse;
    Topology topology;
};

}  // namespace vorn::test
