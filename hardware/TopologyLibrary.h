#pragma once
// The topology library as the Topology wrapper sees it: the SDK's topology library unless a test
// binds one of its own.

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// A core's second-thread entry when the core runs one thread.
inline constexpr std::uint16_t kNoSecondThread = 0xFFFF;

// The fields of the library's processor details that the wrapper keeps.
struct TopologyDetails {
    std::uint16_t logicalProcessorCount = 0;
    std::uint16_t physicalCoreCount = 0;
    std::uint16_t packageCount = 0;
    std::vector<std::uint16_t> firstThreadOfCore;  // OS processor number, by system-wide core index
    // The OS processor number of each core's second thread, by the same index; kNoSecondThread for
    // a core of one thread (a hybrid part may mix cores of one and of two threads).
    std::vector<std::uint16_t> secondThreadOfCore;
    std::vector<std::int32_t> logicalCountOfPackage;
    std::int32_t threadsPerCore = 0;
    std::vector<std::int32_t> coreCountOfPackage;
};

class TopologyLibrary {
  public:
    virtual ~TopologyLibrary() = default;
    // Each returns the library's status, 1 on success.
    virtual std::uint32_t LibTopologyInit() = 0;
    virtual std::uint32_t LibTopologyTerminate() = 0;
    virtual std::uint32_t LibTopologygetProcDetails(TopologyDetails* details) = 0;
    virtual std::uint32_t IsHybridTopology(std::uint8_t* hybrid) = 0;
    virtual std::uint32_t GetOSThreadforLogicalCore(std::int32_t package, std::int32_t index,
                                                    std::uint32_t* processor) = 0;
    virtual std::uint32_t GetOSThreadforPhysicalCore(std::int32_t package, std::int32_t core,
                                                     std::uint32_t* processor) = 0;
    // The core-type name of every logical processor, indexed by OS processor number.
    virtual std::uint32_t GetHeteroCoreTypes(std::vector<std::string>* coreTypes) = 0;
};

// The bound library; null only while a test has unbound it.
TopologyLibrary* boundTopologyLibrary();
// Binds `library` for the process (null: none). The caller keeps it alive while bound.
void bindTopologyLibrary(TopologyLibrary* library);

}  // namespace vorn
