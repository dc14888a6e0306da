#pragma once
// DVPUReader ("dVPU"): a discrete VPU card: a fixed description of the device, its throttling
// temperature and package power from its registers, the VPU power computed from the package
// power, fixed figures of the card's other rails, and the card's total, to which the discrete VPU
// control's power parameter is added.

#include <cstdint>
#include <string>

#include "readers/devices/DeviceReader.h"
#include "readers/devices/VpuDiscovery.h"

namespace vorn::api {

class DVPUReader : public DeviceReader {
  public:
    static constexpr std::uint16_t kDeviceId = 0x6240;

    // The discrete VPU control's power parameter, read anew at every "QVBD0_PWR". The control
    // registers its getter; until then the parameter is 0.0, the control's starting value.
    using PowerConfigParamSource = double (*)();
    static void setPowerConfigParamSource(PowerConfigParamSource source);

    DVPUReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology);

    // Detects the card; 1 without one (and no feature registered), else registers the features.
    std::int32_t Init() override;
    // Starts the re-enumeration loop with the first request. A name without a getter answers 1
    // and leaves the text as it was.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override;
    void GetSupportedFeatures(std::string& output) override { output.clear(); }

    const VpuDiscovery& discovery() const { return discovery_; }

  private:
    // The register base: configuration 0x18 without its flag bits; a 64-bit BAR adds 0x1C above.
    bool barAddress(std::uint64_t& base);
    // A signed register as a decimal text; the failure text when it cannot be read.
    std::int32_t readRegister(std::uint32_t offset, std::string& output);
    std::int32_t packagePower(std::string& output);
    double vpuPower();

    VpuDiscovery discovery_;
};

}  // namespace vorn::api
