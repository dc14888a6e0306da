/*
 * Adapts the SDK's topology calls to the TopologyLibrary interface and holds the process-wide
 * pointer to the library in use. Processor details are copied into vectors cut to the SDK's
 * maximum counts, and each core's second thread is found by matching package and core id. Statuses
 * pass through as the SDK gives them, except that a negative package or index is answered with 2
 * before the SDK is called.
 */
#include "hardware/TopologyLibrary.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#include "sdk/os/OsLayer.h"
#include "sdk/topology/TopologyLib.h"

namespace vorn {
namespace {

// The library lists every thread after a core's first in one increasing list, whatever core it
// belongs to, so the list pairs with the cores only while every core runs two threads. Each core
// gets the processor of its own package and core id instead, or none.
std::vector<std::uint16_t> secondThreadsOfCores(const ProcDetails& details,
                                                const std::vector<std::uint16_t>& firstThreads) {
    // Both uses of coreOf below first check the processor number against this capped count.
    const std::uint32_t processors =
        std::min<std::uint32_t>(details.LogicalCoreCount, TOPOLOGY_MAX_PROCESSORS);
    const auto coreOf = [&](std::uint32_t p) {
        // The package sits in the high half, so equal core ids in two packages stay apart: package
        // 1, core 3 gives 0x100000003.
        return (std::uint64_t{details.apicView[p].package} << 32) | details.apicView[p].core;
    };
    // Counted, not read up to the list's end mark: on a larger machine 255 is a processor too.
    const std::uint32_t others =
        processors > details.PhysicalCoreCount ? processors - details.PhysicalCoreCount : 0;
    std::map<std::uint64_t, std::uint16_t> seconds;  // the first other thread met of each core
    for (std::uint32_t i = 0; i < others; ++i) {
        const std::uint32_t p = details.secondaryThreads[i];
        if (p < processors) seconds.emplace(coreOf(p), static_cast<std::uint16_t>(p));
    }
    std::vector<std::uint16_t> out;
    out.reserve(firstThreads.size());
    // Pushes one entry for each first thread, found or not, so the result keeps the same core
    // index as firstThreads.
    for (const std::uint16_t first : firstThreads) {
        const auto it = first < processors ? seconds.find(coreOf(first)) : seconds.end();
        out.push_back(it != seconds.end() ? it->second : kNoSecondThread);
    }
    return out;
}

// The SDK's topology library.
class SdkTopologyLibrary final : public TopologyLibrary {
  public:
    std::uint32_t LibTopologyInit() override { return ::LibTopologyInit(); }
    std::uint32_t LibTopologyTerminate() override { return ::LibTopologyTerminate(); }

    std::uint32_t LibTopologygetProcDetails(TopologyDetails* out) override {
        auto details = std::make_unique<ProcDetails>();  // large: never on the stack
        const std::uint32_t status = ::LibTopologygetProcDetails(details.get());
        // On failure nothing has been written to out yet, so the caller's details stay as they
        // were.
        if (status != 1) return status;
        out->logicalProcessorCount = details->LogicalCoreCount;
        out->physicalCoreCount = details->PhysicalCoreCount;
        out->packageCount = details->PhysicalProcessorCount;
        // Only the lists are cut; the count fields above keep the reported values. Index checks
        // therefore have to go by the list sizes.
        const std::size_t cores = std::min<std::size_t>(details->PhysicalCoreCount, TOPOLOGY_MAX_PROCESSORS);
        out->firstThreadOfCore.assign(details->primaryThreads, details->primaryThreads + cores);
        // Must follow the line above, as it pairs its entries with the first threads just stored.
        out->secondThreadOfCore = secondThreadsOfCores(*details, out->firstThreadOfCore);
        const std::size_t packages =
            std::min<std::size_t>(details->PhysicalProcessorCount, TOPOLOGY_MAX_PACKAGES);
        out->logicalCountOfPackage.assign(details->logicalPerPackage, details->logicalPerPackage + packages);
        out->coreCountOfPackage.assign(details->coresPerPackage, details->coresPerPackage + packages);
        out->threadsPerCore = details->threadsPerCore;
        return 1;
    }

    std::uint32_t IsHybridTopology(std::uint8_t* hybrid) override {
        std::uint32_t answer = 0;
        const std::uint32_t status = ::IsHybridTopology(&answer);
        // Reduced to 0 or 1 before narrowing: a plain cast to eight bits would turn an answer of
        // 256 into 0. On failure the caller's value is left alone.
        if (status == 1) *hybrid = answer != 0 ? 1 : 0;
        return status;
    }

    std::uint32_t GetOSThreadforLogicalCore(std::int32_t package, std::int32_t index,
                                            std::uint32_t* processor) override {
        // The casts below would turn -1 into 4294967295, so negative numbers are stopped here.
        if (package < 0 || index < 0) return 2;
        std::int32_t out = -1;
        const std::uint32_t status = ::GetOSThreadforLogicalCore(static_cast<std::uint32_t>(package),
                                                                 static_cast<std::uint32_t>(index), &out);
        if (status == 1) *processor = static_cast<std::uint32_t>(out);
        return status;
    }

    std::uint32_t GetOSThreadforPhysicalCore(std::int32_t package, std::int32_t core,
                                             std::uint32_t* processor) override {
        if (package < 0 || core < 0) return 2;
        std::int32_t out = -1;
        const std::uint32_t status = ::GetOSThreadforPhysicalCore(static_cast<std::uint32_t>(package),
                                                                  static_cast<std::uint32_t>(core), &out);
        // Written on success only; a caller that ignored the status would still hold its own
        // starting value.
        if (status == 1) *processor = static_cast<std::uint32_t>(out);
        return status;
    }

    std::uint32_t GetHeteroCoreTypes(std::vector<std::string>* coreTypes) override {
        CoreTypeInfo** types = nullptr;
        std::uint32_t count = 0;
        const std::uint32_t status = ::GetHeteroCoreTypes(&types, &count);
        // Cleared before the status is tested, so a failed call gives an empty list and not the
        // previous contents.
        coreTypes->clear();
        if (status == 1 && types != nullptr) {
            for (std::uint32_t i = 0; i < count; ++i) {
                // A null entry still adds an empty name, because the position is the processor
                // number. strnlen bounds the read when a name fills its field without a
                // terminator.
                coreTypes->emplace_back(
                    types[i] != nullptr
                        ? std::string(types[i]->name, strnlen(types[i]->name, CORE_TYPE_NAME_SIZE))
                        : std::string());
            }
        }
        // Done whatever the status, and only after the names have been copied out.
        if (types != nullptr) os_free(types);
        return status;
    }
};

SdkTopologyLibrary sdkLibrary;
// Initialized with a constant address, so the pointer is already set when other static
// initializers run.
std::atomic<TopologyLibrary*> boundLibrary{&sdkLibrary};

}  // namespace

TopologyLibrary* boundTopologyLibrary() {
    return boundLibrary.load();
}

void bindTopologyLibrary(TopologyLibrary* library) {
    // Swaps the pointer only: neither library is started or ended here, and a Topology built
    // earlier keeps its reference to the former one.
    boundLibrary.store(library);
}

}  // namespace vorn
