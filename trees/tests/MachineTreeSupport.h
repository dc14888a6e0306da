/*
 * Lets the frequency code run against a simulated machine by forwarding register, PCI and memory
 * access to one hardware object and converting between the two interfaces' parameter shapes.
 * Start, stop and thread-binding calls succeed without doing anything, while a few queries are
 * refused with a fixed status. Separately, a recursive walk gathers the parameter objects of a
 * rendered JSON tree into a flat list.
 */
#pragma once
// What the tests of the shipped trees over a simulated machine in this process share: the frequency
// library's system over the machine's own registers (the libraries it would start are the machine
// itself, and threads need no binding), and the leaf parameters of a rendered tree.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/freq/FreqSystem.h"

namespace vorn::test {

class MachineFreqSystem final : public freq::IFreqSystem {
  public:
    // Keeps a reference, so the hardware object must outlive this one.
    explicit MachineFreqSystem(telemetry::IHardwareAccess& hardware) : hardware_(hardware) {}

    HaldenStatus PlexaInitialize() override { return HALDEN_SUCCESS; }
    HaldenStatus PlexaTerminate() override { return HALDEN_SUCCESS; }
    HaldenStatus LibTopologyInit() override { return HALDEN_SUCCESS; }
    HaldenStatus LibTopologyTerminate() override { return HALDEN_SUCCESS; }
    HaldenStatus GetLogicalProcessorCount(std::uint16_t* count) override {
        // The hardware call fills 32 bits and the caller's count has 16, so the machine must have
        // at most 65535 logical processors. The output is written even when the status reports
        // failure.
        std::uint32_t logical = 0;
        const HaldenStatus status = hardware_.GetLogicalProcessorCount(&logical);
        *count = static_cast<std::uint16_t>(logical);
        return status;
    }
    HaldenStatus InitCPUUtility() override { return HALDEN_SUCCESS; }
    HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) override {
        return hardware_.IsTurboSupportEnabled(cpu, state);
    }
    // Refused with status 5 and the outputs untouched, as are GetACPITable and CalcFreqNonTurbo.
    HaldenStatus IsThrottleEnabled(std::uint32_t, std::uint32_t*, std::uint32_t*) override { return 5; }
    HaldenStatus GetBusClockFrequency(double* busClockMHz) override {
        // The hardware call needs a second output, which this interface has no place for.
        double tsc = 0.0;
        return hardware_.GetBusClockFrequency(busClockMHz, &tsc);
    }
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) override {
        std::uint32_t high = 0, low = 0;
        const HaldenStatus status = hardware_.ReadMSR(cpu, msr, &high, &low);
        // Widening before the shift keeps the upper half: high 1 and low 2 give 0x100000002. On
        // failure the caller's value stays as it was.
        if (status == HALDEN_SUCCESS) *value = (std::uint64_t{high} << 32) | low;
        return status;
    }
    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t value) override {
        return hardware_.WriteMSR(cpu, msr, static_cast<std::uint32_t>(value >> 32),
                                  static_cast<std::uint32_t>(value));
    }
    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override {
        return hardware_.PCIRead(bdf, offset, data, size);
    }
    HaldenStatus ReadMMIO(std::uint64_t base, std::uint32_t offset, void* data, std::uint32_t size) override {
        return hardware_.ReadMMIOStored(base, offset, data, size);
    }
    HaldenStatus GetACPITable(const char*, std::vector<std::uint8_t>*) override { return 5; }
    HaldenStatus CalcFreqNonTurbo(freq::NonTurboMeasurement*) override { return 5; }
    HaldenStatus BindThread(std::uint32_t, freq::ThreadBinding*) override { return HALDEN_SUCCESS; }
    void RestoreThread(const freq::ThreadBinding&) override {}

  private:
    telemetry::IHardwareAccess& hardware_;
};

// Every leaf parameter of a rendered client tree.
inline void collectParams(const nlohmann::json& node, std::vector<nlohmann::json>& params) {
    if (node.is_object()) {
        if (const auto param = node.find("Param"); param != node.end() && param->is_object())
            params.push_back(*param);
        // The walk also enters Param itself, so a Param nested inside another is collected too,
        // after the outer one. Results are appended to whatever the vector already holds.
        for (const auto& [key, value] : node.items()) collectParams(value, params);
    } else if (node.is_array()) {
        for (const auto& value : node) collectParams(value, params);
    }
}

}  // namespace vorn::test
