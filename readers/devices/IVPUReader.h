#pragma once
// IVPUReader ("iVPU", named "IVPU"): the VPU integrated in the processor package: its identity,
// tile, DPU, vector-core and DMA counts, and its current, last, minimum and maximum frequencies,
// from the registers behind its 64-bit base address register (configuration 0x20 and 0x24).

#include <cstdint>
#include <string>

#include "readers/devices/DeviceReader.h"
#include "readers/devices/VpuDiscovery.h"

namespace vorn::api {

class IVPUReader : public DeviceReader {
  public:
    static constexpr std::uint16_t kDeviceId = 0x7D1D;

    IVPUReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology);

    // Registers the features, then detects the device: 0 when one was found.
    std::int32_t Init() override;
    // Starts the re-enumeration loop with the first request. A name without a getter answers 1
    // and leaves the text as it was.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override;
    void GetSupportedFeatures(std::string& output) override { output.clear(); }

    const VpuDiscovery& discovery() const { return discovery_; }

  private:
    // The register base: the BAR's two dwords without the memory-BAR flag bits.
    bool barAddress(std::uint64_t& base);
    // The 32-bit register at `offset`; the failure text when it cannot be read.
    bool readRegister(std::uint32_t offset, std::uint32_t& word, std::string& failure);

    std::int32_t tileCount(std::string& output);
    std::int32_t vpuFrequency(std::string& output);
    std::int32_t lastFrequency(std::string& output);
    std::int32_t frequencyLimit(std::uint32_t offset, std::string& output);

    VpuDiscovery discovery_;
};

}  // namespace vorn::api
