/*
 * Answers questions about packages, cores and threads from details copied at construction, going
 * back to the library for OS processor numbers and, on a hybrid part, for core types. One mutex
 * covers creating and releasing the process's object; the queries themselves take no lock. The
 * hybrid answer picks the path: 0 needs just the copied thread lists, 1 needs the core types as
 * well, and -1 makes getCoreThreads return nothing, so the SMT counts built on it come out as 0.
 */
#include "hardware/Topology.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorn {
namespace {

std::mutex instanceMutex;  // guards instance
std::unique_ptr<Topology> instance;

template <typename T>
bool inRange(const std::vector<T>& v, std::int32_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < v.size();
}

}  // namespace

// The lock is held across the construction, so two first callers cannot both start the library.
Topology* Topology::getInstance() {
    std::lock_guard lock(instanceMutex);
    if (instance) return instance.get();
    // Looked up only while no object exists: binding another library later does not move an object
    // already made.
    TopologyLibrary* library = boundTopologyLibrary();
    if (library == nullptr) return nullptr;
    try {
        instance = std::make_unique<Topology>(*library);
    } catch (const std::exception&) {
        // Not fatal here: the caller gets null and decides; the next call tries again.
        return nullptr;
    }
    return instance.get();
}

std::uint32_t Topology::releaseLibrary() {
    std::lock_guard lock(instanceMutex);
    // A second call finds the hold already given back and returns 2, so one start is matched by
    // one terminate.
    if (!instance || !instance->libraryHeld_) return 2;
    instance->libraryHeld_ = false;
    instance->library_.LibTopologyTerminate();
    return 1;
}

Topology::Topology(TopologyLibrary& library) : library_(library) {
    if (library_.LibTopologyInit() != 1) throw std::runtime_error("Failed to create Topology init");
    if (library_.LibTopologygetProcDetails(&details_) != 1) {
        // The destructor does not run for an object whose constructor throws, so the started
        // library is ended here.
        library_.LibTopologyTerminate();
        throw std::runtime_error("Failed to create Topology details");
    }
    libraryHeld_ = true;
    haveDetails_ = true;
    std::uint8_t hybrid = 0;
    // A failed call leaves -1, which is kept apart from a plain no.
    if (library_.IsHybridTopology(&hybrid) == 1) hybrid_ = hybrid != 0 ? 1 : 0;
}

std::int32_t Topology::getPackageCount() const {
    return haveDetails_ ? details_.packageCount : -1;
}

std::int32_t Topology::getCoreCount(std::int32_t package) const {
    if (!haveDetails_) return -1;
    if (package < 0) return details_.physicalCoreCount;
    return inRange(details_.coreCountOfPackage, package)
               ? details_.coreCountOfPackage[static_cast<std::size_t>(package)]
               : -1;
}

// The package is looked at first: when it is negative, the core is ignored. With both given, the
// answer is one figure shared by the whole system, and the package is not checked.
std::int32_t Topology::getThreadCount(std::int32_t package, std::int32_t core) const {
    if (!haveDetails_) return -1;
    if (package < 0) return details_.logicalProcessorCount;
    if (core >= 0) return details_.threadsPerCore;
    return inRange(details_.logicalCountOfPackage, package)
               ? details_.logicalCountOfPackage[static_cast<std::size_t>(package)]
               : -1;
}

std::int32_t Topology::getLogicalProcessorCount() const {
    return haveDetails_ ? details_.logicalProcessorCount : -1;
}

std::int32_t Topology::getOsThreadForLogicalCore(std::int32_t package, std::int32_t index) const {
    if (!haveDetails_) return -1;
    std::uint32_t processor = 0;
    if (library_.GetOSThreadforLogicalCore(package, index, &processor) != 1) return -1;
    return static_cast<std::int32_t>(processor);
}

std::int32_t Topology::getOsThreadForPhysicalCore(std::int32_t package, std::int32_t core) const {
    if (!haveDetails_) return -1;
    std::uint32_t processor = 0;
    if (library_.GetOSThreadforPhysicalCore(package, core, &processor) != 1) return -1;
    return static_cast<std::int32_t>(processor);
}

// Compares system totals: six cores of two threads and eight of one give 14 < 20, so true does not
// mean that every core has two threads.
bool Topology::hasSmt() const {
    return details_.physicalCoreCount < details_.logicalProcessorCount;
}

std::int32_t Topology::secondThread(std::int32_t core) const {
    if (!inRange(details_.secondThreadOfCore, core)) return -1;
    const std::uint16_t second = details_.secondThreadOfCore[static_cast<std::size_t>(core)];
    // A number at or past the processor count is refused as well: with 16 processors, 15 passes
    // and 16 gives -1.
    return second != kNoSecondThread && second < details_.logicalProcessorCount ? second : -1;
}

std::optional<std::vector<std::string>> Topology::heteroCoreTypes() const {
    std::vector<std::string> coreTypes;
    // Asked afresh on each call. An empty list counts as no answer even when the status is 1.
    if (library_.GetHeteroCoreTypes(&coreTypes) != 1 || coreTypes.empty()) return std::nullopt;
    return coreTypes;
}

// The caller must have checked the core against firstThreadOfCore; it is indexed here without a
// check.
bool Topology::smallCoreType(const std::vector<std::string>& coreTypes, std::int32_t core) const {
    // The array has one entry per logical processor, so a first thread beyond it has no known type
    // and is taken for a small core.
    const std::int32_t first = details_.firstThreadOfCore[static_cast<std::size_t>(core)];
    return !inRange(coreTypes, first) || coreTypes[static_cast<std::size_t>(first)] == "Pebblet";
}

std::vector<std::int32_t> Topology::getCoreThreads(std::int32_t core) const {
    std::vector<std::int32_t> threads;
    if (!haveDetails_ || !inRange(details_.firstThreadOfCore, core) || hybrid_ == -1) return threads;
    const std::int32_t first = details_.firstThreadOfCore[static_cast<std::size_t>(core)];
    const std::int32_t second = secondThread(core);
    if (hybrid_ == 0) {
        threads.push_back(first);
        if (hasSmt() && second >= 0) threads.push_back(second);
        return threads;
    }
    const auto coreTypes = heteroCoreTypes();
    // The first thread is known here, but the list stays empty so that callers, who go by its
    // size, see "unknown" and not a one-thread core.
    if (!coreTypes) return threads;
    threads.push_back(first);
    // A small core runs one thread; a big core runs the threads it has, one on a part without SMT.
    if (!smallCoreType(*coreTypes, core) && second >= 0) threads.push_back(second);
    return threads;
}

bool Topology::isBigCore(std::int32_t core) const {
    // An unanswered hybrid flag comes this way too and ends as false, since the thread list is
    // then empty.
    if (hybrid_ != 1) return getCoreThreads(core).size() == 2;
    if (!haveDetails_ || !inRange(details_.firstThreadOfCore, core)) return false;
    const auto coreTypes = heteroCoreTypes();
    return coreTypes && !smallCoreType(*coreTypes, core);
}

std::int32_t Topology::getBigCoreCount() const {
    if (hybrid_ != 1) return getSmtCoreCount();
    // Fetched once for the whole loop; calling isBigCore for each core would ask the library each
    // time.
    const auto coreTypes = heteroCoreTypes();
    if (!haveDetails_ || !coreTypes) return 0;
    std::int32_t count = 0;
    for (std::int32_t core = 0; core < static_cast<std::int32_t>(details_.firstThreadOfCore.size()); ++core) {
        if (!smallCoreType(*coreTypes, core)) ++count;
    }
    return count;
}

std::int32_t Topology::getSmtThreadCount() const {
    std::int32_t count = 0;
    for (std::int32_t core = 0; core < static_cast<std::int32_t>(details_.firstThreadOfCore.size()); ++core) {
        // One-thread cores add nothing: six cores of two threads beside eight small ones give 12,
        // not 20.
        if (getCoreThreads(core).size() == 2) count += hasSmt() ? 2 : 1;
    }
    return count;
}

std::int32_t Topology::getSmtCoreCount() const {
    std::int32_t count = 0;
    for (std::int32_t core = 0; core < static_cast<std::int32_t>(details_.firstThreadOfCore.size()); ++core) {
        if (getCoreThreads(core).size() == 2) ++count;
    }
    return count;
}

}  // namespace vorn
