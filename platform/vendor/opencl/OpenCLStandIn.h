#pragma once
// The OpenCL stand-in: an installable client driver that the system's OpenCL loader finds through
// its vendors folder (OCL_ICD_VENDORS). It presents PoCL's CPU device as discrete GPUs of its own
// platforms (and as integrated GPUs, which share the host's memory and sit on PCI bus 0),
// described by a JSON configuration named by QUORL_OPENCL_CONFIG:
//
// {
//   "platforms": [ { "name": "...", "vendor": "...",
//                    "devices": [ { "name": "...", "type": "GPU" ("CPU", "ACCELERATOR", joined by "|"),
//                                   "integrated": false (true: host-unified memory, bus 0 unless given),
//                                   "pci_bus": 3 (null: the bus query fails),
//                                   "max_alloc": bytes (larger buffers and images are refused),
//                                   "build_failure": false (true: every build for it fails) } ] } ],
//   "trace": "path" (one line per call),
//   "launch_limit": 0 (n > 0: the launch after the n-th ends the process with exit code 0),
//   "execute": true (false: launches are recorded and answered complete, not run)
// }
//
// Without the variable the stand-in presents the machine profile's graphics: a platform "Quorl(R)
// OpenCL Graphics" with one GPU per discrete GPU of the profile, at its PCI location, in the order
// the simulated Level Zero driver lists them (all named alike, so the device ordering keeps that
// order), and after it a platform "Quorl(R) OpenCL Integrated Graphics" with one integrated GPU
// where the processor has integrated graphics; a platform without devices is left out.
// Objects that PoCL creates are handed out with their dispatch pointer re-pointed at the stand-in,
// so every later call passes through it, is recorded and is forwarded to PoCL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {
class MachineProfile;
}

namespace vorn::vendor {

struct DeviceConfig {
    std::string name;
    std::uint64_t type = 4;   // CL_DEVICE_TYPE_GPU
    bool integrated = false;  // shares the host's memory (CL_DEVICE_HOST_UNIFIED_MEMORY)
    std::optional<std::uint32_t> pciBus = 3;
    std::uint32_t pciDevice = 0, pciFunction = 0;
    std::optional<std::uint64_t> maxAlloc;  // PoCL's own limit when absent
    bool buildFailure = false;
};

struct PlatformConfig {
    std::string name;
    std::string vendor;
    std::vector<DeviceConfig> devices;
};

struct StandInConfig {
    std::vector<PlatformConfig> platforms;
    std::string tracePath;
    std::uint64_t launchLimit = 0;
    bool execute = true;
};

// Parses a configuration document; throws std::runtime_error naming what is wrong.
StandInConfig parseStandInConfig(const std::string& json);
// The graphics of the machine profile (throws what reading the profile throws).
StandInConfig defaultStandInConfig(const platform::MachineProfile& profile);

}  // namespace vorn::vendor
