#pragma once
// TopoReader ("Topology"): package, physical core and logical processor counts, whether
// simultaneous multithreading is in use, and the processor numbers of each physical core's
// threads, from the process's Topology object. It touches no register of its own.

#include <cstdint>
#include <string>

#include "readers/devices/DeviceReader.h"

namespace vorn::api {

class TopoReader : public DeviceReader {
  public:
    using DeviceReader::DeviceReader;

    // 1 when the CPU utility does not start or there is no topology.
    std::int32_t Init() override;

  protected:
    // Every name that contains "PHYCORE" is served by the per-core entry.
    std::string baseFeatureName(const std::string& feature) const override;

  private:
    std::int32_t getCount(const nlohmann::json& request, std::string& output);
    std::int32_t getCoreThreads(const nlohmann::json& request, std::string& output);
    // Whether CPUID leaf 1 can be read: the multithreading answer's only failure test.
    bool identificationReadable() const;
};

}  // namespace vorn::api
