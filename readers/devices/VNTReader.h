#pragma once
// VNTReader ("VNT"): whether the processor's scheduling-feedback interface is present and
// switched on, and for every logical processor and scheduling class the performance and
// energy-efficiency capability bytes that the processor keeps in its feedback table in physical
// memory. The table's layout: an 8-byte head, class count x capability count bytes of class
// flags, then one row of that size per row index; within a row each class's performance byte,
// then its energy-efficiency byte.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readers/devices/DeviceReader.h"

namespace vorn::api {

class VNTReader : public DeviceReader {
  public:
    // The CPU reader, or null when the platform has none.
    using CpuReaderLookup = std::function<std::shared_ptr<IReaderApi>()>;

    static constexpr std::uint32_t kTableAddressMsr = 0x17D0;
    static constexpr std::uint32_t kConfigMsr = 0x17D1;

    VNTReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
              CpuReaderLookup cpuReader);

    // 1 without a CPU reader, when it answers "VNT_ENABLE" with "Disabled", or without logical
    // processors; else reads each processor's CPUID leaf 6 and table address once.
    std::int32_t Init() override;

    // Per processor, as Init found them.
    struct Processor {
        std::uint32_t leaf6[4] = {};  // EAX, EBX, ECX, EDX
        std::int32_t classCount = 0;
        std::int32_t capabilityCount = 0;
        std::int32_t rowOffset = 0;
        std::uint64_t tableAddress = 0;  // 0 when MSR 0x17D0 could not be read
    };
    const std::vector<Processor>& processors() const { return processors_; }

  private:
    std::int32_t getHfiCheck(std::string& output) const;
    std::int32_t getMsrCheck(std::string& output);
    std::int32_t getEnableCheck(std::string& output);
    // k = 0: the performance byte, 1: the energy-efficiency byte.
    std::int32_t getCapability(const nlohmann::json& request, std::uint32_t k, std::string& output);
    std::string countsText(std::int32_t Processor::*member) const;

    CpuReaderLookup cpuReader_;
    std::vector<Processor> processors_;  // filled once by Init, only read afterwards
};

}  // namespace vorn::api
