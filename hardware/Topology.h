#pragma once
// Topology: how the processors are laid out (packages, cores, logical processors, SMT, hybrid),
// from a private copy of the topology library's processor details taken once at construction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hardware/TopologyLibrary.h"

namespace vorn {

class Topology {
  public:
    // The process's topology object, created on first use over the bound topology library; null
    // when it cannot be created (a later call tries again).
    static Topology* getInstance();
    // Gives back the topology library's use that the process's object holds, at the end of the
    // run (the object stays, answering from its copied details); 1 on success, 2 when there is
    // none to give back.
    static std::uint32_t releaseLibrary();

    // Starts the library and copies the details; throws std::runtime_error on failure.
    explicit Topology(TopologyLibrary& library);

    std::int32_t getPackageCount() const;
    std::int32_t getCoreCount(std::int32_t package) const;
    std::int32_t getThreadCount(std::int32_t package, std::int32_t core) const;
    std::int32_t getLogicalProcessorCount() const;
    std::int32_t getOsThreadForLogicalCore(std::int32_t package, std::int32_t index) const;
    std::int32_t getOsThreadForPhysicalCore(std::int32_t package, std::int32_t core) const;
    bool hasSmt() const;
    // The OS processor numbers of the threads the core has, first thread first.
    std::vector<std::int32_t> getCoreThreads(std::int32_t core) const;
    std::int32_t getSmtThreadCount() const;
    std::int32_t getSmtCoreCount() const;
    // A big core: on a hybrid part one whose core type is not the small one, whatever its threads
    // (a part without SMT runs its big cores on one thread); on another part one of two threads.
    // False when the topology cannot tell.
    bool isBigCore(std::int32_t core) const;
    // The number of big cores: those that run at the big cores' turbo limits.
    std::int32_t getBigCoreCount() const;
    std::int32_t getHybridFlag() const { return hybrid_; }

  private:
    // The core's second thread, or -1 when it runs one.
    std::int32_t secondThread(std::int32_t core) const;
    // The core type of every logical processor; none when the library cannot tell.
    std::optional<std::vector<std::string>> heteroCoreTypes() const;
    bool smallCoreType(const std::vector<std::string>& coreTypes, std::int32_t core) const;

    TopologyLibrary& library_;
    TopologyDetails details_;
    bool haveDetails_ = false;
    bool libraryHeld_ = false;
    std::int32_t hybrid_ = -1;  // -1 unanswered, 0 not hybrid, 1 hybrid
};

}  // namespace vorn
